// The quantisation annotation of vexo.api.node_kit: the caller's table dict is read into
// the annotation's records, and the fields the run changes are written back into the
// caller's own entry dicts. The clean-up passes and qcoeff_weight run on the dict itself,
// looked up when the call is made.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "api/node_kit/quant_annotation.h"
#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/tensor_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::AnnotPar;
using vexo::AnnotTab;
using vexo::IRGraph;

namespace {

// Builds the path shown in error messages, such as quant_tab['conv1']['scale'], so that the caller
// learns which entry and which field was refused.
std::string where(const std::string& key, const char* field) {
  return "quant_tab['" + key + "']['" + field + "']";
}

// PyDict_GetItemString hands out a borrowed reference, or null for a missing field; nb::borrow
// adds a reference of its own. A missing field gives an invalid object and a field holding None a
// valid one, so each reader decides for itself what None means.
nb::object get(nb::handle d, const char* field) {
  PyObject* v = PyDict_GetItemString(d.ptr(), field);
  return v ? nb::borrow(v) : nb::object();
}

// Only a missing field counts as absent: a field that holds None fails the text check and raises
// TypeError.
std::optional<std::string> opt_text(nb::handle d, const std::string& key, const char* field) {
  nb::object v = get(d, field);
  if (!v.is_valid()) return std::nullopt;
  if (!nb::isinstance<nb::str>(v)) throw vexo::TypeError(where(key, field) + " must be text");
  return nb::cast<std::string>(v);
}

// A value as the array NumPy makes of it (a copy: the caller's value is never touched).
vexo::Tensor array_of(nb::handle v, const std::string& key, const char* field) {
  nb::object arr;
  // Only ValueError is reworded with the entry and field; other Python errors pass through
  // unchanged.
  try {
    arr = nb::module_::import_("numpy").attr("array")(v);
  } catch (nb::python_error& e) {
    // Lists of unequal lengths: NumPy's words alone do not say which value.
    if (!e.matches(PyExc_ValueError)) throw;
    throw vexo::Error(where(key, field) + " is not a rectangular numeric array: " + e.what());
  }
  try {
    return vexo::py::from_numpy(arr);
  } catch (const vexo::TypeError& e) {
    throw vexo::TypeError(where(key, field) + " is not a numeric array: " + e.what());
  }
}

// With none_is_absent left false, a None goes on to array_of like other values. Only ori_min and
// ori_max ask for None to mean absent.
std::optional<vexo::Tensor> opt_array(nb::handle d, const std::string& key, const char* field,
                                      bool none_is_absent = false) {
  nb::object v = get(d, field);
  if (!v.is_valid() || (none_is_absent && v.is_none())) return std::nullopt;
  return array_of(v, key, field);
}

std::vector<double> numbers(nb::handle v, const std::string& key, const char* field) {
  std::vector<double> out;
  for (nb::handle x : v) {
    double d = PyFloat_AsDouble(x.ptr());
    // PyFloat_AsDouble returns -1.0 both for the number -1 and for a failure, so the error state
    // has to be asked too: [2, -1] reads as 2.0 and -1.0, while ["a"] throws.
    if (d == -1.0 && PyErr_Occurred()) {
      // The Python error is dropped before the C++ one is thrown, or it would stay pending while
      // another exception is raised.
      PyErr_Clear();
      throw vexo::TypeError(where(key, field) + " must be text or a list of numbers");
    }
    out.push_back(d);
  }
  return out;
}

// The order here fixes the order of the pairs in par.qmode, whatever the order of the fields in
// the caller's dict.
constexpr const char* qmode_fields[] = {"qmode",           "qmode_dtype",       "qmode_scale",  "qmode_zero_point",
                                        "qmode_op_name",   "qmode_multipliers", "qmode_shifts", "qmode_offsets"};

void read_qmode(nb::handle d, const std::string& key, AnnotPar& par) {
  for (const char* field : qmode_fields) {
    nb::object v = get(d, field);
    if (!v.is_valid() || v.is_none()) continue;
    // Text is tested first because a Python str has __iter__ as well and would otherwise be read
    // as a list of numbers.
    if (nb::isinstance<nb::str>(v))
      par.qmode.emplace_back(field, nb::cast<std::string>(v));
    else if (nb::hasattr(v, "__iter__"))
      par.qmode.emplace_back(field, numbers(v, key, field));
    else
      throw vexo::TypeError(where(key, field) + " must be text or a list of numbers");
  }
}

// Reads one entry without changing it. Errors name the entry by key, so the type check comes
// before the field lookups, which need a real dict.
AnnotPar read_entry(nb::handle d, const std::string& key) {
  if (!nb::isinstance<nb::dict>(d)) throw vexo::TypeError("quant_tab['" + key + "'] must be a dict");
  AnnotPar par;
  par.dtype = opt_text(d, key, "dtype");
  par.qmethod = opt_text(d, key, "qmethod");
  // True becomes "1" and text is taken as it is. False and None reach opt_text and raise
  // TypeError, since neither is a str.
  if (nb::object v = get(d, "qcoeff"); v.is_valid()) {
    // The table's dict form writes the mark "1" as True.
    if (nb::isinstance<nb::bool_>(v) && nb::cast<bool>(v))
      par.qcoeff = "1";
    else
      par.qcoeff = opt_text(d, key, "qcoeff");
  }
  par.scale = opt_array(d, key, "scale");
  par.zero_point = opt_array(d, key, "zero_point");
  par.min = opt_array(d, key, "min");
  par.max = opt_array(d, key, "max");
  par.ori_min = opt_array(d, key, "ori_min", true);
  par.ori_max = opt_array(d, key, "ori_max", true);
  par.shapes = opt_array(d, key, "shapes");
  // asarray makes no copy of a value that is already an array, unlike array_of, and a failure here
  // is raised without the entry and field in its message.
  if (nb::object v = get(d, "w_int"); v.is_valid() && !v.is_none())
    par.w_int = vexo::py::from_numpy(nb::module_::import_("numpy").attr("asarray")(v));
  // This is a sequence of integers, apart from the "shapes" field above, which is read as an
  // array.
  if (nb::object v = get(d, "shape"); v.is_valid() && !v.is_none()) {
    std::vector<int64_t> shape;
    for (nb::handle x : v) shape.push_back(vexo::py::to_int64(x));
    par.shape = std::move(shape);
  }
  read_qmode(d, key, par);
  return par;
}

// Only reads the dict, so a bad entry throws with the caller's table as it was.
AnnotTab read_tab(nb::handle quant_tab) {
  AnnotTab tab;
  for (auto [k, v] : vexo::py::dict_arg(quant_tab, "quant_tab")) {
    std::string key = vexo::py::key_arg(k, "quant_tab");
    tab[key] = read_entry(v, key);
  }
  return tab;
}

// The caller's dict gets plain Python values, not arrays; for a zero-dimensional array tolist
// gives a bare number.
nb::object as_list(const vexo::Tensor& t) { return vexo::py::to_numpy(t).attr("tolist")(); }

// Writes just the fields whose bit is set in par.edited, into the entry dicts the caller already
// holds. Unmarked fields keep the very objects the caller put there.
void write_back(nb::handle quant_tab, AnnotTab& tab) {
  for (auto it = tab.begin(); it != tab.end(); ++it) {
    const std::string& key = it->first;
    AnnotPar& par = it.value();
    if (!par.edited) continue;
    // The entry is looked up by name again and must still be in the dict; a missing one raises
    // KeyError.
    nb::object d = nb::borrow<nb::dict>(quant_tab)[vexo::py::py_str(key)];
    // A set bit is taken as a promise that the matching optional is filled, because it is
    // dereferenced without a test. Code that sets a bit must set the value too.
    if (par.edited & AnnotPar::DTYPE) d["dtype"] = *par.dtype;
    if (par.edited & AnnotPar::QMETHOD) d["qmethod"] = *par.qmethod;
    if (par.edited & AnnotPar::MIN) d["min"] = as_list(*par.min);
    if (par.edited & AnnotPar::MAX) d["max"] = as_list(*par.max);
    if (par.edited & AnnotPar::ORI_MIN) d["ori_min"] = as_list(*par.ori_min);
    if (par.edited & AnnotPar::ORI_MAX) d["ori_max"] = as_list(*par.ori_max);
    // Clearing the bits makes a second call write nothing, so values already handed over cannot
    // later overwrite what a Python pass made of them.
    par.edited = 0;
  }
}

// The fields the table type carries through a clean-up pass.
constexpr const char* table_fields[] = {
    "name", "dtype", "qtype", "qmethod", "min", "max", "scale", "zero_point", "ori_min", "ori_max", "ori_scale",
    "shape", "sparse", "narrow_range", "qcoeff", "is_inter", "fake_convert", "custom", "s", "qmode", "qmode_dtype",
    "qmode_scale", "qmode_zero_point", "qmode_mean", "qmode_std", "qmode_multipliers", "qmode_shifts",
    "qmode_offsets", "qmode_op_name", "dtype_fix"};

// Puts back, into each entry still under its name, the fields outside the table type and
// the text form of the qcoeff mark.
void restore_extras(nb::handle quant_tab, nb::handle before) {
  for (auto [k, old] : nb::borrow<nb::dict>(before)) {
    PyObject* now = PyDict_GetItem(quant_tab.ptr(), k.ptr());
    // An entry that the pass removed or renamed gets nothing back.
    if (!now || !PyDict_Check(now)) continue;
    nb::dict entry = nb::borrow<nb::dict>(now);
    for (auto [field, value] : nb::borrow<nb::dict>(old)) {
      const std::string f = nb::cast<std::string>(nb::str(field));
      bool known = false;
      for (const char* t : table_fields) known = known || f == t;
      // A field such as w_int returns only if the pass left none of that name. A field listed in
      // table_fields that is now gone, such as scale, stays gone.
      if (!known && !entry.contains(field)) entry[field] = value;
      // If the mark was the text "1" and is now True, the text comes back. A mark that is text
      // after the pass is left alone.
      if (f == "qcoeff" && nb::isinstance<nb::str>(value) && entry.contains(field) &&
          nb::isinstance<nb::bool_>(entry[field]))
        entry[field] = value;
    }
  }
}

void add_quant_to_ir_py(nb::handle ir_obj, nb::handle quant_tab, nb::handle rm_dataconvert, nb::handle rm_reshape,
                        nb::handle adjust_float, nb::handle is_qcoeff, nb::handle args) {
  // The reference is to the graph inside the Python object, so the core and the Python passes,
  // which are given ir_obj, edit the same graph.
  IRGraph& ir = nb::cast<IRGraph&>(ir_obj);
  if (!nb::isinstance<nb::dict>(quant_tab)) throw vexo::TypeError("quant_tab must be a dict");
  vexo::AnnotOptions opt;
  opt.rm_dataconvert = vexo::py::truthy(rm_dataconvert);
  opt.rm_reshape = vexo::py::truthy(rm_reshape);
  opt.adjust_float = vexo::py::truthy(adjust_float);
  opt.is_qcoeff = vexo::py::truthy(is_qcoeff);
  if (!args.is_none()) {
    nb::object kwargs = args.attr("kwargs");
    // Either option being true is enough to set clip_to_relu, and one missing from kwargs counts
    // as false.
    for (const char* key : {"sram_prefer", "nbuf_prefer"})
      if (vexo::py::truthy(kwargs.attr("get")(key, false))) opt.clip_to_relu = true;
  }
  // A pass edits the dict: the records' edits go in first, and come back out with its own.
  // The clean-up passes refill the dict from the table type, which drops the fields it does
  // not know (`w_int`, `shapes`) and writes the mark "1" as True: those are put back.
  auto on_dict = [&](const char* module, const char* name, bool refills) {
    // ir_obj is captured by reference, which holds because the hooks live only as long as this
    // call; the remaining captures are copies.
    return [&ir_obj, quant_tab, module, name, refills](AnnotTab& tab) {
      write_back(quant_tab, tab);
      nb::dict before;
      if (refills)
        for (auto [k, v] : nb::borrow<nb::dict>(quant_tab)) before[k] = nb::dict(nb::borrow<nb::dict>(v));
      nb::module_::import_(module).attr(name)(ir_obj, quant_tab);
      if (refills) restore_extras(quant_tab, before);
      // The records are rebuilt from the edited dict. If reading throws, the assignment never
      // happens and tab keeps records whose bits write_back has cleared, so the outer write_back
      // leaves the pass's edits in place.
      tab = read_tab(quant_tab);
    };
  };
  vexo::AnnotHooks hooks;
  hooks.remove_dataconvert = on_dict("vexo.api.node_kit", "_remove_dataconvert", true);
  hooks.remove_reshape = on_dict("vexo.api.node_kit", "_remove_reshape", true);
  hooks.clip_to_relu = on_dict("vexo.api.node_kit", "_clip_to_relu", true);
  hooks.qcoeff_weight = on_dict("vexo.api.calib_kit", "qcoeff_weight", false);

  // Reading comes before the graph is touched, so a malformed table raises with the graph
  // unchanged.
  AnnotTab tab = read_tab(quant_tab);
  try {
    vexo::add_quant_to_ir(ir, tab, opt, hooks);
  } catch (...) {
    // Edits not yet handed over go into the dict on failure too, so that the table shows how far
    // the run came.
    write_back(quant_tab, tab);
    throw;
  }
  write_back(quant_tab, tab);
}

nb::object make_quant_ssentry_py(const std::string& name, const std::string& key, nb::handle tensor,
                                 nb::handle iinfos, nb::handle ivalues, nb::handle tquant_map) {
  // The name and key stand in for entry and field in error messages.
  vexo::Tensor arr = array_of(tensor, name, key.c_str());
  vexo::QuantParams params;
  vexo::onnx::StringStringEntryProto entry = vexo::_make_quant_ssentry(name, key, arr, params);
  nb::object info = vexo::py::to_py_message(params.iinfos.front(), "ValueInfoProto");
  nb::object proto = vexo::py::to_py_message(params.ivalues.front(), "TensorProto");
  nb::object stored = vexo::py::to_numpy(params.tquant_map.begin()->second);
  nb::object result = vexo::py::to_py_message(entry, "StringStringEntryProto");
  // The caller's containers are changed only after all conversions above have succeeded, so a
  // failed conversion leaves the two lists and the map as they were.
  iinfos.attr("append")(info);
  ivalues.attr("append")(proto);
  tquant_map[vexo::py::py_str(entry.value())] = stored;
  return result;
}

std::string annotation_to_string_py(nb::handle annotation, nb::handle tquant_map, nb::handle quant_tab) {
  auto ann = vexo::py::from_py_message<vexo::onnx::TensorAnnotation>(annotation, "annotation");
  vexo::ordered_map<std::string, vexo::Tensor> params;
  for (const auto& entry : ann.quant_parameter_tensor_names()) {
    nb::str value = vexo::py::py_str(entry.value());
    // Names not in tquant_map are skipped, and a name used by several entries is converted once.
    if (!vexo::py::contains(tquant_map, value) || params.count(entry.value())) continue;
    params[entry.value()] =
        vexo::py::from_numpy(nb::module_::import_("numpy").attr("asarray")(tquant_map[value]));
  }
  // The tensor must have an entry in quant_tab, or the lookup raises; only the entry's qmode
  // fields are read from it.
  nb::object rec = quant_tab[vexo::py::py_str(ann.tensor_name())];
  AnnotPar par;
  read_qmode(rec, ann.tensor_name(), par);
  return vexo::_annotation_to_string(ann, params, par);
}

}  // namespace

void bind_annotation(nb::module_& m) {
  // The names given here are the keywords Python callers may use, so renaming one breaks calls
  // that pass it by name.
  m.def("add_quant_to_ir", &add_quant_to_ir_py, "ir"_a, "quant_tab"_a, "rm_dataconvert"_a.none() = true,
        "rm_reshape"_a.none() = false, "adjust_float"_a.none() = true, "is_qcoeff"_a.none() = false,
        "args"_a.none() = nb::none());
  m.def(
      "_make_ssentry",
      [](const std::string& key, const std::string& value) {
        return vexo::py::to_py_message(vexo::_make_ssentry(key, value), "StringStringEntryProto");
      },
      "key"_a, "value"_a);
  m.def("_make_quant_ssentry", &make_quant_ssentry_py, "name"_a, "key"_a, "tensor"_a, "iinfos"_a, "ivalues"_a,
        "tquant_map"_a);
  m.def("_annotation_to_string", &annotation_to_string_py, "annotation"_a, "tquant_map"_a, "quant_tab"_a);
}
