// The media-container engine: packs frames (as lossless PNG) or opaque packets
// (verbatim) into one verified container with a fixed-size index, answers
// time, similarity, scene-cut and motion queries from the index alone, reads
// one frame by its byte range, derives clips and redacted copies, and exports
// frames as an animated GIF. The format is described in container.h.
//
// Every writer validates first and writes through a temporary file beside
// the target, renamed over it only when complete: a failure leaves the target
// as it was, and a target that names the source replaces it safely.
//
// Errors: VQ9Error (an invalid-value error) for damaged or foreign containers
// and for frames that fail their digest ("frame <i> integrity check failed");
// std::out_of_range for frame indices outside the container; other
// std::invalid_argument for bad arguments; vq9::FileError for file errors.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "engines/reelhouse/container.h"
#include "engines/reelhouse/image.h"

namespace reelhouse {

// ---- builders ----

struct BuildResult {
  std::string path;
  uint64_t frames = 0;
  uint64_t bytes = 0;  // size of the written file
  uint64_t payload_start = 0;
};

// Each frame becomes a PNG payload with its feature; frame i gets the time
// i / fps (binary64 division, stored as binary32). fps = 0 with frames is
// refused (the times would divide by zero).
BuildResult build(const std::vector<Frame>& frames, const std::string& out_path, double fps = 30.0);

// Packets stored verbatim. feats: absent gives 64 zeros per packet; otherwise
// one entry per packet, its values rounded to binary16, padded with zeros or
// cut to 64. shapes: empty gives (0, 0, 1); otherwise one (H, W, C) triple of
// numbers per packet, truncated toward zero.
BuildResult build_payloads(const std::vector<Bytes>& payloads, const std::string& out_path,
                           const std::optional<std::vector<std::vector<double>>>& feats = std::nullopt,
                           const std::vector<std::vector<double>>& shapes = {}, double fps = 30.0);

// ---- access ----

struct GetResult {
  Frame frame;
  std::string sha;  // 64 lower-case hexadecimal digits
};

// Reads only frame i's payload, checks its digest, writes the payload to
// out_file when that is not empty, then decodes it.
GetResult get(const std::string& path, int64_t i, const std::string& out_file = "");

struct VerifyResult {
  bool ok = true;
  std::optional<uint64_t> bad;  // first frame whose payload fails its digest
};
VerifyResult verify(const std::string& path);
VerifyResult verify(Source& src);

// {"frames", "fps", "duration_s", "resolution", "bytes"} in that order.
nlohmann::ordered_json info(const std::string& path);
nlohmann::ordered_json info(const Index& index, uint64_t file_bytes);

// Decodes the chosen frames (each checked against its digest) and writes
// them as one animated GIF, each shown trunc(1000 / fps) ms, looping. An
// empty list writes nothing. fps must be positive.
std::string export_gif(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_gif,
                       double fps = 10);

// ---- index-only queries ----

using Ranked = std::vector<std::pair<uint64_t, double>>;

// L2 distance of two feature vectors, in binary32.
float feature_distance(std::span<const float> a, std::span<const float> b);

std::vector<uint64_t> query_time(const Index& index, double t0, double t1);
// Frames ranked by distance to frame ref_i (a negative index counts from the
// end); the reference itself is left out. k must not be negative.
Ranked query_similar(const Index& index, int64_t ref_i, int64_t k = 5);
// Frames i >= 1 whose change from frame i - 1 scores above z standard
// deviations over the container's change series.
std::vector<uint64_t> change_points(const Index& index, double z);
Ranked search_by_image(const Index& index, const Frame& query_img, int64_t k = 5);

std::vector<uint64_t> query_time(const std::string& path, double t0, double t1);
Ranked query_similar(const std::string& path, int64_t ref_i, int64_t k = 5);
std::vector<uint64_t> scene_cuts(const std::string& path, double z = 2.5);
std::vector<uint64_t> query_motion(const std::string& path, double z = 1.0);
Ranked search_by_image(const std::string& path, const Frame& query_img, int64_t k = 5);

// ---- derived containers ----

struct ClipResult {
  std::string path;
  uint64_t frames = 0;
  uint64_t bytes = 0;
};
struct RedactResult {
  std::string path;
  uint64_t frames = 0;
  uint64_t redacted = 0;
};

// The chosen frames (in the given order, repeats allowed, negative indices
// from the end) copied into a new container, times re-based to k / fps. Each
// copied payload is checked against its digest first.
ClipResult clip(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_path);
// A copy in which the chosen frames are black PNG frames of their shape with
// zero features; indices naming no frame are ignored. Copied payloads are
// checked against their digests first.
RedactResult redact(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_path);

// ---- frame sources ----

// "*.y4m" (any case): the luma planes, at most max_frames, every frame (the
// step does not apply). Any other file: decoded by the ffmpeg program, frames
// whose position is a multiple of `every` (a negative step keeps the same
// frames as its magnitude, 0 is refused), grey or RGB, at most max_frames
// (at least the first frame is returned).
std::vector<Frame> frames_from_video(const std::string& path, int64_t max_frames = 120, int64_t every = 1);
std::vector<Frame> read_y4m(std::istream& in, int64_t max_frames);

// ---- command line ----

// The media command line: the tokens after `vq9 media` (or after the program
// name). Prints one result line on `out` and returns 0; usage mistakes print
// on `err` and return 2; a failed verification returns 2. Errors of the
// operations are not caught.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace reelhouse
