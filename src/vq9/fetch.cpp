/*
 * Fetches a URL over HTTP or HTTPS and turns its body into a container. The command opens a
 * response, settles the codec and delimiter, and then either hands the body stream straight to the
 * streaming compressor or spools it to a temporary file for the ordinary one. The response wraps a
 * curl multi handle in a stream buffer, so the transfer advances only while the constructor or a
 * read is pumping it. Failures to open are reported here, while failures during the body travel
 * through the stream read to the caller.
 */
#include "vq9/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <istream>
#include <mutex>
#include <streambuf>
#include <vector>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "vq9/pipeline.h"
#include "vq9/select.h"

namespace vq9 {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale and other bytes stay as
// they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Where the authority of a URL begins and ends (the whole text is treated as
// authority-first when it has no "://").
struct UrlParts {
  size_t auth_begin = 0;
  size_t auth_end = 0;
};

UrlParts split_url(std::string_view url) {
  UrlParts p;
  size_t sch = url.find("://");
  p.auth_begin = sch == std::string_view::npos ? 0 : sch + 3;
  size_t end = url.find_first_of("/?#", p.auth_begin);
  p.auth_end = end == std::string_view::npos ? url.size() : end;
  return p;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Quotes, angle brackets and parentheses count as ends so that a URL quoted inside a message does
// not swallow the text after it.
bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '(' ||
         c == ')';
}

// The path's suffix without a final ".gz", lower-cased.
std::string inference_path(std::string_view url) {
  // Lower-casing comes first so that ".GZ" is recognised too. Only one ".gz" is dropped:
  // "/a.csv.gz" becomes "/a.csv".
  std::string path = lower(url_path(url));
  if (ends_with(path, ".gz")) path.resize(path.size() - 3);
  return path;
}

// curl's global set-up has to run before the first handle is made; call_once lets several
// responses share one run, even when they start on different threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The download buffer: "<output>.rawtmp" created exclusively (mode 0600); when
// that name is taken, a unique "<output>.rawtmp.XXXXXX" beside it instead, so
// an existing file is never overwritten or removed. Removed when this dies,
// and by the fatal-signal handlers (it holds plaintext).
class BufferFile {
 public:
  explicit BufferFile(const std::string& output) : file_(open(output)) {}
  void write(BytesView data) { file_.write(data); }
  void close() { file_.close(); }
  std::string path() const { return file_.path().string(); }

 private:
  static TempFile open(const std::string& output) {
    std::string wanted = output + ".rawtmp";
    if (std::optional<TempFile> exact = TempFile::create_exact(wanted)) return std::move(*exact);
    fs::path p(wanted);
    // A bare file name has an empty parent path, so "." stands in for it and the fallback file
    // still lands beside the output.
    fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    return TempFile("", dir, p.filename().string() + ".");
  }
  TempFile file_;
};

}  // namespace

// ---------------------------------------------------------------------------
// URL texts

std::string redact_url(std::string_view url) {
  UrlParts p = split_url(url);
  std::string out(url.substr(0, p.auth_begin));
  std::string_view auth = url.substr(p.auth_begin, p.auth_end - p.auth_begin);
  // The last "@" is taken because a password may itself contain one: "a@b@h" becomes "***@h",
  // whereas the first "@" would leave "b" visible.
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    out += "***@";
    out += auth.substr(at + 1);
  } else {
    out += auth;
  }
  std::string_view rest = url.substr(p.auth_end);
  size_t q = rest.find('?');
  size_t hash = rest.find('#');
  // A "?" after the "#" belongs to the fragment and does not start a query.
  if (q != std::string_view::npos && (hash == std::string_view::npos || q < hash)) {
    out += rest.substr(0, q);
    size_t qend = hash == std::string_view::npos ? rest.size() : hash;
    // An empty query keeps its bare "?". In "/p?k=v#f" the query mark is at 2 and the hash at 6,
    // so the result is "/p?***#f".
    out += qend > q + 1 ? "?***" : "?";
    out += rest.substr(qend);
  } else {
    out += rest;
  }
  return out;
}

