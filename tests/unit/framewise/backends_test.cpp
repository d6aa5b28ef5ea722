// Integer coding (zigzag varints, lenient on non-minimal forms, strict on
// overflow and truncation) and the five back-ends: round trips, the empty
// stream, the output ceiling and damaged streams.
#include "engines/framewise/backends.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.h"

namespace framewise {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

Bytes hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 3) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(FramewiseVarint, KnownForms) {
  struct Case {
    std::vector<int64_t> vals;
    std::string bytes;
  };
  const Case cases[] = {
      {{0, -1, 1, 63, -64, 64, -65, 300}, "00 01 02 7E 7F 80 01 81 01 D8 04 "},
      {{kMax}, "FE FF FF FF FF FF FF FF FF 01 "},
      {{kMin}, "FF FF FF FF FF FF FF FF FF 01 "},
      {{int64_t{1} << 62}, "80 80 80 80 80 80 80 80 80 01 "},
      {{-(int64_t{1} << 62) - 1}, "81 80 80 80 80 80 80 80 80 01 "},
      {{}, ""},
  };
  for (const Case& c : cases) {
    Bytes b = varint(c.vals);
    EXPECT_EQ(b, hex(c.bytes));
    auto [back, pos] = unvarint(b, c.vals.size());
    EXPECT_EQ(back, c.vals);
    EXPECT_EQ(pos, b.size());
  }
}

TEST(FramewiseVarint, ReaderEdges) {
  // Non-minimal zero; a long run of empty groups still reads.
  auto [zero, pos] = unvarint(hex("80 80 00 "), 1);
  EXPECT_EQ(zero, std::vector<int64_t>{0});
  EXPECT_EQ(pos, 3u);
  Bytes long_zero(40, '\x80');
  long_zero.push_back('\x00');
  EXPECT_EQ(unvarint(long_zero, 1).first, std::vector<int64_t>{0});
  // Two sequences read one after the other from one buffer.
  Bytes two = varint(std::vector<int64_t>{5, -6}) + varint(std::vector<int64_t>{700});
  auto [first, mid] = unvarint(two, 2);
  EXPECT_EQ(unvarint(two, 1, mid).first, std::vector<int64_t>{700});
  // n = 0 keeps the position.
  EXPECT_EQ(unvarint(two, 0, 2).second, 2u);

  const std::pair<std::string, size_t> refused[] = {
      {"80 ", 1},                             // ends inside the value
      {"FF FF FF FF FF FF FF FF FF 02 ", 1},  // 2^64 or more
      {"80 80 80 80 80 80 80 80 80 80 01 ", 1},
      {"01 ", 2},  // fewer values than asked
      {"", 1},
  };
  for (const auto& [bytes, n] : refused) EXPECT_THROW(unvarint(hex(bytes), n), vq9::VQ9Error) << bytes;
  EXPECT_THROW(unvarint(hex("01 "), 1, 5), vq9::VQ9Error);
}

TEST(FramewiseBackends, RoundTripsAndRefusals) {
  Bytes data;
  for (int i = 0; i < 20000; ++i) data += std::to_string(i % 97) + ",";
  for (int id : available_codecs()) {
    SCOPED_TRACE(id);
    for (const Bytes& in : {Bytes(), data}) {
      Bytes c = codec_compress(id, in);
      EXPECT_FALSE(c.empty());
      EXPECT_EQ(codec_decompress(id, c, in.size()), in);
    }
    Bytes c = codec_compress(id, data);
    // One byte short of the output: refused before it is allocated whole.
    EXPECT_THROW(codec_decompress(id, c, data.size() - 1), vq9::VQ9Error);
    // Cut short, damaged in the middle, or of another format.
    EXPECT_THROW(codec_decompress(id, c.substr(0, c.size() / 2), data.size()), vq9::VQ9Error);
    Bytes damaged = c;
    for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 8; ++i) damaged[i] = static_cast<char>(~damaged[i]);
    try {
      EXPECT_NE(codec_decompress(id, damaged, data.size()), data);
    } catch (const vq9::VQ9Error&) {
    }
    EXPECT_THROW(codec_decompress(id, "not a stream at all", data.size()), vq9::VQ9Error);
  }
  EXPECT_EQ(codec_compress(CODEC_XZ, ""), Bytes(1, '\0'));
  EXPECT_EQ(available_codecs(), (std::vector<int>{0, 2, 3, 1, 4}));
  EXPECT_THROW(codec_compress(5, "x"), vq9::VQ9Error);
  EXPECT_THROW(codec_decompress(9, "x", 10), vq9::VQ9Error);
}

}  // namespace
}  // namespace framewise
