/*
 * Answers HTTP requests that compress an upload, build an HTML page from one, or read the schema
 * and rows of a container. App::admit comes first and yields a refusal or nothing; App::handle
 * then picks a route and turns its Answer, or the exception it threw, into a response. handle
 * repeats none of admit's host, origin and key checks, so that order matters. Upload routes work
 * in a Staging folder and rename the result into the output folder, while read routes open files
 * there through open_confined or fetch a url. The request methods are const, so what lasts between
 * requests is the content of the output folder.
 */
#include "servers/homeport/homeport.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <variant>

#include "common/digest.h"
#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_text.h"
#include "common/sha256.h"
#include "query/farsight.h"
#include "query/lectern.h"

// The environment handed to the browser child by posix_spawnp. POSIX leaves the declaration of
// this variable to the program.
extern char** environ;

namespace homeport {

namespace {

using vq9::ErrorCode;

// A request that does not make sense as it stands (answered 400).
[[noreturn]] void bad_request(const std::string& message, const std::string& kind = "ValueError") {
  throw vq9::KindError(kind, message, ErrorCode::kUsage);
}

// Raised for "..", for an absolute path elsewhere and for a symbolic link below the folder. The
// message quotes the path as the request gave it and does not reveal where a link leads.
[[noreturn]] void outside_folder(const std::string& path) {
  throw vq9::NamedError("PermissionError", "path outside the output folder: " + vq9::repr_str(path),
                        ErrorCode::kPermissionDenied);
}

// Also used for entries that exist but are not regular files, so a folder or a device gets the
// same answer as a missing name.
[[noreturn]] void no_such_file(const std::string& path) { throw vq9::FileError(ENOENT, path, path); }

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for the negative values a
  // plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the argument, which has to outlive it.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t a = s.find_first_not_of(ws);
  // For blank text both searches give npos, and substr(npos) would throw on the last line.
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

bool is_loopback_name(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

// The host part of a Host value (already trimmed and lower-cased).
std::string_view host_of(std::string_view h) {
  // An IPv6 address has colons of its own, so the bracket ends the host and not the first colon:
  // "[::1]:8080" gives "::1".
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    return close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1);
  }
  // Exactly one colon separates a port, as in "localhost:8080". With two or more the text is a
  // bare IPv6 address such as "::1" and stays whole.
  if (std::count(h.begin(), h.end(), ':') == 1) return h.substr(0, h.find(':'));
  return h;
}

// Decodes percent escapes; the bytes are read as UTF-8 with every
// undecodable sequence replaced by U+FFFD.
std::string unquote(std::string_view s, bool plus_is_blank) {
  // Two passes are needed because one character may be spread over several escapes: "%C3%A9" must
  // become two bytes before they can be checked as one UTF-8 sequence.
  std::string raw;
  raw.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_blank) {
      raw += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. A percent sign without two hex digits after it
      // fails the test above and is copied as it stands.
      raw += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      raw += s[i];
    }
  }
  std::string out;
  out.reserve(raw.size());
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  size_t n = raw.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    // The lead byte sets the sequence length. Zero marks bytes that cannot start a character:
    // continuation bytes, 0xC0 and 0xC1 (overlong forms) and everything above 0xF4.
    size_t len = c < 0x80                   ? 1
                 : (c >= 0xC2 && c <= 0xDF) ? 2
                 : (c >= 0xE0 && c <= 0xEF) ? 3
                 : (c >= 0xF0 && c <= 0xF4) ? 4
                                            : 0;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (ok && len == 3) {
      if (c == 0xE0 && p[i + 1] < 0xA0) ok = false;   // overlong
      if (c == 0xED && p[i + 1] >= 0xA0) ok = false;  // surrogate
    }
    if (ok && len == 4) {
      // After 0xF0 a second byte below 0x90 is overlong; after 0xF4 one from 0x90 up lies beyond
      // U+10FFFF.
      if (c == 0xF0 && p[i + 1] < 0x90) ok = false;
      if (c == 0xF4 && p[i + 1] >= 0x90) ok = false;
    }
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Steps over one byte only, so a good character right after a broken sequence survives: E2
      // 82 41 gives two replacement characters and then "A".
      ++i;
    }
  }
  return out;
}

