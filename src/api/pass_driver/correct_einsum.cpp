// Einsum: an equation with an ellipsis written out with plain letters in explicit form,
// and a symbolic output shape derived from the input shapes symbol by symbol.
#include <algorithm>
#include <map>

#include "api/model_net/graph_edit_loose.h"
#include "api/model_net/graph_norm_util.h"
#include "api/pass_driver/correct_ops.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::correct {

using onnx::NodeProto;

namespace {

std::vector<std::string> split_text(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

// The output term an implicit equation stands for: the ellipsis dimensions first, then the
// labels met exactly once, capitals before small letters (the einsum convention's label
// order). This is what the equation evaluates to, without running it on sample tensors.
std::string implicit_output(const std::string& src_left, const std::string& ellipsis_alphabets) {
  std::map<char, int> count;
  for (char ch : replace_all(src_left, "...", ""))
    if (ch != ',') ++count[ch];
  std::vector<char> once;
  for (const auto& [ch, n] : count)
    if (n == 1) once.push_back(ch);
  auto rank = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? ch - 'A' : 26 + (ch - 'a'); };
  std::sort(once.begin(), once.end(), [&](char a, char b) { return rank(a) < rank(b); });
  return ellipsis_alphabets + std::string(once.begin(), once.end());
}

// Records a shape that may hold symbolic dimensions (the graph's set_shape takes sizes
// only): in the tensor's declaration, or a new value info, and in its operand record.
void record_shape(IRGraph& ir, const std::string& name, const Shape& shape, std::optional<DType> dtype) {
  if (known_sizes(shape)) {
    ir.set_shape(name, shape, false, true, dtype);
    return;
  }
  onnx::GraphProto& g = *ir.model.mutable_graph();
  // Through the walk's index of the lists: a scan per Einsum would make the walk square.
  onnx::ValueInfoProto* vi = nullptr;
  if (const int at = first_graph_output(ir, name); at >= 0)
    vi = g.mutable_output(at);
  else if (const int at_vi = first_value_info(ir, name); at_vi >= 0)
    vi = g.mutable_value_info(at_vi);
  if (!vi) {
    vi = g.add_value_info();
    vi->set_name(name);
    if (dtype) vi->mutable_type()->mutable_tensor_type()->set_elem_type(static_cast<int32_t>(*dtype));
  }
  norm::set_inf_shape(*vi, shape);
  if (auto op = ir.operands.find(name); op != ir.operands.end()) op.value().shape = shape;
}

// The equation without its blanks: the operator allows them anywhere, and they name no
// dimension, so counting them as symbols would misplace every ellipsis and shape entry.
std::string equation_of(const IRGraph& ir, const NodeProto& node) {
  std::string eq = attr_of(ir, node, "equation", AttrValue::Kind::STRING).as_str();
  eq.erase(std::remove(eq.begin(), eq.end(), ' '), eq.end());
  return eq;
}

// Completes the equation; false when the node is to be left as it is.
bool complete(Ctx& c, NodeProto& node, const std::vector<std::optional<Shape>>& inputs_shape) {
  IRGraph& ir = c.ir;
  const std::string completion_failed_msg =
      pytext::format("Einsum({}) equation completion failed. Please fill equation in explicit form.", {node.name()}) +
      pytext::format(" The equation '{}' is not support", {attr_of(ir, node, "equation", AttrValue::Kind::STRING).as_str()});
  std::string equation = equation_of(ir, node);
  const std::string src_equation = equation;
  for (const auto& s : inputs_shape)
    if (!s || s->empty()) return false;
  const bool explicit_form = equation.find("->") != std::string::npos;
  std::string left_side = equation, right_side;
  if (explicit_form) {
    std::vector<std::string> sides = split_text(equation, "->");
    if (sides.size() != 2) return false;  // not an einsum equation: left for the checker to report
    left_side = sides[0];
    right_side = sides[1];
  }
  const std::vector<std::string> inputs_eq = split_text(left_side, ",");
  if (inputs_eq.size() != inputs_shape.size()) return false;

  const size_t n = inputs_eq.size();
  std::vector<int64_t> inputs_ellipsis_len(n);
  std::vector<Shape> inputs_ellipsis_shape(n);
  for (size_t k = 0; k < n; ++k) {
    const auto symbols = static_cast<int64_t>(std::count_if(inputs_eq[k].begin(), inputs_eq[k].end(),
                                                            [](char ch) { return ch != '.'; }));
    inputs_ellipsis_len[k] = static_cast<int64_t>(inputs_shape[k]->size()) - symbols;
    if (inputs_ellipsis_len[k] < 0) return false;  // more symbols than dimensions
    if (inputs_ellipsis_len[k] > 0) {
      const size_t p = inputs_eq[k].find("...");
      if (p == std::string::npos) return false;  // dimensions no symbol names
      const auto& s = *inputs_shape[k];
      inputs_ellipsis_shape[k].assign(s.begin() + static_cast<int64_t>(p),
                                      s.begin() + static_cast<int64_t>(p) + inputs_ellipsis_len[k]);
    }
  }
  bool failed_case = false;
  for (size_t a = 0; a < n && !failed_case; ++a) {
    if (inputs_ellipsis_len[a] == 0) continue;
    for (size_t b = a + 1; b < n; ++b) {
      if (inputs_ellipsis_len[b] == 0) continue;
      const size_t m = static_cast<size_t>(std::min(inputs_ellipsis_len[a], inputs_ellipsis_len[b]));
      const Shape& sa = inputs_ellipsis_shape[a];
      const Shape& sb = inputs_ellipsis_shape[b];
      if (!std::equal(sa.end() - static_cast<int64_t>(m), sa.end(), sb.end() - static_cast<int64_t>(m))) {
        failed_case = true;
        break;
      }
    }
  }
  if (failed_case) {
    VEXOLog::w(completion_failed_msg);
    return false;
  }
  const int64_t max_ndim = *std::max_element(inputs_ellipsis_len.begin(), inputs_ellipsis_len.end());
  std::string alphabet_not_used;
  for (char ch = 'a'; ch <= 'z'; ++ch)
    if (equation.find(ch) == std::string::npos) alphabet_not_used += ch;
  for (char ch = 'A'; ch <= 'Z'; ++ch)
    if (equation.find(ch) == std::string::npos) alphabet_not_used += ch;
  if (static_cast<int64_t>(alphabet_not_used.size()) < max_ndim) {
    VEXOLog::w(completion_failed_msg);
    return false;
  }
  const std::string ellipsis_alphabets = alphabet_not_used.substr(0, static_cast<size_t>(max_ndim));
  std::vector<std::string> inputs_new_eq;
  for (size_t k = 0; k < n; ++k) {
    const std::string symbol =
        ellipsis_alphabets.substr(ellipsis_alphabets.size() - static_cast<size_t>(inputs_ellipsis_len[k]));
    inputs_new_eq.push_back(replace_all(inputs_eq[k], "...", symbol));
  }
  left_side.clear();
  for (size_t k = 0; k < n; ++k) left_side += (k ? "," : "") + inputs_new_eq[k];
  if (explicit_form)
    right_side = replace_all(right_side, "...", ellipsis_alphabets);
  else
    right_side = implicit_output(src_equation, ellipsis_alphabets);
  equation = left_side + "->" + right_side;
  ir.set_attr(node, "equation", AttrValue(equation));
  return true;
}

}  // namespace

