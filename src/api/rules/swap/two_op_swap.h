// The generic two-operator swap: the working values one call shares between its frame
// (two_op_swap.cpp) and its branches by operator pair (two_op_*_branches.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/rules/swap/swap_rules.h"

namespace vexo::rules_swap {

struct TwoOpSwap {
  IRGraph& ir;
  QuantTab& quant_tab;
  const NodeProto& first;   // the matched upper node
  const NodeProto& second;  // the matched lower node, reading `mid` as its input 0
  std::string inp, mid, outp;
  std::unique_ptr<NodeProto> new_node_0;  // copy of `second`, the new upper node
  std::unique_ptr<NodeProto> new_node_1;  // copy of `first`, the new lower node
  Nodes pre_nodes;                        // the producer of `inp`
  Dims inp_shape, mid_shape;
  Dims out_shape;  // empty when `outp` has no known shape
  Dims new_mid_outshape;  // set by the branches of a Gather/Reshape pair
};

// A branch decides on its pair and makes its edits; false gives up, and then it has
// changed nothing.
using TwoOpBranch = bool (*)(TwoOpSwap& s);

// Gives `copy` (a copy of a matched node) `value` for its constant input `idx`, under the
// input's own name or, when other nodes read that constant too, under a copy of its own.
void two_op_write_const(TwoOpSwap& s, NodeProto& copy, size_t idx, const Tensor& value);
// The constant read at input `idx` of `node`; nullopt when the input is absent or computed.
std::optional<Tensor> two_op_input_const(const TwoOpSwap& s, const NodeProto& node, size_t idx);
Tensor int64_tensor(const Dims& values);

// two_op_reshape_branches.cpp: a Reshape beside an element-wise operator, a Transpose or
// an exDataConvert.
bool _two_op_reshape_elementwise(TwoOpSwap& s);
bool _two_op_reshape_transpose(TwoOpSwap& s);
bool _two_op_reshape_dataconvert(TwoOpSwap& s);
bool _two_op_dataconvert_reshape(TwoOpSwap& s);

// two_op_transpose_branches.cpp: a Transpose moved below Mul, Add, LpNormalization,
// Gather or Slice.
bool _two_op_transpose_const(TwoOpSwap& s);
bool _two_op_transpose_axis(TwoOpSwap& s);
bool _two_op_transpose_slice(TwoOpSwap& s);

// two_op_cast_branches.cpp: a Cast beside a Reshape, Transpose or Expand.
bool _two_op_move_to_cast(TwoOpSwap& s);
bool _two_op_cast_move(TwoOpSwap& s);

// two_op_gather_slice_branches.cpp: a Gather or Slice before a Reshape or Transpose.
bool _two_op_gather_permute(TwoOpSwap& s);
bool _two_op_slice_transpose(TwoOpSwap& s);
bool _two_op_slice_reshape(TwoOpSwap& s);

// two_op_dotproduct_branches.cpp: a softmax or one-value Mul before a Transpose into an
// exDotProduct.
bool _two_op_softmax_transpose(TwoOpSwap& s);
bool _two_op_mul_transpose(TwoOpSwap& s);

}  // namespace vexo::rules_swap
