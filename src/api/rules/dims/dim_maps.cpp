// The lifting patterns applied to shapes, axes, permutations and pads, and what the rules
// of the module share beside them.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "api/rules/dims/dims_rules.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

namespace {

// The noreturn promise rests on VEXOLog::e not returning; new_shape ends in this call with no
// return value after it.
[[noreturn]] void unknown_mode(const std::string& mode, const std::string& name) {
  VEXOLog::e(pytext::format("Not support mode = {} in '{}'!", {mode, name}));
}

// Entry `i` of `table`, counted from the end when negative, as list indexing does.
int64_t pick(const std::vector<int64_t>& table, int64_t i) {
  const auto n = static_cast<int64_t>(table.size());
  if (i < 0) i += n;
  if (i < 0 || i >= n) throw IndexError("list index out of range");
  return table[static_cast<size_t>(i)];
}

// A mode spells the target layout: a capital keeps a dimension, a 1 adds one of size 1, and a
// lowercase letter is multiplied into a neighbour. An empty shape, or one longer than the mode
// takes, comes back unchanged, before the mode name is checked, so callers cannot count on four
// entries.
template <class T>
std::vector<T> new_shape(const std::vector<T>& shape, const std::string& mode, const std::string& name) {
  if (shape.empty()) return shape;
  const size_t n_dims_mode = (mode == "AB11" || mode == "1A1B") ? 2 : 3;
  const size_t n = shape.size();
  if (n > n_dims_mode) {
    VEXOLog::w(pytext::format("n_dims_mode = {} is not match the shape {} in '{}'!",
                              {std::to_string(n_dims_mode), pytext::repr(shape), name}));
    return shape;
  }
  const T one = 1;
  auto cat = [](std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  if (mode == "AB1C") {
    // [2, 3, 4] becomes [2, 3, 1, 4]. Two entries give only three, [3, 1, 4], which broadcasting
    // still lines up from the right.
    std::vector<T> r = shape;
    if (n >= 2) r.insert(r.end() - 1, one);
    return r;
  }
  if (mode == "1ABC") {
    if (n == 3) return cat({one}, shape);
    if (n == 2) return cat({one, one}, shape);
    return shape;
  }
  // The last dimension moves to the channel position: [2, 3, 4] becomes [2, 4, 1, 3]. Shorter
  // shapes are taken as the trailing dimensions, so [3, 4] gives [4, 1, 3].
  if (mode == "AC1B") {
    if (n == 1) return {shape[0], one, one};
    if (n == 2) return {shape[1], one, shape[0]};
    return {shape[0], shape[2], one, shape[1]};
  }
  // [2, 3, 4] becomes [6, 4, 1, 1] for AbC11, [2, 12, 1, 1] for ABc11 and [1, 24, 1, 1] for
  // 1Abc11.
  if (mode == "AbC11" || mode == "ABc11" || mode == "1Abc11") {
    std::vector<T> core;
    if (n == 1)
      core = {shape[0]};
    else if (n == 2)
      core = mode == "AbC11" ? std::vector<T>{shape[0], shape[1]} : std::vector<T>{shape[0] * shape[1]};
    else if (mode == "AbC11")
      core = {shape[0] * shape[1], shape[2]};
    else if (mode == "ABc11")
      core = {shape[0], shape[1] * shape[2]};
    else
      core = {one, shape[0] * shape[1] * shape[2]};
    return cat(core, {one, one});
  }
  if (mode == "AB11") return cat(shape, {one, one});
  if (mode == "1A1B") return n == 1 ? std::vector<T>{one, shape[0]} : std::vector<T>{one, shape[0], one, shape[1]};
  if (mode == "11AB") return cat({one, one}, shape);
  if (mode == "1A11") return cat(cat({one}, shape), {one, one});
  unknown_mode(mode, name);
}

}  // namespace

// An unknown shape does not count as empty, so false means only that no recorded size is 0.
bool touches_empty(const IRGraph& ir, const NodeProto& node) {
  for (const auto* names : {&node.input(), &node.output()})
    for (const std::string& name : *names) {
      // ONNX marks an omitted optional input or output with an empty name.
      if (name.empty()) continue;
      const std::optional<IntShape> s = rules::known_ishape(ir, name);
      if (s && std::find(s->begin(), s->end(), 0) != s->end()) return true;
    }
  return false;
}

// Edits the node in place, so nodes_rm stays empty and the result carries only the new Reshapes.
// Both shapes must hold as many elements as the tensors they replace, and callers rule out sizes
// of 0 beforehand.
RuleResult reshape_around(IRGraph& ir, NodeProto& node, const std::vector<int64_t>& in_shape,
                          const std::vector<int64_t>& out_shape, QuantTab& quant_tab) {
  rules::Graph g(ir);
  const std::string inp = node.input(0);
  if (ir.consts.count(inp)) {
    const Tensor value = ir.get_const(inp)->clone().reshape(Tensor::Shape(in_shape.begin(), in_shape.end()));
    ir.set_const(rules::rewrite_const_input(ir, node, 0, "_4d", quant_tab), value);
  } else {
    ir.set_input(node, 0, g.op("Reshape", {inp, in_shape}).name);
  }
  // The Reshape takes over the original output name, read before set_output replaces it, so later
  // readers stay connected.
  ir.set_output(node, 0,
                g.op("Reshape", {rules::Absent{}, out_shape}, rules::OpOutputs::of(node.output(0))).name);

  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Older BatchNormalization versions have a spatial attribute, where 0 means statistics per element
// instead of per channel. Its default is 1, hence false when it is absent.
bool per_element_bn(const NodeProto& node) {
  if (node.op_type() != "BatchNormalization") return false;
  for (const onnx::AttributeProto& a : node.attribute())
    if (a.name() == "spatial") return a.i() == 0;
  return false;
}

std::vector<int64_t> _new_shape(const std::vector<int64_t>& shape, const std::string& mode, const std::string& name) {
  return new_shape(shape, mode, name);
}

std::vector<double> _new_shape(const std::vector<double>& shape, const std::string& mode, const std::string& name) {
  return new_shape(shape, mode, name);
}

// Negative axes count from the mode's two or three dimensions, not from the tensor's real rank:
// under AB1C, -1 becomes 2 and then 3. The merging modes have no mapping here and end in
// unknown_mode.
std::vector<int64_t> _new_axes(const std::vector<int64_t>& axes, const std::string& mode, const std::string& name) {
  const int64_t n_dims_mode = (mode == "AB11" || mode == "1A1B" || mode == "11AB") ? 2 : 3;
  if (static_cast<int64_t>(axes.size()) > n_dims_mode)
    VEXOLog::e(pytext::format("n_dims_mode = {} is not match the axes {} in '{}'!",
                              {std::to_string(n_dims_mode), pytext::repr(axes), name}));
  std::vector<int64_t> out;
  for (int64_t axis : axes) {
    if (axis < 0) axis += n_dims_mode;
    if (mode == "AB1C")
      out.push_back(axis == 2 ? 3 : axis);
    else if (mode == "1ABC")
      out.push_back(axis + 1);
    else if (mode == "AC1B")
      out.push_back(pick({0, 3, 1}, axis));
    else if (mode == "AB11")
      out.push_back(axis);
    else if (mode == "1A1B")
      out.push_back(pick({1, 3}, axis));
    else if (mode == "11AB")
      out.push_back(pick({2, 3}, axis));
    else if (mode == "1A11")
      out.push_back(1);
    else
      unknown_mode(mode, name);
  }
  return out;
}

// Each entry is renamed to where its dimension now sits, and the added size-1 dimensions keep
// their places. For AB1C, [0, 2, 1] becomes [0, 3, 1], then [0, 3, 2, 1].
std::vector<int64_t> _new_perm(const std::vector<int64_t>& perm, const std::string& mode, const std::string& name) {
  std::vector<int64_t> out;
  auto insert_before_last = [&out] { out.insert(out.empty() ? out.end() : out.end() - 1, 2); };
  if (mode == "AB1C") {
    for (int64_t p : perm) out.push_back(p == 2 ? 3 : p);
    insert_before_last();
  } else if (mode == "1ABC") {
    out.push_back(0);
    for (int64_t p : perm) out.push_back(p + 1);
  } else if (mode == "AC1B") {
    // Only the input is in AC1B order; the result comes out as AB1C. The identity [0, 1, 2] thus
    // turns into [0, 3, 2, 1].
    for (int64_t p : perm) out.push_back(pick({0, 3, 1}, p));
    insert_before_last();
  } else if (mode == "AB11") {
    out = perm;
    out.push_back(2);
    out.push_back(3);
  } else if (mode == "1A1B") {
    out.push_back(0);
    for (int64_t p : perm) out.push_back(p == 1 ? p + 2 : p + 1);
    insert_before_last();
  } else if (mode == "11AB") {
    out = {0, 1};
    for (int64_t p : perm) out.push_back(p + 2);
  } else if (mode == "1A11") {
    // One real dimension leaves nothing to reorder.
    out = {0, 1, 2, 3};
  } else {
    unknown_mode(mode, name);
  }
  return out;
}

// Pads list the begins of each dimension, then the ends, so every added dimension needs a 0 in
// both halves.
std::vector<int64_t> _new_pads(const std::vector<int64_t>& pads, const std::string& mode, const std::string& name) {
  std::vector<int64_t> p = pads;
  // A 0 with `k` entries after it (at the front when there are fewer).
  auto zero_before = [&p](size_t k) { p.insert(p.size() >= k ? p.end() - static_cast<std::ptrdiff_t>(k) : p.begin(), 0); };
  auto range = [&pads](size_t from, size_t to) {
    std::vector<int64_t> r;
    for (size_t i = from; i <= to && i < pads.size(); ++i) r.push_back(pads[i]);
    return r;
  };
  auto at = [&pads](size_t i) {
    if (i >= pads.size()) throw IndexError("list index out of range");
    return pads[i];
  };
  if (mode == "AB1C") {
    // The zeros go in from the front because positions count from the end: [a, b, c, d, e, f]
    // becomes [a, b, 0, c, d, e, 0, f]. Adding the last zero first would shift the other by one.
    zero_before(4);
    zero_before(1);
  } else if (mode == "1ABC") {
    // The middle zero goes first, while index 3 still marks the start of the ends.
    p.insert(p.size() > 3 ? p.begin() + 3 : p.end(), 0);
    p.insert(p.begin(), 0);
  } else if (mode == "AC1B") {
    // The begins and ends of the second and third dimensions swap, as the sizes do; fewer than six
    // pads throw IndexError.
    p = {at(0), at(2), 0, at(1), at(3), at(5), 0, at(4)};
  } else if (mode == "AB11" || mode == "11AB") {
    const std::vector<int64_t> b = range(0, 1), e = range(2, 3);
    p.clear();
    if (mode == "11AB") p.insert(p.end(), {0, 0});
    p.insert(p.end(), b.begin(), b.end());
    // This pair closes the begins for AB11 and opens the ends for 11AB.
    p.insert(p.end(), {0, 0});
    p.insert(p.end(), e.begin(), e.end());
    if (mode == "AB11") p.insert(p.end(), {0, 0});
  } else if (mode == "1A1B") {
    // [a, b, c, d] becomes [0, a, 0, b, 0, c, 0, d]; k must fall, so that no inserted zero is
    // counted by a later step.
    for (size_t k : {4, 3, 2, 1}) zero_before(k);
  } else if (mode == "1A11") {
    p = {0, at(0), 0, 0, 0, at(1), 0, 0};
  } else {
    unknown_mode(mode, name);
  }
  return p;
}

}  // namespace vexo::rules_dims
