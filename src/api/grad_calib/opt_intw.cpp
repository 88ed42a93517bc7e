/*
 * Fits a weight matrix under a Hessian-weighted error, then rounds it to integer codes. opt_intW3
 * starts from x_init or x0, moves w by Adam steps clamped to the range the codes can reach, and
 * hands the result to round_gptq. MyAdam keeps its moments and step count between calls, so one
 * instance serves one parameter.
 */
#include <cmath>

#include "api/grad_calib/grad_calib.h"

namespace vexo::grad_calib {

void MyAdam::step(Mat& param, const Mat& grad) {
  // The moments were sized from param when the optimiser was made; a param the caller has
  // reshaped or resized since would be read and written past their ends.
  if (param.rows() != exp_avg.rows() || param.cols() != exp_avg.cols())
    throw std::invalid_argument("MyAdam.step: param no longer has the shape it had when the optimiser was made");
  if (grad.rows() != param.rows() || grad.cols() != param.cols())
    throw std::invalid_argument("MyAdam.step: grad does not have the shape of param");
  // Counted before the powers are taken: at t = 0 bias1 would be 0 and the step size a division by
  // zero.
  ++t;
  exp_avg.array() += (1 - beta1) * (grad - exp_avg).array();
  exp_avg_sq.array() = exp_avg_sq.array() * beta2 + (1 - beta2) * grad.array() * grad.array();
  const double bias1 = 1 - std::pow(beta1, double(t));
  const double bias2 = 1 - std::pow(beta2, double(t));
  const double step_size = lr / bias1;
  const double root2 = std::sqrt(bias2);
  const Eigen::ArrayXXd denom = exp_avg_sq.array().sqrt() / root2 + eps;
  param.array() -= step_size * (exp_avg.array() / denom.reshaped(param.rows(), param.cols()));
}

IntW opt_intW3(const Mat& scale_out, const Mat& zero_out, const Mat& h00, double min_bound,
               double max_bound, const Mat& x0, const OptMat& x_init, int max_iter, double lr,
               const std::string& round_fn, const GptqFactor* factor) {
  const Mat l = (min_bound * scale_out.array() + zero_out.array()).matrix();
  const Mat r = (max_bound * scale_out.array() + zero_out.array()).matrix();
  // A negative scale swaps the ends: bounds -8 and 7 with scale -0.5 and zero 0 give l = 4, r =
  // -3.5.
  const Mat left = l.cwiseMin(r), right = l.cwiseMax(r);
  Mat w = x_init ? *x_init : x0;
  MyAdam opt(w, lr);
  const int steps = round_fn == "gptq" ? 0 : max_iter;
  for (int i = 0; i < steps; ++i) {
    opt.step(w, mul_rows(Mat(w - x0), h00));
    w = w.cwiseMax(left).cwiseMin(right);
  }
  if (round_fn != "gptq" && round_fn != "train") throw AssertionError();
  GptqResult g = round_gptq(w, scale_out, zero_out, min_bound, max_bound, h00, factor);
  IntW res;
  res.w = std::move(g.new_w);
  // Measured against x0, not the trained w, so the loss includes the drift from training.
  res.loss = cal_quant_error(g.q, x0, h00);
  res.w_int = my_round(safe_div(Mat(g.q - zero_out), scale_out)).cwiseMax(min_bound).cwiseMin(max_bound);
  return res;
}

}  // namespace vexo::grad_calib
