// The ONNX importer and graph creation on the Python API object: the argument checks work on
// the caller's Python values, the graph and metadata derivation in the core.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_set>

#include "api/model_net/ir_graph.h"
#include "api/model_net/opset_domain.h"
#include "api/vexo_base/bind_base.h"
#include "api/vexo_base/bind_build.h"
#include "api/vexo_base/bind_import.h"
#include "api/vexo_base/bind_util.h"
#include "api/vexo_base/graph_create.h"
#include "api/vexo_base/source_names.h"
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

nb::object attr_or_none(nb::handle obj, const char* name) {
  return nb::hasattr(obj, name) ? nb::getattr(obj, name) : nb::none();
}

bool is_list(nb::handle h) { return PyList_Check(h.ptr()); }

bool is_ndarray(nb::handle h) {
  // Held for the life of the process: no reference to drop after the interpreter ends.
  static const nb::handle ndarray = nb::object(nb::module_::import_("numpy").attr("ndarray")).release();
  return nb::isinstance(h, ndarray);
}

// A list of dimensions: integers, text kept as a symbolic name.
Shape shape_of(nb::handle seq) {
  Shape out;
  for (nb::handle d : seq) {
    if (PyUnicode_Check(d.ptr())) {
      out.emplace_back(text(d));
      continue;
    }
    // A None (an unknown size, as TensorFlow writes it) named, not Python's bare "cannot be
    // interpreted as an integer".
    if (!PyIndex_Check(d.ptr()))
      throw TypeError(pytext::format("The input_size_list entry {} holds {}, which is no size: give every "
                                     "dimension as an integer!",
                                     {text(nb::repr(seq)), text(nb::repr(d))}));
    out.emplace_back(vexo::py::to_int64(d));
  }
  return out;
}

IntShape array_shape(nb::handle arr) {
  IntShape out;
  for (nb::handle d : arr.attr("shape")) out.push_back(vexo::py::to_int64(d));
  return out;
}

nb::list shape_to_list(const Shape& s) {
  nb::list out;
  for (const ShapeDim& d : s) {
    if (std::holds_alternative<int64_t>(d))
      out.append(nb::int_(std::get<int64_t>(d)));
    else
      out.append(vexo::py::py_str(std::get<std::string>(d)));
  }
  return out;
}

nb::list int_list(const IntShape& s) {
  nb::list out;
  for (int64_t d : s) out.append(nb::int_(d));
  return out;
}

nb::list float_list(const std::vector<double>& v) {
  nb::list out;
  for (double d : v) out.append(nb::float_(d));
  return out;
}

std::optional<std::vector<std::vector<double>>> number_lists(nb::handle option) {
  if (option.is_none() || !truthy(option)) return std::nullopt;
  std::vector<std::vector<double>> out;
  for (nb::handle entry : option) {
    std::vector<double> v;
    for (nb::handle x : entry) v.push_back(nb::cast<double>(nb::float_(x)));
    out.push_back(std::move(v));
  }
  return out;
}

size_t length_or_zero(nb::handle option) {
  if (option.is_none() || !truthy(option) || !PySequence_Check(option.ptr())) return 0;
  return nb::len(option);
}

// The configured shape sets as the host holds them, and their core form.
struct HostSets {
  nb::list sets;  // in the current order
  std::vector<DynSet> core;
};

HostSets host_sets(nb::handle option) {
  HostSets hs;
  for (nb::handle set : option) {
    hs.sets.append(set);
    DynSet core;
    for (nb::handle entry : set) {
      DynEntry e;
      e.is_array = is_ndarray(entry);
      e.shape = e.is_array ? array_shape(entry) : [&] {
        IntShape s;
        for (nb::handle d : entry) s.push_back(vexo::py::to_int64(d));
        return s;
      }();
      core.push_back(std::move(e));
    }
    hs.core.push_back(std::move(core));
  }
  return hs;
}

// Where graph creation keeps the configured sets, with the record and the stored list they
// belong to: (args, args.dynamic_input as left, the sets as configured).
constexpr const char* kConfiguredSets = "_configured_dynamic_input";

// The sets' lists copied, arrays shared: graph creation changes lists in place, never arrays.
nb::object copy_sets(nb::handle sets) {
  nb::list out;
  for (nb::handle set : sets) {
    nb::list entries;
    for (nb::handle entry : set) {
      if (is_ndarray(entry)) {
        entries.append(entry);
        continue;
      }
      PyObject* copy = PySequence_List(entry.ptr());
      if (!copy) throw nb::python_error();
      entries.append(nb::steal(copy));
    }
    out.append(entries);
  }
  return out;
}

