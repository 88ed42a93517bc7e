// The build request `build`, the quantisation step `_quantize` and the compiler input
// generation `_generate_vexo` of VEXOBase. Each step is called in the order the build road
// fixes; the steps' own logic lives in their modules, this file only sequences them.
#include <nanobind/stl/string.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/model_net/graph_interface.h"
#include "api/calib_kit/fake_tensor.h"
#include "api/model_net/ir_graph.h"
#include "api/vexo_base/graph_create.h"
#include "api/vexo_base/bind_build.h"
#include "api/vexo_base/bind_util.h"
#include "api/vexo_base/bind_guard.h"
#include "api/vexo_utils/dataset.h"
#include "api/vexo_base/bind_pending.h"
#include "api/vexo_base/build_steps.h"
#include "api/vexo_base/vexo_base.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"
#include "common/pytext.h"
#include "common/stage_clock.h"

namespace vexo::vexo_base_py {

using namespace nb::literals;
using vexo::py::text;
using vexo::py::truthy;

namespace fs = std::filesystem;

nb::object option(nb::handle args, const char* name) {
  if (args.is_none() || !nb::hasattr(args, name)) return nb::none();
  return nb::getattr(args, name);
}

nb::object extra_option(nb::handle args, const char* key, nb::object fallback) {
  nb::object kwargs = option(args, "kwargs");
  if (kwargs.is_none()) return fallback;
  return kwargs.attr("get")(key, fallback);
}

nb::object graph_level(nb::handle args) {
  nb::object level = option(args, "optimization_level");
  if (!level.is_none() && !PyIndex_Check(level.ptr()))
    VEXOLog::e(pytext::format("Invalid optimization_level '{}', expect an integer!", {text(level)}));
  return level;
}

bool path_exists(nb::handle path) {
  if (path.is_none()) return false;
  std::error_code ec;
  return fs::exists(vexo::py::fspath(path), ec);
}

std::string dataset_not_a_path(nb::handle dataset) {
  PyObject* p = PyOS_FSPath(dataset.ptr());
  if (p) {
    Py_DECREF(p);
    return "";
  }
  PyErr_Clear();
  return pytext::format("The dataset {} is not a path: give the path of the dataset list file, a text file that names "
                        "one sample (its input files) per line!",
                        {text(nb::repr(dataset))});
}

nb::object dataset_record(nb::handle dataset) {
  if (dataset.is_none()) return nb::none();
  return py::path_str(py::fspath(dataset));
}

namespace {

// One mean and std list serves every shape set of an input, and a 4-D input is normalised
// along dimension 1 at every run: a set with another count there would build a model that
// set can never run. The refusal names the first such set; empty where every set fits.
std::string channel_count_refusal(const IRGraph& g, nb::handle ir, nb::handle inputs_meta) {
  if (g.n_dynamic < 2 || !g.dynamic_shapes || !nb::isinstance<nb::dict>(inputs_meta)) return {};
  nb::dict meta = nb::borrow<nb::dict>(inputs_meta);
  if (!meta.contains("attrs")) return {};
  nb::object attrs = meta["attrs"];
  nb::object shapes = ir.attr("dynamic_shapes");
  if (!nb::isinstance<nb::dict>(attrs) || !nb::isinstance<nb::dict>(shapes)) return {};
  for (auto [name, rec] : nb::borrow<nb::dict>(attrs)) {
    if (!nb::isinstance<nb::dict>(rec) || !nb::borrow<nb::dict>(shapes).contains(name)) continue;
    nb::dict r = nb::borrow<nb::dict>(rec);
    if (!r.contains("mean") || (r.contains("is_output") && vexo::py::truthy(r["is_output"])) ||
        !r.contains("origin_dynamic") || !vexo::py::truthy(r["origin_dynamic"]))
      continue;
    const size_t channels = nb::len(nb::object(r["mean"]));
    size_t i = 0;
    nb::object set_shapes = nb::borrow<nb::dict>(shapes)[name];
    for (nb::handle set_shape : set_shapes) {
      if (PySequence_Check(set_shape.ptr()) && nb::len(set_shape) == 4) {
        nb::object c = set_shape[1];
        if (vexo::py::is_int64(c) && vexo::py::to_int64(c) != static_cast<int64_t>(channels))
          return pytext::format(
              "The shape {} of input '{}' in dynamic_input[{}] has {} channels (dimension 1), but its mean_values and "
              "std_values have {}, one per channel for every set: give every set of the input {} channels!",
              {text(nb::repr(set_shape)), text(nb::str(name)), std::to_string(i), std::to_string(vexo::py::to_int64(c)),
               std::to_string(channels), std::to_string(channels)});
      }
      ++i;
    }
  }
  return {};
}

}  // namespace

bool quantised_here(nb::handle self, nb::handle ir) {
  if (!nb::hasattr(self, "quantizer")) return false;
  nb::object quantizer = nb::getattr(self, "quantizer");
  return !quantizer.is_none() && nb::hasattr(quantizer, "ir") && quantizer.attr("ir").is(ir);
}

namespace {

// A TFLite operator the converter cannot map stays in the loaded graph under its own name
// with the prefix "TFL_" (the load goes on past it, as it is meant to). No engine runs such
// a node, so the build stops before its first pass and names it, instead of leaving the
// user the engine's words about an operator of no domain.
const onnx::NodeProto* unconverted_tflite_node(const onnx::GraphProto& graph) {
  for (const onnx::NodeProto& n : graph.node()) {
    if ((n.domain().empty() || n.domain() == "ai.onnx") && n.op_type().starts_with("TFL_")) return &n;
    for (const onnx::AttributeProto& a : n.attribute()) {
      if (a.has_g())
        if (const onnx::NodeProto* found = unconverted_tflite_node(a.g())) return found;
      for (const onnx::GraphProto& sub : a.graphs())
        if (const onnx::NodeProto* found = unconverted_tflite_node(sub)) return found;
    }
  }
  return nullptr;
}


// A tensor that onnx.save would write out as external data, or whose record it would edit.
bool external_tensor(const onnx::TensorProto& t) { return t.data_location() == onnx::TensorProto::EXTERNAL; }

bool graph_has_external(const onnx::GraphProto& g);

bool nodes_have_external(const google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
  for (const onnx::NodeProto& n : nodes)
    for (const onnx::AttributeProto& a : n.attribute()) {
      if (a.has_t() && external_tensor(a.t())) return true;
      for (const onnx::TensorProto& t : a.tensors())
        if (external_tensor(t)) return true;
      if (a.has_g() && graph_has_external(a.g())) return true;
      for (const onnx::GraphProto& sub : a.graphs())
        if (graph_has_external(sub)) return true;
    }
  return false;
}

bool graph_has_external(const onnx::GraphProto& g) {
  for (const onnx::TensorProto& t : g.initializer())
    if (external_tensor(t)) return true;
  for (const onnx::SparseTensorProto& t : g.sparse_initializer())
    if (external_tensor(t.values()) || external_tensor(t.indices())) return true;
  return nodes_have_external(g.node());
}

}  // namespace

void save_ir_onnx(nb::handle ir, const std::string& path) {
  // The Python road converts a model of the weights' size twice (into a Python message and
  // back to bytes); the graph's message serialises to the same model directly. Anything
  // onnx.save does beyond writing the bytes (external data, the 2 GiB limit's error) stays
  // its own.
  if (nb::isinstance<IRGraph>(ir)) {
    const onnx::ModelProto& model = nb::cast<const IRGraph&>(ir).model;
    bool plain = model.ByteSizeLong() <= static_cast<size_t>(INT_MAX) && !graph_has_external(model.graph());
    for (const onnx::FunctionProto& f : model.functions()) plain = plain && !nodes_have_external(f.node());
    if (plain) {
      nb::gil_scoped_release nogil;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) throw FileError(errno, path);
      errno = 0;
      const bool written = model.SerializeToFileDescriptor(fd);
      const int err = errno ? errno : EIO;
      if (::close(fd) != 0 && written) throw FileError(errno, path);
      if (!written) throw FileError(err, path);
      return;
    }
  }
  nb::module_::import_("onnx").attr("save")(ir.attr("model"), py::path_str(path));
}

