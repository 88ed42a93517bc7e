// Lifting an operator of rank 1 to 3 to rank 4, the form the NPU runs well.
#include <algorithm>
#include <functional>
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

bool in(const std::string& t, std::initializer_list<const char*> types) {
  return std::any_of(types.begin(), types.end(), [&](const char* x) { return t == x; });
}

bool is_reduce(const std::string& t) { return std::find(REDUCE_OPS.begin(), REDUCE_OPS.end(), t) != REDUCE_OPS.end(); }

// Ops whose rank is that of their first input (the output may have lost axes).
bool input_ranked(const std::string& t) {
  return is_reduce(t) || in(t, {"ArgMax", "ArgMin", "Gather", "GatherElements"});
}
// Ops whose inputs may have a lower rank than the output.
bool rank_mixing(const std::string& t) {
  return in(t, {"Add", "Sub", "Mul", "Div", "Pow", "Greater", "Less", "Equal", "GreaterOrEqual", "LessOrEqual", "And"});
}
// Ops whose output the 3-D size heuristic measures.
bool output_shaped(const std::string& t) {
  return in(t, {"Mul", "Add", "Sub", "Div", "Concat", "Where", "Expand", "Greater", "Less", "Equal", "GreaterOrEqual",
                "LessOrEqual", "And"});
}

std::optional<Ints> optional_ints(const IRGraph& ir, const NodeProto& n, const std::string& name) {
  const AttrValue v = ir.get_attr(n, name, false);
  if (v.is_none()) return std::nullopt;
  return v.as_ints();
}

Ints prepend_one(Ints v) {
  v.insert(v.begin(), 1);
  return v;
}

Ints first_last_pads(const Ints& pads) { return {0, pads.front(), 0, pads.back()}; }

Tensor int64_vector(const Ints& v) { return Tensor(Tensor::Shape{static_cast<int64_t>(v.size())}, v); }

// A 1-D integer parameter in the element type of the one it replaces: Slice takes int32 too,
// and its starts, ends, axes and steps must agree.
Tensor ints_like(const Tensor& like, const Ints& v) {
  FoldValues f;
  f.v.assign(v.begin(), v.end());
  f.shape = Tensor::Shape{static_cast<int64_t>(v.size())};
  f.dtype = like.dtype();
  return f.tensor();
}

bool has_zero(const IntShape& s) { return std::find(s.begin(), s.end(), 0) != s.end(); }

// Whether onnxruntime's 4-D linear or cubic Resize takes these per-axis factors (1 meaning the
// axis keeps its size): the two outer axes unscaled, or for linear the outer and inner ones.
bool resize_4d_supported(const std::string& mode, const std::vector<bool>& scaled) {
  if (scaled.size() != 4 || mode == "nearest") return true;
  if (!scaled[0] && !scaled[1]) return true;
  return mode == "linear" && !scaled[0] && !scaled[3];
}

// The pattern that says where each dimension goes; nullopt refuses.
std::optional<std::string> choose_mode(IRGraph& ir, const NodeProto& nod, size_t n_dims) {
  const std::string& t = nod.op_type();
  if (n_dims == 1) return "1A11";
  if (n_dims == 2) {
    if (t == "ScatterND") return std::nullopt;
    if (in(t, {"BatchNormalization", "InstanceNormalization", "exZScoreNormalization"})) return "AB11";
    if (t == "MatMul") return "11AB";
    return ir.unsqueeze_2d_mode;
  }
  if (in(t, {"Conv", "ConvTranspose", "AveragePool", "MaxPool", "BatchNormalization", "InstanceNormalization",
             "GlobalAveragePool", "GlobalMaxPool"}))
    return "AB1C";
  if (t == "MatMul") return "1ABC";
  if (t == "exLaneNorm") {
    const size_t n = attr_ints(ir, nod, "normalized_shape").size();
    if (n == 1) return "AbC11";
    if (n == 2) return "ABc11";
    if (n == 3) return "1Abc11";
    VEXOLog::e(pytext::format("Not support n_norm_shape = {} in '{}'!", {std::to_string(n), nod.name()}));
  }
  if (t == "exZScoreNormalization") return "AB1C";
  if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) return "AB1C";
  if (in(t, {"ScatterND", "Gather", "GatherElements"})) return "AB1C";

  // The dimension that goes to the channel position: the largest, or one of at least 4.
  std::optional<IntShape> s = nod.input_size() > 0 ? known_ishape(ir, nod.input(0)) : std::nullopt;
  if (!s || output_shaped(t)) s = known_ishape(ir, nod.output(0));
  if (!s || s->size() != 3) return std::nullopt;
  const int64_t a = (*s)[0], b = (*s)[1], c = (*s)[2];
  if ((b >= a && b >= c) || b >= 4) return "AB1C";
  if ((a >= b && a >= c) || a >= 4) return "1ABC";
  if (b == 1) return "AC1B";
  return b >= a ? "AB1C" : "1ABC";
}

