// The zip reader: the central directory, then every member read back.
#include "api/vexo_utils/zip_reader.h"
#include "common/error.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vexo::fuzz::InputFile file;
  const std::string& path = file.write(data, size);
  try {
    vexo::ZipReader zip(path);
    for (const auto& m : zip.members()) {
      try {
        zip.read(m);
      } catch (const vexo::Error&) {
      }
    }
  } catch (const vexo::Error&) {
  }
  return 0;
}
