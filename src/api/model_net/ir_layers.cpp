// create_ir_layers: one layer model per node, in node order, so that every producer's layer
// is made (and its outputs known) before any consumer's.
#include "api/model_net/ir_layers.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "api/model_net/graph_norm_util.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"
#include "common/services.h"
#include "common/tensor/tensor_proto.h"

namespace vexo {

namespace {

using onnx::NodeProto;
using onnx::TensorProto;
using onnx::ValueInfoProto;

// Records compare by content, the name first because it is cheap.
template <class M>
bool same_record(const M& a, const M& b) {
  return a.name() == b.name() && a.SerializeAsString() == b.SerializeAsString();
}

template <class M>
bool holds(const std::vector<const M*>& list, const M& rec) {
  return std::any_of(list.begin(), list.end(), [&](const M* m) { return same_record(*m, rec); });
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

template <class T>
const T& at_set(const std::vector<T>& sets, int64_t idx, const std::string& name, const char* what) {
  if (idx < 0 || idx >= static_cast<int64_t>(sets.size()))
    throw IndexError(pytext::format("dynamic_idx {} is out of range for the {} sets of '{}' in {}",
                                    {std::to_string(idx), std::to_string(sets.size()), name, what}));
  return sets[idx];
}

class LayerBuilder {
 public:
  LayerBuilder(IRGraph& ir, bool fuse_op, const FakeConvertProbe& quant_tab, std::optional<int64_t> dynamic_idx)
      : ir_(ir), fuse_op_(fuse_op), quant_tab_(quant_tab), dynamic_idx_(dynamic_idx) {
    const onnx::GraphProto& g = ir_.model.graph();
    for (const auto& o : g.output()) {
      outputs_info_[o.name()] = o;
      graph_outputs_.insert(o.name());
    }
    for (const auto& v : g.value_info()) values_info_[v.name()] = v;
  }

  IRLayers run(bool log) {
    if (dynamic_idx_ && ir_.dynamic_diff && !ir_.dynamic_diff->empty()) {
      // Copied first: set_const may touch the table's tensors.
      const DynamicDiff diff = *ir_.dynamic_diff;
      for (const auto& [name, values] : diff) ir_.set_const(name, at_set(values, *dynamic_idx_, name, "dynamic_diff"));
    }
    const auto& nodes = ir_.model.graph().node();
    std::unique_ptr<ProgressBar> bar;
    if (log) bar = Services::progress_bar(nodes.size(), "I GraphPreparing ", 100);
    for (int i = 0; i < nodes.size(); ++i) {
      const NodeProto& node = nodes.Get(i);
      auto fused = std::find_if(node_fused_.begin(), node_fused_.end(),
                                [&](const NodeProto& n) { return node_equal(n, node); });
      if (fused != node_fused_.end()) {
        node_fused_.erase(fused);
      } else {
        add_layer(i, node);
      }
      if (bar) bar->update();
    }
    return std::move(out_);
  }

 private:
  const std::vector<std::string>& can_free(int64_t pos) const {
    if (pos < 0 || pos >= static_cast<int64_t>(ir_.can_frees.size()))
      throw IndexError(pytext::format("the graph keeps no can-free list for node position {}", {std::to_string(pos)}));
    return ir_.can_frees[pos];
  }

  // The value info a layer input takes, or null for a constant that is no graph input (its
  // initializer alone carries it into the layer, as IR version 4 and later allow).
  const ValueInfoProto* input_info(const std::string& name) const {
    if (auto it = ir_.inputs_with_const.find(name); it != ir_.inputs_with_const.end()) {
      const auto& ins = ir_.model.graph().input();
      if (it->second < 0 || it->second >= ins.size())
        throw IndexError(pytext::format("the model holds no graph input at position {} for '{}'",
                                        {std::to_string(it->second), name}));
      return &ins.Get(static_cast<int>(it->second));
    }
    if (ir_.consts.count(name)) return nullptr;
    if (auto it = outputs_info_.find(name); it != outputs_info_.end()) return &it->second;
    vexoLog::e(pytext::format("Can not find tensor value info for '{}'!", {name}));
  }

  const TensorProto* const_record(const std::string& name) const {
    auto it = ir_.consts.find(name);
    if (it == ir_.consts.end()) return nullptr;
    const auto& inits = ir_.model.graph().initializer();
    if (it->second < 0 || it->second >= inits.size())
      throw IndexError(pytext::format("the model holds no initializer at position {} for '{}'",
                                      {std::to_string(it->second), name}));
    return &inits.Get(static_cast<int>(it->second));
  }

  const ValueInfoProto* output_info(const std::string& name) const {
    if (auto it = outputs_info_.find(name); it != outputs_info_.end()) return &it->second;
    if (auto it = values_info_.find(name); it != values_info_.end()) return &it->second;
    return nullptr;
  }

  // The consumer the compiler merges into `node`, if any. A graph output another node reads
  // is handed out, so it cannot stay inside a merged layer.
  const NodeProto* fused_successor(const NodeProto& node) const {
    for (const std::string& out : node.output())
      if (graph_outputs_.count(out)) return nullptr;
    const std::vector<NodeProto*> next = ir_.next_nodes(node);
    if (next.size() != 1) return nullptr;
    const NodeProto& succ = *next[0];
    int live = 0;
    for (const std::string& in : succ.input()) live += !ir_.consts.count(in);
    if (live != 1) return nullptr;
    if (!can_fuse(ir_, node, succ, true, quant_tab_)) return nullptr;
    return &succ;
  }

  // The node's inputs, then what its nested graphs (Loop and Scan bodies, If branches, at any
  // depth) read from the graph around them: the layer's engine knows no tensor the layer does
  // not carry.
  static std::vector<std::string> layer_reads(const NodeProto& node) {
    std::vector<std::string> reads(node.input().begin(), node.input().end());
    if (node.attribute_size() > 0)
      for (std::string& name : norm::outer_reads(node)) reads.push_back(std::move(name));
    return reads;
  }

  void add_layer(int pos, const NodeProto& node) {
    const int64_t layer_idx = static_cast<int64_t>(out_.ir_can_frees.size());
    const std::vector<std::string>& frees = can_free(pos);

    onnx::GraphProto layer;
    if (!blank(node.name())) {
      layer.set_name(node.name());
    } else {
      if (node.output_size() == 0) throw IndexError("a node without a name or outputs cannot name its layer");
      layer.set_name(node.output(0));
    }
    *layer.add_node() = node;

    std::vector<const ValueInfoProto*> iinfos;
    std::vector<const TensorProto*> ivalues;
    for (const std::string& name : layer_reads(node)) {
      if (name.empty()) continue;
      if (const ValueInfoProto* vi = input_info(name); vi && !holds(iinfos, *vi)) iinfos.push_back(vi);
      if (const TensorProto* t = const_record(name)) {
        if (!holds(ivalues, *t)) ivalues.push_back(t);
      } else {
        std::vector<int64_t>& ids = out_.ir_next_ids[name];
        if (std::find(ids.begin(), ids.end(), layer_idx) == ids.end()) ids.push_back(layer_idx);
      }
    }
    out_.ir_can_frees.push_back(frees);  // a copy: fusing below must not grow the graph's list
    for (const auto* vi : iinfos) *layer.add_input() = *vi;
    for (const auto* t : ivalues) *layer.add_initializer() = *t;

    std::vector<const ValueInfoProto*> oinfos;
    for (const std::string& name : node.output()) {
      // An omitted optional output (the correction pass makes an unread one so) is no
      // layer output: it has no value info to give.
      if (name.empty()) continue;
      const ValueInfoProto* vi = output_info(name);
      if (!vi) vexoLog::e(pytext::format("Should didnot run into this for '{}' ...", {name}));
      oinfos.push_back(vi);
    }

    if (fuse_op_)
      if (const NodeProto* succ = fused_successor(node)) {
        *layer.add_node() = *succ;
        std::vector<const ValueInfoProto*> iinfos2;
        std::vector<const TensorProto*> ivalues2;
        // Every other input of the successor; the tensors the node makes stay inside the layer.
        for (const std::string& name : layer_reads(*succ)) {
          if (name.empty() || std::find(node.output().begin(), node.output().end(), name) != node.output().end())
            continue;
          if (const ValueInfoProto* vi = input_info(name); vi && !holds(iinfos, *vi) && !holds(iinfos2, *vi))
            iinfos2.push_back(vi);
          if (const TensorProto* t = const_record(name); t && !holds(ivalues, *t) && !holds(ivalues2, *t))
            ivalues2.push_back(t);
        }
        for (const auto* vi : iinfos2) *layer.add_input() = *vi;
        for (const auto* t : ivalues2) *layer.add_initializer() = *t;
        oinfos.clear();
        if (succ->output_size())
          if (const ValueInfoProto* vi = output_info(succ->output(0))) oinfos.push_back(vi);
        const std::vector<std::string>& more = can_free(ir_.index(*succ));
        std::vector<std::string>& mine = out_.ir_can_frees.back();
        mine.insert(mine.end(), more.begin(), more.end());
        node_fused_.push_back(*succ);
      }
    for (const auto* vi : oinfos) *layer.add_output() = *vi;

    if (dynamic_idx_) set_dynamic(layer);

    onnx::ModelProto model = ir_.make_model(std::move(layer), ir_.opset);
    for (const auto& o : model.graph().output()) outputs_info_[o.name()] = o;
    out_.ir_layers.push_back(std::move(model));
  }

  // The chosen shape set's shapes on the layer's inputs and outputs, and its Reshape targets.
  void set_dynamic(onnx::GraphProto& layer) {
    const int64_t k = *dynamic_idx_;
    auto reshape_vi = [&](ValueInfoProto& vi) {
      if (!ir_.dynamic_shapes) return;
      auto it = ir_.dynamic_shapes->find(vi.name());
      if (it == ir_.dynamic_shapes->end()) return;
      const Shape& shape = at_set(it->second, k, vi.name(), "dynamic_shapes");
      if (shape != inf_shape(vi)) inf_shape_set(vi, int_shape(shape, vi.name()));
    };
    for (auto& vi : *layer.mutable_input()) reshape_vi(vi);
    for (auto& vi : *layer.mutable_output()) reshape_vi(vi);

    if (ir_.dynamic_diff && !ir_.dynamic_diff->empty()) return;
    for (const NodeProto& n : layer.node()) {
      if (n.op_type() != "Reshape" || n.input_size() < 2 || n.output_size() < 1) continue;
      if (!ir_.dynamic_shapes) throw KeyError(n.output(0));
      auto it = ir_.dynamic_shapes->find(n.output(0));
      if (it == ir_.dynamic_shapes->end()) throw KeyError(n.output(0));
      const IntShape shape = int_shape(at_set(it->second, k, n.output(0), "dynamic_shapes"), n.output(0));
      const Tensor arr(IntShape{static_cast<int64_t>(shape.size())}, shape);
      for (auto& t : *layer.mutable_initializer()) {
        if (t.name() != n.input(1)) continue;
        // A shape of another rank does not fit the record: the layer's copy takes it whole.
        if (!ir_.set_array(t, arr)) t = tensor_to_proto(arr, t.name(), false);
      }
    }
  }

  IRGraph& ir_;
  const bool fuse_op_;
  const FakeConvertProbe& quant_tab_;
  const std::optional<int64_t> dynamic_idx_;
  std::unordered_map<std::string, ValueInfoProto> outputs_info_;
  std::unordered_map<std::string, ValueInfoProto> values_info_;
  std::unordered_set<std::string> graph_outputs_;
  std::vector<NodeProto> node_fused_;
  IRLayers out_;
};

}  // namespace

IRLayers create_ir_layers(IRGraph& ir, bool fuse_op, const FakeConvertProbe& quant_tab, bool log,
                          std::optional<int64_t> dynamic_idx) {
  return LayerBuilder(ir, fuse_op, quant_tab, dynamic_idx).run(log);
}

}  // namespace vexo
