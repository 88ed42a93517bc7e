#include "base/addon_kind/exDotAttend/exDotAttend.h"

#include <algorithm>
#include <set>
#include <type_traits>

#include "api/calib_kit/fake_tensor.h"
#include "api/model_net/ir_graph.h"
#include "base/addon_kind/float_convert.h"
#include "base/addon_kind/nd/kernels.h"
#include "base/addon_kind/nd/nd.h"
#include "common/error.h"
#include "common/parallel.h"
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
void scale_by(Tensor& t, double scale) {
  T* p = t.data<T>();
  const T f = static_cast<T>(scale);
  for (int64_t i = 0; i < t.numel(); ++i) p[i] *= f;
}

// s [B, M, N] += mask [B or 1, M or 1, N or 1], both of the same dtype.
template <typename T>
void add_mask(Tensor& s, const Tensor& mask) {
  const int64_t batch = s.shape()[0], m = s.shape()[1], n = s.shape()[2];
  const int64_t mb = mask.shape()[0] == 1 ? 0 : 1, mm = mask.shape()[1] == 1 ? 0 : 1, mn = mask.shape()[2] == 1 ? 0 : 1;
  const int64_t sm = mask.shape()[1] * mask.shape()[2], sn = mask.shape()[2];
  T* ps = s.data<T>();
  const T* pm = mask.data<T>();
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t i = 0; i < m; ++i) {
      T* row = ps + (b * m + i) * n;
      const T* mrow = pm + b * mb * sm + i * mm * sn;
      if (mn) for (int64_t j = 0; j < n; ++j) row[j] += mrow[j];
      else for (int64_t j = 0; j < n; ++j) row[j] += mrow[0];
    }
}

template <typename T>
const nd::kernels::Ops<T>& ops() {
  if constexpr (std::is_same_v<T, float>) return nd::kernels::best().f32;
  else return nd::kernels::best().f64;
}

// The whole block head by head, when no intermediate is recorded: the scores of one head
// stay in cache from the product to the weighted sum, and heads run side by side.
template <typename T>
Tensor attend_by_head(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor* mask, int64_t kk, int64_t m,
                      int64_t n, int64_t c, double scale) {
  const int64_t bq = q.shape()[0], bk = k.shape()[0], bv = v.shape()[0];
  const int64_t batch = std::max({bq, bk, bv});
  // Each head's weighted sum writes its rows whole; with no keys there is no product to.
  Tensor out = m > 0 ? Tensor::uninitialized(q.dtype(), {batch, c, n}) : Tensor(q.dtype(), {batch, c, n});
  const T f = static_cast<T>(scale);
  const auto& kern = ops<T>();
  auto run = [&](int64_t b0, int64_t b1) {
    // Aligned as a tensor's storage is: the softmax's vector loops start at the first aligned
    // element, so where the scores lie would otherwise change their last bits from run to run.
    Tensor scratch = Tensor::uninitialized(q.dtype(), {m, n});
    T* const scores = scratch.data<T>();
    for (int64_t b = b0; b < b1; ++b) {
      kern.product_rows(k.data<T>() + (bk == 1 ? 0 : b) * kk * m, true, q.data<T>() + (bq == 1 ? 0 : b) * kk * n,
                        false, scores, m, kk, n, 0, m);
      for (int64_t i = 0; i < m * n; ++i) scores[i] *= f;
      if (mask) {
        // [1 or B, M or 1, N or 1] broadcast into this head's [M, N].
        const int64_t mm = mask->shape()[1], mn = mask->shape()[2];
        const T* mp = mask->data<T>() + (mask->shape()[0] == 1 ? 0 : b) * mm * mn;
        for (int64_t i = 0; i < m; ++i) {
          T* row = scores + i * n;
          const T* mrow = mp + (mm == 1 ? 0 : i) * mn;
          if (mn == 1) for (int64_t j = 0; j < n; ++j) row[j] += mrow[0];
          else for (int64_t j = 0; j < n; ++j) row[j] += mrow[j];
        }
      }
      kern.softmax(scores, 1, m, n);
      kern.product_rows(v.data<T>() + (bv == 1 ? 0 : b) * c * m, false, scores, false,
                        out.data<T>() + b * c * n, c, m, n, 0, c);
    }
  };
  const double work = static_cast<double>(batch) * m * n * (kk + c);
  const int64_t n_threads = work < nd::kernels::kThreadedWork ? 1 : std::min<int64_t>({static_cast<int64_t>(nd::usable_cores()), 16, batch});
  if (n_threads <= 1) {
    run(0, batch);
    return out;
  }
  // Heads t * chunk.. on the process's pool (asleep between calls), the calling thread taking the first.
  const int64_t chunk = (batch + n_threads - 1) / n_threads;
  for_chunks(n_threads, 1, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t)
      if (t * chunk < batch) run(t * chunk, std::min(batch, (t + 1) * chunk));
  });
  return out;
}

}  // namespace

Tensor exDotAttend_softmax(const Tensor& x, int64_t axis) { return nd::softmax(x, axis); }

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
  // Integer scores meet the float scale and become float64 (see the compute).
  return {{out}, {in_dtypes.empty() ? DType::UNDEFINED : float_result(in_dtypes[0], DType::DOUBLE)}};
}

