// Finishing the quantisation table for the NPU (dtype rules, scales, zero points, biases,
// quantisation-mode fields, the report of user ranges), the hybrid configuration that
// switches layers between precisions, and the operands a QAT node's range spreads over.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/onnx_proto.h"
#include "common/ordered_map.h"
#include "common/quant_tab.h"

namespace vexo {

class IRGraph;

// What the input folding reads of one graph input's metadata (`inputs_meta['attrs'][name]`);
// mean and std are looked up only for an input that is folded.
struct InputMeta {
  std::vector<int64_t> shape;
  std::function<std::vector<double>()> mean;
  std::function<std::vector<double>()> std;
};
using InputMetaFn = std::function<InputMeta(const std::string&)>;

// The five finishing steps, in place; returns the table it was given.
QuantTab& compute_param(IRGraph& ir, QuantTab& quant_tab, const InputMetaFn& input_meta);
int _adjust_npu_dtype(const IRGraph& ir, QuantTab& quant_tab, bool only_adjust_feature = false);
void _add_qmode(IRGraph& ir, QuantTab& quant_tab, const InputMetaFn& input_meta);
void _custom_tips(const QuantTab& quant_tab);

// Whether the compiler merges `node2` into its producer `node` on the graph's target.
std::string conv_op_type(const IRGraph& ir, const onnx::NodeProto& node);
bool can_fuse(const IRGraph& ir, const onnx::NodeProto& node, const onnx::NodeProto& node2, bool relu = false,
              const QuantTab* quant_tab = nullptr);

// The integer dtype names the NPU rules test.
bool is_int_dtype(const std::string& dtype);
// The table's entry for `name`; KeyError naming it when there is none.
QPar& tab_at(QuantTab& tab, const std::string& name);

}  // namespace vexo
