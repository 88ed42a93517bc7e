// The operator types computed in float16 inside an integer-quantised model. Read by the
// float16 islands and by the rule that drops data conversions around quantised operators.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vexo {

class IRGraph;

// (`want_fp16`, `need_fp16`) for the graph's target and QAT flag; new lists on every call.
std::pair<std::vector<std::string>, std::vector<std::string>> get_want_need_fp16(const IRGraph& ir);

}  // namespace vexo