// The path and query of a request target split as a URI reference.
std::pair<std::string, std::string> split_target(std::string_view target) {
  // The fragment goes first, so a "?" inside it does not start a query: "/a#b?c" has the path "/a"
  // and no query.
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  std::string_view query;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  // An absolute-form target ("http://host:port/path"): the path after the authority.
  if (size_t colon = target.find("://");
      colon != std::string_view::npos && target.substr(0, colon).find('/') == std::string_view::npos) {
    std::string_view rest = target.substr(colon + 3);
    size_t slash = rest.find('/');
    target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return {std::string(target), std::string(query)};
}

// The domains for which api_compress sets keep_queryable and reports "queryable" as true.
const std::set<std::string>& queryable_domains() {
  static const std::set<std::string> d{"qcolumnar", "qjson", "qjson2", "qlog"};
  return d;
}

// A private folder inside the output folder that holds the upload's copy
// (in "in/") and where a result is made before it is renamed to its name in
// the output folder: the rename replaces whatever entry has that name (a
// symbolic link included) and never writes through it. Removed with all it
// holds when the operation ends.
class Staging {
 public:
  explicit Staging(const fs::path& outdir) {
    // Made inside the output folder, which must exist, so that the later rename stays on one file
    // system. mkdtemp fills in the X characters in place and creates the folder with access for
    // its owner only.
    std::string tmpl = (outdir / ".homeport-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw vq9::FileError(errno, outdir.string());
    path_ = tmpl;
    slot_ = vq9::temp_registry::enter(path_, true);
    if (::mkdir((path_ / "in").c_str(), 0700) != 0) {
      // errno is saved because remove() may overwrite it. The explicit remove() is needed since a
      // destructor does not run for an object whose constructor throws.
      int err = errno;
      remove();
      throw vq9::FileError(err, outdir.string());
    }
  }
  ~Staging() { remove(); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& path() const { return path_; }

  // Writes the upload as in/<name> (a new private file); its path.
  fs::path put(const std::string& name, const std::string& body) const {
    fs::path p = path_ / "in" / name;
    // `name` must be a single path component, which upload_name provides. O_EXCL makes the open
    // fail on an existing entry instead of overwriting it.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw vq9::FileError(errno, name);
    size_t done = 0;
    while (done < body.size()) {
      // write may take only part of the data or be interrupted by a signal, so the loop goes on
      // from `done` until the whole body is out.
      ssize_t n = ::write(fd, body.data() + done, body.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        throw vq9::FileError(err, name);
      }
      done += static_cast<size_t>(n);
    }
    // close can report a write error that was delayed until now, so its result counts as part of
    // the write.
    if (::close(fd) != 0) throw vq9::FileError(errno, name);
    return p;
  }

  // Moves the staged file `name` to `target`, replacing it.
  void deliver(const std::string& name, const fs::path& target) const {
    // Fails when `target` is an existing folder, since a file cannot be renamed over one.
    if (::rename((path_ / name).c_str(), target.c_str()) != 0) throw vq9::FileError(errno, target.string());
  }

 private:
  void remove() noexcept {
    // The error_code form keeps a failed removal from throwing, which would end the process in a
    // noexcept function.
    std::error_code ec;
    fs::remove_all(path_, ec);
    vq9::temp_registry::clear(slot_);
  }

  fs::path path_;
  int slot_ = -1;
};

// Reads all of an open descriptor, then closes it.
vq9::Bytes read_all(int fd, const std::string& shown) {
  vq9::Bytes out;
  char buf[1 << 16];
  for (;;) {
    // The whole file is gathered in memory in pieces of up to 64 KiB. `shown` is the name used in
    // an error, as a descriptor has none.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw vq9::FileError(err, shown);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A column reference of a filter key: an integer when the key is digits
// after at most one "-", else a name.
using ColumnRef = std::variant<int64_t, std::string>;

ColumnRef column_ref(const std::string& key) {
  size_t dashes = 0;
  while (dashes < key.size() && key[dashes] == '-') ++dashes;
  std::string_view digits = std::string_view(key).substr(dashes);
  // "3" and "-3" are indices, while "", "-" and "3a" have no pure digit part and are returned as
  // names.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return key;
  // Two or more dashes before digits, as in "--3", are an error and not a column name.
  if (dashes > 1) bad_request("invalid literal for int() with base 10: " + vq9::repr_str(key));
  // Eighteen digits always fit in an int64_t, so stoll below cannot overflow. Leading zeros count
  // towards the limit.
  if (digits.size() > 18) bad_request("column index out of range: " + key);
  int64_t v = std::stoll(std::string(digits));
  return dashes ? -v : v;
}

vq9::Predicate filter_of(const std::string& key, const Json& v) {
  if (!v.is_array()) bad_request("filter of " + vq9::repr_str(key) + " must be a list: [low, high] or [\"=\", value]");
  if (v.size() != 2)
    bad_request("filter of " + vq9::repr_str(key) + " must hold two items: [low, high] or [\"=\", value]");
  // The text "=" in first place selects equality, so it cannot serve as the low bound of a range.
  if (v[0].is_string() && v[0].get<std::string>() == "=") {
    const Json& x = v[1];
    if (x.is_string()) return vq9::Predicate::equal(x.get<std::string>());
    // A number is compared through its JSON text: ["=", 5] looks for the text "5".
    if (x.is_number()) return vq9::Predicate::equal(vq9::json_dumps(x));
    bad_request("equality value of " + vq9::repr_str(key) + " must be a number or a text");
  }
  // An invalid_argument thrown while the bounds are converted is turned into a bad request with
  // the same text.
  try {
    return vq9::Predicate::range(farsight::bound_of(v[0]), farsight::bound_of(v[1]));
  } catch (const std::invalid_argument& e) {
    bad_request(e.what());
  }
}

// The row limit of a query: 1000 by default, at most 100000.
int64_t limit_of(const Json& body) {
  constexpr int64_t kCap = 100000;
  if (!body.contains("limit")) return 1000;
  const Json& v = body["limit"];
  // The value is held as a double so that huge inputs can be compared with the cap instead of
  // overflowing: 18446744073709551615 becomes about 1.8e19 and ends as 100000.
  double value = 0;
  if (v.is_number_integer()) {
    // Unsigned values are read separately because those above INT64_MAX would turn negative as
    // int64_t.
    value = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>()) : static_cast<double>(v.get<int64_t>());
  } else if (v.is_number_float()) {
    // The fraction is dropped before the sign is tested, so 2.9 counts as 2 and -0.5 passes as
    // zero.
    value = std::trunc(v.get<double>());
    if (!std::isfinite(value)) bad_request("cannot convert float " + vq9::json_dumps(v) + " to integer");
  } else if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    std::string_view t = trim(text);
    size_t sign = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
    std::string_view digits = t.substr(sign);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
      bad_request("invalid literal for int() with base 10: " + vq9::repr_str(text));
    // Longer digit strings are not parsed. 1e19 stands in for them: it is above the cap when
    // positive and is refused when negated.
    value = digits.size() > 18 ? 1e19 : static_cast<double>(std::stoll(std::string(digits)));
    if (t[0] == '-') value = -value;
  } else {
    // A JSON null lands here as well: leaving "limit" out gives the default, but setting it to
    // null is an error.
    bad_request("limit must be an integer, not " + std::string(v.type_name()));
  }
  if (value < 0) bad_request("limit must not be negative");
  // The minimum is taken before the cast, which keeps the double within the range of int64_t. Zero
  // is allowed and returns no rows.
  return static_cast<int64_t>(std::min(value, static_cast<double>(kCap)));
}

vq9::Projection select_of(const Json& body) {
  // Missing and null both mean no projection, whereas an empty list stays an empty list.
  if (!body.contains("select") || body["select"].is_null()) return std::nullopt;
  const Json& s = body["select"];
  if (!s.is_array()) bad_request("select must be a list of column indices");
  std::vector<int64_t> cols;
  for (const Json& c : s) {
    // Refuses floats even when whole, such as 1.0, and unsigned values that would wrap to a
    // negative index. Whether the index names a real column is not checked here.
    if (!c.is_number_integer() || (c.is_number_unsigned() && c.get<uint64_t>() > INT64_MAX))
      throw lectern::UnknownColumn("select takes column indices, not " + vq9::json_dumps(c));
    cols.push_back(c.get<int64_t>());
  }
  return cols;
}

// The text of a request member that must be a text when present.
std::optional<std::string> text_member(const Json& body, const char* name) {
  // Only a missing member yields nullopt. A null is present and therefore refused, and an empty
  // text is returned as it is.
  if (!body.contains(name)) return std::nullopt;
  const Json& v = body[name];
  if (!v.is_string()) bad_request(std::string(name) + " must be a text, not " + v.type_name());
  return v.get<std::string>();
}

Json rows_json(const vq9::ResultRows& rows, size_t n) {
  Json out = Json::array();
  for (size_t i = 0; i < n; ++i) {
    Json row = Json::array();
    // An absent cell becomes JSON null, which keeps it distinct from an empty text. `n` must not
    // exceed the number of rows.
    for (const auto& cell : rows.row(i)) row.push_back(cell ? Json(*cell) : Json());
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

// --- settings --------------------------------------------------------------

fs::path default_outdir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like an unset one. The password entry comes next and the current
  // folder last; the result is only a path, and output_folder creates it.
  std::string h = home && *home ? home : "";
  if (h.empty())
    if (const passwd* pw = ::getpwuid(::getuid())) h = pw->pw_dir;
  if (h.empty()) h = fs::current_path().string();
  return fs::path(h) / "VQ9";
}

std::string new_run_key() {
  unsigned char buf[32];
  size_t got = 0;
  while (got < sizeof buf) {
    // getrandom may return fewer bytes than asked or be interrupted, so the loop runs until all 32
    // are filled. They become 64 hex digits.
    ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    got += static_cast<size_t>(n);
  }
  return vq9::to_hex(vq9::BytesView(reinterpret_cast<const char*>(buf), sizeof buf));
}

// Binds the three operations App calls through Services to the library functions, so that an App
// can also be built with others.
Services Services::standard() {
  Services s;
  s.select = [](const std::string& path) { return vq9::auto_select(path, "query"); };
  s.compress = [](const std::string& domain, const std::string& in, const std::string& out,
                  const vq9::CompressOptions& o, vq9::Sink& sink) { return vq9::compress(domain, in, out, o, sink); };
  s.build_page = [](const std::string& src, const std::string& out, vq9::Sink& sink) {
    folio::BuildOptions o;
    o.sink = &sink;
    return folio::build(src, out, o);
  };
  return s;
}

// --- access checks -----------------------------------------------------------

bool _host_ok(std::string_view host) {
  // The lower-cased copy needs a name of its own because host_of returns a view into it. The port
  // is not compared here, and an empty host fails.
  std::string h = lower(trim(host));
  return is_loopback_name(host_of(h));
}

bool origin_ok(std::string_view origin, uint16_t port) {
  std::string o = lower(trim(origin));
  // Port 0 matches no origin, and neither does https or the text "null" that browsers send for
  // opaque origins.
  if (port == 0 || !o.starts_with("http://")) return false;
  std::string_view rest = std::string_view(o).substr(7);
  // An origin is a scheme, a host and an optional port. Refusing path, query, fragment and user
  // characters leaves just the last two to take apart.
  if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return false;
  std::string_view host = rest, port_text;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    // After the bracket only nothing or ":port" may follow: "[::1]:8080" splits into "::1" and
    // "8080", and "[::1]x" is refused.
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return false;
      port_text = after.substr(1);
    }
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    // The first colon ends the host, so an IPv6 address without brackets gives an empty host here
    // and is refused, unlike in host_of.
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  if (!is_loopback_name(host)) return false;
  // Browsers leave the default port out of an origin, so a missing port stands for 80.
  if (port_text.empty()) return port == 80;
  // Five digits at most keep stoi in range. A value such as 99999 parses but equals no 16-bit
  // port.
  if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return std::stoi(std::string(port_text)) == port;
}

bool _key_ok(const std::string& key, const Headers& headers) {
  // With no key configured nobody is admitted. Without this line a missing header, read as empty
  // text, would match the empty key.
  if (key.empty()) return false;
  std::string given = header_value(headers, "X-VQ9-Key").value_or("");
  // Digests first: the comparison then takes the same time for any length.
  return vq9::equal_constant_time(vq9::sha256(given), vq9::sha256(key));
}

// --- request values --------------------------------------------------------

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  // HTTP header names ignore case. When a name occurs more than once, the first value wins.
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && lower(n) == lower(name)) return v;
  return std::nullopt;
}

std::string upload_name(const Headers& headers) {
  std::string name = header_value(headers, "X-Filename").value_or("input.bin");
  // Both kinds of slash are cut at, whatever system the client runs: "C:\a\b.csv" and "a/b.csv"
  // both give "b.csv".
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  bool control = std::any_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  // The result becomes a file name in the staging and output folders, so names that are empty,
  // mean a folder or hold control characters get the default. That includes a null byte, which
  // would cut a C path short.
  if (name.empty() || name == "." || name == ".." || control) return "input.bin";
  return name;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Splitting happens before decoding, so an escaped "&" or "=" inside a value remains data.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = pair.substr(eq + 1);
    // "path=" is treated as if the parameter were missing, so api_schema answers that a path or a
    // url is needed.
    if (value.empty()) continue;
    // emplace keeps the first of several equal names: "path=a&path=b" gives "a".
    out.emplace(unquote(pair.substr(0, eq), true), unquote(value, true));
  }
  return out;
}

