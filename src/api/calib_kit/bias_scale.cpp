// Bias entries: the bias of a Conv, ConvTranspose, Gemm or recurrent node is stored in int32
// with the product of its input and weight scales, so the NPU adds it to the accumulator
// without rescaling. Where that product falls below the bias's own range, the weight or the
// bias scale is raised.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "api/calib_kit/calib_kit.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

namespace {

// Derives a node's int32 bias scale as input scale times weight scale and writes it into the
// quantisation table. cal_bias finds the entries of input, weight and bias, lets _adjust_w_scale
// raise the scale of a weight channel that holds only zeros, multiplies the scales with times and
// passes the candidates to _set_b_scale, which raises them by powers of two where needed and
// stores them. The weight step has to come first, because the candidates are computed from the
// weight scales it may have changed. Entries are edited in place through references into the
// table, so a call can change the weight entry as well as the bias entry.
template <class T>
const T& at(const std::vector<T>& v, int64_t i) {
  if (i < 0 || static_cast<size_t>(i) >= v.size()) throw IndexError("list index out of range");
  return v[static_cast<size_t>(i)];
}

template <class T>
T& at(std::vector<T>& v, int64_t i) {
  // The cast to const picks the overload above, without which this would call itself. Dropping
  // const again is valid because v itself is not const.
  return const_cast<T&>(at(static_cast<const std::vector<T>&>(v), i));
}

// Zero stands for every other dtype, float ones included. Callers test it as false: cal_bias
// leaves the bias alone for such an input, and _get_dtype_qscale throws.
int act_bits(const std::string& dtype) {
  if (dtype == "int4") return 4;
  if (dtype == "int8") return 8;
  if (dtype == "int16") return 16;
  return 0;
}

bool is_recurrent(const std::string& op) { return op == "LSTM" || op == "exLSTM" || op == "GRU" || op == "exGRU"; }

[[noreturn]] void empty_reduction() {
  throw Error("zero-size array to reduction operation maximum which has no identity");
}

std::string shape1(size_t n) { return "(" + std::to_string(n) + ",)"; }

// a * b with NumPy's broadcasting of two 1-D arrays.
std::vector<double> times(const std::vector<double>& a, const std::vector<double>& b) {
  // SIZE_MAX marks lengths that do not broadcast. Lengths 3 and 1 give 3, 1 and 4 give 4, and 3
  // and 2 end in the error.
  const size_t n = a.size() == b.size() || b.size() == 1 ? a.size() : a.size() == 1 ? b.size() : SIZE_MAX;
  if (n == SIZE_MAX)
    throw Error("operands could not be broadcast together with shapes " + shape1(a.size()) + " " + shape1(b.size()));
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = a[a.size() == 1 ? 0 : i] * b[b.size() == 1 ? 0 : i];
  return out;
}

// The rows of a flat list read as `rows` rows.
size_t row_length(size_t n, int64_t rows) {
  // The test for rows <= 0 has to stand before the modulo, which would otherwise divide by zero.
  // Twelve values in 2 rows give a length of 6; 13 values throw.
  if (rows <= 0 || n % static_cast<size_t>(rows) != 0)
    throw Error("cannot reshape array of size " + std::to_string(n) + " into shape (" + std::to_string(rows) +
                ",newaxis)");
  return n / static_cast<size_t>(rows);
}

QPar& entry(QuantTab& tab, const onnx::NodeProto& node, int k) {
  if (k >= node.input_size())
    throw IndexError("node '" + node.name() + "' (" + node.op_type() + ") has no input " + std::to_string(k) +
                     ": it has " + std::to_string(node.input_size()));
  auto it = tab.find(node.input(k));
  if (it == tab.end()) throw KeyError(node.input(k));
  return it.value();
}

// An empty entry has no dtype to read: still a KeyError, naming the entry's tensor.
QPar& filled(QPar& par, const std::string& name) {
  if (par_is_empty(par)) throw KeyError("the quant_tab entry of '" + name + "' is empty: it has no 'dtype'");
  return par;
}

// cal_bias treats a sub-entry with none of these fields set as absent and keeps the input's own
// dtype and scale.
bool is_empty_cvt(const FakeConvert& c) {
  return c.dtype.empty() && c.min.empty() && c.max.empty() && !c.qtype && !c.scale && !c.zero_point;
}

}  // namespace

// From int8 to int16 the factor is 2^(16-8) = 256, and from int16 to int8 it is 1/256. ldexp keeps
// these powers of two exact.
double _get_dtype_qscale(const std::string& dtype, const std::string& dtype_to) {
  const int from = act_bits(dtype);
  if (!from) throw KeyError(dtype);
  const int to = act_bits(dtype_to);
  if (!to) throw KeyError(dtype_to);
  return std::ldexp(1.0, to - from);
}

