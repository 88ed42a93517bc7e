/*
 * Runs LSTM and GRU nodes in float32, one direction, one batch entry and one time step at a time,
 * and infers their output shapes. Both entry points parse the node through `read_attrs`, so they
 * accept and reject the same attributes. The compute checks every weight and state shape first,
 * because the loops then index raw float arrays by hand. Each step forms the input and recurrent
 * sums for all gates at once, after which the LSTM or GRU branch combines them into the next
 * hidden state. Y is gathered in one fixed layout and rearranged at the end if the node asks for
 * the other.
 */
#include "outside/addon_kind/lstm/lstm.h"

#include <cmath>

#include "api/model_net/ir_graph.h"
#include "base/addon_kind/float_convert.h"
#include "outside/addon_kind/op_inputs.h"

namespace vexo::addon {

namespace {

struct RnnAttrs {
  bool is_lstm = true;
  std::string direction;
  int64_t n_dir = 1;
  // When unset, the hidden size is taken from the last axis of R.
  std::optional<int64_t> hidden_size;
  std::string input_layout, output_layout;
  // Only shape inference reads these two, as fallbacks for dimensions X leaves unknown; the
  // compute takes both from X itself.
  std::optional<int64_t> sequence_size, batch_size;
  // Unset means no clipping at all.
  std::optional<double> clip;
  // Set only for an LSTM, as `linear_before_reset` below is only for a GRU.
  bool input_forget = false;
  bool linear_before_reset = false;
};

std::string text_attr(const IRGraph& ir, const onnx::NodeProto& node, const char* name, const char* def) {
  AttrValue v = ir.get_attr(node, name);
  return v.is_none() ? def : v.as_str();
}

std::optional<int64_t> int_attr(const IRGraph& ir, const onnx::NodeProto& node, const char* name) {
  AttrValue v = ir.get_attr(node, name, false);
  if (v.is_none()) return std::nullopt;
  return v.as_int();
}

[[noreturn]] void fail(const onnx::NodeProto& node, const std::string& what) {
  throw Error(node.op_type() + " '" + node.name() + "': " + what);
}

RnnAttrs read_attrs(const IRGraph& ir, const onnx::NodeProto& node) {
  RnnAttrs a;
  // Any operator type other than the two GRU names is handled as an LSTM. This flag then decides
  // the gate count, the optional inputs read and the number of outputs.
  a.is_lstm = node.op_type() != "exGRU" && node.op_type() != "GRU";
  a.direction = text_attr(ir, node, "direction", "forward");
  if (a.direction != "forward" && a.direction != "reverse" && a.direction != "bidirectional")
    fail(node, "unknown direction '" + a.direction + "'");
  a.n_dir = a.direction == "bidirectional" ? 2 : 1;
  a.hidden_size = int_attr(ir, node, "hidden_size");
  a.input_layout = text_attr(ir, node, "input_layout", "snc");
  a.output_layout = text_attr(ir, node, "output_layout", "sbnc");
  for (const std::string* layout : {&a.input_layout, &a.output_layout})
    if (*layout != "snc" && *layout != "sbnc") fail(node, "unknown layout '" + *layout + "'");
  a.sequence_size = int_attr(ir, node, "sequence_size");
  a.batch_size = int_attr(ir, node, "batch_size");
  AttrValue clip = ir.get_attr(node, "clip", false);
  if (!clip.is_none()) a.clip = clip.as_float();
  if (a.is_lstm) {
    AttrValue f = ir.get_attr(node, "input_forget");
    a.input_forget = !f.is_none() && f.as_int() != 0;
    // An explicit 0 passes, just like an absent attribute.
    if (auto p = int_attr(ir, node, "has_projections"); p && *p) fail(node, "projections are not supported");
  } else {
    AttrValue l = ir.get_attr(node, "linear_before_reset");
    a.linear_before_reset = !l.is_none() && l.as_int() != 0;
  }
  AttrValue acts = ir.get_attr(node, "activations", false);
  if (!acts.is_none()) {
    std::vector<std::string> defaults = a.is_lstm ? std::vector<std::string>{"Sigmoid", "Tanh", "Tanh"}
                                                  : std::vector<std::string>{"Sigmoid", "Tanh"};
    const auto& given = acts.as_strings();
    bool ok = given.size() == defaults.size() * static_cast<size_t>(a.n_dir);
    // The list repeats once per direction, so a bidirectional LSTM must give six names; index 3
    // wraps to 0 and has to be "Sigmoid" again. The match is exact, including case.
    for (size_t i = 0; ok && i < given.size(); ++i) ok = given[i] == defaults[i % defaults.size()];
    if (!ok) fail(node, "only the default activations are supported");
  }
  return a;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// An absent input becomes an empty vector, which the compute tests with empty() before it takes a
// pointer or copies a state.
std::vector<float> values_of(const Tensor* t, const onnx::NodeProto& node) {
  if (!t) return {};
  return to_floats(*t, node.op_type());
}

void check_shape(const Tensor& t, const std::vector<int64_t>& want, const onnx::NodeProto& node, const char* what) {
  if (t.shape() != want)
    fail(node, std::string("the ") + what + " has shape " + shape_to_string(t.shape()) + ", expected " +
                   shape_to_string(want));
}

}  // namespace

ShapeInferResult lstm_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                  const std::vector<DType>& in_dtypes) {
  RnnAttrs a = read_attrs(ir, node);
  if (in_shapes.size() < 3 || in_dtypes.empty()) fail(node, "needs the inputs X, W and R");
  const DimList& x = in_shapes[0];
  const size_t batch_axis = a.input_layout == "snc" ? 1 : 2;
  // X's first dimension outlives a change of `sequence_size` (dynamic shapes rewrite X first).
  std::optional<int64_t> s = !x.empty() && x[0] ? x[0] : a.sequence_size;
  std::optional<int64_t> b = x.size() > batch_axis && x[batch_axis] ? x[batch_axis] : a.batch_size;
  std::optional<int64_t> h = a.hidden_size;
  if (!h && in_shapes[2].size() == 3) h = in_shapes[2][2];
  const int64_t d = a.n_dir;
  // Two directions of hidden size 128 give 256 in the "snc" layout, where they share the last
  // axis. An unknown hidden size keeps the product unknown.
  std::optional<int64_t> dh = h ? std::optional<int64_t>(d * *h) : std::nullopt;
  DimList y = a.output_layout == "snc" ? DimList{s, b, dh} : DimList{s, d, b, h};
  DimList state{d, b, h};
  ShapeInferResult r;
  // The order Y, Y_h, then Y_c for an LSTM must match the order in which `lstm_infer` pushes its
  // tensors.
  r.shapes = {y, state};
  if (a.is_lstm) r.shapes.push_back(state);
  r.dtypes.assign(r.shapes.size(), in_dtypes[0]);
  return r;
}

std::vector<Tensor> lstm_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Tensor>& inputs, Inters*,
                               const QuantTab*) {
  RnnAttrs a = read_attrs(ir, node);
  auto slots = inputs_by_slot(node, inputs);
  // Trailing optional inputs may be left off the node altogether, so a slot past the end counts as
  // absent, like an empty name.
  auto optional_slot = [&](size_t i) -> const Tensor* { return i < slots.size() ? slots[i] : nullptr; };
  const Tensor& X = required_input(slots, 0, node, "X");
  const Tensor& W = required_input(slots, 1, node, "W");
  const Tensor& R = required_input(slots, 2, node, "R");
  if (!is_float_dtype(X.dtype())) fail(node, "X is " + dtype_name(X.dtype()) + ", not a floating type");

  const int64_t G = a.is_lstm ? 4 : 3;  // gates
  const int64_t D = a.n_dir;
  if (R.ndim() != 3) fail(node, "R has shape " + shape_to_string(R.shape()) + ", expected [D, G*H, H]");
  const int64_t H = a.hidden_size ? *a.hidden_size : R.shape()[2];
  int64_t S, B, I;
  if (a.input_layout == "snc") {
    if (X.ndim() != 3) fail(node, "X has shape " + shape_to_string(X.shape()) + ", expected [S, B, I]");
    S = X.shape()[0], B = X.shape()[1], I = X.shape()[2];
  } else {
    if (X.ndim() != 4 || X.shape()[1] != 1)
      fail(node, "X has shape " + shape_to_string(X.shape()) + ", expected [S, 1, B, I]");
    S = X.shape()[0], B = X.shape()[2], I = X.shape()[3];
  }
  // The gates' blocks are stacked along axis 1: an LSTM with H = 128 and I = 64 needs W of [D,
  // 512, 64] and R of [D, 512, 128]. The pointer arithmetic below relies on exactly these sizes.
  check_shape(W, {D, G * H, I}, node, "W");
  check_shape(R, {D, G * H, H}, node, "R");
  const Tensor* Bt = optional_slot(3);
  const Tensor* seq_t = optional_slot(4);
  const Tensor* h0_t = optional_slot(5);
  // Slots 6 and 7 are read for an LSTM only; a GRU has neither a cell state nor peepholes.
  const Tensor* c0_t = a.is_lstm ? optional_slot(6) : nullptr;
  const Tensor* P_t = a.is_lstm ? optional_slot(7) : nullptr;
  // Each direction holds the G * H input biases followed by the G * H recurrent ones, hence the
  // factor 2.
  if (Bt) check_shape(*Bt, {D, 2 * G * H}, node, "B");
  if (h0_t) check_shape(*h0_t, {D, B, H}, node, "initial_h");
  if (c0_t) check_shape(*c0_t, {D, B, H}, node, "initial_c");
  if (P_t) check_shape(*P_t, {D, 3 * H}, node, "P");

  const std::vector<float> x = to_floats(X, node.op_type()), w = to_floats(W, node.op_type()),
                           r = to_floats(R, node.op_type());
  const std::vector<float> bias = values_of(Bt, node), h0 = values_of(h0_t, node), c0 = values_of(c0_t, node),
                           peep = values_of(P_t, node);
  // Without `sequence_lens`, every batch entry runs all S steps.
  std::vector<int64_t> seq_lens(static_cast<size_t>(B), S);
  if (seq_t) {
    check_shape(*seq_t, {B}, node, "sequence_lens");
    std::vector<double> lens = to_doubles(*seq_t, node.op_type());
    for (int64_t b = 0; b < B; ++b) {
      int64_t len = static_cast<int64_t>(lens[static_cast<size_t>(b)]);
      // Zero is accepted: the step loop is then skipped, and the final state equals the initial
      // one.
      if (len < 0 || len > S) fail(node, "a sequence length of " + std::to_string(len) + " for " + std::to_string(S) + " steps");
      seq_lens[static_cast<size_t>(b)] = len;
    }
  }
  auto clip = [&](float v) {
    if (!a.clip) return v;
    float c = static_cast<float>(*a.clip);
    return std::min(std::max(v, -c), c);
  };

  // y[t][d][b][h], as ONNX lays it out; the other layout is a rearrangement at the end.
  std::vector<float> y(static_cast<size_t>(S * D * B * H), 0.0f);
  std::vector<float> y_h(static_cast<size_t>(D * B * H), 0.0f), y_c(y_h.size(), 0.0f);
  // Scratch for a single step; both are overwritten in full before the gates read them.
  std::vector<float> gx(static_cast<size_t>(G * H)), gh(static_cast<size_t>(G * H));
  for (int64_t d = 0; d < D; ++d) {
    // In a bidirectional node direction 0 runs forward and direction 1 backward; a "reverse" node
    // has only d = 0, which the first test catches.
    const bool reverse = a.direction == "reverse" || d == 1;
    const float* wd = w.data() + d * G * H * I;
    const float* rd = r.data() + d * G * H * H;
    const float* wb = bias.empty() ? nullptr : bias.data() + d * 2 * G * H;
    const float* rb = wb ? wb + G * H : nullptr;
    const float* pd = peep.empty() ? nullptr : peep.data() + d * 3 * H;
    for (int64_t b = 0; b < B; ++b) {
      std::vector<float> h(static_cast<size_t>(H), 0.0f), c(static_cast<size_t>(H), 0.0f);
      // Offset of this entry in the [D, B, H] states: d = 1, B = 4, b = 2 and H = 128 give (4 + 2)
      // * 128 = 768.
      const size_t state_at = static_cast<size_t>((d * B + b) * H);
      if (!h0.empty()) std::copy(h0.begin() + state_at, h0.begin() + state_at + H, h.begin());
      if (!c0.empty()) std::copy(c0.begin() + state_at, c0.begin() + state_at + H, c.begin());
      // Steps from `len` on are not visited, so their part of y keeps its zero fill.
      const int64_t len = seq_lens[static_cast<size_t>(b)];
      for (int64_t step = 0; step < len; ++step) {
        // Reversal covers only the valid steps: with len 3 and S 5 the order is t = 2, 1, 0, and
        // padding never enters the state. Results are stored at t, so both directions line up in
        // time.
        const int64_t t = reverse ? len - 1 - step : step;
        const float* xt = x.data() + (t * B + b) * I;
        // gx = W xt + Wb, gh = R h + Rb, each gate's block of H rows in the weights' order.
        for (int64_t k = 0; k < G * H; ++k) {
          float sx = 0.0f, sh = 0.0f;
          for (int64_t i = 0; i < I; ++i) sx += wd[k * I + i] * xt[i];
          // h still holds the previous step's state here; it is replaced only once the whole step
          // is done.
          for (int64_t i = 0; i < H; ++i) sh += rd[k * H + i] * h[static_cast<size_t>(i)];
          gx[static_cast<size_t>(k)] = sx + (wb ? wb[k] : 0.0f);
          gh[static_cast<size_t>(k)] = sh + (rb ? rb[k] : 0.0f);
        }
        std::vector<float> h_new(static_cast<size_t>(H));
        if (a.is_lstm) {
          // Gate blocks i, o, f, c; peepholes i, o, f.
          for (int64_t j = 0; j < H; ++j) {
            const size_t J = static_cast<size_t>(j);
            float pi = pd ? pd[j] : 0.0f, po = pd ? pd[H + j] : 0.0f, pf = pd ? pd[2 * H + j] : 0.0f;
            // The input, forget and candidate values must be formed before c[J] is overwritten,
            // since the first two peepholes look at the previous cell state.
            float ig = sigmoid(clip(gx[J] + gh[J] + pi * c[J]));
            // With `input_forget` the two gates are coupled: an input gate of 0.25 forces a forget
            // gate of 0.75, and the forget block of the weights goes unused.
            float fg = a.input_forget ? 1.0f - ig : sigmoid(clip(gx[2 * H + J] + gh[2 * H + J] + pf * c[J]));
            float cg = std::tanh(clip(gx[3 * H + J] + gh[3 * H + J]));
            // From c = 1, fg = 0.75, ig = 0.25 and cg = 0.5 the new cell is 0.75 + 0.125 = 0.875.
            c[J] = fg * c[J] + ig * cg;
            // The output gate's peephole sees the cell state just updated, so this line cannot
            // move above the previous one.
            float og = sigmoid(clip(gx[H + J] + gh[H + J] + po * c[J]));
            h_new[J] = og * std::tanh(c[J]);
          }
        } else {
          // Gate blocks z, r, h.
          std::vector<float> rh(static_cast<size_t>(H));
          std::vector<float> zg(static_cast<size_t>(H)), rg(static_cast<size_t>(H));
          // A separate pass, because each candidate below sums over the whole of `rh`; all units
          // must be reset before the first sum starts.
          for (int64_t j = 0; j < H; ++j) {
            const size_t J = static_cast<size_t>(j);
            zg[J] = sigmoid(clip(gx[J] + gh[J]));
            rg[J] = sigmoid(clip(gx[H + J] + gh[H + J]));
            rh[J] = rg[J] * h[J];
          }
          for (int64_t j = 0; j < H; ++j) {
            const size_t J = static_cast<size_t>(j);
            float hidden;
            if (a.linear_before_reset) {
              // Here the reset gate scales the finished recurrent sum, its bias included, so the
              // product already in `gh` can be reused.
              hidden = gx[2 * H + J] + rg[J] * gh[2 * H + J];
            } else {
              // The reset gate acts before the recurrence: R_h (r * h) + Rb_h.
              float s = 0.0f;
              for (int64_t i = 0; i < H; ++i) s += rd[(2 * H + j) * H + i] * rh[static_cast<size_t>(i)];
              // In this variant the bias is added after the reset and is not scaled by it.
              hidden = gx[2 * H + J] + s + (rb ? rb[2 * H + j] : 0.0f);
            }
            float hg = std::tanh(clip(hidden));
            // The update gate weighs the old state: z = 1 keeps h unchanged, while z = 0.25, hg =
            // 0.8 and h = 0.4 give 0.6 + 0.1 = 0.7.
            h_new[J] = (1.0f - zg[J]) * hg + zg[J] * h[J];
          }
        }
        h = h_new;
        std::copy(h.begin(), h.end(), y.begin() + ((t * D + d) * B + b) * H);
      }
      // This is the state after the last step visited, which for a reversed direction is t = 0,
      // not the end of the sequence.
      std::copy(h.begin(), h.end(), y_h.begin() + static_cast<std::ptrdiff_t>(state_at));
      std::copy(c.begin(), c.end(), y_c.begin() + static_cast<std::ptrdiff_t>(state_at));
    }
  }

  std::vector<Tensor> out;
  if (a.output_layout == "snc") {
    // Swaps the direction and batch axes so that one step's directions lie side by side: with D =
    // 2 and H = 3, elements 0 to 2 are forward and 3 to 5 backward.
    std::vector<float> snc(y.size());
    for (int64_t t = 0; t < S; ++t)
      for (int64_t d = 0; d < D; ++d)
        for (int64_t b = 0; b < B; ++b)
          std::copy_n(y.begin() + ((t * D + d) * B + b) * H, H, snc.begin() + ((t * B + b) * D + d) * H);
    out.push_back(from_floats(snc, {S, B, D * H}, X.dtype()));
  } else {
    out.push_back(from_floats(y, {S, D, B, H}, X.dtype()));
  }
  // All arithmetic was float32; the results go back to X's own type.
  out.push_back(from_floats(y_h, {D, B, H}, X.dtype()));
  if (a.is_lstm) out.push_back(from_floats(y_c, {D, B, H}, X.dtype()));
  return out;
}

}  // namespace vexo::addon
