/*
 * Provides the tensor helpers the operators share: attribute readers, dtype conversion, reshaping
 * with transposition, broadcast add and mul, batched matrix products and softmax. Products and
 * softmax convert their input to float32 or float64, run a kernel from the table that
 * kernels::best() picks once per process, and convert the result back where the dtype rules ask
 * for it. Large products are cut into row blocks over several threads. Other dtypes in cast, add
 * and mul take a slower path through the ew arrays.
 */
#include "base/addon_kind/nd/nd.h"

#include <sched.h>

#include <algorithm>
#include <thread>
#include <type_traits>

#include "api/model_net/ir_graph.h"
#include "base/addon_kind/ew/ew_math.h"
#include "base/addon_kind/float_convert.h"
#include "base/addon_kind/nd/kernels.h"
#include "common/error.h"
#include "common/parallel.h"

namespace vexo::addon::nd {

// Counts the cores this thread may run on, not those of the machine: a process pinned to 2 of 16
// cores gets 2. The fallback can report 0 when the count is unknown, hence the floor of 1.
unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<int64_t> ints_attr(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name) {
  AttrValue v = ir.get_attr(node, name);
  // A lone integer counts as a list of one: 3 is returned as {3}.
  if (v.kind() == AttrValue::Kind::INT) return {v.as_int()};
  // A missing attribute and a present but empty list both arrive here; is_none() tells them apart,
  // and only the missing one is an error.
  if (v.is_empty_list()) {
    if (v.is_none()) throw KeyError(node.op_type() + " '" + node.name() + "' has no attribute '" + name + "'");
    return {};
  }
  return read_attr(v, node, name, [](const AttrValue& a) { return a.as_ints(); });
}

// Has no case of its own for a missing attribute, unlike ints_attr; it is left to read_attr.
int64_t int_attr(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name) {
  return read_attr(ir.get_attr(node, name), node, name, [](const AttrValue& a) { return a.as_int(); });
}

double float_attr(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name) {
  return read_attr(ir.get_attr(node, name), node, name, [](const AttrValue& a) { return a.as_float(); });
}

std::string str_attr(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name) {
  return read_attr(ir.get_attr(node, name), node, name, [](const AttrValue& a) { return a.as_str(); });
}

// Only the dtypes of the two operands are filled in, as the rule needs no values. Going through
// ew::promote keeps products and elementwise operators on the same promotion rule.
DType promote(DType a, DType b) {
  ew::Arr x, y;
  x.dt = a;
  y.dt = b;
  return ew::promote(x, y);
}

Tensor cast(const Tensor& t, DType to) {
  // Nothing is converted when the type already fits. softmax, which goes on to write into its
  // tensor, calls clone() in that case instead.
  if (t.dtype() == to) return t;
  Tensor out(to, t.shape());
  const int64_t n = t.numel();
  // The two common conversions run directly and skip the detour through a vector of doubles below.
  if (to == DType::FLOAT && t.dtype() == DType::DOUBLE) {
    const double* s = t.data<double>();
    float* d = out.data<float>();
    for (int64_t i = 0; i < n; ++i) d[i] = static_cast<float>(s[i]);
    return out;
  }
  if (to == DType::DOUBLE && t.dtype() == DType::FLOAT) {
    const float* s = t.data<float>();
    double* d = out.data<double>();
    for (int64_t i = 0; i < n; ++i) d[i] = s[i];
    return out;
  }
  ew::Arr a;
  a.dt = to;
  a.shape = t.shape();
  a.v = to_doubles(t, "the input");
  // Each value is rounded to the target type while still a double. Integers beyond 2^53 lose low
  // bits on this path: 2^53 + 1 arrives as 2^53.
  for (double& v : a.v) v = ew::round_to(to, v);
  return ew::to_tensor(a);
}

std::string shape_text(const Shape& s) {
  std::string t = "(";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) t += ", ";
    t += std::to_string(s[i]);
  }
  // Follows Python's tuple notation: (3,) for one axis, (2, 3) for two, () for none.
  t += s.size() == 1 ? ",)" : ")";
  return t;
}

