// Arithmetic of gradient-descent quantisation (GDQ): the element-wise primitives and the
// tensor quantiser's ranges and shrinking-grid search. Weights are matrices with one row
// per output channel; per-group tensors are rows x groups. Computed in double precision.
#pragma once

#include <Eigen/Core>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vexo::grad_calib {

using Mat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vec = Eigen::VectorXd;
using OptMat = std::optional<Mat>;

// A failed shape precondition; surfaces in Python as a message-less AssertionError.
class AssertionError : public std::logic_error {
 public:
  AssertionError() : std::logic_error("") {}
};

// A layer kind the solver does not handle; NotImplementedError in Python.
class NotImplementedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The accelerator ran out of memory. There is no accelerator here; tests raise it by
// injection to exercise the callers' fallbacks.
class OutOfMemoryError : public std::runtime_error {
 public:
  OutOfMemoryError() : std::runtime_error("CUDA out of memory.") {}
};
// The next `count` per-group solves fail as out of memory.
void inject_out_of_memory(int count);

// Standard-output lines of the solver; the Python module routes them to sys.stdout.
void print_line(const std::string& text);
void set_print_line(void (*sink)(const std::string&));

// f(begin, end) over row ranges of [0, rows), on up to 8 threads when `flops` says the work
// is worth it (the intra-operation thread count the driver sets); the first exception of a
// range is rethrown here. Ranges are disjoint, so f may write its own rows freely.
void parallel_rows(Eigen::Index rows, double flops, const std::function<void(Eigen::Index, Eigen::Index)>& f);

// a * h, computed by blocks of rows with parallel_rows.
Mat mul_rows(const Mat& a, const Mat& h);

// Nearest integer, exact halves towards +infinity.
Mat my_round(const Mat& x);
// Inline: the grid search rounds every weight at every step.
inline double my_round(double x) {
  double y = std::nearbyint(x);  // halves to even, as the tensor library rounds
  // An exact half moved up by 0.5 is a whole number, so the second rounding is exact.
  if (std::abs(y - x) == 0.5) y = std::nearbyint(x + 0.5);
  return y;
}
// x / y with |y| held at 1e-15 or more, keeping its sign (0 counts as positive).
Mat safe_div(const Mat& x, const Mat& y);
double safe_div(double x, double y);
// Per-group parameters (rows x groups) expanded to one value per column of x.
Mat repeat_interleave_one(Eigen::Index cols, int groupsize, const Mat& p);
std::pair<OptMat, OptMat> repeat_interleave(Eigen::Index cols, int groupsize, const OptMat& scale,
                                            const OptMat& zero);
// Fake quantisation with per-element parameters: the codes, or their dequantised values.
Mat quantize(const Mat& x, const Mat& scale, const Mat& zero, double min_bound, double max_bound,
             const OptMat& scale_out = {}, const OptMat& zero_out = {}, bool return_int = false,
             bool zero_no_shift = false);
// Per-row Hessian-weighted error r h r^T of r = q - x.
Vec cal_quant_error(const Mat& x, const Mat& q, const Mat& h);
Vec cal_quant_err_scale_zero(const Mat& x, const Mat& scale, const Mat& zero, const OptMat& scale_out,
                             const OptMat& zero_out, bool sym, double min_bound, double max_bound,
                             int groupsize, const Mat* h, const Mat* x0 = nullptr,
                             bool zero_no_shift = false);

// Cramer's rule for a.x + b.y = c, d.x + e.y = f element by element; a determinant below
// 1e-5 in magnitude becomes 1e-5 with its sign, so singular systems stay finite.
std::pair<Mat, Mat> get_linear_eq(const Mat& a, const Mat& b, const Mat& c, const Mat& d,
                                  const Mat& e, const Mat& f);

// Column-by-column rounding with the rounding error of each column fed to the later ones
// through the upper Cholesky factor of the damped inverse Hessian. `w` is worked on in
// place and ends equal to `q`; `new_w` holds each column as it was when rounded.
struct GptqResult {
  Mat q, new_w;
};
// The factor depends on h00 alone: callers that round against one Hessian several times
// make it once with gptq_factor and pass it. `u` is empty when no damping level gave one.
struct GptqFactor {
  std::optional<Mat> u;
  std::vector<double> failed_levels;  // reported again by each rounding
};
GptqFactor gptq_factor(const Mat& h00);
GptqResult round_gptq(Mat& w, const Mat& scale_out, const Mat& zero_out, double min_bound,
                      double max_bound, const Mat& h00, const GptqFactor* factor = nullptr);

