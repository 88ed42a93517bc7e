#include <Eigen/LU>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "api/grad_calib/grad_calib.h"

namespace vexo::grad_calib {

std::pair<Mat, Mat> get_linear_eq(const Mat& a, const Mat& b, const Mat& c, const Mat& d,
                                  const Mat& e, const Mat& f) {
  Mat x(a.rows(), a.cols()), y(a.rows(), a.cols());
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    double deno = a(i) * e(i) - b(i) * d(i);
    const double sign = deno < 0 ? -1.0 : 1.0;
    if (std::abs(deno) < 1e-5) deno = sign * 1e-5;  // NaN fails the test and stays NaN
    x(i) = (c(i) * e(i) - b(i) * f(i)) / deno;
    y(i) = (a(i) * f(i) - c(i) * d(i)) / deno;
  }
  return {x, y};
}

namespace {
int out_of_memory_injections = 0;
}  // namespace

void inject_out_of_memory(int count) { out_of_memory_injections = count; }

namespace {

bool any_nonfinite(const Mat& m) { return !m.allFinite(); }

// Values held as float32, as the per-group solver returns them.
Mat as_float32(const Mat& m) { return m.cast<float>().cast<double>(); }

int mid_code(int min_bound, int max_bound) {
  const int sum = max_bound + min_bound + 1;
  return sum >= 0 ? sum / 2 : -((-sum + 1) / 2);
}

// Solves every row's system in `Scalar`; false when any matrix is exactly singular (a zero
// pivot), where the batch solve of the tensor library refuses the whole batch.
template <class Scalar>
bool solve_batch(const std::vector<Mat>& p, const Mat& rhs, Mat& out) {
  using M = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
  using V = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
  out.resize(rhs.rows(), rhs.cols());
  for (size_t r = 0; r < p.size(); ++r) {
    Eigen::PartialPivLU<M> lu(M(p[r].cast<Scalar>()));
    const M& m = lu.matrixLU();
    for (Eigen::Index i = 0; i < m.rows(); ++i)
      if (m(i, i) == Scalar(0) || std::isnan(m(i, i))) return false;
    const V b = rhs.row(r).transpose().cast<Scalar>();
    out.row(r) = lu.solve(b).transpose().template cast<double>();
  }
  return true;
}

// What a row's system holds that no solve can take: NaN or infinity.
void require_finite_systems(const std::vector<Mat>& p, const Mat& rhs) {
  for (size_t r = 0; r < p.size(); ++r) {
    const bool nan = p[r].array().isNaN().any() || rhs.row(r).array().isNaN().any();
    if (nan || !p[r].allFinite() || !rhs.row(r).allFinite())
      throw std::invalid_argument("get_scale_and_zero_out_group: the system of row " + std::to_string(r) + " holds " +
                                  (nan ? "NaN" : "an infinity") +
                                  ": the products of the codes, H and x0 overflow");
  }
}

Mat solve_damped(std::vector<Mat>& p, const Mat& rhs, double extra, bool solve_float32) {
  require_finite_systems(p, rhs);
  // In float32 the systems are the float32 values of the float64 ones, damped in float32.
  if (solve_float32)
    for (Mat& m : p) m = as_float32(m);
  auto solve = [&](Mat& out) { return solve_float32 ? solve_batch<float>(p, rhs, out) : solve_batch<double>(p, rhs, out); };
  Mat out;
  if (solve(out)) return out;
  // Damp every row of the call, also the solvable ones.
  for (Mat& m : p) {
    m.diagonal().array() += 0.01 * m.diagonal().mean() + extra;
    if (solve_float32) m = as_float32(m);
  }
  if (!solve(out)) throw std::runtime_error("linalg.solve: The solver failed because the input matrix is singular.");
  return out;
}

// A NaN or infinity in an input would reach the solve as a singular matrix, or the results
// unannounced.
void require_finite(const Mat& m, const char* what) {
  if (m.allFinite()) return;
  const bool nan = m.array().isNaN().any();
  throw std::invalid_argument(std::string("get_scale_and_zero_out_group: ") + what + " holds " +
                              (nan ? "NaN" : "an infinity"));
}

}  // namespace

std::pair<Mat, Vec> Quantizer::get_scale_out_sym(const Mat& h_in, const Mat& x0, const Mat& x_int,
                                                 int groupsize) const {
  if (!sym) throw AssertionError();
  const Mat h = (h_in + h_in.transpose()) / 2.0;
  // h is exactly symmetric, so (h a^T)^T = a h: row blocks on the worker threads.
  const Mat ah = mul_rows(x_int, h);
  const Vec wha = (x0.array() * ah.array()).rowwise().sum();
  const Vec aha = (x_int.array() * ah.array()).rowwise().sum();
  Mat scale_out(x0.rows(), 1);
  for (Eigen::Index r = 0; r < scale_out.rows(); ++r) scale_out(r, 0) = safe_div(wha(r), aha(r));
  const Mat s0 = repeat_interleave_one(x_int.cols(), groupsize, scale_out);
  const Mat q = (x_int.array() * s0.array()).matrix();
  return {scale_out, cal_quant_error(x0, q, h)};
}

