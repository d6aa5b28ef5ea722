#include "query/shelfmark.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <variant>

#include "common/errors.h"
#include "common/files.h"
#include "query/querylet.h"
#include "query/slicer.h"

namespace shelfmark {

namespace {

bool has_wildcard(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A decimal floating-point literal: white space around it, optional sign,
// digits grouped by single underscores, fraction, exponent, inf/infinity/nan.
std::optional<long double> parse_number(std::string s, bool wide) {
  const char* ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::nullopt;
  s = s.substr(b, s.find_last_not_of(ws) - b + 1);
  std::string clean;
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == '_') {
      const bool between = i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                           std::isdigit(static_cast<unsigned char>(s[i + 1]));
      if (!between) return std::nullopt;
      continue;
    }
    // strtod also reads hexadecimal and nan(...) forms, which are not decimal.
    if (ch == 'x' || ch == 'X' || ch == '(' || ch == ')' || ch == '\0') return std::nullopt;
    clean += ch;
  }
  const char* start = clean.c_str();
  char* end = nullptr;
  errno = 0;
  // Out of range: +-inf or zero, as a decimal literal reads.
  const long double v = wide ? std::strtold(start, &end) : static_cast<long double>(std::strtod(start, &end));
  if (end == start || *end != '\0') return std::nullopt;
  return v;
}

// Exact comparisons of a zone value with a double; false with a NaN.
long double as_ld(const vq9::ZoneValue& z) {
  if (const auto* i = std::get_if<int64_t>(&z)) return static_cast<long double>(*i);
  return static_cast<long double>(std::get<double>(z));
}
bool less(const vq9::ZoneValue& a, long double b) { return as_ld(a) < b; }
bool greater(const vq9::ZoneValue& a, long double b) { return as_ld(a) > b; }

std::string unquote(std::string t) {
  if (t.size() >= 2 && t[0] == '"') t = t.substr(1, t.size() - 2);
  return t;
}

// A predicate value for comparison with the bounds of a column. Against an
// integer column a text is read with the 64-bit mantissa of long double, so
// every int64 literal compares exactly (a value rounded to a double could
// rule out a file holding the very value asked for); against a decimal
// column it is read as the double the zone maps hold.
std::optional<long double> bound_value(const vq9::Bound& x, bool int_column) {
  if (const auto* s = std::get_if<std::string>(&x); s && int_column) return parse_number(unquote(*s), true);
  if (const auto* i = std::get_if<int64_t>(&x)) return static_cast<long double>(*i);
  const auto d = num(x);
  if (!d) return std::nullopt;
  return static_cast<long double>(*d);
}
bool zless(const vq9::ZoneValue& a, const vq9::ZoneValue& b) { return as_ld(a) < as_ld(b); }

}  // namespace

std::optional<double> num(const vq9::Bound& x) {
  if (const auto* i = std::get_if<int64_t>(&x)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&x)) return *d;
  if (const auto* s = std::get_if<std::string>(&x)) {
    const auto v = parse_number(unquote(*s), false);
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  }
  return std::nullopt;
}

