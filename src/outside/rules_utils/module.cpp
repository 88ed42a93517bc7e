// vexo.api.rules.utils: the node builder and helpers that every rule module binds at load.
// Nodes go out as onnx messages in the builder's plain `nodes` list, which rules edit
// freely; quantisation tables come in as dicts and are edited in place.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>

#include "api/model_net/binding.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"
#include "common/py/tensor_bridge.h"
#include "outside/rules_utils/rules_utils.h"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::IRGraph;
namespace rules = vexo::rules;

namespace {

// The builder as Python sees it: the core builder for names and constants, and Python
// lists for what rules read and change between calls.
struct PyGraph {
  explicit PyGraph(IRGraph& ir) : core(ir) {}
  rules::Graph core;
  nb::object nodes = nb::list();
  nb::object names_assign = nb::list();
  // The entries of names_assign as the core last took them, held so that their identity
  // tells an untouched list from an edited one: a long rewrite then adds only the new names
  // per call, instead of reading the whole list again.
  nb::object synced_list;
  std::vector<nb::object> synced;
};

bool is_numpy_value(nb::handle obj) {
  nb::module_ np = nb::module_::import_("numpy");
  return nb::isinstance(obj, np.attr("ndarray")) || nb::isinstance(obj, np.attr("generic"));
}

std::string py_type_name(nb::handle obj) { return nb::cast<std::string>(nb::type_name(obj.type())); }

// A str's UTF-8 form; a lone surrogate has none, and no name or text of a model may hold one.
std::string utf8_from_py(nb::handle obj, const std::string& what) {
  std::optional<std::string> utf8 = vexo::py::utf8_of(obj);
  if (!utf8) throw vexo::Error(what + " is not UTF-8 text: " + vexo::py::text(nb::repr(obj)));
  return *std::move(utf8);
}

// A name given to op: text only, or the error says which argument was not.
std::string name_from_py(nb::handle obj, const std::string& what) {
  if (!PyUnicode_Check(obj.ptr())) throw vexo::TypeError(what + " must be a str, got " + py_type_name(obj));
  return utf8_from_py(obj, what);
}

// Brings the core's record up to the Python list: the new entries only, when the list is the
// same object with its earlier entries in place; else all of it again.
void sync_names_assign(PyGraph& g) {
  nb::object list = g.names_assign;
  bool extends = g.synced_list.is(list) && PyList_Check(list.ptr()) &&
                 static_cast<size_t>(PyList_GET_SIZE(list.ptr())) >= g.synced.size();
  for (size_t i = 0; extends && i < g.synced.size(); ++i)
    extends = PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i)) == g.synced[i].ptr();
  if (!extends) {
    g.synced.clear();
    g.core.names_assign.clear();
    g.core.names_assign_changed();
  }
  if (PyList_Check(list.ptr())) {
    for (Py_ssize_t i = static_cast<Py_ssize_t>(g.synced.size()); i < PyList_GET_SIZE(list.ptr()); ++i) {
      nb::object item = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
      g.core.names_assign.push_back(name_from_py(item, "an entry of names_assign"));
      g.synced.push_back(std::move(item));
    }
  } else {
    for (nb::handle item : list) g.core.names_assign.push_back(name_from_py(item, "an entry of names_assign"));
  }
  g.synced_list = list;
}

rules::OpInput input_from_py(nb::handle obj, size_t pos) {
  if (obj.is_none()) return rules::Absent{};
  if (PyUnicode_Check(obj.ptr())) return utf8_from_py(obj, "input " + std::to_string(pos) + " of op");
  // Before the plain numbers: a NumPy float64 scalar is a float too, and keeps its type.
  if (is_numpy_value(obj)) return vexo::py::from_numpy(obj);
  if (PyLong_Check(obj.ptr())) return vexo::py::to_int64(obj);
  if (PyFloat_Check(obj.ptr())) return nb::cast<double>(obj);
  if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
    std::vector<int64_t> v;
    for (nb::handle item : obj) {
      if (PyFloat_Check(item.ptr()) || !PyIndex_Check(item.ptr()))
        throw vexo::TypeError("input " + std::to_string(pos) + " of op: a list input must hold ints, got " +
                              py_type_name(item));
      v.push_back(vexo::py::to_int64(item));
    }
    return v;
  }
  throw vexo::TypeError("input " + std::to_string(pos) +
                        " of op must be a name, an array, a list of ints, a number or None, got " + py_type_name(obj));
}

bool is_int_like(nb::handle item) {
  if (PyLong_Check(item.ptr())) return vexo::py::is_int64(item);
  nb::module_ np = nb::module_::import_("numpy");
  return nb::isinstance(item, np.attr("integer"));
}

