// `optimize_onnx`: an ONNX model that carries its quantisation annotations built for the NPU
// without calibration. The annotations become the QAT record and the table; the correction
// and fusion passes run; the finished table is written back and compiled.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "api/calib_kit/calib_kit.h"
#include "api/calib_kit/fake_quant.h"
#include "api/model_net/ir_graph.h"
#include "api/model_net/light_model.h"
#include "api/vexo_base/bind_build.h"
#include "api/vexo_base/bind_guard.h"
#include "api/vexo_base/bind_pending.h"
#include "api/vexo_base/bind_user_kind.h"
#include "api/vexo_base/vexo_base.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/pytext.h"

namespace vexo::vexo_base_py {
namespace {

using namespace nb::literals;
using vexo::py::text;
using vexo::py::truthy;
namespace fs = std::filesystem;

nb::object module(const char* name) { return nb::module_::import_(name); }

struct Imported {
  nb::dict param;
  bool is_qcoeff = false;
};

// The NPU's dtype rules over QAT records. The rules read the table's typed entries, which
// a record (texts where numbers go, fields missing) is not: each record goes through as an
// entry of its own numbers, and the dtype and qtype the rules chose come back to it.
void adjust_npu_dtype(nb::handle calib, nb::handle ir, nb::dict qat_inf) {
  nb::dict tab;
  for (auto [name, rec] : qat_inf) {
    nb::dict e;
    e["name"] = name;
    e["dtype"] = rec.attr("get")("dtype", "");
    e["qtype"] = rec.attr("get")("qtype");
    e["qmethod"] = rec.attr("get")("qmethod", "");
    for (const char* f : {"min", "max", "scale", "zero_point"}) {
      nb::object v = rec.attr("get")(f);
      e[f] = v.is_none() ? nb::object(nb::list()) : v;
    }
    tab[name] = e;
  }
  // A bias follows the dtype of its node's input 0. Annotations may leave that input out
  // (it then runs in float, as a QDQ model means it): the rules see it as a float input for
  // this call only, so that its bias becomes a float one.
  for (const onnx::NodeProto& node : *nb::cast<IRGraph&>(ir).node) {
    const std::string& op = node.op_type();
    const int bias = op == "Conv" || op == "ConvTranspose" || op == "Gemm"              ? 2
                     : op == "LSTM" || op == "exLSTM" || op == "GRU" || op == "exGRU" ? 3
                                                                                        : -1;
    if (bias < 0 || node.input_size() <= bias || node.output_size() == 0) continue;
    nb::str in0 = vexo::py::py_str(node.input(0));
    if (tab.contains(in0) || !tab.contains(vexo::py::py_str(node.input(bias))) ||
        !tab.contains(vexo::py::py_str(node.output(0))))
      continue;
    nb::dict e;
    e["name"] = in0;
    e["dtype"] = "float32";
    e["qtype"] = nb::none();
    e["qmethod"] = "";
    for (const char* f : {"min", "max", "scale", "zero_point"}) e[f] = nb::list();
    tab[in0] = e;
  }
  calib.attr("_adjust_npu_dtype")(ir, tab);
  for (auto [name, e] : tab) {
    if (!qat_inf.contains(name)) continue;  // a stand-in of the loop above
    nb::object rec = qat_inf[name];
    if (!nb::object(e["dtype"]).equal(rec.attr("get")("dtype", ""))) rec["dtype"] = e["dtype"];
    nb::object qtype = e.attr("get")("qtype");
    if (!qtype.is_none() && !qtype.equal(rec.attr("get")("qtype"))) rec["qtype"] = qtype;
  }
}

// A scale that is not a finite number gives a range that nothing can be computed from.
void check_finite_scale(const std::string& tensor, nb::handle scale) {
  for (nb::handle v : vexo::py::as_list(scale)) {
    const double s = nb::cast<double>(v);
    if (!std::isfinite(s))
      VEXOLog::e(pytext::format("The quantization annotation of '{}' holds the scale {}, which is not a finite number!",
                                {tensor, pytext::repr(s)}));
  }
}

// A negative scale mirrors the codes and stands for the same values, as a Quantize/Dequantize
// pair's does: (q - z) * s equals (q' - z') * -s with q' = lo + hi - q and z' = lo + hi - z.
// Taken as it comes it gives a reversed range. The codes run from lo to hi of the dtype, or
// from -hi to hi under "sym".
void mirror_negative_scales(nb::handle entry, const std::string& dtype, bool sym) {
  const CodeRange r = get_dtype_min_max(dtype);
  const nb::int_ sum(sym ? 0 : static_cast<int64_t>(r.min + r.max));
  nb::list s = vexo::py::as_list(entry["scale"]), z = vexo::py::as_list(entry["zero_point"]);
  bool any = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!(nb::cast<double>(s[i]) < 0)) continue;
    s[i] = s[i].attr("__neg__")();
    z[i] = z[i].attr("__rsub__")(sum);
    any = true;
  }
  if (!any) return;
  entry["scale"] = s;
  entry["zero_point"] = z;
}

