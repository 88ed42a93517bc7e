// Fake quantisation of one tensor by its quantisation-table entry: what the NPU makes of
// the tensor when it stores it in the entry's type, back in floating point.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/onnx_proto.h"
#include "common/quant_tab.h"
#include "common/tensor/tensor.h"

namespace vexo {

class IRGraph;

// Scale or zero point of an entry, shaped to broadcast against its tensor.
struct ShapedParam {
  std::vector<float> values;
  std::vector<int64_t> shape;
};

// Shapes the entry's scale and zero point for `tensor` (or for the entry's `shape` when no
// tensor is given) as the consumer `node` lays out its channels; the flag is false where
// the native kernel must not be used. `name` is the tensor's name among the node's inputs.
struct AdjustedScaleZp {
  ShapedParam scale;
  ShapedParam zp;
  bool use_nmath = true;
  // New values laid out for the tensor (a group or recurrent-bias expansion), not the given
  // ones reshaped: an expansion may hold as many values as it was given.
  bool expanded = false;
};
AdjustedScaleZp _adjust_scale_zp(ShapedParam scale, ShapedParam zp, const QPar& par,
                                 const std::optional<std::string>& name, const Tensor* tensor,
                                 const onnx::NodeProto* node, const IRGraph* ir);

// Whether `_adjust_scale_zp` lays out per-channel parameters for a constant that `op` reads.
bool lays_out_channels(const std::string& op);
// A constant quantised per channel that a node reads which lays out no channels (a Gather's
// table) could not be fake-quantised: refused, naming the node, before a build reports success.
void check_channel_readers(const IRGraph& ir, const QuantTab& tab);

// (w_int - zp) * scale with NumPy's promotion: the weight that integer codes stand for.
Tensor w_from_codes(const Tensor& w_int, const AdjustedScaleZp& sz);

// The tensor fake-quantised with `par`: integer entries (int4 ... int32) through their scale
// (times `a`) and zero point, float16, bfloat16 and tfloat32 entries by rounding, float32
// as a float32 copy. No entry gives the tensor itself, as does an integer entry without
// scale or zero point (after a warning). nullopt for an entry of any other type.
std::optional<Tensor> fake_tensor(const Tensor& tensor, const QPar* par, const onnx::NodeProto* node = nullptr,
                                  const IRGraph* ir = nullptr, double a = 1.0);

}  // namespace vexo
