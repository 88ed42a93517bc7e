// The matrix-multiplication rule module: rules for Gemm and MatMul, and its three tables.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "api/pass_driver/rule.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_matmul {

using onnx::NodeProto;
using Nodes = std::vector<NodeProto*>;

// The tables, built once on first use, in the fusion pass's order.
const RuleTable& fuse_matmul();
const RuleTable& cvt_matmul();
const RuleTable& hw_matmul();

// gemm_folds.cpp
RuleResult _p_fuse_transpose_into_gemm(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_mul_into_gemm(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_add_into_gemm(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// gemm_conversions.cpp: in no table; rule sets may list them directly.
RuleResult _p_replace_gemm_by_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_matmul_to_gemm(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// dot_product_conversions.cpp; _p_convert_gemm_by_conv and the dynamic convolution are in
// no table.
RuleResult _p_convert_gemm_by_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_reshape_matmul_reshape_to_dynamic_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_gemm_by_exdotproduct(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_matmul_to_exdotproduct(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// attention_fusions.cpp
RuleResult _p_fuse_matmul_add_mul_softmax_matmul_to_sdpa(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_exdotproduct_add_mul_exsoftmax13_exdotproduct_to_sdpa(IRGraph& ir, const Nodes& nodes,
                                                                        QuantTab& quant_tab);
RuleResult _p_fuse_mul_into_sdpa(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// dot_product_folds.cpp: scales, epilogues and Transposes folded into an exDotProduct.
RuleResult _p_fuse_mul_exdotproduct(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_exdotproduct_transpose2(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// In no table: the earlier form on an [exDotProduct, Transpose] chain.
RuleResult _p_fuse_exdotproduct_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_exdotproduct_const_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_exdotproduct_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// Whether a scale of `shape` multiplies into the exDotProduct operand of `mm_const_shape`
// at input `mm_const_idx`, and the scale laid out for that operand.
bool can_mul_mm_const(const IntShape& shape, const IntShape& mm_const_shape, int64_t mm_const_idx);
rules::FoldValues mul_const(const IntShape& shape, const rules::FoldValues& value, int64_t mm_const_idx);

// transpose_matmul_folds.cpp: Transposes around a MatMul taken by exchanging its operands.
RuleResult _p_fuse_transpose_transpose_matmul_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_transpose_matmul_transpose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// einsum_conversions.cpp: Einsum, the accumulating operators and exDotProduct.
RuleResult _p_convert_accumulate_op_to_einsum(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_1in_einsum(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_einsum_to_exdotproduct(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_Nin_einsum(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// Whether an input term of the equation names a letter twice (blanks count as letters).
bool has_repeat_symbol(const std::string& einsum_equation);
// Whether a new Einsum may compute data of the element type of `data`: the model's opset
// has the operator (12 on) and onnxruntime computes that type.
bool einsum_computes(const IRGraph& ir, const std::string& data);
// "batch", "sum" or "ind" for each axis of the operand `q_1` against the other operand `q_2`.
std::vector<std::string> _get_dim_type(const std::string& q_1, const IntShape& shape_1, const std::string& q_2,
                                       const IntShape& shape2, const std::string& out_q);

// dot_product_lowerings.cpp: exDotProduct as a Conv, tiles, a Mul or a wider product, and
// GatherElements as an Einsum.
RuleResult _p_convert_exdotproduct_to_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_tiling_exdotproduct_channel(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_exdotproduct_bcast_batch2width(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_exdotproduct_to_mul(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_gatherelements_to_einsum(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// matmul_vector.cpp
RuleResult _p_convert_matmul_to_matmul_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// gemm_gather_folds.cpp
RuleResult _p_replace_gemm_reshape_gather_to_gemm_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// Whether the Reshape from `rs_in_shape` to `rs_out_shape` only splits or merges axes in
// front of the Gather's `axis` (of `gather_out_shape`, a Gather that keeps its input shape).
bool _is_split_or_merge_before_axis(const IntShape& rs_in_shape, const IntShape& rs_out_shape,
                                    const IntShape& gather_out_shape, int64_t axis);

// inner_perm_folds.cpp
RuleResult _p_merge_weight_inner_perm(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// cross_layer_folds.cpp
RuleResult _p_cross_matmul_fuse_const_mul_into_prev_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// The single-path walk from `tensor` over nodes of `crossable_ops` to one of `target_ops`:
// (reached, tensors passed from `tensor` on, the target node).
std::tuple<bool, std::vector<std::string>, NodeProto*> get_cross_layers(IRGraph& ir, const std::string& tensor,
                                                                       const std::vector<std::string>& crossable_ops,
                                                                       const std::vector<std::string>& target_ops,
                                                                       const std::string& direction);

}  // namespace vexo::rules_matmul
