// The database adapters: PostgreSQL through libpq, MariaDB/MySQL through
// libmariadb's prepared statements, SQLite through libsqlite3. Every value
// is bound as a statement parameter; no value ever enters SQL text.
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/display.h"
#include "common/sha256.h"
#include "lake/rowcellar/rowcellar.h"

namespace rowcellar {

namespace {

// Writes bytes in PostgreSQL's hex form for bytea, so binary cells look alike from the three
// databases: the bytes 0 and 255 become "\x00ff".
std::string hex_bytes(const void* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out = "\\x";
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// A value bound as text (PostgreSQL infers its type from where it stands).
std::optional<std::string> param_text(const Json& v) {
  // An empty optional becomes a null pointer in PgConnection::exec, which libpq sends as SQL NULL.
  if (v.is_null()) return std::nullopt;
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return vq9::shortest_float(v.get<double>());
  // Has to come before the signed test: is_number_integer() is also true for unsigned values, and
  // those above the int64_t maximum would turn negative there.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  // Arrays and objects end here.
  throw std::invalid_argument("a parameter must be a number, a text, a truth value or null");
}

// Gives an integer only if the whole text is one that fits 64 bits; otherwise the text is kept
// unchanged, so "9223372036854775808" stays a string instead of being clamped.
Json parse_int_or_text(const char* s) {
  // strtoll sets errno on overflow but does not clear it, so an old error would otherwise be taken
  // for this call's.
  errno = 0;
  char* end = nullptr;
  const long long x = std::strtoll(s, &end, 10);
  if (errno == 0 && end != s && *end == '\0') return Json(static_cast<int64_t>(x));
  return Json(std::string(s));
}

// ---------------------------------------------------------------- PostgreSQL

class PgConnection final : public Connection {
 public:
  explicit PgConnection(const std::string& dsn) : conn_(PQconnectdb(dsn.c_str())) {
    if (conn_ == nullptr) throw DatabaseError("PostgreSQL: out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
      // The message belongs to the connection, so it is copied before PQfinish. The cleanup is
      // done by hand because a constructor that throws never reaches its destructor.
      const std::string msg = PQerrorMessage(conn_);
      PQfinish(conn_);
      conn_ = nullptr;
      throw DatabaseError("PostgreSQL connection failed: " + trim(msg));
    }
  }
  ~PgConnection() override {
    if (conn_ != nullptr) PQfinish(conn_);
  }
  // libpq takes numbered placeholders ($1, $2), and PostgreSQL quotes identifiers with double
  // quotes.
  Dialect dialect() const override { return Dialect("numeric", "\""); }
  std::string kind() const override { return "postgresql"; }
  // A repeatable-read snapshot: the DELETE sees exactly the rows the SELECT
  // saw, rows committed meanwhile stay untouched, and a concurrent change of
  // a selected row fails the transaction instead of being lost.
  void begin(bool) override { run("BEGIN ISOLATION LEVEL REPEATABLE READ", {}); }
  std::string lock_clause() const override { return " FOR UPDATE"; }

  // PQexecParams has already brought the whole result into memory, so `batch` limits only how many
  // rows on_rows gets at a time. An empty result still fills `columns` but never calls on_rows.
  void select(const std::string& sql, const std::vector<Json>& params, int64_t batch, std::vector<std::string>& columns,
              const std::function<void(std::vector<Row>&)>& on_rows) override {
    PGresult* res = exec(sql, params);
    struct Guard {
      PGresult* r;
      // Clears the result also when on_rows or a conversion throws.
      ~Guard() { PQclear(r); }
    } guard{res};
    if (PQresultStatus(res) != PGRES_TUPLES_OK) throw DatabaseError(trim(PQresultErrorMessage(res)));
    const int nf = PQnfields(res);
    const int nt = PQntuples(res);
    columns.clear();
    for (int c = 0; c < nf; ++c) columns.emplace_back(PQfname(res, c));
    std::vector<Row> rows;
    for (int t = 0; t < nt; ++t) {
      Row row;
      row.reserve(nf);
      for (int c = 0; c < nf; ++c) row.push_back(value(res, t, c));
      rows.push_back(std::move(row));
      if (static_cast<int64_t>(rows.size()) >= batch) {
        on_rows(rows);
        // on_rows gets a mutable reference and may have moved the rows out; clear() puts the
        // vector back into a known empty state.
        rows.clear();
      }
    }
    if (!rows.empty()) on_rows(rows);
  }

  int64_t execute(const std::string& sql, const std::vector<Json>& params) override {
    PGresult* res = exec(sql, params);
    const auto status = PQresultStatus(res);
    // A statement that returns rows reports PGRES_TUPLES_OK, which counts as success here too.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const std::string msg = trim(PQresultErrorMessage(res));
      PQclear(res);
      throw DatabaseError(msg);
    }
    const char* n = PQcmdTuples(res);
    // PQcmdTuples gives an empty string for statements without a row count, such as BEGIN, and
    // that becomes 0. The text lives inside `res`, so it is converted before PQclear.
    const int64_t count = (n != nullptr && *n != '\0') ? std::atoll(n) : 0;
    PQclear(res);
    return count;
  }
  void commit() override { run("COMMIT", {}); }
  void rollback() override { run("ROLLBACK", {}); }

 private:
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  PGresult* exec(const std::string& sql, const std::vector<Json>& params) {
    std::vector<std::optional<std::string>> texts;
    for (const auto& p : params) texts.push_back(param_text(p));
    std::vector<const char*> ptrs;
    // Pointers are taken only once `texts` is complete: growing the vector moves its strings and
    // would leave earlier pointers dangling.
    for (const auto& t : texts) ptrs.push_back(t ? t->c_str() : nullptr);
    // No type, length or format arrays are passed, so the server infers the types and the
    // parameters go as NUL-terminated text. The final 0 asks for results as text, which value()
    // depends on.
    PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(ptrs.size()), nullptr, ptrs.data(), nullptr,
                                 nullptr, 0);
    if (res == nullptr) throw DatabaseError(trim(PQerrorMessage(conn_)));
    return res;
  }
  void run(const std::string& sql, const std::vector<Json>& params) { execute(sql, params); }

