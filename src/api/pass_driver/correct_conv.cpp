// Convolution and pooling geometry made explicit: default attributes written out, a
// transposed convolution's output_shape replaced by pads and output_padding, and the
// auto_pad modes turned into explicit pads.
#include <algorithm>

#include "api/pass_driver/correct_ops.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::correct {

using onnx::NodeProto;

namespace {

std::vector<int64_t> ints_or_empty(const AttrValue& v) {
  if (v.is_none() || v.is_empty_list()) return {};
  return v.as_ints();
}

std::optional<IntShape> sizes_of(const IRGraph& ir, const NodeProto& node, bool output) {
  if (output ? node.output_size() < 1 : node.input_size() < 1) return std::nullopt;
  std::optional<Shape> s = ir.get_shape(output ? node.output(0) : node.input(0));
  if (!s) return std::nullopt;
  return known_sizes(*s);
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The explicit pads [top, left, bottom, right] a SAME mode gives a 2-D node between input
// sizes I and output sizes O.
std::vector<int64_t> same_pads(const std::string& op, const std::string& auto_pad, const IntShape& I,
                               const IntShape& O, const std::vector<int64_t>& kernel_shape,
                               const std::vector<int64_t>& strides, const std::vector<int64_t>& dilations,
                               const std::vector<int64_t>& output_padding) {
  int64_t h = 0, w = 0;
  if (op == "Conv") {
    h = (O[2] - 1) * strides[0] + 1 + dilations[0] * (kernel_shape[0] - 1) - I[2];
    w = (O[3] - 1) * strides[1] + 1 + dilations[1] * (kernel_shape[1] - 1) - I[3];
  } else if (op == "ConvTranspose") {
    h = strides[0] * (I[2] - 1) + output_padding[0] + (kernel_shape[0] - 1) * dilations[0] + 1 - O[2];
    w = strides[1] * (I[3] - 1) + output_padding[1] + (kernel_shape[1] - 1) * dilations[1] + 1 - O[3];
  } else {
    // The pooling totals take no dilation into account, as the reference engine pads a
    // dilated window under SAME.
    h = (O[2] - 1) * strides[0] + kernel_shape[0] - I[2];
    w = (O[3] - 1) * strides[1] + kernel_shape[1] - I[3];
  }
  // A stride beyond the window needs no padding: a negative total pads nothing (ONNX
  // refuses negative pads; the reference engine computes such a node without any).
  h = std::max<int64_t>(h, 0);
  w = std::max<int64_t>(w, 0);
  const int64_t h2 = floor_div(h, 2), w2 = floor_div(w, 2), hm = h - 2 * h2, wm = w - 2 * w2;
  return auto_pad == "SAME_UPPER" ? std::vector<int64_t>{h2, w2, h2 + hm, w2 + wm}
                                  : std::vector<int64_t>{h2 + hm, w2 + wm, h2, w2};
}

// Whether a pooling of input sizes I padded by `pads` gives the output sizes O, and whether O
// is what the reference engine computes under SAME. The engine sizes its SAME padding by the
// undilated window and keeps a negative total (it crops then); with a dilated window or a
// stride beyond the window its count can fall short of the declared sizes. Pads that give
// the declared sizes would then change the node's result, so the mode stays. A ceil_mode
// node counts a last, partial window in both.
bool pool_pads_give(const IntShape& I, const IntShape& O, const std::vector<int64_t>& pads,
                    const std::vector<int64_t>& kernel_shape, const std::vector<int64_t>& strides,
                    const std::vector<int64_t>& dilations, bool ceil_mode) {
  auto count = [&](int64_t span, int64_t stride) {
    // C++ division truncates toward zero, as the engine's does for a negative span.
    if (ceil_mode) return -floor_div(-span, stride) + 1;
    return span / stride + 1;
  };
  for (size_t k = 0; k < 2; ++k) {
    const int64_t d = dilations.size() >= 2 ? dilations[k] : 1;
    const int64_t window = (kernel_shape[k] - 1) * d + 1;
    const int64_t s = strides[k];
    if (s <= 0) return false;
    const int64_t needed = (-floor_div(-I[k + 2], s) - 1) * s + kernel_shape[k] - I[k + 2];
    if (count(I[k + 2] + needed - window, s) != O[k + 2]) return false;
    if (count(I[k + 2] + pads[k] + pads[k + 2] - window, s) != O[k + 2]) return false;
  }
  return true;
}

// Whether the pads a transposed convolution's recorded output sizes O give are those the
// reference engine takes under SAME, where the output is I x stride and the total padding
// what the full output exceeds it by (none when it falls short). A recorded size that adds
// output_padding to I x stride, say, would give pads that grow the output, so the mode stays.
bool transposed_same_gives(const IntShape& I, const IntShape& O, const std::vector<int64_t>& kernel_shape,
                           const std::vector<int64_t>& strides, const std::vector<int64_t>& dilations,
                           const std::vector<int64_t>& output_padding) {
  for (size_t k = 0; k < 2; ++k) {
    const int64_t full = strides[k] * (I[k + 2] - 1) + output_padding[k] + (kernel_shape[k] - 1) * dilations[k] + 1;
    if (std::max<int64_t>(full - O[k + 2], 0) != std::max<int64_t>(full - I[k + 2] * strides[k], 0)) return false;
  }
  return true;
}

// A Conv whose SAME pads differ between the shape sets reads its input through a Pad of
// zeros whose amounts are a per-set constant, and pads nothing itself: one node's
// attributes cannot differ between the sets. So does an AveragePool that counts its padded
// cells (count_include_pad=1), which then average the same zeros. Another pooling or a
// transposed convolution has no such form (its padded cells are left out of the window, or
// crop the output) and is refused by name.
void pad_per_set(Ctx& c, NodeProto& node, const std::vector<std::vector<int64_t>>& set_pads,
                 const std::string& auto_pad) {
  IRGraph& ir = c.ir;
  size_t other = 1;
  while (other < set_pads.size() && set_pads[other] == set_pads[0]) ++other;
  const bool zeros_counted =
      node.op_type() == "Conv" ||
      (node.op_type() == "AveragePool" && attr_of(ir, node, "count_include_pad", AttrValue::Kind::INT).as_int() == 1);
  if (!zeros_counted || ir.opset < 11)
    VEXOLog::e(pytext::format(
        "The {}('{}') pads by auto_pad={}, which gives dynamic_input[0] the pads {} and dynamic_input[{}] the pads "
        "{}: the operator correction cannot write one set of pads for both. Give shape sets whose sizes agree "
        "modulo the stride, or write the padding out in the model.",
        {node.op_type(), node.name(), auto_pad, pytext::repr(set_pads[0]), std::to_string(other),
         pytext::repr(set_pads[other])}));
  const std::string pads_name = c.own_name(node.name() + "_pads");
  std::vector<Tensor> amounts;
  for (const auto& p : set_pads) amounts.push_back(int64_vector({0, 0, p[0], p[1], 0, 0, p[2], p[3]}));
  set_const_per_set(ir, pads_name, std::move(amounts));
  NodeProto pad;
  pad.set_op_type("Pad");
  pad.set_name(c.own_name(node.name() + "_pad"));
  pad.add_input(node.input(0));
  pad.add_input(pads_name);
  pad.add_output(c.own_name(node.input(0) + "_pad"));
  auto* mode = pad.add_attribute();
  mode->set_name("mode");
  mode->set_type(onnx::AttributeProto::STRING);
  mode->set_s("constant");
  if (c.qat_inf.contains(node.input(0))) c.qat_inf.copy_entry(node.input(0), pad.output(0));
  node.set_input(0, pad.output(0));
  // Placed before the Conv when the walk ends: moving the list's tail at each Pad would make
  // the walk square in the graph.
  c.placed_before.emplace_back(c.i_n, std::move(pad));
  c.line(node, "{} ({}): pad by a Pad of per-set amounts");
}

// A convolution without kernel_shape takes it from its weight, whose sizes a graph input's
// shape sets may change: the default written out would hold set 0's kernel for every set.
void check_kernel_per_set(const IRGraph& ir, const NodeProto& node) {
  if (node.input_size() < 2 || !attr_of(ir, node, "kernel_shape", AttrValue::Kind::INTS, false).is_none()) return;
  auto kernel_in = [&](int64_t i) -> std::optional<IntShape> {
    std::optional<Shape> s = shape_in_set(ir, node.input(1), i);
    std::optional<IntShape> sizes = s ? known_sizes(*s) : std::nullopt;
    if (!sizes || sizes->size() < 2) return std::nullopt;
    return IntShape(sizes->begin() + 2, sizes->end());
  };
  const std::optional<IntShape> first = kernel_in(0);
  for (int64_t i = 1; i < set_count(ir); ++i) {
    const std::optional<IntShape> other = kernel_in(i);
    if (!first || !other || *other == *first) continue;
    VEXOLog::e(pytext::format(
        "The {}('{}') takes its kernel_shape from its weight '{}', whose kernel is {} in dynamic_input[0] and {} "
        "in dynamic_input[{}]: the operator correction cannot write one kernel_shape for both. Give shape sets "
        "in which the weight's kernel agrees.",
        {node.op_type(), node.name(), node.input(1), pytext::repr(*first), pytext::repr(*other), std::to_string(i)}));
  }
}

}  // namespace

void correct_conv_pool(Ctx& c, NodeProto& node) {
  IRGraph& ir = c.ir;
  const std::string& op = node.op_type();
  if (op == "Conv" || op == "ConvTranspose") check_kernel_per_set(ir, node);
  const std::optional<IntShape> in = sizes_of(ir, node, false);
  const std::optional<IntShape> out = sizes_of(ir, node, true);
  const std::string auto_pad_in = attr_of(ir, node, "auto_pad", AttrValue::Kind::STRING).as_str();
  const bool has_output_shape =
      op == "ConvTranspose" && !ints_or_empty(attr_of(ir, node, "output_shape", AttrValue::Kind::INTS, false)).empty();
  // The geometry as the defaults fill it in below (reading them first gives the same lists).
  const std::vector<int64_t> dilations = ints_or_empty(attr_of(ir, node, "dilations", AttrValue::Kind::INTS));
  const std::vector<int64_t> kernel_shape = ints_or_empty(attr_of(ir, node, "kernel_shape", AttrValue::Kind::INTS));
  const std::vector<int64_t> strides = ints_or_empty(attr_of(ir, node, "strides", AttrValue::Kind::INTS));
  const std::vector<int64_t> output_padding_in =
      op == "ConvTranspose" ? ints_or_empty(attr_of(ir, node, "output_padding", AttrValue::Kind::INTS)) : std::vector<int64_t>{};
  const size_t n_sp = dilations.size();
  // The formulas index every spatial axis of the shapes and the lists (dilations only for
  // the convolutions, output_padding only for the transposed one); a node that does not
  // provide them keeps its attributes.
  const bool conv_like = op == "Conv" || op == "ConvTranspose";
  auto geometry_ok = [&](size_t axes) {
    return in && out && in->size() >= axes + 2 && out->size() >= axes + 2 && kernel_shape.size() >= axes &&
           strides.size() >= axes && (!conv_like || dilations.size() >= axes) &&
           (op != "ConvTranspose" || output_padding_in.size() >= axes);
  };
  const bool replaced = has_output_shape && geometry_ok(n_sp);
  const bool sizes_2d = in && out && in->size() == 4 && out->size() == 4 && geometry_ok(2);
  const bool same_in = auto_pad_in == "SAME_UPPER" || auto_pad_in == "SAME_LOWER";
  // The pads of each shape set, from its own input and output sizes (sizes that differ
  // modulo the stride pad differently); none where a set lacks the sizes.
  std::optional<std::vector<std::vector<int64_t>>> set_pads;
  bool pads_fit = true;
  const AttrValue ceil_attr = conv_like ? AttrValue() : attr_of(ir, node, "ceil_mode", AttrValue::Kind::INT, false);
  const bool ceil_mode = !ceil_attr.is_none() && ceil_attr.as_int() == 1;
  if (same_in && sizes_2d) {
    set_pads.emplace();
    for (int64_t i = 0; i < set_count(ir) && set_pads; ++i) {
      std::optional<Shape> si = shape_in_set(ir, node.input(0), i), so = shape_in_set(ir, node.output(0), i);
      std::optional<IntShape> I = si ? known_sizes(*si) : std::nullopt, O = so ? known_sizes(*so) : std::nullopt;
      if (!I || !O || I->size() != 4 || O->size() != 4) {
        set_pads.reset();
      } else {
        set_pads->push_back(same_pads(op, auto_pad_in, *I, *O, kernel_shape, strides, dilations, output_padding_in));
        if (!conv_like && !pool_pads_give(*I, *O, set_pads->back(), kernel_shape, strides, dilations, ceil_mode))
          pads_fit = false;
        if (op == "ConvTranspose" && !transposed_same_gives(*I, *O, kernel_shape, strides, dilations, output_padding_in))
          pads_fit = false;
      }
    }
  }
  const bool same_resolved = sizes_2d && pads_fit;
  // A SAME mode that stays (not a 2-D node, or no geometry to resolve it by) takes no pads
  // beside it: ONNX refuses a node with both.
  const bool same_kept = same_in && !replaced && !same_resolved;
  // Without a recorded input shape the defaults are those of one spatial axis, which a node
  // of more axes cannot take: the weight's rank or the kernel's length tells the axes then,
  // and with neither the attribute stays out (ONNX's own default applies).
  const std::optional<Shape> in_shape = ir.get_shape(node.input(0));
  const bool in_recorded = in_shape && !in_shape->empty();
  std::optional<size_t> axes_unrecorded;
  if (!in_recorded) {
    const std::optional<Shape> w = conv_like && node.input_size() > 1 ? ir.get_shape(node.input(1)) : std::nullopt;
    const std::vector<int64_t> kernel_given = ints_or_empty(attr_of(ir, node, "kernel_shape", AttrValue::Kind::INTS, false));
    if (w && w->size() >= 2)
      axes_unrecorded = w->size() - 2;
    else if (!kernel_given.empty())
      axes_unrecorded = kernel_given.size();
  }
  for (const char* name : {"dilations", "kernel_shape", "pads", "strides"}) {
    const std::string attr = name;
    if (op == "AveragePool" && attr == "dilations") continue;
    // A MaxPool takes dilations from opset 10 on: before, the attribute is one ONNX refuses.
    if (op == "MaxPool" && attr == "dilations" && ir.opset < 10) continue;
    if (same_kept && attr == "pads") continue;
    if (!ir.get_attr(node, name, false).is_none()) continue;
    if (attr != "kernel_shape" && !in_recorded) {
      if (!axes_unrecorded) continue;
      const bool pads = attr == "pads";
      ir.set_attr(node, name, AttrValue(std::vector<int64_t>(pads ? 2 * *axes_unrecorded : *axes_unrecorded, pads ? 0 : 1)));
    } else {
      ir.set_attr(node, name, ir.get_attr(node, name));
    }
    c.line(node, "{} ({}): fill default {}", &attr);
  }

  if (replaced) {
    // output_padding then pads, for input sizes I and output sizes O.
    auto padding_for = [&](const IntShape& I, const IntShape& O) {
      std::vector<int64_t> output_padding = output_padding_in;
      std::vector<int64_t> pads_begins, pads_ends;
      for (size_t i = 0; i < n_sp; ++i) {
        int64_t total_padding =
            strides[i] * (I[i + 2] - 1) + output_padding[i] + ((kernel_shape[i] - 1) * dilations[i] + 1) - O[i + 2];
        if (total_padding < 0) {
          output_padding[i] += -total_padding;
          total_padding = 0;
        }
        // Where the odd pixel goes is what output_shape meant: at the end under SAME_UPPER,
        // else at the beginning, as ONNX derives the pads from output_shape.
        const int64_t half = floor_div(total_padding, 2);
        pads_begins.push_back(auto_pad_in == "SAME_UPPER" ? half : total_padding - half);
        pads_ends.push_back(auto_pad_in == "SAME_UPPER" ? total_padding - half : half);
      }
      pads_begins.insert(pads_begins.end(), pads_ends.begin(), pads_ends.end());
      return std::make_pair(output_padding, pads_begins);
    };
    const auto [output_padding, pads] = padding_for(*in, *out);
    // A fixed output_shape under inputs of other sizes takes other padding in each set, which
    // one node's attributes cannot hold: set 0's would give another set another output size.
    for (int64_t i = 1; i < set_count(ir); ++i) {
      std::optional<Shape> si = shape_in_set(ir, node.input(0), i), so = shape_in_set(ir, node.output(0), i);
      std::optional<IntShape> I = si ? known_sizes(*si) : std::nullopt, O = so ? known_sizes(*so) : std::nullopt;
      if (!I || !O || I->size() < n_sp + 2 || O->size() < n_sp + 2) continue;
      const auto [op_i, pads_i] = padding_for(*I, *O);
      if (op_i == output_padding && pads_i == pads) continue;
      VEXOLog::e(pytext::format(
          "The {}('{}') has output_shape={}, which gives dynamic_input[0] the pads {} and output_padding {} and "
          "dynamic_input[{}] the pads {} and output_padding {}: the operator correction cannot write one set of "
          "pads for both. Give shape sets whose sizes give the same padding, or write pads and output_padding "
          "in the model in place of output_shape.",
          {op, node.name(), pytext::repr(ints_or_empty(attr_of(ir, node, "output_shape", AttrValue::Kind::INTS, false))),
           pytext::repr(pads), pytext::repr(output_padding), std::to_string(i), pytext::repr(pads_i),
           pytext::repr(op_i)}));
    }
    ir.set_attr(node, "auto_pad", AttrValue("NOTSET"));
    ir.set_attr(node, "output_padding", AttrValue(output_padding));
    ir.remove_attr(node, "output_shape");
    ir.set_attr(node, "pads", AttrValue(pads));
    c.line(node, "{} ({}): use pad/output_pad to replace output_shape");
  }

  const std::string auto_pad = attr_of(ir, node, "auto_pad", AttrValue::Kind::STRING).as_str();
  if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
    if (!same_resolved) return;
    if (!set_pads) {
      // A set without the sizes: the mode stays, as it does where no set gives them, and
      // takes no pads beside it.
      ir.remove_attr(node, "pads");
      return;
    }
    const std::vector<std::vector<int64_t>>& sp = *set_pads;
    const bool sets_agree = std::all_of(sp.begin(), sp.end(), [&](const auto& p) { return p == sp[0]; });
    if (sets_agree) {
      ir.set_attr(node, "pads", AttrValue(sp[0]));
    } else {
      pad_per_set(c, node, sp, auto_pad);
      ir.set_attr(node, "pads", AttrValue(std::vector<int64_t>{0, 0, 0, 0}));
    }
    ir.set_attr(node, "auto_pad", AttrValue("NOTSET"));
    c.line(node, "{} ({}): correct auto_pad attributes");
  } else if (auto_pad == "VALID") {
    ir.set_attr(node, "auto_pad", AttrValue("NOTSET"));
    c.line(node, "{} ({}): correct auto_pad attributes");
  }
}

}  // namespace vexo::correct
