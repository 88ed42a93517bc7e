// The range rules of the alignment driver, in the order of its rule table.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/ir_graph.h"
#include "api/range_align/range_align.h"
#include "api/range_align/range_align_lists.h"
#include "api/vexo_utils/numeric.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

using onnx::NodeProto;

namespace {

QPar* entry(QuantTab& tab, const std::string& name) {
  auto it = tab.find(name);
  return it == tab.end() ? nullptr : &it.value();
}

bool has_range(const QPar& par) { return !par.min.empty() && !par.max.empty(); }

// The number of readers of a non-constant tensor, a graph output's caller among them (its
// range must hold what the graph hands out); nullopt for any other name.
std::optional<size_t> n_consumers(const IRGraph& ir, const std::string& name) {
  auto it = ir.operands.find(name);
  if (it == ir.operands.end()) return std::nullopt;
  const bool output = ir.is_graph_output(name);
  return it->second.outputs.size() + (output ? 1 : 0);
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool all_zero(const std::optional<Tensor>& t) {
  if (!t) return false;
  const std::vector<double> v = utils_num::to_doubles(*t);
  return std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; });
}

// A BatchNormalization that only scales (zero bias, zero mean), first producer of `node`
// and itself fed by a node with a single output: its input's range can be scaled by the
// ratios by which the activation's input range was narrowed. Only where those ratios carry
// over: every channel scaled by one positive factor (scale over the root of variance and
// epsilon; a negative one swaps the bounds, and per-channel ones give each channel other
// bounds), and the input read by the BatchNormalization alone (another reader would lose
// what lies outside the narrowed range). Null when there is none.
const NodeProto* scale_only_bn(const IRGraph& ir, const NodeProto& node) {
  const std::vector<NodeProto*> pre = ir.pre_nodes(node);
  if (pre.empty() || pre.front()->op_type() != "BatchNormalization") return nullptr;
  const NodeProto* bn = pre.front();
  if (bn->input_size() < 5) return nullptr;
  // A BatchNormalization on a graph input has no producer: nothing to check it against.
  const std::vector<NodeProto*> pre_pre = ir.pre_nodes(*bn);
  if (pre_pre.empty() || pre_pre.front()->output_size() != 1) return nullptr;
  if (!all_zero(ir.get_const(bn->input(2))) || !all_zero(ir.get_const(bn->input(3)))) return nullptr;
  const std::string& y = bn->input(0);
  if (n_consumers(ir, y) != size_t{1} || ir.is_graph_output(y)) return nullptr;
  const std::optional<Tensor> scale = ir.get_const(bn->input(1)), var = ir.get_const(bn->input(4));
  if (!scale || !var) return nullptr;
  const std::vector<double> s = utils_num::to_doubles(*scale), v = utils_num::to_doubles(*var);
  if (s.empty() || (v.size() != s.size() && v.size() != 1)) return nullptr;
  const double eps = ir.get_attr(*bn, "epsilon").as_float();
  std::vector<double> factor(s.size());
  for (size_t c = 0; c < s.size(); ++c) factor[c] = s[c] / std::sqrt(v[v.size() == 1 ? 0 : c] + eps);
  for (double f : factor)
    if (!(f > 0.0) || !std::isfinite(f) || std::abs(f - factor.front()) > 1e-4 * factor.front()) return nullptr;
  return bn;
}

// The BatchNormalization's input entry, when it may be scaled and has the bounds to scale.
QPar* bn_input_entry(QuantTab& tab, const ForbidList& forbid, const NodeProto& bn, bool need_max) {
  const std::string& y = bn.input(0);
  if (forbid.contains(y)) return nullptr;
  QPar* par = entry(tab, y);
  if (!par || par->min.empty() || (need_max && par->max.empty())) return nullptr;
  return par;
}

// The span of a constant's finite values; nullopt for a tensor that is not a constant or
// holds no finite value. A constant's values are known exactly, so a range it shares with a
// computed tensor must hold them.
std::optional<std::pair<double, double>> const_span(const IRGraph& ir, const std::string& name) {
  if (!ir.consts.count(name)) return std::nullopt;
  const std::optional<Tensor> c = ir.get_const(name);
  if (!c) return std::nullopt;
  std::vector<double> values;
  if (c->dtype() == DType::BFLOAT16) {
    // The upper half of a float32's bits.
    const uint16_t* p = c->data<uint16_t>();
    for (int64_t k = 0; k < c->numel(); ++k) {
      const uint32_t bits = static_cast<uint32_t>(p[k]) << 16;
      float f;
      std::memcpy(&f, &bits, sizeof f);
      values.push_back(f);
    }
  } else if (c->dtype() == DType::BOOL || c->dtype() == DType::STRING) {
    return std::nullopt;
  } else {
    values = utils_num::to_doubles(*c);
  }
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double v : values)
    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  if (lo > hi) return std::nullopt;
  return std::pair{lo, hi};
}

// The outputs of `node`, and the chain of range-preserving operators below them, widened to
// hold [lo, hi] and locked: they hand on values a constant gives. A per-channel entry runs
// along an axis of its own, which no one range stands for; what a reader takes beside the
// constant (the updates of a ScatterND) keeps its range.
bool cover_below(IRGraph& ir, const NodeProto& node, QuantTab& tab, ForbidList& forbid, double lo, double hi,
                 const std::string& dtype) {
  const ForbidList none;
  bool updated = false;
  for (const auto& [k, label] : get_connected_operands(ir, node, tab, {}, "down")) {
    const QPar* p = entry(tab, k);
    if (!p || p->min.size() > 1 || p->max.size() > 1) continue;
    double k_lo = lo, k_hi = hi;
    if (has_range(*p)) k_lo = std::min(k_lo, p->min.front()), k_hi = std::max(k_hi, p->max.front());
    if (_update_tab(ir, tab, k, dtype.empty() ? p->dtype : dtype, {k_lo}, {k_hi}, none)) {
      forbid.add(k);
      updated = true;
    }
  }
  return updated;
}

// A constant's values are all that an operator moving them hands on: its entry is widened
// to them where it is per tensor (a per-channel one keeps its channels, whose hull the
// readers take), and what lies below holds them.
bool hand_down_constant(IRGraph& ir, const NodeProto& node, QuantTab& tab, ForbidList& forbid,
                        std::pair<double, double> span) {
  const std::string& inp = node.input(0);
  double lo = span.first, hi = span.second;
  std::string dtype;
  bool updated = false;
  if (const QPar* in = entry(tab, inp)) {
    dtype = in->dtype;
    for (double v : in->min) lo = std::min(lo, v);
    for (double v : in->max) hi = std::max(hi, v);
    if (in->min.size() <= 1 && in->max.size() <= 1 && _update_tab(ir, tab, inp, dtype, {lo}, {hi}, forbid))
      updated = true;
  }
  return cover_below(ir, node, tab, forbid, lo, hi, dtype) || updated;
}

