// The matrix-multiplication rule module: rules for Gemm and MatMul, and its three tables.
#pragma once

#include <vector>

#include "api/pass_driver/rule.h"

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

}  // namespace vexo::rules_matmul
