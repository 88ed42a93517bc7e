// The second form of Quantize/Dequantize elimination, run by the build's QAT road: it turns
// the trained Q/DQ nodes into records the quantiser loads as its table, carries each range
// to the tensors that must share it, and leaves a float graph with exDataConvert borders
// only where a tensor stays in higher precision.
#include <algorithm>
#include <functional>

#include "api/calib_kit/calib_kit.h"
#include "api/calib_kit/compute_param.h"
#include "api/node_kit/qdq_shared.h"
#include "api/node_kit/quant_annotation.h"
#include "api/quantizer/no_quant.h"
#include "api/quantizer/quantizer.h"
#include "api/range_align/range_align_lists.h"
#include "common/error.h"
#include "common/log.h"

namespace vexo {

using onnx::NodeProto;

namespace {

using namespace qdq;

void create_q_par(const IRGraph& ir, const NodeProto& nod, QatTab& tab) {
  std::string name;
  if (is_q(nod))
    name = nod.output(0);
  else if (is_dq(nod))
    name = nod.input(0);
  else
    return;
  QatRec r = get_q_par(ir, nod, name);
  auto it = tab.find(name);
  if (it != tab.end())
    it.value() = std::move(r);
  else
    tab.insert({name, std::move(r)});
}

void take_params(QatRec& par, const QatRec& in) {
  par.dtype = in.dtype;
  par.scale = in.scale;
  par.zero_point = in.zero_point;
  par.min = in.min;
  par.max = in.max;
}

void update_par(QatRec& par, const std::string& name, const QatRec& par_new, const std::string& new_name) {
  const std::string& dt = dtype_of(par, name);
  if (dt == "float16" || (dt == "int8" && !par.scale)) {
    take_params(par, par_new);
  } else if (!same_range(par, name, par_new, new_name)) {
    par.scale = std::vector<double>{};
    par.zero_point = std::vector<int64_t>{};
  }
}

// ---- walking the graph ----

struct Walk {
  IRGraph& ir;
  QatTab& tab;
  std::vector<std::string> carry;

  // The neighbourhood walk reads only which tensors are float16: asked of the records as
  // they stand, not of a copy of the whole table per walk.
  IsFloat16 float16() const {
    return [this](const std::string& name) {
      auto it = tab.find(name);
      return it != tab.end() && it->second.dtype == "float16";
    };
  }

  std::vector<std::string> reached(const NodeProto& nod, const std::optional<std::string>& dir) const {
    const SkipNoQuant skip = [this](const NodeProto& n, int64_t i) {
      return skip_no_quant(ir, n, static_cast<size_t>(i));
    };
    std::vector<std::string> out;
    auto add = [&](std::vector<std::string> found) {
      for (std::string& s : found)
        if (tab.count(s) && !contains(out, s)) out.push_back(std::move(s));
    };
    // Up, a range stops at an averaging pool whose window holds more than one element; down,
    // the pool's averages lie within it.
    if (!dir || *dir == "up") {
      std::vector<std::string> starts;
      for (int i = 0; i < nod.input_size(); ++i)
        if (!ir.consts.count(nod.input(i)) && !listed_no_quant(nod.op_type(), static_cast<size_t>(i)))
          starts.push_back(nod.input(i));
      add(up_to_pools(ir, starts, get_qat_broadcast_operands(ir, nod, float16(), carry, std::string("up"), skip,
                                                                   &broadcast_readers)));
    }
    if (!dir || *dir == "down") add(get_qat_broadcast_operands(ir, nod, float16(), carry, std::string("down"), skip,
                                                              &broadcast_readers));
    return out;
  }

  // Merges a copy of `src` into every record the walk from `nod` reaches; up, only into
  // those of tensors read on the walk alone (read_only_on).
  void carry_to(const NodeProto& nod, const std::optional<std::string>& dir, const std::string& src_name) {
    const QatRec src = rec_at(tab, src_name);
    std::vector<std::string> reach = reached(nod, dir);
    if (dir && *dir == "up")
      reach = read_only_on(reach, [&](const std::string& k) { return read_off(ir, nod, reach, k, nested); });
    for (const std::string& name : clamped_reach(src, reach))
      update_par(rec_at(tab, name), name, src, src_name);
  }

