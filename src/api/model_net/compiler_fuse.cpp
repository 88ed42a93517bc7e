// The compiler's fusion table and the query over it.
#include "api/model_net/compiler_fuse.h"

#include <optional>

#include "api/model_net/ir_graph.h"
#include "common/error.h"

namespace vexo {

namespace {

const std::vector<std::string> kAll{"lite", "v2", "t3", "t4", "f2", "f3", "w1", "w2"};

bool off_npu(const IRGraph& ir, const std::string& name) {
  auto it = ir.op_target->find(name);
  return it != ir.op_target->end() && (it->second == "cpu" || it->second == "gpu");
}

}  // namespace

const std::vector<CompilerFuseEntry>& compiler_fuse_tab() {
  // A depthwise convolution merges fewer activations than a plain one, and its Add only on
  // the later generations.
  static const std::vector<CompilerFuseEntry> tab{
      {"conv_relu", {"Conv", "Relu"}, kAll},
      {"conv_clip", {"Conv", "Clip"}, kAll},
      {"conv_prelu", {"Conv", "PRelu"}, kAll},
      {"conv_leakyrelu", {"Conv", "LeakyRelu"}, kAll},
      {"conv_add", {"Conv", "Add"}, kAll},
      {"conv_elu", {"Conv", "Elu"}, kAll},
      {"conv_selu", {"Conv", "Selu"}, kAll},
      {"conv_exselfgate", {"Conv", "exSelfGate"}, kAll},
      {"conv_exhardselfgate", {"Conv", "exHardSelfGate"}, kAll},
      {"conv_hardswish", {"Conv", "HardSwish"}, kAll},
      {"conv_sigmoid", {"Conv", "Sigmoid"}, kAll},
      {"conv_softplus", {"Conv", "Softplus"}, kAll},
      {"conv_tanh", {"Conv", "Tanh"}, kAll},
      {"conv_exgelu", {"Conv", "exGelu"}, kAll},
      {"conv_exsoftgate", {"Conv", "exSoftGate"}, kAll},
      {"dwconv_relu", {"DwConv", "Relu"}, kAll},
      {"dwconv_clip", {"DwConv", "Clip"}, kAll},
      {"dwconv_prelu", {"DwConv", "PRelu"}, kAll},
      {"dwconv_add", {"DwConv", "Add"}, {"t3", "t4", "f2", "f3", "w1", "w2"}},
      {"dwconv_elu", {"DwConv", "Elu"}, kAll},
      {"add_relu", {"Add", "Relu"}, kAll},
      {"mul_relu", {"Mul", "Relu"}, kAll},
      {"bn_relu", {"BatchNormalization", "Relu"}, kAll},
  };
  return tab;
}

std::string conv_op_type(const IRGraph& ir, const onnx::NodeProto& node) {
  if (node.op_type() != "Conv") return node.op_type();
  auto shape_of = [&](int k, bool out) {
    if (k >= (out ? node.output_size() : node.input_size()))
      throw IndexError("Conv '" + node.name() + "' has no " + (out ? "output " : "input ") + std::to_string(k));
    const std::string& name = out ? node.output(k) : node.input(k);
    std::optional<Shape> s = ir.get_shape(name);
    if (!s) throw Error("The shape of '" + name + "' is unknown!");
    return *s;
  };
  const int64_t group = ir.get_attr(node, "group").as_int();
  if (group == 1) return "Conv";
  const Shape in = shape_of(0, false), out = shape_of(0, true);
  const std::optional<IntShape> w = ir.get_ishape(node.input_size() > 1 ? node.input(1) : std::string());
  if (!w) throw Error("The shape of '" + (node.input_size() > 1 ? node.input(1) : std::string()) + "' is unknown!");
  if (in.size() < 2 || out.size() < 2 || w->size() < 2)
    throw IndexError("Conv '" + node.name() + "': its input, weight or output shape is too short to tell its kind");
  // Only the channels tell the kind; a symbolic batch or extent elsewhere is no matter, and a
  // channel count the graph does not record is the one the weight implies.
  auto channels = [](const ShapeDim& d, int64_t implied) {
    const int64_t* v = std::get_if<int64_t>(&d);
    return v ? *v : implied;
  };
  const int64_t in_c = channels(in[1], group * (*w)[1]), out_c = channels(out[1], (*w)[0]);
  if (in_c == group && out_c == group && (*w)[0] == group) return "DwConv";
  return "GroupConv";
}

FakeConvertProbe fake_convert_probe(const QuantTab* quant_tab) {
  if (!quant_tab || quant_tab->empty()) return {};
  return [quant_tab](const std::string& tensor) {
    auto it = quant_tab->find(tensor);
    if (it == quant_tab->end()) throw KeyError(tensor);
    return it->second.fake_convert.has_value();
  };
}

bool can_fuse(const IRGraph& ir, const onnx::NodeProto& node, const onnx::NodeProto& node2, bool relu,
              const FakeConvertProbe& has_fake_convert) {
  const std::string kind = conv_op_type(ir, node);
  bool candidate = false;
  for (const CompilerFuseEntry& e : compiler_fuse_tab()) {
    if (e.ops[0] != kind || e.ops[1] != node2.op_type()) continue;
    for (const std::string& t : e.target) candidate = candidate || t == ir.npu_target;
    break;  // no two entries share their ops
  }
  if (!candidate) {
    // Generic merging of a following Relu or Clip, but not into an extended operator.
    if (!relu || node.op_type().starts_with("ex")) return false;
    if (node2.op_type() != "Relu" && node2.op_type() != "Clip") return false;
  }
  // A simulated conversion on the edge keeps the two apart. The table holds float tensors
  // only, so an edge of another recorded type (an integer count before a Clip) has no entry
  // and carries no conversion.
  if (has_fake_convert) {
    const std::string edge = node2.input_size() ? node2.input(0) : std::string();
    const std::optional<DType> type = edge.empty() ? std::nullopt : ir.get_dtype(edge);
    if ((!type || *type == DType::FLOAT) && has_fake_convert(edge)) return false;
  }
  if (ir.op_target && !ir.op_target->empty()) {
    if (node.output_size() && off_npu(ir, node.output(0))) return false;
    if (node2.output_size() && off_npu(ir, node2.output(0))) return false;
  }
  return true;
}

bool can_fuse(const IRGraph& ir, const onnx::NodeProto& node, const onnx::NodeProto& node2, bool relu,
              const QuantTab* quant_tab) {
  return can_fuse(ir, node, node2, relu, fake_convert_probe(quant_tab));
}

}  // namespace vexo
