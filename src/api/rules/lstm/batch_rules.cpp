// Widening the LSTM batch to a multiple of 4, the unit the NPU's recurrent engine works in.
#include <string>

#include "api/rules/lstm/lstm_rules.h"
#include "api/vexo_utils/numeric.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_lstm {

using namespace vexo::rules;

// Before:  X[s, b], h0[d, b], c0[d, b] -> LSTM -> Y[s, d, b], Y_h[d, b], Y_c[d, b]
// After:   X, h0, c0 -> Pad (Concat with zeros on w2; constants widened as constants)
//            -> LSTM over b + a -> Slice(0:b) of each output -> Y, Y_h, Y_c
RuleResult _p_align_lstm_batch(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* lstm = nodes[0];
  // The Pad and Slice it writes take their pads and bounds as inputs from opset 11 on.
  if (ir.opset < 11) return {};
  std::vector<std::optional<IntShape>> in_shape;
  for (const std::string& name : lstm->input()) in_shape.push_back(known_ishape(ir, name));
  if (in_shape.empty() || !in_shape[0] || in_shape[0]->size() < 2) return {};
  // Batch-first LSTMs hold the sequence on axis 1.
  if (attr_int(ir, *lstm, "layout", 0) != 0) return {};
  const int64_t batch = (*in_shape[0])[1];
  if (batch % 4 == 0 || batch == 1) return {};
  // Sequence lengths grow with the batch below; lengths it cannot read would stay too short.
  if (lstm->input_size() > 4 && !lstm->input(4).empty()) {
    const std::optional<Tensor> lens = ir.get_const(lstm->input(4));
    if (!lens || lens->ndim() != 1 || lens->numel() != batch) return {};
  }
  const int64_t align_size = 4 - batch % 4;
  // An omitted optional state (empty name) passes as it is; a present one needs its shape,
  // and a batch axis to widen, whether it is a constant or not.
  for (int i : {0, 5, 6}) {
    if (i >= lstm->input_size() || lstm->input(i).empty()) continue;
    if (ir.consts.count(lstm->input(i))) {
      if (ir.get_const(lstm->input(i))->ndim() < 2) return {};
    } else if (!in_shape[i] || in_shape[i]->size() < 2) {
      return {};
    }
  }

  Graph g(ir);
  std::vector<OpInput> new_input;
  for (int i = 0; i < lstm->input_size(); ++i) {
    const std::string& t = lstm->input(i);
    // Sequence lengths, one per batch entry, grow with the batch: the padded entries run
    // the whole sequence.
    if (i == 4 && !t.empty() && ir.consts.count(t) && ir.get_const(t)->ndim() == 1 &&
        ir.get_const(t)->numel() == batch) {
      const Tensor v = *ir.get_const(t);
      const Tensor::Shape pad_shape{align_size};
      std::vector<int64_t> full(static_cast<size_t>(align_size), (*in_shape[0])[0]);
      new_input.emplace_back(concat_along(v, utils_num::from_int64s(full, DType::INT64, pad_shape, v.dtype()), 0));
      continue;
    }
    if ((i != 0 && i != 5 && i != 6) || t.empty()) {
      new_input.emplace_back(t);
      continue;
    }
    if (ir.consts.count(t)) {
      const Tensor v = *ir.get_const(t);
      Tensor::Shape zeros_shape = v.shape();
      zeros_shape[1] = align_size;
      new_input.emplace_back(concat_along(v, Tensor(v.dtype(), zeros_shape), 1));
      continue;
    }
    const IntShape& s = *in_shape[i];
    Tensor::Shape zeros_shape = s;
    zeros_shape[1] = align_size;
    const std::optional<DType> dtype = ir.get_dtype(t);
    std::string widened;
    if (ir.npu_target == "w2")
      widened = g.op("Concat", {t, Tensor(dtype.value_or(DType::FLOAT), zeros_shape)}, {}, std::nullopt,
                     std::nullopt, {{"axis", int64_t{1}}})
                    .name;
    else
      widened = g.op("Pad", {t, std::vector<int64_t>{0, 0, 0, 0, align_size, 0}}).name;
    IntShape wide = s;
    wide[1] = batch + align_size;
    ir.set_shape(widened, to_shape(wide), true, true, dtype);
    copy_par_with_zero(quant_tab, widened, t);  // the added rows are zeros
    new_input.emplace_back(widened);
  }

  OpAttrs all_attr;
  for (const onnx::AttributeProto& a : lstm->attribute()) all_attr.emplace_back(a.name(), ir.get_attr(*lstm, a.name()));
  std::vector<std::optional<std::string>> old_outputs(lstm->output().begin(), lstm->output().end());
  g.op(lstm->op_type(), new_input, OpOutputs::of(old_outputs), std::nullopt, lstm->name(), all_attr);
  const size_t cur_idx = g.nodes.size();

  std::vector<std::string> new_output;
  for (int k = 0; k < lstm->output_size(); ++k) {
    if (lstm->output(k).empty()) {  // an omitted output stays omitted
      new_output.emplace_back();
      continue;
    }
    const std::vector<int64_t> axes{k == 0 ? int64_t{2} : int64_t{1}};
    new_output.push_back(g.op("Slice",
                              {Absent{}, std::vector<int64_t>{0}, std::vector<int64_t>{batch}, axes,
                               std::vector<int64_t>{1}},
                              OpOutputs::of(lstm->output(k)))
                             .name);
  }
  NodeProto& new_lstm = *g.nodes[cur_idx - 1];
  for (int k = 0; k < lstm->output_size(); ++k) new_lstm.set_output(k, new_output[k]);

  for (int k = 0; k < lstm->output_size(); ++k) {
    std::optional<IntShape> s = known_ishape(ir, lstm->output(k));
    if (new_output[k].empty() || !s || s->size() < 3) continue;
    (*s)[k == 0 ? 2 : 1] += align_size;
    ir.set_shape(new_output[k], to_shape(*s), true, true, ir.get_dtype(lstm->output(k)));
  }

  return {nodes, std::move(g.nodes)};
}

}  // namespace vexo::rules_lstm