Shape resolve_view(const Tensor& t, Shape view) {
  int64_t known = 1;
  int free_axis = -1;
  for (size_t i = 0; i < view.size(); ++i) {
    if (view[i] == -1 && free_axis < 0) {
      free_axis = static_cast<int>(i);
      continue;
    }
    known *= view[i];
  }
  // For 12 elements, (3, -1) gives known = 3 and a free axis of 4, while (5, -1) fails because 12
  // % 5 is 2. A known product of 0 is refused when an axis is free, since the free size would be
  // undefined and the division by zero.
  bool ok = known >= 0;
  if (ok && free_axis >= 0) {
    ok = known != 0 && t.numel() % known == 0;
    if (ok) view[free_axis] = t.numel() / known;
  } else if (ok) {
    ok = known == t.numel();
  }
  if (!ok)
    throw Error("cannot reshape array of size " + std::to_string(t.numel()) + " into shape " + shape_text(view));
  return view;
}

// Output axis i is axis perm[i] of the view. perm has to name each axis of the view once; this is
// not checked.
Tensor permute(const Tensor& t, const Shape& view_in, const std::vector<int64_t>& perm) {
  const Shape view = resolve_view(t, view_in);
  const size_t nd = view.size();
  Shape in_strides(nd, 1), out_shape(nd);
  // Strides count elements, not bytes. The view (2, 3, 4) has strides (12, 4, 1); with perm (2, 0,
  // 1) the output is (4, 2, 3) and is read with strides (1, 12, 4).
  for (size_t i = nd; i-- > 1;) in_strides[i - 1] = in_strides[i] * view[i];
  std::vector<int64_t> strides(nd);
  for (size_t i = 0; i < nd; ++i) {
    out_shape[i] = view[perm[i]];
    strides[i] = in_strides[perm[i]];
  }
  Tensor out(t.dtype(), out_shape);
  const size_t item = t.itemsize();
  const std::byte* src = t.bytes();
  std::byte* dst = out.bytes();
  if (t.numel() == 0) return out;
  // Odometer over the output's outer axes; the innermost axis is copied in one run.
  std::vector<int64_t> idx(nd, 0);
  // Without axes there is still one element, so the run is 1 long and the loop copies it once.
  const int64_t inner = nd ? out_shape[nd - 1] : 1;
  const int64_t inner_stride = nd ? strides[nd - 1] : 1;
  int64_t off = 0;
  for (int64_t done = 0; done < t.numel(); done += inner) {
    // Stride 1 means the run is contiguous in the source, as when the last axis stays last;
    // otherwise elements are gathered one by one.
    if (inner_stride == 1) {
      std::copy(src + off * item, src + (off + inner) * item, dst);
      dst += inner * item;
    } else {
      for (int64_t j = 0; j < inner; ++j, dst += item) std::copy(src + (off + j * inner_stride) * item,
                                                                   src + (off + j * inner_stride + 1) * item, dst);
    }
    for (size_t ax = nd ? nd - 1 : 0; ax-- > 0;) {
      if (++idx[ax] < out_shape[ax]) {
        off += strides[ax];
        break;
      }
      // Takes an exhausted axis back to its start before the next outer one advances: size 3 with
      // stride 4 has visited offsets 0, 4 and 8, so 8 is subtracted.
      off -= strides[ax] * (out_shape[ax] - 1);
      idx[ax] = 0;
    }
  }
  return out;
}