  // Turns one text cell into JSON by the column's type OID. The null test comes first because
  // PQgetvalue gives an empty string for NULL, which would look like an empty text.
  static Json value(PGresult* res, int t, int c) {
    if (PQgetisnull(res, t, c)) return nullptr;
    const char* s = PQgetvalue(res, t, c);
    switch (PQftype(res, c)) {
      case 16:  // bool
        return Json(s[0] == 't');
      case 20:  // int8
      case 21:  // int2
      case 23:  // int4
        return parse_int_or_text(s);
      case 700:  // float4
      case 701:  // float8
        return Json(std::strtod(s, nullptr));
      default:  // numeric keeps its scale; dates, times and bytea ("\x...") come as text
        return Json(std::string(s, static_cast<size_t>(PQgetlength(res, t, c))));
    }
  }

  PGconn* conn_ = nullptr;
};

// ------------------------------------------------------------ MariaDB/MySQL

class MysqlConnection final : public Connection {
 public:
  explicit MysqlConnection(const MysqlUrl& url) : db_(mysql_init(nullptr)) {
    if (db_ == nullptr) throw DatabaseError("MySQL: out of memory");
    // Credentials may come from the option files' [client] group.
    mysql_optionsv(db_, MYSQL_READ_DEFAULT_GROUP, "client");
    // A null argument leaves the setting to the option file or the client's default, so parts
    // missing from the URL are passed as null and not as empty text.
    if (mysql_real_connect(db_, url.host ? url.host->c_str() : nullptr, url.user ? url.user->c_str() : nullptr,
                           url.password ? url.password->c_str() : nullptr,
                           url.database.empty() ? nullptr : url.database.c_str(), static_cast<unsigned>(url.port),
                           nullptr, 0) == nullptr) {
      // Copied before mysql_close frees the handle that holds it.
      const std::string msg = mysql_error(db_);
      mysql_close(db_);
      db_ = nullptr;
      throw DatabaseError("MySQL connection failed: " + msg);
    }
    mysql_autocommit(db_, 0);
    // utf8mb4 covers four-byte characters such as emoji, which MySQL's three-byte utf8 cannot
    // carry.
    mysql_set_character_set(db_, "utf8mb4");
  }
  ~MysqlConnection() override {
    if (db_ != nullptr) mysql_close(db_);
  }
  Dialect dialect() const override { return Dialect("qmark", "`"); }
  std::string kind() const override { return "mysql"; }
  // The flag changes nothing here; row locks come from the clause that lock_clause() supplies.
  void begin(bool) override { execute("START TRANSACTION", {}); }
  // InnoDB's locking read takes next-key locks on the selected range, so an
  // insert into it waits until the transaction ends.
  std::string lock_clause() const override { return " FOR UPDATE"; }

