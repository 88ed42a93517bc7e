// Channel pruning: the forward and backward sweeps and their per-operator rules.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_set>

#include "api/channel_trim/trim_internal.h"
#include "api/vexo_utils/align.h"
#include "common/error.h"
#include "common/pytext.h"

namespace vexo::channel_trim {

using onnx::NodeProto;

namespace {
const std::unordered_set<std::string> BROADCAST_OP = {
    "Abs", "Asin", "Asinh", "Atan", "Atanh", "AveragePool", "BitShift", "Cast", "Ceil", "DequantizeLinear",
    "Dropout", "Erf", "Floor", "GlobalAveragePool", "GlobalLpPool", "GlobalMaxPool", "Identity", "MaxPool",
    "MaxRoiPool", "MaxUnpool", "QuantizeLinear", "Reciprocal", "Resize", "RoiAlign", "Round", "Sign", "Sin",
    "Sinh", "Sqrt", "Squeeze", "Tan", "Tanh", "CastLike", "Celu", "Clip", "Elu", "HardSwish", "LeakyRelu",
    "PRelu", "Relu", "Selu", "Shrink", "exDataConvert", "exRoiAlign", "exHardSelfGate", "exSelfGate",
    "exSoftGate", "exGelu"};
const std::unordered_set<std::string> BROADCAST_OP_BACK = {"Acos", "Acosh", "Cos",   "Cosh",    "Exp",         "IsInf",
                                                           "IsNaN", "Log",   "Neg", "Not", "Sigmoid", "HardSigmoid"};
const std::unordered_set<std::string> BROADCAST_OP_LIMIT = {
    "Pad",       "Slice",      "Reshape",    "Transpose",  "Unsqueeze", "Compress", "Gather",
    "GatherElements", "ScatterElements", "ScatterND", "Tile", "ReduceMax", "ReduceMean", "ReduceMin",
    "ReduceProd", "ReduceSum", "ReduceL1", "ReduceL2", "ReduceSumSquare"};
const std::unordered_set<std::string> POINTWISE_OP = {"Add", "And",  "Div", "Greater", "Less",
                                                      "Max", "Min",  "Mul", "Or",      "Sub",
                                                      "Xor", "GreaterOrEqual", "LessOrEqual", "Equal", "Pow"};
}  // namespace

int64_t axis_of(const IRGraph& ir, const NodeProto& nod) {
  AttrValue v = ir.get_attr(nod, "axis");
  const int64_t axis = v.is_none() ? 0 : v.as_int();
  const bool split = nod.op_type() == "Split";
  const std::string& data = split ? nod.input(0) : nod.output(0);
  const std::optional<Shape> shape = ir.get_shape(data);
  if (!shape || shape->empty()) return axis;
  const auto rank = static_cast<int64_t>(shape->size());
  // An axis the tensor does not have is no axis "other than the channels": read as one, it
  // would hand each part every channel of a whole it does not have.
  if (axis < -rank || axis >= rank)
    throw Error("channel_trim: the axis " + std::to_string(axis) + " of the " + nod.op_type() + " '" + nod.name() +
                "' is outside the " + std::to_string(rank) + " dimensions of its " + (split ? "input" : "output") +
                " '" + data + "'!");
  // Counted from the end, the axis is the same one: -3 of a 4-D tensor is its channel axis.
  return axis < 0 ? axis + rank : axis;
}

bool is_conv_op(const std::string& op) { return op == "Conv" || op == "ConvTranspose"; }
bool in_broadcast_op(const std::string& op) { return BROADCAST_OP.count(op) != 0; }
bool in_broadcast_op_back(const std::string& op) { return BROADCAST_OP_BACK.count(op) != 0; }
bool in_broadcast_op_limit(const std::string& op) { return BROADCAST_OP_LIMIT.count(op) != 0; }
bool in_pointwise_op(const std::string& op) { return POINTWISE_OP.count(op) != 0; }

// ---- graph reads ----

std::vector<int64_t> shape_of(const IRGraph& ir, const std::string& name) {
  std::optional<Shape> shape = ir.get_shape(name);
  if (!shape) throw Error("channel_trim: the shape of '" + name + "' is unknown!");
  std::vector<int64_t> out;
  for (const ShapeDim& d : *shape) out.push_back(std::holds_alternative<int64_t>(d) ? std::get<int64_t>(d) : -1);
  return out;
}

int64_t dim_of(const std::vector<int64_t>& shape, size_t i, const std::string& name) {
  if (shape.size() <= i || shape[i] < 0)
    throw Error("channel_trim: the shape " + pytext::repr(shape) + " of '" + name + "' has no size at axis " +
                std::to_string(i) + "!");
  return shape[i];
}

const Chs& entry(const ZeroChs& zero_chs, const std::string& name) {
  auto it = zero_chs.find(name);
  if (it == zero_chs.end()) throw KeyError(pytext::repr(name));
  return it->second;
}

Chs entry_or_none(const ZeroChs& zero_chs, const std::string& name) {
  auto it = zero_chs.find(name);
  return it == zero_chs.end() ? Chs{} : it->second;
}

int64_t group_of(const IRGraph& ir, const NodeProto& nod) {
  AttrValue v = ir.get_attr(nod, "group");
  return v.is_none() ? 1 : v.as_int();
}

namespace {

// The integers of constant input `idx`; nullopt when it is left out or not a constant.
std::optional<std::vector<int64_t>> const_ints(const IRGraph& ir, const NodeProto& nod, int idx) {
  if (nod.input_size() <= idx || nod.input(idx).empty()) return std::nullopt;
  std::optional<Tensor> t = ir.get_const(nod.input(idx));
  if (!t) return std::nullopt;
  std::vector<int64_t> out;
  for (double v : values(*t)) out.push_back(static_cast<int64_t>(v));
  return out;
}

std::optional<std::vector<int64_t>> ints_attr(const IRGraph& ir, const NodeProto& nod, const std::string& name) {
  AttrValue v = ir.get_attr(nod, name, false);
  if (v.is_none()) return std::nullopt;
  return v.as_ints();
}

bool is_axis_1(int64_t axis, size_t rank) { return (axis < 0 ? axis + static_cast<int64_t>(rank) : axis) == 1; }

// A Pad keeps each channel's zeros where it adds nothing along the channel axis and fills
// with zeros, or repeats the channel's own values (edge, reflect, wrap).
bool pad_keeps_zeros(const IRGraph& ir, const NodeProto& nod, size_t rank) {
  const bool inputs = ir.opset >= 11;
  std::optional<std::vector<int64_t>> pads = inputs ? const_ints(ir, nod, 1) : ints_attr(ir, nod, "pads");
  if (!pads) return false;
  std::vector<int64_t> axes;
  if (inputs && nod.input_size() > 3 && !nod.input(3).empty()) {
    std::optional<std::vector<int64_t>> a = const_ints(ir, nod, 3);
    if (!a) return false;
    axes = *a;
  } else {
    for (size_t k = 0; k < rank; ++k) axes.push_back(static_cast<int64_t>(k));
  }
  if (pads->size() != 2 * axes.size()) return false;
  for (size_t k = 0; k < axes.size(); ++k)
    if (is_axis_1(axes[k], rank) && ((*pads)[k] != 0 || (*pads)[k + axes.size()] != 0)) return false;
  AttrValue mode = ir.get_attr(nod, "mode", false);
  if (!mode.is_none() && mode.as_str() != "constant") return true;
  if (!inputs) {
    AttrValue value = ir.get_attr(nod, "value", false);
    return value.is_none() || is_zero(value.as_float());
  }
  if (nod.input_size() <= 2 || nod.input(2).empty()) return true;
  std::optional<Tensor> value = ir.get_const(nod.input(2));
  return value && all_zero(*value);
}

// Whether the node takes each output channel from the input channel of the same index:
// equal channel counts alone do not tell a Gather or a reversing Slice along the channels,
// nor a Reshape whose target fixes the count the deletion changes.
bool keeps_each_channel(const IRGraph& ir, const NodeProto& nod, size_t rank) {
  const std::string& op = nod.op_type();
  if (op == "Reshape") {
    std::optional<std::vector<int64_t>> target = const_ints(ir, nod, 1);
    return target && target->size() >= 2 && ((*target)[1] == 0 || (*target)[1] == -1);
  }
  if (op == "Pad") return pad_keeps_zeros(ir, nod, rank);
  if (op == "Slice") {
    std::optional<std::vector<int64_t>> axes, starts;
    if (ir.opset >= 10) {
      starts = const_ints(ir, nod, 1);
      axes = nod.input_size() > 3 && !nod.input(3).empty() ? const_ints(ir, nod, 3) : std::nullopt;
      if (nod.input_size() > 3 && !nod.input(3).empty() && !axes) return false;
    } else {
      starts = ints_attr(ir, nod, "starts");
      axes = ints_attr(ir, nod, "axes");
    }
    if (!axes) {
      if (!starts) return false;
      axes.emplace();
      for (size_t k = 0; k < starts->size(); ++k) axes->push_back(static_cast<int64_t>(k));
    }
    return std::none_of(axes->begin(), axes->end(), [&](int64_t a) { return is_axis_1(a, rank); });
  }
  if (op == "Gather" || op == "GatherElements" || op == "ScatterElements" || op == "Compress") {
    AttrValue axis = ir.get_attr(nod, "axis", false);
    return !is_axis_1(axis.is_none() ? 0 : axis.as_int(), rank);
  }
  if (op == "ScatterND") {
    // Index tuples of more than one entry address the channels.
    std::optional<Shape> idx = nod.input_size() > 1 ? ir.get_shape(nod.input(1)) : std::nullopt;
    return idx && !idx->empty() && idx->back() == ShapeDim(int64_t{1});
  }
  return true;
}

// A Squeeze keeps the channels on axis 1 only where it removes no axis before them: the
// batch of 1 that a Squeeze without axes also removes would move them to axis 0.
bool squeeze_keeps_axis_1(const IRGraph& ir, const NodeProto& nod) {
  const std::vector<int64_t> i_shape = shape_of(ir, nod.input(0));
  std::optional<std::vector<int64_t>> axes = ir.opset >= 13 ? const_ints(ir, nod, 1) : ints_attr(ir, nod, "axes");
  const bool given = ir.opset >= 13 ? nod.input_size() > 1 && !nod.input(1).empty() : axes.has_value();
  if (given && !axes) return false;
  if (!given) return i_shape.size() >= 2 && i_shape[0] != 1 && i_shape[1] != 1;
  const int64_t rank = static_cast<int64_t>(i_shape.size());
  return std::all_of(axes->begin(), axes->end(), [&](int64_t a) { return (a < 0 ? a + rank : a) >= 2; });
}

}  // namespace

bool _can_broadcast(IRGraph& ir, const NodeProto& nod) {
  const std::string& op = nod.op_type();
  if (op == "Squeeze") return squeeze_keeps_axis_1(ir, nod);
  if (!in_broadcast_op_limit(op)) {
    // A Resize may scale the channel axis too; where both shapes are known, the count must stay.
    const std::optional<Shape> i = ir.get_shape(nod.input(0)), o = ir.get_shape(nod.output(0));
    // The operators that may change the count keep their channels unless both counts are
    // known and equal (sizes fed at run time leave them unknown).
    static const std::set<std::string> resizing{"Resize", "Upsample", "RoiAlign", "MaxRoiPool", "MaxUnpool"};
    if (resizing.count(op)) {
      // A Resize to given sizes names the channel count itself: the pruned count is not it.
      if (op == "Resize" && nod.input_size() > 3 && !nod.input(3).empty()) return false;
      if (!i || !o || i->size() < 2 || o->size() < 2) return false;
      const auto *a = std::get_if<int64_t>(&(*i)[1]), *b = std::get_if<int64_t>(&(*o)[1]);
      return a && b && *a == *b;
    }
    return !(i && o && i->size() >= 2 && o->size() >= 2 && (*i)[1] != (*o)[1]);
  }
  std::vector<int64_t> i_shape = shape_of(ir, nod.input(0)), o_shape = shape_of(ir, nod.output(0));
  if (i_shape.size() < 2 || o_shape.size() < 2) return false;
  bool same;
  if (op == "Reshape" || op == "Unsqueeze") {
    same = i_shape[0] == o_shape[0] && i_shape[1] == o_shape[1];
  } else if (op == "Transpose") {
    AttrValue perm = ir.get_attr(nod, "perm");
    same = !perm.is_none() && perm.as_ints().size() > 1 && perm.as_ints()[1] == 1;
  } else if (op.rfind("Reduce", 0) == 0) {
    same = i_shape[1] == o_shape[1] && i_shape.size() == o_shape.size();
  } else {
    same = i_shape[1] == o_shape[1];
  }
  return same && keeps_each_channel(ir, nod, i_shape.size());
}

// ---- arrays ----

bool is_zero(double x) { return std::fabs(x) <= 1e-8; }

namespace {
double half_to_double(uint16_t h) {
  int exp = (h >> 10) & 0x1f, man = h & 0x3ff;
  double v = exp == 0 ? std::ldexp(man, -24) : exp == 31 ? (man ? NAN : INFINITY) : std::ldexp(man + 1024, exp - 25);
  return (h & 0x8000) ? -v : v;
}
template <class T>
void push_all(const Tensor& t, std::vector<double>& out) {
  const T* p = reinterpret_cast<const T*>(t.bytes());
  for (int64_t i = 0; i < t.numel(); ++i) out.push_back(static_cast<double>(p[i]));
}
}  // namespace

std::vector<double> values(const Tensor& t) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(t.numel()));
  switch (t.dtype()) {
    case DType::FLOAT: push_all<float>(t, out); break;
    case DType::DOUBLE: push_all<double>(t, out); break;
    case DType::INT8: push_all<int8_t>(t, out); break;
    case DType::UINT8: push_all<uint8_t>(t, out); break;
    case DType::INT16: push_all<int16_t>(t, out); break;
    case DType::UINT16: push_all<uint16_t>(t, out); break;
    case DType::INT32: push_all<int32_t>(t, out); break;
    case DType::UINT32: push_all<uint32_t>(t, out); break;
    case DType::INT64: push_all<int64_t>(t, out); break;
    case DType::UINT64: push_all<uint64_t>(t, out); break;
    case DType::BOOL: push_all<bool>(t, out); break;
    case DType::FLOAT16: {
      const uint16_t* p = reinterpret_cast<const uint16_t*>(t.bytes());
      for (int64_t i = 0; i < t.numel(); ++i) out.push_back(half_to_double(p[i]));
      break;
    }
    case DType::BFLOAT16: {
      const uint16_t* p = reinterpret_cast<const uint16_t*>(t.bytes());
      for (int64_t i = 0; i < t.numel(); ++i) {
        uint32_t bits = static_cast<uint32_t>(p[i]) << 16;
        float f;
        std::memcpy(&f, &bits, 4);
        out.push_back(f);
      }
      break;
    }
    default: throw TypeError("channel_trim: a constant of type " + dtype_name(t.dtype()) + " cannot be tested for zeros");
  }
  return out;
}

