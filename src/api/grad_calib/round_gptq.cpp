#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>

#include "api/grad_calib/grad_calib.h"
#include "common/pytext.h"

namespace vexo::grad_calib {

namespace {

// The upper Cholesky factor U of the inverse of the damped Hessian (H^-1 = U^T U), or
// nothing when the level's factorisation fails. With J the reversal of the index order and
// J H J = L L^T, H = R R^T for the upper triangular R = J L J, so H^-1 = R^-T R^-1 and
// U = R^-1: one factorisation and one triangular inverse instead of an explicit inverse
// and a second factorisation.
std::optional<Mat> inverse_upper_factor(const Mat& h00, double damp) {
  const Eigen::Index n = h00.rows();
  Mat h = h00.reverse();
  h.diagonal().array() += damp;
  Eigen::LLT<Mat> llt(h);
  if (llt.info() != Eigen::Success) return std::nullopt;
  const Mat r = Mat(llt.matrixL()).reverse();
  // Column block [b, e) of R^-1 has no entries below row e: each block solves its leading
  // e x e system, and blocks are paired from both ends so that each pair costs the same.
  constexpr Eigen::Index width = 64;
  const Eigen::Index blocks = (n + width - 1) / width;
  Mat u = Mat::Zero(n, n);
  auto solve_block = [&](Eigen::Index k) {
    const Eigen::Index b = k * width, e = std::min(n, b + width);
    Mat rhs = Mat::Zero(e, e - b);
    for (Eigen::Index j = b; j < e; ++j) rhs(j, j - b) = 1.0;
    r.topLeftCorner(e, e).triangularView<Eigen::Upper>().solveInPlace(rhs);
    u.block(0, b, e, e - b) = rhs;
  };
  const Eigen::Index pairs = (blocks + 1) / 2;
  parallel_rows(pairs, double(n) * double(n) * double(n) / 3, [&](Eigen::Index pb, Eigen::Index pe) {
    for (Eigen::Index k = pb; k < pe; ++k) {
      solve_block(k);
      if (blocks - 1 - k != k) solve_block(blocks - 1 - k);
    }
  });
  return u;
}

}  // namespace

GptqFactor gptq_factor(const Mat& h00) {
  GptqFactor f;
  const double mean_diag = h00.diagonal().mean();
  for (double t : {0.01, 0.1, 1.0, 10.0, 100.0}) {
    std::optional<Mat> u = inverse_upper_factor(h00, t * mean_diag);
    if (!u) {
      f.failed_levels.push_back(t);
      continue;
    }
    if (u->hasNaN()) continue;
    f.u = std::move(u);
    break;
  }
  return f;
}

GptqResult round_gptq(Mat& w, const Mat& scale_out, const Mat& zero_out, double min_bound,
                      double max_bound, const Mat& h00, const GptqFactor* factor) {
  if (h00.rows() != w.cols() || h00.cols() != w.cols() || scale_out.rows() != w.rows() ||
      zero_out.rows() != w.rows() || scale_out.cols() < w.cols() || zero_out.cols() < w.cols())
    throw std::invalid_argument("round_gptq: shapes of W, scale_out, zero_out and H00 do not match");
  GptqResult res{w, w};
  if (w.rows() == 0) return res;  // no weight rows: nothing to round (and no column to view)
  std::optional<GptqFactor> own;
  if (!factor) factor = &own.emplace(gptq_factor(h00));
  for (double t : factor->failed_levels) print_line("海森矩阵为非正定矩阵 " + pytext::repr(t));
  const std::optional<Mat>& hinv = factor->u;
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
  // Each column's error reaches the columns of its own block at once and the later columns
  // in one product per block: the same updates, gathered.
  constexpr Eigen::Index block = 128;
  const Eigen::Index cols = w.cols();
  for (Eigen::Index i0 = 0; i0 < cols; i0 += block) {
    const Eigen::Index i1 = std::min(cols, i0 + block);
    Mat err(w.rows(), i1 - i0);
    for (Eigen::Index i = i0; i < i1; ++i) {
      const Vec col = w.col(i);
      res.new_w.col(i) = col;
      const Vec q = quant_col(i, col);
      res.q.col(i) = q;
      const Vec err1 = (col - q) / u(i, i);
      err.col(i - i0) = err1;
      w.middleCols(i, i1 - i).noalias() -= err1 * u.row(i).segment(i, i1 - i);
    }
    if (i1 < cols) w.rightCols(cols - i1) -= mul_rows(err, Mat(u.block(i0, i1, i1 - i0, cols - i1)));
  }
  return res;
}

}  // namespace vexo::grad_calib
