// The operator correction pass: three walks over the nodes that leave every operator in
// the canonical form the fusion rules, the quantiser and the compiler are written for.
// First every use of a constant gets a constant of its own, so that the corrections of
// the main walk can rewrite constants in place; then each node gets the correction of its
// op type; last, scalars become one-element vectors.
#include "api/pass_driver/correct_ops.h"

#include <algorithm>
#include <optional>

#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/graph_names.h"
#include "api/node_kit/node_kit.h"
#include "api/pass_driver/pass_helpers.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

using onnx::NodeProto;

namespace correct {

std::string Ctx::own_name(const std::string& base) const { return node_name_join(ir, base, suffix()); }

AttrValue attr_of(const IRGraph& ir, const NodeProto& node, const std::string& name, AttrValue::Kind want, bool def) {
  using K = AttrValue::Kind;
  AttrValue v = ir.get_attr(node, name, def);
  const K k = v.kind();
  const bool list = want == K::INTS || want == K::FLOATS || want == K::STRINGS;
  if (k == K::NONE || k == want || (want == K::FLOAT && k == K::INT) || (list && v.is_empty_list())) return v;
  wrong_attr_kind(node, name, AttrValue::kind_name(want), v);
}

void Ctx::line(const NodeProto& node, std::string_view fmt, const std::string* extra) {
  std::vector<std::string> args = {node.op_type(), node.name()};
  if (extra) args.push_back(*extra);
  results.push_back(pytext::format(fmt, args));
}


namespace {

// Output positions that may be dropped when nothing reads them. Position 0 of the
// recurrent nodes is optional except for LSTM's, which the NPU's LSTM always writes.
const ordered_map<std::string, std::vector<int>>& tab_output_optional() {
  static const ordered_map<std::string, std::vector<int>> tab = {
      {"BatchNormalization", {1, 2, 3, 4}},
      {"Dropout", {1}},
      {"GRU", {0, 1}},
      {"exGRU", {0, 1}},
      {"LSTM", {1, 2}},
      {"exLSTM", {1, 2}},
      {"MaxPool", {1}},
      {"RNN", {0, 1}},
      {"SoftmaxCrossEntropyLoss", {1}},
      {"Unique", {1, 2, 3}},
  };
  return tab;
}

bool one_of(const std::string& op, std::initializer_list<const char*> ops) {
  return std::any_of(ops.begin(), ops.end(), [&](const char* o) { return op == o; });
}

// Trailing unused optional outputs go; unused ones before a used one become omitted ("").
void trim_optional_outputs(IRGraph& ir, NodeProto& node, const std::vector<int>& optional) {
  for (int i = node.output_size() - 1; i >= 0; --i) {
    if (std::find(optional.begin(), optional.end(), i) == optional.end()) continue;
    if (!ir.is_invalid(node.output(i))) continue;
    if (node.output_size() == i + 1)
      node.mutable_output()->RemoveLast();
    else
      node.set_output(i, "");
  }
}

void dispatch(Ctx& c, NodeProto& node, const std::vector<std::string>& reduce_ops) {
  const std::string& op = node.op_type();
  IRGraph& ir = c.ir;
  if (op == "Reshape") correct_reshape(c, node);
  else if (op == "BatchNormalization") correct_batchnorm(c, node);
  else if (op == "Gemm") correct_gemm(c, node);
  else if (one_of(op, {"Concat", "Softmax", "exSoftmax13", "exGate"})) correct_neg_axis(c, node);
  else if (op == "Gather") correct_gather(c, node);
  else if (op == "Slice" && !ir.dynamic_shapes) correct_slice(c, node);
  else if (op == "Split") correct_split(c, node);
  else if (op == "PRelu") correct_prelu(c, node);
  else if (std::find(reduce_ops.begin(), reduce_ops.end(), op) != reduce_ops.end()) correct_reduce(c, node);
  else if (one_of(op, {"ArgMax", "ArgMin"})) correct_neg_axis(c, node);
  else if (op == "Transpose") correct_transpose(c, node);
  else if (op == "Einsum") correct_einsum(c, node);
  else if (one_of(op, {"Conv", "ConvTranspose", "AveragePool", "MaxPool"})) correct_conv_pool(c, node);
  else if (op == "Clip") correct_clip(c, node);
  else if (one_of(op, {"Add", "Mul", "Where"})) {
    if (ir.opt_level >= 3) clamp_inf_consts(c, node);
  } else if (one_of(op, {"Greater", "Less", "Equal", "GreaterOrEqual", "LessOrEqual"}))
    broadcast_compare_const(c, node);
}

}  // namespace
}  // namespace correct

