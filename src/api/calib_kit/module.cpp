// vexo.api.calib_kit: the quantisation arithmetic. Table entries come in as the caller's
// dicts and the fields an operation changes are written back into those dicts (a weight's
// raised scales element by element, into its own list), so callers see the edits in place.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>

#include "api/calib_kit/calib_kit.h"
#include "api/calib_kit/fake_quant.h"
#include "api/calib_kit/compute_param.h"
#include "api/pass_driver/quant_broadcast.h"
#include "api/quantizer/no_quant.h"
#include "api/model_net/binding.h"
#include "base/addon_kind/float_convert.h"
#include "common/log.h"
#include "common/pytext.h"
#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/quant_param_bridge.h"
#include "common/py/quant_tab_bridge.h"
#include "common/py/tensor_bridge.h"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::IRGraph;
using vexo::QPar;

namespace {

// Picks the conversion by sign: a negative code goes through the signed 64-bit call, the rest
// through the unsigned one. Results therefore run from -2^63 to 2^64-1; with the signed call
// alone, a code of 2^63 would come back as a negative number.
nb::object py_int(vexo::CodeInt v) {
  PyObject* o = v < 0 ? PyLong_FromLongLong(static_cast<long long>(v))
                      : PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

// PyFloat_AsDouble returns -1.0 both for a failure and for a real -1.0, so the pending error is
// what tells them apart. Anything that converts to a float is accepted, Python and NumPy integers
// included; text raises.
double real(nb::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

// A dtype argument: a name, or anything numpy.dtype takes (np.int8, a dtype object).
std::string dtype_name(nb::handle dtype) {
  // Text passes through untouched, which lets names that numpy.dtype does not know, such as
  // "int4", reach the core. Everything else is resolved by NumPy to its canonical name, so np.int8
  // and np.dtype("int8") both give "int8".
  if (nb::isinstance<nb::str>(dtype)) return nb::cast<std::string>(dtype);
  return nb::cast<std::string>(nb::module_::import_("numpy").attr("dtype")(dtype).attr("name"));
}

// The quantisation type argument: text ("sym" narrows the codes to a symmetric range) or
// None.
std::optional<std::string> opt_str(nb::handle v) {
  if (v.is_none()) return std::nullopt;
  // Checked by hand so that another type gets a message naming the argument. None has already
  // returned above as "no type given", which is distinct from an empty text.
  if (!nb::isinstance<nb::str>(v))
    throw vexo::TypeError("qtype must be text such as 'sym' or 'asym', or None, got " +
                          vexo::py::text(v.type().attr("__name__")));
  return nb::cast<std::string>(v);
}

template <class T>
nb::list list_of(const std::vector<T>& v) {
  nb::list l;
  for (const T& x : v) l.append(x);
  return l;
}

// Compares bytes, not values: a NaN equals a NaN of the same bits, so an unchanged NaN is not
// written back, while 0.0 and -0.0 count as different. The empty case is decided first because
// data() of an empty vector may be null, which memcmp must not be given.
template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}
// Two absent lists are the same, an absent and a present one differ even when the present one is
// empty, and only two present ones are compared by content.
template <class T>
bool same(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

bool is_empty_dict(nb::handle d) { return nb::isinstance<nb::dict>(d) && nb::len(d) == 0; }

// An empty dict stands for an entry without parameters and becomes a default record; it must not
// reach qpar_from_py as if it were a filled entry. `key` goes along as the entry's name.
QPar par_from_py(nb::handle d, const std::string& key) {
  return is_empty_dict(d) ? QPar{} : vexo::py::qpar_from_py(d, key);
}

// The name handed to the converter when the caller passes a bare entry and not a whole table. A
// missing or non-text "name" falls back to "par", so finding a label never raises by itself.
std::string key_of(nb::handle par) {
  if (nb::isinstance<nb::dict>(par)) {
    PyObject* name = PyDict_GetItemString(par.ptr(), "name");
    if (name && PyUnicode_Check(name)) return nb::cast<std::string>(nb::handle(name));
  }
  return "par";
}

// Writes into `d` what changed from `before` to `after`. A scale list of unchanged length is
// updated element by element in the caller's own list; `fresh` fields become new lists.
void write_back(nb::handle d, const QPar& before, const QPar& after, bool fresh_lists, bool fresh_bias) {
  // Either flag forces new scale and zero-point lists even when the numbers are equal;
  // `fresh_lists` forces min and max as well. Without a flag a field is touched only if its bytes
  // changed, so the caller's unchanged lists keep their identity.
  if (fresh_lists || fresh_bias || !same(before.scale, after.scale)) {
    // The lookup gives a null pointer when the entry has no "scale", which borrow turns into an
    // invalid object. That is why is_valid comes before the list test; such an entry gets a new
    // list in the else branch.
    nb::object cur = nb::borrow(PyDict_GetItemString(d.ptr(), "scale"));
    if (!fresh_lists && !fresh_bias && cur.is_valid() && PyList_Check(cur.ptr()) &&
        nb::len(cur) == after.scale.size()) {
      // Only the items that differ are assigned. Going from [0.1, 0.2] to [0.1, 0.3] sets index 1
      // alone, and whoever shares this list object sees the new value, which replacing the list
      // would not give them.
      for (size_t i = 0; i < after.scale.size(); ++i)
        if (std::memcmp(&before.scale[i], &after.scale[i], sizeof(double)) != 0) cur[i] = after.scale[i];
    } else {
      d["scale"] = list_of(after.scale);
    }
  }
  if (fresh_lists || fresh_bias || !same(before.zero_point, after.zero_point)) d["zero_point"] = list_of(after.zero_point);
  if (fresh_lists || !same(before.min, after.min)) d["min"] = list_of(after.min);
  if (fresh_lists || !same(before.max, after.max)) d["max"] = list_of(after.max);
  // Written only when the result has an ori_scale. This function deletes no key, so a field absent
  // from `after` stays in the dict as the caller had it.
  if (after.ori_scale && !same(before.ori_scale, after.ori_scale)) d["ori_scale"] = list_of(*after.ori_scale);
  if (after.fake_convert && before.fake_convert) {
    nb::object fc = nb::borrow(PyDict_GetItemString(d.ptr(), "fake_convert"));
    // Only sub-entries present both before and after are updated, and they are edited inside the
    // caller's own nested dict. One that appears only in `after` is passed over.
    for (const auto& [k, sub] : *after.fake_convert) {
      auto old = before.fake_convert->find(k);
      if (old == before.fake_convert->end()) continue;
      nb::object target = fc[vexo::py::py_str(k)];
      if (!same(old->second.scale, sub.scale) && sub.scale) target["scale"] = list_of(*sub.scale);
      if (!same(old->second.zero_point, sub.zero_point) && sub.zero_point)
        target["zero_point"] = list_of(*sub.zero_point);
    }
  }
}

// Works on a copy of the record, so the caller's dict changes only in write_back. `stored` is what
// makes write_back put in fresh lists; it is still false when cal_scale_zp throws, so after a
// failure just the fields changed up to then are written before the error goes on.
nb::object cal_scale_zp_py(const IRGraph& ir, nb::handle par) {
  const QPar before = par_from_py(par, key_of(par));
  QPar after = before;
  bool stored = false;
  try {
    stored = vexo::cal_scale_zp(ir, after);
  } catch (...) {
    write_back(par, before, after, false, false);
    throw;
  }
  write_back(par, before, after, stored, false);
  return nb::none();
}

nb::object cal_bias_py(IRGraph& ir, nb::handle node, nb::handle quant_tab) {
  vexo::model_net_py::NodeArg arg(ir, node);
  const vexo::onnx::NodeProto& n = arg.get();
  if (!nb::isinstance<nb::dict>(quant_tab)) throw vexo::TypeError("quant_tab must be a dict");
  // Only the entries the bias quantisation may read cross into the core.
  vexo::QuantTab tab;
  // cal_bias_reads gives input positions, and a node may have fewer inputs than that, hence the
  // bound. A tensor that fills two positions is converted once. A name with no table entry is left
  // out here and not reported, so the core decides whether it matters.
  for (int k : vexo::cal_bias_reads(n)) {
    if (k >= n.input_size()) continue;
    const std::string& name = n.input(k);
    nb::str key = vexo::py::py_str(name);
    if (tab.count(name) || !PyDict_Contains(quant_tab.ptr(), key.ptr())) continue;
    tab[name] = par_from_py(quant_tab[key], name);
  }
  const vexo::QuantTab before = tab;
  std::optional<std::string> bias;
  // Shared by the success and the failure path. `bias` is captured by reference and set only after
  // cal_bias returned true, so the bias entry gets fresh scale and zero-point lists on success,
  // and after a throw every entry is written by difference alone. `before.at` relies on `tab`
  // holding just the names read above.
  auto put_back = [&] {
    for (const auto& [name, par] : tab)
      write_back(quant_tab[vexo::py::py_str(name)], before.at(name), par, false, bias && *bias == name);
  };
  try {
    if (vexo::cal_bias(ir, n, tab)) bias = vexo::cal_bias_target(n);
  } catch (...) {
    put_back();
    throw;
  }
  put_back();
  return nb::none();
}

// Returns the caller's own sub-entry, not a copy, so edits to it show in the table. None comes
// back for a None or empty entry, for one without "fake_convert", and for a name that
// "fake_convert" does not list.
nb::object get_fake_cvt_py(nb::handle par, nb::handle name) {
  if (par.is_none() || !vexo::py::truthy(par)) return nb::none();
  nb::str key("fake_convert");
  if (!vexo::py::contains(par, key)) return nb::none();
  nb::object fc = par[key];
  if (!vexo::py::contains(fc, name)) return nb::none();
  return fc[name];
}

nb::object simu_symmetric_py(nb::handle q_tensor, const IRGraph& ir, nb::handle par, nb::handle sess) {
  // Without parameters there is nothing to simulate, and the caller gets the same array object
  // back. This test comes before the conversion, so `q_tensor` is not even read in that case.
  if (par.is_none() || is_empty_dict(par)) return nb::borrow(q_tensor);
  const QPar entry = vexo::py::qpar_from_py(par, key_of(par));
  // The node name is fetched from `sess` through a callback, so the session is touched only if the
  // core asks for it. A None session is therefore no obstacle on the paths that never call it.
  vexo::SimuResult r = vexo::simu_symmetric(vexo::py::from_numpy(q_tensor), ir, &entry, [&] {
    return nb::cast<std::string>(sess.attr("get_node0_name")());
  });
  // Tested before the missing tensor, because "unchanged" is answered with the caller's own array
  // while no tensor at all is answered with None.
  if (r.unchanged) return nb::borrow(q_tensor);
  if (!r.tensor) return nb::none();
  return vexo::py::to_numpy(*r.tensor);
}

nb::tuple min_max_from_scale_zp_py(nb::handle scale, nb::handle zp, nb::handle dtype, nb::handle qtype) {
  std::vector<double> s;
  for (nb::handle x : scale) s.push_back(real(x));
  std::vector<vexo::ZeroPoint> z;
  for (nb::handle x : zp) {
    // Keeps integer zero points as integers and takes the rest as floats, so [3, 12.5] arrives as
    // an int64 3 and a double 12.5. PyIndex_Check also accepts NumPy integers, which a test for
    // Python's int would miss.
    if (PyIndex_Check(x.ptr()))
      z.emplace_back(vexo::py::to_int64(x));
    else
      z.emplace_back(real(x));
  }
  auto [mins, maxs] = vexo::get_min_max_from_scale_zp(s, z, dtype_name(dtype), opt_str(qtype));
  return nb::make_tuple(list_of(mins), list_of(maxs));
}


// ---- Fake quantisation, constant ranges, weight codes, tensors to codes and back. Entries
// are read leniently: only the fields an operation reaches must be there (KeyError naming
// the first one missing), as the caller's dicts hold them.
namespace fq {

// An invalid object means that the key is missing; a key holding None gives a valid object.
// Callers depend on the difference, so test is_valid and is_none separately.
nb::object get(nb::handle d, const char* key) {
  if (!nb::isinstance<nb::dict>(d)) throw vexo::TypeError("a quant_tab entry must be a dict");
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  return v ? nb::borrow(v) : nb::object();
}

// How an error names the entry: by its tensor where the caller knows it.
std::string entry_named(const std::string& who) {
  return who.empty() ? std::string("the quant_tab entry") : "the quant_tab entry of '" + who + "'";
}

// A missing field stays a KeyError, as callers catch it; the message names the entry too.
nb::object need(nb::handle d, const char* key, const std::string& who = {}) {
  // Only a missing key is an error here; a field that holds None passes and is left to whoever
  // converts it. With no `who` the message is the bare key, as a plain dict lookup would raise it.
  nb::object v = get(d, key);
  if (!v.is_valid()) {
    if (who.empty()) throw vexo::KeyError(key);
    throw vexo::KeyError(entry_named(who) + " has no '" + key + "'");
  }
  return v;
}

// The items of a list field; anything else (a bare number) is named, not iterated.
std::vector<nb::object> items_of(nb::handle v, const char* key, const std::string& who) {
  std::optional<std::vector<nb::object>> items = vexo::py::iter_items(v);
  if (!items)
    throw vexo::TypeError(entry_named(who) + ": '" + key + "' must be a list of numbers, got " +
                          vexo::py::text(v.type().attr("__name__")));
  return std::move(*items);
}

// None reads as an empty list, so an entry with "scale": None behaves like one with "scale": [].
// Other values must be iterable, and each item must convert to a float.
std::vector<double> doubles_of(nb::handle v, const char* key, const std::string& who = {}) {
  std::vector<double> out;
  if (v.is_none()) return out;
  for (nb::handle x : items_of(v, key, who)) out.push_back(real(x));
  return out;
}

// Zero points, shifts and shapes: whole numbers, which a float may also hold.
std::vector<int64_t> ints_of(nb::handle v, const char* key, const std::string& who = {}) {
  std::vector<int64_t> out;
  if (v.is_none()) return out;
  for (nb::handle x : items_of(v, key, who)) {
    if (PyIndex_Check(x.ptr())) {
      out.push_back(vexo::py::to_int64(x));
      continue;
    }
    double d = real(x);
    // Written as a negation so that NaN, which equals nothing, is refused too. Infinity equals its
    // own trunc and is caught by the magnitude test, which also keeps the cast below 2^63 (about
    // 9.22e18). So 3.0 becomes 3, while 2.5, NaN and 1e19 raise.
    if (!(std::trunc(d) == d) || std::fabs(d) > 9.0e18)
      throw vexo::TypeError(entry_named(who) + ": '" + key + "' must hold whole numbers, got " +
                            vexo::py::text(nb::repr(x)));
    out.push_back(static_cast<int64_t>(d));
  }
  return out;
}

// The fields of an entry these operations read, whichever are present; `who` names the
// entry's tensor in errors.
QPar read_par(nb::handle d, const std::string& who = {}) {
  // Missing keys leave the record's defaults, so a reader that depends on a field must call need()
  // itself. Here "min", "max", "qmode_multipliers" and "qmode_offsets" are not read;
  // fake_tensor_py takes the last two from the dict on its own.
  QPar p;
  auto str = [&](const char* k, std::string& out) {
    if (nb::object v = get(d, k); v.is_valid() && !v.is_none()) out = nb::cast<std::string>(nb::str(v));
  };
  auto opt_str = [&](const char* k, std::optional<std::string>& out) {
    if (nb::object v = get(d, k); v.is_valid()) out = nb::cast<std::string>(nb::str(v));
  };
  str("name", p.name);
  str("dtype", p.dtype);
  str("qmethod", p.qmethod);
  // `out` is auto because the same lambda fills both plain vectors such as scale and optional ones
  // such as qmode_scale. For an optional one, having a value means that the key was there, even if
  // its list is empty.
  auto reals = [&](const char* k, auto& out) {
    if (nb::object v = get(d, k); v.is_valid()) out = doubles_of(v, k, who);
  };
  auto whole = [&](const char* k, auto& out) {
    if (nb::object v = get(d, k); v.is_valid()) out = ints_of(v, k, who);
  };
  reals("scale", p.scale);
  whole("zero_point", p.zero_point);
  opt_str("qmode", p.qmode);
  opt_str("qmode_dtype", p.qmode_dtype);
  reals("qmode_scale", p.qmode_scale);
  whole("qmode_zero_point", p.qmode_zero_point);
  reals("qmode_mean", p.qmode_mean);
  reals("qmode_std", p.qmode_std);
  whole("qmode_shifts", p.qmode_shifts);
  if (nb::object v = get(d, "shape"); v.is_valid() && !v.is_none()) p.shape = ints_of(v, "shape", who);
  return p;
}

// Just these four signed types count as integer here. The callers use the answer to decide whether
// an entry must have a scale and a zero point, so another name, "uint8" included, is not asked for
// them.
bool is_int_dtype(const std::string& d) { return d == "int4" || d == "int8" || d == "int16" || d == "int32"; }

// NumPy's float32 of a list or number, as a flat parameter with its shape.
vexo::ShapedParam param_of(nb::handle v) {
  // A plain number becomes a 0-d value with an empty shape and a list a 1-d array, so the shape
  // tells a per-tensor parameter from a per-channel one. param_array below skips this step because
  // its argument is already an array.
  nb::object arr = nb::module_::import_("numpy").attr("float32")(v);
  vexo::Tensor t = vexo::py::from_numpy(arr);
  return {vexo::addon::to_floats(t, "scale"), t.shape()};
}

vexo::ShapedParam param_array(nb::handle arr) {
  vexo::Tensor t = vexo::py::from_numpy(arr);
  return {vexo::addon::to_floats(t, "scale"), t.shape()};
}

nb::object param_to_numpy(const vexo::ShapedParam& p, vexo::DType dt) {
  return vexo::py::to_numpy(vexo::addon::from_floats(p.values, p.shape, dt));
}

// A node argument: a node of `ir` when a graph is given, else an onnx NodeProto.
struct NodeIn {
  // `ptr` points either into `arg` or at `own`, so it is valid only while this object lives and
  // stays where it was built. Do not move a NodeIn or keep its pointer past the call. For a None
  // node it stays null.
  std::unique_ptr<vexo::model_net_py::NodeArg> arg;
  vexo::onnx::NodeProto own;
  const vexo::onnx::NodeProto* ptr = nullptr;
  NodeIn(IRGraph* ir, nb::handle node) {
    if (node.is_none()) return;
    if (ir) {
      arg = std::make_unique<vexo::model_net_py::NodeArg>(*ir, node);
      ptr = &arg->get();
    } else {
      own = vexo::py::from_py_message<vexo::onnx::NodeProto>(node, "node");
      ptr = &own;
    }
  }
};

IRGraph* graph_of(nb::handle ir) { return ir.is_none() ? nullptr : nb::cast<IRGraph*>(ir); }

nb::object adjust_scale_zp_py(nb::handle scale, nb::handle zp, nb::handle par, nb::handle name, nb::handle tensor,
                              nb::handle node, nb::handle ir) {
  IRGraph* g = graph_of(ir);
  QPar p = read_par(par);
  // read_par silently accepts an entry without "qmethod", so the key is demanded here. Likewise
  // "shape" is demanded only when no tensor is given, since the core then has just the entry to
  // take the dimensions from.
  need(par, "qmethod");
  std::optional<vexo::Tensor> t;
  if (!tensor.is_none()) t = vexo::py::from_numpy(tensor);
  else if (!get(par, "shape").is_valid()) throw vexo::KeyError("shape");
  NodeIn n(g, node);
  vexo::ShapedParam s = param_array(scale), z = param_array(zp);
  // The shapes are copied because `s` and `z` are moved into the call below, and the result is
  // compared with them afterwards.
  const std::vector<int64_t> s_shape = s.shape, z_shape = z.shape;
  vexo::AdjustedScaleZp r = vexo::_adjust_scale_zp(std::move(s), std::move(z), p, opt_str(name), t ? &*t : nullptr,
                                                   n.ptr, g);
  nb::object flag = nb::bool_(r.use_nmath);
  if (!r.expanded) {
    // Nothing changed, so the caller's own two objects go back, with their identity and data type
    // intact. The reshape below also works on the given arrays, and for that reason keeps their
    // type as well; only an expansion builds arrays from the core's float values.
    if (r.scale.shape == s_shape && r.zp.shape == z_shape) return nb::make_tuple(scale, zp, flag);
    // A reshape: the given arrays, in the new shape.
    auto tuple_of = [](const std::vector<int64_t>& shape) {
      nb::list l;
      for (int64_t d : shape) l.append(d);
      return nb::tuple(l);
    };
    return nb::make_tuple(scale.attr("reshape")(tuple_of(r.scale.shape)), zp.attr("reshape")(tuple_of(r.zp.shape)),
                          flag);
  }
  // An expansion: new arrays of the tensor's own floating type (float32 without a tensor,
  // and for an integer tensor, whose type would truncate the scales).
  vexo::DType dt = vexo::DType::FLOAT;
  if (t && (t->dtype() == vexo::DType::DOUBLE || t->dtype() == vexo::DType::FLOAT16 ||
            t->dtype() == vexo::DType::BFLOAT16))
    dt = t->dtype();
  // The double case builds its own tensors by widening the float values, so the arrays are float64
  // like the tensor but carry no more precision than the core computed with. The other types go
  // through param_to_numpy.
  if (dt == vexo::DType::DOUBLE) {
    auto wide = [](const vexo::ShapedParam& q) {
      std::vector<double> v(q.values.begin(), q.values.end());
      return vexo::py::to_numpy(vexo::Tensor(q.shape, v));
    };
    return nb::make_tuple(wide(r.scale), wide(r.zp), flag);
  }
  return nb::make_tuple(param_to_numpy(r.scale, dt), param_to_numpy(r.zp, dt), flag);
}

nb::object fake_tensor_py(nb::handle tensor, nb::handle par, nb::handle node, nb::handle ir, double a,
                          nb::handle can_dump, nb::handle fp16_ranges) {
  // Must be a real list, because the hook below appends to the caller's own object. Any other type
  // is refused here, before work is done, and not when the first out-of-range value turns up.
  if (!fp16_ranges.is_none() && !nb::isinstance<nb::list>(fp16_ranges))
    throw vexo::TypeError("fp16_ranges must be a list, got " + vexo::py::text(fp16_ranges.type().attr("__name__")));
  const bool may_dump = vexo::py::truthy(can_dump);
  std::string name;
  if (!par.is_none() && vexo::py::truthy(par)) {
    if (nb::object v = get(par, "name"); v.is_valid() && !v.is_none()) name = nb::cast<std::string>(nb::str(v));
  }
  vexo::FakeHooks hooks;
  hooks.dump_path = vexo::dump_q_path_for(name, may_dump);
  // Only None means "leave the tensor alone". An empty dict goes on and, having no "dtype", ends
  // in a KeyError from need().
  if (par.is_none()) return nb::borrow(tensor);
  QPar p = read_par(par, name);
  p.name = name;
  // With "use_mean_std" neither the dtype nor the scale fields are demanded. In the other modes a
  // qmode_dtype takes precedence over dtype, so an entry with dtype "float16" and qmode_dtype
  // "int8" is checked as an integer one.
  const bool mean_std = p.qmode && *p.qmode == "use_mean_std";
  if (!mean_std) need(par, "dtype", name);
  const std::string dtype = p.qmode_dtype ? *p.qmode_dtype : p.dtype;
  nb::object w_int;
  if (!mean_std && is_int_dtype(dtype)) {
    // The demands follow what will be read: an empty scale means that zero_point is not asked for,
    // and either list being empty ends in a warning and the untouched tensor. The qmode fields are
    // asked for only when the entry has a qmode_dtype.
    need(par, "scale", name);
    if (!p.scale.empty()) need(par, "zero_point", name);
    if (p.scale.empty() || p.zero_point.empty()) {
      vexo::fake_tensor(vexo::py::from_numpy(tensor), &p);  // warns, and the tensor stays as it is
      return nb::borrow(tensor);
    }
    if (p.qmode_dtype) {
      need(par, "qmode_scale", name);
      need(par, "qmode_zero_point", name);
    }
    need(par, "qmethod", name);
    w_int = get(par, "w_int");
    // Multipliers, shifts and offsets matter only when the entry brings no precomputed "w_int".
    // Multipliers and offsets travel in the hooks as doubles, since read_par does not read them;
    // the shifts are already in `p`, so just their presence is checked.
    if (p.qmode && *p.qmode == "fuse_mean_std" && !w_int.is_valid()) {
      hooks.multipliers = doubles_of(need(par, "qmode_multipliers", name), "qmode_multipliers", name);
      need(par, "qmode_shifts", name);
      hooks.offsets = doubles_of(need(par, "qmode_offsets", name), "qmode_offsets", name);
    }
  }
  nb::module_ np = nb::module_::import_("numpy");
  std::optional<vexo::Tensor> w;
  // `hooks.w_int` points into `w`, which is why `w` is declared out here: it has to outlive the
  // fake_tensor call below.
  if (w_int.is_valid()) {
    w = vexo::py::from_numpy(w_int);
    hooks.w_int = &*w;
  }
  // C-contiguous and in the machine's byte order, as the kernels take it; a copy only when
  // it is not.
  nb::object contiguous = np.attr("ascontiguousarray")(tensor);
  // ascontiguousarray makes a 0-d tensor 1-d; the result keeps the tensor's own shape.
  if (nb::cast<int64_t>(contiguous.attr("ndim")) != nb::cast<int64_t>(np.attr("ndim")(tensor)))
    contiguous = contiguous.attr("reshape")(np.attr("shape")(tensor));
  if (nb::object dt = contiguous.attr("dtype"); !nb::cast<bool>(dt.attr("isnative")))
    contiguous = contiguous.attr("astype")(dt.attr("newbyteorder")("="));
  // The hook ignores the tensor it is given and hands `contiguous` to the native kernel, so no
  // extra array is built from it. The capture is by reference, so it sees the array after the
  // reshape and byte-order steps above; `contiguous` must not be reassigned before fake_tensor has
  // run.
  hooks.native = [&](const vexo::Tensor&, const vexo::ShapedParam& s, const vexo::ShapedParam& z, int64_t lo,
                     int64_t hi) {
    nb::object nmath = nb::module_::import_("vexo.api.libnmath").attr("nmath");
    nb::object out = nmath.attr("fake")(contiguous, param_to_numpy(s, vexo::DType::FLOAT),
                                        param_to_numpy(z, vexo::DType::FLOAT), lo, hi);
    return vexo::py::from_numpy(out);
  };
  hooks.dump = [&](const std::string& path, const vexo::Tensor& t) { np.attr("save")(path, vexo::py::to_numpy(t)); };
  // The hook stays unset when no list was given. Otherwise each report appends one (name, low,
  // high) tuple, with an empty name if the entry has none.
  if (!fp16_ranges.is_none())
    hooks.fp16_out_of_range = [&](double lo, double hi) {
      nb::borrow<nb::list>(fp16_ranges).append(nb::make_tuple(name, lo, hi));
    };
  NodeIn n(graph_of(ir), node);
  std::optional<vexo::Tensor> r = vexo::fake_tensor(vexo::py::from_numpy(contiguous), &p, n.ptr, graph_of(ir), a, hooks);
  if (!r) return nb::none();
  return vexo::py::to_numpy(*r);
}

nb::object get_const_min_max_py(IRGraph& ir, nb::handle node, const std::string& inp, const std::string& qmethod,
                                nb::handle constant) {
  vexo::model_net_py::NodeArg arg(ir, node);
  std::optional<vexo::Tensor> c;
  if (!constant.is_none()) c = vexo::py::from_numpy(constant);
  vexo::ConstRange r = vexo::get_const_min_max(ir, arg.get(), inp, qmethod, c ? &*c : nullptr);
  // The method returned is the one in the core's result, not the argument, so callers should store
  // this one together with the ranges.
  return nb::make_tuple(list_of(r.min_v), list_of(r.max_v), vexo::py::py_str(r.qmethod));
}

// Only the text "1" counts as marked. An integer 1 or True does not, so whoever sets the mark must
// write it the way set_weight_node does.
bool marked(nb::handle d) {
  nb::object v = get(d, "qcoeff");
  return v.is_valid() && nb::isinstance<nb::str>(v) && nb::cast<std::string>(v) == "1";
}

void set_weight_node(IRGraph& ir, nb::handle quant_tab, const vexo::onnx::NodeProto& node, bool to_float) {
  if (!nb::isinstance<nb::dict>(quant_tab)) throw vexo::TypeError("quant_tab must be a dict");
  vexo::WeightTab tab;
  for (const std::string& inp : node.input()) {
    nb::str key = vexo::py::py_str(inp);
    // Three reasons to pass an input over: it was already taken from another slot, it is not a
    // constant of the graph, or the table has no entry for it. Activations are therefore ignored
    // even when they have an entry.
    if (tab.count(inp) || !ir.consts.count(inp) || !PyDict_Contains(quant_tab.ptr(), key.ptr())) continue;
    nb::object d = quant_tab[key];
    vexo::WeightPar wp{read_par(d, inp), marked(d)};
    tab[inp] = std::move(wp);
  }
  if (tab.empty()) return;
  // The fields are needed only where the entry is reached; check those that will be: an
  // input left unquantised in every slot it takes is never reached.
  auto reached = [&](const std::string& inp) {
    // Looks at every slot because one tensor may feed several: it counts as reached if at least
    // one of its slots is quantised. With inputs (x, w, w) and only the last slot quantised, w is
    // reached and its fields are checked.
    for (int i = 0; i < node.input_size(); ++i)
      if (node.input(i) == inp && !vexo::skip_no_quant(ir, node, static_cast<size_t>(i))) return true;
    return false;
  };
  for (const auto& [inp, wp] : tab) {
    nb::object d = quant_tab[vexo::py::py_str(inp)];
    // Going back to float concerns marked weights only, so an unmarked entry may lack its fields
    // then. The whole table is checked before set_weight runs, so a missing field is reported
    // before any weight of this node is converted.
    if ((to_float && !wp.qcoeff) || !reached(inp)) continue;
    need(d, "dtype", inp);
    if (is_int_dtype(wp.par.dtype)) {
      need(d, "scale", inp);
      need(d, "zero_point", inp);
    }
  }
  const std::vector<std::string> done = vexo::set_weight(ir, tab, node, to_float);
  // Just the inputs that set_weight reports get the mark, and only after it returned. The mark
  // goes into the caller's dict, where marked() finds it on the next call; a weight shared by two
  // nodes is thus known as converted when the second node comes up.
  for (const std::string& inp : done) quant_tab[vexo::py::py_str(inp)]["qcoeff"] = "1";
}

void set_weight_py(IRGraph& ir, nb::handle quant_tab, nb::handle node, nb::handle to_float) {
  vexo::model_net_py::NodeArg arg(ir, node);
  // A copy of the node, so its input list stays put while set_weight works on the graph it came
  // from.
  vexo::onnx::NodeProto n = arg.get();
  set_weight_node(ir, quant_tab, n, vexo::py::truthy(to_float));
}

std::vector<vexo::ReportPar::Num> nums(nb::handle v, const char* key, const std::string& who) {
  std::vector<vexo::ReportPar::Num> out;
  for (nb::handle x : items_of(v, key, who)) {
    // Python's bool also passes PyIndex_Check, so it is singled out and goes in as a float: True
    // becomes 1.0. Other integers stay integers, which keeps 0 and 0.0 apart in the report.
    if (PyBool_Check(x.ptr()) || !PyIndex_Check(x.ptr()))
      out.emplace_back(real(x));
    else
      out.emplace_back(vexo::py::to_int64(x));
  }
  return out;
}

void write_out(const std::string& text) {
  if (text.empty()) return;
  // Goes through Python's sys.stdout and not the C++ stream, so output redirected in Python
  // captures it and it keeps its order with the caller's own prints.
  nb::module_::import_("sys").attr("stdout").attr("write")(text);
}

nb::object qcoeff_weight_py(nb::handle ir_obj, nb::handle quant_tab, nb::handle is_print) {
  IRGraph& ir = nb::cast<IRGraph&>(ir_obj);
  if (vexo::py::truthy(is_print)) {
    if (!nb::isinstance<nb::dict>(quant_tab)) throw vexo::TypeError("quant_tab must be a dict");
    for (auto [k, d] : nb::borrow<nb::dict>(quant_tab)) {
      vexo::ordered_map<std::string, vexo::ReportPar> one;
      vexo::ReportPar rp;
      const std::string who = nb::cast<std::string>(nb::str(k));
      // The lines read so far, the entry's name first: a field that fails is reported after
      // the lines of those before it, as the report is written line by line.
      size_t lines = 1;
      // Prints the entry as read so far and cuts the text after `upto` lines, because the fields
      // not yet read would appear as empty ones. If "scale" is missing, dtype, qmethod, min and
      // max have raised `lines` from 1 to 5, so the name and those four lines are written before
      // the error goes on.
      auto print = [&](size_t upto) {
        one[who] = rp;
        std::ostringstream out;
        vexo::print_quant_tab(out, one);
        std::string text = out.str();
        size_t end = 0;
        // Each step moves `end` just past the next newline, so the cut keeps whole lines. `upto`
        // must not exceed the number of newlines: a failed find gives npos, which plus 1 wraps to
        // 0 and starts again from the top.
        for (size_t n = 0; n < upto; ++n) end = text.find('\n', end) + 1;  // the entry has eight
        write_out(text.substr(0, end));
      };
      try {
        rp.dtype = nb::cast<std::string>(nb::str(need(d, "dtype", who)));
        ++lines;
        rp.qmethod = nb::cast<std::string>(nb::str(need(d, "qmethod", who)));
        ++lines;
        for (auto [key, field] : {std::pair{"min", &rp.min}, std::pair{"max", &rp.max}, std::pair{"scale", &rp.scale},
                                  std::pair{"zero_point", &rp.zero_point}}) {
          *field = nums(need(d, key, who), key, who);
          ++lines;
        }
      } catch (...) {
        print(lines);
        throw;
      }
      // On success all six fields were read, so `lines` is 7; the extra one takes in the eighth
      // and last line of the entry.
      print(lines + 1);
    }
  }
  for (int k = 0; ir.graph && k < ir.graph->node_size(); ++k) {
    // Copied for the same reason as in set_weight_py, and printed before its weights are
    // converted, so the report shows each node ahead of the step that changes it. A graph object
    // without a graph skips the loop altogether.
    const vexo::onnx::NodeProto node = ir.graph->node(k);
    if (vexo::py::truthy(is_print)) {
      std::ostringstream out;
      vexo::print_node(out, ir, node, static_cast<size_t>(k));
      write_out(out.str());
    }
    set_weight_node(ir, quant_tab, node, false);
  }
  return nb::borrow(ir_obj);
}

// The unnamed last argument is bound below as `d_layout`: it is accepted so that callers may pass
// it, and has no effect. need() is called without a name here, so a missing field raises a
// KeyError with the bare key.
nb::object quant_tensor_py(nb::handle f_tensor, nb::handle s_par, const std::string& d_dtype, nb::handle) {
  vexo::ShapedParam scale = param_of(need(s_par, "scale"));
  vexo::ShapedParam zp = param_of(need(s_par, "zero_point"));
  std::string s_dtype = nb::cast<std::string>(nb::str(need(s_par, "dtype")));
  return vexo::py::to_numpy(vexo::quant_tensor(vexo::py::from_numpy(f_tensor), scale, zp, s_dtype, d_dtype));
}

nb::object dequant_tensor_py(nb::handle q_tensor, nb::handle s_par, nb::handle d_dtype, nb::handle ori_dtype) {
  vexo::ShapedParam scale = param_of(need(s_par, "scale"));
  vexo::ShapedParam zp = param_of(need(s_par, "zero_point"));
  const std::string d = vexo::py::text(d_dtype);
  if (d != "float16" && d != "float32") vexo::VEXOLog::e(vexo::pytext::format("Not support d_dtype = {}!", {d}));
  std::string s_dtype = vexo::py::text(need(s_par, "dtype"));
  // The core takes text, so a None `ori_dtype` travels as the word "None" and not as an empty
  // string.
  const std::string ori = ori_dtype.is_none() ? "None" : vexo::py::text(ori_dtype);
  return vexo::py::to_numpy(vexo::dequant_tensor(vexo::py::from_numpy(q_tensor), scale, zp, s_dtype, d, ori));
}

void bind(nb::module_& m) {
  m.def("_get_dump_q_path", [](const std::string& name) { return vexo::_get_dump_q_path(name); }, "name"_a);
  m.def("_adjust_scale_zp", &adjust_scale_zp_py, "scale"_a, "zp"_a, "par"_a, "name"_a.none() = nb::none(),
        "tensor"_a.none() = nb::none(), "node"_a.none() = nb::none(), "ir"_a.none() = nb::none());
  // `fp16_ranges` is keyword-only, so adding it left the positional arguments as they are. Without
  // it, out-of-range reports have nowhere to go and the hook is not installed.
  m.def("fake_tensor", &fake_tensor_py, "tensor"_a, "par"_a.none(), "node"_a.none() = nb::none(),
        "ir"_a.none() = nb::none(), "a"_a = 1.0, "can_dump"_a.none() = false, nb::kw_only(),
        "fp16_ranges"_a.none() = nb::none());
  m.def("get_const_min_max", &get_const_min_max_py, "ir"_a, "node"_a, "inp"_a, "qmethod"_a,
        "const"_a.none() = nb::none());
  m.def("set_weight", &set_weight_py, "ir"_a, "quant_tab"_a, "node"_a, "to_float"_a.none() = true);
  m.def("qcoeff_weight", &qcoeff_weight_py, "ir"_a, "quant_tab"_a, "is_print"_a.none() = false);
  m.def("quant_tensor", &quant_tensor_py, "f_tensor"_a, "s_par"_a, "d_dtype"_a, "d_layout"_a.none() = nb::none());
  m.def("dequant_tensor", &dequant_tensor_py, "q_tensor"_a, "s_par"_a, "d_dtype"_a.none(), "ori_dtype"_a.none());
}

}  // namespace fq

// ---- Finishing the table, the hybrid configuration, the QAT range broadcast ----
namespace finish {

// The fields the table type knows; keys of the caller's entries outside it are left alone.
constexpr const char* kFields[] = {
    "name", "dtype", "qtype", "qmethod", "min", "max", "scale", "zero_point", "ori_min", "ori_max", "ori_scale",
    "shape", "sparse", "narrow_range", "qcoeff", "is_inter", "fake_convert", "custom", "s", "qmode", "qmode_dtype",
    "qmode_scale", "qmode_zero_point", "qmode_mean", "qmode_std", "qmode_multipliers", "qmode_shifts",
    "qmode_offsets", "qmode_op_name", "dtype_fix"};

// Makes the caller's entry dict hold `par`, changing only the fields that differ, so the
// entry keeps its identity and unchanged fields stay the caller's own objects (NumPy arrays,
// tuples and integers too). `was` is the record read from the entry before the call: a field
// reads the same where its converted form is unchanged. A field the caller's entry lacks is
// added only when it holds more than an entry without parameters ({}) would, so such
// entries stay empty.
void assign_entry(nb::handle d, const QPar& par, const QPar* was) {
  // All comparisons below are made between converted forms of the records: the wanted one, that of
  // a default record, and the one read before the call. This way a caller's tuple or NumPy array
  // does not count as changed just because its type differs from a list.
  nb::dict fresh = vexo::py::qpar_to_py(par);
  const nb::dict blank = vexo::py::qpar_to_py(QPar{});
  const nb::dict old = was ? vexo::py::qpar_to_py(*was) : nb::dict();
  for (const char* f : kFields) {
    PyObject* now = PyDict_GetItemString(d.ptr(), f);
    PyObject* want = PyDict_GetItemString(fresh.ptr(), f);
    if (!want) {
      // The record no longer has the field, so the key goes from the dict as well. Only names in
      // kFields are visited, so a caller's private keys survive.
      if (now && PyDict_DelItemString(d.ptr(), f) != 0) throw nb::python_error();
      continue;
    }
    if (!now) {
      // The caller's entry lacks the field: if the wanted value is also what a default record
      // holds, nothing is added. An empty scale list on a {} entry is such a case; without this
      // test every empty entry would fill up with default fields.
      PyObject* none = PyDict_GetItemString(blank.ptr(), f);
      int eq = none ? PyObject_RichCompareBool(want, none, Py_EQ) : 0;
      if (eq < 0) throw nb::python_error();
      if (eq) continue;
    } else if (PyObject* before = was ? PyDict_GetItemString(old.ptr(), f) : nullptr) {
      // Both converted forms: lists and numbers, whatever the caller's object is.
      int eq = PyObject_RichCompareBool(before, want, Py_EQ);
      if (eq < 0) throw nb::python_error();
      if (eq) continue;
    } else {
      int eq = PyObject_RichCompareBool(now, want, Py_EQ);
      if (eq < 0) throw nb::python_error();
      // An int and a float of equal value read the same; keep the caller's object.
      if (eq && Py_TYPE(now) == Py_TYPE(want)) continue;
    }
    if (PyDict_SetItemString(d.ptr(), f, want) != 0) throw nb::python_error();
  }
}

// Puts the table back into the caller's dict: entries edited in place, new ones appended,
// dropped ones removed. `was` is the table read from the dict before the call: an entry whose
// record is unchanged is left as the caller holds it.
void assign_tab(nb::handle target, const vexo::QuantTab& tab, const vexo::QuantTab& was) {
  // The keys are taken as a separate list first, because deleting from a dict while iterating over
  // it is not allowed.
  nb::list keys = nb::steal<nb::list>(PyDict_Keys(target.ptr()));
  for (nb::handle k : keys)
    if (!tab.count(nb::cast<std::string>(k)) && PyDict_DelItem(target.ptr(), k.ptr()) != 0) throw nb::python_error();
  for (const auto& [k, par] : tab) {
    nb::str key = vexo::py::py_str(k);
    PyObject* cur = PyDict_GetItem(target.ptr(), key.ptr());
    auto old = was.find(k);
    const QPar* before = old == was.end() ? nullptr : &old->second;
    // An entry that exists as a dict is edited in place, so other holders of it see the change,
    // and one whose record did not change is skipped entirely. A new name, or a value that is not
    // a dict, gets a new dict.
    if (cur && PyDict_Check(cur)) {
      if (!before || !vexo::same_entry(*before, par)) assign_entry(cur, par, before);
    } else {
      target[key] = vexo::py::qpar_to_py(par);
    }
  }
}

vexo::QuantTab tab_from(nb::handle quant_tab) {
  if (!nb::isinstance<nb::dict>(quant_tab)) throw vexo::TypeError("quant_tab must be a dict");
  vexo::QuantTab tab;
  for (auto [k, v] : nb::borrow<nb::dict>(quant_tab)) {
    std::string key = vexo::py::key_arg(k, "quant_tab");
    tab[key] = par_from_py(v, key);
  }
  return tab;
}

// Runs `fn` on the table as the core holds it and writes what it changed back, also when
// it fails (nothing is rolled back).
template <class Fn>
void on_tab(nb::handle quant_tab, Fn&& fn) {
  // `fn` works on a converted copy, and the caller's dict stays as it was until fn returns or
  // throws. Python code called back from inside fn therefore still sees the old entries; a step
  // that needs the current ones must push them itself, as the clean-up hook of apply_hybrid_cfg
  // does.
  vexo::QuantTab tab = tab_from(quant_tab);
  const vexo::QuantTab was = tab;
  try {
    fn(tab);
  } catch (...) {
    assign_tab(quant_tab, tab, was);
    throw;
  }
  assign_tab(quant_tab, tab, was);
}

std::vector<double> reals(nb::handle seq) {
  std::vector<double> v;
  for (nb::handle x : seq) v.push_back(real(x));
  return v;
}

vexo::InputMetaFn input_meta_of(nb::handle param) {
  // `param` is captured as a bare handle that owns no reference, so the returned function is good
  // only during the binding call that made it. The inner closures capture `attr` as an owning
  // object instead, so the record they read stays alive with them.
  return [param](const std::string& inp) {
    nb::object attr = vexo::py::input_record(param, inp);
    const std::string where = "param['inputs_meta']['attrs'][" + vexo::pytext::repr(inp) + "]";
    vexo::InputMeta m;
    nb::object shape = vexo::py::keyed(attr, nb::str("shape"), where, "the input's dimensions");
    // A dimension that is not an integer, such as a name for a dynamic axis, becomes -1: ["batch",
    // 3, 224, 224] reads as [-1, 3, 224, 224].
    for (nb::handle d : shape) m.shape.push_back(PyIndex_Check(d.ptr()) ? vexo::py::to_int64(d) : -1);
    // The mean and the std are looked up only when called for, so an input without them fails just
    // in the steps that normalise, not whenever its shape is asked for.
    m.mean = [attr, where] {
      return reals(
          vexo::py::keyed(attr, nb::str("mean"), where, "the per-channel mean the samples are normalised with"));
    };
    m.std = [attr, where] {
      return reals(vexo::py::keyed(attr, nb::str("std"), where,
                                   "the per-channel standard deviation the samples are normalised with"));
    };
    return m;
  };
}

// The (key, value) pairs of a section of the configuration, which may be any mapping (a
// dict's iteration would see nothing in another kind and drop the user's entries unread).
nb::object section_items(nb::handle section, const char* what) {
  nb::object abc = nb::module_::import_("collections.abc").attr("Mapping");
  // Three outcomes: -1 is an error raised by the test itself and is passed on, 0 is refused by
  // naming the type, and 1 goes on. None is no mapping either, which hybrid_cfg_of uses to reject
  // an empty section.
  const int is_map = PyObject_IsInstance(section.ptr(), abc.ptr());
  if (is_map < 0) throw nb::python_error();
  if (!is_map)
    throw vexo::TypeError(vexo::pytext::format("The {} of the hybrid configuration must be a mapping, not {}!",
                                               {what, vexo::py::text(nb::type_name(section.type()))}));
  return section.attr("items")();
}

// A key of a section: a tensor name, which is text (a number read from a file as such names
// nothing in the graph).
std::string name_key(nb::handle key, const char* what) {
  if (!nb::isinstance<nb::str>(key))
    throw vexo::TypeError(vexo::pytext::format("The {} of the hybrid configuration names a tensor by {} ({}), not by its name!",
                                               {what, vexo::py::text(nb::repr(key)), vexo::py::text(nb::type_name(key.type()))}));
  return vexo::py::text(key);
}

vexo::HybridCfg hybrid_cfg_of(nb::handle cfg, nb::handle quant_tab, bool update_range) {
  vexo::HybridCfg out;
  // A configuration without this key raises KeyError from the lookup, while a None value means
  // that no layer is customised.
  nb::object layers = cfg["custom_quantize_layers"];
  if (!layers.is_none())
    for (nb::handle kv : section_items(layers, "custom_quantize_layers"))
      out.custom_quantize_layers[name_key(kv[0], "custom_quantize_layers")] = vexo::py::text(kv[1]);
  nb::str qp_key("quantize_parameters");
  // Without a range update the section may be missing, and the result then has no name list at
  // all, which differs from an empty one. With a range update the function goes on, and the lookup
  // below raises the KeyError.
  if (!vexo::py::contains(cfg, qp_key) && !update_range) return out;
  nb::object qp = cfg[qp_key];
  // A section left empty in a file reads as None: named here, not as a failed iteration.
  if (qp.is_none()) section_items(qp, "quantize_parameters");
  // The mapping is demanded only when the ranges are read. Otherwise the loop below needs just the
  // names, so a plain list of tensor names also works.
  const nb::object qp_items = update_range ? section_items(qp, "quantize_parameters") : nb::object();
  out.quantize_parameters.emplace();
  for (nb::handle k : qp) out.quantize_parameters->push_back(name_key(k, "quantize_parameters"));
  if (!update_range) return out;
  for (nb::handle kv : qp_items) {
    nb::object k = kv[0], v = kv[1];
    vexo::HybridParam p;
    p.name = name_key(k, "quantize_parameters");
    // A shallow copy: the configuration is never changed.
    nb::dict entry = nb::borrow<nb::dict>(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))(v));
    // A borrowed lookup in the caller's own dict, which requires that `quant_tab` is a dict;
    // apply_hybrid_cfg calls tab_from first, and that checks it. A name the table lacks leaves
    // `par` null, so its fields are all marked as not in the table.
    PyObject* par = PyDict_GetItem(quant_tab.ptr(), k.ptr());
    for (auto [f, fv] : entry) {
      vexo::HybridField field{nb::cast<std::string>(f)};
      PyObject* cur = par && PyDict_Check(par) ? PyDict_GetItem(par, f.ptr()) : nullptr;
      field.in_table = cur != nullptr;
      if (cur) {
        // Python's own == on the two original objects. It can raise, for instance for NumPy arrays
        // of several items, whose comparison has no single truth value; that error is passed on
        // and not taken as "different".
        int eq = PyObject_RichCompareBool(fv.ptr(), cur, Py_EQ);
        if (eq < 0) throw nb::python_error();
        field.equal = eq == 1;
      }
      p.fields.push_back(std::move(field));
    }
    // Both bounds are optional, so a record without "min" leaves it unset instead of empty, and
    // the core can tell "not given" from "given as an empty list".
    if (vexo::py::contains(entry, nb::str("min"))) p.min = reals(entry["min"]);
    if (vexo::py::contains(entry, nb::str("max"))) p.max = reals(entry["max"]);
    out.params.push_back(std::move(p));
  }
  return out;
}

// The quantiser's own test when its module is there, else the core's stand-in.
// The one list of inputs kept unquantised, in the core.
vexo::SkipNoQuant skip_no_quant_of(IRGraph& ir) {
  // Holds the graph by reference, so the returned function must not outlive `ir`; the callers
  // below use it within a single call.
  return [&ir](const vexo::onnx::NodeProto& n, int64_t i) { return vexo::skip_no_quant(ir, n, static_cast<size_t>(i)); };
}

std::optional<std::string> dir_of(nb::handle dir) { return dir.is_none() ? std::nullopt : std::optional(vexo::py::text(dir)); }

nb::list nodes_list(const std::vector<const vexo::onnx::NodeProto*>& nodes) {
  nb::list l;
  for (const auto* n : nodes) l.append(vexo::model_net_py::node_to_py(n));
  return l;
}

void bind(nb::module_& m) {
  m.def(
      "compute_param",
      [](IRGraph& ir, nb::handle quant_tab, nb::handle param) {
        on_tab(quant_tab, [&](vexo::QuantTab& tab) { vexo::compute_param(ir, tab, input_meta_of(param)); });
        return nb::borrow(quant_tab);
      },
      "ir"_a, "quant_tab"_a, "param"_a.none());
  m.def(
      "_adjust_npu_dtype",
      [](IRGraph& ir, nb::handle quant_tab, bool only_adjust_feature) {
        // on_tab passes no result on, so the count leaves through this captured variable. It is
        // returned only after the table has been written back.
        int r = 0;
        on_tab(quant_tab, [&](vexo::QuantTab& tab) { r = vexo::_adjust_npu_dtype(ir, tab, only_adjust_feature); });
        return r;
      },
      "ir"_a, "quant_tab"_a, "only_adjust_feature"_a = false);
  m.def(
      "_add_qmode",
      [](IRGraph& ir, nb::handle quant_tab, nb::handle param) {
        on_tab(quant_tab, [&](vexo::QuantTab& tab) { vexo::_add_qmode(ir, tab, input_meta_of(param)); });
      },
      "ir"_a, "quant_tab"_a, "param"_a.none());
  // Reads a converted copy and writes nothing back, so the caller's table stays as it is. The two
  // broadcast queries and no_broadcast_node below treat their table the same way.
  m.def(
      "_custom_tips", [](nb::handle quant_tab) { vexo::_custom_tips(tab_from(quant_tab)); }, "quant_tab"_a);
  m.def(
      "apply_hybrid_cfg",
      [](nb::handle ir_obj, nb::handle quant_tab, nb::handle hybrid_cfg, nb::handle update_range,
         const std::string& quant_alg, nb::handle repeat_tip, nb::handle ignore_target) {
        IRGraph& ir = nb::cast<IRGraph&>(ir_obj);
        const bool update = vexo::py::truthy(update_range);
        // Comes before the configuration is read, since tab_from also verifies that the table is a
        // dict, which hybrid_cfg_of relies on. on_tab is not used here because the clean-up hook
        // has to replace `was` in the middle of the run.
        vexo::QuantTab tab = tab_from(quant_tab);
        // The table as the caller's dict holds it, at the start and after each clean-up.
        vexo::QuantTab was = tab;
        try {
          const vexo::HybridCfg cfg = hybrid_cfg_of(hybrid_cfg, quant_tab, update);
          vexo::HybridHooks hooks;
          hooks.soc_of = [](const std::string& target) {
            nb::object f = nb::module_::import_("vexo.api.vexo_platform").attr("get_soc_from_npu_target");
            return vexo::py::text(f(target, "ret_str"_a = true));
          };
          hooks.cleanup = [&](vexo::QuantTab& t) {
            // The optimizer works on the Python dict, so the core's current table has to be in it
            // before the passes run; otherwise they would act on outdated entries.
            assign_tab(quant_tab, t, was);
            nb::object opt = nb::module_::import_("vexo.api.pass_driver").attr("GraphOptimizer")(
                ir_obj, nb::none(), nb::none(), nb::none());
            nb::list passes;
            for (const char* k : {"fuse_two_dataconvert", "remove_parallel_exdataconvert", "remove_invalid_dataconvert"})
              passes.append(k);
            opt.attr("fuse_ops")("quant_tab"_a = quant_tab, "passes"_a = passes, "check_disable"_a = true,
                                 "sort_nodes"_a = false);
            // The passes may have changed the dict, so both the working table and the reference
            // are read again. With an old `was`, an entry that a pass changed and the core then
            // set back to its first value would look unchanged at the end, and the dict would keep
            // the pass's version.
            t = tab_from(quant_tab);
            was = t;
          };
          vexo::apply_hybrid_cfg(ir, tab, cfg, update, quant_alg, vexo::py::truthy(repeat_tip),
                                 vexo::py::truthy(ignore_target), hooks);
        } catch (...) {
          assign_tab(quant_tab, tab, was);
          throw;
        }
        assign_tab(quant_tab, tab, was);
        return nb::borrow(quant_tab);
      },
      "ir"_a, "quant_tab"_a, "hybrid_cfg"_a, "update_range"_a.none() = false, "quant_alg"_a = "normal",
      "repeat_tip"_a.none() = true, "ignore_target"_a.none() = false);
  m.def(
      "get_qat_broadcast_operands",
      [](nb::handle ir_obj, nb::handle node, nb::handle quant_tab, nb::handle op_type, nb::handle dir) {
        IRGraph& ir = nb::cast<IRGraph&>(ir_obj);
        vexo::model_net_py::NodeArg arg(ir, node);
        // None becomes an empty list of operator types here, whereas _get_qat_broadcast below has
        // no such default and converts whatever it is given.
        std::vector<std::string> ops = op_type.is_none() ? std::vector<std::string>{}
                                                         : vexo::model_net_py::names_from_py(op_type);
        return vexo::model_net_py::names_to_py(vexo::get_qat_broadcast_operands(
            ir, arg.get(), tab_from(quant_tab), ops, dir_of(dir), skip_no_quant_of(ir)));
      },
      "ir"_a, "node"_a, "quant_tab"_a, "op_type"_a.none() = nb::none(), "dir"_a.none() = nb::none());
  m.def(
      "_get_qat_broadcast",
      [](nb::handle ir_obj, nb::handle node, nb::handle quant_tab, nb::handle op_type, nb::handle dir) {
        IRGraph& ir = nb::cast<IRGraph&>(ir_obj);
        vexo::model_net_py::NodeArg arg(ir, node);
        // The second result holds pointers to nodes, so nodes_list turns them into Python objects
        // right here, while the graph they came from is still held by the call.
        auto [opers, nodes] = vexo::_get_qat_broadcast(ir, arg.get(), tab_from(quant_tab),
                                                       vexo::model_net_py::names_from_py(op_type), dir_of(dir),
                                                       skip_no_quant_of(ir));
        return nb::make_tuple(vexo::model_net_py::names_to_py(opers), nodes_list(nodes));
      },
      "ir"_a, "node"_a, "quant_tab"_a, "op_type"_a, "dir"_a.none() = nb::none());
  m.def(
      "no_broadcast_node",
      [](IRGraph& ir, nb::handle src_nod, nb::handle tab, nb::handle dir) {
        vexo::model_net_py::NodeArg arg(ir, src_nod);
        return vexo::no_broadcast_node(ir, arg.get(), tab_from(tab), dir_of(dir));
      },
      "ir"_a, "src_nod"_a, "tab"_a, "dir"_a.none());
}

}  // namespace finish

}  // namespace

