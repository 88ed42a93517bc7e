// Dynamic-shape sets: one graph stands for several input shapes. The model holds set 0's
// static data; the per-set shapes and the constants that differ between sets live beside
// it. update_dynamic_shapes re-infers every set on a scratch copy; set_dynamic_idx selects
// a set for the accessors and applies or drops what was written under the selection.
#include <algorithm>
#include <cstring>
#include <map>

#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/graph_norm_util.h"
#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo {

namespace {

// An Einsum whose operands share a letter of size 1 on one side and more on the other in some
// set: onnxruntime broadcasts it, while shape inference records the first operand's size, so
// the set's records (and every Reshape sized from them) would not fit what the set's run gives.
// Refused by name: no per-set model could be built that runs.
void refuse_einsum_broadcast(const IRGraph& ir, const DynamicShapes& sets, int64_t n_sets) {
  auto set_shape = [&](const std::string& name, size_t i) -> std::optional<IntShape> {
    if (auto c = ir.consts.find(name); c != ir.consts.end()) {
      const std::optional<Shape> s = ir.get_shape(name);
      if (s && is_int_shape(*s)) return int_shape(*s);
      return std::nullopt;
    }
    auto it = sets.find(name);
    if (it == sets.end() || i >= it->second.size() || !is_int_shape(it->second[i])) return std::nullopt;
    return int_shape(it->second[i]);
  };
  for (const onnx::NodeProto& n : ir.model.graph().node()) {
    if (n.op_type() != "Einsum" || !n.domain().empty() || n.input_size() != 2 || n.output_size() < 1) continue;
    std::string eq;
    for (const auto& a : n.attribute())
      if (a.name() == "equation") eq = a.s();
    eq.erase(std::remove(eq.begin(), eq.end(), ' '), eq.end());
    const size_t arrow = eq.find("->"), comma = eq.find(',');
    if (arrow == std::string::npos || comma == std::string::npos || comma > arrow ||
        eq.find("...") != std::string::npos)
      continue;
    const std::string in_eq[2] = {eq.substr(0, comma), eq.substr(comma + 1, arrow - comma - 1)};
    const std::string out_eq = eq.substr(arrow + 2);
    for (size_t i = 0; i < static_cast<size_t>(n_sets); ++i) {
      std::optional<IntShape> in_s[2] = {set_shape(n.input(0), i), set_shape(n.input(1), i)};
      const std::optional<IntShape> recorded = set_shape(n.output(0), i);
      if (!in_s[0] || !in_s[1] || !recorded) continue;
      if (in_s[0]->size() != in_eq[0].size() || in_s[1]->size() != in_eq[1].size()) continue;
      std::map<char, int64_t> size;
      bool broadcast = false;
      for (int k = 0; k < 2; ++k)
        for (size_t a = 0; a < in_eq[k].size(); ++a) {
          const int64_t d = (*in_s[k])[a];
          auto [it, fresh] = size.emplace(in_eq[k][a], d);
          if (fresh || it->second == d) continue;
          if (it->second != 1 && d != 1) continue;  // sizes no run takes: the node's own error
          broadcast = true;
          it->second = std::max(it->second, d);
        }
      if (!broadcast) continue;
      IntShape runs;
      for (char c : out_eq) runs.push_back(size.count(c) ? size[c] : -1);
      if (runs == *recorded) continue;
      throw Error(pytext::format(
          "The Einsum '{}' ('{}') broadcasts a letter of size 1 in shape set {} (inputs {} and {}): the run gives "
          "{} where the shape inference records {}, and the model of that set cannot be built. Give both operands "
          "the same size for each letter they share in every shape set.",
          {n.name(), eq, std::to_string(i), pytext::repr(*in_s[0]), pytext::repr(*in_s[1]), pytext::repr(runs),
           pytext::repr(*recorded)}));
    }
  }
}

}  // namespace

