// rowcellar: archive runs, the ledger and watermark cursor, archive queries.
#include "lake/rowcellar/rowcellar.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/bytes.h"
#include "common/digest.h"
#include "common/display.h"
#include "common/files.h"
#include "common/hashchain.h"
#include "common/json_text.h"
#include "common/kill_point.h"
#include "common/settings.h"
#include "common/sha256.h"
#include "lake/plankway.h"
#include "query/lectern.h"
#include "vq9/pipeline.h"

namespace fs = std::filesystem;

namespace rowcellar {

// ------------------------------------------------------------------ dialect

Dialect::Dialect(std::string paramstyle, std::string quote) : paramstyle_(std::move(paramstyle)), q_(std::move(quote)) {}

// The number n shows up only in the "numeric" style, where placeholder(2) gives "$2". The other
// styles bind by position, so callers must list parameters in the order their placeholders appear
// in the SQL text.
std::string Dialect::placeholder(int n) const {
  if (paramstyle_ == "format" || paramstyle_ == "pyformat") return "%s";
  if (paramstyle_ == "numeric") return "$" + std::to_string(n);
  return "?";
}

std::string Dialect::ident(const std::string& name) const {
  bool bad = name.find(q_) != std::string::npos || name.find(' ') != std::string::npos;
  // The loop reads bytes as unsigned char, so UTF-8 bytes from 0x80 up pass. As signed values they
  // would be negative, fall below 0x20 and be refused.
  for (unsigned char c : name) bad = bad || c < 0x20 || c == 0x7f;
  if (bad) throw std::invalid_argument("invalid identifier: " + vq9::repr_str(name));
  return q_ + name + q_;
}

// --------------------------------------------------------------- text forms

std::string text_form(const Json& v) {
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return vq9::shortest_float(v.get<double>());
  // The unsigned test has to come before the integer test, because is_number_integer() is also
  // true for unsigned values, and a value above the int64_t range would then be printed wrongly.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  // Arrays and objects end up here and are written as JSON.
  return vq9::json_dumps(v);
}

int compare_watermarks(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // Two values both held as signed integers are compared exactly. As doubles, 9007199254740992
    // and 9007199254740993 would count as equal.
    if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() && !b.is_number_unsigned()) {
      const auto x = a.get<int64_t>(), y = b.get<int64_t>();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    const double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_string() && b.is_string()) {
    // UTF-8 byte order is code point order.
    const int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Null and boolean values also end here, even when both sides are of the same kind.
  throw std::invalid_argument("watermark values of different kinds cannot be ordered: " + vq9::json_dumps(a) +
                              " and " + vq9::json_dumps(b));
}

// The row (1, NULL, "", a"b) becomes 1,,"","a""b" plus the line feed. Archive digests are taken
// over this text, so a change in the format makes rows still in a source differ from what the
// ledger recorded for them.
std::string csv_line(const Row& row) {
  std::string out;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += ',';
    const Json& v = row[i];
    if (v.is_null()) continue;
    const std::string t = text_form(v);
    if (t.empty()) {
      // Kept apart from NULL (an empty cell).
      out += "\"\"";
    } else if (t.find_first_of(",\"\n") != std::string::npos) {
      out += '"';
      for (char c : t) {
        // A quote inside a quoted cell is doubled.
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    } else {
      out += t;
    }
  }
  // A row whose single cell is NULL has produced no text so far. It is written as "" so that the
  // row does not become a blank line.
  if (out.empty()) out = "\"\"";
  out += '\n';
  return out;
}

// ------------------------------------------------------------------- ledger

std::string ledger_path(const std::string& out_dir) { return (fs::path(out_dir) / LEDGER).string(); }

namespace {

std::vector<std::string> ledger_lines(const std::string& path) { return vq9::ledger_file_lines(path); }

// An empty string counts as blank. The lambda takes unsigned char because isspace is undefined for
// negative values.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

namespace {

// The table's "archived" record with the highest watermark, or null.
Json last_archived_record(const std::string& out_dir, const std::string& table, const std::string& watermark) {
  const std::string p = ledger_path(out_dir);
  // No ledger means no run has been recorded yet, so the caller starts without a cursor.
  if (!fs::exists(p)) return nullptr;
  Json last = nullptr;
  for (const auto& line : ledger_lines(p)) {
    if (blank(line)) continue;
    // A line that does not parse throws instead of being skipped, so a cursor is not taken from a
    // partly readable ledger.
    const Json r = Json::parse(line);
    if (!r.is_object()) throw std::invalid_argument("ledger line is not a JSON object");
    // A key that is absent or not a string counts as a mismatch, not as an error.
    const auto is = [&](const char* key, const std::string& want) {
      return r.contains(key) && r[key].is_string() && r[key].get<std::string>() == want;
    };
    if (!is("table", table) || !is("watermark", watermark) || !is("action", "archived")) continue;
    // The check comes after the filter, so records of other tables, columns or actions may lack
    // the key.
    if (!r.contains("wm_high")) throw vq9::KeyError("'wm_high'");
    if (last.is_null() || compare_watermarks(r["wm_high"], last["wm_high"]) > 0) last = r;
  }
  return last;
}

}  // namespace

Json last_watermark(const std::string& out_dir, const std::string& table, const std::string& watermark) {
  const Json rec = last_archived_record(out_dir, table, watermark);
  // Reading an absent key from a const JSON object is undefined behaviour. last_archived_record()
  // has already made sure that "wm_high" is there.
  return rec.is_null() ? Json(nullptr) : rec["wm_high"];
}

void append_ledger(const std::string& out_dir, const Json& record) {
  vq9::append_ledger_file(ledger_path(out_dir), {record});
}

// ------------------------------------------------------------------ archive

namespace {

// Removes the listed files when the run ends, whatever the outcome.
struct RemoveOnExit {
  std::vector<std::string> paths;
  ~RemoveOnExit() {
    for (const auto& p : paths) vq9::remove_quietly(p);
  }
};

// Rolls back an open transaction unless it was ended.
struct TransactionGuard {
  Connection& conn;
  // Set to false just before commit() or rollback() is called, so an exception from that call does
  // not lead to a second rollback here.
  bool open = true;
  ~TransactionGuard() {
    if (!open) return;
    // The destructor may run while another exception is unwinding the stack, and an exception
    // leaving it would end the process.
    try {
      conn.rollback();
    } catch (...) {
    }
  }
};

}  // namespace

namespace {

// A run stopped between its ledger line and its commit leaves the rows it
// recorded (and deleted, uncommitted) still in the source. They are deleted
// now, but only while the source holds exactly the rows the archive holds
// in that watermark range: otherwise nothing is touched and a note says so.
void finish_recorded_deletion(Connection& conn, const std::string& table, const std::string& watermark,
                              const std::string& out_dir, vq9::Sink& sink) {
  const Json rec = last_archived_record(out_dir, table, watermark);
  // A run without delete_rows records "deleted_from_source" as 0. Its rows were meant to stay, so
  // such a record is not a deletion left to finish. A record of a deleting run holds the same
  // count there as in "rows".
  if (rec.is_null() || !rec.contains("wm_low") || !rec["rows"].is_number_integer() || !rec["sha256"].is_string() ||
      rec.value("deleted_from_source", Json(0)) == Json(0))
    return;
  const Dialect d = conn.dialect();
  const std::string tq = d.ident(table);
  const std::string wq = d.ident(watermark);
  // Both ends are inclusive, unlike the bounds in archive(), because wm_low and wm_high are
  // watermark values of rows that were themselves archived.
  const std::string predicate = wq + " >= " + d.placeholder(1) + " AND " + wq + " <= " + d.placeholder(2);
  const std::vector<Json> params = {rec["wm_low"], rec["wm_high"]};
  conn.begin(true);
  TransactionGuard tx{conn};
  std::string csv;
  int64_t n = 0;
  std::vector<std::string> cols;
  // The CSV text is rebuilt with the column list, ordering and csv_line() that archive() used,
  // since its digest has to match the recorded one. The batch size has no influence on the text.
  conn.select("SELECT * FROM " + tq + " WHERE " + predicate + " ORDER BY " + wq + conn.lock_clause(), params,
              1000, cols, [&](std::vector<Row>& rows) {
                for (const auto& row : rows) csv += csv_line(row);
                n += static_cast<int64_t>(rows.size());
              });
  // The usual case: the earlier deletion was committed and nothing is left in the range. The guard
  // ends the transaction on this return and on the one below.
  if (n == 0) return;
  // The count catches added or missing rows, and the digest catches changed ones. With 500 rows
  // recorded and 501 found, a row has entered the range since, and deleting the range would lose
  // it.
  if (n != rec["rows"].get<int64_t>() || vq9::sha256_hex(csv) != rec["sha256"].get<std::string>()) {
    sink.note("  rows of " + table + " in the range of " + rec.value("vq9", std::string("the last archive")) +
              " are still in the source but differ from it; left in place");
    return;
  }
  const int64_t deleted = conn.execute("DELETE FROM " + tq + " WHERE " + predicate, params);
  // The transaction is still open at this throw, so the guard performs the rollback the message
  // speaks of.
  if (deleted != n) throw std::runtime_error("the DELETE removed " + std::to_string(deleted) + " rows but " +
                                             std::to_string(n) + " were archived; rolled back, source left intact");
  tx.open = false;
  conn.commit();
  sink.line("  finished the deletion recorded for " + rec.value("vq9", std::string()) + ": " +
            vq9::with_thousands(n) + " rows of " + table);
}

}  // namespace

Json archive(Connection& conn, const std::string& table, const std::string& watermark, const Json& before,
             const std::string& out_dir, const ArchiveOptions& options, vq9::Sink& sink) {
  if (options.batch <= 0) throw std::invalid_argument("batch must be a positive number of rows");
  fs::create_directories(out_dir);
  const Dialect d = conn.dialect();
  const std::string tq = d.ident(table);
  const std::string wq = d.ident(watermark);
  // This must come before the new SELECT, whose lower bound is the recorded wm_high: rows left at
  // or below that cursor would not be selected again. It also runs its own transaction, so it has
  // to be over before the one below begins.
  if (options.delete_rows) finish_recorded_deletion(conn, table, watermark, out_dir, sink);
  const Json low = last_watermark(out_dir, table, watermark);

  std::string predicate;
  std::vector<Json> params;
  if (low.is_null()) {
    // The first run has no lower bound. In SQL a comparison with NULL is not true, so rows with a
    // NULL watermark are not selected here or in the other branch and stay in the source.
    predicate = wq + " < " + d.placeholder(1);
    params = {before};
  } else {
    // Both bounds are exclusive. With a cursor of 100 and a before of 200, integer watermarks 101
    // to 199 are taken. A row that arrives later with watermark 100 is not picked up.
    predicate = wq + " > " + d.placeholder(1) + " AND " + wq + " < " + d.placeholder(2);
    params = {low, before};
  }
  const std::string select_sql = "SELECT * FROM " + tq + " WHERE " + predicate + " ORDER BY " + wq +
                                 (options.delete_rows ? conn.lock_clause() : "");

  conn.begin(options.delete_rows);
  // From here on, an exception rolls the transaction back, including a failure while compressing
  // or writing files.
  TransactionGuard tx{conn};

  std::vector<std::string> cols;
  std::string csv;
  int64_t n = 0;
  Json wm_lo = nullptr, wm_hi = nullptr;
  std::optional<size_t> wm_i;
  conn.select(select_sql, params, options.batch, cols, [&](std::vector<Row>& rows) {
    // The position is looked up in the first batch, when the column names are known. A wrong name
    // need not fail in the database itself: SQLite can read an unknown double-quoted name as a
    // text literal.
    if (!wm_i) {
      const auto it = std::find(cols.begin(), cols.end(), watermark);
      if (it == cols.end())
        throw std::invalid_argument("watermark column " + vq9::repr_str(watermark) + " is not a column of " +
                                    vq9::repr_str(table));
      wm_i = static_cast<size_t>(it - cols.begin());
    }
    for (const auto& row : rows) {
      // Batches bound the rows handed over per call, but the CSV of the whole run is gathered in
      // memory.
      csv += csv_line(row);
      const Json& v = row[*wm_i];
      // The lowest and highest values are found by comparison, not taken from the first and last
      // row, because a database may sort texts by a collation that differs from
      // compare_watermarks().
      if (wm_lo.is_null() || compare_watermarks(v, wm_lo) < 0) wm_lo = v;
      if (wm_hi.is_null() || compare_watermarks(v, wm_hi) > 0) wm_hi = v;
      ++n;
    }
  });
  // With an empty result the check in the callback may not have run, and a misspelt column would
  // pass for a run with nothing to archive.
  if (std::find(cols.begin(), cols.end(), watermark) == cols.end())
    throw std::invalid_argument("watermark column " + vq9::repr_str(watermark) + " is not a column of " +
                                vq9::repr_str(table));

  // An empty run ends before a file or ledger line is written, so the cursor stays where it was.
  if (n == 0) {
    tx.open = false;
    conn.rollback();
    sink.line("  nothing cold to archive for " + table + " (< " + text_form(before) + ")");
    return Json{{"table", table}, {"action", "noop"}, {"rows", 0}};
  }

  // The stamp depends only on the table and the archived range: table orders with watermarks 1 to
  // 500 hashes "orders:1:500". A repeated run over the same range therefore reuses the same file
  // name. archive_files() relies on the length of 12.
  const std::string stamp = vq9::sha1_hex((table + ":" + text_form(wm_lo) + ":" + text_form(wm_hi)))
                                .substr(0, 12);
  const std::string name = table + "__" + stamp + ".vq9";
  const std::string base = (fs::path(out_dir) / (table + "__" + stamp)).string();
  const std::string work_csv = base + ".csv";
  const std::string container = base + ".vq9";
  const std::string check = base + ".chk";
  // The container is made under a work name and takes its own name only
  // when its run is about to be recorded: a run stopped before that leaves
  // no container that queries would read.
  const std::string part = container + ".part";
  RemoveOnExit cleanup;
  cleanup.paths = {work_csv, check, part};
  vq9::write_file_atomic(work_csv, (csv));

  vq9::CompressOptions copts;
  copts.preset = vq9::DEFAULT_PRESET;
  copts.delimiter = ",";
  // csv_line() leaves commas and line feeds inside quoted cells, so rows and columns can be split
  // correctly only if quotes are respected.
  copts.quote_aware = true;
  copts.backend = vq9::B_XZ;
  copts.keep_queryable = true;
  copts.quiet = true;
  copts.header = false;
  vq9::compress("qcolumnar", work_csv, part, copts, sink);
  // The written container is unpacked again and its digest compared with that of the CSV in
  // memory. This has to precede the DELETE, since afterwards the source could no longer make up
  // for a bad archive.
  vq9::decompress(part, check, sink);
  const std::string csv_digest = vq9::sha256_hex((csv));
  if (vq9::sha256_hex(vq9::read_file(check)) != csv_digest) {
    vq9::remove_quietly(part);
    throw std::runtime_error("archive failed byte-exact verification; source left intact");
  }

  Json sidecar;
  Json columns = Json::array();
  for (const auto& c : cols) columns.push_back(Json{{"name", c}});
  sidecar["columns"] = columns;
  sidecar["rows"] = n;
  sidecar["header"] = false;
  // The sidecar is in place before the container gets its final name, so a container that queries
  // can find already has its column names. query() takes them from here because "header" is false.
  vq9::write_file_atomic(container + ".schema.json", (vq9::json_dumps(sidecar)));

  int64_t deleted = 0;
  if (options.delete_rows) {
    // The predicate and parameters are those of the SELECT, in the same transaction. If 500 rows
    // were archived and 501 deleted, one row was removed without being in the archive, and the run
    // is undone.
    deleted = conn.execute("DELETE FROM " + tq + " WHERE " + predicate, params);
    if (deleted != n) {
      tx.open = false;
      conn.rollback();
      throw std::runtime_error("the DELETE removed " + std::to_string(deleted) + " rows but " + std::to_string(n) +
                               " were archived; rolled back, source left intact");
    }
  }

  // Renaming within one directory replaces an older file of that name in one step. It also puts
  // the container out of reach of the cleanup, which knows it by the work name.
  fs::rename(part, container);
  const auto vq9_bytes = static_cast<int64_t>(fs::file_size(container));
  Json rec;
  rec["table"] = table;
  rec["watermark"] = watermark;
  rec["action"] = "archived";
  rec["rows"] = n;
  rec["wm_low"] = wm_lo;
  rec["wm_high"] = wm_hi;
  rec["before"] = before;
  rec["csv_bytes"] = static_cast<int64_t>(csv.size());
  rec["vq9_bytes"] = vq9_bytes;
  // The divisor is at least 1, which rules out a division by zero. With 10000 CSV bytes and 3000
  // container bytes the ratio is 3.333.
  rec["ratio"] = vq9::round_half_even(static_cast<double>(csv.size()) / static_cast<double>(std::max<int64_t>(vq9_bytes, 1)), 3);
  rec["vq9"] = name;
  rec["deleted_from_source"] = deleted;
  // This is the digest of the CSV text, not of the container file, so finish_recorded_deletion()
  // can recompute it from source rows.
  rec["sha256"] = csv_digest;
  rec["ts"] = static_cast<int64_t>(std::time(nullptr));
  // The ledger line is synced before the deletion is committed: a run
  // stopped in between leaves the rows archived, recorded and still in the
  // source, never deleted without a record.
  append_ledger(out_dir, rec);
  vq9::kill_point("rowcellar-recorded");
  // If the commit fails, the ledger line remains and the cursor has moved on. The next run with
  // delete_rows then completes the deletion through finish_recorded_deletion().
  tx.open = false;
  conn.commit();

  std::string line = "  archived " + vq9::with_thousands(n) + " rows of " + table + " [" + text_form(wm_lo) + ".." +
                     text_form(wm_hi) + "] -> " + name + " (" + text_form(rec["ratio"]) + "x)";
  if (options.delete_rows) line += "  [deleted " + std::to_string(deleted) + " from source]";
  sink.line(line);
  return rec;
}

// -------------------------------------------------------------------- query

std::vector<std::string> archive_files(const std::string& out_dir, const std::string& table) {
  std::vector<std::string> out;
  std::error_code ec;
  // A directory that is absent or cannot be examined gives an empty list, not an error.
  if (!fs::is_directory(out_dir, ec)) return out;
  const std::string prefix = table + "__";
  for (const auto& entry : fs::directory_iterator(out_dir)) {
    const std::string f = entry.path().filename().string();
    // For table orders the name must have 8 + 12 + 4 = 24 characters. The length test comes first,
    // so the substr() calls stay in range, and it also drops the ".part" and ".schema.json" names.
    if (f.size() != prefix.size() + 12 + 4 || f.rfind(prefix, 0) != 0 || f.substr(f.size() - 4) != ".vq9") continue;
    const std::string stamp = f.substr(prefix.size(), 12);
    if (!std::all_of(stamp.begin(), stamp.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c)); }))
      continue;
    out.push_back(entry.path().string());
  }
  // The stamps are hashes, so name order is repeatable but says nothing about the watermark order
  // of the archives.
  std::sort(out.begin(), out.end());
  return out;
}

