// What rules ask of the graph before they edit it, the few edits many rules make, and the
// arithmetic of folding one node's constants into another's. Rules use these instead of
// their own loops over inputs, readers and elements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/ir_graph.h"
#include "common/quant_tab.h"
#include "common/tensor/tensor.h"

namespace vexo::rules {

// Open around a try that is only to make its plan: a rule that plans over a region (the
// Transpose mesh rules) says whether it would rewrite and returns without an edit. The pass
// tries so where an earlier firing of the sweep may have left what the plan reads stale.
struct PlanOnly {
  bool accepted = false;
};
inline thread_local PlanOnly* t_plan_only = nullptr;

class PlanOnlyScope {
 public:
  explicit PlanOnlyScope(PlanOnly& p) : was_(std::exchange(t_plan_only, &p)) {}
  ~PlanOnlyScope() { t_plan_only = was_; }
  PlanOnlyScope(const PlanOnlyScope&) = delete;
  PlanOnlyScope& operator=(const PlanOnlyScope&) = delete;

 private:
  PlanOnly* was_;
};

bool is_model_input(const IRGraph& ir, const std::string& name);
bool is_model_output(const IRGraph& ir, const std::string& name);

// The recorded shape of `name`; nullopt when it is missing or empty, which rules treat alike.
std::optional<Shape> known_shape(const IRGraph& ir, const std::string& name);
// The same with sizes only: nullopt also at a symbolic dimension.
std::optional<IntShape> known_ishape(const IRGraph& ir, const std::string& name);
// known_ishape, or for a tensor a firing of the running sweep made (its operand has no shape
// until the rebuild that ends the sweep), the sizes that firing declared for it: a node the
// sweep follows to its new place meets such a tensor at once. With the fusion audit on, each
// declared entry read is kept for check_declared_reads.
std::optional<IntShape> ishape_in_sweep(const IRGraph& ir, const std::string& name);
// The audit's half after the rebuild: throws where a declared entry ishape_in_sweep read
// differs from the operand's shape now; forgets every entry kept. Called with no graph at the
// start of a pass, it only forgets.
void check_declared_reads(const IRGraph* ir);
// The sizes of `name` in force, followed, on a graph of several input shape sets, by its
// sizes in every set. The pass replays a firing in each set only when it wrote a constant or
// a shape (or its chain holds a Reshape); otherwise the first set's firing stands for all, so
// a rule whose decision rests on a shape asks it of each. nullopt where a set does not know them.
std::optional<std::vector<IntShape>> ishapes_of_every_set(const IRGraph& ir, const std::string& name);
// Whether the graph has several input shape sets.
bool dynamic_sets(const IRGraph& ir);
// Its rank, read without making the sizes: for the questions that only compare ranks.
std::optional<size_t> known_rank(const IRGraph& ir, const std::string& name);
// The sizes of a tensor of exactly `rank` dimensions, each at least 1; nullopt otherwise
// (unknown, symbolic, zero or negative sizes), for rules that divide by or loop over them.
std::optional<IntShape> positive_ishape(const IRGraph& ir, const std::string& name, size_t rank);
// The sizes other than 1, in order: what a Reshape that only adds or drops unit axes keeps.
IntShape without_unit_dims(const IntShape& shape);

// Whether input `idx` of `node` is given and computed, not a constant of the graph. Such an
// input reads as its default through get_const_optional, which a rule that folds or moves the
// value must not take for the value itself.
bool computed_input(const IRGraph& ir, const onnx::NodeProto& node, size_t idx);

// A new constant for a node that reads `like`: `values` (row-major, one per element of
// `shape`) in the element type the graph records for `like`, rounded as a Cast rounds them;
// float32 where it records none. A rewrite must not bring a float32 constant to data of
// another type, which onnx refuses (and an integer Clip or Add would otherwise compute in
// floats).
Tensor const_like(const IRGraph& ir, const std::string& like, Tensor::Shape shape, const std::vector<double>& values);

// An integer-list attribute, defaults included; empty when the node has none and no default.
std::vector<int64_t> attr_ints(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name);
// An integer attribute, defaults included; `fallback` when the node has none and no default.
int64_t attr_int(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name, int64_t fallback);
// A text attribute, defaults included; nullopt when absent.
std::optional<std::string> attr_str(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name);

// Whether `perm` names each axis of a tensor of `rank` dimensions exactly once. A perm read
// from a node is checked with it before it indexes anything: a model may carry any list.
bool is_perm_of(const std::vector<int64_t>& perm, size_t rank);
// `axis` of a tensor of `rank` dimensions as 0..rank-1, a negative one counted from the end;
// nullopt outside -rank..rank-1. An axis read from a node is checked with it before it is
// renumbered or indexes anything: a model may carry any value.
std::optional<int64_t> axis_of_rank(int64_t axis, size_t rank);
// The same for a list of axes: nullopt also when two entries name one axis.
std::optional<std::vector<int64_t>> axes_of_rank(const std::vector<int64_t>& axes, size_t rank);

// axis_of_rank and axes_of_rank as indices.
std::optional<size_t> normal_axis(int64_t axis, size_t rank);
std::optional<std::vector<size_t>> normal_axes(const std::vector<int64_t>& axes, size_t rank);
// The 2-D shape a Flatten at `axis` makes of `shape`: the sizes before the axis, and from it
// on. Flatten takes -rank..rank (at the rank everything goes to the first axis); nullopt
// outside that.
std::optional<IntShape> flatten_ishape(const IntShape& shape, int64_t axis);
// The axes a Squeeze, Unsqueeze, Slice or Reduce node names: its constant input `idx` (the
// form of the newer opsets) or else its `axes` attribute; empty when it names none. nullopt
// when that input is computed: values the rule cannot check.
std::optional<std::vector<int64_t>> node_axes(const IRGraph& ir, const onnx::NodeProto& node, size_t idx);

// The amounts a Pad adds before and after each axis of its `rank`-D input, in ONNX order
// (every begin, then every end): its constant pads, spread over the axes that its `axes`
// input (opset 18) names, negative ones counted from the end. nullopt when the amounts or
// the axes are computed, an axis is named twice or lies outside the rank, or the count does
// not fit; the attribute form of the old opsets is not read.
std::optional<std::vector<int64_t>> pad_amounts(const IRGraph& ir, const onnx::NodeProto& pad, size_t rank);

// NumPy's concatenate of two arrays along `axis`; vexo::Error when type, rank or the other
// dimensions differ.
Tensor concat_along(const Tensor& a, const Tensor& b, size_t axis);

// NumPy's t[..., start:stop:step, ...] on `axis` (0 <= start, stop <= the axis' extent,
// step > 0) as a new contiguous array of the same type: weight pieces and interleaved rows.
Tensor slice_along(const Tensor& t, size_t axis, int64_t start, int64_t stop, int64_t step = 1);

// The elements of an integer constant.
std::vector<int64_t> const_ints(const Tensor& t);

// Whether every tensor the `removed` nodes write, except `kept`, is no model output and is
// read only among them: removing them leaves no reader without its input.
bool read_only_among(IRGraph& ir, const std::vector<onnx::NodeProto*>& removed, const std::string& kept);
// The same with several tensors that outlive the removal (a new node writes each of them).
bool read_only_among(IRGraph& ir, const std::vector<onnx::NodeProto*>& removed, const std::vector<std::string>& kept);

// Whether every tensor written by a matched node but the last is read only by matched nodes
// and is no model output. Chains matched as runs of consecutive nodes are not checked for
// this by the pass; removing them otherwise leaves an outside reader without a producer.
bool chain_is_closed(IRGraph& ir, const std::vector<onnx::NodeProto*>& nodes);

// Whether removing the nodes `removed`, whose reads of `kept` the nodes taking their place
// go on making, leaves a graph input without a reader (directly, or through producers that
// then feed nothing). The model's callers feed its inputs: such a rewrite is declined. Asked
// before the first edit.
bool leaves_graph_input_unread(IRGraph& ir, const std::vector<onnx::NodeProto*>& removed,
                               const std::vector<std::string>& kept);

// Every input slot of each reader of the node list that names `from` names `to` afterwards,
// set on the node (a reader inside an If branch is rewired through the node holding it);
// and every read of `from` inside an If branch or a Loop or Scan body at any depth reads `to`
// (rewire_body_reads). A rule asks bodies_can_read(ir, from, to) before its first edit.
void rewire_readers(IRGraph& ir, const std::vector<onnx::NodeProto*>& readers, const std::string& from,
                    const std::string& to);

// A malformed node (a Sub of one input, say) is named, not read past its last input:
// IndexError unless `node` has at least `n` inputs.
void need_inputs(const onnx::NodeProto& node, int n);

// The name under which `node` gives its constant input `idx` new values: the input itself,
// or, when other nodes read that constant too, a copy of the node's own (node_kit's
// own_const_input), which takes over the quantisation record of the shared one.
std::string rewrite_const_input(IRGraph& ir, onnx::NodeProto& node, size_t idx, const std::string& suffix,
                                QuantTab& quant_tab);

// The name for a constant a rule adds: `base` + `suffix`, or a free variant when the graph
// already holds that name (writing it would overwrite another node's constant).
std::string new_const_name(const IRGraph& ir, const std::string& base, const std::string& suffix);

// A constant's elements as doubles with its shape and element type, for folds. Each step of
// a fold rounds to the type NumPy's promotion gives, so float32 folds match NumPy's.
struct FoldValues {
  std::vector<double> v;
  Tensor::Shape shape;
  DType dtype = DType::FLOAT;

