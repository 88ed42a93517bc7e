// Hybrid precision on the quantiser: float16 islands around the operators that need them,
// the default and the user's hybrid layers, and the configuration file users edit between
// the two hybrid steps.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "api/mix_plan/proposal.h"
#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/graph_norm_util.h"
#include "api/model_net/ir_graph.h"
#include "api/node_kit/node_kit.h"
#include "api/quantizer/quantizer.h"
#include "api/range_align/range_align.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"
#include "common/services.h"

namespace vexo {

namespace {

using onnx::NodeProto;
using pytext::format;

// A reader of `from` reads `to`: its inputs, and the branches and bodies it holds (the made
// name is free in them too, so none declares it).
void rename_reads(NodeProto& c, const std::string& from, const std::string& to) {
  for (int k = 0; k < c.input_size(); ++k)
    if (c.input(k) == from) c.set_input(k, to);
  norm::rename_body_reads(c, from, to);
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The readers of each name among the list's nodes (every_reader's answer), taken once and
// kept in step with the renames and placements of the boundary's converters: the list's
// own nodes by their inputs, the nodes holding branches or bodies by what those read.
class BoundaryReaders {
 public:
  explicit BoundaryReaders(IRGraph& ir) {
    for (NodeProto& n : *ir.model.mutable_graph()->mutable_node()) {
      add(n);
      if (std::any_of(n.attribute().begin(), n.attribute().end(),
                      [](const onnx::AttributeProto& a) { return a.has_g() || a.graphs_size() > 0; }))
        holders_.push_back(&n);
    }
  }
  void placed(NodeProto& n) { add(n); }
  const std::vector<NodeProto*>& by_input(const std::string& name) { return by_input_[name]; }
  // Those reading `name` as an input, then those whose nested graphs read it.
  std::vector<NodeProto*> every(const std::string& name) {
    std::vector<NodeProto*> out = by_input(name);
    for (NodeProto* h : holders_)
      if (norm::body_reads(*h, name) && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
    return out;
  }
  void rename(NodeProto& c, const std::string& from, const std::string& to) {
    const bool direct = std::find(c.input().begin(), c.input().end(), from) != c.input().end();
    rename_reads(c, from, to);
    if (!direct) return;
    std::vector<NodeProto*>& was = by_input_[from];
    was.erase(std::remove(was.begin(), was.end(), &c), was.end());
    std::vector<NodeProto*>& now = by_input_[to];
    if (std::find(now.begin(), now.end(), &c) == now.end()) now.push_back(&c);
  }

 private:
  void add(NodeProto& n) {
    for (const std::string& in : n.input()) {
      std::vector<NodeProto*>& list = by_input_[in];
      if (list.empty() || list.back() != &n) list.push_back(&n);
    }
  }
  std::unordered_map<std::string, std::vector<NodeProto*>> by_input_;
  std::vector<NodeProto*> holders_;
};

void remove_item(std::vector<std::string>& v, const char* s) {
  auto it = std::find(v.begin(), v.end(), s);
  if (it != v.end()) v.erase(it);
}

NodeProto make_convert(const std::string& name, const std::string& in, const std::string& out,
                       const std::string& i_dtype, const std::string& o_dtype) {
  NodeProto n;
  n.set_op_type("exDataConvert");
  n.set_name(name);
  n.add_input(in);
  n.add_output(out);
  for (const auto& [k, v] : {std::pair{"i_dtype", &i_dtype}, std::pair{"o_dtype", &o_dtype}}) {
    onnx::AttributeProto* a = n.add_attribute();
    a->set_name(k);
    a->set_type(onnx::AttributeProto::STRING);
    a->set_s(*v);
  }
  return n;
}

void copy_entry_as(QuantTab& tab, const std::string& src, const std::string& dst) {
  QPar copy = tab_at(tab, src);
  copy.name = dst;
  tab[dst] = std::move(copy);
}

// float16's finite range as NumPy reports it; the bounds themselves are inside.
bool outside_fp16(double v) { return v < -65504.0 || v > 65504.0; }

bool is_normalisation(const std::string& op) { return op == "exLaneNorm" || op == "exZScoreNormalization"; }

bool is_float_side(const std::string& d) { return d == "float16" || d == "float32"; }

std::string attr_text(const IRGraph& ir, const NodeProto& n, const char* name) {
  const AttrValue v = ir.get_attr(n, name);
  return v.kind() == AttrValue::Kind::STRING ? v.as_str() : std::string();
}

// The one value of a Pow's constant exponent; nullopt for any other node or exponent.
std::optional<double> pow_exponent(const IRGraph& ir, const NodeProto& n) {
  if (n.op_type() != "Pow" || n.input_size() < 2 || !ir.consts.count(n.input(1))) return std::nullopt;
  const std::optional<Tensor> e = ir.get_const(n.input(1));
  const std::optional<std::vector<double>> v = e ? norm::as_doubles(*e) : std::nullopt;
  if (!v || v->empty() || std::any_of(v->begin(), v->end(), [&](double x) { return x != v->front(); }))
    return std::nullopt;
  return v->front();
}

// The tensors below 16 bits from each Pow(2) to a Pow(0.5) that takes their root along a path
// of single readers: the form a ReduceL2 is computed in, whatever its sum became. They carry
// squared magnitudes, which need twice the bits: at 8 the squares and the sum of a wide range
// round the small sums to zero, where the root's own 8 bits would hold them, and a division
// by the root then meets zero.
std::vector<std::string> narrow_root_sums(IRGraph& ir, const QuantTab& tab) {
  std::vector<std::string> out;
  auto narrow = [&](const std::string& t) {
    auto it = tab.find(t);
    return it != tab.end() && (it->second.dtype == "int8" || it->second.dtype == "int4");
  };
  for (NodeProto& root : *ir.node) {
    if (pow_exponent(ir, root) != 0.5) continue;
    std::vector<const NodeProto*> path{&root};
    const NodeProto* cur = &root;
    bool found = false;
    while (true) {
      // The one tensor the node reads that is not a constant, and its writer.
      std::vector<std::string> data;
      const int reads = cur->op_type() == "Pow" ? 1 : cur->input_size();
      for (int k = 0; k < reads; ++k)
        if (!cur->input(k).empty() && !ir.consts.count(cur->input(k))) data.push_back(cur->input(k));
      if (data.size() != 1) break;
      const std::vector<NodeProto*> pre = ir.pre_nodes(data[0]);
      if (pre.empty() || pre[0]->output_size() != 1) break;
      const std::vector<NodeProto*> readers = every_reader(ir, data[0]);
      if (readers.size() != 1 || readers[0] != cur) break;
      cur = pre[0];
      path.push_back(cur);
      if (pow_exponent(ir, *cur) == 2.0) {
        found = true;
        break;
      }
    }
    if (!found) continue;
    for (auto it = path.rbegin(); it != path.rend(); ++it)
      if (narrow((*it)->output(0))) out.push_back((*it)->output(0));
  }
  return out;
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> get_want_need_fp16(const IRGraph& ir) {
  std::vector<std::string> want_fp16{"Softmax", "exSoftmax13", "exProposal"};
  std::vector<std::string> need_fp16{"GRU", "exGRU", "exLaneNorm", "exZScoreNormalization"};
  if (ir.qat) want_fp16.clear();
  if (ir.npu_target == "t3" || ir.npu_target == "w1") {
    remove_item(need_fp16, "GRU");
    remove_item(need_fp16, "exGRU");
  }
  if (ir.npu_target == "w1") {
    remove_item(want_fp16, "Softmax");
    remove_item(want_fp16, "exSoftmax13");
  }
  return {std::move(want_fp16), std::move(need_fp16)};
}

int Quantizer::_set_fp16_hybrid(const IoMetas& input_meta) {
  // Phase A: explicit converters between the float32 model boundary and the quantised types.
  if (!ir.qat) {
    bool inserted = false;
    // A model of thousands of inputs and outputs gets as many converters: the readers of each
    // name are kept in step with the renames instead of looked for in the whole list, and
    // each converter is placed without the name index renumbered behind it (the rebuild at
    // the end orders it) nor the list scanned for the names it reads and writes.
    BoundaryReaders readers(ir);
    std::optional<LoosePositions> loose(std::in_place, ir);
    for (const IoMeta& meta : input_meta) {
      if (meta.dtype != "float32") continue;
      const std::string& t = meta.name;
      auto op = ir.operands.find(t);
      // A tensor no node touches has neither a producer nor a consumer to put a converter by
      // (nor, for an input the shape sets' data made constant, an entry in the table).
      if (op == ir.operands.end()) continue;
      const std::string d = tab_at(quant_tab, t).dtype;
      // Made names are kept while free: a tensor of the model may bear one already.
      const std::string inner = node_name_join(ir, t, "_" + d);
      if (meta.is_output) {
        NodeProto* producer = op->second.input;
        // A model input passed straight through has no producer to redirect.
        if (!producer) continue;
        for (int k = 0; k < producer->output_size(); ++k)
          if (producer->output(k) == t) {
            producer->set_output(k, inner);
            break;
          }
        const std::string name = node_name_join(ir, t, "__cvt_" + d + "_to_float16");
        // What the placement would find by a scan: the producer alone writes the fresh name.
        if (!ir.operands.count(inner) && !ir.consts.count(inner)) ir.operands[inner].input = producer;
        NodeProto* cvt = insert_node_loose(ir, ir.index(*producer) + 1, make_convert(name, inner, t, d, "float16"));
        readers.placed(*cvt);
        copy_entry_as(quant_tab, t, inner);
        tab_at(quant_tab, t).dtype = "float16";
        for (NodeProto* c : readers.every(t)) readers.rename(*c, t, inner);
      } else {
        // The readers at any depth, as nodes of the list: a reader inside a branch or body
        // stands with the node holding its graph, which has a place in the list.
        const std::vector<NodeProto*> consumers = readers.every(t);
        // An input nothing reads has no place for its converter.
        if (consumers.empty()) continue;
        int64_t pos = ir.index(*consumers[0]);
        for (NodeProto* c : consumers) {
          readers.rename(*c, t, inner);
          pos = std::min(pos, ir.index(*c));
        }
        const std::string name = node_name_join(ir, t, "__cvt_float32_to_" + d);
        // What the placement would find by a scan: the nodes of the list reading the fresh
        // name, in their order.
        if (!ir.operands.count(inner) && !ir.consts.count(inner)) {
          std::vector<std::pair<int64_t, NodeProto*>> at;
          for (NodeProto* c : readers.by_input(inner)) at.emplace_back(ir.index(*c), c);
          std::sort(at.begin(), at.end());
          Operand& rec = ir.operands[inner];
          for (const auto& [i, c] : at) rec.outputs.push_back(c);
        }
        readers.placed(*insert_node_loose(ir, pos, make_convert(name, t, inner, "float16", d)));
        copy_entry_as(quant_tab, t, inner);
        tab_at(quant_tab, t).dtype = "float16";
      }
      inserted = true;
    }
    loose.reset();
    if (inserted) ir.rebuild();
  }

  // Phase B: float16 islands around the listed operators.
  HybridCfg cfg;
  for (int i = 0; i < ir.node->size(); ++i) {
    const NodeProto& n = ir.node->Get(i);
    const auto [want_fp16, need_fp16] = get_want_need_fp16(ir);
    const bool want = has(want_fp16, n.op_type()), need = has(need_fp16, n.op_type());
    if (!want && !need) continue;
    ConnectedOperands opers = get_connected_operands(ir, n, quant_tab, {"exDataConvert"}, "down");
    if (n.input_size() == 0 || n.output_size() == 0) throw IndexError("list index out of range");
    const std::string& d0 = tab_at(quant_tab, n.input(0)).dtype;
    if (want && d0 == "int16") continue;
    if (is_float_side(d0)) continue;
    const bool to_output = std::any_of(opers.begin(), opers.end(), [&](const auto& kv) { return ir.is_graph_output(kv.first); });
    // A left-out output is written as an empty name: the node's first output is its first
    // named one (a GRU read only for its last hidden state leaves out its sequence).
    const auto named = std::find_if(n.output().begin(), n.output().end(), [](const std::string& o) { return !o.empty(); });
    if (named == n.output().end()) continue;  // nothing reads a node of no named output
    const std::string& first_out = *named;
    if (!to_output) {
      if (need && opers.size() > 1) {
        ConnectedOperands only;
        only[first_out] = "bottom";
        opers = std::move(only);
      }
      if (want) continue;
    }
    // The whole island's arithmetic must fit float16, not only the node's first tensors:
    // every tensor that moves with it, and, for a normalisation, the squared deviations of
    // its input, whose mean it takes in float16 (a transformer's residual stream reaches a
    // few hundred, whose squares pass 65504).
    bool in_fp16_range = true;
    auto range_fits = [&](const std::string& t, bool first) {
      auto it = quant_tab.find(t);
      if (it == quant_tab.end()) return;
      if (it->second.min.empty() || it->second.max.empty()) {
        if (first) throw IndexError("list index out of range");
        return;  // a tensor of the island without a range yet imposes nothing
      }
      if (outside_fp16(it->second.min[0]) || outside_fp16(it->second.max[0])) in_fp16_range = false;
    };
    range_fits(n.input(0), true);
    range_fits(first_out, true);
    for (const auto& kv : opers) range_fits(kv.first, false);
    if (is_normalisation(n.op_type())) {
      auto it = quant_tab.find(n.input(0));
      if (it != quant_tab.end() && !it->second.min.empty() && !it->second.max.empty()) {
        const double span = it->second.max[0] - it->second.min[0];
        if (outside_fp16(span * span)) in_fp16_range = false;
      }
    }
    bool nod_output_added = false;
    for (const auto& [k, pos] : opers) {
      if (std::find(n.output().begin(), n.output().end(), k) != n.output().end()) {
        if (nod_output_added) continue;
        nod_output_added = true;
      }
      if (in_fp16_range)
        cfg.custom_quantize_layers[k] = "float16";
      else
        vexoLog::w(format("Node '{}' is out of range of float16! skip hybrid '{}'!", {n.name(), k}));
    }
  }
  // A QAT model's ranges are its meaning; elsewhere the chain gets the 16 bits it needs.
  if (!ir.qat)
    for (const std::string& t : narrow_root_sums(ir, quant_tab))
      if (!cfg.custom_quantize_layers.count(t)) cfg.custom_quantize_layers[t] = "int16";
  // The island of an operator writing a model output names the operator's output and the
  // output behind the boundary converter, one layer: no repetition of the user's to report.
  apply_hybrid_cfg(ir, quant_tab, cfg, false, "normal", false, false, hybrid_hooks(ir));

  // Phase C: no converter at the model boundary keeps float16 on its outer side.
  for (const std::string& in : std::vector<std::string>(ir.inputs)) {
    for (NodeProto* c : std::vector<NodeProto*>(ir.next_nodes(in))) {
      if (c->op_type() != "exDataConvert" || attr_text(ir, *c, "i_dtype") != "float16") continue;
      ir.set_attr(*c, "i_dtype", std::string("float32"));
      if (auto it = quant_tab.find(in); it != quant_tab.end()) it.value().dtype = "float32";
    }
  }
  for (const std::string& out : std::vector<std::string>(ir.outputs)) {
    const std::vector<NodeProto*> pre = ir.pre_nodes(out);
    if (pre.empty()) continue;
    NodeProto* c = pre[0];
    if (c->op_type() != "exDataConvert" || attr_text(ir, *c, "o_dtype") != "float16") continue;
    ir.set_attr(*c, "o_dtype", std::string("float32"));
    if (auto it = quant_tab.find(out); it != quant_tab.end()) it.value().dtype = "float32";
  }
  if (!ir.qat) _restore_fp32_boundary(input_meta);
  return 0;
}

// An island that reaches the model boundary merges its converter with the boundary's one
// into a float16-to-float16 conversion, which the clean-up removes: the model would then
// hand float16 across a boundary declared float32. Such a tensor gets its float32 converter
// back.
void Quantizer::_restore_fp32_boundary(const IoMetas& input_meta) {
  bool inserted = false;
  for (const IoMeta& meta : input_meta) {
    const std::string& t = meta.name;
    auto it = quant_tab.find(t);
    if (meta.dtype != "float32" || it == quant_tab.end() || it->second.dtype != "float16") continue;
    if (!ir.operands.count(t)) continue;
    const std::string inner = node_name_join(ir, t, "_float16");
    if (meta.is_output) {
      const std::vector<NodeProto*> pre = ir.pre_nodes(t);
      if (pre.empty() || pre[0]->op_type() == "exDataConvert") continue;
      NodeProto* producer = pre[0];
      for (int k = 0; k < producer->output_size(); ++k)
        if (producer->output(k) == t) producer->set_output(k, inner);
      for (NodeProto* c : every_reader(ir, t)) rename_reads(*c, t, inner);
      ir.insert_node(ir.index(*producer) + 1,
                     make_convert(node_name_join(ir, t, "__cvt_float16_to_float32"), inner, t, "float16", "float32"));
    } else {
      const std::vector<NodeProto*> consumers = every_reader(ir, t);
      if (consumers.empty()) continue;
      int64_t pos = ir.index(*consumers[0]);
      for (NodeProto* c : consumers) {
        rename_reads(*c, t, inner);
        pos = std::min(pos, ir.index(*c));
      }
      ir.insert_node(pos,
                     make_convert(node_name_join(ir, t, "__cvt_float32_to_float16"), t, inner, "float32", "float16"));
    }
    copy_entry_as(quant_tab, t, inner);
    tab_at(quant_tab, t).dtype = "float32";
    inserted = true;
  }
  if (inserted) ir.rebuild();
}

namespace {

// An insertion-ordered list without duplicates.
struct NameList {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  void add(const std::string& s) {
    if (seen.insert(s).second) names.push_back(s);
  }
  bool count(const std::string& s) const { return seen.count(s) != 0; }
};

LayerMap layer_map_of(const NameList& hybrid, const std::string& dtype) {
  LayerMap m;
  for (const std::string& n : hybrid.names) m.layers[n] = dtype;
  return m;
}

// The depth-first walk of the custom ranges, on an explicit stack so that a long chain of
// nodes cannot exhaust the call stack. Pre-order as the recursive form: a node is listed
// when first met and expanded at once, its neighbours in the stored order; `stop` is listed
// when reached but not expanded.
struct Visit {
  std::vector<NodeProto*> order;
  std::unordered_set<const NodeProto*> seen;
  bool add(NodeProto* n) {
    if (!seen.insert(n).second) return false;
    order.push_back(n);
    return true;
  }
};

void dfs(const IRGraph& ir, NodeProto* from, NodeProto* stop, bool reverse, Visit& visit) {
  if (from == stop || !from || !stop) return;
  auto next = [&](const NodeProto& n) { return reverse ? ir.pre_nodes(n) : ir.next_nodes(n); };
  struct Frame {
    std::vector<NodeProto*> nbrs;
    size_t k = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({next(*from)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.k == top.nbrs.size()) {
      stack.pop_back();
      continue;
    }
    NodeProto* nod = top.nbrs[top.k++];
    if (!visit.add(nod)) continue;
    if (nod != stop) stack.push_back({next(*nod)});
  }
}

}  // namespace

std::optional<LayerMap> Quantizer::_hybrid_default() const {
  if (!entropy) return std::nullopt;
  NameList hybrid;
  for (const auto& [k, v] : *entropy) {
    if (v < 0.51) continue;
    if (ir.pre_nodes(k).empty()) continue;
    hybrid.add(k);
    auto op = ir.operands.find(k);
    if (op == ir.operands.end()) continue;
    for (const NodeProto* nod : op->second.outputs) {
      if (nod->output_size() == 0) continue;
      const std::string& outp = nod->output(0);
      if (!hybrid.count(outp) && quant_tab.count(outp)) hybrid.add(outp);
    }
  }
  if (entropy_w)
    for (const auto& [k, v] : *entropy_w)
      if (!(v < 0.6)) hybrid.add(k);
  return layer_map_of(hybrid, "float16");
}

namespace {

// The step-1 model file beside the configuration, where the user looks the tensor names up:
// step 1 names both after the model's whole stem, dots included; another name is cut at its
// file name's first ".".
std::string custom_model_path(const std::string& path) {
  const std::string suffix = ".quantization.cfg";
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const bool step1 =
      path.size() > base + suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  const size_t dot = step1 ? path.size() - suffix.size() : path.find('.', base);
  return path.substr(0, dot) + ".model";
}

struct PairEnds {
  NodeProto* input_node;
  NodeProto* output_node;
};

// One pair's checks; aborts naming the entry that fails. `written` tells whether the model
// file the messages point to exists yet: step 1 checks its pairs before it writes a file.
PairEnds pair_ends(const IRGraph& ir, const CustomPair& sec, const std::string& model_path, bool written = true) {
  const auto look_up = [&](const char* what) {
    return written ? format("Please open the '{}' using netron to view the {} name", {model_path, what})
                   : format("No file was written, and the loaded graph is quantised now: load the model again, run "
                            "hybrid_quantization_step1 without custom_hybrid and open the '{}' it writes using netron "
                            "to view the {} name",
                            {model_path, what});
  };
  if (sec.names.size() != 2)
    vexoLog::e(
        "Custom hybrid quantization only supports single input name and singel output name, rewirte custom_hybrid");
  const CustomName& in = sec.names[0];
  const CustomName& out = sec.names[1];
  if (!in.is_str && !in.falsy) vexoLog::e(format("The input name {} must be a str", {in.value}));
  if (!out.is_str && !out.falsy) vexoLog::e(format("The output name {} must be a str", {out.value}));
  if (!in.is_str || !ir.operands.count(in.value))
    vexoLog::e(format("The input name {} is not exists. {}", {in.value, look_up("input")}));
  if (!out.is_str || !ir.operands.count(out.value))
    vexoLog::e(format("The output name {} is not exists. {}", {out.value, look_up("output")}));
  const std::vector<NodeProto*>& consumers = ir.operands.at(in.value).outputs;
  NodeProto* input_node = consumers.empty() ? nullptr : consumers[0];
  NodeProto* output_node = ir.operands.at(out.value).input;
  if (!input_node)
    vexoLog::e(format("The input name {} of the custom_hybrid is read by no node, a range cannot start there!",
                      {in.value}));
  if (!output_node)
    vexoLog::e(format("The output name {} of the custom_hybrid is written by no node, a range cannot end there!",
                      {out.value}));
  return {input_node, output_node};
}

}  // namespace

void check_custom_pairs(const IRGraph& ir, const std::string& path, const std::vector<CustomPair>& custom_hybrid) {
  const std::string model_path = custom_model_path(path);
  for (const CustomPair& sec : custom_hybrid) pair_ends(ir, sec, model_path, false);
}

LayerMap Quantizer::_hybrid_custom(const std::string& path, const std::vector<CustomPair>& custom_hybrid) const {
  NameList hybrid;
  const std::string model_path = custom_model_path(path);
  for (const CustomPair& sec : custom_hybrid) {
    const auto [input_node, output_node] = pair_ends(ir, sec, model_path);
    Visit backward, forward;
    backward.add(output_node);
    dfs(ir, output_node, input_node, true, backward);
    forward.add(input_node);
    dfs(ir, input_node, output_node, false, forward);
    std::vector<NodeProto*> nodes;
    for (NodeProto* n : forward.order)
      if (backward.seen.count(n)) nodes.push_back(n);
    if (nodes.empty()) {
      vexoLog::w(format("Cannot find the quantization layer corresponding to the {} in the custom_hybrid, "
                        "custom_quantize_layers in the {} is empty",
                        {sec.printed, path}));
      continue;
    }
    for (const NodeProto* n : nodes)
      for (const std::string& o : n->output())
        if (!hybrid.count(o) && quant_tab.count(o)) hybrid.add(o);
  }
  const bool int16_target = ir.npu_target == "t3" || ir.npu_target == "w1";
  return layer_map_of(hybrid, int16_target ? "int16" : "float16");
}


HybridDoc Quantizer::save_hybrid_cfg(const std::string& path, bool proposal, int64_t proposal_dataset_size,
                                     const std::vector<CustomPair>& custom_hybrid) {
  // A size below 1 leaves no sample to widen the batch to, which the proposal would blame
  // on the model.
  if (proposal && proposal_dataset_size < 1) vexoLog::e("The proposal_dataset_size must >= 1!");
  std::error_code ec;
  if (!path.empty() && std::filesystem::exists(path, ec))
    vexoLog::w(format("The {} exists, rewrite it!", {path}));
  HybridDoc doc = hybrid_doc_for_file(quant_tab);
  if (proposal)
    doc.custom_quantize_layers = mix_plan::propose(ir, param, quant_tab, doc, proposal_dataset_size);
  else if (!custom_hybrid.empty())
    doc.custom_quantize_layers = _hybrid_custom(path, custom_hybrid);
  Services::hybrid_yaml().write(path, doc);
  return doc;
}

void Quantizer::load_hybrid_cfg(const std::string& path) {
  HybridDoc doc;
  // A file without content holds no document: the first rule finds no sections.
  Services::hybrid_yaml().read(path, doc);
  load_hybrid_cfg(doc);
}

void Quantizer::load_hybrid_cfg(const HybridDoc& doc) {
  if (!param.qalgorithm) missing_param_key(param, "qalgorithm");
  const std::string alg = *param.qalgorithm;
  apply_hybrid_cfg(ir, quant_tab, to_hybrid_cfg(doc, quant_tab, true), true, alg, true, false, hybrid_hooks(ir));
  _optimize_param();
  compute_param(ir, quant_tab, param.input_meta);
  if (alg == "normal") {
    vexoLog::d("quantized_algorithm is normal, skip re-quantization!");
  } else if (alg == "kl_divergence") {
    vexoLog::d("quantized_algorithm is kl_divergence, skip re-quantization!");
  } else if (alg == "mmse") {
    vexoLog::d("quantized_algorithm is mmse, start re-quantization ...");
    _mmse_refine();
    _optimize_param();
    compute_param(ir, quant_tab, param.input_meta);
  } else {
    vexoLog::e(format("Unsupport quantized_algorithm {}", {alg}));
  }
}

}  // namespace vexo