  // The tensors of `up` (a walk up) but those something off the walk reads (`off`) and
  // those above them: a range carried up may clip, and such a reader takes the values
  // made from all of them.
  std::vector<std::string> read_only_on(const std::vector<std::string>& up,
                                        const std::function<bool(const std::string&)>& off) const {
    std::vector<std::string> gone;
    for (const std::string& k : up)
      if (off(k)) gone.push_back(k);
    for (size_t i = 0; i < gone.size(); ++i)
      for (const NodeProto* p : ir.pre_nodes(gone[i]))
        for (const std::string& in : p->input())
          if (contains(up, in) && !contains(gone, in)) gone.push_back(in);
    std::vector<std::string> out;
    for (const std::string& k : up)
      if (!contains(gone, k)) out.push_back(k);
    return out;
  }

  // Whether something besides `nod` reads the tensor `name` raw: a graph output, a nested
  // graph, another node that takes its values. Constants have no reader lists: theirs are
  // gathered once, when first asked (the graph keeps its nodes from here on).
  bool read_besides(const NodeProto& nod, const std::string& name) {
    if (ir.is_graph_output(name) || (nested && read_in_body(ir, name))) return true;
    if (ir.consts.count(name)) {
      if (!const_readers) {
        const_readers.emplace();
        for (const NodeProto& n : *ir.node)
          if (takes_values(n))
            for (const std::string& in : n.input())
              if (ir.consts.count(in)) (*const_readers)[in].insert(&n);
      }
      auto it = const_readers->find(name);
      return it != const_readers->end() &&
             std::any_of(it->second.begin(), it->second.end(), [&](const NodeProto* r) { return r != &nod; });
    }
    const std::vector<NodeProto*>& readers = ir.next_nodes(name);
    return std::any_of(readers.begin(), readers.end(),
                       [&](const NodeProto* r) { return r != &nod && takes_values(*r); });
  }
  std::optional<std::unordered_map<std::string, std::unordered_set<const NodeProto*>>> const_readers;
  // Whether the list holds a nested graph (holds_graphs): the walk removes nodes, adds none.
  bool nested = false;
  // Every reader of each constant, for the range walks: gathered by the first walk that
  // meets a float16 constant and shared by the rest.
  mutable QatConstReaders broadcast_readers;

