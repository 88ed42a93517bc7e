// A Darknet network to ONNX: the input is the .cfg text, a NUL byte, then the .weights
// bytes (a missing NUL leaves the weights empty).
#include <cstring>

#include "api/vexo_base/darknet_convert.h"
#include "common/error.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo::fuzz::quiet_log();
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(data, 0, size);
  size_t cfg_len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
  std::string cfg(text, cfg_len);
  std::string weights = nul ? std::string(text + cfg_len + 1, size - cfg_len - 1) : std::string();
  try {
    vexo::darknet::build_onnx(vexo::darknet::parse_cfg_text(cfg), weights);
  } catch (const vexo::Error&) {
  }
  return 0;
}