// A zero scale gives an empty range, which the table's computation replaces by its default
// range.
void warn_zero_scale(const std::string& tensor, nb::handle scale) {
  for (nb::handle v : vexo::py::as_list(scale)) {
    const double s = nb::cast<double>(v);
    if (s > 0) continue;
    VEXOLog::w(pytext::format("The quantization annotation of '{}' holds the scale {}, which is not positive: "
                              "its range is replaced by the default range!",
                              {tensor, pytext::repr(s)}));
    return;
  }
}

// Per-channel parameters of a weight come one per channel of every node that reads it; with
// another count the channels take their neighbours' scales or none, and nothing says so.
// One scale is a scale for all. What cannot be measured is left to the steps that read it.
void check_channel_count(const IRGraph& g, const std::string& name, nb::handle entry, size_t given) {
  nb::object m = entry.attr("get")("qmethod");
  const std::string qmethod = m.is_none() ? "channel" : text(nb::str(m));
  if (qmethod != "channel" && qmethod.rfind("group", 0) != 0) return;
  for (const onnx::NodeProto& node : *g.node) {
    if (std::find(node.input().begin(), node.input().end(), name) == node.input().end()) continue;
    ConstRange r;
    try {
      r = get_const_min_max(g, node, name, qmethod);
    } catch (const std::exception&) {
      continue;
    }
    if (r.qmethod == "layer" || r.min_v.size() == given) continue;
    VEXOLog::e(pytext::format("The quantization annotation of '{}' holds {} scales, but node '{}' needs {} for it "
                              "(qmethod '{}')!",
                              {name, std::to_string(given), node.name(), std::to_string(r.min_v.size()), qmethod}));
  }
}

