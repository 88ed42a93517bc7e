// Softmax, Hardmax, LogSoftmax: before 13 they worked on the input flattened to 2-D at
// `axis`; from 13 along `axis` alone. Reshapes around the node keep the old meaning.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/convertor/opset_convertor/version_bridge.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::opset_convertor {

namespace {

// Attributes are left to the caller; the Reshape and Shape nodes built with this need none.
onnx::NodeProto make_node(const std::string& op_type, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs, const std::string& name) {
  onnx::NodeProto n;
  n.set_op_type(op_type);
  for (const auto& i : inputs) n.add_input(i);
  for (const auto& o : outputs) n.add_output(o);
  n.set_name(name);
  return n;
}

}  // namespace

std::pair<bool, std::vector<onnx::NodeProto>> _convert_softmax(IRGraph& ir, onnx::NodeProto& node,
                                                               const std::string&, int64_t opset) {
  bool ret = false;
  std::vector<onnx::NodeProto> nods;
  if (ir.opset < 13 && opset >= 13) {
    const AttrValue axis_attr = ir.get_attr(node, "axis", false);
    // An absent axis means 1 before opset 13 but -1 from 13 on. Where Reshapes are added, the
    // flattened part is the last dimension, so the new default still picks it.
    const int64_t own_axis = axis_attr.is_none() ? 1 : axis_attr.as_int();
    int64_t axis = own_axis;
    // Copies, since the node's input and output names are overwritten further down while x and y
    // are still needed.
    const std::string x = node.input(0);
    const std::string y = node.output(0);
    Shape i_shape = ir.get_shape(x).value_or(Shape{});
    // The operator keeps its input's shape, so the output's record serves as well.
    if (i_shape.empty()) i_shape = ir.get_shape(y).value_or(Shape{});
    const auto rank = static_cast<int64_t>(i_shape.size());
    // An axis beyond a known rank would size the Reshape pattern from it.
    if (rank > 0 && (axis < -rank || axis >= rank))
      VEXOLog::e(pytext::format("{} {}: axis {} is outside the rank {} of its input!",
                                {pytext::repr(node.op_type()), pytext::repr(node_name_of(node)),
                                 pytext::repr(own_axis), pytext::repr(rank)}));
    // With an unknown rank this adds 0, so a negative axis stays negative and is caught below.
    if (axis < 0) axis += rank;

    bool wrap = true;
    bool runtime_shape = false;
    std::vector<int64_t> insert_shape;
    std::vector<int64_t> i_shape_nd;
    if (i_shape.empty() && axis < 0) {
      // Rank unknown: only the last axis means the same in both forms.
      if (own_axis != -1)
        VEXOLog::e(pytext::format("{} {}: the rank of its input is unknown, cannot keep axis {}!",
                                  {pytext::repr(node.op_type()), pytext::repr(node_name_of(node)),
                                   pytext::repr(own_axis)}));
      wrap = false;
    } else {
      // In a Reshape pattern 0 copies the input's dimension and -1 takes the rest: axis 2 gives
      // [0, 0, -1]. This works without knowing the sizes.
      i_shape_nd.assign(static_cast<size_t>(axis), 0);
      i_shape_nd.push_back(-1);
    }
    bool all_known = true, empty = false;
    for (const auto& d : i_shape) {
      const int64_t* v = std::get_if<int64_t>(&d);
      // Symbolic, negative and zero extents all count as unknown, as none can go into the product
      // below.
      if (v == nullptr || *v <= 0) all_known = false;
      if (v != nullptr && *v == 0) empty = true;
    }
    if (!wrap) {
    } else if (i_shape.empty()) {
      insert_shape = i_shape_nd;
      runtime_shape = true;
    } else if (empty) {
      // No value to normalise, along any axis; and a Reshape cannot take a zero-size
      // tensor to a pattern holding -1.
      wrap = false;
    } else if (axis == rank - 1) {
      wrap = false;  // already along the last dimension
    } else if (!all_known) {
      insert_shape = i_shape_nd;
      runtime_shape = true;
    } else {
      // Dimensions before the axis stay apart and the rest are multiplied: (2, 3, 4) with axis 1
      // gives [2, 12]. Normalising along the 12 equals the old flattened form.
      int64_t rest = 1;
      for (int64_t k = 0; k < rank; ++k) {
        const int64_t v = std::get<int64_t>(i_shape[static_cast<size_t>(k)]);
        if (k < axis)
          insert_shape.push_back(v);
        else
          rest *= v;
      }
      insert_shape.push_back(rest);
      if (Shape(insert_shape.begin(), insert_shape.end()) == i_shape) wrap = false;
    }
    if (wrap) {
      const std::string rs_i = node_name_join(ir, x, "_rsI");
      const std::string rs_i_shape = node_name_join(ir, rs_i, "_shape");
      // The node's result moves to a new name, and the closing Reshape produces y, so readers of y
      // and graph outputs need no change.
      const std::string rs_o = node_name_join(ir, y, "_rsO");
      const std::string rs_o_shape = node_name_join(ir, rs_o, "_shape");
      ir.set_const(rs_i_shape, int64_vector(insert_shape));
      nods.push_back(make_node("Reshape", {x, rs_i_shape}, {rs_i}, rs_i));
      if (runtime_shape) {
        // The original shape is read from x at run time, since the sizes are not all known here.
        nods.push_back(make_node("Shape", {x}, {rs_o_shape}, rs_o_shape));
      } else {
        std::vector<int64_t> dims;
        for (const auto& d : i_shape) dims.push_back(std::get<int64_t>(d));
        ir.set_const(rs_o_shape, int64_vector(dims));
      }
      node.set_input(0, rs_i);
      onnx::NodeProto rs_o_node = make_node("Reshape", {rs_o, rs_o_shape}, {y}, rs_o);
      node.set_output(0, rs_o);
      nods.push_back(std::move(rs_o_node));
      // A negative axis counted from the old rank would now point elsewhere: -2 on rank 3 was
      // dimension 1, but after flattening to two dimensions it would be 0. The resolved value 1 is
      // written instead.
      if (own_axis < 0 && axis >= 0) ir.set_attr(node, "axis", AttrValue(axis));
    }
    // Crossing opset 13 counts as a change even when no Reshape was needed.
    ret = true;
  }
  // Tests only the target opset, so a model already at 13 is renamed too. Hardmax keeps its name.
  if (USE_EX_SOFTMAX13) {
    if (node.op_type() == "Softmax" && opset >= 13) {
      node.set_op_type("exSoftmax13");
      ret = true;
    } else if (node.op_type() == "LogSoftmax" && opset >= 13) {
      node.set_op_type("exLogSoftmax13");
      ret = true;
    }
  }
  return {ret, std::move(nods)};
}

}  // namespace vexo::opset_convertor
