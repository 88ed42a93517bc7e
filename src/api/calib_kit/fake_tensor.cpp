#include "api/calib_kit/fake_tensor.h"

#include "api/calib_kit/broadcast.h"
#include "api/calib_kit/fake_quant.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "api/calib_kit/calib_kit.h"
#include "api/model_net/ir_graph.h"
#include "base/addon_kind/float_convert.h"
#include "common/array_loop.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

namespace {

using addon::from_floats;
using addon::to_doubles;
using addon::to_floats;
using calib_detail::Broadcast;
using calib_detail::shape_text;

bool is_lstm_kind(const std::string& op) { return op == "LSTM" || op == "exLSTM" || op == "GRU" || op == "exGRU"; }

// Reshapes like NumPy: one -1 takes what the others leave.
void reshape_param(ShapedParam& p, std::vector<int64_t> shape) {
  const int64_t count = static_cast<int64_t>(p.values.size());
  int64_t known = 1;
  int free_axis = -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1)
      free_axis = static_cast<int>(i);
    else
      known *= shape[i];
  }
  bool ok = free_axis >= 0 ? known > 0 && count % known == 0 : known == count;
  if (!ok) throw Error("cannot reshape array of size " + std::to_string(count) + " into shape " + shape_text(shape));
  if (free_axis >= 0) shape[static_cast<size_t>(free_axis)] = count / known;
  p.shape = std::move(shape);
}

[[noreturn]] void need_node(const char* what) {
  throw Error(std::string("fake_tensor: a ") + what + " entry needs the node that consumes the tensor");
}

const IRGraph& need_ir(const IRGraph* ir, const onnx::NodeProto& node) {
  if (!ir) throw Error("fake_tensor: a per-channel entry of a " + node.op_type() + " node needs the graph");
  return *ir;
}