// --- the output folder ------------------------------------------------------

int open_confined(const fs::path& root, const std::string& request_path) {
  // The system calls below take C strings and would stop at a null byte, opening a different name
  // than the one checked.
  if (request_path.find('\0') != std::string::npos) bad_request("embedded null byte");
  std::string rel = request_path;
  if (rel.starts_with('/')) {
    // An absolute path is taken only when it lies under the folder, as it is
    // configured or as the system resolves it.
    std::optional<std::string> under;
    std::error_code ec;
    // If the folder cannot be resolved, canonical returns an empty path, which the loop skips.
    for (const fs::path& form : {root.lexically_normal(), fs::canonical(root, ec)}) {
      std::string r = form.string();
      while (r.size() > 1 && r.back() == '/') r.pop_back();
      if (r.empty()) continue;
      // The character after the prefix must be a slash: the folder "/d/VQ9" covers "/d/VQ9/a" but
      // not "/d/VQ9x/a". The folder itself is not accepted, as the path must be longer.
      if (rel.size() > r.size() && rel.compare(0, r.size(), r) == 0 && (rel[r.size()] == '/' || r == "/")) {
        under = rel.substr(r == "/" ? 1 : r.size() + 1);
        break;
      }
    }
    if (!under) outside_folder(request_path);
    rel = *under;
  }
  std::vector<std::string> parts;
  for (size_t pos = 0; pos <= rel.size();) {
    size_t slash = rel.find('/', pos);
    std::string part = rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    // Refused even where it would stay inside, as in "a/../b". Empty and "." parts are dropped, so
    // "a//./b" becomes "a", "b".
    if (part == "..") outside_folder(request_path);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (parts.empty()) no_such_file(request_path);

  // The folder itself may be a symbolic link; only the parts below it may not. Each part is opened
  // relative to its parent's descriptor, so renaming a parent during the walk cannot redirect it.
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ENOENT || errno == ENOTDIR) no_such_file(request_path);
    throw vq9::FileError(errno, request_path);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Such entries are turned away by the type check
    // after the loop.
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK | O_NOCTTY : O_DIRECTORY);
    int fd = ::openat(dir, parts[i].c_str(), flags);
    // Saved before fstatat and close can change errno.
    int err = errno;
    struct stat link {};
    // Opening a link with O_DIRECTORY and O_NOFOLLOW can report ENOTDIR instead of ELOOP. Looking
    // at the entry itself tells a link from a plain file in a folder's place.
    bool is_link = fd < 0 && ::fstatat(dir, parts[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
    ::close(dir);
    if (fd < 0) {
      if (err == ELOOP || is_link) outside_folder(request_path);
      // A plain file where a folder was expected, or nothing there.
      if (err == ENOTDIR || err == ENOENT) no_such_file(request_path);
      throw vq9::FileError(err, request_path);
    }
    // The parent is already closed, so one descriptor is held at a time. After the last part `dir`
    // is the requested file.
    dir = fd;
  }
  struct stat st {};
  // Checks the opened descriptor and not the path, so the answer concerns the very file that will
  // be read. A folder opens without error as the last part and is refused here.
  if (::fstat(dir, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(dir);
    no_such_file(request_path);
  }
  // Reads of a regular file never block; clear the flag anyway.
  int fl = ::fcntl(dir, F_GETFL);
  if (fl >= 0) ::fcntl(dir, F_SETFL, fl & ~O_NONBLOCK);
  return dir;
}

// --- the app ---------------------------------------------------------------

App::App(Config cfg, vq9::Sink& sink, Services services)
    : cfg_(std::move(cfg)), sink_(sink), services_(std::move(services)) {}

// This is only a label: admit asks for the key in both modes.
std::string App::mode_text() const { return cfg_.dev ? "per-run key (loopback only)" : "key"; }

fs::path App::output_folder() const {
  // Does nothing when the folder exists. The upload routes call this; the read routes use the
  // configured path directly and report a missing folder as a missing file.
  fs::create_directories(cfg_.outdir);
  return cfg_.outdir;
}

Answer App::api_compress(const std::string& body, const Headers& headers) const {
  std::string name = upload_name(headers);
  // admit can only test a declared length, so the real size is tested here before anything is
  // written.
  if (body.size() > MAX_UPLOAD) return {413, Json{{"error", "file too large for the desktop uploader"}}};
  fs::path outdir = output_folder();
  Staging staging(outdir);
  const std::string in = staging.put(name, body).string();

  // These defaults stay in force when selection throws. The comma also stays when the choice has
  // no delimiter or an empty one.
  std::string domain = "log", delimiter = ",";
  try {
    vq9::AutoChoice c = services_.select(in);
    domain = c.domain;
    if (c.delimiter && !c.delimiter->empty()) delimiter = *c.delimiter;
  } catch (const std::exception&) {
    // Auto-selection that fails in any way falls back to the log codec.
  } catch (const vq9::Error&) {
  }

  const std::string out_name = name + ".vq9";
  fs::path target = outdir / out_name;
  bool keep = queryable_domains().count(domain) > 0;
  vq9::CompressOptions o;
  o.delimiter = delimiter;
  o.quiet = true;
  o.keep_queryable = keep;
  try {
    // The output is made in the staging folder, so a refusal or an error leaves an earlier file of
    // the target name untouched.
    services_.compress(domain, in, (staging.path() / out_name).string(), o, sink_);
  } catch (const vq9::Refusal&) {
    return {422, Json{{"error", "verification gate refused this file (no output written)"}}};
  }
  staging.deliver(out_name, target);
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) throw vq9::FileError(errno, target.string());
  uint64_t out_bytes = static_cast<uint64_t>(st.st_size);
  // 1000 bytes in and 300 out give 3.33. An empty output gives 0.0 instead of a division by zero.
  double ratio =
      out_bytes ? vq9::round_half_even(static_cast<double>(body.size()) / static_cast<double>(out_bytes), 2) : 0.0;
  Json a = Json::object();
  a["output"] = target.string();
  a["codec"] = domain;
  a["in_bytes"] = static_cast<uint64_t>(body.size());
  a["out_bytes"] = out_bytes;
  a["ratio"] = ratio;
  // Reached only after compress has returned without a refusal or an error.
  a["verified"] = true;
  a["queryable"] = keep;
  return {200, std::move(a)};
}