// Puts the core's changes into the configured sets: permuted shapes into the caller's
// lists themselves, and array entries the record took over replaced by their shapes.
// Returns, per input index whose arrays moved, the arrays in set order.
std::map<size_t, nb::list> write_back_sets(HostSets& hs) {
  std::map<size_t, nb::list> moved;
  for (size_t i = 0; i < hs.core.size(); ++i) {
    nb::handle set = hs.sets[i];
    for (size_t k = 0; k < hs.core[i].size(); ++k) {
      const DynEntry& e = hs.core[i][k];
      nb::object entry = set[k];
      if (is_ndarray(entry)) {
        if (!e.is_array) {
          // The record's shape is the NCHW one the graph takes: so must its data be.
          moved[k].append(e.to_nchw ? nb::module_::import_("numpy").attr("ascontiguousarray")(
                                          nb::module_::import_("numpy").attr("transpose")(entry, nb::make_tuple(0, 3, 1, 2)))
                                    : entry);
          set[k] = int_list(e.shape);
        }
      } else {
        IntShape now;
        for (nb::handle d : entry) now.push_back(vexo::py::to_int64(d));
        if (now != e.shape) entry[nb::slice(nb::none(), nb::none(), nb::none())] = int_list(e.shape);
      }
    }
  }
  return moved;
}


MetaOptions meta_options(nb::handle self, nb::handle args, nb::handle inputs, nb::handle input_size_list,
                         bool input_is_nhwc, std::optional<bool> ori_input_is_nhwc) {
  MetaOptions opt;
  opt.mean_values = number_lists(attr_or_none(args, "mean_values"));
  opt.std_values = number_lists(attr_or_none(args, "std_values"));
  opt.n_rgb2bgr = length_or_zero(attr_or_none(args, "quant_img_RGB2BGR"));
  nb::object yuv = attr_or_none(args, "inputs_yuv_fmt");
  if (!yuv.is_none() && truthy(yuv)) {
    std::vector<YuvEntry> fmt;
    for (nb::handle f : yuv) {
      YuvEntry e;
      e.printed = text(f);
      bool is_text = PyUnicode_Check(f.ptr());
      e.allowed = f.is_none() || f.ptr() == Py_False || (is_text && (e.printed == "nv12" || e.printed == "nv21"));
      fmt.push_back(std::move(e));
    }
    opt.inputs_yuv_fmt = std::move(fmt);
    opt.inputs_yuv_fmt_text = text(nb::repr(yuv));
  }
  nb::object kwargs = attr_or_none(args, "kwargs");
  if (!kwargs.is_none() && vexo::py::contains(kwargs, nb::str("check_data")))
    opt.n_check_data = nb::len(nb::object(kwargs[nb::str("check_data")]));
  if (!inputs.is_none() && truthy(inputs)) {
    std::vector<std::string> names;
    for (nb::handle n : inputs) names.push_back(text(n));
    opt.inputs = std::move(names);
  }
  if (!input_size_list.is_none() && truthy(input_size_list)) {
    std::vector<Shape> sizes;
    for (nb::handle s : input_size_list) sizes.push_back(shape_of(s));
    opt.input_size_list = std::move(sizes);
  }
  opt.input_is_nhwc = input_is_nhwc;
  opt.ori_input_is_nhwc = ori_input_is_nhwc.value_or(false);
  opt.source_layout_kept = ori_input_is_nhwc == false;
  nb::object path = nb::getattr(self, "ori_model_path");
  if (!path.is_none()) opt.ori_model_path = vexo::py::fspath(path);
  return opt;
}

nb::dict record_to_py(const MetaRecord& r, nb::handle args, const std::map<size_t, nb::list>& moved) {
  nb::dict d;
  auto shape = [&] { return r.shape ? nb::object(shape_to_list(*r.shape)) : nb::none(); };
  if (r.is_output) {
    d["is_output"] = true;
    d["idx"] = r.idx;
    d["shape"] = shape();
    d["dtype"] = r.dtype;
    d["layout"] = r.layout;
    return d;
  }
  d["idx"] = r.idx;
  d["shape"] = shape();
  d["layout"] = r.layout;
  d["layout_ori"] = r.layout_ori;
  d["is_output"] = false;
  nb::list range;
  range.append(0);
  range.append(1);
  d["range"] = range;
  d["origin_dynamic"] = r.origin_dynamic;
  if (r.has_values) {
    auto it = moved.find(static_cast<size_t>(r.idx));
    d["values"] = it == moved.end() ? nb::list() : it->second;
  }
  d["dtype"] = r.dtype;
  d["mean"] = float_list(r.mean);
  d["std"] = float_list(r.std);
  d["rgb2bgr"] = r.rgb2bgr_from ? nb::object(attr_or_none(args, "quant_img_RGB2BGR")[nb::int_(*r.rgb2bgr_from)])
                                : nb::object(nb::bool_(false));
  if (r.has_check_data) d["check_data"] = attr_or_none(args, "kwargs")[nb::str("check_data")][nb::int_(r.idx)];
  return d;
}

// The clean-up leaves out a graph output that no node computes (a constant, or a graph
// input passed through): the NPU model cannot give it, and the user learns which.
void warn_dropped_outputs(const std::vector<std::string>& names, const IRGraph& ir) {
  const std::unordered_set<std::string_view> kept(ir.outputs.begin(), ir.outputs.end());
  for (const std::string& name : names)
    if (!kept.count(name))
      VEXOLog::w(pytext::format("The graph output '{}' is no node's result (a constant or a graph input), it is "
                                "left out of the model!",
                                {name}));
}

