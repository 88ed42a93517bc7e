// Capabilities the core takes from Python-only libraries. The bridge fills these in when
// the package is imported; the core never sees a Python object. Each call sends only what
// it needs: callers strip the bytes of large initializers before asking for shapes.
#pragma once

#include <memory>

#include "common/onnx_proto.h"

namespace vexo {

// ONNX shape inference (the onnx package's inference over the whole model).
class ShapeInference {
 public:
  virtual ~ShapeInference() = default;
  virtual onnx::ModelProto infer_shapes(const onnx::ModelProto& model, bool check_type = false,
                                        bool strict_mode = false, bool data_prop = false) = 0;
};

// The ONNX model checker; a failed check throws vexo::Error with the checker's message.
class ModelChecker {
 public:
  virtual ~ModelChecker() = default;
  virtual void check_model(const onnx::ModelProto& model, bool full_check = false) = 0;
};

class Services {
 public:
  // Each getter throws vexo::Error naming the service when nobody installed it.
  static ShapeInference& shape_inference();
  static ModelChecker& model_checker();

  static void set_shape_inference(std::shared_ptr<ShapeInference> service);
  static void set_model_checker(std::shared_ptr<ModelChecker> service);
};

}  // namespace vexo