Answer App::api_page(const std::string& body, const Headers& headers) const {
  std::string name = upload_name(headers);
  if (body.size() > MAX_UPLOAD) return {413, Json{{"error", "file too large for the desktop uploader"}}};
  fs::path outdir = output_folder();
  Staging staging(outdir);
  fs::path input = staging.put(name, body);
  // "a.vq9" and "a" both lead to "a.sprigly.html", so the later page replaces the earlier. The
  // suffix test is case-sensitive.
  std::string stem = name.size() >= 4 && name.ends_with(".vq9") ? name.substr(0, name.size() - 4) : name;
  const std::string out_name = stem + ".sprigly.html";
  fs::path target = outdir / out_name;
  folio::BuildResult r;
  try {
    r = services_.build_page(input.string(), (staging.path() / out_name).string(), sink_);
  } catch (const vq9::Refusal&) {
    return {422, Json{{"error", "verification gate refused this file (no output written)"}}};
  }
  staging.deliver(out_name, target);
  Json a = Json::object();
  a["output"] = target.string();
  a["html_bytes"] = r.html_bytes;
  a["archive_bytes"] = r.archive_bytes;
  a["name"] = r.name;
  return {200, std::move(a)};
}

namespace {

std::unique_ptr<lectern::Lectern> local_reader(const fs::path& root, const std::string& path) {
  // The file is read completely and closed before the reader is built, so the reader gets a copy
  // of the bytes along with the path text from the request.
  int fd = open_confined(root, path);
  return std::make_unique<lectern::Lectern>(path, read_all(fd, path));
}

}  // namespace

