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

// C as one value per output row ([rows, 1, 1] with leading ones, as a bias is) and of the
// product's float type: the one form that goes into the product's rows as they are made.
bool is_row_operand(const Tensor& c, DType out, int64_t rows) {
  const auto& cs = c.shape();
  return c.dtype() == out && (out == DType::FLOAT || out == DType::DOUBLE) && cs.size() >= 3 && cs.size() <= 4 &&
         cs[cs.size() - 1] == 1 && cs[cs.size() - 2] == 1 && cs[cs.size() - 3] == rows &&
         (cs.size() == 3 || cs[0] == 1);
}

// Rows [g0, g1) of the result [batch * rows, cols] (op)= c[row within its batch]: the same
// element operations as the broadcast add or multiply, without a second result array.
template <typename T>
void row_epilogue(void* out, int64_t g0, int64_t g1, const T* c, int64_t rows, int64_t cols, bool add) {
  T* o = static_cast<T*>(out);
  for (int64_t g = g0; g < g1; ++g) {
    T* row = o + g * cols;
    const T x = c[g % rows];
    if (add)
      for (int64_t j = 0; j < cols; ++j) row[j] = row[j] + x;
    else
      for (int64_t j = 0; j < cols; ++j) row[j] = row[j] * x;
  }
}

// The number of k x w matrices `t` regroups into. With k or w zero the element count implies
// none, and the regrouping alone would fail: an empty operand whose own K is k stacks its
// dimensions 0 and 2, as the equivalent MatMul does.
int64_t stack_count(const Tensor& t, int64_t k, int64_t w) {
  const auto& s = t.shape();
  if (k * w == 0 && t.numel() == 0 && s[1] == k) return s[0] * s[2];
  return nd::resolve_view(t, {-1, k, w})[0];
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
  const int64_t ba = stack_count(a, k, n);
  const int64_t bb = stack_count(b, k, m);
  // Batches that do not pair fail as the product does, before the attribute is read.
  if (ba != bb && ba != 1 && bb != 1) return {nd::batched_matmul(a, ba, true, b, bb, false, n, k, m)};
  const std::string c_type = nd::str_attr(ir, node, "c_type");
  // An omitted third input (an empty name) is no epilogue operand.
  const bool has_c = inputs.size() > 2 && !(node.input_size() > 2 && node.input(2).empty());
  if (!has_c) {
    Tensor out = nd::batched_matmul(a, ba, true, b, bb, false, n, k, m);
    return {out.reshape({out.shape()[0], n, 1, m})};
  }
  if (c_type != "add" && c_type != "mul") {
    Tensor out = nd::batched_matmul(a, ba, true, b, bb, false, n, k, m);
    VEXOLog::e(pytext::format("Unsupport c_type = {}", {c_type}));
    return {out.reshape({out.shape()[0], n, 1, m})};
  }
  const bool add = c_type == "add";
  const Tensor& c = inputs[2];
  const DType dt = nd::promote(a.dtype(), b.dtype());
  // A bias goes into the product's rows on the thread that made them; any other operand
  // broadcasts into a result of its own.
  if (is_row_operand(c, dt, n)) {
    nd::RowsDone after;
    if (dt == DType::FLOAT)
      after = [&](void* o, int64_t g0, int64_t g1) { row_epilogue(o, g0, g1, c.data<float>(), n, m, add); };
    else
      after = [&](void* o, int64_t g0, int64_t g1) { row_epilogue(o, g0, g1, c.data<double>(), n, m, add); };
    Tensor out = nd::batched_matmul(a, ba, true, b, bb, false, n, k, m, after);
    return {out.reshape({out.shape()[0], n, 1, m})};
  }
  Tensor out = nd::batched_matmul(a, ba, true, b, bb, false, n, k, m);
  out = out.reshape({out.shape()[0], n, 1, m});
  out = add ? nd::add(out, c) : nd::mul(out, c);
  return {out};
}

}  // namespace vexo::addon
