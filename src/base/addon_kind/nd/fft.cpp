/*
 * Computes real forward and inverse n-dimensional DFTs one line at a time. The two public
 * functions settle axes and sizes through plan, choose double or float arithmetic and call the
 * typed template, which works on a complex row-major array. There along_axis feeds each line of an
 * axis to a lambda that cuts or pads it and runs dft; the transforms are unscaled, and one factor
 * from scale_of is applied at the end. The half-spectrum axis goes first in the forward direction
 * and last in the inverse one.
 */
#include "base/addon_kind/nd/fft.h"

#include <unsupported/Eigen/FFT>
#include <cmath>
#include <complex>

#include "base/addon_kind/float_convert.h"
#include "base/addon_kind/nd/nd.h"
#include "common/error.h"

namespace vexo::addon::nd {

namespace {

template <typename T>
using C = std::complex<T>;

// A complex array in row-major order.
template <typename T>
struct CArr {
  Shape shape;
  // Holds exactly the product of the shape's entries; along_axis indexes by the shape and does not
  // check the size.
  std::vector<C<T>> v;
};

// Replaces every line along `axis` by `f(line)`, whose length becomes `new_len`.
template <typename T, typename F>
CArr<T> along_axis(const CArr<T>& a, int64_t axis, int64_t new_len, F f) {
  // The array is seen as [outer, len, inner]. For shape (2, 3, 4) and axis 1 that is outer 2, len
  // 3, inner 4, and element (o, j, i) lies at (o * 3 + j) * 4 + i. The axis must already be
  // non-negative.
  int64_t outer = 1, inner = 1;
  for (int64_t i = 0; i < axis; ++i) outer *= a.shape[i];
  for (size_t i = axis + 1; i < a.shape.size(); ++i) inner *= a.shape[i];
  const int64_t len = a.shape[axis];
  CArr<T> out;
  out.shape = a.shape;
  out.shape[axis] = new_len;
  out.v.assign(static_cast<size_t>(outer * new_len * inner), C<T>(0));
  std::vector<C<T>> line(len), res;
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t i = 0; i < inner; ++i) {
      for (int64_t j = 0; j < len; ++j) line[j] = a.v[(o * len + j) * inner + i];
      // line and res are reused for every line to save allocations. f must leave at least new_len
      // entries in res, because the copy below reads that many.
      f(line, res);
      for (int64_t j = 0; j < new_len; ++j) out.v[(o * new_len + j) * inner + i] = res[j];
    }
  return out;
}

// Cut or zero-extend to `n` entries.
template <typename T>
void resize_line(const std::vector<C<T>>& in, std::vector<C<T>>& out, int64_t n) {
  // [a, b] becomes [a, b, 0, 0] for n = 4 and [a] for n = 1. in and out must be different vectors,
  // as the fill comes before the copy.
  out.assign(static_cast<size_t>(n), C<T>(0));
  for (int64_t j = 0; j < n && j < static_cast<int64_t>(in.size()); ++j) out[j] = in[j];
}

// Eigen's kernel does not take a single point, whose transform is itself.
template <typename T>
void dft(Eigen::FFT<T>& fft, std::vector<C<T>>& out, const std::vector<C<T>>& in, bool inverse) {
  if (in.size() == 1) {
    out = in;
    return;
  }
  // No scaling happens here: both callers set the Unscaled flag and apply their own factor.
  if (inverse) fft.inv(out, in);
  else fft.fwd(out, in);
}

// The forward and inverse factors of one mode multiply to 1 / n, which cancels the n gained by two
// unscaled transforms. For n = 8, "backward" gives 1 and 1/8, "forward" 1/8 and 1, "ortho" about
// 0.354 both ways.
double scale_of(const std::string& norm, double n, bool forward) {
  if (norm == "ortho") return 1.0 / std::sqrt(n);
  if (norm == "backward") return forward ? 1.0 : 1.0 / n;
  if (norm == "forward") return forward ? 1.0 / n : 1.0;
  throw Error("Invalid normalization mode: \"" + norm + "\"");
}

// Axes counted from the front, checked and without repeats.
std::vector<int64_t> norm_axes(std::vector<int64_t> dims, size_t ndim) {
  // Signed on purpose: the range test needs -nd, which an unsigned count cannot give.
  const int64_t nd = static_cast<int64_t>(ndim);
  for (int64_t& d : dims) {
    if (d < -nd || d >= nd)
      throw IndexError("Dimension out of range (expected to be in range of [" + std::to_string(-nd) + ", " +
                       std::to_string(nd - 1) + "], but got " + std::to_string(d) + ")");
    if (d < 0) d += nd;
  }
  // Compared only after the wrap, so that -1 and 2 on three axes are recognised as the same axis.
  for (size_t i = 0; i < dims.size(); ++i)
    for (size_t j = i + 1; j < dims.size(); ++j)
      if (dims[i] == dims[j]) throw Error("dims must be unique");
  return dims;
}

// The transformed axes (see transform_axes) and their signal sizes; a size of -1 keeps the
// axis' own.
void plan(const Shape& shape, const std::optional<std::vector<int64_t>>& s,
          const std::optional<std::vector<int64_t>>& dim, bool all_by_default, std::vector<int64_t>& axes,
          std::vector<int64_t>& sizes) {
  axes = transform_axes(shape.size(), s, dim, all_by_default);
  sizes.clear();
  // (*s)[i] stays in bounds because transform_axes returns as many axes as s has entries. With
  // shape (4, 5, 6), s = (-1, 8) and dim = (0, 2), the sizes are 4 and 8.
  for (size_t i = 0; i < axes.size(); ++i) sizes.push_back(s && (*s)[i] != -1 ? (*s)[i] : shape[axes[i]]);
}

// Puts all n real parts first and all n imaginary parts after them, the layout irfftn_typed reads
// back.
template <typename T>
Tensor pack(const CArr<T>& z, DType dt) {
  Shape shape{2};
  shape.insert(shape.end(), z.shape.begin(), z.shape.end());
  Tensor out(dt, shape);
  T* p = out.data<T>();
  const size_t n = z.v.size();
  for (size_t i = 0; i < n; ++i) {
    p[i] = z.v[i].real();
    p[n + i] = z.v[i].imag();
  }
  return out;
}

// T must be the element type x really has, since the data is read through data<T>(); rfftn_packed
// casts beforehand.
template <typename T>
Tensor rfftn_typed(const Tensor& x, const std::vector<int64_t>& axes, const std::vector<int64_t>& sizes,
                   const std::string& norm) {
  CArr<T> a;
  a.shape = x.shape();
  a.v.resize(static_cast<size_t>(x.numel()));
  const T* px = x.data<T>();
  for (size_t i = 0; i < a.v.size(); ++i) a.v[i] = C<T>(px[i], 0);
  // Multiplied in double, so large sizes cannot overflow an integer. A size below 1 may give a
  // useless factor here, but the loop throws before it is applied.
  double n_total = 1;
  for (int64_t s : sizes) n_total *= static_cast<double>(s);
  const double scale = scale_of(norm, n_total, true);
  Eigen::FFT<T> fft;
  fft.SetFlag(Eigen::FFT<T>::Unscaled);
  std::vector<C<T>> buf;
  // The last transformed axis keeps its non-negative half; the others are full transforms.
  for (size_t i = axes.size(); i-- > 0;) {
    const int64_t n = sizes[i];
    if (n < 1) throw Error("Invalid number of data points (" + std::to_string(n) + ") specified");
    const bool last = i + 1 == axes.size();
    // The last axis keeps n / 2 + 1 entries: 5 for n = 8, 4 for n = 7. The result is a new array,
    // so a can be read throughout and replaced afterwards.
    a = along_axis(a, axes[i], last ? n / 2 + 1 : n, [&](const std::vector<C<T>>& in, std::vector<C<T>>& out) {
      resize_line(in, buf, n);
      dft(fft, out, buf, false);
      if (last) out.resize(static_cast<size_t>(n / 2 + 1));
    });
  }
  for (auto& v : a.v) v *= static_cast<T>(scale);
  return pack(a, x.dtype());
}

// The counterpart of rfftn_typed: p holds elements of type T, with real and imaginary halves along
// axis 0.
template <typename T>
Tensor irfftn_typed(const Tensor& p, const std::vector<int64_t>& axes, const std::vector<int64_t>& sizes,
                    const std::string& norm) {
  CArr<T> a;
  a.shape.assign(p.shape().begin() + 1, p.shape().end());
  const size_t n_half = static_cast<size_t>(p.numel() / 2);
  a.v.resize(n_half);
  const T* pp = p.data<T>();
  for (size_t i = 0; i < n_half; ++i) a.v[i] = C<T>(pp[i], pp[n_half + i]);
  double n_total = 1;
  for (int64_t s : sizes) n_total *= static_cast<double>(s);
  const double scale = scale_of(norm, n_total, false);
  Eigen::FFT<T> fft;
  // Without this flag Eigen would divide each inverse by its length, on top of the factor computed
  // above.
  fft.SetFlag(Eigen::FFT<T>::Unscaled);
  std::vector<C<T>> buf;
  // Every axis but the last gets a full complex inverse. Only once these are done is each line of
  // the last axis the half spectrum of a real line, so the order matters.
  for (size_t i = 0; i + 1 < axes.size(); ++i) {
    const int64_t n = sizes[i];
    if (n < 1) throw Error("Invalid number of data points (" + std::to_string(n) + ") specified");
    a = along_axis(a, axes[i], n, [&](const std::vector<C<T>>& in, std::vector<C<T>>& out) {
      resize_line(in, buf, n);
      dft(fft, out, buf, true);
    });
  }
  // The last axis holds the non-negative half of a Hermitian spectrum: completed by
  // conjugates, its inverse is real (the imaginary parts of DC and Nyquist drop out).
  const int64_t n = sizes.back();
  if (n < 1) throw Error("Invalid number of data points (" + std::to_string(n) + ") specified");
  const int64_t half = n / 2 + 1;
  a = along_axis(a, axes.back(), n, [&](const std::vector<C<T>>& in, std::vector<C<T>>& out) {
    std::vector<C<T>> h;
    resize_line(in, h, half);
    buf.assign(static_cast<size_t>(n), C<T>(0));
    // For n = 6, half is 4, and entries 4 and 5 become the conjugates of h[2] and h[1]. For n = 5,
    // half is 3, and entries 3 and 4 again mirror h[2] and h[1]. The index n - k stays between 1
    // and half - 1.
    for (int64_t k = 0; k < n; ++k) buf[k] = k < half ? h[k] : std::conj(h[n - k]);
    dft(fft, out, buf, true);
  });
  Tensor out(p.dtype(), a.shape);
  T* po = out.data<T>();
  for (size_t i = 0; i < a.v.size(); ++i) po[i] = static_cast<T>(a.v[i].real() * scale);
  return out;
}

}  // namespace

