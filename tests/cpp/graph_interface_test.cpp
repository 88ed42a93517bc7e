// The check of the graph's inputs and outputs after a pass: which changes it refuses, by
// name, and which the caller's request or the pass's own contract lets through.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/model_net/graph_interface.h"
#include "common/error.h"
#include "graph_fixture.h"
#include "log_capture.h"

namespace vexo {
namespace {

using Edit = std::function<void(onnx::GraphProto&)>;

// x [1, 4] -> Relu -> y [1, 4], with the constant c listed among the inputs.
std::unique_ptr<IRGraph> relu_graph() {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {testing::make_node("Relu", {"x"}, {"y"}, "relu")};
  // c is both an input and an initializer, so a case can take it away without touching what a
  // caller has to feed.
  parts.inputs = {{"x", {1, 4}}, {"c", {1}}};
  parts.outputs = {{"y", {1, 4}}};
  parts.initializers = {testing::float_tensor("c", {1.0f})};
  return std::make_unique<IRGraph>(testing::make_model(parts));
}

void set_type(onnx::ValueInfoProto& v, int32_t t) { v.mutable_type()->mutable_tensor_type()->set_elem_type(t); }

// Renames the tensor at the node only. The graph still lists y as its output, so a case that wants
// the two to agree must rename the output entry as well.
void writer_renamed(onnx::GraphProto& g) { g.mutable_node(0)->set_output(0, "z"); }

// One run of the check: start edits the fresh graph before its interface is recorded, pass edits
// it afterwards, and leave holds the changes that are allowed. A refusal is the complete message,
// not a part of it.
struct Case {
  const char* what;
  Edit start;  // the graph the pass is given
  Edit pass;   // what the pass did
  InterfaceLeave leave;
  const char* refusal;  // nullptr: the graph passes
};

// Takes a pointer to a member, so a case names the one flag it turns on and the others keep their
// defaults. That shows the flag is enough by itself.
InterfaceLeave leave_with(bool InterfaceLeave::*flag) {
  InterfaceLeave l;
  l.*flag = true;
  return l;
}

// These edits must stay above kCases, which copies them while globals are initialized in order of
// definition. Copied too early, an edit would be an empty std::function and throw when called.
const Edit nothing = [](onnx::GraphProto&) {};
const Edit int8_output = [](onnx::GraphProto& g) { set_type(*g.mutable_output(0), onnx::TensorProto::INT8); };
const Edit float_output = [](onnx::GraphProto& g) { set_type(*g.mutable_output(0), onnx::TensorProto::FLOAT); };
// Cuts the last dimension of x, so [1, 4] becomes [1] and the rank goes from 2 to 1.
const Edit input_rank_1 = [](onnx::GraphProto& g) {
  g.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim()->RemoveLast();
};
// The reader is renamed along with the input, so the graph stays connected and the interface is
// the only thing that differs.
const Edit input_renamed = [](onnx::GraphProto& g) {
  g.mutable_input(0)->set_name("x2");
  g.mutable_node(0)->set_input(0, "x2");
};
// y lives on as an initializer, but the output list is emptied too, so the check reports a dropped
// output rather than one without a writer.
const Edit output_made_constant = [](onnx::GraphProto& g) {
  g.mutable_node()->Clear();
  g.mutable_output()->Clear();
  onnx::TensorProto y;
  y.set_name("y");
  y.set_data_type(onnx::TensorProto::FLOAT);
  *g.add_initializer() = y;
};

// Several cases come in pairs with the same edits and a different leave, one refused and one let
// through, so the flag alone makes the difference. The leading "p" in a refusal is the pass name
// handed to the check.
const std::vector<Case> kCases = {
    {"nothing changed", nothing, nothing, {}, nullptr},
    {"the constant among the inputs gone", nothing,
     [](onnx::GraphProto& g) {
       auto* inputs = g.mutable_input();
       // The size is read again on each turn, so the loop stays in range after the deletion; c is
       // listed once.
       for (int i = 0; i < inputs->size(); ++i)
         if (inputs->Get(i).name() == "c") inputs->DeleteSubrange(i, 1);
       g.mutable_initializer()->Clear();
     },
     {}, nullptr},
    {"output renamed with its writer", nothing,
     [](onnx::GraphProto& g) {
       // Writer and output entry agree on z here, so the graph is consistent, yet the name y that
       // callers ask for is gone.
       writer_renamed(g);
       g.mutable_output(0)->set_name("z");
     },
     {}, "p dropped the graph output 'y'"},
    {"output listed, no writer", nothing, writer_renamed, {},
     "p left the graph output 'y' without a node that writes it"},
    {"output retyped", nothing,
     [](onnx::GraphProto& g) { set_type(*g.mutable_output(0), onnx::TensorProto::FLOAT16); }, {},
     "p changed the element type of the graph output 'y' from float32 to float16: callers read it as the model "
     "declares it"},
    {"int8 output declared float by a Q/DQ elimination", int8_output, float_output,
     leave_with(&InterfaceLeave::int8_as_float), nullptr},
    {"int8 output declared float by another pass", int8_output, float_output, {},
     "p changed the element type of the graph output 'y' from int8 to float32: callers read it as the model "
     "declares it"},
    {"input rank changed", nothing, input_rank_1, {},
     "p changed the rank of the graph input 'x' from 2 to 1: callers feed it as the model declares it"},
    {"input rank changed by an asked-for Reshape removal", nothing, input_rank_1, leave_with(&InterfaceLeave::ranks),
     nullptr},
    {"input renamed", nothing, input_renamed, {}, "p dropped the graph input 'x'"},
    {"inputs replaced as asked", nothing, input_renamed, leave_with(&InterfaceLeave::inputs), nullptr},
    {"output made a constant", nothing, output_made_constant, {}, "p dropped the graph output 'y'"},
    {"rank unknown before",
     [](onnx::GraphProto& g) { g.mutable_input(0)->mutable_type()->mutable_tensor_type()->clear_shape(); },
     [](onnx::GraphProto& g) {
       // With no shape recorded beforehand there is no earlier rank to differ from, so gaining the
       // shape [4] is no change.
       auto* s = g.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape();
       s->add_dim()->set_dim_value(4);
     },
     {}, nullptr},
};

TEST(GraphInterfaceCheck, RefusesByNameWhatTheCallerDidNotAskFor) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<IRGraph> ir = relu_graph();
    c.start(*ir->model.mutable_graph());
    // Recorded between the two edits: any later and the pass's changes would be part of the
    // baseline, any earlier and those of start would count as the pass's.
    const GraphInterface before = graph_interface(*ir);
    c.pass(*ir->model.mutable_graph());
    testing::CapturedLog log;
    if (!c.refusal) {
      EXPECT_NO_THROW(check_graph_interface(*ir, before, "p", c.leave));
      continue;
    }
    try {
      check_graph_interface(*ir, before, "p", c.leave);
      ADD_FAILURE() << "no refusal";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
}

}  // namespace
}  // namespace vexo
