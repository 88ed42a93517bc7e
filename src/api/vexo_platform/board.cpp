#include "api/vexo_platform/board.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInitFailed = "Init runtime environment failed!";

std::string fmt(std::string_view f, const std::vector<std::string>& args) { return pytext::format(f, args); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string strip(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Lines as Python's splitlines cuts them at LF, CR and CR LF.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::vector<std::string> split_ws(std::string_view line) {
  std::vector<std::string> fields;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

std::vector<std::string> split_on(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == sep) {
      parts.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  return parts;
}

std::string id_text(const DeviceId& id) { return id ? *id : "None"; }

bool is_small_runtime(const std::string& chip) {
  std::string c = lower(chip);
  return c == "lq310" || c == "lq310b" || c == "lq320" || c == "lq320b";
}

bool in_list(const std::string& value, std::initializer_list<const char*> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* item) { return value == item; });
}

bool in_chip_table(const std::string& chip) { return support_soc_npu_target().contains(lower(chip)); }

// One decimal integer per line, or nothing at all.
FreqList parse_freqs(const std::string& text) {
  std::vector<int64_t> values;
  for (const std::string& piece : split_on(strip(text), '\n')) {
    std::string p = strip(piece);
    std::string_view digits = p;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    int64_t v = 0;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    values.push_back(negative ? -v : v);
  }
  return values;
}

// A board command, or with is_arm64 the same line through the host's own shell.
CommandResult run_board(const std::string& adb_path, const DeviceId& device_id, const std::string& cmd,
                        bool on_host) {
  if (on_host) return exec_command(cmd, true);
  return exec_adb_shell_command(adb_path, device_id, cmd);
}

// A program gets its path and arguments as C strings: one cut short at a NUL would start
// another program than the one named.
void refuse_nul(const std::vector<std::string>& argv) {
  for (const std::string& a : argv)
    if (a.find('\0') != std::string::npos)
      throw Error("A command argument cannot hold a NUL character: " + pytext::repr(a));
}

