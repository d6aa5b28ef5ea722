// Frame input: Y4M luma planes under every plane layout (chroma skipped by
// the colour-space tag, odd sizes rounded up), truncation and malformed
// headers; ".npy" arrays of every numeric element type, byte and memory
// order, and the refusals that keep every value exact. The .npy writer is
// read back by the reader.
#include "engines/framewise/input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "engines/framewise/npy.h"

namespace framewise {
namespace {

// A Y4M stream of `n` frames: luma sample (k, i, j) = k*31 + i*7 + j (mod
// 256), followed by `chroma` filler bytes of 0xEE.
std::string y4m(const std::string& header, size_t n, size_t h, size_t w, size_t chroma, size_t bytes_per_sample = 1) {
  std::string s = header + "\n";
  for (size_t k = 0; k < n; ++k) {
    s += "FRAME\n";
    for (size_t i = 0; i < h; ++i)
      for (size_t j = 0; j < w; ++j) {
        const size_t v = (k * 31 + i * 7 + j) % 256;
        s.push_back(static_cast<char>(v));
        if (bytes_per_sample == 2) s.push_back(static_cast<char>(k + 1));
      }
    s.append(chroma, '\xEE');
  }
  return s;
}

Y4mSequence read(const std::string& s) {
  std::istringstream in(s);
  return read_y4m(in);
}

void expect_frames(const Y4mSequence& seq, size_t n, size_t h, size_t w, bool wide = false) {
  ASSERT_EQ(seq.frames.size(), n);
  for (size_t k = 0; k < n; ++k) {
    ASSERT_EQ(seq.frames[k].rows, h);
    ASSERT_EQ(seq.frames[k].cols, w);
    for (size_t i = 0; i < h; ++i)
      for (size_t j = 0; j < w; ++j) {
        int64_t v = static_cast<int64_t>((k * 31 + i * 7 + j) % 256);
        if (wide) v += static_cast<int64_t>((k + 1) << 8);
        ASSERT_EQ(seq.frames[k].at(i, j), v) << k << " " << i << " " << j;
      }
  }
}

TEST(FramewiseY4m, PlaneLayouts) {
  struct Case {
    std::string tag;
    size_t w, h, chroma;
    bool wide;
  };
  const Case cases[] = {
      {"", 352, 288, 50688, false},  // no tag: 4:2:0
      {" C420jpeg", 6, 4, 12, false}, {" C420mpeg2 XYSCSS=420MPEG2", 6, 4, 12, false},
      {" C420", 5, 3, 12, false},  // halves rounded up: 3 x 2 per plane
      {" C422", 5, 3, 18, false},     {" C411", 9, 2, 12, false},
      {" C444", 5, 3, 30, false},     {" C444alpha", 4, 2, 24, false},
      {" Cmono", 5, 3, 0, false},     {" Cmono16", 5, 3, 0, true},
      {" C420p10", 5, 3, 24, true},   {" C444p12", 2, 2, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string header =
        "YUV4MPEG2 W" + std::to_string(c.w) + " H" + std::to_string(c.h) + " F30:1 Ip A1:1" + c.tag;
    Y4mSequence seq = read(y4m(header, 3, c.h, c.w, c.chroma, c.wide ? 2 : 1));
    expect_frames(seq, 3, c.h, c.w, c.wide);
    EXPECT_EQ(seq.skipped_per_frame, c.chroma);
  }
}

TEST(FramewiseY4m, HeaderAndFrameRules) {
  // The last W counts; frame lines may carry parameters.
  expect_frames(read(y4m("YUV4MPEG2 W9 H2 W4 Cmono", 2, 2, 4, 0)), 2, 2, 4);
  std::string params = "YUV4MPEG2 W2 H1 Cmono\nFRAME Ixyz\n\x01\x02";
  EXPECT_EQ(read(params).frames.size(), 1u);
  // A header alone gives no frames.
  EXPECT_TRUE(read("YUV4MPEG2 W4 H4\n").frames.empty());
  // The end inside the third frame's chroma keeps it; inside its luma refuses.
  std::string three = y4m("YUV4MPEG2 W4 H2", 3, 2, 4, 4);
  expect_frames(read(three.substr(0, three.size() - 2)), 3, 2, 4);
  EXPECT_THROW(read(three.substr(0, three.size() - 6)), std::invalid_argument);

  const std::string refused[] = {
      "",                                            // no header line
      "YUV4MPEG2 W4 H4",                             // header without its newline
      "YUV4MPEG2 w4 h4\n",                           // lower-case tokens are not sizes
      "YUV4MPEG2 W4\n",                              // no H
      "YUV4MPEG2 W H4\n",                            // lone W
      "YUV4MPEG2 W4x H4\n",                          // not a number
      "YUV4MPEG2 W0 H4\n",                           // empty frames
      "YUV4MPEG2 W-4 H4\n",                          //
      "YUV4MPEG2 W100000 H100000\n",                 // beyond the frame limit
      "YUV4MPEG2 W4 H4 C420p7\n",                    // depths 8 to 16 only
      "YUV4MPEG2 W4 H4 Cxyz\n",                      //
      "YUV4MPEG3 W4 H4\n",                           // not Y4M
      "YUV4MPEG2 W2 H1 Cmono\nFRAMES\n\x01\x02",     // not a frame line
      "YUV4MPEG2 W2 H1 Cmono\nframe\n\x01\x02",      //
      "YUV4MPEG2 W2 H1 Cmono\nFRAME\n\x01\x02\x03",  // stray byte after the last frame
      "YUV4MPEG2 W2 H1 Cmono\nFRA",                  // cut inside a frame line
  };
  for (const std::string& s : refused) EXPECT_THROW(read(s), std::invalid_argument) << s;
}

// A .npy file of version 1.0 with the given header fields and raw data.
Bytes npy(const std::string& descr, const std::string& shape, const Bytes& data, bool fortran = false) {
  std::string header =
      "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") + ", 'shape': " + shape + ", }";
  header += "\n";
  Bytes out("\x93NUMPY\x01\x00", 8);
  out.push_back(static_cast<char>(header.size() & 0xFF));
  out.push_back(static_cast<char>(header.size() >> 8));
  return out + header + data;
}

template <typename T>
Bytes raw(std::vector<T> vals, bool big_endian = false) {
  Bytes out;
  for (T v : vals) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    if (big_endian) std::reverse(b, b + sizeof(T));
    out.append(b, sizeof(T));
  }
  return out;
}

TEST(FramewiseNpy, ElementTypesAndOrders) {
  struct Case {
    const char* name;
    Bytes file;
    std::vector<uint64_t> shape;
    std::vector<int64_t> values;
  };
  const Case cases[] = {
      {"u2", npy("<u2", "(2, 1, 3)", raw<uint16_t>({1, 2, 3, 60000, 5, 6})), {2, 1, 3}, {1, 2, 3, 60000, 5, 6}},
      {"big-endian i4", npy(">i4", "(1, 1, 2)", raw<int32_t>({-7, 1 << 20}, true)), {1, 1, 2}, {-7, 1 << 20}},
      {"i1", npy("|i1", "(1, 1, 2)", raw<int8_t>({-128, 127})), {1, 1, 2}, {-128, 127}},
      {"bool", npy("|b1", "(1, 1, 2)", Bytes("\x00\x01", 2)), {1, 1, 2}, {0, 1}},
      {"u8 below 2^63",
       npy("<u8", "(1, 1, 1)", raw<uint64_t>({(uint64_t{1} << 63) - 1})),
       {1, 1, 1},
       {std::numeric_limits<int64_t>::max()}},
      {"whole floats", npy("<f8", "(1, 1, 3)", raw<double>({2.0, -3.0, 1e15})), {1, 1, 3}, {2, -3, 1000000000000000}},
      {"f4 and f2", npy("<f4", "(1, 1, 1)", raw<float>({-16.0f})), {1, 1, 1}, {-16}},
      {"half", npy("<f2", "(1, 1, 2)", Bytes("\x00\x3c\x00\xc4", 4)), {1, 1, 2}, {1, -4}},
      // Column-major (2, 2, 3): element (f, i, j) at f + 2*(i + 2*j).
      {"fortran",
       npy("<i2", "(2, 2, 3)", raw<int16_t>({0, 100, 10, 110, 1, 101, 11, 111, 2, 102, 12, 112}), true),
       {2, 2, 3},
       {0, 1, 2, 10, 11, 12, 100, 101, 102, 110, 111, 112}},
      {"2-D", npy("<i8", "(2, 2)", raw<int64_t>({1, 2, 3, 4})), {2, 2}, {1, 2, 3, 4}},
      {"zero extent", npy("<i8", "(0, 4, 6)", Bytes()), {0, 4, 6}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NpyArray a = read_npy(c.file, 1000);
    EXPECT_EQ(a.shape, c.shape);
    EXPECT_EQ(a.values, c.values);
  }
}

TEST(FramewiseNpy, Refusals) {
  const Bytes refused[] = {
      npy("<f8", "(1, 1, 1)", raw<double>({2.7})),  // would lose the fraction
      npy("<f8", "(1, 1, 1)", raw<double>({std::numeric_limits<double>::quiet_NaN()})),
      npy("<f8", "(1, 1, 1)", raw<double>({9.3e18})),               // beyond int64
      npy("<u8", "(1, 1, 1)", raw<uint64_t>({uint64_t{1} << 63})),  // would wrap negative
      npy("|O", "(1, 1, 1)", Bytes(8, '\0')),                       // objects
      npy("<c16", "(1, 1, 1)", Bytes(16, '\0')),                    //
      npy("<i8", "(2, 2, 2)", Bytes(63, '\0')),                     // data shorter than the shape
      npy("<i8", "(100000, 100000, 100000)", Bytes(8, '\0')),       // beyond the limit, no allocation
      npy("<i8", "(1, 1, 1", Bytes(8, '\0')),                       // broken literal
      npy("<i8", "__import__('os')", Bytes(8, '\0')),               //
      Bytes("\x93NUMPY\x01\x00\xff\xff{", 11),                      // header longer than the file
      Bytes("PK\x03\x04 not numpy"),
  };
  for (const Bytes& f : refused) EXPECT_THROW(read_npy(f, 1000), std::invalid_argument);
}

TEST(FramewiseNpy, WriterReadsBack) {
  struct Case {
    std::vector<int64_t> values;
    NpyInt type;
  };
  const Case cases[] = {
      {{0, 255, 7}, NpyInt::U8},
      {{-1, 127}, NpyInt::I8},
      {{300, 0}, NpyInt::U16},
      {{-300, 5}, NpyInt::I16},
      {{70000, 1}, NpyInt::U32},
      {{-70000, 1}, NpyInt::I32},
      {{int64_t{1} << 40, 0}, NpyInt::I64},
      {{std::numeric_limits<int64_t>::min(), 0}, NpyInt::I64},
  };
  for (const Case& c : cases) {
    std::vector<std::span<const int64_t>> chunks = {c.values};
    EXPECT_EQ(smallest_int_type(chunks), c.type);
    Bytes file = write_npy({1, 1, c.values.size()}, chunks, c.type);
    EXPECT_EQ((file.find('\n') + 1) % 64, 0u);
    EXPECT_EQ(read_npy(file, 100).values, c.values);
  }
}

TEST(FramewiseInput, LoadChoosesByFileName) {
  vq9::TempDir dir;
  const std::string base = (dir.path() / "clip").string();
  const std::string mono = y4m("YUV4MPEG2 W4 H2 Cmono", 2, 2, 4, 0);
  vq9::write_file_atomic(base + ".y4m", mono);
  vq9::write_file_atomic(base + ".Y4M", mono);
  std::string note = "x";
  EXPECT_EQ(load_frames(base + ".y4m", &note).size(), 2u);
  EXPECT_EQ(note, "");
  vq9::write_file_atomic(base + "c.y4m", y4m("YUV4MPEG2 W4 H2", 1, 2, 4, 4));
  EXPECT_EQ(load_frames(base + "c.y4m", &note).size(), 1u);
  EXPECT_EQ(note, "luma only; chroma planes not stored");
  // Upper-case ending: read as .npy and refused by its reader.
  EXPECT_THROW(load_frames(base + ".Y4M"), std::invalid_argument);
  vq9::write_file_atomic(base + ".npy", npy("<u2", "(10, 4, 6)", Bytes(480, '\x01')));
  std::vector<Frame> frames = load_frames(base + ".npy");
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_EQ(frames[9].rows, 4u);
  EXPECT_EQ(frames[9].cols, 6u);
  EXPECT_EQ(frames[9].at(3, 5), 257);
  for (const char* shape : {"(4, 6)", "(1, 10, 4, 6)"}) {
    vq9::write_file_atomic(base + "2.npy", npy("<u1", shape, Bytes(240, '\0')));
    try {
      load_frames(base + "2.npy");
      ADD_FAILURE() << shape;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "expect .y4m or a 3-D .npy (frames x H x W)");
    }
  }
  EXPECT_THROW(load_frames(base + "missing.y4m"), vq9::FileError);
  EXPECT_THROW(load_frames(base + "missing.npy"), vq9::FileError);
}

}  // namespace
}  // namespace framewise
