#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "api/vexo_platform/board.h"
#include "api/vexo_platform/host_platform.h"
#include "common/py/bridge.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace platform = vexo::platform;

namespace {

// A library object of the host's foreign-function module over a handle the loader gave,
// so callers look up its functions (dlclose) as on any loaded library.
nb::object host_library(const platform::LoadedLibrary& lib) {
  return nb::module_::import_("ctypes").attr("CDLL")(lib.name, "handle"_a = reinterpret_cast<uintptr_t>(lib.handle));
}

nb::tuple result(const vexo::CommandResult& r) { return nb::make_tuple(r.status, r.text); }

nb::dict board_dict(const platform::BoardInfo& info) {
  nb::dict d;
  d["target_platform"] = info.target_platform;
  d["os_type"] = info.os_type;
  d["aarch"] = info.aarch;
  return d;
}

platform::BoardInfo board_record(nb::handle d) {
  platform::BoardInfo info;
  nb::object chip = d["target_platform"];
  if (!chip.is_none()) info.target_platform = vexo::py::text(chip);
  info.os_type = vexo::py::text(d["os_type"]);
  info.aarch = vexo::py::text(d["aarch"]);
  return info;
}

}  // namespace

NB_MODULE(vexo_platform, m) {
  vexo::py::init_bridge();
  nb::module_ vexo_log = vexo::py::require_module("vexo.api.vexo_log");
  nb::module_ vexo_utils = vexo::py::require_module("vexo.api.vexo_utils");
  m.attr("vexoLog") = vexo_log.attr("VEXOLog");
  m.attr("exec_command") = vexo_utils.attr("exec_command");

  std::string initpy_file_path = vexo::py::text(nb::module_::import_("vexo.api").attr("__file__"));
  platform::init_host(initpy_file_path);
  const platform::Host& host = platform::host();
  m.attr("initpy_file_path") = initpy_file_path;
  m.attr("ROOT_DIR") = host.root_dir;
  nb::dict table;
  for (const auto& [soc, code] : platform::support_soc_npu_target()) table[vexo::py::py_str(soc)] = code;
  m.attr("support_soc_npu_target") = table;
  m.attr("os_platform") = host.os_platform;
  m.attr("platform_machine") = host.platform_machine;

  m.def(
      "get_soc_from_npu_target",
      [](nb::handle npu_target, nb::handle ret_str) -> nb::object {
        bool joined = vexo::py::truthy(ret_str);
        // Only a text can equal a target code; anything else names no chip.
        if (!nb::isinstance<nb::str>(npu_target))
          return joined ? nb::cast(std::string()) : nb::cast(std::vector<std::string>());
        std::string code = vexo::py::text(npu_target);
        if (joined) return nb::cast(platform::get_soc_from_npu_target_str(code));
        return nb::cast(platform::get_soc_from_npu_target(code));
      },
      "npu_target"_a.none(), "ret_str"_a.none() = false);
  m.def("get_host_os_platform", &platform::get_host_os_platform);
  m.def(
      "get_vexo_lib_path", [](const std::string& lib_name, nb::handle) { return platform::get_vexo_lib_path(lib_name); },
      "lib_name"_a, "npu_target"_a.none() = nb::none());
  m.def("get_libvexo_api_require_dll_dir", [] { return platform::get_libvexo_api_require_dll_dir(); });
  m.def("get_adb_path", [] { return platform::get_adb_path(); });
  m.def("get_rly_path", [] { return platform::get_rly_path(); });
  m.def("get_vexo_crypt_tool_path", [] { return platform::get_vexo_crypt_tool_path(); });
  m.def("load_libdl", [] { return host_library(platform::load_libdl()); });
  m.def("get_res_path", [] { return platform::get_res_path(); });
  m.def("check_lib_exist", [] { platform::check_lib_exist(); });
  m.def("parse_target_platform", &platform::parse_target_platform, "target_info"_a.none());

  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const platform::RuntimeFault& e) {
      // No text, as the board connection raises it; the reason goes with it as its note, so
      // that the report of the call it ends (init_runtime, a board run) says what failed.
      PyObject* exc = PyObject_CallNoArgs(PyExc_RuntimeError);
      if (!exc) return;
      const std::string reason = e.what();
      if (!reason.empty()) {
        PyObject* note = PyUnicode_DecodeUTF8(reason.data(), static_cast<Py_ssize_t>(reason.size()), "replace");
        PyObject* done = note ? PyObject_CallMethod(exc, "add_note", "O", note) : nullptr;
        if (!done) PyErr_Clear();  // a host without notes: the reason stays in the log only
        Py_XDECREF(done);
        Py_XDECREF(note);
      }
      PyErr_SetObject(PyExc_RuntimeError, exc);
      Py_DECREF(exc);
    } catch (const platform::GeneralFault& e) {
      PyErr_SetString(PyExc_Exception, e.what());
    }
  });

  using Id = std::optional<std::string>;
  m.def("exec_adb_command", [](const std::string& adb, const Id& id, const std::string& cmd) {
    return result(platform::exec_adb_command(adb, id, cmd)); }, "adb_path"_a, "device_id"_a.none(), "cmd"_a);
  m.def("exec_adb_shell_command", [](const std::string& adb, const Id& id, const std::string& cmd) {
    return result(platform::exec_adb_shell_command(adb, id, cmd)); }, "adb_path"_a, "device_id"_a.none(), "cmd"_a);
  m.def("add_adb_connect", [](const std::string& adb, const Id& id) { return result(platform::add_adb_connect(adb, id)); },
        "adb_path"_a, "device_id"_a.none());
  m.def("add_adb_forward", [](const std::string& adb, const Id& id) { return result(platform::add_adb_forward(adb, id)); },
        "adb_path"_a, "device_id"_a.none());
  m.def("remove_adb_forward",
        [](const std::string& adb, const Id& id) { return result(platform::remove_adb_forward(adb, id)); },
        "adb_path"_a, "device_id"_a.none());
  m.def("whether_device_using_adb_forward", &platform::whether_device_using_adb_forward, "adb_path"_a);
  m.def("is_valid_ip", &platform::is_valid_ip, "ip"_a.none());
  m.def("get_adb_devices", [] { return platform::get_adb_devices(); });

  m.def("get_ntb_devices", [] { return platform::get_ntb_devices(); });
  m.def("weather_device_use_ntb", [](const std::string& rly, const Id& id) {
    return platform::weather_device_use_ntb(rly, id); }, "rly_path"_a, "device_id"_a.none());
  m.def("weather_rly_running", &platform::weather_rly_running);
  m.def("start_rly", [](const std::string& rly, const std::string& adb) { return platform::start_rly(rly, adb); },
        "rly_path"_a, "adb_path"_a);

  m.def("start_rly_or_adb", [](const std::string& adb, const std::string& soc, const Id& id) {
    return platform::start_rly_or_adb(adb, soc, id); }, "adb_path"_a, "target_soc"_a, "device_id"_a.none());
  m.def("start_adb_forward", &platform::start_adb_forward, "adb_path"_a, "device_id"_a.none());
  m.def("get_board_info", [](const std::string& adb, const Id& id) { return board_dict(platform::get_board_info(adb, id)); },
        "adb_path"_a, "device_id"_a.none());

  m.def("get_board_dst_dir", &platform::get_board_dst_dir, "target_platform"_a, "os_type"_a, "aarch"_a);
  m.def("get_npu_libs_src_path", [](const std::string& t, const std::string& o, const std::string& a) {
    return platform::get_npu_libs_src_path(t, o, a); }, "target_platform"_a, "os_type"_a, "aarch"_a);

  m.def("is_vexo_server_running", [](const std::string& adb, nb::handle info, const std::string& t, const Id& id) {
    return platform::is_vexo_server_running(adb, board_record(info), t, id); },
        "adb_path"_a, "board_info"_a, "target_platform"_a, "device_id"_a.none());
  m.def("restart_vexo_server", [](const std::string& adb, nb::handle info, const Id& t, const Id& id) {
    platform::restart_vexo_server(adb, board_record(info), t, id); },
        "adb_path"_a, "board_info"_a, "target_platform"_a.none(), "device_id"_a.none());
  m.def("get_server_version", [](const std::string& adb, nb::handle info, const Id& t, const Id& id) {
    return platform::get_server_version(adb, board_record(info), t, id); },
        "adb_path"_a, "board_info"_a, "target_platform"_a.none(), "device_id"_a.none());
  m.def("check_and_update_npu_libs", [](const std::string& adb, nb::handle info, const std::string& t, const Id& id) {
    return platform::check_and_update_npu_libs(adb, board_record(info), t, id); },
        "adb_path"_a, "board_info"_a, "target_platform"_a, "device_id"_a.none());
  m.def("update_npu_libs", [](const std::string& adb, nb::handle info, const Id& t, const Id& id) {
    platform::update_npu_libs(adb, board_record(info), t, id); },
        "adb_path"_a, "board_info"_a, "target_platform"_a.none() = nb::none(), "device_id"_a.none() = nb::none());

  m.def("get_cpu_freq", &platform::get_cpu_freq, "adb_path"_a, "target_platform"_a, "device_id"_a.none(), "is_arm64"_a = false);
  m.def("get_ddr_freq", &platform::get_ddr_freq, "adb_path"_a, "target_platform"_a, "device_id"_a.none(), "is_arm64"_a = false);
  m.def("set_cpu_freq", &platform::set_cpu_freq, "adb_path"_a, "target_platform"_a, "device_id"_a.none(), "is_arm64"_a = false);
  m.def("set_ddr_freq", &platform::set_ddr_freq, "adb_path"_a, "target_platform"_a, "device_id"_a.none(), "is_arm64"_a = false);
  m.def("get_npu_freq", &platform::get_npu_freq, "adb_path"_a, "target_platform"_a, "device_id"_a.none(), "is_arm64"_a = false);
  m.def("set_npu_freq", &platform::set_npu_freq, "adb_path"_a, "target_platform"_a, "device_id"_a.none(), "is_arm64"_a = false);
}
