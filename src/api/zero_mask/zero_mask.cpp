#include "api/zero_mask/zero_mask.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>

#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/ir_graph.h"
#include "api/node_kit/node_kit.h"
#include "api/range_align/range_align_lists.h"
#include "api/vexo_utils/dataset.h"
#include "api/vexo_utils/npy_reader.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/pytext.h"
#include "common/services.h"

namespace vexo::zero_mask {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
using Snapshot = std::pair<std::vector<float>, std::vector<float>>;

// NumPy's pairwise float32 summation, so sums match the host's bit for bit.
float pairwise_sum(const float* a, int64_t n, int64_t stride) {
  if (n < 8) {
    float res = 0.f;
    for (int64_t i = 0; i < n; ++i) res += a[i * stride];
    return res;
  }
  if (n <= 128) {
    float r[8];
    for (int k = 0; k < 8; ++k) r[k] = a[k * stride];
    int64_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int k = 0; k < 8; ++k) r[k] += a[(i + k) * stride];
    float res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i * stride];
    return res;
  }
  int64_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2, stride) + pairwise_sum(a + n2 * stride, n - n2, stride);
}
float np_sum(const std::vector<float>& v) { return pairwise_sum(v.data(), static_cast<int64_t>(v.size()), 1); }

int64_t channels(const std::optional<Shape>& shape, const std::string& name) {
  if (!shape) throw TypeError("'NoneType' object is not subscriptable: no shape for " + name);
  if (shape->size() <= 1) return 1;
  const ShapeDim& d = (*shape)[1];
  if (!std::holds_alternative<int64_t>(d) || std::get<int64_t>(d) < 0)
    throw TypeError("the channel count of " + name + " is not a size");
  return std::get<int64_t>(d);
}

std::vector<float> to_floats(const Tensor& t) {
  std::vector<float> out(static_cast<size_t>(t.numel()));
  switch (t.dtype()) {
    case DType::FLOAT: std::copy_n(t.data<float>(), out.size(), out.begin()); break;
    case DType::DOUBLE: std::transform(t.data<double>(), t.data<double>() + out.size(), out.begin(), [](double v) { return static_cast<float>(v); }); break;
    case DType::INT64: std::transform(t.data<int64_t>(), t.data<int64_t>() + out.size(), out.begin(), [](int64_t v) { return static_cast<float>(v); }); break;
    case DType::INT32: std::transform(t.data<int32_t>(), t.data<int32_t>() + out.size(), out.begin(), [](int32_t v) { return static_cast<float>(v); }); break;
    default: throw TypeError("zero_mask: constants of element type " + std::string(dtype_name(t.dtype())) + " are not handled");
  }
  return out;
}

// The element types to_floats reads.
bool readable(const Tensor& t) {
  const DType d = t.dtype();
  return d == DType::FLOAT || d == DType::DOUBLE || d == DType::INT64 || d == DType::INT32;
}

Snapshot snapshot(const Range& r) { return {*r.lo, *r.hi}; }

bool exclusive(IRGraph& ir, const std::string& name) {
  return ir.next_nodes(name).size() == 1 && !ir.is_graph_output(name);
}

RangeRef copy_range(const Range& r) { return make_range(*r.lo, *r.hi); }

// Nearest and linear resizing pick or blend input values; cubic weights overshoot, and a
// crop-and-resize writes its extrapolation value outside the box.
bool resize_keeps_range(IRGraph& ir, const onnx::NodeProto& n) {
  auto str_attr = [&](const char* name) {
    const AttrValue v = ir.get_attr(n, name);
    return v.kind() == AttrValue::Kind::STRING ? v.as_str() : std::string();
  };
  return str_attr("mode") != "cubic" && str_attr("coordinate_transformation_mode") != "tf_crop_and_resize";
}

// The bound `v` spread over `ch` channels (a single value applies to all).
void broadcast_op(std::vector<float>& bound, const std::vector<float>& v, bool subtract) {
  if (v.size() != 1 && v.size() != bound.size())
    throw Error("operands could not be broadcast together with shapes (" + std::to_string(bound.size()) + ",) (" +
                std::to_string(v.size()) + ",)");
  for (size_t i = 0; i < bound.size(); ++i) {
    float x = v.size() == 1 ? v[0] : v[i];
    bound[i] = subtract ? bound[i] - x : bound[i] / x;
  }
}

std::string ext_of(const std::string& name) {
  std::string base = std::filesystem::path(name).filename().string();
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  if (base.find_first_not_of('.') >= dot) return "";  // only dots before the last one
  std::string e = base.substr(dot);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  return e;
}

}  // namespace

RangeRef make_range(std::vector<float> lo, std::vector<float> hi) {
  return std::make_shared<Range>(Range{std::make_shared<std::vector<float>>(std::move(lo)),
                                       std::make_shared<std::vector<float>>(std::move(hi))});
}

bool _isclose(double a, double b) {
  if (a == b) return true;
  // Either infinity is close only to itself: the relative term of an infinite b would
  // call every finite a close to -inf.
  if (std::isinf(a) || std::isinf(b)) return false;
  return std::fabs(a - b) <= 1e-06 * std::fabs(b) + 1e-08;
}

namespace {
// NumPy's isclose of one element: an infinity is close only to the same infinity.
bool np_isclose(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return false;
  if (std::isinf(a) || std::isinf(b)) return a == b;
  return std::fabs(a - b) <= 1e-08 + 1e-06 * std::fabs(b);
}

bool all_equal(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() && a.size() != 1 && b.size() != 1)
    throw Error("operands could not be broadcast together with shapes (" + std::to_string(a.size()) + ",) (" +
                std::to_string(b.size()) + ",)");
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (!(a[a.size() == 1 ? 0 : i] == b[b.size() == 1 ? 0 : i])) return false;
  return true;
}
}  // namespace

bool _same_range(const Range& a, const Snapshot& b) { return all_equal(*a.lo, b.first) && all_equal(*a.hi, b.second); }

void _range_default(IRGraph& ir, const std::string& out, Ranges& ranges) {
  if (ranges.count(out)) return;
  int64_t ch = channels(ir.get_shape(out), out);
  ranges[out] = make_range(std::vector<float>(ch, -kInf), std::vector<float>(ch, kInf));
}

