// Element-type changes that another node can absorb: a boolean Cast before an Equal with a
// constant, and two chained data conversions.
#include "api/rules/reduce/reduce_rules.h"

#include "api/vexo_utils/numeric.h"
#include "api/vexo_utils/pointwise_const.h"
#include "common/log.h"
#include "common/pytext.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

// Before:  X(bool) -> Cast(float) -> Equal(·, C)      (or a Cast from another type to bool)
// After:   X(bool) -> Equal(·, C as X's type)
// Only where the comparison keeps its answer: a Cast from bool meets a C of 0s and 1s; a
// Cast to bool maps every non-zero X to true, so only an all-false C compares the same.
RuleResult _p_fuse_cast_into_equal(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* cast = nodes[0];
  NodeProto* equal = nodes[1];
  const std::optional<DType> i_dtype = ir.get_dtype(cast->input(0));
  const std::optional<DType> m_dtype = ir.get_dtype(cast->output(0));
  if (i_dtype != DType::BOOL && m_dtype != DType::BOOL) return {};
  // The constant is converted to the Cast's input type, which must then be known.
  if (!i_dtype) return {};
  const PointwiseConst pc = get_pointwise_const(ir, *equal);
  if (!pc.const_name) return {};
  const std::optional<Tensor> c_equal = ir.get_const(*pc.const_name);
  if (!c_equal) return {};

  const Tensor c_equal_new = utils_num::astype(*c_equal, *i_dtype);
  bool exact = true;
  if (*i_dtype == DType::BOOL) {
    const std::vector<double> back = utils_num::to_doubles(c_equal_new), orig = utils_num::to_doubles(*c_equal);
    exact = back == orig;
  } else if (m_dtype == DType::BOOL) {
    for (double v : utils_num::to_doubles(*c_equal)) exact = exact && v == 0;
  }
  if (!exact) return {};

  const std::string c_name = rewrite_const_input(ir, *equal, static_cast<size_t>(*pc.const_idx), "_c", quant_tab);
  ir.set_const(c_name, c_equal_new);
  equal->set_input(*pc.other_idx, cast->input(0));
  RuleResult res;
  res.nodes_rm = {cast};
  return res;
}

// Before:  X -> exDataConvert(a->b) -> exDataConvert(b->c) -> Y
// After:   X -> exDataConvert(a->c) -> Y
// In a quantisation-aware-trained model an int8 or int16 b is the source model's own
// quantised type; converting across it would no longer match the source model.
RuleResult _p_fuse_two_dataconvert(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* cvt0 = nodes[0];
  NodeProto* cvt1 = nodes[1];
  const std::string i_dtype_0 = attr_str(ir, *cvt0, "i_dtype").value_or("");
  const std::string o_dtype_0 = attr_str(ir, *cvt0, "o_dtype").value_or("");
  const std::string i_dtype_1 = attr_str(ir, *cvt1, "i_dtype").value_or("");
  const std::string o_dtype_1 = attr_str(ir, *cvt1, "o_dtype").value_or("");
  if (o_dtype_0 != i_dtype_1)
    VEXOLog::e(pytext::format("o_dtype_0 '{}' != i_dtype_1 '{}' in '{}'", {o_dtype_0, i_dtype_1, cvt0->name()}));
  if (ir.qat && (o_dtype_0 == "int8" || o_dtype_0 == "int16")) return {};
  // A conversion without its types cannot be merged into a known one.
  if (i_dtype_0.empty() || o_dtype_1.empty()) return {};

  Graph g(ir);
  std::vector<OpInput> inputs(cvt0->input().begin(), cvt0->input().end());
  std::vector<std::optional<std::string>> outputs(cvt1->output().begin(), cvt1->output().end());
  g.op("exDataConvert", inputs, OpOutputs::of(outputs), std::nullopt, cvt0->name(),
       {{"i_dtype", AttrValue(i_dtype_0)}, {"o_dtype", AttrValue(o_dtype_1)}});
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_reduce
