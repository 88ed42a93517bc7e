// Clean-up at the model boundary, run on the quantised graph just before its table is
// written into the model handed to the compiler: a Reshape or a data-type converter right
// behind a model input or in front of a model output is dropped, so the deployed model
// takes and gives tensors in the shape and type its inner operators work with. Boundary
// names never change; the table entry of the inner tensor moves to the boundary name.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/model_net/graph_edit_loose.h"
#include "api/node_kit/node_kit.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

using onnx::NodeProto;

namespace {

// Every slot of the node that reads `from` reads `to` instead.
void replace_inputs(NodeProto& node, const std::string& from, const std::string& to) {
  for (int i = 0; i < node.input_size(); ++i)
    if (node.input(i) == from) node.set_input(i, to);
}

int first_output(const NodeProto& node, const std::string& name) {
  for (int i = 0; i < node.output_size(); ++i)
    if (node.output(i) == name) return i;
  return -1;
}

std::string text_attr(const IRGraph& ir, const NodeProto& node, const std::string& name) {
  AttrValue v = ir.get_attr(node, name, false);
  return v.kind() == AttrValue::Kind::STRING ? v.as_str() : v.repr();
}

bool is_int_dtype(const std::string& dtype) { return dtype == "int8" || dtype == "int16"; }

// The producer that can take over a boundary name for `data`: the tensor's own producer,
// when it has one and is not itself a model output, whose name must stay produced.
NodeProto* inner_producer(const IRGraph& ir, const std::string& data, bool is_output) {
  if (is_output) return nullptr;
  std::vector<NodeProto*> producers = ir.pre_nodes(data);
  return producers.empty() ? nullptr : producers.front();
}

// P writes the model output `out` in place of `old_name`, and every reader of `old_name`
// (the node being dropped among them) reads `out`.
void hand_output_to_producer(IRGraph& ir, NodeProto& producer, const std::string& old_name, const std::string& out) {
  const int idx = first_output(producer, old_name);
  const std::vector<NodeProto*> readers = ir.next_nodes(old_name);
  for (NodeProto* reader : readers) replace_inputs(*reader, old_name, out);
  producer.set_output(idx, out);
}

constexpr const char* kDeployNote = "Please take care of this change when deploy vexo model with Runtime API!";

// A graph built for several input shape sets records each tensor's shape in every set: the
// boundary name takes the inner tensor's, or the per-set models and the shapes the compiler
// is given would still hold the Reshape's far side.
void take_set_shapes(IRGraph& ir, const std::string& boundary, const std::string& inner) {
  if (!ir.dynamic_shapes) return;
  auto it = ir.dynamic_shapes->find(inner);
  if (it == ir.dynamic_shapes->end()) return;
  std::vector<Shape> shapes = it->second;
  (*ir.dynamic_shapes)[boundary] = std::move(shapes);
}

// The removals of boundary nodes: each goes without the name index renumbered behind it (the
// rebuild at the end orders it), names are tested against the graph's inputs and outputs by
// name (the lists stay as they are until then), and the table's entries move in one pass once
// the last node has gone. A model of thousands of boundaries stays linear.
class BoundaryRemoval {
 public:
  BoundaryRemoval(IRGraph& ir, QuantTab& quant_tab)
      : ir_(ir), tab_(quant_tab), loose_(std::in_place, ir),
        inputs_(ir.inputs.begin(), ir.inputs.end()), outputs_(ir.outputs.begin(), ir.outputs.end()) {}
  bool is_input(const std::string& name) const { return inputs_.count(name) > 0; }
  bool is_output(const std::string& name) const { return outputs_.count(name) > 0; }
  // Takes out `node`; the entry of `from` goes to `to` at the end.
  void drop(NodeProto* node) {
    NodeProto* one[] = {node};
    remove_nodes_loose(ir_, IRGraph::NodeSpan(one));
    removed_ = true;
  }
  void move(const std::string& from, const std::string& to) { moves_.emplace_back(from, to); }
  // The table's moves, then a rebuild where anything went.
  void finish() {
    loose_.reset();
    move_pars(tab_, moves_);
    if (removed_) ir_.rebuild();
  }

 private:
  IRGraph& ir_;
  QuantTab& tab_;
  std::optional<LoosePositions> loose_;
  const std::unordered_set<std::string_view> inputs_, outputs_;
  std::vector<std::pair<std::string, std::string>> moves_;
  bool removed_ = false;
};

}  // namespace

