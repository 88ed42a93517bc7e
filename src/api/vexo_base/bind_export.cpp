// Handing a built model to the user and taking one back, on VEXOBase: `export_vexo` (the
// model file, the intermediate ".vexoir" file, the compile of a cropped part of the graph),
// `load_vexo` (a model file or an intermediate file) and `get_encrypted_vexo_model`.
#include <nanobind/stl/string.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "api/model_net/ir_graph.h"
#include "api/vexo_base/bind_build.h"
#include "api/vexo_base/bind_util.h"
#include "api/vexo_base/bind_build_vexo.h"
#include "api/vexo_base/bind_guard.h"
#include "api/vexo_base/build_steps.h"
#include "api/vexo_base/export_load.h"
#include "api/vexo_base/vexo_base.h"
#include "api/vexo_platform/host_platform.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/py/quant_tab_bridge.h"
#include "common/py/literal.h"
#include "common/py/safe_pickle.h"
#include "common/pytext.h"

extern char** environ;

namespace vexo::vexo_base_py {
namespace {

using namespace nb::literals;
using vexo::py::text;
using vexo::py::truthy;

namespace fs = std::filesystem;

nb::object module(const char* name) { return nb::module_::import_(name); }
std::string str_of(nb::handle v) { return text(nb::str(v)); }


// ---------------------------------------------------------------- the intermediate file

// Entries 5, 8, 9 and 10 are the API object's own, also for a cropped graph.
int export_vexoir(nb::handle self, nb::handle ir, nb::handle inputs_meta, const std::string& path,
                  nb::handle vexo_model) {
  nb::object quantizer = nb::getattr(self, "quantizer");
  nb::dict pkg;
  pkg["model"] = ir.attr("model");
  pkg["qat"] = ir.attr("qat");
  pkg["initializer_dat"] = ir.attr("initializer_dat");
  pkg["vexo"] = vexo_model;
  pkg["quantizer.param"] = quantizer.attr("param");
  pkg["inputs_meta"] = inputs_meta;
  pkg["expand_batch_size"] = ir.attr("expand_batch_size");
  pkg["args"] = nb::getattr(self, "args");
  pkg["quant_tab"] = quantizer.attr("quant_tab");
  pkg["npu_target"] = nb::getattr(self, "npu_target");
  pkg["dynamic_shapes"] = ir.attr("dynamic_shapes");
  pkg["dynamic_diff"] = ir.attr("dynamic_diff");
  nb::bytes data = nb::borrow<nb::bytes>(module("pickle").attr("dumps")(pkg, 4));
  // Written whole or not at all: a half-written intermediate file would load as garbage.
  write_file_atomic(path, std::string_view(data.c_str(), data.size()));
  return 0;
}

nb::object int_list(nb::handle shape) {
  nb::list out;
  for (nb::handle d : nb::iter(shape)) out.append(d);
  return out;
}

nb::object setup_input_meta(nb::handle self, nb::handle ir, nb::handle inputs) {
  nb::object api_ir = nb::getattr(self, "ir");
  nb::dict attrs;
  nb::list in_names = nb::borrow<nb::list>(module("builtins").attr("list")(ir.attr("inputs")));
  for (nb::handle name : in_names) {
    nb::dict rec;
    rec["idx"] = -1;
    rec["shape"] = nb::none();
    rec["layout"] = "nchw";
    rec["is_output"] = false;
    rec["range"] = module("builtins").attr("list")(nb::make_tuple(0, 1));
    attrs[name] = rec;
  }
  for (nb::handle name : in_names) {
    nb::object rec = attrs[name];
    rec["idx"] = inputs.attr("index")(name);
    nb::object shape = api_ir.attr("get_shape")(name);
    rec["shape"] = shape;
    rec["dtype"] = nb::str(ir.attr("get_dtype")(name));
    const size_t c = !shape.is_none() && nb::len(shape) >= 2 ? nb::cast<size_t>(shape[1]) : 1;
    nb::list mean, std;
    for (size_t i = 0; i < c; ++i) {
      mean.append(0);
      std.append(1);
    }
    rec["mean"] = mean;
    rec["std"] = std;
    rec["rgb2bgr"] = false;
  }
  int64_t i = 0;
  for (nb::handle name : ir.attr("outputs")) {
    nb::dict rec;
    rec["is_output"] = true;
    rec["idx"] = i++;
    rec["shape"] = ir.attr("get_shape")(name);
    rec["dtype"] = nb::str(ir.attr("get_dtype")(name));
    rec["layout"] = "nchw";
    attrs[name] = rec;
  }
  nb::dict meta;
  meta["attrs"] = attrs;
  return meta;
}

// ---------------------------------------------------------------- export

int cropped_export(nb::handle self, const std::string& path, nb::handle inputs, nb::handle outputs) {
  nb::object api_ir = nb::getattr(self, "ir");
  nb::object quantizer = nb::getattr(self, "quantizer");
  if (api_ir.is_none() || quantizer.is_none()) VEXOLog::e("The ir model is None, please load model first !");
  if (!PyList_Check(inputs.ptr())) VEXOLog::e("The inputs must be a list, please check your inputs list !");
  if (!PyList_Check(outputs.ptr())) VEXOLog::e("The outputs must be a list, please check your outputs list !");
  // The cropped copy is annotated and compiled for the shapes the graph holds, set 0's: a
  // model of several shape sets would come out for one of them.
  if (nb::cast<const IRGraph&>(api_ir).n_dynamic > 1)
    VEXOLog::e("export_vexo with inputs and outputs crops the graph for one input shape, but it was built for several "
               "(dynamic_input): build the cropped part with load_onnx(..., inputs=..., outputs=...) and the same "
               "dynamic_input instead.");
  nb::dict edit_par;
  nb::list names, shapes;
  for (nb::handle name : inputs) {
    // A name that is no text names no tensor: the graph's lookup would only refuse its type.
    nb::object shape = nb::isinstance<nb::str>(name) ? api_ir.attr("get_shape")(name) : nb::none();
    if (shape.is_none())
      VEXOLog::e(pytext::format("The input name {} can not be found in ir model, please check your input name !",
                                {str_of(name)}));
    names.append(name);
    shapes.append(int_list(shape));
  }
  edit_par["inputs"] = names;
  edit_par["shapes"] = shapes;
  edit_par["outputs"] = outputs;
  VEXOLog::d("crop ir ...");
  nb::object ir = api_ir.attr("deepcopy")("edit_par"_a = edit_par);
  nb::object quant_tab = module("copy").attr("deepcopy")(quantizer.attr("quant_tab"));
  nb::object node_kit = module("vexo.api.node_kit");
  node_kit.attr("add_quant_to_ir")(ir, quant_tab);
  // The weights kept beside the cropped model are the compile's working copies: they go
  // after it, whatever its outcome, unless the check keeps them for the user.
  const VEXOBase& base = nb::cast<const VEXOBase&>(self);
  const std::string ext_dir = base.external_data_folder(fs::current_path().string());
  struct RemoveAfter {
    const std::string* dir;
    ~RemoveAfter() {
      if (dir) remove_working_path(*dir);
    }
  } remove_after{base.check ? nullptr : &ext_dir};
  node_kit.attr("add_fw_inf_to_ir")(self, ir, quant_tab, "folder"_a = py::path_str(ext_dir));
  VEXOLog::d("crop ir success.");
  const std::string stem = path_stem(path);
  const std::string onnx_path = pytext::format("{}.edit.onnx", {stem});
  const std::string vexo_path = pytext::format("{}.vexo", {stem});
  WriteGuard guard = source_guard(self);
  guard.writes(onnx_path, "the cropped graph's ONNX file");
  guard.writes(vexo_path, "the cropped graph's model file");
  if (is_vexoir_path(path)) guard.writes(path, "the intermediate file");
  VEXOLog::d(pytext::format("save {}.edit.onnx", {stem}));
  module("onnx").attr("save")(ir.attr("model"), py::path_str(onnx_path));
  nb::object ret = call_build_vexo(self, nb::cast<const IRGraph&>(ir), py::quant_tab_from_py(quant_tab), onnx_path,
                                   vexo_path);
  // The supervised compile reports its failure as a warning and no result.
  if (ret.is_none())
    VEXOLog::e(pytext::format("The model file {} of the cropped graph was not built!", {pytext::repr(vexo_path)}));
  if (is_vexoir_path(path)) export_vexoir(self, ir, setup_input_meta(self, ir, inputs), path, nb::none());
  return 0;
}

int export_vexo(nb::handle self, nb::handle path_obj, nb::kwargs kwargs) {
  const std::string path = py::fspath(path_obj);
  nb::object inputs = kwargs.contains("inputs") ? nb::object(kwargs["inputs"]) : nb::none();
  nb::object outputs = kwargs.contains("outputs") ? nb::object(kwargs["outputs"]) : nb::none();
  if (option_given(inputs) && option_given(outputs)) return cropped_export(self, path, inputs, outputs);

  const VEXOBase& base = nb::cast<const VEXOBase&>(self);
  // `release` drops the built model file: say so, not that a file of no name is missing.
  if (base.released) {
    const std::string msg = "This VEXO object has been released, so 'export_vexo' has no model file to export: "
                            "build or load the model in a new VEXO object!";
    if (is_vexoir_path(path)) VEXOLog::e(msg);
    VEXOLog::e(msg, false);
    return -1;
  }
  std::string target = is_vexoir_path(path) ? pytext::format("{}.vexo", {path_stem(path)}) : path;
  WriteGuard guard = source_guard(self);
  if (is_vexoir_path(path)) guard.writes(path, "the intermediate file");
  guard.writes(target, "the model file");
  if (is_vexoir_path(path)) {
    const std::string bytes = read_file(base.check_vexo_path);
    // A model file load gives no graph and perhaps no quantiser: say what the file needs
    // rather than fail on an attribute of None.
    if (nb::getattr(self, "ir").is_none() || nb::getattr(self, "quantizer").is_none())
      VEXOLog::e(pytext::format("The intermediate file {} needs the model graph and its quantiser, which this VEXO "
                                "object does not hold (a .vexo model file carries no graph): load and build the "
                                "model, or load an intermediate file, first!",
                                {pytext::repr(path)}));
    export_vexoir(self, nb::getattr(self, "ir"), nb::getattr(self, "inputs_meta"), path,
                  nb::bytes(bytes.data(), bytes.size()));
  }
  std::error_code ec;
  if (!fs::exists(base.check_vexo_path, ec)) {
    VEXOLog::e("VEXO model does not exist, please load & build model first!", false);
    return -1;
  }
  // Written whole or not at all, through a fresh sibling name: a fixed temporary name
  // would overwrite a user's file of that name.
  const std::string bytes = read_file(base.check_vexo_path);
  write_file_atomic(target, bytes);
  nb::setattr(self, "vexo_path_exported", py::path_str(target));
  return 0;
}

// ---------------------------------------------------------------- load

nb::object decode(nb::handle bytes) {
  if (bytes.is_none()) throw Error("absent field");
  return nb::bytes(bytes).attr("decode")("utf-8");
}

// Steps 10a to 10h. Returns -1 only for a platform mismatch; any other failure ends the step.
int read_description(nb::handle self, const std::string& path, const std::string& file, const VexoHeader& h) {
  try {
    nb::object desc_s, target_platform, batch_size;
    if (!h.is_mini_rt_fmt) {
      nb::object model_cls = module("vexo.base.from_compiler.vexo.fbs.Model").attr("Model");
      nb::object model =
          model_cls.attr("GetRootAsModel")(module("builtins").attr("bytearray")(nb::bytes(file.data(), file.size())),
                                           h.offset);
      desc_s = decode(model.attr("Description")());
      target_platform = decode(model.attr("TargetPlatform")());
      batch_size = decode(model.attr("BatchSize")());
    } else {
      const std::string json_text = mini_config_text(file, h);
      nb::object cfg = module("json").attr("loads")(nb::bytes(json_text.data(), json_text.size()).attr("decode")("utf-8"));
      desc_s = cfg.attr("get")("description", "");
      target_platform = cfg.attr("get")("target_platform", "");
      batch_size = nb::int_(1);
    }
    nb::object desc = py::read_literal(str_of(desc_s));
    if (nb::isinstance<nb::dict>(desc)) {
      nb::object quantizer = module("vexo.api.quantizer").attr("Quantizer")(nb::none(), nb::none());
      nb::setattr(self, "quantizer", quantizer);
      nb::setattr(quantizer, "quant_tab", desc["quant_tab"]);
      nb::getattr(self, "inputs_meta")["attrs"] = desc["attrs"];
      nb::setattr(self, "dynamic_shapes", desc.attr("get")("dynamic_shapes"));
    }
    nb::object args = nb::getattr(self, "args");
    if (args.is_none()) {
      args = module("vexo.api.vexo_api").attr("OptionsRecord")("target_platform"_a = target_platform);
      nb::setattr(self, "args", args);
    }
    nb::object configured = nb::getattr(args, "target_platform");
    if (!target_platform.equal(configured)) {
      VEXOLog::e(pytext::format("The target_platform of '{}' is '{}', but your config.target_platform is '{}'!",
                                {path, str_of(target_platform), str_of(configured)}),
                 false);
      return -1;
    }
    nb::cast<VEXOBase&>(self).expand_batch_size = vexo::py::to_int64(module("builtins").attr("int")(batch_size));
  } catch (std::exception& e) {
    // The description is a convenience: a model file without a readable one still loads.
    VEXOLog::d(pytext::format("the description of '{}' was not read: {}", {path, e.what()}));
  }
  return 0;
}

// The compile's metadata step names the source framework by the source model's file
// ending, which the intermediate file does not keep; a fresh object has none. A model that
// was annotated before it was pickled (a cropped export) still names its framework, so a
// path with that framework's ending stands in; any other is taken as the ONNX it now is.
nb::object source_path_of(nb::handle model, const std::string& path) {
  static const std::pair<const char*, const char*> endings[] = {
      {"Caffe", ".prototxt"}, {"DarkNet", ".cfg"}, {"MXNet", ".json"},     {"ONNX", ".onnx"},
      {"PyTorch", ".pt"},     {"TensorFlow", ".pb"}, {"TFLite", ".tflite"},
  };
  std::string ending = ".onnx";
  for (nb::handle prop : model.attr("metadata_props")) {
    if (text(prop.attr("key")) != "framework_name") continue;
    const std::string name = text(prop.attr("value"));
    for (const auto& [fw, ext] : endings)
      if (name == fw) ending = ext;
  }
  return py::path_str(path_stem(path) + ending);
}

void load_vexoir(nb::handle self, const std::string& path) {
  VEXOBase& base = nb::cast<VEXOBase&>(self);
  // The file may come from anywhere: read without letting it run code. Besides plain data it
  // holds the ONNX model and the configuration record, neither of which runs code to unpickle.
  nb::object pkg;
  try {
    pkg = py::safe_pickle_load(path, {{"onnx.onnx_ml_pb2", "ModelProto"}, {"vexo.api.vexo_api", "OptionsRecord"}});
  } catch (nb::python_error& e) {
    // A damaged pickle surfaces as the unpickler's traceback, which names neither the file
    // nor what is wrong with it; a refusal comes as its own sentence.
    const std::string why = text(nb::str(e.value()));
    VEXOLog::e(pytext::format("The '{}' is not a readable intermediate file ({}: {})!",
                              {path, text(e.type().attr("__name__")), why}));
  }
  if (!nb::isinstance<nb::dict>(pkg))
    VEXOLog::e(pytext::format("The '{}' holds no intermediate model state!", {path}));
  refuse_malformed_entries(pkg, path, "intermediate file",
                           {{"model", EntryKind::model},
                            {"qat", EntryKind::boolean},
                            {"initializer_dat", EntryKind::mapping_or_none},
                            {"vexo", EntryKind::bytes_or_none},
                            {"quantizer.param", EntryKind::mapping},
                            {"inputs_meta", EntryKind::mapping},
                            {"expand_batch_size", EntryKind::integer},
                            {"args"},
                            {"quant_tab", EntryKind::mapping},
                            {"npu_target", EntryKind::text_or_none},
                            {"dynamic_shapes", EntryKind::mapping_or_none},
                            {"dynamic_diff", EntryKind::mapping_or_none}});
  nb::setattr(self, "inputs_meta", pkg["inputs_meta"]);
  nb::object args = nb::getattr(self, "args");
  nb::object stored_args = pkg["args"];
  if (!args.is_none() && !args.equal(stored_args))
    VEXOLog::e("The config of epxort_vexoir is inconsistent with load_vexoir, it is better not to call the "
               "'vexo.config' in load_vexoir!");
  nb::setattr(self, "args", stored_args);
  nb::setattr(self, "npu_target", pkg["npu_target"]);
  nb::object npu_target = nb::getattr(self, "npu_target");
  nb::object ir = module("vexo.api.model_net")
                      .attr("IRGraph")(pkg["model"], graph_level(stored_args), nb::bool_(base.check),
                                       nb::bool_(truthy(nb::getattr(self, "verbose"))), "qat"_a = pkg["qat"],
                                       "npu_target"_a = npu_target.is_none() ? nb::object(nb::str("lite")) : npu_target,
                                       "initializer_dat"_a = pkg["initializer_dat"],
                                       "op_target"_a = option(stored_args, "op_target"),
                                       "dynamic_shapes"_a = pkg["dynamic_shapes"], "dynamic_diff"_a = pkg["dynamic_diff"]);
  // A package file comes from anywhere: refused as the load refuses the model it held.
  refuse_unreadable_model(nb::cast<const IRGraph&>(ir).model, nb::cast<const IRGraph&>(ir).opset);
  nb::setattr(self, "ir", ir);
  nb::setattr(ir, "expand_batch_size", pkg["expand_batch_size"]);
  nb::object quantizer = module("vexo.api.quantizer").attr("Quantizer")(ir, pkg["quantizer.param"]);
  nb::setattr(quantizer, "quant_tab", pkg["quant_tab"]);
  nb::setattr(self, "quantizer", quantizer);
  // Set whether or not the file holds a compiled model: a later compile (a cropped export)
  // reads the framework from it too.
  if (nb::getattr(self, "ori_model_path").is_none()) nb::setattr(self, "ori_model_path", source_path_of(pkg["model"], path));
  nb::object vexo_bytes = pkg["vexo"];
  if (!vexo_bytes.is_none() && truthy(vexo_bytes)) {
    nb::bytes b(vexo_bytes);
    write_file_atomic(base.check_vexo_path, std::string_view(b.c_str(), b.size()));
    return;
  }
  generate_vexo(self);
  std::error_code ec;
  if (!fs::exists(base.check_vexo_path, ec)) VEXOLog::e("VEXO model does not exist, please check path first!");
}

// A rejected file must not stay as the object's model: the next load would find it, take
// it for loaded and report success without reading the file it is given.
void drop_rejected(VEXOBase& base) {
  std::error_code ec;
  fs::remove(base.check_vexo_path, ec);
  base.loaded_vexo_path.clear();
}

// Whether `path` is the compiled model file already held: the path loaded before, or a file
// of the same bytes. Another file is a different model, which the held copy would stand for.
bool holds_same_model(const VEXOBase& base, const std::string& path) {
  std::error_code ec;
  if (!base.loaded_vexo_path.empty() &&
      (base.loaded_vexo_path == path || fs::equivalent(base.loaded_vexo_path, path, ec)))
    return true;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto size = fs::file_size(path, ec);
  if (ec || size != fs::file_size(base.check_vexo_path, ec) || ec) return false;
  return read_file(path) == read_file(base.check_vexo_path);
}

int load_vexo(nb::handle self, nb::handle path_obj, bool load_model_in_npu) {
  nb::cast<VEXOBase&>(self).refuse_released("load_vexo");
  VEXOBase& base = nb::cast<VEXOBase&>(self);
  const std::string path = path_obj.is_none() ? std::string() : py::fspath(path_obj);
  std::error_code ec;
  if (!load_model_in_npu && (path.empty() || !fs::exists(path, ec))) {
    VEXOLog::e(pytext::format("Invalid VEXO model path: {}", {path.empty() ? "None" : path}), false);
    return -1;
  }
  if (!nb::getattr(self, "ir").is_none()) VEXOLog::e("The model has already been loaded, Please do not load again!");
  if (is_vexoir_path(path)) {
    load_vexoir(self, path);
    base.loaded_vexo_path.clear();  // the copy is now the intermediate file's model
  }
  if (fs::exists(base.check_vexo_path, ec)) {
    // An intermediate file's load ends here by design; its branch wrote the copy.
    if (is_vexoir_path(path) || holds_same_model(base, path)) return 0;
    VEXOLog::e(base.loaded_vexo_path.empty()
                   ? pytext::format("The model has already been loaded, Please do not load '{}' again!", {path})
                   : pytext::format("The model '{}' has already been loaded, Please do not load '{}' again!",
                                    {base.loaded_vexo_path, path}));
  }
  fs::copy_file(path, base.check_vexo_path, fs::copy_options::overwrite_existing);
  base.loaded_vexo_path = path;
  const std::string file = read_file(base.check_vexo_path);
  const VexoHeader h = read_vexo_header(file);
  switch (h.kind) {
    case VexoHeader::Kind::encrypted:
      VEXOLog::w(pytext::format("The '{}' is an encrypted model, please maek sure the model matches the target "
                                "platform!",
                                {path}),
                 false);
      return 0;
    case VexoHeader::Kind::wrong_magic:
      VEXOLog::e(pytext::format("The '{}' is invalid (wrong magic)!", {path}), false);
      drop_rejected(base);
      return -1;
    case VexoHeader::Kind::wrong_version:
      VEXOLog::e(pytext::format("The '{}' is invalid (wrong version)!", {path}), false);
      drop_rejected(base);
      return -1;
    case VexoHeader::Kind::ok:
      break;
  }
  if (read_description(self, path, file, h) < 0) {
    drop_rejected(base);
    return -1;
  }
  base.load_model_in_npu = load_model_in_npu;
  return 0;
}

// ---------------------------------------------------------------- encryption

int8_t encrypt(nb::handle self, nb::handle input_model, nb::handle output_model, nb::handle crypt_level) {
  const std::string tool = platform::get_vexo_crypt_tool_path();
  if (tool.empty()) VEXOLog::e("Can not find vexo_crypt_tool. Please check the installation is complete!");
  const std::string tool_path = (fs::path(nb::cast<const VEXOBase&>(self).root_dir) / tool).string();
  std::vector<std::string> args = {tool_path, str_of(input_model), str_of(output_model), str_of(crypt_level)};
  // An argument ends at its first NUL: the tool would read or write another file.
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i].find('\0') != std::string::npos)
      throw Error(pytext::format("The argument {} of vexo_crypt_tool holds an embedded null character!",
                                 {pytext::repr(args[i])}));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = 0;
  {
    nb::gil_scoped_release nogil;
    pid_t pid = 0;
    // An argument list, no shell: blanks and quotes in the paths stay inside their argument.
    if (posix_spawn(&pid, tool_path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A tool killed by a signal reports -1, like a tool that could not be started.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  return static_cast<int8_t>(static_cast<uint8_t>(code));
}

}  // namespace

void bind_export(nb::module_& m) {
  auto cls = nb::borrow<nb::class_<VEXOBase>>(m.attr("VEXOBase"));
  cls.def(
      "export_vexo", [](VEXOBase& b, nb::handle path, nb::kwargs kwargs) { return export_vexo(nb::find(&b), path, kwargs); },
      "path"_a.none(), "kwargs"_a);
  cls.def(
      "load_vexo",
      [](VEXOBase& b, nb::handle path, nb::handle load_model_in_npu) {
        return load_vexo(nb::find(&b), path, truthy(load_model_in_npu));
      },
      "path"_a.none(), "load_model_in_npu"_a.none() = false);
  cls.def(
      "get_encrypted_vexo_model",
      [](VEXOBase& b, nb::handle input_model, nb::handle output_model, nb::handle crypt_level) {
        return encrypt(nb::find(&b), input_model, output_model, crypt_level);
      },
      "input_model"_a.none(), "output_model"_a.none(), "crypt_level"_a.none());
}

}  // namespace vexo::vexo_base_py
