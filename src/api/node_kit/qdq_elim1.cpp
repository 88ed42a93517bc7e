// The first form of Quantize/Dequantize elimination: the records of the trained Q/DQ nodes
// move onto the float tensors on their far side, which then stand for the quantised tensor,
// and the nodes whose parameters moved are bypassed and removed. Unlike the second form, a
// record once made is kept, and a meeting of two ranges keeps their intersection.
#include <functional>

#include "api/node_kit/qdq_shared.h"
#include "api/quantizer/no_quant.h"
#include "api/range_align/range_align.h"
#include "api/range_align/range_align_lists.h"

namespace vexo {

namespace {

using namespace qdq;

// The record of the node's quantised tensor, unless it has one: the first record wins.
void create_q_par(const IRGraph& ir, const NodeProto& nod, QatTab& tab) {
  std::string name;
  if (is_q(nod))
    name = nod.output(0);
  else if (is_dq(nod))
    name = nod.input(0);
  else
    return;
  if (!tab.count(name)) tab.insert({name, get_q_par(ir, nod, name)});
}

void update_par(QatRec& par, const std::string& name, const QatRec& par_new, const std::string& new_name) {
  if (dtype_of(par, name) == "float16") {
    par.dtype = par_new.dtype;
    par.scale = par_new.scale;
    par.zero_point = par_new.zero_point;
    par.min = par_new.min;
    par.max = par_new.max;
    return;
  }
  par.dtype = par_new.dtype;
  bool taken = false;
  const auto& nmin = need(par_new.min, new_name, "min");
  const auto& nmax = need(par_new.max, new_name, "max");
  if (nmin > need(par.min, name, "min")) {
    par.min = nmin;
    taken = true;
  }
  if (nmax < need(par.max, name, "max")) {
    par.max = nmax;
    taken = true;
  }
  if (taken) {
    par.scale = std::vector<double>{};
    par.zero_point = std::vector<int64_t>{};
  }
}

QuantTab no_tab() { return {}; }

std::vector<std::string> connected(const IRGraph& ir, const NodeProto& nod, const QatTab& tab,
                                   const std::vector<std::string>& ops, const char* dir) {
  std::vector<std::string> out;
  for (const auto& [k, pos] : get_connected_operands(ir, nod, no_tab(), ops, std::string(dir)))
    if (tab.count(k)) out.push_back(k);
  return out;
}

void seed(IRGraph& ir, QatTab& tab) {
  seed_consts(ir, tab);
  for (const auto& [k, v] : ir.operands) {
    if (v.dtype != DType::FLOAT || tab.count(k)) continue;
    QatRec r;
    r.name = k;
    r.dtype = "float16";
    tab.insert({k, std::move(r)});
  }
}

// The tensors of `reached` (the walk down from `start`) made from `start` alone: every
// tensor input of their producer is `start` or one of them. A Concat the walk crosses at
// level 3 with another input holds that input's values too, which the range from `start`
// does not describe, and neither does anything after it.
std::vector<std::string> made_from(IRGraph& ir, const std::string& start, const std::vector<std::string>& reached) {
  std::vector<std::string> made{start};
  for (bool grew = true; grew;) {
    grew = false;
    for (const std::string& k : reached) {
      if (contains(made, k)) continue;
      const std::vector<NodeProto*> pre = ir.pre_nodes(k);
      if (pre.size() != 1) continue;
      const auto& ins = pre[0]->input();
      // A constant the node reads as data (a Concat's part) holds values of its own; one it
      // reads as a shape, bound or index does not.
      bool all = true;
      for (int i = 0; i < ins.size() && all; ++i)
        all = ins[i].empty() || contains(made, ins[i]) ||
              (ir.consts.count(ins[i]) && skip_no_quant(ir, *pre[0], static_cast<size_t>(i)));
      if (all) {
        made.push_back(k);
        grew = true;
      }
    }
  }
  std::vector<std::string> out;
  for (const std::string& k : reached)
    if (contains(made, k)) out.push_back(k);
  return out;
}

// The span of two ranges, as a record without the parameters of either where it is wider.
QatRec span_of(const QatRec& a, const std::string& an, const QatRec& b, const std::string& bn) {
  std::vector<double> lo = need(a.min, an, "min"), hi = need(a.max, an, "max");
  const std::vector<double>& blo = need(b.min, bn, "min");
  const std::vector<double>& bhi = need(b.max, bn, "max");
  if (lo.size() != blo.size() || hi.size() != bhi.size() || lo.size() != hi.size()) {
    // Lists of other lengths run along no common axis: one range holds both.
    auto lowest = [](const std::vector<double>& v, const std::vector<double>& w) {
      return std::min(*std::min_element(v.begin(), v.end()), *std::min_element(w.begin(), w.end()));
    };
    auto highest = [](const std::vector<double>& v, const std::vector<double>& w) {
      return std::max(*std::max_element(v.begin(), v.end()), *std::max_element(w.begin(), w.end()));
    };
    lo = {lowest(lo, blo)};
    hi = {highest(hi, bhi)};
  } else {
    for (size_t i = 0; i < lo.size(); ++i) {
      lo[i] = std::min(lo[i], blo[i]);
      hi[i] = std::max(hi[i], bhi[i]);
    }
  }
  QatRec r = a;
  if (lo != *a.min || hi != *a.max) {
    r.min = std::move(lo);
    r.max = std::move(hi);
    r.scale = std::vector<double>{};
    r.zero_point = std::vector<int64_t>{};
  }
  return r;
}

bool has_range(const QatRec& r) { return r.min && r.max && !r.min->empty() && !r.max->empty(); }

// The records a Quantize node's range `src` gives the tensors of its walk up (`kept`, from
// its input `start`), crossing the nodes `crosses` takes. It goes no further up than an
// averaging pool of more than one element (passes_range_up). A Split's input holds every
// output's values: it takes the span of their ranges, and none where an output has none
// (it is read elsewhere, by values no range describes).
std::vector<std::pair<std::string, QatRec>> carry_up(IRGraph& ir, const QatTab& tab, const std::string& start,
                                                     const QatRec& src, const std::vector<std::string>& kept,
                                                     const std::function<bool(const NodeProto&)>& crosses) {
  std::vector<std::pair<std::string, QatRec>> out;
  if (!contains(kept, start)) return out;
  std::vector<std::pair<std::string, QatRec>> todo{{start, src}};
  while (!todo.empty()) {
    const std::string k = todo.back().first;
    QatRec rec = std::move(todo.back().second);
    todo.pop_back();
    if (std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == k; })) continue;
    out.emplace_back(k, rec);
    const std::vector<NodeProto*> pre = ir.pre_nodes(k);
    if (pre.size() != 1 || !crosses(*pre[0]) || !passes_range_up(ir, *pre[0])) continue;
    const NodeProto& p = *pre[0];
    if (p.op_type() == "Split") {
      bool all = true;
      for (const std::string& o : p.output()) {
        if (o == k || o.empty()) continue;
        auto it = tab.find(o);
        if (it == tab.end() || !has_range(it->second)) {
          all = false;
          break;
        }
        rec = span_of(rec, k, it->second, o);
      }
      if (!all) continue;
    }
    for (const std::string& i : p.input())
      if (contains(kept, i)) todo.emplace_back(i, rec);
  }
  return out;
}

