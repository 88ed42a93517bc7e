// The element-wise rule tables, in the order the fusion pass tries them. The layout is that
// of every rule module; see the top of src/api/rules/reduce/tables.cpp.
#include "api/rules/pointwise/pointwise_rules.h"
#include "api/rules/table_entry.h"

namespace vexo::rules_pointwise {

using rules::entry;
using rules::q_unequal;

// The caller gets a reference to a function-local static, so it stays valid after the return and
// repeated calls see the same table.
const RuleTable& fuse_pointwise() {
  // _p_fuse_two_pointwise takes the operation from its first node alone, so both names in its
  // pattern must match: {"Add", "Mul"} would fold the constants by addition.
  static const RuleTable table = {
      {"fuse_two_add", q_unequal({"Add", "Add"}, _p_fuse_two_pointwise)},
      {"fuse_two_mul", q_unequal({"Mul", "Mul"}, _p_fuse_two_pointwise)},
      {"fuse_add_into_bn", q_unequal({"BatchNormalization", "Add"}, _p_fuse_add_into_bn)},
      {"fuse_mul_into_bn", q_unequal({"BatchNormalization", "Mul"}, _p_fuse_add_into_bn)},
      {"shrink_mul_const", entry({"Mul"}, _p_shrink_pointwise_op_const)},
      {"shrink_add_const", entry({"Add"}, _p_shrink_pointwise_op_const)},
  };
  return table;
}

const RuleTable& cvt_pointwise() {
  // The Sub entries split the cases by their own checks. A constant second operand suits only the
  // Add form. With float inputs, [1, 1, 8, 8] against [1, 16, 8, 8] takes the Conv, while [1, 16,
  // 1, 1] against [1, 16, 8, 8] has equal channels and takes the Expand.
  static const RuleTable table = {
      {"convert_reciprocal_to_div", entry({"Reciprocal"}, _p_convert_reciprocal_to_div)},
      {"convert_div_to_mul", entry({"Div"}, _p_convert_div_to_mul)},
      {"convert_neg_to_mul", entry({"Neg"}, _p_convert_neg_to_mul)},
      {"convert_sub_to_add", entry({"Sub"}, _p_convert_sub_to_add)},
      {"convert_sum_to_add", entry({"Sum"}, _p_convert_sum_to_add)},
      {"convert_sub_to_conv_sub", entry({"Sub"}, _p_convert_sub_to_conv_sub)},
      {"convert_div_to_expand_div", entry({"Div"}, _p_convert_mul_to_expand_mul)},
      {"convert_sub_to_expand_sub", entry({"Sub"}, _p_convert_mul_to_expand_mul)},
      {"replace_mul_add_by_bn", q_unequal({"Mul", "Add"}, _p_replace_mul_add_by_bn)},
  };
  return table;
}

}  // namespace vexo::rules_pointwise
