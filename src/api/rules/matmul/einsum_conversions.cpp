// The Einsum family: one-input Einsums become ReduceSum and Transpose, N-input ones are split
// a pair at a time, the accumulating operators become an Einsum against a constant weight,
// and a two-input Einsum becomes Transposes and Reshapes around one exDotProduct, whose
// operands lie as [batch, k, 1, w].
#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

#include "api/node_kit/node_kit.h"
#include "api/rules/matmul/matmul_rules.h"
#include "api/vexo_utils/numeric.h"
#include "common/log.h"
#include "outside/rules_utils/rule_query.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_matmul {

using namespace vexo::rules;

namespace {

AttrValue ints(std::vector<int64_t> v) { return AttrValue(std::move(v)); }

bool is_identity(const std::vector<int64_t>& perm) {
  for (size_t i = 0; i < perm.size(); ++i)
    if (perm[i] != static_cast<int64_t>(i)) return false;
  return true;
}

std::vector<std::string> split_at(const std::string& s, const std::string& sep) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + sep.size())
    parts.push_back(s.substr(from, at - from));
  parts.push_back(s.substr(from));
  return parts;
}

// An equation none of the Einsum rules takes: ellipsis, implicit output, a repeated letter.
bool unsupported_equation(const std::string& equation) {
  return equation.find("...") != std::string::npos || equation.find("->") == std::string::npos ||
         has_repeat_symbol(equation);
}

}  // namespace

bool einsum_computes(const IRGraph& ir, const std::string& data) {
  if (ir.opset < 12) return false;
  const std::optional<DType> t = ir.get_dtype(data);
  return t == DType::FLOAT || t == DType::FLOAT16 || t == DType::DOUBLE || t == DType::INT32 || t == DType::INT64;
}

namespace {

int64_t product(const IntShape& s, size_t from, size_t to) {
  int64_t p = 1;
  for (size_t i = from; i < to && i < s.size(); ++i) p *= s[i];
  return p;
}

std::vector<std::optional<std::string>> outputs_of(const NodeProto& node) {
  return {node.output().begin(), node.output().end()};
}

// A ReduceSum in the form of the model's opset (axes attribute below 13, input from 13 on).
std::string reduce_sum(IRGraph& ir, Graph& g, const std::string& in, const std::vector<int64_t>& axes,
                       const std::string& base) {
  const std::string out = g.fresh_name(in);
  g.nodes.push_back(std::make_unique<NodeProto>(
      make_node_reduce(ir, "ReduceSum", {in}, {out}, axes, int64_t{0}, g.fresh_name(base + "_rsum"))));
  return out;
}

// The name under which `node` lays out constant input `idx`: its own copy when other nodes
// read the constant too, or a fresh one when the node reads it at its other input as well.
std::string own_layout_const(IRGraph& ir, NodeProto& node, size_t idx, QuantTab& quant_tab) {
  const std::string& name = node.input(static_cast<int>(idx));
  for (int i = 0; i < node.input_size(); ++i)
    if (static_cast<size_t>(i) != idx && node.input(i) == name) return new_const_name(ir, name, "_cvt");
  return rewrite_const_input(ir, node, idx, "_cvt", quant_tab);
}

}  // namespace

bool has_repeat_symbol(const std::string& einsum_equation) {
  const std::string left = einsum_equation.substr(0, einsum_equation.find("->"));
  for (const std::string& term : split_at(left, ",")) {
    if (term.empty()) continue;
    if (std::set<char>(term.begin(), term.end()).size() != term.size()) return true;
  }
  return false;
}

std::vector<std::string> _get_dim_type(const std::string& q_1, const IntShape& shape_1, const std::string& q_2,
                                       const IntShape& shape2, const std::string& out_q) {
  std::vector<std::string> types;
  for (size_t i = 0; i < std::min(q_1.size(), shape_1.size()); ++i) {
    const char sym = q_1[i];
    const size_t at = q_2.find(sym);
    if (at != std::string::npos && shape2.at(at) == shape_1[i])
      types.emplace_back(out_q.find(sym) != std::string::npos ? "batch" : "sum");
    else
      types.emplace_back("ind");
  }
  return types;
}

