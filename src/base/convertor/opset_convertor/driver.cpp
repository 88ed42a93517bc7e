#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_names.h"
#include "api/model_net/opset_domain.h"
#include "base/convertor/opset_convertor/version_bridge.h"

namespace vexo::opset_convertor {

std::string node_name_of(const onnx::NodeProto& node) {
  if (!node.name().empty()) return node.name();
  return node.op_type() + "_" + (node.output_size() > 0 ? node.output(0) : std::string());
}

Tensor float_scalar(float v) { return Tensor(Tensor::Shape{}, std::vector<float>{v}); }

Tensor int64_vector(const std::vector<int64_t>& v) {
  return Tensor(Tensor::Shape{static_cast<int64_t>(v.size())}, v);
}

namespace {

using Converter = bool (*)(IRGraph&, onnx::NodeProto&, const std::string&, int64_t);

Converter converter_for(const std::string& op) {
  static const std::vector<std::pair<std::vector<std::string>, Converter>> table = {
      {{"BatchNormalization"}, _convert_bn},
      {{"Clip"}, _convert_clip},
      {{"Upsample", "Resize"}, _convert_resize},
      {{"Pad"}, _convert_pad},
      {{"Slice"}, _convert_slice},
      {{"Dropout"}, _convert_dropout},
      {{"TopK"}, _convert_topk},
      {{"ReduceSum", "ReduceMax", "ReduceMean", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2", "ReduceLogSum",
        "ReduceLogSumExp", "ReduceSumSquare"},
       _convert_reducesum},
      {{"Split"}, _convert_split},
      {{"Squeeze", "Unsqueeze"}, _convert_squeeze},
      {{"exSoftmax13", "exLogSoftmax13", "exHardSelfGate"}, _convert_remove_ex},
      {{"Scatter"}, _convert_scatter},
      {{"RoiAlign"}, _convert_roialign},
      // Loop and Scan bodies hold nodes of the model's opset as If branches do.
      {{"If", "Loop", "Scan"}, _convert_if},
  };
  for (const auto& [ops, fn] : table)
    for (const auto& o : ops)
      if (o == op) return fn;
  return nullptr;
}

}  // namespace

std::vector<onnx::OperatorSetIdProto> other_imports(const IRGraph& ir) {
  std::vector<onnx::OperatorSetIdProto> out;
  for (const auto& imp : ir.model.opset_import())
    if (!is_default_domain(imp.domain())) out.push_back(imp);
  return out;
}

namespace {

bool is_softmax_family(const std::string& op) { return op == "Softmax" || op == "Hardmax" || op == "LogSoftmax"; }

// Whether a node of the branches or bodies of `node` (at any depth) has a converter of its
// own. Without one the conversion gives the node back as it was: making each branch a graph
// of its own at every level on the way would cost the nesting depth times its nodes.
bool holds_convertible(const onnx::NodeProto& node) {
  for (const auto& attr : node.attribute()) {
    if (attr.type() != onnx::AttributeProto::GRAPH) continue;
    for (const auto& n : attr.g().node()) {
      if (is_softmax_family(n.op_type())) return true;
      const Converter fn = converter_for(n.op_type());
      if (fn && (fn != _convert_if || holds_convertible(n))) return true;
    }
  }
  return false;
}

}  // namespace

bool opset_convert(IRGraph& ir, int64_t opset) {
  std::vector<onnx::NodeProto> nods_add;
  bool ret = false;
  // The new nodes are inserted after the walk: their names must differ until then.
  RewriteNames names(ir);
  // The walk's names are checked against the graph's lists through their index, not a scan
  // per name; the scope ends before the model is replaced.
  std::optional<LoosePositions> loose(std::in_place, ir);
  // By position: a converter that replaces its node puts the new one at the same place.
  for (int i = 0; i < ir.node->size(); ++i) {
    onnx::NodeProto& node = *ir.node->Mutable(i);
    const std::string node_name = node_name_of(node);
    bool converted = false;
    if (is_softmax_family(node.op_type())) {
      auto [changed, nods] = _convert_softmax(ir, node, node_name, opset);
      converted = changed;
      for (auto& n : nods) nods_add.push_back(std::move(n));
    } else if (Converter fn = converter_for(node.op_type())) {
      if (fn != _convert_if || holds_convertible(node)) converted = fn(ir, node, node_name, opset);
    }
    if (converted) ret = true;
  }
  if (!nods_add.empty()) {
    std::vector<onnx::NodeProto*> ptrs;
    for (auto& n : nods_add) ptrs.push_back(&n);
    // The rebuild below orders the name index again: placing them loose spares a renumbering
    // of the list per node.
    replace_nodes_loose(ir, {}, ptrs);
  }
  loose.reset();
  // The default domain's entry is replaced by the new model's own; every other domain's
  // survives unchanged, wherever the source listed it.
  ir.model = ir.make_model(*ir.graph, opset, true, other_imports(ir));
  // The old graph is gone with the old model; the indexes stay stale until a rebuild.
  ir.graph = ir.model.mutable_graph();
  ir.node = ir.graph->mutable_node();
  ir.opset = opset;
  if (ret) ir.rebuild();
  return ret;
}

}  // namespace vexo::opset_convertor
