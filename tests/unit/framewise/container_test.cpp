// The frame codec and its container: mode choice, stream layout, exact
// round trips, and damaged containers refused (every cut, every flipped
// byte, foreign magics, impossible headers) without a crash.
#include "engines/framewise/container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/sha256.h"
#include "engines/framewise/backends.h"

namespace framewise {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

uint32_t u32_at(const Bytes& b, size_t pos) {
  uint32_t v;
  std::memcpy(&v, b.data() + pos, 4);
  return v;
}

struct Parsed {
  uint8_t version;
  uint32_t n, h, w;
  int res_id, mv_id;
  std::string modes;
  Bytes mv_blob, res_blob;
};

Parsed parse(const Bytes& b) {
  Parsed p;
  p.version = static_cast<uint8_t>(b[4]);
  p.n = u32_at(b, 5), p.h = u32_at(b, 9), p.w = u32_at(b, 13);
  p.res_id = static_cast<uint8_t>(b[17]), p.mv_id = static_cast<uint8_t>(b[18]);
  p.modes = b.substr(19, p.n);
  size_t pos = 19 + p.n;
  uint32_t mlen = u32_at(b, pos);
  p.mv_blob = b.substr(pos + 4, mlen);
  pos += 4 + mlen;
  uint32_t rlen = u32_at(b, pos);
  p.res_blob = b.substr(pos + 4, rlen);
  EXPECT_EQ(pos + 4 + rlen + 32, b.size());
  return p;
}

Frame noise(size_t h, size_t w, uint64_t seed) {
  Frame f(h, w);
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 3;
  for (auto& v : f.data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v = static_cast<int64_t>(x % 256);
  }
  return f;
}

// A smooth picture that moves right by `shift` columns per frame.
std::vector<Frame> moving(size_t n, size_t h, size_t w, size_t shift) {
  std::vector<Frame> out;
  for (size_t k = 0; k < n; ++k) {
    Frame f(h, w);
    for (size_t i = 0; i < h; ++i)
      for (size_t j = 0; j < w; ++j) f.at(i, j) = static_cast<int64_t>(((i * 7 + (j + k * shift) * 3) / 5) % 200);
    out.push_back(f);
  }
  return out;
}

Frame filled(size_t h, size_t w, int64_t v) {
  Frame f(h, w);
  for (auto& x : f.data) x = v;
  return f;
}

TEST(FramewiseCodec, ModesStreamsAndRoundTrips) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::string modes;  // expected mode bytes; empty: not checked
    size_t mv_values;   // values in the motion-vector stream
  };
  Frame big(3, 4);
  big.data = {kMax, kMin, (int64_t{1} << 32) + 5, -1, 0, 1, kMax - 1, kMin + 1, 300, -300, 7, 7};
  const Case cases[] = {
      {"one frame", {noise(20, 20, 1)}, "", 0},
      {"all zero frame stays raw", {Frame(4, 5)}, std::string(1, '\0'), 0},
      {"equal 16x16 frames: second is inter", {filled(16, 16, 100), filled(16, 16, 100)}, std::string("\1\2", 2), 2},
      {"small frames never inter", moving(4, 15, 40, 0), "", 0},
      {"48x64 inter adds 24 vectors", moving(3, 48, 64, 0), std::string("\1\2\2", 3), 48},
      {"64-bit samples", {big, big}, "", 0},
      {"noise", {noise(17, 33, 2), noise(17, 33, 3), noise(17, 33, 3)}, "", 2 * 2 * 2},
      {"empty frames", {Frame(0, 5), Frame(0, 5)}, std::string(2, '\0'), 0},
      {"moving picture", moving(5, 40, 50, 1), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes blob = encode_frames(c.frames);
    Parsed p = parse(blob);
    EXPECT_EQ(p.n, c.frames.size());
    EXPECT_EQ(p.h, c.frames[0].rows);
    EXPECT_EQ(p.w, c.frames[0].cols);
    if (!c.modes.empty()) {
      EXPECT_EQ(p.modes, c.modes);
    }
    if (c.frames.size() == 1 || c.frames[0].rows < 16 || c.frames[0].cols < 16) {
      EXPECT_EQ(p.modes.find('\2'), std::string::npos);
    }
    size_t inter = std::count(p.modes.begin(), p.modes.end(), '\2');
    if (inter == 0) {
      EXPECT_TRUE(p.mv_blob.empty());
      EXPECT_EQ(p.mv_id, 0);
    } else if (c.mv_values) {
      Bytes mv = codec_decompress(p.mv_id, p.mv_blob, 1 << 20);
      EXPECT_EQ(unvarint(mv, c.mv_values).second, mv.size());
    }
    EXPECT_EQ(decode_frames(blob), c.frames);
  }
}

