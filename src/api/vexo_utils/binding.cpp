#include "api/vexo_utils/binding.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "api/vexo_utils/check_report.h"
#include "api/vexo_utils/edit_distance.h"
#include "api/vexo_utils/exec_command.h"
#include "api/vexo_utils/helpers.h"
#include "api/vexo_utils/input_loading.h"
#include "api/vexo_utils/onnx_quant_tab.h"
#include "api/vexo_utils/preprocess.h"
#include "api/vexo_utils/version.h"
#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"
#include "common/py/tensor_bridge.h"

namespace vexo::vexo_utils_py {

namespace {

using vexo::py::fspath;
using vexo::py::text;
using vexo::py::truthy;

std::string type_of(nb::handle obj) { return nb::cast<std::string>(nb::type_name(obj.type())); }

void flatten_into(nb::handle obj, nb::list& out) {
  if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr())) {
    out.append(obj);
    return;
  }
  // Nesting deeper than the host allows ends in its RecursionError, not a crashed stack.
  if (Py_EnterRecursiveCall(" in list_flatten")) throw nb::python_error();
  try {
    for (nb::handle item : obj) flatten_into(item, out);
  } catch (...) {
    Py_LeaveRecursiveCall();
    throw;
  }
  Py_LeaveRecursiveCall();
}

int64_t as_index(nb::handle obj) { return py::to_int64(obj); }

// A list of sizes; an element that is no integer is the host's TypeError.
std::vector<int64_t> sizes(nb::handle seq) {
  std::vector<int64_t> out;
  for (nb::handle x : seq) out.push_back(as_index(x));
  return out;
}

std::optional<Tensor> optional_array(nb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return vexo::py::from_numpy(obj);
}

std::string layout_text(nb::handle layout) {
  // Layouts are compared as exact texts; anything else matches neither and shows as str().
  return text(layout);
}

}  // namespace

nb::list list_flatten(nb::handle lst) {
  nb::list out;
  flatten_into(lst, out);
  return out;
}

nb::object find_gcd(nb::handle list) {
  nb::list items = nb::list(list);
  if (items.size() == 0) throw TypeError("reduce() of empty iterable with no initial value");
  if (items.size() == 1) return items[0];
  std::vector<int64_t> values;
  for (nb::handle x : items) values.push_back(as_index(x));
  return nb::int_(vexo::find_gcd_magnitude(values));
}

bool is_subset(nb::handle set_a, nb::handle set_b) {
  for (nb::handle x : set_b)
    if (!vexo::py::contains(set_a, x)) return false;
  return true;
}