namespace {
void range_default_node(IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges) {
  for (const std::string& out : node.output()) _range_default(ir, out, ranges);
}

std::string strip(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}
}  // namespace

Ranges _range_input(IRGraph& ir, const InputsMeta& meta) {
  std::vector<bool> is_u8;
  bool listed = false;
  if (meta.dataset && !meta.dataset->empty() && std::filesystem::exists(*meta.dataset)) {
    listed = true;
    if (std::filesystem::is_directory(*meta.dataset)) throw FileError(EISDIR, *meta.dataset);
    refuse_non_regular_file(*meta.dataset);
    std::ifstream f(*meta.dataset);
    if (!f) throw FileError(errno ? errno : EACCES, *meta.dataset);
    std::string line;
    if (std::getline(f, line)) {
      std::string s = strip(line);
      std::vector<std::string> pieces;
      size_t pos = 0;
      while (!s.empty() && pos <= s.size()) {
        size_t sp = s.find(' ', pos);
        std::string piece = strip(s.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
        pos = sp == std::string::npos ? s.size() + 1 : sp + 1;
        if (!piece.empty()) pieces.push_back(std::move(piece));
      }
      for (const std::string& piece : pieces) {
        std::string e = ext_of(piece);
        if (e == ".jpg" || e == ".jpeg" || e == ".bmp" || e == ".png") {
          is_u8.push_back(true);
        } else if (e == ".npy") {
          // Joined to the list file's folder; the working directory is never changed.
          std::filesystem::path dir = std::filesystem::absolute(*meta.dataset).parent_path();
          std::filesystem::path p = std::filesystem::absolute(dir / piece).lexically_normal();
          // Pieces that each look like a file name may be one path cut at its blanks: the
          // read would name the missing piece only, not the line it came from.
          std::error_code ec;
          if (pieces.size() > 1 && !std::filesystem::exists(p, ec) && !ec)
            VEXOLog::e("The file " + p.string() + " is not found!" +
                       line_reading_note("the first line", *meta.dataset, pieces));
          is_u8.push_back(read_npy_dtype(p.string()) == DType::UINT8);
        } else {
          // A path that holds a blank comes apart here: say how the line was read.
          VEXOLog::e("Unsupport file " + piece + "!" + line_reading_note("the first line", *meta.dataset, pieces));
        }
      }
    }
  }
  // The n-th name is the n-th graph input's; where the build made inputs constants, the list
  // the quantiser reads names one file per loaded input, and each input's is at its index.
  std::vector<size_t> at(ir.inputs.size());
  for (size_t i = 0; i < at.size(); ++i) at[i] = i;
  if (listed && is_u8.size() != ir.inputs.size()) {
    bool by_index = meta.input_index.size() == is_u8.size();
    for (size_t i = 0; by_index && i < at.size(); ++i) {
      auto it = meta.input_index.find(ir.inputs[i]);
      by_index = it != meta.input_index.end() && it->second >= 0 && static_cast<size_t>(it->second) < is_u8.size();
      if (by_index) at[i] = static_cast<size_t>(it->second);
    }
    if (!by_index)
      VEXOLog::e("The input num: " + std::to_string(is_u8.size()) + " in " + *meta.dataset +
                 " not match input num: " + std::to_string(ir.inputs.size()) + " in model !");
  }
  Ranges in_ranges;
  for (size_t i = 0; i < ir.inputs.size(); ++i) {
    const std::string& inp = ir.inputs[i];
    int64_t ch = channels(ir.get_shape(inp), inp);
    bool u8 = !is_u8.empty() && is_u8[at[i]];
    std::vector<float> lo(ch, u8 ? 0.f : -kInf), hi(ch, u8 ? 255.f : kInf);
    auto [mean, std_] = meta.mean_std(inp);
    broadcast_op(lo, mean, true);
    broadcast_op(lo, std_, false);
    broadcast_op(hi, mean, true);
    broadcast_op(hi, std_, false);
    // A negative std turns the interval over: its ends swap, the values it holds do not change.
    for (size_t c = 0; c < lo.size(); ++c)
      if (lo[c] > hi[c]) std::swap(lo[c], hi[c]);
    in_ranges[inp] = make_range(std::move(lo), std::move(hi));
  }
  return in_ranges;
}

namespace {
// s × x, with a zero weight sum contributing nothing even against an infinite bound.
double P(double s, double x) { return s == 0 ? 0.0 : s * x; }

// The weights of output channel o, gathered in row-major order.
std::vector<float> row_of(const WeightView& w, int64_t o) {
  std::vector<float> v;
  v.reserve(static_cast<size_t>(w.I * w.K));
  for (int64_t i = 0; i < w.I; ++i)
    for (int64_t k = 0; k < w.K; ++k) v.push_back(w.data[o * w.row + i * w.col + k * w.kern]);
  return v;
}
float& at(const WeightView& w, int64_t o, int64_t i, int64_t k) { return w.data[o * w.row + i * w.col + k * w.kern]; }
bool row_contiguous(const WeightView& w) { return w.kern == 1 && (w.I == 1 || w.col == w.K); }

std::string num_text(double v) { return pytext::repr(v); }
}  // namespace

ChannelFlags _range_channel(const WeightView& weight, float* bias, BoundSpan in, BoundSpan out, bool depth,
                            bool has_pads, const std::string& name, bool disable_in_update, const SumPN& sum_p_n) {
  ChannelFlags f;
  const int64_t O = weight.O, C = in.n;
  // An input without channels (a zero-size tensor) has no bounds to take: the layer is left
  // as it is.
  if (C == 0) return f;
  // Without depth the input range is the whole input's: taken once where the loop cannot
  // change it (its writes go to the output's bounds, unless those share the input's memory).
  auto whole_input = [&](float& lo, float& hi) {
    lo = *std::min_element(in.lo, in.lo + C);
    hi = *std::max_element(in.hi, in.hi + C);
    // NumPy's min/max propagate NaN.
    for (int64_t c = 0; c < C; ++c) {
      if (std::isnan(in.lo[c])) lo = in.lo[c];
      if (std::isnan(in.hi[c])) hi = in.hi[c];
    }
  };
  auto overlap = [](const float* a, int64_t na, const float* b, int64_t nb) {
    const auto a0 = reinterpret_cast<uintptr_t>(a), b0 = reinterpret_cast<uintptr_t>(b);
    return a0 < b0 + static_cast<uintptr_t>(nb) * sizeof(float) && b0 < a0 + static_cast<uintptr_t>(na) * sizeof(float);
  };
  const bool input_fixed = !depth && !overlap(in.lo, C, out.lo, O) && !overlap(in.lo, C, out.hi, O) &&
                           !overlap(in.hi, C, out.lo, O) && !overlap(in.hi, C, out.hi, O);
  float all_min = 0.f, all_max = 0.f;
  if (input_fixed && O > 0) whole_input(all_min, all_max);
  // A channel whose bounds are one infinity holds that infinity (an Add of an infinite
  // constant): a zeroed weight reads it as 0 * inf, NaN, where the layer gave its value.
  bool holds_inf = false;
  for (int64_t c = 0; c < C; ++c)
    if (in.lo[c] == in.hi[c] && std::isinf(in.lo[c])) holds_inf = true;
  for (int64_t i = 0; i < O; ++i) {
    float i_min_f, i_max_f;
    int64_t j = 0;
    if (depth) {
      j = i / (O / C);
      i_min_f = in.lo[j];
      i_max_f = in.hi[j];
    } else if (input_fixed) {
      i_min_f = all_min;
      i_max_f = all_max;
    } else {
      whole_input(i_min_f, i_max_f);
    }
    if (i_min_f > i_max_f)
      VEXOLog::e(name + " " + std::to_string(i) + ": i_min_ " + num_text(i_min_f) + " > i_max_ " + num_text(i_max_f) + " !");
    // A contiguous row is read where it lies (a gathered copy of every row would be a pass
    // of the weight's size through memory); a row about to be zeroed is copied first.
    const bool contiguous = row_contiguous(weight);
    std::vector<float> gathered;
    if (!contiguous) gathered = row_of(weight, i);
    const int64_t n_row = weight.I * weight.K;
    const float* row = contiguous ? &at(weight, i, 0, 0) : gathered.data();
    float sp = 0.f, sn = 0.f;
    if (contiguous) {
      std::tie(sp, sn) = sum_p_n(row, n_row);
    } else {
      std::vector<float> pos, neg;
      for (float v : gathered) {
        if (v > 0) pos.push_back(v);
        if (v < 0) neg.push_back(v);
      }
      sp = np_sum(pos);
      sn = np_sum(neg);
    }
    const double i_min_ = i_min_f, i_max_ = i_max_f, w_sum_p = sp, w_sum_n = sn, bias_i = bias[i];
    double r_min_, r_max_;
    if (i_min_ < 0) {
      // A padded layer also reads the zeros of its padding, which an all-negative input
      // interval leaves out.
      const double top = has_pads && i_max_ < 0 ? 0.0 : i_max_;
      r_max_ = P(w_sum_n, i_min_) + P(w_sum_p, top) + bias_i;
      r_min_ = P(w_sum_n, top) + P(w_sum_p, i_min_) + bias_i;
    } else {
      r_max_ = P(w_sum_p, i_max_) + bias_i;
      r_min_ = P(w_sum_n, i_max_) + bias_i;
    }
    const double o_min_ = out.lo[i], o_max_ = out.hi[i];
    auto clamp = [&](double r) {
      double m = o_min_ > r ? o_min_ : r;
      return o_max_ < m ? o_max_ : m;
    };
    out.hi[i] = static_cast<float>(clamp(r_max_));
    out.lo[i] = static_cast<float>(clamp(r_min_));
    bool all_zero = true;
    for (int64_t k = 0; k < n_row; ++k)
      if (row[k] != 0) all_zero = false;
    if (all_zero || holds_inf) continue;
    const bool o_close = _isclose(out.lo[i], out.hi[i]);
    const bool i_close = _isclose(i_min_, i_max_);
    if (!(o_close || (i_close && !has_pads))) continue;
    const std::vector<float> w = contiguous ? std::vector<float>(row, row + n_row) : std::move(gathered);
    const float s_bias = bias[i];
    for (int64_t c = 0; c < weight.I; ++c)
      for (int64_t k = 0; k < weight.K; ++k) at(weight, i, c, k) *= 0.f;
    if (o_close) {
      bias[i] = out.lo[i];
    } else {
      std::vector<float> prod(w.size());
      for (size_t k = 0; k < w.size(); ++k) prod[k] = w[k] * i_min_f;
      bias[i] = bias[i] + np_sum(prod);
    }
    std::vector<float> now = row_of(weight, i);
    for (size_t k = 0; k < w.size(); ++k)
      if (now[k] != w[k]) f.w_updated = true;
    if (bias[i] != s_bias) f.b_updated = true;
    if (depth && !disable_in_update) {
      in.lo[j] = 0.f;
      in.hi[j] = 0.f;
      f.in_updated = true;
    }
    if (i_close) {
      out.lo[i] = bias[i];
      out.hi[i] = bias[i];
    }
  }
  if (depth || !weight.four_d || holds_inf) return f;
  for (int64_t c = 0; c < C; ++c) {
    if (!_isclose(in.lo[c], in.hi[c])) continue;
    bool zero = true;
    for (int64_t o = 0; o < O && zero; ++o)
      for (int64_t k = 0; k < weight.K; ++k)
        if (at(weight, o, c, k) != 0) zero = false;
    if (zero) continue;
    if (in.lo[c] == 0) {
      for (int64_t o = 0; o < O; ++o)
        for (int64_t k = 0; k < weight.K; ++k) {
          float& v = at(weight, o, c, k);
          const float before = v;
          v *= 0.f;
          if (v != before) f.w_updated = true;
        }
    } else if (!has_pads) {
      const float x = in.lo[c];
      for (int64_t o = 0; o < O; ++o) {
        std::vector<float> prod(static_cast<size_t>(weight.K));
        for (int64_t k = 0; k < weight.K; ++k) prod[k] = x * at(weight, o, c, k);
        const float before = bias[o];
        bias[o] += np_sum(prod);
        if (bias[o] != before) f.b_updated = true;
        for (int64_t k = 0; k < weight.K; ++k) {
          float& v = at(weight, o, c, k);
          const float b = v;
          v *= 0.f;
          if (v != b) f.w_updated = true;
        }
      }
    }
  }
  return f;
}

namespace {

struct ConvResult {
  bool wb_updated = false, in_updated = false, w_is_zero = false;
};

std::optional<std::vector<float>> float_const(IRGraph& ir, const std::string& name, Tensor::Shape* shape = nullptr) {
  std::optional<Tensor> t = ir.get_const(name, false);
  // A constant of another type (float16 weights) is no number the walk reads: the node
  // that reads it is left as it is.
  if (!t || !readable(*t)) return std::nullopt;
  if (shape) *shape = t->shape();
  return to_floats(*t);
}

bool is_float32_const(IRGraph& ir, const std::string& name) {
  std::optional<Tensor> t = ir.get_const(name);
  return t && t->dtype() == DType::FLOAT;
}

ConvResult _range_conv(IRGraph& ir, onnx::NodeProto& node, Ranges& ranges, RangeSnapshots& lst, const SumPN& sum_p_n) {
  const std::string i_name = node.input(0), o_name = node.output(0);
  const std::string n_name = node.name().empty() ? o_name : node.name();
  if (!ranges.count(o_name)) {
    range_default_node(ir, node, ranges);
    return {false, true, false};
  }
  if (!ranges.count(i_name)) return {};
  if (lst.count(i_name) && lst.count(o_name) && _same_range(*ranges.at(i_name), lst.at(i_name)) &&
      _same_range(*ranges.at(o_name), lst.at(o_name)))
    return {};
  const std::string w_name = node.input_size() > 1 ? node.input(1) : "";
  if (!ir.consts.count(w_name)) return {};
  // Only float32 weights are rewritten: the arithmetic is that of float32 arrays.
  if (!is_float32_const(ir, w_name)) return {};
  int64_t pad_sum = 0;
  const AttrValue pads = ir.get_attr(node, "pads");  // kept: the list lives in it
  for (int64_t p : pads.as_ints()) pad_sum += p;
  // An auto_pad of SAME_UPPER or SAME_LOWER pads without a pads attribute.
  const AttrValue auto_pad = ir.get_attr(node, "auto_pad", false);
  const bool same_pad = !auto_pad.is_none() && auto_pad.as_str().rfind("SAME", 0) == 0;
  const bool has_pads = pad_sum != 0 || same_pad;
  const int64_t group = ir.get_attr(node, "group").as_int();
  auto shape_check = [&](const std::string& which, const std::string& name) {
    std::optional<Shape> s = ir.get_shape(name);
    if (!s || s->size() < 2) {
      std::string text = "None";
      if (s) {
        text = "[";
        for (size_t k = 0; k < s->size(); ++k) {
          if (k) text += ", ";
          const ShapeDim& d = (*s)[k];
          text += std::holds_alternative<int64_t>(d) ? std::to_string(std::get<int64_t>(d)) : pytext::repr(std::get<std::string>(d));
        }
        text += "]";
      }
      VEXOLog::e("The " + which + " (" + name + ") = " + text + " is invalid!");
    }
    return channels(s, name);
  };
  const int64_t i_ch = shape_check("i_shape", i_name);
  const int64_t o_ch = shape_check("o_shape", o_name);
  std::string b_name;
  std::vector<float> bias;
  if (node.input_size() > 2) {
    b_name = node.input(2);
    std::optional<std::vector<float>> b = float_const(ir, b_name);
    if (!b) return {};
    if (!is_float32_const(ir, b_name)) return {};
    bias = *b;
  } else {
    bias.assign(static_cast<size_t>(o_ch), 0.f);
  }
  RangeRef i_range = ranges.at(i_name), o_range = ranges.at(o_name);
  Tensor weight = ir.get_const(w_name, false)->clone();
  const Tensor::Shape& ws = weight.shape();
  const int64_t O = ws.empty() ? 0 : ws[0];
  const int64_t I = ws.size() > 1 ? ws[1] : 1;
  int64_t K = 1;
  for (size_t d = 2; d < ws.size(); ++d) K *= ws[d];
  float* wd = weight.data<float>();
  if (static_cast<int64_t>(bias.size()) < O) throw IndexError("index " + std::to_string(bias.size()) + " is out of bounds for the bias of " + n_name);
  ChannelFlags fl;
  BoundSpan in{i_range->lo->data(), i_range->hi->data(), static_cast<int64_t>(i_range->lo->size())};
  BoundSpan out{o_range->lo->data(), o_range->hi->data(), static_cast<int64_t>(o_range->lo->size())};
  auto view = [&](int64_t o_s, int64_t n) {
    return WeightView{wd + o_s * I * K, n, I, K, I * K, K, 1, ws.size() == 4};
  };
  if (group > 1 && i_ch == group && o_ch == group) {
    const bool disable = ir.next_nodes(i_name).size() > 1 ||
                         ir.is_graph_output(i_name);
    fl = _range_channel(view(0, O), bias.data(), in, out, true, has_pads, n_name, disable, sum_p_n);
  } else if (group > 1) {
    const int64_t b_i = i_ch / group, b_w = o_ch / i_ch, per_group = o_ch / group;
    for (int64_t g = 0; g < group; ++g)
      for (int64_t b = 0; b < b_w; ++b) {
        const int64_t i_s = b_i * g, o_s = g * per_group + b * b_i;
        ChannelFlags f = _range_channel(view(o_s, b_i), bias.data() + o_s, BoundSpan{in.lo + i_s, in.hi + i_s, b_i},
                                        BoundSpan{out.lo + o_s, out.hi + o_s, b_i}, false, has_pads, n_name, false,
                                        sum_p_n);
        fl.w_updated |= f.w_updated;
        fl.b_updated |= f.b_updated;
        fl.in_updated |= f.in_updated;
      }
  } else {
    fl = _range_channel(view(0, O), bias.data(), in, out, false, has_pads, n_name, false, sum_p_n);
  }
  ConvResult r;
  r.in_updated = fl.in_updated;
  // A weight or bias that another node (or a model output) also reads is given to this node
  // under a name of its own first: the other reader keeps its values.
  if (fl.w_updated) {
    ir.set_const(own_const_input(ir, node, 1, "_sparse_w"), weight);
    r.wb_updated = true;
    r.w_is_zero = true;
    for (int64_t k = 0; k < weight.numel(); ++k)
      if (!np_isclose(wd[k], 0.0)) r.w_is_zero = false;
  }
  if (fl.b_updated) {
    if (b_name.empty()) {
      b_name = node_name_join(ir, n_name, "_bias");
      node.add_input(b_name);
    }
    ir.set_const(own_const_input(ir, node, 2, "_sparse_b"), Tensor({static_cast<int64_t>(bias.size())}, bias));
    r.wb_updated = true;
  }
  lst[i_name] = snapshot(*ranges.at(i_name));
  lst[o_name] = snapshot(*ranges.at(o_name));
  return r;
}

std::pair<bool, bool> _range_gemm(IRGraph& ir, onnx::NodeProto& node, Ranges& ranges, RangeSnapshots& lst,
                                  const SumPN& sum_p_n) {
  const std::string o_name = node.output(0);
  const std::string n_name = node.name().empty() ? o_name : node.name();
  if (!ranges.count(o_name)) {
    range_default_node(ir, node, ranges);
    return {false, true};
  }
  const std::string a_name = node.input(0), w_name = node.input_size() > 1 ? node.input(1) : "";
  if (!ranges.count(a_name) || ranges.count(w_name)) return {false, false};
  if (lst.count(a_name) && lst.count(o_name) && _same_range(*ranges.at(a_name), lst.at(a_name)) &&
      _same_range(*ranges.at(o_name), lst.at(o_name)))
    return {false, false};
  const bool gemm = node.op_type() == "Gemm";
  // The bounds and the fold assume an unscaled product and bias.
  if (gemm && (ir.get_attr(node, "alpha").as_float() != 1.0 || ir.get_attr(node, "beta").as_float() != 1.0))
    return {false, false};
  std::optional<Shape> a_shape = ir.get_shape(a_name);
  if (!a_shape) throw TypeError("object of type 'NoneType' has no len(): no shape for " + a_name);
  if (a_shape->size() != 2) return {false, false};
  std::optional<Shape> w_shape = ir.get_shape(w_name);
  if (!w_shape) throw TypeError("object of type 'NoneType' has no len(): no shape for " + w_name);
  if (w_shape->size() != 2) return {false, false};
  std::optional<Tensor> wt = ir.get_const(w_name, false);
  if (!wt) throw TypeError("the second operand " + w_name + " of " + n_name + " is neither a range nor a constant");
  if (wt->dtype() != DType::FLOAT) return {false, false};
  Tensor weight = wt->clone();
  const bool trans_b = gemm && ir.get_attr(node, "transB").as_int() != 0;
  const int64_t r0 = weight.shape()[0], r1 = weight.shape()[1];
  const int64_t K = trans_b ? r1 : r0, N = trans_b ? r0 : r1;
  std::string b_name;
  std::vector<float> bias;
  if (node.input_size() > 2) {
    b_name = node.input(2);
    Tensor::Shape bs;
    std::optional<std::vector<float>> b = float_const(ir, b_name, &bs);
    if (!b) return {false, false};
    // A scalar bias (one value for every column, as Gemm broadcasts it) is left as it is.
    if (bs.empty() || bs[0] != 1) return {false, false};
    if (!is_float32_const(ir, b_name)) return {false, false};
    bias = *b;
  } else {
    std::optional<Shape> os = ir.get_shape(o_name);
    bias.assign(static_cast<size_t>(channels(os, o_name)), 0.f);
    if (!os || os->size() < 2) throw IndexError("list index out of range: the shape of " + o_name);
  }
  // A bias broadcast from fewer values than columns (a [1] bias) is left as it is.
  if (static_cast<int64_t>(bias.size()) != N) return {false, false};
  RangeRef i_range = ranges.at(a_name), o_range = ranges.at(o_name);
  // w[o, k]: row o feeds output channel o.
  WeightView w{weight.data<float>(), N, K, 1, trans_b ? K : 1, trans_b ? 1 : N, 1, false};
  ChannelFlags fl = _range_channel(w, bias.data(), BoundSpan{i_range->lo->data(), i_range->hi->data(), static_cast<int64_t>(i_range->lo->size())},
                                   BoundSpan{o_range->lo->data(), o_range->hi->data(), static_cast<int64_t>(o_range->lo->size())},
                                   false, false, n_name, false, sum_p_n);
  bool wb = false;
  // A MatMul has no bias input: a change that needs one is not written at all, since the
  // zeroed weights alone would change its result.
  const bool write = !(node.op_type() == "MatMul" && fl.b_updated);
  if (write && fl.w_updated) {
    ir.set_const(own_const_input(ir, node, 1, "_sparse_w"), weight);
    wb = true;
  }
  if (write && fl.b_updated) {
    if (b_name.empty()) {
      b_name = node_name_join(ir, n_name, "_bias");
      node.add_input(b_name);
    }
    ir.set_const(own_const_input(ir, node, 2, "_sparse_b"), Tensor({static_cast<int64_t>(bias.size())}, bias));
    wb = true;
  }
  lst[a_name] = snapshot(*ranges.at(a_name));
  lst[o_name] = snapshot(*ranges.at(o_name));
  return {wb, fl.in_updated};
}

bool _range_bn(IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges) {
  const std::string i_name = node.input(0), o_name = node.output(0);
  if (!ranges.count(o_name)) {
    range_default_node(ir, node, ranges);
    return true;
  }
  Range& ir_ = *ranges.at(i_name);
  Range& or_ = *ranges.at(o_name);
  std::vector<float> p[4];
  for (int k = 0; k < 4; ++k) {
    std::optional<std::vector<float>> c = node.input_size() > k + 1 ? float_const(ir, node.input(k + 1)) : std::nullopt;
    if (!c) return false;
    p[k] = *c;
  }
  const float eps = static_cast<float>(ir.get_attr(node, "epsilon").as_float());
  const std::vector<float>&gamma = p[0], &beta = p[1], &mean = p[2], &var = p[3];
  const size_t n = gamma.size();
  auto pick = [](const std::vector<float>& v, size_t i) { return v.size() == 1 ? v[0] : v.at(i); };
  std::vector<float> weight(n), bias(n);
  for (size_t i = 0; i < n; ++i) {
    weight[i] = pick(gamma, i) / std::sqrt(pick(var, i) + eps);
    bias[i] = pick(beta, i) - pick(mean, i) * weight[i];
  }
  std::vector<float>&i_min = *ir_.lo, &i_max = *ir_.hi, &o_min = *or_.lo, &o_max = *or_.hi;
  const bool excl = exclusive(ir, i_name);
  bool in_updated = false;
  auto npmax = [](float a, float b) { return b > a ? b : a; };
  auto npmin = [](float a, float b) { return b < a ? b : a; };
  for (size_t i = 0; i < n; ++i) {
    const float w = weight[i];
    float r_max_, r_min_;
    if (w >= 0) {
      r_max_ = w * i_max.at(i) + bias[i];
      r_min_ = w * i_min.at(i) + bias[i];
    } else {
      r_max_ = w * i_min.at(i) + bias[i];
      r_min_ = w * i_max.at(i) + bias[i];
    }
    const float o_min_ = o_min.at(i), o_max_ = o_max.at(i);
    o_max[i] = npmin(npmax(r_max_, o_min_), o_max_);
    o_min[i] = npmin(npmax(r_min_, o_min_), o_max_);
    if (!excl) continue;
    if (_isclose(o_min[i], o_max[i])) {
      // The one input value that makes that output: 0 only where the shift is the output
      // itself (a Relu behind read zeros where the shift made them positive).
      if (w != 0) {
        const float v = (o_min[i] - bias[i]) / w;
        i_min[i] = v;
        i_max[i] = v;
        in_updated = true;
      }
      continue;
    }
    if (_isclose(i_min[i], i_max[i]) && i_min[i] != 0) {
      bias[i] += w * i_min[i];
      i_min[i] = 0.f;
      i_max[i] = 0.f;
      o_min[i] = bias[i];
      o_max[i] = bias[i];
      in_updated = true;
    }
  }
  return in_updated;
}

// NumPy's clip of one element: min(max(x, lo), hi), NaN kept.
float np_clip(float x, float lo, float hi) {
  if (std::isnan(x)) return x;
  float m = x < lo ? lo : x;
  return m > hi ? hi : m;
}

bool _range_act(IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges) {
  const std::string i_name = node.input(0), o_name = node.output(0);
  const int64_t ch = channels(ir.get_shape(i_name), i_name);
  std::vector<float> r_min(ch, 0.f), r_max(ch, kInf);
  if (node.op_type() == "Clip") {
    r_min.assign(ch, -kInf);
    // A limit known only at run time (computed, or a constant of a type the walk does not
    // read) may move a channel anywhere, a zero one too: the output's bounds are unknown,
    // and the input's are not narrowed to a limit that is not there.
    for (int idx = 1; idx <= 2; ++idx)
      if (node.input_size() > idx && !node.input(idx).empty() && !float_const(ir, node.input(idx))) {
        range_default_node(ir, node, ranges);
        return false;
      }
    // Before opset 11 the limits are attributes.
    if (ir.opset < 11) {
      const AttrValue lo = ir.get_attr(node, "min", false), hi = ir.get_attr(node, "max", false);
      if (!lo.is_none()) r_min.assign(ch, static_cast<float>(lo.as_float()));
      if (!hi.is_none()) r_max.assign(ch, static_cast<float>(hi.as_float()));
    }
    auto limit = [&](int idx, std::vector<float>& r) {
      if (node.input_size() <= idx || node.input(idx).empty()) return;
      std::optional<std::vector<float>> c = float_const(ir, node.input(idx));
      if (!c) return;
      if (c->size() != 1 && static_cast<int64_t>(c->size()) != ch)
        throw Error("operands could not be broadcast together: a Clip limit of " + std::to_string(c->size()) +
                    " values for " + std::to_string(ch) + " channels");
      for (int64_t k = 0; k < ch; ++k) r[k] = (*c)[c->size() == 1 ? 0 : k];
    };
    limit(1, r_min);
    limit(2, r_max);
  }
  RangeRef in = ranges.at(i_name);
  std::vector<float>&i_min = *in->lo, &i_max = *in->hi;
  if (static_cast<int64_t>(i_min.size()) != ch && i_min.size() != 1 && ch != 1)
    throw Error("operands could not be broadcast together with shapes (" + std::to_string(i_min.size()) + ",) (" +
                std::to_string(ch) + ",)");
  auto clip_all = [](const std::vector<float>& x, const std::vector<float>& lo, const std::vector<float>& hi) {
    size_t n = std::max({x.size(), lo.size(), hi.size()});
    std::vector<float> out(n);
    for (size_t k = 0; k < n; ++k)
      out[k] = np_clip(x[x.size() == 1 ? 0 : k], lo[lo.size() == 1 ? 0 : k], hi[hi.size() == 1 ? 0 : k]);
    return out;
  };
  // Overwrites in place, keeping the array (and every range that holds it).
  auto assign = [](std::vector<float>& dst, const std::vector<float>& v) {
    for (size_t k = 0; k < dst.size(); ++k) dst[k] = v[v.size() == 1 ? 0 : k];
  };
  if (!ranges.count(o_name)) ranges[o_name] = make_range(clip_all(i_min, r_min, r_max), clip_all(i_max, r_min, r_max));
  if (!exclusive(ir, i_name)) return false;
  bool in_updated = false;
  RangeRef out = ranges.at(o_name);
  if (in->lo != out->lo || in->hi != out->hi) {
    assign(i_min, clip_all(i_min, *out->lo, *out->hi));
    assign(i_max, clip_all(i_max, *out->lo, *out->hi));
    ranges[o_name] = in;
    in_updated = true;
  }
  std::vector<float> i_min_ = clip_all(i_min, r_min, r_max), i_max_ = clip_all(i_max, r_min, r_max);
  auto differs = [](const std::vector<float>& a, const std::vector<float>& b) {
    for (size_t k = 0; k < std::max(a.size(), b.size()); ++k)
      if (a[a.size() == 1 ? 0 : k] != b[b.size() == 1 ? 0 : k]) return true;
    return false;
  };
  if (differs(i_min_, i_min) || differs(i_max_, i_max)) {
    assign(i_min, i_min_);
    assign(i_max, i_max_);
    return true;
  }
  return in_updated;
}

void _range_leakyrelu(IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges) {
  const Range& in = *ranges.at(node.input(0));
  std::vector<float> o_min = *in.lo, o_max = *in.hi;
  const float alpha = static_cast<float>(ir.get_attr(node, "alpha").as_float());
  if (alpha < 0) {
    // A negative slope turns the negative inputs into positive outputs, up to alpha * lower:
    // the bounds are those of the two branches, not the negative part cut to zero.
    for (size_t c = 0; c < o_min.size(); ++c) {
      const float lo = (*in.lo)[c], hi = (*in.hi)[c];
      if (lo >= 0) continue;
      if (hi <= 0) {
        o_min[c] = hi * alpha;
        o_max[c] = lo * alpha;
      } else {
        o_min[c] = 0.f;
        o_max[c] = std::max(hi, lo * alpha);
      }
    }
  } else {
    for (std::vector<float>* b : {&o_min, &o_max})
      for (float& v : *b)
        if (v < 0) v = v * alpha;
  }
  ranges[node.output(0)] = make_range(std::move(o_min), std::move(o_max));
}

// The bounds of operand `idx` of an Add for each channel of its output (axis 1 of `rank`
// axes, `ch` channels). Broadcasting lines up the trailing axes, so an operand of another
// rank holds the output's channels on another axis of its own, or on none: a range (one
// bound per channel of its own tensor) or a constant counts per channel only along the axis
// that meets the output's axis 1, and gives one bound for all channels otherwise.
std::optional<Snapshot> _get_eltwise_range(IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges, int idx,
                                           size_t rank, int64_t ch) {
  const std::string c_name = node.input_size() > idx ? node.input(idx) : "";
  const size_t C = static_cast<size_t>(ch);
  auto spread = [&](const std::vector<float>& lo, const std::vector<float>& hi) -> std::optional<Snapshot> {
    if (lo.empty()) return std::nullopt;
    const auto nan = [](float v) { return std::isnan(v); };
    if (std::any_of(lo.begin(), lo.end(), nan) || std::any_of(hi.begin(), hi.end(), nan))
      return Snapshot(std::vector<float>(C, std::numeric_limits<float>::quiet_NaN()),
                      std::vector<float>(C, std::numeric_limits<float>::quiet_NaN()));
    return Snapshot(std::vector<float>(C, *std::min_element(lo.begin(), lo.end())),
                    std::vector<float>(C, *std::max_element(hi.begin(), hi.end())));
  };
  if (ranges.count(c_name)) {
    const Range& r = *ranges.at(c_name);
    const std::optional<Shape> s = ir.get_shape(c_name);
    if (s && s->size() == rank && r.lo->size() == C) return snapshot(r);
    return spread(*r.lo, *r.hi);
  }
  std::optional<Tensor> c = ir.get_const(c_name);
  if (!c || !readable(*c)) return std::nullopt;
  std::vector<float> vals = to_floats(*c);
  if (vals.empty()) throw Error("zero-size array to reduction operation minimum which has no identity");
  const int64_t nd = static_cast<int64_t>(c->ndim());
  const int64_t axis = nd - static_cast<int64_t>(rank) + 1;
  const Tensor::Shape& sh = c->shape();
  if (axis < 0 || axis >= nd || sh[axis] == 1) return spread(vals, vals);
  if (sh[axis] != ch) return std::nullopt;
  int64_t inner = 1;
  for (int64_t d = axis + 1; d < nd; ++d) inner *= sh[d];
  const int64_t outer = c->numel() / (ch * inner);
  std::vector<float> lo(C, kInf), hi(C, -kInf);
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t k = 0; k < ch; ++k)
      for (int64_t i = 0; i < inner; ++i) {
        const float x = vals[(o * ch + k) * inner + i];
        // As NumPy's min and max: a NaN element makes the channel's bounds NaN (std::min
        // would skip it, leaving the empty interval [inf, -inf]).
        if (std::isnan(x) || std::isnan(lo[k])) {
          lo[k] = hi[k] = std::numeric_limits<float>::quiet_NaN();
          continue;
        }
        lo[k] = std::min(lo[k], x);
        hi[k] = std::max(hi[k], x);
      }
  return Snapshot(std::move(lo), std::move(hi));
}

void _range_add(IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges) {
  const std::string& out = node.output(0);
  const std::optional<Shape> os = ir.get_shape(out);
  if (!os) return range_default_node(ir, node, ranges);
  const int64_t ch = channels(os, out);
  auto a = _get_eltwise_range(ir, node, ranges, 0, os->size(), ch);
  auto b = _get_eltwise_range(ir, node, ranges, 1, os->size(), ch);
  if (!a || !b) {
    range_default_node(ir, node, ranges);
    return;
  }
  std::vector<float> lo(a->first.size()), hi(a->second.size());
  for (size_t k = 0; k < lo.size(); ++k) lo[k] = a->first[k] + b->first[k];
  for (size_t k = 0; k < hi.size(); ++k) hi[k] = a->second[k] + b->second[k];
  ranges[out] = make_range(std::move(lo), std::move(hi));
}

void _range_concat(IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges) {
  AttrValue axis = ir.get_attr(node, "axis");
  if (axis.is_none()) throw KeyError("'axis'");
  if (axis.as_int() != 1) {
    range_default_node(ir, node, ranges);
    return;
  }
  std::vector<float> lo, hi;
  for (const std::string& inp : node.input()) {
    if (ranges.count(inp)) {
      const Range& r = *ranges.at(inp);
      lo.insert(lo.end(), r.lo->begin(), r.lo->end());
      hi.insert(hi.end(), r.hi->begin(), r.hi->end());
      continue;
    }
    std::optional<Tensor> c = ir.get_const(inp);
    if (!c) throw KeyError("'" + inp + "'");
    if (c->ndim() < 2) throw IndexError("tuple index out of range: the constant " + inp + " has no axis 1");
    if (!readable(*c)) return range_default_node(ir, node, ranges);
    std::vector<float> vals = to_floats(*c);
    const Tensor::Shape& sh = c->shape();
    const int64_t chs = sh[1], outer = sh[0];
    const int64_t inner = chs && outer ? c->numel() / (chs * outer) : 0;
    for (int64_t ch = 0; ch < chs; ++ch) {
      float mn = kInf, mx = -kInf;
      for (int64_t o = 0; o < outer; ++o)
        for (int64_t k = 0; k < inner; ++k) {
          float x = vals[(o * chs + ch) * inner + k];
          mn = std::min(mn, x);
          mx = std::max(mx, x);
        }
      lo.push_back(mn);
      hi.push_back(mx);
    }
  }
  ranges[node.output(0)] = make_range(std::move(lo), std::move(hi));
}

}  // namespace

