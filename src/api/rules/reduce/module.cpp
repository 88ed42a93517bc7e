// vexo.api.rules.reduce: the reduction rule module's tables, and the mesh planner for tests
// and tools that ask what plan a region would get.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "api/model_net/binding.h"
#include "api/rules/reduce/mesh_plan.h"
#include "api/rules/reduce/reduce_rules.h"
#include "api/rules/table_binding.h"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(reduce, m) {
  vexo::py::init_bridge();
  vexo::py::bind_rule_table(m, "fuse_reduce", vexo::rules_reduce::fuse_reduce(), "fuse_rules");
  vexo::py::bind_rule_table(m, "cvt_reduce", vexo::rules_reduce::cvt_reduce(), "convert_rules");
  vexo::py::bind_rule_function(m, "_p_remove_reshape_before_concat", vexo::rules_reduce::_p_remove_reshape_before_concat);
  vexo::py::bind_rule_function(m, "_p_remove_reshape_after_concat", vexo::rules_reduce::_p_remove_reshape_after_concat);
  vexo::py::bind_rule_function(m, "_p_remove_reshape_after_split", vexo::rules_reduce::_p_remove_reshape_after_split);
  // (most_perm, tp_num, change_cross_tp, t_process_type) or four Nones; the border list and
  // the direction dict are the caller's, changed in place.
  m.def(
      "_func_compute_opt_result",
      [](vexo::IRGraph& ir, const std::vector<std::string>& tp_free_tensors, nb::list tp_block_tensors,
         nb::object tp_dir) {
        using namespace vexo::rules_reduce;
        Names block;
        for (nb::handle h : tp_block_tensors) block.push_back(nb::cast<std::string>(h));
        vexo::ordered_map<std::string, std::string> dir;
        const auto plan = _func_compute_opt_result(ir, mesh_op_types(), tp_free_tensors, block,
                                                   tp_dir.is_none() ? nullptr : &dir);
        tp_block_tensors.clear();
        for (const auto& t : block) tp_block_tensors.append(t);
        if (!tp_dir.is_none())
          for (const auto& [k, v] : dir) tp_dir[k.c_str()] = v;
        if (!plan) return nb::make_tuple(nb::none(), nb::none(), nb::none(), nb::none());
        nb::dict actions;
        for (const auto& [k, v] : plan->t_process_type) actions[k.c_str()] = v;
        return nb::make_tuple(plan->most_perm, plan->tp_num, plan->change_cross_tp, actions);
      },
      "ir"_a, "tp_free_tensors"_a, "tp_block_tensors"_a, "tp_dir"_a = nb::none());
}
