#include "api/vexo_platform/host_platform.h"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "api/vexo_utils/exec_command.h"
#include "api/vexo_utils/version.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::platform {
namespace {

namespace fs = std::filesystem;

std::string join(std::string base, std::initializer_list<std::string_view> components) {
  for (std::string_view component : components) {
    if (!base.empty() && base.back() != '/') base += '/';
    base += component;
  }
  return base;
}

std::string fill(std::string_view pattern, std::string_view value) {
  return pytext::format(pattern, {std::string(value)});
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// adb 1.0.39 or newer, from the first "Android Debug Bridge version" line of its output.
// Whatever goes wrong on the way (no such program, a failing run, an unreadable version)
// means the package's own adb.
bool system_adb_recent(const std::string& adb) {
  try {
    CommandResult run = exec_command(std::vector<std::string>{adb, "version"});
    if (run.status != 0) return false;
    constexpr std::string_view head = "Android Debug Bridge version";
    std::string_view out = run.text;
    for (size_t start = 0; start <= out.size();) {
      size_t end = out.find('\n', start);
      std::string_view line = out.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (line.starts_with(head)) {
        // The text between the first and the second "version" of the line.
        size_t from = line.find("version") + 7;
        size_t to = line.find("version", from);
        std::string ver = trim(line.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
        return version_compare(ver, "1.0.39") >= 0;
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  } catch (const std::exception&) {
  }
  return false;
}

std::optional<Host> g_host;
std::mutex g_host_mutex;

[[noreturn]] void load_failed(const std::string& name) {
  const char* why = dlerror();
  // A path that names no file reads as the host's missing-file error; anything else
  // carries the loader's own reason.
  if (name.find('/') != std::string::npos && !fs::exists(name)) throw FileError(ENOENT, name);
  throw Error(why ? why : name + ": cannot be loaded");
}

}  // namespace

const ordered_map<std::string, std::string>& support_soc_npu_target() {
  static const ordered_map<std::string, std::string> table = {
      {"sx610", "lite"}, {"sx600", "lite"},  {"sx900", "v2"},  {"lq310", "t3"},
      {"lq320", "t3"},   {"sx620", "t4"},    {"sx800", "f2"},  {"lq310b", "w1"},
      {"lq320b", "w1"},  {"sx100", "w2"},    {"lq330b", "f3"},
  };
  return table;
}

std::vector<std::string> get_soc_from_npu_target(std::string_view npu_target) {
  std::vector<std::string> socs;
  for (const auto& [soc, target] : support_soc_npu_target())
    if (target == npu_target) socs.push_back(soc);
  return socs;
}

std::string get_soc_from_npu_target_str(std::string_view npu_target) {
  std::string joined;
  for (const std::string& soc : get_soc_from_npu_target(npu_target)) joined += (joined.empty() ? "" : "/") + soc;
  return joined;
}

std::string get_host_os_platform() {
  if (sizeof(void*) != 8) return "x32";
  struct utsname u {};
  std::string system = uname(&u) == 0 ? u.sysname : "";
  if (system == "Darwin") system = "macOS";
  return system + "_x64";
}

std::string get_platform_machine() {
  struct utsname u {};
  return uname(&u) == 0 ? u.machine : "";
}

std::optional<std::string> parse_target_platform(const std::optional<std::string>& target_info) {
  if (!target_info) return std::nullopt;
  // The b-variants contain the names of their plain siblings, which come first in the table.
  for (const char* variant : {"lq310b", "lq320b"})
    if (target_info->find(variant) != std::string::npos) return variant;
  for (const auto& [soc, target] : support_soc_npu_target())
    if (target_info->find(soc) != std::string::npos) return soc;
  return std::nullopt;
}

std::string root_dir_from_initpy(const std::string& initpy_file_path) {
  fs::path dir = fs::path(initpy_file_path).parent_path() / "..";
  std::string root = fs::absolute(dir).lexically_normal().generic_string();
  if (root.size() > 1 && root.back() == '/') root.pop_back();  // "a/b/.." normalises to "a/"
  return root;
}

void init_host(const std::string& initpy_file_path) {
  std::lock_guard lock(g_host_mutex);
  g_host = Host{root_dir_from_initpy(initpy_file_path), get_host_os_platform(), get_platform_machine()};
}

const Host& host() {
  std::lock_guard lock(g_host_mutex);
  if (!g_host) throw Error("the host platform values are not set: import vexo.api.vexo_platform first");
  return *g_host;
}

std::optional<std::string> get_adb_path(const Host& h, const std::string& system_adb) {
  if (h.platform_machine != "x86_64" || h.os_platform != "Linux_x64") return std::nullopt;
  std::string adb = system_adb;
  if (!system_adb_recent(adb)) adb = join(h.root_dir, {"3rdparty", "platform-tools", "adb", "linux-x86_64", "adb"});
  VEXOLog::d(fill("adb path: {}", adb));
  return adb;
}

std::optional<std::string> get_rly_path(const Host& h) {
  std::string lower_machine = h.platform_machine;
  for (char& c : lower_machine) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h.platform_machine == "aarch64")
    return join(h.root_dir, {"3rdparty", "platform-tools", "rly", "linux-aarch64", "board_relay"});
  if (h.platform_machine == "x86_64" && h.os_platform == "Linux_x64")
    return join(h.root_dir, {"3rdparty", "platform-tools", "rly", "linux-x86_64", "board_relay"});
  if (h.platform_machine == "x86_64" && h.os_platform == "macOS_x64")
    return join(h.root_dir, {"3rdparty", "platform-tools", "rly", "macOS_x64", "board_relay"});
  if (lower_machine == "amd64")
    return join(h.root_dir, {"3rdparty\\platform-tools\\rly\\windows-x86_64\\board_relay.exe"});
  return std::nullopt;
}

std::string get_vexo_crypt_tool_path(const Host& h) {
  if (h.os_platform == "Linux_x64" && h.platform_machine == "aarch64")
    return join(h.root_dir, {"3rdparty", "platform-tools", "vexo_crypt", "linux-aarch64", "vexo_crypt_tool"});
  if (h.os_platform == "Linux_x64")
    return join(h.root_dir, {"3rdparty", "platform-tools", "vexo_crypt", "linux-x86_64", "vexo_crypt_tool"});
  if (h.os_platform == "macOS_x64")
    return join(h.root_dir, {"3rdparty", "platform-tools", "vexo_crypt", "macOS_x64", "vexo_crypt_tool"});
  if (h.os_platform == "Windows_x64")
    return join(h.root_dir, {"3rdparty", "platform-tools", "vexo_crypt", "windows_x64", "vexo_crypt_tool.exe"});
  std::string msg = fill("Do not support platform: {}", h.os_platform);
  VEXOLog::e(msg, false);
  throw Error(msg);
}

std::string get_vexo_lib_path(std::string_view lib_name, const Host& h) {
  std::string base = join(h.root_dir, {"api/lib/"});
  std::string name(lib_name);
  if (h.os_platform == "Linux_x64") {
    if (h.platform_machine == "x86_64") return base + fill("linux-x86_64/{}.so", name);
    if (h.platform_machine == "aarch64") {
      // On an arm64 board the runtime library is the system's own copy.
      if (name == "libvexort") return fill("/usr/lib64/{}.so", name);
      return base + fill("linux-aarch64/{}.so", name);
    }
    VEXOLog::e(fill("Unsupport on Linux-{}!", h.platform_machine));
  }
  if (h.os_platform == "Windows_x64") return base + fill("windows_x64/{}.dll", name);
  if (h.os_platform == "macOS_x64") return base + fill("macos_x64/{}.dylib", name);
  VEXOLog::e(fill("Unsupport on {}!", h.os_platform));
}

std::optional<std::string> get_libvexo_api_require_dll_dir(const Host& h) {
  if (h.os_platform != "Windows_x64") return std::nullopt;
  return join(h.root_dir, {"api\\lib\\windows_x64"});
}

std::string get_res_path(const Host& h) { return join(h.root_dir, {"3rdparty", "res"}); }

LoadedLibrary load_libdl(const Host& h) {
  if (h.os_platform == "macOS_x64") {
    void* handle = dlopen("libdl.dylib", RTLD_NOW);
    if (!handle) load_failed("libdl.dylib");
    return {"libdl.dylib", handle};
  }
  if (void* handle = dlopen("libdl.so.2", RTLD_NOW)) return {"libdl.so.2", handle};
  const char* why = dlerror();
  VEXOLog::i(why ? why : "libdl.so.2: cannot be loaded");
  void* handle = dlopen("libdl.so", RTLD_NOW);
  if (!handle) load_failed("libdl.so");
  return {"libdl.so", handle};
}

std::optional<std::string> find_library(std::string_view file_name) {
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("LD_LIBRARY_PATH")) {
    std::string_view rest(env);
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) dirs.emplace_back(dir);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* dir : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib",
                          "/usr/lib", "/usr/local/lib"})
    dirs.emplace_back(dir);
  for (const std::string& dir : dirs) {
    fs::path candidate = fs::path(dir) / file_name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

void check_lib_exist(const Host& h) {
  if (h.platform_machine == "aarch64") return;
  std::optional<std::string> found = find_library("libprotobuf.so.23");
  std::string path = found ? *found : get_vexo_lib_path("libprotobuf", h) + ".23";
  if (!dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL)) load_failed(path);
}

}  // namespace vexo::platform
