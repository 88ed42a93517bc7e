// The runtime session of VEXOBase: `init_runtime` (the host simulator or a board runtime),
// `inference`, `release`, `list_devices` and `get_sdk_version`. The runtime fields live on
// the instance as host objects, since the simulator and the board binding are.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "api/vexo_base/bind_runtime.h"
#include "api/model_net/ir_graph.h"
#include "api/vexo_base/board_eval.h"
#include "api/vexo_base/runtime_session.h"
#include "api/vexo_base/vexo_base.h"
#include "api/vexo_utils/exec_command.h"
#include "common/error.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/pytext.h"

namespace vexo::vexo_base_py {

using namespace nb::literals;
using vexo::py::text;
using vexo::py::truthy;
namespace fs = std::filesystem;
namespace rs = vexo::runtime_session;

nb::object session_field(nb::handle self, const char* name) { return nb::getattr(self, name, nb::none()); }
nb::object session_import(const char* name) { return nb::module_::import_(name); }

std::optional<std::string> session_text(nb::handle v) {
  if (v.is_none()) return std::nullopt;
  return text(nb::str(v));
}

void run_adb(const std::vector<std::string>& argv) {
  // Each word is one argument of the child; no shell sees the device id or a path.
  try {
    exec_command(argv);
  } catch (const vexo::Error&) {
    // A missing adb shows in the steps that need the board, with their own messages.
  }
}

std::vector<std::string> adb_argv(const std::string& adb, const std::optional<std::string>& device_id,
                                  std::initializer_list<std::string> tail) {
  std::vector<std::string> argv{adb};
  if (device_id && !device_id->empty()) {
    argv.push_back("-s");
    argv.push_back(*device_id);
  }
  argv.insert(argv.end(), tail);
  return argv;
}

void release_vexo_runtime(nb::handle self) {
  nb::object rt = session_field(self, "vexo_runtime");
  if (rt.is_none()) return;
  rt.attr("release")();
  nb::setattr(self, "vexo_runtime", nb::none());
}

namespace {

// A core mask is an integer (a NumPy one or a bool too, read as before); a float or a text
// is refused with the core-mask messages, written as Python writes it, before it could reach
// the board.
void check_core_mask(const std::optional<std::string>& target, nb::handle core_mask) {
  PyObject* o = core_mask.ptr();
  if (PyIndex_Check(o)) {
    nb::object index = nb::steal(PyNumber_Index(o));
    if (!index.is_valid()) throw nb::python_error();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (!overflow) return rs::check_core_mask(target, v);
    return rs::check_core_mask_value(target, nb::cast<std::string>(nb::str(index)));
  }
  rs::check_core_mask_value(target, nb::cast<std::string>(nb::repr(core_mask)));
}

nb::object init_runtime(nb::handle self, nb::handle target_obj, nb::handle device_id, nb::handle perf_debug,
                        nb::handle eval_mem, nb::handle async_mode, nb::handle core_mask_obj,
                        nb::handle fallback_prior_device, nb::handle dump, nb::handle dump_type) {
  nb::object path = session_field(self, "check_vexo_path");
  std::error_code ec;
  if (path.is_none() || !fs::exists(vexo::py::fspath(path), ec)) {
    VEXOLog::e(nb::cast<VEXOBase&>(self).released_or("VEXO model does not exist, please load & build model first!"),
               false);
    return nb::int_(-1);
  }
  session_import("vexo.api.ground_kit").attr("set_vexo_model")(self, path);

  std::optional<std::string> target = session_text(target_obj);
  if (const char* cover = std::getenv("DEBUG_COVER_TARGET"); cover && *cover) target = cover;
  if (target && !target->empty() && pytext::lower(*target) == "sx900s") target = "sx900";

  rs::check_fallback_device(session_text(fallback_prior_device));
  check_core_mask(target, core_mask_obj);

  if (!target) {
    if (session_field(self, "ir").is_none()) {
      VEXOLog::e(
          "VEXO model that loaded by 'load_vexo' not support inference on the simulator, please set 'target' first!\n"
          "                If you really want to inference on the simulator, use 'load_xxx' & 'build' instead of "
          "'load_vexo'!",
          false);
      return nb::int_(-1);
    }
    nb::setattr(self, "use_simulator", nb::str("onnx"));
    nb::setattr(self, "simulator", session_import("vexo.api.simulator").attr("Simulator")(self));
    VEXOLog::i("Target is None, use simulator!");
    return nb::int_(0);
  }

  nb::setattr(self, "use_simulator", nb::none());
  nb::object args = session_field(self, "args");
  if (!args.is_none()) {
    nb::object platform = nb::getattr(args, "target_platform", nb::none());
    const std::string configured = platform.is_none() ? "None" : text(nb::str(platform));
    if (pytext::lower(*target) != configured)
      VEXOLog::e(pytext::format("The 'target' is {}, but your config.target_platform is '{}'!", {*target, configured}));
  }
  if (!target->empty() && pytext::lower(*target) == "sx100")
    VEXOLog::e(pytext::format("The {} does not support inference with NPU by toolkit!", {*target}));

  release_vexo_runtime(self);
  const bool is_arm64 = truthy(session_field(self, "is_arm64"));
  const std::optional<std::string> dev = session_text(device_id);
  if (!is_arm64) {
    nb::object adb = session_import("vexo.api.vexo_platform").attr("get_adb_path")();
    if (!adb.is_none()) run_adb(adb_argv(text(adb), dev, {"root"}));
  }
  // An empty id names no board, for the runtime as for the root command above.
  nb::object board_id = dev && !dev->empty() ? nb::borrow(device_id) : nb::none();
  nb::object rt = session_import("vexo.api.vexo_runtime")
                      .attr("VEXORuntime")("root_dir"_a = session_field(self, "root_dir"), "target"_a = *target,
                                           "device_id"_a = board_id, "perf_debug"_a = perf_debug,
                                           "eval_memory"_a = eval_mem, "async_mode"_a = async_mode,
                                           "core_mask"_a = core_mask_obj, "fallback_prior_dev"_a = fallback_prior_device,
                                           "dump"_a = dump, "dump_type"_a = dump_type, "is_arm64"_a = is_arm64);
  nb::setattr(self, "vexo_runtime", rt);
  if (truthy(perf_debug)) VEXOLog::i("Flag perf_debug has been set, it will affect the performance of inference!");
  if (truthy(eval_mem)) VEXOLog::i("Flag eval_mem has been set, it will affect the performance of inference!");
  nb::object ret = rt.attr("build_graph")(session_field(self, "vexo_model"), session_field(self, "load_model_in_npu"));

  nb::dict par;
  par["target"] = nb::str(target->c_str());
  par["device_id"] = device_id;
  par["perf_debug"] = perf_debug;
  par["eval_mem"] = eval_mem;
  par["async_mode"] = async_mode;
  par["core_mask"] = core_mask_obj;
  par["fallback_prior_device"] = fallback_prior_device;
  nb::setattr(self, "init_runtime_par", par);
  return ret;
}

nb::tuple list_devices() {
  nb::object platform = session_import("vexo.api.vexo_platform");
  auto adb = nb::cast<std::vector<std::string>>(platform.attr("get_adb_devices")());
  auto ntb = nb::cast<std::vector<std::string>>(platform.attr("get_ntb_devices")());
  return nb::make_tuple(nb::cast(rs::adb_only_devices(adb, ntb)), nb::cast(ntb));
}

// ---------------------------------------------------------------- inference

std::string runtime_missing() { return std::string(vexo::board_eval::kNoRuntime); }

// The number of inputs the loaded model takes (the input indexes of its metadata), or
// nullopt where the object holds no metadata (a compiled model file loaded alone).
std::optional<size_t> model_input_count(nb::handle self) {
  nb::object meta = session_field(self, "inputs_meta");
  if (!nb::isinstance<nb::dict>(meta) || !vexo::py::contains(meta, nb::str("attrs"))) return std::nullopt;
  nb::object attrs = meta["attrs"];
  if (!nb::isinstance<nb::dict>(attrs)) return std::nullopt;
  std::set<int64_t> idx;
  for (auto [name, rec] : nb::borrow<nb::dict>(attrs))
    if (!truthy(rec["is_output"])) idx.insert(vexo::py::to_int64(rec["idx"]));
  if (idx.empty()) return std::nullopt;
  return idx.size();
}

// The inputs given as data in every shape set: the build made them constants.
struct ConstInputs {
  std::map<int64_t, nb::object> idx;  // index -> the first set's data (None without)
  std::vector<std::string> names;
};

ConstInputs constant_inputs(nb::handle self) {
  ConstInputs r;
  nb::object meta = session_field(self, "inputs_meta");
  if (!nb::isinstance<nb::dict>(meta) || !vexo::py::contains(meta, nb::str("attrs"))) return r;
  nb::object attrs = meta["attrs"];
  if (!nb::isinstance<nb::dict>(attrs)) return r;
  for (auto [name, rec] : nb::borrow<nb::dict>(attrs)) {
    if (truthy(rec["is_output"]) || !vexo::py::contains(rec, nb::str("values"))) continue;
    nb::object values = rec["values"];
    nb::object first = nb::len(values) > 0 ? nb::object(values[0]) : nb::none();
    r.idx.emplace(vexo::py::to_int64(rec["idx"]), first);
    r.names.push_back(nb::cast<std::string>(nb::str(name)));
  }
  return r;
}

// The entry checks; false (after logging) when the call is refused.
bool normalise_request(nb::handle self, nb::object& inputs, nb::object& data_format, nb::object& pass_through) {
  nb::object np = session_import("numpy");
  nb::object rt_mod = session_import("vexo.api.vexo_runtime");
  // A released session keeps its simulator flag but no simulator: it has no runtime either.
  const bool simulator = truthy(session_field(self, "use_simulator")) && !session_field(self, "simulator").is_none();
  if (!simulator && session_field(self, "vexo_runtime").is_none()) {
    VEXOLog::e(nb::cast<VEXOBase&>(self).released_or(runtime_missing()), false);
    return false;
  }
  // A value without a length (a NumPy scalar, a 0-d array) is one input, not an empty set:
  // it goes on to the per-input checks, which name what is wrong with it.
  Py_ssize_t count = 1;
  if (!inputs.is_none()) {
    count = PyObject_Length(inputs.ptr());
    if (count < 0) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
      PyErr_Clear();
      count = 1;
    }
  }
  if (inputs.is_none() || count == 0) {
    VEXOLog::e("Inputs are invalid!", false);
    return false;
  }
  if (!nb::isinstance<nb::list>(inputs)) {
    VEXOLog::w("Inputs should be placed in a list, like [img1, img2], both the img1 and img2 are ndarray.");
    nb::list one;
    one.append(inputs);
    inputs = one;
  }
  const size_t n = nb::len(inputs);
  nb::object types = rt_mod.attr("vexo_input_data_type");
  for (size_t i = 0; i < n; ++i) {
    nb::object x = inputs[i];
    const std::string at = std::to_string(i);
    const bool is_array = nb::isinstance(x, np.attr("ndarray"));
    const bool empty = is_array ? nb::cast<size_t>(x.attr("size")) == 0
                                : PySequence_Check(x.ptr()) && PySequence_Size(x.ptr()) == 0;
    if (x.is_none() || empty) {
      VEXOLog::e(pytext::format("Size of inputs[{}] is invalid!", {at}), false);
      return false;
    }
    if (!is_array) {
      VEXOLog::e(pytext::format("Type of inputs[{}] is not np.ndarray!", {at}), false);
      return false;
    }
    nb::object dtype_name = x.attr("dtype").attr("name");
    if (!vexo::py::contains(types, dtype_name)) {
      VEXOLog::e(pytext::format("Unsupport inputs[{}].dtype: {}", {at, text(dtype_name)}), false);
      return false;
    }
  }