// The kinds onnx's attribute constructor gives; numpy integers in a list count as ints.
vexo::AttrValue attr_from_py(const std::string& key, nb::handle obj) {
  if (obj.is_none()) return {};
  if (vexo::py::is_int64(obj)) return vexo::AttrValue(nb::cast<int64_t>(obj));
  if (PyFloat_Check(obj.ptr())) return vexo::AttrValue(nb::cast<double>(obj));
  if (PyUnicode_Check(obj.ptr())) return vexo::AttrValue(utf8_from_py(obj, "attribute " + key + " of op"));
  if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
    if (nb::len(obj) == 0) return vexo::AttrValue(std::vector<int64_t>{});
    bool all_int = true, all_real = true, all_text = true;
    for (nb::handle item : obj) {
      const bool i = is_int_like(item);
      all_int = all_int && i;
      all_real = all_real && (i || PyFloat_Check(item.ptr()));
      all_text = all_text && PyUnicode_Check(item.ptr());
    }
    if (all_int) {
      std::vector<int64_t> v;
      for (nb::handle item : obj) v.push_back(vexo::py::to_int64(item));
      return vexo::AttrValue(std::move(v));
    }
    if (all_real) {
      std::vector<double> v;
      for (nb::handle item : obj) v.push_back(nb::cast<double>(nb::float_(item)));
      return vexo::AttrValue(std::move(v));
    }
    if (all_text) {
      std::vector<std::string> v;
      for (nb::handle item : obj) v.push_back(utf8_from_py(item, "attribute " + key + " of op"));
      return vexo::AttrValue(std::move(v));
    }
  }
  nb::object made = nb::module_::import_("onnx.helper").attr("make_attribute")(key, obj);
  auto proto = vexo::py::from_py_message<vexo::onnx::AttributeProto>(made, "an attribute");
  return vexo::AttrValue(std::make_shared<const vexo::onnx::AttributeProto>(std::move(proto)));
}

rules::OpOutputs outputs_from_py(nb::handle obj) {
  rules::OpOutputs out;
  if (obj.is_none()) return out;
  if (PyUnicode_Check(obj.ptr())) return rules::OpOutputs::of(utf8_from_py(obj, "an output name of op"));
  if (PyLong_Check(obj.ptr()) && !PyBool_Check(obj.ptr())) return rules::OpOutputs::n(vexo::py::to_int64(obj));
  // Any sequence, a node's own output field included; copied now.
  std::vector<std::optional<std::string>> names;
  for (nb::handle item : obj) {
    if (item.is_none()) names.emplace_back();
    else names.emplace_back(name_from_py(item, "an output name of op"));
  }
  return rules::OpOutputs::of(std::move(names));
}

std::optional<std::string> ref_from_py(nb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  if (PyUnicode_Check(obj.ptr())) return utf8_from_py(obj, "outputs_ref of op");
  for (nb::handle item : obj) return name_from_py(item, "outputs_ref of op");
  return std::nullopt;
}

nb::object op_py(PyGraph& g, const std::string& op_type, nb::args args, nb::kwargs kwargs) {
  std::vector<rules::OpInput> inputs;
  for (size_t i = 0; i < args.size(); ++i) inputs.push_back(input_from_py(args[i], i));
  rules::OpOutputs outputs;
  std::optional<std::string> outputs_ref, name;
  rules::OpAttrs attrs;
  for (auto [k, v] : kwargs) {
    const std::string key = utf8_from_py(k, "a keyword of op");
    if (key == "outputs") outputs = outputs_from_py(v);
    else if (key == "outputs_ref") outputs_ref = ref_from_py(v);
    else if (key == "name") name = v.is_none() ? std::nullopt : std::optional<std::string>(name_from_py(v, "name of op"));
    else attrs.emplace_back(key, attr_from_py(key, v));
  }

  // The Python list is the record: rules may replace or edit it between calls.
  sync_names_assign(g);
  const size_t before = g.core.names_assign.size();
  g.core.nodes.clear();
  rules::OpResult res = g.core.op(op_type, inputs, outputs, outputs_ref, name, attrs);
  nb::object list = g.names_assign;
  for (size_t i = before; i < g.core.names_assign.size(); ++i) {
    nb::object added = vexo::py::py_str(g.core.names_assign[i]);
    list.attr("append")(added);
    if (PyList_Check(list.ptr())) g.synced.push_back(std::move(added));
  }
  g.nodes.attr("append")(vexo::model_net_py::node_to_py(g.core.nodes.back().get()));
  g.core.nodes.clear();

  if (res.list) {
    nb::list out;
    for (const auto& n : res.names) out.append(vexo::py::py_str(n));
    return out;
  }
  return vexo::py::py_str(res.name);
}

std::vector<int64_t> ints_from_py(nb::handle seq) {
  std::vector<int64_t> out;
  for (nb::handle item : seq) out.push_back(vexo::py::to_int64(item));
  return out;
}

// Dimensions as the helpers read them: a symbolic or unknown entry becomes -1.
std::optional<std::vector<int64_t>> dims_from_py(nb::handle seq) {
  std::vector<int64_t> out;
  for (nb::handle item : seq) {
    if (PyFloat_Check(item.ptr()) || !PyIndex_Check(item.ptr())) return std::nullopt;
    out.push_back(vexo::py::to_int64(item));
  }
  return out;
}

