// Eltwise, the attribute-free converters, the shape-preserving converters with
// attributes and BatchNorm: every output has the shape of an input.
#include "base/convertor/caffe/src/OPs/ops.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::caffe_fe::ops {

namespace {

// NumPy's prod of a dimension list (1 for an empty one).
int64_t element_count(const Shape& s) {
  // Starting from 1 makes an empty shape count as one element, while a single zero dimension
  // brings the count to 0.
  int64_t n = 1;
  for (int64_t d : s) n = checked_mul(n, d);
  return n;
}

// Shared by Mul and Max: the output takes the input shape with the most elements, so a smaller
// broadcast input does not set it. With {1, 64, 1, 1} (64 elements) and {1, 64, 8, 8} (4096), the
// second is chosen whatever their order.
C2oNode largest_input(const char* op_type, const Layer& layer, const std::string& nodename, const Names& inname,
                      const Names& outname, const Shapes& input_shape) {
  int64_t max_ele = 0;
  const Shape* chosen = nullptr;
  for (const Shape& s : input_shape) {
    const int64_t n = element_count(s);
    // The strict comparison keeps the first of equally large inputs and, as max_ele starts at 0,
    // passes over shapes without elements.
    if (max_ele < n) {
      max_ele = n;
      // Points into the caller's input_shape, which outlives this call, so no shape is copied
      // during the search.
      chosen = &s;
    }
  }
  // No shape was chosen when the list is empty or each input has a zero dimension. The dereference
  // below relies on this error call not returning.
  if (!chosen)
    VEXOLog::e(pytext::format("Eltwise Layer: {} has no input with elements to take its output shape from",
                              {layer.name()}));
  return c2oNode(layer, nodename, op_type, inname, outname, input_shape, {*chosen});
}

}  // namespace

// -------------------------------------------------------------------------------- Eltwise

C2oNode eltwise_mul(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                    const Shapes& input_shape) {
  return largest_input("Mul", layer, nodename, inname, outname, input_shape);
}

C2oNode eltwise_max(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                    const Shapes& input_shape) {
  return largest_input("Max", layer, nodename, inname, outname, input_shape);
}

// Unlike Mul and Max, the sum takes the first input's shape, without comparing element counts. The
// coefficients then decide between Add, Sub and an error.
C2oNode eltwise_add(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                    const Shapes& input_shape) {
  const auto& coeff = layer.eltwise_param().coeff();
  Shapes output_shape = {item(input_shape, 0)};
  // The order matters: (1, -1) is first minus second, which is what Sub computes, while (-1, 1)
  // falls through to the error below. Both values are exact in float, so plain equality is enough.
  const bool sub = coeff.size() == 2 && coeff.Get(0) == 1.0f && coeff.Get(1) == -1.0f;
  // Sub takes two inputs: the difference pair must weigh exactly two bottoms, as Caffe asks.
  if (sub && inname.size() != 2) {
    VEXOLog::e(pytext::format("Eltwise Layer: {} sum with coeff [1.0, -1.0] has {} bottoms: one coefficient per bottom!",
                              {layer.name(), std::to_string(inname.size())}));
  }
  if (!sub) {
    bool all_ones = true;
    // An empty coefficient list leaves all_ones true, so a layer without coefficients becomes Add,
    // just like {1, 1, 1}. A list such as {0.5, 0.5} is refused.
    for (float c : coeff) all_ones = all_ones && c == 1.0f;
    // Any other weighting has no node here: a plain Add would drop the weights.
    if (!all_ones) {
      std::vector<double> values(coeff.begin(), coeff.end());
      VEXOLog::e(pytext::format("Eltwise Layer: {} sum with coeff {} is not supported: only no coeff, all ones or "
                                "(1, -1) convert!",
                                {layer.name(), pytext::repr(values)}));
    }
  }
  return c2oNode(layer, nodename, sub ? "Sub" : "Add", inname, outname, input_shape, output_shape);
}

C2oNode createEltwise(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                      const Shapes& input_shape) {
  // The cases follow Caffe's EltwiseOp numbering: 0 is PROD, 1 is SUM and 2 is MAX.
  switch (layer.eltwise_param().operation()) {
    case 0: return eltwise_mul(layer, nodename, inname, outname, input_shape);
    case 1: return eltwise_add(layer, nodename, inname, outname, input_shape);
    case 2: return eltwise_max(layer, nodename, inname, outname, input_shape);
    // Nothing is returned after the switch, so this branch too depends on the error call not
    // coming back.
    default:
      VEXOLog::e(pytext::format("Eltwise Layer: {} operation {} is not supported",
                                {layer.name(), std::to_string(layer.eltwise_param().operation())}));
  }
}

// --------------------------------------------------------------------- attribute-free ops

C2oNode create_plain(const char* op_type, const Layer& layer, const std::string& nodename, const Names& inname,
                     const Names& outname, const Shapes& input_shape) {
  // The whole input list doubles as the output list, so a node with two inputs is given two output
  // shapes.
  return c2oNode(layer, nodename, op_type, inname, outname, input_shape, input_shape);
}

