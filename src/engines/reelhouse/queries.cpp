/*
 * Answers time, similarity and change queries by scanning the records and features of an Index in
 * frame order. The overloads taking a path load the index through index_only and pass it on, so
 * both forms share one computation. Rankings gather (frame, distance) pairs and finish in first_k,
 * which sorts and cuts them. Scene cuts and motion both come from change_points and differ only in
 * their default threshold.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/errors.h"
#include "engines/reelhouse/binary16.h"
#include "engines/reelhouse/reelhouse.h"

namespace reelhouse {

namespace {

Index index_only(const std::string& path) {
  FileSource src(path);
  return read_index(src);
}

// The sign is tested before the cast, which would turn a negative k into a huge count and keep
// everything. The stable sort leaves equal distances in frame order; a k beyond the size returns
// all pairs.
Ranked first_k(Ranked all, int64_t k) {
  if (k < 0) throw std::invalid_argument("k must not be negative");
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (static_cast<uint64_t>(k) < all.size()) all.resize(static_cast<size_t>(k));
  return all;
}

}  // namespace

float feature_distance(std::span<const float> a, std::span<const float> b) {
  float sum = 0;
  const size_t n = std::min(a.size(), b.size());
  for (size_t j = 0; j < n; ++j) {
    const float d = a[j] - b[j];
    sum += d * d;
  }
  return std::sqrt(sum);
}

// Both ends are inclusive, and t0 > t1 gives an empty result.
std::vector<uint64_t> query_time(const Index& idx, double t0, double t1) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < idx.size(); ++i)
    if (t0 <= idx.records[i].t && idx.records[i].t <= t1) out.push_back(i);
  return out;
}

// The reference is left out by position, so an identical frame elsewhere still ranks, at distance
// 0.
Ranked query_similar(const Index& idx, int64_t ref_i, int64_t k) {
  const size_t ref = resolve_frame(ref_i, idx.size());
  Ranked all;
  for (size_t i = 0; i < idx.size(); ++i)
    if (i != ref) all.emplace_back(i, feature_distance(idx.feat(i), idx.feat(ref)));
  return first_k(std::move(all), k);
}

// d[i - 1] holds the change into frame i. Changes 0, 0, 0, 4 have mean 1 and deviation 1.73, so
// frame 4 scores 1.73: above z = 1, below 2.5.
std::vector<uint64_t> change_points(const Index& idx, double z) {
  const size_t n = idx.size();
  if (n < 2) return {};
  std::vector<double> d(n - 1);
  for (size_t i = 1; i < n; ++i) d[i - 1] = feature_distance(idx.feat(i), idx.feat(i - 1));
  double sum = 0;
  for (double v : d) sum += v;
  const double m = sum / static_cast<double>(d.size());
  double sq = 0;
  for (double v : d) sq += (v - m) * (v - m);
  // The small term avoids 0 / 0 when all changes are equal.
  const double s = std::sqrt(sq / static_cast<double>(d.size())) + 1e-9;
  std::vector<uint64_t> out;
  for (size_t i = 1; i < n; ++i)
    if ((d[i - 1] - m) / s > z) out.push_back(i);
  return out;
}

namespace {

std::array<float, FDIM> widened_feature(const Frame& img) {
  std::array<float, FDIM> q{};
  const auto h = _feat(img);
  for (size_t j = 0; j < FDIM; ++j) q[j] = from_binary16(h[j]);
  return q;
}

Ranked rank_against(const Index& idx, const std::array<float, FDIM>& q, int64_t k) {
  // Stored features of another length would be compared over a prefix.
  if (idx.fd != FDIM) throw vq9::VQ9Error("unsupported feature length " + std::to_string(idx.fd));
  Ranked all;
  for (size_t i = 0; i < idx.size(); ++i) all.emplace_back(i, feature_distance(idx.feat(i), q));
  return first_k(std::move(all), k);
}

}  // namespace

Ranked search_by_image(const Index& idx, const Frame& query_img, int64_t k) {
  return rank_against(idx, widened_feature(query_img), k);
}

std::vector<uint64_t> query_time(const std::string& path, double t0, double t1) {
  return query_time(index_only(path), t0, t1);
}

Ranked query_similar(const std::string& path, int64_t ref_i, int64_t k) {
  return query_similar(index_only(path), ref_i, k);
}

std::vector<uint64_t> scene_cuts(const std::string& path, double z) { return change_points(index_only(path), z); }

std::vector<uint64_t> query_motion(const std::string& path, double z) { return change_points(index_only(path), z); }

Ranked search_by_image(const std::string& path, const Frame& query_img, int64_t k) {
  // The feature is computed before the container is opened: a bad image
  // fails without touching the file.
  const auto q = widened_feature(query_img);
  // A negative k is refused only after the container has been read, because first_k makes that
  // check.
  return rank_against(index_only(path), q, k);
}

}  // namespace reelhouse
