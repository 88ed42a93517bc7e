// Corrections of operator parameters held in constants: Reshape shapes, BatchNormalization
// statistics folded into scale and bias, Gemm biases of one row per output column, and
// PRelu slopes without their batch dimension.
#include <cmath>

#include "api/pass_driver/correct_ops.h"
#include "base/addon_kind/float_convert.h"
#include "common/error.h"
#include "common/pytext.h"

namespace vexo::correct {

using onnx::NodeProto;

// ---------------------------------------------------------------------------------------
// Reshape: the shape constant holds the recorded output shape, with no -1 or 0 left.

void correct_reshape(Ctx& c, NodeProto& node) {
  IRGraph& ir = c.ir;
  if (node.input_size() < 2 || node.output_size() < 1) return;
  std::optional<Tensor> p_const = ir.get_const(node.input(1));
  if (!p_const) return;
  const std::vector<int64_t> p_shape = int_values(*p_const);
  std::optional<Shape> o_rec = ir.get_shape(node.output(0));
  // Without a recorded output shape there is nothing to write in place of -1 and 0.
  std::optional<IntShape> o_shape = o_rec ? known_sizes(*o_rec) : std::nullopt;
  if (!o_shape || (o_shape->empty() && !p_shape.empty())) return;
  if (p_shape == *o_shape) return;
  // A size 0 written into the shape copies the input's size there unless allowzero is set:
  // an empty output's sizes are no shape to write.
  const bool literal_zero = !attr_of(ir, node, "allowzero", AttrValue::Kind::INT, false).is_none() &&
                            attr_of(ir, node, "allowzero", AttrValue::Kind::INT, false).as_int() == 1;
  auto has_zero = [](const IntShape& s) { return std::find(s.begin(), s.end(), 0) != s.end(); };
  if (!literal_zero && has_zero(*o_shape)) return;

  std::string inp1 = node.input(1);
  const bool placeholders = std::find(p_shape.begin(), p_shape.end(), -1) != p_shape.end() ||
                            std::find(p_shape.begin(), p_shape.end(), 0) != p_shape.end();
  if (!placeholders) inp1 = c.own_name(inp1);

  const DynamicShapes* dyn = ir.dynamic_shapes ? &*ir.dynamic_shapes : nullptr;
  auto entry = dyn ? dyn->find(node.output(0)) : DynamicShapes::const_iterator();
  if (ir.dynamic_diff && dyn && entry != dyn->end()) {
    std::vector<Tensor> shapes;
    for (const Shape& s : entry->second) {
      std::optional<IntShape> sizes = known_sizes(s);
      if (sizes && !literal_zero && has_zero(*sizes)) return;
      if (!sizes)
        throw Error(pytext::format("The output {} of the Reshape {} has the shape {} in a shape set, which has no sizes",
                                   {pytext::repr(node.output(0)), pytext::repr(node.name()), pytext::repr(s)}));
      shapes.push_back(int64_vector(*sizes));
    }
    (*ir.dynamic_diff)[inp1] = shapes;
    ir.set_const(inp1, shapes.front());
  } else {
    // Per-set constants without per-set shapes for this output: the recorded shape is the
    // one known, so the node never points at a name that holds nothing.
    ir.set_const(inp1, int64_vector(*o_shape));
  }
  node.set_input(1, inp1);
  c.line(node, "{} ({}): correct shape param");
}

// ---------------------------------------------------------------------------------------
// BatchNormalization: no negative variance, and mean and variance folded into scale and
// bias (mean 0, variance 1 left), computed element by element in the parameters' own
// float type as NumPy computes it, so the folded node gives the same float32 results.

namespace {

// Element access in the parameters' type, rounding each operation's result to it.
template <class T>
struct Plain {
  using Elem = T;
  static double get(T v) { return v; }
  static T put(double v) { return static_cast<T>(v); }
};
struct Half {
  using Elem = uint16_t;
  static double get(uint16_t v) { return addon::half_to_float(v); }
  static uint16_t put(double v) { return addon::float_to_half(static_cast<float>(v)); }
};

// sqrt(var + eps) in the variance's own type, each operation rounded to it, as NumPy
// computes it before the quotients meet the scale.
template <class A>
Tensor root_var_eps(const Tensor& var, double eps_in) {
  using E = typename A::Elem;
  using F = std::conditional_t<std::is_same_v<E, double>, double, float>;
  const F eps = static_cast<F>(A::get(A::put(eps_in)));
  auto r = [](F x) { return static_cast<F>(A::get(A::put(x))); };
  Tensor out(var.dtype(), var.shape());
  const E* v = var.data<E>();
  E* o = out.data<E>();
  for (int64_t k = 0; k < var.numel(); ++k) o[k] = A::put(r(std::sqrt(r(static_cast<F>(A::get(v[k])) + eps))));
  return out;
}

// b_new = B - (scale * mean) / denom and s_new = scale / denom * sqrt(1 + eps), each operation rounded to
// the element type before the next, in NumPy's order.
template <class A>
void fold_bn(const Tensor& scale, const Tensor& bias, const Tensor& mean, const Tensor& denom, double eps_in,
             Tensor& scale_new, Tensor& bias_new) {
  using E = typename A::Elem;
  using F = std::conditional_t<std::is_same_v<E, double>, double, float>;
  const E* s = scale.data<E>();
  const E* b = bias.data<E>();
  const E* m = mean.data<E>();
  const E* d = denom.data<E>();
  E* so = scale_new.data<E>();
  E* bo = bias_new.data<E>();
  auto at = [](const Tensor& t, const E* p, int64_t k) { return static_cast<F>(A::get(p[t.numel() == 1 ? 0 : k])); };
  auto r = [](F x) { return static_cast<F>(A::get(A::put(x))); };
  // The node keeps its epsilon beside the unit variance and so divides by sqrt(1 + eps):
  // the scale carries that factor back.
  const F eps = static_cast<F>(A::get(A::put(eps_in)));
  const F unit_root = r(std::sqrt(r(F(1) + eps)));
  for (int64_t k = 0; k < scale_new.numel(); ++k) {
    const F den = at(denom, d, k);
    so[k] = A::put(r(r(at(scale, s, k) / den) * unit_root));
    const F prod = r(at(scale, s, k) * at(mean, m, k));
    F quot = r(prod / den);
    // A product past the type's range the node itself never forms: it subtracts the mean
    // before it scales. The quotient is then taken whole, in a wider type.
    if (std::isinf(quot) && std::isfinite(at(scale, s, k)) && std::isfinite(at(mean, m, k)) && std::isfinite(den))
      quot = r(static_cast<F>(static_cast<long double>(at(scale, s, k)) * at(mean, m, k) / den));
    bo[k] = A::put(r(at(bias, b, k) - quot));
  }
}

// The floating types the statistics may have, narrowest first; -1 for any other.
int float_rank(DType dt) {
  switch (dt) {
    case DType::FLOAT16: return 0;
    case DType::FLOAT: return 1;
    case DType::DOUBLE: return 2;
    default: return -1;
  }
}

double get_float(const Tensor& t, int64_t k) {
  switch (t.dtype()) {
    case DType::FLOAT16: return addon::half_to_float(t.data<uint16_t>()[k]);
    case DType::FLOAT: return t.data<float>()[k];
    default: return t.data<double>()[k];
  }
}

// A widening conversion between the floating types, exact as NumPy's promotion.
Tensor widen_to(const Tensor& t, DType dt) {
  if (t.dtype() == dt) return t;
  Tensor out(dt, t.shape());
  for (int64_t k = 0; k < t.numel(); ++k) {
    const double v = get_float(t, k);
    if (dt == DType::FLOAT) out.data<float>()[k] = static_cast<float>(v);
    else out.data<double>()[k] = v;
  }
  return out;
}

bool any_not(const Tensor& t, double value) {
  for (double x : [&] {
         std::vector<double> out;
         switch (t.dtype()) {
           case DType::FLOAT: for (int64_t k = 0; k < t.numel(); ++k) out.push_back(t.data<float>()[k]); break;
           case DType::DOUBLE: for (int64_t k = 0; k < t.numel(); ++k) out.push_back(t.data<double>()[k]); break;
           case DType::FLOAT16:
             for (int64_t k = 0; k < t.numel(); ++k) out.push_back(addon::half_to_float(t.data<uint16_t>()[k]));
             break;
           default:
             for (int64_t v : int_values(t)) out.push_back(static_cast<double>(v));
         }
         return out;
       }())
    if (x != value) return true;
  return false;
}

Tensor filled(const Tensor& like, double value) {
  Tensor out(like.dtype(), like.shape());
  for (int64_t k = 0; k < out.numel(); ++k) switch (like.dtype()) {
      case DType::FLOAT: out.data<float>()[k] = static_cast<float>(value); break;
      case DType::DOUBLE: out.data<double>()[k] = value; break;
      case DType::FLOAT16: out.data<uint16_t>()[k] = addon::float_to_half(static_cast<float>(value)); break;
      default: throw TypeError("BatchNormalization statistics of type " + dtype_name(like.dtype()));
    }
  return out;
}

}  // namespace

void correct_batchnorm(Ctx& c, NodeProto& node) {
  IRGraph& ir = c.ir;
  if (node.input_size() < 5) return;
  const std::string& var_name = node.input(4);
  std::optional<Tensor> var = is_const(ir, var_name) ? ir.get_const(var_name, false) : std::nullopt;
  // Read whatever field holds the values: models keep their initializers in raw bytes.
  if (var && var->dtype() == DType::FLOAT) {
    // Each shape set's variance, where they differ, is clamped too.
    std::vector<Tensor> per_set;
    bool modified = false;
    for (int64_t s = 0; s < set_count(ir); ++s) {
      std::optional<Tensor> v = s == 0 ? var : const_in_set(ir, var_name, s);
      if (!v || v->dtype() != DType::FLOAT) return;
      Tensor fixed = v->clone();
      float* p = fixed.data<float>();
      for (int64_t k = 0; k < fixed.numel(); ++k)
        if (p[k] < 0) {
          p[k] = 0;
          modified = true;
        }
      per_set.push_back(std::move(fixed));
    }
    if (modified) {
      var = per_set.front();
      set_const_per_set(ir, var_name, std::move(per_set));
      c.line(node, "{} ({}): correct neg var param");
    }
  }
  if (ir.qat && ir.opt_level != 3) return;
  // In training mode the node normalises with the batch's own statistics, not the constants.
  if (const AttrValue mode = attr_of(ir, node, "training_mode", AttrValue::Kind::INT); !mode.is_none() && mode.as_int() != 0) return;

  // Statistics computed at run time cannot be folded; such a node is left as it is.
  for (int i = 1; i <= 4; ++i)
    if (!is_const(ir, node.input(i))) return;
  // The parameters of every shape set fold, each with its own values where the sets differ.
  const std::vector<std::string> ins = {node.input(1), node.input(2), node.input(3), node.input(4)};
  bool any_stats = false;
  for (int64_t s = 0; s < set_count(ir) && !any_stats; ++s) {
    std::optional<Tensor> m = const_in_set(ir, ins[2], s), v = s == 0 ? var : const_in_set(ir, ins[3], s);
    if (!m || !v) return;
    any_stats = any_not(*m, 0) || any_not(*v, 1);
  }
  if (!any_stats) return;

  const double epsilon = attr_of(ir, node, "epsilon", AttrValue::Kind::FLOAT).as_float();
  std::vector<std::vector<Tensor>> folded(4);
  for (int64_t s = 0; s < set_count(ir); ++s) {
    std::optional<Tensor> got[4];
    for (int i = 0; i < 4; ++i) {
      got[i] = i == 3 && s == 0 ? var : const_in_set(ir, ins[static_cast<size_t>(i)], s);
      if (!got[i]) return;
    }
    const Tensor &scale_np = *got[0], &B_np = *got[1], &mean_np = *got[2], &var_np = *got[3];
    // Scale and bias may have a type of their own beside the statistics' (from opset 15): the
    // results take the wider one, as NumPy promotes them.
    DType dt = scale_np.dtype();
    int64_t n = 1;
    for (const Tensor* t : {&scale_np, &B_np, &mean_np, &var_np}) {
      if (float_rank(t->dtype()) < 0)
        throw TypeError(pytext::format("The BatchNormalization {} has parameters of type {}",
                                       {pytext::repr(node.name()), dtype_name(t->dtype())}));
      if (float_rank(t->dtype()) > float_rank(dt)) dt = t->dtype();
      if (t->numel() != 1 && n != 1 && t->numel() != n)
        throw Error(pytext::format("The BatchNormalization {} has parameters of different lengths",
                                   {pytext::repr(node.name())}));
      n = std::max(n, t->numel());
    }
    const Tensor& widest = scale_np.numel() == n ? scale_np : B_np.numel() == n ? B_np : mean_np.numel() == n ? mean_np : var_np;
    Tensor scale_np_new(dt, widest.shape());
    Tensor B_np_new(dt, widest.shape());
    Tensor denom = var_np.dtype() == DType::FLOAT    ? root_var_eps<Plain<float>>(var_np, epsilon)
                   : var_np.dtype() == DType::DOUBLE ? root_var_eps<Plain<double>>(var_np, epsilon)
                                                     : root_var_eps<Half>(var_np, epsilon);
    const Tensor s_in = widen_to(scale_np, dt), b_in = widen_to(B_np, dt), m_in = widen_to(mean_np, dt);
    denom = widen_to(denom, dt);
    switch (dt) {
      case DType::FLOAT: fold_bn<Plain<float>>(s_in, b_in, m_in, denom, epsilon, scale_np_new, B_np_new); break;
      case DType::DOUBLE: fold_bn<Plain<double>>(s_in, b_in, m_in, denom, epsilon, scale_np_new, B_np_new); break;
      default: fold_bn<Half>(s_in, b_in, m_in, denom, epsilon, scale_np_new, B_np_new); break;
    }
    folded[0].push_back(std::move(scale_np_new));
    folded[1].push_back(std::move(B_np_new));
    folded[2].push_back(filled(mean_np, 0));
    folded[3].push_back(filled(var_np, 1));
  }
  for (int i = 1; i <= 4; ++i) {
    const std::string name = c.own_name(node.input(i));
    node.set_input(i, name);
    set_const_per_set(ir, name, std::move(folded[static_cast<size_t>(i - 1)]));
  }
  c.line(node, "{} ({}): fuse mean/var to scale/B");
}

// ---------------------------------------------------------------------------------------
// Gemm: a bias [1, N], one column per output column of the product.

void correct_gemm(Ctx& c, NodeProto& node) {
  IRGraph& ir = c.ir;
  if (node.input_size() < 3) return;
  const std::string c_name = node.input(2);
  // A computed bias has no values to repeat, and no recorded shape reads as a scalar.
  if (!is_const(ir, c_name)) return;
  std::optional<Shape> rec = ir.get_shape(c_name);
  if (!rec) return;
  IntShape c_shape = *known_sizes(*rec);
  if (c_shape.empty()) c_shape = {1};
  if (c_shape.size() == 1) {
    c_shape = {1, c_shape[0]};
    ir.set_shape(c_name, to_shape(c_shape));
    c.line(node, "{} ({}): correct bias shape");
  }
  if (c_shape[1] != 1) return;
  const bool transB = attr_of(ir, node, "transB", AttrValue::Kind::INT).as_int() != 0;
  // The bias is repeated to the output's columns in each shape set: B's columns may differ
  // between the sets, and a bias of one set's width fits no other.
  std::vector<int64_t> out_chs;
  for (int64_t set = 0; set < set_count(ir); ++set) {
    std::optional<Shape> b_rec = shape_in_set(ir, node.input(1), set);
    std::optional<IntShape> b_shape = b_rec ? known_sizes(*b_rec) : std::nullopt;
    if (!b_shape || b_shape->size() < 2) return;
    out_chs.push_back(transB ? (*b_shape)[0] : (*b_shape)[1]);
  }
  if (std::all_of(out_chs.begin(), out_chs.end(), [](int64_t n) { return n == 1; })) return;
  Tensor c_const = ir.get_const(c_name)->reshape(c_shape);
  std::vector<Tensor> repeated;
  for (int64_t out_ch : out_chs) repeated.push_back(*broadcast_to(c_const, {c_shape[0], out_ch}));
  set_const_per_set(ir, c_name, std::move(repeated));
  c.line(node, "{} ({}): correct bias shape");
}

// ---------------------------------------------------------------------------------------
// PRelu: a slope [1, C, 1, 1] becomes [C, 1, 1], a constant of its own.

void correct_prelu(Ctx& c, NodeProto& node) {
  IRGraph& ir = c.ir;
  if (node.input_size() < 2) return;
  std::optional<Tensor> slope = ir.get_const(node.input(1));
  if (!slope || slope->ndim() != 4 || slope->shape()[0] != 1) return;
  // The leading 1 only goes where the data has four dimensions or more: against fewer it
  // gives the output its rank.
  std::optional<Shape> data = ir.get_shape(node.input(0));
  if (!data || data->size() < 4) return;
  const std::string ori_inp1 = node.input(1);
  // A slope that differs between shape sets keeps each set's values under the new name.
  std::vector<Tensor> per_set;
  for (int64_t k = 0; k < set_count(ir); ++k) {
    std::optional<Tensor> v = const_in_set(ir, ori_inp1, k);
    if (!v || v->shape() != slope->shape()) return;
    const auto& s = v->shape();
    per_set.push_back(v->clone().reshape({s[1], s[2], s[3]}));
  }
  const std::string name = c.own_name(ori_inp1);
  node.set_input(1, name);
  set_const_per_set(ir, name, std::move(per_set));
  if (c.qat_inf.contains(ori_inp1)) c.qat_inf.copy_entry(ori_inp1, name);
  c.line(node, "{} ({}): correct slope param");
}

}  // namespace vexo::correct