int32_t to_int32(double v) {
  // NumPy's conversion truncates; what it gives for NaN and out-of-range values on this
  // platform is the smallest int32.
  if (!(v > -2147483649.0 && v < 2147483648.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// The codes as the dump holds them: NumPy's cast of the float codes to the dtype (.npy has
// no 4-bit type, so int4 codes are stored as int8).
Tensor codes_tensor(const std::vector<float>& q, const std::vector<int64_t>& shape, const std::string& dtype) {
  if (dtype == "int32") {
    std::vector<int32_t> v(q.size());
    for (size_t i = 0; i < q.size(); ++i) v[i] = to_int32(q[i]);
    return Tensor(shape, v);
  }
  if (dtype == "int16") {
    std::vector<int16_t> v(q.size());
    for (size_t i = 0; i < q.size(); ++i) v[i] = static_cast<int16_t>(to_int32(q[i]));
    return Tensor(shape, v);
  }
  // Through int32 as the platform's cast goes: a NaN or a code past the type is no
  // undefined conversion, and keeps the low bits NumPy's cast gives.
  std::vector<int8_t> v(q.size());
  for (size_t i = 0; i < q.size(); ++i) v[i] = static_cast<int8_t>(to_int32(q[i]));
  return Tensor(shape, v);
}

// (w_int - zp) * scale in NumPy's promotion: float32 for codes of up to 16 bits and float32
// codes, float64 for the rest.
Tensor from_codes(const Tensor& w_int, const AdjustedScaleZp& sz) {
  const DType dt = w_int.dtype();
  const bool narrow = dt == DType::INT8 || dt == DType::UINT8 || dt == DType::INT16 || dt == DType::UINT16 ||
                      dt == DType::BOOL || dt == DType::FLOAT || dt == DType::FLOAT16;
  Broadcast bc({w_int.shape(), sz.scale.shape, sz.zp.shape});
  std::vector<double> w = to_doubles(w_int, "w_int");
  if (narrow) {
    std::vector<float> out;
    out.reserve(static_cast<size_t>(bc.size()));
    bc.run([&](const int64_t* off) {
      out.push_back((static_cast<float>(w[static_cast<size_t>(off[0])]) - sz.zp.values[static_cast<size_t>(off[2])]) *
                    sz.scale.values[static_cast<size_t>(off[1])]);
    });
    return from_floats(out, bc.shape(), DType::FLOAT);
  }
  std::vector<double> out;
  out.reserve(static_cast<size_t>(bc.size()));
  bc.run([&](const int64_t* off) {
    out.push_back((w[static_cast<size_t>(off[0])] - static_cast<double>(sz.zp.values[static_cast<size_t>(off[2])])) *
                  static_cast<double>(sz.scale.values[static_cast<size_t>(off[1])]));
  });
  return Tensor(bc.shape(), out);
}

// The NumPy road: T is the type the tensor computes in (double for float64, else float32).
template <class T>
Tensor quantise(const Tensor& tensor, const QPar& par, const AdjustedScaleZp& sz, int64_t d_min, int64_t d_max,
                bool fold, size_t fold_after, const FakeHooks& hooks, const std::string& dtype) {
  std::vector<T> x;
  if constexpr (std::is_same_v<T, double>)
    x = to_doubles(tensor, "fake_tensor");
  else
    x = to_floats(tensor, "fake_tensor");
  const T lo = static_cast<T>(d_min), hi = static_cast<T>(d_max);

  std::vector<float> q;
  std::vector<int64_t> q_shape;
  if (!fold) {
    Broadcast bc({tensor.shape(), sz.scale.shape, sz.zp.shape});
    q.reserve(static_cast<size_t>(bc.size()));
    bc.run([&](const int64_t* off) {
      T s = static_cast<T>(sz.scale.values[static_cast<size_t>(off[1])]);
      T z = static_cast<T>(sz.zp.values[static_cast<size_t>(off[2])]);
      T v = std::nearbyint(x[static_cast<size_t>(off[0])] / s) + z;
      q.push_back(static_cast<float>(std::min(std::max(v, lo), hi)));
    });
    q_shape = bc.shape();
  } else {
    if (!par.qmode_multipliers && !hooks.multipliers) throw KeyError("qmode_multipliers");
    if (!par.qmode_shifts) throw KeyError("qmode_shifts");
    if (!par.qmode_offsets && !hooks.offsets) throw KeyError("qmode_offsets");
    // Channels `fold_after` axes before the end: (1, C, 1, 1) for a 4-D input, also behind
    // a leading axis of stacked samples.
    std::vector<int64_t> ch_shape(tensor.ndim() > fold_after + 1 ? tensor.ndim() - fold_after - 1 : 0, 1);
    ch_shape.push_back(-1);
    ch_shape.insert(ch_shape.end(), fold_after, 1);
    ShapedParam mult{{}, {}}, shift{{}, {}}, offs{{}, {}};
    auto put = [](ShapedParam& p, const auto& v) {
      for (auto x : v) p.values.push_back(static_cast<float>(x));
    };
    if (hooks.multipliers)
      put(mult, *hooks.multipliers);
    else
      put(mult, *par.qmode_multipliers);
    // Shifts are 0 to 30, exact in float.
    put(shift, *par.qmode_shifts);
    if (hooks.offsets)
      put(offs, *hooks.offsets);
    else
      put(offs, *par.qmode_offsets);
    reshape_param(mult, ch_shape);
    reshape_param(shift, ch_shape);
    reshape_param(offs, ch_shape);
    Broadcast bc({tensor.shape(), mult.shape, shift.shape, offs.shape});
    q.reserve(static_cast<size_t>(bc.size()));
    const float flo = static_cast<float>(d_min), fhi = static_cast<float>(d_max);
    bc.run([&](const int64_t* off) {
      T prod = x[static_cast<size_t>(off[0])] * static_cast<T>(mult.values[static_cast<size_t>(off[1])]);
      int32_t sh = static_cast<int32_t>(shift.values[static_cast<size_t>(off[2])]);
      double divisor = static_cast<double>(static_cast<int32_t>(1u << (static_cast<uint32_t>(sh) & 31u)));
      float v = static_cast<float>(std::nearbyint(static_cast<double>(prod) / divisor)) +
                offs.values[static_cast<size_t>(off[3])];
      q.push_back(std::min(std::max(std::nearbyint(v), flo), fhi));
    });
    q_shape = bc.shape();
  }

  // The dump holds the codes in the tensor's own shape, a 0-d tensor's too (see the result below).
  if (hooks.dump_path && hooks.dump)
    hooks.dump(*hooks.dump_path,
               codes_tensor(q, tensor.ndim() == 0 && q.size() == 1 ? std::vector<int64_t>{} : q_shape, dtype));

  // The codes are float32 by now, so the way back is float32 whatever the tensor was.
  Broadcast back({q_shape, sz.scale.shape, sz.zp.shape});
  std::vector<float> out;
  out.reserve(static_cast<size_t>(back.size()));
  back.run([&](const int64_t* off) {
    float s = sz.scale.values[static_cast<size_t>(off[1])];
    float z = sz.zp.values[static_cast<size_t>(off[2])];
    out.push_back((q[static_cast<size_t>(off[0])] - z) * s);
  });
  // A 0-d tensor against one scale stays 0-d, as on the kernel road: a fully reduced output
  // of another rank would change the shapes of its readers.
  if (tensor.ndim() == 0 && out.size() == 1) return from_floats(out, {}, DType::FLOAT);
  return from_floats(out, back.shape(), DType::FLOAT);
}

// std::nearbyint in the default rounding mode: below 2^22 in magnitude, adding and taking
// away 1.5 * 2^23 rounds half to even as it does, without its call per element.
inline float round_even(float v) {
  constexpr float kMagic = 12582912.0f;
  if (std::fabs(v) < 4194304.0f) return (v + kMagic) - kMagic;
  return std::nearbyint(v);
}

// Whether one scale and one zero point stand for the whole tensor, as broadcasting leaves its
// shape unchanged.
bool one_for_all(const AdjustedScaleZp& sz, size_t rank) {
  auto single = [&](const ShapedParam& p) {
    if (p.values.size() != 1 || p.shape.size() > rank) return false;
    for (int64_t d : p.shape)
      if (d != 1) return false;
    return true;
  };
  return single(sz.scale) && single(sz.zp);
}

// (clamp(round(x / s) + z, lo, hi) - z) * s over n elements, eight at a time where every
// quotient of 2^22 or more in magnitude ends clamped whether rounded or not (every code type
// up to int16 with its zero point): the rounding then needs no branch. The comparisons are
// the scalar road's min and max, so a NaN comes out as NaN either way.
VEXO_ARRAY_LOOP void flat_fake(const float* x, float* y, int64_t n, float s, float z, float lo, float hi) {
  int64_t i = 0;
  if (std::fabs(lo) + std::fabs(z) < 4194304.0f && std::fabs(hi) + std::fabs(z) < 4194304.0f) {
    using F8 = float __attribute__((vector_size(32)));
    const F8 vs = F8{} + s, vz = F8{} + z, vlo = F8{} + lo, vhi = F8{} + hi;
    const F8 magic = F8{} + 12582912.0f, limit = F8{} + 4194304.0f;
    for (; i + 8 <= n; i += 8) {
      F8 v;
      std::memcpy(&v, x + i, sizeof v);
      const F8 q = v / vs;
      const F8 mag = q < 0 ? -q : q;
      v = (mag < limit ? (q + magic) - magic : q) + vz;
      v = v < vlo ? vlo : v;
      v = vhi < v ? vhi : v;
      v = (v - vz) * vs;
      std::memcpy(y + i, &v, sizeof v);
    }
  }
  for (; i < n; ++i) {
    const float v = round_even(x[i] / s) + z;
    y[i] = (std::min(std::max(v, lo), hi) - z) * s;
  }
}

// Whether any of n elements is an infinity or NaN.
VEXO_ARRAY_LOOP bool any_special(const float* x, int64_t n) {
  uint32_t special = 0;
  for (int64_t i = 0; i < n; ++i) special |= static_cast<uint32_t>((std::bit_cast<uint32_t>(x[i]) & 0x7f800000u) == 0x7f800000u);
  return special != 0;
}

// The float32 road of `quantise` for one scale and zero point, in one pass over the tensor:
// the same operations on the same values, element by element.
Tensor quantise_flat(const Tensor& tensor, float s, float z, int64_t d_min, int64_t d_max) {
  Tensor out = Tensor::uninitialized(DType::FLOAT, tensor.shape());
  flat_fake(tensor.data<float>(), out.data<float>(), tensor.numel(), s, z, static_cast<float>(d_min),
            static_cast<float>(d_max));
  return out;
}

void fp16_out_of_range(const FakeHooks& hooks, const std::string& name, double lo, double hi) {
  if (hooks.fp16_out_of_range) {
    hooks.fp16_out_of_range(lo, hi);
    return;
  }
  VEXOLog::w(pytext::format("The range [{}, {}] of '{}' is out of the float16!",
                            {pytext::repr(lo), pytext::repr(hi), name}));
}

}  // namespace

bool lays_out_channels(const std::string& op) {
  return op == "Conv" || op == "ConvTranspose" || op == "Gemm" || op == "MatMul" || is_lstm_kind(op);
}

void check_channel_readers(const IRGraph& ir, const QuantTab& tab) {
  for (const onnx::NodeProto& n : *ir.node) {
    if (lays_out_channels(n.op_type())) continue;
    for (const std::string& c : n.input()) {
      if (!ir.consts.count(c)) continue;
      auto it = tab.find(c);
      if (it == tab.end() || it->second.qmethod != "channel") continue;
      VEXOLog::e(pytext::format("The {} '{}' reads '{}', which is quantized per channel: a {} takes no "
                                "per-channel quantization parameters", {n.op_type(), n.name(), c, n.op_type()}));
    }
  }
}

AdjustedScaleZp _adjust_scale_zp(ShapedParam scale, ShapedParam zp, const QPar& par,
                                 const std::optional<std::string>& name, const Tensor* tensor,
                                 const onnx::NodeProto* node, const IRGraph* ir) {
  std::vector<int64_t> t_shape;
  if (tensor) {
    t_shape = tensor->shape();
  } else {
    if (!par.shape) throw KeyError("shape");
    t_shape = *par.shape;
  }
  const int64_t rank = static_cast<int64_t>(t_shape.size());
  AdjustedScaleZp r{std::move(scale), std::move(zp), true};
  auto reshape = [&](const std::vector<int64_t>& shape) {
    reshape_param(r.scale, shape);
    reshape_param(r.zp, shape);
  };
  auto is_input = [&](int k) { return node && k < node->input_size() && name && node->input(k) == *name; };
  const std::string& qmethod = par.qmethod;
  // A constant A makes a Gemm's output rows its channels, and its bias's with them, the
  // bias's scales being the weight's times the input's. A bias of one row (broadcast over
  // the rows) comes out with a row per channel, which the native kernel, keeping the
  // tensor's shape, cannot give.
  auto rows_of_constant_a = [&](const IRGraph& g) {
    if (!(is_input(2) && !is_input(0) && !is_input(1) && g.consts.count(node->input(0)) &&
          !g.consts.count(node->input(1))))
      return false;
    reshape({-1, 1});
    const int64_t rows = r.scale.shape[0];
    r.use_nmath = rows == 1 || (rank == 2 && t_shape[0] == rows);
    return true;
  };

  if (qmethod == "channel") {
    if (!node) need_node("per-channel");
    const std::string& op = node->op_type();
    if (op == "Conv") {
      if (!is_input(1)) return r;
      // 1-D, 2-D and 3-D kernels alike: the output channels on axis 0.
      if (rank < 3 || rank > 5)
        VEXOLog::e(pytext::format("Not support dims = {} in Conv({})!", {std::to_string(rank), node->name()}));
      std::vector<int64_t> shape(static_cast<size_t>(rank), 1);
      shape[0] = -1;
      reshape(shape);
    } else if (op == "ConvTranspose") {
      if (!is_input(1)) return r;
      int64_t group = need_ir(ir, *node).get_attr(*node, "group").as_int();
      if (rank < 3 || rank > 5)
        VEXOLog::e(pytext::format("Not support dims = {} in ConvTranspose({})!", {std::to_string(rank), node->name()}));
      std::vector<int64_t> shape(static_cast<size_t>(rank), 1);
      shape[0] = group;
      shape[1] = -1;
      reshape(shape);
      // The weight is (C_in, C_out / group, ...): with more input channels than groups the
      // (group, C_out / group) rows do not broadcast against it, so each group's row is
      // repeated over that group's input channels.
      const int64_t c_in = t_shape[0], c_out = t_shape[1];
      if (group > 1 && c_in != group && c_in % group == 0 && r.scale.shape[1] == c_out) {
        const int64_t per_group = c_in / group;
        auto expand = [&](const ShapedParam& p) {
          ShapedParam n{std::vector<float>(static_cast<size_t>(c_in * c_out)), {c_in, c_out}};
          n.shape.resize(static_cast<size_t>(rank), 1);
          for (int64_t row = 0; row < c_in; ++row)
            for (int64_t col = 0; col < c_out; ++col)
              n.values[static_cast<size_t>(row * c_out + col)] =
                  p.values[static_cast<size_t>((row / per_group) * c_out + col)];
          return n;
        };
        r.scale = expand(r.scale);
        r.zp = expand(r.zp);
        r.expanded = true;
      }
    } else if (op == "Gemm") {
      const IRGraph& g = need_ir(ir, *node);
      if (!is_input(0) && !is_input(1) && is_input(2)) {
        if (rows_of_constant_a(g)) return r;
        // The bias holds its channels on its last axis: shaped along it, it broadcasts to
        // its own shape (the matrix rules would make an N x N array of it).
        std::vector<int64_t> shape(static_cast<size_t>(std::max<int64_t>(rank, 1)), 1);
        shape.back() = -1;
        reshape(shape);
        return r;
      }
      int64_t b_const = is_input(1) ? 1 : 0;
      int64_t trans_ab = g.get_attr(*node, b_const ? "transB" : "transA").as_int();
      reshape(trans_ab == b_const ? std::vector<int64_t>{-1, 1} : std::vector<int64_t>{1, -1});
    } else if (op == "MatMul") {
      const bool b = is_input(1);
      if (rank < (b ? 1 : 2))
        throw IndexError("fake_tensor: a MatMul input of rank " + std::to_string(rank) + " has no channel axis");
      std::vector<int64_t> shape(static_cast<size_t>(rank), 1);
      shape[static_cast<size_t>(rank - (b ? 1 : 2))] = -1;
      reshape(shape);
      r.use_nmath = false;
    } else if (is_lstm_kind(op)) {
      const IRGraph& g = need_ir(ir, *node);
      int64_t n_directions = g.get_attr(*node, "direction").as_str() == "bidirectional" ? 2 : 1;
      if (is_input(1) || is_input(2)) {
        reshape({n_directions, -1, 1});
        r.use_nmath = n_directions != 2;
      } else if (node->input_size() > 3 && is_input(3)) {
        reshape({n_directions, -1});
        r.use_nmath = n_directions != 2;
      } else if (node->input_size() > 7 && is_input(7)) {
        reshape({1, -1});
      }
    } else {
      VEXOLog::e(pytext::format("Unsupport op_type {} for channel for '{}'", {op, node->name()}));
    }
    return r;
  }

  if (qmethod.rfind("group", 0) == 0) {
    if (!node) need_node("per-group");
    if (node->op_type() != "Conv" || !is_input(1)) return r;
    int64_t group_size = 0;
    try {
      size_t used = 0;
      group_size = std::stoll(qmethod.substr(5), &used);
      if (used != qmethod.size() - 5) group_size = 0;
    } catch (const std::exception&) {
      group_size = 0;
    }
    if (group_size <= 0) throw Error("fake_tensor: the method '" + qmethod + "' names no group size");
    if (rank != 4) VEXOLog::e(pytext::format("Not support dims = {} in Conv({})!", {std::to_string(rank), node->name()}));
    const int64_t out = t_shape[0], in = t_shape[1];
    reshape({-1, out});
    const int64_t rows = r.scale.shape[0];
    // The ceiling without the sum that overflows for a size near the int64 limit.
    const int64_t group = in > 0 ? (in - 1) / group_size + 1 : 0;
    if (rows < group)
      throw IndexError("fake_tensor: " + std::to_string(rows) + " scale rows for " + std::to_string(group) + " groups");
    ShapedParam scale_new{std::vector<float>(static_cast<size_t>(out * in), 0.0f), {out, in, 1, 1}};
    ShapedParam zp_new = scale_new;
    for (int64_t g = 0; g < group; ++g)
      for (int64_t c = 0; c < out; ++c)
        for (int64_t col = g * group_size; col < std::min(in, (g + 1) * group_size); ++col) {
          scale_new.values[static_cast<size_t>(c * in + col)] = r.scale.values[static_cast<size_t>(g * out + c)];
          zp_new.values[static_cast<size_t>(c * in + col)] = r.zp.values[static_cast<size_t>(g * out + c)];
        }
    r.scale = std::move(scale_new);
    r.zp = std::move(zp_new);
    r.expanded = true;
    return r;
  }

  // A bias entry made without a method of its own (a trained model's float bias) still
  // takes a scale per channel from the weight.
  if (node && ir && node->op_type() == "Gemm" && r.scale.values.size() > 1 && rows_of_constant_a(*ir)) return r;

  // A recurrent bias holds the input and the recurrence halves, each with its own value.
  if (node && is_lstm_kind(node->op_type()) && node->input_size() > 3 && is_input(3)) {
    if (rank < 2) throw IndexError("fake_tensor: a recurrent bias of rank " + std::to_string(rank));
    if (r.scale.values.size() < 2 || r.zp.values.size() < 2)
      throw IndexError("fake_tensor: a recurrent bias needs two scales and two zero points");
    const int64_t c = t_shape[1], half = c / 2;
    auto expand = [&](const ShapedParam& p) {
      ShapedParam n{std::vector<float>(static_cast<size_t>(c)), {1, c}};
      for (int64_t i = 0; i < c; ++i) n.values[static_cast<size_t>(i)] = p.values[i < half ? 0 : 1];
      return n;
    };
    r.scale = expand(r.scale);
    r.zp = expand(r.zp);
    r.expanded = true;
  }
  return r;
}

std::optional<Tensor> fake_tensor(const Tensor& tensor, const QPar* par, const onnx::NodeProto* node,
                                  const IRGraph* ir, double a) {
  return fake_tensor(tensor, par, node, ir, a, FakeHooks{});
}

std::optional<Tensor> fake_tensor(const Tensor& tensor, const QPar* par, const onnx::NodeProto* node,
                                  const IRGraph* ir, double a, const FakeHooks& hooks) {
  auto dump = [&](const Tensor& t) {
    if (hooks.dump_path && hooks.dump) hooks.dump(*hooks.dump_path, t);
  };
  if (!par) return tensor;
  const std::string& name = par->name;

  if (par->qmode && *par->qmode == "use_mean_std") {
    if (!par->qmode_mean) throw KeyError("qmode_mean");
    if (!par->qmode_std) throw KeyError("qmode_std");
    if (par->qmode_mean->empty() || par->qmode_std->empty()) throw IndexError("list index out of range");
    const int32_t mean = to_int32((*par->qmode_mean)[0]);
    const int32_t std_dev = to_int32((*par->qmode_std)[0]);
    dump(tensor);
    std::vector<double> x = to_doubles(tensor, "fake_tensor");
    std::vector<float> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      // int32 arithmetic wraps as NumPy's does.
      auto diff = static_cast<int32_t>(static_cast<uint32_t>(to_int32(x[i])) - static_cast<uint32_t>(mean));
      out[i] = static_cast<float>(static_cast<double>(diff) / static_cast<double>(std_dev));
    }
    return from_floats(out, tensor.shape(), DType::FLOAT);
  }

  const std::string dtype = par->qmode_dtype ? *par->qmode_dtype : par->dtype;
  if (dtype == "float32") {
    dump(tensor);
    return from_floats(to_floats(tensor, "fake_tensor"), tensor.shape(), DType::FLOAT);
  }
  if (dtype == "float16" && tensor.dtype() == DType::FLOAT) {
    // Straight from the tensor's values into the result's, with their min and max as NumPy
    // takes them (a NaN among them is no infinity).
    Tensor result = Tensor::uninitialized(DType::FLOAT, tensor.shape());
    const float* x = tensor.data<float>();
    const size_t n = static_cast<size_t>(tensor.numel());
    addon::round_fp16_span(x, result.data<float>(), n);
    // Only a tensor with an infinity or NaN can warn: the min and max are taken for those.
    if (any_special(x, static_cast<int64_t>(n))) {
      bool nan = false;
      float lo = x[0], hi = x[0];
      for (size_t i = 0; i < n; ++i) {
        nan |= std::isnan(x[i]);
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
      }
      if (!nan && (std::isinf(lo) || std::isinf(hi))) fp16_out_of_range(hooks, name, lo, hi);
    }
    dump(result);
    return result;
  }
  if (dtype == "float16" || dtype == "bfloat16" || dtype == "tfloat32") {
    std::vector<float> x = to_floats(tensor, "fake_tensor");
    std::vector<float> out(x.size());
    if (dtype == "float16") {
      addon::round_fp16_span(x.data(), out.data(), x.size());
    } else {
      float (*round)(float) = dtype == "bfloat16" ? addon::round_bf16 : addon::round_tf32;
      for (size_t i = 0; i < x.size(); ++i) out[i] = round(x[i]);
    }
    if (dtype == "float16" && !x.empty()) {
      // NumPy's min and max: a NaN anywhere makes both NaN, which is no infinity.
      std::vector<double> xd = to_doubles(tensor, "fake_tensor");
      double lo = xd[0], hi = xd[0];
      for (double v : xd) {
        if (std::isnan(v) || std::isnan(lo)) {
          lo = hi = std::numeric_limits<double>::quiet_NaN();
          break;
        }
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      if (std::isinf(lo) || std::isinf(hi)) fp16_out_of_range(hooks, name, lo, hi);
    }
    Tensor result = from_floats(out, tensor.shape(), addon::is_float_dtype(tensor.dtype()) ? tensor.dtype() : DType::FLOAT);
    dump(result);
    return result;
  }
  if (dtype != "int4" && dtype != "int8" && dtype != "int16" && dtype != "int32") return std::nullopt;

  if (par->scale.empty() || par->zero_point.empty()) {
    VEXOLog::w(pytext::format("'{}' (dtype={}) missing scale/zero_point in quant_tab!",
                              {name.empty() ? std::string("None") : name, dtype}));
    return tensor;
  }
  ShapedParam scale, zp;
  const float factor = static_cast<float>(a);
  if (par->qmode_dtype) {
    if (!par->qmode_scale) throw KeyError("qmode_scale");
    if (!par->qmode_zero_point) throw KeyError("qmode_zero_point");
    for (double s : *par->qmode_scale) scale.values.push_back(static_cast<float>(s) * factor);
    for (int64_t z : *par->qmode_zero_point) zp.values.push_back(static_cast<float>(z));
  } else {
    for (double s : par->scale) scale.values.push_back(static_cast<float>(s) * factor);
    for (int64_t z : par->zero_point) zp.values.push_back(static_cast<float>(z));
  }
  scale.shape = {static_cast<int64_t>(scale.values.size())};
  zp.shape = {static_cast<int64_t>(zp.values.size())};
  AdjustedScaleZp sz = _adjust_scale_zp(std::move(scale), std::move(zp), *par,
                                        name.empty() ? std::nullopt : std::optional<std::string>(name), &tensor,
                                        node, ir);
  if (hooks.w_int) return from_codes(*hooks.w_int, sz);
  // int4 ... int32 only here, so the range fits int64.
  const CodeRange range = get_dtype_min_max(dtype);
  const auto d_min = static_cast<int64_t>(range.min), d_max = static_cast<int64_t>(range.max);
  const bool fold = par->qmode && *par->qmode == "fuse_mean_std";
  // The folded channels are axis 1 of the graph input the entry belongs to. An input the
  // graph does not describe (or no graph) is read as an image, C, H, W at the end.
  size_t fold_after = 2;
  if (fold && ir)
    if (auto it = ir->operands.find(name); it != ir->operands.end() && !it->second.shape.empty())
      fold_after = it->second.shape.size() >= 2 ? it->second.shape.size() - 2 : 0;
  // The kernel takes float32 tensors; other floating types stay on the array road.
  if (sz.use_nmath && !hooks.dump_path && !fold && par->qmethod.rfind("group", 0) != 0 && hooks.native &&
      tensor.dtype() == DType::FLOAT) {
    // The kernel takes the zero point in the scale's shape, as a real array.
    if (sz.zp.shape != sz.scale.shape) {
      Broadcast bc({sz.zp.shape, sz.scale.shape});
      if (bc.shape() != sz.scale.shape)
        throw Error("fake_tensor: the zero point of shape " + shape_text(sz.zp.shape) +
                    " does not broadcast to the scale's shape " + shape_text(sz.scale.shape));
      ShapedParam full{{}, sz.scale.shape};
      bc.run([&](const int64_t* off) { full.values.push_back(sz.zp.values[static_cast<size_t>(off[0])]); });
      sz.zp = std::move(full);
    }
    return hooks.native(tensor, sz.scale, sz.zp, d_min, d_max);
  }
  if (tensor.dtype() == DType::DOUBLE) return quantise<double>(tensor, *par, sz, d_min, d_max, fold, fold_after, hooks, dtype);
  if (!fold && !hooks.dump_path && tensor.dtype() == DType::FLOAT && one_for_all(sz, tensor.ndim()))
    return quantise_flat(tensor, sz.scale.values[0], sz.zp.values[0], d_min, d_max);
  return quantise<float>(tensor, *par, sz, d_min, d_max, fold, fold_after, hooks, dtype);
}

Tensor w_from_codes(const Tensor& w_int, const AdjustedScaleZp& sz) { return from_codes(w_int, sz); }

}  // namespace vexo
