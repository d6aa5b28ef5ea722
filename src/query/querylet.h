// The SQL-ish query language and its front end:
//
//   SELECT * | col[, col...] [ WHERE cond [ AND cond ]* ]
//   cond := col BETWEEN v AND v | col (>= | <= | > | <) v | col = v
//
// compiled into predicates and a projection that the byte-range reader
// pushes down to the codec, so a query reads only the blocks it touches.
// Keywords are case-insensitive; column references are kept as typed and
// resolved by the reader. Conditions on one column all apply (their ranges
// intersect); strict bounds are exact on integer and decimal columns.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/queryable.h"
#include "query/slicer.h"

namespace querylet {

// A query that ends inside a condition (an index error).
class IncompleteQuery : public vq9::ErrorWithKind<std::out_of_range> {
 public:
  explicit IncompleteQuery(const std::string& message)
      : vq9::ErrorWithKind<std::out_of_range>("IndexError", message, vq9::ErrorCode::kFailed) {}
};

// A literal: a quoted string (quotes removed) or any other token as typed.
struct Literal {
  bool quoted = false;
  std::string value;
  bool operator==(const Literal&) const = default;
};

// One condition: op is "BETWEEN", ">=", ">", "<=", "<" or "=". BETWEEN uses
// lo and hi, the comparisons and "=" use lo.
struct Condition {
  std::string op;
  Literal lo;
  Literal hi;
  bool operator==(const Condition&) const = default;
};

struct Compiled {
  // nullopt for "*"; otherwise the references as typed (possibly none).
  std::optional<std::vector<std::string>> select;
  // Per column reference as typed, in order of first appearance, its
  // conditions in query order.
  std::vector<std::pair<std::string, std::vector<Condition>>> conditions;
};

// Query text (UTF-8) to tokens. std::invalid_argument "parse error near
// '<up to 24 characters>'" for text no token matches.
std::vector<std::string> tokenize(const std::string& query);
Literal litval(const std::string& token);
// std::invalid_argument for a query not starting with SELECT, BETWEEN
// without AND, an unsupported operator, or a token after a complete query
// ("unexpected token '<tok>'"); IncompleteQuery when it ends inside a
// condition.
Compiled compile_sql(const std::string& query);

// The predicates of `conditions`, keyed by reference, by the column types
// `coltype` gives (called once per reference, in order). std::invalid_argument
// for a literal that does not read as the column's number type and for a
// range on a text column.
std::vector<std::pair<std::string, vq9::Predicate>> build_where(
    const std::function<int(const std::string&)>& coltype,
    const std::vector<std::pair<std::string, std::vector<Condition>>>& conditions);

struct SqlResult {
  vq9::QueryResult result;
  std::unique_ptr<slicer::RangeReader> reader;  // still open
};

// Opens the reader first (a bad path is reported before a bad query), then
// compiles and scans. The reader's errors and the language's pass through.
SqlResult run_sql(const std::string& vq9_path, const std::string& query);

// The usage text (starts and ends with a line break).
const std::string& usage();

// argv: program name, container path, query (more entries are ignored).
// Prints at most 50 rows on `out` and the scan summary on `err`; returns 0,
// or 2 after the usage text when fewer than 3 entries are given. Errors of
// run_sql pass to the caller.
int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace querylet
