// Shape sets from several model files, shape-set matching, shared-constant recovery and the
// checked batch expansion on the Python API object. These steps handle the caller's Python
// values (per-set API objects, arrays, quantisation records, the inference session), so
// they work on them directly; only the node re-pointing edits the core graph.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "api/model_net/graph_norm_util.h"
#include "api/model_net/ir_graph.h"
#include "api/vexo_base/bind_base.h"
#include "api/vexo_base/bind_dynamic.h"
#include "api/vexo_base/bind_guard.h"
#include "api/vexo_base/bind_util.h"
#include "api/vexo_base/vexo_base.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/pytext.h"

namespace vexo::vexo_base_py {
namespace {

using namespace nb::literals;
using pytext::format;
using vexo::py::text;
using vexo::py::truthy;

bool is_list(nb::handle h) { return PyList_Check(h.ptr()); }
bool given(nb::handle h) { return option_given(h); }
std::string repr_of(nb::handle h) { return text(nb::repr(h)); }
std::string str_of(nb::handle h) { return text(nb::str(h)); }

nb::object numpy() { return nb::module_::import_("numpy"); }

bool is_ndarray(nb::handle h) { return nb::isinstance(h, numpy().attr("ndarray")); }

nb::list to_list(nb::handle seq) { return nb::steal<nb::list>(PySequence_List(seq.ptr())); }

// ---------------------------------------------------------------- shared constants

// Records equal field by field in what the merge depends on; a record holding no field
// never matches (an empty record on one side means it was not quantised like the other).
bool same_quant(nb::handle k_par, nb::handle c_par) {
  if (k_par.equal(c_par)) return true;
  if (k_par.is_none() || c_par.is_none() || nb::len(k_par) == 0 || nb::len(c_par) == 0) return false;
  for (const char* f : {"dtype", "min", "max", "scale", "zero_point"})
    if (!nb::object(k_par[f]).equal(c_par[f])) return false;
  return true;
}

// The graph holds the first shape set's values: a copy equal to the shared constant there
// may hold other values in another set (the target of a Reshape whose output differs
// there), and merged it would read the shared constant's values in that set.
bool differs_in_a_set(const IRGraph& ir, const std::string& shared, const std::string& copy) {
  if (!ir.dynamic_diff) return false;
  const auto ds = ir.dynamic_diff->find(shared), dc = ir.dynamic_diff->find(copy);
  const bool per_set_s = ds != ir.dynamic_diff->end(), per_set_c = dc != ir.dynamic_diff->end();
  if (!per_set_s && !per_set_c) return false;
  if (per_set_s && per_set_c && ds->second.size() != dc->second.size()) return true;
  const std::optional<Tensor> gs = ir.get_const(shared), gc = ir.get_const(copy);
  if ((!per_set_s && !gs) || (!per_set_c && !gc)) return true;
  const size_t n = per_set_s ? ds->second.size() : dc->second.size();
  for (size_t i = 0; i < n; ++i)
    if (norm::values_differ(per_set_s ? ds->second[i] : *gs, per_set_c ? dc->second[i] : *gc)) return true;
  return false;
}

void recover_const_share(nb::handle self) {
  nb::object ir_obj = nb::getattr(self, "ir");
  IRGraph& ir = nb::cast<IRGraph&>(ir_obj);
  if (ir.const_share_tab.empty()) return;
  VEXOLog::d("recover_const_share ...");
  nb::object np = numpy();
  // Shared constant -> the copies still equal to it, in the table's order.
  ordered_map<std::string, std::vector<std::string>> same_tab;
  for (const auto& [name, copies] : ir.const_share_tab) {
    nb::object k_np = ir_obj.attr("get_const")(name);
    if (k_np.is_none()) continue;
    nb::object k_shape = k_np.attr("shape"), k_dtype = k_np.attr("dtype");
    for (const std::string& c : copies) {
      nb::object c_np = ir_obj.attr("get_const")(c);
      if (c_np.is_none() || !c_np.attr("shape").equal(k_shape)) continue;
      // A copy a correction widened (an int32 constant whose Slice reader now takes int64)
      // stays: its readers would get an element type their other inputs do not have.
      if (!c_np.attr("dtype").equal(k_dtype)) continue;
      if (!truthy(np.attr("allclose")(c_np, k_np))) continue;
      if (differs_in_a_set(ir, name, c)) continue;
      same_tab[name].push_back(c);
    }
  }
  if (!same_tab.empty()) {
    nb::object quant_tab = nb::getattr(self, "quantizer").attr("quant_tab");
    auto record = [&](const std::string& n) -> nb::object {
      nb::str key = vexo::py::py_str(n);
      return vexo::py::contains(quant_tab, key) ? nb::object(quant_tab[key]) : nb::none();
    };
    for (auto it = same_tab.begin(); it != same_tab.end(); ++it) {
      nb::object k_par = record(it->first);
      std::vector<std::string>& list = it.value();
      std::erase_if(list, [&](const std::string& c) { return !same_quant(k_par, record(c)); });
    }
    // Each copy to the shared constant it goes back to; a copy listed under two of them
    // takes the first in same_tab's order. One look-up per input, however many copies.
    std::unordered_map<std::string, std::string> back_to;
    for (const auto& [name, list] : same_tab)
      for (const std::string& c : list) back_to.try_emplace(c, name);
    IRGraph::NodeList no_nodes;
    for (onnx::NodeProto& node : ir.node ? *ir.node : no_nodes) {
      for (int i = 0; i < node.input_size(); ++i) {
        if (node.op_type() == "Conv" && i == 2) continue;  // a Conv bias is quantised on its own scale
        if (auto it = back_to.find(node.input(i)); it != back_to.end()) node.set_input(i, it->second);
      }
    }
    ir_obj.attr("rebuild")();
  }
  VEXOLog::d("recover_const_share done.");
  VEXOLog::d("");
}

// ---------------------------------------------------------------- sets from model files

nb::object get_dynamic_inf(nb::handle self, nb::handle models_path, nb::handle inputs, nb::handle input_size_list,
                           nb::handle input_initial_val, nb::handle outputs) {
  if (given(inputs)) {
    if (!given(input_size_list)) VEXOLog::e("If 'inputs' set, the 'input_size_list' should be set also!");
    if (!is_list(input_size_list))
      VEXOLog::e(format("The input_size_list={} is invalid! need to be a list of list of list!", {str_of(input_size_list)}));
  }
  if (given(input_initial_val) && !is_list(input_initial_val))
    VEXOLog::e("The input_initial_val is invalid! need to be a list of list of ndarray!");
  // Each file is one shape set: with no file there is no model, and the sizes and values
  // are taken entry by entry with the files, so a count that differs leaves a file without
  // its entry or an entry without its file.
  const size_t n_files = nb::len(models_path);
  if (n_files == 0)
    VEXOLog::e(format("The model_path={} is invalid, need a list of ONNX files, one per input shape set!",
                      {str_of(models_path)}));
  if (given(inputs) && nb::len(input_size_list) != n_files)
    VEXOLog::e("The size of 'input_size_list' needs to be the same as the model files!");
  if (given(input_initial_val) && nb::len(input_initial_val) != n_files)
    VEXOLog::e("The size of 'input_initial_val' needs to be the same as the model files!");

  nb::object base_cls = nb::module_::import_("vexo.api.vexo_base").attr("VEXOBase");
  nb::object numpy_helper = nb::module_::import_("onnx.numpy_helper");
  nb::object deepcopy = nb::module_::import_("copy").attr("deepcopy");
  nb::object args = nb::getattr(self, "args");
  // Each file is one fixed set, imported through the shared record: the sets an earlier load
  // of files (or the user) left on it would be checked against every single file. They are
  // kept aside while the files are read and put back however the reading ends.
  const bool has_args = args.is_valid() && !args.is_none();
  nb::object kept_sets = has_args ? nb::getattr(args, "dynamic_input", nb::none()) : nb::none();
  auto restore_sets = [&] {
    if (has_args) nb::setattr(args, "dynamic_input", kept_sets);
  };
  if (has_args) nb::setattr(args, "dynamic_input", nb::none());
  std::vector<nb::object> models_opt;
  try {
    for (size_t i = 0; i < n_files; ++i) {
      nb::object one = base_cls(nb::getattr(self, "root_dir"), false);
      one.attr("config")(args);
      nb::object sizes = given(inputs) ? nb::object(input_size_list[i]) : nb::none();
      nb::object values = given(input_initial_val) ? nb::object(input_initial_val[i]) : nb::none();
      one.attr("load_onnx")("model_path"_a = models_path[i], "inputs"_a = inputs, "input_size_list"_a = sizes,
                            "input_initial_val"_a = values, "outputs"_a = outputs);
      nb::object ir = one.attr("build")("do_quantization"_a = false, "return_opt_ir"_a = true);
      nb::object model = ir.attr("model");
      nb::object dat = ir.attr("initializer_dat");
      // The copy must hold its constants itself: the per-set object and its data go away.
      nb::object graph = model.attr("graph");
      nb::object inits = graph.attr("initializer");
      for (nb::handle init : inits) {
        nb::object name = init.attr("name");
        if (vexo::py::contains(dat, name))
          nb::setattr(init, "raw_data", numpy_helper.attr("from_array")(dat[name]).attr("raw_data"));
      }
      models_opt.push_back(deepcopy(model));
      one.attr("release")();
    }
  } catch (...) {
    restore_sets();
    throw;
  }
  restore_sets();

  nb::list first_nodes = to_list(models_opt[0].attr("graph").attr("node"));
  for (size_t k = 0; k < first_nodes.size(); ++k) {
    nb::handle n0 = first_nodes[k];
    for (size_t m = 1; m < models_opt.size(); ++m) {
      nb::object nodes = models_opt[m].attr("graph").attr("node");
      if (k >= nb::len(nodes)) continue;  // told below, with both counts
      nb::object n = nodes[k];
      if (!n.attr("op_type").equal(n0.attr("op_type")) || !n.attr("name").equal(n0.attr("name")))
        VEXOLog::e(format("Not all models are exactly the same! {}:{} unmatch {}:{}!",
                          {text(n0.attr("op_type")), text(n0.attr("name")), text(n.attr("op_type")),
                           text(n.attr("name"))}));
    }
  }
  // A file with more or fewer nodes than the first is another model even where the nodes they
  // share agree: the graph of one file would be run on the shapes of the other.
  for (size_t m = 1; m < models_opt.size(); ++m) {
    const size_t n_nodes = nb::len(nb::object(models_opt[m].attr("graph").attr("node")));
    if (n_nodes != first_nodes.size())
      VEXOLog::e(format("Not all models are exactly the same! {} has {} nodes after optimization, {} has {}!",
                        {str_of(models_path[0]), std::to_string(first_nodes.size()), str_of(models_path[m]),
                         std::to_string(n_nodes)}));
  }

  nb::object inf_shape = nb::module_::import_("vexo.api.ground_kit").attr("inf_shape");
  nb::set consts;
  {
    nb::object graph = models_opt[0].attr("graph");
    nb::object inits = graph.attr("initializer");
    for (nb::handle init : inits) consts.add(init.attr("name"));
  }
  std::vector<nb::list> shapes;
  std::vector<nb::object> sizes;  // Python integers: a large set must not overflow
  for (const nb::object& model : models_opt) {
    nb::list set_shapes;
    nb::object size = nb::int_(0);
    nb::object graph = model.attr("graph");
    nb::object graph_inputs = graph.attr("input");
    for (nb::handle in : graph_inputs) {
      if (vexo::py::contains(consts, in.attr("name"))) continue;
      nb::object s = inf_shape(in);
      set_shapes.append(s);
      nb::object prod = nb::int_(1);
      for (nb::handle d : s) prod = prod * nb::borrow(d);
      size = size + prod;
    }
    shapes.push_back(set_shapes);
    sizes.push_back(size);
  }
  std::vector<size_t> sort_idx(models_opt.size());
  std::iota(sort_idx.begin(), sort_idx.end(), size_t{0});
  std::stable_sort(sort_idx.begin(), sort_idx.end(),
                   [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });  // a symbolic size raises here
  nb::list dyn_input, idx_list;
  std::vector<nb::object> sorted;
  for (size_t k : sort_idx) {
    dyn_input.append(shapes[k]);
    idx_list.append(nb::int_(k));
    sorted.push_back(models_opt[k]);
  }

  nb::dict dynamic_diff;
  nb::object to_array = numpy_helper.attr("to_array");
  nb::list first_inits = to_list(sorted[0].attr("graph").attr("initializer"));
  for (size_t m = 1; m < sorted.size(); ++m)
    if (nb::len(nb::object(sorted[m].attr("graph").attr("initializer"))) != first_inits.size())
      VEXOLog::e("Not all models are exactly the same!");
  for (size_t k = 0; k < first_inits.size(); ++k) {
    nb::handle c = first_inits[k];
    auto filled = [&](const char* f) { return nb::len(nb::object(c.attr(f))) > 0; };
    bool has_data = truthy(c.attr("HasField")("raw_data")) || filled("float_data") || filled("int32_data") ||
                    filled("int64_data");
    if (!has_data) continue;
    nb::object c_arr = to_array(c);
    nb::list arrs;
    arrs.append(c_arr);
    bool has_diff = false;
    for (size_t m = 1; m < sorted.size(); ++m) {
      nb::object inits = sorted[m].attr("graph").attr("initializer");
      nb::object other = inits[k];
      if (!other.attr("name").equal(c.attr("name"))) VEXOLog::e("Not all models are exactly the same!");
      nb::object arr = to_array(other);
      arrs.append(arr);
      // Arrays of other shapes differ too (a mask as long as each file's sequence).
      if (!truthy(numpy().attr("array_equal")(c_arr, arr))) has_diff = true;
    }
    if (has_diff) dynamic_diff[c.attr("name")] = arrs;
  }
  return nb::make_tuple(dynamic_diff, dyn_input, idx_list);
}

// ---------------------------------------------------------------- shape-set matching

// The extension of a path's last component, as the OS path rules see it: a name made of
// leading dots and a word has none.
std::string extension_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return "";
  size_t first_non_dot = name.find_first_not_of('.');
  if (first_non_dot == std::string::npos || first_non_dot >= dot) return "";
  return name.substr(dot);
}

nb::object get_dynamic_idx(nb::handle self, nb::handle input_paths, nb::handle data_format) {
  nb::module_ kit = nb::module_::import_("vexo.api.ground_kit");
  nb::object sets = kit.attr("dym_shapes")(self);
  if (sets.is_none() || nb::len(sets) == 0) return nb::none();
  const int64_t batch = vexo::py::to_int64(kit.attr("batch_size")(self));
  nb::object first_entry = nb::iter(sets.attr("values")()).attr("__next__")();
  std::vector<bool> match(nb::len(first_entry), true);
  nb::object cur = nb::none();
  nb::object np_load = numpy().attr("load");
  nb::object attrs = nb::getattr(self, "inputs_meta")["attrs"];
  for (nb::handle name : to_list(attrs.attr("keys")())) {
    nb::object rec = attrs[name];
    if (truthy(rec["is_output"]) || vexo::py::contains(rec, nb::str("values"))) continue;
    nb::object idx = rec["idx"];
    const std::string pos = repr_of(idx);
    nb::object elem = input_paths[idx];
    nb::object arr;
    if (PyUnicode_Check(elem.ptr())) {
      std::string path = text(elem.attr("strip")());
      std::string ext = extension_of(path);
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (ext != ".npy") VEXOLog::e(format("The file of inputs[{}] must be in 'npy' format when enable dynamic_shapes!", {pos}));
      refuse_special_file(py::path_str(path));
      arr = np_load(py::path_str(path));
      if (!is_ndarray(arr)) VEXOLog::e(format("The ndarray of {} is invalid!", {path}));
    } else if (is_ndarray(elem)) {
      arr = elem;
    } else {
      VEXOLog::e(format("Invalid inputs[{}]={}!", {pos, str_of(elem)}));
    }
    nb::list shape = to_list(arr.attr("shape"));
    const nb::list given_shape = to_list(arr.attr("shape"));
    bool read_as_nhwc = false;
    if (data_format.is_valid() && given(data_format) && nb::object(data_format[idx]).equal(nb::str("nhwc")) &&
        shape.size() == 4) {
      nb::object c = shape[3];
      shape = nb::steal<nb::list>(PySequence_List(nb::make_tuple(shape[0], c, shape[1], shape[2]).ptr()));
      read_as_nhwc = true;
    }
    auto batch_one = [&](nb::list s) {
      if (batch > 1 && s.size() > 0 && nb::object(s[0]).equal(nb::int_(batch))) s[0] = nb::int_(1);
    };
    batch_one(shape);
    nb::object choices = sets[name];
    // A set's record of a scalar input holds the build's one element: the scalar the model
    // declares fits it, as it fits a model of one shape set, and so does that one element.
    nb::object declared_dims = kit.attr("declared_dims");
    nb::object meta = nb::getattr(self, "inputs_meta");
    auto fits = [&](nb::handle choice, nb::handle s) {
      nb::list recorded = to_list(choice);
      return recorded.equal(s) || declared_dims(meta, name, recorded).equal(s);
    };
    bool found = false;
    for (nb::handle s : choices) found = found || fits(s, shape);
    if (!found && read_as_nhwc) {
      // The shape the caller passed, and the one its layout made of it: a transposed shape
      // alone sends the caller nowhere.
      nb::list as_given = to_list(given_shape);
      batch_one(as_given);
      bool channel_first = false;
      for (nb::handle s : choices) channel_first = channel_first || nb::object(to_list(s)).equal(as_given);
      VEXOLog::e(format("The inputs[{}].shape {} read as 'nhwc' is {} in the model's channel-first layout, which is "
                        "not in {}!{}",
                        {pos, repr_of(given_shape), repr_of(shape), repr_of(choices),
                         channel_first ? " The array is channel-first: pass data_format='nchw'." : ""}));
    }
    if (!found) VEXOLog::e(format("The inputs[{}].shape {} is not in {}!", {pos, repr_of(shape), repr_of(choices)}));
    for (size_t k = 0; k < match.size(); ++k)
      if (match[k] && !fits(choices[k], shape)) match[k] = false;
    auto first = std::find(match.begin(), match.end(), true);
    if (first == match.end()) {
      nb::object expect = cur.is_none() ? nb::none() : nb::object(choices[cur]);
      VEXOLog::e(format("The inputs[{}].shape {} is not correct! expect {}", {pos, repr_of(shape), repr_of(expect)}));
    }
    cur = nb::int_(first - match.begin());
  }
  return cur;
}

// ---------------------------------------------------------------- checked batch expansion

bool expand_batch_size(nb::handle self, int64_t expand_size) {
  nb::object ir = nb::getattr(self, "ir");
  bool ok = truthy(ir.attr("expand_batch")(expand_size));
  if (!ok || !truthy(nb::getattr(self, "check"))) return ok;
  // Without the source model checker's data there is nothing to compare with: say so before
  // the dump is written, not as a failed read of a missing mapping.
  for (const char* field : {"input_feed", "ori_outputs"})
    if (nb::getattr(self, field, nb::none()).is_none())
      VEXOLog::e(format("The expanded graph cannot be checked: '{}' holds no reference data of the source model "
                        "checker! Load the model with check on first.",
                        {field}));
  const char* dump = "check6_expand_batch_size.onnx";
  save_check_dump(self, ir, dump);
  nb::object np = numpy();
  nb::object feed = nb::getattr(self, "input_feed");
  for (nb::handle key : to_list(feed.attr("keys")())) {
    nb::list copies;
    for (int64_t j = 0; j < expand_size; ++j) copies.append(feed[key]);
    feed[key] = np.attr("concatenate")(copies, "axis"_a = 0);
  }
  nb::object sess = nb::module_::import_("vexo.api.session").attr("Session")(ir);
  nb::dict types;
  types["tensor(int32)"] = np.attr("int32");
  types["tensor(int64)"] = np.attr("int64");
  types["tensor(float32)"] = np.attr("float32");
  types["tensor(float64)"] = np.attr("float64");
  types["tensor(bool)"] = np.attr("bool_");
  types["tensor(float)"] = np.attr("float32");
  for (nb::handle in : sess.attr("get_inputs")()) {
    nb::object name = in.attr("name");
    feed[name] = nb::object(feed[name]).attr("astype")(types[in.attr("type")]);
  }
  nb::object outs = sess.attr("run")(feed);
  VEXOLog::d("_expand_batch_size check results:");
  nb::object cosine = nb::module_::import_("scipy.spatial").attr("distance").attr("cosine");
  nb::object out_desc = sess.attr("get_outputs")();
  nb::object ori = nb::getattr(self, "ori_outputs");
  size_t i = 0;
  for (nb::handle out : outs) {
    nb::object name = nb::object(out_desc[i]).attr("name");
    nb::object lo = nb::int_(100000), hi = nb::int_(-100000);
    nb::object ref = nb::object(ori[i]).attr("flatten")();
    for (int64_t j = 0; j < expand_size; ++j) {
      nb::object sim = nb::int_(1) - cosine(nb::object(out[j]).attr("flatten")(), ref);
      if (sim.attr("__gt__")(hi).equal(nb::bool_(true))) hi = sim;
      if (sim.attr("__lt__")(lo).equal(nb::bool_(true))) lo = sim;
    }
    if (lo.equal(hi))
      VEXOLog::d(format("    \"{}\": cosine = {}", {text(name), str_of(lo)}));
    else
      VEXOLog::d(format("    \"{}\": cosine_min = {}  cosine_max = {}", {text(name), str_of(lo), str_of(hi)}));
    ++i;
  }
  VEXOLog::d("");
  return ok;
}

}  // namespace

