// Batch expansion: a graph built for batch 1 becomes the same graph for batch N by editing
// the places where ONNX fixes the batch explicitly (input and output declarations, Reshape
// targets, Transpose permutations, Resize sizes, batch-selecting Slices, LSTM initial
// states), then re-inferring every shape and running the result. A graph whose shapes do
// not come out fully known, or whose batch run does not give each sample's own outputs, is
// put back as it was.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "api/model_net/graph_norm_util.h"
#include "api/model_net/ir_graph.h"
#include "api/model_net/opset_domain.h"
#include "api/vexo_utils/numeric.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"
#include "common/services.h"

namespace vexo {

using onnx::NodeProto;

namespace {

bool first_is(const std::optional<Tensor>& t, int64_t v) { return t && t->numel() > 0 && norm::int_at(*t, 0) == v; }

// A veto of the Slice rewrite: a constant whose first element is not `v`. An empty
// constant vetoes too (it names no axis to reason about); a value that is not a constant
// imposes nothing.
bool vetoes(const std::optional<Tensor>& t, int64_t v) { return t && !first_is(t, v); }

// [d...] -> [n, d...]: a Reshape target without a batch entry gains one.
Tensor with_leading(const Tensor& t, int64_t n) {
  Tensor out(t.dtype(), {t.numel() + 1});
  norm::set_int_at(out, 0, n);
  std::memcpy(out.bytes() + out.itemsize(), t.bytes(), t.nbytes());
  return out;
}

// [d0, 1, d2] -> [d0, n, d2], each state repeated for every batch entry.
Tensor repeat_batch(const Tensor& t, int64_t n, const std::string& name) {
  const auto& s = t.shape();
  if (s.size() != 3 || (s[1] != 1 && s[1] != 0))
    throw Error(pytext::format("Cannot expand the initial state '{}' of shape {} to batch {}!",
                               {name, pytext::repr(s), std::to_string(n)}));
  Tensor out(t.dtype(), {s[0], s[1] * n, s[2]});
  const size_t block = static_cast<size_t>(s[1] * s[2]) * t.itemsize();
  for (int64_t d = 0; d < s[0]; ++d)
    for (int64_t b = 0; b < n; ++b)
      std::memcpy(out.bytes() + (static_cast<size_t>(d * n + b)) * block, t.bytes() + static_cast<size_t>(d) * block,
                  block);
  return out;
}

// Rows [from, from + rows) of axis 0.
Tensor rows_of(const Tensor& t, int64_t from, int64_t rows) {
  Tensor::Shape shape = t.shape();
  const size_t row = shape[0] > 0 ? t.nbytes() / static_cast<size_t>(shape[0]) : 0;
  shape[0] = rows;
  return Tensor::from_bytes(t.dtype(), shape, t.bytes() + static_cast<size_t>(from) * row,
                            static_cast<size_t>(rows) * row);
}

// What the graph computes for a few samples of its own, kept to judge its expanded form by:
// the edits only say where the batch goes, and shape inference only that the shapes fit, so
// a rewrite that carries the batch into another axis (a head or channel axis of a folded
// Reshape) infers as well as one that keeps the samples apart.
struct BatchProbe {
  InferenceFeed batch;                                      // `n` distinct samples stacked
  std::vector<int64_t> checked;                             // the samples compared
  std::vector<std::vector<std::optional<Tensor>>> single;  // their outputs, one run each
};

// `n` (at least 2) samples of zero integers (indices and sizes stay in range) and uniform
// floats; nullopt when the graph cannot be fed or run at batch 1.
std::optional<BatchProbe> probe_samples(const IRGraph& ir, int64_t n) {
  BatchProbe probe;
  std::mt19937 gen(20240607);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (const auto& in : ir.model.graph().input()) {
    if (ir.consts.count(in.name())) continue;
    auto op = ir.operands.find(in.name());
    if (op == ir.operands.end() || op->second.shape.empty()) return std::nullopt;
    Tensor::Shape shape;
    for (const ShapeDim& d : op->second.shape) {
      if (!std::holds_alternative<int64_t>(d) || std::get<int64_t>(d) < 1) return std::nullopt;
      shape.push_back(std::get<int64_t>(d));
    }
    const auto dtype = static_cast<DType>(in.type().tensor_type().elem_type());
    if (!utils_num::is_real(dtype)) return std::nullopt;
    shape[0] = n;
    int64_t numel = 1;
    for (int64_t d : shape) numel *= d;
    std::vector<double> values(static_cast<size_t>(numel));
    if (!utils_num::is_integer(dtype))
      for (double& v : values) v = uniform(gen);
    probe.batch.push_back({in.name(), utils_num::from_doubles(values, shape, dtype)});
  }
  probe.checked = {0, n - 1};
  try {
    std::unique_ptr<InferenceSession> sess = Services::inference().open(ir, ir.model.SerializeAsString());
    for (int64_t s : probe.checked) {
      InferenceFeed feed;
      for (const auto& [name, t] : probe.batch) feed.push_back({name, rows_of(t, s, 1)});
      probe.single.push_back(sess->run(feed));
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return probe;
}

// Whether `got`, the batch run's output, holds `want` (one sample's output) as block `s`.
bool holds_sample(const Tensor& got, const Tensor& want, int64_t s) {
  if (!utils_num::is_real(got.dtype()) || !utils_num::is_real(want.dtype()) || want.ndim() == 0 ||
      got.ndim() != want.ndim() || want.shape()[0] < 1 || got.shape()[0] % want.shape()[0] != 0 ||
      !std::equal(want.shape().begin() + 1, want.shape().end(), got.shape().begin() + 1))
    return false;
  const int64_t rows = want.shape()[0];
  if ((s + 1) * rows > got.shape()[0]) return false;
  const std::vector<double> g = utils_num::to_doubles(rows_of(got, s * rows, rows));
  const std::vector<double> w = utils_num::to_doubles(want);
  double scale = 0.0;
  for (double v : w)
    if (std::isfinite(v)) scale = std::max(scale, std::abs(v));
  // A batch may take other kernel paths than one sample: rounding apart, the values agree.
  const double tol = 1e-4 + 1e-3 * scale;
  for (size_t i = 0; i < w.size(); ++i) {
    if (std::isnan(w[i]) || std::isnan(g[i])) {
      if (std::isnan(w[i]) != std::isnan(g[i])) return false;
    } else if (std::isinf(w[i]) || std::isinf(g[i])) {
      if (w[i] != g[i]) return false;
    } else if (std::abs(w[i] - g[i]) > tol) {
      return false;
    }
  }
  return true;
}

// The expanded graph run once on the probe's stacked samples gives each checked sample the
// outputs the graph gave it alone.
bool keeps_samples_apart(const IRGraph& ir, const BatchProbe& probe) {
  std::vector<std::optional<Tensor>> outs;
  try {
    outs = Services::inference().open(ir, ir.model.SerializeAsString())->run(probe.batch);
  } catch (const std::exception&) {
    return false;
  }
  for (size_t k = 0; k < probe.checked.size(); ++k) {
    const auto& want = probe.single.at(k);
    if (want.size() != outs.size()) return false;
    for (size_t o = 0; o < want.size(); ++o)
      if (!want[o] || !outs[o] || !holds_sample(*outs[o], *want[o], probe.checked[k])) return false;
  }
  return true;
}

}  // namespace

bool IRGraph::expand_batch(int64_t batch_size) {
  for (const auto& name : inputs) {
    auto it = operands.find(name);
    const bool batch_1 = it != operands.end() && !it->second.shape.empty() &&
                         std::holds_alternative<int64_t>(it->second.shape[0]) &&
                         std::get<int64_t>(it->second.shape[0]) == 1;
    if (!batch_1) {
      VEXOLog::w(pytext::format("This model does not support expand batch, because the shape[0] of {} is not equal to 1!",
                                {name}));
      return false;
    }
  }
  for (const auto& n : model.graph().node()) {
    if (std::find(REDUCE_OPS.begin(), REDUCE_OPS.end(), n.op_type()) != REDUCE_OPS.end()) {
      VEXOLog::w(
          pytext::format("This model does not support expand batch, because there is an OP of type {}!", {n.op_type()}));
      return false;
    }
  }

  // Taken before any edit: the samples' outputs come from the graph as it is now. Without
  // them nothing vouches for the expanded graph, which is then refused at the end.
  std::optional<BatchProbe> probe;
  if (batch_size > 1) probe = probe_samples(*this, batch_size);

  // Everything a failed expansion restores: the model, the constant values set_const
  // replaces in initializer_dat, and the change record set_attr writes.
  std::vector<NodeProto*> before = norm::all_nodes(model);
  onnx::ModelProto model_bak = model;
  std::optional<InitializerDat> dat_bak;
  if (initializer_dat) dat_bak = *initializer_dat;
  auto chg_bak = nodes_chg;
  auto rollback = [&] {
    model = std::move(model_bak);
    if (dat_bak) *initializer_dat = std::move(*dat_bak);
    nodes_chg = std::move(chg_bak);
    norm::repoint_nodes(*this, before);
  };

  try {
    auto* g = model.mutable_graph();
    g->clear_value_info();
    for (auto& in : *g->mutable_input()) {
      if (consts.count(in.name())) continue;
      auto* shape = in.mutable_type()->mutable_tensor_type()->mutable_shape();
      if (shape->dim_size() > 0) shape->mutable_dim(0)->set_dim_value(batch_size);
    }

    if (batch_size > 1) {
      std::unordered_set<std::string> const_expanded;
      bool slice_unknown = false;
      auto computed_input = [&](const NodeProto& n, int i) {
        return i < n.input_size() && !n.input(i).empty() && !get_const(n.input(i), false);
      };
      auto fresh_const = [&](const std::string& name) { return consts.count(name) && !const_expanded.count(name); };
      for (auto& n : *g->mutable_node()) {
        const std::string& op = n.op_type();
        if (op == "Reshape") {
          if (n.input_size() < 2 || !fresh_const(n.input(1))) continue;
          const std::string name = n.input(1);
          Tensor shape = get_const(name, false).value();
          // A leading 0 copies the data's first dimension: it follows the batch already.
          if (first_is(shape, 0)) continue;
          if (first_is(shape, 1)) {
            norm::set_int_at(shape, 0, batch_size);
          } else {
            shape = with_leading(shape, batch_size);
          }
          set_const(name, shape);
          const_expanded.insert(name);
        } else if (op == "Transpose") {
          AttrValue perm = get_attr(n, "perm");
          if (perm.kind() != AttrValue::Kind::INTS || perm.as_ints().empty() || perm.as_ints()[0] == 0) continue;
          std::vector<int64_t> expanded{0};
          for (int64_t p : perm.as_ints()) expanded.push_back(p + 1);
          set_attr(n, "perm", AttrValue(std::move(expanded)));
        } else if (op == "Resize") {
          if (n.input_size() <= 3 || !fresh_const(n.input(3))) continue;
          const std::string name = n.input(3);
          Tensor sizes = get_const(name, false).value();
          if (!first_is(sizes, 1)) VEXOLog::e(pytext::format("Not support 'sizes' for Resize({})!", {n.name()}));
          norm::set_int_at(sizes, 0, batch_size);
          set_const(name, sizes);
          const_expanded.insert(name);
        } else if (op == "Slice") {
          if (n.input_size() < 3) continue;
          std::optional<Tensor> starts = get_const(n.input(1), false);
          std::optional<Tensor> ends = get_const(n.input(2), false);
          std::optional<Tensor> axes = get_const_optional(n, 3);
          std::optional<Tensor> steps = get_const_optional(n, 4);
          const bool can_expand = !vetoes(starts, 0) && !vetoes(ends, 1) && !vetoes(axes, 0) && !vetoes(steps, 1);
          if (!can_expand || !ends) continue;
          // Axes or steps computed at run time read as their defaults above: the ends would be
          // rewritten for the batch axis whichever axis the Slice cuts, so it is not expanded.
          if (computed_input(n, 3) || computed_input(n, 4)) {
            slice_unknown = true;
            break;
          }
          if (const_expanded.count(n.input(2))) continue;
          norm::set_int_at(*ends, 0, batch_size);
          set_const(n.input(2), *ends);
          const_expanded.insert(n.input(2));
        } else if (op == "LSTM") {
          for (int i = 0; i < n.input_size(); ++i) {
            const std::string name = n.input(i);
            if (name.find("initial") == std::string::npos || const_expanded.count(name)) continue;
            std::optional<Tensor> state = get_const(name, false);
            // An initial state computed by the graph follows its producer's batch.
            if (!state) continue;
            set_const(name, repeat_batch(*state, batch_size, name));
            const_expanded.insert(name);
          }
        }
      }
      if (slice_unknown) {
        rollback();
        VEXOLog::w("This model does not support expand batch!");
        return false;
      }
      for (auto& o : *g->mutable_output()) {
        auto* shape = o.mutable_type()->mutable_tensor_type()->mutable_shape();
        // A symbolic batch stays symbolic: inference fills it in.
        if (shape->dim_size() > 0 && shape->dim(0).has_dim_value())
          shape->mutable_dim(0)->set_dim_value(shape->dim(0).dim_value() * batch_size);
      }
    }
  } catch (...) {
    rollback();
    throw;
  }
  // An edit that left some node unshapeable (a Transpose whose permutation now misses a
  // type) makes a graph that cannot take the batch, not a fault of the caller's.
  try {
    model = infer_shapes(std::move(model));
  } catch (const std::runtime_error&) {
    rollback();
    VEXOLog::w("This model does not support expand batch!");
    return false;
  }

  std::unordered_map<std::string, Shape> shapes;
  const auto& gr = model.graph();
  auto record = [&](const auto& list) {
    for (const auto& vi : list)
      if (!consts.count(vi.name())) shapes[vi.name()] = inf_shape(vi);
  };
  record(gr.input());
  record(gr.output());
  record(gr.value_info());
  bool shape_err = false;
  // Inference that failed on the edited model (a Transpose whose permutation no longer fits
  // its input, a Reshape whose new rank its readers refuse) left the declared shapes in
  // place: a strict run tells such a model from a consistent one. Operators of other
  // domains have no schema to infer by, so a model holding them is not judged this way.
  bool standard_only = true;
  for (const NodeProto* n : norm::all_nodes(model)) standard_only = standard_only && is_default_domain(n->domain());
  if (standard_only) {
    try {
      Services::shape_inference().infer_shapes(model, false, true, false);
    } catch (const std::exception&) {
      shape_err = true;
    }
  }
  for (const auto& [name, op] : operands) {
    if (shape_err) break;
    auto it = shapes.find(name);
    if (it == shapes.end()) {
      shape_err = true;
      break;
    }
    if (op.shape.empty()) continue;
    const Shape& s = it->second;
    const bool known = !s.empty() && std::all_of(s.begin(), s.end(), [](const ShapeDim& d) {
      return std::holds_alternative<int64_t>(d) && std::get<int64_t>(d) > 0;
    });
    if (!known) {
      shape_err = true;
      break;
    }
  }
  if (!shape_err && batch_size > 1) {
    // The run reads the graph's own fields; a rollback then maps back from these nodes, the
    // saved change record's included.
    norm::repoint_nodes(*this, before);
    std::vector<NodeProto*> now = norm::all_nodes(model);
    if (chg_bak && now.size() == before.size()) {
      std::unordered_map<const NodeProto*, NodeProto*> to;
      for (size_t i = 0; i < before.size(); ++i) to[before[i]] = now[i];
      for (auto it = chg_bak->begin(); it != chg_bak->end(); ++it)
        if (auto f = to.find(it.value().node); f != to.end()) it.value().node = f->second;
    }
    before = std::move(now);
    shape_err = !probe || !keeps_samples_apart(*this, *probe);
  }
  if (shape_err) {
    rollback();
    VEXOLog::w("This model does not support expand batch!");
    return false;
  }
  norm::repoint_nodes(*this, before);
  expand_batch_size = batch_size;
  return true;
}

}  // namespace vexo