// The values a range-preserving operator writes besides those of the chain (`below`) it
// hands on: a ScatterND's updates, or its data when the chain enters as the updates; a
// constant Pad's fill value. None for the others.
std::optional<std::pair<double, double>> written_span(const IRGraph& ir, const NodeProto& node, QuantTab& tab,
                                                      const ConnectedOperands& below) {
  auto span_of = [&](const std::string& name) -> std::optional<std::pair<double, double>> {
    if (const auto span = const_span(ir, name)) return span;
    const QPar* p = entry(tab, name);
    if (!p || !has_range(*p)) return std::nullopt;
    return std::make_pair(*std::min_element(p->min.begin(), p->min.end()), *std::max_element(p->max.begin(), p->max.end()));
  };
  if (node.op_type() == "ScatterND") {
    std::optional<std::pair<double, double>> span = node.input_size() > 2 ? span_of(node.input(2)) : std::nullopt;
    // Entered through its updates, the chain's range would otherwise leave out the data.
    if (node.input_size() > 0 && !below.count(node.input(0)))
      if (const auto d = span_of(node.input(0)))
        span = span ? std::make_pair(std::min(span->first, d->first), std::max(span->second, d->second)) : *d;
    return span;
  }
  // The plane it spreads its input over starts as zeros.
  if (node.op_type() == "exUpFilterPad") return std::make_pair(0.0, 0.0);
  if (node.op_type() != "Pad") return std::nullopt;
  const AttrValue mode = ir.get_attr(node, "mode");
  if (mode.kind() == AttrValue::Kind::STRING && mode.as_str() != "constant") return std::nullopt;
  // The fill value: an input from opset 11 on, an attribute before; 0 when left out.
  if (node.input_size() > 2 && !node.input(2).empty()) return span_of(node.input(2));
  const AttrValue value = ir.get_attr(node, "value");
  const double v = value.kind() == AttrValue::Kind::FLOAT ? value.as_float() : 0.0;
  return std::make_pair(v, v);
}

