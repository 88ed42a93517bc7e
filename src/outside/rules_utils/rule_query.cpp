/*
 * Answers what rewrite rules ask of a graph before they change it (shapes, ranks, axes, readers,
 * constant values) and supplies the edits and constant arithmetic they share. Many queries return
 * nullopt or false when the graph cannot settle the question, so that a rule can decline instead
 * of guessing. The integer shape queries rest on known_ishape, the axis queries on axis_of_rank,
 * and folding works on FoldValues, which keeps elements as doubles beside their real dtype. Two
 * pieces of state outlast a call: the thread's declared_reads, which ishape_in_sweep fills and
 * check_declared_reads empties, and the walk memo behind no_non_finite_const_reaches.
 */
#include "outside/rules_utils/rule_query.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <set>
#include <string_view>
#include <unordered_set>

#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/graph_norm_util.h"
#include "api/node_kit/node_kit.h"
#include "api/vexo_utils/numeric.h"
#include "common/error.h"
#include "common/pytext.h"
#include "outside/rules_utils/oper_name_join.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules {

bool is_model_input(const IRGraph& ir, const std::string& name) {
  return ir.is_graph_input(name);
}

bool is_model_output(const IRGraph& ir, const std::string& name) {
  return ir.is_graph_output(name);
}

// An optional input left out has an empty name and counts as not computed, as does an index past
// the node's inputs.
bool computed_input(const IRGraph& ir, const onnx::NodeProto& node, size_t idx) {
  return idx < static_cast<size_t>(node.input_size()) && !node.input(static_cast<int>(idx)).empty() &&
         !ir.consts.count(node.input(static_cast<int>(idx)));
}

Tensor const_like(const IRGraph& ir, const std::string& like, Tensor::Shape shape, const std::vector<double>& values) {
  // The constant takes the element type of `like`, with FLOAT standing in both when no type is
  // recorded and when the recorded one is UNDEFINED.
  const DType dt = ir.get_dtype(like).value_or(DType::FLOAT);
  return utils_num::from_doubles(values, shape, dt == DType::UNDEFINED ? DType::FLOAT : dt);
}

