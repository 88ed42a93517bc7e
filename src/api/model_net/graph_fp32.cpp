// float16 and float64 data of the graph become float32: initializers (in the tensor or in
// initializer_dat), declarations, Cast targets and Constant values, in the main graph and
// in the graphs nested in its nodes (If branches, Loop and Scan bodies), which read the
// main graph's tensors and must agree with their new type. The optimiser and the quantiser
// work in float32 only.
#include "api/model_net/graph_norm_util.h"
#include "api/model_net/ir_graph.h"
#include "common/tensor/tensor_proto.h"

namespace vexo {

namespace {

bool converted_type(int elem_type) {
  return elem_type == onnx::TensorProto::FLOAT16 || elem_type == onnx::TensorProto::DOUBLE;
}

void to_float32_values(onnx::TensorProto& t) {
  Tensor values = norm::to_float32(tensor_from_proto(t));
  t.clear_int32_data();
  t.clear_double_data();
  t.set_raw_data(values.bytes(), values.nbytes());
  t.set_data_type(onnx::TensorProto::FLOAT);
}

template <class List>
bool convert_declarations(List& list, std::vector<std::string>* names = nullptr) {
  bool changed = false;
  for (auto& vi : list) {
    if (!vi.type().has_tensor_type()) continue;
    auto* tt = vi.mutable_type()->mutable_tensor_type();
    if (!converted_type(tt->elem_type())) continue;
    tt->set_elem_type(onnx::TensorProto::FLOAT);
    if (names) names->push_back(vi.name());
    changed = true;
  }
  return changed;
}

// Operators that make a tensor of the type an attribute of theirs names ("dtype", or
// "output_datatype" for the windows), as a Cast does with "to": left in float16 or float64,
// their output would no longer fit its readers.
bool types_by_dtype(const std::string& op) {
  return op == "EyeLike" || op == "RandomNormal" || op == "RandomUniform" || op == "RandomNormalLike" ||
         op == "RandomUniformLike" || op == "Bernoulli";
}

const char* target_type_attr(const std::string& op) {
  if (op == "Cast") return "to";
  if (op == "HannWindow" || op == "HammingWindow" || op == "BlackmanWindow" || op == "MelWeightMatrix")
    return "output_datatype";
  return types_by_dtype(op) ? "dtype" : nullptr;
}

onnx::AttributeProto* attribute_named(onnx::NodeProto& n, const char* name) {
  for (auto& a : *n.mutable_attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

bool convert_nested(onnx::GraphProto& g);

bool convert_nested_in(onnx::NodeProto& n) {
  bool changed = false;
  for (auto& a : *n.mutable_attribute()) {
    if (a.has_g()) changed = convert_nested(*a.mutable_g()) || changed;
    for (auto& sub : *a.mutable_graphs()) changed = convert_nested(sub) || changed;
  }
  return changed;
}

// A graph nested in a node: its attributes are written directly, as no record of the
// model graph covers its nodes.
bool convert_nested(onnx::GraphProto& g) {
  bool changed = false;
  for (auto& t : *g.mutable_initializer()) {
    if (!converted_type(t.data_type())) continue;
    to_float32_values(t);
    changed = true;
  }
  changed = convert_declarations(*g.mutable_input()) || changed;
  changed = convert_declarations(*g.mutable_output()) || changed;
  changed = convert_declarations(*g.mutable_value_info()) || changed;
  for (auto& n : *g.mutable_node()) {
    const std::string& op = n.op_type();
    if (const char* attr = target_type_attr(op)) {
      onnx::AttributeProto* to = attribute_named(n, attr);
      if (to && to->type() == onnx::AttributeProto::INT && converted_type(static_cast<int>(to->i()))) {
        to->set_i(onnx::TensorProto::FLOAT);
        changed = true;
      }
    } else if (op == "Constant" || op == "ConstantOfShape") {
      onnx::AttributeProto* value = attribute_named(n, "value");
      if (value && value->type() == onnx::AttributeProto::TENSOR && converted_type(value->t().data_type())) {
        Tensor values = norm::to_float32(tensor_from_proto(value->t()));
        *value->mutable_t() = tensor_to_proto(values, value->t().name(), false);
        changed = true;
      }
    }
    changed = convert_nested_in(n) || changed;
  }
  return changed;
}

}  // namespace

bool IRGraph::convert_to_fp32() {
  bool changed = false;
  auto* g = model.mutable_graph();

  for (auto& t : *g->mutable_initializer()) {
    if (!converted_type(t.data_type())) continue;
    if (initializer_dat) {
      if (auto it = initializer_dat->find(t.name()); it != initializer_dat->end()) {
        it.value() = norm::to_float32(it->second);
        t.set_data_type(onnx::TensorProto::FLOAT);
        changed = true;
        continue;
      }
    }
    to_float32_values(t);
    changed = true;
  }

  std::vector<std::string> names;
  changed = convert_declarations(*g->mutable_input(), &names) || changed;
  changed = convert_declarations(*g->mutable_output(), &names) || changed;
  changed = convert_declarations(*g->mutable_value_info(), &names) || changed;
  for (const auto& name : names)
    if (auto it = operands.find(name); it != operands.end()) it.value().dtype = DType::FLOAT;

  for (auto& n : *g->mutable_node()) {
    const std::string& op = n.op_type();
    if (const char* attr = target_type_attr(op)) {
      // Read from the node itself: without the attribute these operators follow their input's
      // type (or make float32), which the declarations above already convert.
      const onnx::AttributeProto* to = attribute_named(n, attr);
      if (to && to->type() == onnx::AttributeProto::INT && converted_type(static_cast<int>(to->i()))) {
        set_attr(n, attr, AttrValue(static_cast<int64_t>(onnx::TensorProto::FLOAT)));
        changed = true;
      }
    } else if (op == "Constant" || op == "ConstantOfShape") {
      // A Constant holding its value in another attribute, or a ConstantOfShape without a
      // value (its default is float32), has no float16 or float64 tensor to convert.
      AttrValue value = get_attr(n, "value", false);
      if (value.kind() != AttrValue::Kind::TENSOR || !converted_type(value.tensor().data_type())) continue;
      Tensor values = norm::to_float32(tensor_from_proto(value.tensor()));
      onnx::TensorProto t = tensor_to_proto(values, value.tensor().name(), false);
      set_attr(n, "value", AttrValue(std::move(t)));
      changed = true;
    }
    changed = convert_nested_in(n) || changed;
  }
  return changed;
}

}  // namespace vexo
