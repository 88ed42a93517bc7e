// vexo.api.rules.matmul: the matrix-multiplication rule module's tables, and the rules no
// table registers, callable as the tables' rules are.
#include "api/rules/matmul/matmul_rules.h"
#include "api/rules/table_binding.h"
#include "outside/fuse_rules/rule_function.h"

NB_MODULE(matmul, m) {
  namespace nb = nanobind;
  using vexo::fuse_rules_py::RuleFunction;
  vexo::py::init_bridge();
  // The Gemm-to-convolution rule asks the compiler whether to put Transposes around it.
  vexo::py::require_module("vexo.api.vexo_compiler");
  vexo::py::bind_rule_table(m, "fuse_matmul", vexo::rules_matmul::fuse_matmul(), "fuse_rules");
  vexo::py::bind_rule_table(m, "cvt_matmul", vexo::rules_matmul::cvt_matmul(), "convert_rules");
  vexo::py::bind_rule_table(m, "hw_matmul", vexo::rules_matmul::hw_matmul(), "hardware_rules");
  m.attr("_p_replace_gemm_by_conv") = nb::cast(RuleFunction{"_p_replace_gemm_by_conv", vexo::rules_matmul::_p_replace_gemm_by_conv, 2});
  m.attr("_p_convert_matmul_to_gemm") =
      nb::cast(RuleFunction{"_p_convert_matmul_to_gemm", vexo::rules_matmul::_p_convert_matmul_to_gemm, 1});
  m.attr("_p_convert_gemm_by_conv") =
      nb::cast(RuleFunction{"_p_convert_gemm_by_conv", vexo::rules_matmul::_p_convert_gemm_by_conv, 1});
  m.attr("_p_fuse_reshape_matmul_reshape_to_dynamic_conv") = nb::cast(RuleFunction{
      "_p_fuse_reshape_matmul_reshape_to_dynamic_conv", vexo::rules_matmul::_p_fuse_reshape_matmul_reshape_to_dynamic_conv, 1});
  m.attr("_p_fuse_exdotproduct_transpose") =
      nb::cast(RuleFunction{"_p_fuse_exdotproduct_transpose", vexo::rules_matmul::_p_fuse_exdotproduct_transpose, 2});
}
