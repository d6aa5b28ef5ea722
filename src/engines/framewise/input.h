// Frame sequences from input files: the luma planes of a YUV4MPEG2 (Y4M)
// video, or a three-dimensional ".npy" array (frames x H x W).
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <vector>

#include "engines/framewise/predict.h"

namespace framewise {

// Bounds on what an input may make us hold (8 bytes per sample in memory).
struct InputLimits {
  uint64_t max_frame_samples = uint64_t{1} << 28;
  uint64_t max_total_samples = uint64_t{1} << 30;
};

struct Y4mSequence {
  std::vector<Frame> frames;
  // Bytes of chroma (and alpha) planes skipped per frame: 0 for monochrome.
  uint64_t skipped_per_frame = 0;
};

// The luma plane of every frame of a Y4M stream. The header's W and H give
// the frame size (the last token of each letter counts) and its C tag the
// layout of the planes that follow luma: 420 variants (halves rounded up),
// 422, 411, 444, 444alpha and mono, 8 bits per sample or, with a p9 to p16
// (mono9 to mono16) suffix, 16-bit little-endian samples; no C tag means 420.
// Every frame must start with a FRAME line. A stream that ends inside a
// frame's luma plane is refused; one that ends inside the chroma of its last
// frame still yields that frame, as its luma is whole. Errors are
// std::invalid_argument with a short message.
Y4mSequence read_y4m(std::istream& in, const InputLimits& limits = {});

// A path ending with ".y4m" (exactly these lower-case letters) is read by
// read_y4m; any other as a ".npy" file holding exactly three dimensions, else
// "expect .y4m or a 3-D .npy (frames x H x W)". Unreadable files are a
// vq9::FileError. `note` receives a remark for the caller's report (empty
// unless chroma planes were dropped).
std::vector<Frame> load_frames(const std::string& path, std::string* note = nullptr, const InputLimits& limits = {});

}  // namespace framewise