  // Binds one buffer per column, then fetches row by row into the same buffers and copies each row
  // out. Results are not stored on the client first, so the connection is busy with this statement
  // until the loop ends and on_rows cannot run another one on it.
  void select(const std::string& sql, const std::vector<Json>& params, int64_t batch, std::vector<std::string>& columns,
              const std::function<void(std::vector<Row>&)>& on_rows) override {
    // The constructor has already executed the statement. `st` is declared before the metadata
    // guard, so the metadata is freed before the statement closes.
    Stmt st(db_, sql, params);
    MYSQL_RES* meta = mysql_stmt_result_metadata(st.s);
    if (meta == nullptr) throw DatabaseError("statement returned no result set");
    struct MetaGuard {
      MYSQL_RES* m;
      ~MetaGuard() { mysql_free_result(m); }
    } mg{meta};
    const unsigned nf = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    columns.clear();
    for (unsigned i = 0; i < nf; ++i) columns.emplace_back(fields[i].name);

    enum class K { Int, UInt, Double, Text, Bytes };
    std::vector<K> kinds(nf);
    std::vector<MYSQL_BIND> binds(nf);
    // These vectors get their full size before binding, because the binds keep raw pointers into
    // them; resizing one later would leave the client writing to freed memory.
    std::vector<std::string> bufs(nf);
    std::vector<int64_t> ints(nf);
    std::vector<double> dbls(nf);
    std::vector<unsigned long> lengths(nf);
    std::vector<my_bool> nulls(nf), errors(nf);
    if (nf > 0) std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * nf);
    for (unsigned i = 0; i < nf; ++i) {
      const auto t = fields[i].type;
      const bool is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
      if (t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_LONGLONG ||
          t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_YEAR) {
        // Only a 64-bit unsigned column needs its own kind; narrower unsigned values, up to
        // 4,294,967,295 for INT, fit a signed 64-bit integer.
        kinds[i] = (is_unsigned && t == MYSQL_TYPE_LONGLONG) ? K::UInt : K::Int;
      } else if (t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE) {
        kinds[i] = K::Double;
      } else if ((t == MYSQL_TYPE_BLOB || t == MYSQL_TYPE_TINY_BLOB || t == MYSQL_TYPE_MEDIUM_BLOB ||
                  t == MYSQL_TYPE_LONG_BLOB || t == MYSQL_TYPE_STRING || t == MYSQL_TYPE_VAR_STRING ||
                  t == MYSQL_TYPE_BIT) &&
                 fields[i].charsetnr == 63) {
        // Character set 63 is MySQL's binary set. It tells BLOB and BINARY from TEXT and CHAR,
        // which share the same type codes.
        kinds[i] = K::Bytes;
      } else {
        // Decimals, dates and times land here and the client library turns them into text, so a
        // decimal keeps its digits and scale instead of passing through a double.
        kinds[i] = K::Text;
      }
      auto& b = binds[i];
      b.is_null = &nulls[i];
      b.error = &errors[i];
      b.length = &lengths[i];
      if (kinds[i] == K::Int || kinds[i] == K::UInt) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = kinds[i] == K::UInt;
      } else if (kinds[i] == K::Double) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &dbls[i];
      } else {
        // Room for ordinary cells; a longer one is fetched again at its real size below.
        bufs[i].resize(256);
        b.buffer_type = kinds[i] == K::Bytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = bufs[i].data();
        b.buffer_length = bufs[i].size();
      }
    }
    if (mysql_stmt_bind_result(st.s, binds.data()) != 0) throw DatabaseError(mysql_stmt_error(st.s));
    std::vector<Row> rows;
    for (;;) {
      const int rc = mysql_stmt_fetch(st.s);
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is an error. MYSQL_DATA_TRUNCATED also gets past this test, as it just means that a
      // cell did not fit its buffer.
      if (rc == 1) throw DatabaseError(mysql_stmt_error(st.s));
      Row row;
      row.reserve(nf);
      for (unsigned i = 0; i < nf; ++i) {
        // Tested before the buffers are read, since for NULL they may still hold the previous
        // row's value.
        if (nulls[i]) {
          row.emplace_back(nullptr);
          continue;
        }
        switch (kinds[i]) {
          case K::Int:
            row.emplace_back(ints[i]);
            break;
          case K::UInt:
            // The client stored unsigned bits in a signed slot; the cast brings them back, so
            // 18446744073709551615, held as -1, comes out right.
            row.emplace_back(static_cast<uint64_t>(ints[i]));
            break;
          case K::Double:
            row.emplace_back(dbls[i]);
            break;
          default: {
            std::string cell;
            // lengths[i] is the cell's full length even when the fetch was cut. A cell of 1,000
            // bytes overflows the 256-byte buffer, so a string of 1,000 bytes is made and the
            // column is read again from offset 0.
            if (lengths[i] > bufs[i].size()) {
              cell.resize(lengths[i]);
              MYSQL_BIND one;
              std::memset(&one, 0, sizeof one);
              one.buffer_type = binds[i].buffer_type;
              one.buffer = cell.data();
              one.buffer_length = cell.size();
              unsigned long len = 0;
              one.length = &len;
              if (mysql_stmt_fetch_column(st.s, &one, i, 0) != 0) throw DatabaseError(mysql_stmt_error(st.s));
            } else {
              // The length is given explicitly, so bytes after the cell, left from an earlier row,
              // are not copied.
              cell.assign(bufs[i].data(), lengths[i]);
            }
            row.emplace_back(kinds[i] == K::Bytes ? hex_bytes(cell.data(), cell.size()) : cell);
          }
        }
      }
      rows.push_back(std::move(row));
      if (static_cast<int64_t>(rows.size()) >= batch) {
        on_rows(rows);
        rows.clear();
      }
    }
    if (!rows.empty()) on_rows(rows);
  }

  int64_t execute(const std::string& sql, const std::vector<Json>& params) override {
    Stmt st(db_, sql, params);
    return static_cast<int64_t>(mysql_stmt_affected_rows(st.s));
  }
  void commit() override {
    if (mysql_commit(db_) != 0) throw DatabaseError(mysql_error(db_));
  }
  void rollback() override {
    if (mysql_rollback(db_) != 0) throw DatabaseError(mysql_error(db_));
  }

 private:
  // A prepared statement with its parameters bound, executed.
  struct Stmt {
    MYSQL_STMT* s;
    // The binds point into the three vectors below, so those live as long as the statement and are
    // sized once, before any address is taken.
    std::vector<MYSQL_BIND> binds;
    std::vector<std::string> texts;
    std::vector<int64_t> ints;
    std::vector<double> dbls;
    Stmt(MYSQL* db, const std::string& sql, const std::vector<Json>& params) : s(mysql_stmt_init(db)) {
      if (s == nullptr) throw DatabaseError(mysql_error(db));
      // If this constructor throws, ~Stmt does not run, so the handler closes the statement
      // itself. The messages were copied into the exceptions before that.
      try {
        if (mysql_stmt_prepare(s, sql.c_str(), sql.size()) != 0) throw DatabaseError(mysql_stmt_error(s));
        const size_t n = params.size();
        binds.resize(n);
        texts.resize(n);
        ints.resize(n);
        dbls.resize(n);
        if (n > 0) std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * n);
        for (size_t i = 0; i < n; ++i) {
          const Json& v = params[i];
          auto& b = binds[i];
          if (v.is_null()) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if (v.is_number_integer() || v.is_boolean()) {
            // An unsigned value above the int64_t maximum is stored as the same bits; is_unsigned
            // below tells the server how to read them.
            ints[i] = v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<int64_t>();
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints[i];
            b.is_unsigned = v.is_number_unsigned();
          } else if (v.is_number_float()) {
            dbls[i] = v.get<double>();
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &dbls[i];
          } else {
            // param_text yields a value here because null was handled above. For an array or
            // object it throws, and the handler below still closes the statement.
            texts[i] = *param_text(v);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = texts[i].data();
            b.buffer_length = texts[i].size();
          }
        }
        if (n > 0 && mysql_stmt_bind_param(s, binds.data()) != 0) throw DatabaseError(mysql_stmt_error(s));
        if (mysql_stmt_execute(s) != 0) throw DatabaseError(mysql_stmt_error(s));
      } catch (...) {
        mysql_stmt_close(s);
        throw;
      }
    }
    // Closing also discards rows not yet fetched, so after on_rows throws halfway the connection
    // can take the next command, such as a rollback.
    ~Stmt() { mysql_stmt_close(s); }
  };

  MYSQL* db_ = nullptr;
};

