// The container: lossless round trips on edge columns with the never-worse
// guarantee, the bounded mode's steps and its honoured bound, the bake-off's
// tie rule, the certificate, and damaged containers refused with the
// container's messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "common/sha256.h"
#include "engines/tunewell/tunewell.h"
#include "test_util.h"

namespace {

using namespace tunewell;
using tunewell_test::kMax;
using tunewell_test::kMin;

size_t baseline(const Column& stored) {
  const Bytes raw = varint(stored);
  size_t best = SIZE_MAX;
  for (int c : AVAIL()) best = std::min(best, CODECS(c).compress(raw).size());
  return best;
}

std::string message_of(BytesView blob) {
  try {
    decompress_column(blob);
  } catch (const vq9::VQ9Error& e) {
    return e.what();
  }
  return "";
}

TEST(TunewellColumn, LosslessEdgeColumns) {
  Column alternating, ramp;
  for (int i = 0; i < 40; ++i) alternating.push_back(i % 2 ? kMax : kMin);
  for (int i = 0; i < 300; ++i) ramp.push_back(1'000'000'000'000LL + 17 * i);
  const std::vector<Column> columns = {
      {},
      {0},
      {kMin},
      {kMax},
      {kMin, kMax},
      Column(100, -7),
      alternating,
      ramp,
      tunewell_test::signal_column(500, 9),
      tunewell_test::random_column(200, kMin, kMax, 5),
  };
  for (const Column& x : columns) {
    const Bytes blob = compress_column(x);
    const Decoded d = decompress_column(blob);
    EXPECT_EQ(d.values, x);
    EXPECT_EQ(d.meta.mode, "lossless");
    EXPECT_EQ(d.meta.max_abs_error, 0);
    EXPECT_LE(blob.size(), 64 + baseline(x)) << "n=" << x.size();
  }
  // An empty column is identity; its trailer is the digest of nothing.
  const Bytes empty = compress_column(Column{});
  EXPECT_EQ(empty.substr(empty.size() - 32), vq9::sha256(""));
  EXPECT_EQ(decompress_column(empty).meta.method, "identity");
  // A smooth ramp goes to a difference method.
  EXPECT_NE(decompress_column(compress_column(ramp)).meta.method, "identity");
}

TEST(TunewellColumn, BoundedSteps) {
  struct Case {
    Column x;
    double frac;
    int64_t step;
    Column restored;
  };
  const Case cases[] = {
      {{0, 100}, 0.05, 10, {0, 100}},
      {{7, 7, 7}, 3.0, 6, {6, 6, 6}},
      {{7, 7, 7}, 0.4, 1, {7, 7, 7}},
      {{0, 15, 25, -15, 14, 100}, 0.05, 11, {0, 11, 22, -11, 11, 99}},
      {{-25, -75, 25}, 0.25, 50, {0, -100, 0}},
      {{0, 15, 25, -15, 14, 85}, 0.05, 10, {0, 20, 20, -20, 10, 80}},  // ties go to the even multiple
      {{0, 1000}, 1e-9, 1, {0, 1000}},
  };
  for (const Case& c : cases) {
    const Quantised q = quantise(c.x, c.frac);
    EXPECT_EQ(q.step, c.step);
    EXPECT_EQ(q.restored, c.restored);
    const Decoded d = decompress_column(compress_column(c.x, c.frac));
    EXPECT_EQ(d.values, c.restored);
    EXPECT_EQ(d.meta.mode, "bounded");
    EXPECT_EQ(d.meta.max_abs_error, c.step / 2);
  }
  for (double frac : {0.0, -0.5, std::nan("")}) {
    const Decoded d = decompress_column(compress_column(Column{1, 2, 3}, frac));
    EXPECT_EQ(d.meta.mode, "lossless");
    EXPECT_EQ(d.values, (Column{1, 2, 3}));
  }
}

TEST(TunewellColumn, BoundHoldsOnEveryValueOrIsRefused) {
  // Values beyond 2^53, where binary64 division would miss the bound.
  Column big;
  for (int i = 0; i < 200; ++i) big.push_back((int64_t{1} << 60) + 1 + 977LL * i * i);
  big.push_back(kMin / 2);
  for (double frac : {1e-12, 1e-6, 0.001, 0.2}) {
    const Quantised q = quantise(big, frac);
    const Decoded d = decompress_column(compress_column(big, frac));
    ASSERT_EQ(d.values.size(), big.size());
    for (size_t i = 0; i < big.size(); ++i) {
      const __int128 err = static_cast<__int128>(big[i]) - d.values[i];
      EXPECT_LE(err < 0 ? -err : err, d.meta.max_abs_error) << i;
    }
    EXPECT_EQ(d.meta.max_abs_error, q.step / 2);
  }
  // The nearest multiple of 10 to 2^63 - 1 lies beyond the 64-bit range.
  EXPECT_THROW(quantise(Column{0, kMax}, std::ldexp(10.0, -64)), std::invalid_argument);
  EXPECT_THROW(quantise(Column{}, 0.1), std::invalid_argument);
  EXPECT_THROW(quantise(Column{0, 1}, 1e300), std::invalid_argument);
  EXPECT_THROW(quantise(Column{0, 1}, std::numeric_limits<double>::infinity()), std::invalid_argument);
}

TEST(TunewellColumn, BakeOffTieKeepsEarlierMethodAndCodec) {
  // One value: identity, delta and double_delta give the same residuals and
  // sizes, so identity stays; of equal codec outputs the earlier in AVAIL.
  const auto best = try_all(Column{9});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->method, kIdentity);
  const Bytes raw = varint(Column{9});
  size_t smallest = SIZE_MAX;
  int first = -1;
  for (int c : AVAIL()) {
    const size_t len = CODECS(c).compress(raw).size();
    if (len < smallest) smallest = len, first = c;
  }
  EXPECT_EQ(best->codec, first);
  EXPECT_EQ(best->total, smallest);
}

