/*
 * Performs HTTP requests through a libcurl that is loaded at run time. HttpResponse is for
 * streaming: its constructor checks the URL, configures a transfer and drives it until the first
 * body bytes or the end, and its stream drives it further whenever the buffer runs dry. http_post
 * instead blocks until the whole answer is in memory, up to a limit. Both go through the function
 * table curl() and need global_init first. The libcurl callbacks feed the state in Impl or
 * PostState, and transfer failures become TransferError with the URLs in libcurl's text redacted.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <streambuf>
#include <system_error>
#include <utility>

#include "common/display.h"
#include "common/shared_library.h"

namespace vq9 {

namespace {

// libcurl, loaded when the first request is made: the programs that never
// open a URL start without it and the dozens of libraries it pulls in (TLS,
// HTTP/2, Kerberos, LDAP, SSH...). The members drop the curl_ prefix:
// curl.h makes curl_easy_setopt and curl_easy_getinfo macros (its compile-time
// checks of the argument types), so every value passed through easy_setopt
// must have the type the option takes (long, a pointer, a callback).
struct CurlApi {
  static constexpr const char* soname = VQ9_SONAME_CURL;
  static constexpr const char* user = "opening a URL";
  // decltype takes the signatures from curl.h without creating a link-time reference to the
  // functions. A further libcurl call needs both a member here and a line in bind; without the
  // latter its pointer stays null.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;

  void bind(LibraryLoader& l) {
    l.bind(global_init, "curl_global_init");
    l.bind(easy_init, "curl_easy_init");
    l.bind(easy_setopt, "curl_easy_setopt");
    l.bind(easy_getinfo, "curl_easy_getinfo");
    l.bind(easy_cleanup, "curl_easy_cleanup");
    l.bind(easy_strerror, "curl_easy_strerror");
    l.bind(easy_perform, "curl_easy_perform");
    l.bind(multi_init, "curl_multi_init");
    l.bind(multi_add_handle, "curl_multi_add_handle");
    l.bind(multi_remove_handle, "curl_multi_remove_handle");
    l.bind(multi_perform, "curl_multi_perform");
    l.bind(multi_poll, "curl_multi_poll");
    l.bind(multi_info_read, "curl_multi_info_read");
    l.bind(multi_cleanup, "curl_multi_cleanup");
    l.bind(multi_strerror, "curl_multi_strerror");
    l.bind(slist_append, "curl_slist_append");
    l.bind(slist_free_all, "curl_slist_free_all");
  }
};

const CurlApi& curl() { return shared_library<CurlApi>(); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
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

bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '(' ||
         c == ')';
}

void global_init() {
  static std::once_flag once;
  // libcurl must be initialised before its other calls, and concurrent callers wait here until
  // that is done. If loading the library throws, the flag stays unset and the next request tries
  // again.
  std::call_once(once, [] { curl().global_init(CURL_GLOBAL_DEFAULT); });
}

// Header lines arrive with their CR LF, so the right end also loses those.
std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// ---------------------------------------------------------------------------
// URL texts

std::string redact_url(std::string_view url) {
  UrlParts p = split_url(url);
  std::string out(url.substr(0, p.auth_begin));
  std::string_view auth = url.substr(p.auth_begin, p.auth_end - p.auth_begin);
  // The last '@' counts, because a password may itself hold one unescaped: "u:p@q@h" becomes
  // "***@h", where the first '@' would leave "q" readable.
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    out += "***@";
    out += auth.substr(at + 1);
  } else {
    out += auth;
  }
  // The path stays; a query and a fragment may hold tokens.
  std::string_view rest = url.substr(p.auth_end);
  // The fragment is split off first, since a '?' after '#' belongs to the fragment and starts no
  // query.
  size_t hash = rest.find('#');
  std::string_view before_fragment = rest.substr(0, hash);
  size_t q = before_fragment.find('?');
  out += before_fragment.substr(0, q);
  // A bare "?" stays bare, so the mask appears only where something was hidden.
  if (q != std::string_view::npos) out += q + 1 < before_fragment.size() ? "?***" : "?";
  if (hash != std::string_view::npos) out += hash + 1 < rest.size() ? "#***" : "#";
  return out;
}

std::string redact_urls_in(std::string_view text) {
  std::string out;
  size_t done = 0;
  size_t pos = text.find("://");
  while (pos != std::string_view::npos) {
    size_t begin = pos;
    while (begin > done && is_scheme_char(text[begin - 1])) --begin;
    size_t end = pos + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    out += text.substr(done, begin - done);
    out += redact_url(text.substr(begin, end - begin));
    done = end;
    pos = text.find("://", end);
  }
  out += text.substr(done);
  return out;
}

std::string url_path(std::string_view url) {
  UrlParts p = split_url(url);
  std::string_view rest = url.substr(p.auth_end);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

// ---------------------------------------------------------------------------
// The response: libcurl's multi interface driven from a stream buffer, so the
// body is pulled as the reader needs it and memory stays at what one transfer
// step delivers.

struct HttpResponse::Impl : public std::streambuf {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  FILE* upload = nullptr;  // a PUT's body
  // The stream's get area points straight into this string, so nothing may append to it while
  // unread bytes remain. pump respects this by driving the transfer only while it is empty.
  std::string buf;  // body bytes delivered and not yet read
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string status_line;
  // The final response's headers, names lower-cased (a redirect's are
  // dropped when the next status line arrives).
  std::vector<std::pair<std::string, std::string>> response_headers;
  std::string content_type;
  long code = 0;
  // A partial body (206) longer than this, the range's length, ends the
  // transfer; a whole one (200) is refused once the response has opened.
  std::optional<uint64_t> max_body;
  bool partial = false;
  uint64_t delivered = 0;
  bool overlong = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::istream stream{this};

  ~Impl() override {
    // Order matters: the easy handle leaves the multi handle before either is cleaned up, and the
    // header list and the upload file go last because the transfer refers to both. The constructor
    // can throw between steps, so each pointer may still be null.
    if (multi && easy) curl().multi_remove_handle(multi, easy);
    if (easy) curl().easy_cleanup(easy);
    if (multi) curl().multi_cleanup(multi);
    if (headers) curl().slist_free_all(headers);
    if (upload) std::fclose(upload);
  }

  static size_t on_read(char* data, size_t size, size_t n, void* user) {
    return std::fread(data, size, n, static_cast<FILE*>(user));
  }

  static size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t len = size * n;
    // The room left is computed by subtraction, which keeps a large len from overflowing a sum.
    // With the range 0-99 max_body is 100; once 96 bytes have arrived, a piece of 5 exceeds the
    // remaining 4 and is refused whole.
    if (self->partial && self->max_body && len > *self->max_body - self->delivered) {
      self->overlong = true;
      return 0;  // ends the transfer with a write error
    }
    self->delivered += len;
    self->buf.append(data, len);
    return len;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      self->status_line = trimmed(line);
      self->response_headers.clear();
      size_t sp = self->status_line.find(' ');
      // In "HTTP/1.1 206 Partial Content" the first blank is at 8 and the code starts at 9. The
      // limit in on_write depends on this flag being set before the body arrives.
      self->partial = sp != std::string::npos && self->status_line.compare(sp + 1, 3, "206") == 0;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      // Split at the first colon, so a value such as a Location URL keeps its own colons.
      self->response_headers.emplace_back(lower(trimmed(line.substr(0, colon))), trimmed(line.substr(colon + 1)));
    }
    return size * n;
  }

  TransferError transfer_error() const {
    if (overlong) return TransferError("URLError", "response body longer than the requested range");
    std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl().easy_strerror(result));
    const char* kind = result == CURLE_OPERATION_TIMEDOUT ? "TimeoutError" : "URLError";
    return TransferError(kind, redact_urls_in(message));
  }

  // Drives the transfer until body bytes are waiting or it has ended.
  void pump() {
    while (!done && buf.empty()) {
      int running = 0;
      // Does what can be done without waiting; on_header and on_write run inside this call.
      CURLMcode mc = curl().multi_perform(multi, &running);
      if (mc != CURLM_OK) throw TransferError("URLError", curl().multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = curl().multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      // Tested before polling, since waiting here would delay bytes that have already arrived.
      if (done || !buf.empty()) break;
      // Waits up to 1000 ms for socket activity. A quiet second just starts another round, in
      // which libcurl applies its own time limits.
      mc = curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) throw TransferError("URLError", curl().multi_strerror(mc));
    }
  }

  // Exposes the bytes delivered while opening as the first read.
  void expose_buffer() {
    if (!buf.empty()) setg(buf.data(), buf.data(), buf.data() + buf.size());
  }

  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // The get area is emptied before pump, because appending may move the string's storage and
    // leave the old pointers dangling.
    buf.clear();
    setg(nullptr, nullptr, nullptr);
    pump();
    if (buf.empty()) {
      // An error is raised only after the bytes that arrived before it have been read. done stays
      // set, so another read at this point gives the same outcome without touching the network.
      if (result != CURLE_OK) throw transfer_error();
      return traits_type::eof();
    }
    setg(buf.data(), buf.data(), buf.data() + buf.size());
    return traits_type::to_int_type(*gptr());
  }

  std::optional<std::string> find_header(std::string_view name) const {
    std::string key = lower(name);
    for (const auto& [k, v] : response_headers)
      if (k == key) return v;
    return std::nullopt;
  }

  [[noreturn]] void status_error(const std::string& why) const {
    throw TransferError("HTTPError", "HTTP Error " + std::to_string(code) + ": " + redact_urls_in(why));
  }
};

HttpResponse::HttpResponse(const std::string& url, const HttpOptions& options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  size_t sch = url.find("://");
  if (sch == std::string::npos) throw std::invalid_argument("unknown url type: " + repr_str(redact_url(url)));
  std::string scheme = lower(std::string_view(url).substr(0, sch));
  if (scheme != "http" && scheme != "https")
    throw TransferError("URLError", "unsupported URL scheme '" + scheme + "' (only http and https are fetched)");
  // A reversed range would make the length computed for max_body wrap around to a huge number.
  if (options.range && options.range->last < options.range->first)
    throw std::invalid_argument("byte range ends before it starts");

  global_init();
  const CurlApi& c = curl();
  m.easy = c.easy_init();
  m.multi = c.multi_init();
  if (!m.easy || !m.multi) throw TransferError("URLError", "HTTP client initialisation failed");
  // slist_append copies the text, so the temporary string may end with the statement. The list's
  // head goes into m so that the destructor frees it if a later step throws.
  m.headers = c.slist_append(m.headers, ("User-Agent: " + options.user_agent).c_str());
  m.headers = c.slist_append(m.headers, "Accept-Encoding: identity");
  for (const std::string& h : options.headers) m.headers = c.slist_append(m.headers, h.c_str());

  CURL* e = m.easy;
  if (options.method == "PUT") {
    if (!options.upload_file) throw std::invalid_argument("PUT needs a file to upload");
    m.upload = std::fopen(options.upload_file->c_str(), "rb");
    if (m.upload == nullptr) throw std::system_error(errno, std::generic_category(), *options.upload_file);
    std::error_code ec;
    // With the size known, libcurl can send a Content-Length rather than a chunked body.
    const auto size = std::filesystem::file_size(*options.upload_file, ec);
    if (ec) throw std::system_error(ec, *options.upload_file);
    // No "Expect: 100-continue" round trip.
    m.headers = c.slist_append(m.headers, "Expect:");
    c.easy_setopt(m.easy, CURLOPT_UPLOAD, 1L);
    c.easy_setopt(m.easy, CURLOPT_READFUNCTION, &Impl::on_read);
    c.easy_setopt(m.easy, CURLOPT_READDATA, m.upload);
    c.easy_setopt(m.easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  } else if (options.method == "HEAD") {
    c.easy_setopt(m.easy, CURLOPT_NOBODY, 1L);
  } else if (options.method == "DELETE") {
    c.easy_setopt(m.easy, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else if (options.method == "GET") {
    c.easy_setopt(m.easy, CURLOPT_HTTPGET, 1L);
  } else {
    throw std::invalid_argument("unsupported HTTP method " + repr_str(options.method));
  }
  c.easy_setopt(e, CURLOPT_URL, url.c_str());
  c.easy_setopt(e, CURLOPT_HTTPHEADER, m.headers);
  c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed for GET alone; for the other methods a 3xx answer reaches the status
  // check below and throws unless any_status is set.
  c.easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.method == "GET" ? 1L : 0L);
  c.easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
  // Credentials (the URL's user information, an Authorization header, cookies)
  // go to the host named in the URL only, never to a redirect's other host.
  c.easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  c.easy_setopt(e, CURLOPT_CONNECTTIMEOUT, options.connect_seconds);
  // A transfer slower than min_bytes_per_second for stall_seconds is aborted; the total limit
  // below applies however steadily the bytes arrive.
  c.easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, options.min_bytes_per_second);
  c.easy_setopt(e, CURLOPT_LOW_SPEED_TIME, options.stall_seconds);
  c.easy_setopt(e, CURLOPT_TIMEOUT, options.total_seconds);
  c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl keeps raw pointers to m and its errbuf; both stay at the same address because Impl
  // lives on the heap.
  c.easy_setopt(e, CURLOPT_ERRORBUFFER, m.errbuf);
  c.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
  c.easy_setopt(e, CURLOPT_WRITEDATA, &m);
  c.easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  c.easy_setopt(e, CURLOPT_HEADERDATA, &m);
  std::string range;
  if (options.range) {
    range = std::to_string(options.range->first) + "-" + std::to_string(options.range->last);
    // libcurl copies string options, so `range` may go out of scope while the transfer is still
    // running.
    c.easy_setopt(e, CURLOPT_RANGE, range.c_str());
    // Both ends are inclusive: 100-199 is 199 - 100 + 1 = 100 bytes.
    m.max_body = options.range->last - options.range->first + 1;
  }
  if (c.multi_add_handle(m.multi, e) != CURLM_OK) throw TransferError("URLError", "HTTP client initialisation failed");

  // Opened: the final response has started its body, or the transfer ended.
  m.pump();
  c.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &m.code);
  // A transfer that failed after a successful response had started its body
  // failed while reading: the error comes from the reads that reach it.
  const bool body_started = m.code >= 200 && m.code <= 299 && !m.buf.empty();
  // Covers a failed connection, a failure after an error status, and a partial body whose very
  // first piece is too long, since that one leaves buf empty.
  if (m.done && m.result != CURLE_OK && !body_started) throw m.transfer_error();
  if ((m.code < 200 || m.code > 299) && !options.any_status) {
    // "HTTP/1.1 404 Not Found": the reason follows the second blank.
    size_t sp1 = m.status_line.find(' ');
    // For that line sp1 is 8 and sp2 is 12, so the reason starts at 13. HTTP/2 sends no reason
    // text; then there is no second blank and the reason stays empty.
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : m.status_line.find(' ', sp1 + 1);
    m.status_error(sp2 == std::string::npos ? std::string() : m.status_line.substr(sp2 + 1));
  }
  if (options.range) {
    // A server that ignores the range answers 200 with the whole resource.
    std::string expected = "bytes " + std::to_string(options.range->first) + "-";
    // Only the start is compared: for 100-199 the answer "bytes 100-149/150" passes, because a
    // resource may end before the range does. A body that is too long is stopped by on_write. The
    // test also applies when any_status is set.
    std::optional<std::string> got = m.find_header("content-range");
    if (m.code != 206 || !got || !got->starts_with(expected)) m.status_error("the byte range was not honoured");
  }
  const char* ct = nullptr;
  if (c.easy_getinfo(e, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) m.content_type = ct;
  // Without this the bytes that pump collected above would be cleared unread by the first
  // underflow.
  m.expose_buffer();
  // Transfer errors surface from reads as themselves, not as a bad stream.
  m.stream.exceptions(std::ios::badbit);
}

// Defined here because destroying impl_ needs the complete Impl.
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const { return impl_->code; }
const std::string& HttpResponse::content_type() const { return impl_->content_type; }
std::optional<std::string> HttpResponse::header(std::string_view name) const { return impl_->find_header(name); }
// The stream lives inside the response object, so the reference must not outlive it.
std::istream& HttpResponse::body() { return impl_->stream; }

namespace {

struct PostState {
  std::string body;
  size_t max_body = 0;
  bool overlong = false;
  static size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<PostState*>(user);
    size_t len = size * n;
    // A body of exactly max_body bytes is accepted. One more makes the callback return 0, which
    // libcurl treats as a write error and ends the transfer.
    if (self->body.size() + len > self->max_body) {
      self->overlong = true;
      return 0;
    }
    self->body.append(data, len);
    return len;
  }
};

}  // namespace

std::string http_post(const std::string& url, std::string_view body, const std::vector<std::string>& headers,
                      long timeout_seconds, size_t max_body, long total_seconds) {
  global_init();
  const CurlApi& c = curl();
  CURL* e = c.easy_init();
  if (!e) throw TransferError("URLError", "cannot start an HTTP transfer");
  curl_slist* list = nullptr;
  // Runs on each way out, exceptions included. It holds list by reference because the headers are
  // appended after it is built; a copy would still be null.
  struct Cleanup {
    const CurlApi& c;
    CURL* e;
    curl_slist*& list;
    ~Cleanup() {
      c.easy_cleanup(e);
      if (list) c.slist_free_all(list);
    }
  } cleanup{c, e, list};
  for (const std::string& h : headers) list = c.slist_append(list, h.c_str());
  PostState st;
  st.max_body = max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  c.easy_setopt(e, CURLOPT_URL, url.c_str());
  c.easy_setopt(e, CURLOPT_POST, 1L);
  // libcurl does not copy this buffer, so the caller's body has to stay alive until easy_perform
  // returns. The size is given explicitly because a string_view need not end in a zero byte and
  // may contain some.
  c.easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  c.easy_setopt(e, CURLOPT_HTTPHEADER, list);
  c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // timeout_seconds limits both the connection phase and a stretch with less than 1 byte per
  // second, not the whole request; total_seconds does that, and only when it is positive.
  c.easy_setopt(e, CURLOPT_CONNECTTIMEOUT, timeout_seconds);
  c.easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  c.easy_setopt(e, CURLOPT_LOW_SPEED_TIME, timeout_seconds);
  if (total_seconds > 0) c.easy_setopt(e, CURLOPT_TIMEOUT, total_seconds);
  c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  c.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(e, CURLOPT_WRITEFUNCTION, &PostState::on_write);
  c.easy_setopt(e, CURLOPT_WRITEDATA, &st);
  CURLcode rc = c.easy_perform(e);
  // Tested before rc, which in this case only reports a failed write.
  if (st.overlong) throw TransferError("URLError", "response body longer than " + std::to_string(max_body) + " bytes");
  if (rc != CURLE_OK) {
    std::string message = errbuf[0] ? std::string(errbuf) : std::string(c.easy_strerror(rc));
    throw TransferError(rc == CURLE_OPERATION_TIMEDOUT ? "TimeoutError" : "URLError", redact_urls_in(message));
  }
  long status = 0;
  c.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    throw TransferError("HTTPError", "HTTP Error " + std::to_string(status) + " from " + redact_url(url));
  // st.body is a member, so without std::move it would be copied.
  return std::move(st.body);
}

}  // namespace vq9
