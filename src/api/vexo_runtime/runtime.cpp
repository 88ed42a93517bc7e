#include "api/vexo_runtime/runtime.h"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <regex>
#include <sstream>
#include <string_view>

#include "api/vexo_platform/host_platform.h"
#include "api/vexo_utils/text_util.h"
#include "api/vexo_utils/version.h"
#include "common/error.h"
#include "common/log.h"
#include "common/own_library.h"

namespace vexo::runtime {

const ordered_map<std::string, int>& vexo_input_data_type() {
  static const ordered_map<std::string, int> table = {{"float32", 0}, {"float16", 1}, {"int8", 2},   {"uint8", 3},
                                                       {"int16", 4},   {"uint16", 5},  {"int32", 6},  {"uint32", 7},
                                                       {"int64", 8},   {"bool", 9},    {"int4", 10}};
  return table;
}
const ordered_map<std::string, int>& vexo_input_data_format() {
  static const ordered_map<std::string, int> table = {{"nchw", 0}, {"nhwc", 1}, {"nc1hwc2", 2}, {"undefined", 3}};
  return table;
}
const ordered_map<int, std::string>& vexo_input_data_format_str() {
  static const ordered_map<int, std::string> table = {{0, "nchw"}, {1, "nhwc"}, {2, "nc1hwc2"}, {3, "undefined"}};
  return table;
}
const ordered_map<std::string, std::string>& vexo_runtime_api_ret_code() {
  static const ordered_map<std::string, std::string> table = {
      {"0", "VEXO_SUCC"},
      {"-1", "VEXO_ERR_FAIL"},
      {"-2", "VEXO_ERR_TIMEOUT"},
      {"-3", "VEXO_ERR_DEVICE_UNAVAILABLE"},
      {"-4", "VEXO_ERR_MALLOC_FAIL"},
      {"-5", "VEXO_ERR_PARAM_INVALID"},
      {"-6", "VEXO_ERR_MODEL_INVALID"},
      {"-7", "VEXO_ERR_CTX_INVALID"},
      {"-8", "VEXO_ERR_INPUT_INVALID"},
      {"-9", "VEXO_ERR_OUTPUT_INVALID"},
      {"-10", "VEXO_ERR_DEVICE_UNMATCH"},
      {"-11", "VEXO_ERR_INCOMPATILE_PRE_COMPILE_MODEL"},
      {"-12", "VEXO_ERR_INCOMPATILE_OPTIMIZATION_LEVEL_VERSION"},
      {"-13", "VEXO_ERR_TARGET_PLATFORM_UNMATCH"},
      {"-100", "VEXO_ERR_RUNTIME_ABORT"}};
  return table;
}

std::string ret_code_name(int code) {
  std::string text = std::to_string(code);
  auto it = vexo_runtime_api_ret_code().find(text);
  return it == vexo_runtime_api_ret_code().end() ? text : it->second;
}

namespace {

std::string fill(std::string msg, const std::string& value) {
  auto at = msg.find("{}");
  if (at != std::string::npos) msg.replace(at, 2, value);
  return msg;
}

[[noreturn]] void fail(const std::string& msg, int code) { throw RuntimeFailure(fill(msg, ret_code_name(code))); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each byte decoded by itself: bytes past ASCII are not UTF-8 on their own.
// The library's texts carry the model's layer and tensor names and the user's paths, so
// they are decoded as UTF-8 as a whole (byte by byte, any name beyond ASCII failed).
std::string bytes_as_text(const char* buf, long len) {
  std::string out(buf, static_cast<size_t>(len));
  size_t bad = 0;
  if (!vexo::utils_text::valid_utf8(out, &bad))
    throw vexo::DecodeError("utf-8", out, bad, vexo::utils_text::utf8_failure(out, bad).end,
                            vexo::utils_text::utf8_failure(out, bad).reason);
  return out;
}

// The run hands the board its time-out in milliseconds as a C int: a longer one would wrap
// round to another time-out, so it is refused here by name.
constexpr long long kMaxTimeoutSec = std::numeric_limits<int>::max() / 1000;

long long read_timeout_sec() {
  const char* env = std::getenv("VEXO_RUN_TIMEOUT_SEC");
  if (!env) return 180;
  std::string text(env);
  static const std::regex integer(R"(\s*[+-]?\d+\s*)");
  if (!std::regex_match(text, integer))
    throw vexo::Error("invalid literal for int() with base 10: '" + text + "' (VEXO_RUN_TIMEOUT_SEC)");
  long long sec = 0;
  try {
    sec = std::stoll(text);
  } catch (const std::out_of_range&) {
    sec = kMaxTimeoutSec + 1;  // beyond any bound below
  }
  if (sec > kMaxTimeoutSec || sec < -kMaxTimeoutSec)
    throw vexo::Error("VEXO_RUN_TIMEOUT_SEC='" + text + "' is out of range: the run's time-out lies between -" +
                      std::to_string(kMaxTimeoutSec) + " and " + std::to_string(kMaxTimeoutSec) + " seconds");
  return sec;
}

}  // namespace

std::string tensor_attr_name(const VEXOTensorAttr& attr) {
  std::string name(attr.name, strnlen(attr.name, sizeof(attr.name)));
  size_t bad = 0;
  if (!vexo::utils_text::valid_utf8(name, &bad) &&
      std::string_view(vexo::utils_text::utf8_failure(name, bad).reason) == "unexpected end of data")
    name.resize(bad);
  return name;
}

std::optional<std::string> _extract_version(const std::string& text) {
  static const std::regex pattern(R"(vexo_server: (\d+\.\d+\.\d+))");
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return std::nullopt;
  return m[1].str();
}

namespace {

// One piece of a dotted version as a decimal integer: blanks around it, a sign and single
// underscores between digits allowed, nothing else. A piece with a letter (the 0b0 of
// 2.0.0b0) is no number, not the digits in front of it.
long long version_piece(const std::string& piece, const std::string& ver) {
  static const std::regex decimal(R"([ \t\n\v\f\r]*[+-]?[0-9](_?[0-9])*[ \t\n\v\f\r]*)");
  if (!std::regex_match(piece, decimal))
    throw vexo::Error("invalid literal for int() with base 10: '" + piece + "' (in the version '" + ver + "')");
  std::string digits;
  for (char c : piece)
    if (c != '_' && c != ' ' && !(c >= '\t' && c <= '\r')) digits += c;
  try {
    return std::stoll(digits);
  } catch (const std::out_of_range&) {
    throw vexo::Error("the piece '" + piece + "' of the version '" + ver + "' is too large to compare");
  }
}

}  // namespace

long long _version_to_num(const std::optional<std::string>& ver_str, int max_parts, long long part_size) {
  if (!ver_str) return 0;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = ver_str->find('.', start);
    parts.push_back(ver_str->substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  long long total = 0;
  // A sum beyond 64 bits would wrap into a number that compares wrongly.
  const auto too_large = [&] {
    return vexo::Error("the version '" + *ver_str + "' is too large to compare as a number");
  };
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    const long long piece = version_piece(parts[i], *ver_str);
    long long weight = 1;
    for (int k = 0; k < max_parts - 1 - static_cast<int>(i); ++k)
      if (__builtin_mul_overflow(weight, part_size, &weight)) throw too_large();
    long long term = 0;
    if (__builtin_mul_overflow(piece, weight, &term) || __builtin_add_overflow(total, term, &total)) throw too_large();
  }
  return total;
}

VEXORuntime::VEXORuntime(RuntimeOptions opt, BoardHooks hooks) : hooks_(std::move(hooks)) {
  root_dir = opt.root_dir;
  device_id = opt.device_id;
  is_arm64 = opt.is_arm64;
  perf_debug = opt.perf_debug;
  eval_memory = opt.eval_memory;
  target_soc = _get_hardware(opt.target);
  async_mode = opt.async_mode;
  core_mask = opt.core_mask;
  _load_library();
  platform_machine = platform::get_platform_machine();
  os_platform = _get_host_os_platform();
  if (is_arm64) {
    adb_path = rly_path = std::string();
  } else {
    adb_path = hooks_.get_adb_path();
    rly_path = hooks_.get_rly_path();
    hooks_.get_board_info(adb_path, device_id);
    has_board_info = true;
  }
  graph_is_built = false;
  dump = opt.dump;
  dump_type = opt.dump_type;
  fallback_prior_dev = opt.fallback_prior_dev;
  timeout_sec = read_timeout_sec();
  if (!is_arm64) {
    hooks_.check_and_update_npu_libs(adb_path, target_soc, device_id);
    hooks_.start_rly_or_adb(adb_path, target_soc, device_id);
  }
}

VEXORuntime::~VEXORuntime() {
  // An object dropped without release still gives its context and library back.
  if (!released_ && lib_) {
    try {
      _release_context();
    } catch (...) {
    }
  }
}

std::string VEXORuntime::_get_hardware(const std::string& target) {
  VEXOLog::i("target set by user is: " + target);
  if (!platform::support_soc_npu_target().count(lower(target))) VEXOLog::e("Unsupport target: " + target);
  return upper(target);
}

std::string VEXORuntime::_get_host_os_platform() {
  struct utsname u {};
  uname(&u);
  return std::string(u.sysname) + (sizeof(void*) == 8 ? "_x64" : "_x32");
}

void* VEXORuntime::resolve(const char* name) {
  dlerror();
  void* sym = dlsym(lib_, name);
  if (!sym) {
    const char* err = dlerror();
    throw vexo::Error(err ? err : (std::string("undefined symbol: ") + name));
  }
  return sym;
}

void VEXORuntime::_load_library() {
  std::string name = is_arm64 ? "libvexort" : "libvexo_api";
  std::string path = hooks_.get_vexo_lib_path(name);
  void* handle = vexo::open_own_library(path.c_str());
  if (!handle) throw vexo::FileError(ENOENT, dlerror());
  lib_ = handle;
  try {
    fn_.init = reinterpret_cast<vexo_init_fn>(resolve("vexo_init"));
    fn_.destroy = reinterpret_cast<vexo_destroy_fn>(resolve("vexo_destroy"));
    fn_.query = reinterpret_cast<vexo_query_fn>(resolve("vexo_query"));
    fn_.inputs_set = reinterpret_cast<vexo_inputs_set_fn>(resolve("vexo_inputs_set"));
    fn_.run = reinterpret_cast<vexo_run_fn>(resolve("vexo_run"));
    fn_.outputs_get = reinterpret_cast<vexo_outputs_get_fn>(resolve("vexo_outputs_get"));
    fn_.outputs_release = reinterpret_cast<vexo_outputs_release_fn>(resolve("vexo_outputs_release"));
    fn_.set_core_mask = reinterpret_cast<vexo_set_core_mask_fn>(resolve("vexo_set_core_mask"));
    if (!is_arm64) {
      fn_.get_output_num = reinterpret_cast<vexo_get_output_num_fn>(resolve("vexo_get_output_num"));
      fn_.query_output_size = reinterpret_cast<vexo_query_output_size_fn>(resolve("vexo_query_output_size"));
      fn_.get_output = reinterpret_cast<vexo_get_output_fn>(resolve("vexo_get_output"));
      fn_.get_run_time = reinterpret_cast<vexo_len_fn>(resolve("vexo_get_run_time"));
      fn_.perf_len = reinterpret_cast<vexo_len_fn>(resolve("vexo_get_run_perf_detail_len"));
      fn_.perf = reinterpret_cast<vexo_text_fn>(resolve("vexo_get_run_perf_detail"));
      fn_.mem_len = reinterpret_cast<vexo_len_fn>(resolve("vexo_get_memory_detail_len"));
      fn_.mem = reinterpret_cast<vexo_text_fn>(resolve("vexo_get_memory_detail"));
      fn_.init2 = reinterpret_cast<vexo_init2_fn>(resolve("vexo_init2"));
      fn_.precompile_len = reinterpret_cast<vexo_len_fn>(resolve("vexo_get_vexo_precompile_len"));
      fn_.precompile = reinterpret_cast<vexo_text_fn>(resolve("vexo_get_vexo_precompile"));
      fn_.dump_len = reinterpret_cast<vexo_len_fn>(resolve("vexo_get_dump_path_len"));
      fn_.dump_path = reinterpret_cast<vexo_text_fn>(resolve("vexo_get_vexo_dump_path"));
      fn_.set_input_shapes = reinterpret_cast<vexo_set_input_shapes_fn>(resolve("vexo_set_input_shapes"));
      fn_.get_sdk_version = reinterpret_cast<vexo_get_sdk_version_fn>(resolve("vexo_get_sdk_version"));
    }
    fn_.last_error = reinterpret_cast<const char* (*)()>(dlsym(lib_, "vexo_last_error"));
  } catch (...) {
    // No function is called on a partly declared library.
    dlclose(lib_);
    lib_ = nullptr;
    throw;
  }
}

void VEXORuntime::fail_with_reason(const std::string& msg, int code) const {
  std::string text = fill(msg, ret_code_name(code));
  const char* reason = fn_.last_error ? fn_.last_error() : nullptr;
  if (reason && *reason) text += " (" + std::string(reason) + ")";
  throw RuntimeFailure(text);
}

void VEXORuntime::require_live(const char* what, bool needs_context) const {
  if (released_) throw RuntimeFailure(std::string(what) + " failed: the runtime has been released");
  if (needs_context && !context) throw RuntimeFailure(std::string(what) + " failed: no model is loaded");
}

uint32_t VEXORuntime::init_flags(bool load_model_in_npu) const {
  uint32_t flags = VEXO_FLAG_PRIOR_MEDIUM;
  if (perf_debug || eval_memory) flags |= VEXO_FLAG_COLLECT_PERF_MASK;
  if (eval_memory) flags |= VEXO_FLAG_PRIV_COLLECT_MEMPROFILE_MASK;
  if (async_mode) flags |= VEXO_FLAG_ASYNC_MASK;
  if (load_model_in_npu) flags |= VEXO_FLAG_LOAD_MODEL_IN_NPU;
  if (dump) flags |= dump_type == "float" ? VEXO_FLAG_PRIV_DUMP_FEATURE : VEXO_FLAG_PRIV_DUMP_FEATURE_QUANT;
  if (fallback_prior_dev == "gpu") flags |= VEXO_FLAG_EXECUTE_FALLBACK_PRIOR_DEVICE_GPU;
  return flags;
}

std::pair<bool, uint64_t> VEXORuntime::get_transfer_size_info(uint64_t vexo_model_size) const {
  std::string soc = lower(target_soc);
  uint64_t threshold = 0x40000000, split = 0x8000000;
  if (soc == "sx900") {
    threshold = 0x80000000ull;
    split = 0x10000000;
  } else if (soc == "lq310" || soc == "lq320" || soc == "lq310b" || soc == "lq320b") {
    if (hooks_.debug_full_runtime && hooks_.debug_full_runtime()) return {false, vexo_model_size};
    threshold = 0x800000;
    split = 0x100000;
  }
  if (vexo_model_size > threshold) return {true, split};
  return {false, vexo_model_size};
}

unsigned int model_load_size(uint64_t bytes) {
  constexpr uint64_t most = std::numeric_limits<unsigned int>::max();
  if (bytes > most)
    VEXOLog::e("The model is " + std::to_string(bytes) + " bytes, more than the " + std::to_string(most) +
               " bytes the runtime's model load takes!");
  return static_cast<unsigned int>(bytes);
}

unsigned int input_record_size(uint64_t bytes, size_t index) {
  constexpr uint64_t most = std::numeric_limits<unsigned int>::max();
  if (bytes > most)
    throw vexo::Error("inputs[" + std::to_string(index) + "] is " + std::to_string(bytes) + " bytes, more than the " +
                      std::to_string(most) + " bytes an input record of the runtime takes");
  return static_cast<unsigned int>(bytes);
}

int VEXORuntime::build_graph(const std::vector<uint8_t>& vexo_model, bool load_model_in_npu) {
  require_live("Model loading", false);
  const unsigned int size = model_load_size(vexo_model.size());
  uint32_t flags = init_flags(load_model_in_npu);
  auto [need_split, split_size] = get_transfer_size_info(vexo_model.size());
  if (need_split) flags |= VEXO_FLAG_PRIV_TRANSFER_SPLIT_MODEL;
  unsigned long long cell = 0;
  void* model = const_cast<uint8_t*>(vexo_model.data());
  int ret;
  if (!is_arm64) {
    std::string id = device_id.value_or("");
    VEXODevInitExtend dev{};
    if (device_id) dev.device_id = id.data();
    VEXORtInitExtend ext{};
    ext.model_split_size = static_cast<uint32_t>(split_size);
    ret = fn_.init2(&cell, model, size, flags, need_split ? &ext : nullptr, device_id ? &dev : nullptr);
  } else {
    ret = fn_.init(&cell, model, size, flags, nullptr);
  }
  if (ret < 0) {
    if (ret_code_name(ret) == "VEXO_ERR_DEVICE_UNAVAILABLE")
      VEXOLog::e(
          "The vexo_server on the concected device is abnormal, please start the vexo_server on the device according "
          "to:\n               docs/run-and-measure.md#starting-the-board-server");
    fail_with_reason("VEXO init failed. error code: {}", ret);
  }
  // A model loaded again replaces the earlier one: its context would stay on the runtime,
  // holding the model, with nothing left to destroy it.
  if (context && *context != cell) fn_.destroy(*context);
  context = cell;
  graph_is_built = true;
  if (!is_arm64 && !drv_ser_ver) {
    get_sdk_version();
    if (need_split) {
      long long ver = _version_to_num(_extract_version(drv_ser_ver.value_or("")));
      if (ver <= _version_to_num(std::string("2.0.0")))
        VEXOLog::e(
            "model size is greater than 8MB, vexo server version is lower than 2.0.0b0, can not support split model, "
            "please update vexo server version to 2.0.1 or higher.");
    }
  }
  if (core_mask != 0) {
    ret = fn_.set_core_mask(*context, core_mask);
    if (ret < 0) fail("VEXO set core mask failed. error code: {}", ret);
  }
  return ret;
}

std::pair<unsigned int, unsigned int> VEXORuntime::get_in_out_num() {
  require_live("Get input output num");
  VEXOInputOutputNum rec{};
  int ret = fn_.query(*context, VEXO_QUERY_IN_OUT_NUM, &rec, sizeof(rec));
  if (ret < 0) fail_with_reason("Get input output num failed! Error code: {}", ret);
  return {rec.n_input, rec.n_output};
}

std::vector<uint32_t> VEXORuntime::get_output_shape(uint32_t index) {
  require_live("Get output shape");
  VEXOTensorAttr attr{};
  attr.index = index;
  int ret = fn_.query(*context, VEXO_QUERY_OUTPUT_ATTR, &attr, sizeof(attr));
  if (ret < 0) fail_with_reason("Get output shape failed! Query output attr error code: {}", ret);
  if (attr.n_dims > 16) throw vexo::IndexError("index out of range: n_dims " + std::to_string(attr.n_dims) + " > 16");
  return {attr.dims, attr.dims + attr.n_dims};
}

VEXOTensorAttr VEXORuntime::get_tensor_attr(uint32_t index, bool is_output) {
  require_live("Query tensor attr");
  VEXOTensorAttr attr{};
  attr.index = index;
  int ret = fn_.query(*context, is_output ? VEXO_QUERY_OUTPUT_ATTR : VEXO_QUERY_INPUT_ATTR, &attr, sizeof(attr));
  if (ret < 0) fail_with_reason("Query tensor attr failed! Error code: {}", ret);
  return attr;
}

void VEXORuntime::set_inputs(std::vector<InputData> inputs, const std::vector<std::string>& data_format, bool eval_perf,
                             bool is_dynamic) {
  require_live("Set inputs");
  unsigned int in_num = get_in_out_num().first;
  std::vector<int> fmt;
  if (eval_perf) {
    static const std::map<int, size_t> widths = {{0, 4}, {1, 2}, {2, 1}, {3, 1}, {4, 2}, {5, 2},
                                                 {6, 4}, {7, 4}, {8, 8}, {9, 1}};
    inputs.clear();
    for (unsigned int i = 0; i < in_num; ++i) {
      VEXOTensorAttr attr = get_tensor_attr(i);
      if (attr.type == 2) attr.type = 3;  // an int8 model input is fed as uint8
      auto w = widths.find(attr.type);
      if (w == widths.end()) throw vexo::TypeError("no array element type for runtime type " + std::to_string(attr.type));
      InputData in;
      in.type = attr.type;
      in.shape.assign(attr.dims, attr.dims + std::min<uint32_t>(attr.n_dims, 16));
      size_t n = 1;
      for (auto d : in.shape) n *= d;
      in.bytes.assign(n * w->second, 0);
      for (size_t k = 0; k < n; ++k) {
        uint8_t* p = in.bytes.data() + k * w->second;
        switch (attr.type) {
          case 0: { float one = 1.0f; std::memcpy(p, &one, 4); break; }
          case 1: p[1] = 0x3c; break;  // float16 1.0
          case 8: p[0] = 1; break;
          default: p[0] = 1;
        }
      }
      inputs.push_back(std::move(in));
      fmt.push_back(attr.fmt);
    }
  } else {
    for (const auto& name : data_format) {
      auto it = vexo_input_data_format().find(name);
      if (it == vexo_input_data_format().end()) throw vexo::KeyError("'" + name + "'");
      fmt.push_back(it->second);
    }
  }
  if (inputs.size() < in_num || fmt.size() < in_num)
    throw vexo::IndexError("list index out of range: the model has " + std::to_string(in_num) + " inputs");
  std::vector<unsigned int> sizes;
  for (unsigned int i = 0; i < in_num; ++i) sizes.push_back(input_record_size(inputs[i].bytes.size(), i));
  if (is_dynamic) {
    if (!fn_.set_input_shapes) throw RuntimeFailure("VEXO set input shapes is not declared on this host");
    std::vector<VEXOTensorAttr> attrs(in_num);
    for (size_t i = 0; i < inputs.size() && i < in_num; ++i) {
      VEXOTensorAttr attr = get_tensor_attr(static_cast<uint32_t>(i));
      if (inputs[i].shape.size() > 16) throw vexo::IndexError("an input has more than 16 dimensions");
      attr.n_dims = static_cast<uint32_t>(inputs[i].shape.size());
      if (fmt[i] != attr.fmt)
        throw RuntimeFailure("set input shape failed. input data format = " + vexo_input_data_format_str().at(fmt[i]) +
                             ", required = " + vexo_input_data_format_str().at(attr.fmt));
      std::copy(inputs[i].shape.begin(), inputs[i].shape.end(), attr.dims);
      attrs[i] = attr;
    }
    int ret = fn_.set_input_shapes(*context, in_num, attrs.data());
    if (ret < 0) fail_with_reason("Set input shape failed. error code: {}", ret);
  }
  std::vector<VEXOInput> recs(in_num);
  for (unsigned int i = 0; i < in_num; ++i) {
    recs[i].index = i;
    recs[i].buf = inputs[i].bytes.data();
    recs[i].size = sizes[i];
    recs[i].pass_through = inputs[i].pass_through;
    recs[i].type = inputs[i].type;
    recs[i].fmt = fmt[i];
  }
  int ret = fn_.inputs_set(*context, in_num, recs.data());
  if (ret < 0) fail_with_reason("Set inputs failed. error code: {}", ret);
}

int VEXORuntime::run(bool get_frame_id, unsigned long long* frame_id) {
  require_live("vexo run");
  VEXORunExtend ext{};
  ext.timeout_ms = static_cast<int>(timeout_sec * 1000);
  int ret = fn_.run(*context, &ext);
  if (ret < 0) {
    std::string name = ret_code_name(ret);
    if (name == "VEXO_ERR_RUNTIME_ABORT") hooks_.restart_vexo_server(adb_path, target_soc, device_id);
    if (name == "VEXO_ERR_TIMEOUT")
      VEXOLog::e(
          "Run timeout, if you load a very large model, please set a larger timeout by environment variable and "
          "restart, for example: \"export VEXO_RUN_TIMEOUT_SEC=300\".");
    fail_with_reason("vexo run failed. error code: {}", ret);
  }
  if (get_frame_id && frame_id) *frame_id = ext.frame_id;
  return ret;
}

int VEXORuntime::get_output_num() {
  require_live("Get output num");
  int n = is_arm64 ? static_cast<int>(get_in_out_num().second) : fn_.get_output_num(*context);
  if (n < 0) fail("Get output num failed! Error code: {}", n);
  return n;
}

std::vector<Output> VEXORuntime::get_outputs(unsigned long long* frame_id) {
  int count = get_output_num();
  if (count == 0) throw vexo::IndexError("index 0 is out of bounds: the model reports no outputs");
  std::vector<VEXOOutput> recs(count);
  VEXOOutputExtend ext{};
  std::vector<Output> outs(count);
  std::vector<size_t> n_elems(count);
  for (int i = 0; i < count; ++i) {
    outs[i].shape = get_output_shape(static_cast<uint32_t>(i));
    size_t n = 1;
    for (auto d : outs[i].shape) n *= d;
    n_elems[i] = n;
  }
  std::vector<std::vector<float>> host(count);
  for (int i = 0; i < count; ++i) {
    host[i].assign(n_elems[i], 0.0f);
    recs[i].want_float = 1;
    recs[i].is_prealloc = 0;
    recs[i].index = static_cast<unsigned int>(i);
    recs[i].buf = host[i].data();
    recs[i].size = static_cast<unsigned int>(n_elems[i] * 4);
  }
  int ret = fn_.outputs_get(*context, static_cast<unsigned int>(count), recs.data(), &ext);
  if (ret < 0) fail_with_reason("E Get outputs failed, error code: {}", ret);
  for (int i = 0; i < count; ++i) {
    if (!recs[i].buf || recs[i].size < n_elems[i] * 4) {
      fn_.outputs_release(*context, static_cast<unsigned int>(count), recs.data());
      throw RuntimeFailure("output " + std::to_string(i) + " came back smaller than its shape");
    }
    const auto* src = static_cast<const float*>(recs[i].buf);
    outs[i].data.assign(src, src + n_elems[i]);
  }
  ret = fn_.outputs_release(*context, static_cast<unsigned int>(count), recs.data());
  if (ret < 0) VEXOLog::w("Release outputs failed, ret code: " + ret_code_name(ret));
  if (frame_id) *frame_id = ext.frame_id;
  return outs;
}

int VEXORuntime::get_output_size(int index) {
  require_live("VEXO get output size");
  if (!fn_.query_output_size) throw RuntimeFailure("VEXO get output size is not declared on this host");
  int ret = fn_.query_output_size(*context, index);
  if (ret < 0) fail("VEXO get output size failed, error code: {}", ret);
  return ret;
}

std::vector<float> VEXORuntime::get_output(int index, size_t n_elems) {
  require_live("VEXO get output");
  if (!fn_.get_output) throw RuntimeFailure("VEXO get output is not declared on this host");
  std::vector<float> buf(n_elems, 0.0f);
  int ret = fn_.get_output(*context, index, reinterpret_cast<char*>(buf.data()), static_cast<int>(n_elems * 4));
  if (ret < 0) fail_with_reason("VEXO get output failed. Error code: {}", ret);
  return buf;
}

std::string VEXORuntime::read_text(vexo_text_fn fn, long len, const char* msg) {
  if (!fn) throw RuntimeFailure(fill(msg, "not declared on this host"));
  if (len < 0) throw vexo::Error("negative buffer length " + std::to_string(len));
  // Exactly len bytes, no room for a terminator: every byte comes back, NULs included.
  std::vector<char> buf(static_cast<size_t>(len), 0);
  int ret = fn(*context, buf.data(), len);
  if (ret < 0) fail_with_reason(msg, ret);
  return bytes_as_text(buf.data(), len);
}

long VEXORuntime::read_len(vexo_len_fn fn, const char* msg) {
  if (!fn) throw RuntimeFailure(fill(msg, "not declared on this host"));
  long n = fn(*context);
  if (n < 0) fail_with_reason(msg, static_cast<int>(n));
  return n;
}

long VEXORuntime::get_run_time_on_hardware() {
  require_live("Get running time on hardware");
  return read_len(fn_.get_run_time, "Get running time on hardware failed. Error code: {}");
}
long VEXORuntime::get_run_perf_detail_len() {
  require_live("Get performance detail length");
  return read_len(fn_.perf_len, "Get performance detail length failed. Error code: {}");
}
std::string VEXORuntime::get_run_perf_detail(long data_len) {
  require_live("Get performance detail");
  return read_text(fn_.perf, data_len, "Get performance detail Failed. Error code: {}");
}
long VEXORuntime::get_memory_detail_len() {
  require_live("Get memory detail length");
  return read_len(fn_.mem_len, "Get memory detail length failed. Error code: {}");
}
std::string VEXORuntime::get_memory_detail(long data_len) {
  require_live("Get memory detail");
  return read_text(fn_.mem, data_len, "Get memory detail failed. Error code: {}");
}
long VEXORuntime::get_dump_path_len() {
  require_live("Get dump path length");
  return read_len(fn_.dump_len, "Get dump path length failed. Error code: {}");
}
std::string VEXORuntime::get_dump_path(long path_len) {
  require_live("Get dump path");
  return read_text(fn_.dump_path, path_len, "Get dump path failed. Error code: {}");
}

MemoryDetail VEXORuntime::get_memory_detail_from_query() {
  require_live("Get memory detail");
  VEXOMEMSIZE rec{};
  int ret = fn_.query(*context, VEXO_QUERY_MEM_SIZE, &rec, sizeof(rec));
  if (ret < 0) fail_with_reason("Get memory detail failed. Error code: {}", ret);
  MemoryDetail d;
  d.weight_memory = rec.total_weight_size;
  d.internal_memory = rec.total_internal_size;
  d.total_memory = rec.total_dma_allocated_size;
  // Wide signed arithmetic: a total below the two parts gives a negative rest, never a wrap.
  d.other_memory = static_cast<__int128>(rec.total_dma_allocated_size) - rec.total_weight_size - rec.total_internal_size;
  return d;
}

std::string VEXORuntime::get_run_perf() {
  require_live("Query run perf");
  if (perf_debug) {
    VEXOPerfDetail rec{};
    int ret = fn_.query(*context, VEXO_QUERY_PERF_DETAIL, &rec, sizeof(rec));
    if (ret < 0) fail_with_reason("Query run perf failed, error code: {}", ret);
    if (!rec.perf_data) return {};
    if (is_arm64) return std::string(rec.perf_data);
    return bytes_as_text(rec.perf_data, static_cast<long>(rec.data_len));
  }
  VEXOPerfRun rec{};
  int ret = fn_.query(*context, VEXO_QUERY_PERF_RUN, &rec, sizeof(rec));
  if (ret < 0) fail_with_reason("Query run perf failed, error code: {}", ret);
  return std::to_string(rec.run_duration);
}

SdkVersion VEXORuntime::get_sdk_version() {
  require_live("Call vexo_get_sdk_version");
  constexpr int buffer_size = 256;
  char api[buffer_size] = {}, drv[buffer_size] = {};
  int api_len = 0, drv_len = 0;
  api_ver = std::string();
  if (target_soc.empty()) throw RuntimeFailure("Target hardware platform need be pointed before get sdk version.");
  if (!fn_.get_sdk_version) throw RuntimeFailure("vexo_get_sdk_version is not declared on this host");
  int ret = fn_.get_sdk_version(*context, api, &api_len, drv, &drv_len);
  if (ret < 0) fail_with_reason("Call vexo_get_sdk_version Failed. Error code: {}", ret);
  // No byte past a buffer is read, whatever length the library reports.
  if (api_len > buffer_size || drv_len > buffer_size) throw vexo::IndexError("index out of range");
  api_ver = bytes_as_text(api, std::max(api_len, 0));
  std::string driver = bytes_as_text(drv, std::max(drv_len, 0));
  const std::string rule = "==============================================\n";
  std::string block = rule + "VEXO VERSION:\n" + "  API: " + *api_ver + "\n";
  auto nl = driver.find('\n');
  if (nl == std::string::npos || driver.find('\n', nl + 1) != std::string::npos)
    throw vexo::Error("not enough values to unpack: the driver version text must hold exactly two lines");
  drv_ser_ver = driver.substr(0, nl);
  drv_rt_ver = driver.substr(nl + 1);
  block += "  DRV: " + *drv_ser_ver + "\n" + "       " + *drv_rt_ver + "\n" + rule;
  return {block, *api_ver, driver};
}

std::string VEXORuntime::get_precompile_model() {
  std::string driver = get_sdk_version().driver;
  std::istringstream words(driver);
  std::string drv_ver;
  if (!(words >> drv_ver)) throw vexo::IndexError("list index out of range: the driver version text is empty");
  int older = 0;
  try {
    older = version_compare(drv_ver, PRECOMPILE_MIN_DRV_VER);
  } catch (const Error& e) {
    // The bare conversion error would not say which text it could not read.
    throw Error(e.message() + " (the board's driver version '" + drv_ver + "' is not a version number)");
  }
  if (older < 0)
    throw RuntimeFailure("Driver version " + drv_ver + " lower than " + PRECOMPILE_MIN_DRV_VER +
                         ", precompile_model is not supported.");
  if (!fn_.precompile_len || !fn_.precompile) throw RuntimeFailure("precompile_model is not declared on this host");
  long data_len = fn_.precompile_len(*context);
  if (data_len < 0) fail_with_reason("Get precompile length failed. Error code: {}", static_cast<int>(data_len));
  std::string buffer(static_cast<size_t>(data_len), '\0');
  int ret = fn_.precompile(*context, buffer.data(), data_len);
  if (ret < 0) fail_with_reason("Get precompile model failed. Error code: {}", ret);
  return buffer;
}

void VEXORuntime::set_hardware_freq() {
  hooks_.set_freq("set_cpu_freq", adb_path, target_soc, device_id, is_arm64);
  hooks_.set_freq("set_npu_freq", adb_path, target_soc, device_id, is_arm64);
  hooks_.set_freq("set_ddr_freq", adb_path, target_soc, device_id, is_arm64);
}

void VEXORuntime::_release_context() {
  if (context) {
    int ret = fn_.destroy(*context);
    if (ret < 0 && ret_code_name(ret) == "VEXO_ERR_RUNTIME_ABORT" && hooks_.restart_vexo_server)
      hooks_.restart_vexo_server(adb_path, target_soc, device_id);
    context.reset();
  }
  if (lib_) dlclose(lib_);
  lib_ = nullptr;
}

void VEXORuntime::release() {
  // A second release (or any call after it) must not reach the unloaded library.
  if (released_) throw RuntimeFailure("Release failed: the runtime has been released already");
  if (!is_arm64 && adb_path && platform::support_soc_npu_target().count(lower(target_soc)) &&
      hooks_.remove_adb_forward)
    hooks_.remove_adb_forward(adb_path, device_id);
  released_ = true;
  _release_context();
  graph_is_built = false;
}

}  // namespace vexo::runtime
