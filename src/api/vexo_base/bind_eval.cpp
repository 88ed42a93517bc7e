// The board evaluations on VEXOBase; the work is board_eval's, this file maps the API
// object and its runtime binding (reached by attribute, so a stand-in runtime serves too).
#include "api/vexo_base/bind_eval.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "api/vexo_base/board_eval.h"
#include "api/vexo_base/vexo_base.h"
#include "common/error.h"
#include "common/log.h"
#include "common/py/bridge.h"

namespace vexo::vexo_base_py {
namespace {

namespace nb = nanobind;
namespace be = vexo::board_eval;
using namespace nb::literals;
using vexo::py::text;
using vexo::py::truthy;

// Only a Python str gives text. None and any other type, such as an int, give nullopt; they are
// neither converted with str() nor refused.
std::optional<std::string> opt_text(nb::handle v) {
  if (v.is_none() || !nb::isinstance<nb::str>(v)) return std::nullopt;
  return text(v);
}

// A count of a detail dict. A missing key is the dict's own KeyError; a value that is no
// whole number (or past 64 bits) is refused by its key, which a failed cast would not name.
int64_t count_entry(nb::handle detail, const char* key, const char* what) {
  nb::object v = detail[key];
  // PyNumber_Index takes ints and objects with `__index__`, so True counts as 1, while 4.0 and "4"
  // are refused rather than truncated or parsed. It returns a new reference, hence the decref
  // below.
  PyObject* idx = PyNumber_Index(v.ptr());
  long long n = -1;
  if (idx) {
    n = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
  }
  // -1 is both a possible count and PyLong_AsLongLong's error mark, so the pending error decides:
  // a stored -1 is returned, while 2**63 overflows and is refused.
  if (!idx || (n == -1 && PyErr_Occurred())) {
    // The Python error has to go before repr runs more Python code and a C++ exception takes its
    // place.
    PyErr_Clear();
    throw vexo::TypeError(std::string(key) + " of the " + what + " is " + text(nb::repr(v)) +
                          ", not a whole number that fits 64 bits");
  }
  return n;
}

// The total is taken as given, not summed from the other three. Other keys are ignored, and of
// several bad entries the first one read is reported.
be::MemoryDetail memory_from_py(nb::handle detail) {
  // Read key by key in report order.
  be::MemoryDetail d;
  d.weight_memory = count_entry(detail, "weight_memory", "memory detail");
  d.internal_memory = count_entry(detail, "internal_memory", "memory detail");
  d.other_memory = count_entry(detail, "other_memory", "memory detail");
  d.total_memory = count_entry(detail, "total_memory", "memory detail");
  return d;
}

// The keys match those of memory_from_py, so a dict returned by eval_memory can be handed to
// format_memory_detail.
nb::dict memory_to_py(const be::MemoryDetail& d) {
  nb::dict out;
  out["weight_memory"] = d.weight_memory;
  out["internal_memory"] = d.internal_memory;
  out["other_memory"] = d.other_memory;
  out["total_memory"] = d.total_memory;
  return out;
}

// "string" is left out when there is no text, because format_perf_detail tests for the key's
// presence. "layers" comes only with it and is an empty dict here.
nb::dict perf_to_py(const be::PerfDetail& d) {
  nb::dict out;
  if (d.string) {
    out["string"] = *d.string;
    out["layers"] = nb::dict();
  }
  out["total_time"] = d.total_time;
  return out;
}

// Lets board_eval drive the Python object without knowing Python. Attributes are looked up anew on
// each call, so a runtime replaced in between is picked up, and the GIL must be held throughout.
class PySession : public be::EvalSession {
 public:
  explicit PySession(nb::handle self) : self_(self) {}

  bool use_simulator() override { return truthy(self_.attr("use_simulator")); }
  bool has_runtime() override { return !self_.attr("vexo_runtime").is_none(); }
  bool has_dynamic_shapes() override {
    return truthy(nb::module_::import_("vexo.api.ground_kit").attr("dym_shapes")(self_));
  }
  bool is_arm64() override { return truthy(self_.attr("is_arm64")); }
  std::optional<std::string> npu_target() override { return opt_text(self_.attr("npu_target")); }
  bool has_model() override { return !nb::getattr(self_, "vexo_model", nb::none()).is_none(); }
  // Needs has_model() to be true: len() of None raises a TypeError, and a missing attribute raises
  // too.
  uint64_t model_size() override { return nb::len(nb::object(self_.attr("vexo_model"))); }
  void build_graph() override { rt().attr("build_graph")(self_.attr("vexo_model")); }