  // One array per model input, by its index: the runs index the list by each input's. The
  // build warns that an input given as data in every shape set need not be set: without such
  // inputs the list holds the others in their order.
  const ConstInputs consts = constant_inputs(self);
  bool fill_consts = false;
  if (std::optional<size_t> taken = model_input_count(self); taken && *taken != n) {
    fill_consts = !consts.idx.empty() && *taken - consts.idx.size() == n;
    if (!fill_consts) {
      std::string without;
      if (!consts.idx.empty())
        without = pytext::format(" (or {} without its constant inputs {})",
                                 {std::to_string(*taken - consts.idx.size()), pytext::repr(consts.names)});
      VEXOLog::e(pytext::format("The number of inputs is wrong: the model takes {}{}, but inference was given {}!",
                                {std::to_string(*taken), without, std::to_string(n)}),
                 false);
      return false;
    }
  }

  nb::list formats;
  if (data_format.is_none()) {
    for (size_t i = 0; i < n; ++i) formats.append("nhwc");
    nb::object count = session_field(self, "n_tips_data_format");
    if (count.is_none()) count = nb::int_(0);
    if (nb::cast<long long>(count) < 3) {
      VEXOLog::w("The 'data_format' is not set, and its default value is 'nhwc'!");
      count = nb::int_(nb::cast<long long>(count) + 1);
    }
    nb::setattr(self, "n_tips_data_format", count);
  } else if (nb::isinstance<nb::str>(data_format)) {
    for (size_t i = 0; i < n; ++i) formats.append(data_format);
  } else {
    for (nb::handle f : nb::iter(data_format)) formats.append(f);
    // A tuple or an array is read as a list is: one entry short would fail deep in the run.
    if (formats.size() != n) {
      VEXOLog::e("The lengths of data_format and inputs are not equal.", false);
      return false;
    }
  }
  nb::list lowered;
  for (nb::handle f : formats) lowered.append(f.attr("lower")());
  nb::object known = rt_mod.attr("vexo_input_data_format");
  for (nb::handle f : lowered)
    if (!vexo::py::contains(known, f)) {
      VEXOLog::e(pytext::format("Unsupport data format: {}", {text(nb::repr(lowered))}), false);
      return false;
    }
  data_format = lowered;

