// Clean-up around activations on a quantised graph: a Relu or Clip whose input is already
// non-negative and quantised exactly like its output (a Clip's bounds taking in the input's
// range) changes nothing once quantised, and a Clip from at most 0 behind a plain convolution
// whose recorded range fits its upper bound is a Relu, which the hardware fuses into the
// convolution.
#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_set>

#include "api/model_net/graph_edit_loose.h"
#include "api/node_kit/node_kit.h"

namespace vexo {

using onnx::NodeProto;

namespace {

bool is_int_dtype(const std::string& dtype) { return dtype == "int8" || dtype == "int16"; }

void replace_inputs(NodeProto& node, const std::string& from, const std::string& to) {
  for (int i = 0; i < node.input_size(); ++i)
    if (node.input(i) == from) node.set_input(i, to);
}

void replace_outputs(NodeProto& node, const std::string& from, const std::string& to) {
  for (int i = 0; i < node.output_size(); ++i)
    if (node.output(i) == from) node.set_output(i, to);
}

void add_reader(IRGraph& ir, const std::string& name, NodeProto* reader) {
  auto it = ir.operands.find(name);
  if (it == ir.operands.end()) return;
  auto& readers = it.value().outputs;
  if (std::find(readers.begin(), readers.end(), reader) == readers.end()) readers.push_back(reader);
}

float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1fu;
  const uint32_t mant = h & 0x3ffu;
  if (exp == 0) {
    const float v = std::ldexp(static_cast<float>(mant), -24);
    return sign ? -v : v;
  }
  const uint32_t bits = exp == 0x1f ? sign | 0x7f800000u | (mant << 13) : sign | ((exp + 112) << 23) | (mant << 13);
  return std::bit_cast<float>(bits);
}

// The first element as a double; nullopt for an empty tensor or a type without one.
std::optional<double> first_value(const Tensor& t) {
  if (t.numel() == 0) return std::nullopt;
  switch (t.dtype()) {
    case DType::FLOAT: return t.data<float>()[0];
    case DType::DOUBLE: return t.data<double>()[0];
    case DType::FLOAT16: return half_to_float(t.data<uint16_t>()[0]);
    case DType::BFLOAT16: return std::bit_cast<float>(static_cast<uint32_t>(t.data<uint16_t>()[0]) << 16);
    case DType::INT8: return t.data<int8_t>()[0];
    case DType::UINT8: return t.data<uint8_t>()[0];
    case DType::INT16: return t.data<int16_t>()[0];
    case DType::UINT16: return t.data<uint16_t>()[0];
    case DType::INT32: return t.data<int32_t>()[0];
    case DType::UINT32: return t.data<uint32_t>()[0];
    case DType::INT64: return static_cast<double>(t.data<int64_t>()[0]);
    case DType::UINT64: return static_cast<double>(t.data<uint64_t>()[0]);
    default: return std::nullopt;
  }
}

// Whether the activation is the identity on its quantised values: same integer type and
// parameters on both sides, and an input range that never reaches below zero.
bool quantised_alike(const QPar& in, const QPar& out) {
  if (in.dtype != out.dtype || !is_int_dtype(in.dtype)) return false;
  if (in.scale != out.scale || in.zero_point != out.zero_point) return false;
  // Every channel's range: one reaching below zero is one the activation clamps.
  return !in.min.empty() && std::all_of(in.min.begin(), in.min.end(), [](double v) { return v >= 0; });
}

// The constant value of the Clip's bound at `idx`: an absent one is the bound attribute of
// the older opsets when the node carries it, else the type's limit; nullopt for a bound
// computed at run time (or an attribute that is no number), and for one of several values,
// which is no scalar bound (onnxruntime refuses such a Clip): its first value is not the clamp.
std::optional<double> clip_bound(const IRGraph& ir, const NodeProto& node, int idx) {
  const bool named = node.input_size() > idx && !node.input(idx).empty();
  if (named && !ir.get_const(node.input(idx))) return std::nullopt;
  if (!named) {
    const AttrValue attr = ir.get_attr(node, idx == 1 ? "min" : "max", false);
    if (attr.kind() == AttrValue::Kind::FLOAT || attr.kind() == AttrValue::Kind::INT) return attr.as_float();
    if (!attr.is_none()) return std::nullopt;
  }
  std::optional<Tensor> bound = ir.get_const_optional(node, idx);
  return bound && bound->numel() == 1 ? first_value(*bound) : std::nullopt;
}

// Whether the Clip's bounds take in the input's whole recorded range, so that it changes no
// value the input's quantisation holds.
bool clip_spans(const IRGraph& ir, const NodeProto& node, const QPar& in) {
  const std::optional<double> lo = clip_bound(ir, node, 1), hi = clip_bound(ir, node, 2);
  if (!lo || !hi || in.min.empty() || in.max.empty()) return false;
  return *lo <= *std::min_element(in.min.begin(), in.min.end()) &&
         *hi >= *std::max_element(in.max.begin(), in.max.end());
}

// The table without the entries of `gone`, the others in their order. One pass: an erase
// from the ordered table moves every entry behind it.
void erase_pars(QuantTab& tab, const std::unordered_set<std::string>& gone) {
  if (gone.empty()) return;
  if (gone.size() == 1) {
    tab.erase(*gone.begin());
    return;
  }
  QuantTab kept;
  kept.reserve(tab.size());
  for (auto it = tab.begin(); it != tab.end(); ++it)
    if (!gone.count(it->first)) kept.insert({it->first, std::move(it.value())});
  tab = std::move(kept);
}

}  // namespace