void IRGraph::update_dynamic_shapes(const DynamicShapes* shapes, bool log) {
  if (shapes && !shapes->empty()) {
    dynamic_shapes = *shapes;
    n_dynamic = static_cast<int64_t>(shapes->begin()->second.size());
    walk_memo_sets_replaced(*this);
    return;
  }
  if (n_dynamic <= 0) return;

  if (log) VEXOLog::d("update dynamic_shapes ...");
  const DynamicShapes old_shapes = dynamic_shapes ? *dynamic_shapes : DynamicShapes{};
  DynamicShapes result;
  for (const auto& [name, list] : old_shapes)
    if (std::find(inputs.begin(), inputs.end(), name) != inputs.end()) result.insert({name, list});

  // set_const into a foreign model writes the values into its message, so the graph's own
  // initializer_dat keeps its values whatever a set writes.
  onnx::ModelProto work = model;
  // What inference gives each set, a set it gives no shape left out (std::nullopt).
  ordered_map<std::string, std::vector<std::optional<Shape>>> inferred;
  for (int64_t i = 0; i < n_dynamic; ++i) {
    const size_t set = static_cast<size_t>(i);
    std::vector<Shape> i_shapes;
    for (const auto& name : inputs) {
      auto it = result.find(name);
      if (it == result.end())
        throw KeyError(pytext::format("The input '{}' has no shapes in dynamic_shapes!", {name}));
      if (set >= it->second.size())
        throw IndexError(pytext::format("The input '{}' has {} shapes in dynamic_shapes, but set {} is needed!",
                                        {name, std::to_string(it->second.size()), std::to_string(i)}));
      const Shape& shape = it->second[set];
      for (auto& in : *work.mutable_graph()->mutable_input()) {
        if (in.name() != name) continue;
        norm::set_inf_shape(in, shape);
        break;
      }
      i_shapes.push_back(shape);
    }
    if (log) VEXOLog::d(pytext::format("  infer shape for {} ...", {pytext::repr(i_shapes)}));

    if (dynamic_diff && !dynamic_diff->empty()) {
      for (const auto& [name, values] : *dynamic_diff) {
        if (set >= values.size())
          throw IndexError(pytext::format("The constant '{}' has {} values in dynamic_diff, but set {} is needed!",
                                          {name, std::to_string(values.size()), std::to_string(i)}));
        set_const(name, values[set], true, &work);
      }
    }

    // Value infos recorded for this set start from their recorded shape; the others (and a
    // tensor recorded only for some sets) are left for inference to declare.
    auto* infos = work.mutable_graph()->mutable_value_info();
    int kept = 0;
    for (int k = 0; k < infos->size(); ++k) {
      auto it = old_shapes.find(infos->Get(k).name());
      if (it == old_shapes.end() || set >= it->second.size()) continue;
      norm::set_inf_shape(*infos->Mutable(k), it->second[set]);
      if (kept != k) infos->SwapElements(kept, k);
      ++kept;
    }
    while (infos->size() > kept) infos->RemoveLast();
    work.mutable_graph()->clear_output();
    // Without per-set constants, Reshape targets cannot follow the set; the extended Reshape
    // derives its output from the input shape instead.
    if (!dynamic_diff)
      for (auto& n : *work.mutable_graph()->mutable_node())
        if (n.op_type() == "Reshape") n.set_op_type("Reshape_");

    work = infer_shapes(std::move(work), true, true);

    const auto& g = work.graph();
    auto record = [&](const auto& list) {
      for (const auto& vi : list) {
        auto& r = inferred[vi.name()];
        r.resize(set);
        r.push_back(vi.type().tensor_type().has_shape() ? std::optional<Shape>(inf_shape(vi)) : std::nullopt);
      }
    };
    record(g.value_info());
    record(g.output());
  }
  // A tensor inference gives no shape in some set stays unrecorded: an empty record would
  // read as a scalar there.
  for (const auto& [name, list] : inferred) {
    if (list.size() != static_cast<size_t>(n_dynamic) ||
        !std::all_of(list.begin(), list.end(), [](const std::optional<Shape>& s) { return s.has_value(); }))
      continue;
    std::vector<Shape>& kept = result[name];
    for (const auto& s : list) kept.push_back(*s);
  }
  if (log) {
    VEXOLog::d("update dynamic_shapes done.");
    VEXOLog::d("");
  }
  refuse_einsum_broadcast(*this, result, n_dynamic);
  dynamic_shapes = std::move(result);
  walk_memo_sets_replaced(*this);
}

