// The convolution rule module: rules that fold neighbouring nodes into a convolution or
// pooling, and its three tables.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "api/pass_driver/rule.h"

namespace vexo::rules_conv {

using onnx::NodeProto;
using Nodes = std::vector<NodeProto*>;

// The tables, built once on first use, in the fusion pass's order.
const RuleTable& fuse_conv();
const RuleTable& cvt_conv();
const RuleTable& hw_conv();

// conv_consts.cpp: the element types a rewrite into a convolution may bring.
// Whether `name` holds float16 or float32 elements, the only types Conv, ConvTranspose and
// the global poolings compute (onnxruntime has no float64 kernel for them).
bool float_data(const IRGraph& ir, const std::string& name);
// A weight or bias a rewrite builds for a convolution reading `data`, in the element type
// the graph records for it: a Conv takes one type for its data, weight and bias.
Tensor weight_like(const IRGraph& ir, const std::string& data, Tensor::Shape shape, const std::vector<double>& values);
// Whether `node` reads its input `idx` at no other of its slots. A constant given new values
// in place (rewrite_const_input leaves it to a node that is its only reader) would change
// for the other slot too: a weight that is also the Conv's data.
bool read_at_one_slot(const NodeProto& node, int idx);
// Whether a MaxPool's Indices output is read or is a model output: the rewrites of a
// MaxPool compute its maxima only, and a fold into it changes what the indices count.
bool indices_read(IRGraph& ir, const NodeProto& pool);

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

// tiling_convs.cpp: convolutions cut to the NPU's filter buffer and kernel limits.
// Whether a filter of CI x KH x KW elements of `dtype_bytes` bytes is too large for the
// target's filter buffer, and the input-channel pieces that each fit (none when not even one
// channel granule fits, or when it is not too large). Also the large-dilation rewrite's test.
std::pair<bool, std::vector<int64_t>> _judge_filter_limit(int64_t CI, int64_t KH, int64_t KW, int64_t dtype_bytes,
                                                          const std::string& npu_target,
                                                          const std::string& sperate_type = "auto");
RuleResult _p_tiling_conv_channelin(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_tiling_depthwise_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_tiling_group_conv_act(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// maxpool_convs.cpp
RuleResult _p_tiling_maxpool(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// Splits `maxpool` (taken out of `add_nodes` when it is there) into two stride-1 stages
// appended to `add_nodes`, and those again while their kernel is 5 or more.
void _tiling_maxpool_helper(IRGraph& ir, const NodeProto* maxpool, int64_t deep,
                            std::vector<std::unique_ptr<NodeProto>>& add_nodes);
RuleResult _p_convert_maxpool_to_maxpool_tile(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_maxpool_to_global_maxpool(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_maxpool_to_maxpool_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// deconv_pad.cpp
RuleResult _p_deconv_to_exupfilterpad_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// pool_plans.cpp: stage plans of one axis of a global pooling, for the pooling rules.
// (first, second, third kernel, pad at the end of the axis); all 0 above 343.
std::array<int64_t, 4> _global_avgpool_to_conv_tile(int64_t x);
// (kernels, pads) of as many stages as needed; empty above MAX_FM_SIZE; vexo::Error for a
// stage pad above MAX_PAD_SIZE or a kernel limit below 2.
std::pair<std::vector<int64_t>, std::vector<int64_t>> _global_maxpooling_to_tile(int64_t x, int64_t MAX_FM_SIZE,
                                                                                 int64_t MAX_KERNEL_SIZE,
                                                                                 int64_t MAX_PAD_SIZE);

// global_pool_convs.cpp: global poolings as cascades of small depthwise Convs or MaxPools.
// (kernels, total pads) of the stages that reduce an axis of extent `i` with windows of at
// most `kernel_size` (vexo::Error below 2, which would never shrink it).
std::pair<std::vector<int64_t>, std::vector<int64_t>> _tile_global_pool_to_conv(int64_t i, int64_t kernel_size);
// The most real (unpadded) elements one window of a stage holds along one axis.
int64_t _cal_scale_up(int64_t kernel_size, int64_t total_pad, int64_t stride, int64_t input_size);
RuleResult _p_convert_global_avgpool_to_conv2(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// No table lists the stacked-root form; it is called directly.
RuleResult _p_convert_global_avgpool_to_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_tiling_global_maxpool(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// avgpool_convs.cpp
RuleResult _p_convert_avgpool_to_global(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_avgpool_to_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
// The 2-D and 3-D pool-to-depthwise rules' shared result, named the pool's name + `suffix`.
RuleResult avgpool_as_depthwise_conv(IRGraph& ir, NodeProto* avgpool, int64_t channels,
                                     const std::vector<int64_t>& kernel_shape, const std::vector<int64_t>& pads,
                                     const std::vector<int64_t>& strides, const std::string& suffix);

// conv_geometry.cpp: pads and strides brought within the NPU's convolution limits.
RuleResult _p_convert_conv_to_pad_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_large_stride_conv_to_two_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// volume_convs.cpp: 5-D poolings and transposed convolutions in 4-D or depthwise forms.
RuleResult _p_convert_3d_global_avgpool_to_2d_global_avgpool(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_3d_avgpool_to_3d_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_3dconvtranspose_to_2dconvtranspose(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// kernel_convs.cpp: 3-D and long kernels as 2-D kernels of at most 16 taps.
RuleResult _p_convert_3dconv_to_2dconv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_seperate_large_kernel_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// tf_dilation_convs.cpp
RuleResult _p_replace_tf_dilation_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_replace_tf_dilation_conv_with_t(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// batch_convs.cpp
RuleResult _p_opt_tp_batch_conv_tp(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// stride_dilation_convs.cpp
RuleResult _p_minimize_conv_stride(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);
RuleResult _p_convert_large_dilation_conv_to_normal_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// dynamic_weight_convs.cpp
RuleResult _p_convert_dynamic_weight_conv_to_static_weight(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// channel_slice_convs.cpp
RuleResult _p_convert_unaligned_channel_slice_2_conv(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

// group_convs.cpp
RuleResult _p_convert_group_conv2d_to_conv2d(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab);

}  // namespace vexo::rules_conv
