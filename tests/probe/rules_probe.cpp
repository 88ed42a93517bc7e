// Rule tables for tests of the fusion pass: a test names its entries (chain, options) and
// picks each entry's function from the small set below; the tables then stand in for the
// rule modules' sets until cleared.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/ir_graph.h"
#include "api/pass_driver/graph_optimizer.h"
#include "api/pass_driver/rule.h"
#include "api/rules/reduce/reduce_rules.h"
#include "common/error.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "outside/fuse_rules/fuse_rules.h"
#include "outside/fuse_rules/rule_function.h"
#include "outside/rules_utils/rule_query.h"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::IRGraph;
using vexo::QuantTab;
using vexo::RuleResult;
using vexo::onnx::NodeProto;

namespace {

std::vector<std::vector<std::string>> g_calls;  // matched names of every call, in order

void note(const std::vector<NodeProto*>& m) {
  std::vector<std::string> names;
  for (const NodeProto* n : m) names.push_back(n->name());
  g_calls.push_back(std::move(names));
}

std::unique_ptr<NodeProto> copy_of(const NodeProto& n) { return std::make_unique<NodeProto>(n); }

// Never applies; only records what it was shown.
RuleResult record(IRGraph&, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  return {};
}

// Two chained nodes of one kind become one (Relu(Relu(x)) is Relu(x)).
RuleResult fuse_pair(IRGraph&, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  RuleResult r;
  auto n = copy_of(*m.back());
  n->set_name(m.back()->name() + "_f");
  n->set_input(0, m.front()->input(0));
  r.nodes_rm = m;
  r.nodes_add.push_back(std::move(n));
  return r;
}

// Drops a pass-through node, its readers take its input instead.
RuleResult bypass(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  NodeProto* x = m.front();
  const std::string out = x->output(0), in = x->input(0);
  if (std::find(ir.outputs.begin(), ir.outputs.end(), out) != ir.outputs.end()) return {};
  for (NodeProto* c : std::vector<NodeProto*>(ir.next_nodes(out)))
    for (int i = 0; i < c->input_size(); ++i)
      if (c->input(i) == out) ir.set_input(*c, i, in);
  RuleResult r;
  r.nodes_rm = {x};
  return r;
}

// Replaces a node by an equal one: fires for ever unless something stops it.
RuleResult same_again(IRGraph&, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  RuleResult r;
  r.nodes_rm = {m.front()};
  r.nodes_add.push_back(copy_of(*m.front()));
  return r;
}

// Replaces a node by an equal one under a longer name, as a rewrite that makes the node it
// matched again does: fires for ever unless something stops it.
RuleResult grow_name(IRGraph&, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  RuleResult r;
  r.nodes_rm = {m.front()};
  r.nodes_add.push_back(copy_of(*m.front()));
  r.nodes_add.back()->set_name(m.front()->name() + "_g");
  return r;
}

// Makes two nodes of one kind of a node that neither reads nor feeds one of its kind: what
// fuse_pair undoes.
RuleResult split_in_two(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  NodeProto* x = m.front();
  for (const NodeProto* n : ir.pre_nodes(*x))
    if (n->op_type() == x->op_type()) return {};
  for (const NodeProto* n : ir.next_nodes(*x))
    if (n->op_type() == x->op_type()) return {};
  const std::string mid = x->output(0) + "_h";
  auto first = copy_of(*x);
  first->set_output(0, mid);
  auto second = copy_of(*x);
  second->set_name(x->name() + "_2");
  second->set_input(0, mid);
  RuleResult r;
  r.nodes_rm = {x};
  r.nodes_add.push_back(std::move(first));
  r.nodes_add.push_back(std::move(second));
  return r;
}

// Adds a Neg-Neg pair after the node, leaving the node in place.
RuleResult add_only(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  NodeProto* x = m.back();
  if (x->name().ends_with("_seen")) return {};
  const std::string out = x->output(0), mid = out + "_n1", fresh = out + "_n2";
  RuleResult r;
  for (NodeProto* c : std::vector<NodeProto*>(ir.next_nodes(out)))
    for (int i = 0; i < c->input_size(); ++i)
      if (c->input(i) == out) ir.set_input(*c, i, fresh);
  auto a = std::make_unique<NodeProto>();
  a->set_op_type("Neg");
  a->set_name(out + "_neg1");
  a->add_input(out);
  a->add_output(mid);
  auto b = std::make_unique<NodeProto>();
  b->set_op_type("Neg");
  b->set_name(out + "_neg2");
  b->add_input(mid);
  b->add_output(fresh);
  r.nodes_add.push_back(std::move(a));
  r.nodes_add.push_back(std::move(b));
  x->set_name(x->name() + "_seen");  // a second visit does nothing
  return r;
}

// Splits the node into itself and an Identity behind it, giving the Identity first: the
// reader before the node that makes its input.
RuleResult reader_first(IRGraph&, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  NodeProto* x = m.front();
  if (x->name().ends_with("_made")) return {};
  const std::string mid = x->output(0) + "_mid";
  auto made = copy_of(*x);
  made->set_name(x->name() + "_made");
  made->set_output(0, mid);
  auto id = std::make_unique<NodeProto>();
  id->set_op_type("Identity");
  id->set_name(x->name() + "_id");
  id->add_input(mid);
  id->add_output(x->output(0));
  RuleResult r;
  r.nodes_rm = {x};
  r.nodes_add.push_back(std::move(id));
  r.nodes_add.push_back(std::move(made));
  return r;
}

RuleResult fail(IRGraph&, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  vexo::VEXOLog::e("the test rule failed on purpose");
}

// Changes the match in place: a node renamed, an input renamed, a shape changed.
void change_match(IRGraph& ir, const std::vector<NodeProto*>& m) {
  note(m);
  NodeProto* x = m.front();
  if (auto it = ir.operands.find(x->output(0)); it != ir.operands.end()) it.value().shape = {int64_t{7}};
  x->set_name(x->name() + "_changed");
  x->set_input(0, x->input(0) + "_changed");
}

// Changes its match and then fails: the failure record must still show the match as it
// stood before the rule ran.
RuleResult change_then_fail(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  change_match(ir, m);
  vexo::VEXOLog::e("the test rule failed on purpose");
}

// The same changes, and then it declines: what the record shows of its match must not change.
RuleResult change_then_decline(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  change_match(ir, m);
  return {};
}

// Points the node's second input at a new constant of its own, in place, and reports no
// rewrite, as a rule that trims a constant input does.
RuleResult own_const_in_place(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  NodeProto* x = m.front();
  if (x->input_size() < 2 || x->input(1).ends_with("_own")) return {};
  const std::optional<vexo::Tensor> c = ir.get_const(x->input(1));
  if (!c) return {};
  ir.set_const(x->input(1) + "_own", *c);
  ir.set_input(*x, 1, x->input(1) + "_own");
  return {};
}

// Flatten as a Reshape whose target shape is the input's, computed under the shape set in
// force: the constant differs between sets of other batch sizes.
RuleResult flatten_to_reshape(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  NodeProto* f = m.front();
  std::optional<vexo::Shape> shape = ir.get_shape(f->input(0));
  if (!shape || shape->empty() || !vexo::is_int_shape(*shape)) return {};
  vexo::IntShape dims = vexo::int_shape(*shape);
  int64_t rest = 1;
  for (size_t i = 1; i < dims.size(); ++i) rest *= dims[i];
  const std::string cname = f->name() + "_shape";
  vexo::Tensor t(vexo::IntShape{2}, std::vector<int64_t>{dims[0], rest});
  ir.set_const(cname, t);
  auto r_node = std::make_unique<NodeProto>();
  r_node->set_op_type("Reshape");
  r_node->set_name(f->name() + "_rs");
  r_node->add_input(f->input(0));
  r_node->add_input(cname);
  r_node->add_output(f->output(0));
  RuleResult r;
  r.nodes_rm = {f};
  r.nodes_add.push_back(std::move(r_node));
  return r;
}

// A Conv whose weight is scaled by its input's batch size and then by its reciprocal:
// the same model, but the scaled weight is a constant that differs between sets of other
// batch sizes, which a compiled model cannot hold.
RuleResult rescale_conv(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  NodeProto* c = m.front();
  if (c->name().ends_with("_rw")) return {};
  std::optional<vexo::Shape> shape = ir.get_shape(c->input(0));
  std::optional<vexo::Tensor> w = ir.get_const(c->input(1), false);
  if (!shape || !w || !vexo::is_int_shape(*shape)) return {};
  const double batch = static_cast<double>(vexo::int_shape(*shape)[0]);
  vexo::Tensor scaled(w->dtype(), w->shape());
  for (int64_t i = 0; i < w->numel(); ++i) scaled.data<float>()[i] = static_cast<float>(w->data<float>()[i] * batch / batch);
  // A value that tells the sets apart without changing the result.
  if (batch != 1) scaled.data<float>()[0] = std::nextafter(scaled.data<float>()[0], 1e30f);
  ir.set_const(c->input(1) + "_rw", scaled);
  auto n = copy_of(*c);
  n->set_name(c->name() + "_rw");
  n->set_input(1, c->input(1) + "_rw");
  RuleResult r;
  r.nodes_rm = {c};
  r.nodes_add.push_back(std::move(n));
  return r;
}

// Replaces the first node by a copy and turns its reader's alpha into 1 - alpha, reaching
// the reader through the graph rather than through the match, as rules that walk a region do.
RuleResult flip_reader_alpha(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  NodeProto* first = m.front();
  if (first->name().ends_with("_f")) return {};
  const std::vector<NodeProto*> readers = ir.next_nodes(first->output(0));
  if (readers.size() != 1) return {};
  const double alpha = ir.get_attr(*readers[0], "alpha").as_float();
  ir.set_attr(*readers[0], "alpha", vexo::AttrValue(1.0 - alpha));
  auto n = copy_of(*first);
  n->set_name(first->name() + "_f");
  RuleResult r;
  r.nodes_rm = {first};
  r.nodes_add.push_back(std::move(n));
  return r;
}

// Replaces the node by a copy whose alpha is one over the batch size in force: a shape baked
// into an attribute, which no per-set record shows.
RuleResult alpha_from_batch(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  NodeProto* x = m.back();
  if (x->name().ends_with("_a")) return {};
  std::optional<vexo::Shape> shape = ir.get_shape(x->input(0));
  if (!shape || shape->empty() || !vexo::is_int_shape(*shape)) return {};
  auto n = copy_of(*x);
  n->set_name(x->name() + "_a");
  for (auto& a : *n->mutable_attribute())
    if (a.name() == "alpha") a.set_f(1.0f / static_cast<float>(vexo::int_shape(*shape)[0]));
  RuleResult r;
  r.nodes_rm = {x};
  r.nodes_add.push_back(std::move(n));
  return r;
}

// Never applies and records nothing: the cost of trying a rule.
RuleResult none(IRGraph&, const std::vector<NodeProto*>&, QuantTab&) { return {}; }

// Fires for a batch of 1 only (on the last node of its chain).
RuleResult batch1_only(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  NodeProto* x = m.back();
  if (x->name().ends_with("_b1")) return {};
  std::optional<vexo::Shape> shape = ir.get_shape(x->input(0));
  if (!shape || shape->empty() || !vexo::is_int_shape(*shape) || vexo::int_shape(*shape)[0] != 1) return {};
  ir.set_attr(*x, "alpha", vexo::AttrValue(0.5));
  auto n = copy_of(*x);
  n->set_name(x->name() + "_b1");
  RuleResult r;
  r.nodes_rm = {x};
  r.nodes_add.push_back(std::move(n));
  return r;
}

// Replaces the last node by a copy named after the batch size in force; beyond a batch of 1
// it also sets the copy's alpha through the graph. Sets of other batch sizes build other
// nodes, which the graph records as changed.
RuleResult named_by_batch(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  NodeProto* x = m.back();
  if (x->name().find("_b") != std::string::npos) return {};
  std::optional<vexo::Shape> shape = ir.get_shape(x->input(0));
  if (!shape || shape->empty() || !vexo::is_int_shape(*shape)) return {};
  const int64_t batch = vexo::int_shape(*shape)[0];
  auto n = copy_of(*x);
  n->set_name(x->name() + "_b" + std::to_string(batch));
  if (batch != 1) ir.set_attr(*n, "alpha", vexo::AttrValue(0.5));
  RuleResult r;
  r.nodes_rm = {x};
  r.nodes_add.push_back(std::move(n));
  return r;
}

// Drops a pass-through node (the last of its chain) for a batch of 1 only; its readers are
// rewired directly, as the rule modules do, not through the graph.
RuleResult bypass_batch1(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  NodeProto* x = m.back();
  const std::string out = x->output(0), in = x->input(0);
  if (std::find(ir.outputs.begin(), ir.outputs.end(), out) != ir.outputs.end()) return {};
  std::optional<vexo::Shape> shape = ir.get_shape(in);
  if (!shape || shape->empty() || !vexo::is_int_shape(*shape) || vexo::int_shape(*shape)[0] != 1) return {};
  vexo::rules::rewire_readers(ir, std::vector<NodeProto*>(ir.next_nodes(out)), out, in);
  RuleResult r;
  r.nodes_rm = {x};
  return r;
}

// Renames the anchor's consumer behind the graph's back and never applies: the sweep then
// meets a node its name index does not know.
RuleResult rename_next(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  for (NodeProto* c : std::vector<NodeProto*>(ir.next_nodes(m.front()->output(0))))
    if (!c->name().ends_with("_x")) c->set_name(c->name() + "_x");
  return {};
}

// Three rewrites that break the graph's contract with its callers. The anchor becomes a
// Constant writing its output: what it read loses a reader (a graph input, or a tensor whose
// producer then feeds nothing).
RuleResult to_constant(IRGraph&, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  NodeProto* x = m.front();
  auto c = std::make_unique<NodeProto>();
  c->set_op_type("Constant");
  c->set_name(x->name() + "_const");
  c->add_output(x->output(0));
  *c->add_attribute() = vexo::AttrValue(std::vector<double>{0.0}).make_attribute("value_floats");
  RuleResult r;
  r.nodes_rm = {x};
  r.nodes_add.push_back(std::move(c));
  return r;
}

// The anchor goes and nothing writes its output.
RuleResult drop(IRGraph&, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  RuleResult r;
  r.nodes_rm = {m.front()};
  return r;
}

// The anchor is replaced by a copy, once, and its output, flattened, loses its rank.
RuleResult rerank_output(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  NodeProto* x = m.front();
  const std::optional<int64_t> size = ir.get_size(x->output(0));
  if (x->name().ends_with("_flat") || !size) return {};
  ir.set_shape(x->output(0), vexo::Shape{*size}, false);
  auto n = copy_of(*x);
  n->set_name(x->name() + "_flat");
  RuleResult r;
  r.nodes_rm = {x};
  r.nodes_add.push_back(std::move(n));
  return r;
}

// The anchor is replaced by a copy, once, and the declaration of the graph output it writes
// (`own`), or of every other graph output (outputs none of the firing's nodes write), says
// float16.
RuleResult retype_outputs(IRGraph& ir, const std::vector<NodeProto*>& m, bool own) {
  note(m);
  NodeProto* x = m.front();
  if (x->name().ends_with("_half")) return {};
  for (auto& o : *ir.model.mutable_graph()->mutable_output())
    if ((o.name() == x->output(0)) == own)
      o.mutable_type()->mutable_tensor_type()->set_elem_type(vexo::onnx::TensorProto::FLOAT16);
  auto n = copy_of(*x);
  n->set_name(x->name() + "_half");
  RuleResult r;
  r.nodes_rm = {x};
  r.nodes_add.push_back(std::move(n));
  return r;
}

RuleResult retype_output(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) { return retype_outputs(ir, m, true); }

RuleResult retype_other_outputs(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  return retype_outputs(ir, m, false);
}

// The graph input "x" loses every reader, none of them in the match: each reads a new
// constant instead, rewired through the graph (`by_graph`) or written as a held node. The
// anchor is replaced by a copy of itself, once.
RuleResult cut_readers(IRGraph& ir, const std::vector<NodeProto*>& m, bool by_graph) {
  note(m);
  NodeProto* x = m.front();
  if (x->name().ends_with("_cut")) return {};
  ir.set_const("x_cut", vexo::Tensor(vexo::Tensor::Shape{1, 4}, std::vector<float>(4, 0.0f)));
  for (NodeProto* reader : vexo::readers_of(ir, "x")) {
    if (by_graph)
      ir.set_input(*reader, 0, "x_cut");
    else
      vexo::rewrite_held(*reader, [&](NodeProto& n) { n.set_input(0, "x_cut"); });
  }
  auto n = copy_of(*x);
  n->set_name(x->name() + "_cut");
  RuleResult r;
  r.nodes_rm = {x};
  r.nodes_add.push_back(std::move(n));
  return r;
}
RuleResult cut_readers_by_graph(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  return cut_readers(ir, m, true);
}
RuleResult cut_readers_held(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  return cut_readers(ir, m, false);
}

// Points the anchor at a new constant in place of its first input, and declines.
RuleResult unread_then_decline(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  note(m);
  NodeProto* x = m.front();
  if (x->input(0).ends_with("_cut")) return {};
  ir.set_const(x->input(0) + "_cut", vexo::Tensor(vexo::Tensor::Shape{1, 4}, std::vector<float>(4, 0.0f)));
  x->set_input(0, x->input(0) + "_cut");
  return {};
}

// Never applies; holds back the anchor's consumer from the rule "r" for the rest of the
// sweep, as a declined mesh plan does: by appending to the rule's pause list, or by writing
// the list anew with the consumer alone (as a host rule may).
RuleResult pause_next(IRGraph& ir, const std::vector<NodeProto*>& m, bool anew) {
  note(m);
  const std::vector<NodeProto*> next = ir.next_nodes(*m.back());
  if (next.empty()) return {};
  std::vector<std::string>& paused = ir.op_ruler_pause["r"];
  if (anew) paused = {next.front()->name()};
  else paused.push_back(next.front()->name());
  return {};
}
RuleResult pause_next_append(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  return pause_next(ir, m, false);
}
RuleResult pause_next_anew(IRGraph& ir, const std::vector<NodeProto*>& m, QuantTab&) {
  return pause_next(ir, m, true);
}

vexo::RuleProc proc_named(const std::string& name) {
  static const std::vector<std::pair<std::string, vexo::RuleProc>> procs = {
      {"record", &record},         {"fuse_pair", &fuse_pair},
      {"bypass", &bypass},         {"same_again", &same_again},
      {"grow_name", &grow_name},   {"split_in_two", &split_in_two},
      {"add_only", &add_only},     {"fail", &fail},
      {"reader_first", &reader_first},
      {"change_then_fail", &change_then_fail},
      {"change_then_decline", &change_then_decline},
      {"flatten_to_reshape", &flatten_to_reshape}, {"rescale_conv", &rescale_conv},
      {"batch1_only", &batch1_only}, {"none", &none},
      {"named_by_batch", &named_by_batch}, {"rename_next", &rename_next},
      {"flip_reader_alpha", &flip_reader_alpha},
      {"alpha_from_batch", &alpha_from_batch},  {"own_const_in_place", &own_const_in_place},
      {"bypass_batch1", &bypass_batch1}, {"to_constant", &to_constant},
      {"drop", &drop},             {"rerank_output", &rerank_output},
      {"retype_output", &retype_output}, {"retype_other_outputs", &retype_other_outputs},
      {"pause_next_append", &pause_next_append}, {"pause_next_anew", &pause_next_anew},
      {"cut_readers_by_graph", &cut_readers_by_graph}, {"cut_readers_held", &cut_readers_held},
      {"unread_then_decline", &unread_then_decline},
      {"mesh_backward", &vexo::rules_reduce::_p_reduce_tp_in_mesh_backward}};
  for (const auto& [n, p] : procs)
    if (n == name) return p;
  throw vexo::KeyError("no test rule '" + name + "'");
}

struct Installed {
  vexo::RuleSet sets[3];
  vexo::RuleSets view{&sets[0], &sets[1], &sets[2]};
};
std::unique_ptr<Installed> g_installed;

vexo::RuleSet set_from_py(nb::handle entries) {
  vexo::RuleSet out;
  for (nb::handle e : entries) {
    vexo::RuleEntry r;
    for (nb::handle op : e["ops"]) r.ops.push_back(nb::cast<std::string>(op));
    r.proc = proc_named(nb::cast<std::string>(e["proc"]));
    auto has = [&](const char* k) { return vexo::py::truthy(e.attr("__contains__")(k)); };
    if (has("excl_npu")) {
      r.excl_npu.emplace();
      for (nb::handle t : e["excl_npu"]) r.excl_npu->push_back(nb::cast<std::string>(t));
    }
    if (has("n_pre_nodes")) {
      r.n_pre_nodes.emplace();
      for (nb::handle v : e["n_pre_nodes"]) r.n_pre_nodes->push_back(nb::cast<int64_t>(v));
    }
    if (has("q_equal")) r.q_equal = vexo::py::truthy(e["q_equal"]);
    if (has("limit")) r.limit = vexo::py::truthy(e["limit"]);
    out.emplace(nb::cast<std::string>(e["key"]), std::move(r));
  }
  return out;
}

}  // namespace

