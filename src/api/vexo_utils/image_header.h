// The size an encoded image declares in its header, read before anything is decoded: a
// few hundred bytes can declare billions of pixels, and the decoder allocates them all.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vexo::image {

enum class ImageFormat { png, jpeg, bmp };

struct ImageHeader {
  ImageFormat format;
  uint64_t width = 0, height = 0;
};

// The format and size of PNG, JPEG and BMP bytes, the image files the toolkit reads;
// nothing for other bytes or a header cut short.
std::optional<ImageHeader> read_image_header(std::string_view bytes);

// The most pixels an image may declare to be decoded: VEXO_MAX_IMAGE_PIXELS where set
// (a count from 1 to 2^40; anything else throws vexo::Error), else 2^26 (8192 x 8192),
// which keeps a decode and the copies made of it within a few hundred MiB.
uint64_t max_image_pixels();

}  // namespace vexo::image