  // `reach` less what lies past a Clip whose bounds leave `src`'s range: its values lie
  // outside it, and the record would clip them.
  std::vector<std::string> clamped_reach(const QatRec& src, std::vector<std::string> reach) const {
    if (!src.min || !src.max || src.min->empty() || src.max->empty()) return reach;
    return within_clamps(ir, reach, *std::min_element(src.min->begin(), src.min->end()),
                         *std::max_element(src.max->begin(), src.max->end()));
  }
};

// readers read its input. Records of names the graph no longer has go, unless intermediate.
void remove_invalid_cast(IRGraph& ir, QatTab& tab) {
  bool changed = false;
  // Each removal goes without the name index renumbered behind it (the rebuild below orders
  // it), and the readers come from the operand index, which each removal keeps in step: a
  // walk of the list per Cast made a model of many Casts quadratic.
  std::optional<LoosePositions> loose(std::in_place, ir);
  // The reads inside branches and bodies, each a walk of the list, have no subject without
  // them; the removals add no node.
  const bool nested = holds_graphs(ir);
  for (NodeProto* n : node_list(ir)) {
    if (n->op_type() != "Cast" || n->input_size() < 1 || n->output_size() < 1) continue;
    const std::string in = n->input(0), out = n->output(0);
    auto dt = ir.get_dtype(in);
    int64_t to = -1;
    for (const auto& a : n->attribute())
      if (a.name() == "to") to = a.i();
    if (!dt || static_cast<int64_t>(*dt) != to) continue;
    if (ir.get_shape(in) != ir.get_shape(out)) continue;
    if (ir.is_graph_output(out)) continue;
    // A Loop or Scan body (or a branch) reading the output must be able to read the input.
    if (nested && !bodies_can_read(ir, out, in)) continue;
    const std::vector<NodeProto*> readers = ir.next_nodes(out);
    for (NodeProto* m : readers) {
      for (int i = 0; i < m->input_size(); ++i)
        if (m->input(i) == out) m->set_input(i, in);
      // The records follow, so that a Cast met later whose output is `in` finds these readers
      // too, whatever the list's order.
      if (auto rec = ir.operands.find(in); rec != ir.operands.end()) {
        auto& of_in = rec.value().outputs;
        if (std::find(of_in.begin(), of_in.end(), m) == of_in.end()) of_in.push_back(m);
      }
    }
    if (nested) rewire_body_reads(ir, out, in);
    NodeProto* one[] = {n};
    remove_nodes_loose(ir, IRGraph::NodeSpan(one));
    changed = true;
  }
  loose.reset();
  if (changed) ir.rebuild();
  std::unordered_set<std::string> gone;
  for (const auto& [k, v] : tab)
    if (!ir.operands.count(k) && !ir.consts.count(k) && !v.is_inter) gone.insert(k);
  erase_records(tab, gone);
}

void seed(IRGraph& ir, QatTab& tab) {
  seed_consts(ir, tab);
  for (const auto& [k, v] : ir.operands) {
    if (!v.dtype || tab.count(k)) continue;
    QatRec r;
    r.name = k;
    if (*v.dtype == DType::FLOAT)
      r.dtype = "float16";
    else if (*v.dtype == DType::INT8 || *v.dtype == DType::UINT8)
      r.dtype = "int8";
    else
      continue;
    tab.insert({k, std::move(r)});
  }
}

// A Quantize node's range goes to no tensor above it that something off the walk reads
// (read_off_walk), nor to any above that one: they keep their own records.
void carry_qdq(Walk& w) {
  for (NodeProto* nod : node_list(w.ir)) {
    if (!is_q(*nod) && !is_dq(*nod)) continue;
    create_q_par(w.ir, *nod, w.tab);
    const std::string src_name = is_q(*nod) ? nod->output(0) : nod->input(0);
    if (!is_q(*nod)) {
      // A Dequantize node read only where no range is shared (a Clip's bound, a scalar)
      // gives its range to nothing its readers make.
      const std::vector<NodeProto*>& readers = w.ir.next_nodes(nod->output(0));
      const bool bound_only =
          !readers.empty() && std::all_of(readers.begin(), readers.end(), [&](const NodeProto* r) {
            for (int i = 0; i < r->input_size(); ++i)
              if (r->input(i) == nod->output(0) && !skip_no_quant(w.ir, *r, static_cast<size_t>(i))) return false;
            return true;
          });
      if (bound_only) continue;
      const QatRec src = rec_at(w.tab, src_name);
      const auto& mn = need(src.min, src_name, "min");
      const auto& mx = need(src.max, src_name, "max");
      for (const std::string& name : within_clamps(w.ir, w.reached(*nod, std::nullopt),
                                                   *std::min_element(mn.begin(), mn.end()),
                                                   *std::max_element(mx.begin(), mx.end())))
        update_par(rec_at(w.tab, name), name, src, src_name);
      continue;
    }
    const std::vector<std::string> up = w.reached(*nod, "up");
    const std::vector<std::string> up_kept =
        w.read_only_on(up, [&](const std::string& k) { return read_off_walk(w.ir, *nod, up, k, w.nested); });
    const QatRec src = rec_at(w.tab, src_name);
    for (const std::string& name : w.clamped_reach(src, w.reached(*nod, std::nullopt)))
      if (!contains(up, name) || contains(up_kept, name))
        update_par(rec_at(w.tab, name), name, src, src_name);
  }
}

void gather_tables(Walk& w) {
  for (NodeProto* nod : node_list(w.ir)) {
    if (nod->op_type() != "Gather") continue;
    const std::string inp = nod->input(0);
    if (!w.ir.consts.count(inp) || w.tab.count(inp) || !holds_codes(w.ir, inp)) continue;
    const std::vector<std::string> names = w.reached(*nod, std::nullopt);
    if (names.empty()) continue;
    const QatRec& par0 = rec_at(w.tab, names[0]);
    const auto& s0 = need(par0.scale, names[0], "scale");
    const auto& z0 = need(par0.zero_point, names[0], "zero_point");
    for (size_t i = 1; i < names.size(); ++i) {
      const QatRec& r = rec_at(w.tab, names[i]);
      if (need(r.scale, names[i], "scale") != s0 || need(r.zero_point, names[i], "zero_point") != z0)
        VEXOLog::e("The q-par is different between " + names[0] + " and " + names[i] + "!");
    }
    if (s0.empty() || z0.empty()) throw Error("The quantization parameters of '" + names[0] + "' are empty");
    const int32_t table_elem = w.ir.get_const_proto(inp)->data_type();
    const Tensor values = gather_table_values(w.ir, *nod, names, s0, z0);
    const std::string table = gather_float_table(w.ir, *nod);
    w.ir.set_const(table, values);
    float_gathered(w.ir, *nod, table_elem);
    QatRec copy = par0;
    copy.name = table;
    w.tab.insert({table, std::move(copy)});
  }
}

// Whether every tensor of the list is named and has a record: a tensor without one (an integer
// constant, which no range describes) takes no part in a shared range.
template <class Names>
bool all_recorded(const QatTab& tab, const Names& names) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return !n.empty() && tab.count(n); });
}

