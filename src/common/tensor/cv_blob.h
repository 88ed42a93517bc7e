// Tensors as OpenCV dnn blobs and back, for the checks whose reference network runs in
// OpenCV's dnn module. Needs OpenCV's core header before it.
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/tensor/cv_dtype.h"

namespace vexo::cv_blob {

// An n-dimensional blob header over the tensor's memory (no copy); the tensor must
// outlive it. The network copies its inputs when it runs.
inline cv::Mat as_blob(const Tensor& t) {
  std::optional<int> depth = cv_dtype::depth_of(t.dtype());
  if (!depth) throw Error("OpenCV's dnn module takes no input of element type " + dtype_name(t.dtype()));
  std::vector<int> sizes;
  for (int64_t d : t.shape()) {
    if (d > INT_MAX) throw Error("an input dimension of " + std::to_string(d) + " is too large for OpenCV");
    sizes.push_back(static_cast<int>(d));
  }
  // OpenCV has no 0-d blob; a scalar goes in as one element.
  if (sizes.empty()) sizes.push_back(1);
  return cv::Mat(static_cast<int>(sizes.size()), sizes.data(), *depth, const_cast<std::byte*>(t.bytes()));
}

// A tensor with its own copy of the blob, so that no returned array aliases another or
// the network's buffers. A channel count above one becomes a last axis, as NumPy shows
// such a matrix.
inline Tensor from_blob(const cv::Mat& m) {
  if (m.empty()) return Tensor(cv_dtype::dtype_of(m.depth()), {0});
  cv::Mat c = m.isContinuous() ? m : m.clone();
  Tensor::Shape shape(c.size.p, c.size.p + c.dims);
  if (c.channels() != 1) shape.push_back(c.channels());
  return Tensor::from_bytes(cv_dtype::dtype_of(c.depth()), std::move(shape), c.data, c.total() * c.elemSize());
}

}  // namespace vexo::cv_blob
