#include "common/services.h"

#include <mutex>
#include <string>

#include "common/error.h"

namespace vexo {
namespace {

std::mutex g_mutex;
std::shared_ptr<ShapeInference> g_shape_inference;
std::shared_ptr<ModelChecker> g_model_checker;
std::shared_ptr<Progress> g_progress;
std::shared_ptr<NodeInference> g_node_inference;
std::shared_ptr<VersionConverter> g_version_converter;
std::shared_ptr<OnnxOptimizer> g_onnx_optimizer;

class SilentBar : public ProgressBar {
 public:
  void update(int64_t) override {}
};

template <class T>
T& require(const std::shared_ptr<T>& service, const char* name) {
  if (!service) throw Error(std::string("The service '") + name + "' is not available: import the vexo package first!");
  return *service;
}

}  // namespace

ShapeInference& Services::shape_inference() {
  std::lock_guard lock(g_mutex);
  return require(g_shape_inference, "shape inference");
}

ModelChecker& Services::model_checker() {
  std::lock_guard lock(g_mutex);
  return require(g_model_checker, "model checker");
}

NodeInference& Services::node_inference() {
  std::lock_guard lock(g_mutex);
  return require(g_node_inference, "node inference");
}

VersionConverter& Services::version_converter() {
  std::lock_guard lock(g_mutex);
  return require(g_version_converter, "version converter");
}

OnnxOptimizer& Services::onnx_optimizer() {
  std::lock_guard lock(g_mutex);
  return require(g_onnx_optimizer, "onnx optimizer");
}

std::unique_ptr<ProgressBar> Services::progress_bar(int64_t total, const std::string& desc, int ncols) {
  std::shared_ptr<Progress> service;
  {
    std::lock_guard lock(g_mutex);
    service = g_progress;
  }
  if (!service) return std::make_unique<SilentBar>();
  return service->bar(total, desc, ncols);
}

void Services::set_progress(std::shared_ptr<Progress> service) {
  std::lock_guard lock(g_mutex);
  g_progress = std::move(service);
}

void Services::set_shape_inference(std::shared_ptr<ShapeInference> service) {
  std::lock_guard lock(g_mutex);
  g_shape_inference = std::move(service);
}

void Services::set_model_checker(std::shared_ptr<ModelChecker> service) {
  std::lock_guard lock(g_mutex);
  g_model_checker = std::move(service);
}

void Services::set_node_inference(std::shared_ptr<NodeInference> service) {
  std::lock_guard lock(g_mutex);
  g_node_inference = std::move(service);
}

void Services::set_version_converter(std::shared_ptr<VersionConverter> service) {
  std::lock_guard lock(g_mutex);
  g_version_converter = std::move(service);
}

void Services::set_onnx_optimizer(std::shared_ptr<OnnxOptimizer> service) {
  std::lock_guard lock(g_mutex);
  g_onnx_optimizer = std::move(service);
}

}  // namespace vexo