namespace {

// Compiles for float and double only, since any other T would not match the type of the returned
// table entry.
template <typename T>
const kernels::Ops<T>& kernel_ops() {
  if constexpr (std::is_same_v<T, float>) return kernels::best().f32;
  else return kernels::best().f64;
}

template <typename T>
void matmul_typed(const T* a, int64_t ba, bool ta, const T* b, int64_t bb, bool tb, T* out, int64_t batch, int64_t m,
                  int64_t k, int64_t n, const RowsDone* after) {
  if (m == 0 || n == 0) return;
  const int64_t rows_total = batch * m;
  // A sum over no terms is zero, so the result is filled rather than computed; the row epilogue
  // still runs over all the rows.
  if (k == 0) {
    std::fill(out, out + rows_total * n, T(0));
    if (after) (*after)(out, 0, rows_total);
    return;
  }
  // Large products are split by row blocks over a few threads, as a threaded BLAS would. The
  // blocks' bounds are a function of the shape and the core count alone: a BLAS kernel's
  // result rows can differ in their last bits with where a block starts.
  const double work = static_cast<double>(batch) * m * n * k;
  const int64_t cores = usable_cores();
  // At least 16 rows per thread and at most 16 threads. A 200 x 200 x 200 product is 8e6
  // multiply-adds, above the threshold; 200 / 16 = 12, so 8 cores give 8 threads and 32 cores give
  // 12.
  const int64_t n_threads = work < kernels::kThreadedWork ? 1 : std::min<int64_t>({cores, 16, std::max<int64_t>(1, rows_total / 16)});
  const auto product_rows = kernel_ops<T>().product_rows;
  auto run = [&](int64_t g0, int64_t g1) {
    const int64_t first = g0;
    while (g0 < g1) {
      // Rows are numbered through the whole batch, so one block may cross matrices. With m = 10,
      // rows 8 to 23 (end excluded) become rows 8-10 of matrix 0, 0-10 of matrix 1 and 0-3 of
      // matrix 2.
      const int64_t bi = g0 / m, r0 = g0 % m, r1 = std::min(m, r0 + (g1 - g0));
      product_rows(a + (ba == 1 ? 0 : bi) * m * k, ta, b + (bb == 1 ? 0 : bi) * k * n, tb, out + bi * m * n, m, k, n,
                   r0, r1);
      g0 += r1 - r0;
    }
    // Called once per block, on the thread that computed it and with batch-wide row numbers. With
    // several threads the epilogue must therefore tolerate concurrent calls on separate rows.
    if (after && first < g1) (*after)(out, first, g1);
  };
  if (n_threads <= 1) {
    run(0, rows_total);
    return;
  }
  // Block t on the process's pool (asleep between calls), the calling thread taking block 0.
  const int64_t chunk = (rows_total + n_threads - 1) / n_threads;
  for_chunks(n_threads, 1, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) run(std::min(rows_total, t * chunk), std::min(rows_total, (t + 1) * chunk));
  });
}

}  // namespace

void softmax_inplace(Tensor& x, int64_t axis) {
  const int64_t nd = static_cast<int64_t>(x.ndim());
  if (axis < -nd || axis >= nd)
    throw IndexError("axis " + std::to_string(axis) + " is out of bounds for array of dimension " + std::to_string(nd));
  if (axis < 0) axis += nd;
  // The tensor is treated as [outer, len, inner]: shape (2, 3, 4) with axis -1 gives 6, 4 and 1.
  int64_t outer = 1, inner = 1;
  for (int64_t i = 0; i < axis; ++i) outer *= x.shape()[i];
  for (int64_t i = axis + 1; i < nd; ++i) inner *= x.shape()[i];
  const int64_t len = x.shape()[axis];
  // Comes after the axis check, so a bad axis is an error even for an empty tensor.
  if (x.numel() == 0) return;
  if (x.dtype() == DType::FLOAT) kernels::best().f32.softmax(x.data<float>(), outer, len, inner);
  else if (x.dtype() == DType::DOUBLE) kernels::best().f64.softmax(x.data<double>(), outer, len, inner);
  else throw Error("softmax_inplace: a float32 or float64 tensor is needed");
}

Tensor softmax(const Tensor& x, int64_t axis) {
  const DType dt = x.dtype();
  // Narrower floats compute in float32, integers (which NumPy's exp widens) in float64.
  const DType work = dt == DType::DOUBLE || !is_float_dtype(dt) ? DType::DOUBLE : DType::FLOAT;
  Tensor out = dt == work ? x.clone() : cast(x, work);
  softmax_inplace(out, axis);
  // Integer input has no floating type to return to and keeps the float64 result.
  return is_float_dtype(dt) ? cast(out, dt) : out;
}