// An empty shape is reported as unknown, since it may mean a scalar as well as a tensor nobody
// sized; recorded_rank is the query that tells the two apart.
std::optional<Shape> known_shape(const IRGraph& ir, const std::string& name) {
  std::optional<Shape> s = ir.get_shape(name);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

std::optional<IntShape> known_ishape(const IRGraph& ir, const std::string& name) {
  // Outside a shape set, get_shape's answer is read where the graph keeps it (the operand's
  // shape, or the constant's dims) instead of being copied first: rules ask this very often.
  if (!ir.dynamic_idx) {
    // An operand entry settles the answer even when its shape is empty or symbolic: the constants
    // are then not looked at.
    if (auto it = ir.operands.find(name); it != ir.operands.end()) {
      const Shape& s = it->second.shape;
      if (s.empty() || !is_int_shape(s)) return std::nullopt;
      return int_shape(s);
    }
    // The map gives the constant's position in the initializer list, whose dims are read without
    // touching its data.
    if (auto it = ir.consts.find(name); it != ir.consts.end()) {
      const auto& dims = ir.model.graph().initializer(static_cast<int>(it->second)).dims();
      if (dims.empty()) return std::nullopt;
      return IntShape(dims.begin(), dims.end());
    }
    return std::nullopt;
  }
  // Inside a shape set the sizes depend on the set, so the shape has to come through get_shape
  // instead of the operand table.
  std::optional<Shape> s = known_shape(ir, name);
  if (!s || !is_int_shape(*s)) return std::nullopt;
  return int_shape(*s);
}

namespace {

// One shape taken from a declaration during the sweep, kept for the later check. `ir` serves only
// to tell the graphs apart and is not followed.
struct DeclaredRead {
  const IRGraph* ir;
  std::string name;
  IntShape shape;
};
// Per thread: a pass runs its rules on its own thread.
thread_local std::vector<DeclaredRead> declared_reads;

}  // namespace

// Falls back on the shape declared in the model's value infos when the operand is recorded with an
// empty one. With the audit on, each such answer is noted so that check_declared_reads can compare
// it with the shape the rebuild finds.
std::optional<IntShape> ishape_in_sweep(const IRGraph& ir, const std::string& name) {
  if (std::optional<IntShape> s = known_ishape(ir, name)) return s;
  // Shape sets keep their sizes elsewhere; nothing was declared for them in the model.
  if (ir.dynamic_idx) return std::nullopt;
  auto op = ir.operands.find(name);
  // A recorded shape that is not empty was already refused by known_ishape for its symbolic dims,
  // and a declaration must not override it.
  if (op == ir.operands.end() || !op->second.shape.empty()) return std::nullopt;
  const int at = first_value_info(ir, name);
  if (at < 0) return std::nullopt;
  const onnx::TypeProto& type = ir.model.graph().value_info(at).type();
  if (!type.has_tensor_type() || !type.tensor_type().has_shape()) return std::nullopt;
  const auto& dims = type.tensor_type().shape().dim();
  if (dims.empty()) return std::nullopt;
  IntShape out;
  out.reserve(static_cast<size_t>(dims.size()));
  for (const auto& d : dims) {
    // A single dim without a number makes the whole shape unusable, so no partly known shape gets
    // out.
    if (!d.has_dim_value()) return std::nullopt;
    out.push_back(d.dim_value());
  }
  if (fuse_audit_enabled()) declared_reads.push_back({&ir, name, out});
  return out;
}

// Compares the noted shapes with those the graph now holds and throws on the first difference. A
// null `ir` only discards the notes.
void check_declared_reads(const IRGraph* ir) {
  std::vector<DeclaredRead> reads;
  // The swap empties the thread's list before any check can throw, so a failed audit leaves no
  // stale entries for the next pass.
  reads.swap(declared_reads);
  if (!ir) return;
  for (const DeclaredRead& r : reads) {
    if (r.ir != ir) continue;
    auto op = ir->operands.find(r.name);
    // A later firing of the sweep took the tensor out again: nothing is left to disagree.
    if (op == ir->operands.end()) continue;
    const Shape& now = op->second.shape;
    if (now.empty() || !is_int_shape(now) || int_shape(now) != r.shape)
      throw Error(pytext::format("Audit of the fusion pass: the tensor '{}' was read in the sweep with its declared "
                                 "shape {}, but the rebuild gives it {}",
                                 {r.name, pytext::repr(r.shape), pytext::repr(now)}));
  }
}

bool dynamic_sets(const IRGraph& ir) { return ir.dynamic_shapes && !ir.dynamic_shapes->empty(); }

// The current shape comes first, followed by one entry for each shape the graph lists for the
// tensor: with two listed, the result has three. A constant, or a graph without shape sets, gives
// the current shape alone.
std::optional<std::vector<IntShape>> ishapes_of_every_set(const IRGraph& ir, const std::string& name) {
  std::optional<IntShape> cur = known_ishape(ir, name);
  if (!cur) return std::nullopt;
  std::vector<IntShape> out{std::move(*cur)};
  if (!dynamic_sets(ir) || ir.consts.count(name)) return out;
  auto it = ir.dynamic_shapes->find(name);
  // A computed tensor that the sets do not list has unknown sizes there, so the answer is nullopt
  // rather than the current shape alone.
  if (it == ir.dynamic_shapes->end()) return std::nullopt;
  for (const Shape& s : it->second) {
    if (s.empty() || !is_int_shape(s)) return std::nullopt;
    out.push_back(int_shape(s));
  }
  return out;
}

// Has to agree with known_ishape: the same order of lookups and the same refusal of empty and
// symbolic shapes, so a rank is given exactly where a shape would be.
std::optional<size_t> known_rank(const IRGraph& ir, const std::string& name) {
  if (ir.dynamic_idx) {
    const std::optional<IntShape> s = known_ishape(ir, name);
    return s ? std::optional<size_t>(s->size()) : std::nullopt;
  }
  // known_ishape's reads, without the copy.
  if (auto it = ir.operands.find(name); it != ir.operands.end()) {
    const Shape& s = it->second.shape;
    if (s.empty() || !is_int_shape(s)) return std::nullopt;
    return s.size();
  }
  if (auto it = ir.consts.find(name); it != ir.consts.end()) {
    const auto& dims = ir.model.graph().initializer(static_cast<int>(it->second)).dims();
    if (dims.empty()) return std::nullopt;
    return static_cast<size_t>(dims.size());
  }
  return std::nullopt;
}

// Gives the shape only if it has exactly `rank` dims and each is at least 1, which lets a caller
// divide by them or take products without meeting a zero.
std::optional<IntShape> positive_ishape(const IRGraph& ir, const std::string& name, size_t rank) {
  std::optional<IntShape> s = known_ishape(ir, name);
  if (!s || s->size() != rank) return std::nullopt;
  if (std::any_of(s->begin(), s->end(), [](int64_t d) { return d < 1; })) return std::nullopt;
  return s;
}

// Drops the dims of 1 and keeps the order of the rest: {1, 3, 1, 5} becomes {3, 5}, and a shape of
// ones becomes empty.
IntShape without_unit_dims(const IntShape& shape) {
  IntShape out;
  for (int64_t d : shape)
    if (d != 1) out.push_back(d);
  return out;
}

// An absent attribute and an empty list both come back as {}, so a caller that must tell them
// apart cannot use this.
std::vector<int64_t> attr_ints(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name) {
  AttrValue v = ir.get_attr(node, name);
  if (v.is_none() || v.is_empty_list()) return {};
  return read_attr(v, node, name, [](const AttrValue& a) { return a.as_ints(); });
}

int64_t attr_int(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name, int64_t fallback) {
  AttrValue v = ir.get_attr(node, name);
  // The fallback serves only when get_attr has no value; a value of the wrong kind goes to
  // read_attr with the node and name.
  return v.is_none() ? fallback : read_attr(v, node, name, [](const AttrValue& a) { return a.as_int(); });
}

std::optional<std::string> attr_str(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name) {
  // The toolkit's own operators (the data converter's types, say) have no defaults in the
  // table, which get_attr would take for an unknown op type.
  const bool has_defaults = def_attr().count(node.op_type()) > 0;
  AttrValue v = ir.get_attr(node, name, has_defaults);
  if (v.is_none()) return std::nullopt;
  return read_attr(v, node, name, [](const AttrValue& a) { return a.as_str(); });
}

namespace {

// By name: a rule run for a second shape set is handed copies of the matched nodes, while
// the graph's reader lists hold the live ones. Held in sets, since a rule may hand over a
// whole chain (an unrolled recurrence) whose every reader is looked up in it.
class NodeSet {
 public:
  // Most rules hand over a few nodes, asked at every try: those are looked through as they
  // stand, without building the sets.
  explicit NodeSet(const std::vector<onnx::NodeProto*>& nodes) : nodes_(nodes) {
    // Up to 16 nodes the sets stay empty, so has and has_ptr must make the same size test before
    // they look into them.
    if (nodes.size() <= kScanned) return;
    for (const onnx::NodeProto* m : nodes) {
      ptrs_.insert(m);
      names_.insert(m->name());
    }
  }
  // A node matches by address or by name, so a copy of a listed node counts as that node.
  bool has(const onnx::NodeProto& n) const {
    if (nodes_.size() <= kScanned)
      return std::any_of(nodes_.begin(), nodes_.end(),
                         [&](const onnx::NodeProto* m) { return m == &n || m->name() == n.name(); });
    return ptrs_.count(&n) || names_.count(n.name());
  }
  // Matches by address alone, so a copy with the same name is not found.
  bool has_ptr(const onnx::NodeProto* n) const {
    if (nodes_.size() <= kScanned) return std::find(nodes_.begin(), nodes_.end(), n) != nodes_.end();
    return ptrs_.count(n) > 0;
  }

 private:
  static constexpr size_t kScanned = 16;
  // Held by reference, so the caller's vector must outlive the set and stay unchanged.
  const std::vector<onnx::NodeProto*>& nodes_;
  std::unordered_set<const onnx::NodeProto*> ptrs_;
  // The views point into the nodes' own names, so no listed node may be renamed or destroyed while
  // the set is in use.
  std::unordered_set<std::string_view> names_;
};

}  // namespace

// True when `removed` can go without leaving a reader behind: no output other than `kept` is a
// graph output or is read by a node outside the list.
bool read_only_among(IRGraph& ir, const std::vector<onnx::NodeProto*>& removed, const std::string& kept) {
  const NodeSet among(removed);
  for (const onnx::NodeProto* n : removed)
    for (const std::string& out : n->output()) {
      // An unused optional output has an empty name, which nothing can read.
      if (out.empty() || out == kept) continue;
      if (is_model_output(ir, out)) return false;
      for (const onnx::NodeProto* reader : ir.next_nodes(out))
        if (!among.has(*reader)) return false;
    }
  return true;
}

// The same test with several outputs exempt. Readers are matched by address here, so `removed`
// must hold the graph's own nodes and not copies of them.
bool read_only_among(IRGraph& ir, const std::vector<onnx::NodeProto*>& removed, const std::vector<std::string>& kept) {
  const NodeSet among(removed);
  for (const onnx::NodeProto* n : removed)
    for (const std::string& out : n->output()) {
      if (out.empty() || std::find(kept.begin(), kept.end(), out) != kept.end()) continue;
      if (is_model_output(ir, out)) return false;
      for (const onnx::NodeProto* reader : ir.next_nodes(out))
        if (!among.has_ptr(reader)) return false;
    }
  return true;
}

// True when the outputs of all nodes but the last are read inside the list only. The last node's
// outputs are the chain's result and are not tested, so the order of `nodes` matters; an empty
// list or a single node gives true.
bool chain_is_closed(IRGraph& ir, const std::vector<onnx::NodeProto*>& nodes) {
  const NodeSet among(nodes);
  // Written as i + 1 < size because size - 1 would wrap around for an empty list.
  for (size_t i = 0; i + 1 < nodes.size(); ++i)
    for (const std::string& out : nodes[i]->output()) {
      if (is_model_output(ir, out)) return false;
      for (const onnx::NodeProto* reader : ir.next_nodes(out))
        if (!among.has(*reader)) return false;
    }
  return true;
}

bool leaves_graph_input_unread(IRGraph& ir, const std::vector<onnx::NodeProto*>& removed,
                               const std::vector<std::string>& kept) {
  // Collects the inputs that lose a reader with the removed nodes; names in `kept` will still be
  // read and are left out. A name read twice is listed twice.
  std::vector<std::string> dropped;
  for (const onnx::NodeProto* n : removed)
    for (const std::string& in : n->input())
      if (std::find(kept.begin(), kept.end(), in) == kept.end()) dropped.push_back(in);
  return graph_input_left_unread(ir, dropped, {removed.begin(), removed.end()}, kept).has_value();
}

// Joins two arrays that agree in type, rank and every dim but `axis`, and throws otherwise. Shapes
// {2, 3} and {2, 4} along axis 1 have 2 outer indices and runs of 3 and 4 elements, laid in turn
// to give {2, 7}.
Tensor concat_along(const Tensor& a, const Tensor& b, size_t axis) {
  Tensor::Shape sa = a.shape(), sb = b.shape();
  bool fits = a.dtype() == b.dtype() && sa.size() == sb.size() && axis < sa.size();
  for (size_t i = 0; fits && i < sa.size(); ++i) fits = i == axis || sa[i] == sb[i];
  if (!fits)
    throw Error(pytext::format("concatenate: arrays of shapes {} and {} do not join along axis {}",
                               {shape_to_string(sa), shape_to_string(sb), std::to_string(axis)}));
  Tensor::Shape so = sa;
  so[axis] += sb[axis];
  Tensor out(a.dtype(), so);
  // Each outer index holds one run of `a` and then one of `b`, each its axis times the inner size.
  int64_t outer = 1, inner = 1;
  for (size_t i = 0; i < axis; ++i) outer *= sa[i];
  for (size_t i = axis + 1; i < sa.size(); ++i) inner *= sa[i];
  const size_t run_a = static_cast<size_t>(sa[axis] * inner) * a.itemsize();
  const size_t run_b = static_cast<size_t>(sb[axis] * inner) * a.itemsize();
  std::byte* dst = out.bytes();
  for (int64_t o = 0; o < outer; ++o) {
    // An empty run is skipped, since an array without elements may have no address to hand to
    // memcpy.
    if (run_a) std::memcpy(dst, a.bytes() + o * run_a, run_a);
    dst += run_a;
    if (run_b) std::memcpy(dst, b.bytes() + o * run_b, run_b);
    dst += run_b;
  }
  return out;
}

// Bounds must be given in plain form: negative positions and a stop past the end throw instead of
// being wrapped or clipped, and the step must be positive.
Tensor slice_along(const Tensor& t, size_t axis, int64_t start, int64_t stop, int64_t step) {
  const Tensor::Shape& s = t.shape();
  if (axis >= s.size() || step <= 0 || start < 0 || stop > s[axis])
    throw Error(pytext::format("slice_along: [{}:{}:{}] does not fit axis {} of an array of shape {}",
                               {std::to_string(start), std::to_string(stop), std::to_string(step),
                                std::to_string(axis), shape_to_string(s)}));
  Tensor::Shape so = s;
  // The division rounds up so that a last partial step counts: [1:6:2] gives (5 + 1) / 2 = 3
  // positions, 1, 3 and 5. A stop at or before the start gives an axis of 0.
  so[axis] = stop > start ? (stop - start + step - 1) / step : 0;
  Tensor out(t.dtype(), so);
  int64_t outer = 1, inner = 1;
  for (size_t i = 0; i < axis; ++i) outer *= s[i];
  for (size_t i = axis + 1; i < s.size(); ++i) inner *= s[i];
  const size_t run = static_cast<size_t>(inner) * t.itemsize();
  std::byte* dst = out.bytes();
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t k = 0; k < so[axis]; ++k) {
      // The offset counts whole runs of the axes behind `axis`: the outer index skips s[axis]
      // runs, then start and k * step choose the one inside.
      if (run) std::memcpy(dst, t.bytes() + static_cast<size_t>(o * s[axis] + start + k * step) * run, run);
      dst += run;
    }
  return out;
}