std::pair<bool, bool> zero_mask(IRGraph& ir, const InputsMeta& meta, const SumPN& sum_p_n, Ranges* keep) {
  Ranges ranges = _range_input(ir, meta);
  // A constant read as a node's data (a Relu of a weight) has no range the walk carried: it
  // gets the unbounded range of its channels, as a tensor of unknown range does.
  for (const onnx::NodeProto& n : *ir.node)
    if (n.input_size() && ir.consts.count(n.input(0))) _range_default(ir, n.input(0), ranges);
  RangeSnapshots ranges_lst;
  bool ret = false, fold_const = false;
  // The walk writes constants and renames the inputs it gives a node of its own, and moves
  // no node: whether another node reads a weight comes from the few that read it, and a
  // fresh name from an index of the model's lists, not from a scan of the graph at each Conv.
  LoosePositions loose(ir);
  ReaderScope readers(ir);
  for (int n_loop = 0;; ++n_loop) {
    bool dirty = false;
    // Large graphs show their later passes, when verbose.
    std::unique_ptr<ProgressBar> bar;
    if ((ir.n_bytes > 1073741824 || ir.node->size() > 1000) && ir.verbose && n_loop > 0)
      bar = Services::progress_bar(ir.node->size(), "I    ZeroMask ", 100);
    for (int k = 0; k < ir.node->size(); ++k) {
      if (bar) bar->update();
      onnx::NodeProto& n = *ir.node->Mutable(k);
      const std::string& op = n.op_type();
      if (op == "Conv") {
        ConvResult r = _range_conv(ir, n, ranges, ranges_lst, sum_p_n);
        ret |= r.wb_updated;
        dirty |= r.in_updated;
        fold_const |= r.w_is_zero;
      } else if (op == "MatMul" || op == "Gemm") {
        auto [wb, in] = _range_gemm(ir, n, ranges, ranges_lst, sum_p_n);
        ret |= wb;
        dirty |= in;
      } else if (op == "BatchNormalization") {
        dirty |= _range_bn(ir, n, ranges);
      } else if (op == "Relu" || op == "Clip") {
        dirty |= _range_act(ir, n, ranges);
      } else if ((op == "AveragePool" && pads_join_average(ir, n)) || (op == "Resize" && !resize_keeps_range(ir, n))) {
        const std::string& out = n.output(0);
        const std::string& in = n.input(0);
        auto it = ranges.find(in);
        if (op == "AveragePool" && exclusive(ir, out) && it != ranges.end()) {
          // The zeros of the padding join the averages: the output spans the input and 0, and
          // a narrowing below says nothing of the input.
          std::vector<float> lo = *it->second->lo, hi = *it->second->hi;
          for (float& v : lo) v = std::min(v, 0.0f);
          for (float& v : hi) v = std::max(v, 0.0f);
          ranges[out] = make_range(std::move(lo), std::move(hi));
        }
        range_default_node(ir, n, ranges);
      } else if (op == "Dropout" || op == "MaxPool" || op == "GlobalMaxPool" || op == "AveragePool" ||
                 op == "GlobalAveragePool" || op == "Resize") {
        const std::string& out = n.output(0);
        const std::string& in = n.input(0);
        if (exclusive(ir, out)) {
          auto it = ranges.find(in);
          if (it == ranges.end()) throw KeyError("'" + in + "'");
          // Sharing lets a narrowing of the output reach the input's producer; that is sound
          // only while nothing else reads the input.
          ranges[out] = exclusive(ir, in) ? it->second : copy_range(*it->second);
        }
        range_default_node(ir, n, ranges);
      } else if (op == "Add") {
        _range_add(ir, n, ranges);
      } else if (op == "Concat") {
        _range_concat(ir, n, ranges);
      } else if (op == "LeakyRelu") {
        _range_leakyrelu(ir, n, ranges);
      } else {
        range_default_node(ir, n, ranges);
      }
      if (n_loop > 0)
        for (const std::string& out : n.output()) {
          auto it = ranges.find(out);
          if (it == ranges.end()) continue;
          Range& r = *it->second;
          std::vector<float> lo = *r.lo, hi = *r.hi;
          // A bound is pulled in no further than the other one: a tensor of -inf (an Add of
          // an infinite constant) keeps a range of -inf, not one whose lower bound is above.
          for (size_t c = 0; c < lo.size(); ++c)
            if (!std::isnan(lo[c])) lo[c] = std::max(lo[c], c < hi.size() && hi[c] < -1e10f ? hi[c] : -1e10f);
          for (size_t c = 0; c < hi.size(); ++c)
            if (!std::isnan(hi[c])) hi[c] = std::min(hi[c], c < r.lo->size() && (*r.lo)[c] > 1e10f ? (*r.lo)[c] : 1e10f);
          r.lo = std::make_shared<std::vector<float>>(std::move(lo));
          r.hi = std::make_shared<std::vector<float>>(std::move(hi));
        }
    }
    if (n_loop >= 2 || !dirty) break;
  }
  if (keep) *keep = ranges;
  return {ret, fold_const};
}

}  // namespace vexo::zero_mask