bool all_zero(const Tensor& t) {
  for (double v : values(t))
    if (!is_zero(v)) return false;
  return true;
}

bool all_finite(const Tensor& t) {
  for (double v : values(t))
    if (!std::isfinite(v)) return false;
  return true;
}

std::vector<int64_t> zero_slices(const Tensor& t, size_t axis) {
  const auto& shape = t.shape();
  int64_t outer = 1, inner = 1, n = shape.at(axis);
  for (size_t i = 0; i < axis; ++i) outer *= shape[i];
  for (size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
  std::vector<double> v = values(t);
  std::vector<int64_t> out;
  for (int64_t k = 0; k < n; ++k) {
    bool zero = true;
    for (int64_t o = 0; o < outer && zero; ++o)
      for (int64_t i = 0; i < inner && zero; ++i) zero = is_zero(v[static_cast<size_t>((o * n + k) * inner + i)]);
    if (zero) out.push_back(k);
  }
  return out;
}

Tensor delete_axis(const Tensor& t, const std::vector<int64_t>& chs, size_t axis) {
  const auto& shape = t.shape();
  if (axis >= shape.size()) throw IndexError("channel_trim: axis " + std::to_string(axis) + " is out of bounds");
  const int64_t n = shape[axis];
  std::vector<bool> drop(static_cast<size_t>(n), false);
  for (int64_t c : chs) {
    if (c < 0 || c >= n)
      throw IndexError("index " + std::to_string(c) + " is out of bounds for axis " + std::to_string(axis) +
                       " with size " + std::to_string(n));
    drop[static_cast<size_t>(c)] = true;
  }
  int64_t kept = std::count(drop.begin(), drop.end(), false);
  Tensor::Shape new_shape = shape;
  new_shape[axis] = kept;
  Tensor out(t.dtype(), new_shape);
  int64_t outer = 1, inner = 1;
  for (size_t i = 0; i < axis; ++i) outer *= shape[i];
  for (size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
  const size_t block = static_cast<size_t>(inner) * t.itemsize();
  const std::byte* src = t.bytes();
  std::byte* dst = out.bytes();
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t k = 0; k < n; ++k) {
      if (drop[static_cast<size_t>(k)]) continue;
      std::memcpy(dst, src + static_cast<size_t>(o * n + k) * block, block);
      dst += block;
    }
  return out;
}

namespace {

bool single_reader(IRGraph& ir, const std::string& name) { return ir.next_nodes(name).size() == 1; }

// Lists of which neither holds the other: one side found channels zero that the other did
// not (a producer's zero outputs beside a reader's unused inputs), and each must still hold.
bool unnested(const Chs& a, const Chs& b) {
  if (!a || !b) return false;
  auto covers = [](const std::vector<int64_t>& big, const std::vector<int64_t>& small) {
    return std::all_of(small.begin(), small.end(),
                       [&](int64_t c) { return std::find(big.begin(), big.end(), c) != big.end(); });
  };
  return !covers(*a, *b) && !covers(*b, *a);
}

// Expanding: `cand` replaces the entry when it ranks above it; lists that do not nest leave it.
bool widens(const Chs& cand, const Chs& cur, const std::string& name) {
  return !unnested(cand, cur) && _list_large(cand, cur, name);
}

// Narrowing: the entry becomes `cand` when it ranks above it, and the channels both lists
// name when they do not nest, cut to whole units of `align` where the caller aligns.
void narrow_entry(Sweep& s, const std::string& name, const Chs& cand, int64_t align = 0) {
  const Chs cur = entry(s.zero_chs, name);
  if (unnested(cur, cand)) {
    Chs both = _list_same(cur, cand);
    if (align > 0) both->resize(both->size() - both->size() % static_cast<size_t>(align));
    s.set(name, both);
  } else if (_list_large(cur, cand, name)) {
    s.set(name, cand);
  }
}
bool is_const(const IRGraph& ir, const std::string& name) { return ir.consts.count(name) != 0; }

// ---- convolutions ----

struct ConvView {
  int64_t group;
  std::vector<int64_t> i_shape, o_shape;
  std::string w_name;
  bool is_conv;
  bool depthwise;
};

ConvView conv_view(IRGraph& ir, const NodeProto& nod) {
  ConvView v;
  v.group = group_of(ir, nod);
  v.i_shape = shape_of(ir, nod.input(0));
  v.o_shape = shape_of(ir, nod.output(0));
  v.w_name = nod.input_size() > 1 ? nod.input(1) : std::string();
  v.is_conv = nod.op_type() == "Conv";
  v.depthwise = v.group != 1 && v.group == dim_of(v.i_shape, 1, nod.input(0)) &&
                v.group == dim_of(v.o_shape, 1, nod.output(0));
  return v;
}

void conv_narrow(Sweep& s, const NodeProto& nod, const ConvView& v) {
  const std::string &i_name = nod.input(0), &o_name = nod.output(0);
  if (v.group == 1 || !s.group_narrow_enable) return;
  if (v.depthwise) {
    Chs ie = entry(s.zero_chs, i_name), oe = entry(s.zero_chs, o_name);
    if (ie != oe) {
      Chs chs_new = _list_same(ie, oe);
      s.set(i_name, chs_new);
      s.set(o_name, chs_new);
    }
    return;
  }
  auto [i_new, o_new] = _list_same_group(entry(s.zero_chs, i_name), entry(s.zero_chs, o_name), v.group,
                                         shape_of(s.ir, v.w_name), v.is_conv);
  s.set(i_name, i_new);
  s.set(o_name, o_new);
}

// The input channels a convolution's weight reads through a value that is not finite: a
// zero there still gives NaN (0 * inf), so such a channel is not taken out.
std::vector<int64_t> non_finite_inputs(const Tensor& w, const ConvView& v) {
  const auto& shape = w.shape();
  if (shape.size() < 2) return {};
  const int64_t n0 = shape[0], n1 = shape[1];
  int64_t inner = 1;
  for (size_t i = 2; i < shape.size(); ++i) inner *= shape[i];
  std::vector<double> vals = values(w);
  auto finite = [&](int64_t r, int64_t c) {
    for (int64_t i = 0; i < inner; ++i)
      if (!std::isfinite(vals[static_cast<size_t>((r * n1 + c) * inner + i)])) return false;
    return true;
  };
  std::vector<int64_t> out;
  if (v.group == 1 && v.is_conv) {
    for (int64_t c = 0; c < n1; ++c)
      for (int64_t r = 0; r < n0; ++r)
        if (!finite(r, c)) {
          out.push_back(c);
          break;
        }
  } else if (v.group == 1 || v.depthwise) {
    // A ConvTranspose weight, and a depthwise one, holds an input channel per row.
    for (int64_t r = 0; r < n0; ++r)
      for (int64_t c = 0; c < n1; ++c)
        if (!finite(r, c)) {
          out.push_back(r);
          break;
        }
  } else if (v.is_conv && n0 % v.group == 0) {
    // Group g's rows read its columns as input channels g * n1 to g * n1 + n1 - 1.
    const int64_t rows = n0 / v.group;
    for (int64_t g = 0; g < v.group; ++g)
      for (int64_t c = 0; c < n1; ++c)
        for (int64_t r = g * rows; r < (g + 1) * rows; ++r)
          if (!finite(r, c)) {
            out.push_back(g * n1 + c);
            break;
          }
  }
  return out;
}

void conv_forward(Sweep& s, const NodeProto& nod) {
  ConvView v = conv_view(s.ir, nod);
  const std::string &i_name = nod.input(0), &o_name = nod.output(0);
  if (!s.expand()) return conv_narrow(s, nod, v);
  std::string b_name = nod.input_size() > 2 ? nod.input(2) : std::string();
  std::optional<Tensor> w = s.ir.get_const(v.w_name);
  std::optional<Tensor> b = b_name.empty() ? std::nullopt : s.ir.get_const(b_name);
  const size_t oc_axis = v.is_conv ? 0 : 1, ic_axis = v.is_conv ? 1 : 0;
  if (!s.zero_chs.count(o_name)) {
    std::vector<int64_t> chs;
    if (w && w->ndim() > oc_axis) {
      std::vector<double> bv = b ? values(*b) : std::vector<double>{};
      for (int64_t c : zero_slices(*w, oc_axis)) {
        bool bias_zero = b_name.empty() || (b && static_cast<size_t>(c) < bv.size() && is_zero(bv[c]));
        if (bias_zero) chs.push_back(c);
      }
    }
    s.set(o_name, chs);
  }
  if (!entry(s.zero_chs, i_name)) return;
  if (w) {
    // The input keeps its channels the weight reads through inf or NaN: stored directly, as
    // a list may only shrink here.
    const std::vector<int64_t> blocked = non_finite_inputs(*w, v);
    Chs& cur = s.zero_chs[i_name];
    const size_t was = cur->size();
    std::erase_if(*cur, [&](int64_t c) { return std::find(blocked.begin(), blocked.end(), c) != blocked.end(); });
    if (cur->size() != was) s.updated = true;
  }
  const Chs& ie = entry(s.zero_chs, i_name);
  if (v.group == 1) {
    // Without a constant weight nothing tells which inputs are unused.
    if (!w || w->ndim() <= ic_axis) return;
    Chs chs_new = _list_merge(ie, zero_slices(*w, ic_axis));
    if (single_reader(s.ir, i_name)) s.set(i_name, chs_new);
  } else if (v.depthwise) {
    Chs oe = entry(s.zero_chs, o_name);
    Chs chs_new = _list_merge(ie, oe);
    // A zero input channel gives a zero output channel only where the bias is zero too.
    std::vector<int64_t> carried;
    std::vector<double> bv = b ? values(*b) : std::vector<double>{};
    for (int64_t c : *ie)
      if (b_name.empty() || (b && static_cast<size_t>(c) < bv.size() && is_zero(bv[c]))) carried.push_back(c);
    Chs o_new = _list_merge(oe, carried);
    if (single_reader(s.ir, i_name)) {
      s.set(i_name, chs_new);
      s.set(o_name, o_new);
    } else if (entry(s.zero_chs, i_name) == chs_new) {
      s.set(o_name, o_new);
    }
  } else {
    // A grouped ConvTranspose weight counts output channels on axis 1: no input channel
    // of it is taken for unused.
    if (!w || !v.is_conv || w->ndim() < 2) return;
    const int64_t k = w->shape()[1];
    std::vector<int64_t> cols = zero_slices(*w, 1), expanded;
    for (int64_t g = 0; !cols.empty() && g < v.group; ++g)
      for (int64_t c : cols) expanded.push_back(c + g * k);
    Chs chs_new = _list_merge(ie, expanded);
    if (single_reader(s.ir, i_name)) s.set(i_name, chs_new);
  }
}

void conv_backward(Sweep& s, const NodeProto& nod) {
  ConvView v = conv_view(s.ir, nod);
  const std::string &i_name = nod.input(0), &o_name = nod.output(0);
  if (v.group == 1) return;
  if (s.expand()) {
    if (!v.depthwise) return;
    Chs chs_new = _list_merge(entry(s.zero_chs, i_name), entry(s.zero_chs, o_name));
    if (single_reader(s.ir, i_name)) s.set(i_name, chs_new);
    return;
  }
  conv_narrow(s, nod, v);
}

// ---- single-input operators ----

double scalar_of(const Tensor& t, const std::string& what) {
  std::vector<double> v = values(t);
  if (v.size() != 1) throw Error("channel_trim: the Clip bound " + what + " is not a single number!");
  return v[0];
}

namespace {
bool all_zero_values(const std::optional<Tensor>& t) {
  if (!t) return true;  // an omitted zero point is 0
  for (double v : values(*t))
    if (v != 0.0) return false;
  return true;
}

double attr_or(const IRGraph& ir, const NodeProto& nod, const std::string& name, double def) {
  AttrValue a = ir.get_attr(nod, name, false);
  return a.is_none() ? def : a.as_float();
}

// Whether a zero input gives a zero output for the node's attributes and constants: only
// then does a zero channel stay zero through it.
bool keeps_zero(const IRGraph& ir, const NodeProto& nod) {
  const std::string& op = nod.op_type();
  if (op == "Clip") {
    // Before opset 11 the bounds are attributes.
    if (ir.opset < 11) {
      AttrValue lo = ir.get_attr(nod, "min", false), hi = ir.get_attr(nod, "max", false);
      return (lo.is_none() || lo.as_float() <= 0) && (hi.is_none() || hi.as_float() >= 0);
    }
    std::optional<Tensor> lo = ir.get_const_optional(nod, 1), hi = ir.get_const_optional(nod, 2);
    return lo && hi && scalar_of(*lo, "min") <= 0 && scalar_of(*hi, "max") >= 0;
  }
  // A zero lies inside [-lambd, lambd] only for a lambd of at least 0; outside it the bias is added.
  if (op == "Shrink") return attr_or(ir, nod, "lambd", 0.5) >= 0 || attr_or(ir, nod, "bias", 0.0) == 0;
  if (op == "Reciprocal") return false;
  // Zero codes are the zero point's value; a zero value becomes the zero point.
  if (op == "QuantizeLinear" || op == "DequantizeLinear")
    return nod.input_size() < 3 || nod.input(2).empty() || all_zero_values(ir.get_const(nod.input(2)));
  if (op == "Resize") {
    AttrValue mode = ir.get_attr(nod, "coordinate_transformation_mode", false);
    return mode.is_none() || mode.as_str() != "tf_crop_and_resize" || attr_or(ir, nod, "extrapolation_value", 0.0) == 0;
  }
  return true;
}
}  // namespace

namespace {
// A QuantizeLinear or DequantizeLinear whose scale or zero point has one value per channel.
bool per_channel_q(const IRGraph& ir, const NodeProto& nod) {
  if (nod.op_type() != "QuantizeLinear" && nod.op_type() != "DequantizeLinear") return false;
  AttrValue axis = ir.get_attr(nod, "axis", false);
  const std::optional<Shape> shape = ir.get_shape(nod.input(0));
  if (shape && !is_axis_1(axis.is_none() ? 1 : axis.as_int(), shape->size())) return false;
  for (int i = 1; i < std::min(nod.input_size(), 3); ++i) {
    if (nod.input(i).empty()) continue;
    std::optional<Tensor> t = ir.get_const(nod.input(i));
    if (t && t->numel() > 1) return true;
  }
  return false;
}
}  // namespace

void unary_forward(Sweep& s, const NodeProto& nod) {
  const std::string &i_name = nod.input(0), &o_name = nod.output(0);
  int n_var = 0;
  for (int i = 1; i < nod.input_size(); ++i)
    if (!is_const(s.ir, nod.input(i))) ++n_var;
  bool can_b = _can_broadcast(s.ir, nod);
  // A MaxPool's indices count the channels in front of each value, and a Scatter's updates,
  // a GatherElements' indices and a per-channel scale or zero point hold channels of their own
  // that the deletion leaves: pruning would change them or leave them unmatched. A second
  // output (the indices, a Dropout's mask) is one no rule follows.
  const std::string& op = nod.op_type();
  bool other_channels = op == "ScatterElements" || op == "ScatterND" || op == "GatherElements" || per_channel_q(s.ir, nod);
  for (int i = 1; i < nod.output_size(); ++i) other_channels = other_channels || !nod.output(i).empty();
  if (n_var > 0 || !can_b || other_channels) return s.none(nod);
  Chs cand = entry(s.zero_chs, i_name);
  if (!s.zero_chs.count(o_name)) {
    if (!keeps_zero(s.ir, nod)) cand = std::vector<int64_t>{};
    s.set(o_name, cand);
  }
  if (s.expand()) {
    if (widens(cand, entry(s.zero_chs, o_name), o_name)) s.set(o_name, cand);
  } else if (s.narrow()) {
    narrow_entry(s, o_name, cand);
  }
}

void unary_backward(Sweep& s, const NodeProto& nod) {
  const std::string &i_name = nod.input(0), &o_name = nod.output(0);
  if (!entry(s.zero_chs, i_name)) return;
  if (!_can_broadcast(s.ir, nod)) return;
  Chs oe = entry(s.zero_chs, o_name);
  if (s.expand()) {
    if (widens(oe, entry(s.zero_chs, i_name), i_name) && single_reader(s.ir, i_name)) s.set(i_name, oe);
  } else if (s.narrow()) {
    narrow_entry(s, i_name, oe);
  }
}

// ---- two-input element-wise operators ----

// How a zero channel of an operand reaches the output: through a product (0 * x = 0),
// through a sum (only where every operand is zero), or not at all (0 / x, 0 ** 0 = 1,
// comparisons give true or false whatever the zeros).
enum class ZeroKind { product, sum, blocked };

ZeroKind zero_kind(const std::string& op) {
  if (op == "Mul" || op == "And") return ZeroKind::product;
  if (op == "Add" || op == "Sub" || op == "Max" || op == "Min" || op == "Or" || op == "Xor") return ZeroKind::sum;
  return ZeroKind::blocked;
}

// The output's list when one operand carries the channel axis with the list `carried` and
// the other contributes nothing channel by channel (it is broadcast along the channel axis,
// a scalar or 1-D); `other_all_zero` tells whether every value of the other is zero.
Chs through_broadcast(ZeroKind kind, const Chs& carried, bool other_all_zero) {
  if (!carried) return std::nullopt;
  if (kind == ZeroKind::product || (kind == ZeroKind::sum && other_all_zero)) return carried;
  return std::vector<int64_t>{};
}

void output_update(Sweep& s, const std::string& o_name, const Chs& out) {
  if (!s.zero_chs.count(o_name)) s.set(o_name, out);
  if (s.expand()) {
    if (widens(out, entry(s.zero_chs, o_name), o_name)) s.set(o_name, out);
  } else if (s.narrow()) {
    narrow_entry(s, o_name, out);
  }
}

void pointwise_forward(Sweep& s, const NodeProto& nod) {
  const std::string &i_name = nod.input(0), &o_name = nod.output(0);
  const std::string& i2_name = nod.input(1);
  const ZeroKind kind = zero_kind(nod.op_type());
  std::vector<int64_t> i_shape = shape_of(s.ir, i_name), i2_shape = shape_of(s.ir, i2_name);
  Chs out;
  const std::string* c_name = nullptr;
  const std::string* v_name = nullptr;
  std::vector<int64_t> c_shape, v_shape;
  if (is_const(s.ir, i_name)) {
    c_name = &i_name, v_name = &i2_name, c_shape = i_shape, v_shape = i2_shape;
  } else if (is_const(s.ir, i2_name)) {
    c_name = &i2_name, v_name = &i_name, c_shape = i2_shape, v_shape = i_shape;
  }
  if (c_name) {
    int idx = _which_broadcast(c_shape, v_shape);
    if (idx == 1 || c_shape.size() <= 1) {
      const Chs& ve = entry(s.zero_chs, *v_name);
      bool c_zero = false, c_finite = true;
      if (ve && kind != ZeroKind::blocked) {
        const Tensor c = *s.ir.get_const(*c_name);
        c_zero = kind == ZeroKind::sum && all_zero(c);
        c_finite = all_finite(c);
      }
      // 0 * inf is NaN: a product keeps a zero only through a finite factor.
      out = kind == ZeroKind::product && !c_finite ? Chs(std::vector<int64_t>{}) : through_broadcast(kind, ve, c_zero);
    } else {
      Tensor c = *s.ir.get_const(*c_name);
      size_t idx_ch = c_shape.size() >= v_shape.size() ? 1 : 0;
      std::vector<int64_t> c_chs = zero_slices(c, idx_ch);
      if (idx == 2) {
        // The other operand is broadcast along the channel axis: only a product keeps
        // the constant's zero channels.
        out = kind == ZeroKind::product ? Chs(c_chs) : Chs(std::vector<int64_t>{});
      } else {
        const Chs& ve = entry(s.zero_chs, *v_name);
        if (ve) out = kind == ZeroKind::blocked ? std::vector<int64_t>{} : *_list_same(ve, c_chs);
        // The operand must lose exactly the output's channels: not stored through the
        // guarded store, as a none must stay none and a list may only shrink here.
        s.zero_chs[*v_name] = out;
      }
    }
  } else {
    int idx = _which_broadcast(i_shape, i2_shape);
    if (idx == 0) {
      Chs e1 = entry(s.zero_chs, i_name), e2 = entry(s.zero_chs, i2_name);
      if (e1 && e2) out = kind == ZeroKind::blocked ? std::vector<int64_t>{} : *_list_same(e1, e2);
      s.zero_chs[i_name] = out;
      s.zero_chs[i2_name] = out;
    } else if (idx == 1) {
      out = through_broadcast(kind, entry(s.zero_chs, i2_name), false);
    } else {
      out = through_broadcast(kind, entry(s.zero_chs, i_name), false);
    }
  }
  output_update(s, o_name, out);
}

void pointwise_backward(Sweep& s, const NodeProto& nod) {
  const std::string &i_name = nod.input(0), &o_name = nod.output(0);
  const std::string& i2_name = nod.input(1);
  std::vector<int64_t> o_shape = shape_of(s.ir, o_name);
  // An operand broadcast along the output's channel axis has no channels to lose.
  auto broadcast = [&](const std::string& name) { return _which_broadcast(shape_of(s.ir, name), o_shape) == 1; };
  std::vector<std::string> targets;
  if (is_const(s.ir, i_name) || is_const(s.ir, i2_name))
    targets.push_back(is_const(s.ir, i_name) ? i2_name : i_name);
  else
    targets = {i_name, i2_name};
  // An operand broadcast along the channel axis (a scalar input) keeps its channels
  // whatever the output does: the other alone follows the output (to a graph output that
  // keeps every channel, say).
  targets.erase(std::remove_if(targets.begin(), targets.end(), broadcast), targets.end());
  if (targets.empty()) return;
  for (const std::string& t : targets)
    if (!entry(s.zero_chs, t)) return;
  Chs oe = entry(s.zero_chs, o_name);
  if (s.expand()) {
    if (!widens(oe, entry(s.zero_chs, targets[0]), targets[0])) return;
    for (const std::string& t : targets)
      if (!single_reader(s.ir, t)) return;
    for (const std::string& t : targets) s.set(t, oe);
  } else if (s.narrow()) {
    for (const std::string& t : targets) narrow_entry(s, t, oe);
  }
}

// ---- Concat ----


// Whether a node other than `nod` reads the constant `name` (a read in a nested graph counts
// for the node that holds it).
bool const_read_elsewhere(Sweep& s, const std::string& name, const NodeProto& nod) {
  if (!s.const_reader) {
    s.const_reader.emplace();
    std::vector<std::string> reads;
    for (const NodeProto& n : *s.ir.node) {
      reads.assign(n.input().begin(), n.input().end());
      nested_reads(n, reads);
      for (const std::string& r : reads) {
        if (!s.ir.consts.count(r)) continue;
        auto [it, fresh] = s.const_reader->emplace(r, &n);
        if (!fresh && it->second != &n) it->second = nullptr;
      }
    }
  }
  auto it = s.const_reader->find(name);
  return it != s.const_reader->end() && it->second != &nod;
}

void concat_forward(Sweep& s, const NodeProto& nod) {
  const std::string& o_name = nod.output(0);
  Chs cand;
  const int64_t axis = axis_of(s.ir, nod);
  int64_t add = 0;
  for (int i = 0; i < nod.input_size(); ++i) {
    const std::string& inp = nod.input(i);
    Chs i_chs = entry_or_none(s.zero_chs, inp);
    // A constant another node reads too stays whole for that node, which would still lose
    // the channels this Concat found zero in it (a Conv's weight its input channels).
    if (!i_chs && is_const(s.ir, inp) && s.expand() && !const_read_elsewhere(s, inp, nod)) {
      Tensor c = *s.ir.get_const(inp);
      i_chs = c.ndim() >= 2 ? zero_slices(c, 1) : std::vector<int64_t>{};
      s.zero_chs[inp] = i_chs;
    }
    if (axis == 1) {
      if (i_chs) {
        if (!cand) cand = std::vector<int64_t>{};
        for (int64_t c : *i_chs) cand->push_back(c + add);
      }
      add += dim_of(shape_of(s.ir, inp), 1, inp);
    } else {
      cand = i == 0 ? i_chs : _list_same(cand, i_chs);
    }
  }
  output_update(s, o_name, cand);
}

void concat_backward(Sweep& s, const NodeProto& nod) {
  const std::string& o_name = nod.output(0);
  const int64_t axis = axis_of(s.ir, nod);
  const int64_t align = align_sub_c(s.ir);
  int64_t add = 0;
  bool i_has_none = false;
  if (axis != 1)
    for (const std::string& inp : nod.input())
      if (!entry_or_none(s.zero_chs, inp)) {
        i_has_none = true;
        break;
      }
  const std::string& last = nod.input(nod.input_size() - 1);
  for (const std::string& inp : nod.input()) {
    std::vector<int64_t> shape = shape_of(s.ir, inp);
    Chs i_chs = entry_or_none(s.zero_chs, inp);
    const Chs& oe = entry(s.zero_chs, o_name);
    Chs cand;
    if (oe) {
      if (axis == 1) {
        cand = std::vector<int64_t>{};
        int64_t n = dim_of(shape, 1, inp);
        for (int64_t c : *oe)
          if (add <= c && c < add + n) cand->push_back(c - add);
      } else if (!i_has_none) {
        cand = oe;
      }
    }
    if (axis == 1) add += dim_of(shape, 1, inp);
    if (!i_chs) continue;
    if (s.expand()) {
      if (widens(cand, i_chs, inp) && (single_reader(s.ir, inp) || is_const(s.ir, inp))) s.set(inp, cand);
    } else if (s.narrow()) {
      // Every input but the last keeps a whole number of alignment units.
      if (inp != last && axis == 1 && cand) cand->resize(cand->size() - cand->size() % align);
      narrow_entry(s, inp, cand, inp != last && axis == 1 ? align : 0);
    }
  }
}

// ---- Split ----

void split_forward(Sweep& s, const NodeProto& nod) {
  const std::string& i_name = nod.input(0);
  const int64_t axis = axis_of(s.ir, nod);
  const int64_t align = align_sub_c(s.ir);
  int64_t add = 0;
  bool o_has_none = false;
  if (axis != 1)
    for (const std::string& out : nod.output()) {
      auto it = s.zero_chs.find(out);
      if (it != s.zero_chs.end() && !it->second) {
        o_has_none = true;
        break;
      }
    }
  const std::string& last = nod.output(nod.output_size() - 1);
  for (const std::string& out : nod.output()) {
    std::vector<int64_t> shape = shape_of(s.ir, out);
    Chs o_chs;
    const Chs& ie = entry(s.zero_chs, i_name);
    if (ie) {
      if (axis == 1) {
        o_chs = std::vector<int64_t>{};
        int64_t n = dim_of(shape, 1, out);
        for (int64_t c : *ie)
          if (add <= c && c < add + n) o_chs->push_back(c - add);
      } else if (!o_has_none) {
        o_chs = ie;
      }
    }
    if (axis == 1) add += dim_of(shape, 1, out);
    bool created = false;
    if (!s.zero_chs.count(out)) {
      s.set(out, o_chs);
      created = true;
    }
    if (s.expand()) {
      if (widens(o_chs, entry(s.zero_chs, out), out)) s.set(out, o_chs);
    } else if (s.narrow()) {
      if (out != last && axis == 1 && o_chs) {
        o_chs->resize(o_chs->size() - o_chs->size() % align);
        // The entry made just now is the candidate itself and is shortened with it.
        if (created) s.zero_chs[out] = o_chs;
      }
      narrow_entry(s, out, o_chs, out != last && axis == 1 ? align : 0);
    }
  }
}

void split_backward(Sweep& s, const NodeProto& nod) {
  const std::string& i_name = nod.input(0);
  const int64_t axis = axis_of(s.ir, nod);
  Chs cand;
  int64_t add = 0;
  for (int i = 0; i < nod.output_size(); ++i) {
    const std::string& out = nod.output(i);
    Chs o_chs = entry_or_none(s.zero_chs, out);
    if (axis == 1) {
      if (o_chs) {
        if (!cand) cand = std::vector<int64_t>{};
        for (int64_t c : *o_chs) cand->push_back(c + add);
      }
      add += dim_of(shape_of(s.ir, out), 1, out);
    } else {
      cand = i == 0 ? o_chs : _list_same(cand, o_chs);
    }
  }
  const Chs& ie = entry(s.zero_chs, i_name);
  if (s.expand()) {
    if (widens(cand, ie, i_name) && single_reader(s.ir, i_name)) s.set(i_name, cand);
  } else if (s.narrow()) {
    narrow_entry(s, i_name, cand);
  }
}

// ---- BatchNormalization ----

void bn_forward(Sweep& s, const NodeProto& nod) {
  const std::string &i_name = nod.input(0), &o_name = nod.output(0);
  auto param_consts = [&] {
    if (nod.input_size() < 5) return false;
    for (int i = 1; i < 5; ++i)
      if (!is_const(s.ir, nod.input(i))) return false;
    return true;
  };
  // In training mode it also gives its running statistics, one value per channel, which no
  // rule follows: its channels stay.
  for (int i = 1; i < nod.output_size(); ++i)
    if (!nod.output(i).empty()) return s.none(nod);
  if (!s.zero_chs.count(o_name)) {
    if (!param_consts()) return s.none(nod);
    s.set(o_name, std::vector<int64_t>{});
    const Chs& ie = entry(s.zero_chs, i_name);
    if (ie) {
      Tensor scale = *s.ir.get_const(nod.input(1));
      Chs merged = _list_merge(ie, scale.ndim() ? zero_slices(scale, 0) : std::vector<int64_t>{});
      if (single_reader(s.ir, i_name)) s.set(i_name, merged);
    }
  }
  if (s.expand()) {
    if (!param_consts()) return;
    auto zeros = [&](int i) {
      Tensor t = *s.ir.get_const(nod.input(i));
      return t.ndim() ? zero_slices(t, 0) : std::vector<int64_t>{};
    };
    std::vector<int64_t> scale_chs = zeros(1), b_chs = zeros(2), mean_chs = zeros(3);
    Chs mean_scale_b = _list_same(_list_merge(mean_chs, scale_chs), b_chs);
    Chs cand = _list_same(entry(s.zero_chs, i_name), mean_scale_b);
    if (widens(cand, entry(s.zero_chs, o_name), o_name)) s.set(o_name, cand);
  } else if (s.narrow()) {
    Chs cand = _list_same(entry(s.zero_chs, i_name), entry(s.zero_chs, o_name));
    narrow_entry(s, o_name, cand);
  }
}

void bn_backward(Sweep& s, const NodeProto& nod) {
  const std::string &i_name = nod.input(0), &o_name = nod.output(0);
  Chs cand = entry(s.zero_chs, o_name);
  if (s.expand()) {
    if (widens(cand, entry(s.zero_chs, i_name), i_name) && single_reader(s.ir, i_name)) s.set(i_name, cand);
  } else if (s.narrow()) {
    narrow_entry(s, i_name, cand);
  }
}

// A node without inputs (a Constant) or outputs has no channel rule: forwards its tensors
// are not prunable, backwards it is passed over.
bool ruleless(const NodeProto& nod) { return nod.input_size() == 0 || nod.output_size() == 0; }

// A convolution whose weight or bias is computed (a graph input) has no weight to delete
// channels from: it keeps its channels on both sides.
bool computed_weight(const IRGraph& ir, const NodeProto& nod) {
  if (nod.input_size() < 2 || !is_const(ir, nod.input(1))) return true;
  // Nor has one whose channel counts are unknown (sizes that follow the data).
  for (const std::string& name : {nod.input(0), nod.output(0)}) {
    std::optional<Shape> s = ir.get_shape(name);
    if (!s || s->size() < 2 || !std::holds_alternative<int64_t>((*s)[1])) return true;
  }
  return nod.input_size() > 2 && !nod.input(2).empty() && !is_const(ir, nod.input(2));
}

// A Split whose sizes are computed (a graph input) has parts of sizes the graph cannot know.
bool computed_sizes(const IRGraph& ir, const NodeProto& nod) {
  return nod.input_size() > 1 && !nod.input(1).empty() && !is_const(ir, nod.input(1));
}

// An operand of lower rank than the output (but for one broadcast whole) has its channels
// on another axis of it: the channel axis moves through the node, which no rule follows.
bool channels_move(IRGraph& ir, const NodeProto& nod) {
  const size_t rank = shape_of(ir, nod.output(0)).size();
  for (const std::string& name : nod.input()) {
    if (name.empty()) continue;
    const size_t r = shape_of(ir, name).size();
    if (r >= 2 && r != rank) return true;
  }
  return false;
}

}  // namespace

bool _forwards(IRGraph& ir, ZeroChs& zero_chs, const std::string& mode, bool group_narrow_enable) {
  Sweep s{ir, zero_chs, mode, group_narrow_enable};
  for (int n = 0; n < ir.node->size(); ++n) {
    const NodeProto& nod = ir.node->Get(n);
    const std::string& op = nod.op_type();
    if (ruleless(nod)) s.none(nod);
    else if (is_conv_op(op)) computed_weight(ir, nod) ? s.none(nod) : conv_forward(s, nod);
    else if (in_broadcast_op(op) || in_broadcast_op_limit(op)) unary_forward(s, nod);
    // A Max or Min of more operands: the rule reads two, so such a node keeps every channel.
    else if (in_pointwise_op(op) && nod.input_size() == 2)
      channels_move(ir, nod) ? s.none(nod) : pointwise_forward(s, nod);
    else if (op == "Concat") concat_forward(s, nod);
    else if (op == "Split") computed_sizes(ir, nod) ? s.none(nod) : split_forward(s, nod);
    else if (op == "BatchNormalization") bn_forward(s, nod);
    else s.none(nod);
  }
  return s.updated;
}

bool _backwards(IRGraph& ir, ZeroChs& zero_chs, const std::string& mode, bool group_narrow_enable) {
  Sweep s{ir, zero_chs, mode, group_narrow_enable};
  for (int n = ir.node->size() - 1; n >= 0; --n) {
    const NodeProto& nod = ir.node->Get(n);
    const std::string& op = nod.op_type();
    if (ruleless(nod)) continue;
    if (is_conv_op(op)) computed_weight(ir, nod) ? s.none(nod) : conv_backward(s, nod);
    else if (in_broadcast_op(op) || in_broadcast_op_back(op) || in_broadcast_op_limit(op)) unary_backward(s, nod);
    else if (in_pointwise_op(op) && nod.input_size() == 2)
      channels_move(ir, nod) ? s.none(nod) : pointwise_backward(s, nod);
    else if (op == "Concat") concat_backward(s, nod);
    else if (op == "Split") computed_sizes(ir, nod) ? s.none(nod) : split_backward(s, nod);
    else if (op == "BatchNormalization") bn_backward(s, nod);
  }
  return s.updated;
}

}  // namespace vexo::channel_trim
