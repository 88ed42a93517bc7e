// Attribute values, the default attribute table, and the lookups of the access layer whose
// stores the Python side cannot fill directly (the shape-set stores, value infos kept
// beside a graph output).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/model_net/attr_value.h"
#include "api/model_net/const_restore.h"
#include "api/model_net/graph_fingerprint.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "graph_fixture.h"

namespace vexo {
namespace {

using onnx::AttributeProto;
using Ints = std::vector<int64_t>;

using testing::float_tensor;

// Each value goes out through make_attribute and comes back through from_attribute. The cases
// cover eight attribute types, scalars and lists as well as a tensor and a whole graph.
TEST(ModelNetAccessAttrValue, RoundTripsEveryKindThroughAnAttribute) {
  onnx::GraphProto g;
  g.set_name("body");
  const std::vector<std::pair<AttrValue, AttributeProto::AttributeType>> cases = {
      {AttrValue(3), AttributeProto::INT},
      {AttrValue(0.25), AttributeProto::FLOAT},
      {AttrValue("NOTSET"), AttributeProto::STRING},
      {AttrValue(Ints{1, 2}), AttributeProto::INTS},
      {AttrValue(std::vector<double>{0.5, 1.5}), AttributeProto::FLOATS},
      {AttrValue(std::vector<std::string>{"a", "b"}), AttributeProto::STRINGS},
      {AttrValue(float_tensor("t", {1, 2})), AttributeProto::TENSOR},
      {AttrValue(g), AttributeProto::GRAPH},
  };
  for (const auto& [value, type] : cases) {
    AttributeProto a = value.make_attribute("v");
    EXPECT_EQ(a.name(), "v");
    // Checked apart from the value, because AttrValue equality crosses number kinds: 3 stored as
    // FLOAT would still compare equal to 3 below.
    EXPECT_EQ(a.type(), type) << value.repr();
    EXPECT_EQ(AttrValue::from_attribute(a), value) << value.repr();
  }
}

TEST(ModelNetAccessAttrValue, ValuesWithoutAnAttributeTypeAreRefused) {
  // An empty int list equals an empty string list, so nothing in it tells INTS from STRINGS. The
  // valueless AttrValue and the runtime Tensor, unlike the TensorProto of the round trip, are
  // refused as well.
  for (const AttrValue& v : {AttrValue(), AttrValue(Ints{}), AttrValue(Tensor(DType::FLOAT, {}))})
    EXPECT_THROW(v.make_attribute("v"), TypeError) << v.repr();
  EXPECT_THROW(AttrValue("x").as_int(), TypeError);
  EXPECT_THROW(AttrValue(1.5).as_ints(), TypeError);
  // An int widens to a float on reading, whereas the string and the lone float above are not
  // converted.
  EXPECT_EQ(AttrValue(2).as_float(), 2.0);
}

// Numbers compare by value across int and float, also inside lists, but a string never equals a
// number here, nor a one-element list its element. Tensors compare by content, so two separately
// built ones can be equal.
TEST(ModelNetAccessAttrValue, EqualityIsTheHostsValueEquality) {
  EXPECT_EQ(AttrValue(1), AttrValue(1.0));
  EXPECT_EQ(AttrValue(Ints{1, 2}), AttrValue(std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(AttrValue(Ints{}), AttrValue(std::vector<std::string>{}));
  EXPECT_EQ(AttrValue(), AttrValue());
  EXPECT_FALSE(AttrValue() == AttrValue(Ints{}));
  EXPECT_FALSE(AttrValue("1") == AttrValue(1));
  EXPECT_FALSE(AttrValue(Ints{1}) == AttrValue(1));
  EXPECT_EQ(AttrValue(float_tensor("t", {1})), AttrValue(float_tensor("t", {1})));
  EXPECT_FALSE(AttrValue(float_tensor("t", {1})) == AttrValue(float_tensor("t", {2})));
  EXPECT_EQ(AttrValue(Tensor(DType::FLOAT, {})), AttrValue(Tensor(DType::FLOAT, {})));
}

TEST(ModelNetAccessTable, SizeOrderAndTheSharedReduceSets) {
  const auto& table = def_attr();
  // An assertion that stops the test, since begin() and prev(end()) below need a table that is not
  // empty.
  ASSERT_EQ(table.size(), 96u);
  EXPECT_EQ(table.begin()->first, "ArgMax");
  EXPECT_EQ(std::prev(table.end())->first, "Unique");
  int shared = 0;
  // The comparison binds tighter than +=, so an entry adds 1 when its versions equal reduce_attr()
  // and 0 otherwise.
  for (const auto& [op, entry] : table) shared += entry.versions == reduce_attr();
  EXPECT_EQ(shared, 9);
  EXPECT_NE(table.at("ReduceSum").versions, reduce_attr());
  // The float32 constant widened to double is about 9.99999975e-06, not 1e-5. The two epsilon
  // defaults therefore differ, and rounding either one to the other's precision breaks an
  // expectation.
  EXPECT_EQ(table.at("exQuadNorm").flat->at("eps").as_float(), static_cast<double>(1e-5f));
  EXPECT_EQ(table.at("InstanceNormalization").flat->at("epsilon").as_float(), 1e-5);
  // The kind is asked directly because an INT and a FLOAT of the same number compare equal.
  EXPECT_EQ(table.at("Resize").flat->at("extrapolation_value").kind(), AttrValue::Kind::INT);
}

class ModelNetAccessGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ModelParts layout;
    onnx::NodeProto conv = testing::make_node("Conv", {"x", "W"}, {"y"}, "conv");
    AttributeProto* t = conv.add_attribute();
    *t = AttrValue(float_tensor("payload", {1, 2, 3})).make_attribute("blob");
    layout.nodes = {conv};
    layout.inputs = {{"x", {1, 2, 5, 5}}};
    layout.outputs = {{"y", {1, 4, 3, 3}}};
    // 72 values fill the 4 x 2 x 3 x 3 weight set below. Its 3 x 3 window over the 5 x 5 input
    // gives the 3 x 3 output declared for y.
    onnx::TensorProto w = float_tensor("W", std::vector<float>(72, 1.0f));
    w.clear_dims();
    for (int64_t d : {4, 2, 3, 3}) w.add_dims(d);
    layout.initializers = {w};
    testing::install_identity_services();
    ir = std::make_unique<IRGraph>(testing::make_model(layout));
  }
  // Looks the node up in the live model at each call, so edits through the reference reach the
  // graph. It relies on the Conv being the first node.
  onnx::NodeProto& conv() { return *ir->model.mutable_graph()->mutable_node(0); }
  std::unique_ptr<IRGraph> ir;
};

TEST_F(ModelNetAccessGraph, TensorAttributesReferToTheNodesOwnMessage) {
  AttrValue v = ir->get_attr(conv(), "blob");
  // Equal addresses show that the value borrows the attribute's tensor instead of copying it,
  // which is what makes the write below delicate.
  EXPECT_EQ(&v.tensor(), &conv().attribute(0).t());
  // Writing a value read from the attribute it replaces must not read freed memory.
  ir->set_attr(conv(), "blob", v);
  ASSERT_EQ(conv().attribute_size(), 1);
  EXPECT_EQ(conv().attribute(0).t().float_data_size(), 3);
  // The node carries only the blob attribute, so this answer is not stored on it; {3, 3} matches
  // the last two dimensions of W.
  EXPECT_EQ(ir->get_attr(conv(), "kernel_shape"), AttrValue(Ints{3, 3}));
}

// Slot 1 is active first. For x the shape set holds nothing there, so the diff set's {3, 3} tensor
// answers; W is in neither set and reaches dynamic_diff.
TEST_F(ModelNetAccessGraph, ShapeSetStoresAreConsultedInOrder) {
  ir->n_dynamic = 2;
  ir->dynamic_idx = 1;
  ir->dynamic_shapes = DynamicShapes{{"x", {{1, 2, 5, 5}, {2, 2, 5, 5}}}};
  ir->dynamic_diff = DynamicDiff{{"W", {Tensor(DType::FLOAT, {1}), Tensor(DType::FLOAT, {9})}}};
  ir->dynamic_shapes_set.insert({"x", {Shape{7}, std::nullopt}});
  ir->dynamic_diff_set.insert({"x", {std::nullopt, Tensor(DType::FLOAT, {3, 3})}});
  // A None slot of the active set falls through to the next store.
  EXPECT_EQ(ir->get_shape("x"), (Shape{int64_t{3}, int64_t{3}}));
  // Passing false leaves the two set stores out, so slot 1 of dynamic_shapes answers.
  EXPECT_EQ(ir->get_shape("x", false), (Shape{int64_t{2}, int64_t{2}, int64_t{5}, int64_t{5}}));
  EXPECT_EQ(ir->get_shape("W"), Shape{int64_t{9}});
  EXPECT_EQ(ir->get_const("W")->shape(), Tensor::Shape{9});
  ir->dynamic_idx = 0;
  EXPECT_EQ(ir->get_shape("x"), Shape{int64_t{7}});
  // The stores have two slots, so index 5 must raise an error rather than fall through to the
  // model's own shape.
  ir->dynamic_idx = 5;
  EXPECT_THROW(ir->get_shape("x"), IndexError);
  // Without an active index the dynamic stores are passed over, and W reports its initializer's
  // dimensions again.
  ir->dynamic_idx = std::nullopt;
  EXPECT_EQ(ir->get_shape("W"), (Shape{int64_t{4}, int64_t{2}, int64_t{3}, int64_t{3}}));
}

TEST_F(ModelNetAccessGraph, SetShapeOfAGraphOutputLeavesItsValueInfoAlone) {
  // The clean-up of construction drops value infos of outputs; a later edit may add one.
  *ir->model.mutable_graph()->add_value_info() = testing::make_value_info("y", onnx::TensorProto::FLOAT, {1, 4, 3, 3});
  // {4, 9} holds the same 36 elements as {1, 4, 3, 3}. Only the output entry takes the new shape.
  EXPECT_TRUE(ir->set_shape("y", Shape{int64_t{4}, int64_t{9}}));
  EXPECT_EQ(inf_shape(ir->model.graph().output(0)), (Shape{int64_t{4}, int64_t{9}}));
  EXPECT_EQ(inf_shape(ir->model.graph().value_info(0)), (Shape{int64_t{1}, int64_t{4}, int64_t{3}, int64_t{3}}));
}

// Each half-precision element sits in int32_data as its 16-bit pattern: 0x3C00 is 1.0, 0x4000 is
// 2.0, 0x4200 is 3.0 and 0xBC00 is -1.0.
TEST_F(ModelNetAccessGraph, SetArrayOfFloat16WritesBitPatterns) {
  ir->set_const("h", Tensor(DType::FLOAT16, {2}, std::vector<uint16_t>{0x3C00, 0x4000}));
  onnx::TensorProto& h = *ir->get_const_proto("h");
  ASSERT_EQ(h.int32_data_size(), 2);
  EXPECT_TRUE(ir->set_array(h, Tensor(DType::FLOAT16, {2}, std::vector<uint16_t>{0x4200, 0xBC00})));
  EXPECT_EQ(h.int32_data(0), 0x4200);
  // The pattern is stored as positive 48128; sign-extending its top bit would give a negative
  // int32 and fail here.
  EXPECT_EQ(h.int32_data(1), 0xBC00);
  // A float32 array of the same shape is another element type: the call declines.
  EXPECT_FALSE(ir->set_array(h, Tensor(DType::FLOAT, {2})));
}

TEST_F(ModelNetAccessGraph, ConstRestorePutsBackWhatAFailedStepReplaced) {
  // Fetches the constant anew at each call, so it sees whatever value the guard has put in or
  // restored.
  auto first = [&] { return ir->get_const("W")->data<float>()[0]; };
  try {
    // Declared inside the try block so that unwinding destroys it, and W is restored, before the
    // check after the handler.
    ConstRestore guard(*ir);
    guard.set("W", Tensor(DType::FLOAT, {4, 2, 3, 3}, std::vector<float>(72, 0.5f)));
    guard.set("W", Tensor(DType::FLOAT, {4, 2, 3, 3}, std::vector<float>(72, 0.25f)));  // the first value is kept
    EXPECT_EQ(first(), 0.25f);
    throw Error("session construction failed");
  } catch (const Error&) {
  }
  // The value is 1.0 and not 0.5: the second set must not overwrite what the first one saved.
  EXPECT_EQ(first(), 1.0f);
  {
    ConstRestore guard(*ir);
    guard.set("W", Tensor(DType::FLOAT, {4, 2, 3, 3}, std::vector<float>(72, 2.0f)));
    guard.release();  // the step succeeded and keeps its values
  }
  EXPECT_EQ(first(), 2.0f);
  ConstRestore guard(*ir);
  // x is a graph input with no constant behind it, so there is nothing to keep.
  EXPECT_THROW(guard.keep("x"), Error);
}

// x -> LeakyRelu(alpha) -> t -> Add(t, c) -> y, under the given node, inner and constant names.
uint64_t leaky_add_fingerprint(const std::string& prefix, float c, float alpha = 0.1f, bool swapped = false,
                               const std::string& out = "y") {
  testing::ModelParts parts;
  // The prefix reaches the node, inner tensor and constant names, while x and the output name stay
  // outside it.
  onnx::NodeProto leaky = testing::make_node("LeakyRelu", {"x"}, {prefix + "t"}, prefix + "leaky");
  AttributeProto* a = leaky.add_attribute();
  a->set_name("alpha");
  a->set_type(AttributeProto::FLOAT);
  a->set_f(alpha);
  std::vector<std::string> ins = {prefix + "t", prefix + "c"};
  // Add gives the same sum either way, yet the fingerprint is expected to tell the input orders
  // apart.
  if (swapped) std::swap(ins[0], ins[1]);
  parts.nodes = {leaky, testing::make_node("Add", ins, {out}, prefix + "add")};
  parts.inputs = {{"x", {1, 4}}};
  parts.outputs = {{out, {1, 4}}};
  parts.initializers = {float_tensor(prefix + "c", {c, c, c, c})};
  testing::install_identity_services();
  IRGraph ir(testing::make_model(parts));
  return graph_structure_fingerprint(ir);
}

TEST(ModelNetFingerprint, StructureIgnoresInnerNamesAndSeesEverythingElse) {
  const uint64_t base = leaky_add_fingerprint("", 1.0f);
  // the same computation under other node, inner tensor and constant names
  EXPECT_EQ(leaky_add_fingerprint("round2_", 1.0f), base);
  // another constant value, attribute, input order or output name is another graph
  EXPECT_NE(leaky_add_fingerprint("", 2.0f), base);
  EXPECT_NE(leaky_add_fingerprint("", 1.0f, 0.2f), base);
  EXPECT_NE(leaky_add_fingerprint("", 1.0f, 0.1f, true), base);
  EXPECT_NE(leaky_add_fingerprint("", 1.0f, 0.1f, false, "z"), base);
}

}  // namespace
}  // namespace vexo
