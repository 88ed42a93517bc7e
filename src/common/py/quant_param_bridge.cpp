/*
 * Turns the Python `param` dict into the core's QuantParam. Plain settings are read at once in
 * quant_param; what depends on a model input is left to callbacks that walk
 * param['inputs_meta']['attrs'][inp] on each call. Optional settings go through `item`, which
 * reports absence quietly, while required ones go through `keyed`, whose error says where the key
 * was expected. The callbacks own a reference to the dict, so they see edits made to it after the
 * conversion.
 */
#include "common/py/quant_param_bridge.h"

#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"
#include "common/pytext.h"

namespace vexo::py {
namespace {

// The value under `key` of a dict, or an invalid object.
nb::object item(nb::handle d, const char* key) {
  // Anything but a dict counts as lacking the key, so an `inputs_meta` of None simply has no
  // dataset. The lookup lends its reference, hence the borrow below.
  PyObject* v = PyDict_Check(d.ptr()) ? PyDict_GetItemString(d.ptr(), key) : nullptr;
  return v ? nb::borrow(v) : nb::object();
}

std::optional<std::string> opt_text(nb::handle d, const char* key) {
  nb::object v = item(d, key);
  if (!v.is_valid()) return std::nullopt;
  return text(v);
}

nb::object field(nb::handle attr, const char* key, const std::string& where, const char* what) {
  return keyed(attr, nb::str(key), where, what);
}

std::string attr_where(const std::string& inp) {
  // For an input named x this reads param['inputs_meta']['attrs']['x'].
  return inp.empty() ? std::string("The input's record") : "param['inputs_meta']['attrs'][" + pytext::repr(inp) + "]";
}

}  // namespace

// `map[key]`; a missing key is a key error saying where it was looked for and what belongs
// there (the bare key names neither).
nb::object keyed(nb::handle map, nb::handle key, const std::string& where, const std::string& what) {
  try {
    // The subscript is lazy until it becomes an nb::object, which the return type forces here,
    // inside the try.
    return map[key];
  } catch (nb::python_error& e) {
    // Other failures, such as subscripting an object that has no items, keep their own Python
    // error.
    if (!e.matches(PyExc_KeyError)) throw;
    throw KeyError(where + " has no " + text(nb::repr(key)) + ": " + what);
  }
}

nb::object meta_key(nb::handle param, const char* key) {
  // Looked up level by level, so the error can tell a missing `inputs_meta` from a key missing
  // inside it.
  nb::object meta = keyed(param, nb::str("inputs_meta"), param_key_holder("inputs_meta"),
                          param_key_meaning("inputs_meta"));
  return keyed(meta, nb::str(key), param_key_holder(key), param_key_meaning(key));
}

// The metadata record of one model input; a missing-key error naming the level that lacks it.
nb::object input_record(nb::handle param, const std::string& inp) {
  nb::object attrs = meta_key(param, "attrs");
  return keyed(attrs, py_str(inp), "param['inputs_meta']['attrs']",
               "the attributes of that model input, which its calibration samples are read with");
}

std::vector<double> reals(nb::handle seq) {
  std::vector<double> out;
  for (nb::handle x : seq) out.push_back(nb::cast<double>(nb::float_(x)));
  return out;
}

constexpr const char* kMeanWhat = "the per-channel mean the samples are normalised with";
constexpr const char* kStdWhat = "the per-channel standard deviation the samples are normalised with";

// Fields are read in a fixed order and the first one missing is the one reported. Without
// `with_idx`, `a.idx` keeps its default and the record need not hold that key.
CalibInputAttrs calib_input_attrs(nb::handle attr, bool with_idx, const std::string& inp) {
  const std::string w = attr_where(inp);
  CalibInputAttrs a;
  if (with_idx) a.idx = to_int64(field(attr, "idx", w, "the position of the input's file on a dataset line"));
  a.layout = text(field(attr, "layout", w, "the layout of the input's samples (as nchw or nhwc)"));
  a.rgb2bgr = truthy(field(attr, "rgb2bgr", w, "whether the samples' colour channels are swapped"));
  a.mean = reals(field(attr, "mean", w, kMeanWhat));
  a.std = reals(field(attr, "std", w, kStdWhat));
  a.dtype = text(field(attr, "dtype", w, "the element type the input is fed as"));
  return a;
}

InputMeta input_meta(nb::handle attr, const std::string& inp) {
  InputMeta m;
  nb::object shape = field(attr, "shape", attr_where(inp), "the input's dimensions");
  // Anything with __index__ counts as a size, NumPy integers included; a name does not. ['batch',
  // 3, 224, 224] becomes {-1, 3, 224, 224}.
  for (nb::handle d : shape) m.shape.push_back(PyIndex_Check(d.ptr()) ? to_int64(d) : -1);
  nb::object keep = nb::borrow(attr);
  // Read only when called, so a record without mean or std still yields its shape and the key
  // error comes from the call that needs the value. The captured reference keeps the record alive
  // until then.
  m.mean = [keep, inp] {
    nb::gil_scoped_acquire gil;
    return reals(field(keep, "mean", attr_where(inp), kMeanWhat));
  };
  m.std = [keep, inp] {
    nb::gil_scoped_acquire gil;
    return reals(field(keep, "std", attr_where(inp), kStdWhat));
  };
  return m;
}

QuantParam quant_param(nb::handle param) {
  QuantParam p;
  // Settings absent from the dict stay unset here, which the core can tell from a setting that is
  // present.
  p.dtype_a = opt_text(param, "dtype_a");
  p.dtype_w = opt_text(param, "dtype_w");
  p.qtype = opt_text(param, "qtype");
  p.qmethod = opt_text(param, "qmethod");
  p.qalgorithm = opt_text(param, "qalgorithm");
  if (nb::object v = item(param, "qnbins"); v.is_valid()) p.qnbins = to_int64(v);
  if (nb::object v = item(param, "sparse_infer"); v.is_valid()) p.sparse_infer = truthy(v);
  nb::object meta = item(param, "inputs_meta");
  // A build without quantisation stores None there: no list, not one named "None".
  if (meta.is_valid())
    if (nb::object d = item(meta, "dataset"); d.is_valid() && !d.is_none()) p.dataset = text(d);
  // Tells that the key is present, not that it holds anything: an `inputs_meta` of None also gives
  // true.
  p.has_inputs_meta = meta.is_valid();
  nb::object keep = nb::borrow(param);
  p.host = hold_py(param);
  p.input_attrs = [keep](const std::string& inp) {
    nb::gil_scoped_acquire gil;
    return calib_input_attrs(input_record(keep, inp), true, inp);
  };
  p.input_meta = [keep](const std::string& inp) {
    nb::gil_scoped_acquire gil;
    return input_meta(input_record(keep, inp), inp);
  };
  // Gives a pair only if the record has both fields, and takes the first element of each:
  // zero_point [114, 120] with scale [0.5, 0.25] gives (114, 0.5). A missing record is still a key
  // error, not nullopt.
  p.input_zp_scale = [keep](const std::string& inp) -> std::optional<std::pair<int64_t, double>> {
    nb::gil_scoped_acquire gil;
    nb::object attr = input_record(keep, inp);
    nb::object zp = item(attr, "zero_point"), scale = item(attr, "scale");
    if (!zp.is_valid() || !scale.is_valid()) return std::nullopt;
    return std::pair{to_int64(zp[0]), nb::cast<double>(nb::float_(scale[0]))};
  };
  return p;
}

}  // namespace vexo::py
