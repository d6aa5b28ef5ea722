// Gradient transform and block motion search / reconstruction on small
// synthetic frames: exact inverses (wrapping at the ends of the 64-bit
// range), the search's candidate set and tie rule, vector layout and the
// refusals of reconstruction.
#include "engines/framewise/predict.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "common/errors.h"

namespace framewise {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

Frame random_frame(size_t h, size_t w, uint64_t seed, int64_t lo = 0, int64_t hi = 255) {
  Frame f(h, w);
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 7;
  for (auto& v : f.data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;  // 0: the whole range
    v = static_cast<int64_t>(static_cast<uint64_t>(lo) + (span ? x % span : x));
  }
  return f;
}

Frame from_rows(std::vector<std::vector<int64_t>> rows) {
  Frame f(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (size_t i = 0; i < f.rows; ++i)
    for (size_t j = 0; j < f.cols; ++j) f.at(i, j) = rows[i][j];
  return f;
}

TEST(FramewiseGradient, ResidualShapes) {
  // Constant frame: the value at [0,0], zero elsewhere.
  Frame c(3, 4);
  for (auto& v : c.data) v = 9;
  Frame rc = grad_fwd(c);
  EXPECT_EQ(rc.at(0, 0), 9);
  for (size_t i = 1; i < rc.data.size(); ++i) EXPECT_EQ(rc.data[i], 0) << i;
  // One row: first sample, then horizontal differences; one column likewise.
  EXPECT_EQ(grad_fwd(from_rows({{5, 7, 4, 4}})), from_rows({{5, 2, -3, 0}}));
  EXPECT_EQ(grad_fwd(from_rows({{5}, {7}, {4}})), from_rows({{5}, {2}, {-3}}));
  // Interior: x - left - up + upper-left.
  EXPECT_EQ(grad_fwd(from_rows({{1, 2}, {3, 10}})), from_rows({{1, 1}, {2, 6}}));
}

TEST(FramewiseGradient, InverseIsExactEverywhere) {
  std::vector<Frame> cases = {
      random_frame(1, 1, 1),
      random_frame(1, 9, 2),
      random_frame(7, 1, 3),
      random_frame(13, 17, 4),
      random_frame(16, 16, 5, kMin, kMax),  // differences wrap
      from_rows({{kMax, kMin, kMax}, {kMin, kMax, -1}, {0, kMin, kMin}}),
      Frame(0, 5),
      Frame(5, 0),
  };
  for (const Frame& f : cases) EXPECT_EQ(grad_inv(grad_fwd(f)), f) << f.rows << "x" << f.cols;
}

TEST(FramewiseMotion, GridAlignedFramesUseZeroVectorsOnly) {
  Frame prev = random_frame(32, 48, 10);
  Frame cur = random_frame(32, 48, 11);
  MotionPrediction mp = motion_predict(cur, prev);
  // 2 block rows of 3 blocks: dy, dx per block in raster order.
  EXPECT_EQ(mp.mvs, std::vector<int64_t>(12, 0));
  EXPECT_EQ(mp.pred, prev);
}

TEST(FramewiseMotion, SearchStaysInsideTheRemainderStrip) {
  // 20 x 35: the strip is 4 rows high and 3 columns wide, so dy 0..4 and
  // dx 0..3 are the only candidates. cur's grid region is prev moved by (4, 3).
  Frame prev = random_frame(20, 35, 20);
  Frame cur = random_frame(20, 35, 21);
  for (size_t i = 0; i < 16; ++i)
    for (size_t j = 0; j < 32; ++j) cur.at(i, j) = prev.at(i + 4, j + 3);
  MotionPrediction mp = motion_predict(cur, prev);
  EXPECT_EQ(mp.mvs, (std::vector<int64_t>{4, 3, 4, 3}));
  for (size_t i = 0; i < 20; ++i)
    for (size_t j = 0; j < 35; ++j) {
      const bool strip = i >= 16 || j >= 32;
      EXPECT_EQ(mp.pred.at(i, j), strip ? prev.at(i, j) : cur.at(i, j)) << i << "," << j;
    }

  // A displacement the grid cannot reach (up and left) is never found: the
  // blocks keep a candidate from the allowed range.
  Frame moved_up = random_frame(20, 35, 22);
  for (size_t i = 2; i < 20; ++i)
    for (size_t j = 0; j < 35; ++j) moved_up.at(i, j) = prev.at(i - 2, j);
  for (int64_t v : motion_predict(moved_up, prev).mvs) EXPECT_GE(v, 0);
}

TEST(FramewiseMotion, TieKeepsTheEarlierCandidate) {
  // A frame constant along rows: shifting by one column costs the same as (0,0).
  Frame prev(16, 17);
  for (size_t i = 0; i < 16; ++i)
    for (size_t j = 0; j < 17; ++j) prev.at(i, j) = static_cast<int64_t>(i * 3);
  Frame cur = prev;
  cur.at(5, 5) += 1;
  EXPECT_EQ(motion_predict(cur, prev).mvs, (std::vector<int64_t>{0, 0}));
}

TEST(FramewiseMotion, ReconstructInvertsPrediction) {
  for (auto [h, w, seed] : {std::tuple<size_t, size_t, uint64_t>{16, 16, 1}, {20, 35, 2}, {47, 63, 3}, {33, 16, 4}}) {
    Frame prev = random_frame(h, w, seed, kMin, kMax);
    Frame cur = random_frame(h, w, seed + 100, kMin, kMax);
    MotionPrediction mp = motion_predict(cur, prev);
    Frame residual(h, w);
    for (size_t i = 0; i < residual.data.size(); ++i)
      residual.data[i] =
          static_cast<int64_t>(static_cast<uint64_t>(cur.data[i]) - static_cast<uint64_t>(mp.pred.data[i]));
    EXPECT_EQ(motion_reconstruct(prev, mp.mvs, residual), cur) << h << "x" << w;
  }
}

TEST(FramewiseMotion, ReconstructAcceptsInsideVectorsOfAnySign) {
  Frame prev = random_frame(32, 32, 30);
  Frame zero(32, 32);
  // Block (1,1) copies from (16-5, 16-16) = (11, 0): inside.
  Frame out = motion_reconstruct(prev, std::vector<int64_t>{0, 0, 0, 0, 0, 0, -5, -16}, zero);
  EXPECT_EQ(out.at(16, 16), prev.at(11, 0));
  EXPECT_EQ(out.at(31, 31), prev.at(26, 15));
}

TEST(FramewiseMotion, Refusals) {
  Frame prev = random_frame(32, 32, 40);
  Frame zero(32, 32);
  const std::vector<std::vector<int64_t>> bad_vectors = {
      {0, 0, 0, 0, 0, 0, 1, 0},                            // last block one row below the frame
      {-1, 0, 0, 0, 0, 0, 0, 0},                           // first block above the frame
      {0, 0, 0, 17, 0, 0, 0, 0},                           // right of the frame
      {0, 0, 0, 0, 0, 0, kMax, 0},                         // far outside, no overflow
      {0, 0, 0, 0, 0, 0, kMin, kMin}, {0, 0, 0, 0, 0, 0},  // too few
  };
  for (const auto& mvs : bad_vectors) EXPECT_THROW(motion_reconstruct(prev, mvs, zero), vq9::VQ9Error);
  EXPECT_THROW(motion_reconstruct(prev, std::vector<int64_t>(8, 0), Frame(32, 31)), vq9::VQ9Error);
  EXPECT_THROW(motion_predict(Frame(15, 40), Frame(15, 40)), std::invalid_argument);
  EXPECT_THROW(motion_predict(Frame(16, 16), Frame(16, 17)), std::invalid_argument);
}

}  // namespace
}  // namespace framewise
