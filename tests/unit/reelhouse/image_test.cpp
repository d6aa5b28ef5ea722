#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engines/reelhouse/binary16.h"
#include "engines/reelhouse/reelhouse.h"

namespace reelhouse {
namespace {

Frame pattern(uint32_t h, uint32_t w, uint32_t c) {
  Frame f(h, w, c);
  for (size_t i = 0; i < f.px.size(); ++i) f.px[i] = static_cast<uint8_t>((i * 37 + i / 7) & 0xff);
  return f;
}

TEST(ReelhouseImage, PngRoundTripsEveryLayout) {
  for (const Frame& f : {pattern(1, 1, 1), pattern(7, 13, 1), pattern(5, 3, 2), pattern(9, 4, 3), pattern(2, 33, 4)}) {
    const Bytes png = _png_encode(f);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(_png_decode(png), f) << f.H << "x" << f.W << "x" << f.C;
  }
}

TEST(ReelhouseImage, PngDecoderRefusesDamage) {
  const Bytes png = _png_encode(pattern(16, 16, 3));
  std::vector<Bytes> bad = {"", "\x89PNG", "GIF89a", png.substr(0, 8)};
  for (size_t cut = 9; cut < png.size(); cut += 7) bad.push_back(png.substr(0, cut));
  Bytes crc = png;
  crc[30] ^= 0x40;  // inside IHDR: its CRC no longer matches
  bad.push_back(crc);
  Bytes huge = png;
  huge.replace(16, 8, std::string("\x7f\xff\xff\xff\x7f\xff\xff\xff", 8));  // claims 2^31-1 square
  bad.push_back(huge);
  for (const Bytes& b : bad) EXPECT_THROW(_png_decode(b), std::invalid_argument) << b.size() << " bytes";
}

uint32_t crc32(BytesView data) {
  uint32_t c = 0xffffffffu;
  for (char ch : data) {
    c ^= static_cast<uint8_t>(ch);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

// A PNG whose header claims `side` x `side` pixels (CRC intact), its data
// still that of a small picture.
Bytes claiming(const Bytes& png, uint32_t side) {
  Bytes out = png;
  for (int at : {16, 20})
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((side >> (24 - 8 * i)) & 0xff);
  const uint32_t crc = crc32(BytesView(out).substr(12, 17));
  for (int i = 0; i < 4; ++i) out[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xff);
  return out;
}

// Beyond 64 Mi samples a PNG must hold a byte per 64 samples it declares:
// the claim is refused before the picture's memory is taken.
TEST(ReelhouseImage, PngClaimsBeyondWhatTheBytesHoldAreRefused) {
  const Bytes png = _png_encode(pattern(16, 16, 2));
  for (uint32_t side : {8192u, 16384u, 32768u}) {
    try {
      _png_decode(claiming(png, side));
      ADD_FAILURE() << side << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "cannot decode PNG frame: image too large") << side;
    }
  }
  // Within the floor the header is believed (and its data then found short).
  try {
    _png_decode(claiming(png, 2048));
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STRNE(e.what(), "cannot decode PNG frame: image too large");
  }
}

TEST(ReelhouseImage, ScalingIsAnExactAreaAverage) {
  // 16x16 of 2x2 blocks: each cell is one block.
  Frame blocks(16, 16, 1);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) blocks.at(y, x) = static_cast<uint8_t>((y / 2) * 8 + x / 2);
  const auto s = scale_8x8(blocks);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(s[k], k);

  // 2x3 frame: cells repeat the pixel they fall in.
  Frame small(2, 3, 1);
  small.px = {10, 20, 30, 40, 50, 60};
  const auto t = scale_8x8(small);
  EXPECT_EQ(t[0], 10);
  EXPECT_EQ(t[7], 30);
  EXPECT_EQ(t[56], 40);
  // Column 2 of 8 over 3 pixels covers [6/8, 9/8) of width: 2/3 of 10 and 1/3 of 20.
  EXPECT_EQ(t[2], 13);  // 13.33
  // Halves go to even: a 16x1 frame of 0, 1, 2, ... averages pairs to
  // 0.5, 2.5, 4.5, ... which round to 0, 2, 4, ...
  Frame row(1, 16, 1);
  for (uint32_t x = 0; x < 16; ++x) row.px[x] = static_cast<uint8_t>(x);
  const auto r = scale_8x8(row);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(r[k], 2 * k);
}

TEST(ReelhouseImage, FeatureRemovesTheMean) {
  for (uint8_t v : {0, 77, 255}) {
    for (float x : [&] {
           std::vector<float> out;
           for (uint16_t h : _feat(Frame(24, 40, 3, v))) out.push_back(from_binary16(h));
           return out;
         }())
      EXPECT_EQ(x, 0.0f);
  }
  // Equal channels give the grey frame's feature; a fourth channel counts.
  const Frame grey = pattern(30, 20, 1);
  Frame rgb(30, 20, 3), rgba(30, 20, 4);
  for (size_t i = 0; i < grey.px.size(); ++i) {
    for (int c = 0; c < 3; ++c) rgb.px[i * 3 + c] = grey.px[i];
    for (int c = 0; c < 4; ++c) rgba.px[i * 4 + c] = c == 3 ? 0 : grey.px[i];
  }
  EXPECT_EQ(_feat(rgb), _feat(grey));
  EXPECT_NE(_feat(rgba), _feat(grey));
  EXPECT_EQ(to_grey(rgba).px[0], grey.px[0] * 3 / 4);
  EXPECT_THROW(_feat(Frame(0, 3, 1)), std::invalid_argument);
}

TEST(ReelhouseImage, GifHasLoopDelayAndAllFrames) {
  const std::vector<Frame> frames = {pattern(6, 8, 1), pattern(6, 8, 3), pattern(3, 4, 1)};
  const Bytes gif = gif_encode(frames, 10);
  EXPECT_EQ(gif.substr(0, 6), "GIF89a");
  EXPECT_EQ(gif[6], 8);  // screen width: the largest frame
  EXPECT_NE(gif.find("NETSCAPE2.0\x03\x01\x00\x00", 0), std::string::npos);
  // Three graphic control blocks with a delay of 10 hundredths.
  size_t count = 0;
  for (size_t p = 0; (p = gif.find("\x21\xf9\x04", p)) != std::string::npos; ++p) {
    EXPECT_EQ(gif[p + 4], 10);
    ++count;
  }
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(gif.back(), ';');
  EXPECT_THROW(gif_encode({}, 10), std::invalid_argument);
}

}  // namespace
}  // namespace reelhouse
