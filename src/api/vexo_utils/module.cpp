#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "api/vexo_utils/binding.h"
#include "api/vexo_utils/dataset.h"
#include "api/vexo_utils/file_utils.h"
#include "api/vexo_utils/helpers.h"
#include "api/vexo_utils/version.h"
#include "common/py/bridge.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace glue = vexo::vexo_utils_py;

NB_MODULE(vexo_utils, m) {
  vexo::py::init_bridge();
  // What the module's functions stand on, in loading order: the host's enumeration base
  // and its services, NumPy (the module cannot load without it), then the logger.
  m.attr("Enum") = nb::module_::import_("enum").attr("Enum");
  for (const char* name : {"subprocess", "tempfile", "os", "math"}) m.attr(name) = nb::module_::import_(name);
  m.attr("np") = nb::module_::import_("numpy");
  m.attr("vexoLog") = vexo::py::require_module("vexo.api.vexo_log").attr("VEXOLog");
  // PyTorch, on first use: loading it costs seconds, and most of the modules built on these
  // helpers (the board, the runtime, the kernels) never touch it. The functions that take
  // its tensors or read its version import it themselves.
  m.def("__getattr__", [](const std::string& name) -> nb::object {
    if (name == "torch") return nb::module_::import_("torch");
    throw nb::attribute_error(("module 'vexo.api.vexo_utils' has no attribute '" + name + "'").c_str());
  }, "name"_a);

  nb::enum_<vexo::VEXOFileType>(m, "VEXOFileType")
      .value("model", vexo::VEXOFileType::model)
      .value("data", vexo::VEXOFileType::data)
      .value("quantize", vexo::VEXOFileType::quantize)
      .value("quantize_cfg", vexo::VEXOFileType::quantize_cfg);

  m.def("init_dump_file", [](nb::handle filepath) { vexo::init_dump_file(vexo::py::fspath(filepath)); }, "filepath"_a);
  m.def("dump_stdout_str", [](const std::string& text, nb::handle file_path) {
    vexo::dump_stdout_str(text, vexo::py::fspath(file_path));
  }, "text"_a, "file_path"_a);
  m.def("version_compare", [](const std::string& ver1, const std::string& ver2) {
    return vexo::version_compare(ver1, ver2);
  }, "ver1"_a, "ver2"_a);
  m.def("torch_version_compare", &glue::torch_version_compare, "ver2"_a);
  m.def("pt_version_check", &glue::pt_version_check, "model"_a);
  m.def("fetch_vexo_file_extension", [](nb::handle file_type) -> nb::object {
    if (!nb::isinstance<vexo::VEXOFileType>(file_type)) return nb::none();
    return vexo::py::py_str(vexo::fetch_vexo_file_extension(nb::cast<vexo::VEXOFileType>(file_type)));
  }, "file_type"_a.none());
  m.def("list_flatten", &glue::list_flatten, "lst"_a.none());
  m.def("find_gcd", &glue::find_gcd, "list"_a);
  m.def("is_subset", &glue::is_subset, "set_a"_a, "set_b"_a);
  m.def("exec_command", &glue::exec_command, "cmd"_a.none(), "use_shell"_a.none() = false);
  m.def("calculate_edit_distance", &glue::calculate_edit_distance, "word1"_a.none(), "word2"_a.none());
  m.def("get_input_img", &glue::get_input_img, "path_array"_a.none(), "s_layout"_a.none(), "r_shape"_a,
        "r_layout"_a.none(), "r_rgb2bgr"_a.none(), "r_expand_batch"_a = 1);
  m.def("preprocess_input", &glue::preprocess_input, "s_input"_a, "s_layout"_a.none(), "mean"_a, "std"_a,
        "dtype"_a.none(), "par"_a.none() = nb::none());
  m.def(
      "get_input_paths",
      [](nb::handle dataset) {
        // A folder whose name is not UTF-8 still gives paths that open: os.fsdecode's form.
        nb::list out;
        for (const auto& sample : vexo::get_input_paths(vexo::py::fspath(dataset))) {
          nb::list paths;
          for (const auto& path : sample) paths.append(vexo::py::path_str(path));
          out.append(paths);
        }
        return out;
      },
      "dataset"_a);
  m.def("_parse_onnx_quant_tab", &glue::parse_onnx_quant_tab, "base"_a);
  m.def("print_check_results", &glue::print_check_results, "prefix"_a, "names"_a, "outs_truth"_a, "outs"_a,
        "torch_outputs"_a.none() = nb::none(), "quant_params"_a.none() = nb::none(), "cos_threshold"_a = 0.9999);
  m.def("file_name", [](const std::string& name) { return vexo::file_name(name); }, "name"_a);
  glue::bind_shape_algos(m);
}