void bind_rules_probe(nb::module_& m) {
  // `tables`: three lists (fuse, convert, hardware) of entry dicts {"key", "ops", "proc", ...}.
  m.def("install_test_rules", [](nb::handle fuse, nb::handle convert, nb::handle hardware) {
    auto inst = std::make_unique<Installed>();
    inst->sets[0] = set_from_py(fuse);
    inst->sets[1] = set_from_py(convert);
    inst->sets[2] = set_from_py(hardware);
    vexo::set_rule_sets_for_tests(&inst->view);
    g_installed = std::move(inst);
    g_calls.clear();
  });
  // The named test function as a native "proc" for the entries of vexo.api.fuse_rules.
  m.def("native_rule", [](const std::string& name) {
    vexo::py::require_module("vexo.api.fuse_rules");
    return nb::cast(vexo::fuse_rules_py::RuleFunction{name, proc_named(name)});
  });
  m.def("clear_test_rules", [] {
    vexo::set_rule_sets_for_tests(nullptr);
    g_installed.reset();
  });
  m.def("test_rule_calls", [] {
    nb::list out;
    for (const auto& c : g_calls) {
      nb::list l;
      for (const auto& n : c) l.append(nb::str(n.data(), n.size()));
      out.append(l);
    }
    return out;
  });
}
