/*
 * Sums up a model's main graph: its parameter volume, its arithmetic work and how often each
 * operator type occurs. The work count looks up a rule by operator type and hands it the shapes of
 * the node's first input and first output, while a rule that needs another shape fetches it
 * itself. Products and sums are kept in checked 64-bit integers and throw on overflow instead of
 * wrapping. Nodes inside sub-graphs are not visited.
 */
#include "api/model_net/graph_stats.h"

#include <functional>
#include <span>
#include <unordered_map>

#include "api/model_net/ir_graph.h"
#include "common/error.h"

namespace vexo {

namespace {

using onnx::NodeProto;

int64_t mul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw Error("the MAC count overflows 64 bits");
  return r;
}

// An empty list gives 1, so a scalar counts as one element; a zero extent gives 0.
int64_t numel(std::span<const int64_t> dims) {
  int64_t n = 1;
  for (int64_t d : dims) n = mul(n, d);
  return n;
}

// C++ division truncates toward zero, so a remainder with operands of opposite sign needs one step
// down: -7 / 2 gives q = -3 and returns -4. `b` must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

IntShape shape_of(const IRGraph& ir, const NodeProto& node, int idx, bool out) {
  const int n = out ? node.output_size() : node.input_size();
  // The index is tested first because protobuf's element access does not report a bad one as an
  // error in release builds.
  if (idx >= n)
    throw IndexError("node '" + node.name() + "' has no " + (out ? "output " : "input ") + std::to_string(idx));
  const std::string& name = out ? node.output(idx) : node.input(idx);
  std::optional<IntShape> s = ir.get_ishape(name);
  if (!s) throw Error("The shape of '" + name + "' is unknown, so node '" + node.name() + "' cannot be counted!");
  return *s;
}

using MacRule = int64_t (*)(const IRGraph&, const NodeProto&, const IntShape&, const IntShape&);

int64_t conv_macs(const IRGraph& ir, const NodeProto& node, const IntShape& in, const IntShape& out) {
  const int64_t group = ir.get_attr(node, "group").as_int();
  const IntShape kernel = ir.get_attr(node, "kernel_shape").as_ints();
  if (in.size() < 2) throw IndexError("the input of '" + node.name() + "' has fewer than two dims");
  // Either would make the count negative or divide by zero, and report that as the work done.
  if (group < 1)
    throw Error(node.op_type() + " '" + node.name() + "' has group " + std::to_string(group) +
                ", which must be at least 1");
  for (int64_t k : kernel)
    if (k < 0)
      throw Error(node.op_type() + " '" + node.name() + "' has a negative kernel_shape extent " + std::to_string(k));
  // For input channels 3, group 1, a 3x3 kernel and a third input (the bias), this is 3 * 9 + 1 =
  // 28 per output element; an output of 1x64x112x112 then gives 802816 * 28 = 22478848.
  const int64_t per_out = mul(floor_div(in[1], group), numel(kernel)) + (node.input_size() == 3 ? 1 : 0);
  return mul(numel(out), per_out);
}

int64_t gemm_macs(const IRGraph& ir, const NodeProto& node, const IntShape& in, const IntShape&) {
  return mul(numel(in), numel(shape_of(ir, node, 1, false)));
}

int64_t bn_macs(const IRGraph&, const NodeProto& node, const IntShape&, const IntShape& out) {
  return mul(numel(out), node.input_size() == 5 ? 2 : 1);
}

int64_t relu_macs(const IRGraph&, const NodeProto&, const IntShape& in, const IntShape&) { return numel(in); }

const std::unordered_map<std::string, MacRule>& mac_table() {
  static const std::unordered_map<std::string, MacRule> tab{
      {"Conv", conv_macs},     {"ConvTranspose", conv_macs},        {"Gemm", gemm_macs},
      {"MatMul", gemm_macs},   {"exDotProduct", gemm_macs},         {"BatchNormalization", bn_macs},
      {"Relu", relu_macs},     {"Add", relu_macs},
  };
  return tab;
}

}  // namespace

std::pair<double, double> calc_params_tflops(const IRGraph& ir) {
  int64_t params = 0;
  for (const auto& t : ir.model.graph().initializer()) {
    const int64_t n = numel(std::span<const int64_t>(t.dims().data(), t.dims().size()));
    if (__builtin_add_overflow(params, n, &params)) throw Error("the parameter count overflows 64 bits");
  }
  int64_t macs = 0;
  for (const NodeProto& node : ir.model.graph().node()) {
    auto rule = mac_table().find(node.op_type());
    // Skipped before any shape is asked for, so an unknown shape only throws on a node that has a
    // rule.
    if (rule == mac_table().end()) continue;
    const IntShape in = shape_of(ir, node, 0, false);
    const IntShape out = shape_of(ir, node, 0, true);
    if (__builtin_add_overflow(macs, rule->second(ir, node, in, out), &macs))
      throw Error("the MAC count overflows 64 bits");
  }
  // The casts come before the scaling, so it cannot overflow the integers: 262144 parameters give
  // 1.0, and 500000000000 MACs give 1.0.
  return {static_cast<double>(params) * 4 / 1024 / 1024, static_cast<double>(macs) * 2 / 1000000000000.0};
}

std::map<std::string, int64_t> calc_node_freq(const IRGraph& ir) {
  std::map<std::string, int64_t> freq;  // std::string's order is by character codes
  for (const NodeProto& node : ir.model.graph().node()) ++freq[node.op_type()];
  return freq;
}

}  // namespace vexo
