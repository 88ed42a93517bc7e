// The board evaluations of the API object: the profiled run and its performance report
// (with the per-layer table saved as CSV), the memory query and its report. The calls they
// make of the API object and of its runtime binding go through `EvalSession`, which the
// binding fills in; everything else here is plain text work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::board_eval {

// The refusal of a call that needs the runtime `init_runtime` starts.
inline constexpr std::string_view kNoRuntime = "The runtime has not been initialized, please call init_runtime first!";

// Frequency texts per node of the board; nullopt where a frequency could not be read.
struct FreqRecord {
  std::optional<std::vector<std::string>> cpu, npu, ddr;
};

// The profiled form carries the per-layer text; the plain form only the run's time.
struct PerfDetail {
  std::optional<std::string> string;
  int64_t total_time = 0;
};

struct MemoryDetail {
  int64_t weight_memory = 0, internal_memory = 0, other_memory = 0, total_memory = 0;
};

class EvalSession {
 public:
  virtual ~EvalSession() = default;
  // The API object.
  virtual bool use_simulator() = 0;
  virtual bool has_runtime() = 0;
  virtual bool has_dynamic_shapes() = 0;
  virtual bool is_arm64() = 0;
  virtual std::optional<std::string> npu_target() = 0;
  virtual bool has_model() = 0;
  // The length of the API object's model bytes.
  virtual uint64_t model_size() = 0;
  // Builds the runtime's graph from the API object's model bytes.
  virtual void build_graph() = 0;
  // The runtime binding.
  virtual std::string target_soc() = 0;
  virtual bool get_graph_is_built() = 0;
  // The runtime fills every input itself (all ones of the input's shape and type).
  virtual void set_generated_inputs(bool is_dynamic) = 0;
  virtual void run() = 0;
  virtual void get_outputs() = 0;
  virtual bool get_perf_debug() = 0;
  virtual std::string get_run_perf() = 0;
  virtual int64_t get_run_perf_detail_len() = 0;
  virtual std::string get_run_perf_detail(int64_t len) = 0;
  virtual int64_t get_run_time_on_hardware() = 0;
  virtual void set_hardware_freq() = 0;
  virtual FreqRecord get_hardware_freq() = 0;
  virtual std::optional<std::string> drv_rt_ver() = 0;
  virtual bool get_eval_memory() = 0;
  virtual int64_t get_memory_detail_len() = 0;
  virtual std::string get_memory_detail(int64_t len) = 0;
  virtual MemoryDetail get_memory_detail_from_query() = 0;
};

// --- performance
std::string format_freq_str(const FreqRecord& freq);
std::string format_perf_detail(const PerfDetail& detail, bool perf_debug);
PerfDetail _collect_hardware_perf_detail(const std::string& detail);
std::optional<PerfDetail> _get_run_perf_on_hardware(EvalSession& s);
// Whether the board's runtime library writes a table the CSV export can read (1.6 on).
bool runtime_writes_perf_table(const std::optional<std::string>& drv_rt_ver);
// The rows of the per-layer table: the "ID" header and every later line of as many
// fields, up to the "Total" line.
std::vector<std::vector<std::string>> perf_table_rows(std::string_view table);
// One CSV row in the common spreadsheet form, CRLF included.
std::string csv_row(const std::vector<std::string>& fields);
// Writes the table's rows to `path` whole (a temporary file renamed into place).
void save_perf_table(const std::string& path, std::string_view table);
std::string strip_colours(std::string text);
std::optional<std::string> eval_perf(EvalSession& s, bool is_print, bool fix_freq,
                                     const std::string& csv_path = "eval_perf.csv");

// --- memory
MemoryDetail _collect_memory_detail(std::string_view text);
// (unit, value text) of a byte count.
std::pair<std::string, std::string> get_readable_value(int64_t value);
std::string format_memory_detail(const MemoryDetail& detail, uint64_t model_size);
std::optional<MemoryDetail> _get_memory_detail_on_hardware(EvalSession& s);
std::optional<MemoryDetail> eval_memory(EvalSession& s, bool is_print);

// Lines of a text at every line boundary Python's str.splitlines knows (UTF-8 ones too).
std::vector<std::string> split_lines(std::string_view text);

}  // namespace vexo::board_eval