// What the range-preserving operators that write the tensors of a chain add besides the
// values they pass on: the hull of their written spans, or none. A range handed down the
// chain must hold it, or a fill value below a narrower range is clipped.
std::optional<std::pair<double, double>> chain_written_span(const IRGraph& ir, QuantTab& tab,
                                                            const ConnectedOperands& below) {
  std::optional<std::pair<double, double>> span;
  for (const auto& [k, label] : below)
    for (const NodeProto* p : ir.pre_nodes(k))
      if (const auto w = written_span(ir, *p, tab, below))
        span = span ? std::make_pair(std::min(span->first, w->first), std::max(span->second, w->second)) : *w;
  return span;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The chains below the pools and range-preserving nodes, for one run

// One tensor below some node: its name, its entry once found, and what its producer adds.
struct PoolTailSlot {
  const std::string* name = nullptr;
  QPar* par = nullptr;
  bool zeros = false;      // made by a pool that averages zeros in
  bool writes = false;     // made by an operator that may write values of its own
  bool forbidden = false;  // known to be in the run's forbidden list
  uint32_t stamp = 0;
  uint32_t block[2] = {0, 0};  // per kind, the held block's generation while the tensor is in it
  uint32_t own[2] = {0, 0};    // per kind, the block's own-list generation while its entry keeps its bytes
};

// One node met below a walk's start: the tensors it makes, and the nodes that read them.
struct PoolTailNode {
  int8_t passes[2] = {-1, -1};  // per walk kind, whether the walk goes on through it; -1 not yet known
  bool made = false;
  std::vector<int> outs, next;
  uint32_t stamp = 0;
};

// The walks below a node: kind 0 goes on through range-preserving nodes and pools (the pool
// rule's), kind 1 through range-preserving nodes alone (the forward rule's).
//
// A sweep goes up a chain, and each firing there gives everything below it one range, which
// the next firing up gives the same tensors again. The last firing's tensors of each kind are
// held as one block instead: written only where the next firing of that kind reaches the
// block's root node (its walk is then the block and the few tensors above it), and flushed
// into the table before anything else may read them. While a block is held the table differs
// from the node-by-node form only in the block's entries, whose range is `vmin`, `vmax` (but
// for those on the own list, which the walks met already holding that range, as == sees it,
// and keep their own bytes); the forbidden list is the same. The two blocks share no tensor.
struct PoolTailBlock {
  bool live = false;
  int root = -1;
  std::vector<double> vmin, vmax;
  bool zeros = false;        // some tensor of the block is made by a pool averaging zeros in
  std::vector<int> members;  // the block's tensors that have an entry
  std::vector<int> own;
  uint32_t gen = 1, own_gen = 1;
};

struct PoolTails {
  const IRGraph& ir;
  QuantTab& tab;
  const ForbidList& forbid;
  std::vector<PoolTailNode> nodes;
  std::vector<PoolTailSlot> slots;
  std::unordered_map<std::string_view, int> slot_of;
  bool hold;  // false: every firing writes the table itself (the audit form)
  uint32_t cur = 0;
  std::vector<int> stack, gathered;
  PoolTailBlock blocks[2];

  PoolTails(const IRGraph& ir_, QuantTab& tab_, const ForbidList& forbid_, bool hold_)
      : ir(ir_), tab(tab_), forbid(forbid_), nodes(static_cast<size_t>(ir_.node->size())), hold(hold_) {}

  bool passes(int i, int k) {
    PoolTailNode& n = nodes[static_cast<size_t>(i)];
    if (n.passes[k] < 0) {
      const NodeProto& node = ir.node->Get(i);
      n.passes[k] =
          keeps_range(node) || (k == 0 && (node.op_type() == "AveragePool" || node.op_type() == "GlobalAveragePool"));
    }
    return n.passes[k] > 0;
  }

  PoolTailNode& make(int i) {
    PoolTailNode& n = nodes[static_cast<size_t>(i)];
    if (n.made) return n;
    n.made = true;
    for (const std::string& o : ir.node->Get(i).output()) {
      auto op = ir.operands.find(o);
      if (op == ir.operands.end()) continue;
      auto [at, added] = slot_of.try_emplace(std::string_view(op->first), static_cast<int>(slots.size()));
      if (added) {
        PoolTailSlot slot;
        slot.name = &op->first;
        // The producer the graph records for the name, as a search by name would find it.
        if (const NodeProto* p = o.empty() ? nullptr : op->second.input) {
          slot.zeros = p->op_type() == "AveragePool" && pads_join_average(ir, *p);
          const std::string& t = p->op_type();
          slot.writes = t == "ScatterND" || t == "Pad" || t == "exUpFilterPad";
        }
        slots.push_back(slot);
      }
      n.outs.push_back(at->second);
      for (const NodeProto* c : op->second.outputs)
        if (const int64_t k = ir.index(*c); k >= 0 && k < ir.node->size()) n.next.push_back(static_cast<int>(k));
    }
    return n;
  }

  bool in_block(int s, int k) const {
    return blocks[k].live && slots[static_cast<size_t>(s)].block[k] == blocks[k].gen;
  }

  // The tensors below the node at `start` for walk kind `k`, each once, into `gathered`; a
  // tensor of the other kind's block flushes that block. With `stop` the walk does not go on
  // through the node there, and false is returned when it met a tensor of the block of its
  // kind any other way.
  bool walk(int start, int k, int stop, bool& reached) {
    ++cur;
    gathered.clear();
    reached = false;
    stack.assign(1, start);
    nodes[static_cast<size_t>(start)].stamp = cur;
    while (!stack.empty()) {
      const int i = stack.back();
      stack.pop_back();
      const PoolTailNode& n = make(i);
      for (int s : n.outs) {
        if (stop >= 0 && in_block(s, k)) return false;
        if (in_block(s, 1 - k)) flush(1 - k);
        if (slots[static_cast<size_t>(s)].stamp != cur) {
          slots[static_cast<size_t>(s)].stamp = cur;
          gathered.push_back(s);
        }
      }
      for (int c : n.next) {
        PoolTailNode& cn = nodes[static_cast<size_t>(c)];
        if (cn.stamp == cur) continue;
        cn.stamp = cur;
        if (!passes(c, k)) continue;
        if (c == stop)
          reached = true;
        else
          stack.push_back(c);
      }
    }
    return true;
  }

  // The whole set below `start` into `gathered`, with the table as the node-by-node form has it.
  void gather(int start, int k = 0) {
    flush_all();
    bool reached;
    walk(start, k, -1, reached);
  }

  // The set below `start` for kind `k`, the block of that kind left out where it lies wholly
  // inside it: true then, `gathered` holding only the tensors above the block.
  // `start` is never the block's root: a sweep visits each node once, going up the list (and
  // were it, the walk would meet the block at once and gather the chain whole).
  bool gather_above_block(int start, int k) {
    PoolTailBlock& b = blocks[k];
    bool reached = false;
    if (!walk(start, k, b.live ? b.root : -1, reached)) {
      gather(start, k);
      return false;
    }
    return reached;
  }

  QPar* par(PoolTailSlot& slot) {
    // Entries are never removed while the driver runs, and new ones leave the others in place.
    if (!slot.par)
      if (auto it = tab.find(*slot.name); it != tab.end()) slot.par = &it.value();
    return slot.par;
  }

  // The block's entries as the node-by-node form has them.
  void flush(int k) {
    PoolTailBlock& b = blocks[k];
    if (!b.live) return;
    for (int s : b.members) {
      PoolTailSlot& slot = slots[static_cast<size_t>(s)];
      if (slot.own[k] == b.own_gen) continue;
      slot.par->min = b.vmin;
      slot.par->max = b.vmax;
    }
    b.live = false;
    b.root = -1;
    ++b.gen;
    ++b.own_gen;
    b.members.clear();
    b.own.clear();
  }

  void flush_all() {
    flush(0);
    flush(1);
  }

  void flush_if_held(const std::string& name) {
    if (!blocks[0].live && !blocks[1].live) return;
    auto it = slot_of.find(std::string_view(name));
    if (it == slot_of.end()) return;
    for (int k : {0, 1})
      if (in_block(it->second, k)) flush(k);
  }

  // Whether the block of kind `k` may take (lo, hi) held: it must be the same bytes where ==
  // finds it the same, as entries written before and after would differ otherwise.
  bool holds_alike(int k, const std::vector<double>& lo, const std::vector<double>& hi) const {
    const PoolTailBlock& b = blocks[k];
    auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
      return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
    };
    return !(b.vmin == lo && b.vmax == hi) || (same(b.vmin, lo) && same(b.vmax, hi));
  }

  // Every tensor gathered, and the block of kind `k` where `above` (it lies below them), given
  // the range (lo, hi), as the node-by-node form writes it: a changed entry takes the range and
  // is locked; an entry without a type takes `dtype`. The tensors gathered join the block,
  // whose root becomes `start`. True when an entry changed.
  bool write_held(int start, int k, bool above, const std::vector<double>& lo, const std::vector<double>& hi,
                  const std::string& dtype, ForbidList& run_forbid) {
    PoolTailBlock& b = blocks[k];
    // Whether a pool gathered averages padding zeros in, which the pools' block keeps for the
    // next pool up: read from what is gathered now (a firing that gathered again holds more).
    bool gathered_zeros = false;
    if (k == 0)
      for (int s : gathered) gathered_zeros = gathered_zeros || slots[static_cast<size_t>(s)].zeros;
    bool updated = false;
    if (above) {
      if (!(b.vmin == lo && b.vmax == hi)) {
        updated = !b.members.empty();
        for (int s : b.own) {
          PoolTailSlot& slot = slots[static_cast<size_t>(s)];
          if (!slot.forbidden) {
            run_forbid.add(*slot.name);
            slot.forbidden = true;
          }
        }
        b.own.clear();
        ++b.own_gen;
        b.vmin = lo;
        b.vmax = hi;
      }
      b.zeros = b.zeros || gathered_zeros;
    } else {
      flush(k);
      b.live = true;
      b.vmin = lo;
      b.vmax = hi;
      b.zeros = gathered_zeros;
    }
    b.root = start;
    for (int s : gathered) {
      PoolTailSlot& slot = slots[static_cast<size_t>(s)];
      slot.block[k] = b.gen;
      QPar* p = par(slot);
      if (!p) continue;
      b.members.push_back(s);
      if (p->dtype.empty()) p->dtype = dtype;
      if (p->min == lo && p->max == hi) {
        slot.own[k] = b.own_gen;
        b.own.push_back(s);
        continue;
      }
      p->min = lo;
      p->max = hi;
      updated = true;
      if (!slot.forbidden) {
        run_forbid.add(*slot.name);
        slot.forbidden = true;
      }
    }
    return updated;
  }
};