Answer App::api_schema(const std::map<std::string, std::string>& params) const {
  auto url = params.find("url");
  // A url takes precedence: when both are given the path is ignored. The remote answer has no
  // "columns" member.
  if (url != params.end()) {
    farsight::RemoteVQ9 r(url->second, {}, farsight::kHeaderChunk, farsight::remote_limits_from_environment());
    Json a = Json::object();
    a["schema"] = r.schema();
    a["remote"] = true;
    a["header_bytes_fetched"] = r.http_bytes();
    return {200, std::move(a)};
  }
  auto path = params.find("path");
  if (path == params.end()) bad_request("give a path or a url");
  auto reader = local_reader(cfg_.outdir, path->second);
  Json a = Json::object();
  a["schema"] = reader->schema();
  auto names = reader->column_names();
  // Null tells the client that the reader has no column names to offer.
  a["columns"] = names ? Json(*names) : Json();
  a["remote"] = false;
  return {200, std::move(a)};
}

Answer App::api_query(const std::string& body_text) const {
  Json body;
  if (body_text.empty()) {
    // An empty body counts as an empty object and fails further down for lack of a path or url.
    body = Json::object();
  } else {
    try {
      body = Json::parse(body_text);
    } catch (const Json::parse_error& e) {
      bad_request(e.what(), "JSONDecodeError");
    }
  }
  if (!body.is_object()) bad_request("the query must be a JSON object");

  // The filters in request order; a later key naming the same column
  // replaces the earlier one in its place.
  std::vector<std::pair<ColumnRef, vq9::Predicate>> filters;
  if (body.contains("where")) {
    const Json& where = body["where"];
    // Null, false and empty text, lists or objects all mean no filters. Other values that are not
    // objects, the number 0 included, are refused.
    bool empty = where.is_null() || ((where.is_object() || where.is_array() || where.is_string()) && where.empty()) ||
                 (where.is_boolean() && !where.get<bool>());
    if (!empty) {
      if (!where.is_object()) bad_request("where must be an object of column filters");
      for (const auto& [key, v] : where.items()) {
        ColumnRef ref = column_ref(key);
        vq9::Predicate p = filter_of(key, v);
        // References are compared after parsing, so "3" and "03" are the same column. A name is
        // not matched against an index here.
        auto same = std::find_if(filters.begin(), filters.end(), [&](const auto& f) { return f.first == ref; });
        if (same != filters.end())
          same->second = std::move(p);
        else
          filters.emplace_back(std::move(ref), std::move(p));
      }
    }
  }
  // Selection, limit and url are checked before a file is opened or a remote read starts.
  vq9::Projection select = select_of(body);
  int64_t limit = limit_of(body);
  std::optional<std::string> url = text_member(body, "url");

  // Builds the map for cases where no name can be resolved. The first name found raises
  // UnknownColumn, with `why` added to the message.
  auto by_index = [](const std::vector<std::pair<ColumnRef, vq9::Predicate>>& fs, const char* why) {
    vq9::PredicateMap map;
    for (const auto& [ref, p] : fs) {
      if (const auto* name = std::get_if<std::string>(&ref))
        throw lectern::UnknownColumn("unknown column/field " + vq9::repr_str(*name) + why);
      map.set(std::get<int64_t>(ref), p);
    }
    return map;
  };

  vq9::QueryResult res;
  // An empty url counts as absent and falls through to the path.
  if (url && !url->empty()) {
    vq9::PredicateMap where = by_index(filters, " (a remote query takes column indices)");
    farsight::RemoteVQ9 r(*url, {}, farsight::kHeaderChunk, farsight::remote_limits_from_environment());
    res = r.query(where, select);
  } else {
    std::optional<std::string> path = text_member(body, "path");
    if (!path) bad_request("give a path or a url");
    auto reader = local_reader(cfg_.outdir, *path);
    vq9::PredicateMap where;
    // The first filter decides how the rest are read. {"city": ..., "2": ...} may mix names and
    // indices, while {"2": ..., "city": ...} is refused by by_index.
    if (!filters.empty() && std::holds_alternative<std::string>(filters.front().first)) {
      for (const auto& [ref, p] : filters) {
        int64_t col =
            std::holds_alternative<int64_t>(ref) ? std::get<int64_t>(ref) : reader->resolve(std::get<std::string>(ref));
        where.set(col, p);
      }
    } else {
      where = by_index(filters, " (filters after a column index take indices too)");
    }
    res = reader->scan(where, select);
  }
  size_t total = res.rows.size();
  // The limit trims only the answer, as the scan has already run in full. With 1500 matches and a
  // limit of 1000, row_count is 1000, truncated is true and the stats still describe the whole
  // scan.
  size_t n = std::min(total, static_cast<size_t>(limit));
  Json a = Json::object();
  a["rows"] = rows_json(res.rows, n);
  a["row_count"] = n;
  a["truncated"] = total > static_cast<size_t>(limit);
  a["stats"] = res.stats;
  return {200, std::move(a)};
}

