// Dynamic shapes: the shape of every tensor per shape set, and the per-set static models
// that the compiler's dynamic-shape build reads.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "api/calib_kit/calib_kit.h"
#include "api/calib_kit/compute_param.h"
#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_norm_util.h"
#include "api/ground_kit/ground_kit.h"
#include "api/node_kit/model_meta.h"
#include "api/node_kit/node_kit.h"
#include "api/node_kit/quant_annotation.h"
#include "api/pass_driver/graph_optimizer.h"
#include "api/rules/reduce/reduce_rules.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/pytext.h"
#include "common/tensor/tensor_proto.h"

namespace vexo {

namespace {

std::string shapes_text(const std::vector<Shape>& shapes) { return pytext::repr(shapes); }

// The clean-up of the copy's rebuilds keeps only some of the annotations' parameter tensors
// (not ori_min, ori_max or shapes): those it dropped are taken again from the graph the copy
// was made of, so that every annotation names a tensor the saved model holds. The annotation
// writes its tensors into the model alone, so both graphs are read by their lists.
void restore_annotation_params(IRGraph& work, const IRGraph& source) {
  std::unordered_set<std::string> held;
  for (const auto& t : work.graph->initializer()) held.insert(t.name());
  std::unordered_set<std::string> lost;
  for (const auto& annotation : work.graph->quantization_annotation())
    for (const auto& entry : annotation.quant_parameter_tensor_names()) {
      const std::string& key = entry.key();
      if (key == "dtype" || key == "qmethod" || key == "qcoeff") continue;  // inline texts, no tensor
      if (!held.count(entry.value())) lost.insert(entry.value());
    }
  if (lost.empty()) return;
  std::unordered_map<std::string, const onnx::ValueInfoProto*> declared;
  for (const auto& in : source.graph->input()) declared.emplace(in.name(), &in);
  onnx::GraphProto& g = *work.graph;
  for (const auto& t : source.graph->initializer()) {
    if (!lost.count(t.name()) || held.count(t.name())) continue;
    if (auto it = declared.find(t.name()); it != declared.end()) *g.add_input() = *it->second;
    *g.add_initializer() = t;
    held.insert(t.name());
  }
}

// Set i of the per-set list of `name` (its shapes, or a constant's values): a list shorter
// than the sets is named, not left as a bare index error.
template <class List>
const auto& at(const List& list, size_t i, const std::string& name, const char* what = "shapes") {
  if (i >= list.size())
    throw IndexError(pytext::format("The dynamic {} of {} hold {} set(s), but the shape set {} is asked for",
                                    {what, pytext::repr(name), std::to_string(list.size()), std::to_string(i)}));
  return list[i];
}

// Rules whose outcome depends on shapes, re-run on every set that has a Reshape or Transpose.
const std::vector<std::string>& fixed_dyn_passes() {
  static const std::vector<std::string> keys = {
      "replace_transpose_by_deconv",   "replace_channel_shuffle_by_conv", "remove_reshape_after_add",
      "remove_reshape_after_mul",      "remove_reshape_after_div",        "remove_reshape_before_add",
      "remove_reshape_before_mul",     "swap_transpose_reshape",          "swap_reshape_transpose_v2",
      "fuse_exdotproduct_transpose",   "fuse_reshape_exmaskedexpnorm_transpose",
      "fuse_reshape_tp_reshape_to_exTaper"};
  return keys;
}

// Writes the set's shape into one value info, checking the stored batch size first.
void write_set_shape(onnx::ValueInfoProto& vi, const IntShape& shape, int64_t expand_batch_size) {
  auto* dims = vi.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim();
  int64_t stored_batch = 0;
  if (expand_batch_size > 1 && dims->size() > 0) stored_batch = dims->Get(0).dim_value();
  else if (expand_batch_size > 1) throw IndexError("list index (0) out of range");
  for (size_t j = 0; j < shape.size(); ++j) {
    if (static_cast<int>(j) >= dims->size()) throw IndexError(pytext::format("list index ({}) out of range", {std::to_string(j)}));
    dims->Mutable(static_cast<int>(j))->set_dim_value(shape[j]);
  }
  if (expand_batch_size > 1 && stored_batch > 1 && expand_batch_size != stored_batch)
    VEXOLog::e(pytext::format("origin batch_size = {} which is not equal to vexo_batch_size = {}",
                              {std::to_string(stored_batch), std::to_string(expand_batch_size)}));
}

// A rebuild drops the shapes per set of an output no node reads (a piece of a Split) while
// the graph's inference gives its value info back with set 0's shape: inferred again for
// every set, so that no set's model declares another set's shape. The other entries stay.
void add_missing_set_shapes(IRGraph& ir) {
  std::vector<std::string> missing;
  for (const auto& vi : ir.graph->value_info())
    if (!ir.dynamic_shapes->count(vi.name())) missing.push_back(vi.name());
  if (missing.empty()) return;
  const DynamicShapes kept = *ir.dynamic_shapes;
  ir.update_dynamic_shapes(nullptr, false);
  DynamicShapes merged = kept;
  for (const auto& name : missing)
    if (auto it = ir.dynamic_shapes->find(name); it != ir.dynamic_shapes->end()) merged[name] = it->second;
  ir.update_dynamic_shapes(&merged, false);
}

// A set's value written into a constant, unless it holds that value already: an empty
// constant (the target of a Reshape to a scalar) keeps no data field to be written into.
void set_const_of_set(IRGraph& ir, const std::string& name, const Tensor& value) {
  const std::optional<Tensor> held = ir.get_const(name);
  if (held && held->dtype() == value.dtype() && held->shape() == value.shape() &&
      std::memcmp(held->bytes(), value.bytes(), value.nbytes()) == 0)
    return;
  ir.set_const(name, value);
}

bool has_entry(const MetaProps& props, const std::string& key, const std::string& value) {
  for (const auto& e : props)
    if (e.key() == key && e.value() == value) return true;
  return false;
}

// A Reshape whose target follows its output's shape in each set, when that target is a
// constant other readers share: another Reshape whose output takes other shapes in some
// set, or a node that reads the value as it is. Writing one set's target into the shared
// constant would hand it to them too, so each such Reshape takes a copy of its own (those
// that need what the first needs keep the name when only such Reshapes read it). Made
// once, before the first set, so that every set's model names the copies alike.
void own_shared_reshape_targets(IRGraph& ir, const DynamicShapes& dyn, size_t n) {
  std::unordered_set<std::string> nested;
  for (const auto& node : *ir.node)
    for (const std::string& r : norm::outer_reads(node)) nested.insert(r);
  ordered_map<std::string, std::vector<std::pair<onnx::NodeProto*, int>>> readers;
  for (auto& node : *ir.node)
    for (int i = 0; i < node.input_size(); ++i)
      if (!node.input(i).empty() && ir.consts.count(node.input(i))) readers[node.input(i)].push_back({&node, i});
  auto follows = [&](const onnx::NodeProto& node, int slot) {
    return slot == 1 && node.op_type() == "Reshape" && node.output_size() > 0 && dyn.count(node.output(0));
  };
  auto targets = [&](const onnx::NodeProto& node) {
    std::vector<IntShape> per_set;
    const auto& shapes = dyn.at(node.output(0));
    for (size_t s = 0; s < n; ++s) per_set.push_back(int_shape(at(shapes, s, node.output(0)), node.output(0)));
    return per_set;
  };
  for (auto& [name, list] : readers) {
    std::vector<onnx::NodeProto*> following;
    bool others = nested.count(name) > 0;
    for (const auto& [node, slot] : list) {
      if (follows(*node, slot)) following.push_back(node);
      else others = true;
    }
    if (following.empty() || (following.size() == 1 && !others)) continue;
    // Those that need what the first needs in every set keep the constant with it.
    const std::vector<IntShape> first = targets(*following.front());
    std::vector<bool> keeps(following.size(), !others);
    for (size_t k = 1; k < following.size() && !others; ++k) keeps[k] = targets(*following[k]) == first;
    if (std::all_of(keeps.begin(), keeps.end(), [](bool b) { return b; })) continue;
    const std::optional<Tensor> value = ir.get_const(name);
    if (!value) continue;
    onnx::GraphProto& g = *ir.graph;
    const int declared = first_graph_input(ir, name);
    const std::optional<onnx::ValueInfoProto> entry =
        declared >= 0 ? std::optional<onnx::ValueInfoProto>(g.input(declared)) : std::nullopt;
    for (size_t k = 0; k < following.size(); ++k) {
      if (keeps[k]) continue;
      const std::string copy = node_name_join(ir, name, "_" + following[k]->output(0));
      // Added to the lists directly, with their positions: the annotation wrote its tensors
      // into the model alone, so counting the graph's records would place them wrongly.
      *g.add_initializer() = tensor_to_proto(*value, copy, false);
      ir.consts[copy] = g.initializer_size() - 1;
      if (entry) {
        onnx::ValueInfoProto& in = *g.add_input() = *entry;
        in.set_name(copy);
        ir.inputs_with_const[copy] = g.input_size() - 1;
      }
      ir.set_input(*following[k], 1, copy);
    }
  }
}

}  // namespace

QuantTab quantise_new_tensors(IRGraph& work, QuantTab& work_tab, const QuantTab& base_tab) {
  ordered_map<std::string, const onnx::NodeProto*> bias_of;
  for (const auto& node : *work.node)
    if (node.op_type() == "Conv" && node.input_size() > 2) bias_of[node.input(2)] = &node;

  std::vector<std::string> new_names;
  QuantTab combined;
  QuantTab neighbours;
  for (auto entry = work_tab.begin(); entry != work_tab.end(); ++entry) {
    const std::string& name = entry->first;
    QPar& par = entry.value();
    if (base_tab.count(name)) continue;
    if (par.dtype == "float16") par.qmethod = "";
    new_names.push_back(name);
    combined[name] = par;
    if (auto it = bias_of.find(name); it != bias_of.end()) {
      const onnx::NodeProto& conv = *it->second;
      for (const std::string& t : {conv.input(0), conv.output(0)}) {
        auto rec = work_tab.find(t);
        if (rec == work_tab.end()) throw KeyError(pytext::repr(t));
        neighbours[t] = rec->second;
      }
    }
  }
  for (auto& [name, par] : neighbours)
    if (!combined.count(name)) combined[name] = par;

  _adjust_npu_dtype(work, combined);
  for (const auto& name : new_names) {
    QPar& par = combined.at(name);
    if (par.min.empty() || par.max.empty()) continue;
    cal_scale_zp(work, par);
    if (auto it = bias_of.find(name); it != bias_of.end()) cal_bias(work, *it->second, combined);
  }
  // The routines worked on the combined table; its records are the working table's.
  for (const auto& [name, par] : combined) work_tab[name] = par;
  QuantTab new_entries;
  for (const auto& name : new_names) new_entries[name] = combined.at(name);
  return new_entries;
}


std::optional<DynamicShapes> get_dynamic_shapes(const IRGraph& ir) {
  VEXOLog::d("calc dynamic_shapes ...");
  std::unique_ptr<IRGraph> work = ir.deepcopy();
  std::optional<DynamicShapes> shapes = work->dynamic_shapes;
  const int64_t n = work->n_dynamic;
  const bool has_diff = work->dynamic_diff && !work->dynamic_diff->empty();
  for (int64_t i = 0; i < n; ++i) {
    std::vector<Shape> i_shapes;
    for (const auto& name : work->inputs) {
      auto it = shapes->find(name);
      if (it == shapes->end()) throw KeyError(pytext::repr(name));
      const Shape shape = at(it->second, static_cast<size_t>(i), name);
      work->set_shape(name, shape, false, false);
      i_shapes.push_back(shape);
    }
    VEXOLog::d("  infer shape for " + shapes_text(i_shapes) + " ...");
    if (has_diff)
      for (const auto& [name, values] : *work->dynamic_diff)
        set_const_of_set(*work, name, at(values, static_cast<size_t>(i), name, "values"));
    work->graph->clear_value_info();
    work->graph->clear_output();
    if (!has_diff)
      for (auto& node : *work->node)
        if (node.op_type() == "Reshape") node.set_op_type("Reshape_");
    // A copy goes in (the inference of the marked Reshapes reads the graph while it runs),
    // and the result is copied into the held message, whose graph the shortcuts point to.
    work->model.CopyFrom(work->infer_shapes(work->model, true, true));
    auto record = [&](const auto& list) {
      for (const auto& vi : list) (*shapes)[vi.name()].push_back(inf_shape(vi));
    };
    record(work->graph->value_info());
    record(work->graph->output());
  }
  VEXOLog::d("calc dynamic_shapes done.");
  VEXOLog::d("");
  return shapes;
}

std::vector<std::string> dyn_shape_passes(const IRGraph& ir) {
  bool has_gap = false, has_shape_op = false;
  for (const auto& node : *ir.node) {
    has_gap |= node.op_type() == "GlobalAveragePool";
    has_shape_op |= node.op_type() == "Reshape" || node.op_type() == "Transpose";
    if (has_gap && has_shape_op) break;
  }
  std::vector<std::string> passes;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& key) {
    if (seen.insert(key).second) passes.push_back(key);
  };
  if (has_gap) add("convert_global_avgpool_to_conv");
  if (has_shape_op) {
    for (const RuleTable* table : {&rules_reduce::fuse_reduce(), &rules_reduce::cvt_reduce()})
      for (const auto& [key, entry] : *table)
        if (std::find(entry.ops.begin(), entry.ops.end(), "Reshape") != entry.ops.end() ||
            std::find(entry.ops.begin(), entry.ops.end(), "Transpose") != entry.ops.end())
          add(key);
    for (const auto& key : fixed_dyn_passes()) add(key);
  }
  return passes;
}

