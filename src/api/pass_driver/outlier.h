// Convolution weights whose few largest magnitudes dwarf the rest hurt quantisation; they are
// found by a softmax over the magnitudes and reported in one warning table.
#pragma once

#include <optional>
#include <string>

#include "api/model_net/ir_graph.h"
#include "common/tensor/tensor.h"

namespace vexo {

struct OutlierResult {
  bool found = false;
  std::optional<Tensor> values;     // at most 5, largest magnitude first, signed
  std::optional<double> abs_mean;   // over the other elements
  std::optional<double> abs_std;    // population form
};

OutlierResult _outlier_value_in_tensor(const std::optional<Tensor>& tensor);
// The warning text for the graph's Conv weights; empty when nothing is found.
std::string outlier_report(const IRGraph& ir);
void _check_outlier_value(const IRGraph& ir);

}  // namespace vexo