std::vector<int64_t> transform_axes(size_t ndim, const std::optional<std::vector<int64_t>>& s,
                                    const std::optional<std::vector<int64_t>>& dim, bool all_by_default) {
  if (s && dim && s->size() != dim->size())
    throw Error("When given, dim and shape arguments must have the same length");
  // Also protects the subtraction ndim - s->size() below, which is unsigned and would wrap.
  if (s && s->size() > ndim)
    throw Error("Got shape with " + std::to_string(s->size()) + " values but input tensor only has " +
                std::to_string(ndim) + " dimensions.");
  if (dim) return norm_axes(*dim, ndim);
  std::vector<int64_t> axes;
  // Two sizes on a four-axis input select axes 2 and 3.
  if (s)
    for (size_t i = ndim - s->size(); i < ndim; ++i) axes.push_back(static_cast<int64_t>(i));
  else if (all_by_default)
    for (size_t i = 0; i < ndim; ++i) axes.push_back(static_cast<int64_t>(i));
  // May be empty; both public transforms refuse that.
  return axes;
}

Tensor rfftn_packed(const Tensor& x, const std::optional<std::vector<int64_t>>& s,
                    const std::optional<std::vector<int64_t>>& dim, const std::string& norm) {
  std::vector<int64_t> axes, sizes;
  plan(x.shape(), s, dim, true, axes, sizes);
  if (axes.empty()) throw Error("rfftn must transform at least one axis");
  // Integer input computes as float32, as a default floating type would; narrower floats
  // compute in float32 and keep their type.
  if (x.dtype() == DType::DOUBLE) return rfftn_typed<double>(x, axes, sizes, norm);
  const Tensor out = rfftn_typed<float>(cast(x, DType::FLOAT), axes, sizes, norm);
  // float16 input comes back as float16, while int32 input keeps the float32 result.
  return is_float_dtype(x.dtype()) ? cast(out, x.dtype()) : out;
}

