// Stand-alone ONNX models cut from a graph: runs of nodes by weight bytes, and one node.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "api/node_kit/model_meta.h"
#include "common/error.h"
#include "common/pytext.h"
#include "common/services.h"
#include "common/tensor/tensor_proto.h"

namespace vexo {

namespace {

constexpr int64_t block_size = 50LL * 1024 * 1024;

void set_model_header(onnx::ModelProto& model) {
  model.set_ir_version(8);
  model.set_producer_name("qz");
  auto* opset = model.add_opset_import();
  opset->set_domain("");
  opset->set_version(12);
}

int64_t weight_bytes(const IRGraph& ir, const std::string& name) {
  int64_t count = 1;
  for (int64_t d : ir.get_ishape(name).value_or(IntShape{})) count *= d;
  std::optional<DType> dtype = ir.get_dtype(name);
  return count * static_cast<int64_t>(dtype ? dtype_size(*dtype) : 0);
}

onnx::ValueInfoProto value_info(const std::string& name, const Tensor& example) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(static_cast<int>(example.dtype()));
  auto* shape = tt->mutable_shape();
  for (int64_t d : example.shape()) shape->add_dim()->set_dim_value(d);
  return vi;
}

// The outer names the graphs nested in `node` read (branches, loop and scan bodies, at any
// depth), among `outer`: a part that holds the node needs them as it needs its inputs.
void nested_reads(const onnx::NodeProto& node, const std::unordered_set<std::string>& outer,
                  std::vector<std::string>& out) {
  auto each = [&](const onnx::GraphProto& g) {
    for (const auto& n : g.node()) {
      for (const auto& name : n.input())
        if (outer.count(name) && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
      nested_reads(n, outer, out);
    }
    for (const auto& o : g.output())
      if (outer.count(o.name()) && std::find(out.begin(), out.end(), o.name()) == out.end()) out.push_back(o.name());
  };
  for (const auto& a : node.attribute()) {
    if (a.has_g()) each(a.g());
    for (const auto& sub : a.graphs()) each(sub);
  }
}

}  // namespace

std::vector<onnx::ModelProto> spilt_ir(IRGraph& ir) {
  // The parts take the graph's own shapes and constants, set 0's: parts of a graph of several
  // shape sets would serve that set alone.
  if (ir.n_dynamic > 1)
    throw Error(pytext::format("spilt_ir cuts a graph for one input shape, but this one holds {} shape sets",
                               {std::to_string(ir.n_dynamic)}));
  using Part = std::vector<const onnx::NodeProto*>;
  std::vector<Part> sub_nodes;
  Part cur;
  int64_t cur_size = 0;
  // A set: a part of many small constants asks it once per input.
  std::unordered_set<std::string> cur_consts;
  for (const auto& node : *ir.node) {
    cur.push_back(&node);
    for (const auto& name : node.input()) {
      if (!ir.consts.count(name) || !cur_consts.insert(name).second) continue;
      cur_size += weight_bytes(ir, name);
    }
    if (cur_size > block_size) {
      sub_nodes.push_back(std::move(cur));
      cur.clear();
      cur_size = 0;
      cur_consts.clear();
    }
  }
  if (!cur.empty()) sub_nodes.push_back(std::move(cur));
  if (sub_nodes.size() <= 1) return {};

  // Classes: C constant, I taken from outside the part, O produced and exported, F internal.
  // An output of the whole model stays an output of the part that produces it, even when a
  // later node of that part reads it too: otherwise no part would hand it out.
  std::unordered_set<std::string> model_outputs;
  for (const auto& vi : ir.graph->output()) model_outputs.insert(vi.name());
  std::unordered_set<std::string> main_names;
  for (const auto& vi : ir.graph->input()) main_names.insert(vi.name());
  for (const auto& t : ir.graph->initializer()) main_names.insert(t.name());
  for (const auto& node : *ir.node) main_names.insert(node.output().begin(), node.output().end());
  std::vector<ordered_map<std::string, char>> sub_opers;
  for (const Part& part : sub_nodes) {
    ordered_map<std::string, char> cls;
    for (const onnx::NodeProto* node : part) {
      std::vector<std::string> reads(node->input().begin(), node->input().end());
      nested_reads(*node, main_names, reads);
      for (const auto& name : reads) {
        if (name.empty()) continue;  // an omitted optional input is no tensor
        if (ir.consts.count(name)) {
          cls[name] = 'C';
          continue;
        }
        auto it = cls.find(name);
        if (it == cls.end())
          cls[name] = 'I';
        else if (it->second == 'O' && !model_outputs.count(name))
          cls[name] = 'F';
      }
      for (const auto& name : node->output())
        if (!name.empty() && !cls.count(name)) cls[name] = 'O';  // an omitted optional output is no tensor
    }
    for (const auto& [name, c] : cls) {
      if (c != 'I') continue;
      for (auto& earlier : sub_opers)
        if (auto it = earlier.find(name); it != earlier.end() && it->second == 'F') earlier[name] = 'O';
    }
    sub_opers.push_back(std::move(cls));
  }

  std::unordered_map<std::string, const onnx::ValueInfoProto*> infs;
  for (const auto& vi : ir.graph->input()) infs[vi.name()] = &vi;
  for (const auto& vi : ir.graph->value_info()) infs[vi.name()] = &vi;
  for (const auto& vi : ir.graph->output()) infs[vi.name()] = &vi;
  auto inf = [&](const std::string& name) -> const onnx::ValueInfoProto& {
    auto it = infs.find(name);
    if (it == infs.end()) throw KeyError(pytext::repr(name));
    return *it->second;
  };

  std::vector<onnx::ModelProto> models;
  for (size_t i = 0; i < sub_nodes.size(); ++i) {
    onnx::ModelProto model;
    model.set_ir_version(8);
    model.set_producer_name("qz");
    // The parts hold the source's nodes, whose forms its own opsets fix.
    *model.mutable_opset_import() = ir.model.opset_import();
    onnx::GraphProto* g = model.mutable_graph();
    g->set_name(ir.graph->name() + "_" + std::to_string(i));
    for (const onnx::NodeProto* node : sub_nodes[i]) *g->add_node() = *node;
    for (const auto& [name, c] : sub_opers[i]) {
      if (c == 'I') *g->add_input() = inf(name);
      else if (c == 'O') *g->add_output() = inf(name);
      else if (c == 'F') *g->add_value_info() = inf(name);
    }
    for (const auto& [name, c] : sub_opers[i]) {
      if (c != 'C') continue;
      *g->add_input() = inf(name);
      const onnx::TensorProto* record = ir.get_const_proto(name);
      if (!record) continue;
      // A record whose data the graph holds beside its model carries type and dims only: the
      // part is a stand-alone model, so it gets the held array.
      if (ir.initializer_dat)
        if (auto it = ir.initializer_dat->find(name); it != ir.initializer_dat->end()) {
          *g->add_initializer() = tensor_to_proto(it->second, name, true);
          continue;
        }
      *g->add_initializer() = *record;
    }
    models.push_back(std::move(model));
  }
  return models;
}

onnx::ModelProto gen_onnx(const onnx::NodeProto& node, const std::vector<std::optional<Tensor>>& inputs,
                          const std::vector<bool>& inputs_is_const, const std::vector<std::optional<Tensor>>& outputs,
                          const std::string& name) {
  onnx::ModelProto model;
  onnx::GraphProto* g = model.mutable_graph();
  g->set_name(name);
  *g->add_node() = node;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i]) continue;
    if (static_cast<int>(i) >= node.input_size()) throw IndexError("list index out of range");
    const std::string& in = node.input(static_cast<int>(i));
    if (in.empty()) continue;
    bool repeated = false;
    for (size_t j = 0; j < i && !repeated; ++j) repeated = node.input(static_cast<int>(j)) == in;
    if (repeated) continue;
    *g->add_input() = value_info(in, *inputs[i]);
    if (i >= inputs_is_const.size()) throw IndexError("list index out of range");
    if (inputs_is_const[i]) *g->add_initializer() = tensor_to_proto(*inputs[i], in, false);
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (static_cast<int>(i) >= node.output_size()) throw IndexError("list index out of range");
    const std::string& out = node.output(static_cast<int>(i));
    if (out.empty()) continue;
    if (!outputs[i]) throw TypeError(pytext::format("the output example {} of '{}' is None", {std::to_string(i), out}));
    *g->add_output() = value_info(out, *outputs[i]);
  }
  set_model_header(model);
  model = Services::shape_inference().infer_shapes(model);
  Services::model_checker().check_model(model);
  return model;
}

}  // namespace vexo