// Before:  X -> Reshape -> t -> ...          After:  X (with t's shape) -> ...
// Before:  ... -> P -> t -> Reshape -> Y     After:  ... -> P -> Y (with t's shape)
void _remove_reshape(IRGraph& ir, QuantTab& quant_tab) {
  BoundaryRemoval edits(ir, quant_tab);
  NestedReads nested(ir);

  const std::vector<std::string> model_inputs = ir.inputs;
  for (const std::string& inp : model_inputs) {
    const std::vector<NodeProto*> consumers = ir.next_nodes(inp);
    if (consumers.size() != 1) continue;
    NodeProto* reshape = consumers.front();
    if (reshape->op_type() != "Reshape" || reshape->output_size() == 0) continue;
    // An input that feeds only the target shape is not the data that flows through.
    if (reshape->input_size() == 0 || reshape->input(0) != inp) continue;
    const std::string result = reshape->output(0);
    if (edits.is_output(result)) continue;
    const std::optional<Shape> i_shape = ir.get_shape(inp);
    const std::optional<Shape> o_shape = ir.get_shape(result);
    if (!i_shape || !o_shape) continue;
    if (!nested.can_follow(result, inp)) continue;

    if (quant_tab.count(inp) && quant_tab.count(result)) edits.move(inp, result);
    for (NodeProto* reader : ir.next_nodes(*reshape)) replace_inputs(*reader, result, inp);
    nested.follow(result, inp);
    edits.drop(reshape);
    ir.set_shape(inp, *o_shape);
    take_set_shapes(ir, inp, result);
    VEXOLog::w(pytext::format("The input shape of '{}' is changed from {} to {} in vexo model for performance!\n"
                              "                  {}",
                              {inp, pytext::repr(*i_shape), pytext::repr(*o_shape), kDeployNote}));
  }

  const std::vector<std::string> model_outputs = ir.outputs;
  for (const std::string& out : model_outputs) {
    const std::vector<NodeProto*> producers = ir.pre_nodes(out);
    if (producers.size() != 1) continue;
    NodeProto* reshape = producers.front();
    if (reshape->op_type() != "Reshape" || reshape->input_size() == 0) continue;
    const std::string data = reshape->input(0);
    if (edits.is_input(data)) continue;
    if (!ir.next_nodes(reshape->output(0)).empty()) continue;
    // A constant has no producer to take the output over.
    NodeProto* producer = inner_producer(ir, data, edits.is_output(data));
    if (!producer) continue;
    const std::optional<Shape> i_shape = ir.get_shape(data);
    const std::optional<Shape> o_shape = ir.get_shape(out);
    if (!i_shape || !o_shape) continue;
    if (!nested.can_follow(data, out)) continue;

    hand_output_to_producer(ir, *producer, data, out);
    nested.follow(data, out);
    if (quant_tab.count(out) && quant_tab.count(data)) edits.move(out, data);
    edits.drop(reshape);
    ir.set_shape(out, *i_shape);
    take_set_shapes(ir, out, data);
    VEXOLog::w(pytext::format("The output shape of '{}' is changed from {} to {} in vexo model for performance!\n"
                              "                  {}",
                              {out, pytext::repr(*o_shape), pytext::repr(*i_shape), kDeployNote}));
  }

  edits.finish();
}

// Before:  X -> exDataConvert(float32 -> int8) -> t -> ...     After:  X (fed as int8) -> ...
// Before:  ... -> P -> t -> exDataConvert(int8 -> float32) -> Y  After:  ... -> P -> Y (int8)
// Boundaries already of an integer type are kept: the converter is what the user asked for.
void _remove_dataconvert(IRGraph& ir, QuantTab& quant_tab) {
  const bool tabled = !quant_tab.empty();
  BoundaryRemoval edits(ir, quant_tab);
  NestedReads nested(ir);

  const std::vector<std::string> model_inputs = ir.inputs;
  for (const std::string& inp : model_inputs) {
    const std::vector<NodeProto*> consumers = ir.next_nodes(inp);
    if (consumers.size() != 1) continue;
    NodeProto* convert = consumers.front();
    if (convert->op_type() != "exDataConvert" || convert->output_size() == 0) continue;
    const std::string i_dtype = text_attr(ir, *convert, "i_dtype");
    if (is_int_dtype(i_dtype)) continue;
    const std::string converted = convert->output(0);
    if (edits.is_output(converted)) continue;
    if (!nested.can_follow(converted, inp)) continue;

    if (tabled) edits.move(inp, converted);
    for (NodeProto* reader : ir.next_nodes(*convert)) replace_inputs(*reader, converted, inp);
    nested.follow(converted, inp);
    const std::string o_dtype = text_attr(ir, *convert, "o_dtype");
    edits.drop(convert);
    VEXOLog::w(pytext::format(
        "The default input dtype of '{}' is changed from '{}' to '{}' in vexo model for performance!\n"
        "                       {}",
        {inp, i_dtype, o_dtype, kDeployNote}));
  }

  const std::vector<std::string> model_outputs = ir.outputs;
  for (const std::string& out : model_outputs) {
    const std::vector<NodeProto*> producers = ir.pre_nodes(out);
    if (producers.size() != 1) continue;
    NodeProto* convert = producers.front();
    if (convert->op_type() != "exDataConvert" || convert->input_size() == 0) continue;
    const std::string o_dtype = text_attr(ir, *convert, "o_dtype");
    if (is_int_dtype(o_dtype)) continue;
    const std::string data = convert->input(0);
    if (edits.is_input(data)) continue;
    if (!ir.next_nodes(convert->output(0)).empty()) continue;
    NodeProto* producer = inner_producer(ir, data, edits.is_output(data));
    if (!producer) continue;
    if (!nested.can_follow(data, out)) continue;

    hand_output_to_producer(ir, *producer, data, out);
    nested.follow(data, out);
    if (tabled) edits.move(out, data);
    const std::string i_dtype = text_attr(ir, *convert, "i_dtype");
    edits.drop(convert);
    VEXOLog::w(pytext::format(
        "The default output dtype of '{}' is changed from '{}' to '{}' in vexo model for performance!\n"
        "                      {}",
        {out, o_dtype, i_dtype, kDeployNote}));
  }

  edits.finish();
}

}  // namespace vexo