  if (pass_through.is_none()) {
    nb::list zeros;
    for (size_t i = 0; i < n; ++i) zeros.append(0);
    pass_through = zeros;
  } else if (PySequence_Check(pass_through.ptr()) && !nb::isinstance<nb::str>(pass_through) &&
             !nb::isinstance<nb::bytes>(pass_through)) {
    // A tuple or an array of flags is indexed per input as a list is, and the constant inputs
    // below take their places in it; a 0-d array goes on as it is.
    const Py_ssize_t len = PyObject_Length(pass_through.ptr());
    if (len < 0) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
      PyErr_Clear();
    } else if (static_cast<size_t>(len) != n) {
      VEXOLog::e("The lengths of inputs_pass_through and inputs are not equal.", false);
      return false;
    } else if (!nb::isinstance<nb::list>(pass_through)) {
      pass_through = nb::list(pass_through);
    }
  }
  if (fill_consts) {
    // The constant inputs take their places back, holding their first set's data; the build
    // folded them, so no run reads them.
    nb::list full_inputs, full_formats, full_pass;
    const bool pass_list = nb::isinstance<nb::list>(pass_through);
    size_t given_at = 0;
    for (size_t i = 0; i < n + consts.idx.size(); ++i) {
      auto c = consts.idx.find(static_cast<int64_t>(i));
      if (c != consts.idx.end()) {
        full_inputs.append(c->second);
        full_formats.append("nchw");
        if (pass_list) full_pass.append(0);
        continue;
      }
      full_inputs.append(inputs[given_at]);
      full_formats.append(data_format[given_at]);
      if (pass_list) full_pass.append(pass_through[given_at]);
      ++given_at;
    }
    inputs = full_inputs;
    data_format = full_formats;
    if (pass_list) pass_through = full_pass;
  }
  return true;
}