std::vector<NodeProto*> sweep(IRGraph& ir, QatTab& tab) {
  std::vector<std::string> up{"AveragePool", "GlobalAveragePool", "Concat", "Relu", "Clip"};
  std::vector<std::string> down{"AveragePool", "GlobalAveragePool", "Split", "Relu", "Clip"};
  if (ir.opt_level == 3) {
    up.emplace_back("Split");
    down.emplace_back("Concat");
  }
  const std::vector<std::string> copy_also{"AveragePool", "GlobalAveragePool", "Concat", "Split", "Relu", "Clip"};
  // An interpolating Resize makes values between (or, cubic, past) its samples: only a
  // nearest one copies its input's record.
  auto copies_record = [&](const NodeProto& n) { return keeps_range(n) || contains(copy_also, n.op_type()); };

  std::vector<NodeProto*> nodes_rm;
  const bool nested = holds_graphs(ir);
  for (NodeProto* nod : node_list(ir)) {
    if (is_q(*nod) || is_dq(*nod)) {
      const bool q = is_q(*nod);
      create_q_par(ir, *nod, tab);
      std::vector<NodeProto*> near = q ? ir.pre_nodes(nod->input(0)) : ir.next_nodes(nod->output(0)).nodes();
      if (near.empty() || std::any_of(near.begin(), near.end(), [&](const NodeProto* n) {
            return n->op_type() == (q ? "DequantizeLinear" : "QuantizeLinear");
          }))
        continue;
      const std::vector<std::string> kept = connected(ir, *nod, tab, q ? up : down, q ? "up" : "down");
      // The bypass renames a Quantize node's input to its output, and reads a Dequantize
      // node's input for its output: a graph output there would lose its name.
      // A Loop or Scan body (or a graph inside a branch) reading the name that goes must
      // be able to read the one that stays.
      const bool blocked = ir.is_graph_output(q ? nod->input(0) : nod->output(0)) ||
                           (nested && !bodies_can_read(ir, q ? nod->input(0) : nod->output(0),
                                                       q ? nod->output(0) : nod->input(0))) ||
                           std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
                             return q ? ir.inputs_with_const.count(k) > 0 : ir.is_graph_output(k);
                           });
      if (blocked) continue;
      // Two Quantize nodes of one tensor fold into one: the output name of the one that goes
      // would be lost where it is a graph output.
      if (q) {
        const bool out_named = ir.is_graph_output(nod->output(0));
        bool twin_output = false;
        for (const NodeProto* r : ir.next_nodes(nod->input(0)))
          if (r != nod && is_q(*r) && (out_named || ir.is_graph_output(r->output(0)))) twin_output = true;
        if (twin_output) continue;
      }
      const std::string src_name = q ? nod->output(0) : nod->input(0);
      const QatRec src = rec_at(tab, src_name);
      if (q) {
        const std::vector<std::pair<std::string, QatRec>> recs =
            carry_up(ir, tab, nod->input(0), src, kept,
                     [&](const NodeProto& n) { return keeps_range(n) || contains(up, n.op_type()); });
        std::vector<std::string> walk;
        for (const auto& e : recs) walk.push_back(e.first);
        // Above a Quantize node, a tensor the range reaches that something else reads needs
        // its own values: the node stays.
        if (std::any_of(walk.begin(), walk.end(),
                        [&](const std::string& k) { return read_off_walk(ir, *nod, walk, k, nested); }))
          continue;
        for (const auto& [k, rec] : recs) update_par(rec_at(tab, k), k, rec, src_name);
        nodes_rm.push_back(nod);
        continue;
      }
      std::vector<std::string> reach = kept;
      if (src.min && src.max && !src.min->empty() && !src.max->empty())
        reach = within_clamps(ir, made_from(ir, nod->output(0), kept),
                              *std::min_element(src.min->begin(), src.min->end()),
                              *std::max_element(src.max->begin(), src.max->end()));
      else
        reach = made_from(ir, nod->output(0), kept);
      for (const std::string& k : reach) update_par(rec_at(tab, k), k, src, src_name);
      nodes_rm.push_back(nod);
    } else if (copies_record(*nod) && nod->input_size() > 0) {
      auto it = tab.find(nod->input(0));
      if (it == tab.end()) continue;
      // A Concat's output holds every input's values: the first input's record stands for it
      // only where all inputs share that range.
      if (nod->op_type() == "Concat" && it->second.min &&
          !std::all_of(nod->input().begin(), nod->input().end(), [&](const std::string& in) {
            auto r = tab.find(in);
            return r != tab.end() && r->second.min && same_range(r->second, in, it->second, nod->input(0));
          }))
        continue;
      // A Clip whose bounds leave its input's range makes values outside it.
      if (nod->op_type() == "Clip" && it->second.min && it->second.max && !it->second.min->empty() &&
          !it->second.max->empty() &&
          within_clamps(ir, {nod->output(0)}, *std::min_element(it->second.min->begin(), it->second.min->end()),
                        *std::max_element(it->second.max->begin(), it->second.max->end()))
              .empty())
        continue;
      // A Relu of values all below 0 makes zeros, which lie above their range.
      if (nod->op_type() == "Relu" && it->second.max && !it->second.max->empty() &&
          *std::max_element(it->second.max->begin(), it->second.max->end()) < 0)
        continue;
      const QatRec src = it->second;
      for (int o = 0; o < nod->output_size(); ++o) {
        QatRec r = src;
        r.name = nod->output(o);
        auto at = tab.find(nod->output(o));
        if (at != tab.end())
          at.value() = std::move(r);
        else
          tab.insert({nod->output(o), std::move(r)});
        if (nod->op_type() != "Split") break;
      }
    }
  }
  return nodes_rm;
}

