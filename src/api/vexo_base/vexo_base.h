// The central API object: what every user call goes through. It owns the object's working
// directory and the state the later calls share (target, versions, check mode); the model,
// the configuration record and the runtime that the host hands in stay with the host.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/vexo_base/options_record.h"
#include "api/vexo_base/temp_dir.h"
#include "common/quant_tab.h"

namespace vexo {

class IRGraph;

// Fixed switches of the build and export steps; nothing changes them at run time.
inline constexpr bool DEBUG_DISABLE_VEXOC = false;
inline constexpr bool DEBUG_CONVERT_SKIP = false;
inline constexpr bool DEBUG_BASE_COMPILER = false;
inline constexpr bool DEBUG_VEXOC_VERBOSE = false;
inline constexpr bool DEBUG_SAVE_ALL_SHAPE_VEXO = false;
inline constexpr bool DEBUG_DYNSHAPE_REMOVE_WEIGHT = true;
inline constexpr bool DEBUG_FULL_RUNTIME = false;
inline constexpr int64_t IR_OPSET = 19;

// What construction takes from the process it runs in.
struct BaseHost {
  std::string current_file_path;  // the api package's initialiser file
  bool is_release = true;         // the module runs in its compiled form
  int python_minor = 0;           // the interpreter's minor version
  // The installed distribution's version; used in the compiled form, may throw.
  std::function<std::string()> installed_version;
};

class VEXOBase {
 public:
  // Of `verbose` construction reads only its truth and whether it is the text "debug".
  VEXOBase(const BaseHost& host, bool verbose_truthy, bool verbose_is_debug);

  // ---- fields, in the order construction sets them ----
  TempDir temp_dir;
  std::string root_dir;
  std::string curr_dir;
  std::optional<std::string> npu_target;
  std::string check_vexo_path;
  bool load_model_in_npu = false;
  std::string toolkit_version;
  bool is_arm64 = false;
  bool hybrid_model_flag = false;
  int64_t ir_opset = IR_OPSET;
  int64_t expand_batch_size = 1;
  std::vector<std::string> tf_ver;
  bool check = false;
  bool debug_convert_skip = DEBUG_CONVERT_SKIP;
  bool save_all_shape = DEBUG_SAVE_ALL_SHAPE_VEXO;
  std::vector<std::string> dyn_check_onnx_paths;

  // Validates and corrects the caller's options record in place and sets npu_target;
  // returns 0, or throws at the first violated rule (vexo::Error through the logger).
  // The caller stores the record, and only after a return.
  int config(OptionsRecord& args);

  // The NPU generations (t3, w1) whose matrix and recurrent operators take no float16 data.
  bool checks_float16() const { return npu_target == "t3" || npu_target == "w1"; }

  // Refuses float16 data inputs of matrix and recurrent operators on the NPU generations
  // without them (vexo::Error naming the first such node and the chips).
  void check_target(const IRGraph& ir, const QuantTab& quant_tab) const;

  // Each non-empty line as an error that does not abort, then the update-and-report hint.
  static void print_traceback(std::string_view traceback_info);
};

}  // namespace vexo
