// The video container: a sequence of equal-sized integer frames, each coded
// by the cheapest of raw storage, the gradient predictor and block motion
// compensation from the previous frame. The residuals of all frames form one
// varint stream and the motion vectors of all inter frames another, each
// compressed by whichever back-end gives the shortest output; a SHA-256
// digest of the frames closes the container.
//
// Layout (integers unsigned little-endian):
//   0   4  magic "VQ9V"
//   4   1  version: 1, or 2 when some sample lies outside the signed 32-bit range
//   5   4  n, frames
//   9   4  H, rows of every frame
//   13  4  W, columns of every frame
//   17  1  codec id of the residual blob
//   18  1  codec id of the motion-vector blob
//   19  n  mode byte of each frame: 0 raw, 1 intra, 2 inter
//   ..  4  mlen, then mlen bytes of motion-vector blob
//   ..  4  rlen, then rlen bytes of residual blob
//   ..  32 SHA-256 of every sample in frame order, row-major: version 2 as
//          64-bit, any other version as the low 32 bits, little-endian
// An empty stream is stored as an empty blob with codec id 0.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "engines/framewise/predict.h"

namespace framewise {

using vq9::Bytes;
using vq9::BytesView;

inline constexpr char MAGIC[] = "VQ9V";
// Version 1 digests the low 32 bits of each sample. Version 2, written only
// when a sample needs more, digests all 64 so that damage in the high bits
// cannot pass the check.
inline constexpr uint8_t VERSION = 1;
inline constexpr uint8_t VERSION_WIDE = 2;
inline constexpr uint8_t M_RAW = 0, M_INTRA = 1, M_INTER = 2;
// Offset of the first mode byte.
inline constexpr size_t MODES_OFFSET = 19;

// Bounds the decoder holds untrusted headers to.
struct DecodeLimits {
  // Samples of all frames together (8 bytes each in memory).
  uint64_t max_samples = uint64_t{1} << 30;
  // Beyond this many samples a container must hold at least one byte for
  // every `samples_per_byte` samples: frames of repeated values compress
  // past a thousand to one, so a small file could otherwise make the decoder
  // take gigabytes. 16 Mi samples (128 MiB of frames) are always allowed.
  uint64_t believed_samples = uint64_t{1} << 24;
  uint64_t samples_per_byte = 16;
};

// The shortest compressed form of `stream` over available_codecs(), the
// first among equals: (codec id, bytes). An empty stream gives (0, empty).
std::pair<int, Bytes> best_codec(BytesView stream);

// The container of at least one frame, all of one shape. No frames, frames
// of unequal shapes or counts beyond the 32-bit header fields are
// std::invalid_argument.
Bytes encode_frames(const std::vector<Frame>& frames);

// The frames of a container, returned only after the digest has matched.
// Every fault of the bytes is a VQ9Error: "not an VQ9V container" for a
// foreign or short file, "integrity check failed (VQ9V trailer mismatch)"
// when the digest differs, and a short message for each field that is cut
// off or impossible.
std::vector<Frame> decode_frames(BytesView blob, const DecodeLimits& limits = {});

// The SHA-256 of the frames as the given container version computes it.
Bytes frames_digest(const std::vector<Frame>& frames, uint8_t version);

}  // namespace framewise
