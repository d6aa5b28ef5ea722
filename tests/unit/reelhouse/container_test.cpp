#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/sha256.h"
#include "engines/reelhouse/binary16.h"
#include "engines/reelhouse/reelhouse.h"

namespace reelhouse {
namespace {

// A container of packets "p0", "p11", "p222", ... with features i, i, ...
Bytes packets_container(size_t n, double fps = 30.0) {
  ContainerWriter w;
  for (size_t i = 0; i < n; ++i) {
    std::array<uint16_t, FDIM> f{};
    f.fill(to_binary16(static_cast<double>(i)));
    w.add("p" + std::string(i, static_cast<char>('0' + i % 10)), static_cast<double>(i) / fps, 2, 3, 1, f);
  }
  return w.serialize(fps);
}

TEST(ReelhouseBinary16, RoundsToNearestEvenFromBinary64) {
  struct Case {
    double in;
    uint16_t bits;
  } cases[] = {
      {0.0, 0x0000},
      {-0.0, 0x8000},
      {1.0, 0x3c00},
      {-2.5, 0xc100},
      {100.015625, 0x5640},      // 100.0: below half a step
      {200.0625, 0x5a40},        // halfway between 200.0 and 200.125: even wins
      {200.0625000001, 0x5a41},  // just above halfway (no double rounding through binary32)
      {65504.0, 0x7bff},
      {65519.99, 0x7bff},
      {65520.0, 0x7c00},
      {-1e9, 0xfc00},
      {0x1p-24, 0x0001},
      {0x1p-25, 0x0000},
      {0x1.8p-25, 0x0001},
      {0x1.ffcp-15, 0x0400},
  };
  for (const Case& c : cases) EXPECT_EQ(to_binary16(c.in), c.bits) << c.in;
  EXPECT_EQ(to_binary16(NAN) & 0x7c00, 0x7c00);
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float f = from_binary16(static_cast<uint16_t>(h));
    if (!std::isnan(f)) {
      ASSERT_EQ(to_binary16(f), h);  // widening is exact and reversible
    }
  }
}

TEST(ReelhouseContainer, EmptyContainerIsHeaderDigestOfNothingAndSeal) {
  const Bytes file = packets_container(0);
  ASSERT_EQ(file.size(), 81u);
  EXPECT_EQ(file.substr(0, 8), "VQ9VID02");
  EXPECT_EQ(file.substr(17, 32), vq9::sha256(""));
  EXPECT_EQ(file.substr(49), vq9::sha256(file.substr(0, 49)));
  MemorySource src(file);
  const Index idx = read_index(src);
  EXPECT_EQ(idx.size(), 0u);
  EXPECT_TRUE(idx.sealed);
  EXPECT_EQ(idx.payload_start, 81u);
  EXPECT_EQ(idx.fps, 30.0);
}

TEST(ReelhouseContainer, IndexDescribesContiguousPayloads) {
  const Bytes file = packets_container(4, 29.97);
  MemorySource src(file);
  const Index idx = read_index(src);
  ASSERT_EQ(idx.size(), 4u);
  EXPECT_EQ(idx.payload_start, 81 + 181 * 4u);
  EXPECT_EQ(idx.fps, static_cast<double>(29.97f));
  uint64_t off = 0;
  for (size_t i = 0; i < 4; ++i) {
    const Record& r = idx.records[i];
    EXPECT_EQ(r.off, off);
    EXPECT_EQ(r.t, static_cast<double>(static_cast<float>(i / 29.97)));
    EXPECT_EQ(_payload(src, idx, r), "p" + std::string(i, static_cast<char>('0' + i)));
    EXPECT_EQ(hex(r.sha), vq9::sha256_hex(_payload(src, idx, r)));
    EXPECT_EQ(idx.feat(i)[63], static_cast<float>(i));
    off += r.ln;
  }
  EXPECT_EQ(idx.payload_start + off, file.size());
  // Queries read the header and index only.
  MemorySource fresh(file);
  read_index(fresh);
  EXPECT_EQ(fresh.bytes_read(), idx.payload_start);
}

TEST(ReelhouseContainer, InfoMapInTheDisplayForm) {
  struct Case {
    size_t frames;
    double fps;
    const char* text;
  } cases[] = {
      {0, 30.0, "{'frames': 0, 'fps': 30.0, 'duration_s': 0, 'resolution': '-', 'bytes': 7}"},
      {1, 30.0, "{'frames': 1, 'fps': 30.0, 'duration_s': 0.0, 'resolution': '3x2', 'bytes': 7}"},
      {120, 30.0, "{'frames': 120, 'fps': 30.0, 'duration_s': 3.97, 'resolution': '3x2', 'bytes': 7}"},
      {4, 29.97, "{'frames': 4, 'fps': 29.969999313354492, 'duration_s': 0.1, 'resolution': '3x2', 'bytes': 7}"},
  };
  for (const Case& c : cases) {
    const Bytes file = packets_container(c.frames, c.fps);
    MemorySource src(file);
    EXPECT_EQ(vq9::repr_json(info(read_index(src), 7)), c.text);
  }
}

TEST(ReelhouseContainer, ReaderRefusesForeignAndCutFiles) {
  const Bytes good = packets_container(3);
  struct Case {
    Bytes data;
    const char* message;
  } cases[] = {
      {"", "not an VQ-9 media container"},
      {"VQ9VID0", "not an VQ-9 media container"},
      {"VQ9VID03" + good.substr(8), "not an VQ-9 media container"},
      {"RIFF....WAVEfmt ", "not an VQ-9 media container"},
      {good.substr(0, 12), "truncated media header"},
      {good.substr(0, 17 + 181 + 5), "truncated media index"},
      {good.substr(0, 17 + 3 * 181 + 31), "truncated media index"},
      {good.substr(0, 17 + 3 * 181 + 63), "truncated media index"},
      // n = 2^32 - 1 frames claimed by a tiny file: refused before reserving.
      {good.substr(0, 8) + "\xff\xff\xff\xff" + good.substr(12), "truncated media index"},
  };
  for (const Case& c : cases) {
    MemorySource src(c.data);
    try {
      read_index(src);
      ADD_FAILURE() << "accepted " << c.data.size() << " bytes";
    } catch (const vq9::VQ9Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ReelhouseContainer, FeatureLengthMovesThePayloadStart) {
  // fd = 2: records of 57 bytes.
  Bytes file = "VQ9VID01";
  file += std::string("\x01\x00\x00\x00\x02", 5) + std::string("\x00\x00\xf0\x41", 4);  // n 1, fd 2, fps 30
  Bytes rec(57, '\0');
  rec[8] = 3;  // ln 3
  const Bytes sha = vq9::sha256("abc");
  rec.replace(21, 32, sha);
  rec[53] = 0x00, rec[54] = 0x3c;  // 1.0
  file += rec + vq9::sha256("abc") + "abc";
  MemorySource src(file);
  const Index idx = read_index(src);
  EXPECT_EQ(idx.payload_start, 17u + 57 + 32);
  EXPECT_EQ(idx.feat(0)[0], 1.0f);
  EXPECT_EQ(_payload(src, idx, idx.records[0]), "abc");
  EXPECT_TRUE(verify(src).ok);
  // Operations that carry features over refuse other lengths.
  Frame img(4, 4, 1);
  EXPECT_THROW(search_by_image(idx, img), vq9::VQ9Error);
}

TEST(ReelhouseContainer, PayloadRangesAreClampedToTheFile) {
  const Bytes file = packets_container(3);
  MemorySource src(file);
  const Index idx = read_index(src);
  Record r = idx.records[2];
  r.ln = 0xffffffffu;  // runs past the end: the bytes that exist
  EXPECT_EQ(_payload(src, idx, r), "p22");
  r.off = ~uint64_t{0};  // would overflow payload start + off
  EXPECT_EQ(_payload(src, idx, r), "");
}

// Damage table: (first bad frame, ok).
TEST(ReelhouseVerify, ReportsTheFirstDamagedFrame) {
  const Bytes good = packets_container(6);
  MemorySource s0(good);
  const Index idx = read_index(s0);
  auto payload_at = [&](size_t i) { return idx.payload_start + idx.records[i].off; };
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
    std::optional<uint64_t> bad;
  };
  Bytes frames_2_and_5 = good, global = good, cut = good.substr(0, payload_at(4) + 2);
  frames_2_and_5[payload_at(2)] ^= 1;
  frames_2_and_5[payload_at(5)] ^= 1;
  global[17 + 6 * 181] ^= 1;
  // Damage to the header or a record changes query answers: the seal catches
  // each field, and every reader refuses the index.
  auto flipped = [&](size_t at) {
    Bytes b = good;
    b[at] ^= 1;
    return b;
  };
  const std::pair<const char*, size_t> index_damage[] = {
      {"fps", 13 + 2},           {"offset", 17 + 181},      {"length", 17 + 181 + 8},
      {"time", 17 + 181 + 12},   {"height", 17 + 181 + 16}, {"width", 17 + 181 + 18},
      {"channels", 17 + 181 + 20}, {"feature", 17 + 181 + 60}, {"seal", 17 + 6 * 181 + 40},
  };
  std::vector<Case> cases = {
      {"intact", good, true, std::nullopt},
      {"frames 2 and 5", frames_2_and_5, false, 2},
      {"global digest", global, false, std::nullopt},
      {"appended", good + "tail", true, std::nullopt},
      {"cut inside frame 4", cut, false, 4},
  };
  for (const auto& [name, at] : index_damage) {
    cases.push_back({name, flipped(at), false, std::nullopt});
    MemorySource src(cases.back().data);
    EXPECT_THROW(read_index(src), IndexDamaged) << name;
  }
  for (const Case& c : cases) {
    MemorySource src(c.data);
    const VerifyResult r = verify(src);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.bad, c.bad) << c.name;
  }
}

// Containers written before the seal are read as they are: their index
// has nothing to be checked against.
TEST(ReelhouseVerify, UnsealedContainersStillRead) {
  const Bytes sealed = packets_container(3);
  const size_t seal_at = 17 + 3 * 181 + 32;
  Bytes old = "VQ9VID01" + sealed.substr(8, seal_at - 8) + sealed.substr(seal_at + 32);
  MemorySource src(old);
  const Index idx = read_index(src);
  EXPECT_FALSE(idx.sealed);
  EXPECT_EQ(idx.payload_start, 17 + 3 * 181 + 32u);
  EXPECT_EQ(_payload(src, idx, idx.records[2]), "p22");
  EXPECT_TRUE(verify(src).ok);
  old[old.size() - 1] ^= 1;
  MemorySource damaged(old);
  EXPECT_EQ(verify(damaged).bad, 2u);
}

class ReelhouseFiles : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  vq9::TempDir dir_;
};

