// Upsample and old Resize become the opset-11 Resize; from 13 empty scales/sizes are
// left out.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "api/model_net/graph_edit_loose.h"
#include "base/convertor/opset_convertor/version_bridge.h"
#include "common/log.h"

namespace vexo::opset_convertor {

namespace {

// The old nearest sampling reads source index floor(i / scale) when it enlarges and
// ceil(i / scale) when it shrinks. The half-pixel form picks the same pixels for whole
// enlarging scales, and the later rules expect it there; other scales need "asymmetric"
// with the matching rounding. Empty where the half-pixel form is kept: whole scales,
// unknown ones, or scales that mix the two ways.
std::string old_nearest_rounding(IRGraph& ir, const std::string& scales_name) {
  std::vector<double> scales;
  if (!scales_name.empty()) {
    std::optional<Tensor> c = ir.get_const(scales_name);
    if (!c) c = ir.get_constant(scales_name);
    if (c && c->dtype() == DType::FLOAT) scales.assign(c->data<float>(), c->data<float>() + c->numel());
  }
  bool up = false, down = false, whole = true;
  for (double s : scales) {
    up = up || s > 1.0;
    down = down || s < 1.0;
    whole = whole && s >= 1.0 && s == std::floor(s);
  }
  if (whole || (up && down)) return "";
  return down ? "ceil" : "floor";
}

}  // namespace

bool _convert_resize(IRGraph& ir, onnx::NodeProto& node_in, const std::string& node_name, int64_t opset) {
  bool ret = false;
  onnx::NodeProto* node = &node_in;
  if (ir.opset < 11 && opset >= 11) {
    const std::string roi_name = node_name_join(ir, node_name, "_roi");
    ir.set_const(roi_name, Tensor(Tensor::Shape{0}, std::vector<float>{}));
    onnx::NodeProto resize;
    resize.set_op_type("Resize");
    // A node without a name gets a made one, which a node of the model may bear.
    resize.set_name(node->name().empty() ? node_name_join(ir, node_name, "") : node_name);
    // Upsample before opset 9 holds its scales as an attribute; the new node reads them as
    // an input, which it cannot go without.
    std::string scales_name = node->input_size() > 1 ? node->input(1) : "";
    if (node->input_size() < 2) {
      const AttrValue attr = ir.get_attr(*node, "scales", false);
      if (!attr.is_none()) {
        const std::vector<double> d = attr.as_floats();
        scales_name = node_name_join(ir, node_name, "_scales");
        ir.set_const(scales_name, Tensor(Tensor::Shape{static_cast<int64_t>(d.size())},
                                         std::vector<float>(d.begin(), d.end())));
      }
    }
    for (int i = 0; i < node->input_size(); ++i) {
      if (i == 1) resize.add_input(roi_name);
      resize.add_input(node->input(i));
    }
    if (node->input_size() < 2) {
      resize.add_input(roi_name);
      if (!scales_name.empty()) resize.add_input(scales_name);
    }
    for (const auto& o : node->output()) resize.add_output(o);
    const std::string mode = ir.get_attr(*node, "mode").as_str();
    const std::string rounding = mode == "nearest" ? old_nearest_rounding(ir, scales_name) : "";
    *resize.add_attribute() = AttrValue(mode).make_attribute("mode");
    *resize.add_attribute() = AttrValue(mode == "linear" || !rounding.empty() ? "asymmetric" : "half_pixel")
                                  .make_attribute("coordinate_transformation_mode");
    if (!rounding.empty()) *resize.add_attribute() = AttrValue(rounding).make_attribute("nearest_mode");
    // The old node goes first: the new one may carry its name.
    node = replace_node_in_place_loose(ir, node, resize);
    ret = true;
  }
  if (ir.opset < 13 && opset >= 13) {
    const AttrValue ctm = ir.get_attr(*node, "coordinate_transformation_mode");
    if (!ctm.is_none() && ctm.as_str() == "tf_half_pixel_for_nn")
      VEXOLog::e("Not support 'tf_half_pixel_for_nn' in 'Resize'(opset-11)!");
    for (int i = 2; i <= 3; ++i) {
      if (node->input_size() <= i) continue;
      std::optional<Tensor> c = ir.get_const(node->input(i));
      if (!c) c = ir.get_constant(node->input(i));
      if (c && c->numel() == 0) node->set_input(i, "");
    }
  }
  return ret;
}

}  // namespace vexo::opset_convertor
