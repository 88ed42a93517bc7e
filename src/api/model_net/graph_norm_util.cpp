/*
 * Answers which outer tensors the graphs nested in an ONNX node read, renames those reads, and
 * repairs node pointers and converts tensor values around such edits. The name queries share one
 * scoping rule: a graph that declares a name hides the outer tensor of that name from itself and
 * from the graphs below it. Node pointers are taken with all_nodes before the model is replaced
 * and handed to repoint_nodes afterwards, which pairs old and new nodes by their place in the
 * walk. The tensor helpers go through a vector of doubles wherever element types may differ, and
 * report types they can't convert by nullopt or a TypeError.
 */
#include "api/model_net/graph_norm_util.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/addon_kind/float_convert.h"
#include "common/error.h"

namespace vexo::norm {

// Compacts the list by swapping, without shrinking it: the survivors end up in front in their old
// order, the dropped elements behind them, and the result is the index where that tail starts.
// With a, b, c, d and gone = {1}, c swaps with b, then d with b, giving a, c, d, b and 3. The
// indices in gone must ascend without duplicates, since one cursor runs through them and an entry
// that i has already passed would block those after it.
int keep_in_order(google::protobuf::RepeatedPtrField<onnx::NodeProto>& list, const std::vector<int>& gone) {
  int kept = 0;
  size_t next = 0;
  for (int i = 0; i < list.size(); ++i) {
    if (next < gone.size() && gone[next] == i) {
      ++next;
      continue;
    }
    // Swapping exchanges the stored pointers, so the nodes keep their addresses.
    if (kept != i) list.SwapElements(kept, i);
    ++kept;
  }
  return kept;
}

namespace {

// Const and mutable access alike, for the walks written once for both.
inline auto* mutable_or_const_nodes(onnx::GraphProto& g) { return g.mutable_node(); }
inline auto* mutable_or_const_nodes(const onnx::GraphProto& g) { return &g.node(); }
inline auto* mutable_or_const_attrs(onnx::NodeProto& n) { return n.mutable_attribute(); }
inline auto* mutable_or_const_attrs(const onnx::NodeProto& n) { return &n.attribute(); }
// mutable_g() creates the graph if the attribute has none, so callers test has_g() first;
// otherwise a mere walk would add empty graphs to the model.
inline auto* mutable_or_const_g(onnx::AttributeProto& a) { return a.mutable_g(); }
inline auto* mutable_or_const_g(const onnx::AttributeProto& a) { return &a.g(); }
inline auto* mutable_or_const_graphs(onnx::AttributeProto& a) { return a.mutable_graphs(); }
inline auto* mutable_or_const_graphs(const onnx::AttributeProto& a) { return &a.graphs(); }

// Appends to out the names that g and the graphs below it read but that no graph on the current
// path declares. scopes holds one set per enclosing graph, while seen spans the whole walk, so a
// name read by two branches is listed once, at its first read.
void collect_outer(const onnx::GraphProto& g, std::vector<std::unordered_set<std::string>>& scopes,
                   std::unordered_set<std::string>& seen, std::vector<std::string>& out) {
  // The reference holds only until a nested call grows the vector, so the set is filled completely
  // before the recursion. Filling it first also makes the check independent of node order.
  std::unordered_set<std::string>& own = scopes.emplace_back();
  for (const auto& in : g.input()) own.insert(in.name());
  for (const auto& t : g.initializer()) own.insert(t.name());
  for (const auto& n : g.node())
    for (const auto& o : n.output()) own.insert(o);
  auto declared = [&](const std::string& name) {
    return std::any_of(scopes.begin(), scopes.end(), [&](const auto& s) { return s.count(name) > 0; });
  };
  for (const auto& n : g.node()) {
    for (const auto& in : n.input())
      if (!in.empty() && !declared(in) && seen.insert(in).second) out.push_back(in);
    for (const auto& a : n.attribute()) {
      if (a.has_g()) collect_outer(a.g(), scopes, seen, out);
      for (const auto& sub : a.graphs()) collect_outer(sub, scopes, seen, out);
    }
  }
  // A result may be the outer tensor itself (a branch that hands it on as it is).
  for (const auto& o : g.output())
    if (!o.name().empty() && !declared(o.name()) && seen.insert(o.name()).second) out.push_back(o.name());
  // Removes this graph's names again, so that a sibling graph doesn't take them for declared.
  scopes.pop_back();
}

bool lists(const google::protobuf::RepeatedPtrField<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Calls `visit` on each graph nested in `n` (at any depth) that sees the outer tensor `name`:
// below a graph that declares the name itself, the name is that graph's own.
template <class Node, class Visit>
void for_graphs_seeing(Node& n, const std::string& name, const Visit& visit) {
  auto each = [&](auto& g) {
    // Nothing deeper is visited either: the graphs below see this graph's tensor, not the outer
    // one.
    if (declares(g, name)) return;
    // The visitor's result decides whether the walk goes below this graph; sibling graphs are
    // visited in either case.
    if (!visit(g)) return;
    for (auto& m : *mutable_or_const_nodes(g)) for_graphs_seeing(m, name, visit);
  };
  for (auto& a : *mutable_or_const_attrs(n)) {
    if (a.has_g()) each(*mutable_or_const_g(a));
    for (auto& sub : *mutable_or_const_graphs(a)) each(sub);
  }
}

}  // namespace

// Looks at g alone, not at graphs nested in its nodes, whose names aren't visible here.
bool declares(const onnx::GraphProto& g, const std::string& name) {
  for (const auto& in : g.input())
    if (in.name() == name) return true;
  for (const auto& t : g.initializer())
    if (t.name() == name) return true;
  // A sparse initializer has no name field of its own; its values tensor carries the name.
  for (const auto& t : g.sparse_initializer())
    if (t.values().name() == name) return true;
  for (const auto& n : g.node())
    if (lists(n.output(), name)) return true;
  return false;
}

// Covers reads from nested graphs, not the node's own inputs. A graph output counts as a read,
// because a branch may return an outer tensor unchanged. An empty name marks an omitted optional
// input in ONNX, so it never matches.
bool body_reads(const onnx::NodeProto& n, const std::string& name) {
  if (name.empty() || n.attribute_size() == 0) return false;
  bool found = false;
  for_graphs_seeing(n, name, [&](const onnx::GraphProto& g) {
    for (const auto& m : g.node())
      if (lists(m.input(), name)) found = true;
    for (const auto& o : g.output())
      if (o.name() == name) found = true;
    // Once a read is found there is no need to go deeper.
    return !found;
  });
  return found;
}

// Tells whether the nested reads of `from` could be renamed to `to` and still reach the outer
// tensor. If a branch reads x and itself declares y, renaming x to y would bind the read to the
// branch's own y, so the answer is false. With no such reads, or with equal names, it is true.
bool body_can_read(const onnx::NodeProto& n, const std::string& from, const std::string& to) {
  if (from == to || !body_reads(n, from)) return true;
  // Walked with the graphs on the way, so that a read below a graph declaring `to` is found.
  bool ok = true;
  std::function<void(const onnx::NodeProto&, bool)> walk = [&](const onnx::NodeProto& holder, bool captured) {
    auto each = [&](const onnx::GraphProto& g) {
      // Below a graph that declares `from`, reads of that name don't mean the outer tensor and
      // don't count.
      if (!ok || declares(g, from)) return;
      // Capture is inherited: a `to` declared in an outer branch also catches reads in the graphs
      // nested below it.
      const bool cap = captured || declares(g, to);
      if (cap) {
        for (const auto& m : g.node())
          if (lists(m.input(), from)) ok = false;
        for (const auto& o : g.output())
          if (o.name() == from) ok = false;
      }
      for (const auto& m : g.node()) walk(m, cap);
    };
    for (const auto& a : holder.attribute()) {
      if (a.has_g()) each(a.g());
      for (const auto& sub : a.graphs()) each(sub);
    }
  };
  walk(n, false);
  return ok;
}

// Returns whether anything was renamed. It doesn't check for capture by a graph that declares
// `to`; body_can_read answers that beforehand. The node's own inputs are left alone.
bool rename_body_reads(onnx::NodeProto& n, const std::string& from, const std::string& to) {
  if (from.empty() || from == to || n.attribute_size() == 0) return false;
  bool changed = false;
  for_graphs_seeing(n, from, [&](onnx::GraphProto& g) {
    for (auto& m : *g.mutable_node())
      for (auto& in : *m.mutable_input())
        if (in == from) {
          in = to;
          changed = true;
        }
    // Graphs that declare `from` are never visited, so an output or value_info entry of that name
    // here stands for the outer tensor and has to follow the rename.
    for (auto* list : {g.mutable_output(), g.mutable_value_info()})
      for (auto& vi : *list)
        if (vi.name() == from) {
          vi.set_name(to);
          changed = true;
        }
    // The walk goes on after a change, since deeper graphs may read the same tensor.
    return true;
  });
  return changed;
}

namespace {

}  // namespace

// Starts with no scopes, so names from the graph that holds n count as outer. The result is in
// order of first read and has no duplicates.
std::vector<std::string> outer_reads(const onnx::NodeProto& n) {
  std::vector<std::string> out;
  std::vector<std::unordered_set<std::string>> scopes;
  std::unordered_set<std::string> seen;
  for (const auto& a : n.attribute()) {
    if (a.has_g()) collect_outer(a.g(), scopes, seen, out);
    for (const auto& sub : a.graphs()) collect_outer(sub, scopes, seen, out);
  }
  return out;
}

namespace {

// Pre-order walk: a node comes before the nodes of its nested graphs. repoint_nodes pairs two such
// walks by index, so a change of order must apply to both.
void collect(onnx::NodeProto& n, std::vector<onnx::NodeProto*>& out) {
  out.push_back(&n);
  for (auto& a : *n.mutable_attribute()) {
    if (a.has_g())
      for (auto& sub : *a.mutable_g()->mutable_node()) collect(sub, out);
    for (auto& g : *a.mutable_graphs())
      for (auto& sub : *g.mutable_node()) collect(sub, out);
  }
}


// Round to nearest, ties to even, as the hardware does; values from the midpoint between
// the largest float and 2^128 on become infinities (the cast alone would be undefined there).
float double_to_float(double d) {
  // This is the midpoint itself; a tie there rounds to even, which means up to 2^128, hence >= in
  // the test below. NaN and infinities skip the test and go through the cast.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isfinite(d) && std::fabs(d) >= kOverflow)
    return d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

template <class T>
void fill_doubles(const Tensor& t, std::vector<double>& out) {
  const T* p = t.data<T>();
  for (int64_t i = 0; i < t.numel(); ++i) out.push_back(static_cast<double>(p[i]));
}

}  // namespace

// The pointers lead into the model and hold only as long as its nodes stay in place.
std::vector<onnx::NodeProto*> all_nodes(onnx::ModelProto& model) {
  std::vector<onnx::NodeProto*> out;
  for (auto& n : *model.mutable_graph()->mutable_node()) collect(n, out);
  return out;
}

// `before` must be the all_nodes result from before the model was replaced. Its pointers may lead
// to freed nodes by now, so they are only compared and hashed, never dereferenced.
void repoint_nodes(IRGraph& ir, const std::vector<onnx::NodeProto*>& before) {
  ir.graph = ir.model.mutable_graph();
  ir.node = ir.graph->mutable_node();
  std::vector<onnx::NodeProto*> after = all_nodes(ir.model);
  // The inference took the model in place and its nodes stayed where they were: every
  // reference maps to itself, and only null ones leave the readers' lists, as below.
  if (after == before) {
    for (auto it = ir.operands.begin(); it != ir.operands.end(); ++it) it.value().outputs.remove(nullptr);
    return;
  }
  // Same list, same walk: the n-th node of one is the n-th of the other. A model whose node
  // list changed maps nothing, and references into the old one are dropped. The old nodes
  // are found in one array by open addressing on their addresses: every reference of every
  // operand is looked up, so the table's own cost is what the walk costs.
  const bool same = before.size() == after.size();
  // The capacity is a power of two, so that the mask can replace a modulo, and at least twice the
  // node count: 10 nodes give 32 slots. Half the slots or more thus stay empty, which is what ends
  // each probe.
  size_t cap = 16;
  while (cap < 2 * before.size()) cap <<= 1;
  const size_t mask = cap - 1;
  std::vector<std::pair<const onnx::NodeProto*, onnx::NodeProto*>> to(cap, {nullptr, nullptr});
  auto slot_of = [&](const onnx::NodeProto* p) {
    // The low three bits are dropped as they hardly vary between aligned addresses; the product
    // spreads the rest, and the shift takes its better mixed upper bits.
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) >> 3) * 0x9e3779b97f4a7c15ULL >> 20) & mask;
  };
  for (size_t i = 0; i < before.size(); ++i) {
    size_t k = slot_of(before[i]);
    while (to[k].first && to[k].first != before[i]) k = (k + 1) & mask;
    to[k] = {before[i], same ? after[i] : nullptr};
  }
  auto map = [&](onnx::NodeProto* p) -> onnx::NodeProto* {
    if (!p) return p;
    for (size_t k = slot_of(p); to[k].first; k = (k + 1) & mask)
      if (to[k].first == p) return to[k].second;
    // A pointer that isn't in the old list is kept as it is.
    return p;
  };
  for (auto it = ir.operands.begin(); it != ir.operands.end(); ++it) {
    Operand& op = it.value();
    op.input = map(op.input);
    std::vector<onnx::NodeProto*> kept;
    kept.reserve(op.outputs.size());
    // Readers that map to null are left out, so the list holds no null entries afterwards, whereas
    // op.input may become null.
    for (auto* p : op.outputs)
      if (auto* q = map(p)) kept.push_back(q);
    op.outputs = std::move(kept);
  }
  // Entries here stay in the map even when their node becomes null.
  if (ir.nodes_chg)
    for (auto it = ir.nodes_chg->begin(); it != ir.nodes_chg->end(); ++it) it.value().node = map(it.value().node);
}