// ------------------------------------------------------------------- SQLite

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(const std::string& path) {
    // Never creates a database: a mistyped path is an error, not an empty file.
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually returns a handle even when opening fails, and it carries the detailed
      // message; without one only the result code can be described. The handle has to be closed in
      // either case, and closing null does nothing.
      const std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw DatabaseError("SQLite: cannot open " + vq9::repr_str(path) + ": " + msg);
    }
    // Waits up to 30 seconds for another connection's lock before giving up with a busy error.
    sqlite3_busy_timeout(db_, 30000);
  }
  ~SqliteConnection() override {
    if (db_ != nullptr) sqlite3_close(db_);
  }
  Dialect dialect() const override { return Dialect("qmark", "\""); }
  std::string kind() const override { return "sqlite"; }
  // IMMEDIATE takes the write lock at once: no writer can change the table
  // between the SELECT and the DELETE.
  void begin(bool for_delete) override { execute(for_delete ? "BEGIN IMMEDIATE" : "BEGIN", {}); }

  // Each step computes one more row, so about one batch is held at a time. A result that ends on a
  // full batch leaves `rows` empty, and on_rows is not called again.
  void select(const std::string& sql, const std::vector<Json>& params, int64_t batch, std::vector<std::string>& columns,
              const std::function<void(std::vector<Row>&)>& on_rows) override {
    Stmt st(db_, sql, params);
    const int nf = sqlite3_column_count(st.s);
    columns.clear();
    for (int c = 0; c < nf; ++c) columns.emplace_back(sqlite3_column_name(st.s, c));
    std::vector<Row> rows;
    for (;;) {
      const int rc = sqlite3_step(st.s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) throw DatabaseError(sqlite3_errmsg(db_));
      Row row;
      row.reserve(nf);
      for (int c = 0; c < nf; ++c) {
        // SQLite types belong to values and not to columns, so the type is asked for in each row;
        // one column may give an integer here and a text in the next row.
        switch (sqlite3_column_type(st.s, c)) {
          case SQLITE_NULL:
            row.emplace_back(nullptr);
            break;
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st.s, c)));
            break;
          case SQLITE_FLOAT:
            row.emplace_back(sqlite3_column_double(st.s, c));
            break;
          case SQLITE_BLOB:
            // An empty blob comes back as a null pointer with length 0. hex_bytes then reads
            // nothing and returns just "\x".
            row.emplace_back(hex_bytes(sqlite3_column_blob(st.s, c), static_cast<size_t>(sqlite3_column_bytes(st.s, c))));
            break;
          default: {
            // The text is requested before its byte count, because sqlite3_column_text may convert
            // the value and change its size.
            const auto* t = sqlite3_column_text(st.s, c);
            row.emplace_back(std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st.s, c))));
          }
        }
      }
      rows.push_back(std::move(row));
      if (static_cast<int64_t>(rows.size()) >= batch) {
        on_rows(rows);
        rows.clear();
      }
    }
    if (!rows.empty()) on_rows(rows);
  }

  int64_t execute(const std::string& sql, const std::vector<Json>& params) override {
    Stmt st(db_, sql, params);
    int rc;
    // Steps through rows the statement may return and drops them; it has finished only at
    // SQLITE_DONE.
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) throw DatabaseError(sqlite3_errmsg(db_));
    // SQLite keeps the count of the last INSERT, UPDATE or DELETE, so the number means something
    // only after one of those, not after BEGIN or COMMIT.
    return sqlite3_changes64(db_);
  }
  void commit() override { execute("COMMIT", {}); }
  void rollback() override {
    // SQLite rolls back by itself after some errors, such as a full disk. Autocommit is then on
    // again, and a ROLLBACK would fail for want of a transaction.
    if (!sqlite3_get_autocommit(db_)) execute("ROLLBACK", {});
  }

 private:
  struct Stmt {
    sqlite3_stmt* s = nullptr;
    // Prepares and binds only; unlike the MySQL Stmt, the statement runs when the caller first
    // steps it.
    Stmt(sqlite3* db, const std::string& sql, const std::vector<Json>& params) {
      if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK)
        throw DatabaseError(sqlite3_errmsg(db));
      for (size_t i = 0; i < params.size(); ++i) {
        const Json& v = params[i];
        // SQLite numbers its parameters from 1.
        const int at = static_cast<int>(i) + 1;
        int rc;
        if (v.is_null()) {
          rc = sqlite3_bind_null(s, at);
        } else if (v.is_boolean()) {
          rc = sqlite3_bind_int64(s, at, v.get<bool>() ? 1 : 0);
        } else if (v.is_number_integer()) {
          rc = sqlite3_bind_int64(s, at, v.get<int64_t>());
        } else if (v.is_number_float()) {
          rc = sqlite3_bind_double(s, at, v.get<double>());
        } else {
          const std::string t = *param_text(v);
          // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because `t` is gone at
          // the end of this block, before the first step.
          rc = sqlite3_bind_text(s, at, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) {
          // Copied before sqlite3_finalize, since the message belongs to the connection and a
          // later call can overwrite it.
          const std::string msg = sqlite3_errmsg(db);
          sqlite3_finalize(s);
          throw DatabaseError(msg);
        }
      }
    }
    ~Stmt() { sqlite3_finalize(s); }
  };

  sqlite3* db_ = nullptr;
};

