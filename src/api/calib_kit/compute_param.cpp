// The finishing driver and the report of the ranges a user changed.
#include <string>
#include <vector>

#include "api/calib_kit/calib_kit.h"
#include "api/calib_kit/compute_param.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

// Finishes the table in place and then reports the ranges a user changed. The order of steps
// matters: dtypes are settled before scales are computed from them, and biases wait until the
// entries have scales, because cal_bias multiplies those of input and weight. The report runs last
// so that it sees the final ranges.
QuantTab& compute_param(IRGraph& ir, QuantTab& quant_tab, const InputMetaFn& input_meta) {
  _adjust_npu_dtype(ir, quant_tab);
  for (auto it = quant_tab.begin(); it != quant_tab.end(); ++it)
    if (!it->second.min.empty() && !it->second.max.empty()) cal_scale_zp(ir, it.value());
  for (const onnx::NodeProto& node : *ir.node) cal_bias(ir, node, quant_tab);
  _add_qmode(ir, quant_tab, input_meta);
  _custom_tips(quant_tab);
  return quant_tab;
}

namespace {

double first(const std::vector<double>& v, const char* key) {
  if (v.empty()) throw IndexError(std::string(key) + ": list index out of range");
  return v[0];
}

}  // namespace

void _custom_tips(const QuantTab& quant_tab) {
  using pytext::format;
  using pytext::repr;
  for (const auto& [k, par] : quant_tab) {
    if (!par.custom) continue;
    const CustomRange& c = *par.custom;
    if (!par.ori_min) throw KeyError("ori_min");
    if (!par.ori_max) throw KeyError("ori_max");
    // The entry's own min decides the form for all lists: two or more values are printed whole,
    // otherwise just the first.
    const bool lists = par.min.size() >= 2;
    auto shown = [&](const std::vector<double>& v, const char* key) {
      return lists ? repr(v) : repr(first(v, key));
    };
    VEXOLog::w(format("The (min, max) of quantize_parameters['{}'] were changed:", {k}));
    VEXOLog::w(format("    from: ({}, {})", {shown(c.min_from, "min_from"), shown(c.max_from, "max_from")}));
    VEXOLog::w(format("    to  : ({}, {})", {shown(c.min_to, "min_to"), shown(c.max_to, "max_to")}));
    const double min_to = first(c.min_to, "min_to"), ori_min = first(*par.ori_min, "ori_min");
    const double max_to = first(c.max_to, "max_to"), ori_max = first(*par.ori_max, "ori_max");
    // Only first elements are compared. A min of -2 against an original -1 warns; -0.5 does not.
    if (min_to < ori_min)
      VEXOLog::w(format("        min = {} < {}, may reduce the accuracy!", {repr(min_to), repr(ori_min)}));
    if (max_to > ori_max)
      VEXOLog::w(format("        max = {} > {}, may reduce the accuracy!", {repr(max_to), repr(ori_max)}));
    // This test must come first. Changing min from -1 to -2 and ending at -1 means the change had
    // no effect, while ending at -1.5 reaches the second branch.
    if (par.min == c.min_from && par.max == c.max_from)
      VEXOLog::w("    BUT IT IS INVALID!");
    else if (par.min != c.min_to || par.max != c.max_to)
      VEXOLog::w(format("    But final to ({}, {})!", {shown(par.min, "min"), shown(par.max, "max")}));
  }
}

}  // namespace vexo
