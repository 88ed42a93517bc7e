// The hybrid configuration: user ranges into the table, and layers switched to another
// precision with exDataConvert nodes wherever a tensor crosses between precisions.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "api/calib_kit/compute_param.h"
#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/graph_names.h"
#include "api/model_net/graph_norm_util.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

namespace {

using pytext::format;

// A consumer of a planned tensor: a node, or the graph output of that name.
using Consumer = std::variant<onnx::NodeProto*, std::string>;
struct Want {
  std::string dtype;
  std::vector<Consumer> consumers;
};
struct CvtPlan {
  std::optional<std::string> s_dtype;
  ordered_map<std::string, Want> d_dtypes;
};
// The keys of d_dtypes: a reading node by its name, the graph output by the tensor's name.
// Apart, a node named like the tensor it reads would take the output's place.
std::string node_key(const std::string& name) { return "n" + name; }
std::string output_key(const std::string& tensor) { return "o" + tensor; }
using CvtPlans = ordered_map<std::string, CvtPlan>;

void apply_ranges(QuantTab& tab, const std::vector<HybridParam>& params, const std::string& quant_alg) {
  for (const HybridParam& p : params) {
    auto it = tab.find(p.name);
    if (it == tab.end()) VEXOLog::e(format("The quantize_parameters['{}'] is invalid!", {p.name}));
    if (!p.min) VEXOLog::e(format("The quantize_parameters['{}']['min'] is missing!", {p.name}));
    if (!p.max) VEXOLog::e(format("The quantize_parameters['{}']['max'] is missing!", {p.name}));
    for (const HybridField& f : p.fields) {
      if (!f.in_table) VEXOLog::e(format("The quantize_parameters['{}']['{}'] is invalid!", {p.name, f.field}));
      if (f.field == "min" || f.field == "max") continue;
      if (!f.equal)
        VEXOLog::e(format("The quantize_parameters['{}']['{}'] is not allowed to be modified!", {p.name, f.field}));
    }
    QPar& par = it.value();
    if (par.min == *p.min && par.max == *p.max) continue;
    if (quant_alg != "normal")
      VEXOLog::e(format("Not support modify quantize_parameters when config.quantized_algorithm = {}", {quant_alg}));
    CustomRange c;
    c.min_from = par.min;
    c.max_from = par.max;
    // Only the first element is taken over: an empty list in the file has none to give.
    if (p.min->empty()) VEXOLog::e(format("The quantize_parameters['{}']['min'] is empty!", {p.name}));
    if (p.max->empty()) VEXOLog::e(format("The quantize_parameters['{}']['max'] is empty!", {p.name}));
    if (par.min.empty() || par.max.empty()) throw IndexError("list index out of range");
    // A range a hand edit left empty or not a number would quantise the tensor to nothing.
    const double lo = (*p.min)[0], hi = (*p.max)[0];
    if (std::isnan(lo) || std::isnan(hi) || lo > hi)
      VEXOLog::e(format("The quantize_parameters['{}'] range [{}, {}] holds no value: its min must not be above its "
                        "max!",
                        {p.name, pytext::repr(lo), pytext::repr(hi)}));
    par.min[0] = (*p.min)[0];
    par.max[0] = (*p.max)[0];
    c.min_to = par.min;
    c.max_to = par.max;
    par.custom = std::move(c);
  }
}

bool is_float_request(const std::string& d) { return d == "float16" || d == "bfloat16" || d == "tfloat32"; }

bool has_float16_rule(const std::string& op) {
  for (const char* k : {"Conv", "ConvTranspose", "Gemm", "MatMul", "exDotProduct", "LSTM", "exLSTM", "GRU", "exGRU"})
    if (op == k) return true;
  return false;
}

void plan_layer(IRGraph& ir, QuantTab& tab, CvtPlans& cvts, const std::string& layer, const std::string& dtype,
                onnx::NodeProto* node, bool ignore_target, const HybridHooks& hooks) {
  if (!ignore_target && (ir.npu_target == "t3" || ir.npu_target == "w1") && has_float16_rule(node->op_type()) &&
      is_float_request(dtype))
    VEXOLog::e(format("'{}: {}' not supported in custom_quantize_layers at {}, only support int8/int16!",
                      {layer, dtype, hooks.soc_of(ir.npu_target)}));
  for (const std::string& inp : node->input()) {
    auto it = tab.find(inp);
    if (it == tab.end()) continue;
    QPar& par = it.value();
    if (is_int_dtype(dtype) && par.min.empty())
      VEXOLog::e(format("'{}' not supported in custom_quantize_layers for '{}'!", {dtype, layer}));
    if (ir.consts.count(inp)) {
      par.dtype = dtype;
      continue;
    }
    if (par.dtype == dtype) continue;
    CvtPlan& rec = cvts[inp];
    if (!rec.s_dtype) rec.s_dtype = par.dtype;
    const std::string key = node_key(node->name());
    if (rec.d_dtypes.count(key)) {
      rec.d_dtypes[key] = Want{dtype, {node}};
      if (*rec.s_dtype == dtype) rec.d_dtypes.erase(key);
    } else {
      rec.d_dtypes[key] = Want{dtype, {node}};
    }
  }
  for (const std::string& outp : node->output()) {
    auto it = tab.find(outp);
    if (it == tab.end() || it->second.dtype == dtype) continue;
    const std::string old = it->second.dtype;
    CvtPlan& rec = cvts[outp];
    rec.s_dtype = dtype;
    auto want_old = [&](const std::string& key, Consumer c) {
      auto w = rec.d_dtypes.find(key);
      if (w == rec.d_dtypes.end())
        rec.d_dtypes[key] = Want{old, {std::move(c)}};
      else if (w->second.dtype == dtype)
        rec.d_dtypes.erase(key);
    };
    // The readers at any depth, as the nodes of the list that make the reads: a reader inside
    // a branch or body stands with the node that holds its graph.
    for (onnx::NodeProto* n : every_reader(ir, outp)) want_old(node_key(n->name()), n);
    if (ir.is_graph_output(outp)) want_old(output_key(outp), outp);
  }
}

void group_by_dtype(CvtPlan& rec) {
  ordered_map<std::string, std::string> dtype_map;
  for (auto it = rec.d_dtypes.begin(); it != rec.d_dtypes.end(); ++it) {
    auto g = dtype_map.find(it->second.dtype);
    if (g == dtype_map.end()) {
      dtype_map[it->second.dtype] = it->first;
      continue;
    }
    Want& gather = rec.d_dtypes.at(g->second);
    for (Consumer& c : it.value().consumers) gather.consumers.push_back(std::move(c));
    it.value().consumers.clear();
  }
}

onnx::NodeProto make_convert(const std::string& name, const std::string& in, const std::string& out,
                             const std::string& i_dtype, const std::string& o_dtype) {
  onnx::NodeProto n;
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

void copy_entry(QuantTab& tab, const std::string& src, const std::string& dst, const std::string& dtype) {
  if (!tab.count(dst)) {
    QPar copy = tab_at(tab, src);
    copy.name = dst;
    tab[dst] = std::move(copy);
  }
  tab.at(dst).dtype = dtype;
}

// Turns the record's groups into converters; true when one went in.
bool insert_converters(IRGraph& ir, QuantTab& tab, const std::string& t, CvtPlan& rec, const std::string& i_name,
                       onnx::NodeProto* pre_nod) {
  const std::string& s = *rec.s_dtype;
  bool inserted = false;
  for (auto it = rec.d_dtypes.begin(); it != rec.d_dtypes.end(); ++it) {
    const Want& want = it->second;
    if (want.consumers.empty()) continue;
    const bool to_output =
        ir.is_graph_output(t) && std::any_of(want.consumers.begin(), want.consumers.end(), [](const Consumer& c) {
          return std::holds_alternative<std::string>(c);
        });
    std::string o_name = to_output ? t : t + "__" + want.dtype;
    std::string cvt_name = t + "__cvt_" + s + "_" + want.dtype;
    // Converters of this tensor made before, in list order, each named by the one before it
    // with the next number: found by name in the index rather than by a walk of the list
    // per converter, which cost the list times the converters.
    int rep_cvt = 0;
    for (int64_t after = -1;;) {
      const int64_t at = ir.index(cvt_name);
      if (at <= after || at >= ir.node->size()) break;
      const onnx::NodeProto& n = ir.node->Get(static_cast<int>(at));
      if (n.name() != cvt_name || n.op_type() != "exDataConvert" || !n.output_size() || n.output(0) != o_name) break;
      const std::string suffix = std::to_string(++rep_cvt);
      cvt_name.append(1, '_').append(suffix);
      o_name.append(1, '_').append(suffix);
      after = at;
    }
    // Kept while free; a node or tensor of the model that bears one is not a converter of
    // this tensor, and the made name takes the next number instead.
    if (!to_output) o_name = free_name(ir, o_name, NameSuffix::kNumber);
    cvt_name = free_name(ir, cvt_name, NameSuffix::kNumber);
    const onnx::NodeProto cvt = make_convert(cvt_name, i_name, o_name, s, want.dtype);
    copy_entry(tab, t, i_name, s);
    copy_entry(tab, t, o_name, want.dtype);
    if (to_output) {
      insert_node_loose(ir, ir.index(*pre_nod) + 1, cvt);
      inserted = true;
      continue;
    }
    int64_t min_idx = -1;
    std::vector<std::pair<int64_t, onnx::NodeProto*>> readers;
    for (const Consumer& c : want.consumers) {
      onnx::NodeProto* n = std::get<onnx::NodeProto*>(c);
      bool reads = false;
      for (int k = 0; k < n->input_size(); ++k)
        if (n->input(k) == t) n->set_input(k, o_name), reads = true;
      // The made name is free in the branches and bodies too, so none of them declares it.
      norm::rename_body_reads(*n, t, o_name);
      const int64_t pos = ir.index(*n);
      if (min_idx == -1 || pos < min_idx) min_idx = pos;
      if (reads) readers.emplace_back(pos, n);
    }
    if (min_idx != -1) {
      // What the placement would find by a scan of the list: the nodes renamed above read
      // the fresh name, in their order, each once.
      if (!ir.operands.count(o_name) && !ir.consts.count(o_name)) {
        std::sort(readers.begin(), readers.end());
        readers.erase(std::unique(readers.begin(), readers.end()), readers.end());
        Operand& rec = ir.operands[o_name];
        for (const auto& [pos, n] : readers) rec.outputs.push_back(n);
      }
      insert_node_loose(ir, min_idx, cvt);
      inserted = true;
    }
  }
  return inserted;
}

// The internal tensors an extended operator names in its "q_" attributes follow the dtype
// of its first input with an entry.
void follow_input_dtypes(const IRGraph& ir, QuantTab& tab) {
  for (const onnx::NodeProto& n : *ir.node) {
    if (n.op_type().rfind("ex", 0) != 0) continue;
    std::optional<std::string> src;
    for (const std::string& in : n.input()) {
      auto it = tab.find(in);
      if (it != tab.end()) {
        src = it->second.dtype;
        break;
      }
    }
    for (const onnx::AttributeProto& a : n.attribute()) {
      if (a.type() != onnx::AttributeProto::STRING || a.name().rfind("q_", 0) != 0) continue;
      auto it = tab.find(a.s());
      if (src && !src->empty() && it != tab.end()) it.value().dtype = *src;
    }
  }
}

}  // namespace

QuantTab& apply_hybrid_cfg(IRGraph& ir, QuantTab& quant_tab, const HybridCfg& cfg, bool update_range,
                           const std::string& quant_alg, bool repeat_tip, bool ignore_target,
                           const HybridHooks& hooks) {
  if (update_range) apply_ranges(quant_tab, cfg.params, quant_alg);
  CvtPlans insert_cvts;
  // The layer nodes taken so far, looked up once per entry.
  std::unordered_set<const onnx::NodeProto*> nodes_processed;
  if (cfg.custom_quantize_layers.empty()) return quant_tab;
  // The names of quantize_parameters, looked up once per entry.
  std::unordered_set<std::string_view> listed_params;
  if (cfg.quantize_parameters) listed_params.insert(cfg.quantize_parameters->begin(), cfg.quantize_parameters->end());

  {
    // The planning reads the graph and writes only the table: the readers of each layer's
    // tensors come from one index instead of a walk of the list per tensor.
    ReaderScope readers(ir);
    for (const auto& [layer, dtype] : cfg.custom_quantize_layers) {
      if ((cfg.quantize_parameters && !listed_params.count(layer)) || ir.inputs_with_const.count(layer))
        VEXOLog::e(format("Invalid operands name '{}' in custom_quantize_layers!", {layer}));
      if (dtype != "int8" && dtype != "int16" && dtype != "float16")
        VEXOLog::e(format("'{}' not supported in custom_quantize_layers!", {dtype}));
      const std::vector<onnx::NodeProto*> nodes = ir.pre_nodes(layer);
      if (nodes.empty()) continue;
      onnx::NodeProto* node = nodes[0];
      if (!nodes_processed.insert(node).second) {
        if (repeat_tip) VEXOLog::w(format("The node that pointed by '{}' is specaifed repeatedly!", {layer}));
        continue;
      }
      if (node->op_type() == "exDataConvert") {
        if (ir.qat) continue;
        const std::vector<onnx::NodeProto*> pre = node->input_size() ? ir.pre_nodes(node->input(0))
                                                                     : std::vector<onnx::NodeProto*>{};
        if (pre.empty() || !ir.is_graph_output(layer)) continue;
        node = pre[0];
        // The node in front may be named by its own tensor too: it is one layer, planned
        // once, or the second plan sends the readers the first switched back to the old
        // dtype, depending on which entry comes first.
        if (!nodes_processed.insert(node).second) {
          if (repeat_tip) VEXOLog::w(format("The node that pointed by '{}' is specaifed repeatedly!", {layer}));
          continue;
        }
      }
      plan_layer(ir, quant_tab, insert_cvts, layer, dtype, node, ignore_target, hooks);
    }
  }

  // A graph output can keep its dtype only by a converter behind a producer that writes it
  // under a new name, which happens for outputs listed in the configuration. Any other
  // re-typed output would get a converter reading its own output: refused before the graph
  // changes.
  for (const auto& [t, rec] : insert_cvts) {
    if (!ir.is_graph_output(t) || cfg.custom_quantize_layers.count(t) || !rec.d_dtypes.count(output_key(t))) continue;
    VEXOLog::e(format("The graph output '{}' changes its dtype from '{}' to '{}', but only an output listed in "
                      "custom_quantize_layers can be converted back!",
                      {t, rec.d_dtypes.at(output_key(t)).dtype, rec.s_dtype.value_or("")}));
  }

  bool inserted = false;
  // Each converter is placed without the name index renumbered behind it; the rebuild below
  // orders it.
  std::optional<LoosePositions> loose(std::in_place, ir);
  for (auto it = insert_cvts.begin(); it != insert_cvts.end(); ++it) {
    const std::string& t = it->first;
    CvtPlan& rec = it.value();
    if (!rec.s_dtype) continue;
    if (rec.d_dtypes.empty()) {
      tab_at(quant_tab, t).dtype = *rec.s_dtype;
      continue;
    }
    group_by_dtype(rec);
    std::string i_name = t;
    onnx::NodeProto* pre_nod = nullptr;
    // Only an output that changes its own dtype has a converter to write it back; where only
    // its readers switch, its producer goes on writing it.
    const bool output_converted = std::any_of(rec.d_dtypes.begin(), rec.d_dtypes.end(), [](const auto& e) {
      return std::any_of(e.second.consumers.begin(), e.second.consumers.end(),
                         [](const Consumer& c) { return std::holds_alternative<std::string>(c); });
    });
    if (ir.is_graph_output(t) && cfg.custom_quantize_layers.count(t) && output_converted) {
      std::vector<onnx::NodeProto*> pre = ir.pre_nodes(t);
      if (pre.empty()) throw IndexError("list index out of range");
      pre_nod = pre[0];
      // A tensor of the model may already bear the made name: it keeps it, and the renamed
      // output takes the next number.
      i_name = free_name(ir, t + "__" + *rec.s_dtype, NameSuffix::kNumber);
      for (int k = 0; k < pre_nod->output_size(); ++k)
        if (pre_nod->output(k) == t) pre_nod->set_output(k, i_name);
      // The renamed output's record, made here: the converter's placement would look for its
      // writer in the whole list, once for every listed output.
      if (!ir.operands.count(i_name)) ir.operands[i_name].input = pre_nod;
      // Readers that take the producer's new dtype have no converter of their own: they read
      // the renamed tensor, not the copy written back for the output at the old dtype.
      std::unordered_set<const onnx::NodeProto*> converted;
      for (const auto& [key, want] : rec.d_dtypes)
        for (const Consumer& c : want.consumers)
          if (const auto* n = std::get_if<onnx::NodeProto*>(&c)) converted.insert(*n);
      for (onnx::NodeProto* n : every_reader(ir, t)) {
        if (converted.count(n)) continue;
        for (int k = 0; k < n->input_size(); ++k)
          if (n->input(k) == t) n->set_input(k, i_name);
        norm::rename_body_reads(*n, t, i_name);
      }
    }
    if (insert_converters(ir, quant_tab, t, rec, i_name, pre_nod)) inserted = true;
  }
  loose.reset();
  if (!inserted) return quant_tab;
  ir.rebuild();
  hooks.cleanup(quant_tab);
  follow_input_dtypes(ir, quant_tab);
  return quant_tab;
}

}  // namespace vexo
