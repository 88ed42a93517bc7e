// float16 and float64 data of the top-level graph become float32: initializers (in the
// tensor or in initializer_dat), declarations, Cast targets and Constant values. The
// optimiser and the quantiser work in float32 only.
#include "api/model_net/graph_norm_util.h"
#include "api/model_net/ir_graph.h"
#include "common/tensor/tensor_proto.h"

namespace vexo {

namespace {

bool converted_type(int elem_type) {
  return elem_type == onnx::TensorProto::FLOAT16 || elem_type == onnx::TensorProto::DOUBLE;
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
    Tensor values = norm::to_float32(tensor_from_proto(t));
    t.clear_int32_data();
    t.clear_double_data();
    t.set_raw_data(values.bytes(), values.nbytes());
    t.set_data_type(onnx::TensorProto::FLOAT);
    changed = true;
  }

  std::vector<std::string> names;
  auto convert_declarations = [&](auto& list) {
    for (auto& vi : list) {
      auto* tt = vi.mutable_type()->mutable_tensor_type();
      if (!converted_type(tt->elem_type())) continue;
      tt->set_elem_type(onnx::TensorProto::FLOAT);
      names.push_back(vi.name());
      changed = true;
    }
  };
  convert_declarations(*g->mutable_input());
  convert_declarations(*g->mutable_output());
  convert_declarations(*g->mutable_value_info());
  for (const auto& name : names)
    if (auto it = operands.find(name); it != operands.end()) it.value().dtype = DType::FLOAT;

  for (auto& n : *g->mutable_node()) {
    const std::string& op = n.op_type();
    if (op == "Cast") {
      AttrValue to = get_attr(n, "to");
      if (to.kind() == AttrValue::Kind::INT && converted_type(static_cast<int>(to.as_int()))) {
        set_attr(n, "to", AttrValue(static_cast<int64_t>(onnx::TensorProto::FLOAT)));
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
  }
  return changed;
}

}  // namespace vexo