// Before:  X -> Einsum("ijk->ki") -> Y
// After:   X -> ReduceSum(axes of the dropped letters, keepdims 0) -> Transpose(perm) -> Y
RuleResult _p_convert_1in_einsum(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* einsum = nodes[0];
  if (einsum->input_size() != 1) return {};
  const std::string equation = ir.get_attr(*einsum, "equation").as_str();
  if (unsupported_equation(equation)) return {};
  const std::optional<IntShape> in_shape = known_ishape(ir, einsum->input(0));
  if (!in_shape) return {};
  const std::vector<std::string> sides = split_at(equation, "->");
  const std::string& left_part = sides[0];
  const std::string& right_part = sides[1];
  // An input term that does not name every axis would reduce axes the input lacks.
  if (left_part.empty() || left_part.size() != in_shape->size()) return {};
  // An output letter the input lacks, or one named twice, has no axis to transpose from.
  if (std::set<char>(right_part.begin(), right_part.end()).size() != right_part.size()) return {};
  for (char c : right_part)
    if (left_part.find(c) == std::string::npos) return {};

  std::string keep_sym;
  std::vector<int64_t> reduce_axes;
  for (size_t i = 0; i < left_part.size(); ++i) {
    if (right_part.find(left_part[i]) == std::string::npos)
      reduce_axes.push_back(static_cast<int64_t>(i));
    else
      keep_sym.push_back(left_part[i]);
  }
  std::vector<int64_t> perm;
  for (char c : right_part)
    if (left_part.find(c) != std::string::npos) perm.push_back(static_cast<int64_t>(keep_sym.find(c)));

  Graph g(ir);
  std::string in_tensor = einsum->input(0);
  if (!reduce_axes.empty()) in_tensor = reduce_sum(ir, g, in_tensor, reduce_axes, einsum->name());
  if (!keep_sym.empty()) in_tensor = g.op("Transpose", {in_tensor}, {}, std::nullopt, std::nullopt, {{"perm", ints(perm)}}).name;
  g.nodes.back()->set_output(0, einsum->output(0));
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  A, B, C -> Einsum("ab,bc,cd->ad") -> Y
// After:   A, B -> Einsum("ab,bc->ac") -> T;  T, C -> Einsum("ac,cd->ad") -> Y
// The pair whose result keeps the fewest letters goes first; the fusion pass matches the
// remaining Einsum again while it has more than two inputs.
RuleResult _p_convert_Nin_einsum(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* einsum = nodes[0];
  const size_t n = static_cast<size_t>(einsum->input_size());
  if (n <= 2) return {};
  const std::string equation = ir.get_attr(*einsum, "equation").as_str();
  if (unsupported_equation(equation)) return {};
  std::vector<IntShape> shapes;
  for (size_t i = 0; i < n; ++i) {
    const std::optional<IntShape> s = known_ishape(ir, einsum->input(static_cast<int>(i)));
    if (!s) return {};
    shapes.push_back(*s);
  }
  const std::vector<std::string> sides = split_at(equation, "->");
  const std::vector<std::string> left_eqs = split_at(sides[0], ",");
  const std::string& right_part = sides[1];
  // One letter per axis of each input, or the sizes below would be read past a shape.
  if (left_eqs.size() != n) return {};
  for (size_t i = 0; i < n; ++i)
    if (left_eqs[i].size() != shapes[i].size()) return {};

  std::map<char, int64_t> sym_dim_map;
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < left_eqs[i].size(); ++k) {
      const auto [it, first] = sym_dim_map.emplace(left_eqs[i][k], shapes[i][k]);
      // A letter of size 1 in one input broadcasts against another size: the pair's result
      // would be given the wrong size.
      if (!first && it->second != shapes[i][k]) return {};
    }

  auto _get_keep_sym = [](size_t eq1_idx, size_t eq2_idx, const std::string& out_eq,
                          const std::vector<std::string>& all_eq) {
    std::string keep;
    for (char c : all_eq[eq1_idx] + all_eq[eq2_idx]) {
      if (keep.find(c) != std::string::npos) continue;
      bool carried = out_eq.find(c) != std::string::npos;
      for (size_t k = 0; k < all_eq.size() && !carried; ++k)
        carried = k != eq1_idx && k != eq2_idx && all_eq[k].find(c) != std::string::npos;
      if (carried) keep.push_back(c);
    }
    return keep;
  };
  size_t best_i = 0, best_j = 1;
  std::string best_keep = _get_keep_sym(0, 1, right_part, left_eqs);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      std::string keep = _get_keep_sym(i, j, right_part, left_eqs);
      if (keep.size() < best_keep.size()) best_i = i, best_j = j, best_keep = std::move(keep);
    }

  Graph g(ir);
  const std::string pair_eq = left_eqs[best_i] + "," + left_eqs[best_j] + "->" + best_keep;
  const std::string mid = g.op("Einsum", {einsum->input(static_cast<int>(best_i)), einsum->input(static_cast<int>(best_j))},
                               {}, std::nullopt, einsum->name(), {{"equation", AttrValue(pair_eq)}})
                              .name;
  IntShape mid_shape;
  for (char c : best_keep) mid_shape.push_back(sym_dim_map.at(c));
  ir.set_shape(mid, to_shape(mid_shape), false, true, ir.get_dtype(einsum->input(0)));
  std::vector<OpInput> rest_in = {mid};
  std::string rest_eq = best_keep;
  for (size_t k = 0; k < n; ++k) {
    if (k == best_i || k == best_j) continue;
    rest_in.emplace_back(einsum->input(static_cast<int>(k)));
    rest_eq += "," + left_eqs[k];
  }
  rest_eq += "->" + right_part;
  g.op("Einsum", rest_in, OpOutputs::of(outputs_of(*einsum)), std::nullopt,
       einsum->name() + "_" + std::to_string(n - 2), {{"equation", AttrValue(rest_eq)}});
  RuleResult res;
  res.nodes_rm = nodes;
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  X[a, b, c] -> ReduceSum / ReduceMean(axes [1]) -> Y
// After:   X, W[b] (ones, or 1/N) -> Einsum("abc,b->ac") [-> Reshape(Y's shape)] -> Y
// Before:  X[a, b] -> CumSum(axis 1) -> Y
// After:   X, W[c, b] (0/1 triangle) -> Einsum("ab,cb->ac") -> Y
// A ReduceMean over the spatial axes of 4-D data that keeps them is one GlobalAveragePool.
RuleResult _p_convert_accumulate_op_to_einsum(IRGraph& ir, const Nodes& nodes, QuantTab&) {
  NodeProto* nod = nodes[0];
  if (ir.get_dtype(nod->input(0)) != DType::FLOAT) return {};
  if (!einsum_computes(ir, nod->input(0))) return {};
  // A constant's infinities and NaNs would meet the weight's zeros (CumSum's triangle) and
  // spread as NaN where the operator leaves them out, also after the nodes they pass on the way.
  if (!no_non_finite_const_reaches(ir, nod->input(0))) return {};
  if (nod->op_type() == "CumSum" && !no_non_finite_const_reaches(ir, nod->input(0))) return {};
  if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) {
    VEXOLog::w_once("The 'dynamic_input' function is enabled, disable convert_accumulate_op_to_einsum!");
    return {};
  }
  const std::optional<IntShape> in_shape = known_ishape(ir, nod->input(0));
  const std::optional<IntShape> out_shape = known_ishape(ir, nod->output(0));
  const std::string& op = nod->op_type();
  const bool is_reduce = op == "ReduceMean" || op == "ReduceSum";
  std::optional<std::vector<int64_t>> axes;
  int64_t axis = 0;
  if (is_reduce) {
    // Axes computed at run time are not known here.
    if (computed_input(ir, *nod, 1)) return {};
    axes = get_reduce_axes(ir, *nod);
  } else if (op == "CumSum" && nod->input_size() > 1) {
    if (const std::optional<Tensor> a = ir.get_const(nod->input(1)); a && a->numel() > 0) {
      axes = const_ints(*a);
      axis = (*axes)[0];
    }
  }
  if (!axes || !in_shape) return {};
  const int64_t rank = static_cast<int64_t>(in_shape->size());
  if (!is_reduce && axis < 0) axis += rank;
  if (!is_reduce && (axis < 0 || axis >= rank)) return {};
  const bool keepdims = ir.get_attr(*nod, "keepdims").is_none() || ir.get_attr(*nod, "keepdims").as_int() != 0;
  if (is_reduce) {
    for (int64_t a : *axes)
      if (a < 0 || a >= rank) return {};
  }

  if (op == "ReduceMean" && *axes == std::vector<int64_t>{2, 3} && rank == 4 && keepdims) {
    Graph g(ir);
    g.op("GlobalAveragePool", {nod->input(0)}, OpOutputs::of(outputs_of(*nod)));
    RuleResult res;
    res.nodes_rm = {nod};
    res.nodes_add = std::move(g.nodes);
    return res;
  }

  auto in_axes = [&](int64_t i) { return std::find(axes->begin(), axes->end(), i) != axes->end(); };
  std::string equation_l1, equation_l2, equation_r;
  for (int64_t i = 0; i < rank; ++i) equation_l1.push_back(static_cast<char>(97 + i));
  Tensor weight;
  IntShape weight_shape;
  if (is_reduce) {
    for (int64_t i = 0; i < rank; ++i) {
      if (in_axes(i)) {
        equation_l2.push_back(equation_l1[static_cast<size_t>(i)]);
        weight_shape.push_back((*in_shape)[static_cast<size_t>(i)]);
      } else {
        equation_r.push_back(equation_l1[static_cast<size_t>(i)]);
      }
    }
    const int64_t count = product(weight_shape, 0, weight_shape.size());
    if (count == 1) return {};
    // Reducing over every axis takes one more letter for the result's single axis.
    if (rank + (equation_r.empty() ? 1 : 0) > 26) return {};
    if (keepdims && !out_shape) return {};
    const float value = op == "ReduceMean" ? 1.0f / static_cast<float>(count) : 1.0f;
    weight = Tensor(weight_shape, std::vector<float>(static_cast<size_t>(count), value));
  } else {
    const int64_t exclusive = ir.get_attr(*nod, "exclusive").is_none() ? 0 : ir.get_attr(*nod, "exclusive").as_int();
    const int64_t reverse = ir.get_attr(*nod, "reverse").is_none() ? 0 : ir.get_attr(*nod, "reverse").as_int();
    if (exclusive > 1 || reverse > 1) return {};
    if (rank + 1 > 26) return {};
    const char new_chr = static_cast<char>(97 + rank);
    equation_l2 = {new_chr, equation_l1[static_cast<size_t>(axis)]};
    equation_r = equation_l1;
    equation_r[static_cast<size_t>(axis)] = new_chr;
    const int64_t cum_len = (*in_shape)[static_cast<size_t>(axis)];
    // The triangle grows with the square of the summed axis: a long one would ask for more
    // than a run takes, and the CumSum stays as it is.
    if (!fits_a_run({cum_len, cum_len})) return {};
    std::vector<float> w(static_cast<size_t>(cum_len * cum_len), 0.0f);
    // Row k sums the positions up to k (from k on when reversed), k itself unless exclusive.
    for (int64_t i = 0; i < cum_len; ++i)
      for (int64_t j = 0; j < cum_len; ++j) {
        const bool one = reverse ? j >= i + exclusive : j <= i - exclusive;
        if (one) w[static_cast<size_t>(i * cum_len + j)] = 1.0f;
      }
    weight = Tensor(Tensor::Shape{cum_len, cum_len}, w);
  }
  std::string equation = equation_l1 + "," + equation_l2 + "->" + equation_r;
  if (equation_r.empty()) {
    IntShape ws = weight_shape;
    ws.push_back(1);
    weight = weight.reshape(ws);
    char new_axis_chr = 'a';
    while (equation.find(new_axis_chr) != std::string::npos) ++new_axis_chr;
    equation = equation.substr(0, equation.size() - 2) + new_axis_chr + "->" + new_axis_chr;
  }

  Graph g(ir);
  const std::string einsum_out =
      g.op("Einsum", {nod->input(0), weight}, {}, std::nullopt, nod->name(), {{"equation", AttrValue(equation)}}).name;
  if (is_reduce && keepdims) {
    IntShape new_out_shape;
    if (!equation_r.empty()) {
      for (size_t i = 0; i < out_shape->size(); ++i)
        if (!in_axes(static_cast<int64_t>(i))) new_out_shape.push_back((*out_shape)[i]);
    } else {
      new_out_shape = {1};
    }
    ir.set_shape(einsum_out, to_shape(new_out_shape), true, true, ir.get_dtype(nod->output(0)));
    g.op("Reshape", {einsum_out, *out_shape}, OpOutputs::of(outputs_of(*nod)));
  } else if (is_reduce && equation_r.empty()) {
    // Every axis reduced without kept dims: the einsum's single axis goes again, the result
    // is the scalar the reduction gave.
    ir.set_shape(einsum_out, to_shape(IntShape{1}), true, true, ir.get_dtype(nod->output(0)));
    g.op("Reshape", {einsum_out, std::vector<int64_t>{}}, OpOutputs::of(outputs_of(*nod)));
  } else {
    g.nodes[0]->set_output(0, nod->output(0));
  }
  RuleResult res;
  res.nodes_rm = {nod};
  res.nodes_add = std::move(g.nodes);
  return res;
}

