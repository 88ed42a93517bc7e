// The accuracy analysis of VEXOBase: a board run with every layer's tensors dumped, the dump
// brought to the host and written as text ("runtime", "runtime/npy" under the output
// folder), then the simulator's own analysis into the same folder.
#include <nanobind/stl/string.h>

#include <cstdlib>
#include <filesystem>

#include "api/vexo_base/bind_runtime.h"
#include "api/vexo_base/runtime_session.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/pytext.h"

namespace vexo::vexo_base_py {
namespace {

using namespace nb::literals;
using vexo::py::text;
using vexo::py::truthy;
namespace fs = std::filesystem;
namespace rs = vexo::runtime_session;

// Empties the folder but keeps the folder itself. The iterator throws when the folder is absent,
// so both callers test for existence first.
void clear_folder(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

// Returns None in three cases: no model, a reported length of zero, and a length that disagrees
// with the path. It only logs these; fetch_board_dump is where a None path becomes an error. The
// runtime must still be held by the instance, since both the length and the path are asked of it.
nb::object get_dump_path_on_devices(nb::handle self) {
  nb::object model = session_field(self, "vexo_model");
  if (model.is_none()) {
    VEXOLog::e("VEXO model is None", false);
    return nb::none();
  }
  nb::object rt = session_field(self, "vexo_runtime");
  if (!truthy(rt.attr("get_graph_is_built")())) rt.attr("build_graph")(model);
  nb::object path_len = rt.attr("get_dump_path_len")();
  if (nb::cast<long long>(path_len) == 0) {
    VEXOLog::e("Get dump path success, but detail is empty!", false);
    self.attr("_print_traceback")("");
    return nb::none();
  }
  nb::object dump_path = rt.attr("get_dump_path")(path_len);
  // The length is the runtime's count of bytes, and the binding hands the path back decoded
  // as UTF-8: a folder name beyond ASCII has fewer characters than bytes.
  const size_t dump_path_bytes = text(dump_path).size();
  // For example "/data/é" has 7 characters but 8 bytes in UTF-8, so a reported length of 8 matches
  // here, while a count of characters would refuse it.
  if (dump_path_bytes != nb::cast<size_t>(path_len)) {
    VEXOLog::e(pytext::format("Catch exception when getting dump path, len of dump_path {} vs {}",
                              {std::to_string(dump_path_bytes), text(nb::str(path_len))}),
               false);
    return nb::none();
  }
  return dump_path;
}

// The pulled board folder becomes "runtime/npy".
void fetch_board_dump(const std::optional<std::string>& devices_id, nb::handle board_dump_path,
                      const fs::path& rt_dump_path, const fs::path& rt_npy_path) {
  nb::object adb_obj = session_import("vexo.api.vexo_platform").attr("get_adb_path")();
  if (board_dump_path.is_none()) VEXOLog::e("Can not get the dump path on the board!");
  const std::string board = text(board_dump_path);
  // Checked before anything on the host is touched: a path without a folder name would
  // make the pulled copy the output folder itself.
  const std::string pulled = rs::pulled_folder_name(board);
  if (adb_obj.is_none()) VEXOLog::e("Can not find adb to fetch the board dump!");
  const std::string adb = text(adb_obj);
  // Restarts the device's adb daemon as root so that the pull can read folders closed to the shell
  // user. A refusal goes unnoticed here, because run_adb does not look at the status.
  run_adb(adb_argv(adb, devices_id, {"root"}));
  std::error_code ec;
  // What an earlier run left is removed so that it can't mix with the new dump. The other branch
  // makes one level only and relies on runtime_dump having made the output folder.
  if (fs::exists(rt_dump_path, ec))
    clear_folder(rt_dump_path);
  else
    fs::create_directory(rt_dump_path);
  // The target folder has to exist by now: adb pull then puts the board folder inside it under its
  // own name, so "/data/d1" arrives as "runtime/d1" and is renamed below.
  run_adb(adb_argv(adb, devices_id, {"pull", board, rt_dump_path.string()}));
  // A board folder named "npy" already lies where the dump belongs.
  if (pulled == rt_npy_path.filename().string()) return;
  if (fs::exists(rt_npy_path, ec)) fs::remove_all(rt_npy_path);
  // The error code form doesn't throw. If the pull brought nothing, "runtime/npy" is absent and
  // export_dump raises when it opens that folder.
  fs::rename(rt_dump_path / pulled, rt_npy_path, ec);
}

// Both ways of getting a dump end here, whether it was pulled from the board or written straight
// into "runtime/npy". The names are gathered first, so an empty dump is refused before numpy is
// loaded and the progress bar gets a list of known length.
void export_dump(const fs::path& rt_dump_path, const fs::path& rt_npy_path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(rt_npy_path)) {
    std::string name = entry.path().filename().string();
    if (rs::is_dump_file(name)) names.push_back(name);
  }
  if (names.empty()) VEXOLog::e("Can not get runtime dump data!");
  nb::object np = session_import("numpy");
  nb::object savetxt = session_import("vexo.api.libnmath").attr("nmath").attr("savetxt");
  nb::list items;
  for (const std::string& n : names) items.append(vexo::py::path_str(n));
  for (nb::handle name : session_import("vexo.api.progress").attr("Bar")(items, "desc"_a = "I Save Tensors to txt", "ncols"_a = 100)) {
    const std::string n = text(name);
    // Loaded without pickles: the files come from the board.
    nb::object arr = np.attr("load")(vexo::py::path_str((rt_npy_path / n).string())).attr("astype")(np.attr("float32"));
    // astype keeps the memory order of its source, so an array stored in Fortran order is still in
    // that order here and is copied to row-major before savetxt gets it.
    if (!truthy(arr.attr("flags")["C_CONTIGUOUS"])) arr = np.attr("ascontiguousarray")(arr);
    savetxt(vexo::py::path_str((rt_dump_path / rs::dump_text_name(n)).string()), arr);
  }
}

// Prepares the inputs, opens a session with dumping on, runs one inference, asks for the board
// path, releases that session, reopens the caller's and only then collects the files. The path
// must be asked before the release, and a failed fetch comes after the caller's session is back.
void runtime_dump(nb::handle self, nb::handle inputs, nb::handle output_dir, nb::handle target, nb::handle devices_id,
                  nb::handle dynamic_idx) {
  nb::object ir = session_field(self, "ir");
  nb::object attrs = session_field(self, "inputs_meta")["attrs"];
  nb::object get_input_img = session_import("vexo.api.vexo_utils").attr("get_input_img");
  nb::list input_list, layouts;
  nb::object graph_inputs = ir.attr("inputs");
  const size_t given = nb::len(inputs);
  // The lists are built in graph order, not in the caller's. If the graph lists a with idx 1 and
  // then b with idx 0, inputs [x, y] become [y, x], and layouts follows the same order.
  for (nb::handle name : nb::iter(graph_inputs)) {
    nb::object meta = attrs[name];
    nb::object shape = meta["shape"];
    // With a dynamic index, the shape comes from that entry of the input's dynamic shapes instead
    // of from its metadata.
    if (!dynamic_idx.is_none()) shape = ir.attr("dynamic_shapes")[name][dynamic_idx];
    // Taken before the call: an item that is not there would go in as no argument at all.
    const int64_t idx = vexo::py::to_int64(meta["idx"]);
    // With two inputs given, idx 2 is past the end. A negative idx is refused too, since a Python
    // list would count it from the back and quietly pick another input.
    if (idx < 0 || static_cast<size_t>(idx) >= given)
      VEXOLog::e(pytext::format("The number of inputs is wrong: the model takes {}, but accuracy_analysis was given {}!",
                                {std::to_string(nb::len(graph_inputs)), std::to_string(given)}));
    nb::object item = inputs[nb::int_(idx)];
    input_list.append(get_input_img(item, "nchw", shape, meta["layout"], meta["rgb2bgr"],
                                    ir.attr("expand_batch_size")));
    layouts.append(meta["layout"]);
  }
  const fs::path out_dir = vexo::py::fspath(output_dir);
  const fs::path rt_dump_path = out_dir / "runtime";
  const fs::path rt_npy_path = rt_dump_path / "npy";
  std::error_code ec;
  if (!fs::exists(out_dir, ec)) fs::create_directory(out_dir, ec);

  // Read before init_runtime below changes the session. An open session lends its fallback device
  // and core mask to the dump run; otherwise "cpu" and 0 are used.
  const bool had_runtime = !session_field(self, "vexo_runtime").is_none();
  nb::object fallback = nb::str("cpu"), core_mask = nb::int_(0);
  if (had_runtime) {
    nb::object par = session_field(self, "init_runtime_par");
    fallback = par["fallback_prior_device"];
    core_mask = par["core_mask"];
  }
  const bool is_arm64 = truthy(session_field(self, "is_arm64"));
  nb::object environ = session_import("os").attr("environ");
  // On arm64 the dump folder is named through the environment, so no path is asked of the runtime
  // and nothing is pulled. This has to be set before init_runtime, and the folder is emptied so
  // that export_dump finds no older tensors.
  if (is_arm64) {
    environ["VEXO_LOG_LEVEL"] = "5";
    if (!fs::exists(rt_npy_path, ec)) {
      VEXOLog::p("the rt path:  " + rt_npy_path.string());
      fs::create_directories(rt_npy_path);
    } else {
      clear_folder(rt_npy_path);
    }
    environ["VEXO_DUMP_DIR"] = vexo::py::path_str(rt_npy_path.string());
  }
  self.attr("init_runtime")("target"_a = target, "device_id"_a = devices_id, "perf_debug"_a = false,
                            "eval_mem"_a = false, "async_mode"_a = false, "core_mask"_a = core_mask,
                            "fallback_prior_device"_a = fallback, "dump"_a = true, "dump_type"_a = "float");
  self.attr("inference")("inputs"_a = input_list, "data_format"_a = layouts);
  nb::object board_dump_path = nb::none();
  if (!is_arm64) board_dump_path = get_dump_path_on_devices(self);
  release_vexo_runtime(self);
  // Opens a session again from init_runtime_par, this time without the dump arguments. A caller
  // who had no session is left without one.
  if (had_runtime) {
    nb::object par = session_field(self, "init_runtime_par");
    self.attr("init_runtime")("target"_a = par["target"], "device_id"_a = par["device_id"],
                              "perf_debug"_a = par["perf_debug"], "eval_mem"_a = par["eval_mem"],
                              "async_mode"_a = par["async_mode"], "core_mask"_a = par["core_mask"],
                              "fallback_prior_device"_a = par["fallback_prior_device"]);
  }
  if (!is_arm64) fetch_board_dump(session_text(devices_id), board_dump_path, rt_dump_path, rt_npy_path);
  export_dump(rt_dump_path, rt_npy_path);
}

// Returns 0 on success and -1 for refusals that are only logged; other refusals raise. Without a
// target the board phase is skipped and only the simulator runs.
nb::object accuracy_analysis(nb::handle self, nb::handle inputs, nb::handle output_dir, nb::handle target_obj,
                             nb::handle device_id) {
  if (!nb::isinstance<nb::list>(inputs) || nb::len(inputs) == 0) {
    VEXOLog::e("Please set inputs!  e.g. inputs=['xxx.jpg'] or inputs=['xxx.npy']", false);
    return nb::int_(-1);
  }
  nb::object ir = session_field(self, "ir");
  nb::object path = session_field(self, "check_vexo_path");
  std::error_code ec;
  // The None tests come first so that fspath is never given a missing path.
  if (ir.is_none() || path.is_none() || !fs::exists(vexo::py::fspath(path), ec)) {
    VEXOLog::e(nb::cast<VEXOBase&>(self).released_or("Please load & build model first!"), false);
    return nb::int_(-1);
  }
  std::optional<std::string> target = session_text(target_obj);
  if (target && !target->empty() && !truthy(output_dir)) {
    VEXOLog::e("Please set output_dir!", false);
    return nb::int_(-1);
  }
  const char* full = std::getenv("FULL_MODEL_TEST");
  // A quantisation-aware model needs a target unless FULL_MODEL_TEST is exactly "1"; any other
  // value leaves the refusal in place.
  if (!(full && std::string(full) == "1") && !target && truthy(ir.attr("qat"))) {
    VEXOLog::e("The QAT model need set 'target'!", false);
    return nb::int_(-1);
  }
  // Compared in lower case, so "SX100" is refused as well, while the message keeps the caller's
  // spelling.
  if (target && !target->empty() && pytext::lower(*target) == "sx100")
    VEXOLog::e(pytext::format("The {} does not support accuracy_analysis with NPU by toolkit!", {*target}));
  // Both phases index the list by each model input's index.
  nb::list by_index = inputs_by_model_index(self, inputs, "accuracy_analysis");
  nb::object dynamic_idx = self.attr("_get_dynamic_idx")(by_index);
  nb::object target_arg = nb::none();
  if (target) {
    session_import("vexo.api.ground_kit").attr("set_vexo_model")(self, path);
    *target = pytext::lower(*target);
    target_arg = nb::str(target->c_str());
    // The name is already in lower case here, so the caller's capitals don't matter to the lookup.
    if (!vexo::py::contains(session_import("vexo.api.vexo_platform").attr("support_soc_npu_target"), target_arg)) {
      VEXOLog::e(pytext::format("Not support target = {}!", {*target}), false);
      return nb::int_(-1);
    }
    // Called through the Python attribute, so an override in a subclass takes effect. It gets the
    // reordered list and the dynamic index that the simulator also receives.
    self.attr("_runtime_dump")(by_index, output_dir, target_arg, device_id, "dynamic_idx"_a = dynamic_idx);
  }
  // Runs after the board phase, so the runtime's text files are already in the output folder when
  // the simulator starts its analysis.
  nb::object simulator = session_import("vexo.api.simulator").attr("Simulator")(self, true, output_dir);
  simulator.attr("accuracy_analysis")(by_index, target_arg, "dynamic_idx"_a = dynamic_idx);
  return nb::int_(0);
}

}  // namespace

void bind_runtime_dump(nb::class_<VEXOBase>& cls) {
  // nb::find turns the C++ object back into its Python instance, whose attributes hold the
  // session. Accepting None lets the checks in accuracy_analysis answer with their own messages
  // instead of a TypeError.
  cls.def(
      "accuracy_analysis",
      [](VEXOBase& b, nb::handle inputs, nb::handle output_dir, nb::handle target, nb::handle device_id) {
        return accuracy_analysis(nb::find(&b), inputs, output_dir, target, device_id);
      },
      "inputs"_a.none(), "output_dir"_a.none(), "target"_a.none(), "device_id"_a.none());
  cls.def(
      "_runtime_dump",
      [](VEXOBase& b, nb::handle inputs, nb::handle output_dir, nb::handle target, nb::handle devices_id,
         nb::handle dynamic_idx) { runtime_dump(nb::find(&b), inputs, output_dir, target, devices_id, dynamic_idx); },
      "inputs"_a, "output_dir"_a, "target"_a, "devices_id"_a.none(), "dynamic_idx"_a.none() = nb::none());
  cls.def("_get_dump_path_on_devices", [](VEXOBase& b) { return get_dump_path_on_devices(nb::find(&b)); });
}

}  // namespace vexo::vexo_base_py
