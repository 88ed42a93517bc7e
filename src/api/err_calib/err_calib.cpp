/*
 * Measures how far two tensors lie apart and folds chosen scale factors into the lists of a table
 * entry. Both measures convert their inputs to double and change nothing. Both updates work in
 * place, leave the zero points alone and derive min and max again from the code range of the
 * dtype, so that range and scale keep matching. The per-element update writes as it goes, while
 * the whole-entry one builds its results aside and stores them after its length check.
 */
#include "api/err_calib/err_calib.h"

#include "api/calib_kit/calib_kit.h"
#include "api/vexo_utils/numeric.h"
#include "common/error.h"

#include <algorithm>
#include <cmath>

namespace vexo::err_calib {

double mean_squared_error(const Tensor& u, const Tensor& v) {
  // Only element counts are compared: shapes (2, 3) and (6) are accepted and paired in order.
  if (u.numel() != v.numel())
    throw Error("mean squared error of arrays with different element counts (" + std::to_string(u.numel()) +
                " and " + std::to_string(v.numel()) + ")");
  if (u.numel() == 0) throw Error("mean squared error of empty arrays");
  const std::vector<double> a = utils_num::to_doubles(u);
  const std::vector<double> b = utils_num::to_doubles(v);
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = a[i] - b[i];
    sum += d * d;
  }
  return sum / static_cast<double>(a.size());
}

double cosine(const Tensor& u, const Tensor& v) {
  if (u.numel() != v.numel())
    throw Error("cosine of vectors of different lengths (" + std::to_string(u.numel()) + " and " +
                std::to_string(v.numel()) + ")");
  const std::vector<double> a = utils_num::to_doubles(u);
  const std::vector<double> b = utils_num::to_doubles(v);
  double uv = 0.0, uu = 0.0, vv = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    uv += a[i] * b[i];
    uu += a[i] * a[i];
    vv += b[i] * b[i];
  }
  // For (3, 4) and (6, 8) this is 50 / (5 * 10) = 1. A zero or empty vector gives 0 / 0, which is
  // NaN.
  return uv / (std::sqrt(uu) * std::sqrt(vv));
}

void update_par_each(ParLists& par, const std::vector<double>& factors, const std::string& dtype) {
  const CodeRange r = get_dtype_min_max(dtype);
  const double d_min = static_cast<double>(r.min), d_max = static_cast<double>(r.max);
  for (size_t i = 0; i < factors.size(); ++i) {
    const double s = factors[i];
    if (s == 1.0 || s == 0.0) continue;
    if (i >= par.min.size() || i >= par.max.size()) throw IndexError("list index out of range");
    if (par.min[i] == par.max[i]) continue;
    if (i >= par.scale.size() || i >= par.zero_point.size()) throw IndexError("list index out of range");
    // The scale goes first because both bounds use the new one. With codes -128 to 127, zero point
    // 0, scale 0.5 and factor 0.5, the scale becomes 0.25 and the range -32 to 31.75.
    par.scale[i] = par.scale[i] * s;
    const double zp = static_cast<double>(par.zero_point[i]);
    par.min[i] = (d_min - zp) * par.scale[i];
    par.max[i] = (d_max - zp) * par.scale[i];
  }
}

void update_par_one(ParLists& par, double s, const std::string& dtype) {
  if (s == 1.0) return;
  const CodeRange r = get_dtype_min_max(dtype);
  const float f = static_cast<float>(s);
  std::vector<float> scale(par.scale.size());
  for (size_t i = 0; i < scale.size(); ++i) scale[i] = static_cast<float>(par.scale[i]) * f;
  // NumPy broadcasts a one-element scale or zero point over the other list.
  const size_t n = std::max(scale.size(), par.zero_point.size());
  if ((scale.size() != n && scale.size() != 1) || (par.zero_point.size() != n && par.zero_point.size() != 1))
    throw Error("scale (" + std::to_string(scale.size()) + ") and zero_point (" +
                std::to_string(par.zero_point.size()) + ") lists of different lengths");
  std::vector<double> mn(n), mx(n);
  for (size_t i = 0; i < n; ++i) {
    const int32_t zp = static_cast<int32_t>(par.zero_point[par.zero_point.size() == 1 ? 0 : i]);
    const double sc = static_cast<double>(scale[scale.size() == 1 ? 0 : i]);
    // The difference is narrowed to int32 before it is scaled: code -128 with zero point 10 and
    // scale 0.5 gives -138 * 0.5 = -69.
    mn[i] = static_cast<double>(static_cast<int32_t>(static_cast<int64_t>(r.min) - zp)) * sc;
    mx[i] = static_cast<double>(static_cast<int32_t>(static_cast<int64_t>(r.max) - zp)) * sc;
  }
  par.min = std::move(mn);
  par.max = std::move(mx);
  // The scale list keeps its own length: one scale with three zero points stays one scale, while
  // min and max get three values.
  par.scale.assign(scale.begin(), scale.end());
}

}  // namespace vexo::err_calib
