// The system's model of which producer-consumer pairs the NPU compiler merges into one
// hardware layer, per target.
#include <array>
#include <string>
#include <vector>

#include "api/calib_kit/compute_param.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"

namespace vexo {

namespace {

// Decides whether a producer and its consumer count as one hardware layer. can_fuse classifies the
// producer with conv_op_type, looks the pair up in a fixed table for the graph's target, and then
// lets a fake convert on the consumer's first input or a cpu or gpu placement veto the merge.
// GroupConv has no row in the table, so such a node can fuse only through the relu option.
struct FusePair {
  const char* producer;
  const char* consumer;
  bool not_lite_v2;  // merged on every target but "lite" and "v2"
};

constexpr std::array<FusePair, 23> kFuseTab{{
    {"Conv", "Relu", false},         {"Conv", "Clip", false},          {"Conv", "PRelu", false},
    {"Conv", "LeakyRelu", false},    {"Conv", "Add", false},           {"Conv", "Elu", false},
    {"Conv", "Selu", false},         {"Conv", "exSelfGate", false},    {"Conv", "exHardSelfGate", false},
    {"Conv", "HardSwish", false},    {"Conv", "Sigmoid", false},       {"Conv", "Softplus", false},
    {"Conv", "Tanh", false},         {"Conv", "exGelu", false},        {"Conv", "exSoftGate", false},
    {"DwConv", "Relu", false},       {"DwConv", "Clip", false},        {"DwConv", "PRelu", false},
    {"DwConv", "Add", true},         {"DwConv", "Elu", false},         {"Add", "Relu", false},
    {"Mul", "Relu", false},          {"BatchNormalization", "Relu", false},
}};

// For a target outside this list no table pair counts, which leaves only the relu option of
// can_fuse.
bool known_target(const std::string& t) {
  for (const char* k : {"lite", "v2", "t3", "t4", "f2", "f3", "w1", "w2"})
    if (t == k) return true;
  return false;
}

// op_target is dereferenced without a test, so the caller must check that it is set.
bool off_npu(const IRGraph& ir, const std::string& name) {
  auto it = ir.op_target->find(name);
  return it != ir.op_target->end() && (it->second == "cpu" || it->second == "gpu");
}

}  // namespace

std::string conv_op_type(const IRGraph& ir, const onnx::NodeProto& node) {
  if (node.op_type() != "Conv") return node.op_type();
  auto shape = [&](int k, bool out) {
    const std::string& name = out ? node.output(k) : node.input(k);
    std::optional<IntShape> s = ir.get_ishape(name);
    if (!s) throw Error("The shape of '" + name + "' is unknown!");
    return *s;
  };
  const int64_t group = ir.get_attr(node, "group").as_int();
  // Returning here keeps unknown shapes from mattering to an ungrouped Conv; only a grouped one
  // needs them.
  if (group == 1) return "Conv";
  const IntShape in = shape(0, false), w = shape(1, false), out = shape(0, true);
  if (in.size() < 2 || out.size() < 2 || w.empty()) throw IndexError("tuple index out of range");
  // With group 32, 32 input channels, 32 filters and 32 outputs the node is depthwise; with 64
  // filters and outputs it is a GroupConv.
  if (in[1] == group && out[1] == group && w[0] == group) return "DwConv";
  return "GroupConv";
}

bool can_fuse(const IRGraph& ir, const onnx::NodeProto& node, const onnx::NodeProto& node2, bool relu,
              const QuantTab* quant_tab) {
  const std::string kind = conv_op_type(ir, node);
  bool candidate = false;
  for (const FusePair& e : kFuseTab) {
    if (kind != e.producer || node2.op_type() != e.consumer) continue;
    candidate = known_target(ir.npu_target) && !(e.not_lite_v2 && (ir.npu_target == "lite" || ir.npu_target == "v2"));
    break;
  }
  // The relu option also admits pairs the table refused, but not for producers whose op type
  // starts with "ex".
  if (!candidate) {
    if (!relu || node.op_type().rfind("ex", 0) == 0) return false;
    if (node2.op_type() != "Relu" && node2.op_type() != "Clip") return false;
  }
  // A null or empty table skips this check, while a filled one must hold the tensor.
  if (quant_tab && !quant_tab->empty()) {
    auto it = quant_tab->find(node2.input_size() ? node2.input(0) : std::string());
    if (it == quant_tab->end()) throw KeyError(node2.input_size() ? node2.input(0) : std::string());
    if (it->second.fake_convert) return false;
  }
  if (ir.op_target && !ir.op_target->empty()) {
    if (node.output_size() && off_npu(ir, node.output(0))) return false;
    if (node2.output_size() && off_npu(ir, node2.output(0))) return false;
  }
  return true;
}

}  // namespace vexo