QueryAnswer query(const std::string& out_dir, const std::string& table,
                  const std::vector<std::pair<std::string, Condition>>& where,
                  const std::optional<std::vector<std::string>>& select, int64_t limit) {
  QueryAnswer ans;
  std::vector<std::string> columns;
  const auto answer_columns = [&](const std::optional<std::vector<int64_t>>& sel) {
    // An empty selection is treated like none and stands for the full set of columns.
    if (select && !select->empty()) return *select;
    (void)sel;
    return columns;
  };
  for (const auto& f : archive_files(out_dir, table)) {
    // The limit is tested before the next archive is opened. With a limit of 0 or less no archive
    // is read.
    if (static_cast<int64_t>(ans.rows.size()) >= limit) break;
    const lectern::Lectern r(f);
    const auto sch = plankway::load_schema(f);
    std::vector<std::string> names;
    // The sidecar names are used only when it states that the container has no header; otherwise
    // the container has to supply them.
    if (sch && sch->is_object() && !sch->empty() && sch->contains("header") && (*sch)["header"].is_boolean() &&
        !(*sch)["header"].get<bool>()) {
      for (const auto& c : (*sch)["columns"]) names.push_back(c.at("name").get<std::string>());
    } else if (auto cn = r.column_names()) {
      names = *cn;
    } else {
      throw std::invalid_argument("archive " + vq9::repr_str(fs::path(f).filename().string()) + " has no column names");
    }
    if (columns.empty()) columns = names;
    // Positions are resolved for each archive separately, since its columns may stand in another
    // order. The search runs from the end, so among duplicate names the last one wins: in a, b, a
    // the name a gives 2.
    const auto idx = [&](const std::string& name) -> int64_t {
      for (size_t i = names.size(); i-- > 0;)
        if (names[i] == name) return static_cast<int64_t>(i);
      throw vq9::KeyError(vq9::repr_str(name), vq9::ErrorCode::kUnknownColumn);
    };
    vq9::PredicateMap w;
    for (const auto& [name, cond] : where) {
      if (cond.equal) {
        w.set(idx(name), vq9::Predicate::equal(cond.value));
      } else {
        vq9::Bound lo, hi;
        if (cond.lo) lo = *cond.lo;
        if (cond.hi) hi = *cond.hi;
        w.set(idx(name), vq9::Predicate::range(lo, hi));
      }
    }
    vq9::Projection sel;
    if (select && !select->empty()) {
      sel.emplace();
      for (const auto& c : *select) sel->push_back(idx(c));
    }
    const auto result = r.scan(w, sel);
    Json entry;
    entry["file"] = fs::path(f).filename().string();
    // A statistic the scan does not report becomes null, so the entries keep the same keys.
    for (const char* key : {"matched", "bytes_read", "total_block_bytes"})
      entry[key] = result.stats.contains(key) ? result.stats[key] : Json(nullptr);
    ans.per_file.push_back(entry);
    for (size_t i = 0; i < result.rows.size(); ++i) {
      // Rows beyond the limit are dropped here after the scan, so the statistics above can cover
      // more rows than the answer holds. With a limit of 1000, 900 rows gathered and 300 found,
      // 100 are added.
      if (static_cast<int64_t>(ans.rows.size()) >= limit) break;
      ans.rows.push_back(result.rows[i]);
    }
  }
  ans.columns = answer_columns(std::nullopt);
  return ans;
}

}  // namespace rowcellar
