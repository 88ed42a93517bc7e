// Where the channels of a per-channel weight reach through the nodes that carry its record.
#include "api/node_kit/weight_axes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "api/range_align/range_align_lists.h"
#include "common/error.h"

namespace vexo {

using onnx::NodeProto;

namespace {

// The static sizes of a tensor; nullopt where the rank or a size is unknown.
std::optional<std::vector<int64_t>> static_dims(const IRGraph& ir, const std::string& name) {
  const std::optional<Shape> s = ir.get_shape(name);
  if (!s) return std::nullopt;
  std::vector<int64_t> out;
  for (const ShapeDim& d : *s) {
    if (!std::holds_alternative<int64_t>(d)) return std::nullopt;
    out.push_back(std::get<int64_t>(d));
  }
  return out;
}

// The axis of a range-carrying node's output along which the `axis` of its first input runs
// whole and in order; nullopt where the node moves it, cuts it or mixes it with another axis.
std::optional<int64_t> carried_axis(const IRGraph& ir, const NodeProto& n, int64_t axis) {
  const std::string& op = n.op_type();
  if (op == "Identity" || op == "Dropout" || op == "Relu" || op == "Clip") return axis;
  if (op == "GatherND") return std::nullopt;
  const auto in = static_dims(ir, n.input(0));
  if (op == "Transpose") {
    const AttrValue p = ir.get_attr(n, "perm", false);
    std::vector<int64_t> perm;
    if (!p.is_none()) {
      perm = p.as_ints();
    } else {
      if (!in) return std::nullopt;
      for (int64_t k = static_cast<int64_t>(in->size()) - 1; k >= 0; --k) perm.push_back(k);
    }
    for (size_t j = 0; j < perm.size(); ++j)
      if (perm[j] == axis) return static_cast<int64_t>(j);
    return std::nullopt;
  }
  if (op == "Gather") {
    const std::optional<Shape> idx = ir.get_shape(n.input(1));
    if (!in || !idx) return std::nullopt;
    const AttrValue ga = ir.get_attr(n, "axis", false);
    int64_t g = ga.is_none() ? 0 : ga.as_int();
    if (g < 0) g += static_cast<int64_t>(in->size());
    if (axis == g) return std::nullopt;
    return axis < g ? axis : axis + static_cast<int64_t>(idx->size()) - 1;
  }
  const auto out = static_dims(ir, n.output(0));
  if (!in || !out || axis >= static_cast<int64_t>(in->size())) return std::nullopt;
  const size_t a = static_cast<size_t>(axis);
  if (op == "Reshape" || op == "Flatten" || op == "Squeeze" || op == "Unsqueeze") {
    // The axis stays whole where the output has an axis of its size behind as many elements
    // as the input has in front of it.
    int64_t before = 1, out_before = 1;
    for (size_t k = 0; k < a; ++k) before *= (*in)[k];
    for (size_t j = 0; j < out->size(); out_before *= (*out)[j], ++j)
      if (out_before == before && (*out)[j] == (*in)[a]) return static_cast<int64_t>(j);
    return std::nullopt;
  }
  if (op == "Slice") {
    // A slice along the axis cuts or reverses its channels.
    const size_t rank = in->size();
    std::optional<Tensor> axes = n.input_size() > 3 && !n.input(3).empty() ? ir.get_const(n.input(3)) : std::nullopt;
    std::vector<int64_t> along;
    if (ir.opset < 10) {
      // The slice's axes, or as many leading ones as it has starts, are attributes.
      const AttrValue ax = ir.get_attr(n, "axes", false), st = ir.get_attr(n, "starts", false);
      if (!ax.is_none()) {
        along = ax.as_ints();
      } else if (!st.is_none()) {
        for (size_t k = 0; k < st.as_ints().size(); ++k) along.push_back(static_cast<int64_t>(k));
      }
    } else if (axes) {
      for (int64_t k = 0; k < axes->numel(); ++k)
        along.push_back(axes->dtype() == DType::INT32 ? axes->data<int32_t>()[k] : axes->data<int64_t>()[k]);
    } else if (n.input_size() > 3 && !n.input(3).empty()) {
      return std::nullopt;
    } else {
      const std::optional<Shape> starts = n.input_size() > 1 ? ir.get_shape(n.input(1)) : std::nullopt;
      if (!starts || starts->size() != 1 || !std::holds_alternative<int64_t>((*starts)[0])) return std::nullopt;
      for (int64_t k = 0; k < std::get<int64_t>((*starts)[0]); ++k) along.push_back(k);
    }
    for (int64_t k : along)
      if ((k < 0 ? k + static_cast<int64_t>(rank) : k) == axis) return std::nullopt;
    return axis;
  }
  // Nodes that keep the rank (or add leading axes, an Expand): the axis keeps its place and size.
  if (out->size() < in->size()) return std::nullopt;
  const size_t j = a + (out->size() - in->size());
  return (*out)[j] == (*in)[a] ? std::optional<int64_t>(static_cast<int64_t>(j)) : std::nullopt;
}

// A constant, or a constant behind its DequantizeLinear: a Gemm operand that is a weight.
bool weight_operand(const IRGraph& ir, const std::string& name) {
  if (ir.consts.count(name)) return true;
  const auto it = ir.operands.find(name);
  const NodeProto* p = it == ir.operands.end() ? nullptr : it->second.input;
  return p && p->op_type() == "DequantizeLinear" && p->input_size() > 0 && ir.consts.count(p->input(0));
}

// The axis along which fake quantisation lays out a per-channel weight that `n` reads at
// input `pos` (of rank `rank`); -1 where any axis is taken, nullopt where no channels are
// laid out (the build refuses those itself).
std::optional<int64_t> channel_axis_of(const IRGraph& ir, const NodeProto& n, int pos, int64_t rank) {
  const std::string& op = n.op_type();
  auto flag = [&](const char* name) {
    const AttrValue a = ir.get_attr(n, name, false);
    return !a.is_none() && a.as_int() != 0;
  };
  if (op == "Conv") return pos == 0 ? -1 : 0;
  // Grouped or not, a ConvTranspose weight [C_in, C_out / group, ...] holds its output
  // channels on axis 1; the table repeats a group's parameters over the groups.
  if (op == "ConvTranspose") return pos == 2 ? 0 : 1;
  if (op == "Gemm") {
    // A constant A makes the output's rows the bias's channels.
    if (pos == 2) return weight_operand(ir, n.input(0)) && !weight_operand(ir, n.input(1)) ? 0 : rank - 1;
    return pos == 1 ? (flag("transB") ? 0 : 1) : (flag("transA") ? 1 : 0);
  }
  if (op == "MatMul") return pos == 1 ? rank - 1 : rank - 2;
  if (op == "LSTM" || op == "exLSTM" || op == "GRU" || op == "exGRU") return -1;
  return std::nullopt;
}

}  // namespace

// A per-channel DequantizeLinear of a weight hands its record to every tensor its output
// reaches through range-carrying nodes: each must hold the channels along the axis its
// reader lays them out on, or the values the model computes are not ONNX's. Refused,
// naming the node, before anything is changed.
void check_weight_axes(IRGraph& ir) {
  std::vector<std::string> carry = no_change_node();
  for (const char* op : {"AveragePool", "GlobalAveragePool", "Relu", "Clip"}) carry.emplace_back(op);
  auto contains = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  std::vector<const NodeProto*> dqs;
  for (const NodeProto& n : *ir.node) dqs.push_back(&n);
  for (const NodeProto* dq : dqs) {
    if (dq->op_type() != "DequantizeLinear" || dq->input_size() < 2 || !ir.consts.count(dq->input(0)) || !ir.consts.count(dq->input(1)))
      continue;
    if (ir.get_const(dq->input(1))->numel() <= 1) continue;
    const std::vector<int64_t> shape = ir.get_const(dq->input(0))->shape();
    const AttrValue a = ir.get_attr(*dq, "axis", false);
    int64_t axis = a.is_none() ? 1 : a.as_int();
    if (axis < 0) axis += static_cast<int64_t>(shape.size());
    const std::string head = "The quantization parameters of the DequantizeLinear '" + dq->name() +
                             "' run along axis " + std::to_string(axis) + " of '" + dq->input(0) + "'";
    std::vector<std::pair<std::string, int64_t>> todo{{dq->output(0), axis}};
    std::vector<std::string> seen;
    while (!todo.empty()) {
      const auto [t, ax] = todo.back();
      todo.pop_back();
      if (contains(seen, t)) continue;
      seen.push_back(t);
      for (const NodeProto* r : ir.next_nodes(t)) {
        for (int pos = 0; pos < r->input_size(); ++pos) {
          if (r->input(pos) != t) continue;
          if (pos == 0 && contains(carry, r->op_type())) {
            const std::optional<int64_t> next = carried_axis(ir, *r, ax);
            if (!next)
              throw Error(head + ", which the " + r->op_type() + " '" + r->name() +
                          "' does not keep whole: the tensor it makes cannot take them");
            todo.emplace_back(r->output(0), *next);
            continue;
          }
          const auto dims = static_dims(ir, t);
          const int64_t rank = dims ? static_cast<int64_t>(dims->size()) : static_cast<int64_t>(shape.size());
          const std::optional<int64_t> want = channel_axis_of(ir, *r, pos, rank);
          if (want && *want >= 0 && *want != ax)
            throw Error(head + ", which reach '" + t + "' along its axis " + std::to_string(ax) + ": the " +
                        r->op_type() + " '" + r->name() + "' takes its channels on axis " + std::to_string(*want));
        }
      }
    }
  }
}


}  // namespace vexo
