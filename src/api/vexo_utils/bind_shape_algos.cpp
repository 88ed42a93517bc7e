// The shape and permutation algorithms as the host sees them: shapes and permutations as
// lists (tuples and NumPy integers accepted), parts as [input axes, output axes] lists,
// constants as NumPy arrays.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "api/model_net/binding.h"
#include "api/vexo_utils/align.h"
#include "api/vexo_utils/axis_maps.h"
#include "api/vexo_utils/binding.h"
#include "api/vexo_utils/broadcast.h"
#include "api/vexo_utils/gather_split.h"
#include "api/vexo_utils/op_attrs.h"
#include "api/vexo_utils/perm.h"
#include "api/vexo_utils/pointwise_const.h"
#include "common/error.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/pytext.h"

namespace vexo::vexo_utils_py {

namespace {

using namespace nb::literals;

Dims dims(nb::handle seq) {
  Dims out;
  for (nb::handle x : seq) out.push_back(py::to_int64(x));
  return out;
}

std::optional<Dims> opt_dims(nb::handle seq) {
  if (seq.is_none()) return std::nullopt;
  return dims(seq);
}

nb::list ints(const std::vector<int64_t>& v) {
  nb::list out;
  for (int64_t x : v) out.append(x);
  return out;
}

nb::list parts_to_py(const ReshapeParts& parts) {
  nb::list out;
  for (const ReshapePart& p : parts) {
    nb::list part;
    part.append(ints(p.in_axes));
    part.append(ints(p.out_axes));
    out.append(part);
  }
  return out;
}

ReshapeParts parts_from_py(nb::handle seq) {
  ReshapeParts out;
  for (nb::handle entry : seq) {
    size_t n = nb::len(entry);
    if (n != 2)
      throw Error(n < 2 ? pytext::format("not enough values to unpack (expected 2, got {})", {pytext::repr(int64_t(n))})
                        : "too many values to unpack (expected 2)");
    out.push_back({dims(entry[0]), dims(entry[1])});
  }
  return out;
}

// The error names the shapes as the caller wrote them (a tuple keeps its parentheses).
void check_same_size(nb::handle in, nb::handle out, const Dims& in_dims, const Dims& out_dims) {
  if (dims_prod(in_dims) != dims_prod(out_dims))
    vexoLog::e(pytext::format("Can not reshape from {} to {}", {py::text(nb::repr(in)), py::text(nb::repr(out))}));
}

nb::object opt_int(const std::optional<int64_t>& v) { return v ? nb::object(nb::int_(*v)) : nb::none(); }

nb::tuple gather_to_py(const GatherPlan& g) {
  nb::object before = g.before ? nb::object(nb::bool_(*g.before)) : nb::none();
  return nb::make_tuple(opt_int(g.axis), g.indices ? nb::object(ints(*g.indices)) : nb::none(), before);
}

// A type from outside the builtins keeps its module, so that NumPy's bool is not named
// like the bool it was refused for.
std::string type_name_of(nb::handle obj) {
  nb::object type = nb::borrow(obj.type());
  std::string name = py::text(type.attr("__qualname__"));
  std::string module = py::text(type.attr("__module__"));
  return module == "builtins" ? name : module + "." + name;
}

std::vector<GivenAttrs> given_attrs(nb::handle attr_dict) {
  std::vector<GivenAttrs> out;
  for (nb::handle key : attr_dict) {
    nb::object value = attr_dict[key];
    GivenAttrs entry{py::text(key), std::nullopt, "", ""};
    if (PyDict_Check(value.ptr())) {
      std::vector<GivenAttr> attrs;
      for (auto [name, v] : nb::cast<nb::dict>(value)) {
        std::optional<bool> flag;
        if (PyBool_Check(v.ptr())) flag = v.ptr() == Py_True;
        attrs.push_back({py::text(name), flag, type_name_of(v)});
      }
      entry.attrs = std::move(attrs);
    } else {
      entry.value_text = py::text(value);
      entry.type_name = type_name_of(value);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

void bind_shape_algos(nb::module_& m) {
  m.def("seperate_independent_part_for_reshape", [](nb::handle _in, nb::handle _out) {
    Dims in = dims(_in), out = dims(_out);
    check_same_size(_in, _out, in, out);
    return parts_to_py(seperate_independent_part_for_reshape(in, out));
  }, "_in"_a, "_out"_a);
  m.def("get_least_common_shape", [](nb::handle src_shape, nb::handle target_shape) {
    Dims src = dims(src_shape), target = dims(target_shape);
    if (dims_prod(src) != 1) check_same_size(src_shape, target_shape, src, target);
    return ints(get_least_common_shape(src, target));
  }, "src_shape"_a, "target_shape"_a);
  m.def("merge_split_dim_in_reshape", [](nb::handle _in, nb::handle _out, nb::handle _axis_in) {
    Dims in = dims(_in), out = dims(_out);
    check_same_size(_in, _out, in, out);
    auto [ok, in_axes, out_axes] = merge_split_dim_in_reshape(in, out, py::to_int64(_axis_in));
    return nb::make_tuple(ok, ints(in_axes), ints(out_axes));
  }, "_in"_a, "_out"_a, "_axis_in"_a);
  m.def("reshape_unchanged_on_axis", [](nb::handle _in, nb::handle _out, nb::handle _axis_in) {
    std::optional<int64_t> axis = reshape_unchanged_on_axis(dims(_in), dims(_out), py::to_int64(_axis_in));
    return nb::make_tuple(axis.has_value(), opt_int(axis));
  }, "_in"_a, "_out"_a, "_axis_in"_a);

  m.def("get_pointwise_const", [](IRGraph& ir, nb::handle node) {
    std::vector<std::string> inputs;
    for (nb::handle name : node.attr("input")) inputs.push_back(nb::cast<std::string>(name));
    PointwiseConst pc = get_pointwise_const(ir, inputs);
    auto name = [](const std::optional<std::string>& s) { return s ? nb::object(vexo::py::py_str(*s)) : nb::none(); };
    auto idx = [](const std::optional<int>& i) { return i ? nb::object(nb::int_(*i)) : nb::none(); };
    return nb::make_tuple(name(pc.const_name), idx(pc.const_idx), name(pc.other_name), idx(pc.other_idx));
  }, "ir"_a, "node"_a);
  m.def("const_shape_fillup", [](nb::handle const_, nb::handle n_dims) -> nb::object {
    std::optional<Dims> shape = const_fillup_shape(dims(const_.attr("shape")), py::to_int64(n_dims));
    if (!shape) return nb::borrow(const_);
    return nb::module_::import_("numpy").attr("reshape")(const_, ints(*shape));
  }, "const"_a, "n_dims"_a);
  m.def("calc_shape_map", [](nb::handle shape1, nb::handle shape2, nb::handle ignore_one) {
    Dims s1 = dims(shape1), s2 = dims(shape2);
    check_same_size(shape1, shape2, s1, s2);
    return parts_to_py(calc_shape_map(s1, s2, py::truthy(ignore_one)));
  }, "shape1"_a, "shape2"_a, "ignore_one"_a.none() = false);
  m.def("pointwise_const_map", [](nb::handle const_, nb::handle map_io, nb::handle i_shape,
                                  nb::handle o_shape) -> nb::object {
    std::optional<ConstMapPlan> plan =
        pointwise_const_plan(dims(const_.attr("shape")), parts_from_py(map_io), dims(i_shape), dims(o_shape));
    if (!plan) return nb::none();
    nb::module_ np = nb::module_::import_("numpy");
    nb::object arr = np.attr("reshape")(const_, ints(plan->filled));
    arr = np.attr("tile")(arr, ints(plan->reps));
    arr = np.attr("reshape")(arr, ints(plan->target));
    if (plan->unchanged) return nb::none();
    return arr;
  }, "const"_a, "map_io"_a, "i_shape"_a, "o_shape"_a);

  m.def("can_broadcast_to", [](nb::handle from_shape, nb::handle to_shape) {
    if (from_shape.is_none() || to_shape.is_none()) return false;
    return can_broadcast_to(dims(from_shape), dims(to_shape));
  }, "from_shape"_a.none(), "to_shape"_a.none());
  m.def("squeeze_broadcast_dims", [](nb::handle shape_1, nb::handle shape_2) {
    Dims s1 = dims(shape_1), s2 = dims(shape_2);
    bool compatible = s1.size() == s2.size();
    for (size_t i = 0; compatible && i < s1.size(); ++i) compatible = s1[i] == s2[i] || s1[i] == 1 || s2[i] == 1;
    if (!compatible)
      vexoLog::e(pytext::format("The two input shape {} and {} can not be broadcast!",
                                {py::text(nb::repr(shape_1)), py::text(nb::repr(shape_2))}));
    auto [q1, q2] = squeeze_broadcast_dims(s1, s2);
    return nb::make_tuple(ints(q1), ints(q2));
  }, "shape_1"_a, "shape_2"_a);

  m.def("squeeze_same", [](nb::handle shape1, nb::handle shape2) { return squeeze_same(dims(shape1), dims(shape2)); },
        "shape1"_a, "shape2"_a);
  m.def("get_non_1_shape", [](nb::handle shape) {
    auto [extents, counts] = get_non_1_shape(dims(shape));
    return nb::make_tuple(ints(extents), ints(counts));
  }, "shape"_a);
  m.def("get_non_1_tp", [](nb::handle shape, nb::handle perm) { return ints(get_non_1_tp(dims(shape), dims(perm))); },
        "shape"_a, "perm"_a);
  m.def("get_equivalent_perm_for_reshape", [](nb::handle in_shape, nb::handle out_shape) {
    return ints(get_equivalent_perm_for_reshape(dims(in_shape), dims(out_shape)));
  }, "in_shape"_a, "out_shape"_a);
  m.def("get_equivalent_perm_for_tp", [](nb::handle perm, nb::handle in_shape, nb::handle out_shape) {
    nb::list out;
    for (const Perm& p : get_equivalent_perm_for_tp(dims(perm), opt_dims(in_shape), opt_dims(out_shape)))
      out.append(ints(p));
    return out;
  }, "perm"_a, "in_shape"_a.none() = nb::none(), "out_shape"_a.none() = nb::none());

  m.def("gen_gather_for_change_split_shape", [](nb::handle src_shape, nb::handle target_shape, nb::handle src_axis,
                                                nb::handle new_axis, nb::handle split_lens, const std::string& op_type) {
    return gather_to_py(gen_gather_for_change_split_shape(dims(src_shape), dims(target_shape), py::to_int64(src_axis),
                                                          py::to_int64(new_axis), dims(split_lens), op_type));
  }, "src_shape"_a, "target_shape"_a, "src_axis"_a, "new_axis"_a, "split_lens"_a, "op_type"_a = "Split");
  m.def("gen_gather_for_rs_tp_rs", [](nb::handle src_shape, nb::handle rs_shape, nb::handle tp_perm,
                                      nb::handle out_shape) {
    return gather_to_py(gen_gather_for_rs_tp_rs(dims(src_shape), dims(rs_shape), dims(tp_perm), dims(out_shape)));
  }, "src_shape"_a, "rs_shape"_a, "tp_perm"_a, "out_shape"_a);

  m.def("setting_op_attr", [](nb::handle ir, nb::handle attr_dict) {
    // Named here: a cast failure would only say "bad_cast", a list would fail on its indexing.
    if (!nb::isinstance<IRGraph>(ir)) throw TypeError("setting_op_attr: ir must be an IRGraph, not " + type_name_of(ir));
    if (!PyDict_Check(attr_dict.ptr()))
      throw TypeError("setting_op_attr: attr_dict must be a dict of tensor name to attributes, not " +
                      type_name_of(attr_dict));
    setting_op_attr(nb::cast<IRGraph&>(ir), given_attrs(attr_dict));
    return nb::borrow(ir);
  }, "ir"_a, "attr_dict"_a);
  m.def("align_sub_c", [](const IRGraph& ir) { return align_sub_c(ir); }, "ir"_a);
  m.def("get_op_type_around_node", [](IRGraph& ir, nb::handle node) {
    model_net_py::NodeArg arg(ir, node);
    nb::dict out;
    for (const auto& [op_type, n] : get_op_type_around_node(ir, arg.get())) out[op_type.c_str()] = n;
    return out;
  }, "ir"_a, "node"_a);
}

}  // namespace vexo::vexo_utils_py
