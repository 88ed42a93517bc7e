// The NPU's per-operator dtype rules: biases int32 (or float32 beside a float input),
// integer constants of Add/Sub int32 and of Mul/Div/PRelu int16, recurrent hidden states
// symmetric, float16 graph inputs float32.
#include <string>

#include "api/calib_kit/calib_kit.h"
#include "api/calib_kit/compute_param.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"

namespace vexo {

// Edits the quantization table in place, one node at a time in graph order. Constants get their
// dtype from the reading operator and input slot, while recurrent hidden states get a symmetric
// type and range. Graph inputs are handled last, apart from the node walk.
bool is_int_dtype(const std::string& dtype) { return dtype == "int4" || dtype == "int8" || dtype == "int16"; }

// Throws on a missing name instead of inserting an empty entry.
QPar& tab_at(QuantTab& tab, const std::string& name) {
  auto it = tab.find(name);
  if (it == tab.end()) throw KeyError(name);
  return it.value();
}

namespace {

bool is_rnn(const std::string& op) { return op == "LSTM" || op == "exLSTM" || op == "GRU" || op == "exGRU"; }

// The first range made symmetric about zero; the scale is left to the finishing driver.
void _update_min_max(QPar& par) {
  if (par.min.empty()) throw IndexError("list index out of range");
  if (par.max.empty()) throw IndexError("list index out of range");
  ScaleZp r = _cal_scale_zp_min_max(par.min[0], par.max[0], par.dtype, par.qtype, par.narrow_range.value_or(false));
  par.min[0] = r.min;
  par.max[0] = r.max;
}

void const_rules(QuantTab& tab, const onnx::NodeProto& node, int p, QPar& e) {
  const std::string& op = node.op_type();
  // Follows the current dtype of input 0, which must be in the table: int8 gives int32 and sym,
  // float16 gives float32 with qtype unchanged.
  auto bias = [&] {
    if (is_int_dtype(tab_at(tab, node.input(0)).dtype)) {
      e.dtype = "int32";
      e.qtype = "sym";
    } else {
      e.dtype = "float32";
    }
  };
  if (op == "Conv" || op == "ConvTranspose" || op == "Gemm") {
    if (p == 2) bias();
  } else if (is_rnn(op)) {
    if (p == 3) bias();
    else if (p == 5) e.qtype = "sym";
  } else if (is_int_dtype(e.dtype)) {
    // int32 fails the integer test above, so a shared int8 constant ends as int32 whether Add or
    // Mul reaches it first.
    if (op == "Add" || op == "Sub") {
      e.dtype = "int32";
      e.qtype = "sym";
    } else if (op == "Mul" || op == "Div" || op == "PRelu") {
      e.dtype = "int16";
      if (op == "PRelu") e.qtype = "dfp";
    }
  }
}

}  // namespace

int _adjust_npu_dtype(const IRGraph& ir, QuantTab& quant_tab, bool only_adjust_feature) {
  for (const onnx::NodeProto& node : *ir.node) {
    // An untabled first output skips the whole node, its inputs included.
    if (node.output_size() == 0 || !quant_tab.count(node.output(0))) continue;
    const bool rnn = is_rnn(node.op_type());
    for (int p = 0; p < node.input_size(); ++p) {
      auto it = quant_tab.find(node.input(p));
      if (it == quant_tab.end()) continue;
      QPar& e = it.value();
      if (ir.consts.count(node.input(p))) {
        // A dtype marked as fixed survives even when constants are being adjusted.
        if (only_adjust_feature || e.dtype_fix.value_or(false)) continue;
        const_rules(quant_tab, node, p, e);
      } else if (rnn && p == 5 && is_int_dtype(e.dtype)) {
        // Set before the range update, which passes qtype to the scale calculation.
        e.qtype = "sym";
        _update_min_max(e);
      }
    }
    for (int p = 0; p < node.output_size(); ++p) {
      auto it = quant_tab.find(node.output(p));
      if (it == quant_tab.end()) continue;
      // Output 1 is the final hidden state; an LSTM's cell state, output 2, stays as it was.
      if (rnn && p == 1 && is_int_dtype(it->second.dtype)) {
        it.value().qtype = "sym";
        _update_min_max(it.value());
      }
    }
  }
  for (const std::string& inp : ir.inputs) {
    auto it = quant_tab.find(inp);
    if (it != quant_tab.end() && it->second.dtype == "float16") it.value().dtype = "float32";
  }
  return 0;
}

}  // namespace vexo
