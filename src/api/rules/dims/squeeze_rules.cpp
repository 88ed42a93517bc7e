// Squeezing a 5-D operator with a size-1 first or second axis to the 4-D form the NPU runs:
// the axis is dropped, attributes and attribute-like constants are renumbered, and Reshapes
// around the node keep the graph's tensors as they were. The Reshapes that neighbouring
// squeezes put back to back cancel later.
#include <algorithm>
#include <map>
#include <set>

#include "api/node_kit/node_kit.h"
#include "api/rules/dims/dims_rules.h"
#include "common/log.h"
#include "common/pytext.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_dims {

using namespace vexo::rules;

namespace {

using Ints = std::vector<int64_t>;

// The rank the rule starts from; negative axes are counted from it.
constexpr int64_t kRank = 5;

bool in(const std::string& t, std::initializer_list<const char*> types) {
  return std::any_of(types.begin(), types.end(), [&](const char* x) { return t == x; });
}

bool is_reduce(const std::string& t) { return std::find(REDUCE_OPS.begin(), REDUCE_OPS.end(), t) != REDUCE_OPS.end(); }

int64_t pos_axis(int64_t a) { return a < 0 ? a + kRank : a; }

bool holds_axis(const Ints& axes, int64_t axis_rm) {
  return std::any_of(axes.begin(), axes.end(), [&](int64_t a) { return pos_axis(a) == axis_rm; });
}

Ints _new_axes(const Ints& axes, int64_t axis_rm) {
  Ints out;
  for (int64_t a : axes) {
    a = pos_axis(a);
    out.push_back(a >= axis_rm ? a - 1 : a);
  }
  return out;
}

std::string range_msg(int64_t axis_rm, const char* what, const std::string& name) {
  return pytext::format("The axis_rm = {} is out of range of '{}' in '{}'!", {std::to_string(axis_rm), what, name});
}

template <class T>
std::vector<T> _new_pads(const std::vector<T>& pads, int64_t axis_rm, const std::string& name) {
  const int64_t n_pad = static_cast<int64_t>(pads.size()) / 2;
  if (axis_rm >= n_pad) VEXOLog::e(range_msg(axis_rm, "pads", name));
  std::vector<T> out = pads;
  out.erase(out.begin() + n_pad + axis_rm);
  out.erase(out.begin() + axis_rm);
  return out;
}

template <class T>
std::vector<T> _new_shape(const std::vector<T>& shape, int64_t axis_rm, const std::string& name) {
  if (axis_rm >= static_cast<int64_t>(shape.size())) VEXOLog::e(range_msg(axis_rm, "shape", name));
  std::vector<T> out = shape;
  out.erase(out.begin() + axis_rm);
  return out;
}

Tensor int64_vector(const Ints& v) { return Tensor(Tensor::Shape{static_cast<int64_t>(v.size())}, v); }

// Resize keeps the element type of its roi and scales (ONNX takes only floating types there),
// Slice that of its axes (its starts, ends, axes and steps must agree).
Tensor same_type_vector(const Tensor& like, const std::vector<double>& v) {
  FoldValues f;
  f.v = v;
  f.shape = Tensor::Shape{static_cast<int64_t>(v.size())};
  f.dtype = like.dtype();
  return f.tensor();
}

// The size-1 axis the node can lose: 0 or 1 when `s` is a known 5-D shape with a 1 there.
std::optional<int64_t> droppable_axis(const IRGraph& ir, const std::string& name) {
  const std::optional<IntShape> s = known_ishape(ir, name);
  if (!s || s->size() != 5 || ((*s)[0] != 1 && (*s)[1] != 1)) return std::nullopt;
  return (*s)[0] == 1 ? 0 : 1;
}

// ScatterND indices without the coordinate of the dropped axis, and without their own
// size-1 axis at `axis_rm` when they have one; the shape message when they fit neither.
// Indices whose tuples stop before the dropped axis (the [M, 1] rows of `buf[idx] = u` on
// [N, 1, D, H, W]) address the same slices in the 4-D data and stay as they are.
Tensor squeezed_indices(const Tensor& indices, int64_t axis_rm, const NodeProto& nod) {
  const Ints& s = indices.shape();
  const int64_t k = s.empty() ? 0 : s.back();
  if (!s.empty() && k <= axis_rm) return indices;
  const bool batched = s.size() >= 3 && s.size() <= 6 && s[axis_rm] == 1;
  const bool flat = axis_rm == 1 && s.size() == 2;
  if ((!batched && !flat) || k <= axis_rm)
    VEXOLog::e(pytext::format("Not support indices.shape = {} in {}({})!",
                              {pytext::repr(s), nod.op_type(), nod.name()}));
  const Ints v = const_ints(indices);
  Ints out;
  for (size_t j = 0; j < v.size(); ++j)
    if (static_cast<int64_t>(j % static_cast<size_t>(k)) != axis_rm) out.push_back(v[j]);
  Ints shape = s;
  shape.back() = k - 1;
  if (batched) shape.erase(shape.begin() + axis_rm);
  return Tensor(indices.dtype(), Tensor::Shape(shape.begin(), shape.end()), out);
}

// What the rule does to one input slot, worked out before the first edit.
struct InputPlan {
  enum Kind { keep, constant, reshape } kind = keep;
  Tensor value;  // constant: the new value
  Ints shape;    // reshape: the new shape
};

}  // namespace

