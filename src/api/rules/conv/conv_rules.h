// The convolution rule module: rules that fold neighbouring nodes into a convolution or
// pooling, and its three tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/pass_driver/rule.h"

namespace vexo::rules_conv {

using onnx::NodeProto;
using Nodes = std::vector<NodeProto*>;

// The tables, built once on first use, in the fusion pass's order.
const RuleTable& fuse_conv();
const RuleTable& cvt_conv();
const RuleTable& hw_conv();

// bn_folds.cpp
RuleResult _p_fuse_bn_into_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// const_folds.cpp
RuleResult _p_fuse_add_into_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_mul_into_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// branch_folds.cpp
RuleResult _p_fuse_branch_add_into_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// pad_slice_folds.cpp
RuleResult _p_fuse_pad_into_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_pad_into_maxpool(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_slice_into_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// align_folds.cpp
RuleResult _p_fuse_align_conv_forward(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_align_conv_backward(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// reshape_conv_folds.cpp
RuleResult _p_fuse_reshape_into_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// op_convs.cpp
RuleResult _p_convert_reverse_by_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_depth2space_to_deconv2d(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_pad_to_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// window_convs.cpp
RuleResult _p_fuse_pad_gather_rs_conv_to_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_fuse_reshape_conv_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// shuffle_convs.cpp. No table lists the channel shuffle; it is called directly.
RuleResult _p_replace_transpose_by_deconv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_channel_shuffle_by_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// resize_deconv.cpp. No table lists the Resize conversion; it is called directly.
RuleResult _p_convert_resize_to_deconv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// A rows x cols up-sampling kernel, row-major, float64.
struct Filter2d {
  int64_t rows = 0, cols = 0;
  std::vector<double> v;
};
Filter2d _get_bilinear_filter(const std::vector<int64_t>& filter_shape, int64_t upscale_factor,
                              const std::string& mode);
Filter2d _get_nearest_filter(const std::vector<int64_t>& filter_shape, int64_t upscale_factor,
                             const std::string& mode);

// parallel_convs.cpp. No table lists the merge; it is called directly.
RuleResult _p_fuse_parallel_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// conv_pairs.cpp
RuleResult _p_fuse_two_1x1_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

}  // namespace vexo::rules_conv
