// The Caffe importer: path checks on the caller's values, then the front end (parsing and
// clean-up) and our converter, both in the core, called directly.
#include <nanobind/stl/string.h>

#include <filesystem>
#include <optional>

#include "api/vexo_base/bind_caffe.h"
#include "api/vexo_base/vexo_base.h"
#include "base/convertor/caffe/src/proto_io.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/pytext.h"
#include "outside/caffe/caffe2onnx.h"

namespace vexo::vexo_base_py {
namespace {

namespace nb = nanobind;

using namespace nb::literals;
using vexo::py::text;
using vexo::py::truthy;

int load_caffe(nb::handle self, nb::object caffe_model, nb::object caffe_blobs, nb::object input_name) {
  nb::cast<VEXOBase&>(self).refuse_released("load_caffe");
  using pytext::format;
  if (truthy(nb::getattr(self, "is_arm64"))) VEXOLog::e("unsupported caffe on arm64 platform");
  nb::object os_path = nb::module_::import_("os").attr("path");
  if (!truthy(os_path.attr("exists")(caffe_model)))
    VEXOLog::e(format("Model file {} not exists!", {text(caffe_model)}));
  if (!vexo::py::fspath(caffe_model).ends_with(".prototxt"))
    VEXOLog::e(format("The extension of '{}' is not '.prototxt', please check if the model is correct!",
                      {text(os_path.attr("basename")(caffe_model))}));
  if (!truthy(caffe_blobs) || !truthy(os_path.attr("exists")(caffe_blobs)))
    VEXOLog::i(format("Blobs file {} not exists! Generate random blobs!", {text(caffe_blobs)}));
  if (truthy(self.attr("_debug_convert_skip")(caffe_model))) return 0;

  nb::setattr(self, "ori_model_path", os_path.attr("abspath")(caffe_model));
  const std::string temp_dir = vexo::py::fspath(nb::getattr(nb::getattr(self, "temp_dir"), "name"));
  const std::string tmp_onnx = temp_dir + "/tmp.onnx";

  std::optional<std::string> blobs;
  if (!caffe_blobs.is_none()) blobs = vexo::py::fspath(caffe_blobs);
  caffe_fe::LoadedModel loaded = caffe_fe::loadcaffemodel(vexo::py::fspath(caffe_model), blobs, temp_dir);
  if (loaded.prototxt_path && !loaded.prototxt_path->empty()) caffe_model = py::path_str(*loaded.prototxt_path);
  // Weights the front end could not read (no file there, or no Caffe weights in it) are no
  // reference either: the Caffe run would fail on them, and the graph holds random ones.
  const bool weights_read = loaded.model.has_value();

  std::optional<std::string> inputname;
  if (!input_name.is_none()) inputname = text(input_name);
  caffe_fe::Caffe2Onnx converter(std::move(loaded.net), std::move(loaded.model), "tmp.onnx", inputname,
                                 std::move(loaded.removed_tops));
  nb::object model = vexo::py::to_py_message(converter.createOnnxModel(), "ModelProto");
  nb::module_::import_("onnx").attr("save_model")(model, py::path_str(tmp_onnx));
  self.attr("_create_ir_and_inputs_meta")(model);
  if (nb::getattr(self, "check").equal(nb::bool_(true))) {
    nb::object checker = nb::module_::import_("vexo.api.source_verify").attr("caffe_check");
    nb::object res = checker(nb::getattr(self, "ir"), caffe_model, weights_read ? caffe_blobs : nb::none(),
                             nb::getattr(self, "inputs_meta"),
                             nb::bool_(converter.infer_by_qzcaffe), nb::bool_(converter.infer_by_opencv));
    nb::setattr(self, "input_feed", res[0]);
    nb::setattr(self, "ori_outputs", res[1]);
  }
  return 0;
}

}  // namespace

void bind_caffe(nanobind::module_& m) {
  auto cls = nb::borrow<nb::class_<VEXOBase>>(m.attr("VEXOBase"));
  cls.def(
      "load_caffe",
      [](VEXOBase& b, nb::object caffe_model, nb::object caffe_blobs, nb::object input_name) {
        return load_caffe(nb::find(&b), caffe_model, caffe_blobs, input_name);
      },
      "caffe_model"_a.none(), "caffe_blobs"_a.none() = nb::none(), "input_name"_a.none() = nb::none());
}

}  // namespace vexo::vexo_base_py
