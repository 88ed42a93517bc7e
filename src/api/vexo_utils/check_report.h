// The report of how closely outputs under test agree with reference outputs: cosine
// similarity and Euclidean distance per output, with infinities, NaNs and all-zero arrays
// pointed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/tensor/tensor.h"

namespace vexo {

// A quantised framework output: its dequantised values and its per-tensor parameters.
struct QuantizedOutput {
  Tensor dequantized;
  double scale = 1;
  int64_t zero_point = 0;
};

// The scale and zero point shared by a quantised reference and result: one value each or
// one per element of the flattened output.
struct QuantParam {
  Tensor scale;
  Tensor zero_point;
};

// One debug or warning line per output in the order of `outs_truth`, after the header;
// returns false when a result holds NaNs its reference lacks (the report stops there).
// Positions missing from `names` or `outs` throw vexo::IndexError when reached. A uint8
// reference is compared as quantised when `torch_outputs` (tried first) or `quant_params`
// is given; each is asked only for the positions of such references.
bool print_check_results(const std::string& prefix, const std::vector<std::string>& names,
                         const std::vector<std::optional<Tensor>>& outs_truth,
                         const std::vector<std::optional<Tensor>>& outs,
                         const std::function<QuantizedOutput(size_t)>& torch_outputs = {},
                         const std::function<QuantParam(size_t)>& quant_params = {}, double cos_threshold = 0.9999);

// 1 minus the cosine distance (clipped to [0, 2]); NaN when a vector has zero norm.
// Throws vexo::Error for vectors of different lengths.
double cosine_similarity(const std::vector<double>& u, const std::vector<double>& v);
double euclidean_distance(const std::vector<double>& u, const std::vector<double>& v);

}  // namespace vexo