// The model graph keeps a graph input that is also a graph output; the NPU model has no node
// to give it, so the import leaves it out, and warn_dropped_outputs names it. So too an output
// that the graph turned from a Constant holding external data into a constant: the next
// clean-up would drop it without a word.
void drop_passed_through_outputs(IRGraph& ir) {
  auto* outs = ir.model.mutable_graph()->mutable_output();
  const int before = outs->size();
  const std::unordered_set<std::string_view> inputs(ir.inputs.begin(), ir.inputs.end());
  for (int i = outs->size() - 1; i >= 0; --i)
    if (inputs.count(outs->Get(i).name()) || ir.consts.count(outs->Get(i).name())) outs->DeleteSubrange(i, 1);
  if (outs->size() != before) ir.rebuild();
}

// The output names of the model handed to the import, read again from its bytes when it came
// as a serialised model.
std::vector<std::string> source_output_names(nb::handle model) {
  std::vector<std::string> names;
  if (PyBytes_Check(model.ptr())) {
    onnx::ModelProto m;
    if (m.ParseFromArray(PyBytes_AS_STRING(model.ptr()), static_cast<int>(PyBytes_GET_SIZE(model.ptr()))))
      for (const auto& o : m.graph().output()) names.push_back(o.name());
    return names;
  }
  // The graph is held while its outputs are read: the list borrows from it.
  nb::object graph = nb::getattr(model, "graph");
  for (nb::handle o : nb::getattr(graph, "output")) names.push_back(text(nb::getattr(o, "name")));
  return names;
}

// The graph inputs of the model object handed to the import that are not initializers.
std::vector<std::string> source_input_names(nb::handle model) {
  std::vector<std::string> names;
  std::unordered_set<std::string> inits;
  nb::object graph = nb::getattr(model, "graph");
  for (nb::handle t : nb::getattr(graph, "initializer")) inits.insert(text(nb::getattr(t, "name")));
  for (nb::handle i : nb::getattr(graph, "input"))
    if (std::string name = text(nb::getattr(i, "name")); !inits.count(name)) names.push_back(std::move(name));
  return names;
}

// The clean-up drops a graph input no node reads; a caller feeding the model as it was saved
// would then hand the model one input too many, so the import says which.
void warn_dropped_inputs(const std::vector<std::string>& names, const IRGraph& ir) {
  const std::unordered_set<std::string_view> kept(ir.inputs.begin(), ir.inputs.end());
  for (const std::string& name : names)
    if (!kept.count(name))
      VEXOLog::w(pytext::format("The graph input '{}' is read by no node, it is left out of the model!", {name}));
}

// ONNX asks for the nodes in an order where each follows the writers of its inputs, and every
// run the build makes of the graph goes in list order: a model saved otherwise (which
// onnxruntime still runs) is sorted here, or refused naming the read, rather than failing
// later on the name it could not find.
void put_nodes_in_order(IRGraph& ir) {
  const auto bad = first_read_before_write(ir.model.graph());
  if (!bad) return;
  const onnx::NodeProto& n = ir.model.graph().node(bad->first);
  const std::string what = pytext::format("The node '{}' ({}) reads '{}' before the node that writes it",
                                          {n.name(), n.op_type(), bad->second});
  if (!order_nodes_stably(*ir.model.mutable_graph()))
    VEXOLog::e(what + ", and the model's nodes cannot be put in an order where each follows the writers of its "
                      "inputs (they read each other in a cycle)!");
  ir.rebuild();
  VEXOLog::w(what + ": the model's nodes have been put in topological order.");
}

