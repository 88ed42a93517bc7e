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
// with the matching rounding. Empty where the half-pixel form is kept: whole enlarging
// scales, or scales that mix the two ways.
std::string rounding_of(const std::vector<double>& scales) {
  bool up = false, down = false, whole = true;
  for (double s : scales) {
    up = up || s > 1.0;
    down = down || s < 1.0;
    whole = whole && s >= 1.0 && s == std::floor(s);
  }
  if (whole || (up && down)) return "";
  return down ? "ceil" : "floor";
}

// Scales computed by a node are not known before folding: the sizes recorded for the data
// and the output tell them where the model gives both. Without them an Upsample, which
// never shrinks, takes "floor", exact for every scale it may hold; a Resize keeps the
// half-pixel form.
std::string old_nearest_rounding(IRGraph& ir, const onnx::NodeProto& node, const std::string& scales_name) {
  std::optional<Tensor> c;
  if (!scales_name.empty()) {
    c = ir.get_const(scales_name);
    if (!c) c = ir.get_constant(scales_name);
  }
  if (c && c->dtype() == DType::FLOAT)
    return rounding_of(std::vector<double>(c->data<float>(), c->data<float>() + c->numel()));
  const std::optional<Shape> in = ir.get_shape(node.input(0));
  const std::optional<Shape> out = node.output_size() > 0 ? ir.get_shape(node.output(0)) : std::nullopt;
  if (in && out && !in->empty() && in->size() == out->size() && is_int_shape(*in) && is_int_shape(*out)) {
    const IntShape a = int_shape(*in), b = int_shape(*out);
    std::vector<double> ratios;
    for (size_t k = 0; k < a.size(); ++k) {
      if (a[k] <= 0) return node.op_type() == "Upsample" ? "floor" : "";
      ratios.push_back(static_cast<double>(b[k]) / static_cast<double>(a[k]));
    }
    return rounding_of(ratios);
  }
  return node.op_type() == "Upsample" ? "floor" : "";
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
    const std::string rounding = mode == "nearest" ? old_nearest_rounding(ir, *node, scales_name) : "";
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