// Replaces the dimensions. An empty shape still leaves a shape field with no dims, which in ONNX
// means a scalar rather than an unknown rank. A dimension with an empty name is added with neither
// value nor parameter, so it counts towards the rank but stays unknown.
void set_inf_shape(onnx::ValueInfoProto& inf, const Shape& shape) {
  auto* s = inf.mutable_type()->mutable_tensor_type()->mutable_shape();
  s->clear_dim();
  for (const auto& d : shape) {
    auto* dim = s->add_dim();
    if (auto v = std::get_if<int64_t>(&d)) {
      dim->set_dim_value(*v);
    } else if (const auto& name = std::get<std::string>(d); !name.empty()) {
      dim->set_dim_param(name);
    }
  }
}

// Gives nullopt for element types without a case here, but an empty vector for an empty tensor.
// 64-bit integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
std::optional<std::vector<double>> as_doubles(const Tensor& t) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(t.numel()));
  switch (t.dtype()) {
    case DType::FLOAT: fill_doubles<float>(t, out); break;
    case DType::DOUBLE: fill_doubles<double>(t, out); break;
    case DType::BOOL: fill_doubles<bool>(t, out); break;
    case DType::INT8: fill_doubles<int8_t>(t, out); break;
    case DType::UINT8: fill_doubles<uint8_t>(t, out); break;
    case DType::INT16: fill_doubles<int16_t>(t, out); break;
    case DType::UINT16: fill_doubles<uint16_t>(t, out); break;
    case DType::INT32: fill_doubles<int32_t>(t, out); break;
    case DType::UINT32: fill_doubles<uint32_t>(t, out); break;
    case DType::INT64: fill_doubles<int64_t>(t, out); break;
    case DType::UINT64: fill_doubles<uint64_t>(t, out); break;
    case DType::FLOAT16: {
      const uint16_t* p = t.data<uint16_t>();
      for (int64_t i = 0; i < t.numel(); ++i) out.push_back(addon::half_to_float(p[i]));
      break;
    }
    case DType::BFLOAT16: {
      const uint16_t* p = t.data<uint16_t>();
      for (int64_t i = 0; i < t.numel(); ++i) out.push_back(addon::bfloat16_to_float(p[i]));
      break;
    }
    default: return std::nullopt;
  }
  return out;
}

