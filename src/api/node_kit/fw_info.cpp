// The metadata properties of the compiler's model, the graph description in its doc string
// and the placement of the weights held beside the model (back into it, or .npy files).
#include <filesystem>
#include <unordered_set>

#include "api/node_kit/model_meta.h"
#include "api/node_kit/node_kit.h"
#include "api/pass_driver/fold_constant.h"
#include "api/vexo_utils/helpers.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pyjson.h"
#include "common/pytext.h"
#include "common/services.h"
#include "common/tensor/tensor_proto.h"

namespace vexo {

namespace {

using Props = ordered_map<std::string, std::string>;

// Rebuilds the model's metadata from the API object's options, the quantisation table and the
// graph. add_fw_inf_to_ir collects the values in one ordered map, with the small helpers turning
// names and types into JSON text, and copies the map into the model as its last step.
// place_initializers runs before that copy because it may add a property of its own. It also uses
// up the graph's initializer_dat: the arrays go into the model or onto disk and the pointer is
// then cleared, so a second call finds nothing to place.
struct Framework {
  const char* name;
  // Besides framework_layout, this is the layout recorded for the graph outputs in output_info.
  const char* layout;
};

// The lookup is exact and case-sensitive: ".onnx" is found, while ".ONNX" or an empty extension
// ends in the KeyError.
Framework framework_of(const std::string& ext) {
  static const ordered_map<std::string, Framework> table = {
      {".prototxt", {"Caffe", "NCHW"}},  {".cfg", {"DarkNet", "NCHW"}},   {".json", {"MXNet", "NCHW"}},
      {".onnx", {"ONNX", "NCHW"}},       {".pt", {"PyTorch", "NCHW"}},    {".torchscript", {"PyTorch", "NCHW"}},
      {".pb", {"TensorFlow", "NHWC"}},   {".tflite", {"TFLite", "NHWC"}},
  };
  auto it = table.find(ext);
  if (it == table.end()) throw KeyError(pytext::repr(ext));
  return it->second;
}

// The extension as os.path.splitext gives it: from the last dot of the file name, unless
// the name has only leading dots.
std::string extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "net.v2.onnx" the last dot gives ".onnx". For ".onnx" the last dot is at 0 and the first
  // other character at 1, so the name counts as having no extension.
  const size_t dot = base.find_last_of('.');
  if (dot == std::string::npos) return "";
  if (base.find_first_not_of('.') == std::string::npos || dot < base.find_first_not_of('.')) return "";
  return base.substr(dot);
}

// An empty list gives an empty string, which callers test to leave the property out.
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
  return out;
}

// A dtype in the quantisation table wins over the graph's element type; a missing entry or an
// empty dtype falls back to the graph. A tensor known to neither is an error, so no port is
// described without a type.
std::string tensor_dtype(const IRGraph& ir, const QuantTab& quant_tab, const std::string& name) {
  auto it = quant_tab.find(name);
  if (it != quant_tab.end() && !it->second.dtype.empty()) return it->second.dtype;
  std::optional<DType> dtype = ir.get_dtype(name);
  if (!dtype) throw Error(pytext::format("The element type of '{}' is not known!", {name}));
  return dtype_name(*dtype);
}

// The inner objects are already JSON text and are nested unquoted, giving {"x": {"dtype": ...,
// "layout": ...}}. The layout comes from a callback because inputs and outputs choose it by
// different rules.
std::string port_info(const IRGraph& ir, const QuantTab& quant_tab, const std::vector<std::string>& names,
                      const std::function<std::string(const std::string&)>& layout) {
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& name : names)
    members.emplace_back(name, pyjson::object({{"dtype", pyjson::quote(tensor_dtype(ir, quant_tab, name))},
                                               {"layout", pyjson::quote(layout(name))}}));
  return pyjson::object(members);
}

std::string str_object(const ordered_map<std::string, std::string>& map) {
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& [k, v] : map) members.emplace_back(k, pyjson::quote(v));
  return pyjson::object(members);
}