void gather_tables(IRGraph& ir, QatTab& tab) {
  const std::vector<std::string> ops{"AveragePool", "GlobalAveragePool", "Split", "Concat", "Relu", "Clip"};
  for (NodeProto* nod : node_list(ir)) {
    if (nod->op_type() != "Gather") continue;
    const std::string data = nod->input(0);
    if (!ir.consts.count(data) || tab.count(data) || !holds_codes(ir, data)) continue;
    const std::vector<std::string> names = connected(ir, *nod, tab, ops, "down");
    if (names.empty()) continue;
    const QatRec& par0 = rec_at(tab, names[0]);
    const auto& s0 = need(par0.scale, names[0], "scale");
    const auto& z0 = need(par0.zero_point, names[0], "zero_point");
    for (size_t i = 1; i < names.size(); ++i) {
      const QatRec& r = rec_at(tab, names[i]);
      if (need(r.scale, names[i], "scale") != s0 || need(r.zero_point, names[i], "zero_point") != z0)
        VEXOLog::e("The q-par is different between " + names[0] + " and " + names[i] + "!");
    }
    if (s0.empty() || z0.empty()) throw Error("The quantization parameters of '" + names[0] + "' are empty");
    const int32_t table_elem = ir.get_const_proto(data)->data_type();
    const Tensor values = gather_table_values(ir, *nod, names, s0, z0);
    const std::string table = gather_float_table(ir, *nod);
    ir.set_const(table, values);
    float_gathered(ir, *nod, table_elem);
    QatRec copy = par0;
    copy.name = table;
    tab.insert({table, std::move(copy)});
  }
}