Tensor to_float32(const Tensor& t) {
  Tensor out(DType::FLOAT, t.shape());
  float* dst = out.data<float>();
  if (t.dtype() == DType::FLOAT) {
    // Copying the bytes keeps every value as it is, NaN payloads included.
    std::memcpy(dst, t.bytes(), t.nbytes());
  } else if (t.dtype() == DType::FLOAT16) {
    const uint16_t* p = t.data<uint16_t>();
    for (int64_t i = 0; i < t.numel(); ++i) dst[i] = addon::half_to_float(p[i]);
  } else {
    auto values = as_doubles(t);
    if (!values) throw TypeError("Cannot convert an array of " + dtype_name(t.dtype()) + " to float32!");
    for (int64_t i = 0; i < t.numel(); ++i) dst[i] = double_to_float((*values)[static_cast<size_t>(i)]);
  }
  return out;
}

// i is a flat element index that the caller keeps below numel(). Floating values are truncated
// towards zero, so 2.7 reads as 2, and a UINT64 value above the int64 maximum comes back negative.
int64_t int_at(const Tensor& t, int64_t i) {
  switch (t.dtype()) {
    case DType::INT64: return t.data<int64_t>()[i];
    case DType::INT32: return t.data<int32_t>()[i];
    case DType::INT16: return t.data<int16_t>()[i];
    case DType::INT8: return t.data<int8_t>()[i];
    case DType::UINT8: return t.data<uint8_t>()[i];
    case DType::UINT16: return t.data<uint16_t>()[i];
    case DType::UINT32: return t.data<uint32_t>()[i];
    case DType::UINT64: return static_cast<int64_t>(t.data<uint64_t>()[i]);
    case DType::FLOAT: return static_cast<int64_t>(t.data<float>()[i]);
    case DType::DOUBLE: return static_cast<int64_t>(t.data<double>()[i]);
    default: throw TypeError("Expected an array of integers, got one of " + dtype_name(t.dtype()) + "!");
  }
}

