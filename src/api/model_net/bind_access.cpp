// The Python face of tensor and attribute access, the operator lists and the default
// attribute tables. Arrays of initializer_dat come out as read-only views of the graph's
// storage; every other array is the caller's own.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "api/model_net/attr_defaults.h"
#include "api/model_net/binding.h"
#include "api/model_net/graph_edit_readers.h"
#include "common/error.h"
#include "common/py/bridge.h"

namespace vexo::model_net_py {

using namespace nb::literals;
using onnx::AttributeProto;
using onnx::TensorProto;

namespace {

// The Python tables: built once, and the objects get_attr hands out as defaults.
nb::handle g_def_attr;

// Whether `t` is (a view of) the array initializer_dat holds for `name`.
bool shares_dat(const IRGraph& g, const std::string& name, const Tensor& t) {
  if (!g.initializer_dat) return false;
  auto it = g.initializer_dat->find(name);
  return it != g.initializer_dat->end() && it->second.shares_storage(t);
}

nb::object array_out(const IRGraph& g, const std::string& name, const std::optional<Tensor>& t) {
  if (!t) return nb::none();
  return tensor_to_py(*t, shares_dat(g, name, *t));
}

// The graph now holds the caller's array itself in initializer_dat: the caller's array
// becomes read-only too, so it cannot change the constant behind the graph's back.
void lock_if_held(const IRGraph& g, const std::string& name, nb::handle arr, const Tensor& t) {
  if (!shares_dat(g, name, t)) return;
  nb::object np = nb::module_::import_("numpy");
  if (nb::isinstance(arr, np.attr("ndarray"))) nb::setattr(arr.attr("flags"), "writeable", nb::bool_(false));
}

nb::object proto_out(const TensorProto* p) {
  if (!p) return nb::none();
  return py::to_py_message(*p, "TensorProto");
}

// The graph's initializer that a Python TensorProto stands for: one of ours with its
// name, dims and element type; null for any other message. Read from the message's fields,
// so that a weight's bytes are not copied to find it.
TensorProto* graph_initializer(IRGraph& g, nb::handle obj) {
  std::string name = nb::cast<std::string>(obj.attr("name"));
  TensorProto* t = g.get_const_proto(name);
  // Another kind of message (a value info of that name) is refused by the parse that follows.
  if (!t || !nb::hasattr(obj, "data_type") || !nb::hasattr(obj, "dims")) return nullptr;
  if (nb::cast<int>(obj.attr("data_type")) != t->data_type()) return nullptr;
  nb::object dims = obj.attr("dims");
  if (static_cast<int>(nb::len(dims)) != t->dims_size()) return nullptr;
  int i = 0;
  for (nb::handle d : dims)
    if (nb::cast<int64_t>(d) != t->dims(i++)) return nullptr;
  return t;
}

nb::list strs_to_py(const std::vector<std::string>& v, bool as_text) {
  nb::list out;
  for (const auto& s : v) {
    if (as_text)
      out.append(nb::str(s.data(), s.size()));
    else
      out.append(nb::bytes(s.data(), s.size()));
  }
  return out;
}

nb::object other_to_py(const AttributeProto& a) {
  nb::object helper = nb::module_::import_("onnx.helper");
  return helper.attr("get_attribute_value")(py::to_py_message(a, "AttributeProto"));
}

// `table` true converts a value of the default table: lists of strings are text there,
// and the one array is read-only, since every graph shares it.
nb::object value_to_py(const AttrValue& v, bool table) {
  using K = AttrValue::Kind;
  switch (v.kind()) {
    case K::NONE: return nb::none();
    case K::INT: return nb::int_(v.as_int());
    case K::FLOAT: return nb::float_(v.as_float());
    case K::STRING: {
      // Decoded as the host decodes: bytes that are not UTF-8 give its UnicodeDecodeError.
      PyObject* text = PyUnicode_DecodeUTF8(v.as_str().data(), static_cast<Py_ssize_t>(v.as_str().size()), nullptr);
      if (!text) throw nb::python_error();
      return nb::steal(text);
    }
    case K::INTS: {
      nb::list out;
      for (int64_t x : v.as_ints()) out.append(x);
      return out;
    }
    case K::FLOATS: {
      nb::list out;
      for (double x : v.as_floats()) out.append(x);
      return out;
    }
    case K::STRINGS: return strs_to_py(v.as_strings(), table);
    case K::TENSOR: return py::to_py_message(v.tensor(), "TensorProto");
    case K::GRAPH: return py::to_py_message(v.graph(), "GraphProto");
    case K::TENSORS: {
      nb::list out;
      for (const auto& t : v.tensors()) out.append(py::to_py_message(*t, "TensorProto"));
      return out;
    }
    case K::GRAPHS: {
      nb::list out;
      for (const auto& g : v.graphs()) out.append(py::to_py_message(*g, "GraphProto"));
      return out;
    }
    case K::ARRAY: return tensor_to_py(v.array(), table);
    case K::OTHER: return other_to_py(v.other());
  }
  return nb::none();
}

nb::dict attr_set_to_py(const AttrSet& s) {
  nb::dict d;
  for (const auto& [name, value] : s) d[vexo::py::py_str(name)] = value_to_py(value, true);
  return d;
}

nb::dict versions_to_py(const VersionedAttrs& v) {
  nb::dict d;
  for (const auto& [version, s] : v) d[nb::int_(version)] = attr_set_to_py(s);
  return d;
}

// A value the onnx helper made into an attribute, holding its own copies of any messages.
AttrValue owned_value(const AttributeProto& a) {
  switch (a.type()) {
    case AttributeProto::TENSOR: return AttrValue(onnx::TensorProto(a.t()));
    case AttributeProto::GRAPH: return AttrValue(onnx::GraphProto(a.g()));
    case AttributeProto::TENSORS: {
      std::vector<AttrValue::TensorRef> v;
      for (const auto& t : a.tensors()) v.push_back(std::make_shared<const TensorProto>(t));
      return AttrValue(std::move(v));
    }
    case AttributeProto::GRAPHS: {
      std::vector<AttrValue::GraphRef> v;
      for (const auto& g : a.graphs()) v.push_back(std::make_shared<const onnx::GraphProto>(g));
      return AttrValue(std::move(v));
    }
    case AttributeProto::SPARSE_TENSOR:
    case AttributeProto::TYPE_PROTO:
    case AttributeProto::SPARSE_TENSORS:
    case AttributeProto::TYPE_PROTOS: return AttrValue(std::make_shared<const AttributeProto>(a));
    default: return AttrValue::from_attribute(a);
  }
}

bool is_text(nb::handle h) { return PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()); }

std::string text_bytes(nb::handle h) {
  if (PyBytes_Check(h.ptr())) return std::string(PyBytes_AsString(h.ptr()), static_cast<size_t>(PyBytes_Size(h.ptr())));
  return nb::cast<std::string>(h);
}

}  // namespace