namespace {

// ba and bb are the batch counts; ta means a is stored as [k, m] instead of [m, k], and tb that b
// is stored as [n, k]. The caller vouches that the tensors hold that many elements.
Tensor matmul_then(const Tensor& a, int64_t ba, bool ta, const Tensor& b, int64_t bb, bool tb, int64_t m, int64_t k,
                   int64_t n, const RowsDone* after) {
  if (ba != bb && ba != 1 && bb != 1)
    throw Error("operands could not be broadcast together with remapped shapes [original->remapped]: " +
                shape_text({ba, ta ? k : m, ta ? m : k}) + " " + shape_text({bb, tb ? n : k, tb ? k : n}));
  // A batch of 1 pairs with every entry of the other, an empty one included.
  const int64_t batch = ba == 1 ? bb : ba;
  const DType dt = promote(a.dtype(), b.dtype());
  // The kernels are float32 and float64; narrower floats compute in float32 and integers in
  // float64 (exact below 2^53), the result cast back to NumPy's dtype.
  const DType work = dt == DType::DOUBLE || !is_float_dtype(dt) ? DType::DOUBLE : DType::FLOAT;
  // The epilogue sees the rows before the final cast, so it is allowed only when the working type
  // is already the result type.
  if (after && work != dt) throw Error("batched_matmul: a row epilogue needs a float32 or float64 product");
  const Tensor aw = cast(a, work), bw = cast(b, work);
  // Written whole by the product (or the k == 0 fill), so no zero-fill first.
  Tensor out = Tensor::uninitialized(work, {batch, m, n});
  if (work == DType::FLOAT)
    matmul_typed(aw.data<float>(), ba, ta, bw.data<float>(), bb, tb, out.data<float>(), batch, m, k, n, after);
  else
    matmul_typed(aw.data<double>(), ba, ta, bw.data<double>(), bb, tb, out.data<double>(), batch, m, k, n, after);
  // Does nothing for float32 and float64; an int32 product is computed in float64 and becomes
  // int32 here.
  return cast(out, dt);
}

}  // namespace

Tensor batched_matmul(const Tensor& a, int64_t ba, bool ta, const Tensor& b, int64_t bb, bool tb, int64_t m,
                      int64_t k, int64_t n) {
  return matmul_then(a, ba, ta, b, bb, tb, m, k, n, nullptr);
}

// after is called on finished rows while they are being produced, before the tensor is returned.
Tensor batched_matmul(const Tensor& a, int64_t ba, bool ta, const Tensor& b, int64_t bb, bool tb, int64_t m,
                      int64_t k, int64_t n, const RowsDone& after) {
  return matmul_then(a, ba, ta, b, bb, tb, m, k, n, &after);
}

namespace {

// Shapes are aligned at their last axes and a missing axis counts as 1: (3, 1) with (4,) gives (3,
// 4).
Shape broadcast_to(const Shape& a, const Shape& b) {
  const size_t nd = std::max(a.size(), b.size());
  Shape out(nd);
  for (size_t i = 0; i < nd; ++i) {
    const int64_t da = i < nd - a.size() ? 1 : a[i - (nd - a.size())];
    const int64_t db = i < nd - b.size() ? 1 : b[i - (nd - b.size())];
    if (da != db && da != 1 && db != 1)
      throw Error("operands could not be broadcast together with shapes " + shape_text(a) + " " + shape_text(b));
    out[i] = da == 1 ? db : da;
  }
  return out;
}

// An axis of size 1, or one the operand lacks, gets stride 0, so its element is read again at each
// step. The shape (3, 1) inside (2, 3, 4) has strides (0, 1, 0).
Shape strides_in(const Shape& s, const Shape& out) {
  const size_t nd = out.size();
  Shape st(nd, 0);
  int64_t acc = 1;
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] != 1) st[i + nd - s.size()] = acc;
    acc *= s[i];
  }
  return st;
}

