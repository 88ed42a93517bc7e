// The two steps of hybrid quantisation on VEXOBase. Step 1 optimises and quantises and writes
// the model, the state step 2 needs and the editable configuration side by side; step 2 reads
// them back (in this object or a fresh one), applies the configuration and compiles.
#include <nanobind/stl/string.h>

#include <filesystem>
#include <limits>
#include <vector>

#include "api/model_net/ir_graph.h"
#include "api/quantizer/custom_pairs_py.h"
#include "api/vexo_base/bind_build.h"
#include "api/vexo_base/bind_guard.h"
#include "api/vexo_base/bind_util.h"
#include "api/vexo_base/bind_pending.h"
#include "api/vexo_base/vexo_base.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/py/safe_pickle.h"
#include "common/pytext.h"

namespace vexo::vexo_base_py {
namespace {

using namespace nb::literals;
using vexo::py::text;
using vexo::py::truthy;

namespace fs = std::filesystem;

nb::object module(const char* name) { return nb::module_::import_(name); }

int refuse(const std::string& msg) {
  VEXOLog::e(msg, false);
  return -1;
}

std::string str_of(nb::handle v) { return text(nb::str(v)); }

// The configuration record travels as its plain fields, so that the data file holds only
// what the restricted unpickler admits; step 2 makes the record again from them.
nb::object record_fields(nb::handle args) {
  if (args.is_none() || !nb::hasattr(args, "__dict__")) return nb::borrow(args);
  return module("builtins").attr("dict")(nb::getattr(args, "__dict__"));
}

nb::object record_of(nb::handle fields) {
  if (!nb::isinstance<nb::dict>(fields)) return nb::borrow(fields);
  nb::object cls = module("vexo.api.vexo_api").attr("OptionsRecord");
  return cls(**nb::borrow<nb::dict>(fields));
}


bool is_list(nb::handle h) { return PyList_Check(h.ptr()); }

// Step 2's configuration against step 1's: equal records, or records that differ only in the
// order of the same shape sets. Graph creation stored step 1's sets largest first; the user
// gives them in the order they wrote them.
bool same_config(nb::handle args, nb::handle stored) {
  if (args.equal(stored)) return true;
  if (!nb::hasattr(args, "__dict__") || !nb::hasattr(stored, "__dict__") || !args.type().is(stored.type()))
    return false;
  nb::dict mine = nb::borrow<nb::dict>(module("builtins").attr("dict")(nb::getattr(args, "__dict__")));
  nb::dict theirs = nb::borrow<nb::dict>(module("builtins").attr("dict")(nb::getattr(stored, "__dict__")));
  nb::object sets = mine.attr("pop")("dynamic_input", nb::none());
  nb::object stored_sets = theirs.attr("pop")("dynamic_input", nb::none());
  if (!mine.equal(theirs) || !is_list(sets) || !is_list(stored_sets) || nb::len(sets) != nb::len(stored_sets))
    return false;
  // The same sets as a multiset: each of step 2's matches one of step 1's not yet taken.
  std::vector<bool> taken(nb::len(stored_sets), false);
  nb::list want = nb::borrow<nb::list>(stored_sets);
  for (nb::handle set : nb::borrow<nb::list>(sets)) {
    bool found = false;
    for (size_t k = 0; k < taken.size() && !found; ++k)
      if (!taken[k] && nb::object(want[k]).equal(set)) taken[k] = found = true;
    if (!found) return false;
  }
  return true;
}

int step1(nb::handle self, nb::object dataset, nb::handle expand_batch_size, nb::handle output_path, bool proposal,
          nb::handle proposal_dataset_size, nb::object custom_hybrid) {
  VEXOBase& base = nb::cast<VEXOBase&>(self);
  base.refuse_released("hybrid_quantization_step1");
  nb::object ir = nb::getattr(self, "ir");
  nb::object args = nb::getattr(self, "args");
  if (ir.is_none()) return refuse("The model has not been loaded, please load it first!");
  if (load_unfinished(self, nb::cast<IRGraph&>(ir).inputs)) return refuse(kLoadUnfinished);
  if (dataset.is_none()) return refuse("The dataset file need be provided. But it`s value is None!");
  if (std::string refused = dataset_not_a_path(dataset); !refused.empty()) return refuse(refused);
  if (!path_exists(dataset)) return refuse(pytext::format("The dataset file {} not found!", {str_of(dataset)}));
  const bool has_output_path = !output_path.is_none() && truthy(output_path);
  if (has_output_path) {
    // A number or a list would otherwise stop the call with a bare conversion error.
    PyObject* p = PyOS_FSPath(output_path.ptr());
    if (!p) {
      PyErr_Clear();
      return refuse(pytext::format("The output_path {} is not a path: give the directory that receives the three files!",
                                   {vexo::py::text(nb::repr(output_path))}));
    }
    Py_DECREF(p);
  }
  if (has_output_path && !path_exists(output_path))
    return refuse(pytext::format("The output_path '{}' not found!", {str_of(output_path)}));
  // A file there would stop the step when it writes, after its whole run.
  if (has_output_path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(vexo::py::fspath(output_path), ec))
      return refuse(pytext::format("The output_path '{}' is not a directory!", {str_of(output_path)}));
  }
  IRGraph& g = nb::cast<IRGraph&>(ir);
  if (g.qat) return refuse("Not support QAT model!");
  nb::object n = self.attr("_expand_batch_size_check")(expand_batch_size);
  if (vexo::py::to_int64(n) < 1) return static_cast<int>(vexo::py::to_int64(n));
  // A finished build runs at the batch size it was made for: the repeat this call is refused
  // below as must not change it.
  const bool built = path_exists(py::path_str(base.check_vexo_path)) || quantised_here(self, ir);
  if (!built) g.expand_batch_size = vexo::py::to_int64(n);
  nb::object alg = option(args, "quantized_algorithm");
  const std::string alg_text = str_of(alg);
  if (!nb::isinstance<nb::str>(alg) || (alg_text != "normal" && alg_text != "kl_divergence" && alg_text != "mmse"))
    return refuse(pytext::format("The quantized_algorithm {} not supported in hybrid quantization, only support "
                                 "'normal', 'kl_divergence' or 'mmse'!",
                                 {alg_text}));
  // The size counts for the proposal alone, which caps it at the dataset's samples: without a
  // proposal it is not looked at (the writer gets its default, as it would stop on a value
  // of another type after two files are written), and an integer beyond 64 bits asks for all.
  nb::object proposal_size = nb::int_(1);
  if (proposal) {
    // A float, a text or an object whose integer conversion fails (an array of one element)
    // would otherwise stop the call with a bare conversion error.
    nb::object size;
    if (PyIndex_Check(proposal_dataset_size.ptr())) size = nb::steal(PyNumber_Index(proposal_dataset_size.ptr()));
    if (!size.is_valid()) {
      PyErr_Clear();
      return refuse(pytext::format("The proposal_dataset_size must be an integer, got {} {}!",
                                   {vexo::py::text(proposal_dataset_size.type().attr("__name__")),
                                    vexo::py::text(nb::repr(proposal_dataset_size))}));
    }
    const auto compare = [&](int64_t bound, int op) {
      const int r = PyObject_RichCompareBool(size.ptr(), nb::int_(bound).ptr(), op);
      if (r < 0) throw nb::python_error();
      return r == 1;
    };
    if (compare(1, Py_LT)) return refuse("The proposal_dataset_size must >= 1!");
    const int64_t most = std::numeric_limits<int64_t>::max();
    proposal_size = compare(most, Py_GT) ? nb::object(nb::int_(most)) : size;
  }
  if (built)
    return refuse(!path_exists(py::path_str(base.check_vexo_path)) && base.build_stopped
                      ? kBuildUnfinished
                      : "Repeat call the 'vexo.build' or 'vexo.hybrid_quantization_step1' is not allow!");
  if (option_given(custom_hybrid)) {
    bool ok = is_list(custom_hybrid);
    if (ok)
      for (nb::handle pair : custom_hybrid) ok = ok && is_list(pair);
    if (!ok) return refuse(pytext::format("The custom_hybrid {} must be a list of list!", {str_of(custom_hybrid)}));
  } else if (!custom_hybrid.is_none()) {
    custom_hybrid = nb::none();  // an empty list asks for nothing
  }
  nb::object os_path = module("os").attr("path");
  nb::object name = os_path.attr("splitext")(os_path.attr("basename")(nb::getattr(self, "ori_model_path")))[0];
  // Paths in the file system's encoding, which need not be UTF-8.
  std::string base_name = vexo::py::fspath(name);
  if (has_output_path) base_name = vexo::py::fspath(os_path.attr("abspath")(output_path)) + "/" + base_name;
  try {
    // Checked before the long run: none of the three files may replace the model, its
    // data, the dataset list or one another.
    WriteGuard guard = source_guard(self);
    guard.reads(vexo::py::fspath(dataset), "the dataset list");
    guard.writes(base_name + ".model", "the optimised model of step 1");
    guard.writes(base_name + ".data", "the state file of step 1");
    guard.writes(base_name + ".quantization.cfg", "the hybrid configuration of step 1");
  } catch (const Error& e) {
    return refuse(e.what());
  }
  set_act_quant_dtype(ir, args);
  nb::object inputs_meta = nb::getattr(self, "inputs_meta");
  inputs_meta["dataset"] = dataset_record(dataset);