bool GraphOptimizer::correct_ops(QatInfo& qat_inf, bool result_print, bool check_disable) {
  using namespace correct;
  VEXOLog::d("correct_ops ...");
  std::vector<std::string> results;
  const auto& output_optional = tab_output_optional();
  const std::vector<std::string> reduce_ops = REDUCE_OPS;
  IRGraph& g = *ir;
  if (g.dynamic_diff) g.update_dynamic_shapes();

  // Names made by the walks, once given, are not given again, placed or not.
  RewriteNames names(g);
  // The walks' look-ups of names in the model's lists go through their index, not a scan
  // per node; the scope ends with the walks.
  std::optional<LoosePositions> loose(std::in_place, g);
  Ctx c{g, qat_inf, results, 0, {}};
  duplicate_share_consts(c);

  const auto& no_quant = tab_input_no_quant();
  auto* list = g.model.mutable_graph()->mutable_node();
  // Whether another node reads a constant a correction rewrites (a reduce's axes, a Split's
  // sizes) is answered from an index of the list's readers, not a scan of the graph per node.
  // A correction changes only the inputs of the node it corrects, which is indexed again
  // once its turn ends; the nodes placed before others join the list after the walk, with
  // the index gone.
  std::optional<ReaderScope> readers(std::in_place, g);
  for (int i = 0; i < list->size(); ++i) {
    NodeProto& node = *list->Mutable(i);
    c.i_n = i;
    readers_rewiring(g, node);
    if (no_quant.count(node.op_type())) widen_int32_consts(c, node);
    if (auto it = output_optional.find(node.op_type()); it != output_optional.end())
      trim_optional_outputs(g, node, it->second);
    if (node.name().empty()) {
      // A node left without outputs by the trimming is named after its position instead.
      node.set_name(node_name_join(g, node.output_size() ? node.op_type() + "_" + node.output(0)
                                                         : node.op_type() + "_" + std::to_string(i),
                                   ""));
    }
    _dynamic_check(g, node);
    dispatch(c, node, reduce_ops);
    readers_rewired(g, node);
  }
  readers.reset();
  if (!c.placed_before.empty()) {
    // One pass over the list: each placed node goes before the node of its walk position.
    const int n_nodes = list->size();
    std::vector<NodeProto*> ptrs(static_cast<size_t>(n_nodes));
    list->ExtractSubrange(0, n_nodes, ptrs.data());
    size_t next = 0;
    for (int i = 0; i < n_nodes; ++i) {
      for (; next < c.placed_before.size() && c.placed_before[next].first == i; ++next)
        list->AddAllocated(new NodeProto(std::move(c.placed_before[next].second)));
      list->AddAllocated(ptrs[static_cast<size_t>(i)]);
    }
    c.placed_before.clear();
  }

  promote_scalars(c);
  loose.reset();

  if (!results.empty() && result_print) {
    VEXOLog::d("correct_ops results:");
    for (const std::string& r : results) VEXOLog::d("    " + r);
  }
  VEXOLog::d("correct_ops done.");
  if (!results.empty() && !check_disable) {
    if (g.check) {
      g.save_check_onnx("check2_correct_ops.onnx");
      _calc_cosine("correct_ops");
    } else if (g.verbose) {
      g.save_check_onnx("check2_correct_ops.onnx");
    }
  }
  VEXOLog::d("");
  return !results.empty();
}

}  // namespace vexo
