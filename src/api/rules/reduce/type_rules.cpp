// Element-type changes that another node can absorb: a boolean Cast before an Equal with a
// constant, and two chained data conversions.
#include "api/rules/reduce/reduce_rules.h"

#include <algorithm>

#include "api/model_net/graph_edit_readers.h"
#include "api/quantizer/fp16_lists.h"
#include "api/quantizer/no_quant.h"
#include "api/range_align/range_align_lists.h"

#include "api/vexo_utils/numeric.h"
#include "api/vexo_utils/pointwise_const.h"
#include "common/log.h"
#include "common/pytext.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_reduce {

using namespace vexo::rules;

namespace {

// A converter's element type as written, empty when the node does not say: the extended
// converter has no default to fall back on.
std::string dtype_attr(const NodeProto& node, const std::string& name) {
  for (const onnx::AttributeProto& a : node.attribute())
    if (a.name() == name) return a.s();
  return "";
}

// Whether the Equal of the graph's opset compares tensors of this type: before opset 11 it
// took only bool, int32 and int64, bfloat16 came at 13 and string at 19.
bool equal_takes(int64_t opset, DType dtype) {
  if (dtype == DType::STRING) return opset >= 19;
  if (dtype == DType::BFLOAT16) return opset >= 13;
  if (opset < 11) return dtype == DType::BOOL || dtype == DType::INT32 || dtype == DType::INT64;
  return true;
}

// An entry of a float type holds a tensor left in higher precision: a range it may carry (a
// weight's, refilled after a fold) does not make it quantised.
bool float_entry(const QPar& par) {
  return par.dtype == "float16" || par.dtype == "float32" || par.dtype == "bfloat16" || par.dtype == "tfloat32";
}

}  // namespace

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
  if (!i_dtype || !equal_takes(ir.opset, *i_dtype)) return {};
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
  const std::string i_dtype_0 = dtype_attr(*cvt0, "i_dtype");
  const std::string o_dtype_0 = dtype_attr(*cvt0, "o_dtype");
  const std::string i_dtype_1 = dtype_attr(*cvt1, "i_dtype");
  const std::string o_dtype_1 = dtype_attr(*cvt1, "o_dtype");
  // A conversion without its types cannot be merged into a known one.
  if (i_dtype_0.empty() || o_dtype_0.empty() || i_dtype_1.empty() || o_dtype_1.empty()) return {};
  if (o_dtype_0 != i_dtype_1)
    VEXOLog::e(pytext::format("o_dtype_0 '{}' != i_dtype_1 '{}' in '{}'", {o_dtype_0, i_dtype_1, cvt0->name()}));
  if (ir.qat && (o_dtype_0 == "int8" || o_dtype_0 == "int16")) return {};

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

// Before:  x(int) -> exDataConvert(int -> float) -> q_op -> exDataConvert(float -> int) -> z
// After:   x(int) -> q_op -> z
//    or    x(int) -> q_op -> exDataConvert(int -> int) -> z   (q_op only moves data and the
//                                                             ranges of x and z differ)
// An operator that runs quantised anyway needs no float detour; a data-moving one keeps the
// second converter to carry the change of range.
RuleResult _p_remove_dataconvert_for_q_op(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* cvt0 = nodes[0];
  const std::vector<NodeProto*> nxt_nods = ir.next_nodes(*cvt0);
  if (nxt_nods.empty()) return {};
  NodeProto* q_op = nullptr;
  NodeProto* cvt1 = nullptr;
  for (NodeProto* n : nxt_nods) {
    const std::vector<NodeProto*> after = ir.next_nodes(*n);
    if (after.size() == 1 && after[0]->op_type() == "exDataConvert") {
      q_op = n;
      cvt1 = after[0];
      break;
    }
  }
  if (!q_op) return {};
  const auto [want_fp16, need_fp16] = get_want_need_fp16(ir);
  auto listed = [&](const std::vector<std::string>& l) {
    return std::find(l.begin(), l.end(), q_op->op_type()) != l.end();
  };
  if (listed(want_fp16) || listed(need_fp16)) return {};
  const std::string i_dtype_0 = dtype_attr(*cvt0, "i_dtype");
  const std::string o_dtype_0 = dtype_attr(*cvt0, "o_dtype");
  const std::string i_dtype_1 = dtype_attr(*cvt1, "i_dtype");
  const std::string o_dtype_1 = dtype_attr(*cvt1, "o_dtype");
  if (o_dtype_0 != i_dtype_1 || i_dtype_0 != o_dtype_1) return {};
  if (i_dtype_0 != "int8" && i_dtype_0 != "int16") return {};
  if (o_dtype_0 != "float16" && o_dtype_0 != "float32") return {};
  const std::string& cvt0_o = cvt0->output(0);
  // Every position that reads the converter is rewired, so none is left reading a tensor
  // that nothing produces once the converter goes.
  std::vector<int> idx_q_op;
  for (int i = 0; i < q_op->input_size(); ++i) {
    const std::string& in = q_op->input(i);
    if (in == cvt0_o) {
      idx_q_op.push_back(i);
      continue;
    }
    if (skip_no_quant(ir, *q_op, static_cast<size_t>(i))) continue;
    auto par = quant_tab.find(in);
    if (par != quant_tab.end() && !par->second.min.empty() && !par->second.max.empty() && !float_entry(par->second))
      continue;
    return {};
  }
  if (q_op->output_size() != 1) return {};
  // A graph output must keep its producer.
  if (is_model_output(ir, cvt0_o) || is_model_output(ir, q_op->output(0))) return {};

  const std::string cvt0_i = cvt0->input(0);
  const std::string cvt1_o = cvt1->output(0);
  const std::vector<std::string>& moves = no_change_node();
  auto i_par = quant_tab.find(cvt0_i), o_par = quant_tab.find(cvt1_o);
  RuleResult res;
  if (std::find(moves.begin(), moves.end(), q_op->op_type()) != moves.end() && i_par != quant_tab.end() &&
      o_par != quant_tab.end() && (i_par->second.min != o_par->second.min || i_par->second.max != o_par->second.max)) {
    rewrite_held(*q_op, [&](NodeProto& w) {
      for (int i : idx_q_op) w.set_input(i, cvt0_i);
    });
    QPar copy = i_par->second;
    copy.name = q_op->output(0);
    quant_tab[q_op->output(0)] = std::move(copy);
    if (nxt_nods.size() == 1) {
      ir.set_attr(*cvt1, "i_dtype", i_dtype_0);
      res.nodes_rm = {cvt0};
    } else {
      // cvt0 keeps its other readers: the firing still has to be reported, or the pass
      // would take the rewired q_op for untouched and keep its stale readers' index. The
      // second converter is replaced by its integer-to-integer form.
      auto cvt1_new = std::make_unique<NodeProto>(*cvt1);
      for (onnx::AttributeProto& a : *cvt1_new->mutable_attribute())
        if (a.name() == "i_dtype") a.set_s(i_dtype_0);
      res.nodes_rm = {cvt1};
      res.nodes_add.push_back(std::move(cvt1_new));
    }
    return res;
  }
  rewrite_held(*q_op, [&](NodeProto& w) {
    for (int i : idx_q_op) w.set_input(i, cvt0_i);
  });
  q_op->set_output(0, cvt1_o);
  res.nodes_rm = nxt_nods.size() == 1 ? Nodes{cvt0, cvt1} : Nodes{cvt1};
  return res;
}

}  // namespace vexo::rules_reduce