std::vector<int64_t> const_ints(const Tensor& t) { return utils_num::to_int64s(t); }

// The right length, each entry in range and none repeated together mean that each axis occurs
// exactly once.
bool is_perm_of(const std::vector<int64_t>& perm, size_t rank) {
  if (perm.size() != rank) return false;
  std::vector<bool> seen(rank, false);
  for (int64_t p : perm) {
    if (p < 0 || static_cast<size_t>(p) >= rank || seen[static_cast<size_t>(p)]) return false;
    seen[static_cast<size_t>(p)] = true;
  }
  return true;
}

// Counts a negative axis from the end: at rank 4, -1 becomes 3 and -4 becomes 0, while 4 and -5
// give nullopt. At rank 0 no axis fits.
std::optional<int64_t> axis_of_rank(int64_t axis, size_t rank) {
  const auto n = static_cast<int64_t>(rank);
  if (axis < -n || axis >= n) return std::nullopt;
  return axis < 0 ? axis + n : axis;
}

// Normalises each axis and keeps the given order. Repeats are found after normalising, so {1, -3}
// at rank 4 names axis 1 twice and gives nullopt.
std::optional<std::vector<int64_t>> axes_of_rank(const std::vector<int64_t>& axes, size_t rank) {
  std::vector<int64_t> out;
  std::vector<bool> seen(rank, false);
  for (int64_t a : axes) {
    const std::optional<int64_t> k = axis_of_rank(a, rank);
    if (!k || seen[static_cast<size_t>(*k)]) return std::nullopt;
    seen[static_cast<size_t>(*k)] = true;
    out.push_back(*k);
  }
  return out;
}

std::optional<size_t> normal_axis(int64_t axis, size_t rank) {
  const std::optional<int64_t> k = axis_of_rank(axis, rank);
  if (!k) return std::nullopt;
  return static_cast<size_t>(*k);
}

std::optional<std::vector<size_t>> normal_axes(const std::vector<int64_t>& axes, size_t rank) {
  const std::optional<std::vector<int64_t>> ks = axes_of_rank(axes, rank);
  if (!ks) return std::nullopt;
  return std::vector<size_t>(ks->begin(), ks->end());
}

// The dims before `axis` multiply into the first size and the others into the second, an empty
// product being 1: {2, 3, 4} gives {2, 12} at axis 1 and {24, 1} at axis 3. Unlike axis_of_rank,
// this accepts an axis equal to the rank.
std::optional<IntShape> flatten_ishape(const IntShape& shape, int64_t axis) {
  const auto rank = static_cast<int64_t>(shape.size());
  if (axis < -rank || axis > rank) return std::nullopt;
  const auto at = shape.begin() + (axis < 0 ? axis + rank : axis);
  return IntShape{std::accumulate(shape.begin(), at, int64_t{1}, std::multiplies<>()),
                  std::accumulate(at, shape.end(), int64_t{1}, std::multiplies<>())};
}

// Reads the axes from input `idx` where the node has it, else from the attribute. nullopt means
// the axes are computed and cannot be known here; an empty list means none were named. The values
// come back as written, negative ones included.
std::optional<std::vector<int64_t>> node_axes(const IRGraph& ir, const onnx::NodeProto& node, size_t idx) {
  if (idx < static_cast<size_t>(node.input_size()) && !node.input(static_cast<int>(idx)).empty()) {
    const std::optional<Tensor> axes = ir.get_const(node.input(static_cast<int>(idx)));
    if (!axes) return std::nullopt;
    return const_ints(*axes);
  }
  // Slice has no defaults in the table: an absent attribute names no axes.
  const AttrValue v = ir.get_attr(node, "axes", false);
  if (v.is_none() || v.is_empty_list()) return std::vector<int64_t>{};
  return v.as_ints();
}