  std::string target_soc() override {
    // A runtime without this attribute and one that holds None both give an empty string.
    nb::object soc = nb::getattr(rt(), "target_soc", nb::none());
    return soc.is_none() ? std::string() : text(nb::str(soc));
  }
  bool get_graph_is_built() override { return truthy(rt().attr("get_graph_is_built")()); }
  void set_generated_inputs(bool is_dynamic) override {
    rt().attr("set_inputs")("inputs"_a = nb::none(), "data_format"_a = nb::none(), "eval_perf"_a = true,
                            "is_dynamic"_a = is_dynamic);
  }
  void run() override { rt().attr("run")(); }
  void get_outputs() override { rt().attr("get_outputs")(); }
  bool get_perf_debug() override { return truthy(rt().attr("get_perf_debug")()); }
  std::string get_run_perf() override { return text(rt().attr("get_run_perf")()); }
  int64_t get_run_perf_detail_len() override { return nb::cast<int64_t>(rt().attr("get_run_perf_detail_len")()); }
  std::string get_run_perf_detail(int64_t n) override { return text(rt().attr("get_run_perf_detail")(n)); }
  int64_t get_run_time_on_hardware() override { return nb::cast<int64_t>(rt().attr("get_run_time_on_hardware")()); }
  void set_hardware_freq() override { rt().attr("set_hardware_freq")(); }
  be::FreqRecord get_hardware_freq() override {
    nb::object record = rt().attr("get_hardware_freq")();
    // None under a key gives nullopt, which stays distinct from an empty list. Items go through
    // str(), so [1200, 1800] becomes "1200", "1800". A missing key raises.
    auto values = [&record](const char* key) -> std::optional<std::vector<std::string>> {
      nb::object v = record[key];
      if (v.is_none()) return std::nullopt;
      std::vector<std::string> out;
      for (nb::handle item : v) out.push_back(text(nb::str(item)));
      return out;
    };
    // The values fill FreqRecord by position, so this order must follow its fields.
    return {values("cpu"), values("npu"), values("ddr")};
  }
  std::optional<std::string> drv_rt_ver() override { return opt_text(nb::getattr(rt(), "drv_rt_ver", nb::none())); }
  bool get_eval_memory() override { return truthy(rt().attr("get_eval_memory")()); }
  int64_t get_memory_detail_len() override { return nb::cast<int64_t>(rt().attr("get_memory_detail_len")()); }
  std::string get_memory_detail(int64_t n) override { return text(rt().attr("get_memory_detail")(n)); }
  be::MemoryDetail get_memory_detail_from_query() override {
    return memory_from_py(rt().attr("get_memory_detail_from_query")());
  }

 private:
  // Calls through this need has_runtime() to be true, since None has none of these methods.
  nb::object rt() { return self_.attr("vexo_runtime"); }
  // Borrowed, not counted: a session must stay within the bound call, whose caller keeps the
  // object alive.
  nb::handle self_;
};

}  // namespace

// VEXOBase must already be registered on the module, as the methods are added to that existing
// class.
void bind_eval(nb::module_& m) {
  auto cls = nb::borrow<nb::class_<VEXOBase>>(m.attr("VEXOBase"));
  cls.def(
      "eval_perf",
      [](VEXOBase& b, nb::handle is_print, nb::handle fix_freq) {
        // Before the simulator check: a released object's simulator flag outlives its simulator.
        if (b.released) VEXOLog::e(b.released_or(be::kNoRuntime));
        // nb::find gives the Python object that already wraps `b`, so attributes set from Python
        // are visible to the session.
        PySession s(nb::find(&b));
        return be::eval_perf(s, truthy(is_print), truthy(fix_freq));
      },
      "is_print"_a.none(), "fix_freq"_a.none());
  cls.def(
      "format_perf_detail",
      [](VEXOBase& b, nb::dict detail) {
        be::PerfDetail d;
        // "total_time" is required, "string" is optional, and "layers" is not read.
        d.total_time = count_entry(detail, "total_time", "performance detail");
        if (detail.contains("string")) d.string = text(detail["string"]);
        nb::object rt = nb::find(&b).attr("vexo_runtime");
        return be::format_perf_detail(d, truthy(rt.attr("perf_debug")));
      },
      "detail"_a);
  cls.def("_get_run_perf_on_hardware", [](VEXOBase& b) -> nb::object {
    PySession s(nb::find(&b));
    auto d = be::_get_run_perf_on_hardware(s);
    // The explicit nb::object gives both branches one type; no result becomes None.
    return d ? nb::object(perf_to_py(*d)) : nb::none();
  });
  // Static because it works on the report text alone, with no object or runtime.
  cls.def_static(
      "_collect_hardware_perf_detail",
      [](const std::string& detail) { return perf_to_py(be::_collect_hardware_perf_detail(detail)); }, "detail"_a);
  cls.def(
      "eval_memory",
      [](VEXOBase& b, nb::handle is_print) -> nb::object {
        if (b.released) VEXOLog::e(b.released_or(be::kNoRuntime));
        PySession s(nb::find(&b));
        auto d = be::eval_memory(s, truthy(is_print));
        return d ? nb::object(memory_to_py(*d)) : nb::none();
      },
      "is_print"_a.none());
  cls.def(
      "format_memory_detail",
      [](VEXOBase& b, nb::handle detail) {
        // The counts are checked before the model is touched, so a bad entry is reported first.
        // The model must still be present for its length.
        be::MemoryDetail d = memory_from_py(detail);
        return be::format_memory_detail(d, nb::len(nb::object(nb::find(&b).attr("vexo_model"))));
      },
      "detail"_a);
  cls.def("_get_memory_detail_on_hardware", [](VEXOBase& b) -> nb::object {
    PySession s(nb::find(&b));
    auto d = be::_get_memory_detail_on_hardware(s);
    return d ? nb::object(memory_to_py(*d)) : nb::none();
  });
  cls.def_static(
      "_collect_memory_detail",
      [](const std::string& memory_detail_str) { return memory_to_py(be::_collect_memory_detail(memory_detail_str)); },
      "memory_detail_str"_a);
}

}  // namespace vexo::vexo_base_py