void split_rule(Walk& w, const NodeProto& nod) {
  const std::string inp = nod.input(0);
  if (!w.tab.count(inp) || !all_recorded(w.tab, nod.output())) return;
  if (rec_at(w.tab, inp).min) {
    bool down = true;
    for (const std::string& outp : nod.output()) {
      QatRec& r = rec_at(w.tab, outp);
      if (r.min)
        down = false;
      else
        update_par(r, outp, QatRec(rec_at(w.tab, inp)), inp);
    }
    if (down) w.carry_to(nod, "down", inp);
    return;
  }
  std::optional<std::string> first;
  bool up = true;
  for (const std::string& outp : nod.output()) {
    const QatRec& r = rec_at(w.tab, outp);
    if (!r.min)
      up = false;
    else if (first && !same_range(r, outp, rec_at(w.tab, *first), *first))
      up = false;
    else if (!first)
      first = outp;
  }
  if (up && first) w.carry_to(nod, "up", *first);
}

void concat_rule(Walk& w, const NodeProto& nod) {
  const std::string outp = nod.output(0);
  if (!w.tab.count(outp) || !all_recorded(w.tab, nod.input())) return;
  if (!rec_at(w.tab, outp).min) {
    std::optional<std::string> first;
    bool down = true;
    for (const std::string& in : nod.input()) {
      const QatRec& r = rec_at(w.tab, in);
      if (!r.min)
        down = false;
      else if (first && !same_range(r, in, rec_at(w.tab, *first), *first))
        down = false;
      else if (!first)
        first = in;
    }
    if (down && first) w.carry_to(nod, "down", *first);
    return;
  }
  bool up = true;
  for (const std::string& in : nod.input()) {
    QatRec& r = rec_at(w.tab, in);
    // An input something else reads raw keeps its own record, as a ranged one does: the
    // output's range may be a Quantize node's, which would clip what that reader takes.
    if (r.min || w.read_besides(nod, in))
      up = false;
    else
      update_par(r, in, QatRec(rec_at(w.tab, outp)), outp);
  }
  if (up) w.carry_to(nod, "up", outp);
}

void check_params(IRGraph& ir, const QatTab& tab) {
  for (const NodeProto& nod : *ir.node)
    for (const std::string& in : nod.input()) {
      auto it = tab.find(in);
      if (it == tab.end()) continue;
      if (it->second.dtype == "int8" && !it->second.min)
        VEXOLog::e("Missing quantization parameters for " + in + ", leading to ambiguity");
    }
}

