#include "api/model_net/binding.h"

#include <nanobind/stl/string.h>

#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/tensor_bridge.h"

namespace vexo::model_net_py {

nb::object node_to_py(const onnx::NodeProto* node) {
  if (!node) return nb::none();
  return py::to_py_message(*node, "NodeProto");
}

nb::list nodes_to_py(const std::vector<onnx::NodeProto*>& nodes) {
  nb::list out;
  for (const auto* n : nodes) out.append(node_to_py(n));
  return out;
}

nb::list names_to_py(const std::vector<std::string>& names) {
  nb::list out;
  for (const auto& s : names) out.append(nb::str(s.data(), s.size()));
  return out;
}

std::vector<std::string> names_from_py(nb::handle seq) {
  std::vector<std::string> out;
  for (nb::handle item : seq) {
    // A name that is no str (a nested list, a number) is named, not a bare cast failure.
    if (!PyUnicode_Check(item.ptr()))
      throw vexo::TypeError("expected a list of names (str), but item " + std::to_string(out.size()) + " is " +
                            py::text(item.type().attr("__name__")));
    out.push_back(nb::cast<std::string>(item));
  }
  return out;
}

std::vector<std::string> name_list_from_py(nb::handle seq, const std::string& what) {
  if (PyUnicode_Check(seq.ptr()) || PyBytes_Check(seq.ptr()))
    throw vexo::TypeError(what + " must be a list of names, not the " + py::text(seq.type().attr("__name__")) + " " +
                          py::text(nb::repr(seq)));
  return names_from_py(seq);
}

nb::list shape_to_py(const Shape& shape) {
  nb::list out;
  for (const auto& d : shape) {
    if (auto v = std::get_if<int64_t>(&d))
      out.append(*v);
    else
      out.append(std::get<std::string>(d));
  }
  return out;
}

nb::object shape_to_py(const std::optional<Shape>& shape) {
  if (!shape) return nb::none();
  return shape_to_py(*shape);
}

Shape shape_from_py(nb::handle seq) {
  Shape out;
  for (nb::handle item : seq) {
    if (nb::isinstance<nb::str>(item)) {
      out.emplace_back(nb::cast<std::string>(item));
      continue;
    }
    out.emplace_back(py::to_int64(item));
  }
  return out;
}

IntShape int_shape_from_py(nb::handle seq) { return int_shape(shape_from_py(seq), "shape"); }

nb::object dtype_to_py(std::optional<DType> dtype) {
  if (!dtype) return nb::none();
  nb::object np = nb::module_::import_("numpy");
  if (*dtype == DType::STRING) return np.attr("dtype")(np.attr("object_"));
  return np.attr("dtype")(dtype_name(*dtype));
}

std::optional<DType> dtype_from_py(nb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  nb::object np = nb::module_::import_("numpy");
  nb::object dt = np.attr("dtype")(obj);
  std::string name = nb::cast<std::string>(dt.attr("name"));
  return static_cast<DType>(to_tensor_type(name));
}

nb::object tensor_to_py(const Tensor& t, bool readonly) { return py::to_numpy(t, readonly); }

nb::object tensor_to_py(const std::optional<Tensor>& t, bool readonly) {
  if (!t) return nb::none();
  return py::to_numpy(*t, readonly);
}

Tensor tensor_from_py(nb::handle obj) { return py::from_numpy(obj); }

NodeArg::NodeArg(IRGraph& ir, nb::handle obj) : ir_(ir), obj_(obj) {
  auto graph_node = [&](const std::string& name) -> onnx::NodeProto* {
    const int64_t at = ir.index(name);
    auto* list = ir.model.mutable_graph()->mutable_node();
    if (at < 0 || at >= list->size()) return nullptr;
    onnx::NodeProto* n = list->Mutable(static_cast<int>(at));
    return n->name() == name ? n : nullptr;
  };
  if (nb::isinstance<nb::str>(obj)) {
    std::string name = nb::cast<std::string>(obj);
    node_ = graph_node(name);
    if (!node_) throw KeyError("'" + name + "' is not a node of the graph");
    return;
  }
  py::parse_message(obj, own_, "a node");
  node_ = graph_node(own_.name());
  if (!node_) node_ = &own_;
}

NodeArg::~NodeArg() {
  if (in_graph() || !ir_.nodes_chg) return;
  auto it = ir_.nodes_chg->find(own_.name());
  if (it == ir_.nodes_chg->end() || it->second.node != &own_) return;
  ir_.removed_nodes.push_back(std::make_unique<onnx::NodeProto>(own_));
  it.value().node = ir_.removed_nodes.back().get();
}

namespace {

// A name or a node's bytes cannot show an edit: only a message is written into.
void write_into(nb::handle obj, const onnx::NodeProto& node) {
  if (nb::isinstance<nb::str>(obj) || PyBytes_Check(obj.ptr())) return;
  py::assign_py_message(obj, node);
}

}  // namespace

void NodeArg::write_back() { write_into(obj_, *node_); }

NodeArgs::NodeArgs(IRGraph& ir, nb::handle seq) {
  for (nb::handle item : seq) {
    NodeArg arg(ir, item);
    if (arg.in_graph()) {
      ptrs_.push_back(arg.ptr());
    } else {
      own_.push_back(std::make_unique<onnx::NodeProto>(arg.get()));
      ptrs_.push_back(own_.back().get());
    }
    objs_.push_back(nb::borrow(item));
  }
}

void NodeArgs::write_back() {
  for (size_t i = 0; i < objs_.size(); ++i) write_into(objs_[i], *ptrs_[i]);
}

}  // namespace vexo::model_net_py