// Finds each "://", widens it left over scheme characters and right to the next ending character,
// and passes that span to redact_url. Text between the spans is copied unchanged.
std::string redact_urls_in(std::string_view text) {
  std::string out;
  // Everything before `done` has been written out. The leftward walk stops there, so no byte is
  // emitted twice.
  size_t done = 0;
  size_t pos = text.find("://");
  while (pos != std::string_view::npos) {
    size_t begin = pos;
    while (begin > done && is_scheme_char(text[begin - 1])) --begin;
    size_t end = pos + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    out += text.substr(done, begin - done);
    out += redact_url(text.substr(begin, end - begin));
    // `end` is at least three past `pos`, so the search moves forward on every round and the loop
    // terminates.
    done = end;
    pos = text.find("://", end);
  }
  out += text.substr(done);
  return out;
}

std::string url_path(std::string_view url) {
  UrlParts p = split_url(url);
  std::string_view rest = url.substr(p.auth_end);
  // When neither mark is found the search gives npos, and substr then takes the whole rest. The
  // leading "/" stays in the result.
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::string fetch_label(std::string_view url) {
  std::string path = url_path(url);
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path ending in "/" has an empty last segment, as has a URL without a path; both fall back to
  // the redacted URL.
  return last.empty() ? redact_url(url) : last;
}

namespace {

// Both pointers are null when nothing matched; otherwise they point into the codec table, and the
// suffix belongs to that codec.
struct SuffixMatch {
  const CodecDescriptor* codec = nullptr;
  const UrlSuffix* suffix = nullptr;
};

// The codec whose URL suffix ends the URL's path.
SuffixMatch match_suffix(std::string_view url) {
  std::string path = inference_path(url);
  // The first match in table order wins, so the order matters if one suffix is the ending of
  // another.
  for (const CodecDescriptor& d : codec_table())
    for (const UrlSuffix& s : d.url_suffixes)
      if (ends_with(path, s.suffix)) return {&d, &s};
  return {};
}

}  // namespace

std::optional<std::string> infer_fetch_domain(std::string_view url, std::string_view content_type) {
  // The path suffix takes precedence; the Content-Type is consulted only when no suffix matches.
  if (SuffixMatch m = match_suffix(url); m.codec) return std::string(m.codec->domain);
  std::string ct = lower(content_type);
  // The table's type may appear anywhere in the header, which allows for parameters such as ";
  // charset=utf-8". Codecs with an empty type are skipped, because an empty string is found in
  // every text.
  for (const CodecDescriptor& d : codec_table())
    if (!d.content_type.empty() && ct.find(d.content_type) != std::string::npos) return std::string(d.domain);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The response: libcurl's multi interface driven from a stream buffer, so the
// body is pulled as the reader needs it and memory stays at what one transfer
// step delivers.

struct HttpResponse::Impl : public std::streambuf {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  std::string shown_url;
  std::string buf;  // body bytes delivered and not yet read
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string status_line;
  std::string content_type;
  long code = 0;
  // curl writes its error text here during the transfer, so the array has to live as long as the
  // easy handle.
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::istream stream{this};

  // The easy handle leaves the multi handle before either is cleaned up, and the header list goes
  // last because the easy handle refers to it. The null tests cover a constructor that threw
  // before everything was created.
  ~Impl() override {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }

  // curl may call this several times in one transfer step, so the bytes are appended. Returning
  // any other count than the one received would make curl abort the transfer.
  static size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->buf.append(data, size * n);
    return size * n;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string_view line(data, size * n);
    // Each response in a redirect chain sends its own status line, and each overwrites the one
    // before, so the final response's line remains.
    if (line.starts_with("HTTP/")) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      self->status_line = std::string(line);
    }
    return size * n;
  }

  FetchError transfer_error() const {
    // curl's detailed text is preferred; the generic text for the result code serves when the
    // buffer is empty. Either is redacted, since it could quote a URL.
    std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    const char* kind = result == CURLE_OPERATION_TIMEDOUT ? "TimeoutError" : "URLError";
    return FetchError(kind, redact_urls_in(message));
  }

  // Drives the transfer until body bytes are waiting or it has ended.
  void pump() {
    while (!done && buf.empty()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) throw FetchError("URLError", curl_multi_strerror(mc));
      int queued = 0;
      // The message queue is drained after each step, as it is the only place where the end of the
      // transfer and its result are learned.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // Leaves before waiting, so bytes that have just arrived are not held back by the poll
      // below.
      if (done || !buf.empty()) break;
      // Waits for socket activity for at most a second, which keeps the loop from spinning and
      // lets curl check its time limits regularly.
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) throw FetchError("URLError", curl_multi_strerror(mc));
    }
  }

  // Exposes the bytes delivered while opening as the first read.
  void expose_buffer() {
    if (!buf.empty()) setg(buf.data(), buf.data(), buf.data() + buf.size());
  }

  // Called when the reader has used up the current bytes. It drops them, pumps for more and
  // exposes what arrived.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    buf.clear();
    // The get area points into `buf`, which may reallocate as curl appends. Clearing the pointers
    // before pumping keeps them from dangling.
    setg(nullptr, nullptr, nullptr);
    pump();
    // Bytes that arrive together with a failure are handed out first. The next call finds the
    // transfer done and the buffer empty, and only then throws the error; a good result gives end
    // of file.
    if (buf.empty()) {
      if (result != CURLE_OK) throw transfer_error();
      return traits_type::eof();
    }
    setg(buf.data(), buf.data(), buf.data() + buf.size());
    return traits_type::to_int_type(*gptr());
  }
};

