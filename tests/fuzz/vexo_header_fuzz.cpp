// The model file load's header and mini-runtime block reader.
#include <string_view>

#include "api/vexo_base/export_load.h"
#include "common/error.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  // Stands outside the try, so a malformed header must show in `kind`; an exception thrown here
  // would count as a crash.
  const vexo::VexoHeader h = vexo::read_vexo_header(file);
  if (h.kind != vexo::VexoHeader::Kind::ok || !h.is_mini_rt_fmt) return 0;
  try {
    // Reached only with an ok, mini-runtime header; refusing the block with vexo::Error is an
    // accepted outcome.
    vexo::mini_config_text(file, h);
  } catch (const vexo::Error&) {
  }
  return 0;
}
