// A block in front of each model input declared NV12 or NV21: the built model takes the Y and
// UV planes of a camera frame and converts them to the normalised RGB (or BGR) tensor the
// rest of the graph reads, under the replaced input's own name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "common/quant_tab.h"

namespace vexo {

// What the pre-processing reads of the configuration, taken out by the caller.
struct YuvOptions {
  // One entry per model input; nullopt for an entry that tests false. An empty list (the
  // option not given, or false) leaves the graph untouched.
  std::vector<std::optional<std::string>> inputs_yuv_fmt;
  // Per input: swap to BGR. Only the boolean true counts, so the caller sets an entry true
  // for that value alone; missing entries do not swap.
  std::vector<bool> rgb2bgr;
  // Per input, per channel; empty when the option is not configured.
  std::vector<std::vector<double>> mean_values;
  std::vector<std::vector<double>> std_values;
};

// One replaced input, for the rewrite of the input metadata.
struct YuvMetaChange {
  std::string rgb_name, y_name, uv_name;
  IntShape y_shape, uv_shape;
};

// Converts every declared input in turn; `edit_meta` is called once per converted input,
// after its block is in the graph, to rewrite the input metadata. Errors stop the work where
// they occur: inputs converted before stay converted. `touched`, when given, gets the name of
// every table entry the call wrote (made or changed) as it writes it; no other entry changes.
void insert_yuv_preprocess(IRGraph& ir, QuantTab& quant_tab, const std::function<void(const YuvMetaChange&)>& edit_meta,
                           const YuvOptions& opt, std::vector<std::string>* touched = nullptr);

// The output channel count of the colour conversion for an input of shape `i_shape` whose
// consumers are `next_layers` (one data-type converter in front is looked through): 48, or
// a larger multiple of 16 when the block's memory can then be reused by the first layers.
int64_t yuv_conversion_channels(const IRGraph& ir, const IntShape& i_shape, const std::string& rgb_name,
                                const std::vector<onnx::NodeProto*>& next_layers);

// A cell of the input change report: 20 characters, cut to 17 and "..." when longer than 17.
std::string yuv_report_cell(const std::string& text);

}  // namespace vexo
