#include "common/py/quant_param_bridge.h"

#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <utility>

#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"

namespace vexo::py {
namespace {

// The value under `key` of a dict, or an invalid object.
nb::object item(nb::handle d, const char* key) {
  PyObject* v = PyDict_Check(d.ptr()) ? PyDict_GetItemString(d.ptr(), key) : nullptr;
  return v ? nb::borrow(v) : nb::object();
}

std::optional<std::string> opt_text(nb::handle d, const char* key) {
  nb::object v = item(d, key);
  if (!v.is_valid()) return std::nullopt;
  return text(v);
}

// The metadata record of one model input; a missing-key error when there is none.
nb::object input_attr(nb::handle param, const std::string& inp) {
  return param["inputs_meta"]["attrs"][py_str(inp)];
}

}  // namespace

std::vector<double> reals(nb::handle seq) {
  std::vector<double> out;
  for (nb::handle x : seq) out.push_back(nb::cast<double>(nb::float_(x)));
  return out;
}

CalibInputAttrs calib_input_attrs(nb::handle attr, bool with_idx) {
  CalibInputAttrs a;
  if (with_idx) a.idx = to_int64(attr["idx"]);
  a.layout = text(attr["layout"]);
  a.rgb2bgr = truthy(attr["rgb2bgr"]);
  a.mean = reals(attr["mean"]);
  a.std = reals(attr["std"]);
  a.dtype = text(attr["dtype"]);
  return a;
}

InputMeta input_meta(nb::handle attr) {
  InputMeta m;
  for (nb::handle d : attr["shape"]) m.shape.push_back(PyIndex_Check(d.ptr()) ? to_int64(d) : -1);
  nb::object keep = nb::borrow(attr);
  m.mean = [keep] {
    nb::gil_scoped_acquire gil;
    return reals(keep["mean"]);
  };
  m.std = [keep] {
    nb::gil_scoped_acquire gil;
    return reals(keep["std"]);
  };
  return m;
}

QuantParam quant_param(nb::handle param) {
  QuantParam p;
  p.dtype_a = opt_text(param, "dtype_a");
  p.dtype_w = opt_text(param, "dtype_w");
  p.qtype = opt_text(param, "qtype");
  p.qmethod = opt_text(param, "qmethod");
  p.qalgorithm = opt_text(param, "qalgorithm");
  if (nb::object v = item(param, "qnbins"); v.is_valid()) p.qnbins = to_int64(v);
  if (nb::object v = item(param, "sparse_infer"); v.is_valid()) p.sparse_infer = truthy(v);
  nb::object meta = item(param, "inputs_meta");
  if (meta.is_valid()) p.dataset = opt_text(meta, "dataset");
  nb::object keep = nb::borrow(param);
  p.host = hold_py(param);
  p.input_attrs = [keep](const std::string& inp) {
    nb::gil_scoped_acquire gil;
    return calib_input_attrs(input_attr(keep, inp));
  };
  p.input_meta = [keep](const std::string& inp) {
    nb::gil_scoped_acquire gil;
    return input_meta(input_attr(keep, inp));
  };
  p.input_zp_scale = [keep](const std::string& inp) -> std::optional<std::pair<int64_t, double>> {
    nb::gil_scoped_acquire gil;
    nb::object attr = input_attr(keep, inp);
    nb::object zp = item(attr, "zero_point"), scale = item(attr, "scale");
    if (!zp.is_valid() || !scale.is_valid()) return std::nullopt;
    return std::pair{to_int64(zp[0]), nb::cast<double>(nb::float_(scale[0]))};
  };
  return p;
}

}  // namespace vexo::py