// Checks the scheme, sets up the handles, and pumps until the first body bytes or the end of the
// transfer. If it throws, `impl_` is already built and its destructor frees whatever was created.
HttpResponse::HttpResponse(const std::string& url, long timeout_seconds) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.shown_url = redact_url(url);
  size_t sch = url.find("://");
  if (sch == std::string::npos) throw std::invalid_argument("unknown url type: " + repr_str(m.shown_url));
  std::string scheme = lower(std::string_view(url).substr(0, sch));
  if (scheme != "http" && scheme != "https")
    throw FetchError("URLError", "unsupported URL scheme '" + scheme + "' (only http and https are fetched)");

  global_init();
  m.easy = curl_easy_init();
  m.multi = curl_multi_init();
  if (!m.easy || !m.multi) throw FetchError("URLError", "HTTP client initialisation failed");
  m.headers = curl_slist_append(m.headers, (std::string("User-Agent: ") + FETCH_USER_AGENT).c_str());
  // Asks for an unencoded body, because no content decoding is switched on here and compressed
  // bytes would reach the reader as they are.
  m.headers = curl_slist_append(m.headers, "Accept-Encoding: identity");

  CURL* e = m.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, m.headers);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // The limit is repeated for redirects, so a server cannot send the transfer on to another scheme
  // such as file or ftp.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, FETCH_MAX_REDIRECTS);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, timeout_seconds);
  // No byte for `timeout_seconds` seconds at any later point ends the transfer.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, timeout_seconds);
  // Keeps curl from using signals for its time-outs, which would be a hazard in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, m.errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
  // The callbacks receive the heap-allocated Impl, whose address stays the same for the life of
  // the response.
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &m);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &m);
  if (curl_multi_add_handle(m.multi, e) != CURLM_OK) throw FetchError("URLError", "HTTP client initialisation failed");

  // Opened: the final response has started its body, or the transfer ended.
  m.pump();
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &m.code);
  // A transfer that failed after a successful response had started its body
  // failed while reading: the error comes from the reads that reach it.
  const bool body_started = m.code >= 200 && m.code <= 299 && !m.buf.empty();
  if (m.done && m.result != CURLE_OK && !body_started) throw m.transfer_error();
  // Redirects that could be followed have been followed by now, so a 3xx code that remains is
  // reported as an error like any other.
  if (m.code < 200 || m.code > 299) {
    std::string reason;
    // "HTTP/1.1 404 Not Found": the reason follows the second blank.
    size_t sp1 = m.status_line.find(' ');
    // In "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, so the reason starts at 13. A status
    // line without a second blank leaves the reason empty.
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : m.status_line.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) reason = m.status_line.substr(sp2 + 1);
    throw FetchError("HTTPError", "HTTP Error " + std::to_string(m.code) + ": " + redact_urls_in(reason));
  }
  const char* ct = nullptr;
  // The returned pointer belongs to the easy handle, so the text is copied.
  if (curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) m.content_type = ct;
  m.expose_buffer();
  // Transfer errors surface from reads as themselves, not as a bad stream.
  m.stream.exceptions(std::ios::badbit);
}

