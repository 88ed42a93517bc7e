// Cross-layer equalisation of convolution pairs, in two directions over one implementation:
// activation equalisation (`Flow_Balance`) measures the activations and divides outlier
// channels of the upstream layers down to their tensor's typical level; layer-wise
// equalisation (`Kernel_Balance`) balances the weight ranges of both sides of a pair. Both
// rescale weight and bias constants of the graph in place, never its structure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/quantizer/quantizer.h"
#include "common/onnx_proto.h"
#include "common/ordered_map.h"
#include "common/tensor/tensor.h"

namespace vexo {

class IRGraph;
class ConstRestore;

namespace balance {

// Becomes NotImplementedError in the binding.
class NotImplemented : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Becomes ZeroDivisionError in the binding.
class ZeroDivision : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Flow: upstream divided, downstream multiplied; Kernel the other way round.
enum class Direction { Flow, Kernel };

// The reduction methods of `reduce_by_axis`.
enum class Reduce { AbsoluteMax = 1, AbsoluteMean = 2, SquareMax = 3, SquareMean = 4 };

// What the range collection reads of the quantiser's configuration; each read may fail with
// the missing key's error, at the moment the collection needs it.
struct RangeParam {
  std::function<std::string()> dataset;
  std::function<std::string()> qalgorithm;
  std::function<CalibInputAttrs(const std::string&)> input_attrs;
};

// The nodes one pair search collected and, at the same positions, their names.
struct Found {
  std::vector<onnx::NodeProto*> nodes;
  std::vector<std::string> names;
};

class Balance {
 public:
  Balance(IRGraph& ir, Direction dir);

  IRGraph& ir;
  Direction dir;
  RangeParam param;
  // Tensor name -> float32 [channels, samples] of per-sample maximum magnitudes.
  // An entry may hold no statistic (None from a script): that layer then adds no columns.
  ordered_map<std::string, std::optional<Tensor>> act;
  std::optional<ordered_map<std::string, double>> entropy;
  int64_t optimize_level = 1;
  int64_t iterations = 1;
  // Layer-wise equalisation only.
  bool including_bias = false;
  bool including_act = false;
  double bias_multiplier = 0.5;
  double act_multiplier = 0.5;
  double value_threshold = 0.5;

  static double cal_entropy(const std::vector<Tensor>& tensors);
  int get_layer_range();
  // nullopt is the failure result: a blocking operator within reach.
  std::optional<Found> find_down_node(const onnx::NodeProto& cur_node) const;
  std::optional<Found> find_up_node(const std::vector<onnx::NodeProto*>& downstream_nodes) const;
  Tensor key_value_from_upstream(const onnx::NodeProto& op, bool including_bias = false, bool including_act = false,
                                 double bias_multiplier = 0.5, double act_multiplier = 0.5) const;
  // The weight as it is for a node of another type (nullopt when it is no constant).
  std::optional<Tensor> key_value_from_downstream(const onnx::NodeProto& op) const;
  // nullopt: a method none of the four stands for, refused (after the join) naming
  // `method_text`.
  static Tensor reduce_by_axis(const std::vector<Tensor>& params, std::optional<Reduce> method, int64_t axis,
                               const std::string& method_text);
  void scale_to_upstream(const onnx::NodeProto& op, const Tensor& scale_factor);
  void scale_to_downstream(const onnx::NodeProto& op, const Tensor& scale_factor);
  Tensor calculate_scale(const Tensor& upstream_key_values, const Tensor& downstream_key_values,
                         const Tensor& value_threshold, double scale_clip_value = 10.0) const;
  int _run();

  // While set, every constant the scale application replaces is kept in it first, so that
  // a failed run can put the graph back.
  ConstRestore* guard = nullptr;

  // The equalisation pairs of the graph, in node order.
  std::vector<std::pair<std::vector<onnx::NodeProto*>, std::vector<onnx::NodeProto*>>> find_pairs() const;

 private:
  int run_flow();
  int run_kernel();
  void write_const(const std::string& name, const Tensor& value);
  std::optional<Found> walk(std::vector<onnx::NodeProto*> worklist, bool down, Found& found) const;
};

// The activation driver's scale for one pair, from the per-channel maxima of the measured
// tensor (float32): 1 below three times the typical level, the ratio to it from there on.
std::vector<float> flow_scale(const std::vector<float>& channel_max);

}  // namespace balance
}  // namespace vexo