namespace {

thread_local PoolTails* active_pool_tails = nullptr;

PoolTails* pool_tails_for(const IRGraph& ir, const QuantTab& tab, const ForbidList& forbid) {
  PoolTails* t = active_pool_tails;
  return t && &t->ir == &ir && &t->tab == &tab && &t->forbid == &forbid ? t : nullptr;
}

}  // namespace

PoolTailScope::PoolTailScope(const IRGraph& ir, QuantTab& tab, const ForbidList& forbid, bool hold)
    : tails_(std::make_unique<PoolTails>(ir, tab, forbid, hold)), outer_(active_pool_tails) {
  active_pool_tails = tails_.get();
}

void PoolTailScope::flush() const { tails_->flush_all(); }

PoolTailScope::~PoolTailScope() {
  tails_->flush_all();
  active_pool_tails = outer_;
}

// ---------------------------------------------------------------------------------------
// Concat / Split: every input takes the range the outputs span.
//   Concat(a, b) -> y          a, b narrowed to y's range
//   Split(x) -> y0, y1, ...    x narrowed to the hull of the outputs' ranges

bool _p_adjust_concat_split(IRGraph& ir, const NodeProto& node, QuantTab& tab, ForbidList& forbid) {
  // The pieces of a constant hold its values.
  if (node.op_type() == "Split" && node.input_size() > 0)
    if (const auto span = const_span(ir, node.input(0))) return hand_down_constant(ir, node, tab, forbid, *span);
  const QPar* par = nullptr;
  for (const std::string& o : node.output())
    if ((par = entry(tab, o))) break;
  if (!par || par->min.empty()) return false;
  const std::string dtype = par->dtype;

  double o_min = std::numeric_limits<double>::infinity();
  double o_max = -std::numeric_limits<double>::infinity();
  for (const std::string& o : node.output()) {
    const QPar* p = entry(tab, o);
    if (!p || p->min.empty()) continue;
    if (o_min > p->min.front()) o_min = p->min.front();
    if (!p->max.empty() && o_max < p->max.front()) o_max = p->max.front();
  }
  if (std::isinf(o_min) && o_min > 0) return false;
  // Without an upper bound (NaN or missing maxima) the inputs would be narrowed to nothing.
  if (std::isinf(o_max) && o_max < 0) return false;

  bool updated = false;
  // A Concat hands on the values of its constant inputs as they are.
  if (node.op_type() == "Concat") {
    double lo = o_min, hi = o_max;
    for (const std::string& inp : node.input())
      if (const auto span = const_span(ir, inp)) lo = std::min(lo, span->first), hi = std::max(hi, span->second);
    if (lo < o_min || hi > o_max) {
      if (cover_below(ir, node, tab, forbid, lo, hi, dtype)) updated = true;
      o_min = lo, o_max = hi;
    }
  }
  for (const std::string& inp : node.input()) {
    if (auto n = n_consumers(ir, inp); n && *n > 1) continue;
    // A MaxPool that also yields indices keeps the range of its own input.
    const std::vector<NodeProto*> pre = ir.pre_nodes(inp);
    if (!pre.empty() && pre.front()->op_type() == "MaxPool" && pre.front()->output_size() > 1) continue;
    double lo = o_min, hi = o_max;
    // A constant input is narrowed no further than its own values, and widened to them.
    const auto span = const_span(ir, inp);
    // A per-channel entry of a constant keeps its channels.
    if (const QPar* p = entry(tab, inp); span && p && (p->min.size() > 1 || p->max.size() > 1)) continue;
    if (span) lo = std::min(lo, span->first), hi = std::max(hi, span->second);
    if (_update_tab(ir, tab, inp, dtype, {lo}, {hi}, forbid, ir.qat ? "create" : "narrow")) updated = true;
    if (span && _update_tab(ir, tab, inp, dtype, {span->first}, {span->second}, forbid, "expand")) updated = true;
  }
  return updated;
}

// ---------------------------------------------------------------------------------------
// Range-preserving operators: input and output carry one range.
//   backward:  x -> Reshape -> y        x takes y's range
//   forward:   x -> Reshape -> y -> Transpose -> z   y, z take x's range (and are locked)

bool _p_adjust_no_change_node(IRGraph& ir, const NodeProto& node, QuantTab& tab, ForbidList& forbid) {
  if (node.input_size() == 0 || node.output_size() == 0 || !keeps_range(node)) return false;
  const std::string& inp = node.input(0);
  PoolTails* tails = ir.index(node) >= 0 ? pool_tails_for(ir, tab, forbid) : nullptr;
  if (tails) {
    tails->flush_if_held(inp);
    tails->flush_if_held(node.output(0));
  }
  const QPar* out = entry(tab, node.output(0));
  if (!out) return false;

  // A constant read by the node (an embedding table under a Gather) holds values the
  // calibration run never met; the shared range is the constant's, so it flows forward.
  if (const auto span = const_span(ir, inp)) {
    if (tails) tails->flush_all();
    return hand_down_constant(ir, node, tab, forbid, *span);
  }
  const bool forward = !has_range(*out) || (node.op_type() == "MaxPool" && node.output_size() >= 2) ||
                       ir.next_nodes(inp).size() >= 2 || ir.is_graph_output(inp);
  if (!forward) {
    const QPar o = *out;
    return _update_tab(ir, tab, inp, o.dtype, o.min, o.max, forbid);
  }

  const QPar* in = entry(tab, inp);
  if (!in) return false;
  const QPar i = *in;
  if (tails && tails->hold && !(ir.qat && ir.opt_level < 3) && !i.dtype.empty()) {
    auto nan = [](const std::vector<double>& v) {
      return std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
    };
    // Every update below refuses such a range.
    if (i.min.empty() || i.max.empty() || nan(i.min) || nan(i.max)) return false;
    const int at = static_cast<int>(ir.index(node));
    bool above = tails->gather_above_block(at, 1);
    bool writes = false;
    for (int s : tails->gathered) writes = writes || tails->slots[static_cast<size_t>(s)].writes;
    // A chain with a node that writes values of its own takes the search below.
    if (!writes) {
      if (above && !tails->holds_alike(1, i.min, i.max)) {
        tails->gather(at, 1);
        above = false;
      }
      return tails->write_held(at, 1, above, i.min, i.max, i.dtype, forbid);
    }
  }
  if (tails) tails->flush_all();
  std::vector<double> lo = i.min, hi = i.max;
  const ConnectedOperands below = get_connected_operands(ir, node, tab, {}, "down");
  // What the node, or a range-preserving node below it, writes besides its input (scattered
  // updates, a fill value) must stay representable below it.
  if (const auto w = chain_written_span(ir, tab, below); w && has_range(i) && lo.size() == 1 && hi.size() == 1)
    lo = {std::min(lo[0], w->first)}, hi = {std::max(hi[0], w->second)};
  const ForbidList none;
  bool updated = false;
  for (const auto& [k, label] : below) {
    if (_update_tab(ir, tab, k, i.dtype, lo, hi, none)) {
      forbid.add(k);
      updated = true;
    }
  }
  return updated;
}

