// What the binding files of vexo.api.model_net share: conversions between the graph's
// values and Python objects, and how a node argument from Python finds its node.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"

namespace vexo::model_net_py {

namespace nb = nanobind;

// Python sees messages as onnx package objects made from copies: a node, tensor or graph
// handed out is a snapshot, never a live view into the graph.
nb::object node_to_py(const onnx::NodeProto* node);  // None for null
nb::list nodes_to_py(const std::vector<onnx::NodeProto*>& nodes);

// Lists of names (tensor, node or op type names) as Python lists of str.
nb::list names_to_py(const std::vector<std::string>& names);
std::vector<std::string> names_from_py(nb::handle seq);
// The same for an argument that must be a list: one str (or bytes) would be read character
// by character, each character a name, so it is refused naming `what` ("set_swap_up(names)").
std::vector<std::string> name_list_from_py(nb::handle seq, const std::string& what);

// Shapes: lists of ints and symbolic names (str).
nb::list shape_to_py(const Shape& shape);
nb::object shape_to_py(const std::optional<Shape>& shape);  // None for nullopt
Shape shape_from_py(nb::handle seq);                       // ints by __index__, str kept
IntShape int_shape_from_py(nb::handle seq);

// Array dtypes: numpy dtype objects (None for nullopt). From Python, anything numpy.dtype
// takes; vexo::KeyError when the onnx table has no element type for it.
nb::object dtype_to_py(std::optional<DType> dtype);
std::optional<DType> dtype_from_py(nb::handle obj);  // None gives nullopt

// Arrays: numpy arrays over the tensor's memory.
nb::object tensor_to_py(const Tensor& t, bool readonly = false);
nb::object tensor_to_py(const std::optional<Tensor>& t, bool readonly = false);  // None for nullopt
// numpy.asarray of the object, without copying where the memory allows.
Tensor tensor_from_py(nb::handle obj);

// Attribute values: int, float, str (STRING decoded), lists (STRINGS as bytes), onnx
// messages, numpy arrays, None.
nb::object attr_to_py(const AttrValue& v);
// The kind onnx.helper.make_attribute would infer for the value.
AttrValue attr_from_py(nb::handle obj);

// A node argument: text names a node of the graph; a message whose name the graph indexes
// stands for the graph's node; any other message is worked on as a private copy. After an
// edit, write_back() puts the node's new state into the Python message, so the caller's
// object shows the change as it would for a live node.
class NodeArg {
 public:
  NodeArg(IRGraph& ir, nb::handle obj);
  // A change record made for the private copy would outlive it: it is given a copy the
  // graph keeps instead.
  ~NodeArg();
  NodeArg(const NodeArg&) = delete;
  NodeArg& operator=(const NodeArg&) = delete;
  onnx::NodeProto& get() { return *node_; }
  onnx::NodeProto* ptr() { return node_; }
  bool in_graph() const { return node_ != &own_; }
  void write_back();

 private:
  IRGraph& ir_;
  nb::handle obj_;
  onnx::NodeProto own_;
  onnx::NodeProto* node_ = nullptr;
};

// A list of node arguments, resolved as NodeArg does; private copies live in the list.
class NodeArgs {
 public:
  NodeArgs(IRGraph& ir, nb::handle seq);
  std::vector<onnx::NodeProto*>& ptrs() { return ptrs_; }
  // Each node's present state into the caller's message it was resolved from, as
  // NodeArg::write_back does for one.
  void write_back();

 private:
  std::vector<std::unique_ptr<onnx::NodeProto>> own_;
  std::vector<onnx::NodeProto*> ptrs_;
  std::vector<nb::object> objs_;  // the caller's items, one per entry of ptrs_
};

// The Python IRGraph class, for the binding files that add methods to it.
using GraphClass = nb::class_<IRGraph>;

void bind_core(nb::module_& m, GraphClass& cls);
void bind_access(nb::module_& m, GraphClass& cls);
void bind_edit(nb::module_& m, GraphClass& cls);
void bind_norm(nb::module_& m, GraphClass& cls);
void bind_handoff(nb::module_& m, GraphClass& cls);

}  // namespace vexo::model_net_py
