// Corrections of constant inputs: one constant per use, INT32 parameters widened to
// INT64, explicit Clip bounds, infinities clamped to finite values and comparison
// constants broadcast to the feature's shape.
#include <algorithm>
#include <cmath>
#include <limits>

#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_norm_util.h"
#include "api/node_kit/node_kit.h"
#include "api/pass_driver/correct_ops.h"
#include "base/addon_kind/float_convert.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::correct {

using onnx::NodeProto;

// ---------------------------------------------------------------------------------------
// Shared constants: the first use keeps the constant, every later use reads a copy, so a
// correction that rewrites a node's constant in place never reaches another node.

void duplicate_share_consts(Ctx& c) {
  IRGraph& ir = c.ir;
  ordered_map<std::string, int64_t> const_share_cnt;
  auto* list = ir.model.mutable_graph()->mutable_node();
  // A graph nested in a node (an If branch, a Loop or Scan body) that reads a constant is
  // its first use: it keeps the constant, which no correction reaches there.
  for (const NodeProto& n : *list)
    for (const std::string& r : norm::outer_reads(n))
      if (is_const(ir, r)) const_share_cnt.try_emplace(r, 1);
  for (int n = 0; n < list->size(); ++n) {
    NodeProto& node = *list->Mutable(n);
    bool modified = false;
    for (int i = 0; i < node.input_size(); ++i) {
      const std::string inp = node.input(i);
      if (!is_const(ir, inp)) continue;
      auto cnt = const_share_cnt.try_emplace(inp, 0).first;
      if (cnt->second > 0) {
        Tensor value = *ir.get_const(inp);
        // A tensor that already bears the name (a constant of the model, say) keeps it:
        // overwriting it would change what its own readers see.
        const std::string copy = node_name_join(ir, inp + "_" + std::to_string(cnt->second), "");
        node.set_input(i, copy);
        ir.set_const(copy, value, false);
        if (ir.dynamic_diff)
          if (auto d = ir.dynamic_diff->find(inp); d != ir.dynamic_diff->end()) {
            std::vector<Tensor> sets;
            for (const Tensor& t : d->second) sets.push_back(t.clone());
            (*ir.dynamic_diff)[copy] = std::move(sets);
          }
        if (c.qat_inf.contains(inp)) {
          c.qat_inf.copy_entry(inp, copy);
          if ((node.op_type() == "Conv" || node.op_type() == "ConvTranspose" || node.op_type() == "Gemm") && i == 2)
            VEXOLog::w(pytext::format("The bias of {}({}) is an share const in QAT model, this may cause the wrong output!",
                                      {node.op_type(), node.name()}));
        }
        ir.const_share_tab[inp].push_back(copy);
        modified = true;
      }
      cnt.value() += 1;
    }
    if (modified) c.line(node, "{} ({}): duplicate share const");
  }
}

// ---------------------------------------------------------------------------------------
// INT32 parameters become INT64, the form the later stages read. The recurrent nodes keep
// their INT32 sequence lengths, and OneHot its INT32 depth and values.

namespace {

// Inputs whose type is tied to the node's data or output, or that ONNX takes as INT32 only:
// widening them alone would leave an invalid node (an empty list: every input).
const ordered_map<std::string, std::vector<int>>& kept_int32() {
  static const ordered_map<std::string, std::vector<int>> tab = {
      {"LSTM", {}}, {"GRU", {}}, {"exLSTM", {}}, {"exGRU", {}}, {"OneHot", {}},
      {"RNN", {}},                // sequence_lens is INT32 only
      {"Clip", {1, 2}},           // the bounds have the data's type
      {"Pad", {2}},               // the constant value has the data's type
      {"PRelu", {1}},             // the slope has the data's type
      {"CastLike", {}},           // input 1 gives the output its type
      {"DequantizeLinear", {}},   // the data and its zero point share a type, INT64 is none
      {"QuantizeLinear", {1}},    // an integer scale is INT32 only
      {"QLinearConv", {}},        // the bias is INT32 only
      {"Range", {}},              // the bounds give the output its type
      {"BitShift", {}}, {"BitwiseAnd", {}}, {"BitwiseOr", {}}, {"BitwiseXor", {}}, {"BitwiseNot", {}},
      {"Loop", {}}, {"Scan", {}},  // the initial values give the body's inputs their types
  };
  return tab;
}

bool keeps_int32(const std::string& op, int i) {
  auto it = kept_int32().find(op);
  return it != kept_int32().end() &&
         (it->second.empty() || std::find(it->second.begin(), it->second.end(), i) != it->second.end());
}

}  // namespace