// The metadata of model input `i`, which the board's record names. The record keeps 255 bytes
// of a name, so a longer one is not a key there: that input is found by its position.
nb::object input_meta(nb::object attrs, const std::string& name, size_t i) {
  nb::str key(name.c_str(), name.size());
  if (vexo::py::contains(attrs, key)) return attrs[key];
  for (auto [k, entry] : nb::cast<nb::dict>(attrs))
    if (!truthy(entry.attr("get")("is_output")) && nb::object(entry.attr("get")("idx")).equal(nb::int_(i)))
      return nb::borrow(entry);
  return attrs[key];  // the metadata's own error names the input
}

// Whether the build's own graph reads the input through one Reshape (behind a data
// conversion), the form the Reshape removal takes out of the compiled model; false where
// the graph is not at hand (a model file loaded alone).
bool read_through_reshape(nb::handle self, const std::string& name) {
  nb::object ir = session_field(self, "ir");
  if (ir.is_none() || !nb::isinstance<IRGraph>(ir)) return false;
  IRGraph& g = nb::cast<IRGraph&>(ir);
  const ReaderList* readers = &g.next_nodes(name);
  if (readers->size() == 1 && (*readers)[0]->op_type() == "exDataConvert" && (*readers)[0]->output_size() == 1)
    readers = &g.next_nodes((*readers)[0]->output(0));
  return readers->size() == 1 && (*readers)[0]->op_type() == "Reshape";
}