TEST(FramewiseCodec, DigestAndVersion) {
  // Samples within 32 bits: version 1, digest of the low 32 bits LE.
  std::vector<Frame> small = {filled(2, 2, -2)};
  Bytes b1 = encode_frames(small);
  EXPECT_EQ(b1[4], 1);
  Bytes le32;
  for (int i = 0; i < 4; ++i) le32 += Bytes("\xFE\xFF\xFF\xFF", 4);
  EXPECT_EQ(b1.substr(b1.size() - 32), vq9::sha256(le32));
  // A sample beyond 32 bits: version 2, digest of all 64 bits.
  std::vector<Frame> wide = {filled(1, 1, (int64_t{1} << 32) + 5)};
  Bytes b2 = encode_frames(wide);
  EXPECT_EQ(b2[4], 2);
  EXPECT_EQ(b2.substr(b2.size() - 32), vq9::sha256(Bytes("\x05\x00\x00\x00\x01\x00\x00\x00", 8)));
  EXPECT_EQ(decode_frames(b2), wide);
  // Another version byte on a version 1 container decodes the same; on a
  // version 2 container it changes the digest rule and fails.
  Bytes v7 = b1;
  v7[4] = 7;
  EXPECT_EQ(decode_frames(v7), small);
  Bytes v2to1 = b2;
  v2to1[4] = 1;
  EXPECT_THROW(decode_frames(v2to1), vq9::VQ9Error);
}

TEST(FramewiseCodec, TolerancesOfTheFormat) {
  std::vector<Frame> frames = moving(3, 32, 32, 0);
  Bytes blob = encode_frames(frames);
  ASSERT_EQ(blob.substr(19, 3), std::string("\1\2\2", 3));
  // Bytes after the digest are ignored; a mode byte other than 0 and 1 is inter.
  EXPECT_EQ(decode_frames(blob + "trailing"), frames);
  Bytes mode7 = blob;
  mode7[20] = 7;
  EXPECT_EQ(decode_frames(mode7), frames);
  // The codec id of an empty blob is never looked at.
  Bytes one = encode_frames({frames[0]});
  one[18] = 9;
  EXPECT_EQ(decode_frames(one), std::vector<Frame>{frames[0]});
  // n = 0 with empty blobs and the digest of nothing.
  Bytes empty =
      Bytes("VQ9V\1", 5) + Bytes(4, '\0') + Bytes("\x10\0\0\0\x10\0\0\0", 8) + Bytes(2 + 8, '\0') + vq9::sha256("");
  EXPECT_TRUE(decode_frames(empty).empty());
  // No frames: the header's H and W are never used, however large.
  Bytes huge = empty;
  std::memset(huge.data() + 9, 0xFF, 8);
  EXPECT_TRUE(decode_frames(huge).empty());
  // Frames of 4e9 rows and no columns: inter frames without blocks decode
  // at once, with no pass over the claimed rows.
  std::vector<Frame> tall = {Frame(4000000000u, 0), Frame(4000000000u, 0)};
  Bytes tall_blob = encode_frames(tall);
  tall_blob[20] = M_INTER;
  EXPECT_EQ(decode_frames(tall_blob), tall);
}

