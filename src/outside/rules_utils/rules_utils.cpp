#include "outside/rules_utils/rules_utils.h"

#include <algorithm>

#include "api/model_net/graph_names.h"
#include "api/model_net/ir_graph.h"
#include "api/model_net/name_record.h"
#include "common/error.h"

namespace vexo::rules {

namespace {

Tensor to_constant(const OpInput& in) {
  if (auto* t = std::get_if<Tensor>(&in)) return t->clone();
  if (auto* v = std::get_if<std::vector<int64_t>>(&in))
    return Tensor(Tensor::Shape{static_cast<int64_t>(v->size())}, *v);
  if (auto* d = std::get_if<double>(&in)) return Tensor(Tensor::Shape{}, std::vector<float>{static_cast<float>(*d)});
  return Tensor(Tensor::Shape{}, std::vector<int64_t>{std::get<int64_t>(in)});
}

bool product(const std::vector<int64_t>& v, int64_t& out) {
  out = 1;
  for (int64_t x : v) {
    if (x <= 0 || __builtin_mul_overflow(out, x, &out)) return false;
  }
  return true;
}

}  // namespace

// Whether the graph bears the name; the builder's own names are checked apart.
bool Graph::taken(const std::string& n) const { return name_borne(ir_, n); }

void Graph::names_assign_changed() {
  own_set_.clear();
  own_seen_ = 0;
}

bool Graph::own(const std::string& n) {
  if (names_assign.size() < own_seen_) names_assign_changed();
  for (; own_seen_ < names_assign.size(); ++own_seen_) own_set_.insert(names_assign[own_seen_]);
  return own_set_.count(n) != 0;
}

std::string Graph::fresh_name(const std::string& base_name) {
  // A fresh name as base keeps its own base, so chains of built nodes do not grow names.
  const std::string base = base_name.substr(0, base_name.find(kFreshInfix));
  // The lowest free K from the counter on: the runs the graph is known to bear are jumped
  // over unseen, and what the walk finds borne joins them.
  auto own = [&](const std::string& n) { return this->own(n); };
  auto make = [&] {
    BorneRuns& runs = name_record(ir_).borne[base];
    std::string candidate;
    for (;;) {
      counter_ = past_borne(runs, counter_);
      candidate = base + kFreshInfix + std::to_string(counter_);
      if (taken(candidate)) {
        add_borne(runs, counter_++);
        continue;
      }
      ++counter_;
      if (!own(candidate)) return candidate;
    }
  };
  // Through the rewrite's scope: another builder of the same rewrite keeps off this name (a
  // constant it makes would otherwise take the name of a tensor this one's node writes),
  // and the run for another shape set gets the same names again. The request starts with a
  // newline, which keeps it apart from the names free_name is asked for.
  std::string candidate = scoped_name(ir_, std::string("\n") + kFreshInfix + base, make, own);
  names_assign.push_back(candidate);
  return candidate;
}

OpResult Graph::op(const std::string& op_type, const std::vector<OpInput>& inputs, const OpOutputs& outputs,
                   const std::optional<std::string>& outputs_ref, const std::optional<std::string>& name,
                   const OpAttrs& attributes) {
  // Copy the names first: the caller may pass the outputs of a node it is about to edit.
  const OpOutputs outs = outputs;
  const bool named_outputs = outs.names.has_value();
  if (outs.count && *outs.count < 0)
    throw Error("outputs must be a count of at least 0, got " + std::to_string(*outs.count));

  std::string base = op_type;
  if (name && !name->empty()) {
    base = *name;
  } else {
    for (const OpInput& in : inputs)
      if (auto* s = std::get_if<std::string>(&in); s && !s->empty()) {
        base = *s;
        break;
      }
  }

  auto node = std::make_unique<onnx::NodeProto>();
  node->set_op_type(op_type);
  if (name && !name->empty()) {  // node names are never empty
    node->set_name(*name);
    names_assign.push_back(*name);
  } else {
    node->set_name(fresh_name(base));
  }

  OpResult result;
  std::optional<std::string> absent_name;
  size_t pending_empty = 0;  // absent inputs written only if a later input follows
  for (const OpInput& in : inputs) {
    if (std::holds_alternative<Absent>(in)) {
      // An absent first input is always a fresh name (the caller makes another node write
      // it); a later one, without named outputs, is an optional input left out.
      const bool first = node->input_size() == 0 && pending_empty == 0;
      if (named_outputs || first) {
        std::string fresh = fresh_name(base);
        if (!absent_name) absent_name = fresh;
        for (; pending_empty; --pending_empty) node->add_input("");
        node->add_input(fresh);
      } else {
        ++pending_empty;
      }
      continue;
    }
    for (; pending_empty; --pending_empty) node->add_input("");
    if (auto* s = std::get_if<std::string>(&in)) {
      node->add_input(*s);
    } else {
      std::string cname = fresh_name(base);
      ir_.set_const(cname, to_constant(in), true);
      node->add_input(cname);
    }
  }

  if (outs.count) {
    result.list = true;
    for (int64_t i = 0; i < *outs.count; ++i) result.names.push_back(fresh_name(base));
    for (const auto& n : result.names) node->add_output(n);
  } else if (outs.names) {
    for (const auto& n : *outs.names) {
      if (n) {
        node->add_output(*n);
        names_assign.push_back(*n);
      } else {
        node->add_output(fresh_name(base));
      }
    }
  } else if (outputs_ref) {
    // A later node of this builder writes the reference itself.
    node->add_output(fresh_name(*outputs_ref));
  } else {
    node->add_output(fresh_name(base));
  }

  for (const auto& [key, value] : attributes) {
    if (value.is_none()) continue;
    if (value.is_empty_list()) {
      onnx::AttributeProto* a = node->add_attribute();
      a->set_name(key);
      a->set_type(onnx::AttributeProto::INTS);
      continue;
    }
    *node->add_attribute() = value.make_attribute(key);
  }

  if (!result.list) {
    if (absent_name) result.name = *absent_name;
    else if (node->output_size() > 0) result.name = node->output(0);
  }
  nodes.push_back(std::move(node));
  return result;
}

void copy_par(QuantTab& tab, const std::string& new_name, const std::string& src_name) {
  auto it = tab.find(src_name);
  if (it == tab.end()) return;
  QPar copy = it->second;
  copy.name = new_name;
  tab[new_name] = std::move(copy);
}

void take_zero_in(QuantTab& tab, const std::string& name) {
  auto it = tab.find(name);
  if (it == tab.end()) return;
  QPar& p = it.value();
  bool moved = false;
  auto down = [&](std::vector<double>& v) {
    for (double& x : v)
      if (x > 0.0) x = 0.0, moved = true;
  };
  auto up = [&](std::vector<double>& v) {
    for (double& x : v)
      if (x < 0.0) x = 0.0, moved = true;
  };
  down(p.min);
  up(p.max);
  if (p.ori_min) down(*p.ori_min);
  if (p.ori_max) up(*p.ori_max);
  if (moved) {
    p.scale.clear();
    p.zero_point.clear();
  }
}

void copy_par_with_zero(QuantTab& tab, const std::string& dst, const std::string& src) {
  copy_par(tab, dst, src);
  take_zero_in(tab, dst);
}

void clean_par_range(QPar& par) {
  par.min.clear();
  par.max.clear();
  par.scale.clear();
  par.zero_point.clear();
  if (par.ori_min) par.ori_min->clear();
  if (par.ori_max) par.ori_max->clear();
}

void clean_min_max(QuantTab& tab, const std::optional<std::string>& name) {
  if (!name) return;
  auto it = tab.find(*name);
  if (it != tab.end()) clean_par_range(it.value());
}

std::vector<size_t> slice_keep_positions(const std::vector<int64_t>& axes, const std::vector<int64_t>* steps,
                                         const std::vector<int64_t>& in_shape,
                                         const std::vector<int64_t>& out_shape) {
  std::vector<size_t> keep;
  for (size_t k = 0; k < axes.size(); ++k) {
    const int64_t step = steps && k < steps->size() ? (*steps)[k] : 1;
    int64_t axis = axes[k];
    bool whole = false;
    if (step == 1) {
      const auto rank = static_cast<int64_t>(std::min(in_shape.size(), out_shape.size()));
      if (axis < 0) axis += static_cast<int64_t>(in_shape.size());
      if (axis >= 0 && axis < rank) {
        const int64_t di = in_shape[static_cast<size_t>(axis)];
        whole = di > 0 && di == out_shape[static_cast<size_t>(axis)];
      }
    }
    if (!whole) keep.push_back(k);
  }
  // A Slice needs an axis; the last one stands in when every axis is whole.
  if (keep.empty() && !axes.empty()) keep.push_back(axes.size() - 1);
  return keep;
}

void remove_slice_invalid_param(std::vector<int64_t>* starts, std::vector<int64_t>* ends, std::vector<int64_t>& axes,
                                std::vector<int64_t>* steps, const std::vector<int64_t>& in_shape,
                                const std::vector<int64_t>& out_shape) {
  const std::vector<size_t> keep = slice_keep_positions(axes, steps, in_shape, out_shape);
  auto filter = [&](std::vector<int64_t>* v) {
    if (!v) return;
    std::vector<int64_t> out;
    for (size_t k : keep)
      if (k < v->size()) out.push_back((*v)[k]);
    *v = std::move(out);
  };
  filter(starts);
  filter(ends);
  filter(steps);
  filter(&axes);
}

std::vector<std::vector<int64_t>> calc_map_fuse(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  int64_t pa = 0, pb = 0;
  if (!product(a, pa) || !product(b, pb) || pa != pb) return {};
  std::vector<std::vector<int64_t>> out;
  size_t j = 0;
  for (int64_t size : a) {
    std::vector<int64_t> entry;
    if (size == 1) {
      if (j < b.size() && b[j] == 1) entry.push_back(static_cast<int64_t>(j++));
    } else {
      int64_t acc = 1;
      while (acc < size && j < b.size()) {
        acc *= b[j];
        entry.push_back(static_cast<int64_t>(j++));
      }
      if (acc != size) return {};
    }
    out.push_back(std::move(entry));
  }
  // Equal products leave only 1s of `b`.
  if (out.empty()) return {};
  for (; j < b.size(); ++j) out.back().push_back(static_cast<int64_t>(j));
  return out;
}

bool reshape_is_bypass(const IRGraph& /*ir*/, const std::vector<int64_t>& shape_a,
                       const std::vector<int64_t>& shape_b) {
  if (shape_a.empty() || shape_b.empty()) return false;
  int64_t pa = 0, pb = 0;
  if (!product(shape_a, pa) || !product(shape_b, pb) || pa != pb) return false;
  if (shape_a == shape_b) return true;
  if (shape_a.size() > 4 || shape_b.size() > 4) return false;
  auto pad = [](const std::vector<int64_t>& s) {
    std::vector<int64_t> r(4 - s.size(), 1);
    r.insert(r.end(), s.begin(), s.end());
    return r;
  };
  const auto a = pad(shape_a), b = pad(shape_b);
  return a[2] == b[2] && a[3] == b[3];
}

}  // namespace vexo::rules
