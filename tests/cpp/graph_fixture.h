// Small models and stand-in services for tests of the model graph in C++ (no Python):
// shape inference hands the model back as it is and the checker accepts everything, so
// tests give the value infos they need themselves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "common/services.h"

namespace vexo::testing {

class IdentityInference : public ShapeInference {
 public:
  onnx::ModelProto infer_shapes(const onnx::ModelProto& model, bool, bool, bool) override {
    ++calls;
    return model;
  }
  int calls = 0;
};

class AcceptingChecker : public ModelChecker {
 public:
  void check_model(const onnx::ModelProto&, bool) override { ++calls; }
  int calls = 0;
};

// Installs the stand-ins (once per process) and returns them.
inline IdentityInference& install_identity_services() {
  static auto inference = std::make_shared<IdentityInference>();
  static auto checker = std::make_shared<AcceptingChecker>();
  Services::set_shape_inference(inference);
  Services::set_model_checker(checker);
  return *inference;
}

inline onnx::NodeProto make_node(const std::string& op, std::vector<std::string> ins, std::vector<std::string> outs,
                                 const std::string& name = "") {
  onnx::NodeProto n;
  n.set_op_type(op);
  n.set_name(name);
  for (auto& i : ins) n.add_input(i);
  for (auto& o : outs) n.add_output(o);
  return n;
}

// A Reshape's shape: int64, as ONNX asks.
inline onnx::TensorProto make_shape(const std::string& name, const std::vector<int64_t>& dims) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::INT64);
  t.add_dims(static_cast<int64_t>(dims.size()));
  for (int64_t d : dims) t.add_int64_data(d);
  return t;
}

// A 1-D float32 constant of these values.
inline onnx::TensorProto float_tensor(const std::string& name, std::vector<float> values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::FLOAT);
  t.add_dims(static_cast<int64_t>(values.size()));
  for (float v : values) t.add_float_data(v);
  return t;
}

inline onnx::ValueInfoProto make_value_info(const std::string& name, int elem_type, std::vector<int64_t> dims) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(elem_type);
  auto* s = tt->mutable_shape();
  for (int64_t d : dims) s->add_dim()->set_dim_value(d);
  return vi;
}

// A model of the given nodes; every input and output is float32 with the given dims.
struct ModelParts {
  std::vector<onnx::NodeProto> nodes;
  std::vector<std::pair<std::string, std::vector<int64_t>>> inputs;
  std::vector<std::pair<std::string, std::vector<int64_t>>> outputs;
  std::vector<onnx::TensorProto> initializers;
  std::vector<onnx::ValueInfoProto> value_infos;
  int64_t opset = 13;
};

inline onnx::ModelProto make_model(const ModelParts& parts) {
  onnx::ModelProto m;
  m.set_ir_version(8);
  m.add_opset_import()->set_version(parts.opset);
  auto* g = m.mutable_graph();
  g->set_name("g");
  for (const auto& n : parts.nodes) *g->add_node() = n;
  for (const auto& [name, dims] : parts.inputs) *g->add_input() = make_value_info(name, 1, dims);
  for (const auto& [name, dims] : parts.outputs) *g->add_output() = make_value_info(name, 1, dims);
  for (const auto& t : parts.initializers) *g->add_initializer() = t;
  for (const auto& vi : parts.value_infos) *g->add_value_info() = vi;
  return m;
}

}  // namespace vexo::testing
