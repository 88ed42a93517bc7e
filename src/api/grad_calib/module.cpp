// vexo.api.grad_calib: the arithmetic of gradient-descent quantisation. Arrays cross as
// NumPy float64 copies; per-group tensors are rows x groups.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "api/grad_calib/decoupleq.h"
#include "api/grad_calib/grad_calib.h"
#include "common/py/bridge.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace vexo::grad_calib;

namespace {

using Arr = nb::ndarray<nb::numpy, double>;

// A complex value would lose its imaginary part in the float64 copy, with no more than a
// warning.
void need_real(nb::handle x, const char* what) {
  // The test looks at the type, not at the values, so a complex array whose imaginary parts are
  // all zero is refused as well.
  nb::object np = nb::module_::import_("numpy");
  if (!nb::cast<bool>(np.attr("iscomplexobj")(x))) return;
  // The value goes through asarray first because a plain Python number or list has no dtype of its
  // own; 1j is then reported as complex128.
  throw nb::type_error((std::string(what) + " must be real: its imaginary part would be lost, got values of " +
                        nb::cast<std::string>(np.attr("asarray")(x).attr("dtype").attr("name")))
                           .c_str());
}

// An array that already is contiguous float64 may come back as itself, without a copy. The result
// can therefore share the caller's memory and is to be read, not written; functions that work in
// place first take a matrix copy through to_mat.
nb::object numpy_f64(nb::handle x) {
  need_real(x, "an input");
  return nb::module_::import_("numpy").attr("ascontiguousarray")(x, "dtype"_a = "float64");
}

// The shape after conversion, so it has one axis at least: 3.0 gives {1} here but {} in
// given_shape. Use this one when the shape must fit the converted data, and given_shape when a
// scalar has to be told from an array.
std::vector<size_t> shape_of(nb::handle x) {
  std::vector<size_t> s;
  nb::object a = numpy_f64(x);
  nb::object shape = a.attr("shape");
  for (nb::handle d : shape) s.push_back(nb::cast<size_t>(d));
  return s;
}

// The shape of the caller's value as given (a number or a 0-d array has no axes), which the
// contiguous float64 copy does not keep: it gives a scalar one axis of one.
std::vector<size_t> given_shape(nb::handle x) {
  // numpy.shape also reads numbers and nested lists: 2.5 gives {} and [[1, 2], [3, 4]] gives {2,
  // 2}. Callers take the empty result as the sign to return a Python float.
  std::vector<size_t> s;
  nb::object shape = nb::module_::import_("numpy").attr("shape")(x);
  for (nb::handle d : shape) s.push_back(nb::cast<size_t>(d));
  return s;
}

// The broadcast shape of the given values, each as given_shape reads it.
std::vector<size_t> broadcast_shape(std::initializer_list<nb::handle> xs) {
  // Shapes (3, 1) and (4,) give {3, 4}; scalars alone give {}. Shapes that do not broadcast raise
  // NumPy's own error.
  nb::object np = nb::module_::import_("numpy");
  nb::list shapes;
  for (nb::handle x : xs) shapes.append(np.attr("shape")(x));
  nb::object shape = np.attr("broadcast_shapes")(*shapes);
  std::vector<size_t> s;
  for (nb::handle d : shape) s.push_back(nb::cast<size_t>(d));
  return s;
}

// Flattens behind axis 0: one row per output channel. A 1-D array is one column per
// element of a single row only where `row_vector` says so.
Mat to_mat(nb::handle x, bool row_vector = false) {
  // Examples: (8, 3, 2, 2) becomes 8 x 12, (5,) becomes 5 x 1 or, with row_vector, 1 x 5, a scalar
  // becomes 1 x 1, and (0, 3, 2) becomes 0 x 6. The order of the elements does not change, so
  // from_data with the old shape undoes the flattening.
  nb::object a = numpy_f64(x);
  // The element type is const so that read-only arrays can be viewed too; c_contig is what lets
  // the row-major Map below walk the data with no strides.
  auto arr = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(a);
  Eigen::Index rows = 1, cols = 1;
  if (arr.ndim() == 0) {
  } else if (arr.ndim() == 1) {
    (row_vector ? cols : rows) = static_cast<Eigen::Index>(arr.shape(0));
  } else {
    rows = static_cast<Eigen::Index>(arr.shape(0));
    // From the trailing axes, so that an array of no rows keeps its column count.
    cols = 1;
    for (size_t d = 1; d < arr.ndim(); ++d) cols *= static_cast<Eigen::Index>(arr.shape(d));
  }
  // The return type is a matrix, not a Map, so the values are copied here and the result stays
  // valid after the NumPy array is gone.
  return Eigen::Map<const Mat>(arr.data(), rows, cols);
}

// A 1-D array becomes a column, that is one value per row, which suits a parameter with a single
// group per row.
OptMat opt_mat(nb::handle x) {
  if (x.is_none()) return std::nullopt;
  return to_mat(x);
}

// The axes are counted before the conversion because to_mat alone would accept a 1-D or 4-D value
// and flatten it without a word.
Mat to_mat2(nb::handle x) {
  if (shape_of(x).size() != 2) throw AssertionError();
  return to_mat(x);
}

// Accepts a value with more axes too and reads it row by row, since the matrix is row-major and
// its data is taken as one run.
Vec to_vec(nb::handle x) {
  Mat m = to_mat(x, true);
  return Eigen::Map<const Vec>(m.data(), m.size());
}

// Copies the values into a buffer owned by a capsule, so the returned array stays valid when the
// C++ matrix is destroyed and the buffer is freed with the last array that uses it. The caller
// vouches that `data` holds as many values as the product of `shape`; an axis of zero copies
// nothing.
nb::object from_data(const double* data, std::vector<size_t> shape) {
  size_t n = 1;
  for (size_t d : shape) n *= d;
  auto* buf = new double[n];
  std::copy(data, data + n, buf);
  nb::capsule owner(buf, [](void* p) noexcept { delete[] static_cast<double*>(p); });
  return Arr(buf, shape.size(), shape.data(), owner).cast();
}

// An empty shape means "use rows x columns", so it cannot ask for a 0-d result; the bindings
// return scalars as nb::float_ before they get here. A given shape must have exactly the matrix's
// number of elements, because from_data reads by the shape alone.
nb::object from_mat(const Mat& m, std::vector<size_t> shape = {}) {
  if (shape.empty()) shape = {size_t(m.rows()), size_t(m.cols())};
  return from_data(m.data(), shape);
}

nb::object from_vec(const Vec& v) { return from_data(v.data(), {size_t(v.size())}); }

// Results the solvers hand back as float32 matrices.
nb::object float32_of(const Mat& m) { return from_mat(m).attr("astype")("float32"); }

// Numbers and lists have no dtype and count as not float32. Ask this of the caller's object,
// before numpy_f64 or to_mat, which turn everything into float64.
bool is_float32(nb::handle x) {
  if (x.is_none() || !nb::hasattr(x, "dtype")) return false;
  return nb::module_::import_("numpy").attr("dtype")(x.attr("dtype")).equal(nb::str("float32"));
}

// Axes of one are added until the result has as many axes as x, so that it broadcasts against x:
// an 8 x 12 matrix with ndim 4 comes back as (8, 12, 1, 1).
nb::object from_opt(const OptMat& m, size_t ndim) {
  if (!m) return nb::none();
  std::vector<size_t> shape{size_t(m->rows()), size_t(m->cols())};
  while (shape.size() < ndim) shape.push_back(1);
  return from_mat(*m, shape);
}

// A number or array; the result takes the broadcast shape of the two.
nb::object safe_div_py(nb::handle x, nb::handle y) {
  nb::object np = nb::module_::import_("numpy");
  // The conversion gives scalars an axis of one, so the shape of these arrays cannot tell whether
  // both inputs were scalars. That is why the result's shape is read from the original handles
  // below; the number of elements is the same either way.
  nb::object xb = np.attr("broadcast_arrays")(numpy_f64(x), numpy_f64(y));
  nb::object xa = np.attr("ascontiguousarray")(xb[0]), ya = np.attr("ascontiguousarray")(xb[1]);
  const std::vector<size_t> shape = broadcast_shape({x, y});
  // Both operands become one row of equal length. With x of shape (2, 1) and y of shape (3,) each
  // row has 6 values, and the result goes back out as (2, 3).
  Mat xm = to_mat(np.attr("ravel")(xa), true), ym = to_mat(np.attr("ravel")(ya), true);
  Mat out = safe_div(xm, ym);
  if (shape.empty()) return nb::float_(out(0, 0));
  return from_data(out.data(), shape);
}


// ---- shapes the solvers index by position: a mismatch would read past an array, so it is
// refused here, naming the function and the argument.

std::string shape_text(const Mat& m) { return "(" + std::to_string(m.rows()) + ", " + std::to_string(m.cols()) + ")"; }

// std::invalid_argument reaches Python as ValueError through nanobind's default mapping; the
// translator registered below does not catch it.
[[noreturn]] void bad_shape(const char* fn, const std::string& why) {
  throw std::invalid_argument(std::string(fn) + ": " + why);
}

// Reductions over a row need one element at least.
void need_columns(const char* fn, const char* name, const Mat& m) {
  // Only the columns count: a 0 x 4 matrix passes, since it has no row to reduce, while 4 x 0 is
  // refused.
  if (m.cols() == 0) bad_shape(fn, std::string(name) + " of shape " + shape_text(m) + " has no columns");
}

// A quantiser without per-channel ranges takes the whole tensor as one row: an empty tensor
// with rows leaves that row without columns all the same.
void need_row_values(const char* fn, const char* name, const Quantizer& q, const Mat& m) {
  // A 0 x 4 matrix shows the difference between the two tests: it passes with perchannel set, but
  // without it the whole tensor is one row of 0 values and is refused.
  need_columns(fn, name, m);
  if (!q.perchannel && m.size() == 0) bad_shape(fn, std::string(name) + " of shape " + shape_text(m) + " has no values");
}

// Demands an exact match, with no broadcasting of axes of one; parameters that may broadcast go
// through need_params instead.
void need_shape(const char* fn, const char* name, const Mat& m, Eigen::Index rows, Eigen::Index cols) {
  if (m.rows() != rows || m.cols() != cols)
    bad_shape(fn, std::string(name) + " has shape " + shape_text(m) + ", not (" + std::to_string(rows) + ", " +
                      std::to_string(cols) + ")");
}

// A group width below -1 would size the solvers' arrays negatively (an allocation failure
// that names nothing).
void need_group_width(const char* fn, int groupsize) {
  if (groupsize < -1) bad_shape(fn, "groupsize " + std::to_string(groupsize) + " is neither -1 nor a group width");
}

// Groups per row: one for -1, else a positive size dividing the columns.
Eigen::Index groups_of(const char* fn, int groupsize, Eigen::Index cols) {
  // With 12 columns, -1 gives 1 group and a width of 4 gives 3, while 5 is refused. The test for a
  // positive size has to come first, because a width of 0 would make the remainder a division by
  // zero.
  if (groupsize == -1) return 1;
  if (groupsize <= 0 || cols % groupsize != 0)
    bad_shape(fn, "groupsize " + std::to_string(groupsize) + " does not divide " + std::to_string(cols) + " columns");
  return cols / groupsize;
}

// A per-group parameter of x (rows x groups, a row or column of one broadcasting), as the
// solvers expand it to one value per element of x.
void need_params(const char* fn, const char* name, const Mat& p, const Mat& x, int groupsize) {
  // Called for its check alone; the group count it returns is not needed here.
  groups_of(fn, groupsize, x.cols());
  // For x of 8 x 12 and groupsize 4, a parameter of 8 x 3 or 1 x 3 expands to 12 columns and fits,
  // while 8 x 1 expands to 4 and is refused. With groupsize -1 the single group covers all 12
  // columns, so 8 x 1 fits. An expanded width of 1 is left to broadcast, as with one column and
  // groupsize 1.
  const Eigen::Index expanded = p.cols() * (groupsize == -1 ? x.cols() : groupsize);
  const bool rows_ok = p.rows() == x.rows() || p.rows() == 1;
  const bool cols_ok = expanded == x.cols() || expanded == 1;
  if (!rows_ok || !cols_ok)
    bad_shape(fn, std::string(name) + " of shape " + shape_text(p) + " does not fit x of shape " + shape_text(x) +
                      " with groupsize " + std::to_string(groupsize));
}
// An absent optional parameter passes; a present one is held to the same rule as a required one.
void need_params(const char* fn, const char* name, const OptMat& p, const Mat& x, int groupsize) {
  if (p) need_params(fn, name, *p, x, groupsize);
}

// Written like a Python tuple, as the caller knows it: {3} gives "(3,)", {2, 3} gives "(2, 3)" and
// no axes give "()".
std::string dims_text(const std::vector<size_t>& s) {
  std::string t = "(";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + (s.size() == 1 ? ",)" : ")");
}

// A per-group tensor of repeat_interleave as given (rows x groups, axes of one behind): its
// groups times the group width must give x's columns, and its rows x's or one. The expansion
// reads neither, so another shape came back as an array that is not x's.
void need_group_params(const char* fn, const char* name, nb::handle p, const std::vector<size_t>& x_shape,
                       int groupsize) {
  // Relies on checks the binding makes first: x_shape has two axes or more, and groupsize is -1 or
  // a positive divisor of the columns. A negative width would turn into a huge number in the
  // conversion to size_t below.
  if (p.is_none()) return;
  const std::vector<size_t> ps = given_shape(p);
  size_t groups = 1;
  // For x of shape (8, 12, 3, 3) and groupsize 4, a scale of shape (8, 3, 1, 1) counts 3 groups,
  // and 3 x 4 gives the 12 columns. Trailing axes of one leave the product as it is.
  for (size_t d = 1; d < ps.size(); ++d) groups *= ps[d];
  const size_t width = groupsize == -1 ? x_shape[1] : static_cast<size_t>(groupsize);
  // A 1-D parameter is refused even when its length would fit, since its single axis does not say
  // which of rows and groups it stands for.
  const bool rows_ok = ps.size() >= 2 && (ps[0] == x_shape[0] || ps[0] == 1);
  if (!rows_ok || groups * width != x_shape[1])
    bad_shape(fn, std::string(name) + " of shape " + dims_text(ps) + " does not fit x of shape " + dims_text(x_shape) +
                      " with groupsize " + std::to_string(groupsize));
}

// The fits for fixed codes combine the target, the codes and H element by element: the
// codes (given, or those of x) must have the target's shape and H one row and column per
// column of it. Scale and zero are checked where the codes are derived.
void need_fit_shapes(const char* fn, const Mat* x, const Mat& h, const char* h_name, const OptMat& x0,
                     const OptMat& x_int) {
  if (!x0 && !x) return;  // the solver's own error
  // x0 is the target when it is given, otherwise x is its own target. In that second case, without
  // x_int, there is nothing left to compare but H.
  const Mat& target = x0 ? *x0 : *x;
  if (x_int)
    need_shape(fn, "x_int", *x_int, target.rows(), target.cols());
  else if (x && x0)
    need_shape(fn, "x", *x, target.rows(), target.cols());
  // For a target of 8 x 12 this asks for a 12 x 12 matrix.
  need_shape(fn, h_name, h, target.cols(), target.cols());
}
}  // namespace

