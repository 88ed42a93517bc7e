#include <Eigen/Cholesky>
#include <cmath>

#include "api/grad_calib/grad_calib.h"
#include "common/pytext.h"

namespace vexo::grad_calib {

namespace {

// The upper Cholesky factor U of the inverse of the damped Hessian (H^-1 = U^T U), or
// nothing when the level's factorisation fails.
std::optional<Mat> inverse_upper_factor(const Mat& h00, double damp) {
  Mat h = h00;
  h.diagonal().array() += damp;
  Eigen::LLT<Mat> llt(h);
  if (llt.info() != Eigen::Success) return std::nullopt;
  const Mat inv = llt.solve(Mat::Identity(h.rows(), h.cols()));
  Eigen::LLT<Mat> llt_inv(inv);
  if (llt_inv.info() != Eigen::Success) return std::nullopt;
  return Mat(llt_inv.matrixU());
}

}  // namespace

GptqResult round_gptq(Mat& w, const Mat& scale_out, const Mat& zero_out, double min_bound,
                      double max_bound, const Mat& h00) {
  if (h00.rows() != w.cols() || h00.cols() != w.cols() || scale_out.rows() != w.rows() ||
      zero_out.rows() != w.rows() || scale_out.cols() < w.cols() || zero_out.cols() < w.cols())
    throw std::invalid_argument("round_gptq: shapes of W, scale_out, zero_out and H00 do not match");
  GptqResult res{w, w};
  const double mean_diag = h00.diagonal().mean();
  std::optional<Mat> hinv;
  for (double t : {0.01, 0.1, 1.0, 10.0, 100.0}) {
    std::optional<Mat> u = inverse_upper_factor(h00, t * mean_diag);
    if (!u) {
      print_line("海森矩阵为非正定矩阵 " + pytext::repr(t));
      continue;
    }
    if (u->hasNaN()) continue;
    hinv = std::move(u);
    break;
  }
  auto quant_col = [&](Eigen::Index i, const Vec& col) {
    Vec q(col.size());
    for (Eigen::Index r = 0; r < col.size(); ++r) {
      double code = my_round(safe_div(col(r) - zero_out(r, i), scale_out(r, i)));
      code = std::min(std::max(code, min_bound), max_bound);
      q(r) = code * scale_out(r, i) + zero_out(r, i);
    }
    return q;
  };
  if (!hinv) {
    // No level gave a factor: round every column on its own, without error feedback, so
    // the codes stay valid rather than NaN.
    for (Eigen::Index i = 0; i < w.cols(); ++i) res.q.col(i) = quant_col(i, w.col(i));
    w = res.q;
    return res;
  }
  const Mat& u = *hinv;
  for (Eigen::Index i = 0; i < w.cols(); ++i) {
    const Vec col = w.col(i);
    res.new_w.col(i) = col;
    const Vec q = quant_col(i, col);
    res.q.col(i) = q;
    const Vec err1 = (col - q) / u(i, i);
    const Eigen::Index rest = w.cols() - i;
    w.rightCols(rest).noalias() -= err1 * u.row(i).tail(rest);
  }
  return res;
}

}  // namespace vexo::grad_calib
