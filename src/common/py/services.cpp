// Python-backed implementations of the core's service interfaces.
#include <nanobind/nanobind.h>

#include "common/py/bridge.h"

#include <nanobind/stl/string.h>
#include "common/services.h"

namespace vexo::py {
namespace {

onnx::ModelProto model_from_bytes(nb::handle data) {
  onnx::ModelProto model;
  parse_message(data, model, "model");
  return model;
}

// Turns the message of a Python failure inside an onnx call into a reported failure.
template <class F>
auto guarded(const char* what, F&& f) {
  try {
    return f();
  } catch (nb::python_error& e) {
    // Without a label the host's own text passes unchanged (the checker's message is shown
    // as it stands in a warning).
    std::string msg = what ? std::string(what) + ": " + text(e.value()) : text(e.value());
    throw vexo::Error(msg);
  }
}

class PyShapeInference : public ShapeInference {
 public:
  onnx::ModelProto infer_shapes(const onnx::ModelProto& model, bool check_type, bool strict_mode,
                                bool data_prop) override {
    nb::gil_scoped_acquire gil;
    return guarded("shape inference failed", [&] {
      // The native entry takes and returns bytes, so the model is not parsed in Python.
      nb::object native = nb::module_::import_("onnx.onnx_cpp2py_export.shape_inference");
      nb::object out = native.attr("infer_shapes")(to_bytes(model), check_type, strict_mode, data_prop);
      return model_from_bytes(out);
    });
  }
};

class PyModelChecker : public ModelChecker {
 public:
  void check_model(const onnx::ModelProto& model, bool full_check) override {
    nb::gil_scoped_acquire gil;
    guarded(nullptr, [&] {
      nb::module_::import_("onnx.checker").attr("check_model")(to_bytes(model), full_check);
      return 0;
    });
  }
};

// tqdm's bar, one update per step.
class PyProgressBar : public ProgressBar {
 public:
  explicit PyProgressBar(nb::object bar) : bar_(std::move(bar)) {}
  ~PyProgressBar() override {
    nb::gil_scoped_acquire gil;
    try {
      bar_.attr("close")();
    } catch (nb::python_error&) {
      // Closing a bar must not take down the step it reported on.
    }
    bar_.reset();
  }
  void update(int64_t n) override {
    nb::gil_scoped_acquire gil;
    bar_.attr("update")(n);
  }

 private:
  nb::object bar_;
};

class PyProgress : public Progress {
 public:
  std::unique_ptr<ProgressBar> bar(int64_t total, const std::string& desc, int ncols) override {
    nb::gil_scoped_acquire gil;
    nb::object tqdm = nb::module_::import_("tqdm").attr("tqdm");
    nb::dict kw;
    kw["total"] = total;
    kw["desc"] = desc;
    kw["ncols"] = ncols;
    return std::make_unique<PyProgressBar>(tqdm(**kw));
  }
};

}  // namespace

void install_services() {
  Services::set_shape_inference(std::make_shared<PyShapeInference>());
  Services::set_model_checker(std::make_shared<PyModelChecker>());
  Services::set_progress(std::make_shared<PyProgress>());
}

}  // namespace vexo::py