  nb::object qat_inf = nb::getattr(self, "qat_inf");
  nb::object graph_opt = module("vexo.api.pass_driver")
                             .attr("GraphOptimizer")(ir, inputs_meta, nb::getattr(self, "input_feed"),
                                                     nb::getattr(self, "ori_outputs"));
  graph_opt.attr("base_optimize")(nb::getattr(self, "ir_opset"));
  graph_opt.attr("fold_constant")(qat_inf);
  graph_opt.attr("correct_ops")(qat_inf);
  graph_opt.attr("fuse_ops")("passes_dis"_a = extra_option(args, "disable_rules", nb::list()));
  sparsify_and_trim(graph_opt, args, true);

  // MMSE is recorded for step 2, whose configuration loading runs it; here KL-divergence
  // gives the ranges it starts from.
  nb::object quant_alg = alg_text == "mmse" ? nb::object(nb::str("kl_divergence")) : nb::none();
  quantize(self, true, nb::none(), quant_alg, !proposal);
  nb::object quantizer = nb::getattr(self, "quantizer");
  quantizer.attr("param")["qalgorithm"] = alg;
  // The pairs name tensors of the quantised graph (its converters among them), so they are
  // checked only now, but before any of the three files is written: a bad pair leaves no
  // model and state beside an older configuration.
  if (!proposal && !custom_hybrid.is_none())
    check_custom_pairs(nb::cast<const IRGraph&>(nb::getattr(self, "ir")),
                       text(py::path_str(base_name + ".quantization.cfg")), vexo::py::custom_pairs_of(custom_hybrid));