// Spreads the pads over all axes, first the begins and then the ends. At rank 4 with axes {2, 3},
// pads {1, 2, 3, 4} become {0, 0, 1, 2, 0, 0, 3, 4}. Pads or axes that are not constant give
// nullopt.
std::optional<std::vector<int64_t>> pad_amounts(const IRGraph& ir, const onnx::NodeProto& pad, size_t rank) {
  if (pad.input_size() < 2 || pad.input(1).empty()) return std::nullopt;
  const std::optional<Tensor> pads = ir.get_const(pad.input(1));
  if (!pads) return std::nullopt;
  const std::vector<int64_t> given = const_ints(*pads);
  std::vector<int64_t> axes;
  if (pad.input_size() > 3 && !pad.input(3).empty()) {
    const std::optional<Tensor> axes_c = ir.get_const(pad.input(3));
    if (!axes_c) return std::nullopt;
    axes = const_ints(*axes_c);
  } else {
    // Without an axes input the pads cover each axis in order.
    for (size_t i = 0; i < rank; ++i) axes.push_back(static_cast<int64_t>(i));
  }
  // The pads must hold a begin and an end for each named axis; this also keeps the reads of
  // `given` below in range.
  if (given.size() != 2 * axes.size()) return std::nullopt;
  const std::optional<std::vector<size_t>> named = normal_axes(axes, rank);
  if (!named) return std::nullopt;
  std::vector<int64_t> amounts(2 * rank, 0);
  for (size_t i = 0; i < named->size(); ++i) {
    amounts[(*named)[i]] = given[i];
    amounts[rank + (*named)[i]] = given[axes.size() + i];
  }
  return amounts;
}

void rewire_readers(IRGraph& ir, const std::vector<onnx::NodeProto*>& readers, const std::string& from,
                    const std::string& to) {
  for (onnx::NodeProto* n : readers) {
    // A node that does not name `from` among its inputs is left alone, so it is not reported as
    // rewritten.
    if (std::find(n->input().begin(), n->input().end(), from) == n->input().end()) continue;
    // The reader lists hold the nodes of an If branch too: those are rewired below through
    // the node of the list that holds the branch, which is the one the firing must hold.
    if (!in_node_list(ir, *n)) continue;
    // Readers are seldom among the rule's matched nodes: the fusion pass is told.
    rewrite_held(*n, [&](onnx::NodeProto& r) {
      // Goes through all the slots, since one node may read the same tensor more than once, as a
      // Mul squaring its input does.
      for (int i = 0; i < r.input_size(); ++i)
        if (r.input(i) == from) r.set_input(i, to);
    });
  }
  rewire_body_reads(ir, from, to);
}

// Counts input slots only: an optional input left out by an empty name still counts, so callers
// must test for that themselves.
void need_inputs(const onnx::NodeProto& node, int n) {
  if (node.input_size() < n)
    throw IndexError(pytext::format("The {} node {} has {} inputs, fewer than the {} it takes",
                                    {node.op_type(), pytext::repr(node.name()), std::to_string(node.input_size()),
                                     std::to_string(n)}));
}

std::string rewrite_const_input(IRGraph& ir, onnx::NodeProto& node, size_t idx, const std::string& suffix,
                                QuantTab& quant_tab) {
  const std::string shared = node.input(static_cast<int>(idx));
  const std::string own = own_const_input(ir, node, idx, suffix);
  // A new name means that the node got a constant of its own. It holds the shared one's values, so
  // it needs the same quantisation entry under the new name.
  if (own != shared) copy_par(quant_tab, own, shared);
  return own;
}

std::string new_const_name(const IRGraph& ir, const std::string& base, const std::string& suffix) {
  return oper_name_join(ir, base, suffix);
}

// Widens the elements to doubles and keeps the dtype beside them, so that tensor() can go back to
// the original type.
FoldValues FoldValues::of(const Tensor& t) { return {utils_num::to_doubles(t), t.shape(), t.dtype()}; }

FoldValues FoldValues::filled(Tensor::Shape shape, DType dtype, double value) {
  // An empty shape leaves the product at 1 and gives one element, a scalar; a dim of 0 gives none.
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return {std::vector<double>(static_cast<size_t>(n), fold_round(dtype, value)), std::move(shape), dtype};
}

Tensor FoldValues::tensor() const { return utils_num::from_doubles(v, shape, dtype); }

DType fold_type(DType a, DType b) { return utils_num::promote(a, b); }

double fold_round(DType t, double x) { return utils_num::round_to(t, x); }

// Besides shapes that do not broadcast, 64-bit integers the doubles cannot hold give nullopt.
std::optional<FoldValues> fold_broadcast(const FoldValues& a, const FoldValues& b, double (*op)(double, double)) {
  // Works as NumPy broadcasting does: shapes {3, 1} and {4} are padded to {3, 1} and {1, 4} and
  // give {3, 4}.
  const size_t rank = std::max(a.shape.size(), b.shape.size());
  // Both shapes padded with leading 1s to the common rank.
  auto padded = [rank](const Tensor::Shape& s) {
    Tensor::Shape p(rank - s.size(), 1);
    p.insert(p.end(), s.begin(), s.end());
    return p;
  };
  const Tensor::Shape pa = padded(a.shape), pb = padded(b.shape);
  FoldValues out;
  out.dtype = fold_type(a.dtype, b.dtype);
  constexpr double kExactInt = 9007199254740992.0;  // 2^53
  // These two types can hold values that a double cannot, so only they need the exactness test in
  // the loop.
  const bool wide_ints = out.dtype == DType::INT64 || out.dtype == DType::UINT64;
  out.shape.resize(rank);
  for (size_t k = 0; k < rank; ++k) {
    if (pa[k] != pb[k] && pa[k] != 1 && pb[k] != 1) return std::nullopt;
    // A 1 yields to the other side's extent, even when that is 0, in which case the result is
    // empty and the loop below does not run.
    out.shape[k] = pa[k] == 1 ? pb[k] : pa[k];
  }
  int64_t n = 1;
  for (int64_t d : out.shape) n *= d;
  out.v.resize(static_cast<size_t>(n));
  for (size_t i = 0; i < out.v.size(); ++i) {
    // Splits the flat index into one index per axis, the last axis first. An operand's axis of 1
    // adds nothing to its offset, so its value repeats. For {3, 1} and {4}, element 6 is row 1,
    // column 2 and reads a.v[1] and b.v[2].
    size_t ia = 0, ib = 0, rest = i;
    size_t step_a = 1, step_b = 1;
    for (size_t k = rank; k-- > 0;) {
      const size_t idx = rest % static_cast<size_t>(out.shape[k]);
      rest /= static_cast<size_t>(out.shape[k]);
      if (pa[k] != 1) ia += idx * step_a;
      if (pb[k] != 1) ib += idx * step_b;
      step_a *= static_cast<size_t>(pa[k]);
      step_b *= static_cast<size_t>(pb[k]);
    }
    // `op` runs a second time in the test below for the 64-bit types, so it must not have side
    // effects.
    out.v[i] = fold_round(out.dtype, op(a.v[ia], b.v[ib]));
    // Integers at or beyond 2^53 have no exact double: such a fold is not made.
    if (wide_ints && (std::fabs(a.v[ia]) >= kExactInt || std::fabs(b.v[ib]) >= kExactInt ||
                      std::fabs(op(a.v[ia], b.v[ib])) >= kExactInt))
      return std::nullopt;
  }
  return out;
}

