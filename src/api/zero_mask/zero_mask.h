// Weight sparsification: per-channel value ranges carried from the model inputs through
// the float graph, and weight channels whose contribution is provably constant zeroed with
// the constant folded into the bias.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ordered_map.h"

namespace vexo {

class IRGraph;

namespace zero_mask {

// One bound: a value per channel (axis 1). Shared: several ranges may hold the same array.
using Bound = std::shared_ptr<std::vector<float>>;
// A range [lower, upper]; several tensor names may hold the same range object, so a change
// of either bound is seen under all of them.
struct Range {
  Bound lo, hi;
};
using RangeRef = std::shared_ptr<Range>;
using Ranges = ordered_map<std::string, RangeRef>;
// Snapshots of ranges (values, not shared) kept across passes by the weighted layers.
using RangeSnapshots = ordered_map<std::string, std::pair<std::vector<float>, std::vector<float>>>;

RangeRef make_range(std::vector<float> lo, std::vector<float> hi);

// The native kernel's sums of the positive and of the negative elements of a contiguous
// float32 row, in that order.
using SumPN = std::function<std::pair<float, float>(const float* data, int64_t n)>;

// What the step reads of the input metadata: the dataset list ("dataset"; nullopt for
// None) and, per model input, its mean and std (attrs[name]["mean"/"std"] as float32).
struct InputsMeta {
  std::optional<std::string> dataset;
  std::function<std::pair<std::vector<float>, std::vector<float>>(const std::string& input)> mean_std;
  // Each model input's index among the inputs the model was loaded with, those the shape
  // sets' data made constants included (the dataset list names a file for each of them).
  std::map<std::string, int64_t> input_index;
};

bool _isclose(double a, double b);
bool _same_range(const Range& a, const std::pair<std::vector<float>, std::vector<float>>& b);
void _range_default(IRGraph& ir, const std::string& out, Ranges& ranges);
Ranges _range_input(IRGraph& ir, const InputsMeta& meta);

// The weights of one weighted layer as the per-channel arithmetic sees them: element
// (o, i, k) at data[o * row + i * col + k * kern] for O output channels, I input channels
// and K kernel positions.
struct WeightView {
  float* data;
  int64_t O, I, K;
  int64_t row, col, kern;
  bool four_d;  // a convolution weight [O, I, kh, kw]: the input-channel pass applies
};
struct ChannelFlags {
  bool w_updated = false, b_updated = false, in_updated = false;
};
// Bounds are spans into range arrays (a group's slice in the grouped case).
struct BoundSpan {
  float* lo;
  float* hi;
  int64_t n;
};
ChannelFlags _range_channel(const WeightView& weight, float* bias, BoundSpan in, BoundSpan out, bool depth,
                            bool has_pads, const std::string& name, bool disable_in_update, const SumPN& sum_p_n);

// The entry: returns (ret, fold_const): whether a weight or bias was rewritten, and
// whether a weight became all zero (constants must be folded again).
std::pair<bool, bool> zero_mask(IRGraph& ir, const InputsMeta& meta, const SumPN& sum_p_n, Ranges* keep = nullptr);

}  // namespace zero_mask
}  // namespace vexo
