#include "base/addon_kind/exDotAttend/exDotAttend.h"

#include <cmath>
#include <set>

#include "api/model_net/ir_graph.h"
#include "base/addon_kind/float_convert.h"
#include "base/addon_kind/nd/nd.h"
#include "common/error.h"
#include "common/pytext.h"

namespace vexo::addon {

namespace {

// The one batch of q, k and v: sizes of 1 broadcast, any two other sizes (an unknown one
// included) disagree.
template <typename Dim, typename Text>
Dim batch_of(const std::vector<Dim>& firsts, Text shapes_text) {
  std::set<Dim> others;
  for (const Dim& d : firsts)
    if (!(d == Dim(1))) others.insert(d);
  if (others.size() > 1) throw Error("sdpa batch mismatch for inputs: " + shapes_text());
  return others.empty() ? Dim(1) : *others.begin();
}

template <typename T>
void softmax_axis1(T* x, int64_t batch, int64_t m, int64_t n) {
  std::vector<T> mx(n), sum(n);
  for (int64_t b = 0; b < batch; ++b) {
    T* s = x + b * m * n;
    std::fill(mx.begin(), mx.end(), -INFINITY);
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < n; ++j) mx[j] = std::max(mx[j], s[i * n + j]);
    std::fill(sum.begin(), sum.end(), T(0));
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < n; ++j) {
        s[i * n + j] = std::exp(s[i * n + j] - mx[j]);
        sum[j] += s[i * n + j];
      }
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < n; ++j) s[i * n + j] /= sum[j];
  }
}

template <typename T>
void scale_by(Tensor& t, double scale) {
  T* p = t.data<T>();
  const T f = static_cast<T>(scale);
  for (int64_t i = 0; i < t.numel(); ++i) p[i] *= f;
}

}  // namespace

Tensor exDotAttend_softmax(const Tensor& x, int64_t axis) {
  const int64_t nd = static_cast<int64_t>(x.ndim());
  if (axis < -nd || axis >= nd)
    throw IndexError("axis " + std::to_string(axis) + " is out of bounds for array of dimension " + std::to_string(nd));
  if (axis < 0) axis += nd;
  int64_t outer = 1, inner = 1;
  for (int64_t i = 0; i < axis; ++i) outer *= x.shape()[i];
  for (int64_t i = axis + 1; i < nd; ++i) inner *= x.shape()[i];
  const int64_t len = x.shape()[axis];
  const DType dt = x.dtype();
  const DType work = dt == DType::DOUBLE || !is_float_dtype(dt) ? DType::DOUBLE : DType::FLOAT;
  Tensor out = nd::cast(x, work).clone();
  if (work == DType::FLOAT) softmax_axis1(out.data<float>(), outer, len, inner);
  else softmax_axis1(out.data<double>(), outer, len, inner);
  return is_float_dtype(dt) ? nd::cast(out, dt) : out;
}

ShapeInferResult exDotAttend_shape_infer(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                                         const std::vector<DType>& in_dtypes) {
  if (in_shapes.size() < 3) throw IndexError("list index out of range");
  std::vector<std::optional<int64_t>> firsts;
  for (int i = 0; i < 3; ++i) {
    if (in_shapes[i].empty()) throw IndexError("list index out of range");
    firsts.push_back(in_shapes[i][0]);
  }
  const auto batch = batch_of(firsts, [&] {
    return pytext::repr(std::vector<DimList>(in_shapes.begin(), in_shapes.begin() + 3));
  });
  if (in_shapes[2].size() < 2) throw IndexError("list index out of range");
  DimList out{batch, in_shapes[2][1]};
  out.insert(out.end(), in_shapes[0].begin() + std::min<size_t>(2, in_shapes[0].size()), in_shapes[0].end());
  return {{out}, {in_dtypes.empty() ? DType::UNDEFINED : in_dtypes[0]}};
}

std::vector<Tensor> exDotAttend_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                      Inters* inters, const QuantTab* quant_tab) {
  // Fake quantisation of the intermediates lands with the quantisation table; a run that
  // would apply a table must not pass for a quantised one.
  if (quant_tab && !quant_tab->empty())
    throw Error("The quantised compute of the extended operator 'exDotAttend' is not built yet!");
  if (inputs.size() < 3) throw IndexError("list index out of range");
  const Tensor &q = inputs[0], &k = inputs[1], &v = inputs[2];
  for (int i = 0; i < 3; ++i)
    if (inputs[i].ndim() < 2) throw IndexError("tuple index out of range");
  batch_of(std::vector<int64_t>{q.shape()[0], k.shape()[0], v.shape()[0]}, [&] {
    return "[" + nd::shape_text(q.shape()) + ", " + nd::shape_text(k.shape()) + ", " + nd::shape_text(v.shape()) + "]";
  });
  const int64_t kk = q.shape()[1], c = v.shape()[1];
  const nd::Shape qv = nd::resolve_view(q, {q.shape()[0], kk, -1});
  const nd::Shape kv = nd::resolve_view(k, {k.shape()[0], kk, -1});
  const nd::Shape vv = nd::resolve_view(v, {v.shape()[0], c, -1});
  const int64_t n = qv[2], m = kv[2];
  if (vv[2] != m)
    throw Error("matmul: Input operand 1 has a mismatch in its core dimension 0, with gufunc signature "
                "(n?,k),(k,m?)->(n?,m?) (size " + std::to_string(m) + " is different from " + std::to_string(vv[2]) + ")");
  const double scale = nd::float_attr(ir, node, "scale");

  // Scores [B, M, N]: keys on axis 1, queries on axis 2.
  Tensor s = nd::batched_matmul(k, kv[0], true, q, qv[0], false, m, kk, n);
  s = fake_quant(s, "matmul", ir, node, inters, nullptr);
  const DType sdt = s.dtype();
  // A float scale turns integer scores into float64, as NumPy's scalar product does.
  const DType work = sdt == DType::FLOAT ? DType::FLOAT : DType::DOUBLE;
  s = nd::cast(s, work).clone();
  if (work == DType::FLOAT) scale_by<float>(s, scale);
  else scale_by<double>(s, scale);
  const int64_t batch = s.shape()[0];
  if (inputs.size() == 4) {
    const Tensor& mask = inputs[3];
    if (mask.ndim() != 4 || mask.shape()[2] != 1)
      throw Error("exDotAttend: the mask " + nd::shape_text(mask.shape()) + " is not [B, M, 1, N]");
    const Tensor mv = nd::cast(mask, work).reshape({mask.shape()[0], mask.shape()[1], mask.shape()[3]});
    // The scores are added to in place: the mask broadcasts into them, never enlarges them.
    if ((mv.shape()[0] != 1 && mv.shape()[0] != batch) || (mv.shape()[1] != 1 && mv.shape()[1] != m) ||
        (mv.shape()[2] != 1 && mv.shape()[2] != n))
      throw Error("non-broadcastable output operand with shape " + nd::shape_text(s.shape()) +
                  " doesn't match the broadcast shape");
    s = nd::add(s, mv);
    s = fake_quant(s, "add", ir, node, inters, nullptr);
  }
  Tensor p = exDotAttend_softmax(s, 1);
  p = fake_quant(p, "softmax", ir, node, inters, nullptr);
  Tensor o = nd::batched_matmul(v, vv[0], false, p, batch, false, c, m, n);
  nd::Shape out_shape{o.shape()[0], c};
  out_shape.insert(out_shape.end(), q.shape().begin() + 2, q.shape().end());
  return {o.reshape(out_shape)};
}

}  // namespace vexo::addon
