// What the compiler's model carries besides the graph: the shared-weight list, the metadata
// properties and their per-set updates, the external weight files; and the tools around
// it: cutting a graph into sub-models, one-node models, per-set shape inference and the
// per-set models of a dynamic-shape build.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "common/onnx_proto.h"
#include "common/ordered_map.h"
#include "common/quant_tab.h"

namespace vexo {

using MetaProps = google::protobuf::RepeatedPtrField<onnx::StringStringEntryProto>;

// ---- shared weights ----

// Replaces ir.share_weights by the constants that act as weights (convolution weights,
// QAT convolution biases, recurrent weights, other constants above 64 bytes), less the
// per-set constants and the alignment weights. The order of the names is the graph's.
void add_share_weight_inf_to_ir(IRGraph& ir);
// The first entry with exactly this key, or null.
onnx::StringStringEntryProto* get_props(MetaProps& meta_props, const std::string& key);

// ---- property update ----

// A value of the update map: a text, a list of names, or something that cannot be stored
// (kept by its Python type name and repr, for the error when its turn comes).
struct PropValue {
  enum class Kind { TEXT, LIST, OTHER };
  Kind kind = Kind::TEXT;
  std::string text;
  std::vector<std::string> list;
  std::string type_name;
};
using PropUpdate = ordered_map<std::string, PropValue>;
// Sets or appends each entry of `attr` in its order; an empty list writes nothing. A
// non-empty "weights_for_align" list is joined by "," in `attr` itself first.
void update_fw_inf_to_ir(IRGraph& ir, PropUpdate& attr);

// ---- metadata properties and weight placement ----

// The folder of the external weight files: its name, and where it is by default (the
// working directory).
inline constexpr const char* external_data_dir = "check_external_data";

// What add_fw_inf_to_ir reads of the API object, taken out by the caller.
struct FwInfBase {
  std::optional<std::string> ori_model_path;
  std::string toolkit_version;
  // The configuration record's options (the record must be there: target_platform is
  // always written).
  std::string target_platform;
  bool remove_weight = false;
  std::optional<std::string> custom_string;
  ordered_map<std::string, std::string> op_target;
  bool sparse_infer = false;
  // The API object's own list, appended to in place.
  std::vector<std::string>* user_kind = nullptr;
  // weights_for_align of the API object's own graph.
  std::vector<std::string> base_weights_for_align;
  // The printed (repr) input-metadata records and quantiser-table entries of the tensors
  // that have one, for the graph description.
  ordered_map<std::string, std::string> attrs_text;
  ordered_map<std::string, std::string> quant_tab_text;
  // Where the weights kept outside the model are written (see place_initializers).
  std::string external_dir = external_data_dir;
};

// Rebuilds the model's metadata properties, writes the graph description into the graph's
// doc string and puts the weights held beside the model back into it or into .npy files.
void add_fw_inf_to_ir(FwInfBase& base, IRGraph& ir, const QuantTab& quant_tab, bool restore_initializer = false);
// The weight placement step alone: adds "external_data" to `props` when it writes files,
// which go into the folder `dir`.
void place_initializers(IRGraph& ir, bool restore_initializer, ordered_map<std::string, std::string>& props,
                        const std::string& dir = external_data_dir);

// ---- inputs whose Reshape the boundary clean-up removed ----

// The record of such an input in the model handed to the compiler: the shape the model takes
// it in, and per channel of that shape the channel of the source mean and std lists that
// applies (-1: none, the input is taken as it comes).
struct ReshapedInput {
  Shape shape;
  std::vector<int64_t> channel;
};
// nullopt unless `name`, an input of the build's graph `api_ir` read by one Reshape, is an
// input of the handed graph `ir` that no longer holds that Reshape. `layout`, `mean` and
// `std` are the input's metadata; `folded` says its quantisation applies the mean and std.
// The error names the input where no per-channel record of the new shape normalises as the
// build's graph does.
std::optional<ReshapedInput> reshaped_input(IRGraph& api_ir, const IRGraph& ir, const std::string& name,
                                            const std::string& layout, const std::vector<double>& mean,
                                            const std::vector<double>& std, bool folded);

// ---- graph tools ----

// Cuts the graph where the constants of a run of nodes pass 50 MiB; one model per part, or
// none when the graph makes a single part.
std::vector<onnx::ModelProto> spilt_ir(IRGraph& ir);

// A checked model of the one node, its inputs and outputs typed and shaped by the examples.
onnx::ModelProto gen_onnx(const onnx::NodeProto& node, const std::vector<std::optional<Tensor>>& inputs,
                          const std::vector<bool>& inputs_is_const, const std::vector<std::optional<Tensor>>& outputs,
                          const std::string& name);

// Every tensor's shape for every shape set, on a private copy of the graph; nullopt when
// the graph has no dynamic shapes.
std::optional<DynamicShapes> get_dynamic_shapes(const IRGraph& ir);

// ---- per-set models of a dynamic-shape build ----

// What the export needs of the API object.
struct DynExportHost {
  // The quantiser's table (read only).
  const QuantTab* quant_tab = nullptr;
  // Called with each path written, as it is written.
  std::function<void(const std::string&)> add_path;
  // Compiles the set's graph and table; returns the path of the compiled model file.
  std::function<std::string(IRGraph&, QuantTab&)> build_vexo;
  // Where the per-set files go; empty: the working directory.
  std::string folder;
};

// Quantises the records of `work_tab` that `base_tab` lacks (the tensors a set's rules
// made): float16 records lose their qmethod, the NPU's dtype rules apply to them and to the
// records around a Conv with a new bias, then scale, zero point and the bias entry. Returns
// the new records.
QuantTab quantise_new_tensors(IRGraph& work, QuantTab& work_tab, const QuantTab& base_tab);

// The rule keys re-run per set: none without Reshape, Transpose or GlobalAveragePool.
std::vector<std::string> dyn_shape_passes(const IRGraph& ir);

// Writes "check_dynshape{s}.onnx" per shape set into ctx.folder (the working directory
// when empty).
void save_dynamic_shape_onnx(DynExportHost& ctx, IRGraph& ir, bool remove_weight, bool save_vexo = false);

}  // namespace vexo
