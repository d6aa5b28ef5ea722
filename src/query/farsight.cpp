/*
 * Queries a container behind a URL by range requests, and wraps that in a small command-line tool.
 * RemoteVQ9 builds a Source, which turns reads into checked HTTP range answers, and reads the
 * container's head through it once; later queries reuse that head and fetch blocks through the
 * same Source. The Source carries state across requests: what is known of the file's size, the
 * traffic counters and a deadline that query() restarts. Predicates written as JSON are converted
 * to a PredicateMap before they reach the scan, which is where column indices are checked against
 * the container.
 */
#include "query/farsight.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <istream>
#include <ostream>

#include "common/display.h"
#include "common/errors.h"
#include "common/settings.h"
#include "net/http_client.h"
#include "query/lectern.h"
#include "vq9/codec_table.h"

namespace farsight {

namespace {

// The casts matter: std::tolower is undefined for negative values, which a plain char may hold.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Stricter than a usual number parser: signs, spaces and an empty text fail, and so does a value
// above 64 bits, through from_chars' error code.
bool read_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

vq9::TransferError refused(const std::string& why) { return vq9::TransferError("HTTPError", why); }

}  // namespace

// HTTP ranges of one URL, every answer checked against the request.
class RemoteVQ9::Source : public slicer::ByteSource {
 public:
  Source(std::string url, const Headers& headers, const RemoteLimits& limits)
      : url_(std::move(url)), limits_(limits) {
    // The clock must run before the first fetch, since reading the head counts against the
    // deadline too.
    restart_deadline();
    for (const auto& [name, value] : headers) {
      // A line break would end the header line and begin another, and a colon would move the end
      // of the name, so either is rejected before any request is made.
      if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos ||
          name.empty())
        throw std::invalid_argument("request header with a line break or a bad name");
      // fetch() sets the range itself and checks the answer against it; a caller's own Range
      // header would contradict that, so it is dropped.
      if (iequals(name, "Range")) continue;
      lines_.push_back(name + ": " + value);
    }
  }

  vq9::Bytes read(uint64_t offset, uint64_t length) override {
    vq9::Bytes b = fetch(offset, length);
    // fetch() accepts a short answer at the file's end, which read() may not pass on because it
    // promises the full length.
    if (b.size() != length) throw vq9::VQ9Error("read past the end of the remote file");
    return b;
  }

  vq9::Bytes read_some(uint64_t offset, uint64_t length) override {
    // Once the end is known, a read at or past it costs no request.
    if (size() && offset >= *size()) return {};
    return fetch(offset, length);
  }

  // The stated total, else the end a short answer showed.
  std::optional<uint64_t> size() const override { return size_ ? size_ : end_; }
  // The total as the answers stated it in their Content-Range.
  std::optional<uint64_t> stated_size() const { return size_; }

  // The deadline counts from here.
  void restart_deadline() { started_ = std::chrono::steady_clock::now(); }

  // Totals over accepted answers only: fetch() adds to them after its last check, so an answer it
  // rejects leaves both unchanged. query() takes differences of them.
  uint64_t bytes = 0;
  uint64_t requests = 0;

 private:
  // One range GET of bytes offset .. offset + length - 1. The answer may stop
  // short only where the file ends, as its stated total shows.
  vq9::Bytes fetch(uint64_t offset, uint64_t length) {
    // An HTTP range names its last byte inclusively, so an empty one cannot be expressed and would
    // make `last` wrap at offset 0.
    if (length == 0) return {};
    if (offset > UINT64_MAX - length) throw vq9::VQ9Error("range out of bounds");
    const uint64_t last = offset + length - 1;
    // What is left of the deadline bounds this request as a whole.
    const auto spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    // Elapsed time is cut to whole seconds: with a deadline of 600, 599.9 s spent leaves 1. A
    // request gets no more than this remainder, so several slow requests cannot each use the full
    // deadline.
    const long left = limits_.deadline_seconds - static_cast<long>(spent.count());
    if (left <= 0)
      throw vq9::TransferError("TimeoutError", "the remote reads passed their deadline of " +
                                                   std::to_string(limits_.deadline_seconds) +
                                                   " s (VQ9_REMOTE_DEADLINE_SECONDS)");
    vq9::HttpOptions opt;
    opt.user_agent = "vq9-farsight/1.0";
    opt.connect_seconds = std::min(30L, left);
    opt.stall_seconds = limits_.stall_seconds;
    opt.min_bytes_per_second = limits_.min_bytes_per_second;
    opt.total_seconds = left;
    opt.max_redirects = 5;
    opt.range = vq9::ByteRange{offset, last};
    opt.headers = lines_;
    vq9::HttpResponse resp(url_, opt);
    std::istream& in = resp.body();
    vq9::Bytes body;
    // The last read usually fills only part of the buffer and sets the stream's fail state, so
    // gcount() decides whether bytes are left to append.
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) body.append(buf, static_cast<size_t>(in.gcount()));