void save_dynamic_shape_onnx(DynExportHost& ctx, IRGraph& ir, bool remove_weight, bool save_vexo) {
  if (!ir.dynamic_shapes) throw TypeError("'NoneType' object is not subscriptable");
  if (ir.inputs.empty()) throw IndexError("list index out of range");
  auto first = ir.dynamic_shapes->find(ir.inputs[0]);
  if (first == ir.dynamic_shapes->end()) throw KeyError(pytext::repr(ir.inputs[0]));
  const size_t n = first->second.size();
  std::unordered_set<std::string> ports(ir.inputs.begin(), ir.inputs.end());
  ports.insert(ir.outputs.begin(), ir.outputs.end());
  const QuantTab empty_tab;
  const QuantTab& base_tab = ctx.quant_tab ? *ctx.quant_tab : empty_tab;
  std::vector<std::string> passes;
  bool passes_known = false;
  auto set_file = [&](size_t s, const char* ext) {
    const std::string name = pytext::format("check_dynshape{}{}", {std::to_string(s), ext});
    return ctx.folder.empty() ? name : (std::filesystem::path(ctx.folder) / name).string();
  };
  // The per-set models land in the given folder (a build's private one, or the working folder
  // of a check run) and may go after the compile: a source model of one of their names (a
  // per-set model kept by a check run, loaded again) would be replaced and then removed.
  // Refused before anything is written.
  {
    WriteGuard guard;
    if (ir.ori_model_path) guard.reads(*ir.ori_model_path, "the source model");
    for (const std::string& file : ir.external_files)
      guard.reads(file, pytext::format("the source model's external data '{}'", {file}));
    for (size_t s = 0; s < n; ++s)
      guard.writes(set_file(s, ".onnx"),
                   pytext::format("the model of shape set {}", {std::to_string(s)}));
  }
  if (n > 0 && !(ir.dynamic_diff && !ir.dynamic_diff->empty())) own_shared_reshape_targets(ir, *ir.dynamic_shapes, n);
  add_missing_set_shapes(ir);

  for (size_t s = 0; s < n; ++s) {
    const DynamicShapes& dyn = *ir.dynamic_shapes;
    auto set_shape_of = [&](onnx::ValueInfoProto& vi) {
      auto it = dyn.find(vi.name());
      if (it == dyn.end()) return;
      write_set_shape(vi, int_shape(at(it->second, s, vi.name()), vi.name()), ir.expand_batch_size);
    };
    for (auto& vi : *ir.graph->mutable_value_info()) set_shape_of(vi);
    for (auto* list : {ir.graph->mutable_input(), ir.graph->mutable_output()})
      for (auto& vi : *list)
        if (ports.count(vi.name())) set_shape_of(vi);

    if (ir.dynamic_diff && !ir.dynamic_diff->empty()) {
      for (const auto& [name, values] : *ir.dynamic_diff) set_const_of_set(ir, name, at(values, s, name, "values"));
      for (auto& node : *ir.node) {
        if (node.op_type() != "exLSTM" || node.input_size() == 0) continue;
        auto it = dyn.find(node.input(0));
        if (it == dyn.end()) continue;
        const IntShape shape = int_shape(at(it->second, s, node.input(0)), node.input(0));
        if (shape.empty())
          throw IndexError(pytext::format("The input {} of the exLSTM {} has no dimension to take its sequence size from",
                                          {pytext::repr(node.input(0)), pytext::repr(node.name())}));
        ir.set_attr(node, "sequence_size", shape[0]);
      }
    } else {
      for (auto& node : *ir.node) {
        if (node.op_type() != "Reshape" || node.output_size() == 0 || node.input_size() < 2) continue;
        auto it = dyn.find(node.output(0));
        if (it == dyn.end()) continue;
        const IntShape shape = int_shape(at(it->second, s, node.output(0)), node.output(0));
        set_const_of_set(ir, node.input(1), Tensor(DType::INT64, {static_cast<int64_t>(shape.size())}, shape));
      }
    }

    // The pass list depends on operator types only, which the sets do not change.
    if (!passes_known) {
      passes = dyn_shape_passes(ir);
      passes_known = true;
    }

    std::unique_ptr<IRGraph> copy;
    QuantTab copy_tab;
    IRGraph* work = &ir;
    const QuantTab* work_tab = &base_tab;
    if (!passes.empty()) {
      copy = ir.deepcopy(true, nullptr, false);
      work = copy.get();
      GraphOptimizer opt(*work);
      FuseOpsArgs args;
      args.passes = passes;
      args.check_disable = true;
      args.sort_nodes = false;
      opt.fuse_ops(base_tab, args);
      restore_annotation_params(*work, ir);
      copy_tab = std::move(opt.quant_tab);
      work_tab = &copy_tab;
      QuantTab new_entries = quantise_new_tensors(*work, copy_tab, base_tab);
      // Annotating no tensors changes nothing, so only new tensors need the annotation pass.
      if (!new_entries.empty()) {
        AnnotTab annot = annot_tab_from(new_entries);
        AnnotOptions options;
        options.rm_dataconvert = false;
        options.adjust_float = false;
        add_quant_to_ir(*work, annot, options, AnnotHooks{});
      }
      PropUpdate update;
      update["weights_for_align"] = PropValue{PropValue::Kind::LIST, {}, work->weights_for_align, {}};
      update_fw_inf_to_ir(*work, update);
    }

    if (remove_weight && s > 0 && !has_entry(work->model.metadata_props(), "remove_weight", "true")) {
      auto* entry = work->model.add_metadata_props();
      entry->set_key("remove_weight");
      entry->set_value("true");
    }
    const std::string path = set_file(s, ".onnx");
    work->save_onnx(path);
    if (ctx.add_path) ctx.add_path(path);

    if (save_vexo) {
      if (!ctx.build_vexo) VEXOLog::e("_build_vexo is not built yet!");
      // The working table of the no-rule case is the quantiser's own: compile from a copy.
      QuantTab tab = *work_tab;
      const std::string compiled = ctx.build_vexo(*work, tab);
      const std::string vexo_path = set_file(s, ".vexo");
      std::filesystem::copy_file(compiled, vexo_path, std::filesystem::copy_options::overwrite_existing);
    }
  }
}

}  // namespace vexo
