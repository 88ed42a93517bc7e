// The .npy reader, and its header-only reading of the element type.
#include "api/vexo_utils/npy_reader.h"
#include "common/error.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vexo::fuzz::InputFile file;
  const std::string& path = file.write(data, size);
  try {
    vexo::read_npy(path);
  } catch (const vexo::Error&) {
  }
  try {
    vexo::read_npy_dtype(path);
  } catch (const vexo::Error&) {
  }
  return 0;
}
