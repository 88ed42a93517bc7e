// Element helpers of the correction pass, with NumPy's rules for the few array operations
// the corrections make: integer reads and writes, and broadcasting.
#include <cstring>

#include "api/model_net/graph_norm_util.h"
#include "api/pass_driver/correct_ops.h"
#include "common/error.h"

namespace vexo::correct {

namespace {

// Calls f with a zero of the C++ type that stores dtype. Callers use only its type, through
// decltype, so one generic lambda serves each element type listed; the others throw.
template <class F>
void visit_int(DType dtype, F&& f) {
  switch (dtype) {
    case DType::INT64: f(int64_t{}); break;
    case DType::INT32: f(int32_t{}); break;
    case DType::INT16: f(int16_t{}); break;
    case DType::INT8: f(int8_t{}); break;
    case DType::UINT8: f(uint8_t{}); break;
    case DType::UINT16: f(uint16_t{}); break;
    case DType::UINT32: f(uint32_t{}); break;
    case DType::UINT64: f(uint64_t{}); break;
    case DType::BOOL: f(bool{}); break;
    case DType::FLOAT: f(float{}); break;
    case DType::DOUBLE: f(double{}); break;
    default: throw TypeError("An integer parameter of element type " + dtype_name(dtype) + " cannot be read");
  }
}

}  // namespace

// BOOL reads as 0 or 1, and FLOAT and DOUBLE lose their fraction toward zero, so 2.7 gives 2 and
// -2.7 gives -2.
std::vector<int64_t> int_values(const Tensor& t) {
  std::vector<int64_t> out(static_cast<size_t>(t.numel()));
  visit_int(t.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const T* p = t.data<T>();
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int64_t>(p[i]);
  });
  return out;
}

// A dtype outside the listed integers, BOOL and FLOAT included, becomes INT64. The shape must hold
// at least values.size() elements, since the write loop is bounded by values alone.
Tensor int_tensor(const std::vector<int64_t>& values, DType dtype, Tensor::Shape shape) {
  switch (dtype) {
    case DType::INT32: case DType::INT16: case DType::INT8: case DType::UINT8:
    case DType::UINT16: case DType::UINT32: case DType::UINT64: break;
    default: dtype = DType::INT64;
  }
  Tensor out(dtype, std::move(shape));
  visit_int(dtype, [&](auto tag) {
    using T = decltype(tag);
    T* p = out.data<T>();
    for (size_t i = 0; i < values.size(); ++i) p[i] = static_cast<T>(values[i]);
  });
  return out;
}

// Shapes are aligned at their last dimension, and a source size must equal the target's or be 1;
// otherwise the result is nullopt. From {3,1} to {2,3,4}, lead is 1 and the strides become
// {0,1,0}, so target element {1,2,3} reads source element 2.
std::optional<Tensor> broadcast_to(const Tensor& t, const IntShape& shape) {
  const auto& from = t.shape();
  if (from.size() > shape.size()) return std::nullopt;
  const size_t lead = shape.size() - from.size();
  for (size_t i = 0; i < from.size(); ++i)
    if (from[i] != shape[lead + i] && from[i] != 1) return std::nullopt;
  // A source size of 1 passes the test above even against a negative target size, so those are
  // refused before the allocation.
  for (int64_t d : shape)
    if (d < 0) return std::nullopt;
  Tensor out(t.dtype(), shape);
  const size_t item = t.itemsize();
  const size_t rank = shape.size();
  // Source strides in elements, 0 along broadcast dimensions.
  std::vector<int64_t> src_stride(rank, 0);
  int64_t s = 1;
  for (size_t k = from.size(); k-- > 0;) {
    if (from[k] != 1) src_stride[lead + k] = s;
    s *= from[k];
  }
  std::vector<int64_t> idx(rank, 0);
  const std::byte* src = t.bytes();
  std::byte* dst = out.bytes();
  for (int64_t n = 0; n < out.numel(); ++n) {
    int64_t off = 0;
    for (size_t k = 0; k < rank; ++k) off += idx[k] * src_stride[k];
    std::memcpy(dst + static_cast<size_t>(n) * item, src + static_cast<size_t>(off) * item, item);
    // Steps the index like an odometer, last dimension first: a dimension that reaches its size
    // returns to 0 and carries into the one before.
    for (size_t k = rank; k-- > 0;) {
      if (++idx[k] < shape[k]) break;
      idx[k] = 0;
    }
  }
  return out;
}

// A single symbolic dimension makes the whole result nullopt, while a shape of rank 0 gives an
// empty list.
std::optional<IntShape> known_sizes(const Shape& shape) {
  IntShape out;
  for (const auto& d : shape) {
    const auto* v = std::get_if<int64_t>(&d);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// A count above 1 implies that both per-set tables exist, which lets the two lookups below
// dereference them unchecked.
int64_t set_count(const IRGraph& ir) {
  return ir.n_dynamic > 1 && ir.dynamic_shapes && ir.dynamic_diff ? ir.n_dynamic : 1;
}

std::optional<Shape> shape_in_set(const IRGraph& ir, const std::string& name, int64_t i) {
  if (set_count(ir) > 1)
    if (auto it = ir.dynamic_shapes->find(name); it != ir.dynamic_shapes->end())
      if (static_cast<size_t>(i) < it->second.size()) return it->second[static_cast<size_t>(i)];
  return ir.get_shape(name);
}

// A name without per-set values, or a set beyond its list, falls back to the graph's one constant.
std::optional<Tensor> const_in_set(const IRGraph& ir, const std::string& name, int64_t i) {
  if (set_count(ir) > 1)
    if (auto it = ir.dynamic_diff->find(name); it != ir.dynamic_diff->end())
      if (static_cast<size_t>(i) < it->second.size()) return it->second[static_cast<size_t>(i)];
  return ir.get_const(name);
}

void set_const_per_set(IRGraph& ir, const std::string& name, std::vector<Tensor> values) {
  if (values.empty()) return;
  // Set 0's value becomes the graph's own constant, and this must precede the move of values into
  // the table below.
  ir.set_const(name, values.front());
  // One value (no sets to compute for) leaves the per-set records as they were.
  if (!ir.dynamic_diff || values.size() < 2) return;
  bool same = true;
  for (size_t i = 1; i < values.size() && same; ++i) same = !norm::values_differ(values[i], values[0]);
  // Without a record, const_in_set gives each set the constant stored above, so equal values need
  // no entry and a stale one must go.
  if (same) ir.dynamic_diff->erase(name);
  else (*ir.dynamic_diff)[name] = std::move(values);
}

}  // namespace vexo::correct
