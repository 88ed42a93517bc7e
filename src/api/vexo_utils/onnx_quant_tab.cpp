#include "api/vexo_utils/onnx_quant_tab.h"

#include <bit>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "api/model_net/ir_graph.h"
#include "api/vexo_utils/numeric.h"
#include "common/error.h"
#include "common/pytext.h"

namespace vexo {

namespace {

// Inputs that carry no tensor of the data path: a Reshape's target shape, a Clip's
// bounds, a Pad's pads.
bool skipped(const std::string& op_type, int i) {
  return (op_type == "Reshape" && i == 1) || (op_type == "Clip" && (i == 1 || i == 2)) || (op_type == "Pad" && i == 1);
}

// The annotation's own entry names the constant: the writer gives it another name when the
// model already holds a tensor named tensor + suffix. Without such an entry, that name.
std::vector<double> const_values(const IRGraph& ir, const std::string& tensor, const char* suffix,
                                 const std::optional<std::string>& annotated) {
  std::optional<Tensor> t;
  std::string name;
  if (annotated && *annotated != tensor + suffix) {
    name = *annotated;
    t = ir.get_const(name);
  }
  if (!t) {
    name = tensor + suffix;
    t = ir.get_const(name);
  }
  if (!t)
    throw Error(pytext::format("The quantisation constant {} of tensor {} is not in the model",
                               {pytext::repr(name), pytext::repr(tensor)}));
  if (t->dtype() == DType::BFLOAT16) {
    // The upper half of a float32: widened exactly.
    std::vector<double> out;
    const uint16_t* p = t->data<uint16_t>();
    for (int64_t i = 0, n = t->numel(); i < n; ++i) out.push_back(std::bit_cast<float>(uint32_t{p[i]} << 16));
    return out;
  }
  if (!utils_num::is_real(t->dtype()))
    throw TypeError(pytext::format("The quantisation constant {} of tensor {} holds {} elements, not numbers it can read",
                                   {pytext::repr(name), pytext::repr(tensor), dtype_name(t->dtype())}));
  return utils_num::to_doubles(*t);
}

// The "dtype" and "qmethod" annotations of each tensor, read in one walk: looking each
// tensor up with get_quant_ann would scan all annotations once per tensor. Each keeps the
// value get_quant_ann gives, its first entry in list order, even an empty one.
struct Annotated {
  std::optional<std::string> dtype, qmethod;
  // The constants the entries "min", "max", "scale" and "zero_point" name.
  std::optional<std::string> min, max, scale, zero_point;
};

std::unordered_map<std::string, Annotated> annotations_of(const IRGraph& ir) {
  std::unordered_map<std::string, Annotated> out;
  for (const auto& ann : ir.model.graph().quantization_annotation()) {
    Annotated* entry = nullptr;
    for (const auto& kv : ann.quant_parameter_tensor_names()) {
      const std::string& key = kv.key();
      std::optional<std::string> Annotated::*field = key == "dtype"        ? &Annotated::dtype
                                                     : key == "qmethod"    ? &Annotated::qmethod
                                                     : key == "min"        ? &Annotated::min
                                                     : key == "max"        ? &Annotated::max
                                                     : key == "scale"      ? &Annotated::scale
                                                     : key == "zero_point" ? &Annotated::zero_point
                                                                           : nullptr;
      if (!field) continue;
      if (!entry) entry = &out[ann.tensor_name()];
      std::optional<std::string>& slot = entry->*field;
      if (!slot) slot = kv.value();
    }
  }
  return out;
}

QPar record(const IRGraph& ir, const std::unordered_map<std::string, Annotated>& annotated, const std::string& name,
            const std::string& qtype) {
  QPar p;
  p.name = name;
  static const Annotated none;
  const auto it = annotated.find(name);
  const Annotated& ann = it != annotated.end() ? it->second : none;
  p.dtype = ann.dtype.value_or("");
  p.qmethod = ann.qmethod.value_or("");
  p.qtype = qtype;
  p.min = const_values(ir, name, "_quant_min", ann.min);
  p.max = const_values(ir, name, "_quant_max", ann.max);
  p.scale = const_values(ir, name, "_quant_scale", ann.scale);
  for (double z : const_values(ir, name, "_quant_zero_point", ann.zero_point)) {
    if (z != std::trunc(z))
      throw TypeError(pytext::format("The zero point of tensor {} holds {}, not a whole number",
                                     {pytext::repr(name), pytext::repr(z)}));
    // An infinity is whole to the test above; it, and a value past 2^63, has no int64.
    if (!(z >= -0x1p63 && z < 0x1p63))
      throw Error(pytext::format("The zero point of tensor {} holds {}, outside the range of a 64-bit integer",
                                 {pytext::repr(name), pytext::repr(z)}));
    p.zero_point.push_back(static_cast<int64_t>(z));
  }
  return p;
}

}  // namespace

QuantTab _parse_onnx_quant_tab(const IRGraph& ir, const std::string& quantized_dtype) {
  QuantTab quant_tab;
  std::string qtype = quantized_dtype.find("dfp") != std::string::npos ? "dfp" : "asym";
  const auto annotated = annotations_of(ir);
  for (const auto& node : ir.model.graph().node())
    for (int i = 0; i < node.input_size(); ++i)
      if (!skipped(node.op_type(), i)) quant_tab[node.input(i)] = record(ir, annotated, node.input(i), qtype);
  for (const auto& out : ir.model.graph().output())
    quant_tab[out.name()] = record(ir, annotated, out.name(), qtype);
  return quant_tab;
}

}  // namespace vexo
