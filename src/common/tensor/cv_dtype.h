// Element types between our tensors and OpenCV's matrices. For the few files that use
// OpenCV; it needs OpenCV's core header before it.
#pragma once

#include <optional>

#include "common/tensor/tensor.h"

namespace vexo::cv_dtype {

// OpenCV's depth of an element type; none for a type OpenCV has no depth for.
inline std::optional<int> depth_of(DType t) {
  switch (t) {
    case DType::UINT8: return CV_8U;
    case DType::INT8: return CV_8S;
    case DType::UINT16: return CV_16U;
    case DType::INT16: return CV_16S;
    case DType::INT32: return CV_32S;
    case DType::FLOAT: return CV_32F;
    case DType::DOUBLE: return CV_64F;
    case DType::FLOAT16: return CV_16F;
    default: return std::nullopt;
  }
}

inline DType dtype_of(int depth) {
  switch (depth) {
    case CV_8U: return DType::UINT8;
    case CV_8S: return DType::INT8;
    case CV_16U: return DType::UINT16;
    case CV_16S: return DType::INT16;
    case CV_32S: return DType::INT32;
    case CV_32F: return DType::FLOAT;
    case CV_64F: return DType::DOUBLE;
    default: return DType::FLOAT16;
  }
}

}  // namespace vexo::cv_dtype
