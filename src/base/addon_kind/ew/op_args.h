// What the element-wise reference computes share: inputs by position, attributes as
// plain-number constants, and the two shape functions most of them use.
#pragma once

#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "base/addon_kind/addon_kind.h"
#include "base/addon_kind/ew/ew_math.h"
#include "base/addon_kind/float_convert.h"
#include "common/error.h"

namespace vexo::addon::ew {

// Input `i` of the list (vexo::IndexError naming the node when the list is shorter).
inline Arr input_at(const onnx::NodeProto& node, const std::vector<Tensor>& inputs, size_t i) {
  if (i >= inputs.size())
    throw IndexError(node.op_type() + " '" + node.name() + "': no input " + std::to_string(i) + " among its " +
                     std::to_string(inputs.size()) + " input arrays");
  return from_tensor(inputs[i]);
}

// A number attribute as the plain-number constant it is in the formula: an INT stays an
// integer, a FLOAT is a float.
inline Arr number_attr(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name) {
  AttrValue v = ir.get_attr(node, name);
  if (v.kind() == AttrValue::Kind::INT) return inum(v.as_int());
  if (v.kind() == AttrValue::Kind::FLOAT) return num(v.as_float());
  throw TypeError(node.op_type() + " '" + node.name() + "': attribute '" + name + "' is " + v.repr() +
                  ", not a number");
}

// The list of reduction axes of an INTS attribute (vexo::Error naming the node when absent).
inline std::vector<int64_t> axes_attr(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name) {
  AttrValue v = ir.get_attr(node, name);
  if (v.is_none()) throw Error(node.op_type() + " '" + node.name() + "' has no attribute '" + name + "'");
  if (v.kind() == AttrValue::Kind::INT) return {v.as_int()};
  return v.as_ints();
}

// Output i takes the shape and dtype of input i.
inline ShapeInferResult same_as_inputs(const std::vector<DimList>& in_shapes, const std::vector<DType>& in_dtypes) {
  return {in_shapes, in_dtypes};
}

// same_as_inputs, with output 0 typed as the formula types its result for an integer or bool
// input: `rule` maps the input's dtype to the result's, the floating dtype NumPy promotes it to.
inline ShapeInferResult same_as_inputs_promoted(const std::vector<DimList>& in_shapes,
                                                const std::vector<DType>& in_dtypes, DType (*rule)(DType)) {
  ShapeInferResult r{in_shapes, in_dtypes};
  if (!r.dtypes.empty() && is_int_or_bool_dtype(r.dtypes[0])) r.dtypes[0] = rule(r.dtypes[0]);
  return r;
}

}  // namespace vexo::addon::ew
