/*
 * Normalises each trailing block of a floating tensor to zero mean and unit variance, with an
 * optional scale and shift. The compute checks the attribute and the input before it touches any
 * element, then works block by block on its own array. Shape inference passes shapes and dtypes
 * through.
 */
#include "base/addon_kind/exlanenorm/exlanenorm.h"

#include <cmath>

#include "base/addon_kind/float_convert.h"
#include "base/addon_kind/ew/op_args.h"
#include "common/pytext.h"

namespace vexo::addon {

using namespace ew;

ShapeInferResult exlanenorm_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                        const std::vector<DType>& in_dtypes) {
  return same_as_inputs(in_shapes, in_dtypes);
}

std::vector<Tensor> exlanenorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                     Inters*, const QuantTab*) {
  const AttrValue ns = ir.get_attr(node, "normalized_shape");
  const bool affine = ir.get_attr(node, "elementwise_affine").as_int() != 0;
  const double eps = ir.get_attr(node, "eps").as_float();
  // A lone integer counts as a one-element list, and a missing attribute becomes an empty list so
  // that the check below reports it.
  const std::vector<int64_t> norm_shape =
      ns.kind() == AttrValue::Kind::INT ? std::vector<int64_t>{ns.as_int()} : ns.is_none() ? std::vector<int64_t>{}
                                                                                              : ns.as_ints();
  // An empty list normalises nothing: every element would come out as zero.
  if (norm_shape.empty())
    throw Error(pytext::format("exLaneNorm '{}': normalized_shape is empty or missing; it must list the sizes of "
                               "the trailing dimensions to normalise",
                               {node.name()}));
  Arr x = input_at(node, inputs, 0);
  if (!is_float_dtype(x.dt))
    throw TypeError(pytext::format("exLaneNorm '{}': the input is {}, not a floating type",
                                   {node.name(), dtype_name(x.dt)}));
  const size_t k = norm_shape.size();
  // The rank test comes first because the unsigned subtraction in the loop would wrap if k
  // exceeded the rank.
  bool fits = k <= x.shape.size();
  for (size_t i = 0; fits && i < k; ++i) fits = x.shape[x.shape.size() - k + i] == norm_shape[i];
  if (!fits)
    throw Error(pytext::format("exLaneNorm '{}': normalized_shape {} does not match the trailing dimensions of the "
                               "input shape {}",
                               {node.name(), pytext::repr(norm_shape), pytext::repr(x.shape)}));
  // For shape [2, 3, 4] and sizes [3, 4] the block is 12 elements, so the loop runs 24 / 12 = 2
  // times. A zero size makes the block 0, and the loop condition then stops before dividing by it.
  int64_t block = 1;
  for (int64_t d : norm_shape) block *= d;
  // Moments in double: the result is then the correctly rounded normalised value.
  for (int64_t b = 0; block > 0 && b < x.numel() / block; ++b) {
    double* p = x.v.data() + b * block;
    double m = 0.0, var = 0.0;
    for (int64_t i = 0; i < block; ++i) m += p[i];
    m /= static_cast<double>(block);
    // The squared deviations need the finished mean, hence a second pass; the sum is divided by
    // the block size, not by one less.
    for (int64_t i = 0; i < block; ++i) var += (p[i] - m) * (p[i] - m);
    var /= static_cast<double>(block);
    const double r = 1.0 / std::sqrt(var + eps);
    // Overwrites the block in place, so both moments must be complete by now. With a negligible
    // eps, [1, 3] has mean 2 and variance 1 and becomes [-1, 1].
    for (int64_t i = 0; i < block; ++i) p[i] = round_to(x.dt, (p[i] - m) * r);
  }
  if (affine) x = add(mul(x, input_at(node, inputs, 1)), input_at(node, inputs, 2));
  return {to_tensor(x)};
}

}  // namespace vexo::addon
