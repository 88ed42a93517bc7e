// The compiler hand-off: the records the compiler binding takes, and the compile itself,
// on the caller's thread or, with TEST_MODE=1, in a supervised child process.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "api/calib_kit/calib_kit.h"
#include "api/model_net/ir_graph.h"
#include "api/node_kit/model_meta.h"
#include "api/vexo_base/vexo_base.h"
#include "api/vexo_platform/host_platform.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

namespace {

// Each switch is read here only; an unset variable is not "1".
bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

bool numeric_value_is(const compiler::NormNumber& v, double want) {
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i) == want;
  if (const auto* d = std::get_if<double>(&v)) return *d == want;
  return false;
}

// The set of the values is exactly {want}: at least one, every one numerically equal.
bool all_equal(const std::vector<compiler::NormNumber>& values, double want) {
  if (values.empty()) return false;
  for (const auto& v : values)
    if (!numeric_value_is(v, want)) return false;
  return true;
}

std::string flag(bool on) { return on ? "1" : "0"; }

}  // namespace

std::pair<compiler::VEXOConfig, compiler::VEXONormalize> VEXOBase::compiler_records(const IRGraph& ir,
                                                                                   const QuantTab& quant_tab,
                                                                                   const BuildVexoInput& in) const {
  compiler::NormLists means, stds, orders;
  for (const auto& t : in.attrs) {
    if (t.is_output) continue;
    const size_t n = t.mean.size();
    auto par = quant_tab.find(t.name);
    if (t.dtype != "float32" && par != quant_tab.end() && all_equal(t.mean, 0) && all_equal(t.std, 1)) {
      // The input arrives as integer codes: the compiler folds the record's scale and zero
      // point in as the normalisation.
      if (par->second.scale.empty() || par->second.zero_point.empty())
        throw IndexError("the quantisation record of input '" + t.name + "' has no scale or zero point");
      const double scale = par->second.scale[0];
      int64_t zp = par->second.zero_point[0];
      if (t.dtype == "uint8") zp += 128;
      else if (t.dtype == "uint16") zp += 32768;
      // The compiler takes the inverse as a 64-bit integer; past that range the conversion
      // would hand it any number.
      const double inv = std::nearbyint(1.0 / scale);  // ties to even
      if (!std::isfinite(inv) || std::fabs(inv) >= 0x1p63)
        throw Error("the scale of input '" + t.name + "' is " + pytext::repr(scale) +
                    ": its inverse, the input's standard deviation for the compiler, is beyond a 64-bit integer");
      const auto std_code = static_cast<int64_t>(inv);
      means.emplace_back(n, compiler::NormNumber(zp));
      stds.emplace_back(n, compiler::NormNumber(std_code));
    } else {
      means.push_back(t.mean);
      stds.push_back(t.std);
    }
    auto& order = orders.emplace_back();
    for (size_t c = 0; c < n; ++c) order.emplace_back(static_cast<int64_t>(c));
  }
  compiler::VEXONormalize normalize(means, stds, orders);

  compiler::VEXOConfig config;
  config.target = "DEVED " + npu_target.value_or("None");
  config.request_type = get_dtype(in.dtype_a);
  int verbose_level = 0;
  if (env_is_one("DUMP_Q")) {
    struct stat st {};
    if (::stat("dump_q", &st) != 0 && ::mkdir("dump_q", 0777) != 0 && errno != EEXIST) throw FileError(errno, "dump_q");
    config.dump_dir = "dump_q/compiler_simulator";
    verbose_level = 5;
  } else {
    config.dump_dir = temp_dir.name() + "/dumps";
    verbose_level = in.verbose_not_false && in.is_release ? 3 : 0;
  }
  const bool safe_fuse = ir.qat && ir.opt_level < 3;
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"compress", flag(in.compress_weight)},
      {"global_fuse", "1"},
      {"safe_fuse", flag(safe_fuse)},
      {"output_optimize", flag(in.output_optimize)},
      {"op_group_sram_opt", flag(in.sram_prefer)},
      {"op_group_nbuf_opt", flag(in.nbuf_prefer)},
      {"enable_flash_attention", flag(in.enable_flash_attention)},
      {"conv_eltwise_activation_fuse", flag(!safe_fuse)},
      {"enable_rnn_loop", flag(in.enable_rnn_loop)},
  };
  if ((npu_target == "v2" || npu_target == "f2") && in.single_core_mode) pairs.emplace_back("multi-core-model-mode", "1");
  for (size_t i = 0; i < pairs.size(); ++i)
    config.optimize_options += (i ? ", " : "") + pairs[i].first + "=" + pairs[i].second;
  if (DEBUG_VEXOC_VERBOSE) verbose_level = 5;
  config.external_data_dir = external_data_folder(in.cwd);
  config.verbose_level = verbose_level;
  if (DEBUG_FULL_RUNTIME) config.model_type = "full";
  else config.model_type = npu_target == "t3" || npu_target == "w1" || npu_target == "w2" ? "mini" : "full";
  return {config, normalize};
}

