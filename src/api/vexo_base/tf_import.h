// The graph work of the TensorFlow importer that needs no framework: the weight ranges of
// quantisation-aware-trained graphs, their re-keying onto the converted model, the order
// of the converted model's inputs and outputs, and the installed-version judgement.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vexo::tf_import {

// One NodeDef as the weight-range scan reads it; `num_bits` and `narrow_range` are read
// (message defaults when absent) only for fake-quantisation nodes.
struct GraphNode {
  std::string name;
  std::string op;
  std::vector<std::string> inputs;
  int64_t num_bits = 0;
  bool narrow_range = false;
};

// The range a weight was trained with.
struct WeightRange {
  std::string key;  // TensorFlow name: the fake-quant node's when it holds "weights_quant", else its first input
  std::vector<float> min;
  std::vector<float> max;
  std::string dtype;  // "int" + the bit width
  bool narrow_range = false;
};

struct QatInfo {
  bool is_qat = false;                // some node is a FakeQuantWithMinMaxVars
  std::vector<WeightRange> weights;   // in key insertion order; a repeated key keeps its place
};

// Scans `nodes` (graph order) for fake-quantised convolution weights. `float_values(i)`
// gives the `float_val` list of node i's "value" tensor. Throws vexo::Error when a
// record's min or max constant is not in the graph.
QatInfo gen_qat_conv_weight_inf(const std::vector<GraphNode>& nodes,
                                const std::function<std::vector<float>(size_t)>& float_values);

// The re-keying of the weight-range map onto the converted Conv weights, as moves to apply
// in order (store the record of `from` under `to`, then drop `from` unless it is `to`;
// `from` is the weight's own name where an earlier Conv's weight took it, else the longest
// key of the TensorFlow graph inside the weight's name, the earliest of that length, else
// the longest key taken by another weight), and the first weight that no key is a
// substring of, at which the re-keying stops.
struct Rekeying {
  std::vector<std::pair<std::string, std::string>> moves;
  std::optional<std::string> unmatched;
};
Rekeying update_weight_quant_info(const std::vector<std::string>& conv_weights, std::vector<std::string> keys);

// Positions into `entries` (the names of a model's inputs or outputs) of the list that
// follows `name_list`: per name, every entry of that name, the later ones first. Entries
// no name selects are left out; a name given twice selects its entries twice.
std::vector<size_t> reorder_io(const std::vector<std::string>& entries, const std::vector<std::string>& name_list);

// The warning the installed TensorFlow version draws against [lower, upper] (both
// inclusive) and the avoided band 2.8.2 ~ 2.11.1, or nothing. Throws vexo::Error when a
// version cannot be compared.
std::optional<std::string> tf_version_warning(const std::string& installed, const std::string& lower,
                                              const std::string& upper);

}  // namespace vexo::tf_import