TEST_F(ReelhouseFiles, BuildPayloadsFeatsAndShapes) {
  const std::vector<Bytes> packets = {"a", "bb", "ccc"};
  const auto r = build_payloads(
      packets, path("p.vq9"),
      std::vector<std::vector<double>>{std::vector<double>(10, 1.5), std::vector<double>(100, 2.0), {100.015625}},
      {{480.9, 640.2, 3}, {0, 0, 1}, {1, 2, 4}});
  EXPECT_EQ(r.frames, 3u);
  EXPECT_EQ(r.bytes, 81 + 181 * 3 + 6u);
  EXPECT_EQ(r.payload_start, 81 + 181 * 3u);
  Opened o = _index(path("p.vq9"));
  const Record& r0 = o.index.records[0];
  EXPECT_EQ(r0.H, 480);
  EXPECT_EQ(r0.W, 640);
  EXPECT_EQ(r0.C, 3);
  EXPECT_EQ(o.index.feat(0)[9], 1.5f);
  EXPECT_EQ(o.index.feat(0)[10], 0.0f);
  EXPECT_EQ(o.index.feat(1)[63], 2.0f);
  EXPECT_EQ(o.index.feat(2)[0], 100.0f);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(_payload(*o.src, o.index, o.index.records[i]), packets[i]);

  // Without shapes or feats: (0, 0, 1) and zeros.
  build_payloads(packets, path("q.vq9"));
  Opened q = _index(path("q.vq9"));
  EXPECT_EQ(q.index.records[2].H, 0);
  EXPECT_EQ(q.index.records[2].C, 1);
  EXPECT_EQ(q.index.feat(2)[0], 0.0f);
}

