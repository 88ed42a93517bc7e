// vexo.api.rules.reduce: the reduction rule module's tables, and the mesh planner for tests
// and tools that ask what plan a region would get.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "api/model_net/binding.h"
#include "api/rules/reduce/mesh_plan.h"
#include "api/rules/reduce/reduce_rules.h"
#include "api/rules/table_binding.h"
#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/tensor_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(reduce, m) {
  vexo::py::init_bridge();
  vexo::py::bind_rule_table(m, "fuse_reduce", vexo::rules_reduce::fuse_reduce(), "fuse_rules");
  vexo::py::bind_rule_table(m, "cvt_reduce", vexo::rules_reduce::cvt_reduce(), "convert_rules");
  vexo::py::bind_rule_function(m, "_p_remove_reshape_before_concat",
                               vexo::rules_reduce::_p_remove_reshape_before_concat, 1);
  vexo::py::bind_rule_function(m, "_p_remove_reshape_after_concat",
                               vexo::rules_reduce::_p_remove_reshape_after_concat, 2);
  vexo::py::bind_rule_function(m, "_p_remove_reshape_after_split",
                               vexo::rules_reduce::_p_remove_reshape_after_split, 1);
  vexo::py::bind_rule_function(m, "_p_remove_transpose_after_split",
                               vexo::rules_reduce::_p_remove_transpose_after_split, 1);
  // In no table: the Reshape-Transpose pair, either way round, with a unit batch between.
  vexo::py::bind_rule_function(m, "_p_fuse_reshape_transpose_avoid_batch",
                               vexo::rules_reduce::_p_fuse_reshape_transpose_avoid_batch, 2);
  vexo::py::bind_rule_function(m, "_p_fuse_transpose_reshape_avoid_batch",
                               vexo::rules_reduce::_p_fuse_transpose_reshape_avoid_batch, 2);
  // (most_perm, tp_num, change_cross_tp, t_process_type) or four Nones; the border list and
  // the direction dict are the caller's, changed in place.
  m.def(
      "_func_compute_opt_result",
      [](vexo::IRGraph& ir, const std::vector<std::string>& tp_free_tensors, nb::list tp_block_tensors,
         nb::object tp_dir) {
        using namespace vexo::rules_reduce;
        // Checked before the planner runs: a bad entry or map found later would leave the
        // caller's border list rewritten by a call that then fails.
        if (!tp_dir.is_none() && !nb::isinstance<nb::dict>(tp_dir))
          throw vexo::TypeError("tp_dir must be a dict or None, got " +
                                vexo::py::text(nb::type_name(tp_dir.type())));
        Names block;
        for (nb::handle h : tp_block_tensors) {
          if (!nb::isinstance<nb::str>(h))
            throw vexo::TypeError("tp_block_tensors must hold tensor names (str); entry " +
                                  std::to_string(block.size()) + " is " + vexo::py::text(nb::repr(h)));
          block.push_back(nb::cast<std::string>(h));
        }
        vexo::ordered_map<std::string, std::string> dir;
        const auto plan = _func_compute_opt_result(ir, mesh_op_types(), tp_free_tensors, block,
                                                   tp_dir.is_none() ? nullptr : &dir);
        tp_block_tensors.clear();
        for (const auto& t : block) tp_block_tensors.append(t);
        if (!tp_dir.is_none())
          for (const auto& [k, v] : dir) tp_dir[vexo::py::py_str(k)] = v;
        if (!plan) return nb::make_tuple(nb::none(), nb::none(), nb::none(), nb::none());
        nb::dict actions;
        for (const auto& [k, v] : plan->t_process_type) actions[vexo::py::py_str(k)] = v;
        return nb::make_tuple(plan->most_perm, plan->tp_num, plan->change_cross_tp, actions);
      },
      "ir"_a, "tp_free_tensors"_a, "tp_block_tensors"_a, "tp_dir"_a = nb::none());
  // (require_indices, update_pad, update_concat_order), or ([], []) when it cannot pad.
  m.def(
      "get_pad_indices_update",
      [](nb::handle data_const, nb::handle indices_misalign, const std::vector<int64_t>& indices_norm_shape,
         const std::vector<int64_t>& indices_misalign_shape, int64_t update_concat_axis, int64_t indices_concat_axis) {
        const auto r = vexo::rules_reduce::get_pad_indices_update(
            vexo::py::from_numpy(data_const), vexo::py::from_numpy(indices_misalign), indices_norm_shape,
            indices_misalign_shape, update_concat_axis, indices_concat_axis);
        if (!r) return nb::make_tuple(nb::list(), nb::list());
        return nb::make_tuple(vexo::py::to_numpy(r->require_indices), vexo::py::to_numpy(r->update_pad),
                              r->update_concat_order);
      },
      "data_const"_a, "indices_misalign"_a, "indices_norm_shape"_a, "indices_misalign_shape"_a,
      "update_concat_axis"_a, "indices_concat_axis"_a);
}