Quantizer::Fit Quantizer::get_scale_and_zero_out(const Mat& x, const OptMat& scale, const OptMat& zero,
                                                 const Mat& h_in, const OptMat& x0_in,
                                                 const OptMat& x_int_in) const {
  const Mat& x0 = x0_in ? *x0_in : x;
  Mat a;
  if (x_int_in) {
    a = *x_int_in;
  } else {
    if (!scale || !zero) throw std::invalid_argument("get_scale_and_zero_out: codes need scale and zero");
    a = get_fake_int_in(x, *scale, *zero);
  }
  Fit fit;
  if (sym) {
    auto [s, err] = get_scale_out_sym(h_in, x0, a, -1);
    fit.scale_out = s;
    fit.zero_out = Mat::Constant(s.rows(), 1, mid_code(min_bound, max_bound));
    fit.err = err;
    return fit;
  }
  const Mat h = (h_in + h_in.transpose()) / 2.0;
  const Mat ones = Mat::Ones(a.rows(), a.cols());
  const Mat ih = mul_rows(ones, h), ah = mul_rows(a, h);
  // Row-wise forms of the diagonals of the normal-equation products.
  const Mat p1 = (ah.array() * a.array()).rowwise().sum();
  const Mat p2 = (ah.array() * ones.array()).rowwise().sum();
  const Mat p3 = (x0.array() * ah.array()).rowwise().sum();
  const Mat p5 = (ih.array() * ones.array()).rowwise().sum();
  const Mat p6 = (x0.array() * ih.array()).rowwise().sum();
  auto [s, t] = get_linear_eq(p1, p2, p3, p2, p5, p6);
  if (any_nonfinite(s) || any_nonfinite(t)) throw std::invalid_argument("Fatal Error");
  if (zero_no_shift) {
    // A row of all-zero codes fits a scale of 0; the guarded division keeps its offset finite.
    for (Eigen::Index r = 0; r < t.rows(); ++r) t(r, 0) = my_round(safe_div(t(r, 0), s(r, 0))) * s(r, 0);
  }
  const Mat q = (a.array().colwise() * s.col(0).array()).colwise() + t.col(0).array();
  fit.scale_out = s;
  fit.zero_out = t;
  fit.err = cal_quant_error(x0, q, h);
  return fit;
}

