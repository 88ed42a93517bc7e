/*
 * Decodes, recolours and resizes images by viewing tensors as OpenCV matrices and copying the
 * results into new tensors. Input goes in through as_mat without a copy and results leave through
 * from_mat, so a returned tensor does not point into OpenCV's memory. The OpenCV work runs inside
 * guarded, which turns the library's exceptions into vexo::Error; errors thrown as vexo::Error
 * pass through it unchanged.
 */
#include "api/vexo_utils/image_ops.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>

#include "api/vexo_utils/image_header.h"
#include "common/error.h"
#include "common/pytext.h"
#include "common/tensor/cv_dtype.h"

namespace vexo::image {

namespace {

int cv_depth(DType t) {
  if (std::optional<int> d = cv_dtype::depth_of(t)) return *d;
  throw Error("images of element type " + dtype_name(t) + " are not supported");
}

// A header over the tensor's memory (no copy); the tensor must outlive it.
cv::Mat as_mat(const Tensor& t) {
  if (t.ndim() != 2 && t.ndim() != 3) throw Error("an image must have 2 or 3 dimensions, not " + std::to_string(t.ndim()));
  int channels = t.ndim() == 3 ? static_cast<int>(t.shape()[2]) : 1;
  return cv::Mat(static_cast<int>(t.shape()[0]), static_cast<int>(t.shape()[1]),
                 CV_MAKETYPE(cv_depth(t.dtype()), channels), const_cast<std::byte*>(t.bytes()));
}

// A tensor holding a copy of the image; one channel gives (height, width).
Tensor from_mat(const cv::Mat& m) {
  // The memcpy below needs the pixels in one block, so a matrix with gaps between its rows is
  // cloned into a contiguous one first.
  cv::Mat c = m.isContinuous() ? m : m.clone();
  Tensor::Shape shape = {c.rows, c.cols};
  if (c.channels() != 1) shape.push_back(c.channels());
  Tensor out(cv_dtype::dtype_of(c.depth()), shape);
  if (out.nbytes()) std::memcpy(out.bytes(), c.data, out.nbytes());
  return out;
}

template <class F>
auto guarded(F&& f) {
  try {
    return f();
  } catch (const cv::Exception& e) {
    throw Error(e.what());
  }
}

}  // namespace

std::optional<Tensor> decode_bgr(const std::string& bytes, const std::string& name) {
  const std::optional<ImageHeader> header = read_image_header(bytes);
  if (!header) return std::nullopt;
  uint64_t pixels = 0;
  // The overflow test comes first because a wrapped product could slip under the limit: 2^32 x
  // 2^32 would wrap to 0. With the default limit, 10000 x 10000 gives 100000000 pixels, above
  // 67108864, and is refused.
  if (__builtin_mul_overflow(header->width, header->height, &pixels) || pixels > max_image_pixels())
    throw Error(pytext::format("The image {} declares {} x {} pixels, more than the {} an image may have to be decoded "
                               "(VEXO_MAX_IMAGE_PIXELS)!",
                               {name, std::to_string(header->width), std::to_string(header->height),
                                std::to_string(max_image_pixels())}));
  return guarded([&]() -> std::optional<Tensor> {
    if (bytes.empty()) return std::nullopt;
    // The buffer borrows the bytes as a single row; imdecode only reads them, which is why casting
    // away const is acceptable here.
    cv::Mat buf(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data()));
    cv::Mat img = cv::imdecode(buf, cv::IMREAD_COLOR);
    if (img.empty()) return std::nullopt;
    return from_mat(img);
  });
}

Tensor cvt_color(const Tensor& image, ColorConv code) {
  return guarded([&] {
    int cv_code = code == ColorConv::BGR2RGB   ? cv::COLOR_BGR2RGB
                  : code == ColorConv::RGB2BGR ? cv::COLOR_RGB2BGR
                  : code == ColorConv::BGR2GRAY ? cv::COLOR_BGR2GRAY
                                                : cv::COLOR_RGB2GRAY;
    cv::Mat out;
    cv::cvtColor(as_mat(image), out, cv_code);
    return from_mat(out);
  });
}

Tensor resize_linear(const Tensor& image, int64_t width, int64_t height) {
  return guarded([&] {
    cv::Mat out;
    // cv::Size takes the width first, while tensor shapes start with the height. The two zero
    // scale factors make OpenCV derive the scales from that size.
    cv::resize(as_mat(image), out, cv::Size(static_cast<int>(width), static_cast<int>(height)), 0, 0, cv::INTER_LINEAR);
    Tensor t = from_mat(out);
    // A one-channel image keeps its channel axis, as it came in.
    if (image.ndim() == 3 && t.ndim() == 2) t = t.reshape({t.shape()[0], t.shape()[1], 1});
    return t;
  });
}

}  // namespace vexo::image
