// The checks of the source-model checker, one binding unit per framework family.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::source_verify_py {

// Check inputs, result files, the ONNX, PyTorch and Darknet checks.
void bind_common(nanobind::module_& m);
// The TensorFlow frozen-graph and TFLite checks.
void bind_tf(nanobind::module_& m);
// The MXNet check.
void bind_mxnet(nanobind::module_& m);
// The Caffe check.
void bind_caffe(nanobind::module_& m);

}  // namespace vexo::source_verify_py
