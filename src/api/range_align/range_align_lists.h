// Operator lists of the range alignment optimiser that other modules read.
#pragma once

#include <string>
#include <vector>

namespace vexo {

// The operator types whose output values keep the range of their input.
const std::vector<std::string>& no_change_node();

}  // namespace vexo