void set_act_quant_dtype(nb::handle ir, nb::handle args) {
  nb::object qd = option(args, "quantized_dtype");
  if (qd.is_none()) return;
  if (std::optional<std::string> act = act_quant_dtype_of(text(qd))) nb::cast<IRGraph&>(ir).act_quant_dtype = *act;
}

namespace {

nb::object module(const char* name) { return nb::module_::import_(name); }

bool level_positive(nb::handle level) {
  const int above = PyObject_RichCompareBool(level.ptr(), nb::int_(0).ptr(), Py_GT);
  if (above < 0) throw nb::python_error();
  return above == 1;
}

// The source-model comparison of the QAT checks: the simulator on the source inputs, each
// taken as given in its record's layout, against the source outputs.
void simulator_check(nb::handle self, const char* prefix) {
  nb::object ori_inputs = nb::getattr(self, "ori_inputs");
  const size_t n_input = nb::len(ori_inputs);
  VEXOLog::d(std::string(prefix) + " check ...");
  nb::object sim = module("vexo.api.simulator").attr("Simulator")(self, "log"_a = false, "infer_once"_a = true);
  nb::list formats, pass_through;
  for (size_t i = 0; i < n_input; ++i) {
    formats.append("nchw");
    pass_through.append(0);
  }
  nb::object outs = sim.attr("inference")(ori_inputs, formats, pass_through);
  module("vexo.api.vexo_utils")
      .attr("print_check_results")(prefix, nb::getattr(nb::getattr(self, "ir"), "outputs"),
                                   nb::getattr(self, "ori_outputs"), outs, "cos_threshold"_a = 0.99);
  VEXOLog::d("");
}

bool check_on(nb::handle self) { return truthy(nb::getattr(self, "check")); }

// Table entries compared as the host compares them (dicts and lists by value).
bool differs(nb::handle a, nb::handle b) { return !a.equal(b); }

nb::object op_target_expand(nb::handle args, nb::handle ir) {
  nb::object op_target = option(args, "op_target");
  if (op_target.is_none()) return op_target;
  std::vector<std::string> keys;
  for (nb::handle k : vexo::py::as_list(op_target.attr("keys")())) keys.push_back(text(k));
  std::vector<std::pair<std::string, std::string>> nodes;
  for (const onnx::NodeProto& n : nb::cast<IRGraph&>(ir).model.graph().node())
    nodes.emplace_back(n.op_type(), n.output_size() ? n.output(0) : std::string());
  OpTargetPlan plan = plan_op_target(keys, nodes);
  if (plan.applies()) {
    nb::dict new_op_target;
    for (const auto& [tensor, key] : plan.assign)
      new_op_target[vexo::py::py_str(tensor)] = op_target[vexo::py::py_str(key)];
    op_target.attr("update")(new_op_target);
    for (const std::string& key : plan.expanded) op_target.attr("__delitem__")(vexo::py::py_str(key));
  }
  return op_target;
}

// The hybrid configuration the proposal starts from: the per-layer entries of the table.
nb::dict hybrid_cfg_of(nb::handle quant_tab) {
  static const char* const fields[] = {"qtype", "qmethod", "dtype", "min", "max", "scale", "zero_point", "ori_min",
                                       "ori_max"};
  nb::dict params;
  for (auto [name, entry] : nb::borrow<nb::dict>(quant_tab)) {
    if (!nb::object(entry.attr("get")("qmethod")).equal(nb::str("layer"))) continue;
    nb::dict rec;
    for (const char* f : fields) rec[f] = entry.attr("get")(f);
    params[name] = rec;
  }
  nb::dict cfg;
  cfg["custom_quantize_layers"] = nb::dict();
  cfg["quantize_parameters"] = params;
  return cfg;
}

// The passes rename tensors but keep the names of the nodes they rewrite. The node that made
// each tensor named in set_op_attr, as loaded, finds that tensor again once it is renamed.
struct AttrTarget {
  std::string tensor, node, op_type;
  int output = 0;
};

std::vector<AttrTarget> attr_targets(const IRGraph& g, nb::handle op_attr) {
  std::vector<AttrTarget> out;
  if (op_attr.is_none() || !PyDict_Check(op_attr.ptr())) return out;
  for (auto [key, value] : nb::borrow<nb::dict>(op_attr)) {
    if (!nb::isinstance<nb::str>(key)) continue;
    const std::string tensor = text(key);
    const std::vector<onnx::NodeProto*> made_by = g.pre_nodes(tensor);
    if (made_by.empty() || made_by.front()->name().empty()) continue;
    const onnx::NodeProto& n = *made_by.front();
    int at = 0;
    while (at < n.output_size() && n.output(at) != tensor) ++at;
    out.push_back({tensor, n.name(), n.op_type(), at});
  }
  return out;
}

// set_op_attr with each tensor that no node makes any more named by the output of the node
// that made it, where exactly one node of that name and op type is left. A new dictionary:
// the configuration keeps the names the user gave.
nb::object follow_attr_targets(const IRGraph& g, nb::handle op_attr, const std::vector<AttrTarget>& targets) {
  nb::dict given = nb::borrow<nb::dict>(op_attr);
  nb::dict out;
  for (auto [key, value] : given) {
    nb::object name = nb::borrow(key);
    if (nb::isinstance<nb::str>(key)) {
      const std::string tensor = text(key);
      auto t = std::find_if(targets.begin(), targets.end(), [&](const AttrTarget& a) { return a.tensor == tensor; });
      if (t != targets.end() && g.pre_nodes(tensor).empty()) {
        const onnx::NodeProto* found = nullptr;
        int n_found = 0;
        for (const auto& n : g.model.graph().node())
          if (n.name() == t->node && n.op_type() == t->op_type) found = &n, ++n_found;
        if (n_found == 1 && t->output < found->output_size()) {
          const std::string& now = found->output(t->output);
          // As the model's names come back to Python: whole, bytes that are not UTF-8 kept.
          nb::str now_py = py::path_str(now);
          if (!now.empty() && !given.contains(now_py) && !out.contains(now_py)) name = now_py;
        }
      }
    }
    out[name] = value;
  }
  return out;
}

nb::object build(nb::handle self, bool do_quantization, nb::object dataset, nb::handle expand_batch_size,
                 bool return_opt_ir, bool mix_search) {
  nb::cast<VEXOBase&>(self).refuse_released("build");
  // Warnings that repeat through the build's passes (the fusion of each shape set's model
  // among them) are given once.
  WarnOnceScope once;
  VEXOBase& base = nb::cast<VEXOBase&>(self);
  nb::object ir = nb::getattr(self, "ir");
  nb::object args = nb::getattr(self, "args");
  if (ir.is_none()) {
    VEXOLog::e("The model has not been loaded, please load it first!", false);
    return nb::int_(-1);
  }
  IRGraph& g = nb::cast<IRGraph&>(ir);
  if (load_unfinished(self, g.inputs)) {
    VEXOLog::e(kLoadUnfinished, false);
    return nb::int_(-1);
  }
  const std::vector<AttrTarget> op_attr_targets = attr_targets(g, extra_option(args, "set_op_attr", nb::none()));
  if (const onnx::NodeProto* n = unconverted_tflite_node(g.model.graph())) {
    nb::object source = nb::getattr(self, "ori_model_path");
    const std::string file = source.is_none() ? "the TFLite file" : "the TFLite file '" + text(nb::str(source)) + "'";
    VEXOLog::e(pytext::format("The TFLite operator '{}' of node '{}' in {} could not be converted to ONNX, so the model "
                              "cannot be built: replace it in the source model with operators the converter supports.",
                              {n->op_type().substr(4), n->name(), file}),
               false);
    return nb::int_(-1);
  }
  const bool needs_dataset = do_quantization || mix_search;
  if (needs_dataset && dataset.is_none()) {
    VEXOLog::e("If set do_quantization = True or mix_search = True, dataset file need be provided. But it`s value is "
               "None!",
               false);
    return nb::int_(-1);
  }
  if (std::string refused = dataset_not_a_path(dataset); needs_dataset && !refused.empty()) {
    VEXOLog::e(refused, false);
    return nb::int_(-1);
  }
  if (needs_dataset && !path_exists(dataset)) {
    VEXOLog::e(pytext::format("Dataset file {} not found!", {text(nb::str(dataset))}), false);
    return nb::int_(-1);
  }
  if (!needs_dataset) {
    if (!g.qat && (base.npu_target == "t3" || base.npu_target == "w1")) {
      VEXOLog::e(pytext::format("Current target_platform({}) not support do_quantization = False!",
                                {text(nb::str(option(args, "target_platform")))}),
                 false);
      return nb::int_(-1);
    }
    if (!dataset.is_none()) {
      VEXOLog::w(pytext::format("The dataset='{}' is ignored because do_quantization = False!", {text(nb::str(dataset))}));
      dataset = nb::none();
    }
  }
  if (g.qat && do_quantization) {
    VEXOLog::e("If a quantized model has been import, please set do_quantization = False.", false);
    return nb::int_(-1);
  }
  // The YUV stage's new inputs are made for one height and width: set 0's.
  if (g.n_dynamic > 1 && do_quantization) {
    nb::object yuv = option(args, "inputs_yuv_fmt");
    bool asks = false;
    if (PyList_Check(yuv.ptr()))
      for (nb::handle f : yuv) asks = asks || !f.is_none();
    if (asks) {
      VEXOLog::e("inputs_yuv_fmt makes Y and UV inputs of one height and width, but dynamic_input gives several: "
                 "build each input size apart to take YUV inputs.",
                 false);
      return nb::int_(-1);
    }
  }
  if (std::string refused = channel_count_refusal(g, ir, nb::getattr(self, "inputs_meta")); !refused.empty()) {
    VEXOLog::e(refused, false);
    return nb::int_(-1);
  }
  nb::object n = self.attr("_expand_batch_size_check")(expand_batch_size);
  if (vexo::py::to_int64(n) < 1) return n;
  // A graph quantised here already holds the converters and ranges of that run: a second
  // optimisation of it would fail far from the cause.
  const bool finished = path_exists(py::path_str(base.check_vexo_path));
  if (finished || quantised_here(self, ir)) {
    VEXOLog::e(!finished && base.build_stopped
                   ? kBuildUnfinished
                   : "Repeat call the 'vexo.build' or 'vexo.hybrid_quantization_step1' is not allow!",
               false);
    return nb::int_(-1);
  }
  // Stored only once the request is taken: the simulator runs the finished build at this
  // batch size, so a refused repeat must not change it.
  g.expand_batch_size = vexo::py::to_int64(n);

  // The check runs of the passes hold each tensor of the loaded graph whole; the calibration
  // and the folding bound what the passes make of it.
  refuse_oversized_tensors(g);
  nb::object inputs_meta = nb::getattr(self, "inputs_meta");
  inputs_meta["dataset"] = dataset_record(dataset);
  g.do_quantization = do_quantization;
  if (do_quantization)
    set_act_quant_dtype(ir, args);
  else
    g.act_quant_dtype = "fp16";

  nb::object qat_inf = nb::getattr(self, "qat_inf");
  nb::object graph_opt = module("vexo.api.pass_driver")
                             .attr("GraphOptimizer")(ir, inputs_meta, nb::getattr(self, "input_feed"),
                                                     nb::getattr(self, "ori_outputs"));
  base.build_stopped = true;
  stage_clock::mark("base optimisation");
  graph_opt.attr("base_optimize")(nb::getattr(self, "ir_opset"));
  stage_clock::mark("folding");
  graph_opt.attr("fold_constant")(qat_inf);
  self.attr("_update_meta_with_ir")();
  stage_clock::mark("correction");
  graph_opt.attr("correct_ops")(qat_inf);
  nb::object passes_dis = extra_option(args, "disable_rules", nb::list());

  if (!g.qat) {
    // A placeholder set: every pass that asks whether the graph has dynamic shapes says yes,
    // so the graph handed back suits any of the caller's shape sets.
    if (return_opt_ir) g.dynamic_shapes = DynamicShapes{{"xxxxxxxxxxxx", {}}};
    stage_clock::mark("fusion passes");
    graph_opt.attr("fuse_ops")("passes_dis"_a = passes_dis);
    nb::object chunk_kind = extra_option(args, "chunk_kind", nb::dict());
    if (truthy(chunk_kind)) nb::setattr(graph_opt, "ir", call_chunk_cvt(graph_opt, chunk_kind));
    if (return_opt_ir) return nb::getattr(self, "ir");
    sparsify_and_trim(graph_opt, args, do_quantization);
    nb::object op_target = op_target_expand(args, ir);
    nb::setattr(ir, "op_target", op_target);
    quantize(self, do_quantization, nb::dict(), nb::none(), false);
    nb::object quantizer = nb::getattr(self, "quantizer");
    if (mix_search) {
      nb::object param;
      nb::object cos = nb::object(), euc = nb::object();
      if (do_quantization) {
        param = quantizer.attr("param");
        cos = option(args, "mix_search_cos_thresh");
        euc = option(args, "mix_search_euc_thresh");
      } else {
        nb::dict p;
        p["qtype"] = nb::str(qtype_of(text(option(args, "quantized_dtype"))).c_str());
        p["qmethod"] = option(args, "quantized_method");
        p["qalgorithm"] = option(args, "quantized_algorithm");
        p["qnbins"] = 1024;
        p["inputs_meta"] = inputs_meta;
        p["sparse_infer"] = option(args, "sparse_infer");
        param = p;
      }
      nb::object tab = quantizer.attr("quant_tab");
      nb::object adjusted = call_mix_search(ir, param, do_quantization, tab, cos, euc);
      for (auto [name, entry] : nb::borrow<nb::dict>(adjusted))
        if (vexo::py::contains(tab, name) && differs(tab[name], entry)) tab[name] = entry;
      nb::setattr(quantizer, "quant_tab", tab);
    }
    nb::object level = option(args, "quantized_hybrid_level");
    // Compared as the host's number: config takes a level of any size.
    if (!level.is_none() && level_positive(level)) {
      nb::dict hybrid_cfg = hybrid_cfg_of(quantizer.attr("quant_tab"));
      hybrid_cfg["custom_quantize_layers"] =
          call_hybrid_proposal(quantizer.attr("ir"), quantizer.attr("param"), quantizer.attr("quant_tab"), hybrid_cfg,
                               nb::int_(1));
      call_load_hybrid_cfg(quantizer, hybrid_cfg);
    }
  } else {
    const GraphInterface io = graph_interface(g);
    call_elimate_quant_node2(ir, qat_inf);
    InterfaceLeave int8_as_float;
    int8_as_float.int8_as_float = true;
    check_graph_interface(g, io, "elimate_quant_node2", int8_as_float);
    quantize(self, do_quantization, qat_inf, nb::none(), false);
    nb::object quantizer = nb::getattr(self, "quantizer");
    graph_opt.attr("fuse_ops")(quantizer.attr("quant_tab"), "passes_dis"_a = passes_dis);
    // The pass edits the table it was handed; the quantiser keeps that edited table.
    nb::object tab = graph_opt.attr("quant_tab");
    nb::dict param;
    param["inputs_meta"] = inputs_meta;
    module("vexo.api.calib_kit").attr("compute_param")(ir, tab, param);
    nb::setattr(quantizer, "quant_tab", tab);
    // The trained parameters must be ones the model file and the simulator can hold.
    check_channel_readers(nb::cast<IRGraph&>(ir), vexo::py::quant_tab_from_py(tab));
    if (check_on(self) && !nb::getattr(self, "ori_inputs").is_none()) simulator_check(self, "fuse_ops");
  }

  // Closing steps, both roads.
  stage_clock::mark("annotation");
  self.attr("_recover_const_share")();
  ir = nb::getattr(self, "ir");
  if (check_on(self)) save_check_dump(self, ir, "check6_dtype_cast.onnx");
  nb::object op_attr = extra_option(args, "set_op_attr", nb::none());
  if (!op_attr.is_none() && truthy(op_attr)) {
    op_attr = follow_attr_targets(nb::cast<IRGraph&>(ir), op_attr, op_attr_targets);
    ir = module("vexo.api.vexo_utils").attr("setting_op_attr")(ir, op_attr);
    nb::setattr(self, "ir", ir);
  }
  if (!do_quantization && !option(args, "inputs_yuv_fmt").is_none())
    VEXOLog::e("    inputs_yuv_fmt only available when do quantization is True. Ignore yuv module plus in", false);
  else {
    IRGraph& final_ir = nb::cast<IRGraph&>(ir);
    const GraphInterface io = graph_interface(final_ir);
    call_insert_yuv_preprocess(ir, nb::getattr(self, "quantizer"), inputs_meta, args);
    // The inputs are the ones the user asked to replace by the Y and UV planes.
    InterfaceLeave yuv_inputs;
    yuv_inputs.inputs = !option(args, "inputs_yuv_fmt").is_none();
    check_graph_interface(final_ir, io, "insert_yuv_preprocess", yuv_inputs);
  }
  nb::object diff = nb::getattr(self, "dynamic_diff_multi_onnx");
  if (!diff.is_none() && truthy(diff)) nb::setattr(ir, "dynamic_diff", diff);
  nb::object ret = generate_vexo(self);
  base.build_stopped = false;
  stage_clock::mark("end");
  if (!ret.equal(nb::int_(0))) return nb::int_(-1);
  if (const char* full = std::getenv("FULL_MODEL_TEST"); full && std::string(full) == "1") {
    nb::tuple pt = nb::tuple(ir.attr("calc_params_tflops")());
    // Written whole, replacing an earlier file: a rename over it.
    write_file_atomic("./optimized_onnx_infor.txt",
                      pytext::format("PARAMS={}MB, TFLOPS={}T\n", {text(nb::str(pt[0])), text(nb::str(pt[1]))}));
  }
  return nb::int_(0);
}

}  // namespace

