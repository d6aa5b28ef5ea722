// Sparse spectrum: the k strongest bins of the column's real DFT, their parts
// rounded to integers, and the residual of the rounded inverse transform.
//
// The forward transform comes from FFTW: it only chooses the bins and the
// rounded parts, which are stored, so its last bits never decide
// decodability. The inverse runs on both sides from the stored integers and
// decides every model value, so it is our own fixed sequence of binary64
// operations (spectral_model): a direct sum over the at most k kept bins,
// with the angle's index (b t mod n) computed exactly in integers. It does
// not depend on a planner or on the CPU's vector units, and the encoder
// refuses a model value so close to a half-integer that a different libm
// cosine could round it the other way; a column written here therefore
// decodes alike on every IEEE-754 build.
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include "common/errors.h"
#include "common/shared_library.h"
#include "engines/tunewell/methods.h"

namespace tunewell {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;  // 2^63
constexpr double kTwoPi = 6.283185307179586;      // 2 pi rounded to binary64
// Up to this length the cosines and sines of 2 pi k / n are tabulated once
// (16 bytes per value); longer columns compute each one where it is used.
constexpr uint64_t kTableMax = uint64_t{1} << 22;
constexpr uint32_t kMaxDecodedBins = 64;

// FFTW, loaded when a column is first transformed.
struct FftwApi {
  static constexpr const char* soname = VQ9_SONAME_FFTW;
  static constexpr const char* user = "the sparse spectrum method";
  decltype(&::fftw_malloc) fftw_malloc = nullptr;
  decltype(&::fftw_free) fftw_free = nullptr;
  decltype(&::fftw_plan_dft_r2c_1d) fftw_plan_dft_r2c_1d = nullptr;
  decltype(&::fftw_execute) fftw_execute = nullptr;
  decltype(&::fftw_destroy_plan) fftw_destroy_plan = nullptr;

  void bind(vq9::LibraryLoader& l) {
    l.bind(fftw_malloc, "fftw_malloc");
    l.bind(fftw_free, "fftw_free");
    l.bind(fftw_plan_dft_r2c_1d, "fftw_plan_dft_r2c_1d");
    l.bind(fftw_execute, "fftw_execute");
    l.bind(fftw_destroy_plan, "fftw_destroy_plan");
  }
};

const FftwApi& fftw() { return vq9::shared_library<FftwApi>(); }

// FFTW's planner is not reentrant; execution of a finished plan is.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

struct FftwFree {
  void operator()(void* p) const { fftw().fftw_free(p); }
};

// The unscaled forward real DFT: nf = n/2 + 1 complex bins.
std::vector<std::pair<double, double>> rfft(std::span<const int64_t> x) {
  const size_t n = x.size();
  const size_t nf = n / 2 + 1;
  if (n > static_cast<size_t>(std::numeric_limits<int>::max())) throw std::length_error("column too long for the FFT");
  const FftwApi& lib = fftw();
  std::unique_ptr<double, FftwFree> in(static_cast<double*>(lib.fftw_malloc(sizeof(double) * n)));
  std::unique_ptr<fftw_complex, FftwFree> out(static_cast<fftw_complex*>(lib.fftw_malloc(sizeof(fftw_complex) * nf)));
  if (!in || !out) throw std::bad_alloc();
  fftw_plan plan;
  {
    std::lock_guard<std::mutex> lock(planner_mutex());
    plan = lib.fftw_plan_dft_r2c_1d(static_cast<int>(n), in.get(), out.get(), FFTW_ESTIMATE);
  }
  if (!plan) throw std::runtime_error("FFTW could not plan the transform");
  for (size_t t = 0; t < n; ++t) in.get()[t] = static_cast<double>(x[t]);
  lib.fftw_execute(plan);
  {
    std::lock_guard<std::mutex> lock(planner_mutex());
    lib.fftw_destroy_plan(plan);
  }
  std::vector<std::pair<double, double>> F(nf);
  for (size_t b = 0; b < nf; ++b) F[b] = {out.get()[b][0], out.get()[b][1]};
  return F;
}

uint32_t read_u32(BytesView s, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[off + static_cast<size_t>(i)]);
  return v;
}

void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