  ir.attr("save_onnx")(py::path_str(base_name + ".model"), "save_large"_a = true);
  nb::dict data;
  data["ori_model_path"] = nb::getattr(self, "ori_model_path");
  data["quantizer.param"] = quantizer.attr("param");
  data["inputs_meta"] = inputs_meta;
  data["expand_batch_size"] = g.expand_batch_size;
  data["args"] = record_fields(args);
  data["quant_tab"] = quantizer.attr("quant_tab");
  data["npu_target"] = nb::getattr(self, "npu_target");
  // The model file holds set 0's shapes and constants alone: the sets travel beside it
  // (a build for one shape writes the file as before).
  if (g.n_dynamic > 0 && g.dynamic_shapes) {
    data["dynamic_shapes"] = ir.attr("dynamic_shapes");
    // Sets from several model files keep their constants on this object until the model is
    // generated: step 2, maybe in a fresh object, needs them as well.
    nb::object diff = ir.attr("dynamic_diff");
    nb::object from_files = nb::getattr(self, "dynamic_diff_multi_onnx");
    if (diff.is_none() && !from_files.is_none() && truthy(from_files)) diff = from_files;
    data["dynamic_diff"] = diff;
    data["n_dynamic"] = g.n_dynamic;
  }
  nb::bytes pickled = nb::borrow<nb::bytes>(module("pickle").attr("dumps")(data));
  write_file_atomic(base_name + ".data", std::string_view(pickled.c_str(), pickled.size()));
  call_save_hybrid_cfg(quantizer, py::path_str(base_name + ".quantization.cfg"), nb::bool_(proposal),
                       proposal_size, custom_hybrid);
  return 0;
}

int step2(nb::handle self, nb::handle model_input, nb::handle data_input, nb::handle model_quantization_cfg,
          nb::handle dataset) {
  VEXOBase& base = nb::cast<VEXOBase&>(self);
  base.refuse_released("hybrid_quantization_step2");
  if (!path_exists(model_input))
    return refuse(pytext::format("The model_input file {} not found!", {str_of(model_input)}));
  if (!path_exists(data_input))
    return refuse(pytext::format("The data_input file {} not found!", {str_of(data_input)}));
  if (!path_exists(model_quantization_cfg))
    return refuse(pytext::format("The model_quantization_cfg file {} not found!", {str_of(model_quantization_cfg)}));
  if (!dataset.is_none()) VEXOLog::w("The dataset is not required in hybrid_quantization_step2!");

  // The file may come from anywhere: read without letting it run code.
  nb::object d;
  try {
    d = vexo::py::safe_pickle_load(vexo::py::fspath(data_input));
  } catch (nb::python_error& e) {
    // A damaged or empty file surfaces as the unpickler's traceback (a bare EOFError), which
    // names neither the file nor what is wrong with it; a refusal comes as its own sentence.
    const std::string why = text(nb::str(e.value()));
    const std::string kind = text(e.type().attr("__name__"));
    VEXOLog::e(pytext::format("The data_input file {} is not a readable state file of hybrid_quantization_step1 ({})!",
                              {str_of(data_input), why.empty() ? kind : kind + ": " + why}));
  }
  if (!nb::isinstance<nb::dict>(d))
    VEXOLog::e(pytext::format("The data_input file {} holds no mapping of the state of hybrid_quantization_step1!",
                              {str_of(data_input)}));
  refuse_malformed_entries(d, str_of(data_input), "state file of hybrid_quantization_step1",
                           {{"ori_model_path"},
                            {"inputs_meta", EntryKind::mapping},
                            {"args"},
                            {"npu_target", EntryKind::text_or_none},
                            {"expand_batch_size", EntryKind::integer},
                            {"quantizer.param", EntryKind::mapping},
                            {"quant_tab", EntryKind::mapping}});
  nb::setattr(self, "ori_model_path", d["ori_model_path"]);
  nb::setattr(self, "inputs_meta", d["inputs_meta"]);
  nb::object stored_args = record_of(d["args"]);
  nb::object args = nb::getattr(self, "args");
  if (!args.is_none() && !same_config(args, stored_args))
    VEXOLog::e("The config of 'step2' is inconsistent with 'step1', it is better not to call the 'vexo.config' in "
               "step2!");
  nb::setattr(self, "args", stored_args);
  args = stored_args;
  nb::setattr(self, "npu_target", d["npu_target"]);

  nb::object ir = nb::getattr(self, "ir");
  // After a step 2 the held graph carries that run's configuration (its converters among
  // them): a later step 2 starts again from step 1's model file, as a fresh object would.
  // So does a graph that step 1 did not quantise here (a model loaded for step 2): step 1's
  // table names the tensors of step 1's optimised graph, not those of a graph just loaded.
  if (ir.is_none() || base.hybrid_model_flag || !quantised_here(self, ir)) {
    nb::object model = module("onnx").attr("load")(model_input);
    ir = module("vexo.api.model_net")
             .attr("IRGraph")(model, graph_level(args), nb::bool_(base.check),
                              nb::bool_(truthy(nb::getattr(self, "verbose"))), "initializer_dat"_a = nb::dict(),
                              "npu_target"_a = d["npu_target"], "ori_model_path"_a = d["ori_model_path"],
                              "op_target"_a = option(args, "op_target"));
    // Step 1's model file may have been edited: refused as the load refuses it.
    refuse_unreadable_model(nb::cast<const IRGraph&>(ir).model, nb::cast<const IRGraph&>(ir).opset);
    nb::setattr(self, "ir", ir);
    nb::setattr(ir, "expand_batch_size", d["expand_batch_size"]);
    // Step 1's shape sets (a state file of a build for one shape has none).
    nb::dict state = nb::borrow<nb::dict>(d);
    if (state.contains("dynamic_shapes") && !state["dynamic_shapes"].is_none()) {
      nb::setattr(ir, "dynamic_shapes", state["dynamic_shapes"]);
      nb::setattr(ir, "dynamic_diff", state.contains("dynamic_diff") ? nb::object(state["dynamic_diff"]) : nb::none());
      nb::setattr(ir, "n_dynamic", state.contains("n_dynamic") ? nb::object(state["n_dynamic"]) : nb::int_(0));
    }
  }
  set_act_quant_dtype(ir, args);
  nb::object quantizer = module("vexo.api.quantizer").attr("Quantizer")(ir, d["quantizer.param"]);
  nb::setattr(quantizer, "quant_tab", d["quant_tab"]);
  nb::setattr(self, "quantizer", quantizer);
  // The loader reads a configuration given as text only; a path object or bytes name the
  // same file.
  call_load_hybrid_cfg(quantizer, py::path_str(py::fspath(model_quantization_cfg)));
  self.attr("_recover_const_share")();
  ir = nb::getattr(self, "ir");
  if (base.check) save_check_dump(self, ir, "check6_dtype_cast.onnx");
  base.hybrid_model_flag = true;
  // As the build hands them over: the per-set constants of a step 1 on several model files.
  if (nb::object diff = nb::getattr(self, "dynamic_diff_multi_onnx"); !diff.is_none() && truthy(diff))
    nb::setattr(ir, "dynamic_diff", diff);
  // A model file left by an earlier step 2 on this object would pass for this run's when
  // the compile fails without raising.
  std::error_code stale_ec;
  fs::remove(base.check_vexo_path, stale_ec);
  base.loaded_vexo_path.clear();
  generate_vexo(self);
  return path_exists(py::path_str(base.check_vexo_path)) ? 0 : -1;
}

}  // namespace