TEST(FramewiseCodec, DamagedContainersAreRefused) {
  std::vector<Frame> frames = moving(3, 32, 40, 1);
  frames.push_back(noise(32, 40, 9));
  const Bytes blob = encode_frames(frames);
  auto message = [](const Bytes& b) -> std::string {
    try {
      decode_frames(b);
    } catch (const vq9::VQ9Error& e) {
      return e.what();
    }
    return "decoded";
  };
  EXPECT_EQ(message("VQ9"), "not an VQ9V container");
  EXPECT_EQ(message("XQ9V" + blob.substr(4)), "not an VQ9V container");
  EXPECT_EQ(message("VQ9VID01" + Bytes(60, '\0')), "not an VQ9V container");
  Bytes digest = blob;
  digest.back() ^= 1;
  EXPECT_EQ(message(digest), "integrity check failed (VQ9V trailer mismatch)");
  // Every cut fails, at the field it reaches.
  for (size_t len = 0; len < blob.size(); ++len) EXPECT_NE(message(blob.substr(0, len)), "decoded") << len;
  EXPECT_EQ(message(blob.substr(0, blob.size() - 5)), "integrity check failed (VQ9V trailer mismatch)");
  // Every single flipped bit in the header, modes and lengths, and a sample
  // of those in the blobs and digest: refused or (for tolerated fields) the
  // same frames, never other frames.
  for (size_t i = 0; i < blob.size(); i += (i < 40 ? 1 : 7)) {
    for (int bit : {0, 3, 7}) {
      Bytes b = blob;
      b[i] ^= static_cast<char>(1 << bit);
      try {
        EXPECT_EQ(decode_frames(b), frames) << i;
      } catch (const vq9::VQ9Error&) {
      }
    }
  }
}

TEST(FramewiseCodec, ImpossibleHeaders) {
  Bytes blob = encode_frames(moving(2, 16, 16, 0));
  auto with = [&](size_t pos, uint32_t v) {
    Bytes b = blob;
    std::memcpy(b.data() + pos, &v, 4);
    return b;
  };
  // Huge counts claimed by a small file; sizes beyond the decode limit.
  EXPECT_THROW(decode_frames(with(5, 0xFFFFFFFF)), vq9::VQ9Error);
  EXPECT_THROW(decode_frames(with(9, 0xFFFFFFFF)), vq9::VQ9Error);
  EXPECT_THROW(decode_frames(blob, DecodeLimits{511}), vq9::VQ9Error);
  EXPECT_EQ(decode_frames(blob, DecodeLimits{512}).size(), 2u);
  // Inter on the first frame.
  Bytes first_inter = blob;
  first_inter[19] = 2;
  EXPECT_THROW(decode_frames(first_inter), vq9::VQ9Error);
  // An empty residual blob for frames that hold samples.
  Parsed p = parse(blob);
  Bytes hdr = blob.substr(0, 21);
  uint32_t mlen = static_cast<uint32_t>(p.mv_blob.size());
  Bytes b = hdr + Bytes(reinterpret_cast<char*>(&mlen), 4) + p.mv_blob + Bytes(4, '\0') + blob.substr(blob.size() - 32);
  EXPECT_THROW(decode_frames(b), vq9::VQ9Error);
}

// Beyond 16 Mi samples a container must hold a byte per 16 samples it
// declares: the claim is refused before the residuals are decompressed or
// any frame is made.
TEST(FramewiseCodec, ClaimsBeyondWhatTheBytesHoldAreRefused) {
  const Bytes blob = encode_frames(moving(2, 16, 16, 0));
  auto sized = [&](uint32_t h, uint32_t w) {
    Bytes b = blob;
    std::memcpy(b.data() + 9, &h, 4);
    std::memcpy(b.data() + 13, &w, 4);
    return b;
  };
  for (auto [h, w] : {std::pair<uint32_t, uint32_t>{4096, 4096}, {1u << 16, 1u << 8}, {3000, 3000}}) {
    try {
      decode_frames(sized(h, w));
      ADD_FAILURE() << h << "x" << w << " accepted";
    } catch (const vq9::VQ9Error& e) {
      EXPECT_STREQ(e.what(), "VQ9V frame count and size exceed the decoder's limit") << h << "x" << w;
    }
  }
  // Within the floor the claim is believed (and then found short).
  try {
    decode_frames(sized(2048, 2048));
    ADD_FAILURE() << "2048x2048 accepted";
  } catch (const vq9::VQ9Error& e) {
    EXPECT_STRNE(e.what(), "VQ9V frame count and size exceed the decoder's limit");
  }
}

TEST(FramewiseCodec, EncoderRefusals) {
  EXPECT_THROW(encode_frames({}), std::invalid_argument);
  EXPECT_THROW(encode_frames({Frame(4, 4), Frame(4, 5)}), std::invalid_argument);
}

}  // namespace
}  // namespace framewise