void create_ir_and_inputs_meta(nb::handle self, nb::handle model, nb::handle inputs, nb::handle input_size_list,
                               bool input_is_nhwc, bool is_qat, nb::handle edit_par, std::optional<bool> ori_input_is_nhwc,
                               bool sizes_without_inputs) {
  nb::object args = nb::getattr(self, "args");
  if (args.is_none()) VEXOLog::e("Please call vexo.config first!");
  nb::object graph_cls = nb::module_::import_("vexo.api.model_net").attr("IRGraph");
  nb::object opt_level = graph_level(args);
  nb::object npu_target = nb::getattr(self, "npu_target");
  nb::kwargs kw;
  kw["initializer_dat"] = nb::dict();
  kw["edit_par"] = edit_par;
  kw["ori_model_path"] = nb::getattr(self, "ori_model_path");
  kw["op_target"] = attr_or_none(args, "op_target");
  nb::object ir_obj = graph_cls(model, opt_level, truthy(nb::getattr(self, "check")),
                                truthy(nb::getattr(self, "verbose")), is_qat,
                                npu_target.is_none() ? nb::object(nb::str("lite")) : npu_target, **kw);
  IRGraph& ir = nb::cast<IRGraph&>(ir_obj);
  refuse_unreadable_model(ir.model, ir.opset);
  put_nodes_in_order(ir);
  const bool own_outputs = edit_par.is_none() || !truthy(edit_par["outputs"]);
  // Left without an output the model is refused here, naming them, and not by the compiler
  // later with a bare error code.
  if (own_outputs) {
    const std::unordered_set<std::string_view> inputs(ir.inputs.begin(), ir.inputs.end());
    if (std::all_of(ir.outputs.begin(), ir.outputs.end(),
                    [&](const std::string& o) { return inputs.count(o) > 0 || ir.consts.count(o) > 0; }))
      if (const std::vector<std::string> names = source_output_names(model); !names.empty())
        VEXOLog::e(pytext::format("All outputs {} of model are no node's result (constants or graph inputs), The "
                                  "model is invalid!\n"
                                  "                 Please check if the original model is valid?",
                                  {pytext::repr(names)}));
  }
  nb::setattr(self, "ir", ir_obj);
  nb::cast<VEXOBase&>(self).build_stopped = false;
  drop_passed_through_outputs(ir);
  nb::cast<VEXOBase&>(self).source_names = std::make_shared<const SourceNames>(source_names(ir));
  if (own_outputs && !PyBytes_Check(model.ptr())) warn_dropped_outputs(source_output_names(model), ir);
  if ((edit_par.is_none() || !truthy(edit_par["inputs"])) && !PyBytes_Check(model.ptr()))
    warn_dropped_inputs(source_input_names(model), ir);

  nb::object dyn_opt = attr_or_none(args, "dynamic_input");
  const bool has_sets = !dyn_opt.is_none() && truthy(dyn_opt);
  // The stored sets are rewritten in place below (largest first, NCHW shapes, arrays moved to
  // the records). The sets as configured are kept beside them, so that another import on this
  // object, after a success or a failure, starts from those and not from the rewritten form.
  nb::object configured;
  if (has_sets) {
    nb::object kept = attr_or_none(self, kConfiguredSets);
    if (PyTuple_Check(kept.ptr()) && nb::len(kept) == 3 && kept[0].is(args) && kept[1].is(dyn_opt)) {
      configured = kept[2];
      dyn_opt = copy_sets(configured);
      nb::setattr(args, "dynamic_input", dyn_opt);
    } else {
      configured = copy_sets(dyn_opt);
    }
  }
  HostSets hs;
  if (has_sets) hs = host_sets(dyn_opt);
  std::vector<size_t> order = prepare_graph(ir, vexo::py::to_int64(opt_level), has_sets ? &hs.core : nullptr);
  if (has_sets) {
    nb::list sorted;
    for (size_t k : order) sorted.append(hs.sets[k]);
    hs.sets = sorted;
    nb::setattr(args, "dynamic_input", sorted);
    nb::setattr(self, kConfiguredSets, nb::make_tuple(args, sorted, configured));
  }

  nb::dict empty;
  empty["attrs"] = nb::dict();
  nb::setattr(self, "inputs_meta", empty);
  MetaOptions opt = meta_options(self, args, inputs, input_size_list, input_is_nhwc, ori_input_is_nhwc);
  opt.sizes_without_inputs = sizes_without_inputs;
  opt.sets_from_files = nb::cast<VEXOBase&>(self).sets_from_files;
  opt.crop_sizes = !edit_par.is_none() && option_given(edit_par["shapes"]);
  opt.sizes_given = opt.input_size_list.has_value() || opt.crop_sizes;
  InputsMeta meta;
  std::map<size_t, nb::list> moved;
  try {
    meta = derive_inputs_meta(ir, opt, has_sets ? &hs.core : nullptr);
  } catch (...) {
    // What the checks changed in the stored sets before the failure stays there.
    if (has_sets) write_back_sets(hs);
    throw;
  }
  if (has_sets) moved = write_back_sets(hs);
  nb::dict attrs;
  for (const auto& [name, rec] : meta) attrs[vexo::py::py_str(name)] = record_to_py(rec, args, moved);
  nb::dict out;
  out["attrs"] = attrs;
  nb::setattr(self, "inputs_meta", out);
}

// ---------------------------------------------------------------- the ONNX importer

std::string str_of(nb::handle h) { return text(h); }

nb::object edit_request(nb::handle inputs, nb::handle input_size_list, nb::handle input_initial_val,
                        nb::handle outputs) {
  nb::dict d;
  d["inputs"] = inputs;
  d["shapes"] = input_size_list;
  d["values"] = input_initial_val;
  d["outputs"] = outputs;
  return d;
}

bool given(nb::handle h) { return option_given(h); }

