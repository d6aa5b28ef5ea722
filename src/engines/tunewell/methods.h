// Prediction methods: each turns a column of signed 64-bit integers into a
// parameter block and one residual per value, and back. The method id is the
// container's method byte; the table order is the bake-off order, and on
// equal sizes the earlier method wins, so the order is part of the format's
// behaviour.
//
// Contract: for every column whose encoding succeeds with (params, r), the
// decoder given (params, r, n) returns the column exactly. Encoders may throw
// any error (the bake-off then skips the method for that column); decoders
// throw vq9::VQ9Error on parameter blocks that no encoder writes.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engines/tunewell/backends.h"

namespace tunewell {

using Column = std::vector<int64_t>;

struct Encoded {
  Bytes params;
  Column residuals;
};

using Encoder = Encoded (*)(std::span<const int64_t> x);
using Decoder = Column (*)(BytesView params, std::span<const int64_t> r, uint64_t n);

struct Method {
  const char* name;  // "identity", "delta", "double_delta", "ar_lpc", "fft_sparse"
  Encoder encode;
  Decoder decode;
};

enum MethodId : int { kIdentity = 0, kDelta = 1, kDoubleDelta = 2, kArLpc = 3, kFftSparse = 4 };
inline constexpr int kMethodCount = 5;

// The row of `id`; std::out_of_range for an id outside 0 to 4.
const Method& METHODS(int id);

// Identity: the residuals are the values.
Encoded m_identity_e(std::span<const int64_t> x);
Column m_identity_d(BytesView p, std::span<const int64_t> r, uint64_t n);

// First differences (wrapping), y[0] = x[0]; the decoder is a running sum.
// Fails on an empty column.
Encoded m_delta_e(std::span<const int64_t> x);
Column m_delta_d(BytesView p, std::span<const int64_t> r, uint64_t n);

// Second differences: the first-difference rule applied twice, so
// d2[1] = x[1] - 2 x[0]; the decoder is two running sums. Fails on an empty
// column.
Column ddelta_pack(std::span<const int64_t> x);
Column ddelta_unpack(std::span<const int64_t> r);

// Order-p autoregressive prediction fitted by minimum-norm least squares,
// weights stored as Q12 fixed point: params = u8 p, then p varints. A column
// of at most p + 2 values is returned as identity with empty params.
Encoded m_arlpc_e(std::span<const int64_t> x, int p = 4);
Column m_arlpc_d(BytesView params, std::span<const int64_t> r, uint64_t n);

// The k strongest bins of the real DFT with rounded parts; the residual is
// the column minus the rounded inverse transform of that sparse spectrum.
// params = u32 nf, u32 m, then m bin numbers, m real and m imaginary parts
// as varints. Fails on an empty column.
Encoded m_fft_e(std::span<const int64_t> x, int k = 12);
Column m_fft_d(BytesView params, std::span<const int64_t> r, uint64_t n);

// The spectral model both sides compute: for t = 0 .. n-1,
//   v_t = (Re Z_0 + 2 * sum_{b=1..ceil(n/2)-1} (Re Z_b cos(2 pi b t/n) - Im Z_b sin(2 pi b t/n))
//          + [n even] Re Z_{n/2} (-1)^t) / n,
// summed over the given bins in ascending order, each product and sum
// rounded on its own, and rounded half to even. Bins above n/2 play no part;
// of repeated bins the last one counts. Throws vq9::VQ9Error when a model
// value falls outside the signed 64-bit range. When `margin_check` is set it
// also throws when a value lies so close to a half-integer that another
// IEEE-754 build's cosine could round it the other way.
Column spectral_model(uint64_t n, std::span<const int64_t> bins, std::span<const int64_t> re,
                      std::span<const int64_t> im, bool margin_check = false);

}  // namespace tunewell
