#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "api/grad_calib/grad_calib.h"
#include "api/grad_calib/row_dots.h"

namespace vexo::grad_calib {

void Quantizer::configure(int bits, bool perchannel_, bool sym_, int grid_, double maxshrink_,
                          double thr_, int iters_for_scale_, bool zero_no_shift_) {
  // The bounds are int fields: a width outside 1 to 32 would shift past them into other codes.
  if (bits < 1 || bits > 32)
    throw std::invalid_argument("configure: bits must be from 1 to 32, got " + std::to_string(bits));
  max_bound = static_cast<int>((int64_t{1} << (bits - 1)) - 1);
  min_bound = static_cast<int>(-int64_t{max_bound} - 1);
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
  // A row without values has no minimum or maximum to take.
  if (rows > 0 && cols == 0) throw std::invalid_argument("get_minmax: a row of the tensor has no values");
  if (groupsize == 0) throw std::domain_error("integer division or modulo by zero");
  Eigen::Index groups = 1, len = cols;
  if (groupsize != -1 && groupsize != cols) {
    // A negative size would make a negative count of groups.
    if (groupsize < 0 || cols % groupsize != 0) throw AssertionError();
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

int Quantizer::mid_zero() const {
  const int sum = max_bound + min_bound + 1;
  return sum >= 0 ? sum / 2 : -((-sum + 1) / 2);  // floor division
}

std::pair<Mat, Mat> Quantizer::get_scale_zero_by_minmax(const Mat& xmax, const Mat& xmin) const {
  const Mat scale = (xmax - xmin) / double(max_bound - min_bound);
  Mat zero;
  if (sym) {
    zero = Mat::Constant(scale.rows(), scale.cols(), mid_zero());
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

namespace {

// The Hessian-weighted errors of the shrinking grid without one product with h per step.
// With a zero offset a row quantises to s (.) a, a its integer codes and s its group scales,
// so its error (s (.) a - y) h (s (.) a - y)^T is s^T M s - 2 s^T b + y h y^T, where
// M[g][g'] = a_g h_gg' a_g'^T and b[g] = a_g (y h)_g^T. As the grid shrinks only a few codes
// move per step (each code's magnitude only grows until it clamps), and a moved code
// updates M and b at the cost of one row of h.
class GridErrors {
 public:
  GridErrors(const Mat& x, const Mat& y, const Mat& h, Eigen::Index groups)
      : x_(x), h_(h), groups_(groups), len_(x.cols() / groups), a_(Mat::Zero(x.rows(), x.cols())),
        m_(Mat::Zero(x.rows(), groups * groups)), b_(Mat::Zero(x.rows(), groups)), yh_(mul_rows(y, h)),
        yy_((yh_.array() * y.array()).rowwise().sum()) {}

  // Errors of the codes clamp(round(x / s)) with s the rows x groups scales.
  Vec errors(const Mat& s, double lo, double hi) {
    const Eigen::Index rows = x_.rows(), cols = x_.cols();
    auto code_at = [&](Eigen::Index r, Eigen::Index j) {
      return std::min(std::max(my_round(x_(r, j) / s(r, j / len_)), lo), hi);
    };
    if (!started_) {
      // First step: every code is new, so M comes from products with h, group by group.
      started_ = true;
      for (Eigen::Index r = 0; r < rows; ++r)
        for (Eigen::Index j = 0; j < cols; ++j) a_(r, j) = code_at(r, j);
      for (Eigen::Index g2 = 0; g2 < groups_; ++g2) {
        const Mat k = mul_rows(Mat(a_.middleCols(g2 * len_, len_)), Mat(h_.middleRows(g2 * len_, len_)));
        for (Eigen::Index r = 0; r < rows; ++r)
          for (Eigen::Index g = 0; g < groups_; ++g)
            m_(r, g * groups_ + g2) = a_.row(r).segment(g * len_, len_).dot(k.row(r).segment(g * len_, len_));
      }
      for (Eigen::Index r = 0; r < rows; ++r)
        for (Eigen::Index g = 0; g < groups_; ++g)
          b_(r, g) = a_.row(r).segment(g * len_, len_).dot(yh_.row(r).segment(g * len_, len_));
    }
    Vec out(rows);
    const RowDotsFn dots = row_dots_road().dots;
    parallel_rows(rows, double(rows) * double(cols) * 200, [&](Eigen::Index rb, Eigen::Index re) {
      // The moved codes of the block, by column: each row of h is then read once for every
      // row of the block that moves a code there, not once per moved code. A row's moves
      // still apply in the order of its columns, each seeing the codes its earlier moves set.
      struct Move {
        Eigen::Index r, j;
        double code, d;
      };
      std::vector<Eigen::Index> start(static_cast<size_t>(cols) + 1, 0);
      std::vector<Move> found;
      for (Eigen::Index r = rb; r < re; ++r) {
        const double* a = &a_(r, 0);
        for (Eigen::Index j = 0; j < cols; ++j) {
          const double code = code_at(r, j);
          const double d = code - a[j];
          if (d == 0) continue;
          found.push_back({r, j, code, d});
          ++start[size_t(j) + 1];
        }
      }
      for (Eigen::Index j = 0; j < cols; ++j) start[size_t(j) + 1] += start[size_t(j)];
      std::vector<Move> moves(found.size());
      {
        std::vector<Eigen::Index> next(start.begin(), start.end() - 1);
        for (const Move& mv : found) moves[size_t(next[size_t(mv.j)]++)] = mv;
      }
      std::vector<const double*> ptrs;
      std::vector<double> v;
      for (Eigen::Index j = 0; j < cols; ++j) {
        const Eigen::Index mb = start[size_t(j)], me = start[size_t(j) + 1];
        if (mb == me) continue;
        const int k = int(me - mb);
        const Eigen::Index g = j / len_;
        const double* hj = &h_(j, 0);
        ptrs.resize(size_t(k));
        v.resize(size_t(k) * size_t(groups_));
        for (Eigen::Index g2 = 0; g2 < groups_; ++g2) {
          for (int i = 0; i < k; ++i) ptrs[size_t(i)] = &a_(moves[size_t(mb + i)].r, g2 * len_);
          dots(hj + g2 * len_, ptrs.data(), k, len_, v.data() + g2 * k);
        }
        for (int i = 0; i < k; ++i) {
          const Move& mv = moves[size_t(mb + i)];
          double* a = &a_(mv.r, 0);
          double* m = &m_(mv.r, 0);
          const double d = mv.d;
          for (Eigen::Index g2 = 0; g2 < groups_; ++g2) {
            const double vg = d * v[size_t(g2 * k + i)];
            m[g * groups_ + g2] += vg;
            m[g2 * groups_ + g] += vg;
          }
          m[g * groups_ + g] += d * d * hj[j];
          b_(mv.r, g) += d * yh_(mv.r, j);
          a[j] = mv.code;
        }
      }
      for (Eigen::Index r = rb; r < re; ++r) {
        const double* m = &m_(r, 0);
        double e = yy_(r);
        for (Eigen::Index g = 0; g < groups_; ++g) {
          double row = 0;
          for (Eigen::Index g2 = 0; g2 < groups_; ++g2) row += m[g * groups_ + g2] * s(r, g2);
          e += s(r, g) * (row - 2 * b_(r, g));
        }
        out(r) = e;
      }
    });
    return out;
  }

 private:
  const Mat& x_;
  const Mat& h_;
  Eigen::Index groups_, len_;
  Mat a_, m_, b_, yh_;
  Vec yy_;
  bool started_ = false;
};

}  // namespace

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
  // The incremental errors need a zero offset, the quantised values themselves (no output
  // pair), one scale per row and group, and finite weights (a NaN would stick to the row).
  const Eigen::Index groups = xmin.cols();
  const bool grouped_ok = groupsize == -1 ? groups == 1 : groupsize > 0 && groups * groupsize == x.cols();
  const bool incremental = sym && mid_zero() == 0 && !scale_out && !zero_out && grouped_ok &&
                           xmin.rows() == x.rows() && xmax.rows() == x.rows() && xmax.cols() == groups &&
                           h.rows() == x.cols() && h.cols() == x.cols() && (!x0 || x0->cols() == x.cols()) &&
                           x.allFinite();
  // The incremental errors read one row of h for both of its sides; r h r^T only sees h's
  // symmetric part, which is h itself, bit for bit, when h is symmetric.
  Mat h_sym;
  std::optional<GridErrors> fast;
  if (incremental && steps > 0) {
    h_sym = (h + h.transpose()) / 2.0;
    fast.emplace(x, x0 ? *x0 : x, h_sym, groups);
  }
  for (long i = 0; i < steps; ++i) {
    const double p = 1.0 - double(i) / double(grid);
    auto [s1, z1] = get_scale_zero_by_minmax(xmax * p, xmin * p);
    const Vec err = fast ? fast->errors(s1, min_bound, max_bound)
                         : cal_quant_err_scale_zero(x, s1, z1, scale_out, zero_out, sym, min_bound,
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
    // One factor per row of the ranges, which are one row without per-channel ranges.
    if (bestp.size() != xmax.rows())
      throw std::invalid_argument("quant_via_minmax: bestp has " + std::to_string(bestp.size()) +
                                  " values, but the ranges have " + std::to_string(xmax.rows()) +
                                  (xmax.rows() == 1 ? " row" : " rows"));
    const Mat f = bestp.replicate(1, xmax.cols());
    std::tie(scale, zero) =
        get_scale_zero_by_minmax(Mat(xmax.array() * f.array()), Mat(xmin.array() * f.array()));
  }
  const Mat s = repeat_interleave_one(x.cols(), groupsize, scale);
  const Mat z = repeat_interleave_one(x.cols(), groupsize, zero);
  return {quantize(x, s, z, min_bound, max_bound, {}, {}, false, zero_no_shift), bestp};
}

}  // namespace vexo::grad_calib