std::vector<Tensor> exDotAttend_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs,
                                      Inters* inters, const QuantTab* quant_tab) {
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
                "(n?,k),(k,m?)->(n?,m?) (size " + std::to_string(m) + " is different from " +
                std::to_string(vv[2]) + ")");
  const double scale = nd::float_attr(ir, node, "scale");

  const Tensor* mask = inputs.size() == 4 ? &inputs[3] : nullptr;
  if (mask && (mask->ndim() != 4 || mask->shape()[2] != 1))
    throw Error("exDotAttend: the mask " + nd::shape_text(mask->shape()) + " is not [B, M, 1, N]");
  // The mask is added into the scores in place, so it fits their batch or is 1.
  const int64_t score_batch = std::max(q.shape()[0], k.shape()[0]);
  const bool mask_fits = !mask || ((mask->shape()[0] == 1 || mask->shape()[0] == score_batch) &&
                                   (mask->shape()[1] == 1 || mask->shape()[1] == m) &&
                                   (mask->shape()[3] == 1 || mask->shape()[3] == n));
  const DType dt = q.dtype();
  // The block fused head by head keeps no intermediate, so neither recording nor a table
  // (which may quantise any of the three) can take that road.
  const bool quantise = quant_tab && !quant_tab->empty();
  if (!inters && !quantise && (dt == DType::FLOAT || dt == DType::DOUBLE) && k.dtype() == dt && v.dtype() == dt &&
      mask_fits && (!mask || mask->dtype() == dt)) {
    std::optional<Tensor> mv;
    if (mask) mv = mask->reshape({mask->shape()[0], mask->shape()[1], mask->shape()[3]});
    Tensor o = dt == DType::FLOAT ? attend_by_head<float>(q, k, v, mv ? &*mv : nullptr, kk, m, n, c, scale)
                                  : attend_by_head<double>(q, k, v, mv ? &*mv : nullptr, kk, m, n, c, scale);
    nd::Shape out_shape{o.shape()[0], c};
    out_shape.insert(out_shape.end(), q.shape().begin() + 2, q.shape().end());
    return {o.reshape(out_shape)};
  }

  // Scores [B, M, N]: keys on axis 1, queries on axis 2.
  Tensor s = nd::batched_matmul(k, kv[0], true, q, qv[0], false, m, kk, n);
  s = fake_quant(s, "matmul", ir, node, inters, quant_tab);
  const DType sdt = s.dtype();
  // A float scale turns integer scores into float64, as NumPy's scalar product does; narrower
  // floats compute in float32, as the products do, and their weights come back to their type.
  const DType work = sdt == DType::DOUBLE || !is_float_dtype(sdt) ? DType::DOUBLE : DType::FLOAT;
  {
    // Worked on in place from here; a recorded intermediate keeps its own values (the
    // fake-quantised scores are a fresh tensor, the unquantised ones are the record).
    Tensor scaled = nd::cast(s, work);
    if (inters && scaled.shares_storage(s)) scaled = scaled.clone();
    s = scaled;
  }
  if (work == DType::FLOAT) scale_by<float>(s, scale);
  else scale_by<double>(s, scale);
  const int64_t batch = s.shape()[0];
  if (inputs.size() == 4) {
    const Tensor mv = nd::cast(*mask, work).reshape({mask->shape()[0], mask->shape()[1], mask->shape()[3]});
    // The scores are added to in place: the mask broadcasts into them, never enlarges them.
    if ((mv.shape()[0] != 1 && mv.shape()[0] != batch) || (mv.shape()[1] != 1 && mv.shape()[1] != m) ||
        (mv.shape()[2] != 1 && mv.shape()[2] != n))
      throw Error("non-broadcastable output operand with shape " + nd::shape_text(s.shape()) +
                  " doesn't match the broadcast shape");
    if (work == DType::FLOAT) add_mask<float>(s, mv);
    else add_mask<double>(s, mv);
    s = fake_quant(s, "add", ir, node, inters, quant_tab);
  }
  Tensor p = s;
  if (inters) p = nd::softmax(s, 1);
  else nd::softmax_inplace(p, 1);
  p = fake_quant(p, "softmax", ir, node, inters, quant_tab);
  if (is_float_dtype(sdt) && p.dtype() != sdt) p = nd::cast(p, sdt);
  Tensor o = nd::batched_matmul(v, vv[0], false, p, batch, false, c, m, n);
  nd::Shape out_shape{o.shape()[0], c};
  out_shape.insert(out_shape.end(), q.shape().begin() + 2, q.shape().end());
  return {o.reshape(out_shape)};
}

Tensor _update_q_tensor(const Tensor& tensor, const std::string& qname, ordered_map<std::string, Tensor>* inters,
                        const QuantTab* quant_tab) {
  if (inters) inters->insert_or_assign(qname, tensor);
  if (!quant_tab) throw TypeError("argument of type 'NoneType' is not iterable");
  auto it = quant_tab->find(qname);
  if (it == quant_tab->end()) return tensor;
  std::optional<Tensor> faked = fake_tensor(tensor, &it->second);
  if (!faked)
    throw Error(pytext::format("_update_q_tensor: the quant_tab entry of '{}' has the dtype '{}', which has no fake "
                               "quantisation",
                               {qname, it->second.dtype}));
  return *faked;
}

}  // namespace vexo::addon
