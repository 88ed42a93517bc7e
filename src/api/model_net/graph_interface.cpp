/*
 * Records the name, element type and rank of the graph's inputs and outputs, and later compares
 * such a record with a fresh one. Ports are matched by name, so their order does not matter. The
 * comparison walks the earlier record: a port that is only in the new one is not looked at. The
 * first difference found ends the check through refuse, which does not return.
 */
#include "api/model_net/graph_interface.h"

#include <unordered_set>

#include "api/model_net/ir_graph.h"
#include "common/log.h"
#include "common/tensor/tensor.h"

namespace vexo {

namespace {

GraphPort port_of(const onnx::ValueInfoProto& v) {
  GraphPort p;
  p.name = v.name();
  if (v.type().has_tensor_type()) {
    const auto& tt = v.type().tensor_type();
    p.elem_type = tt.elem_type();
    // A shape with no dimensions gives rank 0, a scalar; a missing shape leaves the rank empty,
    // and the two must stay apart.
    if (tt.has_shape()) p.rank = tt.shape().dim_size();
  }
  return p;
}

// The result points into `ports`, so it holds only while that vector lives unchanged. Of two ports
// with one name the first is found.
const GraphPort* find(const std::vector<GraphPort>& ports, const std::string& name) {
  for (const GraphPort& p : ports)
    if (p.name == name) return &p;
  return nullptr;
}

std::string type_text(int32_t t) { return dtype_name(static_cast<DType>(t)); }

bool int8_kind(int32_t t) { return t == onnx::TensorProto::INT8 || t == onnx::TensorProto::UINT8; }

[[noreturn]] void refuse(std::string_view pass, const std::string& what) { VEXOLog::e(std::string(pass) + " " + what); }

}  // namespace

GraphInterface graph_interface(const IRGraph& ir) {
  const onnx::GraphProto& g = ir.model.graph();
  // An input that gains an initializer of its name drops out of this list, so the check then
  // reports it as dropped.
  std::unordered_set<std::string> consts;
  for (const onnx::TensorProto& t : g.initializer()) consts.insert(t.name());
  GraphInterface io;
  for (const onnx::ValueInfoProto& v : g.input())
    if (!consts.count(v.name())) io.inputs.push_back(port_of(v));
  for (const onnx::ValueInfoProto& v : g.output()) io.outputs.push_back(port_of(v));
  return io;
}

void check_graph_interface(const IRGraph& ir, const GraphInterface& before, std::string_view pass,
                           const InterfaceLeave& leave) {
  const onnx::GraphProto& g = ir.model.graph();
  const GraphInterface now = graph_interface(ir);
  // Graph inputs count as written, so an output that passes an input straight through is accepted;
  // one held by an initializer is accepted through `consts`.
  std::unordered_set<std::string> written, consts;
  for (const onnx::TensorProto& t : g.initializer()) consts.insert(t.name());
  for (const GraphPort& p : now.inputs) written.insert(p.name);
  for (const onnx::NodeProto& n : g.node())
    for (const std::string& o : n.output()) written.insert(o);

  auto same_kind = [&](const GraphPort& was, const GraphPort& is, bool input) {
    const std::string subject = std::string(" of the graph ") + (input ? "input '" : "output '") + is.name + "'";
    const std::string why = std::string(": callers ") + (input ? "feed" : "read") + " it as the model declares it";
    // The int8 leave works one way: INT8 to FLOAT passes, FLOAT to INT8 is refused.
    if (was.elem_type != is.elem_type && was.elem_type != 0 && is.elem_type != 0 &&
        !(leave.int8_as_float && int8_kind(was.elem_type) && is.elem_type == onnx::TensorProto::FLOAT))
      refuse(pass, "changed the element type" + subject + " from " + type_text(was.elem_type) + " to " +
             type_text(is.elem_type) + why);
    // Only the number of dimensions counts: 1x3x224x224 may become 1x3x640x640, but 3x224x224 is
    // refused as rank 4 to 3.
    if (!leave.ranks && was.rank && is.rank && *was.rank != *is.rank)
      refuse(pass, "changed the rank" + subject + " from " + std::to_string(*was.rank) + " to " +
             std::to_string(*is.rank) + why);
  };

  if (!leave.inputs)
    for (const GraphPort& was : before.inputs) {
      const GraphPort* is = find(now.inputs, was.name);
      if (!is) refuse(pass, "dropped the graph input '" + was.name + "'");
      same_kind(was, *is, true);
    }
  for (const GraphPort& was : before.outputs) {
    const GraphPort* is = find(now.outputs, was.name);
    if (!is) refuse(pass, "dropped the graph output '" + was.name + "'");
    if (!written.count(was.name) && !consts.count(was.name))
      refuse(pass, "left the graph output '" + was.name + "' without a node that writes it");
    same_kind(was, *is, false);
  }
}

}  // namespace vexo
