// Converters that change a type name, an attribute or a branch graph, or reject a form.
#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "base/convertor/opset_convertor/version_bridge.h"
#include "common/log.h"
#include "common/ordered_map.h"

namespace vexo::opset_convertor {

bool _convert_bn(IRGraph& ir, onnx::NodeProto& node, const std::string&, int64_t opset) {
  if (ir.opset < 14 && opset >= 14 && node.output_size() > 1)
    VEXOLog::e("Not support output mean/var/saved_mean/saved_var in 'BatchNormalization'(opset-9)!");
  return false;
}

bool _convert_dropout(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  if (!(ir.opset < 12 && opset >= 12)) return false;
  if (ir.opset == 9 && node.output_size() > 1) VEXOLog::e("Not support 'Dropout' of opset-9!");
  for (const auto& attr : node.attribute()) {
    if (attr.name() != "ratio") continue;
    const std::string name = node_name_join(ir, node_name, "_" + attr.name());
    ir.set_const(name, float_scalar(attr.f()));
    node.add_input(name);
  }
  ir.remove_attr(node, "ratio");
  return true;
}

bool _convert_remove_ex(IRGraph&, onnx::NodeProto& node, const std::string&, int64_t opset) {
  if (USE_EX_SOFTMAX13) return false;
  bool changed = false;
  if (node.op_type() == "exSoftmax13" && opset >= 13) {
    node.set_op_type("Softmax");
    changed = true;
  }
  if (node.op_type() == "exLogSoftmax13" && opset >= 13) {
    node.set_op_type("LogSoftmax");
    changed = true;
  }
  if (node.op_type() == "exHardSelfGate" && opset >= 14) {
    node.set_op_type("HardSwish");
    changed = true;
  }
  return changed;
}

bool _convert_scatter(IRGraph& ir, onnx::NodeProto& node, const std::string&, int64_t opset) {
  if (!(ir.opset < 11 && opset >= 11)) return false;
  node.set_op_type("ScatterElements");
  return true;
}

bool _convert_roialign(IRGraph& ir, onnx::NodeProto& node, const std::string&, int64_t opset) {
  if (!(ir.opset < 16 && opset >= 16)) return false;
  ir.set_attr(node, "coordinate_transformation_mode", AttrValue("output_half_pixel"));
  return true;
}

bool _convert_if(IRGraph& ir, onnx::NodeProto& node, const std::string&, int64_t opset) {
  // Every branch is converted before any attribute is replaced, so a failing branch
  // leaves the node as it was.
  ordered_map<std::string, onnx::GraphProto> graph_updated;
  for (const auto& attr : node.attribute()) {
    if (attr.type() != onnx::AttributeProto::GRAPH) continue;
    IRGraph branch(ir.make_model(attr.g(), ir.opset));
    if (opset_convert(branch, opset)) graph_updated[attr.name()] = *branch.graph;
  }
  bool changed = false;
  for (const auto& [name, graph] : graph_updated) {
    auto* attrs = node.mutable_attribute();
    for (int i = 0; i < attrs->size(); ++i) {
      if (attrs->Get(i).name() != name) continue;
      attrs->DeleteSubrange(i, 1);
      *node.add_attribute() = AttrValue(graph).make_attribute(name);
      changed = true;
      break;
    }
  }
  return changed;
}

}  // namespace vexo::opset_convertor
