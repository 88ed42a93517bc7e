// The operator correction pass, split by family of corrections: what its source files
// share. Private to this folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "api/pass_driver/graph_optimizer.h"
#include "api/quantizer/no_quant.h"
#include "common/onnx_proto.h"
#include "common/ordered_map.h"

namespace vexo::correct {

// The widening of INT32 parameters reads the quantiser's table of unquantised inputs.
using vexo::tab_input_no_quant;

// What every correction is handed: the graph, the caller's QAT records, the result list
// and the node's position in the main walk.
struct Ctx {
  IRGraph& ir;
  QatInfo& qat_inf;
  std::vector<std::string>& results;
  int64_t i_n = 0;
  // Nodes a correction puts before the node at a walk position, placed when the walk ends,
  // in the order made.
  std::vector<std::pair<int64_t, onnx::NodeProto>> placed_before;

  // Appends `fmt` filled with the node's op type and name (and `extra`, when given).
  void line(const onnx::NodeProto& node, std::string_view fmt, const std::string* extra = nullptr);
  std::string suffix() const {
    std::string s(1, '_');
    return s += std::to_string(i_n);
  }
  // `base` followed by suffix(), kept while free; a tensor already named so keeps its values.
  std::string own_name(const std::string& base) const;
};

// ---- the walks ----
void duplicate_share_consts(Ctx& c);    // first walk
void promote_scalars(Ctx& c);           // third walk

// ---- the corrections of the main walk ----
void widen_int32_consts(Ctx& c, onnx::NodeProto& node);
void correct_reshape(Ctx& c, onnx::NodeProto& node);
void correct_batchnorm(Ctx& c, onnx::NodeProto& node);
void correct_gemm(Ctx& c, onnx::NodeProto& node);
void correct_neg_axis(Ctx& c, onnx::NodeProto& node);
void correct_gather(Ctx& c, onnx::NodeProto& node);
void correct_slice(Ctx& c, onnx::NodeProto& node);
void correct_split(Ctx& c, onnx::NodeProto& node);
void correct_prelu(Ctx& c, onnx::NodeProto& node);
void correct_reduce(Ctx& c, onnx::NodeProto& node);
void correct_transpose(Ctx& c, onnx::NodeProto& node);
void correct_einsum(Ctx& c, onnx::NodeProto& node);
void correct_conv_pool(Ctx& c, onnx::NodeProto& node);
void correct_clip(Ctx& c, onnx::NodeProto& node);
void clamp_inf_consts(Ctx& c, onnx::NodeProto& node);
void broadcast_compare_const(Ctx& c, onnx::NodeProto& node);

// The node's attribute `name` (with the table's default when `def`), refused with a
// TypeError naming the node and the attribute when it is stored as another kind than
// `want`. An empty list passes for any list kind; FLOAT also takes an INT.
AttrValue attr_of(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name, AttrValue::Kind want,
                  bool def = true);

// ---- array helpers with NumPy's element rules ----

// The elements of an integer (or bool, or floating, truncated) tensor as int64.
std::vector<int64_t> int_values(const Tensor& t);
// `values` in the integer type `dtype` (int64 when it is no integer type) and `shape`.
Tensor int_tensor(const std::vector<int64_t>& values, DType dtype, Tensor::Shape shape);
inline Tensor int64_vector(const std::vector<int64_t>& values) {
  return Tensor({static_cast<int64_t>(values.size())}, values);
}
// NumPy's broadcast_to: nullopt when `t` does not broadcast to `shape`.
std::optional<Tensor> broadcast_to(const Tensor& t, const IntShape& shape);
// The sizes of a recorded shape; nullopt when it holds a symbolic dimension.
std::optional<IntShape> known_sizes(const Shape& shape);
// ---- shape sets ----
// A correction that computes from a shape computes once per shape set: the graph holds set
// 0's values, dynamic_diff the others where they differ.

// The number of sets to compute for: the graph's sets where it keeps per-set shapes and
// constants, else 1 (its own shapes stand for every input).
int64_t set_count(const IRGraph& ir);
// The shape of `name` in set `i`: the set's record, else the graph's own.
std::optional<Shape> shape_in_set(const IRGraph& ir, const std::string& name, int64_t i);
// The value of constant `name` in set `i`: the set's record, else the graph's own.
std::optional<Tensor> const_in_set(const IRGraph& ir, const std::string& name, int64_t i);
// Writes one value per set (as many as set_count gives): set 0's into the graph, the list
// into dynamic_diff where the sets differ, no entry there where they agree (one value leaves
// dynamic_diff as it was).
void set_const_per_set(IRGraph& ir, const std::string& name, std::vector<Tensor> values);

// Whether a name reads as a constant of the graph.
inline bool is_const(const IRGraph& ir, const std::string& name) { return ir.consts.count(name) > 0; }

}  // namespace vexo::correct