// Before:  x[1, C, D, H, W] -> OP -> y[1, C, D', H', W']            (or [N, 1, ...])
// After:   x -> Reshape[C, D, H, W] -> OP' -> Reshape[1, C, D', H', W'] -> y
// OP' has the size-1 axis dropped from its axis attributes, reduce axes, Slice axes, Pad pads,
// Resize roi/scales/sizes and ScatterND indices; constant inputs get the new shape in a copy
// of their own when other nodes read them too.
RuleResult _p_squeeze_to_4d(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto& nod = *nodes[0];
  const std::string t = nod.op_type();
  const bool input_tested = is_reduce(t) || t == "Split" || t == "Slice";
  auto input_at = [&](int i) { return i < nod.input_size() ? nod.input(i) : std::string(); };

  std::optional<int64_t> axis_rm;
  if (input_tested) {
    // Only the data input: the later ones (axes, starts, sizes) are parameters, and a computed
    // one must reach its message below rather than fail a rank test.
    const std::string inp = input_at(0);
    if (!inp.empty() && !ir.consts.count(inp) && !(axis_rm = droppable_axis(ir, inp))) return {};
  } else {
    for (const std::string& outp : nod.output()) {
      axis_rm = droppable_axis(ir, outp);
      if (!axis_rm) return {};
    }
  }
  if (!axis_rm) return {};
  const int64_t rm = *axis_rm;
  if (ir.dynamic_shapes && !ir.dynamic_shapes->empty() && rm != 0) return {};

  // ---- operator conditions ----
  if (t == "Resize") {
    // Roi, scales and sizes for listed axes only would need those axes renumbered.
    if (!attr_ints(ir, nod, "axes").empty()) return {};
    const std::optional<IntShape> i_shape = known_ishape(ir, input_at(0)), o_shape = known_ishape(ir, nod.output(0));
    if (!i_shape || !o_shape || i_shape->size() != 5) return {};
    for (size_t k : {1, 2, 4})
      if ((*i_shape)[k] == 0 || (*i_shape)[k] != (*o_shape)[k]) return {};
  }
  if (t == "exDataConvert" && (is_model_input(ir, input_at(0)) || is_model_output(ir, nod.output(0)))) return {};
  if (t == "Slice") {
    if (input_at(3).empty()) return {};  // all axes sliced, the dropped one too
    const std::optional<Tensor> axes = ir.get_const(input_at(3));
    if (!axes) VEXOLog::e(pytext::format("Only support constant 'axes' in Slice '{}'!", {nod.name()}));
    // Axes outside the rank or named twice have no renumbering.
    if (!axes_of_rank(const_ints(*axes), kRank) || holds_axis(const_ints(*axes), rm)) return {};
  }
  const bool axis_op = in(t, {"Split", "Concat", "Softmax", "exSoftmax13", "LogSoftmax", "TopK"});
  // The dropped axis has size 1: an operator along it has no 4-D form that keeps its meaning;
  // an axis outside the rank has none at all.
  if (axis_op) {
    const std::optional<int64_t> axis = axis_of_rank(ir.get_attr(nod, "axis").as_int(), kRank);
    if (!axis || *axis == rm) return {};
  }
  Ints reduce_axes;
  if (is_reduce(t)) {
    if (!input_at(1).empty() && !ir.consts.count(input_at(1))) return {};  // computed axes
    reduce_axes = get_reduce_axes(ir, nod);
    if (reduce_axes.empty() || !axes_of_rank(reduce_axes, kRank) || holds_axis(reduce_axes, rm)) return {};
  }
  if (t == "ScatterND") {
    if (!ir.consts.count(input_at(1))) return {};
    // An index outside the data is refused by the original; dropping its coordinate of the
    // size-1 axis would make a valid model of it.
    const std::optional<IntShape> data = known_ishape(ir, input_at(0));
    const std::optional<Tensor> idx = ir.get_const(input_at(1));
    if (!data || data->size() != 5 || !idx || !scatternd_index_values(ir, input_at(1), idx->shape(), *data)) return {};
  }
  if (t == "Pad" && !input_at(3).empty()) return {};  // pads then cover only the listed axes
  // Below opset 11 the pads are an attribute: they lose the dropped axis as input 1 does.
  std::optional<Ints> pads_attr_new;
  if (t == "Pad")
    if (const AttrValue a = ir.get_attr(nod, "pads", false); !a.is_none()) {
      const Ints pads = a.as_ints();
      const size_t half = pads.size() / 2, at = static_cast<size_t>(rm);
      if (pads.size() != static_cast<size_t>(2 * kRank) || pads[at] != 0 || pads[half + at] != 0) return {};
      pads_attr_new = _new_pads(pads, rm, nod.name() + " attr::pads");
    }
  // One tensor as data and parameter, or as two parameters, cannot take both new forms.
  if (in(t, {"Slice", "Pad", "Resize", "ScatterND"}))
    for (int i = 0; i < nod.input_size(); ++i)
      for (int j = i + 1; j < nod.input_size(); ++j)
        if (!nod.input(i).empty() && nod.input(i) == nod.input(j)) return {};
  if (t == "MatMul")
    for (const std::string& inp : nod.input()) {
      const std::optional<IntShape> s = known_ishape(ir, inp);
      if (s && s->size() == 1) return {};
    }
  // Every tensor that gets a Reshape needs its sizes, and none 0: a Reshape reads a 0 in its
  // target as "keep this size".
  for (const std::string& outp : nod.output()) {
    if (ir.is_invalid(outp)) continue;
    const std::optional<IntShape> s = known_ishape(ir, outp);
    if (!s || std::find(s->begin(), s->end(), 0) != s->end()) return {};
  }

  // ---- what changes, worked out before the first edit ----
  std::vector<InputPlan> plans(static_cast<size_t>(nod.input_size()));
  std::set<std::string> planned;
  for (int i = 0; i < nod.input_size(); ++i) {
    const std::string& inp = nod.input(i);
    InputPlan& p = plans[static_cast<size_t>(i)];
    if (inp.empty() || planned.count(inp)) continue;
    planned.insert(inp);
    const std::optional<Tensor> c = ir.get_const(inp);
    if (i >= 1) {
      if (t == "Slice") {
        if (i == 3) {
          const Ints axes = const_ints(*c), axes_new = _new_axes(axes, rm);
          // In the axes' own type: starts, ends, axes and steps must agree.
          if (axes_new != axes)
            p = {InputPlan::constant, same_type_vector(*c, std::vector<double>(axes_new.begin(), axes_new.end())), {}};
        }
        continue;
      }
      if (t == "Pad") {
        if (i == 1) {
          if (!c) VEXOLog::e(pytext::format("Only support constant 'pads' in Pad '{}'!", {nod.name()}));
          const Ints pads = const_ints(*c), pads_new = _new_pads(pads, rm, inp);
          // Pads on the dropped axis that cancel in size (crop one, pad one) still move its
          // one element out: the axis is no longer a mere 1.
          const size_t half = pads.size() / 2, at = static_cast<size_t>(rm);
          if (at < half && (pads[at] != 0 || pads[half + at] != 0)) return {};
          if (pads_new != pads) p = {InputPlan::constant, int64_vector(pads_new), {}};
        }
        continue;
      }
      if (t == "Resize") {
        // Below opset 11 a Resize has no roi: its second input is the scales.
        const int slot = ir.opset < 11 && i == 1 ? 2 : i;
        if (slot <= 3) {
          static const char* const kWhat[] = {"", "roi", "scales", "sizes"};
          if (!c) VEXOLog::e(pytext::format("Only support constant '{}' in Resize!", {kWhat[slot]}));
          if (c->numel() == 0) continue;  // an empty roi or scales stands for none
          if (slot == 3) {
            const Ints sizes = const_ints(*c), sizes_new = _new_shape(sizes, rm, inp);
            p = {InputPlan::constant, int64_vector(sizes_new), {}};
          } else {
            const std::vector<double> rss = FoldValues::of(*c).v;
            const std::vector<double> rss_new = slot == 1 ? _new_pads(rss, rm, inp) : _new_shape(rss, rm, inp);
            p = {InputPlan::constant, same_type_vector(*c, rss_new), {}};
          }
        }
        continue;
      }
      if (t == "ScatterND" && i == 1) {
        Tensor idx = squeezed_indices(*c, rm, nod);
        // Unchanged indices keep their constant; the updates below read the value either way.
        const bool same = idx.shape() == c->shape();
        p = {same ? InputPlan::keep : InputPlan::constant, std::move(idx), {}};
        continue;
      }
      // Clip's bounds are scalars whatever the data's rank.
      if (is_reduce(t) || t == "Split" || t == "TopK" || t == "Clip") continue;
    }
    Ints in_shape;
    if (c) {
      in_shape.assign(c->shape().begin(), c->shape().end());
    } else {
      const std::optional<IntShape> s = known_ishape(ir, inp);
      if (!s) return {};
      in_shape = *s;
    }
    Ints new_in_shape;
    if (t == "ScatterND" && i == 2) {
      // The updates follow the indices: their batch axes, then the data axes not indexed.
      const Tensor& idx = plans[1].value;
      const Ints data_4d = _new_shape(*known_ishape(ir, input_at(0)), rm, input_at(0));
      new_in_shape.assign(idx.shape().begin(), idx.shape().end() - 1);
      new_in_shape.insert(new_in_shape.end(), data_4d.begin() + idx.shape().back(), data_4d.end());
    } else if (in_shape.size() >= 5 && in_shape[static_cast<size_t>(rm)] != 1) {
      // An input that is not 1 on the dropped axis (a Pad that crops it, say) has no 4-D view.
      return {};
    } else if (t == "MatMul") {
      if (in_shape.size() == 4) new_in_shape = in_shape;
      else if (in_shape.size() == 5) new_in_shape = _new_shape(in_shape, rm, inp);
      else if (in_shape.size() == 3) new_in_shape = {1, in_shape[0], in_shape[1], in_shape[2]};
      else
        VEXOLog::e(pytext::format("Not support shape_dims = {} for {} in MatMul!",
                                  {std::to_string(in_shape.size()), inp}));
    } else if (in_shape.size() >= 5) {
      new_in_shape = _new_shape(in_shape, rm, inp);
    } else {
      new_in_shape = Ints(4 - in_shape.size(), 1);
      new_in_shape.insert(new_in_shape.end(), in_shape.begin(), in_shape.end());
    }
    if (c) {
      if (!in_shape.empty() && new_in_shape != in_shape)
        p = {InputPlan::constant, c->clone().reshape(Tensor::Shape(new_in_shape.begin(), new_in_shape.end())), {}};
    } else if (new_in_shape != in_shape) {
      if (std::find(new_in_shape.begin(), new_in_shape.end(), 0) != new_in_shape.end()) return {};
      p = {InputPlan::reshape, {}, new_in_shape};
    }
  }
  std::optional<int64_t> axis_new;
  if (axis_op) {
    const int64_t axis = ir.get_attr(nod, "axis").as_int();
    const int64_t a = _new_axes({axis}, rm)[0];
    if (a != axis) axis_new = a;
  }
  Ints reduce_axes_new;
  if (is_reduce(t)) reduce_axes_new = _new_axes(reduce_axes, rm);

  // ---- the edit ----
  Graph g(ir);
  std::map<std::string, std::string> inp_processed;
  for (int i = 0; i < nod.input_size(); ++i) {
    const std::string inp = nod.input(i);
    if (inp.empty()) continue;
    if (const auto done = inp_processed.find(inp); done != inp_processed.end()) {
      ir.set_input(nod, i, done->second);
      continue;
    }
    InputPlan& p = plans[static_cast<size_t>(i)];
    if (p.kind == InputPlan::constant) {
      const std::string own = rewrite_const_input(ir, nod, static_cast<size_t>(i), "_4d", quant_tab);
      ir.set_const(own, p.value);
      inp_processed[inp] = own;
    } else if (p.kind == InputPlan::reshape) {
      const std::string r = g.op("Reshape", {inp, p.shape}).name;
      ir.set_input(nod, i, r);
      inp_processed[inp] = r;
    }
  }
  if (axis_new) ir.set_attr(nod, "axis", AttrValue(*axis_new));
  if (pads_attr_new) ir.set_attr(nod, "pads", AttrValue(*pads_attr_new));
  if (is_reduce(t)) {
    if (reduce_axes_new != reduce_axes) set_reduce_axes(ir, nod, reduce_axes_new);
    if (ir.get_attr(nod, "keepdims").as_int() == 0) ir.set_attr(nod, "keepdims", AttrValue(int64_t{1}));
  }
  for (int i = 0; i < nod.output_size(); ++i) {
    const std::string outp = nod.output(i);
    if (ir.is_invalid(outp)) continue;
    const IntShape o_shape = *known_ishape(ir, outp);
    ir.set_output(nod, i, g.op("Reshape", {Absent{}, o_shape}, OpOutputs::of(outp)).name);
  }

  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
