// The matrix-multiplication rule tables, in the order the fusion pass tries them. The
// layout is that of every rule module; see the top of src/api/rules/reduce/tables.cpp.
#include "api/rules/matmul/matmul_rules.h"
#include "api/rules/table_entry.h"

namespace vexo::rules_matmul {

using rules::entry;
using rules::limited;
using rules::q_unequal;

// Returns one table built on the first call and shared by all later ones, so the reference stays
// valid and callers must not expect a fresh copy. Several keys share one function: both inner_perm
// entries run _p_merge_weight_inner_perm, so a change there affects Conv and exDotProduct chains
// alike.
const RuleTable& fuse_matmul() {
  // The op types in an entry fix what nodes[i] means in its rule: for {"Transpose", "MatMul",
  // "Transpose"} the rule reads nodes[1] as the MatMul and nodes[2] as the trailing Transpose, so
  // reordering or shortening a pattern breaks that indexing. The right operand's Transpose is not
  // listed; the rule looks it up from the MatMul's second input. The shorter {"MatMul",
  // "Transpose"} entry comes later and finds its input Transpose on either operand, also taking a
  // constant as the other one.
  static const RuleTable table = {
      {"fuse_mul_into_gemm", q_unequal({"Mul", "Gemm"}, _p_fuse_mul_into_gemm)},
      {"fuse_mul_into_matmul", q_unequal({"MatMul", "Mul"}, _p_fuse_mul_into_gemm)},
      {"fuse_transpose_into_gemm", entry({"Transpose", "Reshape", "Gemm"}, _p_fuse_transpose_into_gemm)},
      {"fuse_add_into_gemm", q_unequal({"Gemm", "Add"}, _p_fuse_add_into_gemm)},
      {"fuse_transpose_transpose_matmul_transpose", entry({"Transpose", "MatMul", "Transpose"}, _p_fuse_transpose_transpose_matmul_transpose)},
      {"fuse_matmul_softmax_matmul_to_sdpa", q_unequal({"MatMul"}, _p_fuse_matmul_add_mul_softmax_matmul_to_sdpa)},
      {"fuse_exdotproduct_add_mul_exsoftmax13_exdotproduct_to_sdpa", q_unequal({"exDotProduct"}, _p_fuse_exdotproduct_add_mul_exsoftmax13_exdotproduct_to_sdpa)},
      {"fuse_transpose_matmul_transpose", entry({"MatMul", "Transpose"}, _p_fuse_transpose_matmul_transpose)},
      {"fuse_exdotproduct_transpose", entry({"exDotProduct"}, _p_fuse_exdotproduct_transpose2)},
      {"fuse_mul_into_sdpa", entry({"Mul"}, _p_fuse_mul_into_sdpa)},
      {"fuse_exdotproduct_mul", q_unequal({"exDotProduct", "Mul"}, _p_fuse_exdotproduct_mul)},
      {"fuse_exdotproduct_add", q_unequal({"exDotProduct", "Add"}, _p_fuse_exdotproduct_mul)},
      {"fuse_exdotproduct_const_scale_mul", entry({"exDotProduct"}, _p_fuse_exdotproduct_const_mul)},
      {"fuse_mul_exdotproduct", q_unequal({"Mul", "exDotProduct"}, _p_fuse_mul_exdotproduct)},
      {"cross_matmul_fuse_const_mul_into_conv", entry({"MatMul"}, _p_cross_matmul_fuse_const_mul_into_prev_conv)},
      {"replace_gemm_reshape_gather_to_gemm_reshape", q_unequal({"Gemm", "Reshape", "Gather"}, _p_replace_gemm_reshape_gather_to_gemm_reshape)},
      {"merge_conv_channel_inner_perm", entry({"Conv", "Reshape", "Transpose"}, _p_merge_weight_inner_perm)},
      {"merge_exdotproduct_inner_perm", entry({"exDotProduct", "Reshape", "Transpose"}, _p_merge_weight_inner_perm)},
  };
  return table;
}

// Rewrites into other operators, most of them starting from a single node. Entries for the same op
// type compete, so their order matters: a MatMul is offered to the exDotProduct conversion before
// the reshape one, and an Einsum to the one-input, two-input and N-input rules in turn.
const RuleTable& cvt_matmul() {
  static const RuleTable table = {
      {"convert_gemm_by_exdotproduct", entry({"Gemm"}, _p_convert_gemm_by_exdotproduct)},
      {"convert_matmul_to_exdotproduct", entry({"MatMul"}, _p_convert_matmul_to_exdotproduct)},
      {"convert_matmul_to_matmul_reshape", limited({"MatMul"}, _p_convert_matmul_to_matmul_reshape)},
      {"convert_reducemean_to_einsum", entry({"ReduceMean"}, _p_convert_accumulate_op_to_einsum)},
      {"convert_cumsum_to_einsum", entry({"CumSum"}, _p_convert_accumulate_op_to_einsum)},
      {"convert_exdotproduct_to_mul", entry({"exDotProduct"}, _p_convert_exdotproduct_to_mul)},
      {"convert_1in_einsum", entry({"Einsum"}, _p_convert_1in_einsum)},
      {"convert_2in_einsum_to_exdotproduct", entry({"Einsum"}, _p_convert_einsum_to_exdotproduct)},
      {"convert_Nin_einsum", entry({"Einsum"}, _p_convert_Nin_einsum)},
      {"gatherelements_to_conv", entry({"GatherElements"}, _p_gatherelements_to_einsum)},
      {"exdotproduct_bcast_batch2width", entry({"exDotProduct"}, _p_exdotproduct_bcast_batch2width)},
  };
  return table;
}

// ReduceSum uses the same function as ReduceMean and CumSum in cvt_matmul(), so an edit to it must
// hold for all three op types.
const RuleTable& hw_matmul() {
  static const RuleTable table = {
      {"convert_reducesum_to_einsum", entry({"ReduceSum"}, _p_convert_accumulate_op_to_einsum)},
      {"convert_exdotproduct_to_conv", entry({"exDotProduct"}, _p_convert_exdotproduct_to_conv)},
      {"p_tiling_exdotproduct_channel", entry({"exDotProduct"}, _p_tiling_exdotproduct_channel)},
  };
  return table;
}

}  // namespace vexo::rules_matmul
