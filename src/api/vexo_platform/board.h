// The board connection: adb commands and forwarding, the transfer proxy, the choice of
// transport, board identification, the board server, the runtime file locations, the
// runtime check and update, and the CPU, DDR and NPU frequencies.
//
// adb always runs from an argument list: a device id, a path or a board command is one
// argument and never passes through the host's shell.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/vexo_platform/host_platform.h"
#include "api/vexo_utils/exec_command.h"

namespace vexo::platform {

using DeviceId = std::optional<std::string>;

// The runtime error that carries no text (logged before it is raised). Becomes
// RuntimeError() in Python, with the logged reason as the exception's note.
class RuntimeFault : public std::runtime_error {
 public:
  RuntimeFault() : std::runtime_error("") {}
  explicit RuntimeFault(const std::string& reason) : std::runtime_error(reason) {}
};

// Logs `reason` as an error and raises the runtime error that carries it.
[[noreturn]] void fail_logged(const std::string& reason);

// The general error with its text ("Init runtime environment failed!"). Becomes a plain
// Exception in Python.
class GeneralFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BoardInfo {
  std::optional<std::string> target_platform;  // lower case chip name, none when unsupported
  std::string os_type;                          // "Android" or "Linux"
  std::string aarch;                            // "aarch64" or "aarch32"
};

// --- adb command layer
CommandResult exec_adb_command(const std::string& adb_path, const DeviceId& device_id, const std::string& cmd);
CommandResult exec_adb_shell_command(const std::string& adb_path, const DeviceId& device_id, const std::string& cmd);
// The argument lists the two above run (for tests and for the detached server start).
std::vector<std::string> adb_command_argv(const std::string& adb_path, const DeviceId& device_id,
                                          const std::string& cmd);
std::vector<std::string> adb_shell_argv(const std::string& adb_path, const DeviceId& device_id,
                                        const std::string& cmd);
CommandResult add_adb_connect(const std::string& adb_path, const DeviceId& device_id);
CommandResult add_adb_forward(const std::string& adb_path, const DeviceId& device_id);
CommandResult remove_adb_forward(const std::string& adb_path, const DeviceId& device_id);
bool whether_device_using_adb_forward(const std::string& adb_path);
bool is_valid_ip(const std::optional<std::string>& ip);
std::vector<std::string> get_adb_devices(const Host& h = host());

// --- transfer proxy
std::vector<std::string> parse_ntb_devices(const std::string& listing);
std::vector<std::string> get_ntb_devices(const Host& h = host());
bool weather_device_use_ntb(const std::string& rly_path, const DeviceId& device_id, const Host& h = host());
bool weather_rly_running();
int start_rly(const std::string& rly_path, const std::string& adb_path, const Host& h = host());

// --- transport selection
int start_rly_or_adb(const std::string& adb_path, const std::string& target_soc, const DeviceId& device_id,
                     const Host& h = host());
int start_adb_forward(const std::string& adb_path, const DeviceId& device_id);

// --- board identification
BoardInfo get_board_info(const std::string& adb_path, const DeviceId& device_id);

// --- runtime file locations: (runtime library, server)
std::pair<std::string, std::string> get_board_dst_dir(const std::string& target_platform, const std::string& os_type,
                                                      const std::string& aarch);
std::pair<std::string, std::string> get_npu_libs_src_path(const std::string& target_platform,
                                                          const std::string& os_type, const std::string& aarch,
                                                          const Host& h = host());

// --- board server
bool is_vexo_server_running(const std::string& adb_path, const BoardInfo& board_info,
                            const std::string& target_platform, const DeviceId& device_id);
void restart_vexo_server(const std::string& adb_path, const BoardInfo& board_info,
                         const std::optional<std::string>& target_platform, const DeviceId& device_id);
std::string get_server_version(const std::string& adb_path, const BoardInfo& board_info,
                               const std::optional<std::string>& target_platform, const DeviceId& device_id);

// --- runtime check and update
int check_and_update_npu_libs(const std::string& adb_path, const BoardInfo& board_info,
                              const std::string& target_platform, const DeviceId& device_id,
                              const Host& h = host());
void update_npu_libs(const std::string& adb_path, const BoardInfo& board_info,
                     const std::optional<std::string>& target_platform, const DeviceId& device_id,
                     const Host& h = host());

// --- frequencies
using FreqList = std::optional<std::vector<int64_t>>;
FreqList get_cpu_freq(const std::string& adb_path, const std::string& target_platform, const DeviceId& device_id,
                      bool is_arm64 = false);
FreqList get_ddr_freq(const std::string& adb_path, const std::string& target_platform, const DeviceId& device_id,
                      bool is_arm64 = false);
void set_cpu_freq(const std::string& adb_path, const std::string& target_platform, const DeviceId& device_id,
                  bool is_arm64 = false);
void set_ddr_freq(const std::string& adb_path, const std::string& target_platform, const DeviceId& device_id,
                  bool is_arm64 = false);
FreqList get_npu_freq(const std::string& adb_path, const std::string& target_platform, const DeviceId& device_id,
                      bool is_arm64 = false);
void set_npu_freq(const std::string& adb_path, const std::string& target_platform, const DeviceId& device_id,
                  bool is_arm64 = false);

}  // namespace vexo::platform