Quantizer::Fit Quantizer::get_scale_and_zero_out_group(const OptMat& x, const OptMat& scale,
                                                       const OptMat& zero, const Mat& h_in,
                                                       int groupsize, const OptMat& x0_in,
                                                       const OptMat& x_int_in, bool solve_float32) const {
  if (out_of_memory_injections > 0) {
    --out_of_memory_injections;
    throw OutOfMemoryError();
  }
  if (!x0_in && !x) throw std::invalid_argument("get_scale_and_zero_out_group: x0 and x both absent");
  const Mat& x0 = x0_in ? *x0_in : *x;
  if (groupsize == -1 || groupsize == x0.cols()) {
    Fit fit = get_scale_and_zero_out(x ? *x : x0, scale, zero, h_in, x0, x_int_in);
    fit.handed_over = true;
    return fit;
  }
  if (groupsize == 0) throw std::domain_error("integer division or modulo by zero");
  Mat xi;
  if (x_int_in) {
    xi = *x_int_in;
  } else {
    if (!x || !scale || !zero) throw std::invalid_argument("get_scale_and_zero_out_group: codes need x, scale and zero");
    xi = get_fake_int_in(*x, *scale, *zero, groupsize);
  }
  const Eigen::Index rows = xi.rows(), cols = xi.cols(), n = groupsize, groups = cols / n;
  if (sym && zero && (zero->array() != 0.0).any()) {
    std::ostringstream text;
    text << zero->format(Eigen::IOFormat(Eigen::StreamPrecision, 0, ", ", ",\n", "[", "]", "[", "]"));
    print_line(text.str());
    throw AssertionError();
  }
  if (groups * n != cols) throw std::invalid_argument("shape '[" + std::to_string(rows) + ", " +
                                                      std::to_string(groups) + ", " + std::to_string(n) +
                                                      "]' is invalid for input of size " +
                                                      std::to_string(rows * cols));
  require_finite(h_in, "H");
  require_finite(x0, x0_in ? "x0" : "x");
  require_finite(xi, x_int_in ? "x_int" : "the codes derived from x, scale and zero");
  const Mat& h = h_in;
  // The group indicator (groups x cols) and its Hessian product, shared by all rows.
  Mat ind = Mat::Zero(groups, cols);
  for (Eigen::Index g = 0; g < groups; ++g) ind.row(g).segment(g * n, n).setOnes();
  const Mat p22 = ind * h * ind.transpose();
  const Mat t = mul_rows(x0, h);
  const Eigen::Index unknowns = sym ? groups : 2 * groups;
  std::vector<Mat> p(rows, Mat::Zero(unknowns, unknowns));
  Mat rhs(rows, unknowns);
  // Row r's products of group g's codes with h, xi_g h_g (one row of h per code), for all
  // rows at once: one matrix product per group instead of one vector product per row and group.
  for (Eigen::Index g = 0; g < groups; ++g) {
    const Mat ahg = mul_rows(Mat(xi.middleCols(g * n, n)), Mat(h.middleRows(g * n, n)));
    parallel_rows(rows, double(rows) * double(cols) * 4, [&](Eigen::Index b, Eigen::Index e) {
      for (Eigen::Index r = b; r < e; ++r)
        for (Eigen::Index g2 = 0; g2 < groups; ++g2) {
          const auto seg = ahg.row(r).segment(g2 * n, n);
          p[r](g, g2) = seg.dot(xi.row(r).segment(g2 * n, n));
          if (!sym) p[r](g, groups + g2) = p[r](groups + g2, g) = seg.sum();
        }
    });
  }
  for (Eigen::Index r = 0; r < rows; ++r) {
    for (Eigen::Index g = 0; g < groups; ++g) {
      auto tg = t.row(r).segment(g * n, n);
      rhs(r, g) = (tg.array() * xi.row(r).segment(g * n, n).array()).sum();
      if (!sym) rhs(r, groups + g) = tg.sum();
    }
    if (!sym) p[r].bottomRightCorner(groups, groups) = p22;
    // The transpose is taken apart first: read while the sum is written, it would mix new
    // entries into the lower triangle.
    p[r] = (p[r] + Mat(p[r].transpose())) / 2.0;
  }
  const Mat sol = as_float32(solve_damped(p, rhs, sym ? 1e-5 : 0.0, solve_float32));
  Fit fit;
  fit.scale_out = sol.leftCols(groups);
  if (sym) {
    fit.zero_out = Mat::Zero(rows, groups);
  } else {
    fit.zero_out = sol.rightCols(groups);
    // Guarded as in the per-row fit: a group of all-zero codes solves to a scale of 0.
    if (zero_no_shift)
      fit.zero_out = as_float32(
          (my_round(safe_div(fit.zero_out, fit.scale_out)).array() * fit.scale_out.array()).matrix());
  }
  const Mat s0 = repeat_interleave_one(cols, groupsize, fit.scale_out);
  const Mat z0 = repeat_interleave_one(cols, groupsize, fit.zero_out);
  Mat q = (xi.array() * s0.array()).matrix();
  if (!sym) q += z0;
  fit.err = cal_quant_error(x0, q, h);
  return fit;
}

Quantizer::Params Quantizer::find_params(const Mat& x, int groupsize, const Mat& h,
                                         const OptMat& x0, const Params* minmax) const {
  Params p;
  auto [xmin, xmax] = get_minmax(x, groupsize);
  auto dequant_pair = [&] {
    p.scale_out = p.scale;
    p.zero_out = zero_no_shift ? Mat(-(p.scale.array() * p.zero.array())) : p.zero;
  };
  if (minmax) {
    p = *minmax;  // its error is one product with h per row block, not worth repeating
  } else {
    std::tie(p.scale, p.zero) = get_scale_zero_by_minmax(xmax, xmin);
    dequant_pair();
    p.best = cal_quant_err_scale_zero(x, p.scale, p.zero, p.scale_out, p.zero_out, sym, min_bound,
                                      max_bound, groupsize, &h, x0 ? &*x0 : nullptr, zero_no_shift);
  }
  if (iters_for_scale == 0) return p;
  GridResult g = get_scale_and_zero(xmin, xmax, x, h, {}, {}, p.best, p.scale, p.zero, groupsize, x0);
  p.scale = std::move(g.scale);
  p.zero = std::move(g.zero);
  p.best = std::move(g.best);
  dequant_pair();
  if (iters_for_scale == 1) return p;
  try {
    Fit f = get_scale_and_zero_out_group(x, p.scale, p.zero, h, groupsize, x0);
    p.scale_out = std::move(f.scale_out);
    p.zero_out = std::move(f.zero_out);
    p.best = std::move(f.err);
  } catch (const OutOfMemoryError&) {
    // Keep the grid-search pair: the refinement is an improvement, not a necessity.
  }
  return p;
}

}  // namespace vexo::grad_calib