// Before:  A, B -> Einsum("bij,bjk->bik") -> Y
// After:   A -> (Transpose) -> (Reshape)[B1, S, 1, I1] -+
//          B -> (Transpose) -> (Reshape)[B2, S, 1, I2] -+-> exDotProduct
//             -> Reshape(one axis per letter) [-> ReduceSum] [-> Transpose] -> Y
// A constant second operand without batch goes first and a Transpose(0, 3, 2, 1) follows
// the product: the form that runs as a 1x1 convolution.
RuleResult _p_convert_einsum_to_exdotproduct(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* einsum = nodes[0];
  if (einsum->input_size() != 2) return {};
  std::string equation = ir.get_attr(*einsum, "equation").as_str();
  if (unsupported_equation(equation)) return {};
  equation.erase(std::remove(equation.begin(), equation.end(), ' '), equation.end());
  const std::optional<IntShape> in_1_shape_o = known_ishape(ir, einsum->input(0));
  const std::optional<IntShape> in_2_shape_o = known_ishape(ir, einsum->input(1));
  const std::optional<IntShape> out_shape_o = known_ishape(ir, einsum->output(0));
  const std::vector<std::string> sides = split_at(equation, "->");
  const std::vector<std::string> in_eqs = split_at(sides[0], ",");
  if (in_eqs.size() != 2)
    VEXOLog::e("Einsum '" + einsum->name() + "': equation '" + equation + "' does not name two operands");
  const std::string &in_1_eq = in_eqs[0], &in_2_eq = in_eqs[1], &out_eq = sides[1];
  if (!in_1_shape_o || !in_2_shape_o) return {};
  if (!out_eq.empty() && !out_shape_o) return {};
  // exDotProduct computes integers in float64: exact only below 2^53, and it does not wrap
  // on overflow as Einsum does.
  const std::optional<DType> dtype = ir.get_dtype(einsum->input(0));
  if (dtype != DType::FLOAT && dtype != DType::FLOAT16 && dtype != DType::DOUBLE) return {};
  const IntShape &in_1_shape = *in_1_shape_o, &in_2_shape = *in_2_shape_o;
  const IntShape out_shape = out_shape_o ? *out_shape_o : IntShape{};
  // One letter per axis: the classes below pair letters with sizes position by position.
  if (in_1_eq.size() != in_1_shape.size() || in_2_eq.size() != in_2_shape.size()) return {};
  // A letter of size 1 on one side broadcasts against the other's size, which the product
  // would take for a contraction of other lengths.
  for (size_t i = 0; i < in_1_eq.size(); ++i) {
    const size_t j = in_2_eq.find(in_1_eq[i]);
    if (j != std::string::npos && in_1_shape[i] != in_2_shape[j]) return {};
  }
  // An output letter named twice would make the final Transpose invalid.
  if (std::set<char>(out_eq.begin(), out_eq.end()).size() != out_eq.size()) return {};

  std::vector<std::string> in_1_dim_type = _get_dim_type(in_1_eq, in_1_shape, in_2_eq, in_2_shape, out_eq);
  std::vector<std::string> in_2_dim_type = _get_dim_type(in_2_eq, in_2_shape, in_1_eq, in_1_shape, out_eq);

  auto positions = [](const std::vector<std::string>& types, const std::string& key) {
    std::vector<int64_t> at;
    for (size_t i = 0; i < types.size(); ++i)
      if (types[i] == key) at.push_back(static_cast<int64_t>(i));
    return at;
  };
  if (std::find(in_1_dim_type.begin(), in_1_dim_type.end(), "sum") != in_1_dim_type.end()) {
    auto non_1_batch = [](const IntShape& shape, const std::vector<std::string>& types) {
      for (size_t i = 0; i < std::min(shape.size(), types.size()); ++i)
        if (types[i] == "batch" && shape[i] != 1) return true;
      return false;
    };
    const bool in_1_has_non_1_batch = non_1_batch(in_1_shape, in_1_dim_type);
    const bool in_2_has_non_1_batch = non_1_batch(in_2_shape, in_2_dim_type);
    const std::vector<int64_t> sum_1 = positions(in_1_dim_type, "sum");
    const std::vector<int64_t> sum_2 = positions(in_2_dim_type, "sum");
    const int64_t in_1_first_sum_idx = sum_1.empty() ? 0 : sum_1[0];
    const int64_t in_2_first_sum_idx = sum_2.empty() ? 0 : sum_2[0];
    auto run = [](int64_t from, int64_t to) {
      std::vector<int64_t> r;
      for (int64_t i = from; i < to; ++i) r.push_back(i);
      return r;
    };
    const bool in_1_continue_sum = sum_1 == run(in_1_first_sum_idx, in_1_first_sum_idx + static_cast<int64_t>(sum_1.size()));
    const bool in_2_continue_sum = sum_2 == run(in_2_first_sum_idx, in_1_first_sum_idx + static_cast<int64_t>(sum_2.size()));
    if (in_1_first_sum_idx > 0 && in_1_continue_sum && !in_2_has_non_1_batch) {
      for (int64_t i = 0; i < in_1_first_sum_idx; ++i) in_1_dim_type[static_cast<size_t>(i)] = "batch";
    } else if (in_2_first_sum_idx > 0 && in_2_continue_sum && !in_1_has_non_1_batch) {
      for (int64_t i = 0; i < in_2_first_sum_idx; ++i) in_2_dim_type[static_cast<size_t>(i)] = "batch";
    }
  }

  std::vector<int64_t> perm_1;
  for (const char* key : {"batch", "sum", "ind"})
    for (int64_t p : positions(in_1_dim_type, key)) perm_1.push_back(p);
  std::string in_1_eq_perm;
  IntShape in_1_shape_perm;
  std::vector<std::string> in_1_dim_type_perm;
  for (int64_t p : perm_1) {
    in_1_eq_perm.push_back(in_1_eq[static_cast<size_t>(p)]);
    in_1_shape_perm.push_back(in_1_shape[static_cast<size_t>(p)]);
    in_1_dim_type_perm.push_back(in_1_dim_type[static_cast<size_t>(p)]);
  }

  std::vector<int64_t> perm_2;
  for (size_t i = 0; i < in_1_eq_perm.size(); ++i) {
    const size_t at = in_2_eq.find(in_1_eq_perm[i]);
    if (at != std::string::npos && in_1_dim_type_perm[i] != "ind") perm_2.push_back(static_cast<int64_t>(at));
  }
  for (int64_t p : positions(in_2_dim_type, "ind")) perm_2.push_back(p);
  // A second-operand batch letter that the first operand lacks has no place in this order,
  // and a letter placed twice would make an invalid Transpose.
  {
    std::vector<int64_t> sorted = perm_2;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int64_t> all(in_2_eq.size());
    std::iota(all.begin(), all.end(), 0);
    if (sorted != all) return {};
  }
  std::string in_2_eq_perm;
  IntShape in_2_shape_perm;
  std::vector<std::string> in_2_dim_type_perm;
  for (int64_t p : perm_2) {
    in_2_eq_perm.push_back(in_2_eq[static_cast<size_t>(p)]);
    in_2_shape_perm.push_back(in_2_shape[static_cast<size_t>(p)]);
    in_2_dim_type_perm.push_back(in_2_dim_type[static_cast<size_t>(p)]);
  }

  std::string in_1_batch, in_2_batch, sum;
  for (size_t i = 0; i < in_1_eq_perm.size(); ++i) {
    if (in_1_dim_type_perm[i] == "batch") in_1_batch.push_back(in_1_eq_perm[i]);
    if (in_1_dim_type_perm[i] == "sum") sum.push_back(in_1_eq_perm[i]);
  }
  for (size_t i = 0; i < in_2_eq_perm.size(); ++i)
    if (in_2_dim_type_perm[i] == "batch") in_2_batch.push_back(in_2_eq_perm[i]);
  const size_t in_1_batch_len = in_1_batch.size(), in_2_batch_len = in_2_batch.size(), sum_len = sum.size();
  {
    const std::string win_2 = in_2_eq_perm.substr(std::min(in_2_batch_len, in_2_eq_perm.size()), sum_len);
    if (win_2 != sum) return {};
    auto window = [&](const IntShape& s, size_t from) {
      return IntShape(s.begin() + static_cast<std::ptrdiff_t>(std::min(from, s.size())),
                      s.begin() + static_cast<std::ptrdiff_t>(std::min(from + sum_len, s.size())));
    };
    if (window(in_2_shape_perm, in_2_batch_len) != window(in_1_shape_perm, in_1_batch_len)) return {};
  }
  std::string individual;
  for (size_t i = 0; i < in_1_eq_perm.size(); ++i)
    if (in_1_dim_type_perm[i] == "ind" && !(in_2_eq.find(in_1_eq_perm[i]) != std::string::npos && in_1_shape_perm[i] == 1))
      individual.push_back(in_1_eq_perm[i]);
  for (size_t i = 0; i < in_2_eq_perm.size(); ++i)
    if (in_2_dim_type_perm[i] == "ind" && !(in_1_eq.find(in_2_eq_perm[i]) != std::string::npos && in_2_shape_perm[i] == 1))
      individual.push_back(in_2_eq_perm[i]);
  const std::string out_batch = in_1_batch_len > in_2_batch_len ? in_1_batch : in_2_batch;
  const std::string output = out_batch + individual;
  for (char c : out_eq)
    if (output.find(c) == std::string::npos) return {};
  std::set<char> reduce_symbol;
  for (char c : output)
    if (out_eq.find(c) == std::string::npos) reduce_symbol.insert(c);
  std::vector<int64_t> out_perm;
  for (char c : out_eq) out_perm.push_back(static_cast<int64_t>(output.find(c)));
  {
    std::vector<int64_t> sorted = out_perm;
    std::sort(sorted.begin(), sorted.end());
    for (int64_t& p : out_perm) p = std::lower_bound(sorted.begin(), sorted.end(), p) - sorted.begin();
  }

  std::map<char, int64_t> alphabet_size_map;
  for (size_t i = 0; i < in_1_eq_perm.size(); ++i)
    if (!(in_1_dim_type_perm[i] == "ind" && in_1_shape_perm[i] == 1 && in_2_eq_perm.find(in_1_eq_perm[i]) != std::string::npos))
      alphabet_size_map[in_1_eq_perm[i]] = in_1_shape_perm[i];
  for (size_t i = 0; i < in_2_eq_perm.size(); ++i)
    if (!(in_2_dim_type_perm[i] == "ind" && in_2_shape_perm[i] == 1 && in_1_eq_perm.find(in_2_eq_perm[i]) != std::string::npos))
      alphabet_size_map[in_2_eq_perm[i]] = in_2_shape_perm[i];
  const int64_t sum_size = product(in_1_shape_perm, in_1_batch_len, in_1_batch_len + sum_len);
  const IntShape exdotproduct_1_shape = {product(in_1_shape_perm, 0, in_1_batch_len), sum_size, 1,
                                         product(in_1_shape_perm, in_1_batch_len + sum_len, in_1_shape_perm.size())};
  const IntShape exdotproduct_2_shape = {product(in_2_shape_perm, 0, in_2_batch_len), sum_size, 1,
                                         product(in_2_shape_perm, in_2_batch_len + sum_len, in_2_shape_perm.size())};
  IntShape split_shape, split_kept;
  for (char c : output) {
    split_shape.push_back(alphabet_size_map.at(c));
    if (!reduce_symbol.count(c)) split_kept.push_back(alphabet_size_map.at(c));
  }
  IntShape expected;
  for (int64_t p : out_perm) expected.push_back(split_kept.at(static_cast<size_t>(p)));
  if (expected != out_shape) return {};

  Graph g(ir);
  auto operand = [&](size_t idx, const std::vector<int64_t>& perm, const IntShape& shape4,
                     const IntShape& shape_perm) -> std::string {
    const std::string name = einsum->input(static_cast<int>(idx));
    if (ir.consts.count(name)) {
      const Tensor v = transpose_const(*ir.get_const(name), perm).reshape(Tensor::Shape(shape4.begin(), shape4.end()));
      const std::string own = own_layout_const(ir, *einsum, idx, quant_tab);
      ir.set_const(own, v);
      return own;
    }
    std::string t = name;
    if (!is_identity(perm)) t = g.op("Transpose", {t}, {}, std::nullopt, std::nullopt, {{"perm", ints(perm)}}).name;
    if (shape4 != shape_perm) t = g.op("Reshape", {t, std::vector<int64_t>(shape4)}).name;
    return t;
  };
  const bool second_const = ir.consts.count(einsum->input(1)) != 0;
  const std::string in_1_rs = operand(0, perm_1, exdotproduct_1_shape, in_1_shape_perm);
  const std::string in_2_rs = operand(1, perm_2, exdotproduct_2_shape, in_2_shape_perm);
  std::string last_out;
  if (second_const && exdotproduct_2_shape[0] == 1) {
    last_out = g.op("exDotProduct", {in_2_rs, in_1_rs}).name;
    last_out = g.op("Transpose", {last_out}, {}, std::nullopt, std::nullopt, {{"perm", ints({0, 3, 2, 1})}}).name;
  } else {
    last_out = g.op("exDotProduct", {in_1_rs, in_2_rs}).name;
  }
  std::string last_tensor = g.op("Reshape", {last_out, std::vector<int64_t>(split_shape)}).name;
  if (!reduce_symbol.empty()) {
    std::vector<int64_t> reduce_axes;
    for (size_t i = 0; i < output.size(); ++i)
      if (reduce_symbol.count(output[i])) reduce_axes.push_back(static_cast<int64_t>(i));
    last_tensor = reduce_sum(ir, g, last_tensor, reduce_axes, einsum->name());
  }
  if (!is_identity(out_perm))
    g.op("Transpose", {last_tensor}, OpOutputs::of(outputs_of(*einsum)), std::nullopt, std::nullopt,
         {{"perm", ints(out_perm)}});
  else
    g.nodes.back()->set_output(0, einsum->output(0));
  RuleResult res;
  res.nodes_rm = {einsum};
  res.nodes_add = std::move(g.nodes);
  return res;
}

}  // namespace vexo::rules_matmul
