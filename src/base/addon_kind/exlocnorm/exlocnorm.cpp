/*
 * Runs local response normalisation through an external C kernel. A registered source supplies the
 * function pointer, the compute wraps input and output in C array descriptors, and a status other
 * than OK becomes an exception. The source must be set before the first compute; shape inference
 * does not need it.
 */
#include "base/addon_kind/exlocnorm/exlocnorm.h"

#include <limits>

#include "base/addon_kind/ew/op_args.h"

namespace vexo::addon {

using namespace ew;

namespace {

// A function-local static is built on first use, so the setter can run at any point of start-up;
// the setter and the compute share this one object.
std::function<LocNormKernel()>& kernel_source() {
  static std::function<LocNormKernel()> source;
  return source;
}

const char* status_text(int st) {
  switch (st) {
    case NMATH_EDTYPE: return "an element type the kernel does not take";
    case NMATH_ESHAPE: return "shapes or counts that do not fit together";
    case NMATH_EARG: return "a scalar argument out of range";
    default: return "an unknown failure";
  }
}

// Describes a dense row-major tensor without copying it: the descriptor borrows `data`, which must
// outlive the kernel call. The limits are checked before the narrowing casts and before the
// fixed-size arrays are filled.
ArrayC describe(const Tensor& t, void* data) {
  ArrayC c{};
  if (t.ndim() > NMATH_MAX_DIMS || t.numel() > std::numeric_limits<int32_t>::max())
    throw Error("exLocNorm: the input is too large for the kernel's array descriptor");
  c.ndim = static_cast<int32_t>(t.ndim());
  c.size = static_cast<int32_t>(t.numel());
  // Other element types are marked -1 and not refused here; the kernel's status decides what
  // happens to them.
  c.dtype = t.dtype() == DType::FLOAT ? NMATH_FLOAT32 : t.dtype() == DType::DOUBLE ? NMATH_FLOAT64 : -1;
  int64_t stride = static_cast<int64_t>(t.itemsize());
  // Strides are in bytes and grow from the last axis: float32 [2, 3, 4, 5] gives 240, 80, 20, 4.
  for (size_t d = t.ndim(); d-- > 0;) {
    c.shape[d] = static_cast<int32_t>(t.shape()[d]);
    c.strides[d] = static_cast<int32_t>(stride);
    stride *= t.shape()[d];
  }
  c.ptr = data;
  return c;
}

// Throws where a plain cast would silently change the value; `what` names the quantity in the
// message.
int32_t as_int32(int64_t v, const char* what) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw Error(std::string("exLocNorm: ") + what + " does not fit a 32-bit integer");
  return static_cast<int32_t>(v);
}

}  // namespace

void set_locnorm_kernel_source(std::function<LocNormKernel()> source) { kernel_source() = std::move(source); }

ShapeInferResult exlocnorm_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                       const std::vector<DType>& in_dtypes) {
  return same_as_inputs(in_shapes, in_dtypes);
}

std::vector<Tensor> exlocnorm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                    Inters*, const QuantTab*) {
  // Calling an empty std::function would throw std::bad_function_call, which says nothing about
  // the library.
  if (!kernel_source()) throw Error("exLocNorm: the numeric-kernel library is not available");
  const LocNormKernel kernel = kernel_source()();
  const float alpha = static_cast<float>(ir.get_attr(node, "alpha").as_float());
  const float beta = static_cast<float>(ir.get_attr(node, "beta").as_float());
  const float bias = static_cast<float>(ir.get_attr(node, "bias").as_float());
  const int32_t size = as_int32(ir.get_attr(node, "size").as_int(), "size");
  if (inputs.empty()) throw IndexError("exLocNorm '" + node.name() + "': no input array");
  const Tensor& x = inputs[0];
  // The call below indexes shape()[0] to shape()[3], so a lower rank must be stopped here.
  if (x.ndim() < 4)
    throw IndexError("exLocNorm '" + node.name() + "': the input has " + std::to_string(x.ndim()) +
                     " dimensions, not the 4 of NCHW");
  Tensor out(x.dtype(), x.shape());
  // The descriptor's pointer is not const, so constness is cast away to describe the input.
  const ArrayC in_c = describe(x, const_cast<std::byte*>(x.bytes()));
  ArrayC out_c = describe(out, out.bytes());
  // Sizes go in from the innermost axis outwards: an input of [2, 3, 4, 5] passes 5, 4, 3, 2.
  const int st = kernel(&in_c, as_int32(x.shape()[3], "the width"), as_int32(x.shape()[2], "the height"),
                        as_int32(x.shape()[1], "the channel count"), as_int32(x.shape()[0], "the batch size"), alpha,
                        beta, bias, size, &out_c);
  // On a failure the output holds nothing the kernel wrote.
  if (st != NMATH_OK)
    throw Error("exLocNorm '" + node.name() + "': the kernel refused the " + dtype_name(x.dtype()) + " input " +
                "(status " + std::to_string(st) + ": " + status_text(st) + ")");
  return {out};
}

}  // namespace vexo::addon
