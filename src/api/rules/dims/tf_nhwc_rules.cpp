// The TensorFlow converters leave operators in NHWC behind a Transpose from NCHW. Wrapping
// each in the inverse Transposes puts it back in NCHW, and the Transposes then meet in pairs
// that cancel.
#include "api/rules/dims/dims_rules.h"

#include <algorithm>

#include "api/model_net/graph_edit_readers.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

namespace {

const std::vector<int64_t> kToNchw = {0, 3, 1, 2};
const std::vector<int64_t> kToNhwc = {0, 2, 3, 1};

bool is_const(const IRGraph& ir, const std::string& name) { return ir.consts.count(name) > 0; }

// A computed input that gets a 4-D Transpose must be known to be 4-D.
bool known_4d(const IRGraph& ir, const std::string& name, const std::string& nhwc) {
  if (name == nhwc) return true;
  const std::optional<Shape> s = known_shape(ir, name);
  return s && s->size() == 4;
}

// Whether every input of `nod` can be re-laid: constants of rank up to 4, pads of 8 entries
// (per axis, so no axes input), computed inputs of rank 4.
bool convertible(const IRGraph& ir, const NodeProto& nod, const std::string& nhwc) {
  const std::string& op = nod.op_type();
  if (op == "Mul" || op == "Add") {
    for (const std::string& inp : nod.input()) {
      if (is_const(ir, inp)) {
        if (ir.get_const(inp)->ndim() > 4) return false;
      } else if (!known_4d(ir, inp, nhwc)) {
        return false;
      }
    }
    return true;
  }
  if (op == "Pad") {
    if (nod.input_size() < 2 || !is_const(ir, nod.input(1)) || ir.get_const(nod.input(1))->numel() != 8) return false;
    if (nod.input_size() > 3 && !nod.input(3).empty()) return false;
    return !is_const(ir, nod.input(0)) && known_4d(ir, nod.input(0), nhwc);
  }
  if (op == "Clip" || op == "LeakyRelu") return nod.input_size() > 0 && !is_const(ir, nod.input(0)) && known_4d(ir, nod.input(0), nhwc);
  return false;
}

// Puts `nod` in NCHW: Transposes in front of its data inputs and behind its outputs, its
// constants re-laid (shared ones copied for it first).
void add_transpose(Graph& g, IRGraph& ir, NodeProto& nod, QuantTab& quant_tab) {
  const std::string op = nod.op_type();
  for (int i = 0; i < nod.input_size(); ++i) {
    const std::string inp = nod.input(i);
    const bool front = (op == "Mul" || op == "Add") ? !is_const(ir, inp) : i == 0;
    if ((op == "Mul" || op == "Add") && !front) {
      const Tensor c = *ir.get_const(inp);
      Tensor::Shape shape_new(4 - c.ndim(), 1);
      shape_new.insert(shape_new.end(), c.shape().begin(), c.shape().end());
      const std::string name = rewrite_const_input(ir, nod, static_cast<size_t>(i), "_nchw", quant_tab);
      ir.set_const(name, transpose_const(c.reshape(shape_new), kToNchw));
    } else if (op == "Pad" && i == 1) {
      std::vector<int64_t> pads = const_ints(*ir.get_const(inp));
      auto move = [&pads](size_t from, size_t to) {
        const int64_t v = pads[from];
        pads.erase(pads.begin() + static_cast<std::ptrdiff_t>(from));
        pads.insert(pads.begin() + static_cast<std::ptrdiff_t>(to), v);
      };
      move(3, 1);
      move(7, 5);
      const std::string name = rewrite_const_input(ir, nod, 1, "_nchw", quant_tab);
      ir.set_const(name, Tensor(Tensor::Shape{8}, pads));
    } else if (front) {
      const std::string nchw = g.op("Transpose", {inp}, {}, std::nullopt, std::nullopt, {{"perm", AttrValue(kToNchw)}}).name;
      nod.set_input(i, nchw);
    }
  }
  for (int i = 0; i < nod.output_size(); ++i) {
    const std::string fresh = g.op("Transpose", {Absent{}}, OpOutputs::of(nod.output(i)), std::nullopt, std::nullopt,
                                   {{"perm", AttrValue(kToNhwc)}}).name;
    nod.set_output(i, fresh);
  }
}

}  // namespace

// Before:  X[N, C, H, W] -> Transpose([0, 2, 3, 1]) -> Mul(c[C]) -> Y            (tf2onnx models)
// After:   X -> Transpose([0, 2, 3, 1]) -> Transpose([0, 3, 1, 2]) -> Mul(c[1, C, 1, 1])
//            -> Transpose([0, 2, 3, 1]) -> Y
// Likewise Add, Pad (pads re-laid), Clip and LeakyRelu; other consumers stay as they are.
RuleResult _p_convert_tf_nhwc_to_nchw(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* transpose = nodes[0];
  const std::string& producer = ir.model.producer_name();
  if (producer != "tf2onnx" && producer != "tflite2onnx") return {};
  if (attr_ints(ir, *transpose, "perm") != kToNhwc) return {};

  Graph g(ir);
  const std::vector<NodeProto*> consumers = ir.next_nodes(*transpose);
  for (NodeProto* nod : consumers) {
    // A consumer inside an If branch could not read the Transposes placed in the graph.
    if (!in_node_list(ir, *nod) || !convertible(ir, *nod, transpose->output(0))) continue;
    // The consumers are no matched nodes: the firing holds each for its rewiring.
    rewrite_held(*nod, [&](NodeProto& n) { add_transpose(g, ir, n, quant_tab); });
  }
  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