namespace {

// The checks both transposes make: a permutation of exactly the array's axes.
void check_perm(const Tensor::Shape& shape, const std::vector<int64_t>& perm) {
  std::vector<bool> seen(shape.size(), false);
  bool ok = perm.size() == shape.size();
  for (size_t k = 0; ok && k < perm.size(); ++k) {
    // The range tests have to stand before the lookup in `seen`, which would otherwise be indexed
    // out of bounds.
    ok = perm[k] >= 0 && static_cast<size_t>(perm[k]) < shape.size() && !seen[static_cast<size_t>(perm[k])];
    if (ok) seen[static_cast<size_t>(perm[k])] = true;
  }
  if (!ok)
    throw Error(pytext::format("transpose: axes {} are no permutation of the axes of an array of shape {}",
                               {shape_to_string(Tensor::Shape(perm.begin(), perm.end())), shape_to_string(shape)}));
}

// NumPy's transpose of a row-major array of `shape` into `dst`, element by element in its
// own type. Output axes of extent 1 are dropped and neighbours that stay adjacent in the
// source merged; an axis kept last is then copied in runs, and a last axis that strides
// through the source is moved in square tiles with the source's contiguous one, so that
// a weight matrix's transpose does not read a cache line per element.
template <class T>
void permute_into(const T* src, T* dst, const Tensor::Shape& shape, const std::vector<int64_t>& perm) {
  const size_t rank = shape.size();
  std::vector<int64_t> stride_in(rank, 1);
  // Strides count elements, not bytes: shape {2, 3, 4} gives {12, 4, 1}.
  for (size_t k = rank; k-- > 1;) stride_in[k - 1] = stride_in[k] * shape[k];
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  // Leaving here for an empty array also keeps the division by per_block below from meeting a
  // zero.
  if (n == 0) return;
  std::vector<int64_t> ext, step;  // the merged output axes and their source strides
  for (size_t k = 0; k < rank; ++k) {
    const int64_t e = shape[static_cast<size_t>(perm[k])], st = stride_in[static_cast<size_t>(perm[k])];
    if (e == 1) continue;
    // The previous output axis joins this one when its stride spans exactly this axis. Shape {2,
    // 3, 4} with perm {2, 0, 1} has output extents 4, 2, 3 with strides 1, 12, 4; as 12 == 4 * 3,
    // the last two merge and leave extents {4, 6} with strides {1, 4}, a plain matrix transpose.
    if (!ext.empty() && step.back() == st * e) {
      ext.back() *= e;
      step.back() = st;
    } else {
      ext.push_back(e);
      step.push_back(st);
    }
  }
  // Nothing is left to reorder: all extents are 1, or the merged axes form one run in source
  // order.
  if (ext.empty() || (ext.size() == 1 && step[0] == 1)) {
    std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(T));
    return;
  }
  const size_t d = ext.size();
  const int64_t inner = ext[d - 1], inner_step = step[d - 1];
  // The last `kept` output axes are moved per call of `block`, the ones before walked here.
  auto walk = [&](size_t kept, auto&& block) {
    const size_t outer_axes = d - kept;
    int64_t per_block = 1;
    for (size_t k = outer_axes; k < d; ++k) per_block *= ext[k];
    std::vector<int64_t> idx(outer_axes, 0);
    int64_t at = 0;  // the source offset of the current block
    for (int64_t b = 0, blocks = n / per_block; b < blocks; ++b) {
      block(src + at, dst);
      dst += per_block;
      // Counts like an odometer: the innermost walked axis moves first, and an axis that reaches
      // its extent is wound back to 0 and carries into the one before it. `at` follows each move,
      // so the offset is not recomputed per block.
      for (size_t k = outer_axes; k-- > 0;) {
        at += step[k];
        if (++idx[k] < ext[k]) break;
        at -= step[k] * ext[k];
        idx[k] = 0;
      }
    }
  };
  // The last output axis is contiguous in the source, so whole runs can be copied at once.
  if (inner_step == 1) {
    walk(1, [&](const T* s, T* o) { std::memcpy(o, s, static_cast<size_t>(inner) * sizeof(T)); });
  } else if (d >= 2 && step[d - 2] == 1) {
    // Here the second last axis is the contiguous one and the last one strides. Tiles of 16 by 16
    // keep the reads close together, and the std::min calls below clip the tiles at the edges when
    // an extent is no multiple of 16.
    constexpr int64_t kTile = 16;
    const int64_t rows = ext[d - 2];
    walk(2, [&](const T* s, T* o) {
      for (int64_t i0 = 0; i0 < rows; i0 += kTile)
        for (int64_t j0 = 0; j0 < inner; j0 += kTile) {
          const int64_t i1 = std::min(rows, i0 + kTile), j1 = std::min(inner, j0 + kTile);
          for (int64_t i = i0; i < i1; ++i)
            for (int64_t j = j0; j < j1; ++j) o[i * inner + j] = s[i + j * inner_step];
        }
    });
  } else {
    // Neither of the last two axes is contiguous in the source, so elements are picked one by one
    // along the last axis.
    walk(1, [&](const T* s, T* o) {
      for (int64_t j = 0; j < inner; ++j) o[j] = s[j * inner_step];
    });
  }
}

}  // namespace

FoldValues fold_transpose(const FoldValues& a, const std::vector<int64_t>& perm) {
  // This has to come first: the loop below and permute_into use `perm` as an index without testing
  // it.
  check_perm(a.shape, perm);
  const size_t rank = a.shape.size();
  Tensor::Shape out(rank);
  // Output axis k takes the extent of source axis perm[k]: {2, 3, 4} with perm {2, 0, 1} gives {4,
  // 2, 3}.
  for (size_t k = 0; k < rank; ++k) out[k] = a.shape[static_cast<size_t>(perm[k])];
  FoldValues r{std::vector<double>(a.v.size()), out, a.dtype};
  permute_into(a.v.data(), r.v.data(), a.shape, perm);
  return r;
}

Tensor transpose_const(const Tensor& t, const std::vector<int64_t>& perm) {
  const DType dt = t.dtype();
  // The types the doubles' road took; others (text, the 8-bit floats) are refused as it refused them.
  switch (dt) {
    case DType::BOOL: case DType::INT8: case DType::UINT8: case DType::INT16: case DType::UINT16:
    case DType::INT32: case DType::UINT32: case DType::INT64: case DType::UINT64: case DType::FLOAT16:
    case DType::FLOAT: case DType::DOUBLE: break;
    default: throw TypeError("unsupported element type " + dtype_name(dt));
  }
  const Tensor::Shape& shape = t.shape();
  check_perm(shape, perm);
  Tensor::Shape out_shape(shape.size());
  for (size_t k = 0; k < shape.size(); ++k) out_shape[k] = shape[static_cast<size_t>(perm[k])];
  // The memory can start out unset because permute_into writes each element of the output.
  Tensor out = Tensor::uninitialized(dt, out_shape);
  // Bit patterns of the element's width: every element is moved, none computed.
  auto move = [&](auto word) {
    using W = decltype(word);
    permute_into(reinterpret_cast<const W*>(t.bytes()), reinterpret_cast<W*>(out.bytes()), shape, perm);
  };
  // The types let through above are 1, 2, 4 or 8 bytes wide, so the default case is the 8-byte
  // one. A type of another width added there needs a case here.
  switch (t.itemsize()) {
    case 1: move(uint8_t{}); break;
    case 2: move(uint16_t{}); break;
    case 4: move(uint32_t{}); break;
    default: move(uint64_t{}); break;
  }
  return out;
}