void crop_checks(nb::handle inputs, nb::handle input_size_list, nb::handle input_initial_val, nb::handle outputs) {
  using pytext::format;
  VEXOLog::w("If you don't need to crop the model, don't set 'inputs'/'input_size_list'/'outputs'!");
  if (given(inputs) && !given(input_size_list)) VEXOLog::e("If 'inputs' set, the 'input_size_list' should be set also!");
  if (given(input_size_list) && !given(inputs)) VEXOLog::e("If 'input_size_list' set, the 'inputs' should be set also!");
  if (given(inputs) && !is_list(inputs)) VEXOLog::e(format("The inputs={} is invalid, need to be a list!", {str_of(inputs)}));
  if (given(outputs) && !is_list(outputs))
    VEXOLog::e(format("The outputs={} is invalid, need to be a list!", {str_of(outputs)}));
  if (given(input_size_list)) {
    if (!is_list(input_size_list))
      VEXOLog::e(format("The input_size_list={} is invalid! need to be a list of list!", {str_of(input_size_list)}));
    for (nb::handle entry : input_size_list) {
      if (!is_list(entry))
        VEXOLog::e(format("The input_size_list={} is invalid, must be a list of list!", {str_of(input_size_list)}));
      for (nb::handle d : entry) {
        bool ok = PyLong_Check(d.ptr()) && !PyBool_Check(d.ptr()) &&
                  PyObject_RichCompareBool(d.ptr(), nb::int_(0).ptr(), Py_GT) == 1;
        if (!ok)
          VEXOLog::e(format("The items of input_size_list {} must be integer greater than 0!", {str_of(input_size_list)}));
      }
    }
    if (nb::len(input_size_list) != nb::len(inputs))
      VEXOLog::e("The size of 'input_size_list' needs to be the same as 'inputs'!");
  }
  if (given(input_initial_val)) {
    if (!is_list(input_initial_val)) VEXOLog::e("The input_initial_val is invalid! need to be a list of ndarray!");
    // Values stand for named inputs: with `outputs` alone there are none to match.
    if (!given(inputs)) VEXOLog::e("If 'input_initial_val' set, the 'inputs' should be set also!");
    if (nb::len(input_initial_val) != nb::len(inputs))
      VEXOLog::e("The size of 'input_initial_val' needs to be the same as 'inputs'!");
    bool any_none = false;
    for (nb::handle v : input_initial_val) any_none = any_none || v.is_none();
    if (!any_none) VEXOLog::e("At least one item in 'input_initial_val' must be None!");
    static const char* const accepted[] = {"float32", "float16", "int8",   "uint8", "int16", "uint16",
                                           "int32",   "uint32",  "int64", "bool",  "int4"};
    nb::list vals = nb::borrow<nb::list>(input_initial_val);
    for (size_t i = 0; i < vals.size(); ++i) {
      nb::handle v = vals[i];
      if (v.is_none()) continue;
      const std::string si = std::to_string(i);
      if (!is_ndarray(v)) VEXOLog::e(format("Type of input_initial_val[{}] is not np.ndarray!", {si}));
      std::string dname = text(v.attr("dtype").attr("name"));
      if (std::find(std::begin(accepted), std::end(accepted), dname) == std::end(accepted))
        VEXOLog::e(format("Unsupport input_initial_val[{}].dtype: {}", {si, text(v.attr("dtype"))}));
      nb::object shape = nb::steal(PySequence_List(v.attr("shape").ptr()));
      nb::object want = nb::borrow<nb::list>(input_size_list)[i];
      if (!shape.equal(want)) VEXOLog::e(format("Shape of input_initial_val[{}]={} is invalid!", {si, str_of(shape)}));
      std::string name = str_of(nb::borrow<nb::list>(inputs)[i]);
      VEXOLog::w(format("The input '{}' will be removed from the model,\n             Please don't forget to remove the "
                        "corresponding 'mean'/'std' of '{}' in vexo.config!",
                        {name, name}));
    }
  }
  // Names are tensor names: anything else names no tensor, and one input named twice would
  // be declared twice in the graph.
  auto names_check = [&](nb::handle names, const char* what, bool once) {
    nb::list seen;
    for (nb::handle n : names) {
      if (!PyUnicode_Check(n.ptr()))
        VEXOLog::e(format("The '{}' in {}={} is invalid!", {str_of(n), what, str_of(names)}));
      if (once && vexo::py::contains(seen, n))
        VEXOLog::e(format("The '{}' in {}={} is invalid! it is given more than once!", {str_of(n), what, str_of(names)}));
      seen.append(n);
    }
  };
  if (given(inputs)) names_check(inputs, "inputs", true);
  if (given(outputs)) names_check(outputs, "outputs", false);
}

namespace {

// The refusal of a model newer than the graph reads, with the way to an accepted one: current
// exporters write a newer opset by default (PyTorch's dynamo exporter writes 20).
std::string opset_refusal(int64_t version, int64_t ir_opset) {
  const std::string limit = std::to_string(ir_opset);
  return pytext::format("Unsupport onnx opset {}, need <= {}! Export the model at opset {} or lower with the exporter's "
                        "opset version, e.g. torch.onnx.export(..., opset_version={})!",
                        {std::to_string(version), limit, limit, limit});
}

// The bytes of the ONNX file at `path` for the graph to parse, where onnx.load(path,
// load_external_data=False) would hand it the same model untouched: they parse, and no
// opset import needs the edit of load_onnx. A Python message of the weights' size would be
// parsed and then serialised again for the graph, which costs more than the rest of the
// load. Reports the first opset's error as load_onnx does; none where the Python road is to
// read the file (and report what it finds).
nb::object file_model_bytes(const std::string& path, int64_t ir_opset, std::vector<std::string>& output_names,
                            std::vector<std::string>& input_names) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nb::none();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > std::numeric_limits<int>::max()) {
    ::close(fd);
    return nb::none();
  }
  nb::object bytes = nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(st.st_size)));
  if (!bytes.is_valid()) {
    ::close(fd);
    throw nb::python_error();
  }
  char* data = PyBytes_AS_STRING(bytes.ptr());
  size_t got = 0;
  const size_t size = static_cast<size_t>(st.st_size);
  bool whole = true;
  {
    nb::gil_scoped_release nogil;
    while (got < size) {
      const ssize_t n = ::read(fd, data + got, size - got);
      if (n > 0) got += static_cast<size_t>(n);
      else if (n < 0 && errno == EINTR) continue;
      else break;
    }
    // A file that grew while read is the Python road's to read.
    char probe;
    whole = got == size && ::read(fd, &probe, 1) == 0;
  }
  ::close(fd);
  if (!whole) return nb::none();
  onnx::ModelProto m;
  {
    nb::gil_scoped_release nogil;
    if (!m.ParseFromArray(data, static_cast<int>(size))) return nb::none();
  }
  if (const auto v = default_opset(m); v && *v > ir_opset)
    VEXOLog::e(opset_refusal(*v, ir_opset));
  for (const onnx::OperatorSetIdProto& op : m.opset_import())
    if (op.domain() == "com.ms.internal.nhwc" && op.version() > 18) return nb::none();
  for (const auto& o : m.graph().output()) output_names.push_back(o.name());
  std::unordered_set<std::string_view> inits;
  for (const auto& t : m.graph().initializer()) inits.insert(t.name());
  for (const auto& i : m.graph().input())
    if (!inits.count(i.name())) input_names.push_back(i.name());
  return bytes;
}

}  // namespace