void _adjust_w_scale(QPar& w_par, int64_t w_i, const QPar& b_par, int64_t b_i, const std::vector<double>& i_scale,
                     double qscale) {
  const size_t n = w_par.scale.size();
  if (b_par.min.size() != n || b_par.max.size() != n || b_par.scale.size() != n) return;
  // Only a weight channel whose range is exactly zero may change: its codes are 0 at any scale, so
  // a larger scale alters no weight value. A bias channel that is zero too needs no room and is
  // passed over below.
  if (!(at(w_par.min, w_i) == 0 && at(w_par.max, w_i) == 0)) return;
  if (at(b_par.min, b_i) == 0 && at(b_par.max, b_i) == 0) return;
  const double i0 = at(i_scale, 0);
  if (i0 == 0) throw Error("float division by zero");
  const double w_scale_new = at(b_par.scale, b_i) / i0;
  double& w_scale = at(w_par.scale, w_i);
  // The scale is only ever raised. The division undoes the factor qscale that cal_bias multiplies
  // in later. With a bias scale of 0.002, an input scale of 0.1 and qscale 1, a weight scale of
  // 0.001 becomes 0.02, and 0.02 * 0.1 gives back the bias's 0.002.
  if (w_scale_new > w_scale * qscale) w_scale = w_scale_new / qscale;
}

void _set_b_scale(QPar& b_par, std::vector<double> new_scale, bool is_lstm, int64_t n_directions) {
  // The first call keeps the scale the bias came with. Later calls compare with that one and not
  // with a scale already raised here, so repeated runs do not build on each other.
  if (!b_par.ori_scale) b_par.ori_scale = b_par.scale;
  const std::vector<double>& ori = *b_par.ori_scale;
  // Without a recorded scale there is nothing to compare with, so the candidates are stored as
  // they are.
  if (ori.empty()) {
    b_par.scale = std::move(new_scale);
    return;
  }

  const int64_t n = static_cast<int64_t>(new_scale.size());
  std::vector<int64_t> powers(new_scale.size(), 0);
  // A bias recorded per tensor (as a QAT model may give it) beside per-channel weights: its
  // one range and scale hold for every channel.
  auto elem = [](const std::vector<double>& v, int64_t i) { return v.size() == 1 ? v[0] : at(v, i); };
  for (int64_t i = 0; i < n; ++i) {
    // A bias channel that is all zero fits at any scale, so its power stays 0 and does not push
    // the other channels up.
    if (elem(b_par.min, i) == 0 && elem(b_par.max, i) == 0) continue;
    const double s_ori = elem(ori, i), s = new_scale[static_cast<size_t>(i)];
    // Not within NumPy's isclose(s, s_ori, rtol=1e-7, atol=1e-13).
    if (s < s_ori && std::fabs(s - s_ori) > 1e-13 + 1e-7 * std::fabs(s_ori)) {
      // Both tests guard the line below: a zero or negative candidate would give an infinite or
      // NaN power, which cannot be converted to an integer.
      if (s == 0) throw Error("float division by zero");
      if (s < 0) throw Error("math domain error");
      // The smallest power of two that lifts the candidate to the recorded scale or above. For
      // s_ori = 0.01 and s = 0.003 the ratio is 3.33, its log2 is 1.74 and the power is 2, giving
      // 0.003 * 4 = 0.012.
      powers[static_cast<size_t>(i)] = static_cast<int64_t>(std::ceil(std::log(s_ori / s) / std::log(2.0)));
    }
  }
  auto warn = [&] { vexoLog::w(pytext::format("Adjust scale of bias '{}'!", {b_par.name})); };

  if (!is_lstm) {
    // The largest power is applied to all channels, so each keeps the same ratio to its
    // input-weight product. Powers 0, 2 and 1 multiply every scale by 4, the channel with power 0
    // included.
    int64_t power = 0;
    for (int64_t p : powers) power = std::max(power, p);
    if (power != 0) {
      warn();
      for (double& s : new_scale) s = std::ldexp(s, static_cast<int>(power));
    }
  } else if (b_par.qmethod == "channel") {
    // One power for the input-weight half and one for the recurrent half, over all directions.
    const size_t cols = row_length(new_scale.size(), n_directions);
    // Half the bias's present scale count per direction is the width of the input-weight part.
    // With 16 scales and 2 directions this is 16 / 2 / 2 = 4, so columns 0 to 3 of each row of 8
    // belong to the input weights and 4 to 7 to the recurrent ones. It reads the old list, so it
    // must run before the move at the end.
    const auto dim = static_cast<int64_t>(static_cast<double>(b_par.scale.size()) / static_cast<double>(n_directions) / 2.0);
    const size_t cols0 = std::min(static_cast<size_t>(std::max<int64_t>(dim, 0)), cols);
    const size_t rows = static_cast<size_t>(n_directions);
    // A half without columns has no maximum, so it is an error and does not count as power 0.
    if (cols0 == 0) empty_reduction();
    if (cols0 == cols) empty_reduction();
    int64_t power0 = 0, power1 = 0;
    for (size_t r = 0; r < rows; ++r)
      for (size_t c = 0; c < cols; ++c) {
        int64_t& p = c < cols0 ? power0 : power1;
        p = std::max(p, powers[r * cols + c]);
      }
    for (size_t r = 0; r < rows; ++r)
      for (size_t c = 0; c < cols; ++c) {
        const int64_t p = c < cols0 ? power0 : power1;
        if (p != 0) new_scale[r * cols + c] = std::ldexp(new_scale[r * cols + c], static_cast<int>(p));
      }
    if (power0 != 0 || power1 != 0) warn();
  } else {
    // Per tensor there is one scale for the input weights and one for the recurrent weights, each
    // raised by its own power. The checked access throws on a shorter list, and powers has the
    // same length, so its plain indexing is covered.
    double& s0 = at(new_scale, 0);
    double& s1 = at(new_scale, 1);
    s0 = std::ldexp(s0, static_cast<int>(powers[0]));
    s1 = std::ldexp(s1, static_cast<int>(powers[1]));
  }
  b_par.scale = std::move(new_scale);
}

