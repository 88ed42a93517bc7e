#include "api/pass_driver/quant_broadcast.h"

#include "common/log.h"

namespace vexo {

void _broadcast_quant_tab(IRGraph&, QuantTab&, const std::vector<onnx::NodeProto*>&,
                          const std::vector<onnx::NodeProto*>&, std::vector<std::unique_ptr<onnx::NodeProto>>&,
                          const std::string& ruler_name) {
  VEXOLog::e("The quantisation-table upkeep after a rewrite is not built yet (rule '" + ruler_name +
             "' fired on a quantised graph)!");
}

}  // namespace vexo
