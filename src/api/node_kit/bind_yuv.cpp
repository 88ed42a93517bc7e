// insert_yuv_preprocess of vexo.api.node_kit: the configuration record's options, the
// quantisation table as a dict and the input metadata's "attrs" records, edited in place.
#include <nanobind/nanobind.h>

#include "api/node_kit/yuv_preprocess.h"
#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::object option(nb::handle args, const char* name, nb::handle fallback) {
  if (args.is_none() || !nb::hasattr(args, name)) return nb::borrow(fallback);
  return nb::getattr(args, name);
}

// Whether an option holds anything. An array's truth is ambiguous: a sized value counts as
// configured when it is not empty.
bool configured(nb::handle v) {
  if (v.is_none()) return false;
  const Py_ssize_t n = PyObject_Length(v.ptr());
  if (n >= 0) return n > 0;
  PyErr_Clear();
  return vexo::py::truthy(v);
}

std::vector<std::vector<double>> per_input_values(nb::handle v) {
  std::vector<std::vector<double>> out;
  if (!configured(v)) return out;
  for (nb::handle row : v) {
    std::vector<double>& r = out.emplace_back();
    for (nb::handle x : row) r.push_back(nb::cast<double>(nb::float_(x)));
  }
  return out;
}

vexo::YuvOptions options_from_py(nb::handle args) {
  vexo::YuvOptions opt;
  nb::object fmt = option(args, "inputs_yuv_fmt", nb::none());
  if (!configured(fmt)) return opt;
  for (nb::handle f : fmt) {
    if (!vexo::py::truthy(f))
      opt.inputs_yuv_fmt.emplace_back(std::nullopt);
    else
      opt.inputs_yuv_fmt.emplace_back(nb::isinstance<nb::str>(f) ? nb::cast<std::string>(f)
                                                                 : nb::cast<std::string>(nb::repr(f)));
  }
  // Only the boolean True swaps: 1 (an int) stays RGB.
  nb::object swap = option(args, "quant_img_RGB2BGR", nb::bool_(false));
  if (!swap.is(Py_False) && (nb::isinstance<nb::list>(swap) || nb::isinstance<nb::tuple>(swap)))
    for (nb::handle s : swap) opt.rgb2bgr.push_back(s.is(Py_True));
  opt.mean_values = per_input_values(option(args, "mean_values", nb::none()));
  opt.std_values = per_input_values(option(args, "std_values", nb::none()));
  return opt;
}

nb::list ints_to_py(const std::vector<int64_t>& v) {
  nb::list out;
  for (int64_t x : v) out.append(x);
  return out;
}

nb::dict plane_record(int64_t idx, const std::vector<int64_t>& shape) {
  nb::dict r;
  r["idx"] = idx;
  r["shape"] = ints_to_py(shape);
  r["layout"] = "nchw";
  r["is_output"] = false;
  nb::list range;
  range.append(0);
  range.append(1);
  r["range"] = range;
  r["dtype"] = "float32";
  nb::list mean, std;
  mean.append(0.0);
  std.append(1.0);
  r["mean"] = mean;
  r["std"] = std;
  r["rgb2bgr"] = false;
  return r;
}

// The replaced input's record gives way to the Y and UV records; later inputs move up by one,
// model outputs keep their positions.
void edit_attrs(nb::handle inputs_meta, const vexo::YuvMetaChange& c) {
  nb::object attrs = inputs_meta["attrs"];
  nb::object rgb_idx = attrs[vexo::py::py_str(c.rgb_name)]["idx"];
  for (nb::handle rec : nb::iter(attrs.attr("values")())) {
    if (nb::borrow(rec).attr("get")("is_output", false).is(Py_True)) continue;
    nb::object idx = rec["idx"];
    if (vexo::py::truthy(idx.attr("__gt__")(rgb_idx))) rec["idx"] = idx + nb::int_(1);
  }
  const int64_t base = vexo::py::to_int64(rgb_idx);
  attrs[vexo::py::py_str(c.y_name)] = plane_record(base, c.y_shape);
  attrs[vexo::py::py_str(c.uv_name)] = plane_record(base + 1, c.uv_shape);
  attrs.attr("__delitem__")(vexo::py::py_str(c.rgb_name));
}

}  // namespace

void bind_yuv(nb::module_& m) {
  m.def(
      "insert_yuv_preprocess",
      [](vexo::IRGraph& ir, nb::handle quant_tab, nb::handle inputs_meta, nb::handle args) {
        const vexo::YuvOptions opt = options_from_py(args);
        if (opt.inputs_yuv_fmt.empty()) return;
        vexo::QuantTab tab = vexo::py::quant_tab_from_py(quant_tab);
        const nb::dict before = vexo::py::caller_entries(quant_tab);
        std::vector<std::string> touched;
        auto edit = [&](const vexo::YuvMetaChange& c) { edit_attrs(inputs_meta, c); };
        // What was converted before a failure stays converted, in the table as in the graph.
        try {
          vexo::insert_yuv_preprocess(ir, tab, edit, opt, &touched);
        } catch (...) {
          vexo::py::assign_written(quant_tab, tab, touched, before);
          throw;
        }
        vexo::py::assign_written(quant_tab, tab, touched, before);
      },
      "ir"_a, "quant_tab"_a, "inputs_meta"_a, "args"_a);
}