TEST(TunewellColumn, Certificate) {
  const Bytes blob = compress_column(Column{0, 100, 50, 30}, 0.05);
  const Certificate c = bound_certificate(blob);
  EXPECT_EQ(c.mode, "bounded");
  EXPECT_EQ(c.max_abs_error, 5);
  EXPECT_EQ(c.container_sha256, vq9::sha256_hex(blob));
  EXPECT_EQ(c.certificate_sha256, vq9::sha256_hex("bounded|5|" + c.container_sha256));
  const Bytes lossless = compress_column(Column{1, 2});
  const Certificate l = bound_certificate(lossless);
  EXPECT_EQ(l.certificate_sha256, vq9::sha256_hex("lossless|0|" + vq9::sha256_hex(lossless)));
  // Bytes after the trailer are not part of the decode, but of the digest.
  EXPECT_NE(bound_certificate(blob + "x").container_sha256, c.container_sha256);
}

TEST(TunewellColumn, DamagedContainersRefused) {
  const Column x = tunewell_test::signal_column(300, 2);
  const Bytes blob = compress_column(x, 0.01);
  const Decoded good = decompress_column(blob);

  EXPECT_EQ(message_of("VQ9X" + blob.substr(4)), "not an VQ9O container");
  EXPECT_EQ(message_of("VQ9"), "not an VQ9O container");
  EXPECT_EQ(message_of(blob.substr(0, blob.size() - 1)), "integrity check failed (VQ9O trailer mismatch)");
  Bytes flipped_trailer = blob;
  flipped_trailer.back() ^= 1;
  EXPECT_EQ(message_of(flipped_trailer), "integrity check failed (VQ9O trailer mismatch)");
  // Every cut is refused; bytes after the trailer are ignored.
  for (size_t len = 0; len < blob.size(); ++len) EXPECT_THROW(decompress_column(blob.substr(0, len)), vq9::VQ9Error);
  EXPECT_EQ(decompress_column(blob + "extra").values, good.values);
  // The version byte is not checked.
  Bytes version = blob;
  version[4] = 7;
  EXPECT_EQ(decompress_column(version).values, good.values);
  // Every other single-byte change fails or gives the same values back.
  for (size_t i = 5; i < blob.size() - 32; ++i) {
    for (unsigned char mask : {0x01, 0x80}) {
      Bytes bad = blob;
      bad[i] = static_cast<char>(bad[i] ^ mask);
      try {
        EXPECT_EQ(decompress_column(bad).values, good.values) << "byte " << i;
      } catch (const vq9::VQ9Error&) {
      }
    }
  }
  // The mode byte must agree with the step: a bounded column never reads as
  // lossless, nor a lossless one as bounded.
  Bytes mode = blob;
  mode[5] = 0;
  EXPECT_EQ(message_of(mode), "VQ9O mode byte disagrees with its step");
  Bytes lossless = compress_column(x);
  lossless[5] = 1;
  EXPECT_EQ(message_of(lossless), "VQ9O mode byte disagrees with its step");
  // A negative step, unknown ids, an absurd value count.
  Bytes negative = blob;
  negative[23] = static_cast<char>(0x80);
  EXPECT_EQ(message_of(negative), "negative VQ9O quantisation step");
  Bytes method = blob;
  method[6] = 5;
  EXPECT_EQ(message_of(method), "unknown VQ9O method id 5");
  Bytes codec = blob;
  codec[7] = 9;
  EXPECT_EQ(message_of(codec), "unknown VQ9O codec id 9");
  Bytes count = blob;
  count[15] = 0x7F;
  EXPECT_THROW(decompress_column(count), vq9::VQ9Error);
}

TEST(TunewellColumn, PackRefusesFieldsBeyondTheirWidth) {
  EXPECT_THROW(pack(256, 0, 0, "", "", 0, 0, Column{}), std::length_error);
  EXPECT_THROW(pack(0, 0, 0, "", "", kMaxValues + 1, 0, Column{}), std::length_error);
}

}  // namespace

namespace {

// Beyond 16 Mi values a container must hold a byte per 16 values it
// declares: the claim is refused before anything is decompressed.
TEST(TunewellColumn, CountsBeyondWhatTheBytesHoldAreRefused) {
  const Bytes blob = compress_column(Column{5, 6, 7, 8});
  auto counted = [&](uint64_t n) {
    Bytes b = blob;
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return b;
  };
  for (uint64_t n : {uint64_t{1} << 25, (uint64_t{1} << 24) + 1, kMaxValues}) {
    try {
      decompress_column(counted(n));
      ADD_FAILURE() << n << " values accepted";
    } catch (const vq9::VQ9Error& e) {
      EXPECT_NE(std::string(e.what()).find("VQ9O column too long for its"), std::string::npos) << e.what();
    }
  }
  // Within the floor the count is believed (and then found short).
  try {
    decompress_column(counted(uint64_t{1} << 20));
    ADD_FAILURE() << "accepted";
  } catch (const vq9::VQ9Error& e) {
    EXPECT_EQ(std::string(e.what()).find("too long"), std::string::npos) << e.what();
  }
}

}  // namespace
