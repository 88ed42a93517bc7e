// The Darknet importer: path checks on the caller's values, conversion in the core
// (src/api/vexo_base/darknet_convert.*), reached through the converter module so that
// the import order is the same as for the other frameworks.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "api/vexo_base/bind_base.h"
#include "api/vexo_base/bind_darknet.h"
#include "api/vexo_base/darknet_convert.h"
#include "api/vexo_base/vexo_base.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/pytext.h"

namespace vexo::vexo_base_py {
namespace {

using namespace nb::literals;
using vexo::py::text;
using vexo::py::truthy;

using PySection = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;

// Paths as the file system's bytes, as the importer's checks take them: a pathlib path,
// bytes, or a name that is not UTF-8.
std::vector<PySection> parse_cfg(nb::handle path) {
  std::vector<PySection> out;
  for (auto& s : darknet::parse_cfg_file(vexo::py::fspath(path)))
    out.emplace_back(std::move(s.type), std::move(s.options));
  return out;
}

nb::tuple build_onnx(const std::vector<PySection>& layer_configs, nb::handle weights_path) {
  std::vector<darknet::Section> sections;
  for (const auto& [type, options] : layer_configs) sections.push_back({type, options});
  darknet::Converted c = darknet::build_onnx_from_file(sections, vexo::py::fspath(weights_path));
  std::string bytes = c.model.SerializeAsString();
  return nb::make_tuple(nb::bytes(bytes.data(), bytes.size()), nb::bool_(c.has_custom_node));
}

int load_darknet(nb::handle self, nb::object darknet_model, nb::object darknet_weight) {
  nb::cast<VEXOBase&>(self).refuse_released("load_darknet");
  using pytext::format;
  if (truthy(nb::getattr(self, "is_arm64"))) VEXOLog::e("unsupported darknet on arm64 platform");
  nb::object os_path = nb::module_::import_("os").attr("path");
  if (!truthy(os_path.attr("exists")(darknet_model)))
    VEXOLog::e(format("Model file {} not exists!", {text(darknet_model)}));
  if (!vexo::py::fspath(darknet_model).ends_with(".cfg"))
    VEXOLog::e(format("The extension of '{}' is not '.cfg', please check if the model is correct!",
                      {text(os_path.attr("basename")(darknet_model))}));
  if (!truthy(os_path.attr("exists")(darknet_weight)))
    VEXOLog::e(format("Weight file {} not exists!", {text(darknet_weight)}));
  if (truthy(self.attr("_debug_convert_skip")(darknet_model))) return 0;

  nb::module_ util = nb::module_::import_("vexo.base.convertor.yolo2onnx.util.onnx_util");
  nb::object layer_configs = util.attr("DarkNetParser")().attr("parse_cfg_file")(darknet_model);
  nb::object builder = util.attr("GraphBuilderONNX")();
  nb::object model = builder.attr("build_onnx_graph")(layer_configs, darknet_weight);
  nb::module_ onnx = nb::module_::import_("onnx");
  model = onnx.attr("shape_inference").attr("infer_shapes")(model);
  if (!truthy(builder.attr("has_custom_node"))) onnx.attr("checker").attr("check_model")(model);
  nb::object tmp = py::path_str(py::fspath(nb::getattr(nb::getattr(self, "temp_dir"), "name")) + "/tmp.onnx");
  onnx.attr("save")(model, tmp);
  nb::setattr(self, "ori_model_path", os_path.attr("abspath")(darknet_model));
  model = onnx.attr("load")(tmp);
  self.attr("_create_ir_and_inputs_meta")(model);
  if (nb::getattr(self, "check").equal(nb::bool_(true))) {
    nb::object checker = nb::module_::import_("vexo.api.source_verify").attr("darknet_check");
    nb::object res = checker(nb::getattr(self, "ir"), darknet_model, darknet_weight, nb::getattr(self, "inputs_meta"));
    nb::setattr(self, "input_feed", res[0]);
    nb::setattr(self, "ori_outputs", res[1]);
  }
  return 0;
}

}  // namespace

void bind_darknet(nb::module_& m) {
  m.def("_darknet_parse_cfg", &parse_cfg, "cfg_file_path"_a);
  m.def("_darknet_build_onnx", &build_onnx, "layer_configs"_a, "weights_file_path"_a);
  auto cls = nb::borrow<nb::class_<VEXOBase>>(m.attr("VEXOBase"));
  cls.def(
      "load_darknet",
      [](VEXOBase& b, nb::object darknet_model, nb::object darknet_weight) {
        return load_darknet(nb::find(&b), darknet_model, darknet_weight);
      },
      "darknet_model"_a.none(), "darknet_weight"_a.none());
}

}  // namespace vexo::vexo_base_py
