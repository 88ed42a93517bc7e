// Whether a Reshape may cross an exDataConvert, BatchNormalization, Cast or 1x1 Conv, and
// the middle shape after the move. They only read.
#include <algorithm>

#include "api/ground_kit/ground_kit.h"
#include "api/rules/swap/swap_rules.h"
#include "api/vexo_utils/axis_maps.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_swap {

using namespace vexo::rules;

namespace {

const SwapMove kRefuse{};

}  // namespace

// [Reshape, exDataConvert] or [exDataConvert, Reshape], 4-D on both sides: the Reshape must
// not leave the integer domain for a float one.
SwapMove _swap_reshape_exdataconvert(IRGraph& ir, const NodeProto& op, int rs_idx, const Dims& i_shape,
                                     const Dims& m_shape) {
  const std::string from = attr_str(ir, op, rs_idx == 0 ? "i_dtype" : "o_dtype").value_or("");
  const std::string to = attr_str(ir, op, rs_idx == 0 ? "o_dtype" : "i_dtype").value_or("");
  const std::vector<std::string> ints = {"int4", "int8", "int16"};
  auto is_int = [&](const std::string& t) { return std::find(ints.begin(), ints.end(), t) != ints.end(); };
  if (is_int(from) && !is_int(to)) return kRefuse;
  if (i_shape.size() != 4 || m_shape.size() != 4) return kRefuse;
  return {true, i_shape};
}

bool bn_per_channel(const IRGraph& ir, const NodeProto& bn) { return attr_int(ir, bn, "spatial", 1) != 0; }

// The Reshape must keep batch and channel, the axes BatchNormalization works along.
SwapMove _swap_reshape_bn(IRGraph& ir, const NodeProto& op, const Dims& i_shape, const Dims& m_shape) {
  if (!bn_per_channel(ir, op)) return kRefuse;
  const ReshapeParts parts = calc_shape_map(i_shape, m_shape);
  const ReshapePart batch{{0}, {0}}, channel{{1}, {1}};
  if (parts.size() >= 2 && parts[0] == batch && parts[1] == channel) return {true, i_shape};
  return kRefuse;
}

// The Reshape moves onto the float32 side of the Cast: before a Cast to float32, after a
// Cast to anything else; and only on tensors of four dimensions or more.
SwapMove _swap_reshape_cast(IRGraph& ir, const NodeProto& op, int rs_idx, const Dims& i_shape) {
  const int64_t to = ir.get_attr(op, "to").as_int();
  const int64_t float32 = to_tensor_type("float32");
  const bool wanted = (rs_idx == 0 && to == float32) || (rs_idx == 1 && to != float32);
  if (!wanted) return kRefuse;
  if (i_shape.size() <= 3) return kRefuse;
  return {true, i_shape};
}

// A 1x1 Conv on 4-D tensors crosses a Reshape that keeps batch and channel; the middle
// tensor then has the weight's output channels (Conv first) or input channels (Reshape first).
SwapMove _swap_reshape_conv(IRGraph& ir, const NodeProto& op, int rs_idx, const Dims& i_shape, const Dims& m_shape) {
  const std::vector<int64_t> kernel = attr_ints(ir, op, "kernel_shape");
  if (kernel != std::vector<int64_t>{1, 1}) return kRefuse;
  // A stride or pad works on the spatial axes the Reshape regroups.
  const std::vector<int64_t> strides = attr_ints(ir, op, "strides"), pads = attr_ints(ir, op, "pads");
  if (std::any_of(strides.begin(), strides.end(), [](int64_t s) { return s != 1; })) return kRefuse;
  if (std::any_of(pads.begin(), pads.end(), [](int64_t p) { return p != 0; })) return kRefuse;
  if (i_shape.size() != 4) return kRefuse;
  if (m_shape.size() != 4) return kRefuse;
  if (i_shape[0] != m_shape[0] || i_shape[1] != m_shape[1]) return kRefuse;
  // A weight the graph computes may be the moved tensor itself; groups tie channels to the
  // spatial layout the Reshape changes.
  if (op.input_size() < 2 || !ir.consts.count(op.input(1))) return kRefuse;
  if (ir.get_attr(op, "group").as_int() != 1) return kRefuse;
  const std::optional<IntShape> w_shape = op.input_size() > 1 ? known_ishape(ir, op.input(1)) : std::nullopt;
  if (!w_shape || w_shape->size() < 2) return kRefuse;
  Dims m_shape_new = i_shape;
  m_shape_new[1] = (*w_shape)[rs_idx == 0 ? 0 : 1];
  return {true, m_shape_new};
}

}  // namespace vexo::rules_swap