// The graph's quantisation annotations read into the object's `qat_inf`; the annotations
// taken and the constants they read leave the graph, which is marked as QAT.
Imported import_annotations(nb::handle self, nb::handle ir, nb::handle source) {
  IRGraph& g = nb::cast<IRGraph&>(ir);
  // The graph's creation drops the initializers that no node reads unless their names carry
  // our writer's suffixes; another writer's parameter constants are found in the model as
  // loaded. Looked up only when the graph lacks a name.
  std::optional<nb::dict> source_inits;
  auto source_init = [&](const std::string& name) -> nb::object {
    if (!source_inits) {
      source_inits.emplace();
      nb::object graph = source.attr("graph");
      nb::object inits = graph.attr("initializer");
      for (nb::handle t : inits) {
        nb::object key = t.attr("name");
        if (!source_inits->contains(key)) (*source_inits)[key] = t;
      }
    }
    nb::str key = vexo::py::py_str(name);
    return source_inits->contains(key) ? nb::object((*source_inits)[key]) : nb::none();
  };
  Imported r;
  r.param["dtype_w"] = "float16";
  r.param["dtype_a"] = "float16";
  r.param["qtype"] = "asym";
  r.param["inputs_meta"] = nb::getattr(self, "inputs_meta");
  nb::dict qat_inf;
  nb::setattr(self, "qat_inf", qat_inf);

  static const std::set<std::string> const_keys = {"min", "max", "scale", "zero_point"};
  std::vector<std::string> names_rm;
  std::unordered_set<std::string> taken;  // names_rm, looked up once per pair
  std::set<int> anns_rm;
  // Annotations not taken stay in the model, with the constants they name: those that do not
  // exist, and those that leave with the ones taken.
  std::set<std::string> missing;
  std::vector<std::pair<std::string, std::vector<std::string>>> kept;
  const auto& anns = g.model.graph().quantization_annotation();
  for (int i = 0; i < anns.size(); ++i) {
    const onnx::TensorAnnotation& ann = anns.Get(i);
    nb::dict par;
    for (const onnx::StringStringEntryProto& kv : ann.quant_parameter_tensor_names()) {
      if (!const_keys.count(kv.key())) {
        par[vexo::py::py_str(kv.key())] = kv.value();
        continue;
      }
      // A constant that an earlier pair read (one scale shared by several tensors) gives this
      // pair its values too; it is removed once.
      const bool again = taken.count(kv.value()) > 0;
      nb::object rec = ir.attr("get_const")(kv.value(), "to_array"_a = false);
      if (rec.is_none()) rec = source_init(kv.value());
      if (rec.is_none()) {
        VEXOLog::w(pytext::format("quantization_anotation value: {} is not existed, please onnx model is valid!",
                                  {kv.value()}));
        missing.insert(kv.value());
        continue;
      }
      par[vexo::py::py_str(kv.key())] = ir.attr("get_array")(rec).attr("flatten")().attr("tolist")();
      if (again) continue;
      names_rm.push_back(kv.value());
      taken.insert(kv.value());
    }
    if (!par.contains("scale") || !par.contains("zero_point")) {
      std::vector<std::string> named;
      for (const onnx::StringStringEntryProto& kv : ann.quant_parameter_tensor_names())
        if (const_keys.count(kv.key())) named.push_back(kv.value());
      kept.emplace_back(ann.tensor_name(), std::move(named));
      continue;
    }
    if (par.contains("qcoeff") && nb::object(par["qcoeff"]).equal(nb::str("1"))) r.is_qcoeff = true;
    // Keyed by the whole name: a C string would end it at a NUL and lose the entry.
    qat_inf[vexo::py::py_str(ann.tensor_name())] = par;
    anns_rm.insert(i);
  }

  nb::object calib = module("vexo.api.calib_kit");
  adjust_npu_dtype(calib, ir, qat_inf);
  // Without its data type (neither annotated nor set by the NPU's rules) a record cannot
  // become a table entry; the quantiser would stop on a bare key error naming no tensor.
  for (auto [name, par] : qat_inf)
    if (!nb::borrow<nb::dict>(par).contains("dtype"))
      VEXOLog::e(pytext::format("The quantization annotation of '{}' has no 'dtype'!", {text(nb::str(name))}));
  static const std::set<std::string> int_dtypes = {"int4", "int8", "int16", "int32"};
  for (auto [name, entry] : qat_inf) {
    nb::object scale = entry.attr("get")("scale");
    if (scale.is_none() || !truthy(scale)) continue;
    nb::object dtype = entry.attr("get")("dtype");
    if (dtype.is_none() || !int_dtypes.count(text(nb::str(dtype)))) continue;
    const std::string tensor = text(nb::str(name));
    const std::string dt = text(nb::str(dtype));
    check_finite_scale(tensor, scale);
    // The range computation names only the two lengths, not the tensor whose record has them.
    const size_t n_scale = nb::len(scale), n_zp = nb::len(nb::object(entry["zero_point"]));
    if (n_scale != n_zp)
      VEXOLog::e(pytext::format("The quantization annotation of '{}' holds {} scales and {} zero points!",
                                {tensor, std::to_string(n_scale), std::to_string(n_zp)}));
    nb::object qtype = entry.attr("get")("qtype");
    mirror_negative_scales(entry, dt, !qtype.is_none() && text(nb::str(qtype)) == "sym");
    scale = entry["scale"];
    warn_zero_scale(tensor, scale);
    if (g.consts.count(tensor)) {
      if (n_scale > 1) check_channel_count(g, tensor, entry, n_scale);
      // Restoring reads codes from a float32 constant only: codes of another type would stay
      // codes, taken for weights (or for no weight at all) by every later step.
      const std::optional<DType> held = g.get_dtype(tensor);
      if (nb::object(entry.attr("get")("qcoeff")).equal(nb::str("1")) && held && *held != DType::FLOAT)
        VEXOLog::e(pytext::format("The quantization annotation of '{}' marks it as integer codes (qcoeff '1'), but "
                                  "its constant is of type {}: codes are read from a float32 constant!",
                                  {tensor, dtype_name(*held)}));
    }
    nb::tuple mm = nb::tuple(calib.attr("get_min_max_from_scale_zp")(scale, entry["zero_point"], dtype,
                                                                      entry.attr("get")("qtype")));
    entry["min"] = mm[0];
    entry["max"] = mm[1];
  }
  if (qat_inf.size() == 0) VEXOLog::e("Only support onnx model that with 'quantization_annotation' information!");

  if (r.is_qcoeff) {
    nb::object skip_no_quant = module("vexo.api.quantizer").attr("skip_no_quant");
    for (nb::handle node : vexo::py::as_list(ir.attr("node"))) {
      calib.attr("set_weight")(ir, "quant_tab"_a = qat_inf, "node"_a = node, "to_float"_a = true);
      // A constant that several nodes read is restored once: the marks of those this node
      // restored go at once, or the next reader would take the floats for codes again.
      nb::list inputs = vexo::py::as_list(node.attr("input"));
      for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string inp = text(inputs[i]);
        if (!g.consts.count(inp) || !qat_inf.contains(vexo::py::py_str(inp))) continue;
        nb::object entry = qat_inf[vexo::py::py_str(inp)];
        if (!nb::object(entry.attr("get")("qcoeff")).equal(nb::str("1"))) continue;
        nb::object dtype = entry.attr("get")("dtype");
        if (dtype.is_none() || !int_dtypes.count(text(nb::str(dtype)))) continue;
        if (truthy(skip_no_quant(ir, node, i))) continue;
        entry["qcoeff"] = "0";
      }
    }
    // The weights hold floats now. A mark left at "1" would make the simulator skip their
    // fake quantisation and the writer skip coding them again, so the compiler would read
    // floats as codes.
    for (auto [name, entry] : qat_inf)
      if (g.consts.count(text(name)) && nb::object(entry.attr("get")("qcoeff")).equal(nb::str("1")))
        entry["qcoeff"] = "0";
  }

  onnx::GraphProto& graph = *g.model.mutable_graph();
  // A constant the annotations name may also be an operand of the model (a node, a branch
  // body or a graph output reads it): its values are taken, but it stays in the graph.
  std::set<std::string> read;
  std::function<void(const onnx::GraphProto&)> collect = [&](const onnx::GraphProto& gr) {
    for (const onnx::NodeProto& n : gr.node()) {
      read.insert(n.input().begin(), n.input().end());
      for (const onnx::AttributeProto& a : n.attribute()) {
        if (a.has_g()) collect(a.g());
        for (const onnx::GraphProto& sub : a.graphs()) collect(sub);
      }
    }
    for (const onnx::ValueInfoProto& o : gr.output()) read.insert(o.name());
  };
  collect(graph);
  std::set<std::string> rm;
  for (const std::string& n : names_rm)
    if (!read.count(n)) rm.insert(n);
  // The compile refuses an annotation that names a constant the model does not hold, by a
  // code alone: the tensor is named here.
  for (const auto& [tensor, named] : kept) {
    std::vector<std::string> gone;
    for (const std::string& n : named)
      if ((missing.count(n) || rm.count(n)) && std::find(gone.begin(), gone.end(), n) == gone.end()) gone.push_back(n);
    if (gone.empty()) continue;
    std::string list;
    for (const std::string& n : gone) list += (list.empty() ? "" : ", ") + pytext::repr(n);
    VEXOLog::w(pytext::format("The quantization annotation of '{}' lacks a scale or a zero point and is not taken: "
                              "it stays in the model, naming {}, which the model does not hold!",
                              {tensor, list}));
  }
  auto* inits = graph.mutable_initializer();
  for (int i = inits->size() - 1; i >= 0; --i)
    if (rm.count(inits->Get(i).name())) inits->DeleteSubrange(i, 1);
  auto* ins = graph.mutable_input();
  for (int i = ins->size() - 1; i >= 0; --i)
    if (rm.count(ins->Get(i).name())) ins->DeleteSubrange(i, 1);
  auto* qa = graph.mutable_quantization_annotation();
  for (auto it = anns_rm.rbegin(); it != anns_rm.rend(); ++it) qa->DeleteSubrange(*it, 1);
  for (onnx::NodeProto& n : *graph.mutable_node()) n.clear_doc_string();
  if (g.initializer_dat)
    for (const std::string& n : rm) g.initializer_dat->erase(n);

  g.qat = true;
  ir.attr("rebuild")();
  if (g.opt_level == 3)
    VEXOLog::w("The QAT model is loaded, but the config.optimization_level = 3, and some performance optimization "
               "passes will affect the accuracy.\n"
               "                 If you need more consistent accuracy, you can try changing "
               "config.optimization_level to 2.");

  std::string dtype_w, dtype_a;
  for (auto [name, entry] : qat_inf) {
    nb::object d = entry.attr("get")("dtype", "");
    std::string dt = d.is_none() ? "" : text(nb::str(d));
    if (g.consts.count(text(name)))
      dtype_w = dt;
    else
      dtype_a = dt;
    if (!dtype_w.empty() && !dtype_a.empty()) break;
  }
  if (!dtype_w.empty()) r.param["dtype_w"] = dtype_w;
  if (!dtype_a.empty()) r.param["dtype_a"] = dtype_a;
  return r;
}

