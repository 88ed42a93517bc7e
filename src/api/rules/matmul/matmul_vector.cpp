// A matrix times a constant vector made a product of two matrices, which the NPU's matrix
// unit takes: [M, K]·[K] becomes [M, K]·[K, 1] and a Reshape back to [M].
#include "api/rules/matmul/matmul_rules.h"
#include "outside/rules_utils/rules_utils.h"

namespace vexo::rules_matmul {

using namespace vexo::rules;

// Before:  A[M, K] -> MatMul(·, b[K]) -> Y[M]
// After:   A[M, K] -> MatMul(·, b[K, 1]) -> Reshape([M]) -> Y
RuleResult _p_convert_matmul_to_matmul_reshape(IRGraph& ir, const Nodes& nodes, QuantTab& quant_tab) {
  NodeProto* matmul = nodes[0];
  if (matmul->input_size() < 2) return {};
  const std::string matmul_a = matmul->input(0), matmul_b = matmul->input(1);
  if (!ir.consts.count(matmul_b)) return {};
  const std::optional<IntShape> matmul_a_shape = known_ishape(ir, matmul_a);
  const std::optional<IntShape> matmul_b_shape = known_ishape(ir, matmul_b);
  if (!matmul_a_shape || !matmul_b_shape) return {};
  if (matmul_a_shape->size() != 2 || matmul_b_shape->size() != 1) return {};
  const std::optional<IntShape> o_shape = known_ishape(ir, matmul->output(0));
  if (!o_shape) return {};

  Tensor b = ir.get_const(matmul_b)->clone().reshape({(*matmul_b_shape)[0], 1});
  // Other readers of the vector keep it as it was.
  const std::string b_name = rewrite_const_input(ir, *matmul, 1, "_col", quant_tab);
  ir.set_const(b_name, b);
  Graph g(ir);
  const std::string mid = g.op("Reshape", {Absent{}, *o_shape}, OpOutputs::of(matmul->output(0))).name;
  matmul->set_output(0, mid);
  RuleResult res;
  for (auto& n : g.nodes) res.nodes_add.push_back(std::move(n));
  return res;
}

}  // namespace vexo::rules_matmul