// ---------------------------------------------------------------------------------------
// Other operators that move a constant's values (GatherElements, Compress): their outputs
// hold the constant's range, as a range-preserving operator's do.

bool _p_adjust_moved_constant(IRGraph& ir, const NodeProto& node, QuantTab& tab, ForbidList& forbid) {
  if (node.input_size() == 0 || node.output_size() == 0 || !entry(tab, node.output(0))) return false;
  const auto span = const_span(ir, node.input(0));
  return span && hand_down_constant(ir, node, tab, forbid, *span);
}

// ---------------------------------------------------------------------------------------
// Relu / Clip: the input takes the output's range.
//   x -> Relu -> y      x := range(y)   (when x feeds nothing else)
// A Clip saturates only on a side whose bound is a finite constant. A bound that is a graph
// input or a computed tensor may differ at run time from the value calibration saw, and a
// left-out, infinite or float-extreme bound limits nothing (it only turns an infinity into
// the extreme value, which no range should be built on): on such a side the input keeps its
// own range.

namespace {

enum class ClipSide { fixed, unbounded, run_time };

ClipSide clip_side(const IRGraph& ir, const NodeProto& node, int slot) {
  auto limits = [](double v) {
    return std::isfinite(v) && std::abs(v) < static_cast<double>(std::numeric_limits<float>::max());
  };
  // Opsets before 11 give the bounds as attributes.
  const char* attr = slot == 1 ? "min" : "max";
  for (const auto& a : node.attribute())
    if (a.name() == attr) return limits(a.f()) ? ClipSide::fixed : ClipSide::unbounded;
  if (node.input_size() <= slot || node.input(slot).empty()) return ClipSide::unbounded;
  if (!ir.consts.count(node.input(slot))) return ClipSide::run_time;
  const std::optional<Tensor> c = ir.get_const(node.input(slot));
  if (!c || c->numel() != 1 || c->dtype() == DType::BOOL || c->dtype() == DType::STRING) return ClipSide::run_time;
  double v;
  if (c->dtype() == DType::BFLOAT16) {
    const uint32_t bits = static_cast<uint32_t>(*c->data<uint16_t>()) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    v = f;
  } else {
    v = utils_num::to_doubles(*c).front();
  }
  return limits(v) ? ClipSide::fixed : ClipSide::unbounded;
}

}  // namespace

bool _p_adjust_relu(IRGraph& ir, const NodeProto& node, QuantTab& tab, ForbidList& forbid) {
  if (node.input_size() == 0 || node.output_size() == 0) return false;
  const std::string& inp = node.input(0);
  // A constant input has no consumer list; there is nothing to share a range with.
  auto n = n_consumers(ir, inp);
  if (!n || *n > 1) return false;
  const QPar* out = entry(tab, node.output(0));
  if (!out) return false;
  const QPar o = *out;
  if (node.op_type() != "Clip") return _update_tab(ir, tab, inp, o.dtype, o.min, o.max, forbid, "cover");
  const ClipSide lo = clip_side(ir, node, 1), hi = clip_side(ir, node, 2);
  const QPar* in = entry(tab, inp);
  const bool own_min = in && !in->min.empty(), own_max = in && !in->max.empty();
  // Without a range of its own the input cannot keep its side; an unbounded side holds the
  // same finite values in and out, but a run-time one does not.
  if ((lo == ClipSide::run_time && !own_min) || (hi == ClipSide::run_time && !own_max)) return false;
  std::vector<double> mins = lo == ClipSide::fixed || !own_min ? o.min : in->min;
  std::vector<double> maxs = hi == ClipSide::fixed || !own_max ? o.max : in->max;
  // A per-channel side beside a per-tensor one makes no range.
  if (mins.size() != maxs.size()) return false;
  // A kept side past the other side's bound (all values saturate there) meets it.
  for (size_t k = 0; k < mins.size(); ++k) {
    if (lo != ClipSide::fixed) mins[k] = std::min(mins[k], maxs[k]);
    if (hi != ClipSide::fixed) maxs[k] = std::max(maxs[k], mins[k]);
  }
  return _update_tab(ir, tab, inp, o.dtype, mins, maxs, forbid, "cover");
}

// ---------------------------------------------------------------------------------------
// Tanh / Sigmoid / HardSigmoid: the input is clipped into the saturation window; a
// scale-only BatchNormalization in front shrinks its input alike; a Sigmoid broadcasts a
// normalised output range to the range-preserving chain below it and locks it.
//   BN(x) -> t -> Sigmoid -> s -> Reshape -> r
//   t := clip(range(t), -7, 7);  x scaled by the same ratios;  s, r := [min(s), 0.5 or 1]