// Adam for one tensor with a gradient handed in by the caller; the tensor is updated in
// place by `step`. eps is 1e-5 and enters after the bias correction.
struct MyAdam {
  double lr;
  long t = 0;
  Mat exp_avg, exp_avg_sq;
  double beta1 = 0.9, beta2 = 0.999, eps = 1e-5;
  MyAdam(const Mat& param, double lr_)
      : lr(lr_), exp_avg(Mat::Zero(param.rows(), param.cols())),
        exp_avg_sq(Mat::Zero(param.rows(), param.cols())) {}
  void step(Mat& param, const Mat& grad);
};

// Integer codes of fixed scales and offsets: an optional relaxation by Adam inside the
// representable box, then round_gptq. round_fn is "gptq" or "train".
struct IntW {
  Mat w_int, w;
  Vec loss;
};
IntW opt_intW3(const Mat& scale_out, const Mat& zero_out, const Mat& h00, double min_bound,
               double max_bound, const Mat& x0, const OptMat& x_init = {}, int max_iter = 0,
               double lr = 0.001, const std::string& round_fn = "gptq", const GptqFactor* factor = nullptr);

// The tensor quantiser of one weight tensor.
struct Quantizer {
  bool configured = false;
  int max_bound = 7;
  int min_bound = -8;
  bool perchannel = true;
  bool sym = false;
  int grid = 200;
  double maxshrink = 0.8;
  double thr = 0.01;
  int iters_for_scale = 4;
  bool zero_no_shift = true;

  void configure(int bits = 4, bool perchannel = true, bool sym = false, int grid = 200,
                 double maxshrink = 0.8, double thr = 0.01, int iters_for_scale = 4,
                 bool zero_no_shift = true);
  // x already flattened to rows x columns per output channel.
  std::pair<Mat, Mat> get_minmax(const Mat& x, int groupsize) const;
  std::pair<Mat, Mat> get_scale_zero_by_minmax(const Mat& xmax, const Mat& xmin) const;
  // The symmetric zero point: the middle code of the range.
  int mid_zero() const;
  Mat get_fake_int_in(const Mat& x, const Mat& scale, const Mat& zero, int groupsize = -1,
                      std::optional<bool> zero_no_shift = {}) const;

  struct GridResult {
    Mat scale, zero;
    Vec best, bestp;
  };
  GridResult get_scale_and_zero(const Mat& xmin, const Mat& xmax, const Mat& x, const Mat& h,
                                const OptMat& scale_out = {}, const OptMat& zero_out = {},
                                const std::optional<Vec>& best = {}, const OptMat& scale = {},
                                const OptMat& zero = {}, int groupsize = -1,
                                const OptMat& x0 = {}) const;
  struct Fit {
    Mat scale_out, zero_out;
    Vec err;
    bool handed_over = false;  // the per-group solver's result is the per-row fit's
  };
  // Scales and offsets of each row that bring fixed codes closest to x0 under h.
  Fit get_scale_and_zero_out(const Mat& x, const OptMat& scale, const OptMat& zero, const Mat& h,
                             const OptMat& x0 = {}, const OptMat& x_int = {}) const;
  std::pair<Mat, Vec> get_scale_out_sym(const Mat& h, const Mat& x0, const Mat& x_int,
                                        int groupsize = -1) const;
  // The same per group: one small system per row coupling all its groups, solved in
  // float64, or in float32 with `solve_float32` (single-precision codes solved in their own
  // type); the results are float32 values. A NaN or infinity in h, x0 or the codes, or in a
  // system built from them, is std::invalid_argument naming it.
  Fit get_scale_and_zero_out_group(const OptMat& x, const OptMat& scale, const OptMat& zero,
                                   const Mat& h, int groupsize = -1, const OptMat& x0 = {},
                                   const OptMat& x_int = {}, bool solve_float32 = false) const;
  struct Params {
    Mat scale, zero, scale_out, zero_out;
    Vec best;
  };
  // Min/max, then the shrinking grid, then the Hessian-weighted refinement, as many
  // stages as iters_for_scale asks for. `minmax`, the result of an earlier call on the same
  // x, groupsize, h and x0 with iters_for_scale 0, stands for the first stage.
  Params find_params(const Mat& x, int groupsize, const Mat& h, const OptMat& x0 = {},
                     const Params* minmax = nullptr) const;
  std::pair<Mat, Vec> quant_via_minmax(const Mat& x, int groupsize, const Mat& h,
                                       const std::optional<Vec>& bestp = {}) const;
};

}  // namespace vexo::grad_calib
