// The dataset list reader (the samples' paths are made, never opened).
#include "api/vexo_utils/dataset.h"
#include "common/error.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vexo::fuzz::InputFile file;
  const std::string& path = file.write(data, size);
  try {
    vexo::get_input_paths(path);
  } catch (const vexo::Error&) {
  }
  return 0;
}