nb::object attr_to_py(const AttrValue& v) { return value_to_py(v, false); }

AttrValue attr_from_py(nb::handle obj) {
  if (obj.is_none()) return {};
  // The plain host values go straight across; everything else (numpy values, messages,
  // other iterables) is typed by the onnx helper itself.
  if (py::is_int64(obj)) return AttrValue(nb::cast<int64_t>(obj));
  if (PyFloat_Check(obj.ptr())) return AttrValue(nb::cast<double>(obj));
  if (is_text(obj)) return AttrValue(text_bytes(obj));
  if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
    if (nb::len(obj) == 0) return AttrValue(std::vector<int64_t>{});
    bool all_int = true, all_real = true, all_text = true;
    for (nb::handle item : obj) {
      const bool is_int = py::is_int64(item);
      all_int = all_int && is_int;
      all_real = all_real && (is_int || PyFloat_Check(item.ptr()));
      all_text = all_text && is_text(item);
    }
    if (all_int) {
      std::vector<int64_t> v;
      for (nb::handle item : obj) v.push_back(nb::cast<int64_t>(item));
      return AttrValue(std::move(v));
    }
    if (all_real) {
      std::vector<double> v;
      for (nb::handle item : obj) v.push_back(nb::cast<double>(item));
      return AttrValue(std::move(v));
    }
    if (all_text) {
      std::vector<std::string> v;
      for (nb::handle item : obj) v.push_back(text_bytes(item));
      return AttrValue(std::move(v));
    }
  }
  nb::object helper = nb::module_::import_("onnx.helper");
  nb::object made = helper.attr("make_attribute")("value", obj);
  return owned_value(py::from_py_message<AttributeProto>(made, "an attribute"));
}