std::vector<int64_t> shape_or_unknown(nb::handle seq) {
  std::vector<int64_t> out;
  for (nb::handle item : seq)
    out.push_back(PyFloat_Check(item.ptr()) || !PyIndex_Check(item.ptr()) ? -1 : vexo::py::to_int64(item));
  return out;
}

void copy_par_py(nb::handle quant_tab, const std::string& new_name, const std::string& src_name) {
  if (quant_tab.is_none() || !vexo::py::contains(quant_tab, vexo::py::py_str(src_name))) return;
  vexo::QuantTab tab;
  tab.emplace(src_name, vexo::py::qpar_from_py(quant_tab[vexo::py::py_str(src_name)], src_name));
  rules::copy_par(tab, new_name, src_name);
  quant_tab[vexo::py::py_str(new_name)] = vexo::py::qpar_to_py(tab.at(new_name));
}

void clean_min_max_py(nb::handle quant_tab, nb::handle name) {
  if (quant_tab.is_none() || name.is_none() || !vexo::py::contains(quant_tab, name)) return;
  const std::string key = nb::cast<std::string>(name);
  nb::object entry = quant_tab[name];
  vexo::QuantTab tab;
  tab.emplace(key, vexo::py::qpar_from_py(entry, key));
  rules::clean_min_max(tab, key);
  // In place, so that a caller holding the entry sees the change.
  entry.attr("clear")();
  entry.attr("update")(vexo::py::qpar_to_py(tab.at(key)));
}

void remove_slice_invalid_param_py(nb::handle starts, nb::handle ends, nb::handle axes, nb::handle steps,
                                   nb::handle in_shape, nb::handle out_shape) {
  const std::vector<int64_t> ax = ints_from_py(axes);
  std::optional<std::vector<int64_t>> st;
  if (!steps.is_none()) st = ints_from_py(steps);
  const std::vector<size_t> keep =
      rules::slice_keep_positions(ax, st ? &*st : nullptr, shape_or_unknown(in_shape), shape_or_unknown(out_shape));
  std::vector<bool> kept(ax.size(), false);
  for (size_t k : keep) kept[k] = true;
  std::vector<PyObject*> done;
  for (nb::handle list : {starts, ends, axes, steps}) {
    if (list.is_none()) continue;
    // One list given in two slots is filtered once: a second pass would drop kept entries.
    if (std::find(done.begin(), done.end(), list.ptr()) != done.end()) continue;
    done.push_back(list.ptr());
    for (size_t k = std::min(kept.size(), static_cast<size_t>(nb::len(list))); k-- > 0;)
      if (!kept[k]) list.attr("__delitem__")(k);
  }
}

nb::object calc_map_fuse_py(nb::handle a, nb::handle b) {
  auto da = dims_from_py(a), db = dims_from_py(b);
  nb::list out;
  if (!da || !db) return out;
  for (const auto& entry : rules::calc_map_fuse(*da, *db)) {
    nb::list e;
    for (int64_t x : entry) e.append(x);
    out.append(e);
  }
  return out;
}

bool reshape_is_bypass_py(const IRGraph& ir, nb::handle a, nb::handle b) {
  auto da = dims_from_py(a), db = dims_from_py(b);
  return da && db && rules::reshape_is_bypass(ir, *da, *db);
}

}  // namespace

NB_MODULE(utils, m) {
  vexo::py::init_bridge();
  vexo::py::require_module("vexo.api.model_net");

  nb::class_<PyGraph>(m, "Graph")
      .def(nb::init<IRGraph&>(), "ir"_a, nb::keep_alive<1, 2>())
      .def_rw("nodes", &PyGraph::nodes)
      .def_rw("names_assign", &PyGraph::names_assign)
      .def("op", &op_py, "op_type"_a, "args"_a, "kwargs"_a);

  m.def(
      "oper_name_join",
      [](const IRGraph& ir, const std::string& name, const std::string& suffix, nb::handle avoid) {
        if (avoid.is_none()) return vexo::oper_name_join(ir, name, suffix);
        // One str would be read letter by letter: the name it spells would not be avoided.
        std::vector<std::string> names = vexo::model_net_py::name_list_from_py(avoid, "oper_name_join(avoid)");
        return vexo::oper_name_join(ir, name, suffix, &names);
      },
      "ir"_a, "name"_a, "suffix"_a, "avoid"_a.none() = nb::none());
  m.def("copy_par", &copy_par_py, "quant_tab"_a.none(), "new_name"_a, "src_name"_a);
  m.def("clean_min_max", &clean_min_max_py, "quant_tab"_a.none(), "name"_a.none());
  m.def("remove_slice_invalid_param", &remove_slice_invalid_param_py, "starts"_a.none(), "ends"_a.none(), "axes"_a,
        "steps"_a.none(), "in_shape"_a, "out_shape"_a);
  m.def("calc_map_fuse", &calc_map_fuse_py, "a"_a, "b"_a);
  m.def("reshape_is_bypass", &reshape_is_bypass_py, "ir"_a, "shape_a"_a, "shape_b"_a);
}
