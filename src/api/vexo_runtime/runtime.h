// The device runtime binding: one board (or the host's own NPU) driven through the native
// runtime library, loaded by path and called through the C interface of records.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/vexo_runtime/records.h"
#include "common/ordered_map.h"

namespace vexo::runtime {

// The binding's failures that are not the logger's: they reach the API object's wrapper as
// the host's general exception type.
class RuntimeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const ordered_map<std::string, int>& vexo_input_data_type();
const ordered_map<std::string, int>& vexo_input_data_format();
const ordered_map<int, std::string>& vexo_input_data_format_str();
const ordered_map<std::string, std::string>& vexo_runtime_api_ret_code();
inline constexpr const char* PRECOMPILE_MIN_DRV_VER = "0.9.7";

// A negative code by its name in the table, or its decimal text.
std::string ret_code_name(int code);

// The length of a compiled model of `bytes` bytes as the runtime's model load takes it (an
// unsigned 32-bit size); a model longer than that is refused by its size, not handed on with
// a wrapped length.
unsigned int model_load_size(uint64_t bytes);

// The byte count of input `index` as its input record carries it (an unsigned 32-bit size);
// a longer input is refused by its size, not sent as its first bytes under a wrapped count.
unsigned int input_record_size(uint64_t bytes, size_t index);

// The tensor name a record holds. The runtime keeps 255 bytes of a longer name, which may
// end inside a character: the name is taken up to its last whole character.
std::string tensor_attr_name(const VEXOTensorAttr& attr);

std::optional<std::string> _extract_version(const std::string& text);
long long _version_to_num(const std::optional<std::string>& ver_str, int max_parts = 3, long long part_size = 1000);

// The board connection's calls that the binding makes; the module fills them with the
// board connection module's functions, tests with stand-ins.
struct BoardInfo {
  std::string target_platform, os_type, aarch;
};
struct BoardHooks {
  std::function<std::optional<std::string>()> get_adb_path;
  std::function<std::optional<std::string>()> get_rly_path;
  std::function<void(const std::optional<std::string>& adb, const std::optional<std::string>& device_id)> get_board_info;
  std::function<void(const std::optional<std::string>& adb, const std::string& soc, const std::optional<std::string>& device_id)>
      check_and_update_npu_libs;
  std::function<void(const std::optional<std::string>& adb, const std::string& soc, const std::optional<std::string>& device_id)>
      start_rly_or_adb;
  std::function<void(const std::optional<std::string>& adb, const std::optional<std::string>& device_id)> remove_adb_forward;
  std::function<void(const std::optional<std::string>& adb, const std::string& soc, const std::optional<std::string>& device_id)>
      restart_vexo_server;
  std::function<std::string(const std::string& lib_name)> get_vexo_lib_path;
  std::function<bool()> debug_full_runtime;
  // The board connection's frequency setters by name: (adb, soc, device id, is_arm64).
  std::function<void(const char* name, const std::optional<std::string>& adb, const std::string& soc,
                     const std::optional<std::string>& device_id, bool is_arm64)>
      set_freq;  // the API object's DEBUG_FULL_RUNTIME switch
};

struct RuntimeOptions {
  std::string root_dir;
  std::string target;
  std::optional<std::string> device_id;
  bool perf_debug = false, eval_memory = false, async_mode = false;
  uint32_t core_mask = 0;
  std::string fallback_prior_dev = "cpu";
  bool dump = false;
  std::string dump_type = "int8";
  bool is_arm64 = false;
};

// One input as set_inputs hands it on: bytes in the element type and layout named.
struct InputData {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> shape;
  int type = 0;
  unsigned int pass_through = 0;
};

struct SdkVersion {
  std::string block, api_ver, driver;
};

struct MemoryDetail {
  int64_t weight_memory = 0, internal_memory = 0;
  uint64_t total_memory = 0;
  __int128 other_memory = 0;
};

struct Output {
  std::vector<uint32_t> shape;
  std::vector<float> data;
};

class VEXORuntime {
 public:
  VEXORuntime(RuntimeOptions opt, BoardHooks hooks);
  ~VEXORuntime();
  VEXORuntime(const VEXORuntime&) = delete;
  VEXORuntime& operator=(const VEXORuntime&) = delete;

