// Converters that change a type name, an attribute or a branch graph, or reject a form.
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/model_net/graph_names.h"
#include "api/model_net/graph_norm_util.h"
#include "api/model_net/ir_graph.h"
#include "base/convertor/opset_convertor/version_bridge.h"
#include "common/log.h"
#include "common/ordered_map.h"
#include "common/pytext.h"

namespace vexo::opset_convertor {

namespace {

// An optional output left out is written as an empty name: only the named ones are made.
bool names_an_output_after_the_first(const onnx::NodeProto& node) {
  for (int i = 1; i < node.output_size(); ++i)
    if (!node.output(i).empty()) return true;
  return false;
}

}  // namespace

bool _convert_bn(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  const bool across_14 = ir.opset < 14 && opset >= 14;
  if (across_14 && names_an_output_after_the_first(node))
    VEXOLog::e("Not support output mean/var/saved_mean/saved_var in 'BatchNormalization'(opset-9)!");
  // From opset 9 the parameters are always per channel, what spatial 1 meant; per
  // activation (spatial 0) has no form there. Refusals come before any change.
  AttrValue spatial;
  if (ir.opset < 9 && opset >= 9) spatial = ir.get_attr(node, "spatial", false);
  if (!spatial.is_none() && (spatial.kind() != AttrValue::Kind::INT || spatial.as_int() != 1))
    VEXOLog::e(pytext::format(
        "BatchNormalization {}: spatial {} (parameters per activation) has no form from opset 9 on!",
        {pytext::repr(node_name), spatial.kind() == AttrValue::Kind::INT ? pytext::repr(spatial.as_int())
                                                                         : AttrValue::kind_name(spatial.kind())}));
  bool changed = false;
  if (!spatial.is_none()) {
    ir.remove_attr(node, "spatial");
    changed = true;
  }
  // Statistics outputs left out as empty names: the newer operator takes one or three
  // outputs, so the five of the older form would make the model invalid.
  if (across_14 && node.output_size() > 1) {
    node.mutable_output()->DeleteSubrange(1, node.output_size() - 1);
    changed = true;
  }
  return changed;
}

bool _convert_dropout(IRGraph& ir, onnx::NodeProto& node, const std::string& node_name, int64_t opset) {
  if (!(ir.opset < 12 && opset >= 12)) return false;
  if (ir.opset == 9 && names_an_output_after_the_first(node)) VEXOLog::e("Not support 'Dropout' of opset-9!");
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

namespace {

// The declaration of `name` in the graph around a branch, for the branch converted as a
// model of its own; none when the outer graph records no type for it.
std::optional<onnx::ValueInfoProto> outer_declaration(const IRGraph& ir, const std::string& name) {
  const onnx::GraphProto& g = ir.model.graph();
  for (const auto* list : {&g.input(), &g.value_info(), &g.output()})
    for (const auto& vi : *list)
      if (vi.name() == name && vi.type().has_tensor_type() && vi.type().tensor_type().elem_type() != 0) return vi;
  for (const auto& t : g.initializer()) {
    if (t.name() != name) continue;
    onnx::ValueInfoProto vi;
    vi.set_name(name);
    auto* tt = vi.mutable_type()->mutable_tensor_type();
    tt->set_elem_type(t.data_type());
    for (int64_t d : t.dims()) tt->mutable_shape()->add_dim()->set_dim_value(d);
    return vi;
  }
  return std::nullopt;
}

// A branch converted as a model: the outer names it reads are declared as its inputs, so the
// model check accepts it and the converters see their shapes.
onnx::GraphProto branch_as_graph(const IRGraph& ir, const onnx::AttributeProto& attr) {
  onnx::GraphProto g = attr.g();
  onnx::NodeProto holder;
  *holder.add_attribute() = attr;
  for (const auto& name : norm::outer_reads(holder))
    if (auto vi = outer_declaration(ir, name)) *g.add_input() = std::move(*vi);
  return g;
}

// Back to a sub-graph: its inputs and outputs are its own again. The conversion declared the
// outer names it reads, and the clean-up of each rebuild lists the converters' constants as
// inputs and may drop an unused loop counter or an output passed straight through.
void restore_signature(onnx::GraphProto& g, const onnx::GraphProto& original) {
  std::unordered_set<std::string> own, consts;
  for (const auto& in : original.input()) own.insert(in.name());
  for (const auto& t : g.initializer()) consts.insert(t.name());
  std::unordered_set<std::string> declared;
  for (const auto& in : g.input())
    if (!own.count(in.name()) && !consts.count(in.name())) declared.insert(in.name());
  *g.mutable_input() = original.input();
  *g.mutable_output() = original.output();
  auto* infos = g.mutable_value_info();
  for (int i = infos->size() - 1; i >= 0; --i)
    if (declared.count(infos->Get(i).name())) infos->DeleteSubrange(i, 1);
}

}  // namespace

bool _convert_if(IRGraph& ir, onnx::NodeProto& node, const std::string&, int64_t opset) {
  // Every branch is converted before any attribute is replaced, so a failing branch
  // leaves the node as it was.
  ordered_map<std::string, onnx::GraphProto> graph_updated;
  for (const auto& attr : node.attribute()) {
    if (attr.type() != onnx::AttributeProto::GRAPH) continue;
    IRGraph branch(ir.make_model(branch_as_graph(ir, attr), ir.opset, true, other_imports(ir)));
    // The branch sees the names around it: what its converters add must not hide them.
    RewriteNames names(branch, ir);
    if (!opset_convert(branch, opset)) continue;
    onnx::GraphProto converted = *branch.graph;
    restore_signature(converted, attr.g());
    graph_updated[attr.name()] = std::move(converted);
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