    // "bytes <first>-<last>/<total or *>"
    std::string cr = resp.header("content-range").value_or("");
    std::string_view v(cr);
    // A server that ignores Range sends the whole file without this header; taking its bytes as
    // the requested stretch would put them at wrong offsets.
    if (!v.starts_with("bytes ")) throw refused("the byte range was not honoured");
    v.remove_prefix(6);
    // For "0-4095/10000", dash is 1 and slash is 6, giving a = 0, b = 4095 and total = 10000.
    size_t dash = v.find('-'), slash = v.find('/');
    uint64_t a = 0, b = 0, total = 0;
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash ||
        !read_u64(v.substr(0, dash), a) || !read_u64(v.substr(dash + 1, slash - dash - 1), b))
      throw refused("malformed Content-Range");
    std::string_view t = v.substr(slash + 1);
    bool total_known = t != "*";
    if (total_known && !read_u64(t, total)) throw refused("malformed Content-Range");
    // The answer must start exactly where asked and may end earlier, never later. This also keeps
    // b - a + 1 below from wrapping.
    if (a != offset || b < a || b > last || (total_known && b >= total))
      throw refused("Content-Range does not match the requested range");
    if (body.size() != b - a + 1) throw refused("body length does not match the Content-Range");
    // Asking for 8000-12095 of a 10000-byte file may end at 9999, the last byte; ending at 9000 is
    // refused, as the caller would take the gap for the end of the file.
    if (b < last && total_known && b != total - 1) throw refused("short answer before the end of the file");
    if (total_known) {
      // Both the stated total and an end inferred earlier must agree with this answer, since
      // offsets from the head are meaningless if the file was replaced by one of another size.
      if (size_ && *size_ != total) throw refused("the remote file changed size");
      if (end_ && *end_ != total) throw refused("the remote file changed size");
      size_ = total;
    } else if (b < last) {
      // Without a stated total, an answer shorter than asked ends the file.
      if (end_ && *end_ != b + 1) throw refused("the remote file changed size");
      // An answer ending at byte 9999 when more was asked puts the end at 10000. It is kept apart
      // from size_ so that stated_size() reports only what a server declared.
      end_ = b + 1;
    } else if (end_ && b >= *end_) {
      throw refused("the remote file changed size");
    }
    bytes += body.size();
    requests += 1;
    return body;
  }

  std::string url_;
  RemoteLimits limits_;
  std::chrono::steady_clock::time_point started_;
  std::vector<std::string> lines_;
  std::optional<uint64_t> size_;
  std::optional<uint64_t> end_;
};

namespace {

// Clamps instead of casting, because a value above LONG_MAX could turn negative and make the limit
// meaningless.
long as_long(uint64_t v) { return v > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(v); }

}  // namespace

// A variable that yields no value leaves the limit passed in as it was, so the caller's limits act
// as defaults.
RemoteLimits remote_limits_from_environment(RemoteLimits limits) {
  if (auto v = vq9::positive_setting("VQ9_REMOTE_STALL_SECONDS")) limits.stall_seconds = as_long(*v);
  if (auto v = vq9::positive_setting("VQ9_REMOTE_MIN_RATE")) limits.min_bytes_per_second = as_long(*v);
  if (auto v = vq9::positive_setting("VQ9_REMOTE_DEADLINE_SECONDS")) limits.deadline_seconds = as_long(*v);
  return limits;
}