void correct_einsum(Ctx& c, NodeProto& node) {
  IRGraph& ir = c.ir;
  std::vector<std::optional<Shape>> inputs_shape;
  for (const std::string& inp : node.input()) inputs_shape.push_back(ir.get_shape(inp));
  const std::string src_equation = equation_of(ir, node);
  if (src_equation.find("...") != std::string::npos && !complete(c, node, inputs_shape)) return;

  if (node.output_size() < 1) return;
  std::optional<Shape> out_shape = ir.get_shape(node.output(0));
  if (!out_shape || known_sizes(*out_shape)) return;  // sizes only (or nothing recorded): kept
  for (const auto& s : inputs_shape)
    if (!s || s->empty()) return;
  const std::string equation = equation_of(ir, node);
  if (equation.find("->") == std::string::npos || equation.find("...") != std::string::npos) return;
  std::vector<std::string> sides = split_text(equation, "->");
  if (sides.size() != 2) return;
  const std::vector<std::string> inputs_eq = split_text(sides[0], ",");
  if (inputs_eq.size() > inputs_shape.size()) return;
  std::map<char, ShapeDim> sym_shape_map;
  const ShapeDim conflict = int64_t{-1};
  for (size_t k = 0; k < inputs_eq.size(); ++k)
    for (size_t idx = 0; idx < inputs_eq[k].size(); ++idx) {
      if (idx >= inputs_shape[k]->size()) return;  // a term longer than its input's rank
      const ShapeDim& d = (*inputs_shape[k])[idx];
      auto [it, fresh] = sym_shape_map.try_emplace(inputs_eq[k][idx], d);
      if (!fresh && it->second != d) it->second = conflict;
    }
  for (const auto& [ch, d] : sym_shape_map)
    if (d == conflict) return;
  Shape output_shape;
  for (char ch : sides[1]) {
    auto it = sym_shape_map.find(ch);
    if (it == sym_shape_map.end()) return;  // an output symbol no input names
    output_shape.push_back(it->second);
  }
  record_shape(ir, node.output(0), output_shape, ir.get_dtype(node.input(0)));
}

}  // namespace vexo::correct