void bind_dynamic(nb::module_& m) {
  auto cls = nb::borrow<nb::class_<VEXOBase>>(m.attr("VEXOBase"));
  cls.def("_recover_const_share", [](VEXOBase& b) { recover_const_share(nb::find(&b)); });
  cls.def(
      "_get_dynamic_inf",
      [](VEXOBase& b, nb::handle models_path, nb::handle inputs, nb::handle input_size_list,
         nb::handle input_initial_val, nb::handle outputs) {
        return get_dynamic_inf(nb::find(&b), models_path, inputs, input_size_list, input_initial_val, outputs);
      },
      "models_path"_a.none(), "inputs"_a.none(), "input_size_list"_a.none(), "input_initial_val"_a.none(),
      "outputs"_a.none());
  cls.def(
      "_get_dynamic_idx",
      [](VEXOBase& b, nb::handle input_paths, nb::handle data_format) {
        return get_dynamic_idx(nb::find(&b), input_paths, data_format);
      },
      "input_paths"_a.none(), "data_format"_a.none() = nb::none());
  cls.def(
      "_expand_batch_size", [](VEXOBase& b, int64_t expand_size) { return expand_batch_size(nb::find(&b), expand_size); },
      "expand_size"_a);
}

}  // namespace vexo::vexo_base_py