[[noreturn]] void dump_error(const std::string& fmt, std::initializer_list<std::string> args) {
  VEXOLog::e(pytext::format(fmt, args));
}

// First half of the check run: the inputs (random, or the caller's files) and the reference
// outputs of the graph before the passes.
void check_reference(nb::handle self, nb::handle inputs_for_dump) {
  nb::dict ori_inputs, input_feed;
  nb::setattr(self, "ori_inputs", ori_inputs);
  nb::setattr(self, "input_feed", input_feed);
  nb::object attrs = nb::getattr(self, "inputs_meta")["attrs"];
  nb::object create_random_data = module("vexo.api.source_verify").attr("create_random_data");
  nb::module_ np = nb::module_::import_("numpy");
  nb::module_ os_path = nb::module_::import_("os.path");
  for (nb::handle item : vexo::py::as_list(attrs.attr("items")())) {
    nb::object k = item[0], attr = item[1];
    if (truthy(attr["is_output"])) continue;
    if (inputs_for_dump.is_none()) {
      nb::tuple pair = nb::tuple(create_random_data(attr, "name"_a = k));
      input_feed[k] = pair[0];
      ori_inputs[k] = pair[1];
      continue;
    }
    const int64_t idx = vexo::py::to_int64(attr["idx"]);
    if (idx >= static_cast<int64_t>(nb::len(inputs_for_dump)))
      dump_error("Missing input {} '{}' in 'inputs_for_dump'", {std::to_string(idx), text(k)});
    // Bytes are the file system's own name, as for the model's path: read as text the name
    // would be "b'...'", which no extension test passes.
    nb::object given = inputs_for_dump[idx];
    if (PyBytes_Check(given.ptr())) given = nb::module_::import_("os").attr("fsdecode")(given);
    nb::object path = nb::str(given).attr("strip")();
    const std::string p = text(path);
    nb::tuple split = nb::tuple(os_path.attr("splitext")(os_path.attr("basename")(path)));
    if (text(nb::str(split[1]).attr("lower")()) != ".npy")
      dump_error("The input {} in 'inputs_for_dump' is not a npy file", {std::to_string(idx)});
    if (!truthy(os_path.attr("exists")(path))) dump_error("The '{}' not found!", {p});
    refuse_non_regular_file(vexo::py::fspath(path));  // a FIFO would hang the read
    nb::object arr = np.attr("load")(path);
    input_feed[k] = arr;
    ori_inputs[k] = arr;
    if (!nb::isinstance(arr, np.attr("ndarray"))) dump_error("The '{}' is invalid!", {p});
    const std::string dt = text(arr.attr("dtype").attr("name"));
    const std::string want_dt = text(nb::str(attr["dtype"]));
    if (dt != want_dt) dump_error("The dtype of '{}' is {}, expect {}!", {p, dt, want_dt});
    nb::object shape = module("builtins").attr("list")(arr.attr("shape"));
    if (!shape.equal(attr["shape"]))
      dump_error("The shape of '{}' is {}, expect {}!",
                 {p, text(nb::repr(shape)), text(nb::repr(attr["shape"]))});
  }
  nb::object sim = module("vexo.api.simulator").attr("Simulator")(self, "log"_a = false, "infer_once"_a = true);
  const size_t n = nb::len(ori_inputs);
  nb::list formats, pass_through;
  for (size_t i = 0; i < n; ++i) {
    formats.append("nchw");
    pass_through.append(0);
  }
  nb::setattr(self, "ori_outputs", sim.attr("inference")(ori_inputs, formats, pass_through));
}

