// The quantisation-mode fields: mean/std folded into small-channel integer graph inputs,
// outputs the compiler fuses into their consumer marked float32, and the second operand of
// a product of two activations marked symmetric.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/calib_kit/calib_kit.h"
#include "api/calib_kit/compute_param.h"
#include "api/model_net/compiler_fuse.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"

namespace vexo {

namespace {

void reset(QPar& p) {
  p.qmode.reset();
  p.qmode_dtype.reset();
  p.qmode_scale.reset();
  p.qmode_zero_point.reset();
  p.qmode_mean.reset();
  p.qmode_std.reset();
  p.qmode_multipliers.reset();
  p.qmode_shifts.reset();
  p.qmode_offsets.reset();
}

bool foldable_dtype(const std::string& d) { return is_int_dtype(d) || d == "int32"; }

void fold_input(QPar& par, const InputMeta& meta, const std::string& inp) {
  // Still an IndexError, as before; the message says which input lacks what.
  if (par.scale.empty() || par.zero_point.empty())
    throw IndexError("graph input '" + inp + "': folding its mean and std needs a scale and a zero_point in " +
                     "its quant_tab entry, which has " + (par.scale.empty() ? "no scale" : "no zero_point"));
  const double scale = par.scale[0];
  const double zp = static_cast<double>(par.zero_point[0]);
  const std::vector<double> mean = meta.mean();
  const std::vector<double> std = meta.std();
  if (mean.size() != std.size() && mean.size() != 1 && std.size() != 1)
    throw Error("operands could not be broadcast together with shapes (" + std::to_string(mean.size()) + ",) (" +
                std::to_string(std.size()) + ",)");
  const size_t n = std::max(mean.size(), std.size());
  auto at = [](const std::vector<double>& v, size_t k) { return v.size() == 1 ? v[0] : v[k]; };
  std::vector<double> scale_new, zp_new;
  for (double s : std) scale_new.push_back(s * scale);
  for (size_t k = 0; k < n; ++k) zp_new.push_back(std::nearbyint(zp - at(mean, k) / (at(std, k) * scale)));
  for (double s : scale_new)
    if (s == 0.0) throw Error("float division by zero");
  // The raw value's gain 1 / (std * scale) is a 16-bit multiplier and a right shift: a gain
  // that rounds to 2^15 or more (an int16 input whose range is below 2 at std 1) has none,
  // and such an input is normalised and quantised ahead of the model, as an input of more
  // than four channels is.
  for (double s : scale_new)
    if (!(std::fabs(1.0 / s) < 32767.5)) return;
  par.qmode = "fuse_mean_std";
  par.qmode_multipliers.emplace();
  par.qmode_shifts.emplace();
  par.qmode_offsets.emplace();
  for (size_t k = 0; k < scale_new.size(); ++k) {
    QuantMultiplier q = _quant_multiplier(1.0 / scale_new[k], 16);
    par.qmode_multipliers->push_back(static_cast<int64_t>(q.multiplier));
    par.qmode_shifts->push_back(q.shift);
    par.qmode_offsets->push_back(static_cast<int64_t>(zp_new.at(k)));
  }
}

}  // namespace

void _add_qmode(IRGraph& ir, QuantTab& quant_tab, const InputMetaFn& input_meta) {
  for (auto it = quant_tab.begin(); it != quant_tab.end(); ++it) reset(it.value());
  if (ir.qat && ir.opt_level < 3) return;

  for (const std::string& inp : ir.inputs) {
    auto it = quant_tab.find(inp);
    if (it == quant_tab.end()) continue;
    QPar& par = it.value();
    const InputMeta meta = input_meta(inp);
    const int64_t ch = meta.shape.size() < 2 ? 1 : meta.shape[1];
    if (!foldable_dtype(par.dtype) || ch > 4 || ir.qat) continue;
    fold_input(par, meta, inp);
  }

  // Fused outputs stay float32 inside the merged layer; a graph output leaves its layer, so
  // the two are not merged and it is quantised as it comes out.
  const std::unordered_set<std::string_view> graph_outputs(ir.outputs.begin(), ir.outputs.end());
  for (const onnx::NodeProto& node : *ir.node) {
    if (node.output_size() != 1) continue;
    const std::string& out = node.output(0);
    if (graph_outputs.count(out)) continue;
    const std::vector<onnx::NodeProto*>& next = ir.next_nodes(out);
    if (next.size() != 1) continue;
    auto it = quant_tab.find(out);
    if (it == quant_tab.end()) continue;
    QPar& entry = it.value();
    const onnx::NodeProto& consumer = *next[0];
    if (!can_fuse(ir, node, consumer)) continue;
    std::optional<std::string> cand = entry.dtype;
    if (_get_fake_cvt(&entry, node.name())) cand.reset();
    const std::string& cop = consumer.op_type();
    if (cop == "Add" || cop == "Mul") {
      if (consumer.input_size() < 2)
        throw IndexError("node '" + consumer.name() + "' (" + cop + ") needs two inputs, has " +
                         std::to_string(consumer.input_size()));
      const std::string& other = out == consumer.input(0) ? consumer.input(1) : consumer.input(0);
      auto o = quant_tab.find(other);
      if (o != quant_tab.end() && o->second.qmode == "replace" && o->second.qmode_dtype == "float32") cand.reset();
    }
    if (cand && is_int_dtype(*cand)) {
      entry.qmode = "replace";
      entry.qmode_dtype = "float32";
    }
  }

  // The simulation quantises the second operand of an activation product symmetrically.
  for (const onnx::NodeProto& node : *ir.node) {
    if (node.op_type() != "MatMul" && node.op_type() != "exDotProduct") continue;
    if (node.input_size() < 2)
      throw IndexError("node '" + node.name() + "' (" + node.op_type() + ") needs two inputs, has " +
                       std::to_string(node.input_size()));
    const std::string &a = node.input(0), &b = node.input(1);
    if (ir.consts.count(a) || ir.consts.count(b)) continue;
    if (!quant_tab.count(a) || !quant_tab.count(b)) continue;
    QPar& e = quant_tab.at(b);
    e.qmode = "symmetric";
    e.qmode_op_name = node.name();
  }
}

}  // namespace vexo
