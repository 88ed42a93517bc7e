// The convolution rule tables, in the order the fusion pass tries them. The layout is that
// of every rule module; see the top of src/api/rules/reduce/tables.cpp.
#include "api/rules/conv/conv_rules.h"
#include "api/rules/table_entry.h"

namespace vexo::rules_conv {

using rules::entry;
using rules::q_unequal;

// The op types in an entry fix the positions a rule reads: _p_replace_transpose_by_deconv takes
// nodes[0], nodes[1] and nodes[2] as Reshape, Transpose, Reshape without checking type or count,
// so an entry's list and its function must change together. The list says nothing of attributes;
// that rule itself returns an empty RuleResult for a perm other than 0,1,4,2,5,3. One function may
// serve several entries: _p_fuse_bn_into_conv finds the BatchNormalization at nodes[0] under the
// two "pre_bn" names and at nodes[1] under the other two, and _p_fuse_pad_into_conv gets a Conv or
// an AveragePool at nodes[1].
const RuleTable& fuse_conv() {
  // Built once, on the first call, and kept until the program ends, so the reference handed out
  // stays valid; a plain local here would leave callers with a dangling one.
  static const RuleTable table = {
      {"fuse_bn_into_conv", q_unequal({"Conv", "BatchNormalization"}, _p_fuse_bn_into_conv)},
      {"fuse_pre_bn_into_conv", q_unequal({"BatchNormalization", "Conv"}, _p_fuse_bn_into_conv)},
      {"fuse_bn_into_deconv", q_unequal({"ConvTranspose", "BatchNormalization"}, _p_fuse_bn_into_conv)},
      {"fuse_pre_bn_into_deconv", q_unequal({"BatchNormalization", "ConvTranspose"}, _p_fuse_bn_into_conv)},
      {"fuse_add_into_conv", q_unequal({"Conv", "Add"}, _p_fuse_add_into_conv)},
      {"fuse_branch_add_into_conv", entry({"Add"}, _p_fuse_branch_add_into_conv)},
      {"fuse_mul_into_conv", q_unequal({"Conv", "Mul"}, _p_fuse_mul_into_conv)},
      {"fuse_mul_into_conv2", q_unequal({"Mul", "Conv"}, _p_fuse_mul_into_conv)},
      {"fuse_pad_into_maxpool", entry({"Pad", "MaxPool"}, _p_fuse_pad_into_maxpool)},
      {"fuse_align_conv_backward", entry({"Conv"}, _p_fuse_align_conv_backward)},
      {"fuse_align_conv_forward", entry({"Conv"}, _p_fuse_align_conv_forward)},
      {"fuse_two_1x1_conv", entry({"Conv", "Conv"}, _p_fuse_two_1x1_conv)},
      {"fuse_reshape_into_conv", entry({"Reshape", "Conv"}, _p_fuse_reshape_into_conv)},
      {"fuse_pad_into_conv", entry({"Pad", "Conv"}, _p_fuse_pad_into_conv)},
      {"fuse_pad_into_avgpool", entry({"Pad", "AveragePool"}, _p_fuse_pad_into_conv)},
      {"fuse_slice_into_conv", entry({"Conv", "Slice"}, _p_fuse_slice_into_conv)},
      {"fuse_reshape_conv_reshape", entry({"Reshape", "Conv", "Reshape"}, _p_fuse_reshape_conv_reshape)},
      {"fuse_pad_gather_rs_conv_to_conv:", entry({"Pad", "Gather", "Reshape", "Conv"}, _p_fuse_pad_gather_rs_conv_to_conv)},
      {"replace_transpose_by_deconv", entry({"Reshape", "Transpose", "Reshape"}, _p_replace_transpose_by_deconv)},
  };
  return table;
}

// Several entries start from the same single op, so their relative order decides which rewrite
// gets the first chance at a node: an AveragePool is offered to the global form before the Conv
// form, and a MaxPool to the global form before the Conv and Tile forms. Moving a row can change
// the resulting graph even though no rule changed.
const RuleTable& cvt_conv() {
  static const RuleTable table = {
      {"convert_reverse_by_conv", entry({"ReverseSequence"}, _p_convert_reverse_by_conv)},
      {"convert_global_avgpool_to_conv", q_unequal({"GlobalAveragePool"}, _p_convert_global_avgpool_to_conv2)},
      {"convert_avgpool_to_global", entry({"AveragePool"}, _p_convert_avgpool_to_global)},
      {"convert_avgpool_to_conv", entry({"AveragePool"}, _p_convert_avgpool_to_conv)},
      {"convert_deconv_to_exupfilterpad_conv", entry({"ConvTranspose"}, _p_deconv_to_exupfilterpad_conv)},
      {"convert_3d_avgpool_to_3d_conv", entry({"AveragePool"}, _p_convert_3d_avgpool_to_3d_conv)},
      {"convert_3dconvtranspose_to_2dconvtranspose",
       entry({"ConvTranspose"}, _p_convert_3dconvtranspose_to_2dconvtranspose)},
      {"convert_3d_global_avgpool_to_2d_global_avgpool",
       entry({"GlobalAveragePool"}, _p_convert_3d_global_avgpool_to_2d_global_avgpool)},
      {"convert_depth2space_to_deconv2d", entry({"DepthToSpace"}, _p_convert_depth2space_to_deconv2d)},
      {"convert_pad_to_conv", entry({"Pad"}, _p_convert_pad_to_conv)},
      {"convert_maxpool_to_global_maxpool", entry({"MaxPool"}, _p_convert_maxpool_to_global_maxpool)},
      {"convert_maxpool_to_maxpool_conv", entry({"MaxPool"}, _p_convert_maxpool_to_maxpool_conv)},
      {"convert_maxpool_to_maxpool_tile", entry({"MaxPool"}, _p_convert_maxpool_to_maxpool_tile)},
      {"convert_large_stride_conv_to_two_conv", entry({"Conv"}, _p_convert_large_stride_conv_to_two_conv)},
  };
  return table;
}

// A lone Conv has three entries here, padding first, then depthwise tiling, then input-channel
// tiling. The last shares _p_tiling_conv_channelin with ConvTranspose, so an edit to that function
// has to hold for both op types.
const RuleTable& hw_conv() {
  static const RuleTable table = {
      {"convert_conv_to_pad_conv", entry({"Conv"}, _p_convert_conv_to_pad_conv)},
      {"tiling_maxpool", entry({"MaxPool"}, _p_tiling_maxpool)},
      {"tiling_global_maxpool", entry({"GlobalMaxPool"}, _p_tiling_global_maxpool)},
      {"tiling_depthwise_conv", entry({"Conv"}, _p_tiling_depthwise_conv)},
      {"tiling_group_conv_act", entry({"Conv", "exSelfGate", "Conv"}, _p_tiling_group_conv_act)},
      {"tiling_conv_channelin", q_unequal({"Conv"}, _p_tiling_conv_channelin)},
      {"tiling_deconv_channelin", q_unequal({"ConvTranspose"}, _p_tiling_conv_channelin)},
  };
  return table;
}

}  // namespace vexo::rules_conv
