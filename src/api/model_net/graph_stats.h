// Read-only statistics of the model graph: parameter storage and multiply-accumulate work
// by fixed counting rules, and the operator histogram.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace vexo {

class IRGraph;

// (parameters in MiB at four bytes each, tera-operations of one inference at two per MAC).
std::pair<double, double> calc_params_tflops(const IRGraph& ir);
// Op type -> node count, in ascending order of the op type.
std::map<std::string, int64_t> calc_node_freq(const IRGraph& ir);

}  // namespace vexo