// Whether every axis, axes list and perm the node carries lies within its `rank` dimensions
// (each axis once, a perm a permutation), and its constant pads cover them: the pattern
// renumbers them, and a value outside has no place there.
bool params_in_rank(const IRGraph& ir, const NodeProto& nod, size_t rank) {
  const std::string& t = nod.op_type();
  auto const_at = [&](int i) {
    return i < nod.input_size() && !nod.input(i).empty() ? ir.get_const(nod.input(i)) : std::nullopt;
  };
  if (t == "Transpose") {
    const Ints perm = attr_ints(ir, nod, "perm");
    return perm.empty() || is_perm_of(perm, rank);
  }
  if (in(t, {"Resize", "exZScoreNormalization"})) return axes_of_rank(attr_ints(ir, nod, "axes"), rank).has_value();
  if (is_reduce(t)) return axes_of_rank(get_reduce_axes(ir, nod), rank).has_value();
  if (in(t, {"ArgMax", "ArgMin", "Concat", "Split", "Softmax", "exSoftmax13", "LogSoftmax", "Gather",
             "GatherElements", "TopK", "LpNormalization"}))
    return axis_of_rank(ir.get_attr(nod, "axis").as_int(), rank).has_value();
  if (t == "Slice") {
    const std::optional<Tensor> axes = const_at(3);
    return !axes || axes_of_rank(const_ints(*axes), rank).has_value();
  }
  if (t == "Pad") {
    // Below opset 11 the pads are an attribute.
    const std::optional<Ints> attr = optional_ints(ir, nod, "pads");
    if (attr && attr->size() != 2 * rank) return false;
    const std::optional<Tensor> pads = const_at(1);
    return !pads || pads->numel() == 2 * static_cast<int64_t>(rank);
  }
  return true;
}

}  // namespace