  static std::string _get_hardware(const std::string& target);
  static std::string _get_host_os_platform();

  int build_graph(const std::vector<uint8_t>& vexo_model, bool load_model_in_npu = false);
  // The flag word build_graph passes (before the piece bit of the transfer plan).
  uint32_t init_flags(bool load_model_in_npu) const;
  std::pair<bool, uint64_t> get_transfer_size_info(uint64_t vexo_model_size) const;

  std::pair<unsigned int, unsigned int> get_in_out_num();
  std::vector<uint32_t> get_output_shape(uint32_t index);
  VEXOTensorAttr get_tensor_attr(uint32_t index, bool is_output = false);
  // Inputs in their data_format ("nchw"/"nhwc"...); in evaluation mode all-ones inputs
  // shaped as the model's replace them.
  void set_inputs(std::vector<InputData> inputs, const std::vector<std::string>& data_format, bool eval_perf = false,
                  bool is_dynamic = false);
  int run(bool get_frame_id, unsigned long long* frame_id = nullptr);
  int get_output_num();
  std::vector<Output> get_outputs(unsigned long long* frame_id = nullptr);
  int get_output_size(int index);
  std::vector<float> get_output(int index, size_t n_elems);

  long get_run_time_on_hardware();
  long get_run_perf_detail_len();
  std::string get_run_perf_detail(long data_len);
  long get_memory_detail_len();
  std::string get_memory_detail(long data_len);
  long get_dump_path_len();
  std::string get_dump_path(long path_len);
  MemoryDetail get_memory_detail_from_query();
  std::string get_run_perf();
  SdkVersion get_sdk_version();
  // The precompiled form of the loaded model, as the library hands it out.
  std::string get_precompile_model();
  // Pins the board's CPU, NPU and DDR clocks through the board connection (readings stay
  // Python values and are made by the module).
  void set_hardware_freq();

  void release();
  bool released() const { return released_; }

  // Fields the callers read.
  std::string root_dir, target_soc, platform_machine, os_platform, dump_type, fallback_prior_dev;
  std::optional<std::string> device_id, adb_path, rly_path;
  bool is_arm64, perf_debug, eval_memory, async_mode, dump, graph_is_built = false, has_board_info = false;
  uint32_t core_mask;
  long long timeout_sec = 180;
  std::optional<unsigned long long> context;
  std::optional<std::string> api_ver, drv_ser_ver, drv_rt_ver;

 private:
  void _load_library();
  void _release_context();
  // Refuses a call once the library is unloaded, or one that needs a context without one.
  void require_live(const char* what, bool needs_context = true) const;
  void* resolve(const char* name);
  std::string read_text(vexo_text_fn fn, long len, const char* msg);
  long read_len(vexo_len_fn fn, const char* msg);
  // Throws `msg` with the return code's name, and the reason for the failure when the
  // library gives one (the board's refusal, or what its reply lacked).
  [[noreturn]] void fail_with_reason(const std::string& msg, int code) const;

  BoardHooks hooks_;
  void* lib_ = nullptr;
  bool released_ = false;
  struct Fns {
    vexo_init_fn init = nullptr;
    vexo_destroy_fn destroy = nullptr;
    vexo_query_fn query = nullptr;
    vexo_inputs_set_fn inputs_set = nullptr;
    vexo_run_fn run = nullptr;
    vexo_outputs_get_fn outputs_get = nullptr;
    vexo_outputs_release_fn outputs_release = nullptr;
    vexo_set_core_mask_fn set_core_mask = nullptr;
    vexo_get_output_num_fn get_output_num = nullptr;
    vexo_query_output_size_fn query_output_size = nullptr;
    vexo_get_output_fn get_output = nullptr;
    vexo_len_fn get_run_time = nullptr, perf_len = nullptr, mem_len = nullptr, precompile_len = nullptr, dump_len = nullptr;
    vexo_text_fn perf = nullptr, mem = nullptr, precompile = nullptr, dump_path = nullptr;
    vexo_init2_fn init2 = nullptr;
    vexo_set_input_shapes_fn set_input_shapes = nullptr;
    vexo_get_sdk_version_fn get_sdk_version = nullptr;
    // Optional: a library without it gives return codes only.
    const char* (*last_error)() = nullptr;
  } fn_;
};

}  // namespace vexo::runtime
