/*
 * Converts quantisation tables between the core's records and Python dicts. Reading checks each
 * field's kind and range and names the tensor and field in its errors; it also keeps the key
 * order, the unknown fields and the original `qcoeff` object, so that writing can restore them.
 * Writing builds an entry in a default order and then rearranges it to the order read. To hand a
 * table back, take the caller's entries first, then clear and refill the same dict: entries judged
 * unwritten return as the caller's own objects, the rest are converted anew.
 */
#include "common/py/quant_tab_bridge.h"

#include <nanobind/stl/string.h>

#include <cmath>
#include <set>

#include "common/error.h"
#include "common/py/bridge.h"
#include "common/py/tensor_bridge.h"

namespace vexo::py {

namespace {

[[noreturn]] void bad(const std::string& key, const char* field, const char* want) {
  throw TypeError("quant_tab['" + key + "']['" + field + "'] must be " + want);
}

// Accepts whatever float() does. A failed conversion leaves a Python error pending, which must be
// cleared before the C++ exception that names the field replaces it.
double to_double(nb::handle v, const std::string& key, const char* field) {
  PyObject* f = PyNumber_Float(v.ptr());
  if (!f) {
    PyErr_Clear();
    bad(key, field, "a list of numbers");
  }
  double d = PyFloat_AsDouble(f);
  Py_DECREF(f);
  return d;
}

// A number (read from a file or a description) that no 64-bit integer holds.
[[noreturn]] void out_of_range(nb::handle v, const std::string& key, const char* field) {
  throw Error("quant_tab['" + key + "']['" + field + "'] holds " + text(nb::repr(v)) + ", which is no 64-bit integer");
}

// Whether `d` converts to int64 without leaving its range (false for inf and nan).
bool fits_int64(double d) { return d >= -9223372036854775808.0 && d < 9223372036854775808.0; }

int64_t to_int(nb::handle v, const std::string& key, const char* field) {
  // Integers, NumPy's included, take this exact path first; through a double, 2^53 + 1 would lose
  // its last bit.
  PyObject* i = PyNumber_Index(v.ptr());
  if (!i) {
    PyErr_Clear();
    // Whole floats are accepted as integers, as list arithmetic upstream may make them;
    // the range is checked before the cast, which is undefined outside it.
    double d = to_double(v, key, field);
    // 3.0 gives 3, 2.5 is a type error, and 1e19 or inf is a range error. An infinity equals its
    // own truncation, so the whole-number test alone would let it reach the cast.
    if (!fits_int64(d)) out_of_range(v, key, field);
    if (d != std::trunc(d)) bad(key, field, "a list of integers");
    return static_cast<int64_t>(d);
  }
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(i, &overflow);
  Py_DECREF(i);
  if (overflow) out_of_range(v, key, field);
  // -1 is a legitimate value as well as the failure mark; only a pending Python error tells them
  // apart.
  if (x == -1 && PyErr_Occurred()) throw nb::python_error();
  return x;
}

bool is_seq(nb::handle v) { return PySequence_Check(v.ptr()) && !nb::isinstance<nb::str>(v); }

std::vector<double> doubles(nb::handle v, const std::string& key, const char* field) {
  // Iterables that are no sequences, such as sets, pass too. A bare number or None has neither
  // property and is refused here by field name, before the loop could raise an unnamed Python
  // error. An empty list gives an empty vector.
  if (!is_seq(v) && !nb::hasattr(v, "__iter__")) bad(key, field, "a list of numbers");
  std::vector<double> out;
  for (nb::handle x : v) out.push_back(to_double(x, key, field));
  return out;
}

std::vector<int64_t> ints(nb::handle v, const std::string& key, const char* field) {
  if (!is_seq(v) && !nb::hasattr(v, "__iter__")) bad(key, field, "a list of integers");
  std::vector<int64_t> out;
  for (nb::handle x : v) out.push_back(to_int(x, key, field));
  return out;
}

std::string str_of(nb::handle v, const std::string& key, const char* field) {
  if (!nb::isinstance<nb::str>(v)) bad(key, field, "a string");
  return nb::cast<std::string>(v);
}

nb::object get(nb::handle d, const char* field) {
  PyObject* v = PyDict_GetItemString(d.ptr(), field);
  return v ? nb::borrow(v) : nb::object();
}

nb::object require(nb::handle d, const char* field, const std::string& key) {
  nb::object v = get(d, field);
  if (!v.is_valid()) throw TypeError("quant_tab['" + key + "'] has no '" + field + "'");
  return v;
}

// A Python object held by the core: the reference is dropped under the GIL, whichever thread
// lets the last copy go.
}  // namespace

std::shared_ptr<void> hold_py(nb::handle v) {
  // The new reference is released into the shared_ptr, whose deleter owes the one matching
  // decrement. Copies of the pointer leave Python's count alone, so they need no interpreter lock.
  return std::shared_ptr<void>(nb::borrow(v).release().ptr(), [](void* o) {
    // Once the interpreter has shut down, the lock can't be taken and the object can't be
    // released, so the reference is simply abandoned.
    if (!Py_IsInitialized()) return;
    nb::gil_scoped_acquire gil;
    Py_DECREF(static_cast<PyObject*>(o));
  });
}

namespace {

// Hands out a reference of its own, leaving the core's untouched; the caller must hold the GIL.
nb::object held(const std::shared_ptr<void>& v) { return nb::borrow(static_cast<PyObject*>(v.get())); }

// Every field the entry record knows; the others travel as extras.
bool known_field(std::string_view f) {
  // Must match the fields qpar_from_py reads. A name listed here but not read there would be
  // dropped silently; one read there but not listed would be stored twice, as a field and as an
  // extra.
  static const char* const known[] = {"name", "dtype", "qtype", "qmethod", "min", "max", "scale", "zero_point",
                                      "ori_min", "ori_max", "ori_scale", "shape", "sparse", "narrow_range",
                                      "qcoeff", "is_inter", "fake_convert", "custom", "s", "qmode",
                                      "qmode_dtype", "qmode_scale", "qmode_zero_point", "qmode_mean",
                                      "qmode_std", "qmode_multipliers", "qmode_shifts", "qmode_offsets",
                                      "qmode_op_name", "dtype_fix"};
  for (const char* k : known)
    if (f == k) return true;
  return false;
}

nb::list list_of(const std::vector<double>& v) {
  nb::list l;
  for (double x : v) l.append(x);
  return l;
}

nb::list list_of(const std::vector<int64_t>& v) {
  nb::list l;
  for (int64_t x : v) l.append(x);
  return l;
}

}  // namespace

// Reads the eight required fields first, so a missing one is reported before any fault in an
// optional field. `key` serves only the error messages; the record's name comes from the entry's
// own `name`.
QPar qpar_from_py(nb::handle d, const std::string& key) {
  if (!nb::isinstance<nb::dict>(d)) throw TypeError("quant_tab['" + key + "'] must be a dict");
  QPar p;
  p.name = str_of(require(d, "name", key), key, "name");
  p.dtype = str_of(require(d, "dtype", key), key, "dtype");
  nb::object qtype = require(d, "qtype", key);
  // The key must be present, but None is a valid value and leaves the optional empty; qpar_to_py
  // writes it back as None.
  if (!qtype.is_none()) p.qtype = str_of(qtype, key, "qtype");
  p.qmethod = str_of(require(d, "qmethod", key), key, "qmethod");
  p.min = doubles(require(d, "min", key), key, "min");
  p.max = doubles(require(d, "max", key), key, "max");
  p.scale = doubles(require(d, "scale", key), key, "scale");
  p.zero_point = ints(require(d, "zero_point", key), key, "zero_point");

  // These helpers leave an absent field unset. A field present as None is not absent: the list and
  // string helpers refuse it with a type error.
  auto opt_doubles = [&](const char* f, std::optional<std::vector<double>>& out) {
    if (nb::object v = get(d, f); v.is_valid()) out = doubles(v, key, f);
  };
  auto opt_ints = [&](const char* f, std::optional<std::vector<int64_t>>& out) {
    if (nb::object v = get(d, f); v.is_valid()) out = ints(v, key, f);
  };
  auto opt_bool = [&](const char* f, std::optional<bool>& out) {
    if (nb::object v = get(d, f); v.is_valid()) out = truthy(v);
  };
  auto opt_str = [&](const char* f, std::optional<std::string>& out) {
    if (nb::object v = get(d, f); v.is_valid()) out = str_of(v, key, f);
  };
  opt_doubles("ori_min", p.ori_min);
  opt_doubles("ori_max", p.ori_max);
  opt_doubles("ori_scale", p.ori_scale);
  opt_ints("shape", p.shape);
  if (nb::object v = get(d, "sparse"); v.is_valid()) p.sparse = to_int(v, key, "sparse");
  opt_bool("narrow_range", p.narrow_range);
  // Kept twice: as a bool for the core to use and as the original object, so that a value such as
  // 1 need not come back as True.
  if (nb::object v = get(d, "qcoeff"); v.is_valid()) {
    p.qcoeff = truthy(v);
    p.qcoeff_raw = hold_py(v);
  }
  opt_bool("is_inter", p.is_inter);
  if (nb::object v = get(d, "fake_convert"); v.is_valid()) {
    if (!nb::isinstance<nb::dict>(v)) bad(key, "fake_convert", "a dict");
    ordered_map<std::string, FakeConvert> fc;
    for (auto [k, sub] : nb::borrow<nb::dict>(v)) {
      FakeConvert c;
      // A missing field is named in its sub-entry, not in the entry that holds it.
      if (!nb::isinstance<nb::dict>(sub)) bad(key, "fake_convert", "a dict of dicts");
      // The half-open quotes are completed by the message in `require`: for entry x and sub-entry
      // y it reads quant_tab['x']['fake_convert']['y'] has no 'min'. The key goes through str()
      // because its type is checked only when the sub-entry is stored.
      const std::string sub_key = key + "']['fake_convert']['" + nb::cast<std::string>(nb::str(k));
      c.min = doubles(require(sub, "min", sub_key), key, "fake_convert.min");
      c.max = doubles(require(sub, "max", sub_key), key, "fake_convert.max");
      c.dtype = str_of(require(sub, "dtype", sub_key), key, "fake_convert.dtype");
      nb::object q = require(sub, "qtype", sub_key);
      if (!q.is_none()) c.qtype = str_of(q, key, "fake_convert.qtype");
      if (nb::object s = get(sub, "scale"); s.is_valid()) c.scale = doubles(s, key, "fake_convert.scale");
      if (nb::object z = get(sub, "zero_point"); z.is_valid()) c.zero_point = ints(z, key, "fake_convert.zero_point");
      fc[str_of(k, key, "fake_convert")] = std::move(c);
    }
    p.fake_convert = std::move(fc);
  }
  // A custom range is all or nothing: once the key is present, each of its four lists is required.
  if (nb::object v = get(d, "custom"); v.is_valid()) {
    CustomRange c;
    c.min_from = doubles(require(v, "min_from", key), key, "custom.min_from");
    c.max_from = doubles(require(v, "max_from", key), key, "custom.max_from");
    c.min_to = doubles(require(v, "min_to", key), key, "custom.min_to");
    c.max_to = doubles(require(v, "max_to", key), key, "custom.max_to");
    p.custom = std::move(c);
  }
  if (nb::object v = get(d, "s"); v.is_valid()) {
    std::vector<QPar::Factor> s;
    for (nb::handle x : v) {
      // Remembers how the factor was spelled: 3 comes back as 3 and 3.0 as 3.0. Python's bool is a
      // subclass of int and is excluded, so True becomes the float 1.0. NumPy's int64 is no Python
      // int and also comes back as a float.
      const bool integer = nb::isinstance<nb::int_>(x) && !nb::isinstance<nb::bool_>(x);
      const double value = to_double(x, key, "s");
      // An integer factor is written back as one, through 64 bits.
      if (integer && !fits_int64(value)) out_of_range(x, key, "s");
      s.push_back({value, integer});
    }
    p.s = std::move(s);
  }
  opt_str("qmode", p.qmode);
  opt_str("qmode_dtype", p.qmode_dtype);
  opt_doubles("qmode_scale", p.qmode_scale);
  opt_ints("qmode_zero_point", p.qmode_zero_point);
  opt_doubles("qmode_mean", p.qmode_mean);
  opt_doubles("qmode_std", p.qmode_std);
  opt_ints("qmode_multipliers", p.qmode_multipliers);
  opt_ints("qmode_shifts", p.qmode_shifts);
  opt_ints("qmode_offsets", p.qmode_offsets);
  opt_str("qmode_op_name", p.qmode_op_name);
  opt_bool("dtype_fix", p.dtype_fix);
  auto order = std::make_shared<std::vector<std::string>>();
  for (auto [k, v] : nb::borrow<nb::dict>(d)) {
    if (!nb::isinstance<nb::str>(k)) continue;
    std::string field = nb::cast<std::string>(k);
    // Copied into the order before the next line moves the string away. Extras are listed as well,
    // so they too regain their place.
    order->push_back(field);
    if (!known_field(field)) p.extra.push_back({std::move(field), hold_py(v)});
  }
  p.key_order = std::move(order);
  return p;
}

QuantTab quant_tab_from_py(nb::handle obj) {
  QuantTab tab;
  if (obj.is_none()) return tab;
  if (!nb::isinstance<nb::dict>(obj)) throw TypeError("quant_tab must be a dict");
  for (auto [k, v] : nb::borrow<nb::dict>(obj)) {
    // A table read from a file or a description may have keys of any type.
    if (!nb::isinstance<nb::str>(k)) throw TypeError("quant_tab's keys must be tensor names, not " + text(nb::repr(k)));
    std::string key = nb::cast<std::string>(k);
    tab[key] = qpar_from_py(v, key);
  }
  return tab;
}

// Works in two passes: the fields go into `d` in the default order, then, if the record was read
// from a dict, into `ordered` by the remembered keys. Needs the GIL.
nb::dict qpar_to_py(const QPar& p) {
  nb::dict d;
  d["name"] = p.name;
  d["dtype"] = p.dtype;
  // The order in which the quantiser creates the fields.
  d["qmethod"] = p.qmethod;
  d["qtype"] = p.qtype ? nb::object(py_str(*p.qtype)) : nb::none();
  d["min"] = list_of(p.min);
  d["max"] = list_of(p.max);
  d["scale"] = list_of(p.scale);
  d["zero_point"] = list_of(p.zero_point);
  if (p.shape) d["shape"] = list_of(*p.shape);
  if (p.sparse) d["sparse"] = *p.sparse;
  if (p.ori_min) d["ori_min"] = list_of(*p.ori_min);
  if (p.ori_max) d["ori_max"] = list_of(*p.ori_max);
  if (p.ori_scale) d["ori_scale"] = list_of(*p.ori_scale);
  if (p.narrow_range) d["narrow_range"] = *p.narrow_range;
  if (p.qcoeff) {
    nb::object raw = p.qcoeff_raw ? held(p.qcoeff_raw) : nb::object();
    // The original object is reused only while its truth value still matches the flag. An entry
    // read with 1 gives 1 back if the core left it true, and False if the core cleared it.
    d["qcoeff"] = raw.is_valid() && truthy(raw) == *p.qcoeff ? raw : nb::cast(*p.qcoeff);
  }
  if (p.is_inter) d["is_inter"] = *p.is_inter;
  if (p.fake_convert) {
    nb::dict fc;
    for (const auto& [k, c] : *p.fake_convert) {
      nb::dict sub;
      sub["min"] = list_of(c.min);
      sub["max"] = list_of(c.max);
      sub["dtype"] = c.dtype;
      sub["qtype"] = c.qtype ? nb::object(py_str(*c.qtype)) : nb::none();
      if (c.scale) sub["scale"] = list_of(*c.scale);
      if (c.zero_point) sub["zero_point"] = list_of(*c.zero_point);
      fc[py_str(k)] = sub;
    }
    d["fake_convert"] = fc;
  }
  if (p.custom) {
    nb::dict c;
    c["min_from"] = list_of(p.custom->min_from);
    c["max_from"] = list_of(p.custom->max_from);
    c["min_to"] = list_of(p.custom->min_to);
    c["max_to"] = list_of(p.custom->max_to);
    d["custom"] = c;
  }
  if (p.s) {
    nb::list l;
    // The cast back to int64 stays in range for factors read by qpar_from_py, which checked the
    // integer ones.
    for (const auto& f : *p.s) {
      if (f.integer)
        l.append(static_cast<int64_t>(f.value));
      else
        l.append(f.value);
    }
    d["s"] = l;
  }
  if (p.qmode) d["qmode"] = *p.qmode;
  if (p.qmode_dtype) d["qmode_dtype"] = *p.qmode_dtype;
  if (p.qmode_scale) d["qmode_scale"] = list_of(*p.qmode_scale);
  if (p.qmode_zero_point) d["qmode_zero_point"] = list_of(*p.qmode_zero_point);
  if (p.qmode_mean) d["qmode_mean"] = list_of(*p.qmode_mean);
  if (p.qmode_std) d["qmode_std"] = list_of(*p.qmode_std);
  if (p.qmode_multipliers) d["qmode_multipliers"] = list_of(*p.qmode_multipliers);
  if (p.qmode_shifts) d["qmode_shifts"] = list_of(*p.qmode_shifts);
  if (p.qmode_offsets) d["qmode_offsets"] = list_of(*p.qmode_offsets);
  if (p.qmode_op_name) d["qmode_op_name"] = *p.qmode_op_name;
  if (p.dtype_fix) d["dtype_fix"] = *p.dtype_fix;
  for (const auto& x : p.extra) d[py_str(x.key)] = held(x.value);
  // `w_int` is no known field, so one read from a dict travels as an extra. Writing the core's own
  // array after the extras lets it replace that older value.
  if (p.w_int) d["w_int"] = to_numpy(*p.w_int);
  // A record with no remembered order, such as one not read from a dict, keeps the default order.
  if (!p.key_order) return d;
  nb::dict ordered;
  for (const auto& k : *p.key_order) {
    nb::str key = py_str(k);
    // A remembered field that the core has since unset is missing from `d` and is skipped. The
    // lookup lends its reference; storing the value in `ordered` takes a new one.
    if (PyObject* v = PyDict_GetItem(d.ptr(), key.ptr())) ordered[key] = nb::handle(v);
  }
  // Fields the core added since the entry was read go last, in default order: an entry that gains
  // `qmode` keeps the caller's keys in place and ends with `qmode`.
  for (auto [k, v] : d)
    if (!PyDict_Contains(ordered.ptr(), k.ptr())) ordered[k] = v;
  return ordered;
}

namespace {

// Python's cycle collector paused while a table's records are made: they hold no cycles, and
// each of its runs walks every live object, so over a table of many thousand entries its runs
// cost more than the records.
struct CollectorPause {
  // Holds whether the collector was on before, so pauses nest: an inner one finds it off and
  // leaves it off. Copying is deleted since a copy's destructor could switch the collector on
  // early.
  const int was = PyGC_Disable();
  CollectorPause() = default;
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
  // Runs on exceptions too, so a failed conversion does not leave the collector off.
  ~CollectorPause() {
    if (was) PyGC_Enable();
  }
};

}  // namespace

nb::dict quant_tab_to_py(const QuantTab& tab) {
  const CollectorPause pause;
  nb::dict d;
  for (const auto& [k, p] : tab) d[py_str(k)] = qpar_to_py(p);
  return d;
}

void quant_tab_assign_py(nb::handle target, const QuantTab& tab) {
  if (target.is_none()) return;
  const CollectorPause pause;
  // Clearing keeps the dict object itself, so everyone holding it sees the new table. It also
  // resets the order, because assigning to an existing key would leave that key in its old
  // position.
  PyDict_Clear(target.ptr());
  for (const auto& [k, p] : tab) target[py_str(k)] = qpar_to_py(p);
}

nb::dict caller_entries(nb::handle target) {
  // A target of another type gives an empty dict as well; in edit_caller_tab the type error then
  // comes from quant_tab_from_py.
  if (target.is_none() || !PyDict_Check(target.ptr())) return nb::dict();
  // The copy has its own keys but shares the entry dicts, which is what lets an untouched entry
  // return as the very same object.
  PyObject* copy = PyDict_Copy(target.ptr());
  if (!copy) throw nb::python_error();
  return nb::steal<nb::dict>(copy);
}

namespace {

// Shared refill behind assign_written and assign_changed; `written(k, p)` decides whether an entry
// is converted. `before` must be a separate dict, not `target` itself, since `target` is emptied
// before the first lookup. Entries no longer in `tab` disappear from `target`.
template <class Written>
void assign_kept(nb::handle target, const QuantTab& tab, const nb::dict& before, Written&& written) {
  if (target.is_none()) return;
  const CollectorPause pause;
  PyDict_Clear(target.ptr());
  for (const auto& [k, p] : tab) {
    nb::str key = py_str(k);
    // A borrowed pointer that `before` keeps alive although `target` has been cleared. This form
    // of the lookup also lets a real error be told from a missing key.
    PyObject* own = PyDict_GetItemWithError(before.ptr(), key.ptr());
    if (!own && PyErr_Occurred()) throw nb::python_error();
    // A name the caller never had is converted without asking `written`.
    if (own && !written(k, p))
      target[key] = nb::handle(own);
    else
      target[key] = qpar_to_py(p);
  }
}

}  // namespace

void assign_written(nb::handle target, const QuantTab& tab, const std::vector<std::string>& written,
                    const nb::dict& before) {
  // A set, because it is searched for the table's entries. A written name that `tab` no longer
  // holds has no effect.
  const std::set<std::string> names(written.begin(), written.end());
  assign_kept(target, tab, before, [&](const std::string& k, const QPar&) { return names.count(k) > 0; });
}

void assign_changed(nb::handle target, const QuantTab& tab, const QuantTab& was, const nb::dict& before) {
  assign_kept(target, tab, before, [&](const std::string& k, const QPar& p) {
    // Say the caller passed a, b and c, and the call altered b and erased c: a returns as the
    // caller's own object, b is converted and c is gone. The end test must come first, as it
    // guards the dereference for a name `was` lacks.
    auto it = was.find(k);
    return it == was.end() || !same_entry(it->second, p);
  });
}

}  // namespace vexo::py