void replace_inputs(NodeProto& n, const std::string& from, const std::string& to) {
  for (int k = 0; k < n.input_size(); ++k)
    if (n.input(k) == from) n.set_input(k, to);
}

// A QAT model holds a pair per tensor: the records and nodes that go are gathered and taken
// out once, each removal costing what it changes rather than the length of the lists.
void bypass_and_remove(IRGraph& ir, QatTab& tab, const std::vector<NodeProto*>& nodes_rm) {
  std::unordered_set<std::string> skip;
  std::unordered_set<std::string> erased;
  const std::unordered_set<const NodeProto*> rm_set(nodes_rm.begin(), nodes_rm.end());
  auto in_rm = [&](const NodeProto* n) { return rm_set.count(n) > 0; };
  const bool nested = holds_graphs(ir);
  for (NodeProto* nod : nodes_rm) {
    if (skip.count(nod->name())) continue;
    if (is_q(*nod)) {
      const std::vector<NodeProto*> pre = ir.pre_nodes(nod->input(0));
      if (pre.empty()) continue;
      NodeProto* pre_nod = pre[0];
      const std::string in = nod->input(0), out = nod->output(0);
      for (int i = 0; i < pre_nod->output_size(); ++i) {
        if (pre_nod->output(i) != in) continue;
        const std::vector<NodeProto*> readers = ir.next_nodes(in);
        for (NodeProto* nod_p : readers) {
          if (nod_p == nod) {
            erased.insert(in);
            pre_nod->set_output(i, out);
          } else if (in_rm(nod_p)) {
            // A second Quantize node of the same tensor: its readers take this one's output.
            const std::string other = nod_p->output(0);
            for (NodeProto* nod2 : std::vector<NodeProto*>(ir.next_nodes(other))) replace_inputs(*nod2, other, out);
            if (nested) rewire_body_reads(ir, other, out);
            skip.insert(nod_p->name());
          } else {
            replace_inputs(*nod_p, in, out);
          }
        }
      }
      if (nested) rewire_body_reads(ir, in, out);
    } else if (is_dq(*nod)) {
      const std::string out = nod->output(0);
      for (NodeProto* next : std::vector<NodeProto*>(ir.next_nodes(out)))
        for (int i = 0; i < next->input_size(); ++i)
          if (next->input(i) == out) {
            erased.insert(out);
            next->set_input(i, nod->input(0));
          }
      if (nested) rewire_body_reads(ir, out, nod->input(0));
    }
  }
  erase_records(tab, erased);
  LoosePositions loose(ir);
  remove_nodes_loose(ir, IRGraph::NodeSpan(nodes_rm));
}

void to_converters(IRGraph& ir, QatTab& tab) {
  std::vector<std::pair<int64_t, NodeProto>> add;
  int64_t i = 0;
  for (NodeProto* nod : node_list(ir)) {
    const int64_t idx = i++;
    const bool q = is_q(*nod);
    if (!q && !is_dq(*nod)) continue;
    const std::string fsrc = q ? "float16" : "int8", fdst = q ? "int8" : "float16";
    need_float_side(tab, *nod, q ? nod->input(0) : nod->output(0));
    add.emplace_back(idx, make_convert(*nod, fsrc, fdst));
    create_q_par(ir, *nod, tab);
    rec_at(tab, nod->input(0)).dtype = fsrc;
    rec_at(tab, nod->output(0)).dtype = fdst;
  }
  // Each converter takes its node's place; the name index catches up once at the end.
  LoosePositions loose(ir);
  for (auto& [idx, cvt] : add) replace_node_in_place_loose(ir, ir.node->Mutable(static_cast<int>(idx)), cvt);
}

}  // namespace

int elimate_quant_node(IRGraph& ir, QatTab& qat_inf) {
  const std::unordered_set<std::string> codes = code_inputs(ir);
  check_weight_axes(ir);
  dequantise_int_consts(ir, qat_inf);
  dequantise_dq_consts(ir);
  normalise(qat_inf);
  keep_zero_clamps(ir);
  seed(ir, qat_inf);
  const std::vector<NodeProto*> nodes_rm = sweep(ir, qat_inf);
  gather_tables(ir, qat_inf);
  bypass_and_remove(ir, qat_inf, nodes_rm);
  to_converters(ir, qat_inf);
  float_io(ir, codes);
  float16_layers(ir, qat_inf);
  tidy(qat_inf);
  if (ir.check) write_check_copy(ir, qat_inf);
  return 0;
}

}  // namespace vexo
