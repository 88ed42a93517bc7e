// vexo.api.node_kit: the node helpers and clean-up passes. Nodes come in as onnx messages
// (one the graph indexes by name stands for the graph's node) and go out as copies; a
// quantisation table comes in as a dict and the pass's edits are written back into it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "api/model_net/binding.h"
#include "api/node_kit/bind_meta.h"
#include "api/node_kit/node_kit.h"
#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::IRGraph;
using vexo::model_net_py::NodeArg;
using vexo::model_net_py::NodeArgs;
using vexo::model_net_py::names_from_py;
using vexo::model_net_py::names_to_py;

// Exposes the node helpers and clean-up passes to Python as the module node_kit. The converters at
// the top turn Python arguments into C++ values and reject plain text where a list is meant. The
// bindings below resolve node arguments against the graph, call the C++ function and convert its
// result, while functions that edit a node also write it back. Passes go through run_pass, which
// carries the quantisation table both ways. Module set-up first prepares the bridge and loads the
// sibling modules, then registers the functions, part of them through the bind_ functions of other
// sources.
void bind_annotation(nb::module_& m);  // bind_annotation.cpp
void bind_yuv(nb::module_& m);         // bind_yuv.cpp
void bind_qdq(nb::module_& m);         // bind_qdq.cpp

namespace {

// Items are converted one by one, so an empty sequence gives an empty vector. None is not accepted
// here; opt_ints_from_py handles it.
std::vector<int64_t> ints_from_py(nb::handle seq) {
  std::vector<int64_t> out;
  for (nb::handle item : seq) out.push_back(vexo::py::to_int64(item));
  return out;
}

// Keeps None and an empty list apart: None becomes nullopt, [] becomes a vector with no values,
// and the callee can treat the two differently.
std::optional<std::vector<int64_t>> opt_ints_from_py(nb::handle seq) {
  if (seq.is_none()) return std::nullopt;
  return ints_from_py(seq);
}

// None means "not given" and stays distinct from 0.
std::optional<int64_t> opt_int_from_py(nb::handle v) {
  if (v.is_none()) return std::nullopt;
  return vexo::py::to_int64(v);
}

// A list argument of names: one str (or bytes) would be read character by character, each
// character a name, and quietly match nothing.
void refuse_text(nb::handle seq, const char* fn, const char* arg, const char* what) {
  // Without this check "Conv" would be taken as the four names "C", "o", "n" and "v". The message
  // carries the function, argument, type and value, so the caller can find the wrong call.
  if (PyUnicode_Check(seq.ptr()) || PyBytes_Check(seq.ptr()))
    throw vexo::TypeError(std::string(fn) + "(" + arg + ") must be a list of " + what + ", not the " +
                          vexo::py::text(seq.type().attr("__name__")) + " " + vexo::py::text(nb::repr(seq)));
}

// The check has to precede the conversion, since afterwards a string can no longer be told from a
// list of one-letter names.
std::vector<std::string> list_arg(nb::handle seq, const char* fn, const char* arg, const char* what) {
  refuse_text(seq, fn, arg, what);
  return names_from_py(seq);
}

// A pattern entry is an operator type or a list of them; the pattern itself is a list.
vexo::OpPatterns patterns_from_py(nb::handle seq, const char* fn, const char* arg) {
  // Only the outer argument is refused as text; inside it a string is a valid entry. ["Conv",
  // ["Relu", "Clip"]] becomes two entries: exactly Conv, then either Relu or Clip.
  refuse_text(seq, fn, arg, "pattern entries");
  vexo::OpPatterns out;
  for (nb::handle entry : seq) {
    if (nb::isinstance<nb::str>(entry))
      out.push_back(vexo::OpPattern::op(nb::cast<std::string>(entry)));
    else
      out.push_back(vexo::OpPattern::any_of(names_from_py(entry)));
  }
  return out;
}

nb::list ints_to_py(const std::vector<int64_t>& v) {
  nb::list out;
  for (int64_t x : v) out.append(x);
  return out;
}

// Runs a pass on the table converted from the caller's dict and writes the entries it changed
// back into that dict, also when the pass fails half-way: its edits so far stay, as the
// graph's do.
template <void (*Pass)(IRGraph&, vexo::QuantTab&)>
void run_pass(IRGraph& ir, nb::handle quant_tab) {
  // The pass is a template argument, so each instance is a plain function with the same two
  // parameters and can be registered directly. A new pass needs the signature void(IRGraph&,
  // QuantTab&) to fit.
  vexo::py::edit_caller_tab(quant_tab, [&](vexo::QuantTab& tab) { Pass(ir, tab); });
}

}  // namespace