int load_onnx(nb::handle self, nb::object model_path, nb::object inputs, nb::object input_size_list,
              nb::object input_initial_val, nb::object outputs) {
  nb::cast<VEXOBase&>(self).refuse_released("load_onnx");
  using pytext::format;
  VEXOBase& base = nb::cast<VEXOBase&>(self);
  struct FromFiles {
    bool& flag;
    ~FromFiles() { flag = false; }
  } from_files{base.sets_from_files};
  if (is_list(model_path)) {
    nb::object res = self.attr("_get_dynamic_inf")(model_path, inputs, input_size_list, input_initial_val, outputs);
    nb::setattr(self, "dynamic_diff_multi_onnx", res[0]);
    nb::setattr(nb::getattr(self, "args"), "dynamic_input", res[1]);
    nb::object k = res[2][0];
    model_path = model_path[k];
    if (given(input_size_list)) input_size_list = input_size_list[k];
    if (given(input_initial_val)) input_initial_val = input_initial_val[k];
    base.sets_from_files = true;
  }
  nb::object os_path = nb::module_::import_("os").attr("path");
  std::string path = vexo::py::fspath(model_path);
  if (!truthy(os_path.attr("exists")(model_path))) VEXOLog::e(format("Model file {} not exists!", {path}));
  refuse_non_regular_file(path);  // a FIFO would hang the read
  if (!path.ends_with(".onnx"))
    VEXOLog::e(format("The extension of [{}] is not '.onnx', please check if the model is correct!",
                      {text(os_path.attr("basename")(model_path))}));
  const bool crop = given(inputs) || given(outputs);
  if (crop) crop_checks(inputs, input_size_list, input_initial_val, outputs);
  // Without a crop the sizes and values are not used: the user is told so now, and again
  // by the refusal of a shape they were meant to fix.
  const bool sizes_unused = !crop && given(input_size_list);
  if (sizes_unused)
    VEXOLog::w("The 'input_size_list' is ignored: it applies only with 'inputs', the names of the inputs it sizes!");
  if (!crop && given(input_initial_val))
    VEXOLog::w("The 'input_initial_val' is ignored: it applies only with 'inputs', the names of the inputs it fixes!");
  if (truthy(self.attr("_debug_convert_skip")(model_path))) return 0;
  nb::object abs = os_path.attr("abspath")(model_path);
  nb::setattr(self, "ori_model_path", abs);
  int64_t ir_opset = vexo::py::to_int64(nb::getattr(self, "ir_opset"));
  std::vector<std::string> output_names, input_names;
  nb::object model = file_model_bytes(text(abs), ir_opset, output_names, input_names);
  if (model.is_none()) model = nb::module_::import_("onnx").attr("load")(abs, "load_external_data"_a = false);
  nb::object opsets = PyBytes_Check(model.ptr()) ? nb::object(nb::list()) : nb::object(model.attr("opset_import"));
  // The standard domain's entry, wherever the model lists it.
  for (nb::handle op : opsets) {
    if (!is_default_domain(text(op.attr("domain")))) continue;
    int64_t v = vexo::py::to_int64(op.attr("version"));
    if (v > ir_opset) VEXOLog::e(opset_refusal(v, ir_opset));
    break;
  }
  for (nb::handle op : opsets) {
    if (text(op.attr("domain")) != "com.ms.internal.nhwc") continue;
    int64_t v = vexo::py::to_int64(op.attr("version"));
    if (v > 18) {
      VEXOLog::w(format("The 'com.ms.internal.nhwc' opset = {}, and onnxruntime only support to 18!\n             Try "
                        "change it to 18 for successful convert! but may cause compatibility issue!",
                        {std::to_string(v)}));
      nb::setattr(op, "version", nb::int_(18));
    }
  }
  nb::object edit_par = crop ? edit_request(given(inputs) ? inputs : nb::none(),
                                            given(inputs) ? input_size_list : nb::none(),
                                            given(inputs) ? input_initial_val : nb::none(),
                                            given(outputs) ? outputs : nb::none())
                             : nb::none();
  if (sizes_unused)
    self.attr("_create_ir_and_inputs_meta")(model, "edit_par"_a = edit_par, "sizes_without_inputs"_a = true);
  else
    self.attr("_create_ir_and_inputs_meta")(model, "edit_par"_a = edit_par);
  if (!given(outputs)) warn_dropped_outputs(output_names, nb::cast<IRGraph&>(nb::getattr(self, "ir")));
  if (!given(inputs)) warn_dropped_inputs(input_names, nb::cast<IRGraph&>(nb::getattr(self, "ir")));
  if (nb::getattr(self, "check").equal(nb::bool_(true))) {
    nb::object checker = nb::module_::import_("vexo.api.source_verify").attr("onnx_check");
    nb::object res = checker(nb::getattr(self, "ir"), nb::getattr(self, "inputs_meta"));
    nb::setattr(self, "input_feed", res[0]);
    nb::setattr(self, "ori_outputs", res[1]);
    nb::setattr(self, "ori_inputs", res[2]);
  }
  return 0;
}

