// vexo.api.channel_trim: the channel pruning entry and its two trace settings, which the
// core reads from this module's attributes at each use.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "api/channel_trim/channel_trim.h"
#include "api/model_net/ir_graph.h"
#include "common/py/bridge.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace ct = vexo::channel_trim;

namespace {

// A shape as the graph's get_shape gives it: a named or unknown dimension is a text, which
// is never 1 and is compared as the walk's own shapes compare it.
std::vector<int64_t> dims_of(nb::handle shape, const char* arg) {
  std::vector<int64_t> out;
  for (nb::handle d : shape) {
    int64_t v;
    if (nb::isinstance<nb::str>(d))
      out.push_back(-1);
    else if (nb::try_cast<int64_t>(d, v))
      out.push_back(v);
    else
      throw nb::type_error(("_which_broadcast: " + std::string(arg) + " holds " +
                            nb::cast<std::string>(nb::repr(d)) + ", neither a size nor a dimension name")
                               .c_str());
  }
  return out;
}

}  // namespace

NB_MODULE(channel_trim, m) {
  nb::module_::import_("vexo.api.model_net");
  m.attr("debug_show_oper_chs") = nb::list();
  m.attr("debug_chs_change") = false;
  // Looked up by name at each use: the module may be gone at interpreter exit.
  ct::set_trace_settings({
      [] {
        nb::gil_scoped_acquire gil;
        std::vector<std::string> out;
        nb::object mod = nb::module_::import_("vexo.api.channel_trim");
        for (nb::handle x : mod.attr("debug_show_oper_chs")) out.push_back(nb::cast<std::string>(nb::str(x)));
        return out;
      },
      [] {
        nb::gil_scoped_acquire gil;
        return vexo::py::truthy(nb::module_::import_("vexo.api.channel_trim").attr("debug_chs_change"));
      },
  });
  m.def("channel_trim", &ct::channel_trim, "ir"_a);
  m.def("_list_same", &ct::_list_same, "l1"_a.none(), "l2"_a.none());
  m.def("_list_merge", &ct::_list_merge, "l1"_a.none(), "l2"_a.none());
  m.def("_list_large", [](const ct::Chs& l1, const ct::Chs& l2) { return ct::_list_large(l1, l2); }, "l1"_a.none(),
        "l2"_a.none());
  m.def("_list_same_group", &ct::_list_same_group, "i_chs"_a.none(), "o_chs"_a.none(), "group"_a, "w_shape"_a,
        "is_conv"_a = true);
  m.def("_which_broadcast",
        [](nb::sequence shape_1, nb::sequence shape_2) {
          return ct::_which_broadcast(dims_of(shape_1, "shape_1"), dims_of(shape_2, "shape_2"));
        },
        "shape_1"_a, "shape_2"_a);
}