void bind_hybrid(nb::module_& m) {
  auto cls = nb::borrow<nb::class_<VEXOBase>>(m.attr("VEXOBase"));
  cls.def(
      "hybrid_quantization_step1",
      [](VEXOBase& b, nb::object dataset, nb::handle expand_batch_size, nb::handle output_path, nb::handle proposal,
         nb::handle proposal_dataset_size, nb::object custom_hybrid) {
        return step1(nb::find(&b), std::move(dataset), expand_batch_size, output_path, truthy(proposal),
                     proposal_dataset_size, std::move(custom_hybrid));
      },
      "dataset"_a.none(), "expand_batch_size"_a.none() = nb::none(), "output_path"_a.none() = nb::none(),
      "proposal"_a.none() = false, "proposal_dataset_size"_a.none() = 1, "custom_hybrid"_a.none() = nb::none());
  cls.def(
      "hybrid_quantization_step2",
      [](VEXOBase& b, nb::handle model_input, nb::handle data_input, nb::handle model_quantization_cfg,
         nb::handle dataset) {
        return step2(nb::find(&b), model_input, data_input, model_quantization_cfg, dataset);
      },
      "model_input"_a.none(), "data_input"_a.none(), "model_quantization_cfg"_a.none(),
      "dataset"_a.none() = nb::none());
}

}  // namespace vexo::vexo_base_py