// ---------------------------------------------------------------- debug skip, refresh, batch

bool debug_convert_skip(nb::handle self, nb::handle model_path, nb::handle input_size_list) {
  if (!truthy(nb::getattr(self, "debug_convert_skip"))) return false;
  nb::object os_path = nb::module_::import_("os").attr("path");
  for (const char* f : {"check0_base_optimize.onnx", "check_onnx_inputs.pkl", "check_ori_outputs.pkl"})
    if (!truthy(os_path.attr("exists")(f))) {
      nb::setattr(self, "check", nb::bool_(true));
      return false;
    }
  nb::setattr(self, "ori_model_path", os_path.attr("abspath")(model_path));
  nb::object model = nb::module_::import_("onnx").attr("load")("check0_base_optimize.onnx");
  if (given(input_size_list)) {
    // One copy per entry: a list given for two inputs ([[1, 8, 8, 3]] * 2) is one object, and
    // a copy of the whole list keeps it so, which would move its sizes twice.
    nb::object deepcopy = nb::module_::import_("copy").attr("deepcopy");
    nb::list sizes;
    const nb::list entries(input_size_list);
    for (nb::handle entry : entries) {
      nb::object copy = deepcopy(entry);
      nb::object last = copy.attr("pop")();
      // The last size goes before the one now last: [N, H, W, C] becomes [N, C, H, W].
      copy.attr("insert")(nb::int_(-2), last);
      sizes.append(copy);
    }
    self.attr("_create_ir_and_inputs_meta")(model, nb::none(), sizes);
  } else {
    self.attr("_create_ir_and_inputs_meta")(model);
  }
  // Files in the working directory may come from anywhere: read them without running code.
  auto read = [](const char* f) -> nb::object {
    try {
      return vexo::py::safe_pickle_load(f);
    } catch (nb::python_error& e) {
      // A damaged or empty file surfaces as the unpickler's bare traceback, naming no file:
      // the error keeps its type (callers tell a short file from a refused one by it) and
      // names the file.
      const std::string why = text(nb::str(e.value()));
      const std::string kind = text(e.type().attr("__name__"));
      const std::string msg = pytext::format("The '{}' of an earlier conversion is not readable ({})!",
                                             {f, why.empty() ? kind : kind + ": " + why});
      VEXOLog::e(msg, false);
      nb::object type = nb::borrow(e.type());
      PyErr_SetString(type.ptr(), msg.c_str());
      throw nb::python_error();
    }
  };
  nb::setattr(self, "input_feed", read("check_onnx_inputs.pkl"));
  nb::setattr(self, "ori_outputs", read("check_ori_outputs.pkl"));
  if (truthy(os_path.attr("exists")("check_ori_inputs.pkl"))) nb::setattr(self, "ori_inputs", read("check_ori_inputs.pkl"));
  if (truthy(os_path.attr("exists")("check_qat_inf.pkl"))) nb::setattr(self, "qat_inf", read("check_qat_inf.pkl"));
  return true;
}

void update_meta_with_ir(nb::handle self) {
  if (!nb::getattr(self, "dynamic_diff_multi_onnx").is_none()) return;
  nb::object meta = nb::getattr(self, "inputs_meta");
  nb::object attrs = meta["attrs"];
  nb::object ir = nb::getattr(self, "ir");
  for (nb::handle name : nb::steal(PySequence_List(attrs.attr("keys")().ptr()))) {
    nb::object rec = attrs[name];
    if (!truthy(rec["is_output"])) continue;
    nb::object shape = rec["shape"];
    if (!is_list(shape)) continue;
    for (nb::handle d : shape) {
      if (!PyUnicode_Check(d.ptr())) continue;
      nb::object now = ir.attr("get_shape")(name);
      VEXOLog::d(pytext::format("Output[{}] shape with str value may cause error, replace {} with {}.",
                                {text(name), text(nb::repr(shape)), text(nb::repr(now))}));
      meta["attrs"][name]["shape"] = ir.attr("get_shape")(name);
      break;
    }
  }
}