void sparsify_and_trim(nb::handle graph_opt, nb::handle args, bool do_quantization) {
  // The sparsification checks the graph's inputs and outputs itself, before its folding.
  call_zero_mask(graph_opt, do_quantization);
  if (!truthy(option(args, "channel_trim"))) return;
  nb::object ir = graph_opt.attr("ir");
  IRGraph& g = nb::cast<IRGraph&>(ir);
  const GraphInterface io = graph_interface(g);
  graph_opt.attr("channel_trim")();
  check_graph_interface(g, io, "channel_trim");
}

int quantize(nb::handle self, bool do_quant, nb::handle qat_inf, nb::handle quant_alg, bool cal_entropy) {
  nb::object args = nb::getattr(self, "args");
  nb::object ir = nb::getattr(self, "ir");
  const IRGraph& g = nb::cast<const IRGraph&>(ir);
  nb::object op_target = option(args, "op_target");
  if (!op_target.is_none()) {
    for (nb::handle key : vexo::py::as_list(op_target.attr("keys")())) {
      const std::string k = text(key);
      if (!g.operands.count(k) || g.is_graph_input(k))
        VEXOLog::e(pytext::format("Invalid key of '{}' in 'op_target'!", {k}));
    }
  }
  nb::object inputs_meta = nb::getattr(self, "inputs_meta");
  nb::object Quantizer = module("vexo.api.quantizer").attr("Quantizer");
  nb::dict param;
  nb::object quantizer;
  if (do_quant) {
    QuantDtypes d = quant_dtypes_of(text(option(args, "quantized_dtype")));
    param["qtype"] = d.qtype;
    param["dtype_w"] = d.dtype_w;
    param["dtype_a"] = d.dtype_a;
    param["qmethod"] = option(args, "quantized_method");
    param["qalgorithm"] = !quant_alg.is_none() && truthy(quant_alg) ? nb::borrow(quant_alg)
                                                                     : option(args, "quantized_algorithm");
    param["qnbins"] = 1024;
    param["inputs_meta"] = inputs_meta;
    param["sparse_infer"] = option(args, "sparse_infer");
    quantizer = Quantizer(ir, param, "cal_entropy"_a = cal_entropy);
    nb::setattr(self, "quantizer", quantizer);
    // A line without a file for every input would fail deep in the calibration with a bare
    // index error; it is named here.
    nb::object dataset = nb::borrow<nb::dict>(inputs_meta).contains("dataset") ? nb::object(inputs_meta["dataset"])
                                                                               : nb::none();
    // The list is read where activations are calibrated, and by the weight search of "gdq",
    // which runs over the samples in a weight-only build too.
    nb::object alg = param["qalgorithm"];
    const bool reads_samples = (!d.dtype_a.empty() && d.dtype_a.find("int") != std::string::npos) ||
                               (nb::isinstance<nb::str>(alg) && text(alg) == "gdq");
    if (nb::isinstance<nb::str>(dataset) && reads_samples) check_sample_entries(text(dataset), g.inputs.size());
    quantizer.attr("run")(inputs_meta);
  } else if (g.qat) {
    param["dtype_a"] = "int8";
    param["dtype_w"] = "int8";
    param["qtype"] = "asym";
    param["qmethod"] = "layer";
    param["inputs_meta"] = inputs_meta;
    param["sparse_infer"] = option(args, "sparse_infer");
    quantizer = Quantizer(ir, param);
    nb::setattr(self, "quantizer", quantizer);
    quantizer.attr("load_qat_inf")(qat_inf.is_none() ? nb::object(nb::dict()) : nb::borrow(qat_inf), inputs_meta);
    if (check_on(self) && !nb::getattr(self, "ori_inputs").is_none()) simulator_check(self, "qat_inf_loader");
  } else {
    nb::object float_dtype = option(args, "float_dtype");
    param["dtype_a"] = float_dtype;
    param["dtype_w"] = float_dtype;
    param["qtype"] = "";
    param["qmethod"] = "";
    param["inputs_meta"] = inputs_meta;
    param["sparse_infer"] = option(args, "sparse_infer");
    quantizer = Quantizer(ir, param);
    nb::setattr(self, "quantizer", quantizer);
    quantizer.attr("run")(inputs_meta);
  }
  return 0;
}