// -------------------------------------------------------------- shape-preserving with attrs

Attrs getReluAttri(const Layer& layer) {
  const float slope = layer.relu_param().negative_slope();
  // An empty result is the signal createRelu uses to pick plain Relu; a nonzero slope, say 0.1,
  // becomes the alpha of a LeakyRelu.
  if (slope != 0) return Attrs{{"alpha", static_cast<double>(slope)}};
  return Attrs{};
}

C2oNode createRelu(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                   const Shapes& input_shape) {
  Attrs dict = getReluAttri(layer);
  // Emptiness alone makes the choice, so any attribute added to getReluAttri for a zero slope
  // would turn each Relu into LeakyRelu.
  if (dict.empty()) return c2oNode(layer, nodename, "Relu", inname, outname, input_shape, input_shape);
  return c2oNode(layer, nodename, "LeakyRelu", inname, outname, input_shape, input_shape, dict);
}

Attrs getLpNormalizationAttri(const Layer& layer) {
  // The last axis is the default; norm_param is consulted only for layers of type "Normalize". The
  // p of 2 below selects the L2 norm.
  int64_t axis = -1;
  if (layer.type() == "Normalize") axis = layer.norm_param().across_spatial() ? 0 : 1;
  return Attrs{{"axis", axis}, {"p", int64_t{2}}};
}

C2oNode createLpNormalization(const Layer& layer, const std::string& nodename, const Names& inname,
                              const Names& outname, const Shapes& input_shape) {
  return c2oNode(layer, nodename, "LpNormalization", inname, outname, input_shape, input_shape,
                 getLpNormalizationAttri(layer));
}

Attrs getHardSigmoidAttri(const Layer& layer) {
  const auto& p = layer.hardsigmoid_param();
  // ONNX computes max(0, min(1, alpha * x + beta)) from these two: with alpha 0.2 and beta 0.5, an
  // x of 1 gives 0.7.
  return Attrs{{"alpha", static_cast<double>(p.alpha())}, {"beta", static_cast<double>(p.beta())}};
}

C2oNode createHardSigmoid(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                          const Shapes& input_shape) {
  return c2oNode(layer, nodename, "HardSigmoid", inname, outname, input_shape, input_shape,
                 getHardSigmoidAttri(layer));
}

// The bias is the layer's k: a fixed 1.0 would convert a layer with another k to wrong outputs.
Attrs getLRNAttri(const Layer& layer) {
  const auto& p = layer.lrn_param();
  // Alpha passes through undivided, because the ONNX operator divides it by size itself, as Caffe
  // does across channels.
  return Attrs{{"alpha", static_cast<double>(p.alpha())},
               {"beta", static_cast<double>(p.beta())},
               {"bias", static_cast<double>(p.k())},
               {"size", static_cast<int64_t>(p.local_size())}};
}

C2oNode createLRN(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                  const Shapes& input_shape) {
  return c2oNode(layer, nodename, "LRN", inname, outname, input_shape, input_shape, getLRNAttri(layer));
}

Attrs getDropoutAttri(const Layer& layer) {
  return Attrs{{"ratio", static_cast<double>(layer.dropout_param().dropout_ratio())}, {"training_mode", false}};
}

C2oNode createDropout(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                      const Shapes& input_shape) {
  return c2oNode(layer, nodename, "Dropout", inname, outname, input_shape, input_shape);
}

// Layers converted here share the op type exNonlinear, so the Caffe type name in this attribute is
// what tells them apart.
Attrs getActivationAttri(const Layer& layer) { return Attrs{{"type", layer.type()}}; }

C2oNode createActivation(const Layer& layer, const std::string& nodename, const Names& inname, const Names& outname,
                         const Shapes& input_shape) {
  return c2oNode(layer, nodename, "exNonlinear", inname, outname, input_shape, input_shape,
                 getActivationAttri(layer));
}

// ------------------------------------------------------------------------------ BatchNorm

Attrs getBNAttri(const LayerList& layers, int64_t index) {
  const Layer* source = item(layers, index);
  // A Scale layer carries no batch norm settings of its own; reading them there would yield the
  // protobuf defaults. The BatchNorm must therefore sit directly before its Scale in the list:
  // with a Scale at index 5, the settings come from layer 4.
  if (source->type() == "Scale") source = item(layers, index - 1);
  const auto& p = source->batch_norm_param();
  return Attrs{{"epsilon", static_cast<double>(p.eps())}, {"momentum", static_cast<double>(p.moving_average_fraction())}};
}

Shapes getBNOutShape(const Shapes& input_shape) { return input_shape; }

C2oNode createBN(const LayerList& layers, const std::string& nodename, const Names& inname, const Names& outname,
                 const Shapes& input_shape, int64_t index) {
  Attrs dict = getBNAttri(layers, index);
  // The node is built from the layer at index itself, even when that is the Scale and the
  // attributes came from the BatchNorm before it.
  return c2oNode(*item(layers, index), nodename, "BatchNormalization", inname, outname, input_shape,
                 getBNOutShape(input_shape), dict);
}

}  // namespace vexo::caffe_fe::ops