Tensor irfftn_packed(const Tensor& packed, const std::vector<int64_t>& s,
                     const std::optional<std::vector<int64_t>>& dim, const std::string& norm) {
  // The rank is tested first, so shape()[0] is not read on a tensor without axes.
  if (packed.ndim() < 1 || packed.shape()[0] != 2)
    throw Error("exIRfftn: the spectrum " + shape_text(packed.shape()) + " is not packed on a leading axis of 2");
  // Axis numbers refer to the spectrum without its packing axis: dim 0 is axis 1 of the packed
  // tensor.
  Shape zshape(packed.shape().begin() + 1, packed.shape().end());
  std::vector<int64_t> axes, sizes;
  plan(zshape, s, dim, false, axes, sizes);
  // Has to come before s.back(): the axes are as many as the entries of s, so this also rules out
  // an empty s. With -1 and 5 stored entries, the size below becomes 2 * (5 - 1) = 8; a single
  // entry gives 0, which irfftn_typed rejects.
  if (axes.empty()) throw Error("irfftn must transform at least one axis");
  // A size of -1 on the last axis is the even size the half spectrum implies.
  if (s.back() == -1) sizes.back() = 2 * (zshape[axes.back()] - 1);
  if (packed.dtype() == DType::DOUBLE) return irfftn_typed<double>(packed, axes, sizes, norm);
  const Tensor out = irfftn_typed<float>(cast(packed, DType::FLOAT), axes, sizes, norm);
  return is_float_dtype(packed.dtype()) ? cast(out, packed.dtype()) : out;
}

}  // namespace vexo::addon::nd
