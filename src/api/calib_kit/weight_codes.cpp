// The graph's weights as integer codes and back, and the printed table and node report.
#include <cmath>
#include <ostream>
#include <set>

#include "api/calib_kit/broadcast.h"
#include "api/calib_kit/calib_kit.h"
#include "api/calib_kit/fake_quant.h"
#include "api/model_net/ir_graph.h"
#include "api/quantizer/no_quant.h"
#include "base/addon_kind/float_convert.h"
#include "common/error.h"
#include "common/pytext.h"

namespace vexo {

namespace {

using calib_detail::Broadcast;

bool is_int_dtype(const std::string& d) { return d == "int4" || d == "int8" || d == "int16" || d == "int32"; }

// NumPy's arithmetic in the constant's own precision: float32, or float64 for a double one.
template <class T>
std::vector<float> convert(const std::vector<T>& w, const std::vector<int64_t>& w_shape, const AdjustedScaleZp& sz,
                           bool to_float, int64_t d_min, int64_t d_max, std::vector<int64_t>& out_shape) {
  Broadcast bc({w_shape, sz.scale.shape, sz.zp.shape});
  std::vector<float> out;
  out.reserve(static_cast<size_t>(bc.size()));
  const T lo = static_cast<T>(d_min), hi = static_cast<T>(d_max);
  bc.run([&](const int64_t* off) {
    const T x = w[static_cast<size_t>(off[0])];
    const T s = static_cast<T>(sz.scale.values[static_cast<size_t>(off[1])]);
    const T z = static_cast<T>(sz.zp.values[static_cast<size_t>(off[2])]);
    if (to_float)
      out.push_back(static_cast<float>((x - z) * s));
    else
      out.push_back(static_cast<float>(std::min(std::max(std::nearbyint(x / s) + z, lo), hi)));
  });
  out_shape = bc.shape();
  return out;
}

}  // namespace

std::vector<std::string> set_weight(IRGraph& ir, WeightTab& tab, const onnx::NodeProto& node, bool to_float) {
  std::vector<std::string> marked;
  // Restoring keeps the mark, so a constant named in two slots is restored once, not
  // again from its floats.
  std::set<std::string> restored;
  // The node may be one of the graph's own, which set_const leaves in place; its input
  // names are read once so nothing is read through it after a change.
  std::vector<std::string> inputs(node.input().begin(), node.input().end());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& inp = inputs[i];
    if (!ir.consts.count(inp)) continue;
    auto it = tab.find(inp);
    if (it == tab.end()) continue;
    if (skip_no_quant(ir, node, i)) continue;
    WeightPar& wp = it.value();
    // A constant already holding codes (shared by several nodes, or named twice by one)
    // is not quantised again from its codes.
    if (to_float ? !wp.qcoeff || restored.count(inp) : wp.qcoeff) continue;
    std::optional<Tensor> tensor = ir.get_const(inp);
    if (!tensor) continue;
    if (!is_int_dtype(wp.par.dtype)) continue;
    ShapedParam scale, zp;
    for (double s : wp.par.scale) scale.values.push_back(static_cast<float>(s));
    for (int64_t z : wp.par.zero_point) zp.values.push_back(static_cast<float>(z));
    scale.shape = {static_cast<int64_t>(scale.values.size())};
    zp.shape = {static_cast<int64_t>(zp.values.size())};
    AdjustedScaleZp sz = _adjust_scale_zp(std::move(scale), std::move(zp), wp.par, inp, &*tensor, &node, &ir);
    // Parameters that broadcast the weight to another shape (two scales of a "layer" entry,
    // none at all) would store a weight of other dimensions, or none: refused before it is.
    const std::vector<int64_t> w_shape(tensor->shape().begin(), tensor->shape().end());
    if (const std::vector<int64_t> out_shape = Broadcast({w_shape, sz.scale.shape, sz.zp.shape}).shape();
        out_shape != w_shape)
      throw Error(pytext::format(
          "set_weight: the {} scales and {} zero points of '{}' ({}) do not fit its shape {}: they would make it {}",
          {std::to_string(wp.par.scale.size()), std::to_string(wp.par.zero_point.size()), inp, wp.par.qmethod,
           calib_detail::shape_text(w_shape), calib_detail::shape_text(out_shape)}));
    int64_t d_min = 0, d_max = 0;
    if (!to_float) {
      const CodeRange range = get_dtype_min_max(wp.par.dtype);
      d_min = static_cast<int64_t>(range.min);
      d_max = static_cast<int64_t>(range.max);
    }
    std::vector<int64_t> shape;
    std::vector<float> out =
        tensor->dtype() == DType::DOUBLE
            ? convert(addon::to_doubles(*tensor, "set_weight"), tensor->shape(), sz, to_float, d_min, d_max, shape)
            : convert(addon::to_floats(*tensor, "set_weight"), tensor->shape(), sz, to_float, d_min, d_max, shape);
    ir.set_const(inp, addon::from_floats(out, shape, DType::FLOAT));
    if (to_float) restored.insert(inp);
    if (!to_float) {
      wp.qcoeff = true;
      marked.push_back(inp);
    }
  }
  return marked;
}

void print_quant_tab(std::ostream& out, const ordered_map<std::string, ReportPar>& tab) {
  for (const auto& [name, p] : tab) {
    out << "    '" << name << "': {\n";
    out << "        'dtype': '" << p.dtype << "',\n";
    out << "        'qmethod': '" << p.qmethod << "',\n";
    out << "        'min': " << pytext::repr(p.min) << ",\n";
    out << "        'max': " << pytext::repr(p.max) << ",\n";
    out << "        'scale': " << pytext::repr(p.scale) << ",\n";
    out << "        'zero_point': " << pytext::repr(p.zero_point) << ",\n";
    out << "    },\n";
  }
}

namespace {

std::string attr_text(const AttrValue& v) {
  switch (v.kind()) {
    case AttrValue::Kind::NONE:
      return "None";
    case AttrValue::Kind::INT:
      return pytext::repr(v.as_int());
    case AttrValue::Kind::INTS:
      return pytext::repr(v.as_ints());
    case AttrValue::Kind::STRING:
      return v.as_str();
    default:
      throw TypeError(std::string("the report cannot print an attribute of kind ") + AttrValue::kind_name(v.kind()));
  }
}

}  // namespace

void print_node(std::ostream& out, const IRGraph& ir, const onnx::NodeProto& node, size_t pos) {
  const std::string& op = node.op_type();
  out << "    '" << pos << "_" << op << "': {\n";
  out << "        'type': '" << op << "',\n";
  out << "        'input': " << pytext::repr(std::vector<std::string>(node.input().begin(), node.input().end()))
      << ",\n";
  out << "        'output': " << pytext::repr(std::vector<std::string>(node.output().begin(), node.output().end()))
      << ",\n";
  if (op == "Conv") {
    for (const char* a : {"dilations", "group", "kernel_shape", "pads", "strides"})
      out << "        '" << a << "': " << attr_text(ir.get_attr(node, a)) << ",\n";
  } else if (op == "Softmax" || op == "exSoftmax13") {
    out << "        'axis': " << attr_text(ir.get_attr(node, "axis")) << ",\n";
  }
  out << "    },\n";
}

}  // namespace vexo
