// vexo.api.rules.dims: the dimension rule module's tables, the rules no table lists and the
// lifting-pattern maps.
#include <nanobind/stl/string.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include "api/rules/dims/dims_rules.h"
#include "api/rules/table_binding.h"

namespace nb = nanobind;
using namespace nb::literals;

// The body runs when Python imports the module, so an exception thrown while a table is bound
// fails the import. The name dims has to match the extension's file name.
NB_MODULE(dims, m) {
  vexo::py::init_bridge();
  vexo::py::bind_rule_table(m, "fuse_dims", vexo::rules_dims::fuse_dims(), "fuse_rules");
  vexo::py::bind_rule_table(m, "cvt_dims", vexo::rules_dims::cvt_dims(), "convert_rules");
  vexo::py::bind_rule_table(m, "hw_dims", vexo::rules_dims::hw_dims(), "hardware_rules");
  vexo::py::bind_rule_function(m, "_p_convert_reduce_mean_to_avgpool",
                               vexo::rules_dims::_p_convert_reduce_mean_to_avgpool, 1);
  // A 1x1 map resized to 20x6 gives height factors [5, 4] and width factors [6, 1], hence two
  // Tiles, [1, 1, 5, 6] and [1, 1, 4, 1].
  vexo::py::bind_rule_function(m, "_p_convert_1x1_resize_to_tile", vexo::rules_dims::_p_convert_1x1_resize_to_tile, 1);
  vexo::py::bind_rule_function(m, "_p_convert_tf_nhwc_to_nchw", vexo::rules_dims::_p_convert_tf_nhwc_to_nchw, 1);
  // The rule points the Mul at the Expand outputs itself and returns only the new nodes: a caller
  // must insert them, or the Mul reads names that nothing writes.
  vexo::py::bind_rule_function(m, "_p_broadcast_mul_expand", vexo::rules_dims::_p_broadcast_mul_expand, 1);
  vexo::py::bind_rule_function(m, "_p_squeeze_to_4d", vexo::rules_dims::_p_squeeze_to_4d, vexo::rules_dims::cvt_dims());
  vexo::py::bind_rule_function(m, "_p_squeeze_nd_elementwise_op",
                               vexo::rules_dims::_p_squeeze_nd_elementwise_op, vexo::rules_dims::cvt_dims());
  vexo::py::bind_rule_function(m, "_p_squeeze_to_4d_transpose", vexo::rules_dims::_p_squeeze_to_4d_transpose, 1);
  vexo::py::bind_rule_function(m, "_p_convert_concat_to_conv_concat",
                               vexo::rules_dims::_p_convert_concat_to_conv_concat, 1);
  vexo::py::bind_rule_function(m, "_p_convert_split_to_conv_split",
                               vexo::rules_dims::_p_convert_split_to_conv_split, 1);
  vexo::py::bind_rule_function(m, "_p_swap_concat_axis_avoid_channel_concat",
                               vexo::rules_dims::_p_swap_concat_axis_avoid_channel_concat, 1);
  // Returning mode and pos as a pair gives Python a plain tuple, so the result struct needs no
  // binding.
  m.def("_get_window_and_pos", [](const std::vector<int64_t>& shape, const std::vector<int64_t>& perm) {
    const auto r = vexo::rules_dims::_get_window_and_pos(shape, perm);
    return std::make_pair(r.mode, r.pos);
  }, "shape"_a, "perm"_a);
  m.def("_find_shape_position", &vexo::rules_dims::_find_shape_position, "input_shape"_a, "target_shape"_a);
  // Both limits are int64_t and names pair with parameters by position, so swapping them would
  // still compile. An empty list means no split: 22 with limit 8 leaves 11, which has no factor up
  // to 8.
  m.def("_1x1_resize_to_tile_size", &vexo::rules_dims::_1x1_resize_to_tile_size, "x"_a, "MAX_FM_SIZE"_a,
        "MAX_KERNEL_SIZE"_a);
  using Ints = std::vector<int64_t>;
  m.def("_new_shape", [](const Ints& shape, const std::string& mode, const std::string& name) {
    return vexo::rules_dims::_new_shape(shape, mode, name);
  }, "shape"_a, "mode"_a, "name"_a);
  // nanobind requires one annotation per parameter, so a changed C++ signature must be followed
  // here.
  m.def("_new_axes", &vexo::rules_dims::_new_axes, "axes"_a, "mode"_a, "name"_a);
  m.def("_new_perm", &vexo::rules_dims::_new_perm, "perm"_a, "mode"_a, "name"_a);
  m.def("_new_pads", &vexo::rules_dims::_new_pads, "pads"_a, "mode"_a, "name"_a);
}