NB_MODULE(node_kit, m) {
  // The bridge is set up before the module's other work, as the code below relies on its helpers.
  vexo::py::init_bridge();
  nb::module_ vexo_log = vexo::py::require_module("vexo.api.vexo_log");
  nb::module_ ground_kit = vexo::py::require_module("vexo.api.ground_kit");
  // Loaded for its effect alone; the returned module is not kept.
  vexo::py::require_module("vexo.api.model_net");
  // These modules become attributes of this one under their own names, except numpy, which appears
  // as "np".
  for (const char* name : {"os", "copy", "numpy", "onnx"})
    m.attr(std::string(name) == "numpy" ? "np" : name) = nb::module_::import_(name);
  // The same Python objects as in ground_kit, reachable here under the same names.
  for (const char* name : {"inf_shape", "to_np_type", "to_tensor_type"}) m.attr(name) = ground_kit.attr(name);
  m.attr("vexoLog") = vexo_log.attr("VEXOLog");
  m.attr("max_onnx_weight") = vexo::max_onnx_weight;

  // The table may be left out or None in these four passes; the graph is edited in place either
  // way.
  m.def("_remove_dataconvert", &run_pass<vexo::_remove_dataconvert>, "ir"_a, "quant_tab"_a.none() = nb::none());
  m.def("_remove_reshape", &run_pass<vexo::_remove_reshape>, "ir"_a, "quant_tab"_a.none() = nb::none());
  m.def("_remove_invalid_node", &run_pass<vexo::_remove_invalid_node>, "ir"_a, "quant_tab"_a.none() = nb::none());
  m.def("_clip_to_relu", &run_pass<vexo::_clip_to_relu>, "ir"_a, "quant_tab"_a.none() = nb::none());
  bind_annotation(m);
  bind_yuv(m);
  bind_qdq(m);

  // Returns a pair of the node found and a list of names. allow_output is compared by Python
  // equality with False, so 0 also turns on the graph-output check, while None or an empty list
  // leaves outputs allowed.
  m.def(
      "get_connected_node",
      [](IRGraph& ir, nb::handle node, nb::handle op_types, std::optional<std::string> skip_mode,
         nb::handle exclude_ops, nb::handle skip_ops, nb::handle allow_output) {
        NodeArg arg(ir, node);
        // Only the value false asks for the graph-output check.
        const bool allow = allow_output.is_none() || !allow_output.equal(nb::bool_(false));
        const char* fn = "get_connected_node";
        auto [found, names] = vexo::get_connected_node(ir, arg.get(), list_arg(op_types, fn, "op_types", "operator types"),
                                                       skip_mode, list_arg(exclude_ops, fn, "exclude_ops", "operator types"),
                                                       list_arg(skip_ops, fn, "skip_ops", "operator types"), allow);
        return nb::make_tuple(vexo::model_net_py::node_to_py(found), names_to_py(names));
      },
      "ir"_a, "node"_a, "op_types"_a, "skip_mode"_a.none() = "no_change", "exclude_ops"_a = nb::list(),
      "skip_ops"_a = nb::list(), "allow_output"_a.none() = true);

  m.def(
      "get_reduce_axes",
      [](IRGraph& ir, nb::handle node) {
        // Only reads the node, so there is no write_back as in the setter below.
        NodeArg arg(ir, node);
        return ints_to_py(vexo::get_reduce_axes(ir, arg.get()));
      },
      "ir"_a, "node"_a);
  m.def(
      "set_reduce_axes",
      [](IRGraph& ir, nb::handle node, nb::handle axes) {
        // The edit is made on the node that `arg` stands for, and write_back must follow it to
        // bring the change to the caller's message. If the setter throws, write_back is not
        // reached.
        NodeArg arg(ir, node);
        vexo::set_reduce_axes(ir, arg.get(), ints_from_py(axes));
        arg.write_back();
      },
      "ir"_a, "node"_a, "axes"_a);
  // axes and keepdims have no default but accept None, so a caller must say openly that one is not
  // given. axes=None reaches the C++ function as nullopt, axes=[] as an empty list.
  m.def(
      "make_node_reduce",
      [](IRGraph& ir, const std::string& op_type, nb::handle inputs, nb::handle outputs, nb::handle axes,
         nb::handle keepdims, const std::string& name) {
        auto node = vexo::make_node_reduce(ir, op_type, list_arg(inputs, "make_node_reduce", "inputs", "tensor names"),
                                           list_arg(outputs, "make_node_reduce", "outputs", "tensor names"),
                                           opt_ints_from_py(axes), opt_int_from_py(keepdims), name);
        // `node` is a local that ends with this call, so Python must receive a copy and never a
        // reference to it.
        return vexo::model_net_py::node_to_py(&node);
      },
      "ir"_a, "op_type"_a, "inputs"_a, "outputs"_a, "axes"_a.none(), "keepdims"_a.none(), "name"_a);

  m.def(
      "get_split_split",
      [](IRGraph& ir, nb::handle node, bool ret_equal) {
        NodeArg arg(ir, node);
        return ints_to_py(vexo::get_split_split(ir, arg.get(), ret_equal));
      },
      "ir"_a, "node"_a, "ret_equal"_a = false);
  m.def(
      "set_split_split",
      [](IRGraph& ir, nb::handle node, nb::handle split) {
        // Follows the order of set_reduce_axes: resolve the node, edit it, then write it back.
        NodeArg arg(ir, node);
        vexo::set_split_split(ir, arg.get(), ints_from_py(split));
        arg.write_back();
      },
      "ir"_a, "node"_a, "split"_a);
  m.def(
      "make_node_split",
      [](IRGraph& ir, nb::handle inputs, nb::handle outputs, nb::handle axis, nb::handle splits,
         const std::string& name) {
        // A None axis or splits is passed on as nullopt, so the choice for a missing value lies
        // with make_node_split.
        auto node = vexo::make_node_split(ir, list_arg(inputs, "make_node_split", "inputs", "tensor names"),
                                          list_arg(outputs, "make_node_split", "outputs", "tensor names"), opt_int_from_py(axis),
                                          opt_ints_from_py(splits), name);
        return vexo::model_net_py::node_to_py(&node);
      },
      "ir"_a, "inputs"_a, "outputs"_a, "axis"_a.none(), "splits"_a.none(), "name"_a);

  m.def(
      "node_name_join",
      [](const IRGraph& ir, const std::string& name, const std::string& post) {
        return vexo::node_name_join(ir, name, post);
      },
      "ir"_a, "name"_a, "post"_a);
  m.def(
      "match_sub_graph",
      [](nb::handle nodes, nb::handle sub_graph_nodes) {
        // Only the operator types are read.
        std::vector<vexo::onnx::NodeProto> own;
        // Bare nodes with nothing but a type are built here, so the items need only an op_type
        // attribute holding a string; no graph is involved.
        for (nb::handle n : nodes) own.emplace_back().set_op_type(nb::cast<std::string>(n.attr("op_type")));
        std::vector<const vexo::onnx::NodeProto*> view;
        // The pointers are taken in a second loop, once `own` is complete: growing the vector may
        // move its elements and would leave earlier pointers dangling.
        for (const auto& n : own) view.push_back(&n);
        return vexo::match_sub_graph(view, patterns_from_py(sub_graph_nodes, "match_sub_graph", "sub_graph_nodes"));
      },
      "nodes"_a, "sub_graph_nodes"_a);
  m.def(
      "get_continuous_nodes",
      [](IRGraph& ir, nb::handle node, int64_t n) {
        NodeArg arg(ir, node);
        return vexo::model_net_py::nodes_to_py(vexo::get_continuous_nodes(ir, arg.ptr(), n));
      },
      "ir"_a, "node"_a, "n"_a);
  m.def(
      "get_subgraph_nodes",
      [](IRGraph& ir, nb::handle nodes, nb::handle op_types) -> nb::object {
        // `list` has to live until the result is converted, as the nodes found may be ones it
        // holds.
        NodeArgs list(ir, nodes);
        auto found = vexo::get_subgraph_nodes(ir, list.ptrs(), patterns_from_py(op_types, "get_subgraph_nodes", "op_types"));
        // No match is returned as None and not as an empty list, so callers can test for it
        // directly.
        if (!found) return nb::none();
        return vexo::model_net_py::nodes_to_py(*found);
      },
      "ir"_a, "nodes"_a, "op_types"_a);
  m.def("onnx_op_list", [](nb::handle) { return names_to_py(vexo::onnx_op_list()); }, "opset"_a.none() = 19);
  // The same list that add_fw_inf_to_ir compares with the graph's operator types when it extends
  // user_kind.
  m.def("vexoc_no_lower_ops_list", [] { return names_to_py(vexo::vexoc_no_lower_ops_list()); });

  vexo::node_kit_py::bind_meta(m);
}