// With shape sets, the source and compiled shapes of input `name` in the set `dynamic_idx`
// where the removal took out the Reshape the build's graph reads it through: the board's
// record holds the previous run's dims, not the set's. Nullopt where the graph, its per-set
// record or the set is not at hand, or for a batch build (its sets hold one sample).
struct SetShapes {
  nb::list source, compiled;
};
std::optional<SetShapes> removed_reshape_set(nb::handle self, const std::string& name, nb::handle dynamic_idx) {
  if (dynamic_idx.is_none() || !PyLong_Check(dynamic_idx.ptr())) return std::nullopt;
  nb::object ir = session_field(self, "ir");
  if (ir.is_none() || !nb::isinstance<IRGraph>(ir)) return std::nullopt;
  if (nb::cast<long long>(session_import("vexo.api.ground_kit").attr("batch_size")(self)) > 1) return std::nullopt;
  IRGraph& g = nb::cast<IRGraph&>(ir);
  const ReaderList* readers = &g.next_nodes(name);
  if (readers->size() == 1 && (*readers)[0]->op_type() == "exDataConvert" && (*readers)[0]->output_size() == 1)
    readers = &g.next_nodes((*readers)[0]->output(0));
  if (readers->size() != 1 || (*readers)[0]->op_type() != "Reshape" || (*readers)[0]->output_size() < 1 ||
      !g.dynamic_shapes)
    return std::nullopt;
  const size_t k = nb::cast<size_t>(dynamic_idx);
  auto from = g.dynamic_shapes->find(name), to = g.dynamic_shapes->find((*readers)[0]->output(0));
  if (from == g.dynamic_shapes->end() || to == g.dynamic_shapes->end() || k >= from->second.size() ||
      k >= to->second.size() || !is_int_shape(from->second[k]) || !is_int_shape(to->second[k]))
    return std::nullopt;
  SetShapes out;
  for (int64_t d : int_shape(from->second[k])) out.source.append(nb::int_(d));
  for (int64_t d : int_shape(to->second[k])) out.compiled.append(nb::int_(d));
  return out;
}

nb::list adapt_inputs_for_hardware(nb::handle self, nb::handle inputs, nb::handle data_format,
                                   nb::handle dynamic_idx = nb::none()) {
  nb::list out;
  if (!truthy(data_format)) {
    for (nb::handle a : nb::iter(inputs)) out.append(a);
    return out;
  }
  nb::object rt = session_field(self, "vexo_runtime");
  nb::object fmt_names = session_import("vexo.api.vexo_runtime").attr("vexo_input_data_format_str");
  nb::object args = session_field(self, "args");
  const bool remove_reshape = !args.is_none() && truthy(nb::getattr(args, "remove_reshape", nb::bool_(false)));
  // With shape sets the board's record still holds the previous run's dims, so they cannot
  // tell a removed Reshape from another set's shape.
  const bool sets = remove_reshape && truthy(session_import("vexo.api.ground_kit").attr("dym_shapes")(self));
  size_t i = 0;
  for (nb::handle item : nb::iter(inputs)) {
    nb::object a = nb::borrow(item);
    nb::object attr = rt.attr("get_tensor_attr")(i);
    nb::object raw_name = attr["name"];
    const std::string name = nb::isinstance<nb::bytes>(raw_name) ? text(raw_name.attr("decode")("utf-8"))
                                                                  : text(nb::str(raw_name));
    const std::string rt_fmt = text(fmt_names[attr["fmt"]]);
    const std::string fmt = text(data_format[i]);
    const size_t ndim = nb::len(nb::object(a.attr("shape")));
    nb::object meta;
    bool same_rank = false;
    if (remove_reshape) {
      meta = input_meta(nb::object(session_field(self, "inputs_meta")["attrs"]), name, i);
      same_rank = nb::len(nb::object(meta["shape"])) == nb::cast<size_t>(attr["n_dims"]);
    }
    // An input of shape sets that kept its rank and reads no Reshape the removal could have
    // taken is adapted as without the option.
    if (remove_reshape && !(same_rank && sets && !read_through_reshape(self, name))) {
      const std::optional<SetShapes> set = sets ? removed_reshape_set(self, name, dynamic_idx) : std::nullopt;
      // The board's tensor in the model's channel-first order: the set's shape where the
      // run is one of shape sets.
      auto board_shape = [&] {
        if (set && nb::len(set->compiled) == 4) return nb::tuple(set->compiled);
        nb::object d = attr["dims"];
        return nb::make_tuple(d[0], d[3], d[1], d[2]);
      };
      if (same_rank) {
        // A removed Reshape between 4-D shapes: the board's NHWC tensor is another shape's,
        // so channels-last data of the model's own shape is brought to it through the
        // model's element order, as the simulator reads it.
        if (ndim == 4 && nb::cast<size_t>(attr["n_dims"]) == 4 && rt_fmt == "nhwc" && fmt == "nhwc") {
          nb::tuple board = board_shape();
          nb::object own = set ? nb::object(set->source) : nb::object(meta["shape"]);
          if (!nb::list(own).equal(nb::list(board)))
            a = a.attr("transpose")(0, 3, 1, 2).attr("reshape")(board).attr("transpose")(0, 2, 3, 1);
        } else if (set && ndim == 4 && nb::len(set->compiled) == 4 && rt_fmt == "nhwc" && fmt == "nchw") {
          // The board is told the set's shape in its own layout, as without the option.
          a = a.attr("reshape")(board_shape()).attr("transpose")(0, 2, 3, 1);
          data_format[i] = "nhwc";
        }
      } else {
        if (ndim == 4 && rt_fmt == "nhwc") {
          // The board takes any array of its size, so one whose stated layout does not give
          // its tensor's shape would run on misplaced values: refused, as the simulator does.
          nb::tuple board = board_shape();
          nb::object s = a.attr("shape");
          nb::tuple own = fmt == "nhwc" ? nb::make_tuple(s[0], s[3], s[1], s[2]) : nb::tuple(s);
          for (size_t k = 1; k < 4; ++k)
            if (!nb::object(own[k]).equal(board[k]))
              VEXOLog::e(pytext::format("The input shape {} is wrong, expect {}!",
                                        {text(nb::repr(nb::tuple(s))), text(nb::repr(nb::list(meta["shape"])))}));
        }
        if (ndim == 4) {
          if (rt_fmt == "nhwc" && fmt != "nhwc") {
            a = a.attr("transpose")(0, 2, 3, 1);
            data_format[i] = "nhwc";
          } else if (rt_fmt == "undefined" && fmt == "nhwc") {
            a = a.attr("transpose")(0, 3, 1, 2);
            data_format[i] = "undefined";
          }
        } else if (rt_fmt == "undefined") {
          data_format[i] = "undefined";
        } else if (rt_fmt == "nhwc") {
          a = a.attr("reshape")(board_shape()).attr("transpose")(0, 2, 3, 1);
          data_format[i] = "nhwc";
        }
      }
    } else if (rt_fmt == "undefined") {
      data_format[i] = "undefined";
    } else if (rt_fmt == "nhwc") {
      if (fmt == "nchw") {
        if (ndim == 4) {
          a = a.attr("transpose")(0, 2, 3, 1);
          data_format[i] = "nhwc";
        } else {
          VEXOLog::w(pytext::format("inputs - {} need nhwc format, but the shape is not 4D, transpose failed.", {name}) +
                     " Please try to feed input as 4D data.");
        }
      }
    } else if (rt_fmt == "nchw" && ndim != 4) {
      // Token ids and other inputs of other ranks have no image layout: the board's own
      // format is taken, as the simulator and a static build take them.
      data_format[i] = "nchw";
    } else {
      VEXOLog::w(pytext::format("{}'s fmt {} is not supported now, this may cause wrong result.", {name, rt_fmt}));
    }
    out.append(a);
    ++i;
  }
  return out;
}