RemoteVQ9::RemoteVQ9(const std::string& url, const Headers& headers, uint64_t header_chunk,
                     const RemoteLimits& limits)
    : url_(url) {
  if (header_chunk == 0) throw std::invalid_argument("header_chunk must be positive");
  source_ = std::make_unique<Source>(url, headers, limits);
  // header_chunk serves as both the first read and the read-ahead, so a larger chunk saves round
  // trips on long heads at the price of more bytes.
  head_ = slicer::read_queryable_head(*source_, header_chunk, header_chunk);
  // Tested before `queryable`, which is false in this case as well. Messages carry the redacted
  // URL, since a presigned one holds credentials in its query.
  if (!head_.magic) throw vq9::VQ9Error(vq9::redact_url(url) + ": not an VQ-9 file");
  // A file that ends right after the magic has codec_id -1, which std::max prints as 0.
  if (!head_.queryable)
    throw vq9::VQ9Error(vq9::redact_url(url) + ": codec " + std::to_string(std::max(head_.codec_id, 0)) +
                        " is not queryable (" + vq9::in_place_domain_list() + " only)");
}

RemoteVQ9::~RemoteVQ9() = default;

uint64_t RemoteVQ9::http_bytes() const { return source_->bytes; }
uint64_t RemoteVQ9::http_requests() const { return source_->requests; }
std::optional<uint64_t> RemoteVQ9::file_size() const { return source_->stated_size(); }

// A key missing from the meta comes out as null, so the object has the same five keys for any
// container.
vq9::Json RemoteVQ9::schema() const {
  vq9::Json s = vq9::Json::object();
  s["rows"] = head_.meta.value("nlines", vq9::Json());
  s["structured"] = head_.meta.value("n_struct", vq9::Json());
  s["columns"] = head_.meta.value("ncols", vq9::Json());
  s["row_groups"] = head_.meta.value("nrg", vq9::Json());
  s["row_group"] = head_.meta.value("rg", vq9::Json());
  return s;
}

vq9::QueryResult RemoteVQ9::query(const vq9::PredicateMap& where, const vq9::Projection& select) {
  // Gives each query the full deadline; otherwise time spent idle since the last one would count.
  source_->restart_deadline();
  // The counters run for the reader's lifetime, so the statistics are differences from here. The
  // requests that read the head are therefore not part of a query's figures.
  const uint64_t bytes0 = source_->bytes, requests0 = source_->requests;
  uint64_t block_bytes = 0;
  vq9::QueryResult res = slicer::scan_head(head_, *source_, where, select, block_bytes);
  res.stats["http_bytes_fetched"] = source_->bytes - bytes0;
  res.stats["http_requests"] = source_->requests - requests0;
  std::optional<uint64_t> size = source_->stated_size();
  // Null when no answer stated a total, even if the end was inferred from a short one.
  res.stats["file_bytes"] = size ? vq9::Json(*size) : vq9::Json();
  return res;
}

// Null becomes monostate, the open side of a range. Integers and floats stay distinct types.
vq9::Bound bound_of(const vq9::Json& v) {
  if (v.is_null()) return std::monostate{};
  if (v.is_number_integer()) {
    // JSON integers may be unsigned; one above INT64_MAX would change its value in the conversion
    // below, so it is refused.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      throw std::invalid_argument("predicate bound out of range");
    return v.get<int64_t>();
  }
  if (v.is_number_float()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  throw std::invalid_argument("predicate bound must be a number, a text or null");
}

namespace {

// Null, false, 0, "", [] and {} all count as "no predicates", so they give an empty map instead of
// an error.
bool falsy(const vq9::Json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0) ||
         (v.is_string() && v.get<std::string>().empty()) || (v.is_array() && v.empty()) || (v.is_object() && v.empty());
}

}  // namespace

vq9::PredicateMap predicates_from_json(const vq9::Json& value) {
  vq9::PredicateMap map;
  if (falsy(value)) return map;
  if (!value.is_object()) throw std::invalid_argument("predicates must be a JSON object");
  for (const auto& [key, v] : value.items()) {
    int64_t col = 0;
    std::string_view k(key);
    // A key such as "-1" is accepted here as a column number and fails later in scan_head() with
    // UnknownColumn. Limiting the magnitude to INT64_MAX keeps both the cast and the negation in
    // range.
    size_t neg = k.starts_with('-') ? 1 : 0;
    uint64_t mag = 0;
    if (!read_u64(k.substr(neg), mag) || mag > static_cast<uint64_t>(INT64_MAX))
      throw std::invalid_argument("predicate key " + vq9::repr_str(key) + " is not a column index");
    col = neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
    if (!v.is_array() || v.size() != 2)
      throw std::invalid_argument("predicate for column " + key + " must be [lo, hi] or [\"=\", value]");
    // A first element of "=" selects equality, so a range cannot have that text as its lower
    // bound.
    if (v[0].is_string() && v[0].get<std::string>() == "=") {
      const vq9::Json& x = v[1];
      if (x.is_string())
        map.add(col, vq9::Predicate::equal(x.get<std::string>()));
      else if (x.is_number())
        map.add(col, vq9::Predicate::equal(x.dump()));
      else
        throw std::invalid_argument("equality value for column " + key + " must be a number or a text");
    } else {
      map.add(col, vq9::Predicate::range(bound_of(v[0]), bound_of(v[1])));
    }
  }
  return map;
}

