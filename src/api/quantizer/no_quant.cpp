/*
 * Decides which node inputs get no quantisation record, by tensor facts first and a fixed operator
 * table second. skip_no_quant asks the graph for the input's type and shape; only a float32 tensor
 * with at least one dimension, none of them known to be zero, goes on to listed_no_quant, which
 * looks up its position in the table. The answer follows the type and shape the graph holds at the
 * time of the call.
 */
#include "api/quantizer/no_quant.h"

#include <algorithm>

namespace vexo {

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// Rows are matched by exact operator name, without the node's domain.
const ordered_map<std::string, std::vector<int64_t>>& tab_input_no_quant() {
  static const ordered_map<std::string, std::vector<int64_t>> tab = {
      {"AffineGrid", {1}},
      {"And", {}},
      {"BatchNormalization", {1, 2, 3, 4}},
      {"BitShift", {}},
      {"BitwiseAnd", {}},
      {"BitwiseNot", {}},
      {"BitwiseOr", {}},
      {"BitwiseXor", {}},
      {"BlackmanWindow", {}},
      {"CenterCropPad", {1}},
      {"Clip", {1, 2}},
      {"Col2Im", {1, 2}},
      {"Compress", {1}},
      {"ConstantOfShape", {}},
      {"ConvInteger", {}},
      {"CumSum", {1}},
      {"DFT", {1, 2}},
      {"Dropout", {1, 2}},
      {"DequantizeLinear", {}},
      {"Expand", {1}},
      {"Gather", {1}},
      {"GatherElements", {1}},
      {"GatherND", {1}},
      {"GRU", {4}},
      {"GridSample", {1}},
      {"HammingWindow", {}},
      {"HannWindow", {}},
      {"InstanceNormalization", {1, 2}},
      {"If", {}},
      {"ImageDecoder", {}},
      {"LSTM", {4, 7}},
      {"Loop", {}},
      {"MaxRoiPool", {1}},
      {"MaxUnpool", {1, 2}},
      {"MatMulInteger", {}},
      {"MelWeightMatrix", {}},
      {"NegativeLogLikelihoodLoss", {1}},
      {"NonMaxSuppression", {2, 3, 4}},
      {"OneHot", {}},
      {"Pad", {1, 2, 3}},
      {"Pow", {1}},
      {"PRelu", {1}},
      {"QLinearConv", {}},
      {"QLinearMatMul", {}},
      {"QuantizeLinear", {1, 2}},
      {"Range", {}},
      {"RNN", {4}},
      {"Reshape", {1}},
      {"Resize", {1, 2, 3}},
      {"ReduceL1", {1}},
      {"ReduceL2", {1}},
      {"ReduceLogSum", {1}},
      {"ReduceLogSumExp", {1}},
      {"ReduceMax", {1}},
      {"ReduceMean", {1}},
      {"ReduceMin", {1}},
      {"ReduceProd", {1}},
      {"ReduceSum", {1}},
      {"ReduceSumSquare", {1}},
      {"RegexFullMatch", {}},
      {"ReverseSequence", {1}},
      {"RoiAlign", {1, 2}},
      {"STFT", {}},
      {"Scan", {}},
      {"Scatter", {1}},
      {"ScatterElements", {1}},
      {"ScatterND", {1}},
      {"SequenceAt", {}},
      {"SequenceErase", {}},
      {"SequenceInsert", {0, 2}},
      {"SequenceLength", {}},
      {"SequenceMap", {}},
      {"Split", {1}},
      {"SplitToSequence", {1}},
      {"Squeeze", {1}},
      {"SoftmaxCrossEntropyLoss", {1}},
      {"Slice", {1, 2, 3, 4}},
      {"StringNormalizer", {}},
      {"StringSplit", {}},
      {"Tile", {1, 2}},
      {"Trilu", {1}},
      {"TopK", {1}},
      {"Upsample", {1}},
      {"Unsqueeze", {1}},
      {"Where", {0}},
      {"Xor", {}},
      {"Bernoulli", {}},
      {"CastLike", {1}},
      {"exProposal", {2}},
      // Column 0 of the region table is a batch index: a code step can move it to another batch.
      {"exRoiAlign", {1}},
      {"exGRU", {4}},
      {"exLSTM", {4, 7}},
  };
  return tab;
}

// Clip has {1, 2}: position 0 gives false, 1 and 2 give true. An operator without a row gives
// false for every position.
bool listed_no_quant(const std::string& op_type, size_t i) {
  const auto& tab = tab_input_no_quant();
  auto it = tab.find(op_type);
  if (it == tab.end()) return false;
  // The empty test is needed beside the search: std::find over an empty list finds nothing, which
  // would read as not listed.
  return it->second.empty() ||
         std::find(it->second.begin(), it->second.end(), static_cast<int64_t>(i)) != it->second.end();
}

// `i` must be below node.input_size(); it is not checked here.
bool skip_no_quant(const IRGraph& ir, const onnx::NodeProto& node, size_t i) {
  const std::string& inp = node.input(static_cast<int>(i));
  // An int64 index or axis is skipped here even when its operator has no row.
  if (ir.get_dtype(inp) != DType::FLOAT) return true;
  std::optional<Shape> shape = ir.get_shape(inp);
  // A float32 tensor the graph holds no shape for is treated as a scalar: nothing tells that
  // it has data to quantise.
  if (!shape || shape->empty()) return true;
  // A tensor without elements, of any rank, has nothing to quantise and no range to take.
  for (const auto& dim : *shape)
    if (auto d = std::get_if<int64_t>(&dim); d && *d == 0) return true;
  // A symbolic dimension does not count as zero: [N, 3] arrives here, [N, 0] does not. A float32
  // Conv weight of shape [8, 3, 3, 3] gives false, as Conv has no row.
  return listed_no_quant(node.op_type(), i);
}

}  // namespace vexo
