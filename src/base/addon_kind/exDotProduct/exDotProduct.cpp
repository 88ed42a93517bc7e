#include "base/addon_kind/exDotProduct/exDotProduct.h"

#include "api/model_net/ir_graph.h"
#include "base/addon_kind/nd/nd.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::addon {

namespace {

// The unpacking of a shape into four names fails as Python's does.
void need_four(size_t got) {
  if (got < 4) throw Error("not enough values to unpack (expected 4, got " + std::to_string(got) + ")");
  if (got > 4) throw Error("too many values to unpack (expected 4)");
}

// out[b, i, 0, j] (op)= c[i] in place, when C is one value per output row ([n, 1, 1] with
// leading ones, as a bias is) and of out's type: the same element operations as the
// broadcast add or multiply, without a second result array. False when C is any other form.
template <typename T>
bool apply_row_epilogue(Tensor& out, const Tensor& c, bool add) {
  const auto& cs = c.shape();
  const int64_t rows = out.shape()[1], cols = out.shape()[3];
  if (cs.size() < 3 || cs.size() > 4 || cs[cs.size() - 1] != 1 || cs[cs.size() - 2] != 1 ||
      cs[cs.size() - 3] != rows || (cs.size() == 4 && cs[0] != 1))
    return false;
  const T* cv = c.data<T>();
  T* o = out.data<T>();
  for (int64_t bi = 0; bi < out.shape()[0]; ++bi)
    for (int64_t i = 0; i < rows; ++i) {
      T* row = o + (bi * rows + i) * cols;
      const T x = cv[i];
      if (add)
        for (int64_t j = 0; j < cols; ++j) row[j] = row[j] + x;
      else
        for (int64_t j = 0; j < cols; ++j) row[j] = row[j] * x;
    }
  return true;
}

bool row_epilogue(Tensor& out, const Tensor& c, bool add) {
  if (c.dtype() != out.dtype()) return false;
  if (out.dtype() == DType::FLOAT) return apply_row_epilogue<float>(out, c, add);
  if (out.dtype() == DType::DOUBLE) return apply_row_epilogue<double>(out, c, add);
  return false;
}

}  // namespace

ShapeInferResult exDotProduct_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                          const std::vector<DType>& in_dtypes) {
  if (in_shapes.size() < 2) throw Error("exDotProduct needs two input shapes, got " + std::to_string(in_shapes.size()));
  const DimList& a = in_shapes[0];
  const DimList& b = in_shapes[1];
  need_four(a.size());
  need_four(b.size());
  // A batch of 1 broadcasts, so B's batch is the output's; an unknown batch is not 1.
  const std::optional<int64_t> batch = a[0] && *a[0] == 1 ? b[0] : a[0];
  if (in_dtypes.empty()) throw IndexError("list index out of range");
  return {{DimList{batch, a[3], 1, b[3]}}, {in_dtypes[0]}};
}

std::vector<Tensor> exDotProduct_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                       Inters*, const QuantTab*) {
  if (inputs.size() < 2) throw Error("exDotProduct needs two inputs, got " + std::to_string(inputs.size()));
  const Tensor& a = inputs[0];
  const Tensor& b = inputs[1];
  need_four(a.ndim());
  need_four(b.ndim());
  const int64_t n = a.shape()[3], k = b.shape()[1], m = b.shape()[3];
  // The contraction length is B's: A is regrouped by it.
  const int64_t ba = nd::resolve_view(a, {-1, k, n})[0];
  const int64_t bb = nd::resolve_view(b, {-1, k, m})[0];
  Tensor out = nd::batched_matmul(a, ba, true, b, bb, false, n, k, m);
  out = out.reshape({out.shape()[0], n, 1, m});
  const std::string c_type = nd::str_attr(ir, node, "c_type");
  // An omitted third input (an empty name) is no epilogue operand.
  if (inputs.size() > 2 && !(node.input_size() > 2 && node.input(2).empty())) {
    // The product's result is this call's own, so a bias goes into it in place.
    if (c_type == "add") {
      if (!row_epilogue(out, inputs[2], true)) out = nd::add(out, inputs[2]);
    } else if (c_type == "mul") {
      if (!row_epilogue(out, inputs[2], false)) out = nd::mul(out, inputs[2]);
    }
    else VEXOLog::e(pytext::format("Unsupport c_type = {}", {c_type}));
  }
  return {out};
}

}  // namespace vexo::addon
