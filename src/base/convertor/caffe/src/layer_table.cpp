/*
 * Holds a fixed table that maps a layer or node kind to its parameter tensors, and looks entries
 * up by key. Names and types in an entry pair up by position, so both lists must keep the same
 * length and order.
 */
#include "base/convertor/caffe/src/layer_table.h"

namespace vexo::caffe_fe::layer_table {

namespace {
constexpr int FLOAT = 1;
constexpr int INT64 = 7;
}  // namespace

const std::vector<Entry>& entries() {
  // Built once, on the first call, and never changed, so references and pointers into it stay
  // valid.
  static const std::vector<Entry> table = {
      {"Conv", {"_W", "_b"}, {FLOAT, FLOAT}},
      {"BatchNorm", {"_mean", "_var"}, {FLOAT, FLOAT}},
      {"Scale", {"_scale", "_b"}, {FLOAT, FLOAT}},
      {"Reshape", {"_shape"}, {INT64}},
      {"InnerProduct", {"_W", "_B"}, {FLOAT, FLOAT}},
      {"ConvTranspose", {"_W", "_b"}, {FLOAT, FLOAT}},
      {"Upsample", {"_Scale"}, {FLOAT}},
      {"PRelu", {"_slope"}, {FLOAT}},
      {"Normalize", {"_W"}, {FLOAT}},
      {"Resize", {"_roi", "_scales", "_sizes"}, {FLOAT, FLOAT, INT64}},
      {"MaxUnpool", {"_output_shape"}, {INT64}},
      {"ReduceSum", {"_axes"}, {INT64}},
      {"Split", {"_split"}, {INT64}},
      {"Reverse", {"_sequence_lens"}, {INT64}},
      {"Lstm", {"_W", "_R", "_B"}, {FLOAT, FLOAT, FLOAT}},
      {"exProposal", {"_anchors"}, {FLOAT}},
      {"Slice", {"_starts", "_ends", "_axes", "_steps"}, {INT64, INT64, INT64, INT64}},
      {"Tile", {"_repeats"}, {INT64}},
      {"Clip", {"min", "max"}, {FLOAT, FLOAT}},
  };
  return table;
}

// Scans in table order; case matters, so "LSTM" does not find "Lstm".
const Entry* find(const std::string& key) {
  for (const Entry& e : entries())
    if (e.key == key) return &e;
  return nullptr;
}

}  // namespace vexo::caffe_fe::layer_table