// Declared outside the unnamed namespace, because inside it the name would have internal linkage
// and could not refer to a definition in another translation unit.
void bind_gdq(nb::module_& m);

NB_MODULE(grad_calib, m) {
  vexo::py::init_bridge();
  // The sink is a lambda without captures, as set_print_line takes a plain function pointer.
  set_print_line([](const std::string& text) {
    // startquant runs with the interpreter lock released, so a line printed by the solver may
    // arrive without it; it must be held before any Python object is made.
    nb::gil_scoped_acquire gil;
    nb::print(nb::str(text.c_str(), text.size()));
  });
  // Registered translators are asked before nanobind's defaults, which would turn
  // std::domain_error into ValueError. An exception that no handler here catches leaves the lambda
  // again and passes on to the next translator. None of the four caught types derives from
  // another, so the order of the handlers does not matter.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const AssertionError&) {
      PyErr_SetNone(PyExc_AssertionError);
    } catch (const NotImplementedError& e) {
      PyErr_SetString(PyExc_NotImplementedError, e.what());
    } catch (const OutOfMemoryError& e) {
      PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::domain_error& e) {
      PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    }
  });

  // Test hook: the next `count` per-group solves fail as the accelerator's out-of-memory error.
  m.def("_inject_out_of_memory", &inject_out_of_memory, "count"_a);
  // The array is rounded as one flat row and takes its shape back afterwards. 2.5 gives 3.0: it
  // first rounds to the even 2, the distance is exactly 0.5, so 2.5 + 0.5 is rounded instead. In
  // the same way -2.5 gives -2.0.
  m.def("my_round", [](nb::handle x) {
    const std::vector<size_t> shape = given_shape(x);
    Mat r = my_round(to_mat(nb::module_::import_("numpy").attr("ravel")(numpy_f64(x)), true));
    // Wrapped in nb::object so that both return statements of the lambda have one type, which its
    // return type deduction requires.
    if (shape.empty()) return nb::object(nb::float_(r(0, 0)));
    return from_data(r.data(), shape);
  }, "x"_a);
  m.def("safe_div", &safe_div_py, "x"_a, "y"_a);
  m.def("repeat_interleave", [](nb::handle x, int groupsize, nb::handle scale, nb::handle zero) {
    // Only the shape of x is used, never its values. The column count is axis 1 and not the
    // flattened width: for x of shape (8, 12, 3, 3) and groupsize 4, a scale of shape (8, 3) comes
    // back as (8, 12, 1, 1).
    std::vector<size_t> shape = shape_of(x);
    if (shape.size() < 2) throw AssertionError();
    // Has to run before need_group_params, which converts groupsize to an unsigned width.
    groups_of("repeat_interleave", groupsize, static_cast<Eigen::Index>(shape[1]));
    need_group_params("repeat_interleave", "scale", scale, shape, groupsize);
    need_group_params("repeat_interleave", "zero", zero, shape, groupsize);
    auto [s, z] = repeat_interleave(static_cast<Eigen::Index>(shape[1]), groupsize, opt_mat(scale),
                                    opt_mat(zero));
    return nb::make_tuple(from_opt(s, shape.size()), from_opt(z, shape.size()));
  }, "x"_a, "groupsize"_a, "scale"_a.none(), "zero"_a.none());
  m.def("quantize", [](nb::handle x, nb::handle scale, nb::handle zero, int min_bound, int max_bound,
                       nb::handle scale_out, nb::handle zero_out, bool return_int, bool zero_no_shift) {
    nb::object np = nb::module_::import_("numpy");
    nb::object xa = numpy_f64(x);
    const std::vector<size_t> shape = given_shape(x);
    // Parameters broadcast against x; flatten all to the same rows x columns.
    auto flat = [&](nb::handle p) -> OptMat {
      if (p.is_none()) return std::nullopt;
      // Broadcasting goes one way, to the shape of x: a scale of shape (8, 1) is repeated over an
      // x of shape (8, 12) into 96 values, but a parameter larger than x raises an error instead
      // of enlarging the result. broadcast_to returns a view with repeated elements, hence the
      // contiguous copy.
      nb::object b = np.attr("ascontiguousarray")(np.attr("broadcast_to")(numpy_f64(p), xa.attr("shape")));
      Mat v = to_mat(np.attr("ravel")(b), true);
      return v;
    };
    Mat xm = to_mat(np.attr("ravel")(xa), true);
    Mat r = quantize(xm, *flat(scale), *flat(zero), min_bound, max_bound, flat(scale_out),
                     flat(zero_out), return_int, zero_no_shift);
    if (shape.empty()) return nb::object(nb::float_(r(0, 0)));
    return from_data(r.data(), shape);
  }, "x"_a, "scale"_a, "zero"_a, "min_bound"_a, "max_bound"_a, "scale_out"_a.none() = nb::none(),
     "zero_out"_a.none() = nb::none(), "return_int"_a = false, "zero_no_shift"_a = false);
  m.def("cal_quant_error", [](nb::handle x, nb::handle q, nb::handle h) {
    // For a single column with x 1.2, q 1.0 and h 2 the error is (-0.2) * 2 * (-0.2) = 0.08, one
    // such value per row.
    const Mat xm = to_mat2(x), qm = to_mat2(q), hm = to_mat2(h);
    need_shape("cal_quant_error", "q", qm, xm.rows(), xm.cols());
    need_shape("cal_quant_error", "h", hm, xm.cols(), xm.cols());
    return from_vec(cal_quant_error(xm, qm, hm));
  }, "x"_a, "q"_a, "h"_a);
  m.def("cal_quant_err_scale_zero", [](nb::handle x, nb::handle scale, nb::handle zero,
                                       nb::handle scale_out, nb::handle zero_out, bool sym,
                                       int min_bound, int max_bound, int groupsize, nb::handle h,
                                       nb::handle x0, bool zero_no_shift) {
    // h has a default of None only because it follows optional arguments in the signature; leaving
    // it out is an AssertionError.
    if (h.is_none()) throw AssertionError();
    Mat hm = to_mat2(h);
    OptMat x0m = opt_mat(x0);
    const char* fn = "cal_quant_err_scale_zero";
    const Mat xm = to_mat2(x), sm = to_mat(scale), zm = to_mat(zero);
    const OptMat som = opt_mat(scale_out), zom = opt_mat(zero_out);
    // The four parameters may broadcast over rows and groups, whereas h and x0 below must match x
    // exactly.
    need_params(fn, "scale", sm, xm, groupsize);
    need_params(fn, "zero", zm, xm, groupsize);
    need_params(fn, "scale_out", som, xm, groupsize);
    need_params(fn, "zero_out", zom, xm, groupsize);
    need_shape(fn, "h", hm, xm.cols(), xm.cols());
    if (x0m) need_shape(fn, "x0", *x0m, xm.rows(), xm.cols());
    // The solver takes h and x0 as raw pointers, so hm and x0m must stay alive until the call
    // returns; a null x0 stands for "not given".
    return from_vec(cal_quant_err_scale_zero(xm, sm, zm, som, zom, sym, min_bound, max_bound, groupsize,
                                             &hm, x0m ? &*x0m : nullptr, zero_no_shift));
  }, "x"_a, "scale"_a, "zero"_a, "scale_out"_a.none(), "zero_out"_a.none(), "sym"_a, "min_bound"_a,
     "max_bound"_a, "groupsize"_a, "h"_a.none() = nb::none(), "x0"_a.none() = nb::none(),
     "zero_no_shift"_a = false);

  m.def("get_linear_eq", [](nb::handle a, nb::handle b, nb::handle c, nb::handle d, nb::handle e,
                            nb::handle f) {
    nb::object np = nb::module_::import_("numpy");
    // All six coefficients are brought to one common shape, so that element i of each belongs to
    // the same 2 x 2 system. For 2x + y = 5 and x + 3y = 10 the determinant is 2 * 3 - 1 * 1 = 5,
    // which gives x = (5 * 3 - 1 * 10) / 5 = 1 and y = (2 * 10 - 5 * 1) / 5 = 3.
    nb::object all = np.attr("broadcast_arrays")(numpy_f64(a), numpy_f64(b), numpy_f64(c), numpy_f64(d),
                                                 numpy_f64(e), numpy_f64(f));
    const std::vector<size_t> shape = broadcast_shape({a, b, c, d, e, f});
    auto flat = [&](int i) { return to_mat(np.attr("ravel")(all[i]), true); };
    auto [x, y] = get_linear_eq(flat(0), flat(1), flat(2), flat(3), flat(4), flat(5));
    if (shape.empty()) return nb::make_tuple(nb::float_(x(0, 0)), nb::float_(y(0, 0)));
    return nb::make_tuple(from_data(x.data(), shape), from_data(y.data(), shape));
  }, "a"_a, "b"_a, "c"_a, "d"_a, "e"_a, "f"_a);

  // W is worked on in place, as the caller's working copy.
  m.def("round_gptq", [](nb::handle w, nb::handle scale_out, nb::handle zero_out, nb::handle /*sym*/,
                         double min_bound, double max_bound, nb::handle h00, nb::kwargs) {
    if (h00.is_none()) throw nb::type_error("round_gptq: H00 is required");
    nb::object np = nb::module_::import_("numpy");
    // W is handled in one of three ways: a NumPy array and a torch tensor get the rounded weights
    // written back, while any other value, such as a nested list, is only read and the caller has
    // just the returned matrices.
    const bool is_array = nb::isinstance(w, np.attr("ndarray"));
    // An array W takes the rounded weights: an integer one would truncate them, a complex one
    // lose its imaginary parts, and a read-only one keep its old values unannounced.
    if (is_array) {
      // The type and write checks come before the solve, so a W that cannot take the result is
      // refused before any work is done and keeps its values.
      if (!nb::cast<bool>(np.attr("issubdtype")(w.attr("dtype"), np.attr("floating"))))
        throw nb::type_error(("round_gptq: W must be of a floating-point type, got " +
                              nb::cast<std::string>(nb::repr(w.attr("dtype"))))
                                 .c_str());
      if (!nb::cast<bool>(w.attr("flags").attr("writeable")))
        throw std::invalid_argument("round_gptq: W is read-only, and the rounded weights are written into it");
    }
    // A torch tensor W takes them too, on its own device and in its own dtype: read as an
    // array, it kept its old values unannounced.
    const bool is_torch = !is_array && nb::hasattr(w, "copy_") && nb::hasattr(w, "new_tensor") &&
                          nb::hasattr(w, "is_floating_point");
    if (is_torch && !nb::cast<bool>(w.attr("is_floating_point")()))
      throw nb::type_error(("round_gptq: W must be of a floating-point type, got " +
                            nb::cast<std::string>(nb::repr(w.attr("dtype"))))
                               .c_str());
    // A copy in float64 that the solver changes in place. It needs a name, since round_gptq takes
    // a non-const reference, and it is written back only after the solve, so an exception from the
    // solver leaves the caller's W as it was.
    Mat wm = to_mat2(w);
    need_columns("round_gptq", "W", wm);
    GptqResult r = round_gptq(wm, to_mat2(scale_out), to_mat2(zero_out), min_bound, max_bound, to_mat2(h00));
    // Writes into the existing memory rather than binding a new array, so that every view of W
    // sees the result. A float32 W receives the float64 values narrowed, while the returned
    // matrices keep full precision.
    if (is_array) np.attr("copyto")(w, from_mat(wm), "casting"_a = "unsafe");
    // new_tensor takes over the dtype and device of W, so the copy in place starts from a tensor
    // of the same kind.
    if (is_torch) w.attr("copy_")(w.attr("new_tensor")(from_mat(wm)));
    return nb::make_tuple(from_mat(r.q), from_mat(r.new_w));
  }, "W"_a, "scale_out"_a, "zero_out"_a, "sym"_a.none(), "min_bound"_a, "max_bound"_a,
     "H00"_a.none() = nb::none(), "kwargs"_a);

  m.def("opt_intW3", [](nb::handle scale_out, nb::handle zero_out, nb::handle h00, nb::handle /*sym*/,
                        double min_bound, double max_bound, nb::handle x0, nb::handle x_init,
                        int max_iter, double lr, int /*max_inner_iter*/, std::string round_fn) {
    const char* fn = "opt_intW3";
    // Scale and zero are wanted per element here, already expanded to the shape of x0, and not as
    // rows x groups.
    const Mat x0m = to_mat2(x0), so = to_mat2(scale_out), zo = to_mat2(zero_out), hm = to_mat2(h00);
    const OptMat init = opt_mat(x_init);
    need_columns(fn, "x0", x0m);
    // The box and the relaxation work element by element on x0's shape.
    need_shape(fn, "scale_out", so, x0m.rows(), x0m.cols());
    need_shape(fn, "zero_out", zo, x0m.rows(), x0m.cols());
    need_shape(fn, "H00", hm, x0m.cols(), x0m.cols());
    if (init) need_shape(fn, "x_init", *init, x0m.rows(), x0m.cols());
    // No prepared factor is passed, so the default null applies. Of the Python arguments, sym and
    // max_inner_iter are accepted but have no effect.
    IntW r = opt_intW3(so, zo, hm, min_bound, max_bound, x0m, init, max_iter, lr, round_fn);
    return nb::make_tuple(from_mat(r.w_int), from_mat(r.w), from_vec(r.loss));
  }, "scale_out"_a, "zero_out"_a, "H00"_a, "sym"_a.none(), "min_bound"_a, "max_bound"_a, "x0"_a,
     "x_init"_a.none() = nb::none(), "max_iter"_a = 0, "lr"_a = 0.001, "max_inner_iter"_a = 0,
     "round_fn"_a = "gptq");

  // The optimised array is the caller's: every step writes into it.
  struct PyAdam {
    // A reference to the caller's own array, which keeps it alive between steps; `adam` beside it
    // holds the moments and the step count.
    nb::object param;
    MyAdam adam;
  };
  nb::class_<PyAdam>(m, "MyAdam")
      .def("__init__", [](PyAdam* self, nb::object param, double lr) {
        // Every step writes its floats back into param: an integer array would truncate
        // them, a complex one lose its imaginary part, and anything else take no write.
        nb::object np = nb::module_::import_("numpy");
        // The first test guards the second: dtype is only asked for once param is known to be an
        // array. The message makes the same distinction and names the dtype of an array but the
        // type of anything else.
        if (!nb::isinstance(param, np.attr("ndarray")) ||
            !nb::cast<bool>(np.attr("issubdtype")(param.attr("dtype"), np.attr("floating"))))
          throw nb::type_error(("MyAdam: param must be a NumPy array of a floating-point type, got " +
                                nb::cast<std::string>(nb::repr(nb::isinstance(param, np.attr("ndarray"))
                                                                   ? param.attr("dtype") : nb::borrow(param.type()))))
                                   .c_str());
        if (!nb::cast<bool>(param.attr("flags").attr("writeable")))
          throw std::invalid_argument("MyAdam: param is read-only, and every step writes into it");
        // nanobind has already allocated the memory, so the object is constructed in place. The
        // moments take the flattened shape, for example 8 x 12 for a param of shape (8, 3, 2, 2);
        // to_mat flattens the gradient of each step the same way.
        new (self) PyAdam{param, MyAdam(to_mat(param), lr)};
      }, "param"_a, "lr"_a)
      .def_prop_ro("t", [](const PyAdam& a) { return a.adam.t; })
      .def_prop_ro("lr", [](const PyAdam& a) { return a.adam.lr; })
      .def_prop_ro("param", [](const PyAdam& a) { return a.param; })
      .def("step", [](PyAdam& a, nb::handle grad) {
        need_real(grad, "MyAdam.step: grad");
        std::vector<size_t> shape = shape_of(a.param);
        // The array is read afresh at every step, so changes the caller makes to it between steps
        // are the starting point of the next one. Only the moments and the step count carry over
        // inside `adam`.
        Mat p = to_mat(a.param);
        a.adam.step(p, to_mat(grad));
        // Copies into the caller's array in its original shape, so the object it handed in, and
        // not a new one, holds the updated values.
        nb::module_::import_("numpy").attr("copyto")(a.param, from_mat(p, shape), "casting"_a = "unsafe");
      }, "grad"_a);

  nb::class_<Layer>(m, "Layer")
      .def("__init__", [](Layer* l, const std::string& kind, nb::handle weight, std::vector<int64_t> kernel_size,
                          std::vector<int64_t> stride, std::vector<int64_t> padding,
                          std::vector<int64_t> dilation, int64_t groups) {
        new (l) Layer();
        if (kind == "Conv2d") l->kind = Layer::Kind::Conv2d;
        else if (kind == "Linear") l->kind = Layer::Kind::Linear;
        else if (kind == "Conv1D") l->kind = Layer::Kind::Conv1D;
        else throw NotImplementedError("not support yet");
        // The full shape is stored next to the flat row-major values. Both are needed later: the
        // weight property and the codes of startquant are given back in this shape.
        for (size_t d : shape_of(weight)) l->shape.push_back(int64_t(d));
        Mat wm = to_mat(weight);
        l->weight.assign(wm.data(), wm.data() + wm.size());
        auto pair = [](const std::vector<int64_t>& v, std::array<int64_t, 2>& out) {
          // One size stands for both axes: {3} becomes {3, 3}, while {1, 2} is taken as it is. An
          // empty list or more than two sizes are refused.
          if (v.size() == 1) out = {v[0], v[0]};
          else if (v.size() == 2) out = {v[0], v[1]};
          else throw std::invalid_argument("Layer: expected one or two sizes");
        };
        pair(kernel_size, l->kernel);
        pair(stride, l->stride);
        pair(padding, l->padding);
        pair(dilation, l->dilation);
        l->groups = groups;
      }, "kind"_a, "weight"_a, "kernel_size"_a = std::vector<int64_t>{1}, "stride"_a = std::vector<int64_t>{1},
         "padding"_a = std::vector<int64_t>{0}, "dilation"_a = std::vector<int64_t>{1}, "groups"_a = 1)
      .def_prop_ro("weight", [](const Layer& l) {
        // Returns a copy each time, so writing into the array on the Python side does not change
        // the layer.
        std::vector<size_t> shape(l.shape.begin(), l.shape.end());
        return from_data(l.weight.data(), shape);
      });

  // The constructor takes the Layer by reference, so keep_alive ties the Python Layer to the
  // solver's lifetime; without it the layer could be collected while the solver still uses it.
  nb::class_<decoupleQ>(m, "decoupleQ")
      .def(nb::init<Layer&, std::string, bool>(), "layer"_a, "name"_a = "", "print_log"_a = false,
           nb::keep_alive<1, 2>())
      .def_ro("rows", &decoupleQ::rows)
      .def_ro("columns", &decoupleQ::columns)
      .def_ro("nsamples", &decoupleQ::nsamples)
      .def_rw("print_log", &decoupleQ::print_log)
      .def_prop_rw("quantizer", [](const decoupleQ& d) { return d.quantizer; },
                   [](decoupleQ& d, std::shared_ptr<Quantizer> q) {
                     // Python's None arrives as an empty pointer and is refused, so that
                     // assignment cannot leave the solver without a quantiser. A real one is
                     // shared and not copied: changes made to it through Python afterwards reach
                     // the solver too.
                     if (!q) throw std::invalid_argument("decoupleQ.quantizer: a Quantizer is required");
                     d.quantizer = std::move(q);
                   })
      .def_prop_ro("H", [](const decoupleQ& d) {
        // None until there is a matrix, and then a copy of its present state, which does not
        // follow later batches.
        return d.H() ? from_mat(*d.H()) : nb::none();
      })
      .def("add_batch", [](decoupleQ& d, nb::handle inp, nb::handle /*out*/, nb::handle mask) {
        // `a` must stay in scope until add_batch has returned, because the solver reads straight
        // from this array's memory.
        nb::object a = numpy_f64(inp);
        std::vector<int64_t> shape;
        for (size_t s : shape_of(a)) shape.push_back(int64_t(s));
        auto arr = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(a);
        std::optional<Mat> mk;
        if (!mask.is_none()) mk = to_mat(nb::module_::import_("numpy").attr("ravel")(numpy_f64(mask)), true);
        // The mask has one weight per sample: a row of the flattened input, or an image of a
        // convolution's batch.
        int64_t samples = shape.empty() ? 1 : shape[0];
        if (d.layer.kind != Layer::Kind::Conv2d) {
          const int64_t f = shape.empty() ? 1 : shape.back();
          int64_t total = 1;
          for (int64_t v : shape) total *= v;
          // The last axis holds the features and everything before it counts samples: (2, 5, 16)
          // has 160 / 16 = 10 samples, while a Conv2d batch of shape (4, 3, 32, 32) has 4. A last
          // axis of length 0 gives 0 samples instead of a division by zero.
          samples = f ? total / f : 0;
        }
        // The mask goes on as a bare pointer without a length, so its size has to be checked here.
        if (mk && mk->size() != samples)
          throw std::invalid_argument("add_batch: the mask has " + std::to_string(mk->size()) + " values for " +
                                      std::to_string(samples) + " samples");
        // A null mask means none was given. The `out` argument is accepted for the caller's sake
        // and not read.
        d.add_batch(arr.data(), shape, mk ? mk->data() : nullptr);
      }, "inp"_a, "out"_a.none(), "mask"_a.none())
      .def("startquant", [](decoupleQ& d, nb::handle /*dev*/, int groupsize, bool symmetric, int max_iter_num,
                            int inner_iters_for_round, int iters_before_round, double lr, bool actorder,
                            std::string round_fn, double perdamp) {
        // Declared outside the inner block so that the result outlives the release of the lock.
        StartquantResult r;
        {
          // Lets other Python threads run during the long solve. Nothing in this block may touch a
          // Python object; the arrays are built after the block, when the lock is held again.
          nb::gil_scoped_release release;
          r = d.startquant(groupsize, symmetric, max_iter_num, inner_iters_for_round, iters_before_round,
                           lr, actorder, round_fn, perdamp);
        }
        std::vector<size_t> shape(d.layer.shape.begin(), d.layer.shape.end());
        // The codes travel as doubles because from_data takes nothing else; every int8 value is
        // exact in a double, so the conversion back loses nothing. The temporary vector lives
        // until the end of the statement, and from_data has copied it by then.
        nb::object codes = nb::module_::import_("numpy").attr("array")(
            from_data(std::vector<double>(r.w_int.begin(), r.w_int.end()).data(), shape), "dtype"_a = "int8");
        return nb::make_tuple(float32_of(r.scale_out), float32_of(r.zero_out), codes, from_vec(r.err));
      }, "dev"_a.none() = nb::none(), "groupsize"_a = -1, "symmetric"_a = false, "max_iter_num"_a = 4,
         "inner_iters_for_round"_a = 50, "iters_before_round"_a = 50, "lr"_a = 0.001, "actorder"_a = true,
         "round_fn"_a = "gptq", "perdamp"_a = 0.01)
      .def("free", &decoupleQ::free);

  // The constructor accepts any arguments and ignores them. A new object has the field defaults,
  // such as bounds of -8 and 7, until configure or the properties set others.
  nb::class_<Quantizer>(m, "Quantizer")
      .def("__init__", [](Quantizer* q, nb::args, nb::kwargs) { new (q) Quantizer(); })
      .def("configure", &Quantizer::configure, "bits"_a = 4, "perchannel"_a = true, "sym"_a = false,
           "grid"_a = 200, "maxshrink"_a = 0.8, "thr"_a = 0.01, "iters_for_scale"_a = 4,
           "zero_no_shift"_a = true)
      .def_rw("max_bound", &Quantizer::max_bound)
      .def_rw("min_bound", &Quantizer::min_bound)
      .def_rw("perchannel", &Quantizer::perchannel)
      .def_rw("sym", &Quantizer::sym)
      .def_rw("grid", &Quantizer::grid)
      .def_rw("maxshrink", &Quantizer::maxshrink)
      .def_rw("thr", &Quantizer::thr)
      .def_rw("iters_for_scale", &Quantizer::iters_for_scale)
      .def_rw("zero_no_shift", &Quantizer::zero_no_shift)
      .def("get_minmax", [](const Quantizer& q, nb::handle x, int groupsize) {
        // Unlike most methods below, x may have any number of axes: a weight of shape (8, 3, 2, 2)
        // is read as 8 rows of 12 values. The pair is returned minimum first, whereas
        // get_scale_zero_by_minmax takes the maximum first.
        const Mat xm = to_mat(x);
        need_row_values("get_minmax", "x", q, xm);
        auto [mn, mx] = q.get_minmax(xm, groupsize);
        return nb::make_tuple(from_mat(mn), from_mat(mx));
      }, "x"_a, "groupsize"_a)
      .def("get_scale_zero_by_minmax", [](const Quantizer& q, nb::handle xmax, nb::handle xmin) {
        // The computation pairs the elements of the two ranges, so their layout does not matter to
        // it; the shape of xmax is kept to give scale and zero the caller's axes again.
        std::vector<size_t> shape = shape_of(xmax);
        const Mat mx = to_mat(xmax, true), mn = to_mat(xmin, true);
        need_shape("get_scale_zero_by_minmax", "xmin", mn, mx.rows(), mx.cols());
        auto [s, z] = q.get_scale_zero_by_minmax(mx, mn);
        return nb::make_tuple(from_mat(s, shape), from_mat(z, shape));
      }, "xmax"_a, "xmin"_a)
      .def("get_fake_int_in", [](const Quantizer& q, nb::handle x, nb::handle scale, nb::handle zero,
                                 int groupsize, std::optional<bool> zns) {
        const Mat xm = to_mat2(x), sm = to_mat(scale), zm = to_mat(zero);
        need_params("get_fake_int_in", "scale", sm, xm, groupsize);
        need_params("get_fake_int_in", "zero", zm, xm, groupsize);
        return from_mat(q.get_fake_int_in(xm, sm, zm, groupsize, zns));
      }, "x"_a, "scale"_a, "zero"_a, "groupsize"_a = -1, "zero_no_shift"_a = nb::none())
      .def("get_scale_and_zero", [](const Quantizer& q, nb::handle xmin, nb::handle xmax, nb::handle x,
                                    nb::handle h, nb::handle scale_out, nb::handle zero_out,
                                    nb::handle best, nb::handle scale, nb::handle zero, int groupsize,
                                    nb::handle x0) {
        std::optional<Vec> b;
        if (!best.is_none()) b = to_vec(best);
        const char* fn = "get_scale_and_zero";
        const Mat mn = to_mat(xmin), mx = to_mat(xmax), xm = to_mat2(x), hm = to_mat2(h);
        const OptMat so = opt_mat(scale_out), zo = opt_mat(zero_out), sm = opt_mat(scale), zm = opt_mat(zero),
                     x0m = opt_mat(x0);
        // The search keeps one scale and zero row per row of x, in the ranges' shape.
        need_columns(fn, "x", xm);
        // Passing mn's own column count leaves only the rows to be compared. The columns are
        // settled by need_params two checks later: with x of 8 x 12 and groupsize 4, xmin must be
        // 8 x 3.
        need_shape(fn, "xmin", mn, xm.rows(), mn.cols());
        need_shape(fn, "xmax", mx, mn.rows(), mn.cols());
        need_params(fn, "xmin", mn, xm, groupsize);
        need_shape(fn, "h", hm, xm.cols(), xm.cols());
        // A scale and zero from an earlier search must have exactly the shape of the ranges,
        // because they are kept row by row beside the new ones; scale_out and zero_out may
        // broadcast.
        if (sm) need_shape(fn, "scale", *sm, mn.rows(), mn.cols());
        if (zm) need_shape(fn, "zero", *zm, mn.rows(), mn.cols());
        need_params(fn, "scale_out", so, xm, groupsize);
        need_params(fn, "zero_out", zo, xm, groupsize);
        if (x0m) need_shape(fn, "x0", *x0m, xm.rows(), xm.cols());
        // `best` is compared row by row, so it needs one error for each output channel.
        if (b && b->size() != xm.rows())
          bad_shape(fn, "best has " + std::to_string(b->size()) + " values for " + std::to_string(xm.rows()) + " rows");
        auto r = q.get_scale_and_zero(mn, mx, xm, hm, so, zo, b, sm, zm, groupsize, x0m);
        return nb::make_tuple(from_mat(r.scale), from_mat(r.zero), from_vec(r.best), from_vec(r.bestp));
      }, "xmin"_a, "xmax"_a, "x"_a, "h"_a, "scale_out"_a.none() = nb::none(),
         "zero_out"_a.none() = nb::none(), "best"_a.none() = nb::none(), "scale"_a.none() = nb::none(),
         "zero"_a.none() = nb::none(), "groupsize"_a = -1, "x0"_a.none() = nb::none())
      .def("quant_via_minmax", [](const Quantizer& q, nb::handle x, int groupsize, nb::handle h,
                                  nb::handle bestp) {
        std::optional<Vec> b;
        if (!bestp.is_none()) b = to_vec(bestp);
        const Mat xm = to_mat2(x), hm = to_mat2(h);
        need_row_values("quant_via_minmax", "x", q, xm);
        need_shape("quant_via_minmax", "h", hm, xm.cols(), xm.cols());
        auto [xq, p] = q.quant_via_minmax(xm, groupsize, hm, b);
        return nb::make_tuple(from_mat(xq), from_vec(p));
      }, "x"_a, "groupsize"_a, "h"_a, "bestp"_a.none() = nb::none())
      .def("get_scale_and_zero_out", [](const Quantizer& q, nb::handle x, nb::handle scale,
                                        nb::handle zero, nb::handle h, nb::handle x0, nb::handle x_int) {
        // x is required and must be 2-D here, even when x_int supplies the codes.
        const Mat xm = to_mat2(x), hm = to_mat2(h);
        const OptMat sm = opt_mat(scale), zm = opt_mat(zero), x0m = opt_mat(x0), xim = opt_mat(x_int);
        need_fit_shapes("get_scale_and_zero_out", &xm, hm, "h", x0m, xim);
        auto r = q.get_scale_and_zero_out(xm, sm, zm, hm, x0m, xim);
        return nb::make_tuple(from_mat(r.scale_out), from_mat(r.zero_out), from_vec(r.err));
      }, "x"_a, "scale"_a.none(), "zero"_a.none(), "h"_a, "x0"_a.none() = nb::none(),
         "x_int"_a.none() = nb::none())
      .def("get_scale_out_sym", [](const Quantizer& q, nb::handle h, nb::handle x0, nb::handle x_int,
                                   int groupsize) {
        const Mat hm = to_mat2(h), x0m = to_mat2(x0), xim = to_mat2(x_int);
        // There is no x in this fit, as the codes are always handed in; x0 is the target that they
        // and H are checked against.
        need_fit_shapes("get_scale_out_sym", nullptr, hm, "h", x0m, xim);
        need_group_width("get_scale_out_sym", groupsize);
        auto [s, err] = q.get_scale_out_sym(hm, x0m, xim, groupsize);
        return nb::make_tuple(from_mat(s), from_vec(err));
      }, "h"_a, "x0"_a, "x_int"_a, "groupsize"_a = -1)
      .def("get_scale_and_zero_out_group", [](const Quantizer& q, nb::handle x, nb::handle scale,
                                              nb::handle zero, nb::handle h, int groupsize,
                                              nb::handle x0, nb::handle x_int, bool double_precision) {
        if (h.is_none()) throw std::invalid_argument("get_scale_and_zero_out_group: H is required");
        // Without double precision the systems are solved in the codes' own type: float32
        // codes (given, or derived from a float32 x) in float32.
        const bool solve_float32 = !double_precision && is_float32(x_int.is_none() ? x : x_int);
        const OptMat xm = opt_mat(x), sm = opt_mat(scale), zm = opt_mat(zero), x0m = opt_mat(x0),
                     xim = opt_mat(x_int);
        const Mat hm = to_mat2(h);
        // With x, x0 and x_int all open to None, the check lets a call with neither x nor x0
        // through, so that the solver reports it itself.
        need_fit_shapes("get_scale_and_zero_out_group", xm ? &*xm : nullptr, hm, "H", x0m, xim);
        need_group_width("get_scale_and_zero_out_group", groupsize);
        auto r = q.get_scale_and_zero_out_group(xm, sm, zm, hm, groupsize, x0m, xim, solve_float32);
        // The hand-over returns the per-row fit's results as they are.
        if (r.handed_over) return nb::make_tuple(from_mat(r.scale_out), from_mat(r.zero_out), from_vec(r.err));
        // Scale and offset leave as float32 arrays, whichever precision the systems were solved
        // in; the errors stay float64.
        return nb::make_tuple(float32_of(r.scale_out), float32_of(r.zero_out), from_vec(r.err));
      }, "x"_a.none() = nb::none(), "scale"_a.none() = nb::none(), "zero"_a.none() = nb::none(),
         "H"_a.none() = nb::none(), "groupsize"_a = -1, "x0"_a.none() = nb::none(),
         "x_int"_a.none() = nb::none(), "double_precision"_a = true)
      .def("find_params", [](const Quantizer& q, nb::handle x, int groupsize, nb::handle h,
                             nb::handle /*best: never read*/, nb::handle x0) {
        // A missing H is an AssertionError here, whereas get_scale_and_zero_out_group raises
        // ValueError for it.
        if (h.is_none()) throw AssertionError();
        const Mat xm = to_mat2(x), hm = to_mat2(h);
        const OptMat x0m = opt_mat(x0);
        need_row_values("find_params", "x", q, xm);
        // Every stage measures its error as (q - x0) H (q - x0)^T row by row.
        need_shape("find_params", "H", hm, xm.cols(), xm.cols());
        if (x0m) need_shape("find_params", "x0", *x0m, xm.rows(), xm.cols());
        // No earlier result is passed as `minmax`, so the first stage is computed anew on each
        // call from Python. How many stages follow depends on iters_for_scale.
        auto r = q.find_params(xm, groupsize, hm, x0m);
        return nb::make_tuple(from_mat(r.scale), from_mat(r.zero), from_mat(r.scale_out),
                              from_mat(r.zero_out), from_vec(r.best));
      }, "x"_a, "groupsize"_a = -1, "H"_a.none() = nb::none(), "best"_a.none() = nb::none(),
         "x0"_a.none() = nb::none())
      .def("free", [](const Quantizer&) {});

  bind_gdq(m);
}
