// The shared-weight list of a dynamic-shape build and the metadata property update that
// each shape set's model gets.
#include <algorithm>
#include <unordered_set>

#include "api/node_kit/model_meta.h"
#include "common/error.h"
#include "common/pytext.h"

namespace vexo {

namespace {

// Constants of other operators count as weights only above this size.
constexpr int64_t share_min_bytes = 64;

// In the ONNX LSTM input order this leaves positions 1, 2, 3, 5 and 6: W, R, B and the two initial
// states.
bool is_recurrent_skip(int pos) { return pos == 0 || pos == 4 || pos == 7; }  // X, sequence_lens, P

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ",";
    out += names[i];
  }
  return out;
}

}  // namespace

// Walks the nodes in graph order and picks each qualifying constant at its first use; the result
// replaces ir.share_weights as a whole.
void add_share_weight_inf_to_ir(IRGraph& ir) {
  std::vector<std::string> picked;
  std::unordered_set<std::string> seen;
  auto take = [&](const std::string& name) {
    // insert().second is true only for a new name, so a weight read by several nodes enters the
    // list once.
    if (!name.empty() && seen.insert(name).second) picked.push_back(name);
  };
  auto is_const = [&](const std::string& name) { return !name.empty() && ir.consts.count(name) > 0; };

  for (const auto& node : *ir.node) {
    const std::string& op = node.op_type();
    if (op == "Conv" || op == "ConvTranspose") {
      if (node.input_size() > 1 && is_const(node.input(1))) take(node.input(1));
      // A QAT bias carries ranges of its own that every set must share.
      if (node.input_size() > 2 && ir.qat && !node.input(2).empty() && ir.get_const(node.input(2), false))
        take(node.input(2));
    } else if (op == "exLSTM" || op == "LSTM") {
      for (int i = 0; i < node.input_size(); ++i)
        if (!is_recurrent_skip(i) && is_const(node.input(i))) take(node.input(i));
    } else {
      for (const auto& name : node.input()) {
        if (!is_const(name) || seen.count(name)) continue;
        std::optional<Tensor> value = ir.get_const(name, false);
        // The comparison is strict: 16 float32 values make 64 bytes and are left out, 17 make 68
        // and are taken.
        if (value && static_cast<int64_t>(value->nbytes()) > share_min_bytes) take(name);
      }
    }
  }

  std::unordered_set<std::string> dropped;
  if (ir.dynamic_diff)
    for (const auto& [name, values] : *ir.dynamic_diff) dropped.insert(name);
  dropped.insert(ir.weights_for_align.begin(), ir.weights_for_align.end());
  // Exclusions apply after the walk, whichever operator picked the name, and erase_if keeps the
  // order of the rest.
  std::erase_if(picked, [&](const std::string& n) { return dropped.count(n) > 0; });
  ir.share_weights = std::move(picked);
}

// The pointer refers to the entry inside meta_props, so the caller can change it in place; null
// means the key is absent.
onnx::StringStringEntryProto* get_props(MetaProps& meta_props, const std::string& key) {
  for (auto& entry : meta_props)
    if (entry.key() == key) return &entry;
  return nullptr;
}

void update_fw_inf_to_ir(IRGraph& ir, PropUpdate& attr) {
  auto it = attr.find("weights_for_align");
  // This rewrites the entry in the caller's attr as well: the list {a, b} becomes the text "a,b".
  if (it != attr.end() && it->second.kind == PropValue::Kind::LIST) {
    std::string joined = join_names(it->second.list);
    if (!joined.empty()) attr[it->first] = PropValue{PropValue::Kind::TEXT, std::move(joined), {}, {}};
  }
  MetaProps& props = *ir.model.mutable_metadata_props();
  for (const auto& [key, value] : attr) {
    // Tested before the type check, so an empty list leaves an existing property as it is instead
    // of raising TypeError.
    if (value.kind == PropValue::Kind::LIST && value.list.empty()) continue;
    if (value.kind != PropValue::Kind::TEXT) {
      const std::string type = value.kind == PropValue::Kind::LIST ? "list" : value.type_name;
      throw TypeError(pytext::format("the value of the metadata property {} has type {}, but expected one of: bytes, str",
                                     {pytext::repr(key), type}));
    }
    if (onnx::StringStringEntryProto* entry = get_props(props, key)) {
      entry->set_value(value.text);
    } else {
      auto* added = props.Add();
      added->set_key(key);
      added->set_value(value.text);
    }
  }
}

}  // namespace vexo
