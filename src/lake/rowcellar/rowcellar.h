// rowcellar: moves the cold rows of an SQL table (PostgreSQL, MariaDB/MySQL,
// SQLite) into verified queryable containers, records each run in a
// hash-chained ledger that doubles as the watermark cursor, and queries the
// archives in place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/queryable.h"
#include "common/sink.h"

namespace rowcellar {

using Json = nlohmann::ordered_json;

// An error reported by a database or its client library.
class DatabaseError : public vq9::NamedError {
 public:
  explicit DatabaseError(const std::string& message) : vq9::NamedError("DatabaseError", message) {}
};

// The SQL details that differ between databases: how a bound parameter is
// written and how an identifier is quoted.
class Dialect {
 public:
  // paramstyle: "format"/"pyformat" write "%s", "numeric" writes "$1", "$2"...
  // (PostgreSQL), every other style "?".
  explicit Dialect(std::string paramstyle, std::string quote = "\"");
  // The placeholder of the n-th bound parameter (1-based).
  std::string placeholder(int n) const;
  // The name quoted for SQL text. A name holding the quote character, a blank
  // or a control character is refused (invalid-value error "invalid
  // identifier: 'name'"); nothing inside a name is ever escaped.
  std::string ident(const std::string& name) const;

  const std::string& paramstyle() const { return paramstyle_; }
  const std::string& q() const { return q_; }

 private:
  std::string paramstyle_;
  std::string q_;
};

// Values travel as JSON values: null, integers, floats, booleans and texts.
// Fixed-point decimals, dates, timestamps and times come as their text;
// byte strings as "\x" followed by lower-case hex.
using Row = std::vector<Json>;

// One open database connection.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Dialect dialect() const = 0;
  // "postgresql", "mysql" or "sqlite".
  virtual std::string kind() const = 0;
  // Starts a transaction. `for_delete`: the rows selected next are going to
  // be deleted in the same transaction, so rows that reach the selected range
  // meanwhile must neither be deleted nor be hidden from later runs.
  virtual void begin(bool for_delete) = 0;
  // What a SELECT that precedes a DELETE of the same rows ends with
  // (" FOR UPDATE" where the database takes row and range locks that way).
  virtual std::string lock_clause() const { return ""; }
  // Runs a SELECT: `columns` receives the result's column names, then
  // `on_rows` is called with batches of at most `batch` rows.
  virtual void select(const std::string& sql, const std::vector<Json>& params, int64_t batch,
                      std::vector<std::string>& columns, const std::function<void(std::vector<Row>&)>& on_rows) = 0;
  // Runs a statement and returns the number of rows it changed.
  virtual int64_t execute(const std::string& sql, const std::vector<Json>& params) = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
};

// The parts of a "mysql://" connection string.
struct MysqlUrl {
  std::optional<std::string> host;
  int port = 3306;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string database;
};
// Splits a "mysql://" URL; user name and password are percent-decoded.
// A port that is not a decimal number within 0..65535 is an invalid-value
// error (no connection is attempted); port 0 or none gives 3306.
MysqlUrl parse_mysql_url(const std::string& dsn);

// Opens "postgresql://..." / "postgres://..." (libpq; a password is best left
// to PGPASSWORD or PGPASSFILE), "mysql://..." (libmariadb; the [client] group
// of the option files is read, so a password can stay out of the URL), or an
// SQLite database: "sqlite://<path>" or the path of an existing file. Any
// other "<scheme>://" is refused, and SQLite never creates a file. Error
// messages never repeat the connection string.
std::unique_ptr<Connection> connect(const std::string& dsn);

// Text form of a value in CSV cells, stamps and log lines: integers in
// decimal, floats in their shortest round-trip form, texts unchanged,
// "None", "True", "False".
std::string text_form(const Json& value);

// Orders two watermark values: numbers by value, texts by code point.
// Values of different kinds are an invalid-value error.
int compare_watermarks(const Json& a, const Json& b);

// One CSV line (with its line feed) of a row: NULL as an empty cell, the
// empty text as "", cells holding ',', '"' or a line feed quoted.
std::string csv_line(const Row& row);

inline constexpr const char* LEDGER = ".rowcellar_ledger.jsonl";
std::string ledger_path(const std::string& out_dir);
// The greatest "wm_high" of the "archived" records of (table, watermark), the
// earliest of equal ones; null when there is none. Blank lines are skipped.
Json last_watermark(const std::string& out_dir, const std::string& table, const std::string& watermark);
// Appends the record with its "chain" as one line, and syncs the file.
void append_ledger(const std::string& out_dir, const Json& record);

struct ArchiveOptions {
  bool delete_rows = false;
  int64_t batch = 100000;
};

// Moves the rows of `table` whose `watermark` lies above the ledger's cursor
// and below `before` into "<out_dir>/<table>__<stamp>.vq9", verified byte for
// byte before anything else happens. With delete_rows the same rows are
// deleted in the same transaction as the SELECT; a deletion count that
// differs from the archived rows rolls it back, and the ledger line is
// synced before the commit. Returns the ledger record, or
// {"table", "action": "noop", "rows": 0}. Progress lines go to `sink`.
Json archive(Connection& conn, const std::string& table, const std::string& watermark, const Json& before,
             const std::string& out_dir, const ArchiveOptions& options, vq9::Sink& sink);

// A condition of a query: ("=", value) or a range (lo, hi), either side open.
struct Condition {
  bool equal = false;
  std::string value;
  std::optional<int64_t> lo;
  std::optional<int64_t> hi;
};

struct QueryAnswer {
  std::vector<vq9::Row> rows;
  std::vector<std::string> columns;
  std::vector<Json> per_file;  // {"file", "matched", "bytes_read", "total_block_bytes"}
};

// The archive files of a table: "<table>__<12 hex digits>.vq9" directly in
// out_dir, in ascending name order (other tables whose names merely start
// with "<table>__" are not included).
std::vector<std::string> archive_files(const std::string& out_dir, const std::string& table);

// Scans the archives of `table` with the conditions and projection, stopping
// once `limit` rows are gathered.
QueryAnswer query(const std::string& out_dir, const std::string& table,
                  const std::vector<std::pair<std::string, Condition>>& where,
                  const std::optional<std::vector<std::string>>& select, int64_t limit = 1000);

// The command line; returns the exit status.
int main(const std::vector<std::string>& args, vq9::Sink& sink);

}  // namespace rowcellar