// Second half: the graph after the passes with its finished table, every fake-quantised
// tensor dumped, compared with the reference.
void check_result(nb::handle self, bool dumped) {
  VEXOLog::d("optimize_onnx check ...");
  nb::object ori_inputs = nb::getattr(self, "ori_inputs");
  const size_t n = nb::len(ori_inputs);
  nb::list formats, pass_through;
  for (size_t i = 0; i < n; ++i) {
    formats.append("nchw");
    pass_through.append(0);
  }
  nb::object environ = module("os").attr("environ");
  environ["DUMP_Q"] = "1";
  nb::object outs;
  try {
    nb::object sim = module("vexo.api.simulator").attr("Simulator")(self, "log"_a = false, "infer_once"_a = true);
    outs = sim.attr("inference")(ori_inputs, formats, pass_through);
  } catch (...) {
    environ["DUMP_Q"] = "0";
    throw;
  }
  environ["DUMP_Q"] = "0";
  module("vexo.api.vexo_utils")
      .attr("print_check_results")("optimize_onnx", nb::getattr(nb::getattr(self, "ir"), "outputs"),
                                   nb::getattr(self, "ori_outputs"), outs);
  VEXOLog::d("");
  if (dumped) {
    VEXOLog::i("Tensors already dumped into the './dump_q/simulator' directory!");
    VEXOLog::i("");
  }
}

