// The Python side of the utility module: conversions between the host's objects and the
// core's utilities, for module.cpp to bind.
#pragma once

#include <nanobind/nanobind.h>

namespace vexo::vexo_utils_py {

namespace nb = nanobind;

// The helpers whose arguments are any host objects.
nb::list list_flatten(nb::handle lst);
nb::object find_gcd(nb::handle list);
bool is_subset(nb::handle set_a, nb::handle set_b);
int64_t calculate_edit_distance(nb::handle word1, nb::handle word2);

nb::tuple exec_command(nb::handle cmd, nb::handle use_shell);
bool pt_version_check(nb::handle model);
int torch_version_compare(const std::string& ver2);

nb::object get_input_img(nb::handle path_array, nb::handle s_layout, nb::handle r_shape, nb::handle r_layout,
                         nb::handle r_rgb2bgr, int64_t r_expand_batch);
nb::object preprocess_input(nb::handle s_input, nb::handle s_layout, nb::handle mean, nb::handle std,
                            nb::handle dtype, nb::handle par);

bool print_check_results(nb::handle prefix, nb::handle names, nb::handle outs_truth, nb::handle outs,
                         nb::handle torch_outputs, nb::handle quant_params, double cos_threshold);
nb::dict parse_onnx_quant_tab(nb::handle base);

// The shape and permutation algorithms, the attribute setting and the alignment queries.
void bind_shape_algos(nb::module_& m);

}  // namespace vexo::vexo_utils_py
