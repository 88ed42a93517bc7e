// Node attributes: reading with the ONNX defaults of the node's op type and the graph's
// opset, writing, removing and comparing.
#include <algorithm>
#include <set>

#include "api/model_net/attr_defaults.h"
#include "api/model_net/ir_graph.h"
#include "api/model_net/read_record.h"
#include "common/error.h"
#include "common/pytext.h"

namespace vexo {

using onnx::NodeProto;

namespace {

const std::string& input_name(const NodeProto& node, int i) {
  if (i >= node.input_size())
    throw IndexError(pytext::format("The node {} ({}) has no input {}, which its default attribute is fitted to",
                                    {pytext::repr(node.name()), node.op_type(), std::to_string(i)}));
  return node.input(i);
}

int find_attr(const NodeProto& node, const std::string& name) {
  for (int i = 0; i < node.attribute_size(); ++i)
    if (node.attribute(i).name() == name) return i;
  return -1;
}

}  // namespace

bool is_shape_fitted_attr(const std::string& name) {
  return name == "dilations" || name == "pads" || name == "strides" || name == "output_padding" ||
         name == "kernel_shape" || name == "perm";
}

// The opset the table's first version-keyed sets were written for.
constexpr int64_t kEarliestDefaults = 11;

std::optional<DefaultSource> find_def_attr(const std::string& op_type, const std::string& name, int64_t opset) {
  const auto& table = def_attr();
  auto entry = table.find(op_type);
  if (entry == table.end())
    throw KeyError(pytext::format("The op type {} has no entry in the default attribute table, so {} has no default",
                                  {pytext::repr(op_type), pytext::repr(name)}));
  const DefAttrEntry& e = entry->second;
  if (e.flat) {
    auto it = e.flat->find(name);
    if (it == e.flat->end()) return std::nullopt;
    return DefaultSource{&it->second, std::nullopt};
  }
  // A newer set that lacks the name falls through to an older one.
  for (auto v = e.versions->rbegin(); v != e.versions->rend(); ++v) {
    if (v->first > opset) continue;
    auto it = v->second.find(name);
    if (it != v->second.end()) return DefaultSource{&it->second, v->first};
  }
  // A first set from opset 11 or before holds defaults the operator has had from its first
  // version (the softmax family's axis 1, the reductions' keepdims 1, a pool's floor): an
  // older model's node leaving one out means them too. A first set from a later opset is an
  // attribute added there, which older nodes do not have.
  const auto& first = e.versions->front();
  if (first.first <= kEarliestDefaults && opset < first.first) {
    auto it = first.second.find(name);
    if (it != first.second.end()) return DefaultSource{&it->second, first.first};
  }
  return std::nullopt;
}

AttrValue IRGraph::get_attr(const NodeProto& node, const std::string& name, bool ret_def_attr) const {
  note_asked_node(*this, &node);
  if (int i = find_attr(node, name); i >= 0) return AttrValue::from_attribute(node.attribute(i));
  if (!ret_def_attr) return {};
  auto src = find_def_attr(node.op_type(), name, opset);
  if (!src) return {};
  const AttrValue& def = *src->value;
  if (!is_shape_fitted_attr(name)) return def;

  if (name == "kernel_shape") {
    auto w_shape = get_shape(input_name(node, 1));
    if (!w_shape || w_shape->empty()) return def;
    // Only the spatial sizes count: a weight computed at run time may leave its channel
    // counts symbolic. A symbolic spatial size is a kernel the graph does not know.
    const Shape spatial(w_shape->begin() + std::min<size_t>(2, w_shape->size()), w_shape->end());
    if (!is_int_shape(spatial)) return def;
    return int_shape(spatial, "the weight's spatial shape");
  }
  auto shape = get_shape(input_name(node, 0));
  if (name == "perm") {
    if (!shape)
      throw TypeError(pytext::format("The input {} of {} has no shape to reverse for the default perm",
                                     {pytext::repr(node.input(0)), pytext::repr(node.name())}));
    IntShape perm;
    for (int64_t r = static_cast<int64_t>(shape->size()) - 1; r >= 0; --r) perm.push_back(r);
    return perm;
  }
  if (!shape || shape->empty()) return def;
  // The table holds one spatial axis' worth; the input's rank tells how many axes there are.
  const IntShape& unit = def.as_ints();
  IntShape out;
  for (int64_t k = 0; k < static_cast<int64_t>(shape->size()) - 2; ++k) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

void IRGraph::set_attr(NodeProto& node, const std::string& name, const AttrValue& val) {
  record_change(node);
  report_touched_node(*this, node);
  // The new attribute is made before the old one goes, so a value that makes none leaves
  // the node as it was (and a value read from the old attribute is still alive).
  std::optional<onnx::AttributeProto> made;
  if (!val.is_empty_list()) made = val.make_attribute(name);
  if (int i = find_attr(node, name); i >= 0) node.mutable_attribute()->DeleteSubrange(i, 1);
  if (made) *node.add_attribute() = std::move(*made);
}

void IRGraph::remove_attr(NodeProto& node, const std::string& name) {
  report_touched_node(*this, node);
  if (int i = find_attr(node, name); i >= 0) node.mutable_attribute()->DeleteSubrange(i, 1);
}

bool IRGraph::same_attr(const NodeProto& node_0, const NodeProto& node_1) const {
  if (node_0.op_type() != node_1.op_type()) return false;
  std::set<std::string> names;
  for (const auto& a : node_0.attribute()) names.insert(a.name());
  for (const auto& a : node_1.attribute()) names.insert(a.name());
  for (const auto& n : names)
    if (!(get_attr(node_0, n) == get_attr(node_1, n))) return false;
  return true;
}

}  // namespace vexo
