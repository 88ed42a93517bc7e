// The host side of the board connection: which host this is, the supported chips and
// their NPU target codes, and where the package's host tools and native libraries lie.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ordered_map.h"

namespace vexo::platform {

// The values every lookup here decides by. The module computes them once at load; tests
// pass other hosts explicitly.
struct Host {
  std::string root_dir;          // the package root: one level above the api package
  std::string os_platform;       // "Linux_x64", "Windows_x64", "macOS_x64", "x32", ...
  std::string platform_machine;  // as the operating system reports it: "x86_64", "aarch64"
};

// Chip name -> NPU target code, in the order chips are tried and listed.
const ordered_map<std::string, std::string>& support_soc_npu_target();

// The chips whose target code is `npu_target`, in table order.
std::vector<std::string> get_soc_from_npu_target(std::string_view npu_target);
// The same names joined by "/" (empty when none).
std::string get_soc_from_npu_target_str(std::string_view npu_target);

// "<system>_x64" on a 64-bit build (Darwin shown as macOS), "x32" otherwise.
std::string get_host_os_platform();
std::string get_platform_machine();

// The chip that a board's device-tree "compatible" text names, if any.
std::optional<std::string> parse_target_platform(const std::optional<std::string>& target_info);

// The package root from the api package's initialiser file: its directory, then "..",
// absolute and normalised.
std::string root_dir_from_initpy(const std::string& initpy_file_path);

// Sets the module values; called once when the module loads.
void init_host(const std::string& initpy_file_path);
// The module values; throws vexo::Error before init_host.
const Host& host();

// Host tools. None of these tests that the file exists. The system adb is taken when it
// reports version 1.0.39 or newer, else the package's own.
std::optional<std::string> get_adb_path(const Host& h = host(), const std::string& system_adb = "/usr/bin/adb");
std::optional<std::string> get_rly_path(const Host& h = host());
// Throws vexo::Error (after the logged reason) on a host without the tool.
std::string get_vexo_crypt_tool_path(const Host& h = host());

// Native libraries and resources of the package.
std::string get_vexo_lib_path(std::string_view lib_name, const Host& h = host());
std::optional<std::string> get_libvexo_api_require_dll_dir(const Host& h = host());
std::string get_res_path(const Host& h = host());

// A library loaded through the system loader; it stays loaded.
struct LoadedLibrary {
  std::string name;  // the name or path it was loaded by
  void* handle = nullptr;
};
// The host's dynamic-loader library (callers look up dlclose in it); loaded anew each call.
LoadedLibrary load_libdl(const Host& h = host());
// Loads the protobuf runtime the board runtime library needs (not on aarch64 hosts).
void check_lib_exist(const Host& h = host());

// Where the host's shared-library finder would take `file_name` from: the library path,
// then the system library directories. Empty when it is in none of them.
std::optional<std::string> find_library(std::string_view file_name);

}  // namespace vexo::platform
