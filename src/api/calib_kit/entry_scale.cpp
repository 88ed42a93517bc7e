// The scale and zero-point lists of a table entry, and the symmetric reading of an entry by
// a per-layer session.
#include <algorithm>
#include <cmath>

#include "api/calib_kit/calib_kit.h"
#include "api/calib_kit/fake_tensor.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

namespace {

bool is_quant_dtype(const std::string& dtype) {
  return dtype == "int4" || dtype == "int8" || dtype == "int16" || dtype == "int32";
}

bool floors_small_scales(const std::string& target) {
  for (const char* t : {"lite", "v2", "t3", "t4", "f2", "f3", "w1", "w2"})
    if (target == t) return true;
  return false;
}

}  // namespace

bool par_is_empty(const QPar& par) {
  return par.name.empty() && par.dtype.empty() && !par.qtype && par.qmethod.empty() && par.min.empty() &&
         par.max.empty() && par.scale.empty() && par.zero_point.empty() && !par.ori_min && !par.ori_max &&
         !par.ori_scale && !par.shape && !par.sparse && !par.narrow_range && !par.qcoeff && !par.is_inter &&
         !par.fake_convert && !par.custom && !par.s && !par.qmode && !par.qmode_dtype && !par.qmode_scale &&
         !par.qmode_zero_point && !par.qmode_mean && !par.qmode_std && !par.qmode_multipliers && !par.qmode_shifts &&
         !par.qmode_offsets && !par.qmode_op_name && !par.dtype_fix;
}

bool cal_scale_zp(const IRGraph& ir, QPar& par) {
  const bool narrow_range = par.narrow_range.value_or(false);
  const bool quantised = is_quant_dtype(par.dtype);
  const bool dfp16 = par.dtype == "int16" && par.qtype && *par.qtype == "dfp";
  std::optional<double> s_max;
  std::vector<double> v_s, v_min, v_max;
  std::vector<int64_t> v_zp;
  const size_t n = std::min(par.min.size(), par.max.size());
  for (size_t i = 0; quantised && i < n; ++i) {
    const double min_val = par.min[i], max_val = par.max[i];
    // A range reaching inf or NaN (a weight or sample holding them) has no scale: the
    // arithmetic would fail on a NaN that names nothing, or store an infinite scale.
    if (!std::isfinite(min_val) || !std::isfinite(max_val))
      vexoLog::e(pytext::format("The range of '{}' is not finite (min {}, max {}): its values hold inf or NaN, "
                                "which cannot be quantized!",
                                {par.name, pytext::repr(min_val), pytext::repr(max_val)}));
    const double mag = std::fabs(max_val) > std::fabs(min_val) ? std::fabs(max_val) : std::fabs(min_val);
    if (dfp16 && mag >= 16384.0)
      vexoLog::e(pytext::format("The 'min/max' of '{}' is too large for 'w16a16i_dfp'! Please try other quantized_dtype",
                                {par.name}));
    ScaleZp r = _cal_scale_zp_min_max(min_val, max_val, par.dtype, par.qtype, narrow_range);
    v_s.push_back(r.scale);
    v_zp.push_back(static_cast<int64_t>(r.zero_point));
    v_min.push_back(r.min);
    v_max.push_back(r.max);
    // A zero asymmetric range has a made-up scale; it must not set the floor.
    if (r.min == 0 && r.max == 0) continue;
    if (!s_max || r.scale > *s_max) s_max = r.scale;
  }

  // Channels far below the largest lose their precision on the NPU's requantisation.
  if (floors_small_scales(ir.npu_target) && v_s.size() >= 2 && s_max && *s_max != 0) {
    const double s_min = *s_max / (ir.npu_target == "lite" ? 1024.0 : 16384.0);
    for (size_t i = 0; i < v_s.size(); ++i)
      if ((v_min[i] == 0 && v_max[i] == 0) || v_s[i] < s_min) v_s[i] = s_min;
  }

  const bool stored = !v_s.empty() && !v_zp.empty();
  if (stored) {
    par.scale = std::move(v_s);
    par.zero_point = std::move(v_zp);
    par.min = std::move(v_min);
    par.max = std::move(v_max);
  }

  if (par.fake_convert) {
    for (auto it = par.fake_convert->begin(); it != par.fake_convert->end(); ++it) {
      FakeConvert& sub = it.value();
      if (!is_quant_dtype(sub.dtype)) continue;
      if (par.min.empty() || par.max.empty()) throw IndexError("list index out of range");
      ScaleZp r = _cal_scale_zp_min_max(par.min[0], par.max[0], sub.dtype, par.qtype, narrow_range);
      sub.scale = std::vector<double>{r.scale};
      sub.zero_point = std::vector<int64_t>{static_cast<int64_t>(r.zero_point)};
    }
  }
  return stored;
}

FakeConvert* _get_fake_cvt(QPar* par, const std::string& name) {
  if (!par || !par->fake_convert) return nullptr;
  auto it = par->fake_convert->find(name);
  return it == par->fake_convert->end() ? nullptr : &it.value();
}

SimuResult simu_symmetric(const Tensor& q_tensor, const IRGraph& ir, const QPar* par,
                          const std::function<std::string()>& node0_name) {
  if (!par || !par->qmode || *par->qmode != "symmetric") return {};
  if (!par->qmode_op_name) throw KeyError("qmode_op_name");
  if (node0_name() != *par->qmode_op_name) return {};
  // A private copy, sub-entries included: the caller's entry keeps its own parameters.
  QPar sym = *par;
  sym.qtype = "sym";
  cal_scale_zp(ir, sym);
  return {false, fake_tensor(q_tensor, &sym)};
}

}  // namespace vexo