// Returns -1 for a character that is not a hex digit, which percent_decode uses as its test.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%3A" to ':' as 3 * 16 + 10 = 58. A '%' without two hex digits after it is kept as it
// stands, so "50%" is unchanged, and '+' is not turned into a space.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
        hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Takes the URL apart by hand: credentials, host and port up to the first '/', '?' or '#', then
// the database name. Parts that are absent leave the MysqlUrl defaults in place. A '/' inside a
// password has to be percent-encoded, or it would end the authority early.
MysqlUrl parse_mysql_url(const std::string& dsn) {
  MysqlUrl url;
  std::string rest = dsn.substr(dsn.find("//") == std::string::npos ? dsn.size() : dsn.find("//") + 2);
  const size_t auth_end = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, auth_end);
  std::string path = auth_end == std::string::npos ? "" : rest.substr(auth_end);
  // Query, fragment and ';' parameters are dropped: "/shop;a?b" leaves "/shop".
  const size_t path_end = path.find_first_of("?#;");
  if (path_end != std::string::npos) path.resize(path_end);
  std::string hostport = authority;
  // The last '@' separates credentials from host, so a password may contain one unencoded.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string info = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    // Splitting comes before decoding, so an encoded colon stays part of its field: "u:a%3Ab"
    // gives user "u" and password "a:b".
    const size_t colon = info.find(':');
    url.user = percent_decode(info.substr(0, colon));
    if (colon != std::string::npos) url.password = percent_decode(info.substr(colon + 1));
  }
  std::string host;
  std::string port;
  if (!hostport.empty() && hostport[0] == '[') {
    // Inside brackets the colons belong to the host, so a port is looked for only after the
    // closing bracket.
    const size_t close = hostport.find(']');
    if (close == std::string::npos) throw std::invalid_argument("Invalid IPv6 URL");
    host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') port = hostport.substr(close + 2);
  } else {
    const size_t colon = hostport.find(':');
    host = hostport.substr(0, colon);
    if (colon != std::string::npos) port = hostport.substr(colon + 1);
  }
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!host.empty()) url.host = host;
  if (!port.empty()) {
    // At most five digits are let through, so stoi cannot overflow: 99999 still converts and then
    // fails the range test, and a sign or a space is refused.
    bool digits = port.size() <= 5;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (!digits || std::stoi(port) > 65535) throw std::invalid_argument("Port out of range 0-65535");
    const int p = std::stoi(port);
    // Port 0 stands for MySQL's usual 3306. An empty port, as after a trailing colon, skips this
    // block and keeps the default.
    url.port = p == 0 ? 3306 : p;
  }
  size_t skip = 0;
  while (skip < path.size() && path[skip] == '/') ++skip;
  url.database = path.substr(skip);
  return url;
}

// Picks the adapter from the prefix. PostgreSQL gets the string whole because libpq parses such
// URLs itself; text without "://" is taken as an SQLite path.
std::unique_ptr<Connection> connect(const std::string& dsn) {
  if (dsn.rfind("postgresql://", 0) == 0 || dsn.rfind("postgres://", 0) == 0)
    return std::make_unique<PgConnection>(dsn);
  if (dsn.rfind("mysql://", 0) == 0) return std::make_unique<MysqlConnection>(parse_mysql_url(dsn));
  std::string path = dsn;
  if (dsn.rfind("sqlite://", 0) == 0) {
    path = dsn.substr(9);
  } else if (const size_t scheme = dsn.find("://"); scheme != std::string::npos) {
    // Only the scheme is repeated in the message, so credentials in the rest of the string do not
    // reach the output.
    throw std::invalid_argument("unsupported connection string scheme " + vq9::repr_str(dsn.substr(0, scheme)) +
                                " (postgresql://, mysql://, sqlite:// or an SQLite file path)");
  }
  return std::make_unique<SqliteConnection>(path);
}

}  // namespace rowcellar