// Finds an element's index along one axis from its position in row-major order. In shape {2, 3,
// 4}, position 17 on axis 1 gives 17 / 4 = 4 and 4 % 3 = 1. `flat` must belong to an array with
// elements, or a division by zero follows.
int64_t axis_index(const Tensor::Shape& shape, size_t axis, size_t flat) {
  int64_t inner = 1;
  for (size_t k = axis + 1; k < shape.size(); ++k) inner *= shape[k];
  return (static_cast<int64_t>(flat) / inner) % shape[axis];
}

// Gives the constant indices with negative ones made positive, or nullopt if any lies outside
// `data`. For data {4, 5} the index tuple {-1, 2} becomes {3, 2}.
std::optional<std::vector<int64_t>> scatternd_index_values(const IRGraph& ir, const std::string& name,
                                                           const IntShape& shape, const IntShape& data) {
  const std::optional<Tensor> t = ir.get_const(name);
  if (!t || t->dtype() != DType::INT64 || shape.empty()) return std::nullopt;
  // The constant must hold as many elements as the caller's shape says, since the tuples are told
  // apart by that shape's last dim.
  if (t->numel() != std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<>())) return std::nullopt;
  const int64_t k = shape.back();
  if (k <= 0 || k > static_cast<int64_t>(data.size())) return std::nullopt;
  std::vector<int64_t> v = const_ints(*t);
  for (size_t i = 0; i < v.size(); ++i) {
    // The values run tuple by tuple, each k long, so the position within a tuple names the axis of
    // `data` that bounds the value.
    const int64_t dim = data[i % static_cast<size_t>(k)];
    if (v[i] < 0) v[i] += dim;
    if (v[i] < 0 || v[i] >= dim) return std::nullopt;
  }
  return v;
}

// Picks the entries `idx` along one axis, keeping their order and repeats. Negative indices count
// from the end, and one outside the axis gives nullopt before anything is copied.
std::optional<Tensor> take_along(const Tensor& t, const std::vector<int64_t>& idx, size_t axis) {
  const Tensor::Shape& shape = t.shape();
  if (axis >= shape.size()) return std::nullopt;
  const int64_t dim = shape[axis];
  // `inner` starts at the element size, so it counts bytes and the copy below needs no further
  // scaling.
  size_t outer = 1, inner = t.itemsize();
  for (size_t k = 0; k < axis; ++k) outer *= static_cast<size_t>(shape[k]);
  for (size_t k = axis + 1; k < shape.size(); ++k) inner *= static_cast<size_t>(shape[k]);
  std::vector<size_t> rows;
  for (int64_t i : idx) {
    const int64_t r = i < 0 ? i + dim : i;
    if (r < 0 || r >= dim) return std::nullopt;
    rows.push_back(static_cast<size_t>(r));
  }
  Tensor::Shape out_shape = shape;
  out_shape[axis] = static_cast<int64_t>(idx.size());
  Tensor out(t.dtype(), out_shape);
  const std::byte* src = t.bytes();
  std::byte* dst = out.bytes();
  // An array of shape {2, 3} taken at {2, 0} along axis 1 copies source elements 2, 0, 5 and 3.
  for (size_t o = 0; o < outer; ++o)
    for (size_t j = 0; j < rows.size(); ++j)
      std::memcpy(dst + (o * rows.size() + j) * inner, src + (o * static_cast<size_t>(dim) + rows[j]) * inner, inner);
  return out;
}

// ---- reduce, matmul

bool reorder_safe(const FoldValues& values) {
  double bound = 1.8446744073709552e19;  // 2^64: float32 and bfloat16
  // For the integer types and FLOAT16 the product of two values within the bound still fits the
  // type: 11 * 11 = 121 for INT8, 181 * 181 = 32761 for INT16, 255 * 255 = 65025 for FLOAT16.
  switch (values.dtype) {
    case DType::FLOAT16: bound = 255.0; break;
    case DType::DOUBLE: bound = 1e150; break;
    case DType::INT8: bound = 11.0; break;
    case DType::UINT8: bound = 15.0; break;
    case DType::INT16: bound = 181.0; break;
    case DType::UINT16: bound = 255.0; break;
    case DType::INT32: bound = 46340.0; break;
    case DType::UINT32: bound = 65535.0; break;
    case DType::INT64:
    case DType::UINT64: bound = 67108864.0; break;  // 2^26: products exact in doubles
    default: break;
  }
  // An infinity or NaN fails whatever the bound, and an array without elements passes.
  return std::all_of(values.v.begin(), values.v.end(), [&](double x) { return std::isfinite(x) && std::abs(x) <= bound; });
}

bool reshape_reads_input_dims(const IRGraph& ir, const onnx::NodeProto& reshape) {
  // A target shape that is not constant may hold a 0 at run time, so the answer has to be true.
  if (reshape.input_size() < 2 || !ir.consts.count(reshape.input(1))) return true;
  // With allowzero set, a 0 in the target is a real extent of 0 and no longer copies the input's
  // dim.
  if (attr_int(ir, reshape, "allowzero", 0) != 0) return false;
  const std::vector<int64_t> target = const_ints(*ir.get_const(reshape.input(1)));
  return std::find(target.begin(), target.end(), 0) != target.end();
}

}  // namespace vexo::rules