bool is_float16(const QatTab& tab, const std::string& name) {
  auto it = tab.find(name);
  return it != tab.end() && it->second.dtype == "float16";
}

void remove_plain_qdq(IRGraph& ir, QatTab& tab) {
  std::vector<NodeProto*> rm;
  std::unordered_set<const NodeProto*> going;
  // The inputs already handed to a graph output by a removed Quantize node: a second one
  // reading the same input would take that name away again.
  std::unordered_set<std::string> handed;
  const bool nested = holds_graphs(ir);
  for (NodeProto* nod : node_list(ir)) {
    const bool q = is_q(*nod);
    if (!q && !is_dq(*nod)) continue;
    const std::string I = nod->input(0), O = nod->output(0);
    // A Quantize node fed by a constant has no producer to hand a graph output to: it stays.
    if (q && ir.consts.count(I)) continue;
    const QatRec& ri = rec_at(tab, I);
    const QatRec& ro = rec_at(tab, O);
    if (ri.dtype == "float16" || ro.dtype == "float16") continue;
    if (q && ir.is_graph_input(I)) continue;
    if (!q && ir.is_graph_output(O)) continue;
    // Removing it hands the output's name to the producer: a float input that is a graph
    // output too would lose its name.
    if (q && ir.is_graph_output(I) && ir.is_graph_output(O)) continue;
    if (!same_range(ri, I, ro, O)) continue;
    // A Loop or Scan body (or a graph inside a branch) reading the name that goes must be
    // able to read the one that stays.
    if (nested && (!bodies_can_read(ir, O, I) || (q && ir.is_graph_output(O) && !bodies_can_read(ir, I, O)))) continue;
    if (need(ri.zero_point, I, "zero_point").empty() || need(ro.zero_point, O, "zero_point").empty()) continue;
    bool float_beyond = false;
    if (q) {
      for (const NodeProto* p : ir.pre_nodes(I))
        for (const std::string& n : p->input())
          if (is_float16(tab, n)) float_beyond = true;
    } else {
      for (const NodeProto* c : ir.next_nodes(O))
        for (const std::string& n : c->output())
          if (is_float16(tab, n)) float_beyond = true;
    }
    if (float_beyond) continue;
    // Removing a Quantize node that writes a graph output hands that name to the producer of
    // its input; a producer that goes too (a Dequantize node reading a graph input) would
    // leave no node to write it, so the Quantize node stays.
    if (q && ir.is_graph_output(O)) {
      bool producer_goes = false;
      for (const NodeProto* p : ir.pre_nodes(I)) producer_goes = producer_goes || going.count(p);
      if (producer_goes || handed.count(I)) continue;
      handed.insert(I);
    }
    rm.push_back(nod);
    going.insert(nod);
  }
  if (rm.empty()) return;

  // The records and nodes that go are taken out once each, as the first form does.
  std::unordered_set<std::string> erased;
  for (NodeProto* node : rm) {
    const std::string out = node->output(0);
    // A graph output written by a removed Quantize node keeps its name, and so its record.
    const bool out_stays = is_q(*node) && ir.is_graph_output(out);
    for (NodeProto* c : std::vector<NodeProto*>(ir.next_nodes(out)))
      for (int k = 0; k < c->input_size(); ++k)
        if (c->input(k) == out) {
          if (!out_stays) erased.insert(out);
          c->set_input(k, node->input(0));
        }
    if (nested) rewire_body_reads(ir, out, node->input(0));
    if (is_q(*node) && ir.is_graph_output(out)) {
      // The graph output keeps its name: the producer writes it, and every reader of the
      // old name (or of the output, pointed at the old name just above) reads it.
      const std::string in = node->input(0);
      for (NodeProto* p : ir.pre_nodes(in))
        for (int k = 0; k < p->output_size(); ++k)
          if (p->output(k) == in) {
            erased.insert(in);
            p->set_output(k, out);
          }
      for (NodeProto& m : *ir.node)
        if (&m != node)
          for (int k = 0; k < m.input_size(); ++k)
            if (m.input(k) == in) m.set_input(k, out);
      if (nested) rewire_body_reads(ir, in, out);
    }
  }
  erase_records(tab, erased);
  LoosePositions loose(ir);
  remove_nodes_loose(ir, IRGraph::NodeSpan(rm));
}

