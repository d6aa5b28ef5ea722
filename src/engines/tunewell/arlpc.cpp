// Linear prediction: an order-p autoregressive model fitted by least squares,
// its weights quantised to Q12 fixed point so that the decoder recomputes the
// very same integer predictions from the values it has already restored.
//
// Prediction rule, shared by both sides: w_j = q_j / 4096.0; s = 0.0, then
// s = s + w_j * (double)x[i-1-j] for j = 0 .. p-1 in this order, every
// product and sum rounded to binary64 on its own (the library is built with
// -ffp-contract=off, so no fused multiply-add), and the prediction is s
// rounded half to even. The fit only chooses the stored weights: any
// last-bit difference of the solver changes the compressed size, never the
// decodability.
#include <Eigen/Dense>
#include <cfenv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/errors.h"
#include "engines/tunewell/methods.h"

namespace tunewell {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;  // 2^63

// Nearest integer, halves to even, when it is a signed 64-bit value.
inline bool rne_to_i64(double v, int64_t& out) {
  const double r = std::nearbyint(v);
  if (!(r >= -kTwo63 && r < kTwo63)) return false;
  out = static_cast<int64_t>(r);
  return true;
}

inline double predict(const double* w, int p, const int64_t* before) {
  // before[-1] is the previous value, before[-p] the value p places back.
  double s = 0.0;
  for (int j = 0; j < p; ++j) s = s + w[j] * static_cast<double>(before[-1 - j]);
  return s;
}

// The least-squares solution of X c = y of smallest norm, singular values
// below eps * max(rows, cols) times the largest taken as zero. A tall system
// is first reduced by Householder QR (X = QR, so the minimum-norm solutions
// of X c = y and R c = Q^T y agree and R has X's singular values); the small
// square R then goes to the SVD.
Eigen::VectorXd min_norm_lstsq(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
  const Eigen::Index rows = X.rows(), cols = X.cols();
  const double threshold = std::numeric_limits<double>::epsilon() * static_cast<double>(std::max(rows, cols));
  if (rows > cols) {
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(X);
    Eigen::VectorXd qty = y;
    qty.applyOnTheLeft(qr.householderQ().adjoint());
    Eigen::MatrixXd R = qr.matrixQR().topRows(cols).triangularView<Eigen::Upper>();
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(R, Eigen::ComputeFullU | Eigen::ComputeFullV);
    svd.setThreshold(threshold);
    return svd.solve(qty.head(cols));
  }
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(X, Eigen::ComputeThinU | Eigen::ComputeThinV);
  svd.setThreshold(threshold);
  return svd.solve(y);
}

}  // namespace

Encoded m_arlpc_e(std::span<const int64_t> x, int p) {
  if (p < 1 || p > 255) throw std::invalid_argument("ar_lpc order must lie between 1 and 255");
  const size_t n = x.size();
  if (n <= static_cast<size_t>(p) + 2) return m_identity_e(x);

  const Eigen::Index rows = static_cast<Eigen::Index>(n) - p;
  Eigen::MatrixXd X(rows, p);
  Eigen::VectorXd y(rows);
  for (Eigen::Index t = 0; t < rows; ++t) {
    for (int j = 0; j < p; ++j) X(t, j) = static_cast<double>(x[static_cast<size_t>(t + p - 1 - j)]);
    y(t) = static_cast<double>(x[static_cast<size_t>(t + p)]);
  }
  const Eigen::VectorXd coef = min_norm_lstsq(X, y);

  std::vector<int64_t> q(static_cast<size_t>(p));
  std::vector<double> w(static_cast<size_t>(p));
  for (int j = 0; j < p; ++j) {
    if (!std::isfinite(coef(j)) || !rne_to_i64(coef(j) * 4096.0, q[j]))
      throw std::range_error("ar_lpc coefficient out of range");
    w[j] = static_cast<double>(q[j]) / 4096.0;
  }

  Encoded out;
  out.residuals.assign(x.begin(), x.end());
  for (size_t i = static_cast<size_t>(p); i < n; ++i) {
    int64_t pred;
    if (!rne_to_i64(predict(w.data(), p, x.data() + i), pred)) throw std::range_error("ar_lpc prediction out of range");
    out.residuals[i] = static_cast<int64_t>(static_cast<uint64_t>(x[i]) - static_cast<uint64_t>(pred));
  }
  out.params.push_back(static_cast<char>(p));
  append_varint(out.params, q);
  return out;
}

Column m_arlpc_d(BytesView params, std::span<const int64_t> r, uint64_t n) {
  if (params.empty()) throw vq9::VQ9Error("ar_lpc parameter block is empty");
  if (r.size() != n) throw vq9::VQ9Error("ar_lpc residual count differs from the column length");
  const int p = static_cast<uint8_t>(params[0]);
  const Column q = unvarint(params.substr(1), static_cast<uint64_t>(p)).values;
  std::vector<double> w(static_cast<size_t>(p));
  for (int j = 0; j < p; ++j) w[j] = static_cast<double>(q[j]) / 4096.0;

  Column x(static_cast<size_t>(n));
  const size_t warm = std::min<size_t>(static_cast<size_t>(p), static_cast<size_t>(n));
  for (size_t i = 0; i < warm; ++i) x[i] = r[i];
  for (size_t i = warm; i < x.size(); ++i) {
    int64_t pred;
    if (!rne_to_i64(predict(w.data(), p, x.data() + i), pred))
      throw vq9::VQ9Error("ar_lpc prediction out of the 64-bit range");
    x[i] = static_cast<int64_t>(static_cast<uint64_t>(pred) + static_cast<uint64_t>(r[i]));
  }
  return x;
}

}  // namespace tunewell