TEST_F(ReelhouseFiles, RefusedBuildsLeaveNoFile) {
  using Feats = std::vector<std::vector<double>>;
  const std::vector<Bytes> one = {"x"};
  EXPECT_THROW(build_payloads(one, path("a"), Feats{}), std::out_of_range);
  EXPECT_THROW(build_payloads(one, path("a"), std::nullopt, {{1, 2}}), std::invalid_argument);
  EXPECT_THROW(build_payloads(one, path("a"), std::nullopt, {{70000, 2, 1}}), std::invalid_argument);
  EXPECT_THROW(build_payloads(one, path("a"), std::nullopt, {{1, 2, 256}}), std::invalid_argument);
  EXPECT_THROW(build_payloads(one, path("a"), std::nullopt, {{-1, 2, 1}}), std::invalid_argument);
  EXPECT_THROW(build_payloads(one, path("a"), std::nullopt, {}, 0.0), std::invalid_argument);
  EXPECT_THROW(build_payloads(one, path("a"), std::nullopt, {}, 1e39), std::invalid_argument);
  EXPECT_THROW(build({Frame(0, 4, 1)}, path("a")), std::invalid_argument);
  EXPECT_THROW(build({Frame(2, 2, 5)}, path("a")), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(path("a")));
  // Zero frames at fps 0 are fine: no time is computed.
  EXPECT_EQ(build({}, path("e"), 0.0).bytes, 81u);
  EXPECT_EQ(std::filesystem::directory_iterator(dir_.path())->path().filename(), "e");
}

