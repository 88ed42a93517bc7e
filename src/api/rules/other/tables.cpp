// The miscellaneous rule tables, in the order the fusion pass tries them. The layout is that
// of every rule module; see the top of src/api/rules/reduce/tables.cpp.
#include "api/rules/other/other_rules.h"
#include "api/rules/table_entry.h"

namespace vexo::rules_other {

using rules::consecutive;
using rules::q_unequal;

const RuleTable& fuse_other() {
  static const RuleTable table = {
      {"fuse_fcclip_nonzero",
       q_unequal(consecutive({"Cast", "ReduceSum", "Equal", "Reshape", "NonZero", "Reshape", "Transpose", "Reshape", "ScatterND",
                    "Reshape"},
                   {1, 1, 1, 1, 1, 1, 1, 1, 2, 1}, _p_fuse_fcclip_nonzero))},
  };
  return table;
}

const RuleTable& cvt_other() {
  static const RuleTable table = {};
  return table;
}

}  // namespace vexo::rules_other
