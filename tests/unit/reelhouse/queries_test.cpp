#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engines/reelhouse/binary16.h"
#include "engines/reelhouse/reelhouse.h"

namespace reelhouse {
namespace {

// An in-memory container whose frame i has feature[0] = values[i], others 0.
Index index_of(const std::vector<double>& values, double fps = 30.0) {
  ContainerWriter w;
  for (size_t i = 0; i < values.size(); ++i) {
    std::array<uint16_t, FDIM> f{};
    f[0] = to_binary16(values[i]);
    w.add("x", static_cast<double>(i) / fps, 1, 1, 1, f);
  }
  const Bytes file = w.serialize(fps);
  MemorySource src(file);
  return read_index(src);
}

std::vector<double> one_odd_difference(size_t n) {
  // Equal steps of 1 but one step of 5, between frames n/2 - 1 and n/2.
  std::vector<double> v(n);
  for (size_t i = 1; i < n; ++i) v[i] = v[i - 1] + (i == n / 2 ? 5 : 1);
  return v;
}

TEST(ReelhouseQueries, OneOddDifferenceScoresRootOfNMinusTwo) {
  // Scene cuts at 2.5 standard deviations: sqrt(7) = 2.6458 passes, sqrt(6) = 2.4495 not.
  EXPECT_EQ(change_points(index_of(one_odd_difference(9)), 2.5), std::vector<uint64_t>{4});
  EXPECT_EQ(change_points(index_of(one_odd_difference(8)), 2.5), std::vector<uint64_t>{});
  // Motion at 1.0: four frames score sqrt(2); three frames score just below 1.
  EXPECT_EQ(change_points(index_of(one_odd_difference(4)), 1.0), std::vector<uint64_t>{2});
  EXPECT_EQ(change_points(index_of(one_odd_difference(3)), 1.0), std::vector<uint64_t>{});
}

TEST(ReelhouseQueries, ChangeSeriesEdges) {
  const std::vector<uint64_t> none;
  EXPECT_EQ(change_points(index_of({}), -1), none);
  EXPECT_EQ(change_points(index_of({3}), -1), none);
  EXPECT_EQ(change_points(index_of({3, 9}), 0), none);  // one difference scores 0
  // All equal: nothing for z >= 0, everything for z < 0.
  EXPECT_EQ(change_points(index_of({1, 1, 1, 1}), 0), none);
  EXPECT_EQ(change_points(index_of({1, 1, 1, 1}), -0.5), (std::vector<uint64_t>{1, 2, 3}));
  // Ten frames, two scenes: the cut is reported at the first frame after it.
  EXPECT_EQ(change_points(index_of({0, 1, 2, 3, 4, 40, 41, 42, 43, 44}), 2.5), std::vector<uint64_t>{5});
}

TEST(ReelhouseQueries, TimeRangeComparesStoredBinary32Times) {
  const Index idx = index_of(std::vector<double>(6, 0.0));
  EXPECT_EQ(query_time(idx, 0, 0.1), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(query_time(idx, 0, 0.1000001), (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(query_time(idx, static_cast<float>(2 / 30.0), static_cast<float>(2 / 30.0)), std::vector<uint64_t>{2});
  EXPECT_EQ(query_time(idx, 0.2, 0.1), std::vector<uint64_t>{});
}

TEST(ReelhouseQueries, SimilarRanksStablyAndLeavesTheReferenceOut) {
  const Index idx = index_of({10, 13, 7, 10, 16, 4});
  using R = Ranked;
  EXPECT_EQ(query_similar(idx, 0, 5), (R{{3, 0.0}, {1, 3.0}, {2, 3.0}, {4, 6.0}, {5, 6.0}}));
  EXPECT_EQ(query_similar(idx, 0, 2), (R{{3, 0.0}, {1, 3.0}}));
  EXPECT_EQ(query_similar(idx, -1, 1), (R{{2, 3.0}}));  // negative counts from the end, excluded too
  EXPECT_EQ(query_similar(idx, 0, 0), R{});
  EXPECT_EQ(query_similar(idx, 0, 99).size(), 5u);
  EXPECT_THROW(query_similar(idx, 6), std::out_of_range);
  EXPECT_THROW(query_similar(idx, -7), std::out_of_range);
  EXPECT_THROW(query_similar(idx, 0, -1), std::invalid_argument);
  EXPECT_THROW(query_similar(index_of({}), 0), std::out_of_range);
  EXPECT_EQ(query_similar(index_of({5}), 0), R{});
}

TEST(ReelhouseQueries, SearchByImageFindsTheFrameItWasBuiltFrom) {
  std::vector<Frame> frames;
  for (int i = 0; i < 5; ++i) {
    Frame f(12, 16, 1);
    for (uint32_t y = 0; y < f.H; ++y)
      for (uint32_t x = 0; x < f.W; ++x) f.at(y, x) = static_cast<uint8_t>((x * (i + 1) * 13 + y * 7 * i) & 0xff);
    frames.push_back(f);
  }
  ContainerWriter w;
  for (size_t i = 0; i < frames.size(); ++i) w.add(_png_encode(frames[i]), i / 30.0, 12, 16, 1, _feat(frames[i]));
  const Bytes file = w.serialize(30);
  MemorySource src(file);
  const Index idx = read_index(src);
  for (size_t i = 0; i < frames.size(); ++i) {
    const Ranked r = search_by_image(idx, frames[i], 5);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], (std::pair<uint64_t, double>{i, 0.0}));
    EXPECT_GT(r[1].second, 0.0);
  }
  EXPECT_THROW(search_by_image(idx, Frame(0, 0, 1)), std::invalid_argument);
}

}  // namespace
}  // namespace reelhouse