// Before:  P -> a -> Relu -> b -> ...     After:  P -> b -> ...          (a's entry deleted)
// Before:  X -> Relu -> b -> ...          After:  X -> ...               (b's entry deleted)
void _remove_invalid_node(IRGraph& ir, QuantTab& quant_tab) {
  std::vector<NodeProto*> removal;
  // Entries deleted by the sweep: they count as absent at once and leave the table together.
  std::unordered_set<std::string> gone;
  auto find = [&](const std::string& name) {
    return gone.count(name) ? quant_tab.end() : quant_tab.find(name);
  };
  // A bypass gives up a name that Loop and Scan bodies may read: they follow, or it is kept.
  NestedReads nested(ir);
  for (NodeProto& node : *ir.model.mutable_graph()->mutable_node()) {
    if (node.op_type() != "Relu" && node.op_type() != "Clip") continue;
    if (node.input_size() == 0 || node.output_size() == 0) continue;
    const std::string in = node.input(0);
    const std::string out = node.output(0);
    auto in_par = find(in);
    auto out_par = find(out);
    if (in_par == quant_tab.end() || out_par == quant_tab.end()) continue;
    if (!quantised_alike(in_par->second, out_par->second)) continue;
    if (node.op_type() == "Clip" && !clip_spans(ir, node, in_par->second)) continue;
    if (ir.is_graph_output(in) || in == out) continue;

    // The links each bypass makes are entered in the index at once: a later activation of
    // the same sweep may be fed by this one, or share its input, and looks them up there.
    if (ir.is_graph_input(in)) {
      if (ir.is_graph_output(out) || !nested.can_follow(out, in)) continue;
      for (NodeProto* reader : ir.next_nodes(node)) {
        replace_inputs(*reader, out, in);
        add_reader(ir, in, reader);
      }
      nested.follow(out, in);
      gone.insert(out);
    } else {
      // A constant input has no producer to take the output name over.
      const std::vector<NodeProto*> producers = ir.pre_nodes(in);
      if (producers.empty() || !nested.can_follow(in, out)) continue;
      NodeProto* producer = producers.front();
      replace_outputs(*producer, in, out);
      if (auto it = ir.operands.find(out); it != ir.operands.end()) it.value().input = producer;
      const std::vector<NodeProto*> readers = ir.next_nodes(in);
      for (NodeProto* reader : readers) {
        if (reader == &node) continue;
        replace_inputs(*reader, in, out);
        add_reader(ir, out, reader);
      }
      nested.follow(in, out);
      gone.insert(in);
    }
    removal.push_back(&node);
  }

  // One removal of the whole list, its index order left to the rebuild: a removal at a time
  // renumbers every node behind it, which made a graph of many activations quadratic.
  erase_pars(quant_tab, gone);
  if (removal.empty()) return;
  remove_nodes_loose(ir, IRGraph::NodeSpan(removal));
  ir.rebuild();
}

// Before:  Conv(group 1) -> Clip(lo <= 0, hi) -> y,  y's range within [0, hi]
// After:   Conv(group 1) -> Relu -> y
void _clip_to_relu(IRGraph& ir, QuantTab& quant_tab) {
  for (NodeProto& node : *ir.model.mutable_graph()->mutable_node()) {
    if (node.op_type() != "Clip" || node.input_size() == 0 || node.output_size() == 0) continue;
    const std::vector<NodeProto*> producers = ir.pre_nodes(node.input(0));
    if (producers.empty() || producers.front()->op_type() != "Conv") continue;
    AttrValue group = ir.get_attr(*producers.front(), "group");
    if (!group.is_none() && group.as_int() != 1) continue;
    auto par = quant_tab.find(node.output(0));
    if (par == quant_tab.end()) continue;
    const QPar& q = par->second;
    if (!is_int_dtype(q.dtype) || q.min.empty() || q.max.empty()) continue;
    // Every channel's range counts, not the first one's alone.
    if (!std::all_of(q.min.begin(), q.min.end(), [](double v) { return v >= 0; })) continue;
    // A bound computed at run time is unknown here; only a constant or an absent one counts.
    const std::optional<double> lo = clip_bound(ir, node, 1), hi = clip_bound(ir, node, 2);
    if (!lo || !hi || !std::all_of(q.max.begin(), q.max.end(), [&](double v) { return v <= *hi; })) continue;
    // A Relu lets through what a lower bound above 0 raises: values between 0 and the bound,
    // which the output's range (it always holds 0) can represent.
    if (!(*lo <= 0)) continue;

    node.set_op_type("Relu");
    if (node.input_size() == 3) node.mutable_input()->RemoveLast();
    if (node.input_size() == 2) node.mutable_input()->RemoveLast();
    // The bounds of the older opsets are attributes a Relu does not take.
    ir.remove_attr(node, "min");
    ir.remove_attr(node, "max");
  }
}

}  // namespace vexo
