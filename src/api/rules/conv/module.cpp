// vexo.api.rules.conv: the convolution rule module's tables and the rules no table lists.
#include "api/rules/conv/conv_rules.h"
#include "api/rules/table_binding.h"

NB_MODULE(conv, m) {
  vexo::py::init_bridge();
  vexo::py::bind_rule_table(m, "fuse_conv", vexo::rules_conv::fuse_conv(), "fuse_rules");
  vexo::py::bind_rule_table(m, "cvt_conv", vexo::rules_conv::cvt_conv(), "convert_rules");
  vexo::py::bind_rule_table(m, "hw_conv", vexo::rules_conv::hw_conv(), "hardware_rules");
  vexo::py::bind_rule_function(m, "_p_replace_channel_shuffle_by_conv",
                               vexo::rules_conv::_p_replace_channel_shuffle_by_conv);
  vexo::py::bind_rule_function(m, "_p_fuse_parallel_conv", vexo::rules_conv::_p_fuse_parallel_conv);
  vexo::py::bind_rule_function(m, "_p_convert_resize_to_deconv", vexo::rules_conv::_p_convert_resize_to_deconv);
}