  static FoldValues of(const Tensor& t);
  // One value per entry of the rounded type.
  static FoldValues filled(Tensor::Shape shape, DType dtype, double value);
  Tensor tensor() const;
  size_t size() const { return v.size(); }
};

// NumPy's result type of arithmetic between two arrays, and a value rounded to a type.
DType fold_type(DType a, DType b);
double fold_round(DType t, double x);
// `op(a, b)` element by element with NumPy's broadcasting, rounded to the promoted type;
// nullopt when the shapes do not broadcast.
std::optional<FoldValues> fold_broadcast(const FoldValues& a, const FoldValues& b, double (*op)(double, double));
// The values transposed by `perm` (NumPy's transpose), type kept.
FoldValues fold_transpose(const FoldValues& a, const std::vector<int64_t>& perm);
// The same on a constant itself: its elements moved as they are, without the round trip
// through doubles (which would round 64-bit integers beyond 2^53). vexo::Error when `perm`
// is no permutation of the tensor's axes, TypeError for a type that holds no numbers.
Tensor transpose_const(const Tensor& t, const std::vector<int64_t>& perm);
// The index along `axis` of the element at row-major position `flat` of an array of `shape`.
int64_t axis_index(const Tensor::Shape& shape, size_t axis, size_t flat);

// A ScatterND index constant's elements for data of shape `data` (the constant of shape
// `shape`), negative ones counted from the end of their axis (so that one position has one
// tuple); nullopt for a type other than int64, a size off `shape` or an index outside its axis:
// onnxruntime refuses such a node, so a rewrite must not make it valid.
std::optional<std::vector<int64_t>> scatternd_index_values(const IRGraph& ir, const std::string& name,
                                                           const IntShape& shape, const IntShape& data);

// NumPy's take along `axis` with 1-D indices, element type kept: the axis becomes
// idx.size() long. Negative indices count from the end; nullopt when one is out of range.
std::optional<Tensor> take_along(const Tensor& t, const std::vector<int64_t>& idx, size_t axis);

// ---- reduce, matmul: constants multiplied in another order than the model's
// Whether the values may be multiplied by another constant ahead of the data (or the data
// summed before it is multiplied by them) without moving infinities and NaNs: each value
// finite and within the square root of its type's range, so that no product of two of them
// overflows (where it would, the order of the products decides where an infinity or a NaN
// lands) and integer products stay exact through the doubles of a fold.
bool reorder_safe(const FoldValues& values);
// Whether what a Reshape gives depends on its input's shape beyond the element count: a
// computed target shape, or a 0 that copies the input's dimension (allowzero 0). Such a
// Reshape cannot be handed an input of another shape, nor be dropped for the next one.
bool reshape_reads_input_dims(const IRGraph& ir, const onnx::NodeProto& reshape);

}  // namespace vexo::rules

