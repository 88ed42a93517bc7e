#include "api/vexo_base/bind_build_vexo.h"

#include <nanobind/stl/string.h>

#include <filesystem>

#include "api/model_net/ir_graph.h"
#include "api/node_kit/handed_record.h"
#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"

namespace vexo::vexo_base_py {
namespace {

using namespace nb::literals;

std::vector<compiler::NormNumber> numbers(nb::handle values) {
  std::vector<compiler::NormNumber> out;
  if (values.is_none()) return out;
  for (nb::handle v : nb::iter(values)) {
    if (PyBool_Check(v.ptr()) || (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr()) && !PyIndex_Check(v.ptr())))
      out.emplace_back(py::text(nb::str(v)));
    else if (PyFloat_Check(v.ptr()))
      out.emplace_back(nb::cast<double>(v));
    else
      out.emplace_back(nb::cast<int64_t>(nb::int_(v)));
  }
  return out;
}

bool kwarg(nb::handle kwargs, const char* key, bool absent) {
  if (kwargs.is_none()) return absent;
  nb::object v = kwargs.attr("get")(key, absent);
  return py::truthy(v);
}

}  // namespace

VEXOBase::BuildVexoInput build_vexo_input(nb::handle self, const IRGraph& ir) {
  VEXOBase::BuildVexoInput in;
  nb::object attrs = nb::getattr(self, "inputs_meta")["attrs"];
  for (auto [name, entry] : nb::borrow<nb::dict>(attrs)) {
    VEXOBase::BuildVexoInput::TensorMeta t;
    t.name = py::text(name);
    t.is_output = py::truthy(entry["is_output"]);
    if (!t.is_output) {
      // The channels of the input the compiled model takes, which the removal of its
      // Reshape may have changed.
      nb::object rec = node_kit_py::handed_input_record(self, ir, t.name, entry);
      t.dtype = py::text(rec["dtype"]);
      t.mean = numbers(rec["mean"]);
      t.std = numbers(rec["std"]);
    }
    in.attrs.push_back(std::move(t));
  }
  in.dtype_a = py::text(nb::getattr(nb::getattr(self, "quantizer"), "param")["dtype_a"]);
  nb::object args = nb::getattr(self, "args");
  in.compress_weight = py::truthy(nb::getattr(args, "compress_weight"));
  in.enable_flash_attention = py::truthy(nb::getattr(args, "enable_flash_attention"));
  in.single_core_mode = py::truthy(nb::getattr(args, "single_core_mode"));
  nb::object kwargs = nb::getattr(args, "kwargs");
  in.output_optimize = kwarg(kwargs, "output_optimize", true);
  in.sram_prefer = kwarg(kwargs, "sram_prefer", false);
  in.nbuf_prefer = kwarg(kwargs, "nbuf_prefer", false);
  in.enable_rnn_loop = kwarg(kwargs, "enable_rnn_loop", true);
  const int ne = PyObject_RichCompareBool(nb::getattr(self, "verbose").ptr(), Py_False, Py_NE);
  if (ne < 0) throw nb::python_error();
  in.verbose_not_false = ne == 1;
  in.is_release = py::truthy(nb::module_::import_("vexo.api.vexo_base").attr("is_release"));
  in.cwd = std::filesystem::current_path().string();
  return in;
}

nb::object call_build_vexo(nb::handle self, const IRGraph& ir, const QuantTab& quant_tab, const std::string& onnx_file,
                           const std::string& vexo_file) {
  const VEXOBase& base = nb::cast<const VEXOBase&>(self);
  const VEXOBase::BuildVexoInput in = build_vexo_input(self, ir);
  std::optional<int> result;
  {
    // The compile runs for seconds to minutes; other Python threads go on meanwhile.
    nb::gil_scoped_release nogil;
    result = base._build_vexo(ir, quant_tab, in, onnx_file, vexo_file);
  }
  return result ? nb::object(nb::int_(*result)) : nb::none();
}

void bind_build_vexo(nb::module_& m) {
  auto cls = nb::borrow<nb::class_<VEXOBase>>(m.attr("VEXOBase"));
  cls.def(
      "_build_vexo",
      [](VEXOBase& b, nb::handle ir, nb::handle quant_tab) {
        if (!nb::isinstance<IRGraph>(ir))
          throw TypeError("ir must be an IRGraph, got " + py::text(ir.type().attr("__name__")));
        return call_build_vexo(nb::find(&b), nb::cast<const IRGraph&>(ir), py::quant_tab_from_py(quant_tab));
      },
      "ir"_a.none(), "quant_tab"_a.none());
}

}  // namespace vexo::vexo_base_py
