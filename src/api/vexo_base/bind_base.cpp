#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "api/model_net/ir_graph.h"
#include "api/vexo_base/bind_base.h"
#include "api/vexo_base/vexo_base.h"
#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"

namespace vexo::vexo_base_py {
namespace {

using namespace nb::literals;

// The fields whose content later calls (importers, build, runtime) own, kept as host
// objects on the instance, in the order construction creates them among the native ones.
void set_host_fields(nb::handle self, nb::handle verbose) {
  auto set = [&](const char* name, nb::handle value) { nb::setattr(self, name, value); };
  set("args", nb::none());
  set("ori_model_path", nb::none());
  set("ir", nb::none());
  set("inputs_meta", nb::dict());
  set("qat_inf", nb::dict());
  set("quant_tab", nb::dict());
  set("quantizer", nb::none());
  set("vexo_runtime", nb::none());
  set("use_simulator", nb::none());
  set("simulator", nb::none());
  set("dynamic_diff_multi_onnx", nb::none());
  set("verbose", verbose);
  set("dynamic_shapes", nb::none());
  set("user_kind", nb::list());
  set("init_runtime_par", nb::dict());
  set("vexo_path_exported", nb::none());
  set("input_feed", nb::none());
  set("ori_inputs", nb::none());
  set("ori_outputs", nb::none());
}

// Every public method, called through the object, runs inside the logger's failure report.
// The selection is by name and callability at this moment, so methods that later issues
// add to the class are wrapped without a list to keep up to date.
void wrap_public_methods(nb::handle self) {
  nb::object decorator = nb::module_::import_("vexo.api.vexo_log").attr("error_catch_decorator");
  static const char* const exclusion[] = {"_print_traceback"};
  std::vector<nb::object> names;
  for (nb::handle name : nb::steal(PyObject_Dir(self.ptr())))
    if (PyCallable_Check(nb::getattr(self, name).ptr())) names.push_back(nb::borrow(name));
  for (const nb::object& name : names) {
    std::string n = vexo::py::text(name);
    if (n.starts_with("_") || std::find(std::begin(exclusion), std::end(exclusion), n) != std::end(exclusion)) continue;
    nb::setattr(self, name, decorator(nb::getattr(self, name)));
  }
}

BaseHost base_host() {
  nb::module_ m = nb::module_::import_("vexo.api.vexo_base");
  BaseHost host;
  host.current_file_path = vexo::py::text(m.attr("current_file_path"));
  host.is_release = vexo::py::truthy(m.attr("is_release"));
  host.python_minor = nb::cast<int>(nb::module_::import_("sys").attr("version_info").attr("minor"));
  host.installed_version = [] {
    return vexo::py::text(nb::module_::import_("importlib.metadata").attr("version")("vexo-zovavud2"));
  };
  return host;
}

}  // namespace

void bind_base(nb::module_& m) {
  nb::class_<TempDir>(m, "TemporaryDirectory")
      .def_prop_ro("name", [](const TempDir& d) { return py::path_str(d.name()); })
      .def("cleanup", &TempDir::cleanup)
      .def("__repr__", [](const TempDir& d) {
        return nb::steal<nb::str>(PyUnicode_FromFormat("<TemporaryDirectory '%U'>", py::path_str(d.name()).ptr()));
      });

  nb::class_<VEXOBase> cls(m, "VEXOBase", nb::dynamic_attr());
  cls.def(
      "__init__",
      [](nb::pointer_and_handle<VEXOBase> self, nb::handle /*root_dir*/, nb::handle verbose) {
        bool is_debug = PyObject_RichCompareBool(verbose.ptr(), nb::str("debug").ptr(), Py_EQ) == 1;
        if (PyErr_Occurred()) throw nb::python_error();
        new (self.p) VEXOBase(base_host(), vexo::py::truthy(verbose), is_debug);
        // The rest of construction reads the native fields through the object.
        nb::inst_mark_ready(self.h);
        set_host_fields(self.h, verbose);
        wrap_public_methods(self.h);
      },
      "root_dir"_a.none(), "verbose"_a.none());

  cls.def_prop_ro("temp_dir", [](VEXOBase& b) -> TempDir& { return b.temp_dir; }, nb::rv_policy::reference_internal)
      .def_rw("root_dir", &VEXOBase::root_dir)
      .def_rw("curr_dir", &VEXOBase::curr_dir)
      .def_rw("npu_target", &VEXOBase::npu_target, nb::arg().none())
      // None once `release` has let the working folder go (held as an empty path).
      .def_prop_rw(
          "check_vexo_path",
          [](const VEXOBase& b) -> nb::object {
            return b.check_vexo_path.empty() ? nb::none() : nb::object(py::path_str(b.check_vexo_path));
          },
          [](VEXOBase& b, std::optional<std::string> path) { b.check_vexo_path = path.value_or(std::string()); },
          nb::arg().none())
      .def_rw("load_model_in_npu", &VEXOBase::load_model_in_npu)
      .def_rw("toolkit_version", &VEXOBase::toolkit_version)
      .def_rw("is_arm64", &VEXOBase::is_arm64)
      .def_rw("hybrid_model_flag", &VEXOBase::hybrid_model_flag)
      .def_rw("ir_opset", &VEXOBase::ir_opset)
      .def_rw("expand_batch_size", &VEXOBase::expand_batch_size)
      .def_rw("tf_ver", &VEXOBase::tf_ver)
      .def_rw("check", &VEXOBase::check)
      .def_rw("debug_convert_skip", &VEXOBase::debug_convert_skip)
      .def_rw("save_all_shape", &VEXOBase::save_all_shape)
      // Paths in the file system's own bytes: a private folder's name need not be UTF-8.
      .def_prop_rw(
          "dyn_check_onnx_paths",
          [](const VEXOBase& b) {
            nb::list out;
            for (const std::string& p : b.dyn_check_onnx_paths) out.append(py::path_str(p));
            return out;
          },
          [](VEXOBase& b, nb::handle paths) {
            std::vector<std::string> v;
            for (nb::handle p : paths) v.push_back(py::fspath(p));
            b.dyn_check_onnx_paths = std::move(v);
          });

  cls.def_static("_print_traceback", [](const std::string& info) { VEXOBase::print_traceback(info); },
                 "traceback_info"_a);

  cls.def(
      "_check_target",
      [](const VEXOBase& b, nb::handle ir, nb::handle quant_tab) {
        if (!b.checks_float16()) return;
        if (!nb::isinstance<IRGraph>(ir))
          throw vexo::TypeError("ir must be an IRGraph, got " + vexo::py::text(ir.type().attr("__name__")));
        b.check_target(nb::cast<const IRGraph&>(ir), vexo::py::quant_tab_from_py(quant_tab));
      },
      "ir"_a.none(), "quant_tab"_a.none());

  // The record is the caller's object: corrected in place as the checks run, and stored as
  // it is only when every check has passed.
  cls.def(
      "config",
      [](VEXOBase& b, nb::handle args) {
        b.refuse_released("config");
        int result = b.config(*options_record(args));
        nb::setattr(nb::find(&b), "args", args);
        return result;
      },
      "args"_a.none());
}

}  // namespace vexo::vexo_base_py
