// The image header reader that sizes a picture before it is decoded.
#include <string_view>

#include "api/vexo_utils/image_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto header = vexo::image::read_image_header(std::string_view(reinterpret_cast<const char*>(data), size));
  // The sizes are whole 32-bit values at most, so their product needs no care.
  if (header && (header->width > UINT32_MAX || header->height > UINT32_MAX)) __builtin_trap();
  return 0;
}
