#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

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
  for (const auto& [soc, code] : platform::support_soc_npu_target()) table[nb::str(soc.c_str())] = code;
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
}
