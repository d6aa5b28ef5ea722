// Query pushdown over one queryable container, and row extraction into a new
// verified queryable container.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/queryable.h"
#include "common/settings.h"
#include "common/sink.h"
#include "vq9/container.h"

namespace vq9 {

struct QueryOptions {
  std::vector<std::string> where;      // "COL:LO:HI", either bound may be empty
  std::vector<std::string> eq;         // "COL:VALUE", the value may hold ':'
  std::optional<std::string> select;   // "a,b" (pieces not trimmed)
  int64_t limit = 50;                  // rows printed; extraction takes all
  std::optional<std::string> extract;  // path of a new container
  int backend = B_XZ;
};

// Reports the first `limit` matching rows as lines of `sink` (or writes all
// of them as a new qcolumnar container) and one stats note. A file that is
// not queryable, or an unknown column, is an "error: ..." note followed by a
// Refusal.
QueryResult query(const std::string& input_path, const QueryOptions& options, Sink& sink);

// Writes header + rows as an RFC 4180 CSV (CR LF) in a private temporary
// file and compresses it as a verified qcolumnar container kept queryable.
void extract_rows(const std::string& out_path, const std::vector<std::string>& header, const std::vector<Row>& rows,
                  Sink& sink, int backend = B_XZ, int preset = vq9::DEFAULT_PRESET);

}  // namespace vq9
