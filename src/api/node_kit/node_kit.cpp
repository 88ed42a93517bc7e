// Names, operator lists, chains by operator type and the connected-node search.
#include "api/node_kit/node_kit.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_names.h"
#include "api/range_align/range_align_lists.h"
#include "api/vexo_utils/pointwise_const.h"

namespace vexo {

using onnx::NodeProto;

namespace {

// Comparison is exact and case-sensitive, so an operator type must be spelled as the model spells
// it.
bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Callers must use the returned string and not rebuild `name + post`: with "conv" and "_axes" the
// result is "conv_axes" while that is free, but "conv_axes+" once it is taken.
std::string node_name_join(const IRGraph& ir, const std::string& name, const std::string& post) {
  // The result names new tensors as often as new nodes, so a tensor name counts as taken:
  // a new tensor under an existing name would silently join two values.
  return free_name(ir, name + post, NameSuffix::kPlus);
}

// The list as a whole is not sorted, since "AffineGrid" follows "Xor" where the second group
// starts, so a binary search over it would miss names. The opset is ignored: a graph of an old
// opset gets the newer operators listed too.
std::vector<std::string> onnx_op_list(int64_t /*opset*/) {
  // Two groups, each in code-point order: the older operators, then those added later.
  return {
      "Abs", "Acos", "Acosh", "Add", "And", "ArgMax", "ArgMin", "Asin", "Asinh", "Atan", "Atanh", "AveragePool",
      "BatchNormalization", "BitShift", "BitwiseAnd", "BitwiseNot", "BitwiseOr", "BitwiseXor", "Cast", "Ceil",
      "Col2Im", "Compress", "Concat", "ConcatFromSequence", "Constant", "ConstantOfShape", "Conv", "ConvInteger",
      "ConvTranspose", "Cos", "Cosh", "CumSum", "DFT", "DeformConv", "DepthToSpace", "DequantizeLinear", "Det", "Div",
      "Dropout", "Einsum", "Equal", "Erf", "Exp", "Expand", "EyeLike", "Flatten", "Floor", "GRU", "Gather",
      "GatherElements", "GatherND", "Gemm", "GlobalAveragePool", "GlobalLpPool", "GlobalMaxPool", "Greater",
      "GridSample", "Hardmax", "Identity", "If", "ImageDecoder", "InstanceNormalization", "IsInf", "IsNaN", "LRN",
      "LSTM", "Less", "Log", "Loop", "LpNormalization", "LpPool", "MatMul", "MatMulInteger", "Max", "MaxPool",
      "MaxRoiPool", "MaxUnpool", "Mean", "MelWeightMatrix", "Min", "Mod", "Mul", "Multinomial", "Neg",
      "NonMaxSuppression", "NonZero", "Not", "OneHot", "Optional", "OptionalGetElement", "OptionalHasElement", "Or",
      "Pad", "Pow", "QLinearConv", "QLinearMatMul", "QuantizeLinear", "RNN", "RandomNormal", "RandomNormalLike",
      "RandomUniform", "RandomUniformLike", "Reciprocal", "ReduceMax", "ReduceMean", "ReduceMin", "ReduceProd",
      "ReduceSum", "RegexFullMatch", "Reshape", "Resize", "ReverseSequence", "RoiAlign", "Round", "STFT", "Scan",
      "Scatter", "ScatterElements", "ScatterND", "SequenceAt", "SequenceConstruct", "SequenceEmpty", "SequenceErase",
      "SequenceInsert", "SequenceLength", "Shape", "Sigmoid", "Sign", "Sin", "Sinh", "Size", "Slice", "SpaceToDepth",
      "Split", "SplitToSequence", "Sqrt", "Squeeze", "StringConcat", "StringNormalizer", "StringSplit", "Sub", "Sum",
      "Tan", "Tanh", "TfIdfVectorizer", "Tile", "TopK", "Transpose", "Trilu", "Unique", "Unsqueeze", "Where", "Xor",
      "AffineGrid", "Bernoulli", "BlackmanWindow", "CastLike", "Celu", "CenterCropPad", "Clip",
      "DynamicQuantizeLinear", "Elu", "Gelu", "GreaterOrEqual", "GroupNormalization", "HammingWindow", "HannWindow",
      "HardSigmoid", "HardSwish", "LayerNormalization", "LeakyRelu", "LessOrEqual", "LogSoftmax",
      "MeanVarianceNormalization", "Mish", "NegativeLogLikelihoodLoss", "PRelu", "Range", "ReduceL1", "ReduceL2",
      "ReduceLogSum", "ReduceLogSumExp", "ReduceSumSquare", "Relu", "Selu", "SequenceMap", "Shrink", "Softmax",
      "SoftmaxCrossEntropyLoss", "Softplus", "Softsign", "ThresholdedRelu",
  };
}

std::vector<std::string> vexoc_no_lower_ops_list() { return {"If", "Loop", "Optional", "Scan", "SequenceMap"}; }

// ---------------------------------------------------------------------------------------
// Chains by operator type

bool OpPattern::matches(const std::string& op_type) const {
  // A single-type entry compares its first name alone, and one without names matches nothing.
  if (!is_list) return !names.empty() && names.front() == op_type;
  return contains(names, op_type);
}

bool match_sub_graph(std::span<const NodeProto* const> nodes, const OpPatterns& pattern) {
  // This check keeps `nodes[i]` below in bounds. An empty pattern passes it and matches any node
  // list, even an empty one.
  if (nodes.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if (!pattern[i].matches(nodes[i]->op_type())) return false;
  return true;
}

// The result has fewer than `n` nodes when the graph runs out of consumers, and none when `n` is 0
// or less. For a positive `n`, `node` must not be null, as it is dereferenced.
std::vector<NodeProto*> get_continuous_nodes(const IRGraph& ir, NodeProto* node, int64_t n) {
  std::vector<NodeProto*> result;
  std::deque<NodeProto*> queue{node};
  std::unordered_set<const NodeProto*> seen{node};  // in the result or in the queue
  while (n > 0 && !queue.empty()) {
    NodeProto* current = queue.front();
    queue.pop_front();
    result.push_back(current);
    --n;
    // Nodes are marked when queued, not when taken out. If A feeds B and C and both feed D, D is
    // queued once and the order is A, B, C, D, with B and C in the order `next_nodes` gives them.
    for (NodeProto* next : ir.next_nodes(*current))
      if (seen.insert(next).second) queue.push_back(next);
  }
  return result;
}

std::optional<std::vector<NodeProto*>> get_subgraph_nodes(const IRGraph& ir, std::span<NodeProto* const> nodes,
                                                         const OpPatterns& op_types) {
  // A chain starts at one operator type: a first entry that is a list names no start.
  if (op_types.empty() || op_types.front().is_list || op_types.front().names.empty()) return std::nullopt;
  const std::string& start = op_types.front().names.front();
  for (NodeProto* node : nodes) {
    if (node->op_type() != start) continue;
    // Pattern positions follow breadth-first order, not one path: for A feeding both B and C, the
    // pattern A, B, C matches although C does not read B. Near the graph's end the candidate may
    // be shorter than the pattern, which match_sub_graph rejects.
    std::vector<NodeProto*> candidate = get_continuous_nodes(ir, node, static_cast<int64_t>(op_types.size()));
    std::vector<const NodeProto*> view(candidate.begin(), candidate.end());
    // A failed match moves on to the next start node; other orders of the same consumers are not
    // tried.
    if (match_sub_graph(view, op_types)) return candidate;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Connected-node search

std::pair<NodeProto*, std::vector<std::string>> get_connected_node(
    IRGraph& ir, const NodeProto& node, const std::vector<std::string>& op_types,
    const std::optional<std::string>& skip_mode, const std::vector<std::string>& exclude_ops,
    const std::vector<std::string>& skip_ops, bool allow_output) {
  // An absent `skip_mode` compares unequal to both mode names and so ends in the last branch,
  // which takes `skip_ops`.
  const bool swap_mode = skip_mode == "swap";
  std::vector<std::string> skip;
  if (skip_mode == "no_change") {
    skip = no_change_node();
    // Pooling by average, the clamping activations and the type marks keep the range too.
    for (const char* op : {"AveragePool", "GlobalAveragePool", "Relu", "Clip", "exDataConvert", "Cast"})
      skip.emplace_back(op);
  } else if (swap_mode) {
    // `exclude_ops` has an effect in this mode alone; "no_change" ignores both it and `skip_ops`.
    for (const std::string& op : swap_ops())
      if (!contains(exclude_ops, op)) skip.push_back(op);
  } else {
    skip = skip_ops;
  }

  // The walk begins at the consumer of `node`: the type of `node` itself is never tested and its
  // name is not recorded.
  const NodeProto* current = &node;
  std::vector<std::string> names;
  // A walk longer than the graph has nodes is going round a cycle.
  for (int steps = 0; steps <= ir.model.graph().node_size(); ++steps) {
    if (current->output_size() == 0) break;
    const std::vector<NodeProto*>& consumers = ir.next_nodes(current->output(0));
    // No consumer means the end of the path, and several mean a branch, where no single receiver
    // exists.
    if (consumers.size() != 1) break;
    NodeProto* next = consumers.front();
    current = next;
    // This test comes before the type test, so with `allow_output` false even a node of a wanted
    // type is refused when any of its outputs, not just the first, is a graph output.
    if (!allow_output && std::any_of(next->output().begin(), next->output().end(),
                                     [&](const std::string& o) { return ir.is_graph_output(o); }))
      break;
    names.push_back(next->name());
    // The wanted types are tested before the skip set, so a type in both ends the search as a hit.
    // The names returned include the found node, as the last entry.
    if (contains(op_types, next->op_type())) return {next, std::move(names)};
    const std::string& op = next->op_type();
    // The swap rules move a shape change across these only when one operand is a constant.
    if (swap_mode && (op == "Add" || op == "Mul" || op == "PRelu") && !get_pointwise_const(ir, *next).const_name)
      break;
    // In "no_change" mode, searching for Conv from a node followed by Relu, Cast and Conv steps
    // over the first two and returns the Conv with three names. A MaxPool in between would be
    // crossed only if no_change_node() lists it.
    if (!contains(skip, op)) break;
  }
  // Names gathered before a failed end are dropped, so callers never see a partial path.
  return {nullptr, {}};
}

}  // namespace vexo