void restore_hardware_outputs(nb::handle self, nb::list outputs, nb::handle dynamic_idx) {
  nb::object meta = session_field(self, "inputs_meta");
  if (meta.is_none() || !vexo::py::contains(meta, nb::str("attrs"))) return;
  nb::object quantizer = session_field(self, "quantizer");
  // Without a quantiser there is no table to give the outputs their declared types.
  if (quantizer.is_none()) return;
  nb::object tab = quantizer.attr("quant_tab");
  nb::object kit = session_import("vexo.api.ground_kit");
  nb::object quant_tensor = session_import("vexo.api.calib_kit").attr("quant_tensor");
  nb::object attrs = meta["attrs"];
  const long long b = nb::cast<long long>(kit.attr("batch_size")(self));
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (auto [name, entry] : nb::cast<nb::dict>(attrs)) {
      if (!truthy(entry.attr("get")("is_output")) || !entry["idx"].equal(nb::int_(i)) ||
          !vexo::py::contains(tab, name))
        continue;
      nb::object shape = entry["shape"];
      if (!dynamic_idx.is_none()) shape = kit.attr("dym_shapes")(self)[name][dynamic_idx];
      nb::list dims;
      for (nb::handle d : nb::iter(shape)) dims.append(d);
      if (b > 1) {
        if (dims.size() > 0 && nb::cast<long long>(dims[0]) == 1)
          dims[0] = nb::int_(b);
        else
          dims.insert(0, nb::int_(b));
      }
      nb::object out = outputs[i];
      if (!nb::list(out.attr("shape")).equal(dims)) {
        // NumPy's own reshape error names no output: say which one and where its shape came from.
        long long want = 1;
        bool sized = true;  // a size left to NumPy (-1) is its own to judge
        for (nb::handle d : dims) {
          const long long v = PyLong_Check(d.ptr()) ? nb::cast<long long>(d) : -1;
          if (v < 0) sized = false;
          else want *= v;
        }
        const long long have = nb::cast<long long>(out.attr("size"));
        if (sized && want != have)
          throw nb::value_error(pytext::format("The board's output '{}' holds {} values, but its shape {} (the "
                                               "model's {}{}) needs {}",
                                               {text(nb::str(name)), std::to_string(have), text(nb::repr(dims)),
                                                text(nb::repr(shape)),
                                                b > 1 ? " for a batch of " + std::to_string(b) : std::string(),
                                                std::to_string(want)})
                                    .c_str());
        out = out.attr("reshape")(nb::tuple(dims));
      }
      outputs[i] = quant_tensor(out, tab[name], entry["dtype"]);
    }
  }
}