// --- answers and routing ------------------------------------------------------

Answer error_answer(const std::exception& e) {
  ErrorCode code = vq9::error_code(e);
  int status = vq9::http_status(code);
  // For these two codes the message stands alone; otherwise the error's kind name is put before
  // it.
  std::string msg = code == ErrorCode::kNotFound || code == ErrorCode::kNotQueryable
                        ? std::string(e.what())
                        : vq9::error_kind_name(e) + ": " + e.what();
  return {status, Json{{"error", msg}}};
}

vq9::http::Response json_response(int status, const Json& body) {
  vq9::http::Response r;
  r.status = status;
  r.body = vq9::json_dumps(body);
  // Content-Length counts the bytes of the serialized text, so the body must be set first.
  r.headers = {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(r.body.size())}};
  return r;
}

// Looks only at the request line and headers, so it can run before the body has been read. An
// empty result means the request may go on to handle.
std::optional<vq9::http::Response> App::admit(const vq9::http::Request& req) const {
  if (req.method != "GET" && req.method != "POST") {
    vq9::http::Response r = vq9::http::error_page(501, "Unsupported method (" + vq9::repr_str(req.method) + ")");
    r.close = true;
    return r;
  }
  if (!_host_ok(req.header("Host").value_or(""))) return json_response(403, Json{{"error", "bad Host header"}});
  // A request without an Origin header passes, since clients do not always send one. A header that
  // is present must name this server's port.
  if (auto origin = req.header("Origin"); origin && !origin_ok(*origin, port_))
    return json_response(403, Json{{"error", "bad Origin header"}});
  auto [path, query] = split_target(req.target);
  // The page and the mode are open because a browser that loads an address cannot add the key
  // header by itself.
  bool open_route = req.method == "GET" && (path == "/" || path == "/api/mode");
  if (!open_route && !_key_ok(cfg_.key, req.headers))
    return json_response(401, Json{{"error", "missing or invalid VQ-9 key"}});
  if (req.method == "POST" && req.content_length && *req.content_length > MAX_UPLOAD)
    return json_response(413, Json{{"error", "too large"}});
  return std::nullopt;
}

