// Upsample, Resize, Tile, Crop (Slice) and ReduceL2: the converters whose output shape
// follows from scale factors, target sizes or a reference input.
#include <cmath>

#include "base/convertor/caffe/src/OPs/ops.h"
#include "common/error.h"
#include "common/pytext.h"

namespace vexo::caffe_fe::ops {

// ------------------------------------------------------------------------------- Upsample

Attrs getUpsampleAttri(const Layer&) { return Attrs{{"mode", std::string("nearest")}}; }

// Multiplies the input shape by {1, 1, scale, scale}, so batch and channels keep their size and
// only the two spatial dimensions grow: {1, 64, 13, 13} with scale 2 gives {1, 64, 26, 26}.
Shapes getUpsampleOutShape(const Shapes& input_shape, const Layer& layer) {
  const int64_t scale = layer.upsample_param().scale();
  const int64_t factors[4] = {1, 1, scale, scale};
  const Shape& x = item(input_shape, 0);
  // A shape with one dimension is accepted too and broadcast over the four factors, as numpy
  // would: {8} with scale 2 becomes {8, 8, 16, 16}. Any other rank raises the broadcast error.
  if (x.size() != 4 && x.size() != 1)
    throw Error("operands could not be broadcast together with shapes (4,) (" + std::to_string(x.size()) + ",)");
  Shape out;
  for (int i = 0; i < 4; ++i) out.push_back(checked_mul(factors[i], x[x.size() == 1 ? 0 : i]));
  return {out};
}

C2oNode createUpsample(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                       const Shapes& input_shape) {
  Attrs dict = getUpsampleAttri(layer);
  Shapes output_shape = getUpsampleOutShape(input_shape, layer);
  return c2oNode(layer, nodename, "Upsample", inname, outname, input_shape, output_shape, dict);
}

// --------------------------------------------------------------------------------- Resize

Attrs getResizeAttri(const Layer& layer) {
  if (layer.type() == "Resize") {
    const auto& modes = layer.resize_param().interp_mode();
    // Still the index error of reading the first mode, but naming the layer.
    if (modes.empty()) throw IndexError("Resize Layer: " + layer.name() + " gives no interp_mode");
    // Only the first mode counts, even if the layer lists several. A value without a case leaves
    // the node with no mode attribute instead of failing.
    switch (modes.Get(0)) {
      case 1: return Attrs{{"mode", std::string("linear")}};
      case 3: return Attrs{{"mode", std::string("nearest")}};
      case 4: return Attrs{{"mode", std::string("cubic")}};
      default: return Attrs{};
    }
  }
  // An Upsample layer can come through here as well. Asymmetric maps an output index to index /
  // scale, so with scale 2 outputs 0 and 1 map to 0 and 0.5.
  if (layer.type() == "Upsample")
    return Attrs{{"coordinate_transformation_mode", std::string("asymmetric")}, {"mode", std::string("nearest")}};
  return Attrs{};
}

// Fills the result in one of two ways: from an explicit target size, or from scale factors applied
// to the input. The layer is not const because the Upsample case writes into it.
ResizeOut getResizeOutShape(Layer& layer, const Shapes& input_shape) {
  ResizeOut r;
  const auto& rp = layer.resize_param();
  // An explicit size wins over the scales, but only if both sides are non-zero; a height alone
  // falls through to the scale path.
  if (rp.height() != 0 && rp.width() != 0) {
    const Shape& x = item(input_shape, 0);
    // This flag tells the caller that the size was given outright; scale_param is not filled on
    // this path.
    r.sizes = true;
    r.height = rp.height();
    r.width = rp.width();
    r.output_shape = {item(x, 0), item(x, 1), static_cast<int64_t>(rp.height()), static_cast<int64_t>(rp.width())};
    return r;
  }
  if (layer.type() == "Upsample") {
    const float scale = static_cast<float>(layer.upsample_param().scale());
    // Copying the scale into resize_param lets the code below read one place for both layer types.
    // The layer keeps these values after the return.
    layer.mutable_resize_param()->set_height_scale(scale);
    layer.mutable_resize_param()->set_width_scale(scale);
  }
  const double hs = layer.resize_param().height_scale(), ws = layer.resize_param().width_scale();
  r.scale_param = {1.0, 1.0, hs, ws};
  const Shape& x = item(input_shape, 0);
  // Height and width stay unrounded here, and only output_shape is floored: 13 scaled by 1.5
  // leaves 19.5 in height and 19 in the shape.
  r.height = static_cast<double>(item(x, 2)) * hs;
  r.width = static_cast<double>(item(x, 3)) * ws;
  // The test is negated so that NaN fails it too. It must come before the casts below, since
  // converting a double outside the int64 range is undefined behaviour.
  for (double v : {r.height, r.width})
    if (!(std::fabs(v) < 0x1p62)) throw SizeError("the scaled size " + pytext::repr(v) + " does not fit int64");
  r.output_shape = {item(x, 0), item(x, 1), static_cast<int64_t>(std::floor(r.height)),
                    static_cast<int64_t>(std::floor(r.width))};
  return r;
}

C2oNode createResize(Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                     const Shapes& input_shape) {
  Attrs dic = getResizeAttri(layer);
  ResizeOut r = getResizeOutShape(layer, input_shape);
  return c2oNode(layer, nodename, "Resize", inname, outname, input_shape, {r.output_shape}, dic);
}

// ----------------------------------------------------------------------------------- Tile

Shapes getTileOutShape(const Layer& layer, const Shapes& input_shape) {
  const int64_t axis = layer.tile_param().axis();
  const int64_t tiles = layer.tile_param().tiles();
  Shape o_shape = item(input_shape, 0);
  // Works on the copy, so the caller's input shape is untouched: {2, 3, 4} with axis 1 and tiles 2
  // gives {2, 6, 4}.
  item(o_shape, axis) = checked_mul(item(o_shape, axis), tiles);
  return {o_shape};
}

C2oNode createTile(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                   const Shapes& input_shape) {
  Shapes output_shape = getTileOutShape(layer, input_shape);
  return c2oNode(layer, nodename, "Tile", inname, outname, input_shape, output_shape);
}

// ----------------------------------------------------------------------------------- Crop

Shapes getConcatOutShape(const Shapes& input_shape) { return {item(input_shape, 1)}; }

C2oNode createCrop(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                   const Shapes& input_shape) {
  // The output takes the whole shape of the second input, the reference, so a Crop needs two
  // inputs.
  Shapes output_shape = getConcatOutShape(input_shape);
  return c2oNode(layer, nodename, "Slice", inname, outname, input_shape, output_shape, Attrs{});
}

C2oNode createSlice(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                    const Shapes& input_shape, const Shapes& output_shape) {
  return c2oNode(layer, nodename, "Slice", inname, outname, input_shape, output_shape, Attrs{});
}

// ------------------------------------------------------------------------------- ReduceL2

Attrs getReduceL2Attri(const Layer&) { return Attrs{{"keepdims", int64_t{1}}}; }

// Keeps the rank and sets each dimension to 1, matching keepdims: {1, 256, 7, 7} gives {1, 1, 1,
// 1}.
Shapes getReduceL2OutShape(const Shapes& input_shape) { return {Shape(item(input_shape, 0).size(), 1)}; }

C2oNode createReduceL2(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                       const Shapes& input_shape) {
  Attrs dict = getReduceL2Attri(layer);
  Shapes output_shape = getReduceL2OutShape(input_shape);
  return c2oNode(layer, nodename, "ReduceL2", inname, outname, input_shape, output_shape, dict);
}

}  // namespace vexo::caffe_fe::ops