bool _p_adjust_tanh_sigmoid(IRGraph& ir, const NodeProto& node, QuantTab& tab, ForbidList& forbid) {
  constexpr double SIGMOID_MAX_IN = 7.0;
  if (node.input_size() == 0 || node.output_size() == 0) return false;
  const std::string& x = node.input(0);

  auto try_forward_broadcast = [&]() -> bool {
    if (node.op_type() != "Sigmoid") return false;
    const QPar* i_par = entry(tab, x);
    const QPar* o_par = entry(tab, node.output(0));
    if (!i_par || !o_par || !has_range(*i_par) || !has_range(*o_par)) return false;
    const double o_min = o_par->min.front();
    double o_max = o_par->max.front();
    if (o_max < 0.5) o_max = 0.5;
    if (i_par->max.front() >= SIGMOID_MAX_IN) o_max = 1.0;
    const std::string dtype = o_par->dtype;
    const ConnectedOperands below = get_connected_operands(ir, node, tab, {}, "down");
    const auto w = chain_written_span(ir, tab, below);
    const double lo = w ? std::min(o_min, w->first) : o_min, hi = w ? std::max(o_max, w->second) : o_max;
    const ForbidList none;
    bool changed = false;
    for (const auto& [k, label] : below) {
      if (_update_tab(ir, tab, k, dtype, {lo}, {hi}, none)) {
        changed = true;
        forbid.add(k);
      }
    }
    return changed;
  };

  auto n = n_consumers(ir, x);
  if (!n) return false;
  if (*n > 1) return try_forward_broadcast();

  double in_min = 0, in_max = 0;
  const std::string& op = node.op_type();
  if (op == "Tanh") {
    in_min = -3.2, in_max = 3.2;
  } else if (op == "Sigmoid") {
    in_min = -SIGMOID_MAX_IN, in_max = SIGMOID_MAX_IN;
  } else {
    const double alpha = ir.get_attr(node, "alpha").as_float();
    const double beta = ir.get_attr(node, "beta").as_float();
    // A zero slope gives a constant output: there is no window to clip into.
    if (alpha == 0.0) return try_forward_broadcast();
    in_min = (0 - beta) / alpha, in_max = (1 - beta) / alpha;
    // A falling slope reaches 1 below the point where it reaches 0; the window is the same
    // interval, and clipping into it reversed would squeeze every range onto one point.
    if (in_min > in_max) std::swap(in_min, in_max);
  }

  QPar* i_par = entry(tab, x);
  if (!i_par) return false;
  const bool ranged = has_range(*i_par);
  const double old_min = ranged ? i_par->min.front() : 0.0;
  const double old_max = ranged ? i_par->max.front() : 0.0;
  if (ranged) {
    auto clip = [&](double v) { return std::isnan(v) ? v : std::min(in_max, std::max(v, in_min)); };
    const double lo = clip(old_min), hi = clip(old_max);
    in_min = lo, in_max = hi;
  }

  const std::string dtype = i_par->dtype;
  bool updated = _update_tab(ir, tab, x, dtype, {in_min}, {in_max}, forbid, "cover");
  // The BatchNormalization follows only a narrowing the input took: one refused (a locked
  // input) stays refused, and scaling again on every pass would shrink its range to nothing.
  // A zero bound gives no ratio: the BatchNormalization is left as it is.
  if (updated && old_min != 0.0 && old_max != 0.0) {
    if (const NodeProto* bn = scale_only_bn(ir, node)) {
      const double in_min_scale = in_min / old_min;
      const double in_max_scale = in_max / old_max;
      if (in_min_scale < 1.0 || in_max_scale < 1.0) {
        if (QPar* y = bn_input_entry(tab, forbid, *bn, true)) {
          y->min = {y->min.front() * in_min_scale};
          y->max = {y->max.front() * in_max_scale};
        }
      }
    }
  }

  const bool broadcast = try_forward_broadcast();
  return broadcast || updated;
}

// ---------------------------------------------------------------------------------------
// AveragePool / GlobalAveragePool: the pooled chain below takes the input's range, over
// any lock, and is locked; an input without a range takes the output's instead.
//   x -> AveragePool -> p -> Reshape -> r      p, r := range(x)

bool _p_adjust_avgpool(IRGraph& ir, const NodeProto& node, QuantTab& tab, ForbidList& forbid) {
  if (node.input_size() == 0 || node.output_size() == 0) return false;
  const std::string& inp = node.input(0);
  PoolTails* tails = ir.index(node) >= 0 ? pool_tails_for(ir, tab, forbid) : nullptr;
  if (tails) tails->flush_if_held(inp);
  const QPar* in = entry(tab, inp);
  if (!in) return false;
  if (!has_range(*in)) {
    if (tails) tails->flush_all();
    const QPar* out = entry(tab, node.output(0));
    if (!out) return false;
    const QPar o = *out;
    return _update_tab(ir, tab, inp, o.dtype, o.min, o.max, forbid);
  }
  QPar i = *in;
  // A pool that counts its padding averages zeros in: the chain's range holds 0 too.
  const bool own_zeros = node.op_type() == "AveragePool" && pads_join_average(ir, node);
  if (tails) {
    const int at = static_cast<int>(ir.index(node));
    // The block is held only where every write of the node-by-node form is the same
    // replacement of a range (no kept calibrated ranges, a type to give untyped entries).
    const bool held = tails->hold && !(ir.qat && ir.opt_level < 3) && !i.dtype.empty();
    bool above = false;
    if (held)
      above = tails->gather_above_block(at, 0);
    else
      tails->gather(at);
    bool writes = false, gathered_zeros = false;
    for (int s : tails->gathered) {
      writes = writes || tails->slots[static_cast<size_t>(s)].writes;
      gathered_zeros = gathered_zeros || tails->slots[static_cast<size_t>(s)].zeros;
    }
    bool zeros = own_zeros || gathered_zeros || (above && tails->blocks[0].zeros);
    // A chain with a node that writes values of its own takes the search below.
    if (!writes) {
      if (zeros) {
        for (double& v : i.min) v = std::min(v, 0.0);
        for (double& v : i.max) v = std::max(v, 0.0);
      }
      auto nan = [](const std::vector<double>& v) {
        return std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
      };
      if (nan(i.min) || nan(i.max)) return false;
      if (held) {
        if (above && !tails->holds_alike(0, i.min, i.max)) {
          tails->gather(at);
          above = false;
        }
        return tails->write_held(at, 0, above, i.min, i.max, i.dtype, forbid);
      }
      // The entry update of the search below, with the table's entries in hand.
      bool updated = false;
      for (int s : tails->gathered) {
        PoolTailSlot& slot = tails->slots[static_cast<size_t>(s)];
        QPar* p = tails->par(slot);
        if (!p) continue;
        if (p->dtype.empty()) p->dtype = i.dtype;
        if (has_range(*p) && ir.qat && ir.opt_level < 3) continue;
        if (p->min == i.min && p->max == i.max) continue;
        p->min = i.min;
        p->max = i.max;
        updated = true;
        if (!slot.forbidden) {
          forbid.add(*slot.name);
          slot.forbidden = true;
        }
      }
      return updated;
    }
    tails->flush_all();
  }
  const ConnectedOperands below = get_connected_operands(ir, node, tab, {"AveragePool", "GlobalAveragePool"}, "down");
  bool zeros = own_zeros;
  for (const auto& [k, label] : below)
    for (const NodeProto* p : ir.pre_nodes(k))
      if (p->op_type() == "AveragePool" && pads_join_average(ir, *p)) zeros = true;
  if (zeros) {
    for (double& v : i.min) v = std::min(v, 0.0);
    for (double& v : i.max) v = std::max(v, 0.0);
  }
  // A fill value or updates written on the way down join the range too.
  if (const auto w = chain_written_span(ir, tab, below)) {
    for (double& v : i.min) v = std::min(v, w->first);
    for (double& v : i.max) v = std::max(v, w->second);
  }
  const ForbidList none;
  bool updated = false;
  for (const auto& [k, label] : below) {
    if (_update_tab(ir, tab, k, i.dtype, i.min, i.max, none)) {
      updated = true;
      forbid.add(k);
    }
  }
  return updated;
}