Column spectral_model(uint64_t n, std::span<const int64_t> bins, std::span<const int64_t> re,
                      std::span<const int64_t> im, bool margin_check) {
  Column model(static_cast<size_t>(n), 0);
  if (n == 0) return model;
  // Bins 0 .. n/2 only; the last of repeated bins counts.
  std::map<uint64_t, std::pair<double, double>> Z;
  for (size_t j = 0; j < bins.size(); ++j) {
    if (bins[j] < 0 || static_cast<uint64_t>(bins[j]) > n / 2) continue;
    Z[static_cast<uint64_t>(bins[j])] = {static_cast<double>(re[j]), static_cast<double>(im[j])};
  }
  const uint64_t B = (n + 1) / 2 - 1;  // ceil(n/2) - 1: the bins counted twice
  const bool even = n % 2 == 0;
  double dc = 0.0, nyquist = 0.0, scale = 0.0;
  std::vector<std::pair<uint64_t, std::pair<double, double>>> mid;
  for (const auto& [b, z] : Z) {
    if (b == 0)
      dc = z.first;
    else if (even && b == n / 2)
      nyquist = z.first;
    else if (b <= B)
      mid.push_back({b, z});
  }
  scale = std::fabs(dc) + std::fabs(nyquist);
  for (const auto& [b, z] : mid) scale += 2.0 * (std::fabs(z.first) + std::fabs(z.second));

  std::vector<double> cos_t, sin_t;
  const bool table = !mid.empty() && n <= kTableMax;
  if (table) {
    cos_t.resize(static_cast<size_t>(n));
    sin_t.resize(static_cast<size_t>(n));
    for (uint64_t k = 0; k < n; ++k) {
      const double angle = (kTwoPi * static_cast<double>(k)) / static_cast<double>(n);
      cos_t[k] = std::cos(angle);
      sin_t[k] = std::sin(angle);
    }
  }
  const double dn = static_cast<double>(n);
  // A generous multiple of the worst difference two correct builds can show
  // (a few ulps of each cosine, times the terms' sizes, over n).
  const double margin = std::ldexp(scale / dn, -44);
  for (uint64_t t = 0; t < n; ++t) {
    double acc = 0.0;
    for (const auto& [b, z] : mid) {
      const uint64_t k = static_cast<uint64_t>((static_cast<unsigned __int128>(b) * t) % n);
      double c, s;
      if (table) {
        c = cos_t[k];
        s = sin_t[k];
      } else {
        const double angle = (kTwoPi * static_cast<double>(k)) / dn;
        c = std::cos(angle);
        s = std::sin(angle);
      }
      acc = acc + (z.first * c - z.second * s);
    }
    double total = dc + 2.0 * acc;
    if (even) total = total + (t % 2 == 0 ? nyquist : -nyquist);
    const double v = total / dn;
    const double r = std::nearbyint(v);
    if (!(r >= -kTwo63 && r < kTwo63)) throw vq9::VQ9Error("fft_sparse model out of the 64-bit range");
    if (margin_check && std::fabs(std::fabs(v - std::floor(v)) - 0.5) < margin)
      throw std::range_error("fft_sparse model value too close to a rounding boundary");
    model[static_cast<size_t>(t)] = static_cast<int64_t>(r);
  }
  return model;
}

Encoded m_fft_e(std::span<const int64_t> x, int k) {
  const size_t n = x.size();
  if (n == 0) throw std::invalid_argument("no transform of an empty column");
  if (k < 0) throw std::invalid_argument("negative bin count");
  const auto F = rfft(x);
  const size_t nf = F.size();
  if (nf > UINT32_MAX) throw std::length_error("spectrum too long for its field");
  const size_t m = std::min<size_t>(static_cast<size_t>(k), nf);

  // Strongest first; among equal magnitudes the lower bin.
  std::vector<double> mag(nf);
  for (size_t b = 0; b < nf; ++b) mag[b] = std::hypot(F[b].first, F[b].second);
  std::vector<int64_t> order(nf);
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(m), order.end(),
                    [&](int64_t a, int64_t b) { return mag[a] > mag[b] || (mag[a] == mag[b] && a < b); });
  std::vector<int64_t> bins(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(m));
  std::sort(bins.begin(), bins.end());

  std::vector<int64_t> re(m), im(m);
  for (size_t j = 0; j < m; ++j) {
    const double a = std::nearbyint(F[static_cast<size_t>(bins[j])].first);
    const double b = std::nearbyint(F[static_cast<size_t>(bins[j])].second);
    if (!(a >= -kTwo63 && a < kTwo63 && b >= -kTwo63 && b < kTwo63))
      throw std::range_error("fft_sparse spectral part out of range");
    re[j] = static_cast<int64_t>(a);
    im[j] = static_cast<int64_t>(b);
  }
  const Column model = spectral_model(n, bins, re, im, /*margin_check=*/true);

  Encoded out;
  put_u32(out.params, static_cast<uint32_t>(nf));
  put_u32(out.params, static_cast<uint32_t>(m));
  append_varint(out.params, bins);
  append_varint(out.params, re);
  append_varint(out.params, im);
  out.residuals.resize(n);
  for (size_t t = 0; t < n; ++t)
    out.residuals[t] = static_cast<int64_t>(static_cast<uint64_t>(x[t]) - static_cast<uint64_t>(model[t]));
  return out;
}

Column m_fft_d(BytesView params, std::span<const int64_t> r, uint64_t n) {
  if (params.size() < 8) throw vq9::VQ9Error("fft_sparse parameter block too short");
  if (r.size() != n) throw vq9::VQ9Error("fft_sparse residual count differs from the column length");
  const uint32_t nf = read_u32(params, 0);
  const uint32_t m = read_u32(params, 4);
  // The model costs n operations per bin; this engine writes at most 12 bins,
  // and a hand-made block with many more would make decoding crawl.
  if (m > kMaxDecodedBins) throw vq9::VQ9Error("fft_sparse block holds more bins than a column may use");
  size_t off = 8;
  Unvarint bins = unvarint(params.substr(off), m);
  off += bins.consumed;
  Unvarint re = unvarint(params.substr(off), m);
  off += re.consumed;
  Unvarint im = unvarint(params.substr(off), m);
  for (int64_t b : bins.values)
    if (b < 0 || static_cast<uint64_t>(b) >= nf) throw vq9::VQ9Error("fft_sparse bin outside the spectrum");
  Column x = spectral_model(n, bins.values, re.values, im.values);
  for (size_t t = 0; t < x.size(); ++t)
    x[t] = static_cast<int64_t>(static_cast<uint64_t>(x[t]) + static_cast<uint64_t>(r[t]));
  return x;
}

}  // namespace tunewell