// These positions must stay in step with the entries cal_bias looks up. For recurrent nodes 5 is
// the initial hidden state, and position 4 is left out because it is not read. The list is not cut
// to the node's input count, so a position may lie beyond it.
std::vector<int> cal_bias_reads(const onnx::NodeProto& node) {
  const std::string& op = node.op_type();
  if (is_recurrent(op)) return {0, 1, 2, 3, 5};
  if (op == "Conv" || op == "ConvTranspose" || op == "Gemm") return {0, 1, 2};
  return {};
}

// The op type is only tested for being recurrent: any other op answers with its input 2, whether
// or not that is a bias. An empty string means the node has no such input.
std::string cal_bias_target(const onnx::NodeProto& node) {
  const int b_idx = is_recurrent(node.op_type()) ? 3 : 2;
  return b_idx < node.input_size() ? node.input(b_idx) : std::string();
}

// Each return of false comes before this method writes to an entry; true means the bias scale and
// zero point were both replaced.
bool cal_bias(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& quant_tab) {
  const std::string& op = node.op_type();
  const bool recurrent = is_recurrent(op);
  if (!recurrent && op != "Conv" && op != "ConvTranspose" && op != "Gemm") return false;

  QPar* i_par = &entry(quant_tab, node, 0);
  QPar* w_par = &entry(quant_tab, node, 1);
  int w_idx = 1;
  if (op == "Gemm") {
    const bool a_const = ir.consts.count(node.input(0)) > 0;
    const bool b_const = ir.consts.count(node.input(1)) > 0;
    // Gemm may carry its weight as either operand, and the constant one is taken as the weight.
    // When that is A, the pointers are swapped and w_idx follows, so that i_idx = 1 - 0 = 1 names
    // the fed operand in later messages.
    if (a_const && !b_const) {
      std::swap(i_par, w_par);
      w_idx = 0;
    } else if (a_const == b_const) {
      if (a_const) vexoLog::e("The input A/B of 'Gemm' are both const!");
      return false;  // two fed operands: no weight to derive a bias scale from
    }
  }
  int b_idx = 2;
  QPar* r_par = nullptr;
  if (recurrent) {
    r_par = &entry(quant_tab, node, 2);
    b_idx = 3;
  }
  // This comes before the dtypes are read, so a node without a bias does not fail on an empty
  // input or weight entry.
  if (b_idx >= node.input_size()) return false;
  auto b_it = quant_tab.find(node.input(b_idx));
  if (b_it == quant_tab.end() || par_is_empty(b_it.value())) return false;
  QPar& b_par = b_it.value();

  const int i_idx = 1 - w_idx;
  std::string i_dtype = filled(*i_par, node.input(i_idx)).dtype;
  const std::string w_dtype = filled(*w_par, node.input(w_idx)).dtype;
  std::vector<double> i_scale = i_par->scale;
  if (const FakeConvert* cvt = _get_fake_cvt(i_par, node.name()); cvt && !is_empty_cvt(*cvt)) {
    // The input reaches this node converted: the bias follows the converted scale.
    i_dtype = cvt->dtype;
    if (!cvt->scale)
      throw KeyError("the fake_convert of '" + node.input(i_idx) + "' for node '" + node.name() +
                     "' has no 'scale'");
    i_scale = *cvt->scale;
  }
  // A bias kept out of int32 has no scale to follow the weight's, whatever the weight is.
  if (!act_bits(i_dtype) || b_par.dtype != "int32") return false;
  if (!act_bits(w_dtype))
    vexoLog::e(pytext::format("Invalid w_par['dtype'] = {} for {}!", {w_dtype, node.input(w_idx)}));
  const double qscale = _get_dtype_qscale(w_dtype, i_dtype);

  std::vector<double> b_scale_new;
  if (!r_par || par_is_empty(*r_par)) {
    for (size_t i = 0; i < w_par->scale.size(); ++i)
      _adjust_w_scale(*w_par, static_cast<int64_t>(i), b_par, static_cast<int64_t>(i), i_scale, qscale);
    // The factor goes into a copy, so the weight entry keeps its own scale. An int8 weight of
    // scale 0.001 with an int16 input of scale 0.0005 gives 0.001 * 256 * 0.0005 = 0.000128.
    std::vector<double> w_q = w_par->scale;
    for (double& s : w_q) s *= qscale;
    _set_b_scale(b_par, times(w_q, i_scale), false);
  } else {
    QPar& r = *r_par;
    if (qscale != 1) vexoLog::e(pytext::format("Not support qscale = {} for LSTM bias!", {pytext::repr(qscale)}));
    AttrValue direction = ir.get_attr(node, "direction");
    const int64_t n_directions =
        direction.kind() == AttrValue::Kind::STRING && direction.as_str() == "bidirectional" ? 2 : 1;
    if (w_par->qmethod != r.qmethod || w_par->qmethod != b_par.qmethod)
      vexoLog::e(pytext::format("The 'qmethod' of W/R/B of '{}' is inconsistent!", {node.name()}));

    // Without an initial hidden state the state starts at 0 and stays within tanh's range.
    double h_min = -1.0, h_max = 1.0;
    std::string h_dtype = i_par->dtype;
    std::optional<std::string> h_qtype = "sym";
    // An omitted initial_h (an empty name before initial_c) starts at 0 as well.
    if (node.input_size() > 5 && !node.input(5).empty()) {
      const QPar& h_par = filled(entry(quant_tab, node, 5), node.input(5));
      h_min = at(h_par.min, 0);
      h_max = at(h_par.max, 0);
      h_dtype = h_par.dtype;
      h_qtype = h_par.qtype;
    }
    // A list of one element, so that times spreads the hidden state's scale over all recurrent
    // weight channels.
    const std::vector<double> i_scale_r{_cal_scale_zp_min_max(h_min, h_max, h_dtype, h_qtype).scale};

    if (w_par->qmethod == "channel") {
      const auto n_w_scale = static_cast<int64_t>(static_cast<double>(w_par->scale.size()) / n_directions);
      const auto n_b_scale = static_cast<int64_t>(static_cast<double>(b_par.scale.size()) / n_directions);
      for (int64_t i = 0; i < n_directions; ++i)
        for (int64_t j = 0; j < n_w_scale; ++j) {
          const int64_t w_i = i * n_w_scale + j;
          _adjust_w_scale(*w_par, w_i, b_par, i * n_b_scale + j, i_scale);
          _adjust_w_scale(r, w_i, b_par, i * n_b_scale + n_w_scale + j, i_scale_r);
        }
      const size_t w_cols = row_length(w_par->scale.size(), n_directions);
      const size_t r_cols = row_length(r.scale.size(), n_directions);
      // The candidates are laid out direction by direction, input-weight part before recurrent
      // part. Two directions of 4 channels give W0 R0 W1 R1, 16 values in all, which is the row
      // layout _set_b_scale splits.
      for (int64_t d = 0; d < n_directions; ++d) {
        const auto row = [&](const std::vector<double>& v, size_t cols) {
          return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(d * cols),
                                     v.begin() + static_cast<std::ptrdiff_t>((d + 1) * cols));
        };
        for (double s : times(row(w_par->scale, w_cols), i_scale)) b_scale_new.push_back(s);
        for (double s : times(row(r.scale, r_cols), i_scale_r)) b_scale_new.push_back(s);
      }
    } else {
      _adjust_w_scale(*w_par, 0, b_par, 0, i_scale);
      _adjust_w_scale(r, 0, b_par, 1, i_scale_r);
      b_scale_new = times(w_par->scale, i_scale);
      for (double s : times(r.scale, i_scale_r)) b_scale_new.push_back(s);
    }
    _set_b_scale(b_par, std::move(b_scale_new), true, n_directions);
  }
  // The length follows the list _set_b_scale has just stored, so this has to come after it.
  b_par.zero_point.assign(b_par.scale.size(), 0);
  return true;
}

}  // namespace vexo
