/*
 * Shared numeric helpers for calibration: threaded row products, guarded division, fake
 * quantisation and its Hessian-weighted error. cal_quant_err_scale_zero chains them, widening
 * group parameters to one per column, quantising x and scoring each row. The threaded helpers
 * split work by rows through parallel_rows, and each block writes just its own rows of the output,
 * so they need no locks. Printed lines go through one process-wide sink that set_print_line swaps.
 */
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/grad_calib/grad_calib.h"
#include "common/run_parts.h"

namespace vexo::grad_calib {

namespace {
void print_to_stdout(const std::string& text) { std::printf("%s\n", text.c_str()); }
void (*line_sink)(const std::string&) = print_to_stdout;
}  // namespace

void print_line(const std::string& text) { line_sink(text); }

namespace {
// The CPUs this process may run on (a taskset or container limit), not the machine's count:
// more threads than that only take turns.
unsigned usable_cpus() {
  // Computed once, on the first call; a later change of the affinity mask is not picked up.
  // hardware_concurrency may return 0, hence the floor of 1.
  static const unsigned n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1u, unsigned(CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return n;
}
}  // namespace

// Calls f on half-open row ranges that cover 0 to rows without overlap. f may run on several
// threads at once, so it must write only to what belongs to its range. With rows = 0 it is still
// called once, as f(0, 0).
void parallel_rows(Eigen::Index rows, double flops, const std::function<void(Eigen::Index, Eigen::Index)>& f) {
  const unsigned hw = usable_cpus();
  // Below some tens of MFLOP a thread costs more than it saves.
  const Eigen::Index threads =
      std::min<Eigen::Index>({Eigen::Index(std::min(8u, hw)), rows, Eigen::Index(flops / 2e7) + 1});
  if (threads <= 1) {
    f(0, rows);
    return;
  }
  // Rounding up can leave fewer parts than threads: 9 rows on 8 threads give chunks of 2 and 5
  // parts, the last cut to one row by the min below.
  const Eigen::Index chunk = (rows + threads - 1) / threads;
  run_parts((rows + chunk - 1) / chunk, [&](int64_t t) {
    const Eigen::Index b = static_cast<Eigen::Index>(t) * chunk;
    f(b, std::min(rows, b + chunk));
  });
}
// A null sink restores printing to stdout. The sink gets the text without a newline; the default
// one adds it.
void set_print_line(void (*sink)(const std::string&)) { line_sink = sink ? sink : print_to_stdout; }

Mat my_round(const Mat& x) { return x.unaryExpr([](double v) { return my_round(v); }); }

double safe_div(double x, double y) {
  const double s = (y < 0) ? -1.0 : 1.0;
  double m = std::abs(y);
  // The negated test is also true for NaN, so NaN is excluded by name and carries through to the
  // result. A zero divisor counts as positive: 3 / 0 gives 3e15.
  if (!(m >= 1e-15) && !std::isnan(m)) m = 1e-15;
  return x / (m * s);
}

Mat safe_div(const Mat& x, const Mat& y) {
  Mat out(x.rows(), x.cols());
  // y broadcasts against x by rows or columns of length one.
  for (Eigen::Index i = 0; i < x.rows(); ++i)
    for (Eigen::Index j = 0; j < x.cols(); ++j)
      out(i, j) = safe_div(x(i, j), y(y.rows() == 1 ? 0 : i, y.cols() == 1 ? 0 : j));
  return out;
}

Mat repeat_interleave_one(Eigen::Index cols, int groupsize, const Mat& p) {
  // A groupsize of -1 means one group as wide as the row. Otherwise each column is repeated in
  // place: (a, b) with size 2 becomes (a, a, b, b).
  const Eigen::Index r = groupsize == -1 ? cols : groupsize;
  Mat out(p.rows(), p.cols() * r);
  for (Eigen::Index i = 0; i < p.rows(); ++i)
    for (Eigen::Index g = 0; g < p.cols(); ++g) out.row(i).segment(g * r, r).setConstant(p(i, g));
  return out;
}

std::pair<OptMat, OptMat> repeat_interleave(Eigen::Index cols, int groupsize, const OptMat& scale,
                                            const OptMat& zero) {
  OptMat s, z;
  if (scale) s = repeat_interleave_one(cols, groupsize, *scale);
  if (zero) z = repeat_interleave_one(cols, groupsize, *zero);
  return {s, z};
}

namespace {
// Per-element parameter at (i, j), broadcasting a row or column of length one.
inline double at(const Mat& p, Eigen::Index i, Eigen::Index j) {
  return p(p.rows() == 1 ? 0 : i, p.cols() == 1 ? 0 : j);
}
}  // namespace

// Rounds x to codes clamped to the bounds, then returns the codes or maps them back to real
// values. When scale_out is given, the mapping back uses the output pair, whatever zero_no_shift
// says.
Mat quantize(const Mat& x, const Mat& scale, const Mat& zero, double min_bound, double max_bound,
             const OptMat& scale_out, const OptMat& zero_out, bool return_int, bool zero_no_shift) {
  if (scale_out && !zero_out) throw std::invalid_argument("quantize: scale_out given without zero_out");
  // Each parameter is read at every (i, j) of x, broadcasting only a row or column of one.
  auto fits = [&x](const Mat& p) {
    return (p.rows() == 1 || p.rows() == x.rows()) && (p.cols() == 1 || p.cols() == x.cols());
  };
  for (const auto& [p, name] : {std::pair<const Mat*, const char*>{&scale, "scale"}, {&zero, "zero"},
                                {scale_out ? &*scale_out : nullptr, "scale_out"},
                                {zero_out ? &*zero_out : nullptr, "zero_out"}})
    if (p && !fits(*p))
      throw std::invalid_argument(std::string("quantize: ") + name + " of shape (" + std::to_string(p->rows()) +
                                  ", " + std::to_string(p->cols()) + ") does not broadcast to x of shape (" +
                                  std::to_string(x.rows()) + ", " + std::to_string(x.cols()) + ")");
  Mat out(x.rows(), x.cols());
  for (Eigen::Index i = 0; i < x.rows(); ++i)
    for (Eigen::Index j = 0; j < x.cols(); ++j) {
      const double s = at(scale, i, j), z = at(zero, i, j);
      // With zero_no_shift the zero is in code units and added after rounding; otherwise it is a
      // real offset taken off first. For x = 1.3, s = 0.5, z = 0.25 the second form rounds 2.1 to
      // 2 and gives back 1.25.
      double q = zero_no_shift ? my_round(x(i, j) / s) + z : my_round((x(i, j) - z) / s);
      q = std::min(std::max(q, min_bound), max_bound);
      if (return_int)
        out(i, j) = q;
      else if (scale_out)
        out(i, j) = q * at(*scale_out, i, j) + at(*zero_out, i, j);
      else
        out(i, j) = zero_no_shift ? s * (q - z) : s * q + z;
    }
  return out;
}

Mat mul_rows(const Mat& a, const Mat& h) {
  Mat out(a.rows(), h.cols());
  parallel_rows(a.rows(), double(a.rows()) * double(a.cols()) * double(h.cols()), [&](Eigen::Index b, Eigen::Index e) {
    out.middleRows(b, e - b).noalias() = a.middleRows(b, e - b) * h;
  });
  return out;
}

// Returns r h r^T for each row r of q - x. The form is quadratic, so swapping x and q gives the
// same result, and opt_intW3 passes them in the other order.
Vec cal_quant_error(const Mat& x, const Mat& q, const Mat& h) {
  if (q.rows() != x.rows() || q.cols() != x.cols() || h.rows() != x.cols() || h.cols() != x.cols())
    throw AssertionError();
  const Mat r = q - x;
  Vec out(r.rows());
  // Rows are independent: each block of rows is its own product with h.
  parallel_rows(r.rows(), double(r.rows()) * double(r.cols()) * double(r.cols()), [&](Eigen::Index b, Eigen::Index e) {
    const auto block = r.middleRows(b, e - b);
    out.segment(b, e - b) = ((block * h).array() * block.array()).rowwise().sum();
  });
  return out;
}

Vec cal_quant_err_scale_zero(const Mat& x, const Mat& scale, const Mat& zero, const OptMat& scale_out,
                             const OptMat& zero_out, bool /*sym*/, double min_bound, double max_bound,
                             int groupsize, const Mat* h, const Mat* x0, bool zero_no_shift) {
  if (!h) throw AssertionError();
  const Mat s = repeat_interleave_one(x.cols(), groupsize, scale);
  const Mat z = repeat_interleave_one(x.cols(), groupsize, zero);
  auto [so, zo] = repeat_interleave(x.cols(), groupsize, scale_out, zero_out);
  const Mat xq = quantize(x, s, z, min_bound, max_bound, so, zo, false, zero_no_shift);
  // When x0 is given, x is what gets quantised but the error is taken against x0.
  return cal_quant_error(x0 ? *x0 : x, xq, *h);
}

}  // namespace vexo::grad_calib