TEST_F(ReelhouseFiles, ClipAndRedactRefuseTamperedSources) {
  std::vector<Frame> frames;
  for (uint8_t v : {10, 200, 90}) frames.emplace_back(4, 5, 3, v);
  build(frames, path("s.vq9"));
  Bytes data = vq9::read_file(path("s.vq9"));
  Opened o = _index(path("s.vq9"));
  data[o.index.payload_start + o.index.records[1].off + 40] ^= 1;
  o.src.reset();
  vq9::write_file_atomic(path("s.vq9"), data);

  const auto message = [](auto&& fn) {
    try {
      fn();
    } catch (const vq9::VQ9Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { clip(path("s.vq9"), {0, -2}, path("c.vq9")); }), "frame -2 integrity check failed");
  EXPECT_EQ(message([&] { redact(path("s.vq9"), {0}, path("r.vq9")); }), "frame 1 integrity check failed");
  EXPECT_EQ(message([&] { get(path("s.vq9"), 1, path("g.png")); }), "frame 1 integrity check failed");
  EXPECT_EQ(message([&] { export_gif(path("s.vq9"), {0, 1}, path("a.gif")); }), "frame 1 integrity check failed");
  EXPECT_FALSE(std::filesystem::exists(path("c.vq9")));
  EXPECT_FALSE(std::filesystem::exists(path("r.vq9")));
  EXPECT_FALSE(std::filesystem::exists(path("g.png")));
  EXPECT_FALSE(std::filesystem::exists(path("a.gif")));

  // Frames that are not copied need no check; blanking removes the damage
  // and the blanked frame's feature.
  EXPECT_EQ(clip(path("s.vq9"), {2, 0, 2}, path("c.vq9")).frames, 3u);
  EXPECT_THROW(redact(path("s.vq9"), {1}, path("s.vq9")), vq9::SameFileError);
  EXPECT_EQ(redact(path("s.vq9"), {1, 1, 7, -1}, path("r.vq9")).redacted, 1u);
  EXPECT_TRUE(verify(path("r.vq9")).ok);
  Opened r = _index(path("r.vq9"));
  for (float v : r.index.feat(1)) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(get(path("r.vq9"), 1).frame, Frame(4, 5, 3));
  EXPECT_EQ(get(path("r.vq9"), 2).frame, frames[2]);
}

TEST_F(ReelhouseFiles, ClipRebasesTimesAndChecksIndices) {
  build_payloads({"a", "b", "c", "d"}, path("s.vq9"), std::nullopt, {}, 10.0);
  const auto r = clip(path("s.vq9"), {3, 1, 3}, path("c.vq9"));
  EXPECT_EQ(r.frames, 3u);
  Opened o = _index(path("c.vq9"));
  EXPECT_EQ(o.index.records[2].t, static_cast<double>(0.2f));
  EXPECT_EQ(o.index.records[0].sha, o.index.records[2].sha);
  EXPECT_EQ(o.index.records[2].off, 2u);
  EXPECT_THROW(clip(path("s.vq9"), {4}, path("x.vq9")), std::out_of_range);
  EXPECT_THROW(clip(path("s.vq9"), {-5}, path("x.vq9")), std::out_of_range);
  EXPECT_FALSE(std::filesystem::exists(path("x.vq9")));
  // Packets without a shape cannot be blanked (PNG has no empty image).
  EXPECT_THROW(redact(path("s.vq9"), {0}, path("x.vq9")), std::invalid_argument);
  EXPECT_EQ(clip(path("s.vq9"), {}, path("e.vq9")).bytes, 81u);
}

}  // namespace
}  // namespace reelhouse
