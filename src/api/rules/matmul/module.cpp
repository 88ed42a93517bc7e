// vexo.api.rules.matmul: the matrix-multiplication rule module's tables, and the rules no
// table registers, callable as the tables' rules are.
#include "api/rules/matmul/matmul_rules.h"
#include "api/rules/table_binding.h"

NB_MODULE(matmul, m) {
  vexo::py::init_bridge();
  // The Gemm-to-convolution rule asks the compiler whether to put Transposes around it.
  vexo::py::require_module("vexo.api.vexo_compiler");
  vexo::py::bind_rule_table(m, "fuse_matmul", vexo::rules_matmul::fuse_matmul(), "fuse_rules");
  vexo::py::bind_rule_table(m, "cvt_matmul", vexo::rules_matmul::cvt_matmul(), "convert_rules");
  vexo::py::bind_rule_table(m, "hw_matmul", vexo::rules_matmul::hw_matmul(), "hardware_rules");
  namespace mm = vexo::rules_matmul;
  vexo::py::bind_rule_function(m, "_p_replace_gemm_by_conv", mm::_p_replace_gemm_by_conv, 2);
  vexo::py::bind_rule_function(m, "_p_convert_matmul_to_gemm", mm::_p_convert_matmul_to_gemm, 1);
  vexo::py::bind_rule_function(m, "_p_convert_gemm_by_conv", mm::_p_convert_gemm_by_conv, 1);
  vexo::py::bind_rule_function(m, "_p_fuse_reshape_matmul_reshape_to_dynamic_conv",
                               mm::_p_fuse_reshape_matmul_reshape_to_dynamic_conv, 1);
  vexo::py::bind_rule_function(m, "_p_fuse_exdotproduct_transpose", mm::_p_fuse_exdotproduct_transpose, 2);
}