// Defined here because unique_ptr needs the complete Impl type to delete it.
HttpResponse::~HttpResponse() = default;

const std::string& HttpResponse::content_type() const { return impl_->content_type; }
long HttpResponse::status() const { return impl_->code; }
std::istream& HttpResponse::body() { return impl_->stream; }

// ---------------------------------------------------------------------------

int cli_fetch(const std::string& url, const std::string& output, const FetchOptions& options) {
  const std::string shown = redact_url(url);
  std::unique_ptr<HttpResponse> response;
  try {
    response = std::make_unique<HttpResponse>(url, options.timeout_seconds);
  } catch (const FetchError& e) {
    // Flushing first keeps earlier output ahead of the error when both streams go to the same
    // place.
    std::cout.flush();
    std::cerr << "error: could not open " << shown << " (" << e.kind() << ": " << e.what() << ")" << std::endl;
    return STATUS_ERROR;
  }
  const std::string label = fetch_label(url);

  std::optional<std::string> domain;
  if (options.domain == "auto")
    domain = infer_fetch_domain(url, response->content_type());
  else
    domain = options.domain;
  // A suffix that implies a delimiter gives it to the codec it named unless
  // the delimiter was given; ".tsv" implies none: a tab must be asked for.
  std::string implied = ",";
  if (SuffixMatch m = match_suffix(url);
      options.domain == "auto" && m.codec && domain == m.codec->domain && !m.suffix->delimiter.empty())
    implied = m.suffix->delimiter;
  // A delimiter given in the options wins over the implied one, even if it is empty.
  std::string delimiter = options.delimiter.value_or(implied);

  if (domain && is_streamable(*domain) && !options.force_buffer) {
    std::cout << "[fetch] streaming " << shown << "\n"
              << "        -> " << output << "   (codec=" << *domain << "; raw plaintext never stored)" << std::endl;
    StreamOptions so;
    so.preset = options.preset;
    so.chunk_lines = options.chunk_lines;
    so.delimiter = delimiter;
    so.quote_aware = false;
    so.backend = options.backend;
    so.label = label;
    compress_stream(*domain, label, output, so, &response->body());
    // The compressor reads from the response's own stream, so the response may be released only
    // after it has returned.
    response.reset();
    return STATUS_OK;
  }

  std::cout << "[fetch] codec '" << domain.value_or("auto")
            << "' is not line-streamable; downloading to a temp file, compressing, then deleting it (raw plaintext is "
               "on disk only transiently)."
            << std::endl;
  BufferFile buffer(output);
  uint64_t counter = 0;
  {
    std::istream& body = response->body();
    std::string piece(FETCH_PIECE, '\0');
    for (;;) {
      body.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      auto got = static_cast<size_t>(body.gcount());
      // The last piece is usually short: that read sets the fail bit but still reports its bytes,
      // which are written. The following read reports 0 and ends the loop. Only the bad bit
      // throws, so a normal end raises nothing.
      if (got == 0) break;
      buffer.write(BytesView(piece.data(), got));
      counter += got;
    }
  }
  // Closed before anything opens the file by its path, so that the readers below see all of the
  // bytes.
  buffer.close();
  // Releases the connection before the compression, which no longer needs it.
  response.reset();
  std::cout << "[fetch] downloaded " << with_thousands(static_cast<int64_t>(counter)) << " bytes; compressing\u2026"
            << std::endl;
  // Still empty only when "auto" was asked for and neither the suffix nor the Content-Type named a
  // codec. The selection works on a file, so it has to wait for the download.
  if (!domain) {
    AutoChoice choice = auto_select(buffer.path(), "size");
    domain = choice.domain;
    // A delimiter found by the selection replaces the one settled earlier; an absent or empty one
    // leaves it in place.
    if (choice.delimiter && !choice.delimiter->empty()) delimiter = *choice.delimiter;
    std::cout << "[auto] selected codec: " << *domain << std::endl;
  }
  CompressOptions co;
  co.preset = options.preset;
  co.delimiter = delimiter;
  co.quote_aware = false;
  co.backend = options.backend;
  // An exception from here passes through to the caller, and unwinding destroys `buffer`, which
  // removes the temporary file.
  compress(*domain, buffer.path(), output, co);
  return STATUS_OK;
}

}  // namespace vq9
