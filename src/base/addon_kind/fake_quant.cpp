// Intermediates of reference computes at the NPU's precision. The tensor name an
// intermediate is recorded under lives in a node attribute, so the runs that collect
// intermediates for calibration and the runs that apply the resulting table agree on it.
#include "api/calib_kit/fake_tensor.h"
#include "api/model_net/ir_graph.h"
#include "base/addon_kind/addon_kind.h"
#include "common/error.h"
#include "common/pytext.h"
#include "outside/rules_utils/oper_name_join.h"

namespace vexo::addon {

std::optional<std::string> fake_quant_key(const IRGraph& ir, const onnx::NodeProto& node, const std::string& attr) {
  const AttrValue held = ir.get_attr(node, attr.rfind("q_", 0) == 0 ? attr : "q_" + attr, false);
  if (held.kind() != AttrValue::Kind::STRING) return std::nullopt;
  return held.as_str();
}

Tensor fake_quant(const Tensor& tensor, std::string attr, IRGraph& ir, const onnx::NodeProto& node, Inters* inters,
                  const QuantTab* quant_tab, std::optional<std::string> dtype, std::optional<std::string> qtype) {
  if (attr.rfind("q_", 0) != 0) attr = "q_" + attr;

  if (inters) {
    const int64_t idx = ir.index(node);
    // Recording must name a node the graph holds; any other node would take the attribute.
    if (idx < 0 || idx >= ir.node->size())
      throw KeyError(pytext::format("fake_quant: '{}' is not a node of the graph", {node.name()}));
    onnx::NodeProto& own = *ir.node->Mutable(static_cast<int>(idx));
    AttrValue held = ir.get_attr(own, attr, false);
    std::string name = held.is_none() ? oper_name_join(ir, node.name(), "_" + attr) : held.as_str();
    ir.set_attr(own, attr, name);
    inters->insert_or_assign(name, InterRecord{tensor, std::move(dtype), std::move(qtype)});
  }

  if (quant_tab && !quant_tab->empty()) {
    if (const std::optional<std::string> key = fake_quant_key(ir, node, attr)) {
      auto it = quant_tab->find(*key);
      if (it != quant_tab->end()) {
        std::optional<Tensor> faked = fake_tensor(tensor, &it->second);
        if (!faked)
          throw Error(pytext::format("fake_quant: the quant_tab entry of '{}' has the dtype '{}', which has no fake "
                                     "quantisation",
                                     {it->first, it->second.dtype}));
        return *faked;
      }
    }
  }
  return tensor;
}

}  // namespace vexo::addon
