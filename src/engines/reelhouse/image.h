// Image services of the media engine: frames as arrays of 8-bit samples, PNG
// encoding and decoding (libpng), the perceptual feature with its 8x8
// scaling, and animated GIF writing (giflib).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "engines/reelhouse/container.h"

namespace reelhouse {

// H rows of W pixels of C interleaved unsigned 8-bit samples, rows top to
// bottom. C = 1 is a grey (two-dimensional) frame.
struct Frame {
  uint32_t H = 0;
  uint32_t W = 0;
  uint32_t C = 1;
  std::vector<uint8_t> px;

  Frame() = default;
  Frame(uint32_t h, uint32_t w, uint32_t c, uint8_t fill = 0);
  // H * W * C, or std::invalid_argument when that product overflows.
  static size_t sample_count(uint64_t h, uint64_t w, uint64_t c);
  uint8_t& at(uint32_t y, uint32_t x, uint32_t ch = 0) { return px[(size_t{y} * W + x) * C + ch]; }
  uint8_t at(uint32_t y, uint32_t x, uint32_t ch = 0) const { return px[(size_t{y} * W + x) * C + ch]; }
  bool operator==(const Frame&) const = default;
};

// Decoded frames are refused beyond this many samples (a PNG header may
// claim up to 2^31 - 1 pixels each way).
inline constexpr uint64_t MAX_DECODED_SAMPLES = uint64_t{1} << 30;
// Beyond this many samples a PNG must hold a byte for every
// PNG_SAMPLES_PER_BYTE samples it declares: a frame of one colour deflates
// about a thousand to one, so a small file could otherwise claim gigabytes.
inline constexpr uint64_t PNG_BELIEVED_SAMPLES = uint64_t{1} << 26;
inline constexpr uint64_t PNG_SAMPLES_PER_BYTE = 64;

// One complete PNG file holding the frame: 8-bit grey (C = 1), grey+alpha
// (2), RGB (3) or RGBA (4); no optimisation pass. std::invalid_argument for
// an empty frame or another channel count.
Bytes _png_encode(const Frame& f);

// The frame of a PNG file. Palette images are expanded to RGB (RGBA with
// transparency), grey below 8 bits to 8-bit grey; 16-bit images are refused
// rather than narrowed. std::invalid_argument "cannot decode PNG frame: ..."
// for bytes libpng cannot read.
Frame _png_decode(BytesView png);

// The grey image of a frame: each sample the channel sum divided by C,
// rounded down (every channel weighs the same, a fourth channel included).
Frame to_grey(const Frame& f);

// The 8x8 scaling of a grey frame, row by row: an exact area average. Each
// output sample is the mean of the source samples weighted by the area they
// share with its cell of the 8x8 grid laid over the frame, rounded to the
// nearest integer, halves to even. Computed in integers, so every build gives
// the same result.
std::array<uint8_t, 64> scale_8x8(const Frame& grey);

// The perceptual feature: the 8x8 grey scaling minus its mean, as binary16
// values (a uniform frame gives 64 zeros). std::invalid_argument for an
// empty frame.
std::array<uint16_t, FDIM> _feat(const Frame& f);

// An animated GIF89a of the frames in order, each shown delay_cs hundredths
// of a second, looping without end (NETSCAPE2.0 loop count 0). Grey frames
// keep their levels exactly (a grey palette); colour frames with at most 256
// colours keep them exactly, others are reduced to 256 colours; alpha is
// dropped. The screen is as large as the largest frame, each frame at its
// top-left corner.
Bytes gif_encode(const std::vector<Frame>& frames, uint16_t delay_cs);

}  // namespace reelhouse
