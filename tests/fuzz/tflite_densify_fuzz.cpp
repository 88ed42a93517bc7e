// Any bytes as a TFLite flatbuffer for the sparse-weight densifier: it must either expand
// the sparse tensors or throw vexo::Error, never read out of bounds or crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "api/vexo_base/tflite_densify.h"
#include "common/error.h"
#include "fuzz_common.h"

namespace {
// Sparse dimensions let a few bytes claim a large dense tensor; the limit keeps the fuzzer
// within its memory while every check still runs.
constexpr size_t kMaxDenseBytes = size_t{64} << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo::fuzz::quiet_log();
  const std::span<const uint8_t> model(data, size);
  try {
    vexo::tflite::densify_sparse_tensors(model, kMaxDenseBytes);
  } catch (const vexo::Error&) {
  }
  try {
    vexo::tflite::check_sparse_tensors(model);
  } catch (const vexo::Error&) {
  }
  return 0;
}
