// Capabilities the core takes from Python-only libraries. The bridge fills these in when
// the package is imported; the core never sees a Python object. Each call sends only what
// it needs: callers strip the bytes of large initializers before asking for shapes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/onnx_proto.h"
#include "common/ordered_map.h"
#include "common/quant_tab.h"
#include "common/tensor/tensor.h"

namespace vexo {

class IRGraph;
struct HybridDoc;

// ONNX shape inference (the onnx package's inference over the whole model).
class ShapeInference {
 public:
  virtual ~ShapeInference() = default;
  virtual onnx::ModelProto infer_shapes(const onnx::ModelProto& model, bool check_type = false,
                                        bool strict_mode = false, bool data_prop = false) = 0;
  // The same inference (default settings) from a serialized model to the serialized result,
  // for callers that take from the result only what the inference wrote. The default goes
  // through `infer_shapes`.
  virtual std::string infer_shapes_bytes(const std::string& model);
};

// The ONNX model checker; a failed check throws vexo::CheckerError with the checker's message.
class ModelChecker {
 public:
  virtual ~ModelChecker() = default;
  virtual void check_model(const onnx::ModelProto& model, bool full_check = false) = 0;
};

// ONNX's type and shape inference for one node, with the schema of its op type (default
// domain, newest version) and the model's IR version. The result maps output names to
// types, in the order ONNX gives them; a failed schema look-up or inference throws
// vexo::Error. `in_datas` holds the values of constant inputs the inference may read.
// The inputs a schema asks of a node: at least `min_inputs` of them, and a name in every
// slot `required` marks (a slot past the list takes the last entry: a variadic input's).
struct InputArity {
  int min_inputs = 0;
  std::vector<bool> required;
};
class NodeInference {
 public:
  virtual ~NodeInference() = default;
  virtual ordered_map<std::string, onnx::TypeProto> infer_node_outputs(
      const std::string& op_type, const onnx::NodeProto& node,
      const ordered_map<std::string, const onnx::TypeProto*>& input_types,
      const ordered_map<std::string, const onnx::TensorProto*>& in_datas, int64_t ir_version) = 0;
  // What the default domain's schema of `op_type` at `opset` asks of its inputs; nullopt where
  // no schema is known (the toolkit's own operators, or no schema service behind).
  virtual std::optional<InputArity> input_arity(const std::string& /*op_type*/, int64_t /*opset*/) {
    return std::nullopt;
  }
};

// ONNX's version converter; a failed conversion throws vexo::Error with its message.
class VersionConverter {
 public:
  virtual ~VersionConverter() = default;
  virtual onnx::ModelProto convert_version(const onnx::ModelProto& model, int64_t target) = 0;
};

// onnx-optimizer's passes by name; throws vexo::Error when the library is missing or a
// pass fails.
class OnnxOptimizer {
 public:
  virtual ~OnnxOptimizer() = default;
  virtual onnx::ModelProto optimize(const onnx::ModelProto& model, const std::vector<std::string>& passes) = 0;
};

// A progress bar over a known number of steps; destroying it closes it.
class ProgressBar {
 public:
  virtual ~ProgressBar() = default;
  virtual void update(int64_t n = 1) = 0;
  // Moves the bar to `n` and redraws it.
  virtual void set_position(int64_t) {}
  virtual void set_description(const std::string&) {}
  // Ends the bar's line at its total and starts the bar again at 0 on the next line.
  virtual void newline() {}
};

class Progress {
 public:
  virtual ~Progress() = default;
  virtual std::unique_ptr<ProgressBar> bar(int64_t total, const std::string& desc, int ncols) = 0;
};

// The package's reference inference (vexo.api.session.Session): one session on `ir` and
// the serialized `model`, run once per feed of `feeds`, in order. Each run gives one entry
// per graph output of the model, in order; a result that is no tensor (a sequence) is
// nullopt. Initializers whose data `ir` holds apart travel without their bytes.
using InferenceFeed = std::vector<std::pair<std::string, Tensor>>;
// A session kept open over one layer model, for callers that run it many times: it
// computes with the constant values it was opened with, whatever the graph holds later.
class InferenceSession {
 public:
  virtual ~InferenceSession() = default;
  // The inputs to feed (initializers excluded) and the outputs, in the model's order.
  virtual const std::vector<std::string>& input_names() const = 0;
  virtual const std::vector<std::string>& output_names() const = 0;
  virtual std::string node0_name() const = 0;
  virtual std::vector<std::optional<Tensor>> run(const InferenceFeed& feed) = 0;
  // True when a first run of `feed` may go beside runs on other threads: the engine that
  // computes it was made at opening. Else the first run is to come alone.
  virtual bool runs_side_by_side(const InferenceFeed&) const { return false; }
};
// The internal tensors of a layer's extended operators over the runs of one call: one
// array per run that computed the tensor, in feed order, and the dtype and qtype the last
// such run reported (empty when it reported none).
struct InferenceInter {
  std::vector<Tensor> tensors;
  std::string dtype;
  std::string qtype;
};
using InferenceInters = ordered_map<std::string, InferenceInter>;

class Inference {
 public:
  virtual ~Inference() = default;
  virtual std::vector<std::vector<std::optional<Tensor>>> run(const IRGraph& ir, const std::string& model,
                                                              const std::vector<InferenceFeed>& feeds) = 0;
  // `run` that also collects the extended operators' internal tensors into `inters` (when
  // given; entries in order of first appearance) and hands `quant_tab` (when given and not
  // empty) to the extended operators, which then fake-quantise their internal tensors by
  // it. The default, for services that compute no extended operator, is `run`.
  virtual std::vector<std::vector<std::optional<Tensor>>> run_with(const IRGraph& ir, const std::string& model,
                                                                   const std::vector<InferenceFeed>& feeds,
                                                                   InferenceInters* inters,
                                                                   const QuantTab* quant_tab);
  // The default goes through `run` at every call (one session per run), reading the
  // weights `ir` holds apart at that time; the bridge keeps one session instead.
  virtual std::unique_ptr<InferenceSession> open(const IRGraph& ir, const std::string& model,
                                                 bool forbit_release = false);
};

// The hybrid-quantisation configuration file (YAML, round-trip, the layout users edit).
// `write` replaces `path` whole or not at all; `read` gives false for a file without any
// content. File-system and YAML errors pass to the caller.
class HybridYaml {
 public:
  virtual ~HybridYaml() = default;
  virtual void write(const std::string& path, const HybridDoc& doc) = 0;
  virtual bool read(const std::string& path, HybridDoc& doc) = 0;
};

// The MMSE search of weight and bias scales (vexo.api.err_calib's MmseQaunt2) over `ir`,
// changing `quant_tab` in place. `param` is the caller's own configuration record, held
// opaque by the core and handed back unchanged.
class MmseSearch {
 public:
  virtual ~MmseSearch() = default;
  virtual void run(IRGraph& ir, const std::shared_ptr<void>& param, QuantTab& quant_tab) = 0;
};

class Services {
 public:
  // Each getter throws vexo::Error naming the service when nobody installed it.
  static ShapeInference& shape_inference();
  static ModelChecker& model_checker();
  static NodeInference& node_inference();
  static VersionConverter& version_converter();
  static OnnxOptimizer& onnx_optimizer();
  static Inference& inference();
  static HybridYaml& hybrid_yaml();
  static MmseSearch& mmse_search();

  // A bar from the installed progress service, or one that shows nothing.
  static std::unique_ptr<ProgressBar> progress_bar(int64_t total, const std::string& desc, int ncols = 100);

  static void set_shape_inference(std::shared_ptr<ShapeInference> service);
  static void set_model_checker(std::shared_ptr<ModelChecker> service);
  static void set_node_inference(std::shared_ptr<NodeInference> service);
  static void set_version_converter(std::shared_ptr<VersionConverter> service);
  static void set_onnx_optimizer(std::shared_ptr<OnnxOptimizer> service);
  static void set_inference(std::shared_ptr<Inference> service);
  static void set_hybrid_yaml(std::shared_ptr<HybridYaml> service);
  static void set_mmse_search(std::shared_ptr<MmseSearch> service);
  static void set_progress(std::shared_ptr<Progress> service);
};

}  // namespace vexo