// ---- active, pointwise, other ----
#include "api/pass_driver/rule.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules {

// The rank the graph records for `name`: a constant's dimensions, or the shape in the
// declaration of a graph input or computed tensor, where an empty shape is a scalar (0).
// nullopt when no shape is recorded: known_rank cannot tell a scalar from that.
std::optional<size_t> recorded_rank(const IRGraph& ir, const std::string& name);
// Whether the graph records the shapes of `a` and `b`, every size known (no symbolic or
// unknown dimension), and equal, in every input shape set; two declared scalars are equal.
// Two shapes the graph does not record are unknown, not equal: a rule whose rewrite holds
// only for equal shapes asks this, not get_shape(a) == get_shape(b).
bool same_known_shape(const IRGraph& ir, const std::string& a, const std::string& b);

// How many leading axes of extent 1 a chain adds on its way from data `x` to output `y`: a
// one-element constant of higher rank broadcasts them in, where the single node that
// replaces the chain keeps the rank of `x`. nullopt when a rank is not recorded or the
// shapes differ otherwise (a broadcast only an Expand would make).
std::optional<size_t> added_axes(const IRGraph& ir, const std::string& x, const std::string& y);
// `res` with the node that writes `y` (`writer`, or the one among res.nodes_add) writing a
// fresh tensor instead, and an Unsqueeze bringing back the `k` leading axes as `y` (the
// record of `y` copied to the fresh tensor); `res` itself for k = 0.
RuleResult lift_rank(IRGraph& ir, RuleResult res, const std::string& y, size_t k, QuantTab& quant_tab,
                     onnx::NodeProto* writer = nullptr);

// ---- shared: constants read in place
// The entry of the model's initializer list that the constants' index gives for `name`, for a
// reader that looks at the message instead of copying the values into an array: null for a
// value a shape set holds, a name the index lacks or a position past the list. The caller
// still checks the entry's name, its data location and initializer_dat.
const onnx::TensorProto* listed_initializer(const IRGraph& ir, const std::string& name);

// ---- shared: non-finite constants
// Whether every element of a constant is finite. A fold declines on NaN and infinities: they
// spread through a folded weight (0·inf, inf − inf) otherwise than through the nodes it replaces.
bool all_finite(const Tensor& t);
// Whether no constant holding a NaN or an infinity feeds `name`, itself or through the nodes
// in front of it. A 0/1 weight that moves data multiplies every other element by 0 too,
// which makes NaN of an infinity (0·inf).
bool no_non_finite_const_reaches(const IRGraph& ir, const std::string& name);

}  // namespace vexo::rules
