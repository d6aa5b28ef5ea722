/*
 * Turns a URL into a container by one of two routes. The codec comes from the options, the URL's
 * suffix or the Content-Type, in that order. A line codec reads the response through CappedBody,
 * which enforces the size limit while the encoder pulls data. Otherwise the body is copied into a
 * BufferFile, and if the codec is still unknown it is chosen from the downloaded content before
 * compressing. Only a failure to open the URL is turned into a status here; later errors pass to
 * the caller as exceptions.
 */
#include "cli/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>
#include <streambuf>
#include <vector>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/settings.h"
#include "vq9/pipeline.h"
#include "vq9/select.h"

namespace vq9 {

namespace {

// Changes only the ASCII letters A to Z, independent of the locale, so bytes of multi-byte
// characters pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The path's suffix without a final ".gz", lower-cased.
std::string inference_path(std::string_view url) {
  std::string path = lower(url_path(url));
  // Strips one ".gz" only: "/d/LOG.CSV.GZ" becomes "/d/log.csv". As the path is lower-cased, the
  // table's suffixes have to be lower case to match.
  if (path.ends_with(".gz")) path.resize(path.size() - 3);
  return path;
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
    // A bare output name such as "out.vq9" has an empty parent path, so "." stands in for it and
    // the fallback file still lands beside the output.
    fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    return TempFile("", dir, p.filename().string() + ".");
  }
  TempFile file_;
};

}  // namespace

std::string fetch_label(std::string_view url) {
  std::string path = url_path(url);
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path that ends in a slash leaves nothing after it. The redacted form is used then because
  // the label is handed to the encoder as well as being derived from the URL.
  return last.empty() ? redact_url(url) : last;
}

namespace {

// Either both pointers are set or both are null. They point into the codec table, so its entries
// must outlive the match.
struct SuffixMatch {
  const CodecDescriptor* codec = nullptr;
  const UrlSuffix* suffix = nullptr;
};

// The codec whose URL suffix ends the URL's path.
SuffixMatch match_suffix(std::string_view url) {
  std::string path = inference_path(url);
  // The first hit in table order wins, so where one suffix is the ending of another, the order of
  // the entries decides.
  for (const CodecDescriptor& d : codec_table())
    for (const UrlSuffix& s : d.url_suffixes)
      if (path.ends_with(s.suffix)) return {&d, &s};
  return {};
}

}  // namespace

std::optional<std::string> infer_fetch_domain(std::string_view url, std::string_view content_type) {
  // The suffix is tried first, so the Content-Type matters only when the URL's path matches
  // nothing.
  if (SuffixMatch m = match_suffix(url); m.codec) return std::string(m.codec->domain);
  std::string ct = lower(content_type);
  // A substring search, so parameters do no harm: "text/csv; charset=utf-8" still contains
  // "text/csv". Entries without a content type must be skipped, because an empty string is found
  // in any text.
  for (const CodecDescriptor& d : codec_table())
    if (!d.content_type.empty() && ct.find(d.content_type) != std::string::npos) return std::string(d.domain);
  return std::nullopt;
}

// ---------------------------------------------------------------------------

namespace {

// Clamps to LONG_MAX; a plain cast of a larger value could come out negative and turn a long limit
// into a nonsensical one.
long as_long(uint64_t v) { return v > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(v); }

}  // namespace

FetchOptions fetch_settings_from_environment(FetchOptions options) {
  if (auto v = positive_setting("VQ9_FETCH_STALL_SECONDS")) options.stall_seconds = as_long(*v);
  if (auto v = positive_setting("VQ9_FETCH_MIN_RATE")) options.min_bytes_per_second = as_long(*v);
  if (auto v = positive_setting("VQ9_FETCH_MAX_BUFFER")) options.max_buffer = *v;
  if (auto v = positive_setting("VQ9_FETCH_MAX_STREAM")) options.max_stream = *v;
  if (auto v = positive_setting("VQ9_FETCH_DEADLINE_SECONDS")) options.deadline_seconds = as_long(*v);
  return options;
}

namespace {

// A response body read through a cap: past `max` bytes a read fails with a
// URLError that names the setting, so that an endless body cannot run until
// the disk is full.
class CappedBody : public std::streambuf {
 public:
  // An istream swallows exceptions from its buffer and only sets badbit. With badbit in the
  // exception mask it rethrows the original one, so passing the limit reaches the caller as a
  // TransferError instead of looking like a normal end of the data.
  CappedBody(std::istream& in, uint64_t max) : in_(in), max_(max) { stream_.exceptions(std::ios::badbit); }
  std::istream& stream() { return stream_; }