std::vector<std::string> expand(const std::string& files) {
  std::string pattern = files;
  if (is_dir(files)) pattern = (files.empty() || files.back() == '/' ? files : files + "/") + "*.vq9";
  std::vector<std::string> out;
  glob_t g{};
  // Backslashes are plain characters; a leading dot needs a dot in the pattern.
  const int rc = ::glob(pattern.c_str(), GLOB_NOESCAPE | GLOB_NOSORT, nullptr, &g);
  if (rc == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  if (rc == GLOB_NOSPACE) throw std::bad_alloc();
  if (rc == GLOB_ABORTED) throw vq9::FileError(EIO, pattern);
  // A plain path that names nothing is a missing file, not an empty table.
  if (out.empty() && !has_wildcard(pattern)) throw vq9::FileError(ENOENT, files);
  std::sort(out.begin(), out.end());
  return out;
}

Shelfmark::Shelfmark(const std::string& files) {
  for (const std::string& p : expand(files)) add(p);
}

Shelfmark::Shelfmark(const std::vector<std::string>& files, bool read_names) {
  for (const std::string& p : files) add(p, read_names);
}

void Shelfmark::add(const std::string& path, bool read_names) {
  std::optional<slicer::RangeReader> reader;
  try {
    reader.emplace(path);
  } catch (const slicer::NotQueryable&) {
    return;  // another codec, a framed or raw container, or no container at all
  }
  const vq9::Json& m = reader->meta();
  Entry e;
  e.path = path;
  e.kind = reader->kind();
  e.ncols = reader->ncols();
  e.rows = m.value("nlines", int64_t{0});
  if (const auto h = m.find("header"); h != m.end() && h->is_boolean()) e.header = h->get<bool>();
  const auto& types = m.at("coltypes");
  for (int64_t c = 0; c < e.ncols; ++c) e.coltypes.push_back(types.at(static_cast<size_t>(c)).get<int>());
  const int64_t nrg = m.value("nrg", int64_t{0});
  const auto& entries = reader->entries();
  if (nrg > 0 && e.ncols > 0 && (static_cast<uint64_t>(nrg) > entries.size() / static_cast<uint64_t>(e.ncols)))
    throw vq9::VQ9Error("index shorter than its row groups");
  for (int64_t c = 0; c < e.ncols && nrg > 0; ++c) {
    if (e.coltypes[static_cast<size_t>(c)] != vq9::T_INT && e.coltypes[static_cast<size_t>(c)] != vq9::T_DEC) continue;
    const vq9::BlockEntry& first = entries[static_cast<size_t>(c)];
    if (std::holds_alternative<std::monostate>(first.zmin)) continue;
    vq9::ZoneValue lo = first.zmin, hi = first.zmax;
    for (int64_t g = 0; g < nrg; ++g) {
      const vq9::BlockEntry& b = entries[static_cast<size_t>(g * e.ncols + c)];
      if (std::holds_alternative<std::monostate>(b.zmin) || std::holds_alternative<std::monostate>(b.zmax) ||
          std::holds_alternative<std::monostate>(hi))
        throw vq9::VQ9Error("zone map without a bound in column " + std::to_string(c));
      if (zless(b.zmin, lo)) lo = b.zmin;
      if (zless(hi, b.zmax)) hi = b.zmax;
    }
    e.bounds[c] = {lo, hi};
  }
  if (read_names) e.names = reader->column_names();
  e.size = reader->file_size();
  reader->close();
  entries_.push_back(std::move(e));
}

std::optional<int64_t> Shelfmark::idx(const Entry& e, const std::string& col) {
  try {
    return slicer::resolve_column(col, e.ncols, [&] { return e.names; });
  } catch (const slicer::UnknownColumn&) {
    return std::nullopt;
  }
}

bool Shelfmark::file_can_match(const Entry& e, const Where& where) {
  for (const auto& [col, pred] : where) {
    const auto i = idx(e, col);
    if (!i) return false;  // the file lacks the column
    const auto b = e.bounds.find(*i);
    if (b == e.bounds.end()) continue;
    const auto& [bmin, bmax] = b->second;
    const bool int_column = e.coltypes.at(static_cast<size_t>(*i)) == vq9::T_INT;
    if (pred.kind == vq9::Predicate::Kind::Range) {
      const auto lo = bound_value(pred.lo, int_column), hi = bound_value(pred.hi, int_column);
      // An open side keeps the file, whatever the other side says.
      if (lo && hi && (less(bmax, *lo) || greater(bmin, *hi))) return false;
    } else {
      const auto v = bound_value(pred.value, int_column);
      if (v && (less(bmax, *v) || greater(bmin, *v))) return false;
    }
  }
  return true;
}

template <class WhereFor>
vq9::QueryResult Shelfmark::run(WhereFor&& where_for, const Select& select) const {
  vq9::QueryResult out;
  int64_t scanned = 0, skipped = 0;
  uint64_t bytes = 0, total = 0, matched = 0;
  for (const Entry& e : entries_) total += e.size;
  for (const Entry& e : entries_) {
    const std::optional<Where> where = where_for(e);
    if (!where || !file_can_match(e, *where)) {
      ++skipped;
      continue;
    }
    slicer::RangeReader reader(e.path);
    vq9::QueryResult r = reader.scan(*where, select);
    reader.close();
    for (auto& row : r.rows) out.rows.push_back(std::move(row));
    ++scanned;
    bytes += r.stats.value("file_bytes_read", uint64_t{0});
    matched += r.stats.value("matched", uint64_t{0});
  }
  out.stats = vq9::Json::object();
  out.stats["files_total"] = entries_.size();
  out.stats["files_scanned"] = scanned;
  out.stats["files_skipped"] = skipped;
  out.stats["file_bytes_read"] = bytes;
  out.stats["total_size"] = total;
  out.stats["matched"] = matched;
  return out;
}

vq9::QueryResult Shelfmark::scan(const Where& where, const Select& select) const {
  return run([&](const Entry&) { return std::optional<Where>(where); }, select);
}

vq9::QueryResult Shelfmark::sql(const std::string& query) const {
  const querylet::Compiled c = querylet::compile_sql(query);
  return run(
      [&](const Entry& e) -> std::optional<Where> {
        for (const auto& [col, conds] : c.conditions)
          if (!idx(e, col)) return std::nullopt;  // skipped like a failed bound
        return querylet::build_where(
            [&](const std::string& col) { return e.coltypes[static_cast<size_t>(*idx(e, col))]; }, c.conditions);
      },
      c.select);
}

vq9::Json Shelfmark::schema() const {
  vq9::Json s = vq9::Json::object();
  if (entries_.empty()) return s;
  const Entry& first = entries_.front();
  int64_t rows = 0;
  for (const Entry& e : entries_) rows += e.rows;
  s["files"] = entries_.size();
  s["kind"] = first.kind;
  s["columns"] = first.ncols;
  s["names"] = first.names ? vq9::Json(*first.names) : vq9::Json(nullptr);
  s["total_rows"] = rows;
  return s;
}

}  // namespace shelfmark