void bind_access(nb::module_& m, GraphClass& cls) {
  auto str_list = [](const std::vector<std::string>& v) {
    nb::list out;
    for (const auto& s : v) out.append(vexo::py::py_str(s));
    return out;
  };
  m.attr("REDUCE_OPS") = str_list(REDUCE_OPS);
  m.attr("ELEMENTWISE_ALU_OPS") = str_list(ELEMENTWISE_ALU_OPS);
  m.attr("ACTIVATION_OPS") = str_list(ACTIVATION_OPS);

  // The nine Reduce entries that share reduce_attr share its Python dict as well.
  nb::dict reduce_py = versions_to_py(*reduce_attr());
  nb::dict def_py;
  for (const auto& [op, entry] : def_attr()) {
    nb::str key = vexo::py::py_str(op);
    if (entry.flat)
      def_py[key] = attr_set_to_py(*entry.flat);
    else if (entry.versions == reduce_attr())
      def_py[key] = reduce_py;
    else
      def_py[key] = versions_to_py(*entry.versions);
  }
  cls.attr("reduce_attr") = reduce_py;
  cls.attr("def_attr") = def_py;
  g_def_attr = def_py.release();  // lives as long as the class that holds it

  // ---- shapes, sizes, dtypes
  cls.def(
      "get_shape",
      [](const IRGraph& g, const std::string& name, bool from_set) { return shape_to_py(g.get_shape(name, from_set)); },
      "name"_a, "from_set"_a = true);
  cls.def("get_size", [](const IRGraph& g, const std::string& name) { return g.get_size(name); }, "name"_a);
  cls.def(
      "get_dtype", [](const IRGraph& g, const std::string& name) { return dtype_to_py(g.get_dtype(name)); }, "name"_a);

  // ---- initializer arrays
  cls.def(
      "get_array",
      [](IRGraph& g, nb::handle c, bool ref) -> nb::object {
        if (!py::truthy(c)) return nb::none();
        TensorProto own;
        py::parse_message(c, own, "a TensorProto");
        return array_out(g, own.name(), g.get_array_of_message(own, ref));
      },
      "const"_a.none(), "ref"_a = true);
  // What a session over a model of this graph computes with for one of its records.
  cls.def(
      "_record_array",
      [](IRGraph& g, nb::handle c, bool ref) -> nb::object {
        if (!py::truthy(c)) return nb::none();
        if (const TensorProto* t = graph_initializer(g, c)) return array_out(g, t->name(), g.get_array(t, ref));
        TensorProto own;
        py::parse_message(c, own, "a TensorProto");
        return array_out(g, own.name(), g.get_array_for_record(own, ref));
      },
      "const"_a.none(), "ref"_a = true);
  cls.def(
      "set_array",
      [](IRGraph& g, nb::handle c, nb::handle arr, bool ref) {
        Tensor a = tensor_from_py(arr);
        // The graph's initializer stands for a message of its name, type and dims; any other
        // message (a tensor of another model, of another shape) takes the values itself.
        TensorProto own;
        TensorProto* t = graph_initializer(g, c);
        bool written;
        if (t) {
          written = g.set_array(*t, a, ref);
          walk_memo_touched(g, t->name());
        } else {
          py::parse_message(c, own, "a TensorProto");
          t = &own;
          written = IRGraph::set_array_of_message(own, a);
        }
        if (written) {
          if (ref && t != &own) lock_if_held(g, t->name(), arr, a);
          py::assign_py_message(c, *t);
        }
        return written;
      },
      "const"_a, "arr"_a, "ref"_a = true);
  cls.def(
      "get_const",
      [](IRGraph& g, const std::string& name, bool to_array, bool ref, bool from_set) -> nb::object {
        if (auto v = g.get_const_set_value(name, from_set)) return tensor_to_py(*v);
        if (!to_array) return proto_out(g.get_const_proto(name));
        return array_out(g, name, g.get_const(name, ref, from_set));
      },
      "name"_a, "to_array"_a = true, "ref"_a = true, "from_set"_a = true);
  cls.def(
      "set_const",
      [](IRGraph& g, const std::string& name, nb::handle arr, bool ref, nb::handle model) {
        Tensor a = tensor_from_py(arr);
        if (!model.is_none()) {
          auto m = py::from_py_message<onnx::ModelProto>(model, "a ModelProto");
          g.set_const(name, a, ref, &m);
          py::assign_py_message(model, m);
          return;
        }
        g.set_const(name, a, ref);
        if (ref) lock_if_held(g, name, arr, a);
      },
      "name"_a, "arr"_a, "ref"_a = true, "model"_a.none() = nb::none());

  // ---- Constant nodes
  cls.def(
      "get_constant", [](IRGraph& g, const std::string& name) { return tensor_to_py(g.get_constant(name)); }, "name"_a);
  cls.def("constant_to_initializer", [](IRGraph& g) { g.constant_to_initializer(); });

  // ---- shape writing
  cls.def(
      "set_shape",
      [](IRGraph& g, const std::string& name, nb::handle shape, bool check_size, bool update_operands,
         nb::handle dtype) {
        if (!PyList_Check(shape.ptr()))
          throw TypeError("set_shape: shape must be a list, not " + py::text(nb::type_name(shape.type())));
        return g.set_shape(name, shape_from_py(shape), check_size, update_operands, dtype_from_py(dtype));
      },
      "name"_a, "shape"_a, "check_size"_a = true, "update_operands"_a = true, "dtype"_a.none() = nb::none());

  // ---- optional constant inputs
  cls.def(
      "get_const_optional",
      [](IRGraph& g, nb::handle node, size_t idx, bool to_array, bool ref) -> nb::object {
        NodeArg arg(g, node);
        const onnx::NodeProto& n = arg.get();
        const std::string name = idx < static_cast<size_t>(n.input_size()) ? n.input(static_cast<int>(idx)) : "";
        if (!to_array && !name.empty()) {
          if (auto v = g.get_const_set_value(name)) return tensor_to_py(*v);
          if (const TensorProto* p = g.get_const_proto(name)) return proto_out(p);
        }
        return array_out(g, name, g.get_const_optional(n, idx, ref));
      },
      "node"_a, "idx"_a, "to_array"_a = true, "ref"_a = false);

  // ---- node attributes
  cls.def(
      "get_attr",
      [](IRGraph& g, nb::handle node, const std::string& name, bool ret_def_attr) -> nb::object {
        NodeArg arg(g, node);
        const onnx::NodeProto& n = arg.get();
        for (const auto& a : n.attribute())
          if (a.name() == name) return attr_to_py(AttrValue::from_attribute(a));
        if (!ret_def_attr) return nb::none();
        if (is_shape_fitted_attr(name)) return attr_to_py(g.get_attr(n, name, true));
        auto src = find_def_attr(n.op_type(), name, g.opset);
        if (!src) return nb::none();
        nb::object entry = g_def_attr[vexo::py::py_str(n.op_type())];
        if (src->version) entry = entry[nb::int_(*src->version)];
        return entry[vexo::py::py_str(name)];
      },
      "node"_a, "name"_a, "ret_def_attr"_a = true);
  cls.def(
      "set_attr",
      [](IRGraph& g, nb::handle node, const std::string& name, nb::handle val) {
        NodeArg arg(g, node);
        AttrValue v = attr_from_py(val);
        g.set_attr(arg.get(), name, v);
        arg.write_back();
      },
      "node"_a, "name"_a, "val"_a.none());
  cls.def(
      "remove_attr",
      [](IRGraph& g, nb::handle node, const std::string& name) {
        NodeArg arg(g, node);
        g.remove_attr(arg.get(), name);
        arg.write_back();
      },
      "node"_a, "name"_a);
  cls.def(
      "same_attr",
      [](IRGraph& g, nb::handle node_0, nb::handle node_1) {
        NodeArg a(g, node_0);
        NodeArg b(g, node_1);
        return g.same_attr(a.get(), b.get());
      },
      "node_0"_a, "node_1"_a);

  // ---- quantisation annotations
  cls.def(
      "get_quant_ann",
      [](const IRGraph& g, const std::string& name, const std::string& attr_name) {
        return g.get_quant_ann(name, attr_name);
      },
      "name"_a, "attr_name"_a);
}

}  // namespace vexo::model_net_py
