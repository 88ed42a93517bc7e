// The demo project generator `gen_cpp` and its steps, at the package path vexo.api.app_emit
// (python/vexo/api/app_emit.py hands them out). The API object's metadata, runtime and
// inference are Python; everything else is the core's.
#include "api/vexo_base/bind_app_emit.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <filesystem>

#include "api/app_emit/app_emit.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/py/tensor_bridge.h"

namespace vexo::vexo_base_py {
namespace {

using namespace nb::literals;
using vexo::py::text;
using vexo::py::truthy;
namespace ae = vexo::app_emit;

std::vector<int64_t> int_list(nb::handle seq) {
  std::vector<int64_t> out;
  for (nb::handle v : seq) out.push_back(vexo::py::to_int64(v));
  return out;
}

std::vector<double> number_list(nb::handle seq) {
  std::vector<double> out;
  // Goes through Python's own float conversion, so integers and numpy scalars are accepted as well
  // as floats.
  for (nb::handle v : seq) out.push_back(nb::cast<double>(nb::float_(v)));
  return out;
}

// Takes a sequence of paths; a bare string would be walked character by character.
std::vector<std::string> path_list(nb::handle seq) {
  std::vector<std::string> out;
  for (nb::handle p : seq) out.push_back(vexo::py::fspath(p));
  return out;
}

// Found from the installed package: ".../vexo/api/__init__.py" goes up two folders to ".../vexo",
// giving ".../vexo/3rdparty/app_emit".
std::string template_folder() {
  namespace fs = std::filesystem;
  const fs::path api_init = vexo::py::fspath(nb::module_::import_("vexo.api").attr("__file__"));
  return (api_init.parent_path().parent_path() / "3rdparty" / "app_emit").string();
}

// The install rule of the model file named in `cfg`, appended to the build file of the
// copied project `project`.
void add_install_rule(const std::string& project, nb::handle cfg) {
  const std::string vexo_name = text(cfg[nb::str("vexo_name")]);
  // The folder the model was exported to (app_emit gives it); without it the working directory.
  std::string model_dir;
  // A "path" entry of None counts the same as a missing one; both leave model_dir empty.
  if (vexo::py::truthy(cfg.attr("__contains__")("path"))) {
    nb::object dir = cfg[nb::str("path")];
    if (!dir.is_none()) model_dir = vexo::py::fspath(dir);
  }
  ae::add_install_rule(project, vexo_name, model_dir);
}

// Works directly in demo_folder, without the staging folder gen_cpp uses, so a failure part way
// leaves what was already written.
void gen_demo_file(const std::string& demo_folder, nb::handle cfg) {
  const std::string project = ae::copy_template(demo_folder, template_folder());
  // Read after the copy, as the generator reads it: a missing key leaves the copied tree.
  add_install_rule(project, cfg);
}

// Splits the records in attrs into inputs and outputs and puts each group in the order of its
// "idx", whatever order the dictionary holds them in. The idx values of each group must run from 0
// without gaps: with two inputs numbered 0 and 2, the lookup of 1 raises KeyError.
nb::dict get_meta_info(nb::handle api) {
  nb::object attrs = nb::getattr(api, "inputs_meta")[nb::str("attrs")];
  nb::dict inputs_order, outputs_order;
  for (nb::handle item : attrs.attr("items")()) {
    nb::object name = item[0], rec = item[1];
    nb::object is_output = rec[nb::str("is_output")];
    // Compared by identity with True and False, so a record holding None or a number here goes to
    // neither group.
    if (is_output.is(Py_True))
      outputs_order[rec[nb::str("idx")]] = name;
    else if (is_output.is(Py_False))
      inputs_order[rec[nb::str("idx")]] = name;
  }
  nb::list inputs_meta, outputs_name;
  const size_t n_in = nb::len(inputs_order), n_out = nb::len(outputs_order);
  for (size_t i = 0; i < n_in; ++i) inputs_meta.append(attrs[nb::object(inputs_order[nb::int_(i)])]);
  for (size_t i = 0; i < n_out; ++i)
    outputs_name.append(vexo::py::py_str(ae::clean_name(text(outputs_order[nb::int_(i)]))));
  nb::dict meta;
  meta["inputs_meta"] = inputs_meta;
  meta["outputs_name"] = outputs_name;
  return meta;
}

// Converts the Python arguments for the core loader. The wanted shapes come from the "shape" of
// each input record, in the order of inputs_meta.
std::vector<Tensor> load_arrays(nb::handle input_files, nb::handle inputs_meta, nb::handle dynamic_input) {
  std::vector<ae::Shape> shape_wanted;
  for (nb::handle rec : inputs_meta) shape_wanted.push_back(int_list(rec[nb::str("shape")]));
  std::optional<ae::ShapeSets> sets;
  // None leaves sets without a value, while an empty list gives a value holding no sets. The
  // nesting is set, then input, then dimensions: [[[1,3,224,224]], [[1,3,320,320]]] is two sets
  // for a model of one input.
  if (!dynamic_input.is_none()) {
    sets.emplace();
    for (nb::handle set : dynamic_input) {
      std::vector<ae::Shape> shapes;
      for (nb::handle s : set) shapes.push_back(int_list(s));
      sets->push_back(std::move(shapes));
    }
  }
  return ae::load_input_as_array(path_list(input_files), shape_wanted, sets);
}

nb::list load_input_as_array(nb::handle input_files, nb::handle inputs_meta, nb::handle dynamic_input) {
  nb::list out;
  for (const Tensor& t : load_arrays(input_files, inputs_meta, dynamic_input)) out.append(vexo::py::to_numpy(t));
  return out;
}

// Runs the model on the given inputs, stores its outputs as golden files in the demo folder, then
// writes the test inputs beside them. The returned list is what gen_cpp passes on to
// gen_custom_code as the input files.
std::vector<std::string> prepare_data_and_gen_result(const std::string& demo_folder, nb::handle api,
                                                     nb::handle input_paths) {
  // A runtime the caller has already set up is kept as it is; only a missing one is created, with
  // no target named.
  if (nb::getattr(api, "vexo_runtime").is_none())
    nb::getattr(api, "init_runtime")("target"_a = nb::none(), "device_id"_a = nb::none(), "perf_debug"_a = nb::none(),
                                     "eval_mem"_a = nb::none(), "async_mode"_a = nb::none(), "core_mask"_a = 0,
                                     "fallback_prior_device"_a = "cpu");
  nb::dict meta = get_meta_info(api);
  nb::object inputs_meta = meta["inputs_meta"];
  nb::object args = nb::getattr(api, "args");
  nb::list loaded_np;
  // The tensors are kept after the inference because write_test_inputs needs the same loaded data
  // at the end.
  std::vector<Tensor> loaded = load_arrays(input_paths, inputs_meta, nb::getattr(args, "dynamic_input"));
  for (const Tensor& t : loaded) loaded_np.append(vexo::py::to_numpy(t));
  nb::object output_list = nb::getattr(api, "inference")(loaded_np, "data_format"_a = nb::none());

  const std::string golden = ae::golden_dir(demo_folder);
  std::error_code ec;
  // An error from the existence test counts as "not there"; create_directories then sets ec
  // afresh, so the exception reports the creation's own failure.
  if (!std::filesystem::exists(golden, ec)) {
    std::filesystem::create_directories(golden, ec);
    if (ec) throw FileError(ec.value(), golden);
  }
  std::vector<std::string> outputs_name;
  for (nb::handle n : nb::borrow<nb::list>(meta["outputs_name"])) outputs_name.push_back(text(n));
  const std::vector<std::string> golden_names = ae::golden_file_names(outputs_name);
  // asarray rather than ascontiguousarray, which gives a scalar output one dimension.
  nb::object asarray = nb::module_::import_("numpy").attr("asarray");
  // Output i is stored under golden name i, so the inference has to return its outputs in the idx
  // order that get_meta_info gives. The count comes from the names, so a result with fewer outputs
  // fails at the lookup.
  for (size_t i = 0; i < golden_names.size(); ++i) {
    nb::object out = output_list[nb::int_(i)];
    // Order "C" gives row-major data: a transposed output, for instance, is copied into that
    // layout before it is saved.
    ae::save_array((std::filesystem::path(golden) / golden_names[i]).string(),
                   vexo::py::from_numpy(asarray(out, "order"_a = "C")));
  }

  const std::vector<std::string> paths = path_list(input_paths);
  bool any_image = false;
  for (const std::string& p : paths) any_image = any_image || ae::is_image_input(p);
  bool copy_images = false;
  // The quantisation settings are looked up only when at least one input is an image. Images are
  // then copied only for a quantised graph whose dtype is the string "w8a8"; the type check keeps
  // a dtype of None from being read as text.
  if (any_image) {
    const bool quantized = truthy(nb::getattr(nb::getattr(api, "ir"), "do_quantization"));
    nb::object dtype = nb::getattr(args, "quantized_dtype");
    copy_images = quantized && PyUnicode_Check(dtype.ptr()) && text(dtype) == "w8a8";
  }
  std::vector<ae::InputNorm> norms;
  // Path i takes the mean and std of input i, so input_paths must follow the idx order of the
  // inputs.
  for (size_t i = 0; i < paths.size(); ++i) {
    ae::InputNorm norm;
    nb::object rec = inputs_meta[nb::int_(i)];
    norm.mean = number_list(rec[nb::str("mean")]);
    norm.std = number_list(rec[nb::str("std")]);
    norms.push_back(std::move(norm));
  }
  return ae::write_test_inputs(demo_folder, paths, loaded, norms, copy_images);
}

void gen_custom_code(const std::string& demo_folder, const std::string& vexo_name,
                     const std::optional<std::vector<std::string>>& input_list) {
  ae::gen_custom_code(demo_folder, vexo_name, input_list);
}

}  // namespace

// Checks come first, then the work in the stage, then the commit. The template copy has to precede
// the install rule, which edits the copied build file, and the golden and input files have to
// precede gen_custom_code, which needs the names of the inputs written.
nb::object gen_cpp(nb::handle cfg, nb::handle api) {
  nb::object folder = cfg[nb::str("output_folder")];
  const std::string demo_folder = vexo::py::fspath(folder);
  // Names the demo source cannot carry are refused before the folder is made.
  auto has = [&](const char* key) { return truthy(cfg.attr("__contains__")(key)); };
  // A missing "vexo_name" only skips this check; the lookup in add_install_rule still raises for
  // it, before anything is committed.
  if (has("vexo_name")) {
    nb::object inputs = has("inputs") ? nb::object(cfg[nb::str("inputs")]) : nb::none();
    ae::check_emit_names(text(cfg[nb::str("vexo_name")]), inputs.is_none() ? std::vector<std::string>{}
                                                                             : path_list(inputs));
  }
  // The project is made in a staging folder beside its own and moved there whole: a step that
  // fails leaves nothing, not even the missing parents made for it.
  const std::string templ = template_folder();
  ae::check_template(templ);
  ae::ProjectStage stage(demo_folder);
  // A reference into stage, so it is usable only while stage lives. Each step up to the commit
  // must write here and not to demo_folder.
  const std::string& work = stage.path();
  ae::fill_from_template(work, templ);
  add_install_rule(work, cfg);
  std::optional<std::vector<std::string>> input_files_name;
  // The key must be present, though its value may be None: the project is then made without
  // running the model, and input_files_name stays unset.
  nb::object inputs = cfg[nb::str("inputs")];
  if (!inputs.is_none()) input_files_name = prepare_data_and_gen_result(work, api, inputs);
  ae::gen_custom_code(work, text(cfg[nb::str("vexo_name")]), input_files_name);
  // Comes after the last step that can write to the project, and before the success message, so
  // success is reported only for a project already in place.
  stage.commit();
  VEXOLog::i(ae::success_message(text(nb::str(folder))));
  return nb::int_(0);
}

// The single steps are bound next to gen_cpp and act on the folder they are given. The argument
// names are part of the Python interface: callers may pass them as keywords, so renaming one
// breaks them.
void bind_app_emit(nb::module_& m) {
  nb::module_ sub = m.def_submodule("_app_emit", "The demo project generator behind app_emit.");
  sub.def(
      "_gen_custom_code",
      [](nb::handle demo_folder, const std::string& vexo_name, std::optional<std::vector<std::string>> input_list) {
        // The folder is taken as a Python object and converted here, which lets callers pass path
        // objects as well as strings.
        gen_custom_code(vexo::py::fspath(demo_folder), vexo_name, input_list);
      },
      "demo_folder"_a, "vexo_name"_a, "input_list"_a.none() = nb::none());
  sub.def(
      "_gen_demo_file", [](nb::handle demo_folder, nb::handle cfg) { gen_demo_file(vexo::py::fspath(demo_folder), cfg); },
      "demo_folder"_a, "cpp_gen_cfg"_a);
  // Only dynamic_input is marked as accepting None, which load_arrays reads as no shape sets.
  sub.def("_load_input_as_array", &load_input_as_array, "input_files"_a, "inputs_meta"_a, "dynamic_input"_a.none());
  sub.def("_get_meta_info", &get_meta_info, "VEXOBase"_a);
  sub.def(
      "_prepare_data_and_gen_result",
      [](nb::handle demo_folder, nb::handle api, nb::handle input_paths) {
        return prepare_data_and_gen_result(vexo::py::fspath(demo_folder), api, input_paths);
      },
      "demo_folder"_a, "VEXOBase"_a, "input_paths"_a);
  sub.def("gen_cpp", &gen_cpp, "cpp_gen_cfg"_a, "VEXOBase"_a);
}

}  // namespace vexo::vexo_base_py
