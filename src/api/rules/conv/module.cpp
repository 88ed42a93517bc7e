// vexo.api.rules.conv: the convolution rule module's tables and the rules no table lists.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "api/rules/conv/conv_rules.h"
#include "api/rules/table_binding.h"

namespace nb = nanobind;
using namespace nb::literals;

// Python runs this body when it first imports the module: the bridge is set up first, then the
// rule tables and single rules are bound through the shared helpers, and last the plain integer
// helpers go straight to nanobind. The name conv must match the extension's file name, because the
// import looks for PyInit_conv.
NB_MODULE(conv, m) {
  vexo::py::init_bridge();
  vexo::py::bind_rule_table(m, "fuse_conv", vexo::rules_conv::fuse_conv(), "fuse_rules");
  vexo::py::bind_rule_table(m, "cvt_conv", vexo::rules_conv::cvt_conv(), "convert_rules");
  vexo::py::bind_rule_table(m, "hw_conv", vexo::rules_conv::hw_conv(), "hardware_rules");
  vexo::py::bind_rule_function(m, "_p_replace_channel_shuffle_by_conv",
                               vexo::rules_conv::_p_replace_channel_shuffle_by_conv, 3);
  vexo::py::bind_rule_function(m, "_p_fuse_parallel_conv", vexo::rules_conv::_p_fuse_parallel_conv, 1);
  vexo::py::bind_rule_function(m, "_p_convert_resize_to_deconv", vexo::rules_conv::_p_convert_resize_to_deconv, 1);
  vexo::py::bind_rule_function(m, "_p_convert_global_avgpool_to_conv",
                               vexo::rules_conv::_p_convert_global_avgpool_to_conv, 1);
  // The "_a" names pair with the C++ parameters by position alone, so a swapped pair would still
  // compile and bind keywords to the wrong values.
  m.def("_tile_global_pool_to_conv", &vexo::rules_conv::_tile_global_pool_to_conv, "i"_a, "kernel_size"_a);
  m.def("_cal_scale_up", &vexo::rules_conv::_cal_scale_up, "kernel_size"_a, "total_pad"_a, "stride"_a,
        "input_size"_a);
  // Python callers can pass sperate_type by keyword, so its spelling is part of the interface;
  // left out, it is "auto".
  m.def("_judge_filter_limit", &vexo::rules_conv::_judge_filter_limit, "CI"_a, "KH"_a, "KW"_a, "dtype_bytes"_a,
        "npu_target"_a, "sperate_type"_a = "auto");
  // The four results reach Python as a plain tuple, so callers depend on their order.
  m.def("_global_avgpool_to_conv_tile", [](int64_t x) {
    const auto [tilex, tiley, tilez, pad] = vexo::rules_conv::_global_avgpool_to_conv_tile(x);
    return nb::make_tuple(tilex, tiley, tilez, pad);
  }, "x"_a);
  m.def("_global_maxpooling_to_tile", &vexo::rules_conv::_global_maxpooling_to_tile, "x"_a, "MAX_FM_SIZE"_a,
        "MAX_KERNEL_SIZE"_a, "MAX_PAD_SIZE"_a);
}
