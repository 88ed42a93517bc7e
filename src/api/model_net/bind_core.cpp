// The Python face of the graph core: construction, the fields, rebuild and re-export.
// Fields come out as snapshots (new lists, dicts and onnx messages); a field is changed by
// assigning it, never by changing what a read returned.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include "api/model_net/binding.h"
#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/graph_fingerprint.h"
#include "api/model_net/local_inference.h"
#include "common/error.h"
#include "common/py/bridge.h"
#include "common/pytext.h"

namespace vexo::model_net_py {

using namespace nb::literals;

namespace {

// What Python sees of an Operand: copies of its nodes, so nothing dangles after an edit.
struct OperandView {
  // Empty when the operand has no input node; Python then reads None for it.
  std::optional<onnx::NodeProto> input;
  std::vector<onnx::NodeProto> outputs;
  Shape shape;
  std::optional<DType> dtype;
  int64_t used_cnt = 0;
  int swap_up = 0;
};

// Copies the nodes behind the operand's pointers by value, so the view stays valid after the graph
// is edited or freed. A null input is allowed and leaves the optional empty, but each pointer in
// outputs is dereferenced unchecked and must not be null.
OperandView view_of(const Operand& op) {
  OperandView v;
  if (op.input) v.input = *op.input;
  for (const auto* n : op.outputs) v.outputs.push_back(*n);
  v.shape = op.shape;
  v.dtype = op.dtype;
  v.used_cnt = op.used_cnt;
  v.swap_up = op.swap_up;
  return v;
}

// Works for a map of any type that iterates as key and value pairs. A Python dict keeps insertion
// order, so the result lists the keys in the order the map yields them.
template <class Map>
nb::dict int_map_to_py(const Map& m) {
  nb::dict d;
  for (const auto& [k, v] : m) d[py::py_str(k)] = v;
  return d;
}

// Keeps "not set" apart from "set but empty": nullopt reads as None, an empty vector as an empty
// list. opt_str_vec makes the same distinction on the way in.
nb::object opt_str_list(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nb::none();
  return names_to_py(*v);
}

// `what` is the field name passed on to name_list_from_py along with the value; None never reaches
// that call.
std::optional<std::vector<std::string>> opt_str_vec(nb::handle obj, const char* what) {
  if (obj.is_none()) return std::nullopt;
  return name_list_from_py(obj, what);
}

nb::dict str_map_to_py(const ordered_map<std::string, std::string>& m) {
  nb::dict d;
  for (const auto& [k, v] : m) d[py::py_str(k)] = py::py_str(v);
  return d;
}

// `what` names the argument and `keys` describes its keys for the error texts. Values are never
// converted to text: {"conv1": 3} given as op_target fails with "op_target['conv1'] must be text,
// not int".
ordered_map<std::string, std::string> str_map_from_py(nb::handle obj, const char* what, const char* keys) {
  ordered_map<std::string, std::string> m;
  for (auto [k, v] : py::dict_arg(obj, what, keys)) {
    // Read before the value is checked, because the error below quotes the key.
    std::string key = py::key_arg(k, what, keys);
    if (!nb::isinstance<nb::str>(v))
      throw TypeError(std::string(what) + "['" + key + "'] must be text, not " + py::text(v.type().attr("__name__")));
    // The key is moved only here, after its last use in the error text.
    m[std::move(key)] = nb::cast<std::string>(v);
  }
  return m;
}

nb::dict list_map_to_py(const ordered_map<std::string, std::vector<std::string>>& m) {
  nb::dict d;
  for (const auto& [k, v] : m) d[py::py_str(k)] = names_to_py(v);
  return d;
}

ordered_map<std::string, std::vector<std::string>> list_map_from_py(nb::handle obj, const char* what,
                                                                    const char* keys) {
  ordered_map<std::string, std::vector<std::string>> m;
  // The right side of an assignment is evaluated first, so in an entry with both a bad key and a
  // bad value it is the value that gets reported.
  for (auto [k, v] : py::dict_arg(obj, what, keys)) m[py::key_arg(k, what, keys)] = names_from_py(v);
  return m;
}

// Each name maps to a list with one shape per shape set, in set order. nullopt gives None, while
// an engaged but empty map gives an empty dict.
nb::object dyn_shapes_to_py(const std::optional<DynamicShapes>& m) {
  if (!m) return nb::none();
  nb::dict d;
  for (const auto& [k, shapes] : *m) {
    nb::list l;
    for (const auto& s : shapes) l.append(shape_to_py(s));
    d[py::py_str(k)] = l;
  }
  return d;
}

// The items of `seq`, a sequence that is no text; the error names `where` and what it
// holds, `expected` saying what it should be.
std::vector<nb::object> sequence_items(nb::handle seq, const std::string& where, const char* expected) {
  // Never returns. Code after a call to it can therefore rely on the refused condition being
  // false, which is what makes the dereference of `items` at the end valid.
  auto refuse = [&] {
    throw TypeError(pytext::format("{} must be {}, not {} ({})", {where, expected,
                                                                   py::text(seq.type().attr("__name__")),
                                                                   py::text(nb::repr(seq))}));
  };
  // Text and bytes can be iterated in Python, so they have to be refused before iter_items.
  // Otherwise "abc" would pass as a sequence of three items, and a shape written as a plain string
  // would become three named dimensions.
  if (PyUnicode_Check(seq.ptr()) || PyBytes_Check(seq.ptr())) refuse();
  std::optional<std::vector<nb::object>> items = py::iter_items(seq);
  if (!items) refuse();
  // Moves the vector out of the optional. The items are nb::object, so they hold their own
  // references and outlive the sequence they came from.
  return std::move(*items);
}

// Takes {name: [shape, ...]}, where a dimension is an integer or a text. For example {"x": [[1,
// 3], ["N", 3]]} gives "x" two shapes, the second starting with the named dimension "N". The map
// is built locally, so an error halfway through leaves the caller's stored value alone.
std::optional<DynamicShapes> dyn_shapes_from_py(nb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  DynamicShapes m;
  for (auto [k, shapes] : py::dict_arg(obj, "dynamic_shapes")) {
    std::string key = py::key_arg(k, "dynamic_shapes");
    // The place is built up as the loops go down, so an error points at the exact entry: a bad
    // first dimension in the second shape is reported at a place ending in [1][0].
    const std::string where = "dynamic_shapes[" + pytext::repr(key) + "]";
    std::vector<Shape> v;
    const std::vector<nb::object> sets =
        sequence_items(shapes, where, "a list of shapes, one list of dimensions per shape set");
    for (size_t i = 0; i < sets.size(); ++i) {
      const std::string at = where + "[" + std::to_string(i) + "]";
      const std::vector<nb::object> dims = sequence_items(sets[i], at, "a shape (a list of dimensions)");
      Shape shape;
      for (size_t d = 0; d < dims.size(); ++d) {
        // Text is tested first and kept as it is, so "2" stays a named dimension and is not parsed
        // into the integer 2. It must not fall through to to_int64, whose failure would be
        // reported as a wrong type.
        if (nb::isinstance<nb::str>(dims[d])) {
          shape.emplace_back(nb::cast<std::string>(dims[d]));
          continue;
        }
        // Only Python errors are caught, to be replaced by one that names the place. nanobind's
        // exception object has already taken the error out of the interpreter, so throwing a
        // different one leaves no stale error pending.
        try {
          shape.emplace_back(py::to_int64(dims[d]));
        } catch (nb::python_error&) {
          if (PyLong_Check(dims[d].ptr())) throw;  // an integer too large: its own error says so
          throw TypeError(pytext::format("{}[{}] must be an integer dimension, not {} ({})",
                                         {at, std::to_string(d), py::text(dims[d].type().attr("__name__")),
                                          py::text(nb::repr(dims[d]))}));
        }
      }
      v.push_back(std::move(shape));
    }
    m[std::move(key)] = std::move(v);
  }
  return m;
}

// The counterpart of dyn_diff_from_py: each name maps to a list of arrays in stored order, and
// nullopt becomes None.
nb::object dyn_diff_to_py(const std::optional<DynamicDiff>& m) {
  if (!m) return nb::none();
  nb::dict d;
  for (const auto& [k, arrays] : *m) {
    nb::list l;
    for (const auto& a : arrays) l.append(tensor_to_py(a));
    d[py::py_str(k)] = l;
  }
  return d;
}

// Takes {name: [array, ...]}. The order of the arrays is kept. An entry that cannot be iterated
// raises Python's own error from the loop, and nothing is stored because the map is still local.
std::optional<DynamicDiff> dyn_diff_from_py(nb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  DynamicDiff m;
  for (auto [k, arrays] : py::dict_arg(obj, "dynamic_diff")) {
    std::string key = py::key_arg(k, "dynamic_diff");
    std::vector<Tensor> v;
    for (nb::handle a : arrays) v.push_back(tensor_from_py(a));
    m[std::move(key)] = std::move(v);
  }
  return m;
}

// None gives a null pointer, whereas {} gives a pointer to an empty map, and the initializer_dat
// property reads these back as None and {}. The result is a shared pointer, so more than one
// holder can keep the same tensors alive.
std::shared_ptr<InitializerDat> init_dat_from_py(nb::handle obj) {
  if (obj.is_none()) return nullptr;
  auto dat = std::make_shared<InitializerDat>();
  for (auto [k, v] : py::dict_arg(obj, "initializer_dat")) {
    std::string key = py::key_arg(k, "initializer_dat");
    (*dat)[std::move(key)] = tensor_from_py(v);
  }
  return dat;
}

// An edit request from the loader's dict; None and {} ask for no edit.
std::optional<EditPar> edit_par_from_py(nb::handle obj) {
  // The truth test covers {}, so an empty request never reaches the key lookups below, which would
  // fail on it.
  if (obj.is_none() || !py::truthy(obj)) return std::nullopt;
  EditPar e;
  // inputs, shapes and outputs are subscripted, so a dict without one of these keys raises
  // KeyError. The key may hold None, which leaves that field of the request as EditPar starts it.
  nb::object inputs = obj[nb::str("inputs")];
  nb::object shapes = obj[nb::str("shapes")];
  // "values" is optional: the cropped export sends inputs, shapes and outputs only.
  nb::object values = obj.attr("get")("values");
  nb::object outputs = obj[nb::str("outputs")];
  if (!inputs.is_none()) e.inputs = names_from_py(inputs);
  if (!shapes.is_none())
    for (nb::handle s : shapes) e.shapes.push_back(int_shape_from_py(s));
  // A missing "values" key and an explicit None both arrive here as None and leave e.values
  // unassigned.
  if (!values.is_none()) {
    // A None entry becomes an empty slot instead of being dropped, so later entries keep their
    // positions: [a, None, b] gives three slots with the middle one empty.
    std::vector<std::optional<Tensor>> v;
    for (nb::handle a : values) {
      if (a.is_none())
        v.emplace_back();
      else
        v.emplace_back(tensor_from_py(a));
    }
    e.values = std::move(v);
  }
  if (!outputs.is_none()) e.outputs = names_from_py(outputs);
  return e;
}

// Turns a per-name list of optional entries into Python lists, with None for an empty entry so
// that positions are kept: a value stored only at index 1 reads as [None, value]. `conv` is called
// on filled entries only, and its result must share a common type with nb::none().
template <class T, class Conv>
nb::dict set_store_to_py(const ordered_map<std::string, std::vector<std::optional<T>>>& m, Conv conv) {
  nb::dict d;
  for (const auto& [k, entries] : m) {
    nb::list l;
    for (const auto& e : entries) l.append(e ? conv(*e) : nb::none());
    d[py::py_str(k)] = l;
  }
  return d;
}

}  // namespace

// Registers the Operand view on the module and adds the members to a graph class the caller has
// already created. Operand has to be registered for the operands property to cast its views.
void bind_core(nb::module_& m, GraphClass& cls) {
  nb::class_<OperandView>(m, "Operand")
      .def(nb::init<>())
      .def_prop_ro("input", [](const OperandView& v) { return v.input ? node_to_py(&*v.input) : nb::none(); })
      .def_prop_ro("outputs",
                   [](const OperandView& v) {
                     nb::list out;
                     for (const auto& n : v.outputs) out.append(node_to_py(&n));
                     return out;
                   })
      .def_prop_ro("shape", [](const OperandView& v) { return shape_to_py(v.shape); })
      .def_prop_ro("dtype", [](const OperandView& v) { return dtype_to_py(v.dtype); })
      .def_ro("used_cnt", &OperandView::used_cnt)
      .def_ro("swap_up", &OperandView::swap_up);

  // Defines __init__ by hand: all Python arguments are converted into C++ values first, then the
  // graph is built from those alone. If a conversion throws, no IRGraph has been constructed in
  // the storage.
  cls.def(
      "__init__",
      [](IRGraph* self, nb::handle onnx_model, int64_t opt_level, bool check, bool verbose, bool qat,
         std::string npu_target, nb::handle dynamic_shapes, nb::handle initializer_dat, nb::handle edit_par,
         nb::handle ori_model_path, nb::handle op_target, nb::handle share_weights, nb::handle dynamic_diff,
         nb::handle weights_for_align) {
        auto model = py::from_py_message<onnx::ModelProto>(onnx_model, "onnx_model");
        IRGraphArgs args;
        args.opt_level = opt_level;
        args.check = check;
        args.verbose = verbose;
        args.qat = qat;
        args.npu_target = std::move(npu_target);
        args.dynamic_shapes = dyn_shapes_from_py(dynamic_shapes);
        args.initializer_dat = init_dat_from_py(initializer_dat);
        args.edit_par = edit_par_from_py(edit_par);
        // For None the field is not assigned and stays as IRGraphArgs sets it; the same goes for
        // op_target below.
        if (!ori_model_path.is_none()) args.ori_model_path = py::fspath(ori_model_path);
        if (!op_target.is_none()) args.op_target = str_map_from_py(op_target, "op_target", "node names");
        args.share_weights = opt_str_vec(share_weights, "share_weights");
        args.dynamic_diff = dyn_diff_from_py(dynamic_diff);
        args.weights_for_align = opt_str_vec(weights_for_align, "weights_for_align");
        // No Python object may be touched past this point, so any new argument must be converted
        // above it. Being declared last, the guard is destroyed first, and the lock is held again
        // before args and model are destroyed.
        nb::gil_scoped_release nogil;
        // nanobind passes raw, unconstructed storage as self, so the object has to be built in
        // place; assigning to *self would use an object that does not exist yet.
        new (self) IRGraph(std::move(model), std::move(args));
      },
      "onnx_model"_a, "opt_level"_a = 3, "check"_a = false, "verbose"_a = false, "qat"_a = false,
      "npu_target"_a = "lite", "dynamic_shapes"_a.none() = nb::none(), "initializer_dat"_a.none() = nb::none(),
      "edit_par"_a.none() = nb::none(), "ori_model_path"_a.none() = nb::none(), "op_target"_a.none() = nb::none(),
      "share_weights"_a.none() = nb::none(), "dynamic_diff"_a.none() = nb::none(),
      "weights_for_align"_a.none() = nb::none());

  // Python falls back to __len__ when a class has no __bool__. This fixes the answer, so `if
  // graph:` tells a graph from None whatever the graph holds.
  cls.def("__bool__", [](const IRGraph&) { return true; });

  // --- the model and its shortcuts ---
  cls.def_prop_rw(
      "model", [](const IRGraph& g) { return py::to_py_message(g.model, "ModelProto"); },
      // Copied into the held message, not moved: a move swaps in a new graph message and
      // would leave the graph and node shortcuts pointing into the freed one.
      [](IRGraph& g, nb::handle m) {
        // The conversion finishes before CopyFrom starts, so a refused value leaves the held model
        // as it was and the two calls below are not made.
        g.model.CopyFrom(py::from_py_message<onnx::ModelProto>(m, "model"));
        forget_tensor_lists(g);
        readers_list_replaced(g);
      });
  cls.def_prop_ro("graph", [](const IRGraph& g) {
    return g.graph ? py::to_py_message(*g.graph, "GraphProto") : nb::none();
  });
  // The return type is spelled out because the two branches return different types, None and a
  // list. A null node shortcut reads as None, an empty node list as [].
  cls.def_prop_ro("node", [](const IRGraph& g) -> nb::object {
    if (!g.node) return nb::none();
    nb::list out;
    for (const auto& n : *g.node) out.append(node_to_py(&n));
    return out;
  });

  // --- indexes ---
  cls.def_prop_ro("operands", [](const IRGraph& g) {
    // Each read copies the nodes of every operand. Python code that looks up many names should
    // read the property once and keep the dict, not write g.operands[name] inside a loop.
    nb::dict d;
    for (const auto& [k, op] : g.operands) d[py::py_str(k)] = nb::cast(view_of(op));
    return d;
  });
  cls.def_prop_ro("inputs", [](const IRGraph& g) { return names_to_py(g.inputs); });
  cls.def_prop_ro("inputs_with_const", [](const IRGraph& g) { return int_map_to_py(g.inputs_with_const); });
  cls.def_prop_ro("consts", [](const IRGraph& g) { return int_map_to_py(g.consts); });
  cls.def_prop_ro("outputs", [](const IRGraph& g) { return names_to_py(g.outputs); });
  cls.def_prop_ro("nodes", [](IRGraph& g) {
    // Has to run before the map is read. It takes the graph as non-const, which is why this getter
    // does too, unlike its neighbours.
    settle_positions(g);
    return int_map_to_py(g.nodes);
  });
  cls.def_prop_ro("can_frees", [](const IRGraph& g) {
    nb::list out;
    for (const auto& e : g.can_frees) out.append(names_to_py(e));
    return out;
  });
  cls.def_rw("has_addon_kind", &IRGraph::has_addon_kind);
  // A null store reads as None, an empty one as {}.
  cls.def_prop_ro("initializer_dat", [](const IRGraph& g) -> nb::object {
    if (!g.initializer_dat) return nb::none();
    nb::dict d;
    for (const auto& [k, t] : *g.initializer_dat) d[py::py_str(k)] = tensor_to_py(t, true);
    return d;
  });
  cls.def_ro("n_bytes", &IRGraph::n_bytes);
  cls.def_rw("ori_model_path", &IRGraph::ori_model_path);
  cls.def_rw("opset", &IRGraph::opset);

  // --- shape sets ---
  cls.def_prop_rw(
      "dynamic_shapes", [](const IRGraph& g) { return dyn_shapes_to_py(g.dynamic_shapes); },
      [](IRGraph& g, nb::handle v) {
        // The order matters: the value is converted, then stored, and only then is the memo told.
        // A refused value throws in the conversion, leaving both the old shapes and the memo
        // untouched.
        g.dynamic_shapes = dyn_shapes_from_py(v);
        walk_memo_sets_replaced(g);
      },
      nb::arg("value").none());
  cls.def_prop_rw(
      "dynamic_diff", [](const IRGraph& g) { return dyn_diff_to_py(g.dynamic_diff); },
      [](IRGraph& g, nb::handle v) {
        // Same order as for dynamic_shapes: the memo is told only once the new arrays are in
        // place.
        g.dynamic_diff = dyn_diff_from_py(v);
        walk_memo_sets_replaced(g);
      },
      nb::arg("value").none());
  cls.def_rw("n_dynamic", &IRGraph::n_dynamic);
  // The none() mark lets Python assign None here; n_dynamic and the other fields bound without it
  // do not carry that permission.
  cls.def_rw("dynamic_idx", &IRGraph::dynamic_idx, nb::arg("value").none());
  // This and the next two properties share set_store_to_py and differ only in how one entry is
  // converted. They have no setter, so Python can look at the stores but not replace them.
  cls.def_prop_ro("dynamic_diff_set", [](const IRGraph& g) {
    return set_store_to_py(g.dynamic_diff_set, [](const Tensor& t) { return tensor_to_py(t); });
  });
  cls.def_prop_ro("dynamic_shapes_set", [](const IRGraph& g) {
    return set_store_to_py(g.dynamic_shapes_set, [](const Shape& s) -> nb::object { return shape_to_py(s); });
  });
  cls.def_prop_ro("dynamic_dtypes_set", [](const IRGraph& g) {
    return set_store_to_py(g.dynamic_dtypes_set, [](DType d) { return dtype_to_py(d); });
  });

  // --- the change record: read as {name: [node before, node now]}; only None or an empty
  // dict can be assigned (opening or closing the record) ---
  cls.def_prop_rw(
      "nodes_chg",
      [](const IRGraph& g) -> nb::object {
        // None means no record is open; an open record without changes reads as {}.
        if (!g.nodes_chg) return nb::none();
        nb::dict d;
        for (const auto& [k, c] : *g.nodes_chg) {
          nb::list pair;
          // The earlier node is kept in the record itself, while c.node points at a node, so the
          // second item shows that node as it is at the time of the read.
          pair.append(node_to_py(&c.before));
          pair.append(node_to_py(c.node));
          d[py::py_str(k)] = pair;
        }
        return d;
      },
      [](IRGraph& g, nb::handle v) {
        if (v.is_none()) {
          g.nodes_chg.reset();
        } else if (nb::isinstance<nb::dict>(v) && nb::len(v) == 0) {
          // Replaces a record that is already open, so assigning {} again drops the changes
          // collected so far.
          g.nodes_chg.emplace();
        } else {
          throw TypeError("nodes_chg can only be set to None or an empty dict");
        }
      },
      nb::arg("value").none());

  // --- settings and bookkeeping ---
  cls.def_prop_rw(
      "node_swap_up", [](const IRGraph& g) { return names_to_py(g.node_swap_up); },
      [](IRGraph& g, nb::handle v) { g.node_swap_up = name_list_from_py(v, "node_swap_up"); });
  cls.def_prop_rw(
      "node_ban_swap_up", [](const IRGraph& g) { return names_to_py(g.node_ban_swap_up); },
      [](IRGraph& g, nb::handle v) { g.node_ban_swap_up = name_list_from_py(v, "node_ban_swap_up"); });
  cls.def_rw("opt_level", &IRGraph::opt_level);
  cls.def_rw("check", &IRGraph::check);
  cls.def_rw("verbose", &IRGraph::verbose);
  cls.def_rw("qat", &IRGraph::qat);
  cls.def_rw("npu_target", &IRGraph::npu_target);
  cls.def_prop_rw(
      "op_convert_history",
      [](const IRGraph& g) {
        nb::dict d;
        for (const auto& [k, v] : g.op_convert_history) d[py::py_str(k)] = str_map_to_py(v);
        return d;
      },
      [](IRGraph& g, nb::handle v) {
        // Read whole first: a refused value leaves the history as it was.
        decltype(g.op_convert_history) h;
        for (auto [k, e] : py::dict_arg(v, "op_convert_history", "node names")) {
          std::string node = py::key_arg(k, "op_convert_history", "node names");
          // The nested path makes an inner error name both levels, as in
          // "op_convert_history['conv1']['kind'] must be text, not int". The temporary string
          // behind c_str() lives until the end of this statement, so the pointer is valid for the
          // whole call.
          h[node] = str_map_from_py(e, ("op_convert_history['" + node + "']").c_str(), "field names");
        }
        g.op_convert_history = std::move(h);
      },
      nb::arg("value").none());
  cls.def_prop_rw(
      "op_convert_stop", [](const IRGraph& g) { return names_to_py(g.op_convert_stop); },
      [](IRGraph& g, nb::handle v) { g.op_convert_stop = name_list_from_py(v, "op_convert_stop"); });
  // The none() mark lets None through to the setter, where it goes to dict_arg like any other
  // value. The setter has no None case of its own, unlike op_target.
  cls.def_prop_rw(
      "op_ruler_pause", [](const IRGraph& g) { return list_map_to_py(g.op_ruler_pause); },
      [](IRGraph& g, nb::handle v) { g.op_ruler_pause = list_map_from_py(v, "op_ruler_pause", "rule names"); },
      nb::arg("value").none());
  cls.def_rw("expand_batch_size", &IRGraph::expand_batch_size);
  cls.def_prop_rw(
      "const_share_tab", [](const IRGraph& g) { return list_map_to_py(g.const_share_tab); },
      [](IRGraph& g, nb::handle v) { g.const_share_tab = list_map_from_py(v, "const_share_tab", "tensor names"); },
      nb::arg("value").none());
  cls.def_prop_rw(
      "weights_for_align", [](const IRGraph& g) { return names_to_py(g.weights_for_align); },
      [](IRGraph& g, nb::handle v) { g.weights_for_align = name_list_from_py(v, "weights_for_align"); });
  // None and an empty list are different values here and both survive a round trip through
  // opt_str_vec and opt_str_list.
  cls.def_prop_rw(
      "share_weights", [](const IRGraph& g) { return opt_str_list(g.share_weights); },
      [](IRGraph& g, nb::handle v) { g.share_weights = opt_str_vec(v, "share_weights"); }, nb::arg("value").none());
  // The nb::object wrapper gives both arms of the conditional the same type, since str_map_to_py
  // returns a dict.
  cls.def_prop_rw(
      "op_target",
      [](const IRGraph& g) -> nb::object { return g.op_target ? nb::object(str_map_to_py(*g.op_target)) : nb::none(); },
      [](IRGraph& g, nb::handle v) {
        if (v.is_none())
          g.op_target.reset();
        else
          g.op_target = str_map_from_py(v, "op_target", "node names");
      },
      nb::arg("value").none());
  cls.def_rw("do_quantization", &IRGraph::do_quantization, nb::arg("value").none());
  cls.def_rw("unsqueeze_2d_mode", &IRGraph::unsqueeze_2d_mode);
  cls.def_rw("act_quant_dtype", &IRGraph::act_quant_dtype, nb::arg("value").none());

  // --- operations of the core ---
  cls.def(
      "rebuild",
      [](IRGraph& g, bool clean_shape, bool sort_nodes, nb::handle edit_par, bool clean_node) {
        // Converted while the interpreter lock is still held, because it reads Python objects.
        // None and {} both end up as a null pointer in the call below.
        auto e = edit_par_from_py(edit_par);
        // Other Python threads can run while the lock is released, so callers must not read or
        // edit the same graph from another thread during the call.
        nb::gil_scoped_release nogil;
        // The pointer refers to the local `e` and is valid only until this call returns, so
        // rebuild must not keep it.
        g.rebuild(clean_shape, sort_nodes, e ? &*e : nullptr, clean_node);
      },
      "clean_shape"_a = false, "sort_nodes"_a = false, "edit_par"_a.none() = nb::none(), "clean_node"_a = false);
  cls.def("_sort_nodes", [](IRGraph& g) { g._sort_nodes(); });
  // Test hook: the rebuilds' shape inference keeps a memo and infers what changed, as in the
  // fusion pass.
  cls.def(
      "_keep_infer_memo",
      [](IRGraph& g, bool on) {
        // Turning the memo on when it is already on keeps its contents; to start afresh, turn it
        // off and on again.
        if (!on) g.infer_memo.reset();
        else if (!g.infer_memo) g.infer_memo = std::make_shared<InferMemo>();
      },
      "on"_a);
  cls.def("_create_can_frees", [](IRGraph& g) { g._create_can_frees(); });
  cls.def(
      "infer_shapes",
      [](IRGraph& g, nb::handle model, bool check, bool dynamic) {
        auto m = py::from_py_message<onnx::ModelProto>(model, "model");
        // Declared outside the inner block so the result outlives the lock guard. The block ends
        // before to_py_message, which creates a Python object and needs the lock back.
        onnx::ModelProto out;
        {
          nb::gil_scoped_release nogil;
          // Works on the message passed in, which is separate from g.model, and hands the result
          // back as a new message.
          out = g.infer_shapes(std::move(m), check, dynamic);
        }
        return py::to_py_message(out, "ModelProto");
      },
      "model"_a, "check"_a = true, "dynamic"_a = false);
  cls.def(
      "make_model",
      [](IRGraph& g, nb::handle graph, int64_t opset, bool check) {
        // Same pattern as infer_shapes: convert with the lock held, compute without it, and
        // convert back once the inner block has ended.
        auto gp = py::from_py_message<onnx::GraphProto>(graph, "graph");
        onnx::ModelProto out;
        {
          nb::gil_scoped_release nogil;
          out = g.make_model(std::move(gp), opset, check);
        }
        return py::to_py_message(out, "ModelProto");
      },
      "graph"_a, "opset"_a = 12, "check"_a = true);
  cls.def("fingerprint", [](const IRGraph& g) {
    nb::gil_scoped_release nogil;
    // The result is computed before the guard is destroyed, and nanobind turns it into a Python
    // value afterwards, with the lock held again.
    return graph_fingerprint(g);
  });
  cls.def(
      "deepcopy",
      [](const IRGraph& g, bool share_initializer_dat, nb::handle edit_par, bool keep_dynamic) {
        // The edit request is optional as in rebuild, and is likewise converted before the lock is
        // released and passed as a pointer that is valid only during the call.
        auto e = edit_par_from_py(edit_par);
        nb::gil_scoped_release nogil;
        return g.deepcopy(share_initializer_dat, e ? &*e : nullptr, keep_dynamic);
      },
      "share_initializer_dat"_a = true, "edit_par"_a.none() = nb::none(), "keep_dynamic"_a = true);
}

}  // namespace vexo::model_net_py
