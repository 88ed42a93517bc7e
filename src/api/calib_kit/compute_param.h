// Finishing the quantisation table for the NPU (dtype rules, scales, zero points, biases,
// quantisation-mode fields, the report of user ranges), the hybrid configuration that
// switches layers between precisions, and the operands a QAT node's range spreads over.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/onnx_proto.h"
#include "common/ordered_map.h"
#include "common/quant_tab.h"

namespace vexo {

class IRGraph;

// What the input folding reads of one graph input's metadata (`inputs_meta['attrs'][name]`);
// mean and std are looked up only for an input that is folded.
struct InputMeta {
  std::vector<int64_t> shape;
  std::function<std::vector<double>()> mean;
  std::function<std::vector<double>()> std;
};
using InputMetaFn = std::function<InputMeta(const std::string&)>;

// The five finishing steps, in place; returns the table it was given.
QuantTab& compute_param(IRGraph& ir, QuantTab& quant_tab, const InputMetaFn& input_meta);
int _adjust_npu_dtype(const IRGraph& ir, QuantTab& quant_tab, bool only_adjust_feature = false);
void _add_qmode(IRGraph& ir, QuantTab& quant_tab, const InputMetaFn& input_meta);
void _custom_tips(const QuantTab& quant_tab);

// A hybrid configuration as the core reads it. `quantize_parameters`: whether the section
// exists and its tensor names; `params`: its entries, built only when ranges are applied,
// each field already compared with the table entry by the caller's notion of equality.
struct HybridField {
  std::string field;
  bool in_table = false;
  bool equal = false;
};
struct HybridParam {
  std::string name;
  std::vector<HybridField> fields;
  std::optional<std::vector<double>> min, max;
};
struct HybridCfg {
  std::optional<std::vector<std::string>> quantize_parameters;
  std::vector<HybridParam> params;
  ordered_map<std::string, std::string> custom_quantize_layers;
};
// What the hybrid configuration takes from outside the core: the chip names of a target,
// and the optimiser's data-convert clean-up over the graph and the table.
struct HybridHooks {
  std::function<std::string(const std::string&)> soc_of;
  std::function<void(QuantTab&)> cleanup;
};
QuantTab& apply_hybrid_cfg(IRGraph& ir, QuantTab& quant_tab, const HybridCfg& cfg, bool update_range,
                           const std::string& quant_alg, bool repeat_tip, bool ignore_target,
                           const HybridHooks& hooks);

// The operand names a QAT node's range is broadcast over, towards producers ("up"),
// consumers ("down") or both (nullopt), through nodes of the listed op types.
using SkipNoQuant = std::function<bool(const onnx::NodeProto&, int64_t)>;
bool no_broadcast_node(const IRGraph& ir, const onnx::NodeProto& src_nod, const QuantTab& tab,
                       const std::optional<std::string>& dir);
std::pair<std::vector<std::string>, std::vector<const onnx::NodeProto*>> _get_qat_broadcast(
    const IRGraph& ir, const onnx::NodeProto& node, const QuantTab& quant_tab, const std::vector<std::string>& op_type,
    const std::optional<std::string>& dir, const SkipNoQuant& skip_no_quant);
std::vector<std::string> get_qat_broadcast_operands(const IRGraph& ir, const onnx::NodeProto& node,
                                                    const QuantTab& quant_tab, const std::vector<std::string>& op_type,
                                                    const std::optional<std::string>& dir,
                                                    const SkipNoQuant& skip_no_quant);
// The same, asking `is_float16` of a name instead of a table: for a caller that keeps its
// records in another form and would otherwise copy them into a table for every walk.
using IsFloat16 = std::function<bool(const std::string&)>;
// The graph's own nodes reading each name no operand holds (its constants), gathered when a
// walk first meets a float16 one. A caller whose graph keeps its nodes over many walks may
// hand one in to share it between them.
using QatConstReaders = std::optional<std::unordered_map<std::string, std::vector<const onnx::NodeProto*>>>;
std::vector<std::string> get_qat_broadcast_operands(const IRGraph& ir, const onnx::NodeProto& node,
                                                    const IsFloat16& is_float16, const std::vector<std::string>& op_type,
                                                    const std::optional<std::string>& dir,
                                                    const SkipNoQuant& skip_no_quant,
                                                    QatConstReaders* const_readers = nullptr);

// The integer dtype names the NPU rules test.
bool is_int_dtype(const std::string& dtype);
// The table's entry for `name`; KeyError naming it when there is none.
QPar& tab_at(QuantTab& tab, const std::string& name);

}  // namespace vexo