vq9::http::Response App::handle(vq9::http::Request& req) const {
  // The path is compared without decoding escapes, so "/api%2Fmode" finds no route.
  auto [path, query] = split_target(req.target);
  Answer a;
  try {
    if (req.method == "GET" && path == "/") {
      vq9::http::Response r;
      r.body = PAGE;
      r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", std::to_string(r.body.size())}};
      return r;
    }
    if (req.method == "GET" && path == "/api/mode") {
      a = {200, Json{{"mode", mode_text()}}};
    } else if (req.method == "GET" && path == "/api/schema") {
      a = api_schema(parse_query(query));
    } else if (req.method == "POST" && path == "/api/compress") {
      a = api_compress(req.body, req.headers);
    } else if (req.method == "POST" && path == "/api/page") {
      a = api_page(req.body, req.headers);
    } else if (req.method == "POST" && path == "/api/query") {
      a = api_query(req.body);
    } else {
      // A known path with the wrong method ends here too, so GET on "/api/query" is answered with
      // 404.
      a = {404, Json{{"error", "not found"}}};
    }
  } catch (const vq9::Refusal&) {
    // This handler must stand before the general ones, which would otherwise catch a Refusal and
    // could give it another status.
    a = {422, Json{{"error", "verification gate refused this file (no output written)"}}};
  } catch (const std::exception& e) {
    a = error_answer(e);
  } catch (...) {
    // Catches what does not derive from std::exception, so a throwing route still gets an answer.
    a = {500, Json{{"error", "internal error"}}};
  }
  return json_response(a.status, a.body);
}