NB_MODULE(calib_kit, m) {
  vexo::py::init_bridge();
  nb::module_ vexo_log = vexo::py::require_module("vexo.api.vexo_log");
  nb::module_ vexo_utils = vexo::py::require_module("vexo.api.vexo_utils");
  vexo::py::require_module("vexo.api.model_net");
  // These names are set as attributes of the module itself, so Python code that reaches `os`, `np`
  // or `onnx` through calib_kit finds them as it would in a module that imported them.
  m.attr("os") = nb::module_::import_("os");
  m.attr("np") = nb::module_::import_("numpy");
  m.attr("onnx") = nb::module_::import_("onnx");
  m.attr("vexoLog") = vexo_log.attr("VEXOLog");
  m.attr("file_name") = vexo_utils.attr("file_name");

  m.def(
      "get_dtype",
      [](nb::handle dtype) -> nb::object {
        // Something that is not text, a NumPy type for instance, is handed back as it came. Text
        // that the core leaves unchanged also returns as the caller's own object, and only a
        // changed name makes a new string.
        if (!nb::isinstance<nb::str>(dtype)) return nb::borrow(dtype);
        const std::string in = nb::cast<std::string>(dtype);
        const std::string out = vexo::get_dtype(in);
        return out == in ? nb::borrow(dtype) : nb::object(vexo::py::py_str(out));
      },
      "dtype"_a);
  m.def(
      "get_dtype_bytes",
      [](nb::handle dtype) {
        return vexo::get_dtype_bytes(vexo::py::text(dtype));
      },
      "dtype"_a);
  m.def(
      "get_dtype_min_max",
      [](nb::handle dtype) {
        vexo::CodeRange r = vexo::get_dtype_min_max(dtype_name(dtype));
        return nb::make_tuple(py_int(r.min), py_int(r.max));
      },
      "dtype"_a);
  m.def("_get_bit_width", [](const std::string& dtype) { return vexo::_get_bit_width(dtype); }, "dtype"_a);
  m.def(
      "_cal_scale_zp_min_max",
      [](nb::handle min_val, nb::handle max_val, nb::handle dtype, nb::handle qtype, nb::handle narrow_range) {
        vexo::ScaleZp r = vexo::_cal_scale_zp_min_max(real(min_val), real(max_val), dtype_name(dtype), opt_str(qtype),
                                                      vexo::py::truthy(narrow_range));
        // The range returned is the one in the core's result and not a copy of the arguments, so
        // callers should go on with these values. The zero point goes through py_int, which keeps
        // it a Python int.
        return nb::make_tuple(r.scale, py_int(r.zero_point), r.min, r.max);
      },
      "min_val"_a, "max_val"_a, "dtype"_a, "qtype"_a.none(), "narrow_range"_a.none() = false);
  m.def(
      "_quant_multiplier",
      [](nb::handle value, nb::handle bits) {
        vexo::QuantMultiplier q = vexo::_quant_multiplier(real(value), vexo::py::to_int64(bits));
        // The type of the multiplier carries meaning: a Python int when the core calls it
        // integral, else a float. Turning everything into a float would change how callers print
        // and compare it.
        nb::object mult = q.integral ? py_int(static_cast<vexo::CodeInt>(q.multiplier)) : nb::float_(q.multiplier);
        return nb::make_tuple(mult, q.shift);
      },
      "value"_a, "bits"_a);
  m.def("cal_scale_zp", &cal_scale_zp_py, "ir"_a, "par"_a);
  m.def("_get_fake_cvt", &get_fake_cvt_py, "par"_a.none(), "name"_a.none());
  m.def("cal_bias", &cal_bias_py, "ir"_a, "node"_a, "quant_tab"_a);
  m.def("get_min_max_from_scale_zp", &min_max_from_scale_zp_py, "scale"_a, "zp"_a, "dtype"_a,
        "qtype"_a.none() = nb::none());
  fq::bind(m);
  m.def("simu_symmetric", &simu_symmetric_py, "q_tensor"_a, "ir"_a, "par"_a.none(), "sess"_a.none());
  finish::bind(m);
}