// The names that something besides a Quantize node reads raw (see input_read_besides), from
// the node list as it stands: the reader index is not rebuilt between the removals and here.
std::unordered_set<std::string> read_raw(IRGraph& ir) {
  std::unordered_set<std::string> out(ir.outputs.begin(), ir.outputs.end());
  for (const NodeProto& n : *ir.node)
    if (!is_q(n) && takes_values(n)) out.insert(n.input().begin(), n.input().end());
  if (holds_graphs(ir))
    for (const NodeProto& n : *ir.node)
      if (is_q(n) && read_in_body(ir, n.input(0))) out.insert(n.input(0));
  return out;
}

void to_converters(IRGraph& ir, QatTab& tab) {
  std::vector<std::pair<int64_t, NodeProto>> add;
  const std::unordered_set<std::string> raw = read_raw(ir);
  int64_t i = 0;
  for (NodeProto* nod : node_list(ir)) {
    const int64_t idx = i++;
    const bool q = is_q(*nod);
    if (!q && !is_dq(*nod)) continue;
    const std::string fsrc = q ? "float16" : "int8", fdst = q ? "int8" : "float16";
    add.emplace_back(idx, make_convert(*nod, fsrc, fdst));
    create_q_par(ir, *nod, tab);
    rec_at(tab, nod->input(0)).dtype = fsrc;
    rec_at(tab, nod->output(0)).dtype = fdst;
    const std::string qn = q ? nod->output(0) : nod->input(0), fn = q ? nod->input(0) : nod->output(0);
    // A Quantize node's input read raw besides keeps its own range: the node's would clip
    // what the other readers take.
    if (q && raw.count(fn)) continue;
    const QatRec src = rec_at(tab, qn);
    QatRec& dst = rec_at(tab, fn);
    dst.max = src.max;
    dst.min = src.min;
  }
  // Each converter takes its node's place; the name index catches up once at the end.
  LoosePositions loose(ir);
  for (auto& [idx, cvt] : add) replace_node_in_place_loose(ir, ir.node->Mutable(static_cast<int>(idx)), cvt);
}

std::string str_attr(const NodeProto& n, const char* name) {
  for (const auto& a : n.attribute())
    if (a.name() == name) return a.s();
  return "";
}

bool has_min(const QatTab& tab, const std::string& name) {
  const QatRec& r = tab.at(name);
  return r.min && !r.min->empty();
}

// Whether removing `cvt` as below keeps the graph's interface: a converter from int8 hands
// its readers its input, so its output must be no graph output; one to int8 renames its
// producer's output, so its input must be made by a node and be no graph output. A converter
// reading a graph input or writing a graph output is a border, not a pair to drop.
bool bypass_keeps_interface(const IRGraph& ir, const NodeProto& cvt) {
  if (str_attr(cvt, "i_dtype") == "int8") return !ir.is_graph_output(cvt.output(0));
  if (str_attr(cvt, "o_dtype") == "int8")
    return !ir.pre_nodes(cvt).empty() && !ir.is_graph_output(cvt.input(0));
  return true;
}

