// Graph creation's input metadata: one record per graph input and output, derived from the
// graph, the importer's arguments and the stored configuration; the configured dynamic shape
// sets that come with it; and the checks later build steps make against the records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "common/ordered_map.h"

namespace vexo {

// One entry of a configured shape set: a shape, or an array (only its shape is known here;
// the host keeps the array itself).
struct DynEntry {
  IntShape shape;
  bool is_array = false;
  // The shape was turned from the source's NHWC into NCHW: an array's data must turn too.
  bool to_nchw = false;
};
using DynSet = std::vector<DynEntry>;

// An entry of the configured YUV formats, as the checks see it.
struct YuvEntry {
  bool allowed = true;  // "nv12", "nv21", none or false
  std::string printed;
};

// The options graph creation reads, taken from the stored configuration.
struct MetaOptions {
  std::optional<std::vector<std::vector<double>>> mean_values;  // unset or empty: nullopt
  std::optional<std::vector<std::vector<double>>> std_values;
  size_t n_rgb2bgr = 0;                                // entries of quant_img_RGB2BGR
  std::optional<std::vector<YuvEntry>> inputs_yuv_fmt;  // unset or empty: nullopt
  std::string inputs_yuv_fmt_text;                      // the whole list as Python prints it
  std::optional<size_t> n_check_data;                   // kwargs holds check_data: its length
  std::optional<std::vector<std::string>> inputs;       // the importer's names, when not empty
  std::optional<std::vector<Shape>> input_size_list;    // when not empty
  bool input_is_nhwc = false;
  bool ori_input_is_nhwc = false;
  // The importer said the source's inputs are laid out as the graph's (a TensorFlow or
  // TFLite model taken channel-last as it is): its 4-D shape sets are not turned to NCHW.
  bool source_layout_kept = false;
  std::optional<std::string> ori_model_path;
  // The importer was given sizes without the names of the inputs they are for.
  bool sizes_without_inputs = false;
  // The input shapes are the importer's caller's (input_size_list), not the model's own.
  bool sizes_given = false;
  // The sets came as one model file each: a constant that follows the input's shape (a
  // Reshape target folded at export) holds each file's own values in its set's model.
  bool sets_from_files = false;
  // load_onnx's crop gave the inputs their sizes (input_size_list, required with inputs).
  bool crop_sizes = false;
};

struct MetaRecord {
  bool is_output = false;
  int64_t idx = -1;
  std::optional<Shape> shape;
  std::string layout = "nchw";
  std::string layout_ori = "nchw";  // inputs only
  bool origin_dynamic = false;
  bool has_values = false;  // the host moves the configured arrays into `values`
  std::string dtype;
  std::vector<double> mean, std;
  std::optional<int64_t> rgb2bgr_from;  // the option's entry at this index; else false
  bool has_check_data = false;          // kwargs' check_data entry at idx
};
using InputsMeta = ordered_map<std::string, MetaRecord>;

// Steps before the records: the float conversion warning, the set-length check and the
// largest-first order of the sets (rewritten in `dyn`; the result gives each new position's
// configured position), and the QAT warning.
std::vector<size_t> prepare_graph(IRGraph& ir, int64_t optimization_level, std::vector<DynSet>* dyn);

// The records of every graph input, then of every output; `dyn` (null when no sets are
// configured) is checked, permuted to NCHW where needed and its dynamic inputs' arrays
// replaced by their shapes as it goes, so on failure it shows the changes made so far.
// With sets configured, the graph receives them at the end.
InputsMeta derive_inputs_meta(IRGraph& ir, const MetaOptions& opt, std::vector<DynSet>* dyn);

// Refuses, before a model is written, a shape set whose shapes a Reshape's constant target
// of the built graph cannot hold: the set's model would fail when run.
void built_sets_fit(IRGraph& ir);

}  // namespace vexo
