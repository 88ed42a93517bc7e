/*
 * Accumulates the second-moment matrix (Hessian) of a layer's inputs and then searches integer
 * codes, scales and zeros that keep the weight's error under that matrix small. The constructor
 * fixes a view of the weight with one row per output, `add_batch` folds batches into a running
 * mean, and `startquant` uses up that mean, so batches must come first. The search alternates
 * between rounding with the scales held and refitting the scales with the codes held. Rows are
 * judged separately: a candidate replaces a row only if it lowers that row's loss. The result is
 * returned and the dequantised weight is written into the layer.
 */
#include "api/grad_calib/decoupleq.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/error.h"
#include "common/pytext.h"

namespace vexo::grad_calib {

namespace {

[[noreturn]] void not_supported() { throw NotImplementedError("not support yet"); }

std::string num(double v) { return pytext::repr(v); }

// The solver is for symmetric matrices and returns the eigenvalues in increasing order, so a
// negative one shows up first. The cost grows with the cube of the size, which is why it is called
// only once a negative loss has been seen.
std::string eig_text(const Mat& h) {
  Eigen::SelfAdjointEigenSolver<Mat> es(h, Eigen::EigenvaluesOnly);
  std::ostringstream s;
  s << "[";
  for (Eigen::Index i = 0; i < es.eigenvalues().size(); ++i) s << (i ? ", " : "") << num(es.eigenvalues()(i));
  s << "]";
  return s.str();
}

// Rows of `to` replaced by those of `from` where `take` holds.
void take_rows(Mat& to, const Mat& from, const std::vector<bool>& take) {
  for (size_t r = 0; r < take.size(); ++r)
    if (take[r]) to.row(Eigen::Index(r)) = from.row(Eigen::Index(r));
}

// Column j of the result is column `perm[j]` of `m`, so a second call with the inverse permutation
// restores the order. With perm {2, 0, 1}, columns a b c become c a b, and {1, 2, 0} turns them
// back into a b c.
Mat permute_cols(const Mat& m, const std::vector<Eigen::Index>& perm) {
  Mat out(m.rows(), m.cols());
  for (size_t j = 0; j < perm.size(); ++j) out.col(Eigen::Index(j)) = m.col(perm[j]);
  return out;
}

}  // namespace

// `rows` counts outputs and `columns` the inputs feeding one output. A Conv2d weight of shape {8,
// 3, 3, 3} gives 8 rows and 27 columns. Conv1D stores its weight as inputs by outputs, so its two
// axes are swapped.
decoupleQ::decoupleQ(Layer& layer_, std::string name, bool print_log_)
    : layer(layer_), print_log(print_log_), name_(std::move(name)) {
  const auto& s = layer.shape;
  switch (layer.kind) {
    case Layer::Kind::Conv2d:
      if (s.size() != 4) not_supported();
      rows = s[0];
      columns = s[1] * s[2] * s[3];
      break;
    case Layer::Kind::Conv1D:
      if (s.size() != 2) not_supported();
      rows = s[1];
      columns = s[0];
      break;
    case Layer::Kind::Linear:
      if (s.size() != 2) not_supported();
      rows = s[0];
      columns = s[1];
      break;
  }
}

// One NaN drops the whole batch, leaving the mean and `nsamples` untouched. `mask` may be null;
// otherwise it needs one value per image for Conv2d, or one per row for the other kinds once the
// leading axes are flattened.
void decoupleQ::add_batch(const double* inp, const std::vector<int64_t>& shape, const double* mask) {
  int64_t total = 1;
  for (int64_t d : shape) total *= d;
  for (int64_t i = 0; i < total; ++i)
    if (std::isnan(inp[i])) {
      print_line("catch a NAN!!!!!!");
      return;
    }
  Mat xxt;
  double t = 0;
  if (layer.kind == Layer::Kind::Conv2d) {
    // The unfolded vector runs over channel, kernel row, kernel column: the column order of
    // the flattened weight. Grouped convolutions are left to the caller.
    if (layer.groups != 1) not_supported();
    // The unfolded vectors must be the weight's columns long: an input of another form is
    // the caller's, not a layer kind this solver lacks.
    if (shape.size() != 4)
      throw std::invalid_argument("add_batch: Conv2d layer '" + name_ + "' takes inputs of shape (N, C, H, W), got " +
                                  std::to_string(shape.size()) + " dimensions");
    if (shape[1] * layer.kernel[0] * layer.kernel[1] != columns)
      throw std::invalid_argument("add_batch: the input has " + std::to_string(shape[1]) + " channels, but Conv2d layer '" +
                                  name_ + "' takes " + std::to_string(columns / std::max<int64_t>(1, layer.kernel[0] * layer.kernel[1])) +
                                  " (" + std::to_string(columns) + " columns over a " + std::to_string(layer.kernel[0]) +
                                  "x" + std::to_string(layer.kernel[1]) + " kernel)");
    // The output size divides by the stride, and a window of no positive size, step or
    // dilation has no receptive field to unfold.
    for (const auto& [what, v] : {std::pair<const char*, std::array<int64_t, 2>>{"kernel_size", layer.kernel},
                                  {"stride", layer.stride},
                                  {"dilation", layer.dilation}})
      if (v[0] < 1 || v[1] < 1)
        throw Error(pytext::format("add_batch: the {} of Conv2d layer '{}' must be at least 1, got [{}, {}]",
                                   {what, name_, std::to_string(v[0]), std::to_string(v[1])}));
    const int64_t n = shape[0], c = shape[1], ih = shape[2], iw = shape[3];
    const auto [kh, kw] = layer.kernel;
    // The usual convolution output size. An input height of 5 with padding 1, dilation 1, kernel 3
    // and stride 2 gives (5 + 2 - 2 - 1) / 2 + 1 = 3 positions.
    const int64_t oh = (ih + 2 * layer.padding[0] - layer.dilation[0] * (kh - 1) - 1) / layer.stride[0] + 1;
    const int64_t ow = (iw + 2 * layer.padding[1] - layer.dilation[1] * (kw - 1) - 1) / layer.stride[1] + 1;
    // Each count is clamped by itself, since two negative counts would multiply to a positive
    // number of windows.
    const int64_t len = std::max<int64_t>(oh, 0) * std::max<int64_t>(ow, 0);
    // The zeros act as the padding: window positions outside the image are skipped below and keep
    // this value.
    Mat x = Mat::Zero(columns, n * len);
    // A mask weighs each image: all of its kernel positions take its value, as a row of a
    // Linear input does, and count that many times.
    for (int64_t b = 0; b < n; ++b) {
      const double weight = mask ? mask[b] : 1.0;
      for (int64_t ch = 0; ch < c; ++ch)
        for (int64_t ki = 0; ki < kh; ++ki)
          for (int64_t kj = 0; kj < kw; ++kj) {
            // Position in the flattened weight row. For a 3x3 kernel, channel 1, kernel row 2 and
            // kernel column 0 give (1 * 3 + 2) * 3 + 0 = 15.
            const int64_t row = (ch * kh + ki) * kw + kj;
            for (int64_t oy = 0; oy < oh; ++oy) {
              const int64_t y = oy * layer.stride[0] - layer.padding[0] + ki * layer.dilation[0];
              if (y < 0 || y >= ih) continue;
              for (int64_t ox = 0; ox < ow; ++ox) {
                const int64_t xx = ox * layer.stride[1] - layer.padding[1] + kj * layer.dilation[1];
                if (xx < 0 || xx >= iw) continue;
                x(row, b * len + oy * ow + ox) = inp[((b * c + ch) * ih + y) * iw + xx] * weight;
              }
            }
          }
    }
    t = double(n * len);
    if (mask) {
      t = 0;
      for (int64_t i = 0; i < n; ++i) t += mask[i] * double(len);
    }
    xxt.resize(x.rows(), x.rows());
    // Each task writes only its own band of rows in `xxt`, so the tasks need no lock. The second
    // argument is the multiplication count of the product.
    parallel_rows(x.rows(), double(x.rows()) * double(x.rows()) * double(x.cols()), [&](Eigen::Index b, Eigen::Index e) {
      xxt.middleRows(b, e - b).noalias() = x.middleRows(b, e - b) * x.transpose();
    });
  } else {
    // All axes but the last are flattened into rows: an input of shape (2, 5, 16) becomes 10 rows
    // of 16 values.
    const int64_t f = shape.empty() ? 1 : shape.back();
    // The Hessian is columns x columns: an input of another width would not fit it.
    if (f != columns)
      throw std::invalid_argument("add_batch: the input's last axis has " + std::to_string(f) + " values, the layer " +
                                  std::to_string(columns) + " columns");
    const int64_t s = f ? total / f : 0;
    // A copy, so the mask can scale the rows without changing the caller's input.
    Mat x = Eigen::Map<const Mat>(inp, s, f);
    t = double(s);
    if (mask) {
      t = 0;
      for (int64_t i = 0; i < s; ++i) {
        x.row(i) *= mask[i];
        t += mask[i];
      }
    }
    xxt = x.transpose() * x;
  }
  const double n = nsamples;
  // A batch of no weight before any other has no mean to give: dividing by zero would leave
  // a NaN Hessian that every later batch keeps.
  if (n + t == 0) return;
  // Allocated at the first batch that carries weight. The update undoes the old mean, adds the new
  // product and divides by the new total: with n = 10 and t = 5 it is (10 * H + xxt) / 15.
  if (!h_) h_ = Mat::Zero(xxt.rows(), xxt.cols());
  *h_ = (*h_ * n + xxt) / (n + t);
  nsamples = n + t;
}

Mat decoupleQ::weight_matrix() const {
  // Held as float32, as the layer's weight is.
  Mat w = Eigen::Map<const Mat>(layer.weight.data(), layer.kind == Layer::Kind::Conv1D ? columns : rows,
                                layer.kind == Layer::Kind::Conv1D ? rows : columns)
              .cast<float>()
              .cast<double>();
  // The explicit `Mat` evaluates the transpose into a temporary; assigning `w.transpose()`
  // straight to `w` would overwrite values still to be read.
  if (layer.kind == Layer::Kind::Conv1D) w = Mat(w.transpose());
  return w;
}

// Starts from one set of scales and codes, improves the codes with a "gptq" rounding, then runs up
// to `max_iter_num - 1` alternating passes. `err` holds the best loss of each row throughout, and
// codes, scales and zeros always change together with it. The quantiser must be set beforehand.
// Codes, scales and zeros are returned in the layer's own orientation.
StartquantResult decoupleQ::startquant(int groupsize, bool symmetric, int max_iter_num,
                                       int inner_iters_for_round, int iters_before_round, double lr,
                                       bool actorder, const std::string& round_fn, double perdamp) {
  (void)inner_iters_for_round;  // the rounding takes it and does not read it
  const Mat w = weight_matrix();
  if (print_log)
    print_line("The number of samples for GPTQ must be larger than the dimension of Hession matrix;"
               "Otherwise, H must be a singular matrix and cannot be inverted. nsample " +
               num(nsamples) + ", columns " + std::to_string(columns));
  if (!h_ || nsamples <= 0)
    throw Error("startquant: no calibration input was accumulated for layer '" + name_ +
                "' (every batch was skipped or none was given)");
  // A non-finite weight has no scale: the symmetric road would return NaN scales and codes.
  if (!w.allFinite())
    throw Error("startquant: the weight of layer '" + name_ + "' holds NaN or infinite values");
  // Without per-channel ranges the whole weight is one range, which an empty weight has not.
  if (!quantizer->perchannel && w.size() == 0)
    throw Error("startquant: the weight of layer '" + name_ + "' is empty, so its quantiser without per-channel "
                "ranges has no range to take");
  // The codes go back as int8: a wider range would wrap them into other values.
  if (quantizer->min_bound < -128 || quantizer->max_bound > 127)
    throw Error("startquant: the quantiser's code range [" + std::to_string(quantizer->min_bound) + ", " +
                std::to_string(quantizer->max_bound) + "] of layer '" + name_ + "' does not fit the int8 codes");
  // The Hessian is taken out of the object, so a repeated call without new batches stops at the
  // check above.
  Mat h = h_->cast<float>().cast<double>();
  h_.reset();
  // Damping is a fraction of the mean diagonal, read before the diagonal changes: with `perdamp`
  // 0.01 and a mean of 4, 0.04 is added to each entry. An input that was always zero thereby gets
  // a positive diagonal, without which the matrix would be singular.
  const double dp = h.diagonal().mean();
  h.diagonal().array() += perdamp * dp;

  const int saved_iters = quantizer->iters_for_scale;
  // No scale iterations for the starting point; the first pass of the loop below sets the saved
  // count again, raised to at least 2.
  quantizer->iters_for_scale = 0;
  Quantizer::Params p = quantizer->find_params(w, groupsize, h);
  Mat scale_out = p.scale_out, zero_out = p.zero_out;
  Vec err = p.best;
  if (print_log) print_line("get scale via minmax, the init loss is " + num(err.mean()));
  Mat w_int = quantizer->get_fake_int_in(w, p.scale, p.zero, groupsize);
  const Eigen::Index r_count = w.rows();
  const double lo = quantizer->min_bound, hi = quantizer->max_bound;

  std::vector<Eigen::Index> perm, invperm;
  // Widens the group scales to one per weight column and, with `actorder`, reorders everything
  // alike. The widening has to come first, because groups are defined on the original column
  // order.
  auto permuted = [&](const Mat& so, const Mat& zo) {
    struct Ops {
      Mat s0, z0, h00, w00;
    } o;
    o.s0 = repeat_interleave_one(w.cols(), groupsize, so);
    o.z0 = repeat_interleave_one(w.cols(), groupsize, zo);
    o.h00 = h;
    o.w00 = w;
    if (actorder) {
      // Rows and columns are both permuted, so entry (i, j) still couples the weights now standing
      // at i and j.
      Mat hp(h.rows(), h.cols());
      for (size_t i = 0; i < perm.size(); ++i)
        for (size_t j = 0; j < perm.size(); ++j) hp(Eigen::Index(i), Eigen::Index(j)) = h(perm[i], perm[j]);
      o.h00 = hp;
      o.s0 = permute_cols(o.s0, perm);
      o.z0 = permute_cols(o.z0, perm);
      o.w00 = permute_cols(o.w00, perm);
    }
    return o;
  };
  // Every rounding below works against the same (permuted) Hessian: one factor for all.
  std::optional<GptqFactor> factor;
  // Caching holds because neither `h` nor `perm` changes after the first call.
  auto factor_of = [&](const Mat& h00) -> const GptqFactor* {
    if (!factor) factor = gptq_factor(h00);
    return &*factor;
  };
  // Marks the rows whose candidate loss is strictly lower and gives their share. With err {4, 2}
  // and cand {3, 2} only row 0 is taken and the share is 0.5. A NaN loss compares false, so that
  // row keeps what it has.
  auto accept = [&](const Vec& cand) {
    std::vector<bool> tmp(static_cast<size_t>(r_count));
    long taken = 0;
    for (Eigen::Index r = 0; r < r_count; ++r) {
      tmp[size_t(r)] = cand(r) < err(r);
      taken += tmp[size_t(r)];
    }
    return std::pair{tmp, r_count ? double(taken) / double(r_count) : 0.0};
  };

  if (max_iter_num >= 1) {
    if (actorder) {
      perm.resize(size_t(h.rows()));
      std::iota(perm.begin(), perm.end(), 0);
      // Inputs with the largest diagonal come first, and ties keep their order. A diagonal of {1,
      // 5, 3} gives perm {1, 2, 0} and invperm {2, 0, 1}.
      std::stable_sort(perm.begin(), perm.end(),
                       [&](Eigen::Index a, Eigen::Index b) { return h(a, a) > h(b, b); });
      invperm.resize(perm.size());
      for (size_t i = 0; i < perm.size(); ++i) invperm[size_t(perm[i])] = Eigen::Index(i);
    }
    auto o = permuted(scale_out, zero_out);
    IntW iw = opt_intW3(o.s0, o.z0, o.h00, lo, hi, o.w00, {}, 0, 0.001, "gptq", factor_of(o.h00));
    // The codes come back in permuted column order and must be restored before they mix with
    // `w_int`. The loss is per row and needs no reordering.
    if (actorder) iw.w_int = permute_cols(iw.w_int, invperm);
    auto [tmp, rate] = accept(iw.loss);
    // The scales are left alone, as this rounding used the ones already held.
    take_rows(w_int, iw.w_int, tmp);
    for (Eigen::Index r = 0; r < r_count; ++r)
      if (tmp[size_t(r)]) err(r) = iw.loss(r);
    if (print_log) print_line("the success rate of gptq is " + num(rate) + ", the loss is " + num(err.mean()));
  }

  int iter_num = -1;
  // The rounding above counts as the first iteration: with `max_iter_num` 4 this runs for it = 0,
  // 1 and 2, and with 1 or less not at all.
  for (int it = 0; it <= max_iter_num - 2; ++it) {
    iter_num = it;
    // Kept apart from the accepted scales, because on the first pass they are replaced by a new
    // search and only the rows that improve may take them.
    Mat so0 = scale_out, zo0 = zero_out;
    if (it == 0) {
      quantizer->iters_for_scale = std::max(saved_iters, 2);
      Quantizer::Params p0 = quantizer->find_params(w, groupsize, h, {}, &p);
      so0 = p0.scale_out;
      zo0 = p0.zero_out;
    }
    auto o = permuted(so0, zo0);
    IntW iw = opt_intW3(o.s0, o.z0, o.h00, lo, hi, o.w00, {}, iters_before_round, lr, round_fn, factor_of(o.h00));
    if (actorder) iw.w_int = permute_cols(iw.w_int, invperm);
    // A quadratic loss cannot be negative under a positive semidefinite Hessian, so the
    // eigenvalues are printed to show the cause. Here it is only logged; a negative loss from the
    // scale fit below throws.
    if ((iw.loss.array() < 0).any() && print_log) {
      print_line("The eigenvalues is " + eig_text(h));
      std::ostringstream e;
      for (Eigen::Index r = 0; r < iw.loss.size(); ++r) e << (r ? ", " : "") << num(iw.loss(r));
      print_line("The err is [" + e.str() + "]");
      std::ostringstream neg;
      bool first = true;
      for (Eigen::Index r = 0; r < iw.loss.size(); ++r)
        if (iw.loss(r) < 0) {
          neg << (first ? "" : ", ") << num(iw.loss(r));
          first = false;
        }
      print_line("The negative err is [" + neg.str() + "]");
    }
    auto [tmp, rate] = accept(iw.loss);
    // Codes, scales and zeros move for the same rows, since codes have meaning only with the
    // scales they were rounded under.
    take_rows(w_int, iw.w_int, tmp);
    take_rows(scale_out, so0, tmp);
    take_rows(zero_out, zo0, tmp);
    for (Eigen::Index r = 0; r < r_count; ++r)
      if (tmp[size_t(r)]) err(r) = iw.loss(r);
    if (print_log)
      print_line("Iter " + std::to_string(it) + ", the success rate of opt_intW is " + num(rate) +
                 ", the loss is " + num(err.mean()));
    // Stops when fewer than one row in 10,000 improved. With 512 rows a single improved row is
    // already about 0.002, so there it means that none did.
    if (rate < 1e-4) break;

    Quantizer::Fit fit;
    try {
      fit = quantizer->get_scale_and_zero_out_group({}, {}, {}, h, groupsize, w, w_int);
      if ((fit.err.array() < 0).any()) {
        const std::string eig = eig_text(h);
        print_line(eig);
        throw Error("Fatal error, the eigenvalues os hessian is " + eig);
      }
    } catch (const OutOfMemoryError&) {
      const std::string shape = "[" + std::to_string(w.rows()) + ", " + std::to_string(w.cols()) + "]";
      print_line("catch an OutOfMemoryError, the shape of the weight is  " + shape + " we will spilt to get scale");
      // Retries in 16 equal slices of rows, each with the full Hessian since the columns are not
      // split. 64 rows make slices of 4; a count such as 50 does not divide, and the search ends
      // with what has been accepted so far.
      if (r_count % 16 != 0) break;
      const Eigen::Index ps = r_count / 16;
      try {
        fit.scale_out.resize(r_count, scale_out.cols());
        fit.zero_out.resize(r_count, zero_out.cols());
        fit.err.resize(r_count);
        for (Eigen::Index k = 0; k < 16; ++k) {
          Quantizer::Fit part = quantizer->get_scale_and_zero_out_group(
              {}, {}, {}, h, groupsize, Mat(w.middleRows(k * ps, ps)), Mat(w_int.middleRows(k * ps, ps)));
          fit.scale_out.middleRows(k * ps, ps) = part.scale_out;
          fit.zero_out.middleRows(k * ps, ps) = part.zero_out;
          fit.err.segment(k * ps, ps) = part.err;
        }
      } catch (const OutOfMemoryError&) {
        print_line("catch an OutOfMemoryError again, the shape of the weight is  " + shape + " give up");
        // Leaves the loop without an error; the rows accepted earlier remain the result.
        break;
      }
    }
    // The codes need no update, as the fit was made for the current `w_int`.
    auto [tmp2, rate2] = accept(fit.err);
    for (Eigen::Index r = 0; r < r_count; ++r)
      if (tmp2[size_t(r)]) err(r) = fit.err(r);
    take_rows(scale_out, fit.scale_out, tmp2);
    take_rows(zero_out, fit.zero_out, tmp2);
    if (print_log)
      print_line("Iter " + std::to_string(it) + ", the success rate of analytic_scale is " + num(rate2) +
                 ", the loss is " + num(err.mean()));
    if (rate2 < 1e-4) break;
  }
  if (print_log)
    print_line("after " + std::to_string(iter_num) + " of pure_training, the loss is " + num(err.mean()));

  const Mat s = repeat_interleave_one(w.cols(), groupsize, scale_out);
  const Mat z = repeat_interleave_one(w.cols(), groupsize, zero_out);
  // The zero is an offset in weight units, added after scaling: code 3 with scale 0.5 and zero
  // 0.25 gives 1.75. A symmetric quantiser leaves it out.
  Mat q = (w_int.array() * s.array()).matrix();
  if (!symmetric) q += z;
  if (print_log) {  // a product with h, for the log line alone
    const Mat diff = w - q;
    const Vec loss = ((mul_rows(diff, h)).array() * diff.array()).rowwise().sum();
    print_line("finally the loss is " + num(loss.mean()));
  }
  StartquantResult res;
  // Back to the stored orientation of Conv1D, undoing the transpose in `weight_matrix`; `err`
  // stays one value per output.
  if (layer.kind == Layer::Kind::Conv1D) {
    q = Mat(q.transpose());
    w_int = Mat(w_int.transpose());
    scale_out = Mat(scale_out.transpose());
    zero_out = Mat(zero_out.transpose());
  }
  res.w_int.resize(size_t(w_int.size()));
  // The linear index follows the storage order of `Mat`, the same order `weight_matrix` reads the
  // buffer in, so each element returns to its own place. The cast relies on the code range checked
  // at the start.
  for (Eigen::Index i = 0; i < w_int.size(); ++i) res.w_int[size_t(i)] = static_cast<int8_t>(w_int(i));
  // The layer keeps float32 weights.
  for (Eigen::Index i = 0; i < q.size(); ++i) layer.weight[size_t(i)] = double(float(q(i)));
  res.scale_out = scale_out;
  res.zero_out = zero_out;
  res.err = err;
  return res;
}

}  // namespace vexo::grad_calib
