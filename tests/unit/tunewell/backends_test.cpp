// Back-end codecs and the zigzag varint stream: exact bytes, extremes, the
// reader's refusals, and every codec's round trip and damage handling.
#include "engines/tunewell/backends.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <stdexcept>

#include "common/errors.h"
#include "test_util.h"

namespace {

using namespace tunewell;
using tunewell_test::hex;
using tunewell_test::kMax;
using tunewell_test::kMin;

TEST(TunewellVarint, ExactBytesBothWays) {
  struct Case {
    std::vector<int64_t> values;
    std::string bytes;
  };
  const Case cases[] = {
      {{}, ""},
      {{0, -1, 1, 63, -64, 64, -65, 300}, "00 01 02 7E 7F 80 01 81 01 D8 04"},
      {{kMax}, "FE FF FF FF FF FF FF FF FF 01"},
      {{kMin}, "FF FF FF FF FF FF FF FF FF 01"},
      {{int64_t{1} << 62}, "80 80 80 80 80 80 80 80 80 01"},
      {{-(int64_t{1} << 62) - 1}, "81 80 80 80 80 80 80 80 80 01"},
  };
  for (const Case& c : cases) {
    const Bytes want = hex(c.bytes);
    EXPECT_EQ(varint(c.values), want) << c.bytes;
    const Unvarint back = unvarint(want, c.values.size());
    EXPECT_EQ(back.values, c.values) << c.bytes;
    EXPECT_EQ(back.consumed, want.size());
  }
}

TEST(TunewellVarint, ReaderForms) {
  // Longer forms than needed read as their value.
  Unvarint r = unvarint(hex("80 80 00"), 1);
  EXPECT_EQ(r.values, std::vector<int64_t>{0});
  EXPECT_EQ(r.consumed, 3u);
  // Bytes after the n-th value are not read.
  r = unvarint(hex("02 04 06 08"), 2);
  EXPECT_EQ(r.values, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(r.consumed, 2u);
  r = unvarint("anything", 0);
  EXPECT_TRUE(r.values.empty());
  EXPECT_EQ(r.consumed, 0u);
  // Zero groups beyond 64 bits are allowed; non-zero ones are not.
  EXPECT_EQ(unvarint(hex("FF FF FF FF FF FF FF FF FF 81 80 00"), 1).values, std::vector<int64_t>{kMin});
}

TEST(TunewellVarint, ReaderRefusals) {
  for (const char* bytes : {"80", "", "FF FF FF FF FF FF FF FF FF 02", "80 80 80 80 80 80 80 80 80 80 01", "02 80"}) {
    const Bytes b = hex(bytes);
    const uint64_t n = std::string(bytes) == "02 80" ? 2 : 1;
    EXPECT_THROW(unvarint(b, n), vq9::VQ9Error) << bytes;
  }
  // A count beyond the buffer is refused before anything is allocated.
  EXPECT_THROW(unvarint(hex("00"), uint64_t{1} << 60), vq9::VQ9Error);
}

TEST(TunewellZigzag, WholeRange) {
  for (int64_t x : {int64_t{0}, int64_t{-1}, int64_t{1}, kMax, kMin, int64_t{-123456789}}) EXPECT_EQ(unzig(zig(x)), x);
  EXPECT_EQ(zig(kMax), ~uint64_t{0} - 1);
  EXPECT_EQ(zig(kMin), ~uint64_t{0});
}

TEST(TunewellCodecs, TableAndOrder) {
  EXPECT_EQ(AVAIL(), (std::vector<int>{0, 2, 3, 1, 4}));
  const char* names[] = {"xz", "zstd", "bz2", "zlib", "brotli"};
  for (int id = 0; id < 5; ++id) EXPECT_STREQ(CODECS(id).name, names[id]);
  EXPECT_THROW(CODECS(5), std::out_of_range);
  EXPECT_THROW(CODECS(-1), std::out_of_range);
}

TEST(TunewellCodecs, RoundTripsAndRefusals) {
  Bytes text;
  for (int i = 0; i < 5000; ++i) text += std::to_string(i * 7 % 1000) + ",";
  EXPECT_EQ(CODECS(kXz).compress(""), Bytes(1, '\0'));  // the end marker alone
  for (int id : AVAIL()) {
    const Codec& c = CODECS(id);
    for (const Bytes& data : {Bytes(), Bytes("x"), text}) {
      const Bytes packed = c.compress(data);
      ASSERT_FALSE(packed.empty()) << c.name;
      EXPECT_EQ(c.decompress(packed, data.size()), data) << c.name;
    }
    const Bytes packed = c.compress(text);
    // Cut short, followed by other bytes, foreign, or larger than allowed.
    EXPECT_THROW(c.decompress(packed.substr(0, packed.size() - 1), text.size()), vq9::VQ9Error) << c.name;
    EXPECT_THROW(c.decompress(packed + "junk", text.size()), vq9::VQ9Error) << c.name;
    EXPECT_THROW(c.decompress("not a stream at all", text.size()), vq9::VQ9Error) << c.name;
    EXPECT_THROW(c.decompress(packed, text.size() - 1), vq9::VQ9Error) << c.name;
  }
}

// Raw LZMA2 with the full 64 MiB dictionary of preset 9e, as any reader of
// the format may write and read it.
Bytes full_dictionary_xz(BytesView data, bool compress) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 9 | LZMA_PRESET_EXTREME);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes out(compress ? data.size() + 1024 : 1 << 20, '\0');
  size_t in_pos = 0, out_pos = 0;
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  const lzma_ret r = compress
                         ? lzma_raw_buffer_encode(filters, nullptr, in, data.size(), o, &out_pos, out.size())
                         : lzma_raw_buffer_decode(filters, nullptr, in, &in_pos, data.size(), o, &out_pos, out.size());
  EXPECT_TRUE(r == LZMA_OK || (!compress && r == LZMA_STREAM_END));
  out.resize(out_pos);
  return out;
}

TEST(TunewellCodecs, XzStreamsMatchTheFullDictionary) {
  // The coder sizes its dictionary to the data; its streams are those of the
  // 64 MiB dictionary and read both ways.
  Bytes data;
  for (int64_t i = 0; i < 200000; ++i) data += static_cast<char>((i * i / 7 + (i % 13 == 0 ? i : 0)) % 251);
  for (size_t len : {size_t{0}, size_t{10}, size_t{5000}, data.size()}) {
    const BytesView part = BytesView(data).substr(0, len);
    const Bytes ours = CODECS(kXz).compress(part);
    EXPECT_EQ(ours, full_dictionary_xz(part, true)) << len;
    EXPECT_EQ(full_dictionary_xz(ours, false), part) << len;
    EXPECT_EQ(CODECS(kXz).decompress(full_dictionary_xz(part, true), len), part) << len;
  }
}

}  // namespace
