// The swap rule module: rules that move a Reshape or Transpose to the other side of a
// neighbouring operator so that Reshapes and Transposes gather and cancel, and its tables.
#pragma once

#include <string>
#include <vector>

#include "api/pass_driver/rule.h"
#include "api/vexo_utils/reshape_parts.h"
#include "common/tensor/tensor.h"

namespace vexo::rules_swap {

using onnx::NodeProto;
using Nodes = std::vector<NodeProto*>;
using Dims = std::vector<int64_t>;

// The tables, built once on first use, in the fusion pass's order.
const RuleTable& fuse_swap();
const RuleTable& cvt_swap();

// The operator types a Reshape or Transpose may be moved across, derived from the
// framework entries of the full swap table (Conv and exDotProduct left out). Building
// fuse_swap also hands the list to the graph's swap-up bookkeeping.
const std::vector<std::string>& SWAP_OPS();

// What a Reshape-swap sub-rule says of a pair: whether the Reshape may cross the other
// node, and the shape of the tensor between the two afterwards (empty when it may not).
struct SwapMove {
  bool swap = false;
  Dims m_shape;
};

// Whether a BatchNormalization keeps one set of statistics per channel. Before opset 9 one
// with `spatial` 0 keeps them per activation, laid out like the data's axes after the
// channel, which a Reshape or Transpose crossing it would regroup.
bool bn_per_channel(const IRGraph& ir, const NodeProto& bn);

// reshape_subrules.cpp. `rs_idx` is 0 when the Reshape comes first in the pair; `i_shape`
// is the pair's outer shape on the Reshape's side, `m_shape` the middle shape before.
SwapMove _swap_reshape_bn(IRGraph& ir, const NodeProto& op, const Dims& i_shape, const Dims& m_shape);
SwapMove _swap_reshape_exdataconvert(IRGraph& ir, const NodeProto& op, int rs_idx, const Dims& i_shape,
                                     const Dims& m_shape);
SwapMove _swap_reshape_cast(IRGraph& ir, const NodeProto& op, int rs_idx, const Dims& i_shape);
SwapMove _swap_reshape_conv(IRGraph& ir, const NodeProto& op, int rs_idx, const Dims& i_shape, const Dims& m_shape);

// `values` as a 1-D tensor of `dtype` (two_op_swap.cpp): Slice parameters keep their type,
// which ONNX requires to be one for all of them.
Tensor ints_as(const Dims& values, DType dtype);

// New values for constants the operator copy reads, by input name, in the order entered.
// The rule writes them only when the move goes ahead.
using ConstsNew = std::vector<std::pair<std::string, Tensor>>;
void put_const(ConstsNew& consts, const std::string& name, Tensor value);

// A constant that broadcasts against `m_shape` re-laid-out to broadcast the same way against
// `i_shape` (reshaped, and tiled where a merged group was broadcast); nullopt when it needs
// no change (a 0-dim constant, or the same shape).
std::optional<Tensor> pointwise_const_map(const Tensor& c, const ReshapeParts& map_im, const Dims& i_shape,
                                          const Dims& m_shape);

// elementwise_subrules.cpp: operators whose constant operands follow the layout.
SwapMove _swap_reshape_pointwise(IRGraph& ir, const NodeProto& op, const Dims& i_shape, const Dims& m_shape,
                                 const Dims& o_shape, ConstsNew& consts_new);
SwapMove _swap_reshape_norm(IRGraph& ir, NodeProto& op, const Dims& i_shape, const Dims& m_shape,
                            const Dims& o_shape, ConstsNew& consts_new);

// axis_subrules.cpp: operators that work along axes, which the move renumbers.
SwapMove _swap_reshape_softmax(IRGraph& ir, NodeProto& op, const Dims& i_shape, const Dims& m_shape);
SwapMove _swap_reshape_slice(IRGraph& ir, NodeProto& op, const Dims& i_shape, const Dims& m_shape,
                             const Dims& o_shape, ConstsNew& consts_new);
SwapMove _swap_reshape_gather(IRGraph& ir, NodeProto& op, int rs_idx, const Dims& i_shape, const Dims& m_shape,
                              const Dims& o_shape, ConstsNew& consts_new);
SwapMove _swap_reshape_pad(IRGraph& ir, const NodeProto& op, const Dims& i_shape, const Dims& m_shape,
                           const Dims& o_shape, ConstsNew& consts_new);
SwapMove _swap_reshape_glu(IRGraph& ir, NodeProto& op, int rs_idx, const Dims& i_shape, const Dims& m_shape);

// reshape_swap.cpp: moves a Reshape across its neighbour ([Reshape, X] or [X, Reshape]).
RuleResult _p_swap_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// two_op_swap.cpp: the generic swap of two neighbouring operators, for its listed pairs;
// superseded by the Reshape- and Transpose-swap rules, so no shipped table names it.
RuleResult _p_swap_two_op(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// transpose_subrules.cpp: what a Transpose crossing the operator copy `op` asks of it.
// `op_perm` takes the operator's old layout into its new one (the Transpose's perm when it
// comes second, its inverse when it comes first); `tp_idx` is the Transpose's position in
// the pair. False refuses the move with nothing changed; true has remapped the copy's axes
// and written its constants into the graph (a shared constant under a name of its own).
using Perm = std::vector<int64_t>;
bool _swap_transpose_conv(IRGraph& ir, const NodeProto& op, const Perm& op_perm);
bool _swap_transpose_bn(IRGraph& ir, const NodeProto& op, const Perm& op_perm);
bool _swap_transpose_cast(IRGraph& ir, const NodeProto& op, int tp_idx);
bool _swap_transpose_exdataconvert(IRGraph& ir, const NodeProto& op, int tp_idx);
bool _swap_transpose_expand(IRGraph& ir, NodeProto& op, const Perm& op_perm, QuantTab& quant_tab);
bool _swap_transpose_slice(IRGraph& ir, NodeProto& op, const Perm& op_perm, QuantTab& quant_tab);
bool _swap_transpose_pad(IRGraph& ir, NodeProto& op, const Perm& op_perm, QuantTab& quant_tab);
bool _swap_transpose_softmax(IRGraph& ir, NodeProto& op, const Perm& op_perm);
// `m_shape` the tensor between the pair, `o_shape` the operator's outer end.
bool _swap_transpose_gather(IRGraph& ir, NodeProto& op, const Perm& op_perm, const Dims& m_shape,
                            const Dims& o_shape);
bool _swap_transpose_pointwise(IRGraph& ir, NodeProto& op, const Perm& op_perm, QuantTab& quant_tab);
bool _swap_transpose_concat(IRGraph& ir, NodeProto& op, const Perm& op_perm, int op_inp_idx, QuantTab& quant_tab);
bool _swap_transpose_exstandardize(IRGraph& ir, NodeProto& op, const Perm& op_perm, QuantTab& quant_tab);
// The exDotProduct verdict and, when it may be crossed, the moved Transpose's new perm
// (already written into `tp`), which replaces `op_perm` for the middle tensor.
struct DotSwap {
  bool swap = false;
  Perm perm;
};
DotSwap _swap_transpose_exdotproduct(IRGraph& ir, NodeProto& op, NodeProto& tp, int tp_idx, const Perm& op_perm,
                                     const std::string& mid, QuantTab& quant_tab);

// transpose_swap.cpp: moves a Transpose across its neighbour ([Transpose, X] or [X, Transpose]).
RuleResult _p_swap_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// Exchanges [Expand, Cast] or [Cast, Expand] so that the Expand works on the float side.
RuleResult _p_swap_expand_cast(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// pair_swaps.cpp: a Reshape and the Transpose behind it exchanged; the Conv-Reshape-Transpose
// and exDotProduct-Transpose-Reshape head-splitting chains reordered.
RuleResult _p_swap_reshape_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_swap_conv_reshape_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_swap_exdotproduct_transpose_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_swap_transpose_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// gather_swap.cpp: a shuffling Gather exchanged with an Add, Sub, Mul or Div next to it.
RuleResult _p_swap_gather_elementwise(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// scatternd_swap.cpp: the common layout change in front of a ScatterND's data and updates
// moved behind it.
RuleResult _p_swap_reshape_scatternd(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// branch_swap.cpp: the Reshape above a diamond of Mul and Gather branches moved below the
// Add that joins them.
RuleResult _p_swap_reshape_branch_elements(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// add_matmul_swap.cpp: an Add of a constant exchanged with the MatMul by a constant behind
// it; no table lists it.
RuleResult _p_swap_add_matmul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// swap_link.cpp. `nodes` are the copies in their new order (the former second node first);
// rewires them around the pair's input `inp`, old middle `mid` and output `out`, and returns
// the name of the new middle tensor.
// The name under which the copy `copy` of a matched node gives its constant input `idx`
// new values: rewrite_const_input's, or one of its own too where the copy reads that
// constant at another input as well.
std::string swap_const_input(IRGraph& ir, NodeProto& copy, size_t idx, const std::string& suffix,
                             QuantTab& quant_tab);

std::string _link_swap_nodes(IRGraph& ir, const std::vector<NodeProto*>& nodes, const std::string& inp,
                             const std::string& mid, const std::string& out);

}  // namespace vexo::rules_swap
