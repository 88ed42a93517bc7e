#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>

#include "api/vexo_runtime/runtime.h"
#include "common/py/bridge.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace rt = vexo::runtime;

namespace {

nb::object opt_str(const std::optional<std::string>& s) { return s ? nb::cast(*s) : nb::none(); }

// The binding object: the core runtime plus the board record, which stays a Python value.
struct PyRuntime {
  std::unique_ptr<rt::VEXORuntime> core;
  std::shared_ptr<nb::object> board_info = std::make_shared<nb::object>(nb::str(""));
  rt::VEXORuntime& get() { return *core; }
};

// The board connection's functions, looked up on its module at each call.
rt::BoardHooks board_hooks(std::shared_ptr<nb::object> board_info) {
  auto platform = [] { return nb::module_::import_("vexo.api.vexo_platform"); };
  rt::BoardHooks h;
  h.get_adb_path = [platform] {
    nb::object r = platform().attr("get_adb_path")();
    return r.is_none() ? std::nullopt : std::optional<std::string>(vexo::py::text(r));
  };
  h.get_rly_path = [platform] {
    nb::object r = platform().attr("get_rly_path")();
    return r.is_none() ? std::nullopt : std::optional<std::string>(vexo::py::text(r));
  };
  h.get_board_info = [platform, board_info](const auto& adb, const auto& id) {
    *board_info = platform().attr("get_board_info")(opt_str(adb), opt_str(id));
  };
  h.check_and_update_npu_libs = [platform, board_info](const auto& adb, const std::string& soc, const auto& id) {
    platform().attr("check_and_update_npu_libs")(opt_str(adb), *board_info, soc, opt_str(id));
  };
  h.start_rly_or_adb = [platform](const auto& adb, const std::string& soc, const auto& id) {
    platform().attr("start_rly_or_adb")(opt_str(adb), soc, opt_str(id));
  };
  h.remove_adb_forward = [platform](const auto& adb, const auto& id) {
    platform().attr("remove_adb_forward")(opt_str(adb), opt_str(id));
  };
  h.restart_vexo_server = [platform, board_info](const auto& adb, const std::string& soc, const auto& id) {
    platform().attr("restart_vexo_server")(opt_str(adb), *board_info, soc, opt_str(id));
  };
  h.get_vexo_lib_path = [platform](const std::string& name) {
    return vexo::py::text(platform().attr("get_vexo_lib_path")(name));
  };
  h.set_freq = [platform](const char* name, const auto& adb, const std::string& soc, const auto& id, bool arm64) {
    platform().attr(name)(opt_str(adb), soc, opt_str(id), arm64);
  };
  h.debug_full_runtime = [] {
    nb::object base = nb::module_::import_("vexo.api.vexo_base");
    return nb::hasattr(base, "DEBUG_FULL_RUNTIME") && vexo::py::truthy(base.attr("DEBUG_FULL_RUNTIME"));
  };
  return h;
}

// One pass-through flag as the record's unsigned field takes it: an integer (anything with
// __index__) or a NumPy bool, which has no integer index but is a flag all the same.
unsigned int pass_through_flag(nb::handle flag, size_t i) {
  if (nb::isinstance(flag, nb::module_::import_("numpy").attr("bool_"))) return vexo::py::truthy(flag) ? 1u : 0u;
  const std::string at = "inputs_pass_through[" + std::to_string(i) + "]";
  int64_t v = 0;
  try {
    v = vexo::py::to_int64(flag);
  } catch (const nb::python_error&) {
    throw vexo::TypeError(at + " must be an integer flag (0 or 1), got " + vexo::py::text(nb::repr(flag)));
  }
  if (v < 0 || v > static_cast<int64_t>(UINT32_MAX))
    throw vexo::Error(at + " = " + std::to_string(v) + " does not fit the unsigned 32-bit pass-through field");
  return static_cast<unsigned int>(v);
}

nb::object float_array(const rt::Output& out) {
  nb::module_ np = nb::module_::import_("numpy");
  nb::bytes raw(reinterpret_cast<const char*>(out.data.data()), out.data.size() * 4);
  nb::list shape;
  for (auto d : out.shape) shape.append(d);
  return np.attr("frombuffer")(raw, "dtype"_a = "float32").attr("reshape")(nb::tuple(shape)).attr("copy")();
}

}  // namespace

