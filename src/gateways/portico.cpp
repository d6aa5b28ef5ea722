/*
 * Serves the files of one folder as a read-only bucket over HTTP: listings, object reads with byte
 * ranges, and JSON queries against containers. The server set up by start() gets two callbacks:
 * admit can refuse a request from its method and headers, and handle routes it to a service page,
 * a listing, a select or object bytes. Object bytes come from core_, while queries go through
 * reader_for to a Lectern and then to select_in. sizes_ and readers_ remember results by key and
 * modification time under lock_, which is not held while files are read or hashed. The counters
 * are atomics outside that lock.
 */
#include "gateways/portico.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <set>
#include <stdexcept>

#include "common/digest.h"
#include "common/display.h"
#include "common/files.h"
#include "common/json_text.h"
#include "common/sha256.h"
#include "gateways/s3_text.h"
#include "query/farsight.h"
#include "lake/plankway.h"
#include "query/lectern.h"

namespace portico {

namespace fs = std::filesystem;
using vq9::http::Request;
using vq9::http::Response;

namespace {

constexpr const char* kSidecarSuffix = ".schema.json";

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The memos compare these doubles with ==, so handle has to build its time from the same sum of
// seconds and nanoseconds / 1e9, or entries written by stat would not match there.
double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Turns a continuation token back into a key, two digits per byte: "6162" gives "ab". Bad input
// throws std::invalid_argument, which handle answers with 400.
std::string hex_decode(std::string_view s) {
  // The loop reads s[i + 1] without a bounds check, so an odd length has to be refused first.
  if (s.size() % 2) throw std::invalid_argument("odd length");
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = hex_value(s[i]), l = hex_value(s[i + 1]);
    if (h < 0 || l < 0) throw std::invalid_argument("not hexadecimal");
    out += static_cast<char>(h * 16 + l);
  }
  return out;
}

// The column names of a sidecar whose "header" is false, or nothing.
std::optional<std::vector<std::string>> sidecar_names(const fs::path& container) {
  std::optional<Json> sch = plankway::load_schema(container.string());
  if (!sch || !sch->is_object()) return std::nullopt;
  auto h = sch->find("header");
  // Only an explicit false counts; a missing or non-boolean "header" leaves the naming to the
  // reader's own column names.
  if (h == sch->end() || !h->is_boolean() || h->get<bool>()) return std::nullopt;
  auto cols = sch->find("columns");
  if (cols == sch->end() || !cols->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& c : *cols) {
    // One malformed entry discards the whole list. Skipping it would shift the later names to the
    // wrong column indices.
    if (!c.is_object() || !c.contains("name") || !c["name"].is_string()) return std::nullopt;
    names.push_back(c["name"].get<std::string>());
  }
  return names;
}

Response reply(int status, std::string body, std::string ctype = "application/xml",
               std::vector<std::pair<std::string, std::string>> extra = {}, bool include_body = true) {
  Response r;
  r.status = status;
  // The length is taken here because the body is moved away below. It is set even when
  // include_body is false, so a HEAD answer still states the size that GET would send.
  r.headers = {{"Content-Type", std::move(ctype)}, {"Content-Length", std::to_string(body.size())}};
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.body = std::move(body);
  r.include_body = include_body;
  return r;
}

Response xml_answer(int status, std::string_view code, std::string_view message, bool include_body = true) {
  return reply(status, xml_error(code, message), "application/xml", {}, include_body);
}

// A JSON text with nesting beyond this depth is refused as malformed.
constexpr int kMaxJsonDepth = 64;

// Returns nothing for malformed text. An empty body becomes an empty object, which select_in reads
// as no predicate, all columns and the default limit.
std::optional<Json> parse_json_body(const std::string& body) {
  if (body.empty()) return Json::object();
  try {
    return Json::parse(body, [](int depth, Json::parse_event_t, Json&) {
      // Thrown inside the parser callback to abandon the parse at once; the catch below turns it
      // into the same empty result as a syntax error.
      if (depth > kMaxJsonDepth) throw std::invalid_argument("nesting too deep");
      return true;
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct BadRequest {
  std::string message;
};

}  // namespace

// ---------------------------------------------------------------------------
// Object layer

Portico::Portico(const std::string& root, PorticoOptions options, floe::ParquetWriter to_parquet)
    : options_(std::move(options)),
      core_(root,
            [&] {
              // options_ is declared before core_ and so is already initialised here. Checking
              // inside this lambda rejects a half-set key pair before the core is constructed.
              if (options_.access_key.empty() != options_.secret_key.empty())
                throw std::invalid_argument("access_key and secret_key must be set together");
              floe::GatewayOptions g;
              g.cache_dir = options_.cache_dir;
              g.max_cache_mb = options_.max_cache_mb;
              return g;
            }(),
            std::move(to_parquet)),
      t0_(now_seconds()) {
  // From here on the presence of verifier_ is the switch: handle checks signatures only when it is
  // set, and start() requires it for a non-loopback host.
  if (!options_.access_key.empty()) {
    SigV4Options so;
    so.region = options_.region;
    so.now = options_.now;
    verifier_.emplace(options_.access_key, options_.secret_key, so);
  }
  port_ = options_.port;
}

// The server's callbacks hold a raw this, so serving is stopped before the members they use are
// destroyed.
Portico::~Portico() { stop(); }

// Walks the root folder itself, without descending into subfolders. The set removes duplicates and
// gives the byte order that the binary search in list_objects_xml relies on. A directory error
// ends the walk, and the keys found so far are returned.
std::vector<std::string> Portico::list_keys(std::string_view prefix) const {
  std::set<std::string> keys;
  std::error_code ec;
  for (fs::directory_iterator it(core_.root(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.empty() || n[0] == '.' || n.ends_with(kSidecarSuffix)) continue;
    // A container loses its suffix, so "a.vq9" is listed as "a". A plain file "a" beside it maps
    // to the same key, which is then listed once.
    std::string key = n.ends_with(floe::VQ9_SUFFIX) ? n.substr(0, n.size() - floe::VQ9_SUFFIX.size()) : n;
    if (!key.starts_with(prefix) || keys.count(key)) continue;
    if (core_.source_of(key)) keys.insert(key);
  }
  return {keys.begin(), keys.end()};
}

// The first call for a key, or the first after its file changes, materialises the whole object to
// learn its size and MD5. Later calls cost one file status lookup and a map search.
std::optional<ObjectStat> Portico::stat(const std::string& key) {
  auto src = core_.source_of(key);
  if (!src) return std::nullopt;
  struct stat st{};
  if (::stat(src->c_str(), &st) != 0) return std::nullopt;
  // The time is read before the bytes. If the file is replaced in between, the entry carries the
  // older time and the next call misses it and recomputes.
  double mtime = mtime_of(st);
  {
    std::lock_guard g(lock_);
    auto it = sizes_.find(key);
    if (it != sizes_.end() && it->second.mtime == mtime) return it->second;
  }
  // Done without lock_, so a slow conversion does not hold up other requests. Two threads may both
  // compute the same entry; the later store simply replaces the earlier one.
  auto data = core_.materialize(key);
  if (!data) return std::nullopt;
  ObjectStat s{data->size(), mtime, vq9::md5_hex(*data)};
  std::lock_guard g(lock_);
  sizes_[key] = s;
  return s;
}

// Gives a path only when the key's source is the file named key plus the container suffix. A
// source that carries the key as its literal file name is treated as a plain file, even if that
// name ends in the suffix.
std::optional<fs::path> Portico::container_of(const std::string& key) const {
  auto src = core_.source_of(key);
  if (!src || !src->string().ends_with(floe::VQ9_SUFFIX) ||
      src->filename().string() != key + std::string(floe::VQ9_SUFFIX))
    return std::nullopt;
  return src;
}

// An empty entry means the key cannot be queried, and select answers 409 for it. That outcome is
// not memoised, so each such call tries to open the container again.
ReaderEntry Portico::reader_for(const std::string& key) {
  auto p = container_of(key);
  if (!p) return {};
  struct stat st{};
  if (::stat(p->c_str(), &st) != 0) return {};
  double mtime = mtime_of(st);
  {
    std::lock_guard g(lock_);
    auto it = readers_.find(key);
    if (it != readers_.end() && it->second.mtime == mtime) return it->second.entry;
  }
  std::shared_ptr<const lectern::Lectern> reader;
  try {
    reader = std::make_shared<const lectern::Lectern>(p->string());
  } catch (const lectern::NotQueryable&) {
    return {};
  }
  // Sidecar names take precedence; the reader's own are the fallback. Both are fixed when the
  // entry is made, and the memo is keyed to the container's time, so editing only the sidecar does
  // not refresh them.
  ReaderEntry e{reader, sidecar_names(*p)};
  if (!e.names) e.names = reader->column_names();
  // The returned entry shares ownership of the reader, so a query in progress keeps its Lectern
  // alive when another thread replaces the memo.
  std::lock_guard g(lock_);
  readers_[key] = ReaderMemo{mtime, e};
  return e;
}

// ---------------------------------------------------------------------------
// Select

std::pair<int, Json> Portico::select(const std::string& key, const Json& req) {
  ReaderEntry entry = reader_for(key);
  if (!entry.reader) return {409, Json{{"error", "object is not backed by a queryable VQ-9 file"}}};
  return select_in(entry, req);
}

// Validates the request, scans, then shapes the answer as labels, rows and statistics. Bad
// requests and scan failures come back as a 400 pair with an "error" text. entry.reader must not
// be null, as it is dereferenced at once.
std::pair<int, Json> select_in(const ReaderEntry& entry, const Json& req, int64_t max_rows) {
  const lectern::Lectern& reader = *entry.reader;
  const std::vector<std::string> names = entry.names.value_or(std::vector<std::string>{});
  auto error = [](std::string text) { return std::pair<int, Json>{400, Json{{"error", std::move(text)}}}; };

  // Display names are tried first, with the first match winning for duplicates; other texts go to
  // the reader's resolve. An UnknownColumn from there leaves the lambda and is answered at the end
  // of the function.
  auto resolve_text = [&](const std::string& ref) -> int64_t {
    auto it = std::find(names.begin(), names.end(), ref);
    if (it != names.end()) return it - names.begin();
    return reader.resolve(ref);
  };
  try {
    vq9::PredicateMap where;
    auto w = req.find("where");
    // A missing, null or empty "where" leaves the predicate map empty. Other non-object values are
    // an error, including an empty list.
    if (w != req.end() && !w->is_null() && !(w->is_object() && w->empty())) {
      if (!w->is_object()) return error("where must be a map of column to [lo,hi] or ['=',v]");
      for (const auto& [ref, pred] : w->items()) {
        if (!pred.is_array() || pred.size() != 2)
          return error("bad predicate for " + vq9::repr_str(ref) + ": [lo,hi] or ['=',v]");
        int64_t col = resolve_text(ref);
        // The text "=" in first place marks an equality, so {"city": ["=", "Rome"]} compares with
        // one value while {"age": [18, 30]} is a range.
        if (pred[0].is_string() && pred[0].get<std::string>() == "=") {
          const Json& v = pred[1];
          if (v.is_string())
            where.set(col, vq9::Predicate::equal(v.get<std::string>()));
          else if (v.is_number())
            where.set(col, vq9::Predicate::equal(v.dump()));
          else
            return error("query error: ValueError: equality value must be a number or a text");
        } else {
          try {
            where.set(col, vq9::Predicate::range(farsight::bound_of(pred[0]), farsight::bound_of(pred[1])));
          } catch (const std::invalid_argument& e) {
            return error(std::string("query error: ValueError: ") + e.what());
          }
        }
      }
    }
    vq9::Projection projection;
    auto sel = req.find("select");
    if (sel != req.end() && !sel->is_null()) {
      if (!sel->is_array()) return error("select must be a list of column references");
      std::vector<int64_t> cols;
      for (const auto& ref : *sel) {
        // Unsigned values above INT64_MAX would not fit the signed index and are refused. Negative
        // or too large indices are not checked here but passed on to the scan.
        if (ref.is_number_integer() && !(ref.is_number_unsigned() && ref.get<uint64_t>() > INT64_MAX))
          cols.push_back(ref.get<int64_t>());
        else if (ref.is_string())
          cols.push_back(resolve_text(ref.get<std::string>()));
        else
          return error("select must be a list of column references");
      }
      projection = std::move(cols);
    }

    // A missing limit means 1000, but an explicit null falls through to the error below, unlike
    // null for "where" or "select".
    int64_t limit = 1000;
    auto lim = req.find("limit");
    if (lim != req.end()) {
      if (lim->is_boolean()) {
        // JSON booleans are accepted as numbers: true asks for one row and false for none.
        limit = lim->get<bool>() ? 1 : 0;
      } else if (lim->is_number_integer()) {
        limit = lim->is_number_unsigned() && lim->get<uint64_t>() > INT64_MAX ? INT64_MAX : lim->get<int64_t>();
      } else if (lim->is_number_float()) {
        // Fractions are cut towards zero, so 2.9 gives 2 and -0.5 gives 0. The magnitude is tested
        // before the cast, because converting a double outside the int64_t range is undefined.
        double d = std::trunc(lim->get<double>());
        limit = d > 1e15 ? INT64_MAX : d < -1e15 ? -1 : static_cast<int64_t>(d);
      } else if (lim->is_string()) {
        try {
          limit = floe::parse_int_text(lim->get<std::string>());
        } catch (const std::invalid_argument&) {
          return error("limit must be an integer");
        }
      } else {
        return error("limit must be an integer");
      }
    }
    // Negative limits become 0 and large ones max_rows. The inner max keeps the upper bound at or
    // above 0, which std::clamp requires, and a non-negative limit makes the casts to size_t below
    // exact.
    limit = std::clamp<int64_t>(limit, 0, std::max<int64_t>(max_rows, 0));

    vq9::QueryResult res;
    try {
      // The limit is not handed to the scan: it cuts the answer afterwards, so a small limit does
      // not reduce the work or the statistics.
      res = reader.scan(where, projection);
    } catch (const std::exception& e) {
      std::string kind = vq9::error_kind_name(e);
      std::string msg = kind == "KeyError" ? vq9::repr_str(e.what()) : e.what();
      return error("query error: " + kind + ": " + msg);
    }

    // The column indices behind each answer position, in the order requested, or 0 to ncols - 1
    // without a projection. They serve only to build the labels.
    std::vector<int64_t> answered;
    if (projection) {
      answered = *projection;
    } else {
      Json schema = reader.schema();
      int64_t ncols = schema.contains("columns") && schema["columns"].is_number_integer() ? schema["columns"].get<int64_t>() : 0;
      for (int64_t i = 0; i < ncols; ++i) answered.push_back(i);
    }
    Json labels = Json::array();
    for (int64_t i : answered) {
      // An index without a known name gets a generated label: with three names, column 5 is
      // labelled "c5".
      if (!names.empty() && i >= 0 && static_cast<size_t>(i) < names.size())
        labels.push_back(names[static_cast<size_t>(i)]);
      else
        labels.push_back("c" + std::to_string(i));
    }
    size_t total = res.rows.size();
    size_t n = std::min<size_t>(total, static_cast<size_t>(limit));
    Json rows = Json::array();
    for (size_t i = 0; i < n; ++i) {
      Json row = Json::array();
      // An absent cell becomes JSON null. Present cells are sent as texts, numbers included, with
      // their CSV quoting removed.
      for (const auto& cell : res.rows.row(i)) row.push_back(cell ? Json(csv_cell(*cell)) : Json());
      rows.push_back(std::move(row));
    }
    Json out = Json::object();
    out["columns"] = std::move(labels);
    out["rows"] = std::move(rows);
    out["row_count"] = n;
    // Compares with the full match count: 250 matches under a limit of 100 give row_count 100 and
    // truncated true. With limit 0 it tells whether anything matched.
    out["truncated"] = total > static_cast<size_t>(limit);
    out["stats"] = res.stats;
    return {200, std::move(out)};
  } catch (const lectern::UnknownColumn& e) {
    return error(vq9::repr_str(e.what()));
  }
}

// ---------------------------------------------------------------------------
// Listing

std::string Portico::list_objects_xml(std::string_view prefix, int64_t max_keys, std::string_view start_after,
                                      const std::optional<std::string>& continuation_token) {
  // The page is cut from a fresh listing on each call. No paging state is kept between requests,
  // since the token itself carries the last key.
  std::vector<std::string> all = list_keys(prefix);
  std::string after(start_after);
  if (continuation_token) {
    std::string k = hex_decode(*continuation_token);
    // When both are given, the later of start_after and the token's key wins, so neither can move
    // the page backwards.
    if (k > after) after = k;
  }
  auto first = all.begin();
  // upper_bound finds the first key strictly greater, so paging goes on correctly even if the key
  // in the token has since been deleted.
  if (!after.empty()) first = std::upper_bound(all.begin(), all.end(), after);
  size_t remaining = static_cast<size_t>(all.end() - first);
  // Example: keys a to e, after "b", max_keys 2. Three keys remain, two are taken (c and d), the
  // page is truncated, and the next token is "64", the hex of "d".
  size_t take = std::min<size_t>(remaining, static_cast<size_t>(std::max<int64_t>(0, max_keys)));
  bool truncated = remaining > take;

  std::string contents;
  size_t written = 0;
  for (auto it = first; it != first + static_cast<std::ptrdiff_t>(take); ++it) {
    auto s = stat(*it);
    // A file can vanish between the listing and this lookup. It is left out and not counted in
    // KeyCount, while the next token still follows the names taken.
    if (!s) continue;
    ++written;
    contents += "\n<Contents><Key>" + xml_escape(*it) + "</Key><LastModified>" + utc_listing_time(s->mtime) +
                "</LastModified><ETag>&quot;" + s->etag + "&quot;</ETag><Size>" + std::to_string(s->size) +
                "</Size><StorageClass>STANDARD</StorageClass></Contents>";
  }
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"" + std::string(kS3Namespace) +
                  "\">\n<Name>" + xml_escape(options_.bucket) + "</Name>\n<Prefix>" + xml_escape(prefix) +
                  "</Prefix>\n<KeyCount>" + std::to_string(written) + "</KeyCount>\n<MaxKeys>" +
                  std::to_string(max_keys) + "</MaxKeys>\n<IsTruncated>" + (truncated ? "true" : "false") +
                  "</IsTruncated>";
  if (continuation_token) x += "\n<ContinuationToken>" + xml_escape(*continuation_token) + "</ContinuationToken>";
  if (!start_after.empty()) x += "\n<StartAfter>" + xml_escape(start_after) + "</StartAfter>";
  // A client pages on from the last key of this page; with an empty page
  // there is nowhere to go on from, so no token is offered.
  if (truncated && take > 0)
    x += "\n<NextContinuationToken>" + vq9::to_hex(*(first + static_cast<std::ptrdiff_t>(take) - 1)) +
         "</NextContinuationToken>";
  x += contents;
  x += "\n</ListBucketResult>";
  return x;
}

// ---------------------------------------------------------------------------
// Service pages

Json Portico::stats_document() const {
  Json d = Json::object();
  // Each counter is loaded on its own, so under load the figures may come from slightly different
  // moments.
  int64_t served = stats_.objects_served, bytes = stats_.bytes_served, selects = stats_.selects,
          read = stats_.select_bytes_read, total = stats_.select_block_bytes_total, rows = stats_.select_rows;
  d["objects_served"] = served;
  d["bytes_served"] = bytes;
  d["selects"] = selects;
  d["select_bytes_read"] = read;
  d["select_block_bytes_total"] = total;
  d["select_rows"] = rows;
  int64_t at_rest = 0;
  std::error_code ec;
  for (fs::directory_iterator it(core_.root(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().ends_with(floe::VQ9_SUFFIX)) continue;
    // A separate error code keeps one unreadable file size from ending the loop, whose condition
    // tests ec.
    std::error_code e2;
    auto sz = it->file_size(e2);
    if (!e2) at_rest += static_cast<int64_t>(sz);
  }
  int64_t known = 0;
  {
    std::lock_guard g(lock_);
    // Covers just the keys that stat or an object request has sized since startup, so it grows as
    // objects are used.
    for (const auto& [k, s] : sizes_) known += static_cast<int64_t>(s.size);
  }
  d["at_rest_bytes"] = at_rest;
  d["materialized_known_bytes"] = known;
  // Block bytes that selects did not have to read: 1000 in total with 200 read gives 800.
  d["pushdown_bytes_saved"] = total - read;
  d["uptime_s"] = static_cast<int64_t>(std::floor(now_seconds() - t0_));
  return d;
}

// ---------------------------------------------------------------------------
// Requests

std::optional<Response> Portico::admit(const Request& req) {
  // Returning a response refuses the request; returning nothing lets it go on to handle.
  const std::string& m = req.method;
  if (m == "PUT" || m == "DELETE") return xml_answer(405, "MethodNotAllowed", "this gateway is a read-only cold tier");
  if (m == "POST") {
    // A coarse substring test on the raw query. handle later looks for a parameter named exactly
    // "select".
    if (req.query().find("select") == std::string_view::npos)
      return xml_answer(405, "MethodNotAllowed", "this gateway is a read-only cold tier");
    auto cl = req.header("Content-Length");
    int64_t length = 0;
    if (cl && !cl->empty()) {
      try {
        length = floe::parse_int_text(*cl);
      } catch (const std::invalid_argument&) {
        return xml_answer(400, "InvalidArgument", "content-length");
      }
    }
    // The sign is tested before the cast, which would turn a negative length into a huge one. A
    // body of exactly MAX_SELECT_BODY bytes is still accepted.
    if (length < 0 || static_cast<uint64_t>(length) > MAX_SELECT_BODY)
      return xml_answer(413, "EntityTooLarge", "select body");
    return std::nullopt;
  }
  if (m == "GET" || m == "HEAD") return std::nullopt;
  return vq9::http::error_page(501, "Unsupported method (" + vq9::repr_str(m) + ")");
}

// Checks run in a fixed order: service pages, signature, bucket, key, and only then object access.
// The inner lambda lets its many early returns all pass through the connection-close step at the
// end.
Response Portico::handle(Request& req) {
  Response r = [&]() -> Response {
    const std::string method = req.method;
    const bool include_body = method != "HEAD";
    std::string_view path = req.path();
    std::string_view query = req.query();

    // These pages are matched before the signature check and the bucket lookup; they depend on a
    // loopback peer instead of credentials.
    if (path.starts_with("/_vq9/")) {
      if (!is_loopback_peer(req)) return xml_answer(403, "AccessDenied", "ticker is loopback-only", include_body);
      if (path == "/_vq9/stats")
        return reply(200, vq9::json_dumps(stats_document()), "application/json", {}, include_body);
      if (path == "/_vq9/ticker") return reply(200, TICKER_HTML, "text/html; charset=utf-8", {}, include_body);
      return xml_answer(404, "NoSuchKey", path, include_body);
    }

    if (verifier_) {
      HeaderMap headers;
      for (const auto& [n, v] : req.headers) {
        // Names are lowered so that the lookup below finds the hash header in any spelling. If a
        // name repeats, the last value is kept.
        std::string lower = n;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        headers[lower] = v;
      }
      // The path and query are passed as received, still percent-encoded; decoding starts only
      // after this check.
      Verdict v = verifier_->verify(method, path, query, headers, method == "POST");
      if (!v.ok) return xml_answer(403, "AccessDenied", v.reason, include_body);
      auto claim = headers.find("x-amz-content-sha256");
      std::string c = claim == headers.end() ? "UNSIGNED-PAYLOAD" : claim->second;
      // The verifier is not given the body, so a hash stated in the header is compared here with
      // the SHA-256 of the bytes that arrived.
      if (c != "UNSIGNED-PAYLOAD" && !c.empty() && !vq9::equal_constant_time(c, vq9::sha256_hex(req.body)))
        return xml_answer(403, "AccessDenied", "payload hash mismatch", include_body);
    }

    // rest is a view into decoded, which must outlive it. For "/vq9/a.csv" the bucket is "vq9" and
    // the key "a.csv"; without a second slash the key is empty and the request concerns the
    // bucket.
    std::string decoded = percent_decode(path);
    std::string_view rest = decoded;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    size_t slash = rest.find('/');
    std::string bucket(slash == std::string_view::npos ? rest : rest.substr(0, slash));
    std::string key(slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1));
    if (bucket != options_.bucket) return xml_answer(404, "NoSuchBucket", bucket, include_body);

    std::map<std::string, std::string> params;
    {
      size_t pos = 0;
      // Splits on "&" and then on the first "=", so "select&x=1" gives an empty "select" and x =
      // "1". A repeated name keeps its last value. Values stay encoded until they are used.
      while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (!piece.empty()) {
          size_t eq = piece.find('=');
          params[std::string(piece.substr(0, eq))] =
              eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
      }
    }

    if (key.empty()) {
      if (params.count("location")) {
        std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint xmlns=\"" +
                          std::string(kS3Namespace) + "\">" + xml_escape(options_.region) + "</LocationConstraint>";
        return reply(200, doc, "application/xml", {}, include_body);
      }
      int64_t max_keys = 1000;
      if (auto it = params.find("max-keys"); it != params.end()) {
        try {
          max_keys = floe::parse_int_text(it->second);
        } catch (const std::invalid_argument&) {
          return xml_answer(400, "InvalidArgument", "max-keys", include_body);
        }
      }
      // A request for 5000 keys is served as 1000, and the clamped figure is what the listing
      // reports as MaxKeys.
      max_keys = std::clamp<int64_t>(max_keys, 0, 1000);
      std::string prefix = params.count("prefix") ? percent_decode(params["prefix"]) : "";
      std::string start_after = params.count("start-after") ? percent_decode(params["start-after"]) : "";
      std::optional<std::string> token;
      if (auto it = params.find("continuation-token"); it != params.end()) token = percent_decode(it->second);
      std::string doc;
      try {
        doc = list_objects_xml(prefix, max_keys, start_after, token);
      } catch (const std::invalid_argument&) {
        return xml_answer(400, "InvalidArgument", "continuation-token", include_body);
      }
      return reply(200, std::move(doc), "application/xml", {}, include_body);
    }

    // Tested on the decoded key, so percent-encoded forms are caught too. Any ".." is refused,
    // even inside a name such as "a..b".
    if (key.find("..") != std::string::npos || key.find('\\') != std::string::npos ||
        key.find(':') != std::string::npos)
      return xml_answer(403, "AccessDenied", "path traversal", include_body);
    // The bucket is a flat folder, so a key with a slash cannot name an object.
    if (key.find('/') != std::string::npos) return xml_answer(404, "NoSuchKey", key, include_body);

    if (params.count("select")) {
      if (method != "POST") return xml_answer(405, "MethodNotAllowed", "select requires POST", include_body);
      auto body = parse_json_body(req.body);
      if (!body) return xml_answer(400, "MalformedJSON", "select body");
      // A valid JSON body that is not an object, such as a list, is treated like an empty request.
      auto [status, answer] = select(key, body->is_object() ? *body : Json::object());
      if (status == 200) {
        // The two branches yield a temporary copy, and binding it to a const reference keeps it
        // alive to the end of this block.
        const Json& st = answer.contains("stats") && answer["stats"].is_object() ? answer["stats"] : Json::object();
        auto num = [&st](const char* k) -> int64_t {
          auto it = st.find(k);
          return it != st.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
        };
        // Only successful selects are counted; a statistic that is missing or not an integer adds
        // 0.
        stats_.selects += 1;
        stats_.select_rows += num("matched");
        stats_.select_bytes_read += num("bytes_read");
        stats_.select_block_bytes_total += num("total_block_bytes");
      }
      return reply(status, vq9::json_dumps(answer), "application/json");
    }

    // GetObject / HeadObject. The ETag is the MD5 of the bytes, remembered
    // with the source's modification time like stat's.
    auto obj = core_.fetch(key);
    if (!obj) return xml_answer(404, "NoSuchKey", key, include_body);
    const auto& data = obj->data;
    double mtime = static_cast<double>(obj->mtime_ns / 1'000'000'000) + static_cast<double>(obj->mtime_ns % 1'000'000'000) / 1e9;
    std::string etag;
    {
      std::lock_guard g(lock_);
      auto it = sizes_.find(key);
      // The size is compared as well as the time, so an entry for bytes of another length is not
      // reused.
      if (it != sizes_.end() && it->second.mtime == mtime && it->second.size == data->size()) etag = it->second.etag;
    }
    if (etag.empty()) {
      // Hashing runs without the lock, as it may take long for a large object. The stored entry
      // then serves stat and listings too.
      etag = vq9::md5_hex(*data);
      std::lock_guard g(lock_);
      sizes_[key] = ObjectStat{data->size(), mtime, etag};
    }
    uint64_t total = data->size();
    std::optional<floe::ByteSpan> span;
    try {
      auto range = req.header("Range");
      span = floe::parse_byte_range(range ? std::optional<std::string_view>(*range) : std::nullopt, total);
    } catch (const floe::RangeNotSatisfiable&) {
      return reply(416, xml_error("InvalidRange", "unsatisfiable"), "application/xml",
                   {{"Content-Range", "bytes */" + std::to_string(total)}}, include_body);
    } catch (const std::invalid_argument&) {
      return xml_answer(400, "InvalidRange", "malformed Range", include_body);
    }
    // For "bytes=0-99" of a 250-byte object, n is 100, the status is 206 and Content-Range reads
    // "bytes 0-99/250". Without a span the whole object is sent with 200.
    uint64_t n = span ? span->length() : total;
    stats_.objects_served += 1;
    stats_.bytes_served += static_cast<int64_t>(n);
    Response out;
    out.status = span ? 206 : 200;
    out.include_body = include_body;
    out.headers = {{"Content-Type", "binary/octet-stream"},
                   {"Content-Length", std::to_string(n)},
                   {"ETag", "\"" + etag + "\""},
                   {"Accept-Ranges", "bytes"},
                   {"Last-Modified", vq9::http::http_date(static_cast<int64_t>(std::floor(mtime)))}};
    if (span)
      out.headers.emplace_back("Content-Range", "bytes " + std::to_string(span->start) + "-" + std::to_string(span->end) +
                                                    "/" + std::to_string(total));
    // HEAD leaves the body empty but keeps the headers already set for the same GET.
    if (include_body) out.body = span ? data->substr(span->start, n) : *data;
    return out;
  }();
  // A body this request carried but nobody asked for: close after answering.
  if (req.method != "POST" && req.announces_body()) r.close = true;
  return r;
}

std::string Portico::start() {
  if (server_) throw std::logic_error("gateway already started");
  // Checked before the server is created, so no port is opened when the host is refused.
  if (!floe::is_loopback_host(options_.host) && !verifier_)
    throw std::runtime_error("refusing to bind non-loopback host without credentials");
  vq9::http::ServerOptions so;
  so.host = options_.host;
  so.port = options_.port;
  so.server_name = "vq9-portico";
  so.max_body_bytes = MAX_SELECT_BODY;
  so.errors = options_.errors;
  auto server = std::make_unique<vq9::http::Server>(
      so, [this](Request& r) { return handle(r); }, [this](const Request& r) { return admit(r); });
  // The server reports the port it bound, which matters when the configured port is 0. server_ is
  // assigned only afterwards, so a failed start leaves it empty and start() can be called again.
  port_ = server->start();
  server_ = std::move(server);
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" becomes
  // "[::1]".
  std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return "http://" + host + ":" + std::to_string(port_);
}

// Does nothing before a start. server_ is kept, so start() after stop() still throws
// std::logic_error.
void Portico::stop() {
  if (server_) server_->stop();
}

}  // namespace portico
