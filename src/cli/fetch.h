// URL ingest: an HTTP(S) GET straight into a verified container. Line codecs
// encode the body as it arrives (nothing but the container touches the disk);
// every other codec downloads to a private buffer file beside the output,
// compresses from there and removes it in every outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/settings.h"
#include "common/sink.h"
#include "net/http_client.h"
#include "vq9/container.h"

namespace vq9 {

inline constexpr long FETCH_TIMEOUT_SECONDS = 60;
inline constexpr size_t FETCH_PIECE = 1048576;
// The stall limit's defaults: below 1 KiB a second over a whole minute the
// download has stalled (a silent server, or one that trickles).
inline constexpr long FETCH_STALL_SECONDS = 60;
inline constexpr long FETCH_MIN_BYTES_PER_SECOND = 1024;
// The buffered download's default cap: 16 GiB, beyond what the whole-file
// encoder that reads the buffer back would hold.
inline constexpr uint64_t FETCH_MAX_BUFFER = uint64_t{16} << 30;
// The streamed body's default cap: 64 GiB of plaintext, so that an endless
// body ends before it fills the disk with its container.
inline constexpr uint64_t FETCH_MAX_STREAM = uint64_t{64} << 30;
// The whole download's default deadline: a day.
inline constexpr long FETCH_DEADLINE_SECONDS = 86400;

// The fetch command's failures to open or read a URL.
using FetchError = TransferError;

// The last segment of the URL's path, or the (redacted) URL when it is empty.
std::string fetch_label(std::string_view url);

// The codec implied by the URL path's suffix (".gz" ignored) or else by the
// Content-Type; nothing when neither says.
std::optional<std::string> infer_fetch_domain(std::string_view url, std::string_view content_type);

struct FetchOptions {
  std::string domain = "auto";  // a codec name or "auto"
  int preset = vq9::DEFAULT_PRESET;
  int64_t chunk_lines = 500000;
  std::optional<std::string> delimiter;  // nothing: ","; used exactly as typed
  int backend = B_XZ;
  bool force_buffer = false;
  long timeout_seconds = FETCH_TIMEOUT_SECONDS;
  long stall_seconds = FETCH_STALL_SECONDS;
  long min_bytes_per_second = FETCH_MIN_BYTES_PER_SECOND;
  // A buffered download longer than this ends as a read error.
  uint64_t max_buffer = FETCH_MAX_BUFFER;
  // So does a streamed body longer than this.
  uint64_t max_stream = FETCH_MAX_STREAM;
  // The whole transfer, body included, ends with a TimeoutError after this.
  long deadline_seconds = FETCH_DEADLINE_SECONDS;
};

// The stall limit, the deadline and the size caps from the environment,
// over `options`: VQ9_FETCH_STALL_SECONDS, VQ9_FETCH_MIN_RATE (bytes a
// second), VQ9_FETCH_DEADLINE_SECONDS, VQ9_FETCH_MAX_BUFFER and
// VQ9_FETCH_MAX_STREAM (bytes); a value that is not a positive whole number
// leaves the default.
FetchOptions fetch_settings_from_environment(FetchOptions options);

// Runs the fetch command, reporting on `sink`; returns 0, or 1 after
// "error: could not open ..." as a note. Pipeline errors (VQ9Error, the
// gate's Refusal) and read errors pass through.
int cli_fetch(const std::string& url, const std::string& output, const FetchOptions& options, Sink& sink);

}  // namespace vq9