nb::object generate_vexo(nb::handle self) {
  VEXOBase& base = nb::cast<VEXOBase&>(self);
  nb::object api_ir = nb::getattr(self, "ir");
  nb::object args = nb::getattr(self, "args");
  nb::object ir = api_ir.attr("deepcopy")();
  nb::object node_kit = module("vexo.api.node_kit");
  nb::object shapes = api_ir.attr("dynamic_shapes");
  const bool dynamic = !shapes.is_none() && truthy(shapes);
  if (dynamic) {
    api_ir.attr("update_dynamic_shapes")("log"_a = true);
    built_sets_fit(nb::cast<IRGraph&>(api_ir));
    ir.attr("update_dynamic_shapes")("shapes"_a = module("builtins").attr("dict")(api_ir.attr("dynamic_shapes")));
    node_kit.attr("add_share_weight_inf_to_ir")(ir);
  }
  nb::object quant_tab = module("copy").attr("deepcopy")(nb::getattr(self, "quantizer").attr("quant_tab"));
  // The boundary clean-up passes run inside the annotation; the Reshape removal changes the
  // shapes of inputs and outputs only when the user asked for it.
  const GraphInterface io = graph_interface(nb::cast<const IRGraph&>(ir));
  nb::object rm_reshape = option(args, "remove_reshape");
  node_kit.attr("add_quant_to_ir")(ir, quant_tab, "rm_reshape"_a = rm_reshape, "args"_a = args);
  InterfaceLeave reshaped;
  reshaped.ranks = truthy(rm_reshape);
  check_graph_interface(nb::cast<const IRGraph&>(ir), io, "add_quant_to_ir", reshaped);
  const std::string ext_dir = base.external_data_folder(fs::current_path().string());
  node_kit.attr("add_fw_inf_to_ir")(self, ir, quant_tab, "folder"_a = py::path_str(ext_dir));
  const bool ir_dynamic = [&] {
    nb::object s = ir.attr("dynamic_shapes");
    return !s.is_none() && truthy(s);
  }();
  const std::string tmp_onnx = (fs::path(base.temp_dir.name()) / "check.onnx").string();
  stage_clock::mark("compile");
  if (ir_dynamic) {
    // The compile reads every listed path: paths of an earlier generation on this object
    // would pair the shape sets with models of another run.
    base.dyn_check_onnx_paths.clear();
    // The per-set models are the compile's working copies (see per_set_folder).
    node_kit.attr("save_dynamic_shape_onnx")(self, ir, DEBUG_DYNSHAPE_REMOVE_WEIGHT, DEBUG_SAVE_ALL_SHAPE_VEXO,
                                             "folder"_a = per_set_folder(self));
  } else {
    save_ir_onnx(ir, tmp_onnx);
    // Written whole, so that a failure names the file in the working folder, not the
    // temporary one it comes from.
    if (base.check && check_dump_allowed(self, "check.onnx")) write_file_atomic("check.onnx", read_file(tmp_onnx));
  }
  // The compile's weight files and per-set models are its working copies: they go when it
  // fails as well (they may be gigabytes), unless the check keeps them for the user.
  auto clean = [&] {
    if (base.check) return;
    remove_working_path(ext_dir);  // the object's private folder's
    for (const std::string& p : base.dyn_check_onnx_paths) remove_working_path(p);
  };
  nb::object ret;
  try {
    ret = call_build_vexo(self, ir, quant_tab);
  } catch (...) {
    clean();
    throw;
  }
  clean();
  return ret;
}

