// The board's report texts as the evaluations read them: the memory report's byte counts,
// the older runtime's performance lines, the per-layer table's rows and CSV, and the
// runtime version line.
#include <string>

#include "api/vexo_base/board_eval.h"
#include "common/error.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo::fuzz::quiet_log();
  const std::string text(reinterpret_cast<const char*>(data), size);
  namespace be = vexo::board_eval;
  try {
    (void)be::_collect_memory_detail(text);
  } catch (const vexo::Error&) {
  }
  const std::string table = *be::_collect_hardware_perf_detail(text).string;
  for (const auto& row : be::perf_table_rows(table)) (void)be::csv_row(row);
  (void)be::runtime_writes_perf_table(text);
  return 0;
}