// --- the browser --------------------------------------------------------------

bool open_browser(const std::string& url) {
  std::vector<std::string> args;
  const char* env = std::getenv("BROWSER");
  // BROWSER may list several commands separated by colons; only the first is tried. If it is
  // empty, xdg-open is used.
  std::string entry = env ? std::string(env).substr(0, std::string(env).find(':')) : "";
  for (size_t pos = 0; pos < entry.size();) {
    // Words are split at blanks and tabs only; quotes have no special meaning.
    size_t a = entry.find_first_not_of(" \t", pos);
    if (a == std::string::npos) break;
    size_t b = entry.find_first_of(" \t", a);
    args.push_back(entry.substr(a, b == std::string::npos ? std::string::npos : b - a));
    pos = b == std::string::npos ? entry.size() : b;
  }
  if (args.empty()) args.push_back("xdg-open");
  bool placed = false;
  for (auto& a : args)
    if (size_t at = a.find("%s"); at != std::string::npos) {
      // Replaces the first "%s" in each word. If no word has one, the url becomes the last
      // argument.
      a.replace(at, 2, url);
      placed = true;
    }
  if (!placed) args.push_back(url);
  std::vector<char*> argv;
  // These pointers refer to the strings in `args`, which must not change until the spawn. No shell
  // is involved, so characters such as "&" in the url stay literal.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard streams go to /dev/null, so it neither reads this process's input nor
  // writes into its output.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Searches PATH for the command and returns an error number directly instead of setting errno.
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  // Waits for the child to end, so a command that stays in the foreground holds up the caller
  // until it exits.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal or with a nonzero status counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace homeport