void IRGraph::set_dynamic_idx(std::optional<int64_t> idx, bool update_set) {
  dynamic_idx = idx;
  if (idx) return;
  if (update_set) {
    // A set under which a name was not written keeps what it had for that set: its entry in
    // dynamic_diff or dynamic_shapes, else the graph's own value.
    auto diff_value = [&](const std::string& name, size_t i) -> std::optional<Tensor> {
      if (dynamic_diff)
        if (auto d = dynamic_diff->find(name); d != dynamic_diff->end() && i < d->second.size()) return d->second[i];
      return get_const(name);
    };
    auto set_shape_of = [&](const std::string& name, size_t i) -> std::optional<Shape> {
      if (dynamic_shapes)
        if (auto d = dynamic_shapes->find(name); d != dynamic_shapes->end() && i < d->second.size())
          return d->second[i];
      return get_shape(name);
    };
    for (const auto& [name, records] : dynamic_diff_set) {
      std::vector<Tensor> values;
      values.reserve(records.size());
      for (size_t i = 0; i < records.size(); ++i) {
        std::optional<Tensor> v = records[i] ? records[i] : diff_value(name, i);
        if (!v) throw KeyError(pytext::format("The constant '{}' has no value for shape set {}!", {name, std::to_string(i)}));
        values.push_back(std::move(*v));
      }
      if (values.empty()) continue;
      bool same = true;
      for (size_t i = 1; i < values.size() && same; ++i) same = !norm::values_differ(values[i], values[0]);
      set_const(name, values[0]);
      if (!same) {
        if (!dynamic_diff) dynamic_diff.emplace();
        (*dynamic_diff)[name] = std::move(values);
      } else if (dynamic_diff) {
        dynamic_diff->erase(name);
      }
    }
    for (const auto& [name, records] : dynamic_shapes_set) {
      std::vector<Shape> shapes;
      shapes.reserve(records.size());
      for (size_t i = 0; i < records.size(); ++i) {
        std::optional<Shape> s = records[i] ? records[i] : set_shape_of(name, i);
        if (!s) throw KeyError(pytext::format("The tensor '{}' has no shape for shape set {}!", {name, std::to_string(i)}));
        shapes.push_back(std::move(*s));
      }
      if (shapes.empty()) continue;
      std::optional<DType> dtype;
      if (auto t = dynamic_dtypes_set.find(name); t != dynamic_dtypes_set.end() && !t->second.empty())
        dtype = t->second[0];
      // A named dim of the graph's own shape counts no elements: set 0's shape then
      // replaces it without the count check (each set's shape was recorded for its set).
      // Nor does a shape the graph has not recorded, such as that of a tensor an earlier
      // firing of the running sweep made (its operand gets its shape at the sweep's rebuild).
      const std::optional<Shape> own = get_shape(name, false);
      const bool counted = own && !own->empty() && !dynamic_unchecked_set.count(name) &&
                           std::all_of(own->begin(), own->end(), [](const ShapeDim& d) {
                             return std::holds_alternative<int64_t>(d);
                           });
      set_shape(name, shapes[0], counted, true, dtype);
      if (!dynamic_shapes) dynamic_shapes.emplace();
      (*dynamic_shapes)[name] = std::move(shapes);
    }
  }
  // What the memos of a pass decided under a set through a record dropped here goes with it.
  for (const auto& [name, records] : dynamic_diff_set) walk_memo_touched(*this, name);
  for (const auto& [name, records] : dynamic_shapes_set) walk_memo_touched(*this, name);
  for (const auto& [name, records] : dynamic_dtypes_set) walk_memo_touched(*this, name);
  dynamic_diff_set = {};
  dynamic_shapes_set = {};
  dynamic_dtypes_set = {};
  dynamic_unchecked_set = {};
}

}  // namespace vexo