std::string VEXOBase::external_data_folder(const std::string& cwd) const {
  return (check ? cwd : temp_dir.name()) + "/" + external_data_dir;
}

std::optional<int> VEXOBase::_build_vexo(const IRGraph& ir, const QuantTab& quant_tab, const BuildVexoInput& in,
                                          const std::string& onnx_file, const std::string& vexo_file) const {
  const std::string& out_path = vexo_file.empty() ? check_vexo_path : vexo_file;
  if (checks_float16()) check_target(ir, quant_tab);
  if (env_is_one("GEN_MODEL") || DEBUG_DISABLE_VEXOC) {
    // The shortcut compiles nothing. A placeholder under the model file's name would pass
    // for this build's model; so would a model file left by an earlier build.
    std::error_code ec;
    std::filesystem::remove(out_path, ec);
    VEXOLog::w("GEN_MODEL=1: the model compiler was skipped and no model file was written ('" + out_path +
                   "'); this build cannot be exported, loaded or run!",
               true, true);
    return 0;
  }
  auto [config, normalize] = compiler_records(ir, quant_tab, in);
  VEXOLog::i("vexo building ...");
  const std::string onnx_path =
      onnx_file.empty() ? (std::filesystem::path(temp_dir.name()) / "check.onnx").string() : onnx_file;
  std::variant<int, std::string> result;
  if (!env_is_one("TEST_MODE")) {
    if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) {
      compiler::ShapeRange range;
      for (const std::string& name : ir.inputs) {
        auto it = ir.dynamic_shapes->find(name);
        if (it == ir.dynamic_shapes->end()) throw KeyError(pytext::repr(name));
        auto& sets = range.emplace_back();
        for (const Shape& shape : it->second) sets.push_back(int_shape(shape, "dynamic shape of " + name));
      }
      result = compiler::VEXOCompiler::build_dynshape(range, dyn_check_onnx_paths, config, normalize, out_path);
    } else {
      result = compiler::VEXOCompiler::build(onnx_path, config, normalize, out_path);
    }
  } else {
    std::string lib_path = compiler::vexoc_lib_path();
    if (lib_path.empty()) lib_path = platform::get_vexo_lib_path("libvexoc");
    const std::string child = (std::filesystem::path(lib_path).parent_path() / "vexoc_child").string();
    result = run_compile_child(child, lib_path, onnx_path, config, normalize, out_path);
  }
  const int* code = std::get_if<int>(&result);
  if (!code || *code < 0) {
    VEXOLog::w(pytext::format("vexoc.build fail ({})!", {code ? std::to_string(*code) : std::get<std::string>(result)}));
    return std::nullopt;
  }
  VEXOLog::i("vexo building done.");
  return *code;
}

std::variant<int, std::string> run_compile_child(const std::string& child_path, const std::string& lib_path,
                                                 const std::string& onnx_path, const compiler::VEXOConfig& config,
                                                 const compiler::VEXONormalize& normalize,
                                                 const std::string& vexo_path, int limit_seconds) {
  std::vector<std::string> args = {child_path,
                                   lib_path,
                                   config.target,
                                   config.request_type,
                                   onnx_path,
                                   vexo_path,
                                   config.dump_dir,
                                   normalize.channel_means,
                                   normalize.channel_stds,
                                   normalize.channel_orders,
                                   config.optimize_options,
                                   std::to_string(config.verbose_level),
                                   config.external_data_dir,
                                   config.model_type};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw FileError(errno, "pipe");
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]), ::close(fds[1]);
    throw FileError(err, child_path);
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the parent may run threads.
    if (fds[1] == 3) ::fcntl(3, F_SETFD, 0);
    else if (::dup2(fds[1], 3) < 0) ::_exit(127);
    ::execv(child_path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);

  std::string message;
  auto drain = [&] {
    char buf[64];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<size_t>(n));
  };
  auto reap = [&](int* wstatus, bool block) {
    pid_t r;
    do r = ::waitpid(pid, wstatus, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    return r == pid;
  };
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(limit_seconds);
  int wstatus = 0;
  bool ended = false;
  while (!(ended = reap(&wstatus, false)) && clock::now() < deadline) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  drain();
  ::close(fds[0]);
  if (!ended) {
    // Terminated, then collected so no zombie is left; a child that ignores the request
    // is killed after a grace period.
    ::kill(pid, SIGTERM);
    const auto grace = clock::now() + std::chrono::seconds(2);
    while (!reap(&wstatus, false)) {
      if (clock::now() >= grace) {
        ::kill(pid, SIGKILL);
        reap(&wstatus, true);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::string("Timeout");
  }
  int result = -1;
  if (!message.empty() && message.size() < 12 && message.find_first_not_of("-0123456789") == std::string::npos)
    try {
      result = std::stoi(message);
    } catch (const std::exception&) {
    }
  const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WIFSIGNALED(wstatus) ? -WTERMSIG(wstatus) : 0;
  if (status == 0) return result;
  if (status == 1 || status == -8) return std::string("Crash");
  if (status == -6 || status == -9 || status == -11) return std::string("Hang");
  return "Unkonw" + std::to_string(status);
}

}  // namespace vexo