// ---- active, pointwise, other ----
namespace vexo::rules {

// Tells a scalar, rank 0, from a tensor of unknown shape, which known_rank does not. Symbolic dims
// count towards the rank as well.
std::optional<size_t> recorded_rank(const IRGraph& ir, const std::string& name) {
  const std::optional<Shape> s = ir.get_shape(name);
  if (!s) return std::nullopt;
  // An empty shape is conclusive for a constant, which is then a scalar; for other tensors the
  // declaration has to decide.
  if (!s->empty() || ir.consts.count(name)) return s->size();
  // The first declaration of the name, inputs before outputs before value infos, found
  // through the fusion pass's index of the lists where one lives: a scan per question made
  // every rule asking of a scalar cost the graph's length.
  const onnx::GraphProto& g = ir.model.graph();
  const onnx::ValueInfoProto* vi = nullptr;
  if (const int at = first_graph_input(ir, name); at >= 0)
    vi = &g.input(at);
  else if (const int out = first_graph_output(ir, name); out >= 0)
    vi = &g.output(out);
  else if (const int info = first_value_info(ir, name); info >= 0)
    vi = &g.value_info(info);
  if (!vi) return std::nullopt;
  // Reached only with an empty recorded shape, so a declaration that carries a shape is taken to
  // mean a scalar, and one without a shape leaves the rank unknown.
  return vi->type().has_tensor_type() && vi->type().tensor_type().has_shape() ? std::optional<size_t>(0)
                                                                              : std::nullopt;
}

// True only when both shapes are known and equal in all shape sets; an unknown or symbolic shape
// gives false, even where both names are the same.
bool same_known_shape(const IRGraph& ir, const std::string& a, const std::string& b) {
  const std::optional<size_t> ra = recorded_rank(ir, a), rb = recorded_rank(ir, b);
  // Comparing the optionals also covers an unknown `rb`, which differs from a known `ra`.
  if (!ra || ra != rb) return false;
  // Scalars must be settled here, because ishapes_of_every_set gives nullopt for an empty shape.
  if (*ra == 0) return true;
  const std::optional<std::vector<IntShape>> sa = ishapes_of_every_set(ir, a), sb = ishapes_of_every_set(ir, b);
  if (!sa || !sb) return false;
  // A constant has one shape for every set; a computed tensor lists its own after the first.
  const std::vector<IntShape>& longer = sa->size() >= sb->size() ? *sa : *sb;
  const std::vector<IntShape>& other = sa->size() >= sb->size() ? *sb : *sa;
  // Lists of equal length are compared set by set; otherwise the first entry of the shorter one is
  // held against all entries of the longer.
  for (size_t i = 0; i < longer.size(); ++i)
    if (longer[i] != other[other.size() == longer.size() ? i : 0]) return false;
  return true;
}

// Counts the leading axes of 1 that `y` has in front of the shape of `x`: {3, 4} against {1, 1, 3,
// 4} gives 2, and equal ranks give 0. A leading dim that is not known to be 1 gives nullopt.
std::optional<size_t> added_axes(const IRGraph& ir, const std::string& x, const std::string& y) {
  const std::optional<size_t> rx = recorded_rank(ir, x), ry = recorded_rank(ir, y);
  if (!rx || !ry || *ry < *rx) return std::nullopt;
  const size_t k = *ry - *rx;
  const Shape sx = ir.get_shape(x).value_or(Shape{}), sy = ir.get_shape(y).value_or(Shape{});
  for (size_t i = 0; i < *ry; ++i) {
    const int64_t* dy = std::get_if<int64_t>(&sy[i]);
    if (i < k) {
      if (!dy || *dy != 1) return std::nullopt;
      continue;
    }
    const int64_t* dx = std::get_if<int64_t>(&sx[i - k]);
    // Only two known sizes that differ refuse the match; a symbolic dim on either side is let
    // through.
    if (dx && dy && *dx != *dy) return std::nullopt;
  }
  return k;
}

// Lets a rule that computes `y` with k leading axes too few still deliver it: the writer's output
// gets a new name, and an added Unsqueeze writes `y` from it, so the readers of `y` need no
// change. Without a given writer, the one among the rule's new nodes is looked up.
RuleResult lift_rank(IRGraph& ir, RuleResult res, const std::string& y, size_t k, QuantTab& quant_tab,
                      onnx::NodeProto* writer) {
  if (k == 0) return res;
  int slot = 0;
  if (writer) {
    for (int i = 0; i < writer->output_size(); ++i)
      if (writer->output(i) == y) slot = i;
  } else {
    for (auto& n : res.nodes_add)
      for (int i = 0; i < n->output_size(); ++i)
        if (n->output(i) == y) writer = n.get(), slot = i;
  }
  // None of the new nodes writes `y`, so the result goes back unchanged.
  if (!writer) return res;
  Graph g(ir);
  std::string low = g.fresh_name(y + "_low_rank");
  // The rule's own builder handed out names the graph does not hold yet.
  for (bool clash = true; clash;) {
    clash = false;
    for (const auto& n : res.nodes_add)
      for (const std::string& o : n->output()) clash = clash || o == low;
    if (clash) low = g.fresh_name(y + "_low_rank");
  }
  // The writer must give up the name `y`, since the Unsqueeze added below writes it and a tensor
  // can have only one writer.
  writer->set_output(slot, low);
  // The values do not change with the rank, so the new name takes over the quantisation entry of
  // `y`.
  copy_par(quant_tab, low, y);
  std::vector<int64_t> axes(k);
  for (size_t i = 0; i < k; ++i) axes[i] = static_cast<int64_t>(i);
  // From opset 13 on Unsqueeze takes its axes as an input, before that as an attribute.
  if (ir.opset >= 13)
    g.op("Unsqueeze", {low, axes}, OpOutputs::of(y));
  else
    g.op("Unsqueeze", {low}, OpOutputs::of(y), std::nullopt, std::nullopt, {{"axes", AttrValue(axes)}});
  for (auto& n : g.nodes) res.nodes_add.push_back(std::move(n));
  return res;
}

// Tests a copy of the values in doubles, so it also covers the 16-bit floats; finite_in_place
// spares that copy for the wider ones.
bool all_finite(const Tensor& t) {
  const FoldValues values = FoldValues::of(t);
  return std::all_of(values.v.begin(), values.v.end(), [](double v) { return std::isfinite(v); });
}

namespace {

// A constant's values all finite, read in place where the type allows.
bool finite_in_place(const Tensor& t) {
  const auto n = static_cast<size_t>(t.numel());
  if (t.dtype() == DType::FLOAT) {
    const float* p = t.data<float>();
    return std::all_of(p, p + n, [](float v) { return std::isfinite(v); });
  }
  if (t.dtype() == DType::DOUBLE) {
    const double* p = t.data<double>();
    return std::all_of(p, p + n, [](double v) { return std::isfinite(v); });
  }
  if (t.dtype() == DType::FLOAT16 || t.dtype() == DType::BFLOAT16) return all_finite(t);
  return true;  // integers and booleans hold no infinity
}

// Whether a 16-bit float's bits hold an infinity or NaN: its exponent all ones.
bool half_bits_finite(uint32_t bits, bool bfloat) {
  // True means finite, and the mask drops the sign. As a FLOAT16, 0x7BFF keeps 0x7800 of the mask
  // and passes, while 0x7C00 and 0xFC00 keep all of it and fail.
  return bfloat ? (bits & 0x7F80u) != 0x7F80u : (bits & 0x7C00u) != 0x7C00u;
}

template <class T>
bool raw_finite(const std::string& raw) {
  const size_t n = raw.size() / sizeof(T);
  for (size_t i = 0; i < n; ++i) {
    T v;
    // The bytes of a string need not be aligned for T, so each value is copied out before it is
    // tested.
    std::memcpy(&v, raw.data() + i * sizeof(T), sizeof(T));
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Whether every value of the constant `name` is finite, read where the graph keeps it: the
// walk of no_non_finite_const_reaches meets every weight in front of the data, and a copy of each
// would make it slow on a large model.
bool const_finite(const IRGraph& ir, const std::string& name) {
  using onnx::TensorProto;
  const TensorProto* t = listed_initializer(ir, name);
  // Where initializer_dat has an entry for the name, that tensor is tested and not the one in the
  // model.
  if (t && ir.initializer_dat)
    if (auto d = ir.initializer_dat->find(name); d != ir.initializer_dat->end()) return finite_in_place(d->second);
  // The model's entry cannot be read in place when there is none, when the position leads to
  // another name, or when the data is stored outside the model; get_const then supplies the value.
  // A constant without a value passes.
  if (!t || t->name() != name || t->data_location() == TensorProto::EXTERNAL) {
    const std::optional<Tensor> v = ir.get_const(name);
    return !v || finite_in_place(*v);
  }
  switch (t->data_type()) {
    case TensorProto::FLOAT:
      // ONNX keeps values either as raw bytes or in the typed field, so the typed one is read only
      // when the raw bytes are empty.
      if (!t->raw_data().empty()) return raw_finite<float>(t->raw_data());
      return std::all_of(t->float_data().begin(), t->float_data().end(), [](float v) { return std::isfinite(v); });
    case TensorProto::DOUBLE:
      if (!t->raw_data().empty()) return raw_finite<double>(t->raw_data());
      return std::all_of(t->double_data().begin(), t->double_data().end(), [](double v) { return std::isfinite(v); });
    case TensorProto::FLOAT16:
    case TensorProto::BFLOAT16: {
      const bool bf = t->data_type() == TensorProto::BFLOAT16;
      if (!t->raw_data().empty()) {
        const std::string& raw = t->raw_data();
        for (size_t i = 0; i + 1 < raw.size(); i += 2) {
          uint16_t bits;
          std::memcpy(&bits, raw.data() + i, 2);
          if (!half_bits_finite(bits, bf)) return false;
        }
        return true;
      }
      // Outside raw_data, 16-bit floats are stored in int32_data with one bit pattern per entry.
      return std::all_of(t->int32_data().begin(), t->int32_data().end(),
                         [&](int32_t v) { return half_bits_finite(static_cast<uint32_t>(v), bf); });
    }
    default:
      return true;  // integers, booleans and text hold no infinity
  }
}

}  // namespace

namespace {

bool float_kind(const std::optional<DType>& dt) {
  // An unknown type counts as a float, so that a tensor without a recorded type is walked rather
  // than skipped.
  return !dt || *dt == DType::FLOAT || *dt == DType::DOUBLE || *dt == DType::FLOAT16 || *dt == DType::BFLOAT16;
}

// The constant may sit nodes upstream (x + inf, a Pad's fill): every float constant that
// reaches `name` through the nodes in front of it is tested, not only `name` itself.
bool walk_finite(const IRGraph& ir, const std::string& name) {
  std::vector<std::string> todo = {name};
  // Each name enters the list once, so shared inputs are tested once and the walk ends even on a
  // cycle.
  std::set<std::string> seen = {name};
  while (!todo.empty()) {
    const std::string cur = todo.back();
    todo.pop_back();
    if (ir.consts.count(cur) || ir.get_const_set_value(cur)) {
      if (!const_finite(ir, cur)) return false;
      // A constant has nothing in front of it that matters, so the walk goes no further on this
      // branch.
      continue;
    }
    for (const onnx::NodeProto* writer : ir.pre_nodes(cur))
      for (const std::string& in : writer->input()) {
        if (in.empty() || !seen.insert(in).second) continue;
        // Integer and boolean tensors hold no infinity.
        if (!float_kind(ir.get_dtype(in))) continue;
        todo.push_back(in);
      }
  }
  return true;
}

// walk_finite through the memo: a tensor decided before is not walked again. nullopt where the
// walk meets a cycle, which the plain walk then takes.
std::optional<bool> memo_finite(const IRGraph& ir, WalkMemo& memo, const std::string& name) {
  if (std::optional<bool> v = memo.value(name)) return v;
  // One tensor whose inputs are still being decided; `next` marks where to go on in `kids` after a
  // deeper tensor is done.
  struct Frame {
    uint32_t id;
    std::string name;
    std::vector<std::string> kids;
    size_t next = 0;
  };
  // The stack holds the path from `name` down to the current tensor, which avoids recursion on
  // deep graphs. `open` holds the same names for a quick test for cycles.
  std::vector<Frame> stack;
  std::unordered_set<std::string> open;
  // A constant is decided at once; another tensor waits for the inputs of its writers.
  auto enter = [&](const std::string& n) -> std::optional<bool> {
    const uint32_t id = memo.id(n);
    if (ir.consts.count(n) || ir.get_const_set_value(n)) {
      const bool finite = const_finite(ir, n);
      memo.put(id, finite);
      return finite;
    }
    Frame f{id, n, {}};
    for (const onnx::NodeProto* writer : ir.pre_nodes(n)) {
      memo.depends_on_node(writer, id);
      for (const std::string& in : writer->input()) {
        if (in.empty()) continue;
        // Recorded ahead of the type test, so that the answer is tied to inputs the walk leaves
        // out as well.
        memo.depends_on_name(in, id);
        if (float_kind(ir.get_dtype(in))) f.kids.push_back(in);
      }
    }
    open.insert(n);
    stack.push_back(std::move(f));
    return std::nullopt;
  };
  auto reached = [&]() {
    // A constant that is not finite reaches each tensor on the path above it, so all waiting
    // frames get the answer false at once.
    for (const Frame& f : stack) memo.put(f.id, false);
    return false;
  };
  if (std::optional<bool> v = enter(name)) return v;
  while (!stack.empty()) {
    Frame& f = stack.back();
    // All inputs were decided without a false, which would have ended the walk, so this tensor is
    // finite.
    if (f.next == f.kids.size()) {
      memo.put(f.id, true);
      open.erase(f.name);
      stack.pop_back();
      continue;
    }
    // `f` points into `stack`, and enter may push a frame and move the others. The position is
    // therefore advanced and the name copied before that call, and `f` is not used after it.
    const std::string kid = f.kids[f.next++];
    // The input is already on the path, so the graph has a cycle and the waiting frames stay
    // undecided. Answers already stored for finished tensors remain.
    if (open.count(kid)) return std::nullopt;
    std::optional<bool> v = memo.value(kid);
    // An empty result from enter means that it pushed a frame for the input, which the next turn
    // of the loop takes up.
    if (!v) v = enter(kid);
    if (v && !*v) return reached();
  }
  return true;
}

}  // namespace

// Gives the constant's entry in the model, or nullptr if get_const_set_value has a value for the
// name or the recorded position lies outside the list. The pointer leads into the model, so it
// must not be kept across a change to the initializers.
const onnx::TensorProto* listed_initializer(const IRGraph& ir, const std::string& name) {
  if (ir.get_const_set_value(name)) return nullptr;
  auto it = ir.consts.find(name);
  if (it == ir.consts.end() || it->second < 0 || it->second >= ir.model.graph().initializer_size()) return nullptr;
  return &ir.model.graph().initializer(static_cast<int>(it->second));
}

// Uses the memo where the graph has one and the plain walk where it has none or the memo walk met
// a cycle. With the audit on, both are run and a difference throws, so a stale memo entry shows up
// at once.
bool no_non_finite_const_reaches(const IRGraph& ir, const std::string& name) {
  WalkMemo* memo = walk_memo(ir);
  if (!memo) return walk_finite(ir, name);
  const std::optional<bool> got = memo_finite(ir, *memo, name);
  if (!got) return walk_finite(ir, name);
  if (fuse_audit_enabled() && *got != walk_finite(ir, name))
    throw Error(pytext::format("The walk memo says {} for {}, the walk says otherwise",
                               {*got ? "True" : "False", pytext::repr(name)}));
  return *got;
}

}  // namespace vexo::rules
