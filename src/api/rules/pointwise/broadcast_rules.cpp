// Broadcasts a Sub or Div relies on, made explicit in front of it: a 1x1 convolution of
// ones across channels, an Expand across height and width. The element-wise node stays.
#include <array>
#include <string>

#include "api/rules/pointwise/pointwise_rules.h"
#include "api/vexo_utils/numeric.h"
#include "common/log.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_pointwise {

using namespace vexo::rules;

namespace {

bool is_float_type(DType t) { return t == DType::FLOAT16 || t == DType::FLOAT || t == DType::DOUBLE || t == DType::BFLOAT16; }

}  // namespace

// Before:  X[N, 1, H, W], Y[N, C, H, W] -> Sub -> Z
// After:   X -> Conv(ones[C, 1, 1, 1], 1x1) -> X'[N, C, H, W];  X', Y -> Sub -> Z
RuleResult _p_convert_sub_to_conv_sub(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* sub = nodes[0];
  const std::string a = sub->input(0), b = sub->input(1);
  if (ir.consts.count(a) || ir.consts.count(b)) return {};
  const std::optional<DType> i_dtype = ir.get_dtype(a);
  if (!i_dtype || !is_float_type(*i_dtype)) return {};
  const std::optional<IntShape> a_shape = known_ishape(ir, a);
  const std::optional<IntShape> b_shape = known_ishape(ir, b);
  if (!a_shape || !b_shape) return {};
  if (a_shape->size() != 4 || b_shape->size() != 4) return {};
  if ((*a_shape)[1] == (*b_shape)[1]) return {};
  if ((*a_shape)[1] != 1 && (*b_shape)[1] != 1) return {};

  const int insert_idx = (*a_shape)[1] == 1 ? 0 : 1;
  const std::string& conv_in = insert_idx == 0 ? a : b;
  const int64_t c = insert_idx == 0 ? (*b_shape)[1] : (*a_shape)[1];
  const Tensor conv_weight(Tensor::Shape{c, 1, 1, 1}, std::vector<float>(static_cast<size_t>(c), 1.0f));
  Graph g(ir);
  const std::string out = g.op("Conv", {conv_in, conv_weight}, {}, std::nullopt, std::nullopt,
                               {{"kernel_shape", AttrValue(std::vector<int64_t>{1, 1})}})
                              .name;
  sub->set_input(insert_idx, out);
  copy_par(quant_tab, g.nodes[0]->output(0), g.nodes[0]->input(0));
  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X[1, C, 1, 1], Y[1, C, H, W] -> Div -> Z          the same with Sub
// After:   X -> Expand([1, C, H, W]) -> X';  X', Y -> Div -> Z
RuleResult _p_convert_mul_to_expand_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* nod = nodes[0];
  const std::string a = nod->input(0), b = nod->input(1);
  if (ir.consts.count(a) || ir.consts.count(b)) return {};
  const std::optional<IntShape> a_shape = known_ishape(ir, a);
  const std::optional<IntShape> b_shape = known_ishape(ir, b);
  if (!a_shape || !b_shape) return {};
  if (a_shape->size() != 4 || b_shape->size() != 4) return {};
  const IntShape& as = *a_shape;
  const IntShape& bs = *b_shape;
  if (as[2] == bs[2] && as[3] == bs[3]) return {};
  if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) {
    VEXOLog::w("The 'dynamic_input' function is enabled, disable convert_xxx_to_expand_xxx!");
    return {};
  }

  std::vector<int64_t> expand_shape(4);
  for (size_t i = 0; i < 4; ++i) expand_shape[i] = bs[i] > as[i] ? bs[i] : as[i];
  const std::array<bool, 2> expand_idx = {(as[2] == 1 && bs[2] != 1) || (as[3] == 1 && bs[3] != 1),
                                          (as[2] != 1 && bs[2] == 1) || (as[3] != 1 && bs[3] == 1)};
  Graph g(ir);
  for (int k = 0; k < 2; ++k) {
    if (!expand_idx[static_cast<size_t>(k)]) continue;
    nod->set_input(k, g.op("Expand", {nod->input(k), expand_shape}).name);
    copy_par(quant_tab, g.nodes.back()->output(0), g.nodes.back()->input(0));
  }
  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_pointwise
