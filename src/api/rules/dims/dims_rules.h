// The dimension rule module: rules that bring operators into the 4-D form the NPU runs
// well, and its tables.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/pass_driver/rule.h"

namespace vexo::rules_dims {

using onnx::NodeProto;
using Nodes = std::vector<NodeProto*>;

// The tables, built once on first use, in the fusion pass's order.
const RuleTable& fuse_dims();
const RuleTable& cvt_dims();
const RuleTable& hw_dims();

// dim_maps.cpp: where a tensor of rank 1 to 3 goes under a lifting pattern such as "AB1C"
// (upper-case letters: the old dimensions 0, 1, 2; "1": an inserted unit dimension; a
// lower-case letter: merged into the dimension before it). `name` only labels messages.
// A shape too long for the pattern comes back unchanged with a warning; an unknown pattern
// is an error.
std::vector<int64_t> _new_shape(const std::vector<int64_t>& shape, const std::string& mode, const std::string& name);
std::vector<double> _new_shape(const std::vector<double>& shape, const std::string& mode, const std::string& name);
std::vector<int64_t> _new_axes(const std::vector<int64_t>& axes, const std::string& mode, const std::string& name);
std::vector<int64_t> _new_perm(const std::vector<int64_t>& perm, const std::string& mode, const std::string& name);
std::vector<int64_t> _new_pads(const std::vector<int64_t>& pads, const std::string& mode, const std::string& name);

// Whether a tensor `node` reads or writes has a recorded size of 0. The rules take their
// Reshapes' targets from recorded shapes, and a Reshape reads a 0 there as "keep this size".
bool touches_empty(const IRGraph& ir, const NodeProto& node);

// `node` between two Reshapes: its first input viewed as `in_shape` (a constant rewritten
// so, anything else through a new Reshape) and its output given back in `out_shape`.
RuleResult reshape_around(IRGraph& ir, NodeProto& node, const std::vector<int64_t>& in_shape,
                          const std::vector<int64_t>& out_shape, QuantTab& quant_tab);

// Whether `node` is a BatchNormalization of the old opsets with `spatial` 0: its parameters
// then hold one value per element behind the batch axis (shape C x d2 x ...), so a view of
// the data in another rank no longer fits them.
bool per_element_bn(const NodeProto& node);

// unsqueeze_rules.cpp: lifts one operator of rank 1 to 3 to rank 4.
RuleResult _p_unsqueeze_to_4d(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// reduce_sum_rules.cpp: a one-axis ReduceSum as a Conv of ones.
RuleResult _p_convert_reduce_sum_to_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// reduce_l2_rules.cpp: ReduceL2 as Pow, ReduceSum and Pow.
RuleResult _p_convert_reduce_L2_to_pow_sum_pow(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// reduce_mean_rules.cpp: a ReduceMean over channels, a plane axis or the plane as a Conv or
// a pool (no table lists it).
RuleResult _p_convert_reduce_mean_to_avgpool(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// keepdims_rules.cpp: a reduction that drops dimensions keeps them, and a Reshape follows.
RuleResult _p_convert_keepdims_to_1(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// resize_tile_rules.cpp: a Resize of a 1x1 map as up to three Tiles (no table lists it), and
// the factors of at most MAX_KERNEL_SIZE one size splits into (empty when there are none).
std::vector<int64_t> _1x1_resize_to_tile_size(int64_t x, int64_t MAX_FM_SIZE, int64_t MAX_KERNEL_SIZE);
RuleResult _p_convert_1x1_resize_to_tile(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// tf_nhwc_rules.cpp: the NHWC consumers of a TensorFlow Transpose put back in NCHW (no table
// lists it).
RuleResult _p_convert_tf_nhwc_to_nchw(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// align_rules.cpp: the lower-rank input of a 4-D element-wise operator raised to rank 4.
RuleResult _p_input_align_4D(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// expand_rules.cpp: an Expand's data input given the output's rank.
RuleResult _p_input_output_align_nd_expand(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// squeeze_rules.cpp: a 5-D operator with a size-1 first or second axis squeezed to 4-D.
RuleResult _p_squeeze_to_4d(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// transpose_squeeze_rules.cpp: size-1 axes of an N-D Transpose dropped, front first.
RuleResult _p_squeeze_1_in_nd(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// elementwise_nd_rules.cpp: Add, Mul, Sub or Div of six or more dimensions to 4-D.
RuleResult _p_squeeze_nd_elementwise_op(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// Its re-layout of a two-input node, shared with the MatMul rule: inputs viewed at
// `new_shapes`, the output reshaped back to `out_shape`.
RuleResult reshape_binary_op(IRGraph& ir, NodeProto& nod, const std::vector<int64_t> (&new_shapes)[2],
                             const std::vector<int64_t>& out_shape, QuantTab& quant_tab);

// channelwise_nd_rules.cpp: a BatchNormalization of six or more dimensions to 4-D.
RuleResult _p_squeeze_nd_channelwise_op(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// matmul_nd_rules.cpp: a MatMul of five or more output dimensions to 4-D.
RuleResult _p_squeeze_nd_matmul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// expand_nd_rules.cpp: an Expand of five or more dimensions to 4-D.
RuleResult _p_squeeze_nd_expand(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// transpose_nd_rules.cpp: a Transpose of five or more axes to 4-D by merging axes it moves
// together.
RuleResult _p_squeeze_nd_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// transpose_5d_rules.cpp: a 5-D Transpose to 4-D by one dropped or merged axis (no table
// lists it).
RuleResult _p_squeeze_to_4d_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// axis_nd_rules.cpp: exSoftmax13, a one-axis ReduceSum or TopK of five or more dimensions to 4-D.
RuleResult _p_squeeze_nd_axis_op(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// merge_dims_rules.cpp: a Split or Concat of five or more dimensions to 4-D by merging the
// dimensions around its axis.
RuleResult _p_merge_dims_and_convert_ND_to_4D(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// window_rules.cpp: the window geometry of a Transpose (the exTaper mode and the first axis
// of its window block; both absent when no block qualifies), the run of axes of a shape that
// holds a window block (start, then the last axis, or one past it when the run overshoots),
// and the Reshape, Transpose, Reshape window chain as one exTaper.
struct WindowPos {
  std::optional<std::string> mode;
  std::optional<int64_t> pos;
};
WindowPos _get_window_and_pos(const std::vector<int64_t>& shape, const std::vector<int64_t>& perm);
std::optional<std::pair<int64_t, int64_t>> _find_shape_position(const std::vector<int64_t>& input_shape,
                                                                const std::vector<int64_t>& target_shape);
RuleResult _p_fuse_reshape_tp_reshape_to_exTaper(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// channel_align_rules.cpp: a channel Concat or Split whose parts start off the channel
// alignment unit, aligned with 1x1 selection Convs (no table lists them).
RuleResult _p_convert_concat_to_conv_concat(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_split_to_conv_split(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// concat_axis_rules.cpp: a channel Concat with a spatial extent of 1 between Reshapes and
// Transposes joined on axis 2 of [1, N, C, X] views (no table lists it).
RuleResult _p_swap_concat_axis_avoid_channel_concat(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// expand_gather_rules.cpp: an Expand of one axis before a merging Reshape as a Gather.
RuleResult _p_convert_expand_to_gather_before_rs(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// mul_expand_rules.cpp: each broadcast input of a 4-D Mul through an Expand (no table lists it).
RuleResult _p_broadcast_mul_expand(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// reshape_align_rules.cpp: a Reshape feeding 4-D element-wise arithmetic made 4-D itself.
RuleResult _p_unsqueeze_to_4d_reshape_with_elementwise_op(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// const_dim_rules.cpp: repeated dimensions of an element-wise operator's constant cut to 1.
RuleResult _p_eliminate_elements_op_redundancy_const_dim(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// tile_rules.cpp: a Tile of size-1 axes as an Expand.
RuleResult _p_convert_tile_to_expand(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// gather_rules.cpp: a channel Gather as a 1x1 Conv, and multi-dimensional constant indices
// flattened with a Reshape after.
RuleResult _p_gather_to_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_keepdims(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// softmax_rules.cpp: an exSoftmax13 along axis 0 or 2 moved to axis 1.
RuleResult _p_fix_softmax_axis(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

}  // namespace vexo::rules_dims