int64_t calculate_edit_distance(nb::handle word1, nb::handle word2) {
  if (nb::isinstance<nb::str>(word1) && nb::isinstance<nb::str>(word2)) {
    Py_ssize_t n1 = 0, n2 = 0;
    const char* s1 = PyUnicode_AsUTF8AndSize(word1.ptr(), &n1);
    const char* s2 = s1 ? PyUnicode_AsUTF8AndSize(word2.ptr(), &n2) : nullptr;
    if (s1 && s2)
      return vexo::calculate_edit_distance(std::string_view(s1, static_cast<size_t>(n1)),
                                           std::string_view(s2, static_cast<size_t>(n2)));
    // A lone surrogate has no UTF-8 form: such texts are compared character by character below.
    PyErr_Clear();
  }
  // Other sequences: their elements compared with the host's equality.
  if (PyObject_Length(word1.ptr()) < 0 || PyObject_Length(word2.ptr()) < 0) throw nb::python_error();
  nb::list a = nb::list(word1), b = nb::list(word2);
  return vexo::edit_distance_by(a.size(), b.size(), [&](size_t i1, size_t i2) {
    int r = PyObject_RichCompareBool(a[i1].ptr(), b[i2].ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
  });
}

nb::tuple exec_command(nb::handle cmd, nb::handle use_shell) {
  bool shell = truthy(use_shell);
  CommandResult r;
  if (nb::isinstance<nb::list>(cmd)) {
    // A list with the shell: its first text is the command line, the others the shell's
    // $0, $1 ... (as the host's process module does).
    std::vector<std::string> argv;
    if (shell) argv = {"/bin/sh", "-c"};
    for (nb::handle a : cmd) argv.push_back(fspath(a));
    nb::gil_scoped_release unlocked;
    r = vexo::exec_command(argv);
  } else if (nb::isinstance<nb::str>(cmd)) {
    // A text holding lone surrogates (a file name that is no UTF-8, as os.fsdecode gives it)
    // runs with those bytes, as the host's process module encodes it.
    std::string line = text(cmd);
    nb::gil_scoped_release unlocked;
    r = vexo::exec_command(line, shell);
  } else {
    throw TypeError("cmd must be a list of argument texts or a command text, not " + type_of(cmd));
  }
  return nb::make_tuple(r.status, r.text);
}

std::string installed_torch_version() {
  return text(nb::module_::import_("torch").attr("__version__"));
}

bool pt_version_check(nb::handle model) { return vexo::pt_version_check(fspath(model), installed_torch_version); }

int torch_version_compare(const std::string& ver2) {
  return vexo::torch_version_compare(installed_torch_version(), ver2);
}

nb::object get_input_img(nb::handle path_array, nb::handle s_layout, nb::handle r_shape, nb::handle r_layout,
                         nb::handle r_rgb2bgr, int64_t r_expand_batch) {
  InputSource src;
  std::optional<Tensor> given;
  if (nb::isinstance<nb::str>(path_array)) {
    src = fspath(path_array);  // refuses a NUL (the cut path names another file); keeps names that are no UTF-8
  } else if (PyObject_IsInstance(path_array.ptr(), nb::module_::import_("numpy").attr("ndarray").ptr()) == 1) {
    given = vexo::py::from_numpy(path_array);
    src = *given;
  }
  Tensor out = vexo::get_input_img(src, layout_text(s_layout), sizes(r_shape),
                                   layout_text(r_layout), truthy(r_rgb2bgr), r_expand_batch);
  // Data that needed no moving is the caller's array itself.
  if (given && out.shares_storage(*given) && out.shape() == given->shape()) return nb::borrow(path_array);
  return vexo::py::to_numpy(out);
}

nb::object preprocess_input(nb::handle s_input, nb::handle s_layout, nb::handle mean, nb::handle std,
                            nb::handle dtype, nb::handle par) {
  std::optional<std::string> qmode;
  if (!par.is_none() && truthy(par) && vexo::py::contains(par, nb::str("qmode"))) {
    nb::object q = par[nb::str("qmode")];
    if (nb::isinstance<nb::str>(q)) qmode = nb::cast<std::string>(q);
  }
  if (keeps_raw_input(qmode)) return nb::borrow(s_input);
  nb::module_ np = nb::module_::import_("numpy");
  DType to = dtype_from_name(text(np.attr("dtype")(dtype).attr("name")));
  Tensor out = vexo::preprocess_input(vexo::py::from_numpy(s_input), layout_text(s_layout),
                                      vexo::py::from_numpy(np.attr("asarray")(mean)),
                                      vexo::py::from_numpy(np.attr("asarray")(std)), to, qmode);
  return vexo::py::to_numpy(out);
}

bool print_check_results(nb::handle prefix, nb::handle names, nb::handle outs_truth, nb::handle outs,
                         nb::handle torch_outputs, nb::handle quant_params, double cos_threshold) {
  std::vector<std::optional<Tensor>> truth;
  for (nb::handle t : outs_truth) truth.push_back(optional_array(t));
  // Only the positions the report reaches are read, as it reads them.
  size_t n = truth.size();
  auto prefix_of = [n](nb::handle seq) {
    Py_ssize_t len = PyObject_Length(seq.ptr());
    if (len < 0) throw nb::python_error();
    return std::min(n, static_cast<size_t>(len));
  };
  std::vector<std::string> name_texts;
  std::vector<std::optional<Tensor>> results;
  for (size_t j = 0, m = prefix_of(names); j < m; ++j) name_texts.push_back(text(names[j]));
  for (size_t j = 0, m = prefix_of(outs); j < m; ++j) results.push_back(optional_array(outs[j]));

  std::function<QuantizedOutput(size_t)> torch_fn;
  if (!torch_outputs.is_none())
    torch_fn = [&](size_t j) {
      nb::object t = torch_outputs[j];
      nb::object values = nb::module_::import_("torch").attr("dequantize")(t).attr("detach")().attr("numpy")();
      return QuantizedOutput{vexo::py::from_numpy(values), nb::cast<double>(t.attr("q_scale")()),
                             as_index(t.attr("q_zero_point")())};
    };
  std::function<QuantParam(size_t)> quant_fn;
  if (!quant_params.is_none())
    quant_fn = [&](size_t j) {
      nb::object p = quant_params[j];
      nb::object asarray = nb::module_::import_("numpy").attr("asarray");
      return QuantParam{vexo::py::from_numpy(asarray(p[0])), vexo::py::from_numpy(asarray(p[1]))};
    };
  return vexo::print_check_results(text(prefix), name_texts, truth, results, torch_fn, quant_fn, cos_threshold);
}

nb::dict parse_onnx_quant_tab(nb::handle base) {
  nb::object quantized_dtype = base.attr("args").attr("quantized_dtype");
  if (!nb::isinstance<nb::str>(quantized_dtype))
    throw TypeError("args.quantized_dtype must be a text, not " + type_of(quantized_dtype));
  vexo::py::require_module("vexo.api.model_net");
  nb::object ir_obj = base.attr("ir");
  if (!nb::isinstance<IRGraph>(ir_obj)) throw TypeError("base.ir must be an IRGraph, not " + type_of(ir_obj));
  const IRGraph& ir = nb::cast<const IRGraph&>(ir_obj);
  return vexo::py::quant_tab_to_py(vexo::_parse_onnx_quant_tab(ir, nb::cast<std::string>(quantized_dtype)));
}

}  // namespace vexo::vexo_utils_py