nb::object inference(nb::handle self, nb::handle inputs_obj, nb::handle data_format_obj, nb::handle pass_obj,
                     nb::handle get_frame_id) {
  nb::object inputs = nb::borrow(inputs_obj), data_format = nb::borrow(data_format_obj),
             pass_through = nb::borrow(pass_obj);
  if (!normalise_request(self, inputs, data_format, pass_through)) return nb::none();
  nb::object dynamic_idx = self.attr("_get_dynamic_idx")(inputs, data_format);

  nb::object use_simulator = session_field(self, "use_simulator");
  if (truthy(use_simulator)) {
    if (!use_simulator.equal(nb::str("onnx"))) {
      VEXOLog::e("Unknow use_simulator flag", false);
      return nb::none();
    }
    return session_field(self, "simulator").attr("inference")(inputs, data_format, pass_through, "dynamic_idx"_a = dynamic_idx);
  }
  if (!truthy(session_import("vexo.api.ground_kit").attr("is_vexo_model_set")(self))) {
    VEXOLog::e("VEXO model is None, please load model first!", false);
    return nb::none();
  }
  nb::object rt = session_field(self, "vexo_runtime");
  if (!truthy(rt.attr("get_graph_is_built")())) {
    VEXOLog::w("We need do some initial work, it will increase call time of inference for the first time.");
    rt.attr("build_graph")(session_field(self, "vexo_model"));
  }
  // The compiled model takes no input that the shape sets' data made constant: the board's
  // inputs are the others, in their order.
  if (const ConstInputs consts = constant_inputs(self); !consts.idx.empty()) {
    const std::optional<size_t> taken = model_input_count(self);
    if (taken && nb::len(inputs) == *taken) {
      const bool pass_list = nb::isinstance<nb::list>(pass_through) && nb::len(pass_through) == *taken;
      nb::list fed, formats, passes;
      for (size_t i = 0; i < *taken; ++i) {
        if (consts.idx.count(static_cast<int64_t>(i))) continue;
        fed.append(inputs[i]);
        formats.append(data_format[i]);
        if (pass_list) passes.append(pass_through[i]);
      }
      inputs = fed;
      data_format = formats;
      if (pass_list) pass_through = passes;
    }
  }
  inputs = adapt_inputs_for_hardware(self, inputs, data_format, dynamic_idx);
  nb::object sets = session_import("vexo.api.ground_kit").attr("dym_shapes")(self);
  rt.attr("set_inputs")(inputs, data_format, "inputs_pass_through"_a = pass_through,
                        "is_dynamic"_a = nb::bool_(truthy(sets)));
  nb::object ret = rt.attr("run")(get_frame_id);
  nb::object got = rt.attr("get_outputs")(get_frame_id);
  // The shipped runtime gives a list, which the outputs are restored in; another sequence is
  // taken as a list of its items.
  nb::list outputs;
  if (PyList_Check(got.ptr()))
    outputs = nb::borrow<nb::list>(got);
  else if (PyTuple_Check(got.ptr()))
    outputs = nb::list(got);
  else
    throw nb::type_error(("The runtime's get_outputs returned " + text(nb::repr(got.type())) +
                          ", not a list of the output arrays")
                             .c_str());
  restore_hardware_outputs(self, outputs, dynamic_idx);
  if (truthy(get_frame_id)) outputs.append(ret[1]);
  return outputs;
}

// ---------------------------------------------------------------- release and versions

void release(nb::handle self) {
  if (pytext::lower(text(session_import("platform").attr("machine")())) != "amd64")
    session_import("os").attr("environ").attr("pop")("VEXO_LOG_LEVEL", nb::none());
  nb::setattr(self, "check_vexo_path", nb::none());
  release_vexo_runtime(self);
  nb::cast<VEXOBase&>(self).temp_dir.cleanup();
  for (const char* name : {"simulator", "ir", "qat_inf", "quant_tab", "quantizer", "input_feed", "ori_inputs",
                           "ori_outputs"})
    nb::setattr(self, name, nb::none());
  nb::cast<VEXOBase&>(self).released = true;
}