// Both tensors must hold T, which add and mul check before calling.
template <typename T, typename Op>
Tensor binary_typed(const Tensor& a, const Tensor& b, Op op) {
  const Shape out_shape = broadcast_to(a.shape(), b.shape());
  Tensor out(a.dtype(), out_shape);
  const int64_t total = out.numel();
  if (total == 0) return out;
  const T* pa = a.data<T>();
  const T* pb = b.data<T>();
  T* po = out.data<T>();
  // Equal shapes need no index arithmetic. It also takes every pair without axes, so nd is at
  // least 1 from here on and nd - 1 below cannot wrap.
  if (a.shape() == b.shape()) {
    for (int64_t i = 0; i < total; ++i) po[i] = op(pa[i], pb[i]);
    return out;
  }
  const size_t nd = out_shape.size();
  const Shape sa = strides_in(a.shape(), out_shape), sb = strides_in(b.shape(), out_shape);
  std::vector<int64_t> idx(nd, 0);
  const int64_t inner = nd ? out_shape[nd - 1] : 1;
  const int64_t ia = nd ? sa[nd - 1] : 0, ib = nd ? sb[nd - 1] : 0;
  int64_t oa = 0, ob = 0;
  for (int64_t done = 0; done < total; done += inner) {
    for (int64_t j = 0; j < inner; ++j) *po++ = op(pa[oa + j * ia], pb[ob + j * ib]);
    // Advances the outer axes for both operands together; a broadcast axis has stride 0 and leaves
    // its operand's offset where it is.
    for (size_t ax = nd - 1; ax-- > 0;) {
      if (++idx[ax] < out_shape[ax]) {
        oa += sa[ax];
        ob += sb[ax];
        break;
      }
      oa -= sa[ax] * (out_shape[ax] - 1);
      ob -= sb[ax] * (out_shape[ax] - 1);
      idx[ax] = 0;
    }
  }
  return out;
}

}  // namespace

// Two float32 or two float64 operands are added directly. Mixed or other types go through ew::add,
// which settles the result type.
Tensor add(const Tensor& a, const Tensor& b) {
  if (a.dtype() == b.dtype() && a.dtype() == DType::FLOAT)
    return binary_typed<float>(a, b, [](float x, float y) { return x + y; });
  if (a.dtype() == b.dtype() && a.dtype() == DType::DOUBLE)
    return binary_typed<double>(a, b, [](double x, double y) { return x + y; });
  return ew::to_tensor(ew::add(ew::from_tensor(a), ew::from_tensor(b)));
}

// Splits by type exactly as add does.
Tensor mul(const Tensor& a, const Tensor& b) {
  if (a.dtype() == b.dtype() && a.dtype() == DType::FLOAT)
    return binary_typed<float>(a, b, [](float x, float y) { return x * y; });
  if (a.dtype() == b.dtype() && a.dtype() == DType::DOUBLE)
    return binary_typed<double>(a, b, [](double x, double y) { return x * y; });
  return ew::to_tensor(ew::mul(ew::from_tensor(a), ew::from_tensor(b)));
}

namespace kernels {

// The choice is made on the first call; initialising a static local is thread-safe, and later
// calls return the same table.
const Table& best() {
#if defined(__x86_64__) || defined(_M_X64)
  // Tests the widest instruction set first and needs all four AVX-512 subsets. A table must not be
  // chosen on a CPU lacking what it was compiled for, as its first kernel could stop on an illegal
  // instruction.
  static const Table table = with_blas([]() -> const Table& {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw"))
      return avx512_table();
    // FMA is tested separately because the AVX2 table is built with both switches.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return avx2_table();
    return generic_table();
  }());
#else
  static const Table table = with_blas(generic_table());
#endif
  return table;
}

}  // namespace kernels

}  // namespace vexo::addon::nd
