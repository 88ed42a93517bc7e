// The ONNX message classes, generated at build time from the onnx package's own proto
// file under the package name vexo.onnx, so they live in namespace vexo::onnx.
#pragma once

#include "vexo_onnx/onnx.pb.h"