// Before:  x[A, B, C] -> OP -> y[A, B', C']
// After:   x -> Reshape -> [A, B, 1, C] -> OP' -> [A, B', 1, C'] -> Reshape -> y
// OP' is OP with its attributes and constant parameters (axes, pads, perm, shape, scales,
// indices) renumbered for the pattern. Everything that can refuse or fail is settled before
// the first edit.
RuleResult _p_unsqueeze_to_4d(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto& nod = *nodes[0];
  const std::string t = nod.op_type();
  std::optional<size_t> n_dims;
  if (per_element_bn(nod)) return {};

  if (!input_ranked(t))
    for (const std::string& out : nod.output()) {
      const std::optional<Shape> s = known_shape(ir, out);
      if (!s || s->size() < 1 || s->size() > 3) return {};
      n_dims = s->size();
    }
  for (const std::string& inp : nod.input()) {
    if (inp.empty()) continue;
    const std::optional<Shape> s = known_shape(ir, inp);
    if (!s) continue;
    if (input_ranked(t)) {
      if (s->size() < 1 || s->size() > 3) return {};
      n_dims = s->size();
      break;
    }
    if (ir.consts.count(inp)) continue;
    if (s->size() != n_dims && !rank_mixing(t)) return {};
  }
  if (!n_dims || (t == "MatMul" && *n_dims == 1)) return {};
  if (t == "exDataConvert" && (is_model_input(ir, nod.input(0)) || is_model_output(ir, nod.output(0)))) return {};
  if (t == "Gather" && nod.input_size() > 1) {
    const std::optional<Shape> idx = known_shape(ir, nod.input(1));
    if (idx && idx->size() >= 2) return {};
  }
  // A 1-D operand drops an axis of the product: the lifted MatMul would keep it.
  if (t == "MatMul")
    for (const std::string& inp : nod.input())
      if (known_rank(ir, inp) == size_t{1}) return {};
  // Computed reduce axes have no value to renumber.
  if (is_reduce(t) && computed_input(ir, nod, 1)) return {};
  // Without an axes input the starts and ends would apply to the lifted leading axes.
  if (t == "Slice" && (nod.input_size() < 4 || nod.input(3).empty())) return {};
  // Pads for listed axes only are not laid out as the pattern's pads.
  if (t == "Pad" && nod.input_size() > 3 && !nod.input(3).empty()) return {};
  if (!params_in_rank(ir, nod, *n_dims)) return {};
  // A computed input of unknown shape gets no Reshape and would meet the lifted ones
  // misaligned (the parameters of the ops that own them aside).
  for (int i = 0; i < nod.input_size(); ++i) {
    const std::string& inp = nod.input(i);
    const bool param = i >= 1 && (in(t, {"Slice", "Pad", "Split", "Expand", "Resize", "BatchNormalization",
                                          "InstanceNormalization", "Gather", "TopK"}) ||
                                  is_reduce(t) || (t == "ScatterND" && i == 1));
    if (!inp.empty() && !param && !ir.consts.count(inp) && !known_shape(ir, inp)) return {};
  }
  // One tensor as data and parameter, or as two parameters, cannot take both new forms.
  if (in(t, {"Slice", "Pad", "Split", "Expand", "Resize", "ScatterND"}))
    for (int i = 0; i < nod.input_size(); ++i)
      for (int j = i + 1; j < nod.input_size(); ++j)
        if (!nod.input(i).empty() && nod.input(i) == nod.input(j)) return {};
  const std::optional<std::string> mode_o = choose_mode(ir, nod, *n_dims);
  if (!mode_o) return {};
  const std::string mode = *mode_o;
  // "AC1B" views [A, 1, C] as [A, C, 1, 1] by a Reshape, which moves no element only while
  // the middle size is 1: an operator that grows it (a Resize, say) is left as it is.
  if (mode == "AC1B" && t != "Transpose") {
    std::vector<std::string> viewed(nod.output().begin(), nod.output().end());
    viewed.insert(viewed.end(), nod.input().begin(), nod.input().end());
    for (const std::string& name : viewed) {
      const std::optional<IntShape> s = name.empty() ? std::nullopt : known_ishape(ir, name);
      if (s && s->size() == 3 && (*s)[1] != 1) return {};
    }
  }
  if (t == "ScatterND" && (nod.input_size() < 2 || !ir.consts.count(nod.input(1)))) return {};
  if (t == "ScatterND") {
    // Only 3-D data indexed by [s0, s1, s2, 3] gets its indices lifted; other indices would
    // keep addressing the old axes.
    const Ints s = ir.get_const(nod.input(1))->shape();
    if (s.size() <= 4 && (*n_dims != 3 || s.size() != 4 || s[3] != 3)) return {};
  }
  // The Reshapes need sizes: a symbolic input, or a used output without a known shape,
  // would leave the lifted node between tensors of the old rank.
  for (const std::string& inp : nod.input())
    if (!inp.empty() && known_shape(ir, inp) && !known_ishape(ir, inp)) return {};
  for (int i = 0; i < nod.output_size(); ++i)
    if (!ir.is_invalid(nod.output(i)) && !(t == "BatchNormalization" && i > 0) && !known_ishape(ir, nod.output(i)))
      return {};
  // A Reshape reads a 0 in its target as "keep this size": empty tensors keep their rank.
  for (const std::string& name : nod.input())
    if (!name.empty() && !ir.consts.count(name))
      if (const std::optional<IntShape> s = known_ishape(ir, name); s && has_zero(*s)) return {};
  for (const std::string& name : nod.output())
    if (!ir.is_invalid(name))
      if (const std::optional<IntShape> s = known_ishape(ir, name); s && has_zero(*s)) return {};
  // A Resize may list the axes its roi, scales and sizes cover: those are renumbered and the
  // parameters stay as they are. Without such a list a kept aspect ratio would count the
  // inserted unit axes too. With one, onnxruntime scales no axis listed by a negative number
  // (x[2, 3, 4], axes [-1], sizes [8]: [2, 3, 4]), and the renumbered list holds none: such a
  // Resize stays as the model has it.
  const Ints resize_axes = t == "Resize" ? attr_ints(ir, nod, "axes") : Ints{};
  if (t == "Resize" && attr_str(ir, nod, "keep_aspect_ratio_policy").value_or("stretch") != "stretch" &&
      (resize_axes.empty() || std::any_of(resize_axes.begin(), resize_axes.end(), [](int64_t a) { return a < 0; })))
    return {};
  Ints resize_axes_new;
  if (!resize_axes.empty()) resize_axes_new = _new_axes(resize_axes, mode, nod.name() + " attr::axes");
  // Below opset 11 a Resize has no roi: its second input is the scales.
  const int resize_scales_at = ir.opset < 11 ? 1 : 2;
  if (t == "Resize") {
    // The factors of the lifted Resize, from its scales or from the sizes it makes.
    const std::optional<Tensor> scales =
        nod.input_size() > resize_scales_at ? ir.get_const(nod.input(resize_scales_at)) : std::nullopt;
    const std::optional<IntShape> i_shape = known_ishape(ir, nod.input(0)), o_shape = known_ishape(ir, nod.output(0));
    std::vector<bool> scaled;
    if (!resize_axes.empty()) {
      // Only the listed axes change size, at their new places.
      if (!i_shape || !o_shape) return {};
      scaled.assign(4, false);
      for (size_t k = 0; k < resize_axes.size(); ++k) {
        const int64_t a = resize_axes[k] < 0 ? resize_axes[k] + static_cast<int64_t>(*n_dims) : resize_axes[k];
        if (a < 0 || a >= static_cast<int64_t>(i_shape->size()) || a >= static_cast<int64_t>(o_shape->size()))
          return {};
        const int64_t at = resize_axes_new[k];
        if (at < 0 || at >= 4) return {};
        if ((*i_shape)[static_cast<size_t>(a)] != (*o_shape)[static_cast<size_t>(a)])
          scaled[static_cast<size_t>(at)] = true;
      }
    } else if (scales && scales->numel() > 0) {
      for (double v : _new_shape(FoldValues::of(*scales).v, mode, nod.input(resize_scales_at)))
        scaled.push_back(v != 1.0);
    } else if (i_shape && o_shape) {
      const Ints li = _new_shape(*i_shape, mode, nod.input(0)), lo = _new_shape(*o_shape, mode, nod.output(0));
      for (size_t k = 0; k < li.size() && k < lo.size(); ++k) scaled.push_back(li[k] != lo[k]);
    }
    if (!resize_4d_supported(attr_str(ir, nod, "mode").value_or("nearest"), scaled)) return {};
  }

  // ---- what changes, worked out first ----
  OpAttrs attrs;
  std::optional<Ints> reduce_axes;
  if (in(t, {"Conv", "ConvTranspose"})) {
    const Ints dil = attr_ints(ir, nod, "dilations"), ks = attr_ints(ir, nod, "kernel_shape"),
               st = attr_ints(ir, nod, "strides");
    const std::optional<Ints> pads = optional_ints(ir, nod, "pads"), opad = optional_ints(ir, nod, "output_padding");
    attrs = {{"dilations", prepend_one(dil)}, {"kernel_shape", prepend_one(ks)}, {"strides", prepend_one(st)}};
    if (pads && !pads->empty()) attrs.emplace_back("pads", first_last_pads(*pads));
    if (opad && !opad->empty()) {
      Ints v{0};
      v.insert(v.end(), opad->begin(), opad->end());
      attrs.emplace_back("output_padding", AttrValue(v));
    }
    // A ConvTranspose's output size lists every spatial axis too; the inserted one stays 1.
    const std::optional<Ints> oshape = optional_ints(ir, nod, "output_shape");
    if (oshape && !oshape->empty()) attrs.emplace_back("output_shape", prepend_one(*oshape));
  } else if (in(t, {"AveragePool", "MaxPool"})) {
    const Ints dil = attr_ints(ir, nod, "dilations"), ks = attr_ints(ir, nod, "kernel_shape"),
               st = attr_ints(ir, nod, "strides");
    // Explicit pads beside a SAME or VALID auto_pad would override it.
    const std::optional<Ints> pads = optional_ints(ir, nod, "pads");
    // With ceil_mode a last window that would start past the input and its leading pad is
    // one the declared size counts and a run drops: the Reshape back, sized from the
    // declaration, would not fit what the lifted pool makes.
    const std::optional<IntShape> in_s = known_ishape(ir, nod.input(0));
    const std::string auto_pad = attr_str(ir, nod, "auto_pad").value_or("NOTSET");
    if (attr_int(ir, nod, "ceil_mode", 0) != 0 && auto_pad == "NOTSET") {
      const size_t sp = ks.size();
      if (!in_s || in_s->size() < sp || (!st.empty() && st.size() != sp)) return {};
      for (size_t k = 0; k < sp; ++k) {
        const int64_t len = (*in_s)[in_s->size() - sp + k], s_k = st.empty() ? 1 : st[k],
                      d_k = dil.size() > k ? dil[k] : 1;
        const int64_t pb = pads && pads->size() == 2 * sp ? (*pads)[k] : 0,
                      pe = pads && pads->size() == 2 * sp ? (*pads)[sp + k] : 0;
        const int64_t span = len + pb + pe - ((ks[k] - 1) * d_k + 1);
        if (span < 0 || s_k <= 0) return {};
        const int64_t out_ceil = (span + s_k - 1) / s_k + 1;
        if ((out_ceil - 1) * s_k >= len + pb) return {};
      }
    }
    // MaxPool takes dilations from opset 10 on; the table's default stands for it before.
    if (!dil.empty() && (t != "MaxPool" || ir.opset >= 10)) attrs.emplace_back("dilations", prepend_one(dil));
    attrs.emplace_back("kernel_shape", prepend_one(ks));
    attrs.emplace_back("strides", prepend_one(st));
    if (pads && !pads->empty()) attrs.emplace_back("pads", first_last_pads(*pads));
  } else if (t == "Pad") {
    // Below opset 11 the pads are an attribute, laid out as those of input 1.
    if (const std::optional<Ints> pads = optional_ints(ir, nod, "pads"))
      attrs.emplace_back("pads", AttrValue(_new_pads(*pads, mode, nod.name() + " attr::pads")));
  } else if (t == "Transpose") {
    Ints perm = attr_ints(ir, nod, "perm");
    if (perm.empty())
      for (size_t k = *n_dims; k-- > 0;) perm.push_back(static_cast<int64_t>(k));
    attrs.emplace_back("perm", _new_perm(perm, mode, nod.name() + " attr::perm"));
  } else if (!resize_axes.empty()) {
    attrs.emplace_back("axes", AttrValue(resize_axes_new));
  } else if (t == "exZScoreNormalization") {
    // Its axes count in the old rank: negative ones and those past the inserted axis move.
    const Ints axes = attr_ints(ir, nod, "axes");
    if (!axes.empty()) attrs.emplace_back("axes", _new_axes(axes, mode, nod.name() + " attr::axes"));
  } else if (t == "exLaneNorm") {
    attrs.emplace_back("normalized_shape", _new_shape(attr_ints(ir, nod, "normalized_shape"), mode,
                                                      nod.name() + " attr::normalized_shape"));
  } else if (is_reduce(t)) {
    const Ints axes = get_reduce_axes(ir, nod);
    const Ints axes_new = _new_axes(axes, mode, nod.name() + " attr::axes");
    if (axes_new != axes) reduce_axes = axes_new;
    if (ir.get_attr(nod, "keepdims").as_int() == 0) attrs.emplace_back("keepdims", AttrValue(int64_t{1}));
  } else if (in(t, {"ArgMax", "ArgMin", "Concat", "Split", "Softmax", "exSoftmax13", "LogSoftmax", "Gather",
                    "GatherElements", "TopK", "LpNormalization"})) {
    const int64_t axis = ir.get_attr(nod, "axis").as_int();
    const int64_t axis_new = _new_axes({axis}, mode, nod.name() + " attr::axis")[0];
    // Below opset 13 a softmax works on the 2-D view split at its axis: the lifted axis must
    // split the lifted shape into the same two products.
    if (in(t, {"Softmax", "LogSoftmax"}) && ir.opset < 13) {
      const std::optional<IntShape> s = known_ishape(ir, nod.input(0));
      if (!s || s->size() != *n_dims) return {};
      const Ints lifted = _new_shape(*s, mode, nod.input(0));
      const int64_t a = axis < 0 ? axis + static_cast<int64_t>(s->size()) : axis;
      int64_t before = 1, before_lifted = 1;
      for (int64_t k = 0; k < a; ++k) before *= (*s)[static_cast<size_t>(k)];
      for (int64_t k = 0; k < axis_new; ++k) before_lifted *= lifted[static_cast<size_t>(k)];
      if (before != before_lifted) return {};
    }
    if (axis_new != axis) attrs.emplace_back("axis", AttrValue(axis_new));
    if (in(t, {"ArgMax", "ArgMin"}) && ir.get_attr(nod, "keepdims").as_int() == 0)
      attrs.emplace_back("keepdims", AttrValue(int64_t{1}));
  }

  // Constant parameters of the later inputs, by slot; the slots these ops own get no Reshape.
  std::vector<std::pair<size_t, Tensor>> params;
  const bool owns_params = in(t, {"Slice", "Pad", "Split", "Expand", "Resize"});
  auto param_ints = [&](size_t i, const char* what) {
    const std::optional<Tensor> c = ir.get_const(nod.input(static_cast<int>(i)));
    if (!c) {
      if (t == "Slice" || t == "Pad" || t == "Expand")
        VEXOLog::e(pytext::format("Only support constant '{}' in {} '{}'!", {what, t, nod.name()}));
      return std::optional<Ints>();
    }
    return std::optional<Ints>(const_ints(*c));
  };
  for (size_t i = 1; i < static_cast<size_t>(nod.input_size()); ++i) {
    const std::string& inp = nod.input(static_cast<int>(i));
    if (inp.empty()) continue;
    if (t == "Slice" && i == 3) {
      const Ints axes_new = _new_axes(*param_ints(i, "axes"), mode, inp);
      params.emplace_back(i, ints_like(*ir.get_const(inp), axes_new));
    } else if (t == "Pad" && i == 1) {
      params.emplace_back(i, int64_vector(_new_pads(*param_ints(i, "pads"), mode, inp)));
    } else if (t == "Expand" && i == 1) {
      params.emplace_back(i, int64_vector(_new_shape(*param_ints(i, "shape"), mode, inp)));
    } else if (t == "Resize") {
      const std::optional<Tensor> c = ir.get_const(inp);
      if (i == 1 && resize_scales_at == 2 && c &&
          attr_str(ir, nod, "coordinate_transformation_mode").value_or("") == "tf_crop_and_resize")
        VEXOLog::e(pytext::format("Not support 'roi' in Resize '{}' !", {nod.name()}));
      // An empty roi or scales stands for none: it stays as it is; so do the values for
      // listed axes, but for a flat form where they were stored in more dimensions.
      if (c && c->numel() == 0) continue;
      if (!resize_axes.empty()) {
        if (c && c->ndim() != 1 && (i == 2 || i == 3)) {
          const std::vector<double> v = FoldValues::of(*c).v;
          if (i == 2)
            params.emplace_back(i, Tensor(Tensor::Shape{static_cast<int64_t>(v.size())},
                                          std::vector<float>(v.begin(), v.end())));
          else
            params.emplace_back(i, int64_vector(const_ints(*c)));
        }
        continue;
      }
      if (static_cast<int>(i) == resize_scales_at && c) {
        const std::vector<double> scales = _new_shape(FoldValues::of(*c).v, mode, inp);
        params.emplace_back(i, Tensor(Tensor::Shape{static_cast<int64_t>(scales.size())},
                                      std::vector<float>(scales.begin(), scales.end())));
      }
      if (i == 3 && c) params.emplace_back(i, int64_vector(_new_shape(const_ints(*c), mode, inp)));
    } else if (t == "ScatterND" && i == 1) {
      const Tensor idx = *ir.get_const(inp);
      const Ints& s = idx.shape();
      if (s.size() == 4 && s[3] == 3) {
        // Each index (i0, i1, i2) gains the coordinate 0 of the inserted dimension.
        const Ints v = const_ints(idx);
        Ints out;
        out.reserve(v.size() / 3 * 4);
        for (size_t k = 0; k < v.size(); k += 3) out.insert(out.end(), {v[k], v[k + 1], 0, v[k + 2]});
        params.emplace_back(i, Tensor(Tensor::Shape{s[0], s[1], 1, s[2], 4}, out));
      } else if (s.size() > 4) {
        VEXOLog::e(pytext::format("Not support len(indices.shape) > 4! in {}({})!", {t, nod.name()}));
      }
    }
  }

  // ---- the edit ----
  for (const auto& [name, value] : attrs) ir.set_attr(nod, name, value);
  if (reduce_axes) set_reduce_axes(ir, nod, *reduce_axes);
  for (auto& [i, value] : params) {
    // A parameter the lift leaves as it was keeps its constant (an empty Expand shape has no
    // values a store could take).
    const std::optional<Tensor> was = ir.get_const(nod.input(static_cast<int>(i)));
    if (was && was->dtype() == value.dtype() && was->shape() == value.shape() &&
        FoldValues::of(*was).v == FoldValues::of(value).v)
      continue;
    const std::string own = rewrite_const_input(ir, nod, i, "_4d", quant_tab);
    ir.set_const(own, value);
  }

  Graph g(ir);
  for (size_t i = 0; i < static_cast<size_t>(nod.input_size()); ++i) {
    const std::string inp = nod.input(static_cast<int>(i));
    if (inp.empty()) continue;
    // Clip's bounds are scalars whatever the data's rank, also where the data is a bound.
    if (i >= 1 && t == "Clip") continue;
    const auto built = std::find_if(g.nodes.begin(), g.nodes.end(),
                                    [&](const auto& n) { return n->input_size() > 0 && n->input(0) == inp; });
    if (built != g.nodes.end()) {
      ir.set_input(nod, static_cast<int64_t>(i), (*built)->output(0));
      continue;
    }
    if (i >= 1 && (owns_params || (t == "ScatterND" && i == 1))) continue;
    if (i >= 1 && (is_reduce(t) || in(t, {"BatchNormalization", "InstanceNormalization", "Gather", "TopK"}))) continue;
    const std::optional<IntShape> in_shape = known_ishape(ir, inp);
    if (!in_shape || in_shape->empty()) continue;
    const Ints new_in = (in(t, {"Conv", "ConvTranspose"}) && i == 2) ? *in_shape : _new_shape(*in_shape, mode, inp);
    if (new_in == *in_shape) continue;
    if (ir.consts.count(inp)) {
      // A constant that other nodes read too keeps its shape for them.
      const std::string own = rewrite_const_input(ir, nod, i, "_4d", quant_tab);
      ir.set_const(own, ir.get_const(inp)->clone().reshape(new_in));
      continue;
    }
    ir.set_input(nod, static_cast<int64_t>(i), g.op("Reshape", {inp, new_in}).name);
  }
  for (size_t i = 0; i < static_cast<size_t>(nod.output_size()); ++i) {
    const std::string outp = nod.output(static_cast<int>(i));
    if (ir.is_invalid(outp)) continue;
    if (t == "BatchNormalization" && i > 0) continue;
    const std::optional<IntShape> o_shape = known_ishape(ir, outp);
    if (!o_shape) continue;
    const std::string mid = g.op("Reshape", {Absent{}, *o_shape}, OpOutputs::of(outp)).name;
    ir.set_output(nod, static_cast<int64_t>(i), mid);
    if (o_shape->size() == *n_dims && t != "Transpose") {
      const Ints lifted = _new_shape(*o_shape, mode, outp);
      ir.set_shape(mid, Shape(lifted.begin(), lifted.end()), true, true, ir.get_dtype(outp));
    }
  }

  RuleResult res;
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_dims
