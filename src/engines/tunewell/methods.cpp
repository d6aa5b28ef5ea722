// The method table and the three methods without parameters.
#include <stdexcept>
#include <string>

#include "engines/tunewell/methods.h"

namespace tunewell {

namespace {

// Wrapping signed 64-bit arithmetic, done on the unsigned representation.
inline int64_t wsub(int64_t a, int64_t b) {
  // Signed overflow would be undefined, while unsigned arithmetic wraps modulo 2^64: INT64_MIN - 1
  // gives INT64_MAX, and wadd of 1 brings INT64_MIN back.
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wadd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Keeps the first value so that running_sum can rebuild the rest: {5, 7, 4} becomes {5, 2, -3}.
Column first_differences(std::span<const int64_t> x) {
  if (x.empty()) throw std::invalid_argument("no first value to difference against");
  Column y(x.size());
  y[0] = x[0];
  for (size_t i = 1; i < x.size(); ++i) y[i] = wsub(x[i], x[i - 1]);
  return y;
}

// Starting from 0 makes the first output r[0]; an empty input gives an empty column, not an error.
Column running_sum(std::span<const int64_t> r) {
  Column out(r.size());
  int64_t acc = 0;
  for (size_t i = 0; i < r.size(); ++i) out[i] = acc = wadd(acc, r[i]);
  return out;
}

Encoded dd_encode(std::span<const int64_t> x) { return {Bytes(), ddelta_pack(x)}; }
Column dd_decode(BytesView, std::span<const int64_t> r, uint64_t) { return ddelta_unpack(r); }
// A function pointer carries no default arguments, so these wrappers fix p = 4 and k = 12 to fit
// Encoder.
Encoded arlpc_default(std::span<const int64_t> x) { return m_arlpc_e(x); }
Encoded fft_default(std::span<const int64_t> x) { return m_fft_e(x); }

// METHODS indexes by id, so each row must stay at the position its MethodId value gives.
const Method kMethods[kMethodCount] = {
    {"identity", m_identity_e, m_identity_d}, {"delta", m_delta_e, m_delta_d},
    {"double_delta", dd_encode, dd_decode},   {"ar_lpc", arlpc_default, m_arlpc_d},
    {"fft_sparse", fft_default, m_fft_d},
};

}  // namespace

const Method& METHODS(int id) {
  if (id < 0 || id >= kMethodCount) throw std::out_of_range("unknown method id " + std::to_string(id));
  return kMethods[id];
}

Encoded m_identity_e(std::span<const int64_t> x) { return {Bytes(), Column(x.begin(), x.end())}; }
Column m_identity_d(BytesView, std::span<const int64_t> r, uint64_t) { return Column(r.begin(), r.end()); }

Encoded m_delta_e(std::span<const int64_t> x) { return {Bytes(), first_differences(x)}; }
Column m_delta_d(BytesView, std::span<const int64_t> r, uint64_t) { return running_sum(r); }

// {5, 7, 4} goes through {5, 2, -3} to {5, -3, -5}, and two running sums retrace it.
Column ddelta_pack(std::span<const int64_t> x) { return first_differences(first_differences(x)); }
Column ddelta_unpack(std::span<const int64_t> r) { return running_sum(running_sum(r)); }

}  // namespace tunewell
