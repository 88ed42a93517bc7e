#include "outside/rules_utils/rule_query.h"

#include <algorithm>

#include "api/node_kit/node_kit.h"
#include "api/vexo_utils/numeric.h"
#include "outside/rules_utils/oper_name_join.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules {

bool is_model_input(const IRGraph& ir, const std::string& name) {
  return std::find(ir.inputs.begin(), ir.inputs.end(), name) != ir.inputs.end();
}

bool is_model_output(const IRGraph& ir, const std::string& name) {
  return std::find(ir.outputs.begin(), ir.outputs.end(), name) != ir.outputs.end();
}

std::optional<Shape> known_shape(const IRGraph& ir, const std::string& name) {
  std::optional<Shape> s = ir.get_shape(name);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

std::optional<IntShape> known_ishape(const IRGraph& ir, const std::string& name) {
  std::optional<Shape> s = known_shape(ir, name);
  if (!s || !is_int_shape(*s)) return std::nullopt;
  return int_shape(*s);
}

std::vector<int64_t> attr_ints(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name) {
  AttrValue v = ir.get_attr(node, name);
  if (v.is_none() || v.is_empty_list()) return {};
  return v.as_ints();
}

std::optional<std::string> attr_str(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name) {
  AttrValue v = ir.get_attr(node, name);
  if (v.is_none()) return std::nullopt;
  return v.as_str();
}

std::vector<int64_t> const_ints(const Tensor& t) { return utils_num::to_int64s(t); }

void rewire_readers(const std::vector<onnx::NodeProto*>& readers, const std::string& from, const std::string& to) {
  for (onnx::NodeProto* n : readers)
    for (int i = 0; i < n->input_size(); ++i)
      if (n->input(i) == from) n->set_input(i, to);
}

std::string rewrite_const_input(IRGraph& ir, onnx::NodeProto& node, size_t idx, const std::string& suffix,
                                QuantTab& quant_tab) {
  const std::string shared = node.input(static_cast<int>(idx));
  const std::string own = own_const_input(ir, node, idx, suffix);
  if (own != shared) copy_par(quant_tab, own, shared);
  return own;
}

std::string new_const_name(const IRGraph& ir, const std::string& base, const std::string& suffix) {
  return oper_name_join(ir, base, suffix);
}

FoldValues FoldValues::of(const Tensor& t) { return {utils_num::to_doubles(t), t.shape(), t.dtype()}; }

FoldValues FoldValues::filled(Tensor::Shape shape, DType dtype, double value) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return {std::vector<double>(static_cast<size_t>(n), fold_round(dtype, value)), std::move(shape), dtype};
}

Tensor FoldValues::tensor() const { return utils_num::from_doubles(v, shape, dtype); }

DType fold_type(DType a, DType b) { return utils_num::promote(a, b); }

double fold_round(DType t, double x) { return utils_num::round_to(t, x); }

int64_t axis_index(const Tensor::Shape& shape, size_t axis, size_t flat) {
  int64_t inner = 1;
  for (size_t k = axis + 1; k < shape.size(); ++k) inner *= shape[k];
  return (static_cast<int64_t>(flat) / inner) % shape[axis];
}

}  // namespace vexo::rules