// {'attrs': {...}, 'quant_tab': {...}, 'dynamic_shapes': {...}} in the host's dict notation.
std::string graph_description(const FwInfBase& base, const IRGraph& ir) {
  // Keyed by name, so a tensor that is both an input and an output is described once.
  ordered_map<std::string, std::string> attrs, tab, shapes;
  const bool dynamic = ir.dynamic_shapes && !ir.dynamic_shapes->empty();
  std::vector<std::string> names = ir.inputs;
  names.insert(names.end(), ir.outputs.begin(), ir.outputs.end());
  for (const auto& name : names) {
    if (auto it = base.attrs_text.find(name); it != base.attrs_text.end()) attrs[name] = it->second;
    if (auto it = base.quant_tab_text.find(name); it != base.quant_tab_text.end()) tab[name] = it->second;
    if (dynamic)
      if (auto it = ir.dynamic_shapes->find(name); it != ir.dynamic_shapes->end()) shapes[name] = pytext::repr(it->second);
  }
  // Only the keys pass through repr: the values are printed text already, and a second repr would
  // turn records into quoted strings.
  auto dict = [](const ordered_map<std::string, std::string>& items) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : items) {
      out += (first ? "" : ", ") + pytext::repr(k) + ": " + v;
      first = false;
    }
    return out + "}";
  };
  return "{'attrs': " + dict(attrs) + ", 'quant_tab': " + dict(tab) + ", 'dynamic_shapes': " + dict(shapes) + "}";
}

// Only the bytes are taken from the converted tensor; the record keeps its own name, type and
// dims, so these must already fit the array.
void set_raw(onnx::TensorProto& record, const Tensor& arr) {
  record.set_raw_data(tensor_to_proto(arr, record.name(), true).raw_data());
}

}  // namespace

void place_initializers(IRGraph& ir, bool restore_initializer, Props& props, const std::string& dir) {
  if (!ir.initializer_dat) return;
  const InitializerDat& store = *ir.initializer_dat;
  auto* records = ir.model.mutable_graph()->mutable_initializer();
  // Small weights, or a caller that asks for it, put the arrays back into the records. Nothing is
  // written to disk and "external_data" is not set.
  if (ir.n_bytes < max_onnx_weight || restore_initializer) {
    for (auto& record : *records)
      if (auto it = store.find(record.name()); it != store.end()) set_raw(record, it->second);
    ir.initializer_dat = nullptr;
    return;
  }

  std::filesystem::create_directories(dir);
  const bool has_diff = ir.dynamic_diff && !ir.dynamic_diff->empty();
  ordered_map<std::string, std::string> files;
  // Names that differ only in "/" against "." (or ":" / ";") flatten to one file name; a
  // later one gets a numbered name so that no weight overwrites another.
  std::unordered_set<std::string> used;
  std::unique_ptr<ProgressBar> bar = Services::progress_bar(static_cast<int64_t>(store.size()), "I Saving ", 100);
  for (const auto& [name, arr] : store) {
    // Constants listed in dynamic_diff go back into the model even when the rest become files, so
    // they do not appear in "external_data".
    if (has_diff && ir.dynamic_diff->count(name)) {
      // consts gives the position of the record in the initializer list, so it must match the
      // list's current order.
      auto pos = ir.consts.find(name);
      if (pos == ir.consts.end()) throw KeyError(pytext::repr(name));
      set_raw(*records->Mutable(static_cast<int>(pos->second)), arr);
    } else {
      const std::string stem = file_name(name);
      std::string file = stem + ".npy";
      // `used` holds final names, not stems: a stem "w" met twice gives "w.npy" and "w_1.npy", and
      // a later tensor whose own stem is "w_1" becomes "w_1_1.npy".
      for (int k = 1; used.count(file); ++k) file = stem + "_" + std::to_string(k) + ".npy";
      used.insert(file);
      files[name] = file;
      save_npy(dir + "/" + file, arr);
    }
    bar->update(1);
  }
  bar.reset();
  props["external_data"] = str_object(files);
  // `store` refers to what this pointer holds, so it is cleared only after the last read.
  ir.initializer_dat = nullptr;
}

