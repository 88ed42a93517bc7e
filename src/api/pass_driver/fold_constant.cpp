// Constant folding: the model is executed once, node by node in graph order, once per
// dynamic shape set; nodes whose outputs do not depend on the data fed to the model are
// marked, the folded values that remaining nodes read become constants, the marked nodes
// leave the graph. The node loop lives here; the evaluation of a node (alone, or with the
// run of standard nodes it starts) is in fold_eval.cpp, the clean-up in fold_finish.cpp.
#include "api/pass_driver/fold_state.h"

#include <algorithm>

#include "api/calib_kit/calib_kit.h"
#include "api/ground_kit/ground_kit.h"
#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/graph_names.h"
#include "api/model_net/graph_norm_util.h"
#include "api/node_kit/node_kit.h"
#include "api/node_kit/weight_axes.h"
#include "api/pass_driver/fold_values.h"
#include "api/pass_driver/graph_optimizer.h"
#include "api/pass_driver/pass_helpers.h"
#include "api/range_align/range_align_lists.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"
#include "common/services.h"
#include "common/tensor/tensor_proto.h"

namespace vexo {

using onnx::GraphProto;
using onnx::NodeProto;
using onnx::TensorProto;
using onnx::ValueInfoProto;

namespace fold {

bool has_name(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

ValueInfoProto make_info(const std::string& name, int32_t elem_type, const std::vector<int64_t>* dims) {
  ValueInfoProto vi;
  vi.set_name(name);
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(elem_type);
  if (dims) {
    auto* shape = tt->mutable_shape();
    for (int64_t d : *dims) shape->add_dim()->set_dim_value(d);
  }
  return vi;
}

Folder::Folder(GraphOptimizer& opt, QatInf* qat, bool check_disable, bool dynamic_enable)
    : opt_(opt),
      ir_(*opt.ir),
      host_(opt.fold_host()),
      qat_(qat),
      check_disable_(check_disable),
      dynamic_enable_(dynamic_enable),
      pre_(check_disable ? "    " : "") {}

void Folder::setup() {
  VEXOLog::d(pre_ + "fold_constant ...");
  if (host_) host_->load();
  if (dynamic_enable_) {
    if (!ir_.dynamic_shapes || ir_.dynamic_shapes->empty()) {
      dynamic_enable_ = false;
    } else {
      bool origin_dynamic = false;
      if (host_)
        for (const FoldAttr& a : host_->attrs())
          if (!a.is_output && a.origin_dynamic) origin_dynamic = true;
      if (origin_dynamic) {
        if (!keep_diff_ || !ir_.dynamic_diff) ir_.dynamic_diff = DynamicDiff();
      }
      else dynamic_enable_ = false;
    }
  }
  // Each set gives every model input a shape: one without is named before anything changes.
  if (dynamic_enable_)
    for (const std::string& name : ir_.inputs)
      if (!ir_.dynamic_shapes->count(name))
        throw KeyError("The input shape sets give the model input " + pytext::repr(name) + " no shape");
  ir_.constant_to_initializer();
  if (dynamic_enable_ && ir_.n_dynamic > 1) own_reshape_shapes();
  input_names_ = {ir_.inputs.begin(), ir_.inputs.end()};
  output_names_ = {ir_.outputs.begin(), ir_.outputs.end()};
  if (host_)
    for (FoldAttr& a : host_->attrs()) attrs_.insert({a.name, std::move(a)});
  auto* g = ir_.model.mutable_graph();
  for (auto& vi : *g->mutable_value_info()) values_info_[vi.name()] = &vi;
  for (auto& vi : *g->mutable_output()) values_info_[vi.name()] = &vi;
  removes_.assign(static_cast<size_t>(ir_.node->size()), false);
  // Every node output gets a value and a runtime shape: the tables grow once.
  size_t n_outputs = 0;
  for (const auto& n : *ir_.node) n_outputs += static_cast<size_t>(n.output_size());
  opt_.shapes_rt.reserve(opt_.shapes_rt.size() + n_outputs);
  inputs_data_.reserve(n_outputs);
  n_sets_ = ir_.n_dynamic > 1 ? ir_.n_dynamic : 1;
  // The graph inputs fed at run time are the model's interface: the last of a fed input's
  // readers stays where the others fold (keeps_input).
  std::unordered_set<std::string> fed;
  for (const auto& name : ir_.inputs) {
    auto a = attrs_.find(name);
    const bool has_values = a != attrs_.end() && a->second.has_values;
    any_fed_input_ = any_fed_input_ || !has_values;
    if (!has_values && !is_output(name)) fed.insert(name);
  }
  for (int k = 0; k < ir_.node->size(); ++k) {
    const NodeProto& n = ir_.node->Get(k);
    std::vector<std::string> reads(n.input().begin(), n.input().end());
    for (auto& r : norm::outer_reads(n)) reads.push_back(std::move(r));
    for (const auto& r : reads) {
      if (!fed.count(r)) continue;
      std::vector<size_t>& at = fed_readers_[r];
      if (at.empty() || at.back() != static_cast<size_t>(k)) at.push_back(static_cast<size_t>(k));
    }
  }
  for (const auto& [name, at] : fed_readers_) last_read_of_[at.back()].push_back(name);
  // Evaluating a run of nodes as one model feeds the later nodes the values computed for
  // every shape set; the single-node evaluation feeds the first set's value to a node that
  // stays unless dynamic_diff records the others. Without that map the two could differ.
  runs_ok_ = opt_.fold_eval == FoldEval::runs && (n_sets_ == 1 || ir_.dynamic_diff.has_value());
}

// A Reshape's shape constant takes the sizes the node gives in each shape set (a 0 copies the
// set's size): a constant other nodes also read would hand them one Reshape's sizes, so each
// such Reshape first gets a copy of its own.
void Folder::own_reshape_shapes() {
  // The reads of each constant, counted once: a target read once is the Reshape's own, and
  // the search for other readers is made only for the shared ones.
  std::unordered_map<std::string, int64_t> reads;
  for (const NodeProto& node : *ir_.node) {
    for (const std::string& in : node.input())
      if (ir_.consts.count(in)) ++reads[in];
    for (const std::string& in : norm::outer_reads(node))
      if (ir_.consts.count(in)) ++reads[in];
  }
  bool changed = false;
  {
    // The search for other readers asks the reader index, and that for a free name the index
    // of the model's lists, not a scan per Reshape (quadratic in the Reshapes of one shape).
    // No node moves; only the Reshape at hand is rewired, and it is indexed again after.
    LoosePositions loose(ir_);
    ReaderScope readers(ir_);
    for (NodeProto& node : *ir_.node) {
      if (node.op_type() != "Reshape" || node.input_size() < 2 || !ir_.consts.count(node.input(1))) continue;
      const std::string shape_name = node.input(1);
      if (reads[shape_name] < 2) continue;
      std::optional<Tensor> shape = ir_.get_const(shape_name);
      if (!shape) continue;
      const std::vector<int64_t> dims = to_ints(*shape);
      if (std::find(dims.begin(), dims.end(), -1) != dims.end()) continue;  // fits every set as it is
      const std::string own = own_const_input(ir_, node, 1, "_shape");
      if (own == shape_name) continue;
      readers_rewired(ir_, node);
      --reads[shape_name];
      ir_.set_const(own, shape->clone(), false);
      changed = true;
    }
  }
  if (changed) ir_.rebuild();
}

bool Folder::marked(const NodeProto* n) const {
  if (!n) return false;
  int64_t k = ir_.index(*n);
  // An If that gives way to its branch is marked for removal, but what it produced is
  // computed by the branch's nodes: it counts as a node that stays.
  return k >= 0 && removes_[static_cast<size_t>(k)] && !extract_graphs_.count(static_cast<size_t>(k));
}

// Whether node i is the last reader of a graph input fed at run time whose other readers all
// fold: folding it too would leave the input unread, and the graph would drop it.
bool Folder::keeps_input(size_t i) const {
  auto it = last_read_of_.find(i);
  if (it == last_read_of_.end()) return false;
  for (const auto& name : it->second) {
    const std::vector<size_t>& at = fed_readers_.at(name);
    if (std::all_of(at.begin(), at.end() - 1,
                    [&](size_t k) { return removes_[k] && !extract_graphs_.count(k); }))
      return true;
  }
  return false;
}

void Folder::set_mark(const NodeProto* n, bool value) {
  // A node inside a branch is no position of the node list: it has no mark.
  int64_t k = ir_.index(*n);
  if (k >= 0 && k < static_cast<int64_t>(removes_.size()) && &ir_.node->Get(static_cast<int>(k)) == n)
    removes_[static_cast<size_t>(k)] = value;
}

// ---------------------------------------------------------------------------------------
// Marking

void Folder::mark(size_t i, const NodeProto& node, std::vector<std::string>& need_add_const) {
  bool can_remove = true;
  if (node.op_type() != "Shape") {
    // Whether an input other than the data (slot 0) is open: a zero weight folds the data
    // away, never a bias computed at run time.
    bool open_past_data = false;
    for (int k = 0; k < node.input_size(); ++k) {
      const std::string& inp = node.input(k);
      if (inp.empty() || ir_.consts.count(inp)) continue;
      if (is_input(inp)) {
        auto a = attrs_.find(inp);
        if (a != attrs_.end() && a->second.has_values) continue;
      }
      std::vector<NodeProto*> p_nods = ir_.pre_nodes(inp);
      if (!p_nods.empty() && marked(p_nods[0])) {
        if (!has_name(need_add_const, inp)) need_add_const.push_back(inp);
        continue;
      }
      can_remove = false;
      if (k > 0) open_past_data = true;
    }
    const std::string& op = node.op_type();
    if (!can_remove && !open_past_data && (op == "Conv" || op == "ConvTranspose") && node.input_size() > 1) {
      std::optional<Shape> w_shape = ir_.get_shape(node.input(1));
      if (w_shape && !w_shape->empty() && is_int_shape(*w_shape)) {
        // A declared size may be near 2^63: a product past int64 counts as past the bound.
        const IntShape dims = int_shape(*w_shape);
        int64_t count = 1;
        bool over = false;
        for (int64_t d : dims) over = over || __builtin_mul_overflow(count, d, &count);
        if (std::find(dims.begin(), dims.end(), 0) != dims.end()) count = 0, over = false;
        if (!over && count < 10485760)
          if (std::optional<Tensor> w = ir_.get_const(node.input(1)); w && all_close_zero(*w))
            can_remove = !keeps_input(i);
      }
    }
    if (!can_remove && op == "Mul") {
      std::optional<Tensor> w = ir_.get_const(node.input(0));
      if (!w && node.input_size() > 1) w = ir_.get_const(node.input(1));
      // Zero weights fold the data away, unless the product is a fed input's last reader.
      // Only exact zeros: a small factor (x * 1e-9, nanoseconds to seconds) is a scale, and
      // the folded product of made-up data would drop x from the result.
      if (w) can_remove = all_zero(*w) && !keeps_input(i);
    }
    if (removes_[i]) {
      if (can_remove) need_add_const.clear();
      else removes_[i] = false;
    } else {
      need_add_const.clear();
    }
    if (!can_remove) return;
  }
  removes_[i] = true;
  for (NodeProto* nod : ir_.next_nodes(node)) set_mark(nod, true);
  if (qat_) qat_record(node);
}

void Folder::qat_record(const NodeProto& node) {
  if (node.output_size() == 0) return;
  const std::string& o_name = node.output(0);
  if (node.op_type() == "DequantizeLinear") {
    if (qat_->has(o_name)) return;
    auto input_at = [&](int k) { return k < node.input_size() ? node.input(k) : std::string(); };
    const std::string s_name = input_at(1), z_name = input_at(2);
    std::optional<Tensor> scale = s_name.empty() ? std::nullopt : ir_.get_const(s_name);
    std::optional<Tensor> zp = z_name.empty() ? std::nullopt : ir_.get_const(z_name);
    auto recorded = [&](const std::string& name) -> std::optional<Tensor> {
      auto it = inputs_data_.find(name);
      if (name.empty() || it == inputs_data_.end() || it->second.empty()) return std::nullopt;
      return it->second[0];
    };
    if (!scale) {
      scale = recorded(s_name);
      if (!scale) VEXOLog::e(pytext::format("The 'scale' is smissing in DeQuantize '{}'!", {node.name()}));
    }
    if (scale->ndim() == 0) scale = scale->reshape({1});
    if (!zp) zp = recorded(z_name);
    if (!zp && z_name.empty()) {
      // Left out, the zero point is ONNX's default: 0 in the quantised data's type.
      std::optional<Tensor> x = ir_.get_const(input_at(0));
      if (!x) x = recorded(input_at(0));
      const std::optional<DType> xt = x ? std::optional<DType>(x->dtype()) : ir_.get_dtype(input_at(0));
      if (xt) zp = Tensor(*xt, scale->ndim() == 1 ? scale->shape() : Tensor::Shape{1});
    }
    if (!zp) VEXOLog::e(pytext::format("The 'zp' is smissing in DeQuantize '{}'!", {node.name()}));
    if (zp->ndim() == 0) zp = zp->reshape({1});
    if (scale->ndim() != 1 || zp->ndim() != 1)
      VEXOLog::e(pytext::format("Current not support DeQuantize scale shape {} or zp shape {}!",
                                {tuple_text(scale->shape()), tuple_text(zp->shape())}));
    DType zt = zp->dtype();
    if (zt != DType::INT8 && zt != DType::UINT8 && zt != DType::INT32)
      VEXOLog::e(pytext::format("Current not support DeQuantize dtype {}!", {dtype_name(zt)}));
    std::vector<double> s = to_doubles(*scale);
    std::vector<int64_t> z = to_ints(*zp);
    // A negative scale as it comes gave the weight a reversed range, which the table replaced
    // by a default one; mirrored, it stands for the same values.
    mirror_negative_scales(s, z, dtype_name(zt));
    qat_->set_dequant(o_name, dtype_name(zt), s, z);
    return;
  }
  // A reducing ScatterND sums or multiplies its updates into the data: the data's scale no
  // longer holds its values.
  if (has_name(no_change_node(), node.op_type()) && node.input_size() > 0 &&
      (node.op_type() != "ScatterND" || keeps_range(node))) {
    const std::string& i_name = node.input(0);
    if (qat_->has(i_name) && !qat_->has(o_name)) qat_->move(i_name, o_name);
  }
}

// ---------------------------------------------------------------------------------------
// Evaluation graph and If/Loop sub-graphs

namespace {

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// The names that the graphs nested in `nod` read from outside themselves, appended to `out`
// in the order first read (each once).
void nested_reads(const NodeProto& nod, std::vector<std::string>& out) {
  for (const auto& a : nod.attribute()) {
    std::vector<const GraphProto*> graphs;
    if (a.type() == onnx::AttributeProto::GRAPH && a.has_g()) graphs.push_back(&a.g());
    if (a.type() == onnx::AttributeProto::GRAPHS)
      for (const auto& g : a.graphs()) graphs.push_back(&g);
    for (const GraphProto* g : graphs) {
      std::unordered_set<std::string> local;
      for (const auto& t : g->initializer()) local.insert(t.name());
      for (const auto& in : g->input()) local.insert(in.name());
      for (const auto& n : g->node())
        for (const auto& o : n.output()) local.insert(o);
      for (const auto& n : g->node()) {
        std::vector<std::string> reads(n.input().begin(), n.input().end());
        nested_reads(n, reads);
        for (const auto& r : reads)
          if (!r.empty() && !local.count(r) && !has_name(out, r)) out.push_back(r);
      }
    }
  }
}

// The axes of an Unsqueeze or a Squeeze fed at run time: the folding's made-up data would
// choose the shapes it records (or the node would not run at all). The node is refused as a
// shape operand of the other operators is.
void fed_axes_check(const IRGraph& ir, const NodeProto& node) {
  const std::string& op = node.op_type();
  if ((op != "Unsqueeze" && op != "Squeeze") || node.input_size() < 2) return;
  const std::string& axes = node.input(1);
  if (axes.empty() || ir.consts.contains(axes)) return;
  VEXOLog::e(pytext::format(
      "The input 1 of {}('{}') need to be constant! It will cause the graph to be a dynamic graph!\n"
      "                  Remove {}('{}') manually and try again!",
      {op, node.name(), op, node.name()}));
}

}  // namespace

// The bodies of another node holding graphs (a Scan) read outer tensors that its copy in
// the evaluation graph would not see: each goes into the copy's bodies as a constant of its
// value. The node is folded away only where every one of them is a constant itself; where it
// stays, what it reads of folded nodes, in its bodies or as its inputs, becomes a constant.
void Folder::inline_outer_reads(size_t i, const NodeProto& node, NodeProto& copy,
                                std::vector<std::string>& need_add_const) {
  std::vector<std::string> outer;
  nested_reads(node, outer);
  if (outer.empty()) return;
  auto folded_maker = [&](const std::string& name) {
    const std::vector<NodeProto*> makers = ir_.pre_nodes(name);
    return !ir_.consts.count(name) && !makers.empty() && marked(makers[0]);
  };
  for (const std::string& name : outer) {
    if (is_input(name) && !inputs_data_.count(name))
      for (int64_t set = 0; set < n_sets_; ++set) feed_value(name, set);
    std::optional<Tensor> value;
    if (auto it = inputs_data_.find(name); it != inputs_data_.end() && !it->second.empty()) value = it->second[0];
    else if (ir_.consts.count(name)) value = ir_.get_const(name);
    if (value) {
      const TensorProto t = tensor_to_proto(*value, name, false);
      for (auto& attr : *copy.mutable_attribute()) {
        if (attr.type() == onnx::AttributeProto::GRAPH && attr.has_g()) *attr.mutable_g()->add_initializer() = t;
        if (attr.type() == onnx::AttributeProto::GRAPHS)
          for (auto& g : *attr.mutable_graphs()) *g.add_initializer() = t;
        if (attr.type() == onnx::AttributeProto::GRAPH || attr.type() == onnx::AttributeProto::GRAPHS)
          embedded_.emplace_back(attr.name(), name);
      }
    }
    auto a = attrs_.find(name);
    const bool fed = is_input(name) && !(a != attrs_.end() && a->second.has_values);
    if (!value || fed || (!ir_.consts.count(name) && !folded_maker(name))) removes_[i] = false;
  }
  if (removes_[i]) return;
  for (const std::string& name : outer) {
    if (!folded_maker(name)) continue;
    auto v = values_info_.find(name);
    if (recipes_.count(name)) keep_producers(name);
    else if (v != values_info_.end() && inputs_data_.count(name)) make_const(name, *v->second, inputs_data_.at(name));
  }
  for (const auto& inp : node.input())
    if (!inp.empty() && folded_maker(inp) && !has_name(need_add_const, inp)) need_add_const.push_back(inp);
}

void Folder::build_graph(size_t i, const NodeProto& node, GraphProto& graph, std::vector<std::string>& need_add_const,
                         bool& use_out_opers) {
  embedded_.clear();
  graph.set_name(blank(node.name()) && node.output_size() ? node.output(0) : node.name());
  NodeProto& copy = *graph.add_node();
  copy = node;
  const std::string& op = node.op_type();
  if (op != "If" && op != "Loop") {
    inline_outer_reads(i, node, copy, need_add_const);
    return;
  }
  std::string b_name = "body";
  if (op == "If") {
    const std::string cond = node.input_size() ? node.input(0) : std::string();
    // A condition that is a model input (fixed by the configuration, say) has its data made
    // here when no node read it before.
    if (is_input(cond) && !inputs_data_.count(cond))
      for (int64_t set = 0; set < n_sets_; ++set) feed_value(cond, set);
    std::optional<Tensor> value;
    if (auto it = inputs_data_.find(cond); it != inputs_data_.end() && !it->second.empty()) value = it->second[0];
    else if (ir_.consts.count(cond)) value = ir_.get_const(cond);  // a condition fixed in the model
    if (!value) throw KeyError(pytext::repr(cond));
    const std::vector<double> flag = to_doubles(*value);
    if (flag.empty())
      VEXOLog::e(pytext::format("The condition '{}' of If('{}') has no element!", {cond, node.name()}));
    b_name = flag[0] != 0 ? "then_branch" : "else_branch";
    // The If gives way to one branch for every shape set: a condition that the sets answer
    // apart (one computed from the input's shape) leaves no branch that serves them all.
    if (auto it = inputs_data_.find(cond); it != inputs_data_.end())
      for (size_t set = 1; set < it->second.size() && set < static_cast<size_t>(n_sets_); ++set) {
        if (!it->second[set]) continue;
        const std::vector<double> other = to_doubles(*it->second[set]);
        if (!other.empty() && (other[0] != 0) != (flag[0] != 0))
          VEXOLog::e(pytext::format(
              "The If('{}') takes its {} for dynamic_input[0] and its {} for dynamic_input[{}]: its condition "
              "'{}' follows the input shapes, so one model cannot serve these sets. Build the sets apart.",
              {node.name(), b_name, flag[0] != 0 ? "else_branch" : "then_branch", std::to_string(set), cond}));
      }
  }
  use_out_opers = false;
  // The outer tensors each sub-graph reads, and those of the branch that takes the If's place.
  std::vector<std::string> read_outside, read_by_branch;
  for (auto& attr : *copy.mutable_attribute()) {
    if (attr.type() != onnx::AttributeProto::GRAPH || !attr.has_g()) continue;
    GraphProto& sub = *attr.mutable_g();
    std::vector<std::string> consts, consts_append;
    for (const auto& t : sub.initializer()) consts.push_back(t.name());
    // What the sub-graph defines itself; a graph nested in it reads the rest from outside.
    std::unordered_set<std::string> defined;
    for (const auto& in : sub.input()) defined.insert(in.name());
    for (const auto& n : sub.node())
      for (const auto& o : n.output()) defined.insert(o);
    const int n_sub = sub.node_size();
    for (int k = 0; k < n_sub; ++k) {
      const NodeProto& nod = sub.node(k);
      std::vector<std::string> reads(nod.input().begin(), nod.input().end());
      std::vector<std::string> nested;
      nested_reads(nod, nested);
      for (const auto& r : nested)
        if (!defined.count(r)) reads.push_back(r);
      for (const auto& inp : reads) {
        // A body's formal input or a tensor the sub-graph makes is its own, whatever outer
        // tensor bears the name: embedding that value would override it (or declare it twice).
        if (inp.empty() || has_name(consts, inp) || defined.count(inp)) continue;
        std::optional<Tensor> arr;
        // A model input the branch reads is made here if no node read it before.
        if (is_input(inp) && !inputs_data_.count(inp))
          for (int64_t it = 0; it < n_sets_; ++it) feed_value(inp, it);
        if (auto it = inputs_data_.find(inp); it != inputs_data_.end() && !it->second.empty()) arr = it->second[0];
        else if (ir_.consts.count(inp)) arr = ir_.get_const(inp);
        if (!arr) continue;
        *sub.add_initializer() = tensor_to_proto(*arr, inp, false);
        *sub.add_input() = make_info(inp, static_cast<int32_t>(arr->dtype()), &arr->shape());
        consts.push_back(inp);
        consts_append.push_back(inp);
        embedded_.emplace_back(attr.name(), inp);
      }
    }
    read_outside.insert(read_outside.end(), consts_append.begin(), consts_append.end());
    if (attr.name() != b_name) {
      if (!consts_append.empty()) use_out_opers = true;
      continue;
    }
    if (!removes_[i] || consts_append.empty()) continue;
    for (const auto& name : consts_append) {
      std::vector<NodeProto*> p_nods = ir_.pre_nodes(name);
      // The data fed to the model is no constant either (unless the configuration fixes it).
      auto a = attrs_.find(name);
      const bool fed = is_input(name) && !(a != attrs_.end() && a->second.has_values);
      if (fed || (!p_nods.empty() && !marked(p_nods[0]))) {
        removes_[i] = false;
        break;
      }
    }
    if (removes_[i]) continue;
    if (op == "If") {
      extract_graphs_[i] = extract_branch(node, sub, consts, consts_append);
      read_by_branch = consts_append;
      removes_[i] = true;
    }
    for (NodeProto* nod : ir_.next_nodes(node)) set_mark(nod, false);
    need_add_const.push_back(node.input_size() ? node.input(0) : std::string());
  }
  // A node that stays, or the branch in its place, still reads what it read of folded nodes,
  // whose outputs go with them: those become constants, as a staying node's inputs do.
  const bool extracted = extract_graphs_.count(i) > 0;
  if (removes_[i] && !extracted) return;
  for (const std::string& name : extracted ? read_by_branch : read_outside) {
    if (ir_.consts.count(name)) continue;
    const std::vector<NodeProto*> makers = ir_.pre_nodes(name);
    if (makers.empty() || !marked(makers[0])) continue;
    if (recipes_.count(name)) {
      keep_producers(name);
      continue;
    }
    auto v = values_info_.find(name);
    const Values& values = inputs_data_.at(name);
    if (v != values_info_.end())
      make_const(name, *v->second, values);
    else if (!values.empty() && values[0])
      make_const(name, make_info(name, static_cast<int32_t>(values[0]->dtype()), &values[0]->shape()), values);
    else
      make_const(name, ValueInfoProto(), values);  // no value: make_const names the tensor
  }
}

// The branch in the place of the If node. Every output of the If gets a producer: a branch
// output made by a branch node is renamed to the If's output (in its readers too), and one
// the branch passes through (an initializer, a declared input, an outer tensor) gets an
// Identity node.
Branch Folder::extract_branch(const NodeProto& node, const GraphProto& sub, const std::vector<std::string>& consts,
                              const std::vector<std::string>& consts_append) {
  Branch b;
  b.nodes.assign(sub.node().begin(), sub.node().end());
  std::unordered_map<std::string, std::string> renamed;
  const int n_out = std::min(node.output_size(), sub.output_size());
  for (int k = 0; k < n_out; ++k) {
    const std::string& inner = sub.output(k).name();
    const std::string& target = node.output(k);
    if (target.empty()) continue;
    bool produced = false;
    for (const auto& n : b.nodes)
      for (const auto& o : n.output())
        if (o == inner) produced = true;
    if (auto r = renamed.find(inner); r != renamed.end()) {
      NodeProto id;
      id.set_op_type("Identity");
      id.set_name(node_name_join(ir_, target, "_identity"));
      id.add_input(r->second);
      id.add_output(target);
      b.nodes.push_back(std::move(id));
      continue;
    }
    if (produced) {
      for (auto& n : b.nodes) {
        for (auto& o : *n.mutable_output())
          if (o == inner) o = target;
        for (auto& in : *n.mutable_input())
          if (in == inner) in = target;
      }
      renamed[inner] = target;
    } else {
      NodeProto id;
      id.set_op_type("Identity");
      id.set_name(node_name_join(ir_, target, "_identity"));
      id.add_input(inner);
      id.add_output(target);
      b.nodes.push_back(std::move(id));
    }
  }
  for (const auto& in : sub.input())
    if (has_name(consts, in.name()) && !has_name(consts_append, in.name())) b.inputs.push_back(in);
  for (const auto& t : sub.initializer())
    if (!has_name(consts_append, t.name())) b.initial.push_back(t);
  return b;
}

// ---------------------------------------------------------------------------------------
// Inputs, dynamic-shape constants and outputs of the evaluation graph

bool Folder::complete_graph(size_t i, const NodeProto& node, GraphProto& graph,
                            const std::vector<std::string>& need_add_const, bool use_out_opers) {
  const std::string& op = node.op_type();
  if ((op == "If" || op == "Loop") && removes_[i] && use_out_opers) need_optimize_ = true;
  std::vector<const ValueInfoProto*> iinfos;
  std::vector<const TensorProto*> ivalues;
  std::vector<std::string> iinfo_names, ivalue_names;
  std::unordered_set<std::string> open_zero;  // node outputs read: declared to the engine with no size 0
  for (const auto& inp : node.input()) {
    if (inp.empty()) continue;
    if (auto pos = ir_.inputs_with_const.find(inp); pos != ir_.inputs_with_const.end()) {
      if (!has_name(iinfo_names, inp)) {
        iinfos.push_back(&ir_.model.graph().input(static_cast<int>(pos->second)));
        iinfo_names.push_back(inp);
      }
    } else if (auto v = values_info_.find(inp); v != values_info_.end()) {
      ValueInfoProto* inf = v->second;
      if (!has_name(iinfo_names, inp)) {
        iinfos.push_back(inf);
        iinfo_names.push_back(inp);
        open_zero.insert(inp);
        if (has_name(need_add_const, inp) && !ir_.consts.count(inp)) {
          // A value that is no tensor cannot become a constant: its makers stay instead.
          if (recipes_.count(inp)) keep_producers(inp);
          else make_const(inp, *inf, inputs_data_.at(inp));
        }
      }
    } else {
      VEXOLog::e(pytext::format("Can not find tensor value info for '{}'!", {inp}));
    }
    if (const TensorProto* value = ir_.get_const_proto(inp); value && !has_name(ivalue_names, inp)) {
      ivalues.push_back(value);
      ivalue_names.push_back(inp);
    }
  }
  if (!removes_[i] && !dynamic_enable_) {
    _dynamic_check(ir_, node, true);
    fed_axes_check(ir_, node);
  }
  if (op == "BatchNormalization" && node.output_size() > 1)
    VEXOLog::e(pytext::format("The '{}' of type {} is in Training mode, which is not supperted.\n"
                              "                 Please re-save the model with Training mode disabled!",
                              {node.name(), op}));
  // The records may move when the graph-input list changes: copy them now.
  // The graph's own record keeps its size 0: an empty tensor that stays is declared so.
  for (const ValueInfoProto* r : iinfos) {
    ValueInfoProto& in = *graph.add_input();
    in = *r;
    if (open_zero.count(in.name()) && in.type().has_tensor_type())
      for (auto& d : *in.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim())
        // Only a recorded 0: an unknown or named size is open already, and a -1 in its place
        // would reach a shape function of an extended node as a size.
        if (d.has_dim_value() && d.dim_value() == 0) d.set_dim_value(-1);
  }
  for (const TensorProto* t : ivalues) *graph.add_initializer() = *t;
  bool check = true;
  for (const auto& out : node.output()) {
    if (out.empty()) continue;
    ValueInfoProto rec;
    if (auto v = values_info_.find(out); v != values_info_.end()) {
      rec = *v->second;
      if (is_output(out)) rec = make_info(out, v->second->type().tensor_type().elem_type(), nullptr);
    } else {
      size_t k = op == "QuantizeLinear" ? 2 : op == "DequantizeLinear" ? 1 : 0;
      int32_t elem = k < static_cast<size_t>(graph.input_size()) ? graph.input(static_cast<int>(k)).type().tensor_type().elem_type() : 0;
      own_infos_.push_back(make_info(out, elem, nullptr));
      values_info_[out] = &own_infos_.back();
      // No record to take the type from: the one-node graph leaves it open and the engine
      // infers it, since the input's type is another for a Where's data, a comparison or a
      // Shape. The record later readers take gets the type the run gives (write-back).
      typed_by_run_.insert(out);
      rec.set_name(out);
    }
    if (inf_shape(rec).empty()) check = false;
    *graph.add_output() = std::move(rec);
  }
  return check;
}

// The nodes that made the value `name` (no tensor) stay in the graph, and what they read
// of folded nodes becomes constants, from the values they were fed.
void Folder::keep_producers(const std::string& name) {
  const Recipe r = recipes_.at(name);
  for (const auto& nd : r.graph.node()) {
    const int64_t k = ir_.index(nd);
    if (k >= 0 && static_cast<size_t>(k) < removes_.size()) removes_[static_cast<size_t>(k)] = false;
  }
  std::unordered_set<std::string> inits;
  for (const auto& t : r.graph.initializer()) inits.insert(t.name());
  for (const auto& in : r.graph.input()) {
    const std::string& n = in.name();
    if (inits.count(n) || ir_.consts.count(n) || is_input(n)) continue;
    std::vector<NodeProto*> p_nods = ir_.pre_nodes(n);
    if (p_nods.empty() || !marked(p_nods[0])) continue;
    Values list;
    for (const auto& feed : r.feeds)
      for (const auto& [fed, value] : feed)
        if (fed == n) list.push_back(value);
    auto v = values_info_.find(n);
    make_const(n, v != values_info_.end() ? *v->second : in, list);
  }
}

void Folder::make_const(const std::string& inp, const ValueInfoProto& inf, const Values& list) {
  if (list.empty() || !list[0]) throw KeyError(pytext::repr(inp));
  const Tensor data0 = *list[0];
  ir_.set_const(inp, data0);
  if (ir_.n_dynamic <= 1) return;
  bool shape_diff = false, data_diff = false;
  for (size_t k = 1; k < list.size(); ++k) {
    if (!list[k]) continue;
    if (list[k]->shape() != data0.shape()) {
      shape_diff = true;
      continue;
    }
    if (values_differ(*list[k], data0)) data_diff = true;
  }
  if (!shape_diff && !data_diff) return;
  // Without a map (dynamic handling off) there is nowhere to keep the sets' values.
  if (ir_.dynamic_diff) {
    std::vector<Tensor> values;
    for (const auto& v : list)
      if (v) values.push_back(*v);
    (*ir_.dynamic_diff)[inp] = std::move(values);
  }
  if (shape_diff) {
    int k = static_cast<int>(ir_.inputs_with_const.at(inp));
    *ir_.model.mutable_graph()->mutable_input(k) = inf;
  }
}

// ---------------------------------------------------------------------------------------
// Write-back of one result, and the end of a node

void Folder::write_back(size_t i, const std::string& name, const Tensor& o, bool follows_data,
                        bool empty_in_every_set, std::vector<std::string>& add_const_names) {
  // A node that keeps a graph input read stays, its empty result the data of its readers;
  // so does one whose result is empty in some shape sets only, data in the others.
  if (o.numel() == 0 && empty_in_every_set && (removes_[i] || !keeps_input(i))) {
    removes_[i] = true;
    // A tensor empty in several shape sets rewrites its consumers once: a Concat that lost
    // the input in the first set must not be edited or judged again.
    if (empty_done_.insert(name).second) {
      std::vector<NodeProto*> consumers = ir_.next_nodes(name);
      for (NodeProto* nod : consumers) {
        // The data it reads, each tensor once: an Add of the empty tensor with itself reads
        // nothing beside it.
        std::unordered_set<std::string> data;
        for (const auto& in : nod->input())
          if (!in.empty() && !ir_.consts.count(in)) data.insert(in);
        if (data.size() == 1) {
          set_mark(nod, true);
        } else if (nod->op_type() == "Concat") {
          // Every read goes: one left behind would read a tensor whose node is removed.
          auto* ins = nod->mutable_input();
          ins->erase(std::remove(ins->begin(), ins->end(), name), ins->end());
        } else if (!follows_data) {
          // Empty whatever the data: a constant beside the reader's other data, which stays.
          set_mark(nod, true);
        } else {
          // An empty tensor read beside other data (a NonZero's indices into a GatherND or
          // ScatterND, say): its size follows the data, which a model of fixed shapes cannot hold.
          VEXOLog::e(pytext::format("The shape of '{}' is {}, it is abnormal!\n"
                                    "  It is empty on the inputs the folding ran, and {}('{}') reads it beside other "
                                    "data: its size follows the data. Cut the model before it (the 'inputs' / "
                                    "'outputs' parameters of the load call) and try again!",
                                    {name, tuple_text(o.shape()), nod->op_type(), nod->name()}));
        }
      }
    }
  }
  // The outputs of an If replaced by its branch are the branch's results, no constants. An
  // output folded becomes a constant once every set gave its value (end_node).
  if (removes_[i] && !extract_graphs_.count(i) && is_output(name) && !ir_.consts.count(name) &&
      !has_name(add_const_names, name))
    add_const_names.push_back(name);
}

namespace {

bool holds_graphs(const NodeProto& node) {
  return std::any_of(node.attribute().begin(), node.attribute().end(), [](const onnx::AttributeProto& a) {
    return a.type() == onnx::AttributeProto::GRAPH || a.type() == onnx::AttributeProto::GRAPHS;
  });
}

}  // namespace

void Folder::end_node(size_t i, const std::vector<std::string>& add_const_names,
                      const std::vector<std::string>& can_free) {
  auto differs = [&](const Values& list) {
    bool is_diff = false;
    for (size_t k = 1; k < list.size() && !is_diff; ++k)
      is_diff = !list[k] || !list[0] || values_differ(*list[k], *list[0]);
    return is_diff;
  };
  const NodeProto& node = ir_.node->Get(static_cast<int>(i));
  // An output's constant is one file of one value: an output the sets give apart (of the
  // input's shape, say) stays computed by its node, which reads the sets' values of what
  // folded before it. A model with no input fed at run time has no set to pick: its
  // outputs are constants.
  const bool stays = ir_.dynamic_diff && any_fed_input_ && !holds_graphs(node) &&
                     std::any_of(add_const_names.begin(), add_const_names.end(), [&](const std::string& name) {
                       return is_output(name) && !ir_.consts.count(name) && differs(inputs_data_[name]);
                     });
  if (stays) {
    removes_[i] = false;
    for (const auto& inp : node.input()) {
      if (inp.empty() || ir_.consts.count(inp)) continue;
      std::vector<NodeProto*> p_nods = ir_.pre_nodes(inp);
      if (p_nods.empty() || !marked(p_nods[0])) continue;
      if (recipes_.count(inp)) keep_producers(inp);
      else make_const(inp, *values_info_.at(inp), inputs_data_.at(inp));
    }
  }
  for (const auto& name : add_const_names) {
    const Values& list = inputs_data_[name];
    if (is_output(name) && !ir_.consts.count(name)) {
      if (stays) continue;
      ir_.set_const(name, *list.at(0));
    }
    const bool is_diff = differs(list);
    if (is_diff && ir_.dynamic_diff) {
      std::vector<Tensor> values;
      for (const auto& v : list)
        if (v) values.push_back(*v);
      (*ir_.dynamic_diff)[name] = std::move(values);
    }
  }
  for (const auto& name : can_free) {
    inputs_data_.erase(name);
    recipes_.erase(name);
  }
}

// ---------------------------------------------------------------------------------------
// After the node loop

// A branch's scope lets its initializers bear the name of a tensor of the graph, and two
// Ifs' branches may declare the same names: placed beside the graph's own tensors, such a
// name would stand for two values (a duplicate initializer, or two producers). Each name a
// branch declares that the graph or a branch placed before it already uses takes a free one,
// in every read of the branch's nodes (their bodies included).
void Folder::free_branch_names() {
  std::unordered_set<std::string> used;
  const GraphProto& top = ir_.model.graph();
  for (const auto& t : top.initializer()) used.insert(t.name());
  for (const auto* list : {&top.input(), &top.output(), &top.value_info()})
    for (const auto& v : *list) used.insert(v.name());
  for (const auto& n : top.node()) {
    used.insert(n.input().begin(), n.input().end());
    used.insert(n.output().begin(), n.output().end());
  }
  RewriteNames scope(ir_);
  for (auto& [i, b] : extract_graphs_) {
    const NodeProto& if_node = ir_.node->Get(static_cast<int>(i));
    const std::unordered_set<std::string> if_outs(if_node.output().begin(), if_node.output().end());
    std::vector<std::string> declared;
    for (const auto& t : b.initial) declared.push_back(t.name());
    for (const auto& n : b.nodes)
      for (const auto& o : n.output())
        if (!o.empty() && !if_outs.count(o)) declared.push_back(o);
    for (const std::string& from : declared) {
      if (!used.count(from)) continue;
      const std::string to = free_name(ir_, from, NameSuffix::kNumber);
      for (auto& t : b.initial)
        if (t.name() == from) t.set_name(to);
      for (auto& v : b.inputs)
        if (v.name() == from) v.set_name(to);
      for (auto& n : b.nodes) {
        for (auto* names : {n.mutable_input(), n.mutable_output()})
          for (auto& name : *names)
            if (name == from) name = to;
        if (norm::body_can_read(n, from, to)) norm::rename_body_reads(n, from, to);
      }
    }
    for (const auto& t : b.initial) used.insert(t.name());
    for (const auto& n : b.nodes) used.insert(n.output().begin(), n.output().end());
  }
}

void Folder::remove_folded() {
  if (!extract_graphs_.empty()) free_branch_names();
  if (dynamic_enable_)
    for (const auto& name : std::vector<std::string>(ir_.inputs))
      ir_.set_shape(name, ir_.dynamic_shapes->at(name).at(0), false);
  for (const auto& [name, shape] : update_shapes_) {
    inf_shape_set(*values_info_.at(name), shape);
    // Written in the message itself: the fusion pass's record hears of it here, or its
    // inference would keep the declaration's old digest.
    walk_memo_touched(ir_, name);
  }
  names_rm_.clear();
  if (extract_graphs_.empty()) {
    // One batch, from the end as one by one: each removal alone would move the list's tail
    // and renumber the name index behind it. The rebuild that follows orders the index.
    std::vector<NodeProto*> gone;
    for (int64_t i = static_cast<int64_t>(removes_.size()) - 1; i >= 0; --i) {
      if (!removes_[static_cast<size_t>(i)]) continue;
      NodeProto* n = ir_.node->Mutable(static_cast<int>(i));
      names_rm_.push_back(n->name());
      gone.push_back(n);
    }
    remove_nodes_loose(ir_, gone);
    VEXOLog::d(pre_ + "fold_constant done.");
    return;
  }
  for (int64_t i = static_cast<int64_t>(removes_.size()) - 1; i >= 0; --i) {
    if (!removes_[static_cast<size_t>(i)]) continue;
    NodeProto* n = ir_.node->Mutable(static_cast<int>(i));
    names_rm_.push_back(n->name());
    ir_.remove_node(n);
    auto b = extract_graphs_.find(static_cast<size_t>(i));
    if (b == extract_graphs_.end()) continue;
    for (size_t k = 0; k < b->second.nodes.size(); ++k) {
      NodeProto& nd = b->second.nodes[k];
      // A branch's node may bear the name of a node of the graph: it takes a free one.
      if (ir_.nodes.count(nd.name())) nd.set_name(node_name_join(ir_, nd.name(), ""));
      ir_.insert_node(i + static_cast<int64_t>(k), nd);
    }
    for (const auto& t : b->second.initial) *ir_.model.mutable_graph()->add_initializer() = t;
    for (const auto& vi : b->second.inputs) *ir_.model.mutable_graph()->add_input() = vi;
  }
  VEXOLog::d(pre_ + "fold_constant done.");
}

void Folder::fix_configured_inputs() {
  // Its feed entry goes at the end of the pass: a node that stays reading it would be fed
  // nothing, so the given data becomes the constant it reads (each set's, where they differ).
  const std::vector<std::string> inputs = ir_.inputs;
  for (const std::string& name : inputs) {
    auto a = attrs_.find(name);
    if (a == attrs_.end() || !a->second.has_values || is_output(name) || ir_.consts.count(name)) continue;
    if (ir_.next_nodes(name).empty() && !read_in_body(ir_, name)) continue;
    for (int64_t set = 0; set < n_sets_; ++set) feed_value(name, set);
    const int k = static_cast<int>(ir_.inputs_with_const.at(name));
    make_const(name, ir_.model.graph().input(k), inputs_data_.at(name));
  }
}

void Folder::run() {
  // Folding a weight's Dequantize node moves its record onto what the nodes below make of it.
  if (qat_) check_weight_axes(ir_);
  setup();
  const size_t n = removes_.size();
  std::unique_ptr<ProgressBar> bar;
  if (ir_.verbose && (ir_.n_bytes > 1073741824 || n > 1000))
    bar = Services::progress_bar(static_cast<int64_t>(n), "I    " + pre_ + "FoldConstant ", 100);
  for (size_t i = 0; i < n; ++i) {
    NodeProto& node = *ir_.node->Mutable(static_cast<int>(i));
    const std::vector<std::string> can_free = ir_.can_frees.at(i);
    std::vector<std::string> need_add_const;
    mark(i, node, need_add_const);
    if (removes_[i] && std::any_of(node.output().begin(), node.output().end(),
                                   [&](const std::string& o) { return keep_made_.count(o) > 0; })) {
      removes_[i] = false;
      for (const auto& inp : node.input()) {
        if (inp.empty() || ir_.consts.count(inp) || has_name(need_add_const, inp)) continue;
        const std::vector<NodeProto*> makers = ir_.pre_nodes(inp);
        if (!makers.empty() && marked(makers[0])) need_add_const.push_back(inp);
      }
    }
    GraphProto graph;
    bool use_out_opers = false;
    build_graph(i, node, graph, need_add_const, use_out_opers);
    const bool check = complete_graph(i, node, graph, need_add_const, use_out_opers);
    std::vector<std::string> add_const_names;
    evaluate(i, node, graph, check, add_const_names);
    end_node(i, add_const_names, can_free);
    if (bar) bar->update(1);
  }
  bar.reset();
  std::unordered_set<std::string> if_outputs;
  for (const auto& [at, branch] : extract_graphs_)
    for (const auto& o : ir_.node->Get(static_cast<int>(at)).output())
      if (!o.empty() && is_output(o)) if_outputs.insert(o);
  remove_folded();
  fix_configured_inputs();
  finish();
  // The branches in the place of their If were never run by the loop: what they compute
  // from the graph's sizes (a Reshape's target, say) folds in a pass of its own.
  if (!extract_graphs_.empty()) {
    Folder again(opt_, qat_, true, dynamic_enable_);
    again.keep_diff_ = true;
    again.keep_made_ = std::move(if_outputs);
    again.run();
  }
}

}  // namespace fold

void GraphOptimizer::fold_constant(bool check_disable, bool dynamic_enable) {
  fold_constant(nullptr, check_disable, dynamic_enable);
}

void GraphOptimizer::fold_constant(QatInf* qat_inf, bool check_disable, bool dynamic_enable) {
  fold::Folder(*this, qat_inf, check_disable, dynamic_enable).run();
}

}  // namespace vexo
