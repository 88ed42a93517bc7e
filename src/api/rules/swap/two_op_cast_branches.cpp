// Branches of the generic two-operator swap that move a Cast so that a Reshape, Transpose
// or Expand reads the output of a Cast to float32, never that of a Cast to another type.
// Neither edits the graph; the exchange does the rest.
#include "api/rules/swap/two_op_swap.h"
#include "outside/rules_utils/rule_query.h"

namespace vexo::rules_swap {

using namespace vexo::rules;

namespace {

bool casts_to_float(const IRGraph& ir, const NodeProto& cast) {
  return attr_int(ir, cast, "to", -1) == static_cast<int64_t>(DType::FLOAT);
}

}  // namespace

// Before:  inp -> Reshape -> mid -> Cast(float32) -> outp      (Transpose, Expand alike)
// After:   inp -> Cast(float32) -> Reshape -> outp
bool _two_op_move_to_cast(TwoOpSwap& s) {
  if (!casts_to_float(s.ir, s.second)) return false;
  if (s.first.op_type() == "Reshape" && s.inp_shape.size() <= 3) return false;
  return true;
}

// Before:  inp -> Cast(int8) -> mid -> Reshape -> outp      (Transpose, Expand alike)
// After:   inp -> Reshape -> Cast(int8) -> outp
bool _two_op_cast_move(TwoOpSwap& s) {
  if (casts_to_float(s.ir, s.first)) return false;
  if (s.second.op_type() == "Reshape" && s.out_shape.size() <= 3) return false;
  return true;
}

}  // namespace vexo::rules_swap
