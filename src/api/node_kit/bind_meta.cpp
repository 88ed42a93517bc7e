// The node_kit functions of the compiler model's metadata and the dynamic-shape export:
// arguments are read off the caller's objects here, the work is done in the core.
#include "api/node_kit/bind_meta.h"

#include <nanobind/stl/string.h>

#include "api/model_net/binding.h"
#include "api/node_kit/handed_record.h"
#include "api/node_kit/model_meta.h"
#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"
#include "common/pytext.h"

namespace vexo::node_kit_py {

namespace {

using namespace nb::literals;
using model_net_py::names_from_py;

// A None object and a missing attribute both give None, so lookups can be nested, as for quantizer
// and its quant_tab, without a test at each step.
nb::object attr_or_none(nb::handle obj, const char* name) {
  if (obj.is_none()) return nb::none();
  return nb::getattr(obj, name, nb::none());
}

std::string py_type_name(nb::handle obj) { return py::text(obj.type().attr("__name__")); }

// The argument what opens the message, as in "toolkit_version must be str, not int".
std::string text_value(nb::handle obj, const char* what) {
  if (!nb::isinstance<nb::str>(obj))
    throw TypeError(std::string(what) + " must be str, not " + py_type_name(obj));
  // A name that is not UTF-8 (lone surrogates, as the model's own names come back) keeps its bytes.
  return py::text(obj);
}

// Only "dtype" and "sparse" of the entries are read.
QuantTab light_quant_tab(nb::handle quant_tab) {
  if (!nb::isinstance<nb::dict>(quant_tab)) throw TypeError("quant_tab must be a dict, not " + py_type_name(quant_tab));
  QuantTab tab;
  for (auto [key, entry] : nb::cast<nb::dict>(quant_tab)) {
    // Indexing creates the record, so an entry that is no mapping still gets one, holding just its
    // name.
    QPar& par = tab[py::text(key)];
    par.name = py::text(key);
    // Both branches yield a reference owned here, a new one from the call or one made by Py_NewRef
    // for None, which is what nb::steal requires.
    nb::object dtype = nb::steal(PyMapping_Check(entry.ptr()) ? PyObject_CallMethod(entry.ptr(), "get", "s", "dtype")
                                                              : Py_NewRef(Py_None));
    // Null means that the entry's get raised; python_error takes over the pending exception.
    if (!dtype.is_valid()) throw nb::python_error();
    if (!dtype.is_none()) par.dtype = py::text(dtype);
    if (PyMapping_Check(entry.ptr()) && py::contains(entry, nb::str("sparse"))) {
      nb::object sparse = entry[nb::str("sparse")];
      // Anything with __index__ passes, so NumPy integers are accepted while the float 1.0 is
      // refused. None leaves the field unset.
      if (!sparse.is_none() && !PyIndex_Check(sparse.ptr()))
        throw TypeError("the sparse value of quant_tab[" + pytext::repr(par.name) + "] must be an integer, not " +
                        py_type_name(sparse));
      if (!sparse.is_none()) par.sparse = py::to_int64(sparse);
    }
  }
  return tab;
}

// The texts of a dict-like map of records for the names asked for, in the host's repr.
ordered_map<std::string, std::string> record_texts(nb::handle map, const std::vector<std::string>& names) {
  // Names the map does not hold are left out, and the rest keep the order of the request. A None
  // map gives an empty result.
  ordered_map<std::string, std::string> out;
  if (map.is_none()) return out;
  for (const auto& name : names) {
    nb::str key(name.c_str(), name.size());
    if (py::contains(map, key)) out[name] = py::text(nb::repr(map[key]));
  }
  return out;
}

// Collects what the core needs into fw before add_fw_inf_to_ir is called. Attributes read with
// plain getattr are required and raise when missing; those read through attr_or_none are optional.
void add_fw_inf(nb::handle base, IRGraph& ir, nb::handle quant_tab, bool restore_initializer, nb::handle folder) {
  FwInfBase fw;
  if (!folder.is_none()) fw.external_dir = py::fspath(folder);
  nb::object path = nb::getattr(base, "ori_model_path");
  if (!path.is_none()) fw.ori_model_path = py::fspath(path);
  fw.toolkit_version = text_value(nb::getattr(base, "toolkit_version"), "toolkit_version");
  nb::object args = nb::getattr(base, "args");
  fw.target_platform = text_value(nb::getattr(args, "target_platform"), "target_platform");
  fw.remove_weight = py::truthy(attr_or_none(args, "remove_weight"));
  nb::object custom = attr_or_none(args, "custom_string");
  // A custom_string that is not a str is ignored without an error.
  if (nb::isinstance<nb::str>(custom)) fw.custom_string = nb::cast<std::string>(custom);
  nb::object op_target = attr_or_none(args, "op_target");
  if (!op_target.is_none() && py::truthy(op_target))
    for (auto [k, v] : nb::cast<nb::dict>(op_target)) {
      // Uses the wording of Python's json module for a value it cannot write.
      if (!nb::isinstance<nb::str>(v)) throw TypeError("Object of type " + py_type_name(v) + " is not JSON serializable");
      fw.op_target[py::text(k)] = nb::cast<std::string>(v);
    }
  fw.sparse_infer = py::truthy(attr_or_none(args, "sparse_infer"));
  // These names come from the graph held by base, not from the ir argument.
  fw.base_weights_for_align = names_from_py(nb::getattr(nb::getattr(base, "ir"), "weights_for_align"));

  std::vector<std::string> ports = ir.inputs;
  ports.insert(ports.end(), ir.outputs.begin(), ir.outputs.end());
  // The metadata may be a dict with an "attrs" key or an object with an attrs attribute. In both
  // forms a missing one ends as None, which record_texts accepts.
  nb::object meta = nb::getattr(base, "inputs_meta", nb::none());
  nb::object attrs = nb::isinstance<nb::dict>(meta) ? nb::cast<nb::dict>(meta).attr("get")("attrs")
                                                     : attr_or_none(meta, "attrs");
  fw.attrs_text = record_texts(attrs, ports);
  // An input whose Reshape the boundary clean-up removed is described as the model takes it.
  if (!attrs.is_none())
    for (const auto& name : ir.inputs) {
      nb::str key(name.c_str(), name.size());
      if (!py::contains(attrs, key)) continue;
      nb::object rec = attrs[key];
      nb::object handed = handed_input_record(base, ir, name, rec);
      // The same object coming back means nothing differs, and the text made above stands. Another
      // object replaces that text for this input.
      if (!handed.is(rec)) fw.attrs_text[name] = py::text(nb::repr(handed));
    }
  fw.quant_tab_text = record_texts(attr_or_none(nb::getattr(base, "quantizer", nb::none()), "quant_tab"), ports);

  // The API object's own list: the kinds found are appended to it, also when a later
  // step fails.
  nb::object user_kind_obj = nb::getattr(base, "user_kind");
  if (!nb::isinstance<nb::list>(user_kind_obj))
    throw TypeError("user_kind must be a list, not " + py_type_name(user_kind_obj));
  nb::list user_kind = nb::borrow<nb::list>(user_kind_obj);
  std::vector<std::string> kinds = names_from_py(user_kind);
  // Marks where the caller's own kinds end: with two on entry and one added by the core, only
  // index 2 is appended, so the first two are not repeated.
  const size_t before = kinds.size();
  // The core works on this local vector through a pointer, so kinds must outlive the call below.
  fw.user_kind = &kinds;
  auto write_back = [&] {
    for (size_t i = before; i < kinds.size(); ++i) user_kind.append(vexo::py::py_str(kinds[i]));
  };
  // This table is a working copy; changes the core makes to it do not reach the caller's dict.
  QuantTab tab = light_quant_tab(quant_tab);
  try {
    add_fw_inf_to_ir(fw, ir, tab, restore_initializer);
  } catch (...) {
    write_back();
    throw;
  }
  write_back();
}

void update_fw_inf(IRGraph& ir, nb::dict attr) {
  PropUpdate update;
  for (auto [k, v] : attr) {
    PropValue value;
    if (nb::isinstance<nb::str>(v)) {
      value.text = py::text(v);
    } else if (nb::isinstance<nb::bytes>(v)) {
      // A property's value is text; bytes are taken as the model library takes them, as UTF-8.
      char* data = nullptr;
      Py_ssize_t size = 0;
      // data points into the bytes object's own buffer, so it is copied with its size, which also
      // keeps zero bytes inside the value.
      if (PyBytes_AsStringAndSize(v.ptr(), &data, &size) != 0) throw nb::python_error();
      value.text.assign(data, static_cast<size_t>(size));
      // The decoded string is only a check and is dropped; the value keeps the bytes copied above.
      nb::object decoded = nb::steal(PyUnicode_DecodeUTF8(data, size, "strict"));
      if (!decoded.is_valid()) {
        PyErr_Clear();
        throw Error("the value of the metadata property " + pytext::repr(py::text(k)) + " is not UTF-8 text");
      }
    } else if (nb::isinstance<nb::list>(v)) {
      value.kind = PropValue::Kind::LIST;
      // Every item must be a str; one number in the list raises TypeError before the graph is
      // updated.
      for (nb::handle item : v) value.list.push_back(text_value(item, "sequence item"));
    } else {
      // Only the type's name is kept of other values, so the core can name the type without
      // handling a Python object.
      value.kind = PropValue::Kind::OTHER;
      value.type_name = py_type_name(v);
    }
    update[py::text(k)] = std::move(value);
  }
  // Joining the list comes before any write; the caller's dict shows the joined text.
  auto it = update.find("weights_for_align");
  // Noted before the call, because a successful join changes the kind from LIST to TEXT and the
  // two cases could not be told apart afterwards.
  const bool was_list = it != update.end() && it->second.kind == PropValue::Kind::LIST;
  // Runs after success and failure alike. If the update stopped before the join, the kind is still
  // LIST and the caller's list stays; a value that came in as text is not rewritten.
  auto publish = [&] {
    auto w = update.find("weights_for_align");
    if (was_list && w->second.kind == PropValue::Kind::TEXT)
      attr["weights_for_align"] = py::path_str(w->second.text);  // the caller's names again, bytes or not
  };
  try {
    update_fw_inf_to_ir(ir, update);
  } catch (...) {
    publish();
    throw;
  }
  publish();
}

void save_dyn(nb::handle ctx, IRGraph& ir, nb::handle remove_weight, nb::handle save_vexo, nb::handle folder) {
  const QuantTab quant_tab = py::quant_tab_from_py(nb::getattr(nb::getattr(ctx, "quantizer"), "quant_tab"));
  DynExportHost host;
  // The host holds a pointer to the local table, which is valid for the length of this call.
  host.quant_tab = &quant_tab;
  host.add_path = [&](const std::string& path) {
    nb::object paths = nb::getattr(ctx, "dyn_check_onnx_paths");
    paths.attr("append")(py::path_str(path));
    nb::setattr(ctx, "dyn_check_onnx_paths", paths);  // a native field hands out copies
  };
  // Without a _build_vexo method on ctx the callback stays empty.
  if (nb::hasattr(ctx, "_build_vexo"))
    host.build_vexo = [&](IRGraph& work, QuantTab& tab) {
      // The Python method gets a new dict made from tab, and its changes to that dict are not read
      // back.
      nb::dict tab_py = py::quant_tab_to_py(tab);
      // The reference policy leaves ownership of the graph in C++, so the Python wrapper must not
      // be kept after the call returns.
      nb::getattr(ctx, "_build_vexo")(nb::cast(&work, nb::rv_policy::reference), tab_py);
      // The path is read after the build, so a value set during it is the one returned.
      return py::fspath(nb::getattr(ctx, "check_vexo_path"));
    };
  if (!folder.is_none()) host.folder = py::fspath(folder);
  save_dynamic_shape_onnx(host, ir, py::truthy(remove_weight), py::truthy(save_vexo));
}

std::vector<std::optional<Tensor>> examples(nb::handle seq) {
  std::vector<std::optional<Tensor>> out;
  for (nb::handle item : seq) {
    // None keeps its place as an empty optional: [a, None, b] gives three elements, so positions
    // still match the caller's sequence.
    if (item.is_none()) out.emplace_back();
    else out.emplace_back(model_net_py::tensor_from_py(item));
  }
  return out;
}

}  // namespace

void bind_meta(nb::module_& m) {
  m.def("add_share_weight_inf_to_ir", [](IRGraph& ir) { add_share_weight_inf_to_ir(ir); }, "ir"_a);
  // The entry itself, as the caller's model holds it, so that setting its value edits it.
  m.def(
      "get_props",
      [](nb::handle meta_props, nb::handle key) -> nb::object {
        // With duplicate keys the first entry wins.
        for (nb::handle entry : meta_props)
          if (entry.attr("key").equal(key)) return nb::borrow(entry);
        return nb::none();
      },
      "meta_props"_a, "key"_a);
  m.def("update_fw_inf_to_ir", &update_fw_inf, "ir"_a, "attr"_a);
  m.def("add_fw_inf_to_ir", &add_fw_inf, "base"_a, "ir"_a, "quant_tab"_a, "restore_initializer"_a = false,
        nb::kw_only(), "folder"_a.none() = nb::none());
  m.def(
      "spilt_ir",
      [](IRGraph& ir) {
        nb::list out;
        for (const auto& model : spilt_ir(ir)) out.append(py::to_py_message(model, "ModelProto"));
        return out;
      },
      "ir"_a);
  m.def(
      "gen_onnx",
      [](nb::handle node, nb::handle inputs, nb::handle inputs_is_const, nb::handle outputs, nb::handle name) {
        std::vector<bool> flags;
        // Truth values are taken one by one, so 0 and 1 serve as well as booleans, and the flags
        // keep the order of the inputs.
        for (nb::handle f : inputs_is_const) flags.push_back(py::truthy(f));
        onnx::ModelProto model =
            gen_onnx(py::from_py_message<onnx::NodeProto>(node, "node"), examples(inputs), flags, examples(outputs),
                     text_value(name, "name"));
        return py::to_py_message(model, "ModelProto");
      },
      "node"_a, "inputs"_a, "inputs_is_const"_a, "outputs"_a, "name"_a);
  m.def(
      "get_dynamic_shapes",
      [](const IRGraph& ir) -> nb::object {
        std::optional<DynamicShapes> shapes = get_dynamic_shapes(ir);
        // No result is reported as None, which a caller can tell from an empty dict.
        if (!shapes) return nb::none();
        nb::dict out;
        for (const auto& [name, list] : *shapes) {
          nb::list sets;
          for (const auto& shape : list) sets.append(model_net_py::shape_to_py(shape));
          out[vexo::py::py_str(name)] = sets;
        }
        return out;
      },
      "ir"_a);
  // folder comes after kw_only and so can be passed only by name.
  m.def("save_dynamic_shape_onnx", &save_dyn, "ctx"_a, "ir"_a, "remove_weight"_a.none(),
        "save_vexo"_a.none() = false, nb::kw_only(), "folder"_a.none() = nb::none());
}

}  // namespace vexo::node_kit_py
