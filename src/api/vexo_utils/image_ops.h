// Image decoding, colour conversion and resizing on height x width x channel tensors.
// The only place that sees OpenCV, so its headers cost one file's build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/tensor/tensor.h"

namespace vexo::image {

// Encoded image bytes (JPEG, PNG or BMP) decoded to 8-bit blue-green-red, shape
// (height, width, 3): gray images repeat into three channels, alpha is dropped, deeper
// samples are reduced to 8 bits. Nothing when the bytes are no such image or do not
// decode; other formats are not handed to the decoder. An image whose header declares more
// than max_image_pixels() is refused before it is decoded (vexo::Error naming `name`, the
// file the bytes came from, and the size).
std::optional<Tensor> decode_bgr(const std::string& bytes, const std::string& name);

enum class ColorConv { BGR2RGB, RGB2BGR, BGR2GRAY, RGB2GRAY };

// (height, width, 3) -> (height, width, 3), or (height, width) for the gray conversions.
// The element type is kept; a type the conversion does not take throws vexo::Error with
// the library's message.
Tensor cvt_color(const Tensor& image, ColorConv code);

// Bilinear resize of a (height, width, channels) tensor to `width` x `height`.
Tensor resize_linear(const Tensor& image, int64_t width, int64_t height);

}  // namespace vexo::image