NB_MODULE(vexo_runtime, m) {
  vexo::py::init_bridge();
  nb::module_ vexo_platform = vexo::py::require_module("vexo.api.vexo_platform");
  m.attr("vexoLog") = vexo::py::require_module("vexo.api.vexo_log").attr("VEXOLog");
  m.attr("support_soc_npu_target") = vexo_platform.attr("support_soc_npu_target");
  nb::exception<rt::RuntimeFailure>(m, "RuntimeFailure", PyExc_Exception);

  m.attr("VEXO_QUERY_IN_OUT_NUM") = int(VEXO_QUERY_IN_OUT_NUM);
  m.attr("VEXO_QUERY_INPUT_ATTR") = int(VEXO_QUERY_INPUT_ATTR);
  m.attr("VEXO_QUERY_OUTPUT_ATTR") = int(VEXO_QUERY_OUTPUT_ATTR);
  m.attr("VEXO_QUERY_PERF_DETAIL") = int(VEXO_QUERY_PERF_DETAIL);
  m.attr("VEXO_QUERY_PERF_RUN") = int(VEXO_QUERY_PERF_RUN);
  m.attr("VEXO_QUERY_SDK_VERSION") = int(VEXO_QUERY_SDK_VERSION);
  m.attr("VEXO_QUERY_MEM_SIZE") = int(VEXO_QUERY_MEM_SIZE);
#define VEXO_FLAG(name) m.attr(#name) = static_cast<uint32_t>(name)
  VEXO_FLAG(VEXO_FLAG_PRIOR_HIGH);
  VEXO_FLAG(VEXO_FLAG_PRIOR_MEDIUM);
  VEXO_FLAG(VEXO_FLAG_PRIOR_LOW);
  VEXO_FLAG(VEXO_FLAG_ASYNC_MASK);
  VEXO_FLAG(VEXO_FLAG_COLLECT_PERF_MASK);
  VEXO_FLAG(VEXO_FLAG_EXECUTE_FALLBACK_PRIOR_DEVICE_GPU);
  VEXO_FLAG(VEXO_FLAG_PRIV_COLLECT_MEMPROFILE_MASK);
  VEXO_FLAG(VEXO_FLAG_PRIV_VEXO_PRECOMPILE_MASK);
  VEXO_FLAG(VEXO_FLAG_LOAD_MODEL_IN_NPU);
  VEXO_FLAG(VEXO_FLAG_PRIV_DUMP_FEATURE);
  VEXO_FLAG(VEXO_FLAG_PRIV_DUMP_NEED_QUANT);
  VEXO_FLAG(VEXO_FLAG_PRIV_DUMP_FEATURE_QUANT);
  VEXO_FLAG(VEXO_FLAG_PRIV_TRANSFER_SPLIT_MODEL);
#undef VEXO_FLAG
  m.attr("PRECOMPILE_MIN_DRV_VER") = rt::PRECOMPILE_MIN_DRV_VER;
  nb::dict types, formats, format_str, codes;
  for (const auto& [k, v] : rt::vexo_input_data_type()) types[vexo::py::py_str(k)] = v;
  for (const auto& [k, v] : rt::vexo_input_data_format()) formats[vexo::py::py_str(k)] = v;
  for (const auto& [k, v] : rt::vexo_input_data_format_str()) format_str[nb::int_(k)] = v;
  for (const auto& [k, v] : rt::vexo_runtime_api_ret_code()) codes[vexo::py::py_str(k)] = v;
  m.attr("vexo_input_data_type") = types;
  m.attr("vexo_input_data_format") = formats;
  m.attr("vexo_input_data_format_str") = format_str;
  m.attr("vexo_runtime_api_ret_code") = codes;
  m.attr("record_sizes") = nb::make_tuple(sizeof(VEXODevInitExtend), sizeof(VEXORtInitExtend), sizeof(VEXOInput),
                                          sizeof(VEXORunExtend), sizeof(VEXOOutputExtend), sizeof(VEXOOutput),
                                          sizeof(VEXOInputOutputNum), sizeof(VEXOMEMSIZE), sizeof(VEXOPerfDetail),
                                          sizeof(VEXOPerfRun), sizeof(VEXODumpDetail), sizeof(VEXOTensorAttr));

  m.def("_extract_version", [](nb::handle text) {
    if (!nb::isinstance<nb::str>(text)) throw vexo::TypeError("expected string or bytes-like object");
    return rt::_extract_version(vexo::py::text(text));
  }, "text"_a);
  m.def("_version_to_num", &rt::_version_to_num, "ver_str"_a.none(), "max_parts"_a = 3, "part_size"_a = 1000);

  nb::class_<PyRuntime>(m, "VEXORuntime")
      .def(
          "__init__",
          [](PyRuntime* self, std::string root_dir, std::string target, std::optional<std::string> device_id,
             nb::handle perf_debug, nb::handle eval_memory, nb::handle async_mode, uint32_t core_mask,
             std::string fallback_prior_dev, nb::handle dump, std::string dump_type, nb::handle is_arm64) {
            new (self) PyRuntime();
            rt::RuntimeOptions opt{root_dir,
                                   target,
                                   device_id,
                                   vexo::py::truthy(perf_debug),
                                   vexo::py::truthy(eval_memory),
                                   vexo::py::truthy(async_mode),
                                   core_mask,
                                   fallback_prior_dev,
                                   vexo::py::truthy(dump),
                                   dump_type,
                                   vexo::py::truthy(is_arm64)};
            self->core = std::make_unique<rt::VEXORuntime>(opt, board_hooks(self->board_info));
          },
          "root_dir"_a, "target"_a, "device_id"_a.none(), "perf_debug"_a = false, "eval_memory"_a = false,
          "async_mode"_a = false, "core_mask"_a = 0, "fallback_prior_dev"_a = "cpu", "dump"_a = false,
          "dump_type"_a = "int8", "is_arm64"_a = false)
      .def_static("_get_hardware", &rt::VEXORuntime::_get_hardware, "target"_a)
      .def_static("_get_host_os_platform", &rt::VEXORuntime::_get_host_os_platform)
      .def_static(
          "_get_type_format",
          [](nb::handle dtype) -> nb::object {
            nb::object name = nb::getattr(dtype, "name", nb::none());
            if (nb::isinstance<nb::str>(name)) {
              std::string n = vexo::py::text(name);
              if (n == "int") return nb::str("i");
              if (n == "float" || n == "float32") return nb::str("f");
            }
            if (dtype.equal(nb::str("bool"))) return nb::str("?");
            return nb::int_(-1);
          },
          "dtype"_a)
      .def(
          "build_graph",
          [](PyRuntime& s, nb::bytes model, nb::handle load_model_in_npu) {
            std::vector<uint8_t> bytes(static_cast<const uint8_t*>(model.data()),
                                       static_cast<const uint8_t*>(model.data()) + model.size());
            return s.get().build_graph(bytes, vexo::py::truthy(load_model_in_npu));
          },
          "vexo_model"_a, "load_model_in_npu"_a = false)
      .def("_init_flags", [](PyRuntime& s, bool npu) { return s.get().init_flags(npu); }, "load_model_in_npu"_a = false)
      .def("get_transfer_size_info", [](PyRuntime& s, uint64_t n) { return s.get().get_transfer_size_info(n); },
           "vexo_model_size"_a)
      .def("get_in_out_num", [](PyRuntime& s) { return s.get().get_in_out_num(); })
      .def("get_output_shape", [](PyRuntime& s, uint32_t i) { return s.get().get_output_shape(i); }, "index"_a)
      .def(
          "get_tensor_attr",
          [](PyRuntime& s, uint32_t i, nb::handle is_output) {
            VEXOTensorAttr a = s.get().get_tensor_attr(i, vexo::py::truthy(is_output));
            nb::dict d;
            d["index"] = a.index;
            d["n_dims"] = a.n_dims;
            d["dims"] = std::vector<uint32_t>(a.dims, a.dims + 16);
            d["name"] = rt::tensor_attr_name(a);
            d["size"] = a.size;
            d["fmt"] = a.fmt;
            d["type"] = a.type;
            d["pass_through"] = a.pass_through;
            return d;
          },
          "index"_a, "is_output"_a = false)
      .def(
          "set_inputs",
          [](PyRuntime& s, nb::handle inputs_arg, nb::handle format_arg, nb::handle pass_through, nb::handle eval_perf,
             nb::handle is_dynamic) {
            nb::module_ np = nb::module_::import_("numpy");
            std::vector<rt::InputData> data;
            std::vector<std::string> formats;
            bool eval = vexo::py::truthy(eval_perf);
            // The evaluations generate their inputs and pass none of their own.
            if (!eval && (!nb::isinstance<nb::list>(inputs_arg) || !nb::isinstance<nb::list>(format_arg)))
              throw vexo::TypeError("set_inputs needs inputs and data_format lists unless eval_perf is set");
            nb::list inputs = eval ? nb::list() : nb::borrow<nb::list>(inputs_arg);
            nb::list data_format = eval ? nb::list() : nb::borrow<nb::list>(format_arg);
            if (!eval) {
              nb::list flags = pass_through.is_none() ? nb::list() : nb::list(pass_through);
              for (size_t i = 0; i < inputs.size(); ++i) {
                nb::object a = np.attr("ascontiguousarray")(inputs[i]);
                // The runtime reads every element in the host's byte order: a byte-swapped
                // array is converted, not sent as it lies in memory.
                if (!vexo::py::truthy(a.attr("dtype").attr("isnative")))
                  a = a.attr("astype")(a.attr("dtype").attr("newbyteorder")("="));
                std::string name = vexo::py::text(a.attr("dtype").attr("name"));
                auto it = rt::vexo_input_data_type().find(name);
                if (it == rt::vexo_input_data_type().end()) throw vexo::KeyError("'" + name + "'");
                rt::InputData in;
                in.type = it->second;
                nb::bytes raw(a.attr("tobytes")());
                in.bytes.assign(static_cast<const uint8_t*>(raw.data()),
                                static_cast<const uint8_t*>(raw.data()) + raw.size());
                for (auto d : nb::tuple(a.attr("shape"))) in.shape.push_back(nb::cast<uint32_t>(d));
                if (i < flags.size()) in.pass_through = pass_through_flag(flags[i], i);
                data.push_back(std::move(in));
              }
              for (auto f : data_format) formats.push_back(vexo::py::text(f));
            }
            s.get().set_inputs(std::move(data), formats, eval, vexo::py::truthy(is_dynamic));
            if (!eval)
              for (size_t i = 0; i < data_format.size(); ++i)
                data_format[i] = rt::vexo_input_data_format().at(vexo::py::text(data_format[i]));
            return 0;
          },
          "inputs"_a.none(), "data_format"_a.none(), "inputs_pass_through"_a.none() = nb::none(), "eval_perf"_a = false,
          "is_dynamic"_a = false)
      .def(
          "run",
          [](PyRuntime& s, nb::handle get_frame_id) -> nb::object {
            unsigned long long frame = 0;
            bool want = vexo::py::truthy(get_frame_id);
            int ret = s.get().run(want, &frame);
            if (want) return nb::make_tuple(ret, frame);
            return nb::int_(ret);
          },
          // Any value is tested for truth, None too: inference hands on the user's own.
          "get_frame_id"_a.none() = false)
      .def(
          "get_outputs",
          [](PyRuntime& s, nb::handle get_frame_id) {
            unsigned long long frame = 0;
            nb::list out;
            for (const auto& o : s.get().get_outputs(&frame)) out.append(float_array(o));
            if (vexo::py::truthy(get_frame_id)) out.append(frame);
            return out;
          },
          "get_frame_id"_a.none() = false)
      .def("get_output_num", [](PyRuntime& s) { return s.get().get_output_num(); })
      .def("get_output_size", [](PyRuntime& s, int i) { return s.get().get_output_size(i); }, "index"_a)
      .def(
          "get_output",
          [](PyRuntime& s, int index, nb::handle out) {
            size_t n = nb::cast<size_t>(out.attr("size"));
            rt::Output o;
            o.data = s.get().get_output(index, n);
            o.shape = {static_cast<uint32_t>(n)};
            return float_array(o).attr("reshape")(out.attr("shape")).attr("astype")(out.attr("dtype"));
          },
          "index"_a, "out"_a)
      .def("get_run_time_on_hardware", [](PyRuntime& s) { return s.get().get_run_time_on_hardware(); })
      .def("get_run_perf_detail_len", [](PyRuntime& s) { return s.get().get_run_perf_detail_len(); })
      .def("get_run_perf_detail", [](PyRuntime& s, long n) { return s.get().get_run_perf_detail(n); }, "data_len"_a)
      .def("get_memory_detail_len", [](PyRuntime& s) { return s.get().get_memory_detail_len(); })
      .def("get_memory_detail", [](PyRuntime& s, long n) { return s.get().get_memory_detail(n); }, "data_len"_a)
      .def("get_dump_path_len", [](PyRuntime& s) { return s.get().get_dump_path_len(); })
      .def("get_dump_path", [](PyRuntime& s, long n) { return s.get().get_dump_path(n); }, "path_len"_a)
      .def("get_memory_detail_from_query",
           [](PyRuntime& s) {
             rt::MemoryDetail m = s.get().get_memory_detail_from_query();
             nb::dict d;
             d["weight_memory"] = m.weight_memory;
             d["internal_memory"] = m.internal_memory;
             d["other_memory"] = m.other_memory < 0 ? nb::cast(static_cast<int64_t>(m.other_memory))
                                                    : nb::cast(static_cast<uint64_t>(m.other_memory));
             d["total_memory"] = m.total_memory;
             return d;
           })
      .def("get_run_perf", [](PyRuntime& s) { return s.get().get_run_perf(); })
      .def("get_sdk_version",
           [](PyRuntime& s) {
             rt::SdkVersion v = s.get().get_sdk_version();
             return nb::make_tuple(v.block, v.api_ver, v.driver);
           })
      .def("get_precompile_model",
           [](PyRuntime& s) {
             std::string b = s.get().get_precompile_model();
             return nb::bytes(b.data(), b.size());
           })
      .def("set_hardware_freq", [](PyRuntime& s) { s.get().set_hardware_freq(); })
      .def("get_hardware_freq",
           [](PyRuntime& s) {
             nb::module_ platform = nb::module_::import_("vexo.api.vexo_platform");
             rt::VEXORuntime& r = s.get();
             nb::dict report;
             for (const char* key : {"cpu", "npu", "ddr"})
               report[key] = platform.attr((std::string("get_") + key + "_freq").c_str())(
                   opt_str(r.adb_path), r.target_soc, opt_str(r.device_id), r.is_arm64);
             return report;
           })
      .def("get_graph_is_built", [](PyRuntime& s) { return s.get().graph_is_built; })
      .def("get_perf_debug", [](PyRuntime& s) { return s.get().perf_debug; })
      .def_prop_ro("perf_debug", [](PyRuntime& s) { return s.get().perf_debug; })
      .def("get_eval_memory", [](PyRuntime& s) { return s.get().eval_memory; })
      .def("need_dump", [](PyRuntime& s) { return s.get().dump; })
      .def("release", [](PyRuntime& s) { s.get().release(); })
      .def_prop_ro("target_soc", [](PyRuntime& s) { return s.get().target_soc; })
      .def_prop_ro("device_id", [](PyRuntime& s) { return s.get().device_id; })
      .def_prop_ro("is_arm64", [](PyRuntime& s) { return s.get().is_arm64; })
      .def_prop_ro("adb_path", [](PyRuntime& s) { return s.get().adb_path; })
      .def_prop_ro("rly_path", [](PyRuntime& s) { return s.get().rly_path; })
      .def_prop_ro("board_info", [](PyRuntime& s) { return *s.board_info; })
      .def_prop_ro("os_platform", [](PyRuntime& s) { return s.get().os_platform; })
      .def_prop_ro("platform_machine", [](PyRuntime& s) { return s.get().platform_machine; })
      .def_prop_ro("timeout_sec", [](PyRuntime& s) { return s.get().timeout_sec; })
      .def_prop_ro("context", [](PyRuntime& s) { return s.get().context; })
      .def_prop_ro("graph_is_built", [](PyRuntime& s) { return s.get().graph_is_built; })
      .def_prop_ro("api_ver", [](PyRuntime& s) { return s.get().api_ver; })
      .def_prop_rw(
          "drv_ser_ver", [](PyRuntime& s) { return s.get().drv_ser_ver; },
          [](PyRuntime& s, std::optional<std::string> v) { s.get().drv_ser_ver = v; })
      .def_prop_ro("drv_rt_ver", [](PyRuntime& s) { return s.get().drv_rt_ver; });
}