// ---------------------------------------------------------------------------------------
// HardSwish: the input's minimum is raised to -3 (below it the output is 0 anyway), at most
// to its maximum; a scale-only BatchNormalization in front has its input's minimum scaled alike.
//   BN(x) -> t -> HardSwish      t.min := min(max(-3, t.min), t.max);  x.min *= new / old t.min

bool _p_adjust_hardswish(IRGraph& ir, const NodeProto& node, QuantTab& tab, ForbidList& forbid) {
  if (node.input_size() == 0) return false;
  const std::string& inp = node.input(0);
  auto n = n_consumers(ir, inp);
  if (!n || *n > 1) return false;
  QPar* i_par = entry(tab, inp);
  if (!i_par || !has_range(*i_par)) return false;
  const double old_min = i_par->min.front();
  double in_min = -3.0;
  if (-3.0 < old_min) in_min = old_min;
  const double in_max = i_par->max.front();
  // A range wholly below -3 keeps its maximum: the raised minimum meets it there rather than
  // passing it (an inverted range the other rules would fight over pass after pass).
  if (in_min > in_max) in_min = in_max;

  const std::string dtype = i_par->dtype;
  const bool changed = _update_tab(ir, tab, inp, dtype, {in_min}, {in_max}, forbid, "cover");
  // As for Tanh: only a raise the input took is passed on to the BatchNormalization.
  // A zero old minimum gives no ratio: the BatchNormalization is left as it is.
  if (changed && old_min != 0.0) {
    if (const NodeProto* bn = scale_only_bn(ir, node)) {
      const double in_min_scale = in_min / old_min;
      if (in_min_scale < 1.0) {
        if (QPar* y = bn_input_entry(tab, forbid, *bn, false)) y->min = {y->min.front() * in_min_scale};
      }
    }
  }
  return changed;
}

// ---------------------------------------------------------------------------------------
// LSTM: the initial hidden state fed to the graph is limited to [-1, 1] (the range of the
// hidden state the cell produces); a scale-only BatchNormalization in front of the data input is scaled by
// the same ratios. An initial cell state beyond [-2, 2] is only reported.

bool _p_adjust_lstm(IRGraph& ir, const NodeProto& node, QuantTab& tab, ForbidList& forbid) {
  if (node.input_size() > 6) {
    const std::string& c0 = node.input(6);
    if (const QPar* c = entry(tab, c0); c && has_range(*c)) {
      const double lo = c->min.front(), hi = c->max.front();
      if (lo < -2.0 || hi > 2.0)
        vexoLog::w(pytext::format("{} min = {}, max = {} overflow, need range under [-2.0,2.0]",
                                  {c0, pytext::repr(lo), pytext::repr(hi)}));
    }
  }

  bool updated = false;
  for (int pos : {5}) {
    if (node.input_size() <= pos) continue;
    const std::string& inp = node.input(pos);
    if (auto n = n_consumers(ir, inp); n && *n > 1) continue;
    // Read in another slot too (the cell state, say), its values need not lie in [-1, 1].
    if (std::count(node.input().begin(), node.input().end(), inp) > 1) continue;
    // A constant initial state keeps its own values: clipping its range would saturate them.
    if (ir.consts.count(inp)) continue;
    // Nor does one the graph computes: only a state fed in from the last run was made by the
    // cell, and so lies in [-1, 1] whatever values the calibration data gave it.
    if (!ir.pre_nodes(inp).empty()) continue;
    QPar* i_par = entry(tab, inp);
    if (!i_par || !has_range(*i_par)) continue;
    const double a = i_par->min.front(), b = i_par->max.front();
    double in_min = -1.0, in_max = 1.0;
    if (in_min < a) in_min = a;
    if (in_min > in_max) in_min = in_max;
    if (in_max > b) in_max = b;
    if (in_max < in_min) in_min = a, in_max = b;

    const std::string dtype = i_par->dtype;
    if (!_update_tab(ir, tab, inp, dtype, {in_min}, {in_max}, forbid, "cover")) continue;
    updated = true;
    // As for Tanh: only a narrowing the hidden state took is passed on to the BatchNormalization.
    // A zero bound gives no ratio: the BatchNormalization is left as it is.
    if (a != 0.0 && b != 0.0) {
      if (const NodeProto* bn = scale_only_bn(ir, node)) {
        const double in_min_scale = in_min / a;
        const double in_max_scale = in_max / b;
        if (in_min_scale < 1.0 || in_max_scale < 1.0) {
          if (QPar* y = bn_input_entry(tab, forbid, *bn, true)) {
            y->min = {y->min.front() * in_min_scale};
            y->max = {y->max.front() * in_max_scale};
          }
        }
      }
    }
  }
  return updated;
}

// ---------------------------------------------------------------------------------------
// Where / Softmax: a masking constant far below the data would waste the softmax input's
// range; 10 below the data's minimum (or 0) masks just as well, where the Softmax alone
// reads the selection.
//   Where(cond, s, k) -> w -> [Reshape ...] -> Softmax
//   Add(Mul(mask, Sub(s, k)), k) -> w -> ... -> Softmax        (the same, as arithmetic)

struct MaskReaders {
  const IRGraph* ir;
  std::unordered_map<std::string, bool> masks;
};

namespace {

const std::vector<std::string>& where_keep_range() {
  static const std::vector<std::string> ops = {"AveragePool", "GlobalAveragePool", "Relu",
                                               "Clip",        "exDataConvert",     "Cast"};
  return ops;
}

// Whether what `node` makes goes, read once at each step, through selections and operators
// that keep a range into a Softmax alone: only there does a masking value far below the data
// mean no more than one 10 below it.
bool masks_a_softmax(const IRGraph& ir, const NodeProto& node) {
  static const std::vector<std::string> selection = {"Where", "Sub", "Mul", "Add"};
  const NodeProto* cur = &node;
  for (int steps = 0; steps <= ir.node->size(); ++steps) {
    const std::string& op = cur->op_type();
    if (op == "Softmax" || op == "exSoftmax13") return true;
    if (!has(selection, op) && !has(where_keep_range(), op) && !has(no_change_node(), op)) return false;
    if (cur->output_size() == 0 || n_consumers(ir, cur->output(0)) != size_t{1}) return false;
    const std::vector<NodeProto*>& next = ir.operands.at(cur->output(0)).outputs;
    if (next.empty()) return false;  // read only by the graph's caller
    cur = next.front();
  }
  return false;
}

thread_local MaskReaders* open_masks = nullptr;

// Whether every reader of the constant `c` takes it into a selection that only a Softmax reads.
bool every_reader_masks_a_softmax(IRGraph& ir, const std::string& c) {
  MaskReaders* memo = open_masks && open_masks->ir == &ir ? open_masks : nullptr;
  if (memo)
    if (auto it = memo->masks.find(c); it != memo->masks.end()) return it->second;
  bool all = true;
  for (const NodeProto* r : every_reader(ir, c))
    if (!masks_a_softmax(ir, *r)) {
      all = false;
      break;
    }
  if (memo) memo->masks.emplace(c, all);
  return all;
}

}  // namespace

