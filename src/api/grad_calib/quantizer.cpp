#include <cmath>
#include <limits>

#include "api/grad_calib/grad_calib.h"

namespace vexo::grad_calib {

void Quantizer::configure(int bits, bool perchannel_, bool sym_, int grid_, double maxshrink_,
                          double thr_, int iters_for_scale_, bool zero_no_shift_) {
  max_bound = (1 << (bits - 1)) - 1;
  min_bound = -max_bound - 1;
  perchannel = perchannel_;
  sym = sym_;
  grid = grid_;
  maxshrink = maxshrink_;
  thr = thr_;
  iters_for_scale = iters_for_scale_;
  zero_no_shift = zero_no_shift_;
  configured = true;
}

std::pair<Mat, Mat> Quantizer::get_minmax(const Mat& x_in, int groupsize) const {
  Mat x = x_in;
  if (!perchannel) x = Eigen::Map<const Mat>(x_in.data(), 1, x_in.size());
  const Eigen::Index rows = x.rows(), cols = x.cols();
  if (groupsize == 0) throw std::domain_error("integer division or modulo by zero");
  Eigen::Index groups = 1, len = cols;
  if (groupsize != -1 && groupsize != cols) {
    if (cols % groupsize != 0) throw AssertionError();
    groups = cols / groupsize;
    len = groupsize;
  }
  Mat xmin(rows, groups), xmax(rows, groups);
  for (Eigen::Index r = 0; r < rows; ++r)
    for (Eigen::Index g = 0; g < groups; ++g) {
      auto seg = x.row(r).segment(g * len, len);
      xmin(r, g) = std::min(seg.minCoeff(), 0.0);
      xmax(r, g) = std::max(seg.maxCoeff(), 0.0);
      if (sym) {
        xmax(r, g) = std::max(std::abs(xmin(r, g)), xmax(r, g));
        if (xmin(r, g) < 0) xmin(r, g) = -xmax(r, g);
      }
      if (xmin(r, g) == 0 && xmax(r, g) == 0) {
        xmin(r, g) = -1;
        xmax(r, g) = 1;
      }
    }
  return {xmin, xmax};
}

std::pair<Mat, Mat> Quantizer::get_scale_zero_by_minmax(const Mat& xmax, const Mat& xmin) const {
  const Mat scale = (xmax - xmin) / double(max_bound - min_bound);
  Mat zero;
  if (sym) {
    const int sum = max_bound + min_bound + 1;
    const int half = sum >= 0 ? sum / 2 : -((-sum + 1) / 2);  // floor division
    zero = Mat::Constant(scale.rows(), scale.cols(), half);
  } else if (zero_no_shift) {
    zero = (double(min_bound) - my_round(Mat(xmin.array() / scale.array())).array()).matrix();
  } else {
    zero = (xmin.array() - scale.array() * min_bound).matrix();
  }
  return {scale, zero};
}

Mat Quantizer::get_fake_int_in(const Mat& x, const Mat& scale, const Mat& zero, int groupsize,
                               std::optional<bool> zns) const {
  const Mat s = repeat_interleave_one(x.cols(), groupsize, scale);
  const Mat z = repeat_interleave_one(x.cols(), groupsize, zero);
  return quantize(x, s, z, min_bound, max_bound, {}, {}, true, zns.value_or(zero_no_shift));
}

Quantizer::GridResult Quantizer::get_scale_and_zero(const Mat& xmin, const Mat& xmax, const Mat& x,
                                                    const Mat& h, const OptMat& scale_out,
                                                    const OptMat& zero_out,
                                                    const std::optional<Vec>& best_in,
                                                    const OptMat& scale_in, const OptMat& zero_in,
                                                    int groupsize, const OptMat& x0) const {
  GridResult res;
  res.best = best_in ? *best_in : Vec::Constant(x.rows(), std::numeric_limits<double>::infinity());
  bool early_exit = false;
  if (!scale_in) {
    std::tie(res.scale, res.zero) = get_scale_zero_by_minmax(xmax, xmin);
    early_exit = true;
  } else {
    if (!zero_in) throw std::invalid_argument("get_scale_and_zero: scale given without zero");
    res.scale = *scale_in;
    res.zero = *zero_in;
  }
  res.bestp = Vec::Ones(x.rows());
  // Truncated, not rounded: 0.57 x 100 gives 56 steps.
  const long steps = static_cast<long>(maxshrink * grid);
  for (long i = 0; i < steps; ++i) {
    const double p = 1.0 - double(i) / double(grid);
    auto [s1, z1] = get_scale_zero_by_minmax(xmax * p, xmin * p);
    const Vec err = cal_quant_err_scale_zero(x, s1, z1, scale_out, zero_out, sym, min_bound,
                                             max_bound, groupsize, &h, x0 ? &*x0 : nullptr,
                                             zero_no_shift);
    bool any = false;
    for (Eigen::Index r = 0; r < x.rows(); ++r) {
      if (!(err(r) < res.best(r))) continue;  // NaN never improves; ties keep the wider range
      any = true;
      res.best(r) = err(r);
      res.scale.row(r) = s1.row(r);
      res.zero.row(r) = z1.row(r);
      res.bestp(r) = p;
    }
    if (!any && early_exit) return res;
  }
  return res;
}

std::pair<Mat, Vec> Quantizer::quant_via_minmax(const Mat& x, int groupsize, const Mat& h,
                                                const std::optional<Vec>& bestp_in) const {
  auto [xmin, xmax] = get_minmax(x, groupsize);
  Mat scale, zero;
  Vec bestp;
  if (!bestp_in) {
    GridResult g = get_scale_and_zero(xmin, xmax, x, h, {}, {}, {}, {}, {}, groupsize);
    scale = std::move(g.scale);
    zero = std::move(g.zero);
    bestp = std::move(g.bestp);
  } else {
    bestp = *bestp_in;
    if (bestp.size() != xmax.rows()) throw AssertionError();
    const Mat f = bestp.replicate(1, xmax.cols());
    std::tie(scale, zero) =
        get_scale_zero_by_minmax(Mat(xmax.array() * f.array()), Mat(xmin.array() * f.array()));
  }
  const Mat s = repeat_interleave_one(x.cols(), groupsize, scale);
  const Mat z = repeat_interleave_one(x.cols(), groupsize, zero);
  return {quantize(x, s, z, min_bound, max_bound, {}, {}, false, zero_no_shift), bestp};
}

}  // namespace vexo::grad_calib