void bind_build(nb::module_& m) {
  m.def(
      "_save_ir_onnx", [](nb::handle ir, nb::handle path) { save_ir_onnx(ir, vexo::py::fspath(path)); }, "ir"_a,
      "path"_a);
  auto cls = nb::borrow<nb::class_<VEXOBase>>(m.attr("VEXOBase"));
  cls.def(
      "build",
      [](VEXOBase& b, nb::handle do_quantization, nb::object dataset, nb::handle expand_batch_size,
         nb::handle return_opt_ir, nb::handle mix_search) {
        return build(nb::find(&b), truthy(do_quantization), std::move(dataset), expand_batch_size,
                     truthy(return_opt_ir), truthy(mix_search));
      },
      "do_quantization"_a.none() = true, "dataset"_a.none() = nb::none(), "expand_batch_size"_a.none() = nb::none(),
      "return_opt_ir"_a.none() = false, "mix_search"_a.none() = false);
  cls.def(
      "_quantize",
      [](VEXOBase& b, nb::handle do_quant, nb::handle qat_inf, nb::handle quant_alg, nb::handle cal_entropy) {
        return quantize(nb::find(&b), truthy(do_quant), qat_inf, quant_alg, truthy(cal_entropy));
      },
      "do_quant"_a.none(), "qat_inf"_a.none() = nb::none(), "quant_alg"_a.none() = nb::none(),
      "cal_entropy"_a.none() = false);
  cls.def("_generate_vexo", [](VEXOBase& b) { return generate_vexo(nb::find(&b)); });
}

}  // namespace vexo::vexo_base_py
