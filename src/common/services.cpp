/*
 * Keeps one process-wide slot per service, filled by the setters and read by the getters, with a
 * single mutex guarding them all. A getter throws while its slot is empty, but a missing progress
 * service gives a silent bar instead. The rest is default behaviour for services that implement
 * only the basic calls: shape inference on serialized models, and inference sessions that go back
 * to `run` for each feed.
 */
#include "common/services.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "common/error.h"

namespace vexo {
namespace {

// Guards the slots only. Calls into a service run after it is released, so a service may itself
// use Services.
std::mutex g_mutex;
std::shared_ptr<ShapeInference> g_shape_inference;
std::shared_ptr<ModelChecker> g_model_checker;
std::shared_ptr<Progress> g_progress;
std::shared_ptr<NodeInference> g_node_inference;
std::shared_ptr<VersionConverter> g_version_converter;
std::shared_ptr<OnnxOptimizer> g_onnx_optimizer;
std::shared_ptr<Inference> g_inference;
std::shared_ptr<HybridYaml> g_hybrid_yaml;
std::shared_ptr<MmseSearch> g_mmse_search;

// Lets callers drive a bar without testing for null.
class SilentBar : public ProgressBar {
 public:
  void update(int64_t) override {}
};

// The reference does not own the service: it stays valid only while the slot or another owner
// holds it, so a service must not be replaced while in use.
template <class T>
T& require(const std::shared_ptr<T>& service, const char* name) {
  std::lock_guard lock(g_mutex);
  if (!service) throw Error(std::string("The service '") + name + "' is not available: import the vexo package first!");
  return *service;
}

// A null service empties the slot. The replaced service may be destroyed here under the lock, so
// its destructor must not call Services: the mutex is not recursive.
template <class T>
void install(std::shared_ptr<T>& slot, std::shared_ptr<T> service) {
  std::lock_guard lock(g_mutex);
  slot = std::move(service);
}

}  // namespace

// Costs a parse and a serialization around the inference; a service that works on bytes can
// override it.
std::string ShapeInference::infer_shapes_bytes(const std::string& model) {
  onnx::ModelProto m;
  if (!m.ParseFromString(model)) throw Error("shape inference: the model does not parse");
  return infer_shapes(m).SerializeAsString();
}

ShapeInference& Services::shape_inference() { return require(g_shape_inference, "shape inference"); }

ModelChecker& Services::model_checker() { return require(g_model_checker, "model checker"); }

NodeInference& Services::node_inference() { return require(g_node_inference, "node inference"); }

VersionConverter& Services::version_converter() { return require(g_version_converter, "version converter"); }

OnnxOptimizer& Services::onnx_optimizer() { return require(g_onnx_optimizer, "onnx optimizer"); }

namespace {

// Holds the service and the graph by reference, so both must outlive the session; the model bytes
// are its own.
class RerunSession : public InferenceSession {
 public:
  RerunSession(Inference& service, const IRGraph& ir, std::string model) : service_(service), ir_(ir), model_(std::move(model)) {
    onnx::ModelProto m;
    if (!m.ParseFromString(model_)) throw Error("Inference: the layer model does not parse");
    // A model may list its initializers among the graph inputs too. With inputs x and w and an
    // initializer w, only x is left to feed.
    std::vector<std::string> consts;
    for (const auto& t : m.graph().initializer()) consts.push_back(t.name());
    for (const auto& i : m.graph().input())
      if (std::find(consts.begin(), consts.end(), i.name()) == consts.end()) inputs_.push_back(i.name());
    for (const auto& o : m.graph().output()) outputs_.push_back(o.name());
    if (m.graph().node_size() > 0) node0_ = m.graph().node(0).name();
  }
  const std::vector<std::string>& input_names() const override { return inputs_; }
  const std::vector<std::string>& output_names() const override { return outputs_; }
  std::string node0_name() const override { return node0_; }
  // Wraps the feed as a list of one and unwraps the single result; a service that returns no runs
  // gives an empty list.
  std::vector<std::optional<Tensor>> run(const InferenceFeed& feed) override {
    auto out = service_.run(ir_, model_, {feed});
    if (out.empty()) return {};
    // An element of `out` is not moved implicitly on return; without std::move its tensors would
    // be copied.
    return std::move(out.front());
  }

 private:
  Inference& service_;
  const IRGraph& ir_;
  std::string model_;
  std::vector<std::string> inputs_, outputs_;
  std::string node0_;
};

}  // namespace

// The unnamed flag has no effect here, since the session holds nothing to release between runs.
std::unique_ptr<InferenceSession> Inference::open(const IRGraph& ir, const std::string& model, bool) {
  return std::make_unique<RerunSession>(*this, ir, model);
}

// Leaves the caller's `inters` untouched and ignores the table.
std::vector<std::vector<std::optional<Tensor>>> Inference::run_with(const IRGraph& ir, const std::string& model,
                                                                   const std::vector<InferenceFeed>& feeds,
                                                                   InferenceInters*, const QuantTab*) {
  return run(ir, model, feeds);
}

Inference& Services::inference() { return require(g_inference, "inference"); }

HybridYaml& Services::hybrid_yaml() { return require(g_hybrid_yaml, "hybrid yaml"); }

MmseSearch& Services::mmse_search() { return require(g_mmse_search, "mmse search"); }

std::unique_ptr<ProgressBar> Services::progress_bar(int64_t total, const std::string& desc, int ncols) {
  // The copied pointer keeps the service alive through `bar` even if another thread replaces it
  // meanwhile, and `bar` runs without the lock.
  std::shared_ptr<Progress> service;
  {
    std::lock_guard lock(g_mutex);
    service = g_progress;
  }
  if (!service) return std::make_unique<SilentBar>();
  return service->bar(total, desc, ncols);
}

void Services::set_progress(std::shared_ptr<Progress> service) {
  install(g_progress, std::move(service));
}

void Services::set_shape_inference(std::shared_ptr<ShapeInference> service) {
  install(g_shape_inference, std::move(service));
}

void Services::set_model_checker(std::shared_ptr<ModelChecker> service) {
  install(g_model_checker, std::move(service));
}

void Services::set_node_inference(std::shared_ptr<NodeInference> service) {
  install(g_node_inference, std::move(service));
}

void Services::set_version_converter(std::shared_ptr<VersionConverter> service) {
  install(g_version_converter, std::move(service));
}

// Sessions from the default `open` refer to the service that made them, so close them before
// replacing it.
void Services::set_inference(std::shared_ptr<Inference> service) { install(g_inference, std::move(service)); }

void Services::set_hybrid_yaml(std::shared_ptr<HybridYaml> service) { install(g_hybrid_yaml, std::move(service)); }

void Services::set_mmse_search(std::shared_ptr<MmseSearch> service) { install(g_mmse_search, std::move(service)); }

void Services::set_onnx_optimizer(std::shared_ptr<OnnxOptimizer> service) {
  install(g_onnx_optimizer, std::move(service));
}

}  // namespace vexo