int64_t expand_batch_size_check(nb::handle self, nb::handle expand_batch_size) {
  // A float or a text would otherwise stop the build with a bare conversion error that names
  // no setting; refused as the other bad values are.
  // So would an object whose integer conversion fails (an array of one element or more).
  nb::object index;
  if (!expand_batch_size.is_none()) {
    PyObject* i = PyIndex_Check(expand_batch_size.ptr()) ? PyNumber_Index(expand_batch_size.ptr()) : nullptr;
    if (!i) {
      PyErr_Clear();
      VEXOLog::e(pytext::format("The 'vexo_batch_size' must be an integer, got {} {}!",
                                {text(expand_batch_size.type().attr("__name__")), text(nb::repr(expand_batch_size))}),
                 false);
      return -1;
    }
    index = nb::steal(i);
  }
  // A Python integer beyond 64 bits is out of the range all the same.
  const bool beyond = index.is_valid() && (PyObject_RichCompareBool(index.ptr(), nb::int_(128).ptr(), Py_GT) == 1 ||
                                           PyObject_RichCompareBool(index.ptr(), nb::int_(1).ptr(), Py_LT) == 1);
  int64_t n = !index.is_valid() || beyond ? 1 : vexo::py::to_int64(index);
  if (beyond || n < 1 || n > 128) {
    VEXOLog::e("The 'vexo_batch_size' is invalid! please set the correct value [1 ~ 128].", false);
    return -1;
  }
  // The first dimension of a shape; a scalar has none, and counts as no conflict.
  auto first_not_one = [](nb::handle shape) {
    if (shape.is_none() || nb::len(shape) == 0) return false;
    return !nb::object(shape[0]).equal(nb::int_(1));
  };
  if (n > 1) {
    nb::object attrs = nb::getattr(self, "inputs_meta")["attrs"];
    for (nb::handle rec : attrs.attr("values")()) {
      if (truthy(rec["is_output"])) continue;
      if (first_not_one(rec["shape"])) {
        VEXOLog::e("The 'vexo_batch_size' is conflict with model input!", false);
        return -1;
      }
    }
    nb::object dyn = attr_or_none(nb::getattr(self, "args"), "dynamic_input");
    if (given(dyn))
      for (nb::handle set : dyn)
        for (nb::handle shape : set)
          if (first_not_one(is_ndarray(shape) ? nb::steal(PySequence_List(shape.attr("shape").ptr())) : nb::borrow(shape))) {
            VEXOLog::e("The 'vexo_batch_size' is conflict with 'config.dynamic_input'!", false);
            return -1;
          }
  }
  if (n >= 32) VEXOLog::w("Too large 'vexo_batch_size' will greatly increase the memory consumed by the model!");
  return n;
}

}  // namespace

void bind_import(nb::module_& m) {
  auto cls = nb::borrow<nb::class_<VEXOBase>>(m.attr("VEXOBase"));
  cls.def(
      "_create_ir_and_inputs_meta",
      [](VEXOBase& b, nb::handle model, nb::handle inputs, nb::handle input_size_list, bool input_is_nhwc,
         bool is_qat, nb::handle edit_par, std::optional<bool> ori_input_is_nhwc, bool sizes_without_inputs) {
        create_ir_and_inputs_meta(nb::find(&b), model, inputs, input_size_list, input_is_nhwc, is_qat, edit_par,
                                  ori_input_is_nhwc, sizes_without_inputs);
      },
      "model"_a, "inputs"_a.none() = nb::none(), "input_size_list"_a.none() = nb::none(),
      "input_is_nhwc"_a = false, "is_qat"_a = false, "edit_par"_a.none() = nb::none(),
      // None: not said, and a TensorFlow or TFLite source path counts as channel-last.
      "ori_input_is_nhwc"_a.none() = nb::none(), nb::kw_only(), "sizes_without_inputs"_a = false);
  // A tensor of a graph built from the loaded one, in the loaded model's terms (None where
  // they do not tell it).
  cls.def(
      "_source_term",
      [](const VEXOBase& b, const IRGraph& ir, const std::string& tensor) -> std::optional<std::string> {
        if (!b.source_names) return std::nullopt;
        return source_term(*b.source_names, ir, tensor);
      },
      "ir"_a, "tensor"_a);
  cls.def(
      "load_onnx",
      [](VEXOBase& b, nb::object model_path, nb::object inputs, nb::object input_size_list,
         nb::object input_initial_val, nb::object outputs) {
        return load_onnx(nb::find(&b), model_path, inputs, input_size_list, input_initial_val, outputs);
      },
      "model_path"_a.none(), "inputs"_a.none(), "input_size_list"_a.none(), "input_initial_val"_a.none(),
      "outputs"_a.none());
  cls.def(
      "_debug_convert_skip",
      [](VEXOBase& b, nb::handle model_path, nb::handle input_size_list) {
        return debug_convert_skip(nb::find(&b), model_path, input_size_list);
      },
      "model_path"_a.none(), "input_size_list"_a.none() = nb::none());
  cls.def("_update_meta_with_ir", [](VEXOBase& b) { update_meta_with_ir(nb::find(&b)); });
  cls.def(
      "_expand_batch_size_check",
      [](VEXOBase& b, nb::handle n) { return expand_batch_size_check(nb::find(&b), n); },
      "expand_batch_size"_a.none());
}

}  // namespace vexo::vexo_base_py
