// The central API object: what every user call goes through. It owns the object's working
// directory and the state the later calls share (target, versions, check mode); the model,
// the configuration record and the runtime that the host hands in stay with the host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/vexo_base/options_record.h"
#include "api/vexo_compiler/vexo_compiler.h"
#include "api/vexo_base/temp_dir.h"
#include "common/quant_tab.h"

namespace vexo {

class IRGraph;
struct SourceNames;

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
  // The compiled model file whose copy check_vexo_path holds, empty when none was loaded: a
  // later load of another file is refused rather than answered from that copy.
  std::string loaded_vexo_path;
  bool load_model_in_npu = false;
  std::string toolkit_version;
  bool is_arm64 = false;
  bool hybrid_model_flag = false;
  // Set while a build changes the loaded graph, cleared when it finishes: a build that stopped
  // part-way leaves a graph a retry cannot start from, and the refusal says so.
  bool build_stopped = false;
  int64_t ir_opset = IR_OPSET;
  int64_t expand_batch_size = 1;
  std::vector<std::string> tf_ver;
  bool check = false;
  bool debug_convert_skip = DEBUG_CONVERT_SKIP;
  bool save_all_shape = DEBUG_SAVE_ALL_SHAPE_VEXO;
  std::vector<std::string> dyn_check_onnx_paths;
  // Set by `release`, which ends the object's work: its temporary folder and model state are
  // gone, so the calls that start work on a model refuse (refuse_released).
  bool released = false;
  // True while load_onnx imports the file of the largest set of a list of model files, one
  // per input shape set.
  bool sets_from_files = false;

  // Refuses `call` on a released object (vexo::Error through the logger).
  void refuse_released(std::string_view call) const;
  // `message` (a refusal that asks for a model or a runtime), with the note that neither can
  // come back on a released object, which refuses to load or build again.
  std::string released_or(std::string_view message) const;

  // The loaded model's names, kept by graph creation for reports about the built graph.
  std::shared_ptr<const SourceNames> source_names;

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

  // ---- the compiler hand-off (build_vexo.cpp) ----

  // What the hand-off reads of the host's side of the object (the input metadata, the
  // quantiser's parameters, the options record, the verbose flag), gathered by the binding.
  struct BuildVexoInput {
    struct TensorMeta {
      std::string name;
      bool is_output = false;
      std::string dtype;
      std::vector<compiler::NormNumber> mean, std;
    };
    std::vector<TensorMeta> attrs;  // inputs_meta["attrs"], in its order
    std::string dtype_a;        // the quantiser's param["dtype_a"]
    bool compress_weight = false, enable_flash_attention = false, single_core_mode = false;
    // Truth of the extra options, absent ones at their defaults.
    bool output_optimize = true, sram_prefer = false, nbuf_prefer = false, enable_rnn_loop = true;
    bool verbose_not_false = false;  // the verbose flag does not compare equal to False
    bool is_release = true;
    std::string cwd;                 // the process's working directory
  };

  // The folder of the weights kept beside the compiler's model (the working directory
  // `cwd` is the process's): the object's private folder, so that a user's folder of that
  // name in the working folder is neither written into nor removed; the working folder's in
  // a check run, which leaves it for the user.
  std::string external_data_folder(const std::string& cwd) const;

  // The compiler's configuration and normalisation records for `ir` and `quant_tab`.
  std::pair<compiler::VEXOConfig, compiler::VEXONormalize> compiler_records(const IRGraph& ir,
                                                                           const QuantTab& quant_tab,
                                                                           const BuildVexoInput& in) const;

  // Checks the target, compiles "check.onnx" of the temporary directory (or the shape sets'
  // models) into check_vexo_path and returns the compiler's result: 0 for the GEN_MODEL /
  // DEBUG_DISABLE_VEXOC shortcut (which compiles nothing), nullopt after a failed compile in
  // the supervised child (TEST_MODE=1; a warning names why). In-process compile failures
  // throw compiler::BuildFailed. An export of part of the graph names its own annotated ONNX
  // file and model file; empty texts stand for "check.onnx" and check_vexo_path.
  std::optional<int> _build_vexo(const IRGraph& ir, const QuantTab& quant_tab, const BuildVexoInput& in,
                                 const std::string& onnx_file = {}, const std::string& vexo_file = {}) const;
};

// The supervised compile of TEST_MODE=1: the helper `child_path` runs one static build of
// the library `lib_path` in a process of its own, at most `limit_seconds`. Returns the
// compiler's result, or "Timeout", "Crash", "Hang", "Unkonw<status>".
std::variant<int, std::string> run_compile_child(const std::string& child_path, const std::string& lib_path,
                                                 const std::string& onnx_path, const compiler::VEXOConfig& config,
                                                 const compiler::VEXONormalize& normalize,
                                                 const std::string& vexo_path, int limit_seconds = 20);

}  // namespace vexo
