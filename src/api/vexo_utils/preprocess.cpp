#include "api/vexo_utils/preprocess.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "api/vexo_utils/numeric.h"
#include "api/vexo_utils/text_util.h"
#include "common/error.h"
#include "common/log.h"
#include "common/parallel.h"
#include "common/pytext.h"

namespace vexo {

namespace {

using namespace utils_num;

// Values of one computation step in the type NumPy gives it: integers exactly, floats
// rounded to their precision after every operation.
struct Values {
  DType dtype;
  std::vector<double> f;
  std::vector<int64_t> i;
  bool integer() const { return is_integer(dtype); }
  double at(size_t k) const {
    if (!integer()) return f[k];
    return dtype == DType::UINT64 ? static_cast<double>(static_cast<uint64_t>(i[k])) : static_cast<double>(i[k]);
  }
};

Values values_of(const Tensor& t) {
  Values v{t.dtype(), {}, {}};
  if (v.integer()) v.i = to_int64s(t);
  else v.f = to_doubles(t);
  return v;
}

// `op(x[k], y[channel])` over x, in the promoted type; `divide` makes the result a float as
// true division does. x is walked in runs of `run` elements that share a channel, the j-th
// run's being `channel_of(j)`.
template <class ChannelOf>
Values combine(const Values& x, const Values& y, bool divide, size_t run, ChannelOf channel_of) {
  DType t = promote(x.dtype, y.dtype);
  if (divide && is_integer(t)) t = DType::DOUBLE;
  size_t n = x.integer() ? x.i.size() : x.f.size();
  Values out{t, {}, {}};
  run = std::max<size_t>(run, 1);
  if (is_integer(t)) {
    if (t == DType::BOOL) throw TypeError("numpy boolean subtract, the `-` operator, is not supported");
    out.i.resize(n);
    for (size_t k = 0; k < n; ++k) {
      // Both are integers here; wrap-around arithmetic is what the integer loops do.
      auto a = static_cast<uint64_t>(x.i[k]), b = static_cast<uint64_t>(y.i[channel_of(k / run)]);
      out.i[k] = wrap_to(t, static_cast<int64_t>(a - b));
    }
  } else {
    out.f.resize(n);
    for (size_t j = 0, k = 0; k < n; ++j) {
      const double b = y.at(channel_of(j));
      const size_t end = std::min(n, k + run);
      if (!x.integer() && t == DType::FLOAT) {
        for (; k < end; ++k) out.f[k] = static_cast<float>(divide ? x.f[k] / b : x.f[k] - b);
      } else if (!x.integer() && t == DType::DOUBLE) {
        for (; k < end; ++k) out.f[k] = divide ? x.f[k] / b : x.f[k] - b;
      } else {
        for (; k < end; ++k) out.f[k] = round_to(t, divide ? x.at(k) / b : x.at(k) - b);
      }
    }
  }
  return out;
}

Tensor to_tensor(const Values& v, const Tensor::Shape& shape, DType dtype) {
  if (v.integer()) return from_int64s(v.i, v.dtype, shape, dtype);
  return from_doubles(v.f, shape, dtype);
}

// The common case of the two steps below in one pass: float32 values less a float64 mean,
// over a float64 scale, into float32. Each value is what the steps give it (the difference
// and the quotient in float64, one rounding at the end), with no float64 copies of the
// whole array between them. Runs of `run` values share a channel; run j's mean and scale
// are `mean_of(j)` and `std_of(j)`.
template <class MeanOf, class StdOf>
Tensor normalised_floats(const Tensor& x, const Tensor& mean, const Tensor& stdv, size_t run, MeanOf mean_of,
                         StdOf std_of) {
  Tensor out = Tensor::uninitialized(DType::FLOAT, x.shape());  // every element is written
  const float* in = x.data<float>();
  float* o = out.data<float>();
  const double* m = mean.data<double>();
  const double* sd = stdv.data<double>();
  const auto n = static_cast<size_t>(x.numel());
  run = std::max<size_t>(run, 1);
  // Each value depends on its index alone, so the cut changes nothing. A scale of 1 (the
  // common std) divides nothing away: every double, NaN included, comes back from x / 1 as
  // it went in, so the division is left out there.
  for_chunks(static_cast<int64_t>(n), 1 << 15, [&](int64_t lo, int64_t hi) {
    for (auto k = static_cast<size_t>(lo); k < static_cast<size_t>(hi);) {
      const size_t j = k / run;
      const double a = m[mean_of(j)], b = sd[std_of(j)];
      const size_t end = std::min(static_cast<size_t>(hi), (j + 1) * run);
      if (b == 1.0)
        for (; k < end; ++k) o[k] = static_cast<float>(static_cast<double>(in[k]) - a);
      else
        for (; k < end; ++k) o[k] = static_cast<float>((static_cast<double>(in[k]) - a) / b);
    }
  });
  return out;
}

[[noreturn]] void no_broadcast(const Tensor::Shape& a, int64_t n) {
  throw Error(pytext::format("operands could not be broadcast together with shapes {} ({},) ",
                             {utils_text::tuple_text(a), std::to_string(n)}));
}

}  // namespace

bool keeps_raw_input(const std::optional<std::string>& qmode) {
  return qmode && (*qmode == "fuse_mean_std" || *qmode == "use_mean_std");
}

Tensor preprocess_input(const Tensor& s_input, const std::string& s_layout, const Tensor& mean, const Tensor& std,
                        DType dtype, const std::optional<std::string>& qmode) {
  if (keeps_raw_input(qmode)) return s_input;
  require_real(dtype, "the requested type");
  if (s_input.ndim() != 4) return astype(s_input, dtype);

  const auto& shape = s_input.shape();
  int64_t n_mean = mean.numel(), n_std = std.numel();
  const bool floats = s_input.dtype() == DType::FLOAT && mean.dtype() == DType::DOUBLE &&
                      std.dtype() == DType::DOUBLE && dtype == DType::FLOAT;
  if (s_layout == "nhwc") {
    if (shape[3] != n_mean)
      vexoLog::e(pytext::format("Input tensor channel number must be equal to mean value, but {} vs {}.",
                                {std::to_string(shape[3]), std::to_string(n_mean)}));
    if (n_std != 1 && n_std != shape[3]) no_broadcast(shape, n_std);
    auto c = static_cast<size_t>(shape[3]);
    if (floats)
      return normalised_floats(s_input, mean, std, 1, [c](size_t k) { return k % c; },
                               [c, n_std](size_t k) { return n_std == 1 ? 0 : k % c; });
    Values x = values_of(s_input), m = values_of(mean), s = values_of(std);
    Values diff = combine(x, m, false, 1, [c](size_t k) { return k % c; });
    Values q = combine(diff, s, true, 1, [c, n_std](size_t k) { return n_std == 1 ? 0 : k % c; });
    return to_tensor(q, shape, dtype);
  }
  if (s_layout == "nchw") {
    if (shape[1] != n_mean)
      vexoLog::e(pytext::format("The s_Input tensor channel number must be equal to mean value, but {} vs {}.",
                                {std::to_string(shape[1]), std::to_string(n_mean)}));
    if (n_std != n_mean)
      throw Error(pytext::format("cannot reshape array of size {} into shape ({}, 1, 1)",
                                 {std::to_string(n_std), std::to_string(n_mean)}));
    auto c = static_cast<size_t>(shape[1]);
    auto plane = static_cast<size_t>(shape[2] * shape[3]);
    // Each plane is one channel's.
    auto channel_of = [c, plane](size_t j) { return plane ? j % c : 0; };
    if (floats) return normalised_floats(s_input, mean, std, plane ? plane : 1, channel_of, channel_of);
    Values x = values_of(s_input), m = values_of(mean), s = values_of(std);
    Values diff = combine(x, m, false, plane ? plane : 1, channel_of);
    Values q = combine(diff, s, true, plane ? plane : 1, channel_of);
    return to_tensor(q, shape, dtype);
  }
  vexoLog::e(pytext::format("Unsupport layout of {}", {s_layout}));
}

}  // namespace vexo
