#include "base/addon_kind/roialign/roialign.h"

#include <algorithm>
#include <cmath>

#include "api/model_net/ir_graph.h"
#include "api/node_kit/model_meta.h"
#include "base/addon_kind/float_convert.h"
#include "base/addon_kind/nd/nd.h"
#include "base/addon_kind/nd/shape_args.h"
#include "common/pytext.h"
#include "common/services.h"

namespace vexo::addon {

ShapeInferResult roialign_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                      const std::vector<DType>& in_dtypes) {
  const int64_t oh = nd::int_attr(ir, node, "output_height");
  const int64_t ow = nd::int_attr(ir, node, "output_width");
  const DimList& rois = nd::shape_at(in_shapes, 1);
  return {{DimList{nd::entry(rois, 0), nd::entry(nd::shape_at(in_shapes, 0), 1), oh, ow}},
          {nd::first_dtype(in_dtypes)}};
}

// The node restated as a standard RoiAlign (opset 12: average pooling, adaptive sampling,
// no half-pixel shift) with its batch indices split off, run by the reference inference.
std::vector<Tensor> roialign_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                   Inters*, const QuantTab*) {
  const int64_t oh = nd::int_attr(ir, node, "output_height");
  const int64_t ow = nd::int_attr(ir, node, "output_width");
  nd::float_attr(ir, node, "spatial_scale");  // must be there; the record itself is copied below

  // The split-off batch indices get a name of their own: a tensor of the node may already be
  // called "batch_indices", and two tensors of one name make the restated model invalid.
  std::string batch_name = "batch_indices";
  auto taken = [&](const std::string& name) {
    return std::find(node.input().begin(), node.input().end(), name) != node.input().end() ||
           std::find(node.output().begin(), node.output().end(), name) != node.output().end();
  };
  for (int i = 1; taken(batch_name); ++i) batch_name = "batch_indices_" + std::to_string(i);

  onnx::NodeProto roi;
  roi.set_op_type("RoiAlign");
  for (const auto& in : node.input()) roi.add_input(in);
  roi.add_input(batch_name);
  for (const auto& out : node.output()) roi.add_output(out);
  for (const auto& attr : node.attribute())
    if (attr.name() == "output_height" || attr.name() == "output_width" || attr.name() == "spatial_scale")
      *roi.add_attribute() = attr;

  const Tensor& x = nd::at(inputs, 0);
  const Tensor& table = nd::at(inputs, 1);
  if (table.ndim() != 2 || table.shape()[1] < 1)
    throw Error("exRoiAlign: the region table " + nd::shape_text(table.shape()) + " is not [R, 5]");
  if (x.ndim() < 2) throw IndexError("tuple index out of range");
  // Refused here, by name: the standard operator takes floating types only, and the engine
  // would otherwise fail on the restated model with an exception of its own.
  for (const Tensor* t : {&x, &table})
    if (!is_float_dtype(t->dtype()))
      throw Error("exRoiAlign '" + node.name() + "': the " + (t == &x ? "input" : "region table") + " is " +
                  dtype_name(t->dtype()) + ", not a floating type");
  const int64_t r = table.shape()[0], cols = table.shape()[1], box_cols = std::min<int64_t>(cols, 5) - 1;
  // Column 0 is the batch index (truncated toward zero), columns 1 to 4 the box.
  const std::vector<double> values = to_doubles(table, "the region table");
  std::vector<double> boxes;
  std::vector<int64_t> batch_idx;
  const int64_t n = x.shape()[0];
  for (int64_t i = 0; i < r; ++i) {
    // A NaN or a value beyond the integers has no batch to truncate to (and its conversion
    // would be undefined): named here, as the engine would name an index the table never held.
    const double b = std::trunc(values[i * cols]);
    if (!(b >= 0 && b < static_cast<double>(n)))
      throw Error("exRoiAlign '" + node.name() + "': the batch index " + pytext::repr(values[i * cols]) + " in row " +
                  std::to_string(i) + " of the region table is outside [0, " + std::to_string(n) + ")");
    batch_idx.push_back(static_cast<int64_t>(b));
    for (int64_t j = 1; j <= box_cols; ++j) boxes.push_back(values[i * cols + j]);
  }
  const Tensor rois = nd::cast(Tensor(DType::DOUBLE, {r, box_cols}, boxes), table.dtype());
  const Tensor batch = Tensor(DType::INT64, {r}, batch_idx);
  const std::vector<Tensor> arrays{x, rois, batch};

  // The placeholder only declares the output's type and shape.
  const Tensor placeholder(x.dtype(), {r, x.shape()[1], oh, ow});
  const onnx::ModelProto model = gen_onnx(roi, {x, rois, batch}, {false, false, false}, {placeholder}, "infer");
  InferenceFeed feed;
  for (int k = 0; k < roi.input_size() && k < static_cast<int>(arrays.size()); ++k) {
    const std::string& name = roi.input(k);
    bool seen = name.empty();
    for (int j = 0; j < k && !seen; ++j) seen = roi.input(j) == name;
    if (!seen) feed.emplace_back(name, arrays[k]);
  }

  std::vector<std::optional<Tensor>> outs = Services::inference().run(ir, model.SerializeAsString(), {feed}).at(0);
  std::vector<Tensor> result;
  for (auto& o : outs) {
    if (!o) throw Error("exRoiAlign: the run gave no tensor");
    result.push_back(*o);
  }
  return result;
}

}  // namespace vexo::addon
