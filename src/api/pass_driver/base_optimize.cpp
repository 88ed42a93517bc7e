// Base optimisation: the first pass over a freshly imported graph. It brings the model to a
// known opset, drops documentation strings, refreshes shapes and runs the standard
// onnx-optimizer passes.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/model_net/light_model.h"
#include "api/pass_driver/graph_optimizer.h"
#include "base/convertor/opset_convertor/version_bridge.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"
#include "common/services.h"

namespace vexo {

namespace {

// ONNX's own converter is only trusted up to here; our converter takes every opset above.
constexpr int64_t VERSION_CONVERTER_FLOOR = 9;

void strip_doc_string(onnx::GraphProto& graph);

void strip_doc_string(onnx::TensorProto& t) { t.clear_doc_string(); }

void strip_doc_string(onnx::SparseTensorProto& t) {
  if (t.has_values()) strip_doc_string(*t.mutable_values());
  if (t.has_indices()) strip_doc_string(*t.mutable_indices());
}

void strip_doc_string(onnx::AttributeProto& a) {
  a.clear_doc_string();
  if (a.has_t()) strip_doc_string(*a.mutable_t());
  if (a.has_g()) strip_doc_string(*a.mutable_g());
  if (a.has_sparse_tensor()) strip_doc_string(*a.mutable_sparse_tensor());
  for (auto& t : *a.mutable_tensors()) strip_doc_string(t);
  for (auto& g : *a.mutable_graphs()) strip_doc_string(g);
  for (auto& t : *a.mutable_sparse_tensors()) strip_doc_string(t);
}

void strip_doc_string(onnx::NodeProto& n) {
  n.clear_doc_string();
  for (auto& a : *n.mutable_attribute()) strip_doc_string(a);
}

void strip_doc_string(onnx::GraphProto& graph) {
  graph.clear_doc_string();
  for (auto& n : *graph.mutable_node()) strip_doc_string(n);
  for (auto& t : *graph.mutable_initializer()) strip_doc_string(t);
  for (auto& t : *graph.mutable_sparse_initializer()) strip_doc_string(t);
  for (auto& vi : *graph.mutable_input()) vi.clear_doc_string();
  for (auto& vi : *graph.mutable_output()) vi.clear_doc_string();
  for (auto& vi : *graph.mutable_value_info()) vi.clear_doc_string();
}

// Every documentation string of the model, sub-graphs and functions included. The message
// classes are the lite runtime's, without reflection, so the walk names each field that
// can hold one.
void strip_doc_string(onnx::ModelProto& model) {
  model.clear_doc_string();
  if (model.has_graph()) strip_doc_string(*model.mutable_graph());
  for (auto& info : *model.mutable_training_info()) {
    if (info.has_initialization()) strip_doc_string(*info.mutable_initialization());
    if (info.has_algorithm()) strip_doc_string(*info.mutable_algorithm());
  }
  for (auto& f : *model.mutable_functions()) {
    f.clear_doc_string();
    for (auto& n : *f.mutable_node()) strip_doc_string(n);
    for (auto& a : *f.mutable_attribute_proto()) strip_doc_string(a);
    for (auto& vi : *f.mutable_value_info()) vi.clear_doc_string();
  }
}

// The weights the graph holds apart are initializers without data in its model; the onnx
// tools see them that way. A result that still names one must carry it as it was sent (same
// type and dims, still without data), or the held array would no longer match its record.
class HeldShells {
 public:
  HeldShells(const onnx::ModelProto& model, const InitializerDat* dat) {
    if (!dat) return;
    for (const auto& t : model.graph().initializer())
      if (dat->count(t.name())) shells_.emplace(t.name(), &t);
  }

  // The name of the first held weight that `out` changed, or empty.
  std::string changed_in(const onnx::ModelProto& out) const {
    if (shells_.empty()) return {};
    for (const auto& t : out.graph().initializer()) {
      auto it = shells_.find(t.name());
      if (it == shells_.end()) continue;
      const onnx::TensorProto& sent = *it->second;
      bool same = t.data_type() == sent.data_type() && t.dims_size() == sent.dims_size() && !t.has_raw_data() &&
                  t.float_data_size() == 0 && t.int32_data_size() == 0 && t.int64_data_size() == 0 &&
                  t.double_data_size() == 0 && t.uint64_data_size() == 0 && t.string_data_size() == 0 &&
                  t.data_location() == sent.data_location();
      for (int i = 0; same && i < t.dims_size(); ++i) same = t.dims(i) == sent.dims(i);
      if (!same) return t.name();
    }
    return {};
  }

 private:
  std::unordered_map<std::string, const onnx::TensorProto*> shells_;
};

}  // namespace

void GraphOptimizer::base_optimize(int64_t ir_opset) {
  IRGraph& g = *ir;

  if (g.opset < VERSION_CONVERTER_FLOOR) {
    onnx::ModelProto converted = Services::version_converter().convert_version(g.model, VERSION_CONVERTER_FLOOR);
    std::string changed = HeldShells(g.model, g.initializer_dat.get()).changed_in(converted);
    if (!changed.empty())
      VEXOLog::e(pytext::format("The ONNX version converter changed the weight '{}' that the graph holds apart!",
                                {changed}));
    g.model = std::move(converted);
    g.rebuild();
    if (!g.has_addon_kind && !g.initializer_dat) check_light(g.model, nullptr);
  }

  // g.opset still holds the version from before a conversion above: a rebuild keeps it.
  if (g.opset < ir_opset) {
    bool updated = opset_convertor::opset_convert(g, ir_opset);
    if (g.check && updated) {
      _calc_cosine("opset_convert");
      VEXOLog::d("");
    }
  }

  VEXOLog::d("base_optimize ...");
  strip_doc_string(g.model);
  // A copy goes in: the inference of extended operators reads the graph while it runs.
  g.model = g.infer_shapes(g.model);

  // The standard passes are an improvement, not a requirement: without the library, or
  // when a pass fails, the model stays as shape inference left it.
  try {
    onnx::ModelProto optimized = Services::onnx_optimizer().optimize(g.model, passes);
    if (HeldShells(g.model, g.initializer_dat.get()).changed_in(optimized).empty()) g.model = std::move(optimized);
  } catch (...) {
  }
  g.rebuild(true);
  VEXOLog::d("base_optimize done.");

  if (g.check) {
    g.save_onnx("check0_base_optimize.onnx");
    _calc_cosine("base_optimize");
  } else if (g.verbose) {
    g.save_onnx("check0_base_optimize.onnx");
  }
  VEXOLog::d("");
}

}  // namespace vexo