void widen_int32_consts(Ctx& c, NodeProto& node) {
  IRGraph& ir = c.ir;
  const std::vector<int64_t>& positions = tab_input_no_quant().at(node.op_type());
  bool modified = false;
  for (int i = 0; i < node.input_size(); ++i) {
    if (!positions.empty() && std::find(positions.begin(), positions.end(), i) == positions.end()) continue;
    const std::string& inp = node.input(i);
    const onnx::TensorProto* proto = inp.empty() ? nullptr : ir.get_const_proto(inp);
    if (!proto || proto->data_type() != onnx::TensorProto::INT32) continue;
    if (keeps_int32(node.op_type(), i)) continue;
    // Every shape set's value is widened: a set left in INT32 would give its model a
    // constant of another type than the node's other inputs.
    std::vector<Tensor> per_set;
    for (int64_t k = 0; k < set_count(ir); ++k) {
      Tensor arr = *const_in_set(ir, inp, k);
      std::vector<int64_t> values = int_values(arr);
      // Slice bounds at the int32 extremes mean "to the end"; they keep that meaning.
      if (node.op_type() == "Slice" && (i == 1 || i == 2))
        for (int64_t& v : values) {
          if (v == std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int64_t>::min();
          else if (v == std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int64_t>::max();
        }
      per_set.push_back(int_tensor(values, DType::INT64, arr.shape()));
    }
    set_const_per_set(ir, inp, std::move(per_set));
    modified = true;
  }
  if (modified) c.line(node, "{} ({}): correct int32 const param to int64");
}

// ---------------------------------------------------------------------------------------
// Clip: both bounds explicit, the data type's extremes where one was left out.

namespace {

// Whether the model declares `name` bfloat16. The graph's dtypes read such a tensor as float,
// whose limits would give the node bounds of another type than its data; and bounds of its
// own type leave a Clip onnxruntime does not run.
bool declared_bfloat16(const IRGraph& ir, const std::string& name) {
  constexpr int kBf16 = onnx::TensorProto::BFLOAT16;
  // Through the walk's index of the lists: a scan per Clip grows with the graph.
  const onnx::GraphProto& g = ir.model.graph();
  if (const int at = first_initializer(ir, name); at >= 0) return g.initializer(at).data_type() == kBf16;
  auto declared = [&](const onnx::ValueInfoProto& v) { return v.type().tensor_type().elem_type() == kBf16; };
  if (const int at = first_graph_input(ir, name); at >= 0) return declared(g.input(at));
  if (const int at = first_value_info(ir, name); at >= 0) return declared(g.value_info(at));
  if (const int at = first_graph_output(ir, name); at >= 0) return declared(g.output(at));
  return false;
}

}  // namespace

void correct_clip(Ctx& c, NodeProto& node) {
  IRGraph& ir = c.ir;
  // Before opset 11 the bounds are attributes (absent: open) and the node reads one input.
  if (ir.opset < 11) return;
  const int n_in = node.input_size();
  // bfloat16 data keeps its open bounds, as a data type without limits does.
  if (n_in > 0 && declared_bfloat16(ir, node.input(0))) return;
  // So does 16-bit integer data: a Clip of it with bounds is one onnxruntime has no kernel
  // for (it runs only the open form), and the type's extremes cut nothing.
  if (const std::optional<DType> t = n_in > 0 ? ir.get_dtype(node.input(0)) : std::nullopt;
      t && (*t == DType::INT16 || *t == DType::UINT16))
    return;
  for (int i = 1; i <= 2; ++i) {
    if (node.input_size() <= i) node.add_input("");
    if (!node.input(i).empty()) continue;
    std::optional<Tensor> bound = ir.get_const_optional(node, static_cast<size_t>(i));
    // Without a known data type there is no extreme to write; the bound stays open.
    if (!bound) continue;
    // Before opset 12 onnxruntime reads a float16 Clip's omitted bound as open (+-inf), from
    // opset 12 on as the type's extreme: a finite one written there would cut a lower bound
    // of +inf, or an infinite element, that the original passes on.
    if (bound->dtype() == DType::FLOAT16 && ir.opset < 12)
      bound = addon::from_floats({i == 1 ? -std::numeric_limits<float>::infinity()
                                          : std::numeric_limits<float>::infinity()},
                                 bound->shape(), bound->dtype());
    // A tensor already named so keeps its values: other nodes may read it.
    const std::string c_name = node_name_join(ir, node.name(), i == 1 ? "_min" : "_max");
    ir.set_const(c_name, *bound);
    node.set_input(i, c_name);
    c.line(node, "{} ({}): correct {}'", &c_name);
  }
  // Open bounds added here, and no longer followed by a given one, are taken back.
  while (node.input_size() > std::max(n_in, 1) && node.input(node.input_size() - 1).empty())
    node.mutable_input()->RemoveLast();
}

// ---------------------------------------------------------------------------------------
// Infinite constants of Add, Mul and Where (attention masks, mostly) become +-10000, which
// the quantiser can represent and which still saturates whatever follows.

namespace {

constexpr double kLow = -3e+38;
constexpr double kHigh = 3e+38;

template <class T, class ToD, class FromD>
bool clamp_side(Tensor& t, bool low, ToD to_d, FromD from_d) {
  T* p = t.data<T>();
  bool changed = false;
  for (int64_t k = 0; k < t.numel(); ++k) {
    const double v = to_d(p[k]);
    if (low ? v < kLow : v > kHigh) {
      p[k] = from_d(low ? -10000.0 : 10000.0);
      changed = true;
    }
  }
  return changed;
}

// The extremes of the elements as NumPy's min and max give them: NaN when one is NaN.
template <class T, class ToD>
std::pair<double, double> min_max(const Tensor& t, ToD to_d) {
  const T* p = t.data<T>();
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (int64_t k = 0; k < t.numel(); ++k) {
    const double v = to_d(p[k]);
    if (std::isnan(v)) return {v, v};
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return {lo, hi};
}

// Clamps one side of a floating tensor; false when the tensor has no such element (or a
// NaN, as its NumPy extremes then compare false).
bool clamp_inf(Tensor& t, bool low) {
  auto run = [&](auto tag, auto to_d, auto from_d) {
    using T = decltype(tag);
    auto [lo, hi] = min_max<T>(t, to_d);
    if (!(low ? lo < kLow : hi > kHigh)) return false;
    return clamp_side<T>(t, low, to_d, from_d);
  };
  switch (t.dtype()) {
    case DType::FLOAT:
      return run(float{}, [](float v) { return double(v); }, [](double v) { return float(v); });
    case DType::DOUBLE:
      return run(double{}, [](double v) { return v; }, [](double v) { return v; });
    case DType::FLOAT16:
      return run(uint16_t{}, [](uint16_t v) { return double(addon::half_to_float(v)); },
                 [](double v) { return addon::float_to_half(float(v)); });
    case DType::BFLOAT16:
      return run(uint16_t{}, [](uint16_t v) { return double(addon::bfloat16_to_float(v)); },
                 [](double v) { return addon::float_to_bfloat16(float(v)); });
    default:
      return false;  // integers and bools never reach the thresholds
  }
}

}  // namespace

void clamp_inf_consts(Ctx& c, NodeProto& node) {
  IRGraph& ir = c.ir;
  std::vector<std::string> _inf_correct_tensor;
  for (const std::string& inp : node.input()) {
    if (!is_const(ir, inp)) continue;
    // Every shape set's value is clamped: a causal mask made from the length holds -inf in
    // each set's own value.
    std::vector<Tensor> per_set;
    bool low = false, high = false;
    for (int64_t i = 0; i < set_count(ir); ++i) {
      Tensor arr = const_in_set(ir, inp, i)->clone();
      // Both sides are clamped: a mask that holds -inf and +inf would otherwise keep one of
      // them until a second run of the pass.
      if (arr.numel() != 0) {
        low |= clamp_inf(arr, true);
        high |= clamp_inf(arr, false);
      }
      per_set.push_back(std::move(arr));
    }
    if (!low && !high) continue;
    set_const_per_set(ir, inp, std::move(per_set));
    if (low) c.line(node, "{} ({}): correct input const value from -inf to -10000");
    if (high) c.line(node, "{} ({}): correct input const value from inf to 10000");
    _inf_correct_tensor.push_back(inp);
  }
  if (_inf_correct_tensor.empty()) return;
  std::string msg = "For tensor " + pytext::repr(_inf_correct_tensor) +
                    ", the value smaller than -3e+38 or greater than 3e+38 has been corrected to -10000 or 10000.";
  msg += " Set opt_level to 2 or lower to disable this correction.";
  VEXOLog::w(msg);
}

// ---------------------------------------------------------------------------------------
// Comparisons: the constant operand broadcast to the feature's shape, so that both inputs
// have one shape (static-shape graphs only).

void broadcast_compare_const(Ctx& c, NodeProto& node) {
  IRGraph& ir = c.ir;
  if (node.input_size() < 2) return;
  const int const_idx = is_const(ir, node.input(0)) ? 0 : 1;
  const int feat_idx = 1 - const_idx;
  std::optional<Shape> feat_shape = ir.get_shape(node.input(feat_idx));
  std::optional<Tensor> const_input = ir.get_const(node.input(const_idx));
  if (ir.dynamic_shapes || !const_input) return;
  if (feat_shape && to_shape(const_input->shape()) == *feat_shape) return;
  if (!feat_shape) return;
  std::optional<IntShape> sizes = known_sizes(*feat_shape);
  if (!sizes) return;
  std::optional<Tensor> broadcast_const = broadcast_to(*const_input, *sizes);
  if (!broadcast_const) return;
  ir.set_const(node.input(const_idx), *broadcast_const);
  c.line(node, "{} ({}): broadcast const input to feature shape");
}

}  // namespace vexo::correct