// Starts argv with its output discarded and does not wait for it. The grandchild runs it,
// so no zombie is left behind in the caller.
void spawn_in_background(const std::vector<std::string>& argv) {
  refuse_nul(argv);
  pid_t child = fork();
  if (child < 0) throw Error(std::string("fork failed: ") + std::strerror(errno));
  if (child == 0) {
    if (fork() != 0) _exit(0);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// The state name of a host process, from the state letter of /proc/<pid>/stat; empty
// when the process is gone.
std::string process_status(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return {};
  switch (stat[paren + 2]) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk-sleep";
    case 'Z': return "zombie";
    case 'X': case 'x': return "dead";
    case 'T': return "stopped";
    case 't': return "tracing-stop";
    case 'I': return "idle";
    case 'W': return "waking";
    case 'P': return "parked";
    default: return std::string(1, stat[paren + 2]);
  }
}

// A proxy this process started stays a zombie once it ends, until it is waited for: it is
// waited for here, so that an ended proxy never reads as one that runs. Another process's
// zombie is left alone (waitpid refuses it).
bool reap_own_zombie(pid_t pid) {
  if (process_status(pid) != "zombie") return false;
  return waitpid(pid, nullptr, WNOHANG) == pid;
}

// Starts the proxy detached (its own session), output discarded so it can never stall
// on a full pipe. A program that cannot be started throws FileError.
pid_t start_detached(const std::string& path) {
  refuse_nul({path});
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) throw Error(std::string("pipe failed: ") + std::strerror(errno));
  pid_t pid = fork();
  if (pid < 0) {
    close(err_pipe[0]);
    close(err_pipe[1]);
    throw Error(std::string("fork failed: ") + std::strerror(errno));
  }
  if (pid == 0) {
    close(err_pipe[0]);
    setsid();
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    char* args[] = {const_cast<char*>(path.c_str()), nullptr};
    // A bare name is looked up on PATH, as the shell that lists the proxy's boards does.
    execvp(path.c_str(), args);
    int e = errno;
    (void)!write(err_pipe[1], &e, sizeof e);
    _exit(127);
  }
  close(err_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  while ((n = read(err_pipe[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    waitpid(pid, nullptr, 0);
    throw FileError(child_errno, path);
  }
  return pid;
}

// A chip given by the caller must be the board's own.
std::string checked_target(const BoardInfo& board_info, const std::optional<std::string>& target_platform) {
  if (target_platform && lower(*target_platform) != board_info.target_platform.value_or(std::string{"\x01"}))
    VEXOLog::e(fmt("get target_platform is {}, while required target_platform = {}",
                   {lower(*target_platform), id_text(board_info.target_platform)}));
  if (target_platform) return *target_platform;
  return board_info.target_platform.value_or("None");
}

}  // namespace

// ---------------------------------------------------------------- adb command layer

std::vector<std::string> adb_command_argv(const std::string& adb_path, const DeviceId& device_id,
                                          const std::string& cmd) {
  std::vector<std::string> argv{adb_path};
  if (cmd == "connect") {
    argv.push_back("connect");
    argv.push_back(id_text(device_id));
    return argv;
  }
  if (device_id) {
    argv.push_back("-s");
    argv.push_back(*device_id);
  }
  for (std::string& piece : split_command_blanks(cmd)) argv.push_back(std::move(piece));
  return argv;
}

std::vector<std::string> adb_shell_argv(const std::string& adb_path, const DeviceId& device_id,
                                        const std::string& cmd) {
  std::vector<std::string> argv{adb_path};
  if (device_id) {
    argv.push_back("-s");
    argv.push_back(*device_id);
  }
  argv.push_back("shell");
  argv.push_back(cmd);  // one argument: the board's shell reads it
  return argv;
}

CommandResult exec_adb_command(const std::string& adb_path, const DeviceId& device_id, const std::string& cmd) {
  return exec_command(adb_command_argv(adb_path, device_id, cmd));
}

// The host shell runs this line: an adb that cannot be started is the shell's failure.
CommandResult exec_adb_shell_command(const std::string& adb_path, const DeviceId& device_id, const std::string& cmd) {
  return exec_command_as_shell(adb_shell_argv(adb_path, device_id, cmd));
}

CommandResult add_adb_connect(const std::string& adb_path, const DeviceId& device_id) {
  return exec_adb_command(adb_path, device_id, "connect");
}

CommandResult add_adb_forward(const std::string& adb_path, const DeviceId& device_id) {
  return exec_adb_command(adb_path, device_id, "forward localabstract:transfer_proxy local:transfer_proxy");
}

CommandResult remove_adb_forward(const std::string& adb_path, const DeviceId& device_id) {
  return exec_adb_command(adb_path, device_id, "forward --remove localabstract:transfer_proxy");
}

bool whether_device_using_adb_forward(const std::string& adb_path) {
  CommandResult r = exec_command(std::vector<std::string>{adb_path, "forward", "--list"});
  return r.status == 0 && r.text.find("localabstract") != std::string::npos;
}

bool is_valid_ip(const std::optional<std::string>& ip) {
  if (!ip || ip->empty()) return false;
  static const std::regex dotted(R"(^(\d{1,3}\.){3}\d{1,3}$)");
  if (!std::regex_match(*ip, dotted)) return false;
  for (const std::string& part : split_on(*ip, '.'))
    if (std::stoi(part) > 255) return false;
  return true;
}

void fail_logged(const std::string& reason) {
  VEXOLog::e(reason, false);
  throw RuntimeFault(reason);
}

std::vector<std::string> get_adb_devices(const Host& h) {
  std::vector<std::string> devices;
  std::optional<std::string> adb = get_adb_path(h);
  if (h.os_platform == "Windows_x64" || h.os_platform == "macOS_x64" || h.platform_machine == "aarch64")
    return devices;
  if (!adb) throw Error(fmt("adb is not available on {} ({})", {h.os_platform, h.platform_machine}));
  CommandResult r = exec_command_as_shell(std::vector<std::string>{*adb, "devices"});
  if (r.status != 0) {
    fail_logged(fmt("Execute adb devices failed, ret code: {}. {}", {std::to_string(r.status), r.text}));
  }
  std::vector<std::string> lines = split_lines(r.text);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> fields = split_on(lines[i], '\t');
    if (fields.size() == 2) devices.push_back(fields[0]);
  }
  return devices;
}

// ---------------------------------------------------------------- transfer proxy

std::vector<std::string> parse_ntb_devices(const std::string& listing) {
  std::vector<std::string> ids;
  for (const std::string& line : split_lines(listing)) {
    std::vector<std::string> f = split_ws(line);
    if (f.size() == 3 && (f[2] == "USB_DEVICE" || f[2] == "PCIE")) ids.push_back(f[0]);
  }
  return ids;
}

namespace {

CommandResult list_ntb(const std::string& rly_path, const Host& h) {
  if (h.os_platform == "Windows_x64") return exec_command(std::vector<std::string>{rly_path, "devices"});
  return exec_command(shell_quote(rly_path) + " devices", true);
}

}  // namespace

std::vector<std::string> get_ntb_devices(const Host& h) {
  std::optional<std::string> rly = get_rly_path(h);
  if (!rly) throw Error(fmt("board_relay is not available on {} ({})", {h.os_platform, h.platform_machine}));
  CommandResult r = list_ntb(*rly, h);
  if (r.status != 0) {
    fail_logged(fmt("Execute rly_transfer_proxy devices failed, ret code: {}. {}", {std::to_string(r.status), r.text}));
  }
  return parse_ntb_devices(r.text);
}

bool weather_device_use_ntb(const std::string& rly_path, const DeviceId& device_id, const Host& h) {
  CommandResult r = list_ntb(rly_path, h);
  if (r.status != 0) {
    VEXOLog::e(fmt("Execute rly_transfer_proxy devices failed, ret code: {}. {}", {std::to_string(r.status), r.text}),
               false);
    throw GeneralFault(kInitFailed);
  }
  std::vector<std::string> ids = parse_ntb_devices(r.text);
  if (device_id) {
    if (std::find(ids.begin(), ids.end(), *device_id) != ids.end()) {
      VEXOLog::i(fmt("Device [{}] use ntb.", {*device_id}));
      return true;
    }
    VEXOLog::i(fmt("Device [{}] not found in ntb device list.", {*device_id}));
    return false;
  }
  if (ids.size() <= 1) return ids.size() == 1;
  VEXOLog::e("More than 1 device detected to use ntb. Please specify the device to use with device_id parameter.",
             false);
  throw GeneralFault(kInitFailed);
}

namespace {

// A process's name as the host lists it. The kernel keeps only 15 bytes of it, so a name cut
// there is taken whole from the program path it was started by, when that path's last part
// begins with it; empty when the process is gone.
std::string process_name(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream comm(dir + "/comm");
  std::string name;
  if (!comm || !std::getline(comm, name)) return {};
  if (name.size() < 15) return name;
  std::ifstream cmdline(dir + "/cmdline", std::ios::binary);
  std::string argv0;
  if (!cmdline || !std::getline(cmdline, argv0, '\0')) return name;
  const std::string full = fs::path(argv0).filename().string();
  return full.rfind(name, 0) == 0 ? full : name;
}

}  // namespace

bool weather_rly_running() {
  std::vector<pid_t> pids;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::sort(pids.begin(), pids.end());
  for (pid_t pid : pids) {
    const std::string pname = process_name(pid);
    if (pname.empty()) continue;  // ended meanwhile
    if (pname.find("board_relay") == std::string::npos) continue;
    if (reap_own_zombie(pid)) continue;  // ended meanwhile
    std::string status = process_status(pid);
    if (status.empty()) continue;
    VEXOLog::i(fmt("board_relay pid: {}, status: {}", {std::to_string(pid), status}));
    return true;
  }
  return false;
}

int start_rly(const std::string& rly_path, const std::string& adb_path, const Host& h) {
  if (h.os_platform != "Windows_x64" && h.os_platform != "macOS_x64" && h.platform_machine != "aarch64" &&
      whether_device_using_adb_forward(adb_path)) {
    VEXOLog::e("Some device(s) are using adb forward, start RLY will fail. Please remove devices which are using adb.",
               false);
    throw GeneralFault(kInitFailed);
  }
  try {
    if (weather_rly_running()) return 0;
    pid_t pid = start_detached(rly_path);
    std::string status = process_status(pid);
    if (status == "zombie" || status == "dead" || status.empty()) {
      VEXOLog::e("Start board_relay failed.", false);
      reap_own_zombie(pid);
      return -1;
    }
    if (status == "running") {
      VEXOLog::i("board_relay is starting...");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::string later = process_status(pid);
      if (later != "sleeping")
        VEXOLog::i(fmt("board_relay status: {}, it may be in an incorrect status.", {later.empty() ? "dead" : later}));
      reap_own_zombie(pid);
    }
    return 0;
  } catch (...) {
    VEXOLog::e("Start board_relay failed.", false);
    throw;
  }
}

// ---------------------------------------------------------------- transport selection

int start_adb_forward(const std::string& adb_path, const DeviceId& device_id) {
  if (weather_rly_running()) {
    VEXOLog::e(
        "Device will use adb forward to communicate, but board_relay is running. Please kill it manually, or it will "
        "lead to conflict.",
        false);
    return -1;
  }
  if (is_valid_ip(device_id)) {
    CommandResult r = add_adb_connect(adb_path, device_id);
    if (r.text.find(fmt("connected to {}", {*device_id})) == std::string::npos) {
      std::cerr << r.text << std::flush;
      return -3;
    }
  }
  remove_adb_forward(adb_path, device_id);
  CommandResult r = add_adb_forward(adb_path, device_id);
  if (r.status != 0) {
    std::cerr << r.text << std::flush;
    return -2;
  }
  return 0;
}

// The adb road needs a host that has it and no transfer proxy holding the board.
static void refuse_adb_mode_conflicts(const Host& h) {
  if (h.os_platform == "Windows_x64" || h.os_platform == "macOS_x64") {
    VEXOLog::e(fmt("Only support ntb mode on {}. But can not find device with ntb mode.", {h.os_platform}), false);
    throw GeneralFault(kInitFailed);
  }
  if (weather_rly_running()) {
    VEXOLog::e(
        "Using device with adb mode to init runtime, but board_relay is running, it may cause conflict. Please "
        "terminate board_relay first.",
        false);
    throw GeneralFault(kInitFailed);
  }
}

int start_rly_or_adb(const std::string& adb_path, const std::string& target_soc, const DeviceId& device_id,
                     const Host& h) {
  VEXOLog::i(fmt("Starting rly or adb, target is {}", {target_soc}));
  if (h.platform_machine == "x86_64" && !in_chip_table(target_soc)) return 0;
  if (h.platform_machine == "aarch64") return 0;
  refuse_adb_mode_conflicts(h);
  VEXOLog::i("Start adb...");
  int ret = start_adb_forward(adb_path, device_id);
  if (ret == 0) {
    VEXOLog::i("Connect to Device success!");
    return 0;
  }
  VEXOLog::e("Connect to Device (" + id_text(device_id) + ") Failure (" + std::to_string(ret) +
                 "), Please check the USB or network connection!",
             false);
  throw GeneralFault(kInitFailed);
}

// ---------------------------------------------------------------- board identification

BoardInfo get_board_info(const std::string& adb_path, const DeviceId& device_id) {
  auto read = [&](const char* cmd, const char* failure) {
    CommandResult r = exec_adb_shell_command(adb_path, device_id, cmd);
    if (r.status != 0) {
      fail_logged(fmt(failure, {std::to_string(r.status), r.text}));
    }
    return r.text;
  };
  std::string target_info = read("cat /proc/device-tree/compatible", "Get board target failed, ret code: {}. {}");
  std::string version = read("cat /proc/version", "Get board os type failed, ret code: {}. {}");
  std::string machine = strip(read("uname -m", "Get board os aarch failed, ret code: {}. {}"));
  BoardInfo info;
  info.target_platform = parse_target_platform(target_info);
  info.os_type = version.find("Android") != std::string::npos ? "Android" : "Linux";
  info.aarch = machine == "aarch64" ? "aarch64" : "aarch32";
  VEXOLog::i(fmt("Get hardware info: target_platform = {}, os = {}, aarch = {}",
                 {id_text(info.target_platform), info.os_type, info.aarch}));
  return info;
}

// ---------------------------------------------------------------- runtime file locations

namespace {

const std::initializer_list<const char*> kFullRt = {"sx610", "sx600", "sx620", "sx900", "sx800"};
const std::initializer_list<const char*> kMiniRt = {"lq310", "lq320", "lq310b", "lq320b", "lq330b", "sx100"};

}  // namespace

std::pair<std::string, std::string> get_board_dst_dir(const std::string& target_platform, const std::string& os_type,
                                                      const std::string& aarch) {
  if (os_type != "Android" && os_type != "Linux") VEXOLog::e(fmt("Unsupport board system: {}!", {os_type}));
  std::string chip = lower(target_platform);
  if (in_list(chip, kFullRt)) {
    if (os_type == "Android")
      return {aarch == "aarch64" ? "/vendor/lib64/libvexort.so" : "/vendor/lib/libvexort.so",
              "/vendor/bin/vexo_server"};
    return {"/usr/lib/libvexort.so", "/usr/bin/vexo_server"};
  }
  if (in_list(chip, kMiniRt)) return {"/oem/usr/lib/libvexomrt.so", "/oem/usr/bin/vexo_server"};
  VEXOLog::e(fmt("Unsupport target_platform: {}!", {chip}));
}

std::pair<std::string, std::string> get_npu_libs_src_path(const std::string& target_platform,
                                                          const std::string& os_type, const std::string& aarch,
                                                          const Host& h) {
  fs::path so_path = fs::path(h.root_dir) / "3rdparty/platform-tools/runtime";
  std::string rt_so_name = "libvexort.txt", server_name = "vexo_server.txt";
  std::string chip = lower(target_platform);
  bool mini = false;
  if (in_list(chip, kMiniRt)) {
    mini = true;
    rt_so_name = "libvexomrt.txt";
  } else if (!in_list(chip, kFullRt)) {
    VEXOLog::e(fmt("Unsupport target_platform: {}!", {chip}));
  }
  if (os_type != "Android" && os_type != "Linux") VEXOLog::e(fmt("Unsupport board system: {}!", {os_type}));
  std::string rt_aarch_tag, server_aarch_tag;
  if (mini) {
    rt_aarch_tag = "armhf-uclibc";
    server_aarch_tag = "armhf-uclibc/usr/bin";
  } else if (aarch == "aarch64") {
    rt_aarch_tag = os_type == "Android" ? "arm64-v8a" : "aarch64";
    server_aarch_tag = os_type == "Android" ? "arm64" : "aarch64/usr/bin";
  } else {
    VEXOLog::e(fmt("Unsupport board aarch: {}!", {aarch}));
  }
  std::string rt_path = (so_path / os_type / "libvexo_api" / rt_aarch_tag / rt_so_name).string();
  std::error_code ec;
  if (!fs::exists(rt_path, ec)) VEXOLog::e(fmt("npu libs path not exist: {}", {rt_path}));
  std::string server_path = (so_path / os_type / "vexo_server" / server_aarch_tag / server_name).string();
  if (!fs::exists(server_path, ec)) VEXOLog::e(fmt("file not exist: {}", {server_path}));
  return {rt_path, server_path};
}

// ---------------------------------------------------------------- board server

bool is_vexo_server_running(const std::string& adb_path, const BoardInfo&, const std::string& target_platform,
                            const DeviceId& device_id) {
  const char* cmd = is_small_runtime(target_platform) ? "ps|grep vexo_server|grep -v grep"
                                                      : "ps -A|grep vexo_server|grep -v grep";
  CommandResult r = exec_adb_shell_command(adb_path, device_id, cmd);
  return r.status == 0 && r.text.find("vexo_server") != std::string::npos;
}

void restart_vexo_server(const std::string& adb_path, const BoardInfo& board_info,
                         const std::optional<std::string>& target_platform, const DeviceId& device_id) {
  // The target is checked before anything on the board is touched: a server must not be
  // stopped for a request that is then refused.
  std::string chip = checked_target(board_info, target_platform);
  const char* stop = is_small_runtime(chip) ? "kill `ps|grep vexo_server|grep -v grep|awk '{print $1}'`"
                                            : "killall vexo_server";
  CommandResult r = exec_adb_shell_command(adb_path, device_id, stop);
  if (r.status != 0)
    VEXOLog::w(fmt("kill server failed while restarting, ret code: {}. warning: {}  Please skip it if vexo_server not "
                   "running on board.",
                   {std::to_string(r.status), r.text}),
               false);
  std::string server = get_board_dst_dir(chip, board_info.os_type, board_info.aarch).second;
  exec_adb_shell_command(adb_path, device_id, fmt("chmod +x {}", {server}));
  spawn_in_background(adb_shell_argv(adb_path, device_id, fmt("nohup {} > /dev/null 2>&1", {server})));
}

std::string get_server_version(const std::string& adb_path, const BoardInfo& board_info,
                               const std::optional<std::string>& target_platform, const DeviceId& device_id) {
  std::string chip = checked_target(board_info, target_platform);
  std::string server = get_board_dst_dir(chip, board_info.os_type, board_info.aarch).second;
  CommandResult r = exec_adb_shell_command(adb_path, device_id, fmt("strings {} |grep build", {server}));
  if (r.status != 0)
    VEXOLog::w(fmt("get board server version failed, ret code: {}. {}", {std::to_string(r.status), r.text}), false);
  std::vector<std::string> words = split_ws(r.text);
  return words.empty() ? std::string() : words.front();
}

// ---------------------------------------------------------------- runtime check and update

int check_and_update_npu_libs(const std::string& adb_path, const BoardInfo& board_info,
                              const std::string& target_platform, const DeviceId& device_id, const Host& h) {
  VEXOLog::i(fmt("Check {} board npu runtime version", {target_platform}));
  if (h.platform_machine == "x86_64" && !in_chip_table(target_platform)) return 0;
  if (h.platform_machine == "aarch64") return 0;
  refuse_adb_mode_conflicts(h);
  if (!is_vexo_server_running(adb_path, board_info, target_platform, device_id))
    restart_vexo_server(adb_path, board_info, target_platform, device_id);
  return 0;
}

void update_npu_libs(const std::string& adb_path, const BoardInfo& board_info,
                     const std::optional<std::string>& target_platform, const DeviceId& device_id, const Host& h) {
  if (target_platform && lower(*target_platform) != board_info.target_platform.value_or(std::string{"\x01"}))
    VEXOLog::e(fmt("get target_platform is {}, while required target_platform = {}",
                   {lower(*target_platform), id_text(board_info.target_platform)}));
  std::string chip = target_platform ? *target_platform : board_info.target_platform.value_or("None");
  auto [rt_src_path, server_src_path] = get_npu_libs_src_path(chip, board_info.os_type, board_info.aarch, h);
  auto [rt_dst_path, server_dst_path] = get_board_dst_dir(chip, board_info.os_type, board_info.aarch);
  auto adb_args = [&](std::initializer_list<std::string> tail) {
    std::vector<std::string> argv{adb_path};
    if (device_id) {
      argv.push_back("-s");
      argv.push_back(*device_id);
    }
    argv.insert(argv.end(), tail);
    return argv;
  };
  if (board_info.os_type == "Android") {
    exec_command(adb_args({"root"}));
    exec_command(adb_args({"remount"}));
  }
  CommandResult output = exec_command(adb_args({"push", rt_src_path, rt_dst_path}));
  if (output.status != 0) {
    fail_logged(fmt("update board runtime libs failed, ret code: {}. {}", {std::to_string(output.status), output.text}));
  }
  output = exec_command(adb_args({"push", server_src_path, server_dst_path}));
  if (output.status != 0) {
    fail_logged(fmt("update board server failed, ret code: {}. {}", {std::to_string(output.status), output.text}));
  }
  exec_adb_shell_command(adb_path, device_id, "sync");
  restart_vexo_server(adb_path, board_info, chip, device_id);
}

// ---------------------------------------------------------------- frequencies

namespace {

const std::string kPolicy = "/sys/devices/system/cpu/cpufreq/policy";

std::optional<std::vector<std::string>> cpu_read_nodes(const std::string& chip) {
  if (in_list(chip, {"sx610", "sx600", "sx620"})) return std::vector<std::string>{kPolicy + "0/scaling_cur_freq"};
  if (chip == "sx900")
    return std::vector<std::string>{kPolicy + "0/scaling_cur_freq", kPolicy + "4/scaling_cur_freq",
                                    kPolicy + "6/scaling_cur_freq"};
  if (chip == "sx800") return std::vector<std::string>{kPolicy + "0/scaling_cur_freq", kPolicy + "4/scaling_cur_freq"};
  if (is_small_runtime(chip)) return std::vector<std::string>{"/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq"};
  return std::nullopt;
}

struct NpuRow {
  const char* source;
  const char* governor;  // nullptr: the clock node takes the rate directly
  const char* freq_node;
  const char* value;
};

std::optional<NpuRow> npu_row(const std::string& chip) {
  if (in_list(chip, {"sx610", "sx600"}))
    return NpuRow{"/sys/class/devfreq/fde40000.npu/cur_freq", "/sys/class/devfreq/fde40000.npu/governor",
                  "/sys/class/devfreq/fde40000.npu/userspace/set_freq", "1000000000"};
  if (chip == "sx620")
    return NpuRow{"/sys/class/devfreq/ff300000.npu/cur_freq", "/sys/class/devfreq/ff300000.npu/governor",
                  "/sys/class/devfreq/ff300000.npu/userspace/set_freq", "1000000000"};
  if (chip == "sx900")
    return NpuRow{"/sys/class/devfreq/fdab0000.npu/cur_freq", "/sys/class/devfreq/fdab0000.npu/governor",
                  "/sys/class/devfreq/fdab0000.npu/userspace/set_freq", "1000000000"};
  if (chip == "sx800")
    return NpuRow{"/sys/class/devfreq/27700000.npu/cur_freq", "/sys/class/devfreq/27700000.npu/governor",
                  "/sys/class/devfreq/27700000.npu/userspace/set_freq", "1000000000"};
  if (is_small_runtime(chip))
    return NpuRow{"/proc/clk/summary | grep aclk_npu_root|awk '{print $5}'", nullptr,
                  "/sys/kernel/debug/clk/aclk_npu_root/clk_rate", "500000000"};
  return std::nullopt;
}

bool ddr_full_chip(const std::string& chip) { return in_list(chip, kFullRt); }

}  // namespace

FreqList get_cpu_freq(const std::string& adb_path, const std::string& target_platform, const DeviceId& device_id,
                      bool is_arm64) {
  std::string chip = lower(target_platform);
  auto nodes = cpu_read_nodes(chip);
  if (!nodes) {
    VEXOLog::w(fmt("Unsupport target_platform: {}!", {chip}));
    return std::nullopt;
  }
  std::string cur_freq_node;
  for (const std::string& node : *nodes) cur_freq_node += (cur_freq_node.empty() ? "" : std::string(25, ' ')) + node;
  CommandResult r = run_board(adb_path, device_id, fmt("cat {}", {cur_freq_node}), is_arm64);
  if (r.status != 0) {
    VEXOLog::w(fmt("get cpu freq failed, ret code: {}. {}", {std::to_string(r.status), r.text}), false);
    return std::nullopt;
  }
  return parse_freqs(r.text);
}

FreqList get_ddr_freq(const std::string& adb_path, const std::string& target_platform, const DeviceId& device_id,
                      bool is_arm64) {
  std::string chip = lower(target_platform);
  if (is_small_runtime(chip)) return std::nullopt;
  if (!ddr_full_chip(chip)) {
    VEXOLog::w(fmt("Unsupport target_platform: {}!", {chip}));
    return std::nullopt;
  }
  CommandResult r = run_board(adb_path, device_id, "cat /sys/class/devfreq/dmc/cur_freq", is_arm64);
  if (r.status != 0) return std::nullopt;
  return parse_freqs(r.text);
}

void set_cpu_freq(const std::string& adb_path, const std::string& target_platform, const DeviceId& device_id,
                  bool is_arm64) {
  std::string chip = lower(target_platform);
  std::vector<std::string> nodes;
  if (in_list(chip, {"sx610", "sx600", "sx620"}) || is_small_runtime(chip))
    nodes = {kPolicy + "0/scaling_governor"};
  else if (chip == "sx900")
    nodes = {kPolicy + "0/scaling_governor", kPolicy + "4/scaling_governor", kPolicy + "6/scaling_governor"};
  else if (chip == "sx800")
    nodes = {kPolicy + "0/scaling_governor", kPolicy + "4/scaling_governor"};
  else {
    VEXOLog::w(fmt("Unsupport target_platform: {}!", {chip}));
    return;
  }
  // The small-runtime boards are always written over adb.
  bool on_host = is_arm64 && !is_small_runtime(chip);
  for (const std::string& node : nodes) {
    CommandResult r = run_board(adb_path, device_id, fmt("echo {} > {}", {"performance", node}), on_host);
    if (r.status != 0)
      VEXOLog::w(fmt("set cpu freq failed, ret code: {}. {} Please call the eval_perf again after adb root",
                     {std::to_string(r.status), r.text}),
                 false);
  }
}

void set_ddr_freq(const std::string& adb_path, const std::string& target_platform, const DeviceId& device_id,
                  bool is_arm64) {
  std::string chip = lower(target_platform);
  if (is_small_runtime(chip)) return;
  std::string max_freq;
  if (in_list(chip, {"sx610", "sx600", "sx620"}))
    max_freq = "1560000000";
  else if (in_list(chip, {"sx900", "sx800"}))
    max_freq = "2112000000";
  else {
    VEXOLog::w(fmt("Unsupport target_platform: {}!", {chip}));
    return;
  }
  run_board(adb_path, device_id, "echo userspace > /sys/class/devfreq/dmc/governor", is_arm64);
  run_board(adb_path, device_id, fmt("echo {} > {}", {max_freq, "/sys/class/devfreq/dmc/userspace/set_freq"}),
            is_arm64);
}

FreqList get_npu_freq(const std::string& adb_path, const std::string& target_platform, const DeviceId& device_id,
                      bool is_arm64) {
  std::string chip = lower(target_platform);
  std::optional<NpuRow> row = npu_row(chip);
  if (!row) {
    VEXOLog::w(fmt("Unsupport target_platform: {}!", {chip}));
    return std::nullopt;
  }
  CommandResult r = run_board(adb_path, device_id, fmt("cat {}", {row->source}), is_arm64);
  if (r.status != 0) {
    VEXOLog::w(fmt("get npu freq failed, ret code: {}. {}", {std::to_string(r.status), r.text}), false);
    return std::nullopt;
  }
  return parse_freqs(r.text);
}

void set_npu_freq(const std::string& adb_path, const std::string& target_platform, const DeviceId& device_id,
                  bool is_arm64) {
  std::string chip = lower(target_platform);
  std::optional<NpuRow> row = npu_row(chip);
  if (!row) {
    VEXOLog::w(fmt("Unsupport target_platform: {}!", {chip}));
    return;
  }
  if (row->governor) {
    CommandResult r = run_board(adb_path, device_id, fmt("echo userspace > {}", {row->governor}), is_arm64);
    if (r.status != 0)
      VEXOLog::w(fmt("set npu governor failed, ret code: {}. {} Please call the eval_perf again after adb root",
                     {std::to_string(r.status), r.text}),
                 false);
  }
  CommandResult r = run_board(adb_path, device_id, fmt("echo {} > {}", {row->value, row->freq_node}), is_arm64);
  if (r.status != 0)
    VEXOLog::w(fmt("set npu freq failed, ret code: {}. {} Please call the eval_perf again after adb root",
                   {std::to_string(r.status), r.text}),
               false);
}

}  // namespace vexo::platform