 protected:
  int_type underflow() override {
    in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    // The last read is usually short and sets the fail state, yet its bytes are valid. gcount
    // decides, so the short block is delivered and only the next, empty read reports the end.
    const auto got = static_cast<size_t>(in_.gcount());
    if (got == 0) return traits_type::eof();
    // seen_ never exceeds max_, so the subtraction cannot wrap, whereas adding got to seen_ could
    // overflow with a huge limit. With a limit of 100,000 and 65,536 seen, 34,464 more bytes pass
    // and 34,465 fail.
    if (got > max_ - seen_)
      throw TransferError("URLError", "the response body passed " + with_thousands(static_cast<int64_t>(max_)) +
                                          " bytes, the streamed download's limit (VQ9_FETCH_MAX_STREAM)");
    seen_ += got;
    setg(buf_.data(), buf_.data(), buf_.data() + got);
    // to_int_type keeps a byte of 0xFF distinct from eof, which a plain char conversion could
    // confuse.
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  std::istream& in_;
  uint64_t max_;
  uint64_t seen_ = 0;
  std::array<char, 65536> buf_{};
  std::istream stream_{this};
};

}  // namespace

int cli_fetch(const std::string& url, const std::string& output, const FetchOptions& options, Sink& sink) {
  const std::string shown = redact_url(url);
  HttpOptions http;
  http.connect_seconds = options.timeout_seconds;
  http.stall_seconds = options.stall_seconds;
  http.min_bytes_per_second = options.min_bytes_per_second;
  http.total_seconds = options.deadline_seconds;
  std::unique_ptr<HttpResponse> response;
  try {
    response = std::make_unique<HttpResponse>(url, http);
  } catch (const TransferError& e) {
    sink.note("error: could not open " + shown + " (" + e.kind() + ": " + e.what() + ")");
    return exit_status(e.code());
  }
  const std::string label = fetch_label(url);

  std::optional<std::string> domain;
  // In auto mode domain may stay empty; that rules out streaming and leaves the choice to
  // auto_select after the download.
  if (options.domain == "auto")
    domain = infer_fetch_domain(url, response->content_type());
  else
    domain = options.domain;
  // A suffix that implies a delimiter gives it to the codec it named unless
  // the delimiter was given; ".tsv" implies none: a tab must be asked for.
  std::string implied = ",";
  // The suffix's delimiter applies only when the codec was inferred too. With a codec named in the
  // options, the comma stays unless a delimiter was given.
  if (SuffixMatch m = match_suffix(url);
      options.domain == "auto" && m.codec && domain == m.codec->domain && !m.suffix->delimiter.empty())
    implied = m.suffix->delimiter;
  std::string delimiter = options.delimiter.value_or(implied);

  if (domain && is_streamable(*domain) && !options.force_buffer) {
    sink.line("[fetch] streaming " + shown);
    sink.line("        -> " + output + "   (codec=" + *domain + "; raw plaintext never stored)");
    sink.flush();
    StreamOptions so;
    so.preset = options.preset;
    so.chunk_lines = options.chunk_lines;
    so.delimiter = delimiter;
    so.quote_aware = false;
    so.backend = options.backend;
    so.label = label;
    // body keeps a reference to the response's stream, so the response may be released only after
    // compress_stream has returned.
    CappedBody body(response->body(), options.max_stream);
    compress_stream(*domain, label, output, so, sink, &body.stream());
    response.reset();
    return exit_status(ErrorCode::kOk);
  }

  sink.line("[fetch] codec '" + domain.value_or("auto") +
            "' is not line-streamable; downloading to a temp file, compressing, then deleting it (raw plaintext is "
            "on disk only transiently).");
  sink.flush();
  BufferFile buffer(output);
  uint64_t counter = 0;
  {
    std::istream& body = response->body();
    std::string piece(FETCH_PIECE, '\0');
    for (;;) {
      body.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      auto got = static_cast<size_t>(body.gcount());
      if (got == 0) break;
      // The cap ends an endless body before it fills the disk.
      if (got > options.max_buffer - counter)
        throw TransferError("URLError", "the response body passed " +
                                            with_thousands(static_cast<int64_t>(options.max_buffer)) +
                                            " bytes, the buffered download's limit (VQ9_FETCH_MAX_BUFFER)");
      buffer.write(BytesView(piece.data(), got));
      counter += got;
    }
  }
  // Closed before the file is read back by name, so that the encoder sees the complete download.
  // Releasing the response next avoids holding the connection during compression.
  buffer.close();
  response.reset();
  sink.line("[fetch] downloaded " + with_thousands(static_cast<int64_t>(counter)) + " bytes; compressing\u2026");
  sink.flush();
  if (!domain) {
    AutoChoice choice = auto_select(buffer.path(), "size");
    domain = choice.domain;
    // A non-empty delimiter from the content-based choice replaces the value worked out earlier;
    // otherwise that value stays.
    if (choice.delimiter && !choice.delimiter->empty()) delimiter = *choice.delimiter;
    sink.line("[auto] selected codec: " + *domain);
    sink.flush();
  }
  CompressOptions co;
  co.preset = options.preset;
  co.delimiter = delimiter;
  co.quote_aware = false;
  co.backend = options.backend;
  compress(*domain, buffer.path(), output, co, sink);
  return exit_status(ErrorCode::kOk);
}

}  // namespace vq9