MaskReadersScope::MaskReadersScope(const IRGraph& ir)
    : memo_(std::make_unique<MaskReaders>(MaskReaders{&ir, {}})), outer_(open_masks) {
  open_masks = memo_.get();
}

MaskReadersScope::~MaskReadersScope() { open_masks = outer_; }

bool _p_adjust_where_softmax(IRGraph& ir, const NodeProto& node, QuantTab& tab, ForbidList& forbid) {
  const std::vector<std::string>& keep_range = where_keep_range();
  const NodeProto* where = nullptr;
  const NodeProto* add = nullptr;
  std::vector<std::string> other_out;
  const NodeProto* cur = &node;
  // Each step moves to a producer, so a walk longer than the graph is impossible in a DAG.
  for (int steps = 0;; ++steps) {
    if (steps > ir.node->size()) return false;
    const std::vector<NodeProto*> pre = ir.pre_nodes(*cur);
    if (pre.empty()) return false;
    cur = pre.front();
    const std::string& op = cur->op_type();
    if (op == "Where") {
      where = cur;
      break;
    }
    if (op == "Add") {
      add = cur;
      break;
    }
    if (!has(no_change_node(), op) && !has(keep_range, op)) return false;
    if (cur->output_size() == 0) return false;
    other_out.push_back(cur->output(0));
  }

  std::string x, y, add_out, mul_out, sub_out;
  if (where) {
    if (where->input_size() < 3 || where->output_size() == 0) return false;
    x = where->input(1), y = where->input(2), add_out = where->output(0);
  } else {
    if (add->input_size() < 2 || add->output_size() == 0) return false;
    y = add->input(1), add_out = add->output(0), mul_out = add->input(0);
    const std::vector<NodeProto*> mul = ir.pre_nodes(mul_out);
    if (mul.empty() || mul.front()->op_type() != "Mul" || mul.front()->input_size() < 2) return false;
    sub_out = mul.front()->input(1);
    const std::vector<NodeProto*> sub = ir.pre_nodes(sub_out);
    if (sub.empty() || sub.front()->op_type() != "Sub" || sub.front()->input_size() < 2) return false;
    if (sub.front()->input(1) != y) return false;
    x = sub.front()->input(0);
  }

  // The chain's tensors take the mask's new floor, which only a Softmax makes nothing of: a
  // tensor read by any other node or handed out by the graph must keep the mask's value.
  std::vector<std::string> chain = other_out;
  chain.push_back(add_out);
  if (!where) chain.insert(chain.end(), {sub_out, mul_out});
  for (const std::string& t : chain) {
    auto n = n_consumers(ir, t);
    if (!n || *n != 1) return false;
  }

  std::string c, v;
  if (ir.consts.count(x))
    c = x, v = y;
  else if (ir.consts.count(y))
    c = y, v = x;
  else
    return false;
  const bool c_is_x = c == x;
  // The constant's entry is the value each of its readers sees: brought up for one softmax's
  // mask, it must not reach a reader that computes with it.
  if (!every_reader_masks_a_softmax(ir, c)) return false;

  const QPar* v_par = entry(tab, v);
  if (!v_par || !has_range(*v_par)) return false;
  const std::optional<Tensor> c_arr = ir.get_const(c);
  if (!c_arr || c_arr->numel() == 0) return false;
  const std::vector<double> c_val = utils_num::to_doubles(*c_arr);
  // A NaN among the values leaves the smallest one undefined: no bound is below it.
  if (std::any_of(c_val.begin(), c_val.end(), [](double x) { return std::isnan(x); })) return false;
  const double c_min = *std::min_element(c_val.begin(), c_val.end());
  const double c_max = *std::max_element(c_val.begin(), c_val.end());
  const double v_min = v_par->min.front(), v_max = v_par->max.front();
  const double bound = v_min < 0 ? v_min : 0.0;
  if (!(c_min < bound - 10)) return false;
  const double c_val_min_new = bound - 10;
  // Added back after the Sub, the constant must itself read as the new floor: one whose own
  // entry keeps it further down would push the data above the narrowed Sub and Mul ranges and
  // clip every kept value to the floor as well.
  if (!where && !c_is_x)
    if (const QPar* c_par = entry(tab, c); c_par && !(has_range(*c_par) && c_par->min.front() >= c_val_min_new))
      return false;

  if (!entry(tab, c)) {
    QPar par = *v_par;
    par.name = c;
    par.min = {c_val_min_new};
    par.max = {std::max(c_max, c_val_min_new)};
    par.ori_min = std::vector<double>{c_min};
    par.ori_max = std::vector<double>{c_max};
    tab.insert({c, std::move(par)});
  }

  std::vector<std::string> opers;
  if (!where) opers = {sub_out, mul_out};
  opers.push_back(add_out);
  opers.insert(opers.end(), other_out.begin(), other_out.end());

  bool updated = false;
  for (size_t i = 0; i < opers.size(); ++i) {
    const std::string& oper = opers[i];
    const QPar* par = entry(tab, oper);
    if (!par) continue;
    double val_min = 0, val_max = 0;
    const bool arith = !where && (oper == sub_out || oper == mul_out);
    if (arith) {
      if (c_is_x)
        val_min = c_val_min_new - v_max, val_max = c_val_min_new - v_min;
      else
        val_min = v_min - c_val_min_new, val_max = v_max - c_val_min_new;
      if (oper == mul_out) {
        if (val_max < 0) val_max = 0;
        if (val_min > 0) val_min = 0;
      }
    } else {
      // An entry without a range has no maximum to keep.
      if (par->max.empty()) continue;
      val_min = c_val_min_new;
      val_max = std::max(par->max.front(), c_val_min_new);
    }
    const std::string dtype = par->dtype;
    if (_update_tab(ir, tab, oper, dtype, {val_min}, {val_max}, forbid)) updated = true;
  }
  return updated;
}

}  // namespace vexo