nb::object get_sdk_version(nb::handle self) {
  // A released object's simulator flag outlives its simulator: no target would help.
  const VEXOBase& base = nb::cast<const VEXOBase&>(self);
  if (base.released) VEXOLog::e(base.released_or(runtime_missing()));
  if (truthy(session_field(self, "use_simulator")))
    VEXOLog::e("Not support in simulator environment, please set target in init_runtime!");
  nb::object rt = session_field(self, "vexo_runtime");
  if (rt.is_none()) VEXOLog::e(runtime_missing());
  if (!truthy(rt.attr("get_graph_is_built")())) rt.attr("build_graph")(session_field(self, "vexo_model"));
  return rt.attr("get_sdk_version")()[0];
}

}  // namespace

nb::list inputs_by_model_index(nb::handle self, nb::handle inputs, const char* op) {
  nb::list given;
  for (nb::handle item : nb::iter(inputs)) given.append(item);
  const size_t n = nb::len(given);
  const std::optional<size_t> taken = model_input_count(self);
  if (!taken || *taken == n) return given;
  const ConstInputs consts = constant_inputs(self);
  if (consts.idx.empty() || *taken - consts.idx.size() != n) {
    std::string without;
    if (!consts.idx.empty())
      without = pytext::format(" (or {} without its constant inputs {})",
                               {std::to_string(*taken - consts.idx.size()), pytext::repr(consts.names)});
    VEXOLog::e(pytext::format("The number of inputs is wrong: the model takes {}{}, but {} was given {}!",
                              {std::to_string(*taken), without, op, std::to_string(n)}));
  }
  // The build folded the constant inputs, so no run reads the data put back in their places.
  nb::list full;
  size_t given_at = 0;
  for (size_t i = 0; i < *taken; ++i) {
    auto c = consts.idx.find(static_cast<int64_t>(i));
    full.append(c != consts.idx.end() ? c->second : nb::object(given[given_at++]));
  }
  return full;
}

void bind_runtime(nb::module_& m) {
  auto cls = nb::borrow<nb::class_<VEXOBase>>(m.attr("VEXOBase"));
  cls.def(
      "init_runtime",
      [](VEXOBase& b, nb::handle target, nb::handle device_id, nb::handle perf_debug, nb::handle eval_mem,
         nb::handle async_mode, nb::handle core_mask, nb::handle fallback_prior_device, nb::handle dump,
         nb::handle dump_type) {
        return init_runtime(nb::find(&b), target, device_id, perf_debug, eval_mem, async_mode, core_mask,
                            fallback_prior_device, dump, dump_type);
      },
      "target"_a.none(), "device_id"_a.none(), "perf_debug"_a.none(), "eval_mem"_a.none(), "async_mode"_a.none(),
      "core_mask"_a.none(), "fallback_prior_device"_a.none(), "dump"_a.none() = false,
      "dump_type"_a.none() = "int8");
  cls.def("_release_vexo_runtime", [](VEXOBase& b) { release_vexo_runtime(nb::find(&b)); });
  cls.def("list_devices", [](VEXOBase&) { return list_devices(); });
  cls.def(
      "inference",
      [](VEXOBase& b, nb::handle inputs, nb::handle data_format, nb::handle pass_through, nb::handle get_frame_id) {
        return inference(nb::find(&b), inputs, data_format, pass_through, get_frame_id);
      },
      "inputs"_a.none(), "data_format"_a.none(), "inputs_pass_through"_a.none() = nb::none(),
      "get_frame_id"_a.none() = false);
  cls.def(
      "_adapt_inputs_for_hardware",
      [](VEXOBase& b, nb::handle inputs, nb::handle data_format) {
        return adapt_inputs_for_hardware(nb::find(&b), inputs, data_format);
      },
      "inputs"_a, "data_format"_a.none());
  cls.def(
      "_restore_hardware_outputs",
      [](VEXOBase& b, nb::list outputs, nb::handle dynamic_idx) {
        restore_hardware_outputs(nb::find(&b), outputs, dynamic_idx);
      },
      "outputs"_a, "dynamic_idx"_a.none());
  cls.def("release", [](VEXOBase& b) { release(nb::find(&b)); });
  cls.def("get_sdk_version", [](VEXOBase& b) { return get_sdk_version(nb::find(&b)); });
  bind_runtime_dump(cls);
}

}  // namespace vexo::vexo_base_py
