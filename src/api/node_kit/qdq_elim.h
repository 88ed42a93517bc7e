// Quantize/Dequantize elimination of a quantisation-aware-trained graph: the trained scales
// and zero points go into the QAT records, the nodes that change no range go, the others
// become exDataConvert borders between int8 and float16.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "common/ordered_map.h"
#include "common/quant_tab.h"

namespace vexo {

// One QAT record. Every field may be absent, and absence differs from an empty list: an
// absent `min` is an unknown range, an empty `scale` a known range without parameters.
struct QatRec {
  std::optional<std::string> name;
  std::optional<std::string> dtype;
  std::optional<std::vector<double>> scale;
  std::optional<std::vector<int64_t>> zero_point;
  std::optional<std::vector<double>> min, max;
  // The node that reads a seeded constant; never leaves the pass.
  std::optional<std::string> node;
  bool is_inter = false;
  // Fields the pass does not read, handed back as the caller gave them, in the caller's order.
  std::vector<QPar::Extra> extra;
  std::vector<std::string> key_order;
};
using QatTab = ordered_map<std::string, QatRec>;

// The first form: a record once made is kept, meeting ranges are intersected, and the
// nodes whose parameters moved onto their neighbours go. Edits both in place, returns 0.
int elimate_quant_node(IRGraph& ir, QatTab& qat_inf);
// The second form, the build's: records are made anew, conflicts empty the parameters, and
// only nodes that change no range go. Edits both in place and returns 0.
int elimate_quant_node2(IRGraph& ir, QatTab& qat_inf);

}  // namespace vexo
