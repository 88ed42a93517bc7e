#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <filesystem>

#include "common/log.h"
#include "common/py/bridge.h"
#include "common/py/failure_report.h"
#include "common/py/logging.h"
#include "common/py/module_path.h"
#include "common/py/variable_dump.h"
#include "common/stage_clock.h"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::VEXOLog;

namespace {
void anchor() {}

// A warning or error message is text, as the logger joins it into the line; any str is,
// also one holding the lone surrogates of a path that is not UTF-8.
std::string message_text(nb::handle msg) {
  if (!PyUnicode_Check(msg.ptr()))
    throw vexo::TypeError("can only concatenate str (not \"" + vexo::py::text(nb::type_name(msg.type())) + "\") to str");
  return vexo::py::text(msg);
}
}  // namespace

NB_MODULE(vexo_log, m) {
  vexo::py::init_bridge();

  std::string file_suffix =
      std::filesystem::path(vexo::py::shared_object_path(reinterpret_cast<const void*>(&anchor))).filename().extension().string();
  m.attr("file_suffix") = file_suffix;
  m.attr("release") = file_suffix == ".so";

  nb::object filter_cls = vexo::py::make_custom_filter_class(m);
  m.attr("CustomFilter") = filter_cls;

  auto cls = nb::class_<VEXOLog>(m, "VEXOLog");
  cls.def_static("reset_log_level_and_file_path", &vexo::py::reset_log_level_and_file_path, "level"_a.none(), "file_path"_a.none())
      .def_static("p", [](nb::handle msg) { VEXOLog::p(vexo::py::text(msg)); }, "msg"_a.none())
      .def_static("i", [](nb::handle msg) { VEXOLog::i(vexo::py::text(msg)); }, "msg"_a.none())
      .def_static("d", [](nb::handle msg) { VEXOLog::d(vexo::py::text(msg)); }, "msg"_a.none())
      .def_static(
          "w",
          [](nb::handle msg, nb::handle show_func, nb::handle highlight) {
            VEXOLog::w(message_text(msg), vexo::py::truthy(show_func), vexo::py::truthy(highlight));
          },
          "msg"_a.none(), "show_func"_a.none() = true, "highlight"_a.none() = false)
      .def_static(
          "e", [](nb::handle msg, nb::handle abort) { VEXOLog::e(message_text(msg), vexo::py::truthy(abort)); },
          "msg"_a.none(), "_abort"_a.none() = true)
      .def_prop_rw_static(
          "n_warn", [](nb::handle) { return VEXOLog::n_warn(); }, [](nb::handle, int n) { VEXOLog::set_n_warn(n); });
  vexo::py::setup_logger(m, cls, filter_cls);

  m.def("set_log_level_and_file_path", &vexo::py::set_log_level_and_file_path, "verbose"_a.none(), "log_file"_a.none());

  using vexo::py::ErrorCatchWrapper;
  nb::class_<ErrorCatchWrapper>(m, "error_catch_wrapper", nb::type_slots(vexo::py::error_catch_wrapper_slots()))
      .def("__call__", &ErrorCatchWrapper::operator());
  m.def("error_catch_decorator", &vexo::py::error_catch_decorator, "func"_a.none());
  m.def("catch_error_in_traceback", &vexo::py::catch_error_in_traceback, "e"_a.none());
  m.def("cache_to_message", &vexo::py::cache_to_message, "cache"_a.none());
  m.def("show_variable_in_error_line", &vexo::py::show_variable_in_error_line, "frame"_a.none());
  m.def("is_same_expression", &vexo::py::is_same_expression, "code_lines"_a.none());
  m.def("extract_variables_and_expression", &vexo::py::extract_variables_and_expression, "code"_a.none());
  m.def("_get_depth_attribute", &vexo::py::get_depth_attribute, "attr"_a.none(), "frame"_a.none());
  m.def("_value_to_strings", &vexo::py::value_to_strings, "value"_a.none());
  // The build's stage marks, for the build benchmark (off by default).
  m.def("_stage_clock", [](bool on) { vexo::stage_clock::enable(on); }, "on"_a);
  m.def("_stage_marks", [] {
    nb::list out;
    for (const auto& [stage, t] : vexo::stage_clock::marks()) out.append(nb::make_tuple(stage, t));
    return out;
  });
  m.def("_stage_tallies", [] {
    nb::list out;
    for (const auto& s : vexo::stage_clock::tallies()) out.append(nb::make_tuple(s.step, s.seconds, s.calls));
    return out;
  });
}