const std::string& usage() {
  static const std::string text =
      "farsight - query a queryable container on any web server with HTTP range requests.\n"
      "\n"
      "usage: farsight URL [PREDICATES]\n"
      "\n"
      "A qcolumnar or qjson container lying in any HTTP or S3-compatible bucket can be\n"
      "queried with no deployed infrastructure (no gateway, no decode server), only\n"
      "ranged GET requests. The small streams (meta, index) precede the large \"blocks\"\n"
      "stream, so the reader fetches a few kilobytes of head, learns every block's\n"
      "offset and length from the index, and then requests only the blocks a query\n"
      "touches: the same predicate and projection pushdown as the local engine, over\n"
      "the wire.\n"
      "\n"
      "PREDICATES is a JSON object keyed by column index: [lo, hi] with null for an\n"
      "open side, or [\"=\", value], e.g. '{\"0\": [29500, null]}'.\n"
      "\n"
      "In a program:\n"
      "  farsight::RemoteVQ9 r(\"https://data.example.org/events.vq9\");\n"
      "  auto res = r.query({{0, vq9::Predicate::range(int64_t{29500}, {})}}, std::vector<int64_t>{0, 2});\n"
      "  // res.stats[\"http_bytes_fetched\"] bytes over the wire of res.stats[\"file_bytes\"]\n"
      "\n"
      "Extra request headers may be passed (a presigned URL needs none; a bearer token\n"
      "goes in an Authorization header, which is never sent on to another host).\n"
      "Requests are not signed: a bucket that demands SigV4 signatures needs a\n"
      "presigned URL. The server must honour RFC 7233 Range requests (object stores\n"
      "and common web servers do); one that ignores them is refused. Only http and\n"
      "https URLs are fetched.\n";
  return text;
}

namespace {

// Prints a row in Python's tuple notation: a missing value is None, and a single column keeps its
// trailing comma, as in ('a',).
std::string row_repr(const vq9::Row& row) {
  std::string s = "(";
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) s += ", ";
    s += row[i] ? vq9::repr_str(*row[i]) : "None";
  }
  if (row.size() == 1) s += ",";
  return s + ")";
}

}  // namespace

// argv[0] is the program's name, so the URL is argv[1]; without one, the usage text is printed and
// 2 returned. Exceptions from parsing, opening or querying are not caught here but reach the
// caller.
int main(const std::vector<std::string>& argv, std::ostream& out) {
  if (argv.size() < 2) {
    out << usage() << "\n";
    return 2;
  }
  vq9::PredicateMap where;
  // Parsed before the reader is built, so malformed predicates fail without any network traffic.
  if (argv.size() >= 3) where = predicates_from_json(vq9::Json::parse(argv[2]));
  RemoteVQ9 reader(argv[1], {}, kHeaderChunk, remote_limits_from_environment());
  vq9::QueryResult res = reader.query(where);
  out << "schema: " << vq9::repr_json(reader.schema()) << "\n";
  // Shows at most ten rows; the "matched" figure below comes from the scan's statistics instead.
  for (size_t i = 0; i < res.rows.size() && i < 10; ++i) out << row_repr(res.rows.row(i)) << "\n";
  auto num = [&](const char* k) { return res.stats.value(k, int64_t{0}); };
  const vq9::Json& fb = res.stats["file_bytes"];
  // These are the query's own figures, without the requests made while opening the container. A
  // null file_bytes is printed as "size unknown".
  out << "... " << num("matched") << " matched; fetched " << vq9::with_thousands(num("http_bytes_fetched"))
      << " B over " << num("http_requests") << " range-GETs (file: "
      << (fb.is_number() ? vq9::with_thousands(fb.get<int64_t>()) + " B" : std::string("size unknown")) << ")\n";
  return 0;
}

}  // namespace farsight