// Counterpart of int_at. Narrower integer types keep just the low bits of v: 300 stored as UINT8
// becomes 44.
void set_int_at(Tensor& t, int64_t i, int64_t v) {
  switch (t.dtype()) {
    case DType::INT64: t.data<int64_t>()[i] = v; return;
    case DType::INT32: t.data<int32_t>()[i] = static_cast<int32_t>(v); return;
    case DType::INT16: t.data<int16_t>()[i] = static_cast<int16_t>(v); return;
    case DType::INT8: t.data<int8_t>()[i] = static_cast<int8_t>(v); return;
    case DType::UINT8: t.data<uint8_t>()[i] = static_cast<uint8_t>(v); return;
    case DType::UINT16: t.data<uint16_t>()[i] = static_cast<uint16_t>(v); return;
    case DType::UINT32: t.data<uint32_t>()[i] = static_cast<uint32_t>(v); return;
    case DType::UINT64: t.data<uint64_t>()[i] = static_cast<uint64_t>(v); return;
    case DType::FLOAT: t.data<float>()[i] = static_cast<float>(v); return;
    case DType::DOUBLE: t.data<double>()[i] = static_cast<double>(v); return;
    default: throw TypeError("Expected an array of integers, got one of " + dtype_name(t.dtype()) + "!");
  }
}

static bool is_float_type(DType d) {
  // For these types equal bytes and equal values are not the same thing: 0.0 equals -0.0 with
  // different bits, and a NaN differs from its own copy.
  return d == DType::FLOAT || d == DType::DOUBLE || d == DType::FLOAT16 || d == DType::BFLOAT16;
}

// numpy's any(a != b) for arrays of one shape: NaN differs from everything, itself
// included, and values of different types compare by value.
bool values_differ(const Tensor& a, const Tensor& b) {
  if (a.shape() != b.shape()) return true;
  // Integers of one type are compared as bytes, which stays exact where doubles would make 2^53
  // and 2^53 + 1 equal.
  if (a.dtype() == b.dtype() && !is_float_type(a.dtype()))
    return a.nbytes() != b.nbytes() || std::memcmp(a.bytes(), b.bytes(), a.nbytes()) != 0;
  auto va = as_doubles(a);
  auto vb = as_doubles(b);
  if (!va || !vb) return a.dtype() != b.dtype() || std::memcmp(a.bytes(), b.bytes(), a.nbytes()) != 0;
  for (size_t i = 0; i < va->size(); ++i)
    if (!((*va)[i] == (*vb)[i])) return true;
  return false;
}


}  // namespace vexo::norm
