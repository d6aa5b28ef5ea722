/*
 * Computes the residuals and predictions for frames, and undoes them. grad_fwd and grad_inv are a
 * pair that works within one frame. motion_predict chooses a displacement per block and returns
 * the predicted frame with its vectors; motion_reconstruct rebuilds the same prediction from the
 * previous frame and those vectors, then adds the residual. Both motion functions start from a
 * copy of the previous frame and overwrite its blocks through copy_block, so they must agree on
 * block size and on raster order of the vectors.
 */
#include "engines/framewise/predict.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "common/errors.h"

namespace framewise {

namespace {

// Wrapping signed 64-bit arithmetic, done on the unsigned representation.
inline int64_t wadd(int64_t a, int64_t b) {
  // Signed overflow is undefined in C++, whereas the unsigned sum wraps modulo 2^64: the largest
  // int64_t plus 1 becomes -2^63, and wsub undoes it exactly.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wsub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
// |x| with -2^63 staying -2^63, as a wrapping absolute value does.
inline uint64_t wabs(int64_t x) { return x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x); }

// Copies the block at (by, bx) of `src`, displaced by (dy, dx), into the
// block's own place in `dst`. The caller has checked the source area.
void copy_block(const Frame& src, Frame& dst, size_t by, size_t bx, int64_t dy, int64_t dx, size_t block) {
  // The block origin becomes signed before the displacement is added, so negative vectors work: by
  // = 2, block = 16 and dy = -3 give source row 29.
  const size_t r0 = static_cast<size_t>(static_cast<int64_t>(by * block) + dy);
  const size_t c0 = static_cast<size_t>(static_cast<int64_t>(bx * block) + dx);
  for (size_t i = 0; i < block; ++i) {
    const int64_t* s = src.data.data() + (r0 + i) * src.cols + c0;
    // The ranges must not overlap in a harmful way; both callers pass a `dst` that is a separate
    // copy of `src`, so blocks already written never feed later ones.
    std::copy(s, s + block, dst.data.data() + (by * block + i) * dst.cols + bx * block);
  }
}

}  // namespace

Frame grad_fwd(const Frame& x) {
  Frame r(x.rows, x.cols);
  if (x.data.empty()) return r;
  const size_t w = x.cols;
  for (size_t i = 0; i < x.rows; ++i) {
    const int64_t* cur = x.data.data() + i * w;
    int64_t* out = r.data.data() + i * w;
    if (i == 0) {
      // Row 0 has no row above, so only the left neighbour counts: samples 5, 7, 4 become 5, 2,
      // -3.
      for (size_t j = 0; j < w; ++j) out[j] = wsub(cur[j], j ? cur[j - 1] : 0);
      continue;
    }
    const int64_t* up = cur - w;
    // Column 0 has neither a left nor an upper-left neighbour, which leaves the sample above as
    // the whole prediction.
    if (w) out[0] = wsub(cur[0], up[0]);
    // x - a - b + c, in that order.
    for (size_t j = 1; j < w; ++j) out[j] = wadd(wsub(wsub(cur[j], cur[j - 1]), up[j]), up[j - 1]);
  }
  return r;
}

Frame grad_inv(const Frame& r) {
  Frame x = r;
  if (x.data.empty()) return x;
  const size_t w = x.cols;
  // The row sums turn each residual into the difference from the sample above. For the frame {5,
  // 7}, {6, 9} the residual is {5, 2}, {1, 1}, and this pass gives {5, 7}, {1, 2}.
  for (size_t i = 0; i < x.rows; ++i) {
    int64_t* row = x.data.data() + i * w;
    for (size_t j = 1; j < w; ++j) row[j] = wadd(row[j], row[j - 1]);
  }
  // Rows must be handled from the top down, since `up` has to hold finished samples: adding {5, 7}
  // to {1, 2} restores {6, 9}.
  for (size_t i = 1; i < x.rows; ++i) {
    int64_t* row = x.data.data() + i * w;
    const int64_t* up = row - w;
    for (size_t j = 0; j < w; ++j) row[j] = wadd(row[j], up[j]);
  }
  return x;
}

MotionPrediction motion_predict(const Frame& cur, const Frame& prev, size_t block, int64_t search) {
  if (!cur.same_shape(prev)) throw std::invalid_argument("motion search: frames differ in shape");
  if (block == 0 || cur.rows < block || cur.cols < block)
    throw std::invalid_argument("motion search: frame smaller than one block");
  if (search < 0) throw std::invalid_argument("motion search: negative search radius");
  const size_t h = cur.rows, w = cur.cols;
  const size_t nby = h / block, nbx = w / block;
  // hc and wc are the extent covered by whole blocks. With 1080 rows and block 16, nby is 67 and
  // hc is 1072, leaving a strip of 8 rows.
  const size_t hc = nby * block, wc = nbx * block;

  std::vector<int64_t> best(nby * nbx, std::numeric_limits<int64_t>::max());
  std::vector<std::pair<int64_t, int64_t>> bmv(nby * nbx, {0, 0});
  std::vector<uint64_t> cost(nby * nbx);
  for (int64_t dy = -search; dy <= search; ++dy) {
    for (int64_t dx = -search; dx <= search; ++dx) {
      // One bounds test for the whole grid region moved by (dy, dx).
      if (dy < 0 || dx < 0) continue;
      // The slack equals the remainder strip. At 1080 x 1920 with block 16, dy may reach 8 (or
      // `search`, if smaller) while dx can only be 0. The pair (0, 0) passes at every size.
      if (static_cast<uint64_t>(dy) > h - hc || static_cast<uint64_t>(dx) > w - wc) continue;
      std::fill(cost.begin(), cost.end(), 0);
      for (size_t i = 0; i < hc; ++i) {
        const int64_t* c = cur.data.data() + i * w;
        const int64_t* p = prev.data.data() + (i + static_cast<size_t>(dy)) * w + static_cast<size_t>(dx);
        // Samples are visited row by row across the whole frame, so each row adds its share to
        // every block it crosses; i / block picks the row of blocks.
        uint64_t* row_cost = &cost[(i / block) * nbx];
        for (size_t bx = 0; bx < nbx; ++bx) {
          uint64_t s = 0;
          const size_t j0 = bx * block;
          for (size_t j = j0; j < j0 + block; ++j) s += wabs(wsub(c[j], p[j]));
          row_cost[bx] += s;
        }
      }
      for (size_t b = 0; b < cost.size(); ++b) {
        const int64_t c = static_cast<int64_t>(cost[b]);
        if (c < best[b]) {
          best[b] = c;
          bmv[b] = {dy, dx};
        }
      }
    }
  }

  MotionPrediction out{prev, {}};
  out.mvs.reserve(2 * nby * nbx);
  for (size_t by = 0; by < nby; ++by) {
    for (size_t bx = 0; bx < nbx; ++bx) {
      auto [dy, dx] = bmv[by * nbx + bx];
      copy_block(prev, out.pred, by, bx, dy, dx, block);
      out.mvs.push_back(dy);
      out.mvs.push_back(dx);
    }
  }
  return out;
}

Frame motion_reconstruct(const Frame& prev, std::span<const int64_t> mvs, const Frame& residual, size_t block) {
  if (!prev.same_shape(residual)) throw vq9::VQ9Error("motion reconstruction: frames differ in shape");
  if (block == 0) throw vq9::VQ9Error("motion reconstruction: block side 0");
  const size_t h = prev.rows, w = prev.cols;
  const size_t nby = h / block, nbx = w / block;
  // Halving the size drops an odd last value, so the reads of mvs[k] and mvs[k + 1] below stay
  // within the span.
  if (mvs.size() / 2 < nby * nbx) throw vq9::VQ9Error("motion reconstruction: too few motion vectors");
  Frame pred = prev;
  size_t k = 0;
  // A frame without samples has no blocks, however many rows it claims.
  for (size_t by = 0; nbx > 0 && by < nby; ++by) {
    for (size_t bx = 0; bx < nbx; ++bx) {
      const int64_t dy = mvs[k], dx = mvs[k + 1];
      k += 2;
      // The source area must lie inside prev: 0 <= by*block + dy and
      // by*block + dy + block <= h, checked without overflow.
      const int64_t top = static_cast<int64_t>(by * block), left = static_cast<int64_t>(bx * block);
      // These subtractions cannot wrap, because the loop body runs only when at least one whole
      // block fits each way. With h = 48, block = 16 and by = 2, top and max_top are both 32, so
      // dy may run from -32 to 0.
      const int64_t max_top = static_cast<int64_t>(h - block), max_left = static_cast<int64_t>(w - block);
      if (dy < -top || dy > max_top - top || dx < -left || dx > max_left - left)
        throw vq9::VQ9Error("motion vector points outside the previous frame");
      copy_block(prev, pred, by, bx, dy, dx, block);
    }
  }
  // The residual covers the whole frame, including the strip outside the block grid, where the
  // prediction is simply prev.
  for (size_t i = 0; i < pred.data.size(); ++i) pred.data[i] = wadd(pred.data[i], residual.data[i]);
  return pred;
}

}  // namespace framewise