void add_fw_inf_to_ir(FwInfBase& base, IRGraph& ir, const QuantTab& quant_tab, bool restore_initializer) {
  // Old entries go first, since add_metadata_props below appends and would otherwise leave two
  // entries for one key.
  ir.model.clear_metadata_props();
  if (!base.ori_model_path) throw TypeError("expected str, bytes or os.PathLike object, not NoneType");
  const Framework fw = framework_of(extension(*base.ori_model_path));
  Props props;
  props["framework_name"] = fw.name;
  props["framework_layout"] = fw.layout;
  props["toolkit_version"] = base.toolkit_version;
  props["target_platform"] = base.target_platform;
  if (base.remove_weight) props["remove_weight"] = "true";

  // Inputs do not follow the framework's layout: a four-dimensional one is recorded as "NHWC" even
  // for an NCHW framework, and other ranks or an unknown shape as "UNDEFINED".
  props["input_info"] = port_info(ir, quant_tab, ir.inputs, [&](const std::string& name) -> std::string {
    std::optional<Shape> shape = ir.get_shape(name);
    return shape && shape->size() == 4 ? "NHWC" : "UNDEFINED";
  });
  props["output_info"] =
      port_info(ir, quant_tab, ir.outputs, [&](const std::string&) -> std::string { return fw.layout; });
  // A batch expansion of 1 or less is written as "0"; 4 is written as "4".
  props["batch_size"] = ir.expand_batch_size > 1 ? std::to_string(ir.expand_batch_size) : "0";

  if (base.custom_string && !base.custom_string->empty()) props["custom_string"] = *base.custom_string;
  if (!base.op_target.empty()) props["op_target"] = str_object(base.op_target);
  // With the option on, the property is written even when no tensor has a positive ratio, as an
  // empty object.
  if (base.sparse_infer) {
    std::vector<std::pair<std::string, std::string>> sparse;
    for (const auto& [name, par] : quant_tab)
      if (par.sparse && *par.sparse > 0) sparse.emplace_back(name, pyjson::number(*par.sparse));
    props["sparse_infer"] = pyjson::object(sparse);
  }

  // user_kind must be set by the caller. It is a reference to the API object's own list, so the
  // types added here outlast this call; the search before push_back keeps repeated nodes or calls
  // from adding a type twice.
  std::vector<std::string>& user_kind = *base.user_kind;
  const std::vector<std::string> no_lower = vexoc_no_lower_ops_list();
  for (const auto& node : *ir.node) {
    const std::string& op = node.op_type();
    if (std::find(no_lower.begin(), no_lower.end(), op) != no_lower.end() &&
        std::find(user_kind.begin(), user_kind.end(), op) == user_kind.end())
      user_kind.push_back(op);
  }
  if (!user_kind.empty()) {
    for (const auto& kind : user_kind) {
      // This check only warns: a kind with no node stays in the list and in the property.
      const bool present =
          std::any_of(ir.node->begin(), ir.node->end(), [&](const auto& n) { return n.op_type() == kind; });
      if (!present)
        VEXOLog::w(pytext::format("The Custom OP '{}' does not exist in the final VEXO model (may have been deleted "
                                  "by optimization),\n                    and the Custom OP will be ignored!",
                                  {kind}));
    }
    props["user_kind"] = join_names(user_kind);
  }

  ir.model.mutable_graph()->set_doc_string(graph_description(base, ir));

  const bool dynamic = ir.dynamic_shapes && !ir.dynamic_shapes->empty();
  if (base.remove_weight || dynamic) {
    std::string joined = join_names(base.base_weights_for_align);
    if (!joined.empty()) props["weights_for_align"] = joined;
  }
  if (dynamic && ir.share_weights) {
    std::string joined = join_names(*ir.share_weights);
    if (!joined.empty()) props["share_weights"] = joined;
  }

  // Has to come before the loop below, or the file map it may add to props would not reach the
  // model.
  place_initializers(ir, restore_initializer, props, base.external_dir);

  for (const auto& [key, value] : props) {
    auto* entry = ir.model.add_metadata_props();
    entry->set_key(key);
    entry->set_value(value);
  }
}

}  // namespace vexo