void bypass_pool_converters(IRGraph& ir, QatTab& tab) {
  std::vector<NodeProto*> rm;
  std::unordered_set<const NodeProto*> in_rm;
  const bool nested = holds_graphs(ir);
  for (NodeProto* nod : node_list(ir)) {
    const std::string& op = nod->op_type();
    if (op != "AveragePool" && op != "GlobalAveragePool" && op != "Relu" && op != "Clip") continue;
    const auto next = ir.next_nodes(*nod);
    const auto pre = ir.pre_nodes(*nod);
    if (next.size() != 1 || pre.size() != 1) continue;
    if (next[0]->op_type() != pre[0]->op_type() || next[0]->op_type() != "exDataConvert") continue;
    if (!has_min(tab, nod->input(0)) || !has_min(tab, nod->output(0))) continue;
    // Both float tensors leave the graph with the converters; a graph output among them
    // keeps its converters, and the operator stays in higher precision.
    if (ir.is_graph_output(nod->input(0)) || ir.is_graph_output(nod->output(0))) continue;
    if (!bypass_keeps_interface(ir, *next[0]) || !bypass_keeps_interface(ir, *pre[0])) continue;
    // The names the bypass drops: a nested graph reading one must be able to read the other.
    if (nested && (!bodies_can_read(ir, next[0]->output(0), next[0]->input(0)) ||
                   !bodies_can_read(ir, pre[0]->input(0), pre[0]->output(0))))
      continue;
    for (NodeProto* c : {next[0], pre[0]})
      if (in_rm.insert(c).second) rm.push_back(c);
  }
  std::unordered_set<std::string> erased;
  std::vector<NodeProto*> gone;
  for (NodeProto* cvt : rm) {
    if (str_attr(*cvt, "i_dtype") == "int8") {
      const std::string out = cvt->output(0);
      for (NodeProto* c : ir.next_nodes(*cvt))
        for (int p = 0; p < c->input_size(); ++p)
          if (c->input(p) == out) {
            erased.insert(out);
            c->set_input(p, cvt->input(0));
          }
      if (nested) rewire_body_reads(ir, out, cvt->input(0));
    } else if (str_attr(*cvt, "o_dtype") == "int8") {
      const std::string in = cvt->input(0);
      for (NodeProto* p : ir.pre_nodes(*cvt))
        for (int k = 0; k < p->output_size(); ++k)
          if (p->output(k) == in) {
            erased.insert(in);
            p->set_output(k, cvt->output(0));
          }
      if (nested) rewire_body_reads(ir, in, cvt->output(0));
    } else {
      continue;  // no int8 side: not one of ours, it stays
    }
    gone.push_back(cvt);
  }
  erase_records(tab, erased);
  // The kept nodes close up in their order in one pass, the gone ones collect at the end.
  const std::unordered_set<const NodeProto*> drop(gone.begin(), gone.end());
  int kept = 0;
  for (int k = 0; k < ir.node->size(); ++k) {
    if (drop.count(&ir.node->Get(k))) continue;
    if (kept != k) ir.node->SwapElements(kept, k);
    ++kept;
  }
  ir.node->DeleteSubrange(kept, ir.node->size() - kept);
}

}  // namespace

int elimate_quant_node2(IRGraph& ir, QatTab& qat_inf) {
  const std::unordered_set<std::string> codes = code_inputs(ir);
  check_weight_axes(ir);
  remove_invalid_cast(ir, qat_inf);
  dequantise_int_consts(ir, qat_inf);
  dequantise_dq_consts(ir);
  normalise(qat_inf);
  keep_zero_clamps(ir);

  Walk w{ir, qat_inf, no_change_node(), std::nullopt, holds_graphs(ir), {}};
  for (const char* op : {"AveragePool", "GlobalAveragePool", "Relu", "Clip"}) w.carry.emplace_back(op);
  seed(ir, qat_inf);
  // Every later stage reads the records of both sides of each Quantize and Dequantize node.
  for (const NodeProto* nod : node_list(ir))
    if (is_q(*nod) || is_dq(*nod)) need_float_side(qat_inf, *nod, is_q(*nod) ? nod->input(0) : nod->output(0));
  carry_qdq(w);
  gather_tables(w);
  for (NodeProto* nod : node_list(ir)) {
    if (nod->op_type() == "Split")
      split_rule(w, *nod);
    else if (nod->op_type() == "Concat")
      concat_rule(w, *nod);
  }
  check_params(ir, qat_inf);
  remove_plain_qdq(ir, qat_inf);
  to_converters(ir, qat_inf);
  bypass_pool_converters(ir, qat_inf);
  float_io(ir, codes);
  float16_layers(ir, qat_inf);
  tidy(qat_inf);
  if (ir.check) write_check_copy(ir, qat_inf);
  return 0;
}

}  // namespace vexo
