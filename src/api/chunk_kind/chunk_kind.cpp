#include <string>
#include <vector>

#include "api/chunk_kind/chunk_kind_check.h"
#include "api/model_net/ir_graph.h"
#include "base/addon_kind/exStripFilter/exStripFilter.h"
#include "common/error.h"
#include "common/log.h"

namespace vexo {

namespace {

// What a streaming operator's module provides to the driver.
struct StreamModule {
  bool (*is_convertable)(IRGraph&, const onnx::NodeProto&);
  std::optional<onnx::NodeProto> (*convert)(IRGraph&, const onnx::NodeProto&);
};

// The streaming modules of "vexo.base.addon_kind.<type>" that exist, by type.
const StreamModule* stream_module(const std::string& type) {
  static const ordered_map<std::string, StreamModule> table = {
      {"exStripFilter", {&addon::is_convertable, &addon::convert}}};
  auto it = table.find(type);
  return it == table.end() ? nullptr : &it->second;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
  return s;
}

}  // namespace

IRGraph& ChunkKindOptimizer::cvt(IRGraph& ir, const std::vector<StreamRequest>& stream_dict) {
  if (stream_dict.empty()) return ir;
  // The requests, in the caller's order, each with whether it is done; the caller's list
  // stays as it is. A done request is marked, not erased: erasing from the ordered map
  // moves every later entry, which over thousands of requests grows with their square.
  struct Pending {
    std::string type;
    bool done = false;
  };
  ordered_map<std::string, Pending> pending;
  ordered_map<std::string, const StreamModule*> func_dict;
  for (const StreamRequest& r : stream_dict) {
    // Still a KeyError, as before; the message names the request and what it should be.
    if (!r.type) throw KeyError("chunk_kind " + r.key + ": " + r.why_no_type);
    if (!r.type_is_text) throw TypeError("chunk_kind " + r.key + ": the type " + *r.type + " is not a text");
    if (!func_dict.count(*r.type)) {
      const StreamModule* mod = stream_module(*r.type);
      if (!mod) throw ModuleNotFoundError("No module named 'vexo.base.addon_kind." + *r.type + "'");
      func_dict[*r.type] = mod;
    }
    pending[r.key] = Pending{*r.type};
  }

  std::vector<std::string> success;
  for (int i = 0; i < ir.node->size(); ++i) {
    const onnx::NodeProto& node = ir.node->Get(i);
    if (node.output_size() == 0) continue;
    const std::string key = node.output(0);
    auto it = pending.find(key);
    if (it == pending.end() || it->second.done) continue;
    const std::string target = it->second.type;
    auto src = cvt_dict().find(node.op_type());
    if (src == cvt_dict().end() || src->second != target) {
      VEXOLog::w("chunk_kind " + key + " type " + target + " not supported");
      continue;
    }
    const StreamModule* mod = func_dict.at(target);
    if (!mod->is_convertable(ir, node)) continue;
    std::optional<onnx::NodeProto> converted = mod->convert(ir, node);
    const std::string op_type = node.op_type();
    *ir.node->Mutable(i) = std::move(*converted);
    success.push_back(key + ": " + op_type + " -> " + target);
    it.value().done = true;
  }
  ir.rebuild();
  if (!success.empty()) VEXOLog::i("chunk_kind convert success: \n" + join_lines(success));
  std::vector<std::string> left;
  for (const auto& [k, v] : pending)
    if (!v.done) left.push_back(k);
  if (!left.empty()) {
    VEXOLog::w("chunk_kind convert failed: \n" + join_lines(left));
  }
  return ir;
}

}  // namespace vexo