// The compiled file moved to its place whole: a rename, or across file systems a write
// through a fresh sibling name (a fixed one would replace a user's file of that name). A
// link or a device at the target is written through, as every whole-file write does.
void move_file(const fs::path& from, const fs::path& to) {
  if (write_target(to.string()) == to.string() && !is_special_file(to.string())) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    if (ec.value() != EXDEV) throw FileError(ec.value(), to.string());
  }
  write_file_atomic(to.string(), read_file(from.string()));
  fs::remove(from);
}

nb::object optimize_onnx(nb::handle self, nb::handle model_arg, nb::handle optimized_path, nb::handle passes_enable,
                         nb::handle inputs_for_dump) {
  nb::cast<VEXOBase&>(self).refuse_released("optimize_onnx");
  VEXOBase& base = nb::cast<VEXOBase&>(self);
  nb::module_ os_path = nb::module_::import_("os.path");
  // A path given as bytes is the file system's own name, as open() takes it: read as text
  // it would be "b'...'", and the model file would be written under that name.
  auto as_path = [](nb::handle p) {
    return PyBytes_Check(p.ptr()) ? nb::object(nb::module_::import_("os").attr("fsdecode")(p)) : nb::borrow(p);
  };
  nb::object model = as_path(model_arg);
  const std::string model_path = text(nb::str(model));
  if (!truthy(os_path.attr("exists")(model))) VEXOLog::e(pytext::format("Model file {} not found!", {model_path}));
  if (!model_path.ends_with(".onnx"))
    VEXOLog::e(pytext::format("The extension of [{}] is not '.onnx', please check if the model is correct!",
                              {text(nb::str(os_path.attr("basename")(model)))}));
  if (!inputs_for_dump.is_none() && (!PyList_Check(inputs_for_dump.ptr()) || nb::len(inputs_for_dump) == 0))
    VEXOLog::e("The 'inputs_for_dump' should be a list,  e.g. ['./input0.npy', './input1.npy']!");
  nb::object out_path = as_path(optimized_path);
  if (out_path.is_none() || (PyUnicode_Check(out_path.ptr()) && nb::len(out_path) == 0)) {
    out_path = nb::str(model).attr("replace")(".onnx", "_optimized.onnx");
    VEXOLog::i(pytext::format("Default optimized_path is '{}'", {text(out_path)}));
  }
  // A C path ends at its first NUL: "m\0.onnx" would put the model file at "m".
  vexo::py::fspath(out_path);
  refuse_non_regular_file(vexo::py::fspath(model));  // a FIFO would hang the read

  // Loaded as the ONNX loader does it, its external data read from the model's folder,
  // the files of that data noted first: neither the optimised model nor the model file may
  // replace them, the model or each other.
  nb::object onnx_model = module("onnx").attr("load")(model, "load_external_data"_a = false);
  const std::string model_dir = text(os_path.attr("dirname")(model));
  WriteGuard guard;
  guard.reads(model_path, "the source model");
  // Held by name: a range-for keeps only its last temporary alive, not the graph it reads.
  nb::object graph = onnx_model.attr("graph");
  nb::object inits = graph.attr("initializer");
  for (nb::handle t : inits) {
    if (vexo::py::to_int64(t.attr("data_location")) != onnx::TensorProto::EXTERNAL) continue;
    // The loader's own checks are its version's; ours hold the model's folder as a
    // boundary whichever onnx is installed, and refuse by the tensor's name.
    check_external_data(vexo::py::from_py_message<onnx::TensorProto>(t, "an initializer"), model_dir);
    nb::object entries = t.attr("external_data");
    for (nb::handle kv : entries)
      if (text(kv.attr("key")) == "location")
        guard.reads((fs::path(model_dir) / text(kv.attr("value"))).string(),
                    pytext::format("the external data of tensor '{}'", {text(t.attr("name"))}));
  }
  const std::string root_vexo = text(nb::tuple(os_path.attr("splitext")(out_path))[0]) + ".vexo";
  if (base.check) guard.writes(vexo::py::fspath(out_path), "the optimised model");
  guard.writes(root_vexo, "the model file");
  // As a name of the file system: the folder's name need not be UTF-8.
  module("onnx.external_data_helper").attr("load_external_data_for_model")(onnx_model, vexo::py::path_str(model_dir));

  nb::setattr(self, "ori_model_path", model);
  self.attr("_create_ir_and_inputs_meta")(onnx_model);
  nb::object ir = nb::getattr(self, "ir");
  nb::object inputs_meta = nb::getattr(self, "inputs_meta");
  Imported imp = import_annotations(self, ir, onnx_model);

  nb::object quantizer = module("vexo.api.quantizer").attr("Quantizer")(ir, imp.param);
  nb::setattr(self, "quantizer", quantizer);
  quantizer.attr("load_qat_inf")(nb::getattr(self, "qat_inf"), inputs_meta);
  nb::object tab = quantizer.attr("quant_tab");
  nb::object attrs = inputs_meta["attrs"];
  for (const char* side : {"inputs", "outputs"})
    for (nb::handle name : vexo::py::as_list(nb::getattr(ir, side)))
      if (vexo::py::contains(tab, name) && vexo::py::contains(attrs, name))
        attrs[name]["dtype"] = tab[name]["dtype"];

  const bool check_run = base.check || !inputs_for_dump.is_none();
  if (check_run) check_reference(self, inputs_for_dump);

  nb::object graph_opt = module("vexo.api.pass_driver")
                             .attr("GraphOptimizer")(ir, inputs_meta, nb::getattr(self, "input_feed"),
                                                     nb::getattr(self, "ori_outputs"));
  bool ops_corrected = false;
  if (passes_enable.is_none() || vexo::py::contains(passes_enable, nb::str("correct_ops")))
    ops_corrected = truthy(graph_opt.attr("correct_ops")("qat_inf"_a = tab, "result_print"_a = true,
                                                         "check_disable"_a = true));
  graph_opt.attr("fuse_ops")("quant_tab"_a = tab, "passes"_a = passes_enable,
                             "passes_dis"_a = extra_option(nb::getattr(self, "args"), "disable_rules", nb::list()),
                             "passes_print"_a = true, "passes_ops_corrected"_a = ops_corrected,
                             "check_disable"_a = true);
  // The pass edits the table it was handed; the quantiser keeps that table once finished
  // (the simulator of the check run reads it there).
  tab = graph_opt.attr("quant_tab");
  module("vexo.api.calib_kit").attr("compute_param")(ir, tab, imp.param);
  nb::setattr(quantizer, "quant_tab", tab);
  if (check_run) check_result(self, !inputs_for_dump.is_none());

  nb::object node_kit = module("vexo.api.node_kit");
  nb::object shapes = ir.attr("dynamic_shapes");
  const bool dynamic = !shapes.is_none() && truthy(shapes);
  if (dynamic) {
    ir.attr("update_dynamic_shapes")();
    node_kit.attr("add_share_weight_inf_to_ir")(ir);
  }
  node_kit.attr("add_quant_to_ir")(ir, tab, "rm_dataconvert"_a = false, "is_qcoeff"_a = imp.is_qcoeff);
  node_kit.attr("add_fw_inf_to_ir")(self, ir, tab, "restore_initializer"_a = true);
  // A model the checker refuses is no result: nothing is written for it.
  const std::string& refused = nb::cast<IRGraph&>(ir).check_failure;
  if (!refused.empty()) VEXOLog::e("The optimised model fails the ONNX checker: " + refused);
  if (dynamic) {
    base.dyn_check_onnx_paths.clear();  // the compile reads every listed path: this run's only
    // The per-set models are the compile's working copies (see per_set_folder).
    node_kit.attr("save_dynamic_shape_onnx")(self, ir, DEBUG_DYNSHAPE_REMOVE_WEIGHT, DEBUG_SAVE_ALL_SHAPE_VEXO,
                                             "folder"_a = per_set_folder(self));
  } else {
    const std::string tmp_onnx = (fs::path(base.temp_dir.name()) / "check.onnx").string();
    module("onnx").attr("save")(ir.attr("model"), tmp_onnx);
    // Written whole like the model file, so that a failure names the user's path, not the
    // temporary file it was copied from.
    if (base.check) write_file_atomic(vexo::py::fspath(out_path), read_file(tmp_onnx));
  }
  // The supervised compile reports its failure as a warning and no result; a compile that
  // was skipped leaves no file. Either way there is nothing to move.
  nb::object built = call_build_vexo(self, ir, tab);
  if (built.is_none() || !fs::exists(base.check_vexo_path))
    VEXOLog::e(pytext::format("The model file {} was not built!", {pytext::repr(root_vexo)}));
  move_file(base.check_vexo_path, root_vexo);
  return nb::int_(0);
}

}  // namespace

void bind_optimize_onnx(nb::module_& m) {
  auto cls = nb::borrow<nb::class_<VEXOBase>>(m.attr("VEXOBase"));
  cls.def(
      "optimize_onnx",
      [](VEXOBase& b, nb::handle model, nb::handle optimized_path, nb::handle passes_enable,
         nb::handle inputs_for_dump) {
        return optimize_onnx(nb::find(&b), model, optimized_path, passes_enable, inputs_for_dump);
      },
      "model"_a.none(), "optimized_path"_a.none(), "passes_enable"_a.none() = nb::none(),
      "inputs_for_dump"_a.none() = nb::none());
}

}  // namespace vexo::vexo_base_py
