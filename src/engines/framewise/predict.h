// Frames and their two predictors with exact inverses: the two-dimensional
// gradient transform (left + up - upper-left) and block motion compensation
// from the previous frame. All arithmetic on samples is signed 64-bit
// two's complement that wraps, so every inverse rebuilds its input bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace framewise {

// H rows by W columns of signed 64-bit samples, row-major; row 0 is the top.
struct Frame {
  size_t rows = 0;
  size_t cols = 0;
  std::vector<int64_t> data;

  Frame() = default;
  Frame(size_t h, size_t w) : rows(h), cols(w), data(h * w, 0) {}
  Frame(size_t h, size_t w, std::vector<int64_t> values) : rows(h), cols(w), data(std::move(values)) {}

  int64_t& at(size_t i, size_t j) { return data[i * cols + j]; }
  int64_t at(size_t i, size_t j) const { return data[i * cols + j]; }
  size_t size() const { return data.size(); }
  bool same_shape(const Frame& o) const { return rows == o.rows && cols == o.cols; }
  bool operator==(const Frame& o) const = default;
};

// Side of a motion block and the largest displacement searched.
inline constexpr size_t BLOCK = 16;
inline constexpr int64_t SEARCH = 4;

// Residual of the gradient predictor: r = x - left - up + upper-left, each
// neighbour outside the frame taken as 0 (so r[0,0] = x[0,0], row 0 holds
// horizontal and column 0 vertical differences).
Frame grad_fwd(const Frame& x);
// Running sums along every row, then along every column: the inverse.
Frame grad_inv(const Frame& r);

struct MotionPrediction {
  Frame pred;
  // dy, dx of every block in raster order (two values per block).
  std::vector<int64_t> mvs;
};

// Block motion search of `cur` against `prev` (same shape, at least `block`
// rows and columns, else std::invalid_argument). Each candidate (dy, dx),
// dy then dx ascending from -search to +search, moves the whole block grid
// region at once and is tried only when that region stays inside prev; per
// block the candidate with the strictly smallest sum of absolute differences
// wins, so ties keep the earlier one. The remainder strip outside the block
// grid keeps prev's samples.
MotionPrediction motion_predict(const Frame& cur, const Frame& prev, size_t block = BLOCK, int64_t search = SEARCH);

// prev with every block replaced by the area its vector points at, plus
// `residual`. Exactly 2 x blocks values of `mvs` are read; vectors of any
// sign are accepted while their source area lies inside prev. A vector that
// leaves prev, too few vectors or shapes that differ are a VQ9Error (they
// come from a damaged container).
Frame motion_reconstruct(const Frame& prev, std::span<const int64_t> mvs, const Frame& residual, size_t block = BLOCK);

}  // namespace framewise
