// Any bytes as a TFLite file for the checks that run before TensorFlow Lite opens it: the
// schema's verifier and the index checks, then, on what they pass, the sparsity check, as
// load_tflite runs them. Each must pass the bytes or throw vexo::Error, never read out of
// bounds or crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "api/vexo_base/tflite_densify.h"
#include "common/error.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo::fuzz::quiet_log();
  const std::span<const uint8_t> model(data, size);
  try {
    vexo::tflite::verify_model(model);
    vexo::tflite::check_sparse_tensors(model);
  } catch (const vexo::Error&) {
  }
  return 0;
}
