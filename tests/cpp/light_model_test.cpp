// The models the graph core sends to the onnx inference: light initializers travel with their
// values, heavy ones as input declarations, and the model that comes back holds its own
// initializers and inputs again, whichever way the result is taken over.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/model_net/light_model.h"
#include "common/error.h"
#include "graph_fixture.h"

namespace vexo {
namespace {

using onnx::ModelProto;
using onnx::TensorProto;

TensorProto float_const(const std::string& name, int n) {
  TensorProto t;
  t.set_name(name);
  t.set_data_type(TensorProto::FLOAT);
  t.add_dims(n);
  for (int i = 0; i < n; ++i) t.add_float_data(static_cast<float>(i) * 0.5f);
  return t;
}

TensorProto int64_const(const std::string& name, std::vector<int64_t> values) {
  TensorProto t;
  t.set_name(name);
  t.set_data_type(TensorProto::INT64);
  t.add_dims(static_cast<int64_t>(values.size()));
  for (int64_t v : values) t.add_int64_data(v);
  return t;
}

// x -> Reshape(shape) -> MatMul(w_in) -> Add(bias) -> MatMul(w_out) -> y, with heavy weights
// (one declared among the inputs, one not) between light constants.
ModelProto mixed_model() {
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Reshape", {"x", "shape"}, {"r"}, "reshape"),
                 testing::make_node("MatMul", {"r", "w_in"}, {"m"}, "mm0"),
                 testing::make_node("Add", {"m", "bias"}, {"a"}, "add"),
                 testing::make_node("MatMul", {"a", "w_out"}, {"y"}, "mm1")};
  parts.inputs = {{"x", {2, 300}}};
  parts.outputs = {{"y", {2, 300}}};
  parts.initializers = {float_const("w_in", 300), int64_const("shape", {2, 300}), float_const("w_out", 300),
                        float_const("bias", 4)};
  ModelProto m = testing::make_model(parts);
  *m.mutable_graph()->add_input() = testing::make_value_info("w_in", TensorProto::FLOAT, {300});
  return m;
}

// What the inference is to be sent for `m`: copies of the light initializers in their order,
// and a declaration of every heavy one the inputs lack.
std::string expected_sent(const ModelProto& m) {
  ModelProto sent = m;
  auto* g = sent.mutable_graph();
  g->clear_initializer();
  for (const auto& t : m.graph().initializer())
    if (t.name() == "shape" || t.name() == "bias") *g->add_initializer() = t;
  *g->add_input() = testing::make_value_info("w_out", TensorProto::FLOAT, {300});
  return sent.SerializeAsString();
}

// Records what it is sent and answers with one more value info, and, when `reshaped`, with
// another graph name too (which makes the caller take the whole result).
class RecordingInference : public ShapeInference {
 public:
  explicit RecordingInference(bool reshaped) : reshaped_(reshaped) {}
  ModelProto infer_shapes(const ModelProto& model, bool, bool, bool) override { return model; }
  std::string infer_shapes_bytes(const std::string& bytes) override {
    sent = bytes;
    ModelProto m;
    m.ParseFromString(bytes);
    *m.mutable_graph()->add_value_info() = testing::make_value_info("r", TensorProto::FLOAT, {2, 300});
    if (reshaped_) m.mutable_graph()->set_name("renamed");
    return m.SerializeAsString();
  }
  std::string sent;

 private:
  bool reshaped_;
};

struct RestoreServices {
  ~RestoreServices() { testing::install_identity_services(); }
};

TEST(LightModel, SendsLightValuesAndGetsTheModelsOwnInitializersBack) {
  RestoreServices restore;
  for (bool reshaped : {false, true}) {
    SCOPED_TRACE(reshaped ? "whole result taken" : "result edited in");
    auto inference = std::make_shared<RecordingInference>(reshaped);
    Services::set_shape_inference(inference);
    const ModelProto model = mixed_model();
    ModelProto out = model;
    infer_light(out, nullptr);

    EXPECT_EQ(inference->sent, expected_sent(model));
    ASSERT_EQ(out.graph().initializer_size(), model.graph().initializer_size());
    for (int i = 0; i < model.graph().initializer_size(); ++i)
      EXPECT_EQ(out.graph().initializer(i).SerializeAsString(), model.graph().initializer(i).SerializeAsString());
    ASSERT_EQ(out.graph().input_size(), model.graph().input_size());
    for (int i = 0; i < model.graph().input_size(); ++i)
      EXPECT_EQ(out.graph().input(i).name(), model.graph().input(i).name());
    ASSERT_EQ(out.graph().value_info_size(), 1);
    EXPECT_EQ(out.graph().value_info(0).name(), "r");
    EXPECT_EQ(out.graph().name(), reshaped ? "renamed" : model.graph().name());
  }
}

TEST(LightModel, AnUnreadableInitializerLeavesTheModelAsItWas) {
  ModelProto model = mixed_model();
  TensorProto bad = float_const("bad", 0);
  bad.set_dims(0, -3);
  *model.mutable_graph()->add_initializer() = bad;
  const std::string before = model.SerializeAsString();
  EXPECT_THROW(check_light(model, nullptr), Error);
  EXPECT_EQ(model.SerializeAsString(), before);
}

}  // namespace
}  // namespace vexo
