// vexo.api.vexo_compiler: the option records, the C-form conversions and VEXOCompiler. The
// records keep what the caller stores, unchecked; values become C texts and integers only
// when an operation hands them to the library.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

#include "api/vexo_compiler/vexo_compiler.h"
#include "common/error.h"
#include "common/log.h"
#include "common/py/bridge.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace compiler = vexo::compiler;

namespace {

// Held for the life of the process: a global owner would let go after the interpreter.
nb::handle g_ctypes, g_libnmath;

// Texts cross as C strings, which end at the first NUL: a path holding one would name
// another file, so it is refused instead of being cut short. The lone surrogates that
// os.fsdecode leaves for a name that is not UTF-8 cross as that name's bytes.
std::string need_text(nb::handle v, const char* what) {
  // The type is checked before conversion, so None, bytes and numbers are refused with the field's
  // name in the message instead of being turned into text.
  if (!nb::isinstance<nb::str>(v))
    throw vexo::TypeError(std::string(what) + " must be text, got " + vexo::py::text(v.type().attr("__name__")));
  std::string s;
  // The Python error is caught here so that the caller sees the field's name. The message uses
  // repr, which escapes lone surrogates and can therefore be converted where the text itself could
  // not.
  try {
    s = vexo::py::text(v);
  } catch (const nb::python_error&) {
    throw vexo::Error(std::string(what) + " " + vexo::py::text(nb::repr(v)) + " holds a character with no UTF-8 form");
  }
  if (s.find('\0') != std::string::npos)
    throw vexo::Error(std::string(what) + " " + vexo::py::text(nb::repr(v)) + " holds an embedded null character");
  return s;
}

// Accepts Python integers, bool included, and objects that implement __index__, such as numpy
// integers. A float is refused rather than truncated, so 1.5 never becomes 1.
int64_t need_int(nb::handle v, const char* what) {
  if (!PyLong_Check(v.ptr()) && !PyIndex_Check(v.ptr()))
    throw vexo::TypeError(std::string(what) + " must be an integer, got " + vexo::py::text(v.type().attr("__name__")));
  nb::int_ i(v);
  int overflow = 0;
  // Overflow is reported through the flag, without a Python exception being set, and the returned
  // number is then -1. The flag must be tested before n is used: 2**63 sets it, 2**63 - 1 does
  // not.
  const long long n = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (overflow) throw vexo::Error(std::string(what) + " " + vexo::py::text(nb::repr(i)) + " does not fit 64 bits");
  return n;
}

// The C side takes 32-bit ints: a value outside their range would arrive wrapped.
int32_t need_int32(nb::handle v, const char* what) {
  const int64_t n = need_int(v, what);
  // For example 2147483648 is refused here; a plain cast would hand the library -2147483648.
  if (n < INT32_MIN || n > INT32_MAX)
    throw vexo::Error(std::string(what) + " " + std::to_string(n) + " does not fit a 32-bit integer");
  return static_cast<int32_t>(n);
}

// Takes any iterable and keeps its order. The first element that need_int refuses ends the
// conversion, and `what` names the field in that message.
std::vector<int64_t> need_ints(nb::handle v, const char* what) {
  std::vector<int64_t> out;
  for (nb::handle item : v) out.push_back(need_int(item, what));
  return out;
}

// The records as the caller filled them.
struct ConfigRecord {
  // Held as Python objects, so reading an attribute returns the very object the caller stored,
  // even one of an unsuitable type. native() is where types and ranges are enforced.
  nb::object target, request_type, optimize_options, dump_dir, verbose_level, external_data_dir, model_type;
  compiler::VEXOConfig native() const {
    // Every conversion here touches Python objects, so this must run with the GIL held; the result
    // is plain C++ data that can be used after the GIL is released. The fields are checked in this
    // order, and the first bad one is the one reported.
    compiler::VEXOConfig c;
    c.target = need_text(target, "VEXOConfig.target");
    c.request_type = need_text(request_type, "VEXOConfig.request_type");
    c.optimize_options = need_text(optimize_options, "VEXOConfig.optimize_options");
    c.dump_dir = need_text(dump_dir, "VEXOConfig.dump_dir");
    const int64_t level = need_int(verbose_level, "VEXOConfig.verbose_level");
    // Checked before the cast below, which would otherwise narrow a 64-bit value to a C int
    // silently.
    if (level < INT32_MIN || level > INT32_MAX) throw vexo::Error("VEXOConfig.verbose_level does not fit a C int");
    c.verbose_level = static_cast<int>(level);
    c.external_data_dir = need_text(external_data_dir, "VEXOConfig.external_data_dir");
    c.model_type = need_text(model_type, "VEXOConfig.model_type");
    return c;
  }
};

compiler::NormLists norm_lists(nb::handle values) {
  // The logger's error throws, so anything but a real list stops here; a tuple or None is refused
  // as well.
  if (!PyList_Check(values.ptr())) vexo::VEXOLog::e("normalize values must be a list");
  compiler::NormLists out;
  for (nb::handle entry : values) {
    // The inner list is added before its values are read, so an empty entry still takes its place
    // and the '#' positions in the serialised text stay aligned with the entries.
    auto& items = out.emplace_back();
    for (nb::handle v : nb::iter(entry)) {
      // bool has to be tested first because it is a subclass of int: True is written as "True",
      // not as 1. Strings and other objects that are neither float nor integer also go by their
      // str() text.
      if (PyBool_Check(v.ptr()) || (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr()) && !PyIndex_Check(v.ptr())))
        items.emplace_back(vexo::py::text(nb::str(v)));
      else if (PyFloat_Check(v.ptr()))
        items.emplace_back(nb::cast<double>(v));
      else {
        // An integer beyond 64 bits is written in its decimal text, as any other.
        nb::int_ n(v);
        // try_cast reports failure by its return value instead of throwing, which selects the text
        // branch: 2**64 is written as "18446744073709551616".
        int64_t i = 0;
        if (nb::try_cast(n, i))
          items.emplace_back(i);
        else
          items.emplace_back(vexo::py::text(nb::str(n)));
      }
    }
  }
  return out;
}

// Reads the three attributes by name, so any object that has them will do, not just a
// VEXONormalize. Each must be text already; lists are serialised when a VEXONormalize is
// constructed, not here.
compiler::VEXONormalize native_normalize(nb::handle n) {
  compiler::VEXONormalize out;
  out.channel_means = need_text(n.attr("channel_means"), "VEXONormalize.channel_means");
  out.channel_stds = need_text(n.attr("channel_stds"), "VEXONormalize.channel_stds");
  out.channel_orders = need_text(n.attr("channel_orders"), "VEXONormalize.channel_orders");
  return out;
}

// Keeps a convolution's description as Python objects. Two paths read it: the get_ methods turn
// single fields into ctypes values, and if_insert_tp_for_conv converts the whole record to its
// native counterpart. Each path does its own checking.
struct ConvShapeRecord {
  nb::object target, conv_dtype, input_shape, output_shape, group, kernel_size, strides, dilations, pads;
};

// The length is passed explicitly and create_string_buffer appends the terminating NUL, so "abc"
// becomes a writable buffer of four bytes.
nb::object c_text(nb::handle in_str) {
  std::string s = need_text(in_str, "in_str");
  return g_ctypes.attr("create_string_buffer")(nb::bytes(s.data(), s.size()));
}

// The input is walked once into a list because the ctypes array type needs the element count up
// front: [1, 3, 224] produces a c_int32 * 3 array. Range checking comes first, since ctypes would
// wrap a larger value without an error. An empty input gives an array of length zero.
nb::object c_ints(nb::handle lst) {
  nb::list items;
  for (nb::handle v : lst) items.append(nb::int_(need_int32(v, "list element")));
  nb::object array_type = g_ctypes.attr("c_int32").attr("__mul__")(nb::len(items));
  return array_type(*items);
}

}  // namespace

// Initialisation order matters here: the helper modules are imported before their attributes are
// used, the compiler library is opened before its handle is wrapped, and the signatures are
// declared before g_vexoc is published. An exception from any step makes the import fail.
NB_MODULE(vexo_compiler, m) {
  vexo::py::init_bridge();
  nb::module_ vexo_log = vexo::py::require_module("vexo.api.vexo_log");
  nb::module_ platform = vexo::py::require_module("vexo.api.vexo_platform");
  g_libnmath = vexo::py::require_module("vexo.api.libnmath").release();
  g_ctypes = nb::module_::import_("ctypes").release();
  m.attr("vexoLog") = vexo_log.attr("VEXOLog");
  m.attr("get_vexo_lib_path") = platform.attr("get_vexo_lib_path");
  m.attr("ArrayC") = g_libnmath.attr("ArrayC");

  // Only BuildFailed is handled, becoming a plain Python Exception with the same message. Anything
  // else leaves the lambda again, which is how nanobind passes an exception on to the next
  // translator.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const compiler::BuildFailed& e) {
      PyErr_SetString(PyExc_Exception, e.what());
    }
  });

  std::string path = nb::cast<std::string>(platform.attr("get_vexo_lib_path")("libvexoc"));
  m.attr("vexoc_lib_path") = path;
  // Loads the library and resolves its entry points now, so a missing file or symbol shows up at
  // import. The CDLL below is given the resulting handle, so ctypes wraps the library already open
  // instead of loading it itself.
  compiler::open_library(path);
  nb::object g_vexoc =
      g_ctypes.attr("CDLL")(path, "handle"_a = reinterpret_cast<uintptr_t>(compiler::vexoc_handle()));
  // The handle's C signatures: undeclared, ctypes would pass a str as a wide string (the
  // library reads its first letter) and an int where a pointer is due, and read the bool
  // result as an int. The sparse query takes the descriptor by value, which has no ctypes
  // form here: only its result is declared.
  {
    nb::object text = g_ctypes.attr("c_char_p"), c_int = g_ctypes.attr("c_int");
    nb::object ints = g_ctypes.attr("POINTER")(c_int);
    // Sets the signature on the function object that ctypes caches on the CDLL, so later users of
    // g_vexoc get the declared form. An empty argument list leaves argtypes unset and declares
    // just the result.
    auto declare = [&](const char* fn, std::vector<nb::object> args, nb::object result) {
      nb::object f = g_vexoc.attr(fn);
      if (!args.empty()) {
        nb::list types;
        for (auto& a : args) types.append(a);
        f.attr("argtypes") = types;
      }
      f.attr("restype") = result;
    };
    // Nine texts run from the target to the optimize options, followed by the verbose level and
    // two more texts, twelve arguments in all. This must match the order of the call in
    // VEXOCompiler::build.
    std::vector<nb::object> build(9, text);
    build.push_back(c_int);
    build.insert(build.end(), {text, text});
    declare("VEXOCompiler_build", build, c_int);
    // Index 9 is the slot right after the ninth text, so the shapes text lands before the verbose
    // level and the dynamic-shape build takes thirteen arguments.
    build.insert(build.begin() + 9, text);  // all_shapes_str after optimize_options
    declare("VEXOCompiler_build_dynshape", build, c_int);
    declare("ifNeedInsertTransposeForBatchConv", {text, text, ints, ints, c_int, ints, ints, ints, ints},
            g_ctypes.attr("c_bool"));
    declare("checkConvWeightSparseType", {}, c_int);
  }
  m.attr("g_vexoc") = g_vexoc;

  // These three are the module-level forms of the conversions. The first two share their helpers
  // with the get_ methods of VEXOConvShape, so both routes apply the same checks.
  m.def("list_to_pinter_int", &c_ints, "lst"_a);
  m.def("string_to_c_char_p", &c_text, "in_str"_a.none());
  m.def("numpy_to_array_t", [](nb::handle arr) { return g_libnmath.attr("_c_arr")(arr); }, "arr"_a.none());

  // Every field accepts None at construction and on assignment, because nothing is checked until a
  // build calls native(). A None left in a field is refused there, with the field's name.
  nb::class_<ConfigRecord>(m, "VEXOConfig")
      .def(
          "__init__",
          [](ConfigRecord* self, nb::object target, nb::object request_type, nb::object optimize_options,
             nb::object dump_dir, nb::object verbose_level, nb::object external_data_dir, nb::object model_type) {
            // nanobind hands __init__ uninitialised storage, so the record has to be built in
            // place; assigning to *self would use objects that do not exist yet.
            new (self) ConfigRecord{target, request_type, optimize_options, dump_dir, verbose_level, external_data_dir,
                                model_type};
          },
          "target"_a.none() = "", "request_type"_a.none() = "", "optimize_options"_a.none() = "",
          "dump_dir"_a.none() = "", "verbose_level"_a.none() = 0, "external_data_dir"_a.none() = "",
          "model_type"_a.none() = "")
      .def_rw("target", &ConfigRecord::target, nb::arg().none())
      .def_rw("request_type", &ConfigRecord::request_type, nb::arg().none())
      .def_rw("optimize_options", &ConfigRecord::optimize_options, nb::arg().none())
      .def_rw("dump_dir", &ConfigRecord::dump_dir, nb::arg().none())
      .def_rw("verbose_level", &ConfigRecord::verbose_level, nb::arg().none())
      .def_rw("external_data_dir", &ConfigRecord::external_data_dir, nb::arg().none())
      .def_rw("model_type", &ConfigRecord::model_type, nb::arg().none());

  // Unlike VEXOConfig, this binds the native struct itself: the constructor takes nested lists,
  // but the attributes hold the serialised text from then on, and a later assignment must supply
  // text. For example [[1, 2], [3]] is stored as "1,2#3".
  nb::class_<compiler::VEXONormalize>(m, "VEXONormalize")
      .def(
          "__init__",
          [](compiler::VEXONormalize* self, nb::handle means, nb::handle stds, nb::handle orders) {
            // All three lists are serialised before the object is built in place, so a list that
            // is refused throws while the storage is still unconstructed.
            std::string m_text = compiler::VEXONormalize::serializeToString(norm_lists(means));
            std::string s_text = compiler::VEXONormalize::serializeToString(norm_lists(stds));
            std::string o_text = compiler::VEXONormalize::serializeToString(norm_lists(orders));
            new (self) compiler::VEXONormalize();
            self->channel_means = std::move(m_text), self->channel_stds = std::move(s_text);
            self->channel_orders = std::move(o_text);
          },
          "channel_means"_a.none() = nb::list(), "channel_stds"_a.none() = nb::list(),
          "channel_orders"_a.none() = nb::list())
      .def_rw("channel_means", &compiler::VEXONormalize::channel_means)
      .def_rw("channel_stds", &compiler::VEXONormalize::channel_stds)
      .def_rw("channel_orders", &compiler::VEXONormalize::channel_orders)
      .def_static(
          "serializeToString",
          [](nb::handle values) { return compiler::VEXONormalize::serializeToString(norm_lists(values)); },
          "channel_values"_a.none());

  // The fields stay unchecked Python objects, as in VEXOConfig. The get_ methods convert whatever
  // a field holds at the time of the call, so a changed attribute shows in the next result.
  nb::class_<ConvShapeRecord>(m, "VEXOConvShape")
      .def(
          "__init__",
          [](ConvShapeRecord* self, nb::object target, nb::object conv_dtype, nb::object input_shape,
             nb::object output_shape, nb::object group, nb::object kernel_size, nb::object strides,
             nb::object dilations, nb::object pads) {
            // None stands for an omitted list and is replaced by a new empty one for each record,
            // so two records never share a default list that a caller might append to. The
            // replacement happens at construction only, not on assignment.
            auto list_or = [](nb::object v) { return v.is_none() ? nb::object(nb::list()) : v; };
            new (self) ConvShapeRecord{target,          conv_dtype,        list_or(input_shape), list_or(output_shape),
                                   group,           list_or(kernel_size), list_or(strides),  list_or(dilations),
                                   list_or(pads)};
          },
          "target"_a.none() = "", "conv_dtype"_a.none() = "", "input_shape"_a.none() = nb::none(),
          "output_shape"_a.none() = nb::none(), "group"_a.none() = 1, "kernel_size"_a.none() = nb::none(),
          "strides"_a.none() = nb::none(), "dilations"_a.none() = nb::none(), "pads"_a.none() = nb::none())
      .def_rw("target", &ConvShapeRecord::target, nb::arg().none())
      .def_rw("conv_dtype", &ConvShapeRecord::conv_dtype, nb::arg().none())
      .def_rw("input_shape", &ConvShapeRecord::input_shape, nb::arg().none())
      .def_rw("output_shape", &ConvShapeRecord::output_shape, nb::arg().none())
      .def_rw("group", &ConvShapeRecord::group, nb::arg().none())
      .def_rw("kernel_size", &ConvShapeRecord::kernel_size, nb::arg().none())
      .def_rw("strides", &ConvShapeRecord::strides, nb::arg().none())
      .def_rw("dilations", &ConvShapeRecord::dilations, nb::arg().none())
      .def_rw("pads", &ConvShapeRecord::pads, nb::arg().none())
      .def("get_target", [](const ConvShapeRecord& c) { return c_text(c.target); })
      .def("get_conv_dtype", [](const ConvShapeRecord& c) { return c_text(c.conv_dtype); })
      .def("get_input_shape", [](const ConvShapeRecord& c) { return c_ints(c.input_shape); })
      .def("get_output_shape", [](const ConvShapeRecord& c) { return c_ints(c.output_shape); })
      .def("get_group", [](const ConvShapeRecord& c) { return g_ctypes.attr("c_int32")(need_int32(c.group, "group")); })
      .def("get_kernel_size", [](const ConvShapeRecord& c) { return c_ints(c.kernel_size); })
      .def("get_strides", [](const ConvShapeRecord& c) { return c_ints(c.strides); })
      .def("get_dilations", [](const ConvShapeRecord& c) { return c_ints(c.dilations); })
      .def("get_pads", [](const ConvShapeRecord& c) { return c_ints(c.pads); });

  // An empty type that merely gives the static methods a class to live on in Python. No
  // constructor is bound, so Python code cannot create an instance.
  struct PyCompiler {};
  nb::class_<PyCompiler>(m, "VEXOCompiler")
      .def_static(
          "build",
          [](nb::handle onnx_path, const ConfigRecord& config, nb::handle normalize, nb::handle vexo_path) {
            // All Python values are turned into C++ copies first, since nothing below the GIL
            // release may touch a Python object.
            const std::string onnx = need_text(onnx_path, "onnx_path");
            const compiler::VEXOConfig c = config.native();
            const compiler::VEXONormalize n = native_normalize(normalize);
            const std::string out = need_text(vexo_path, "vexo_path");
            // Other Python threads can run during the compile. The guard takes the GIL back when
            // it is destroyed, also when build throws, so the exception is translated with the GIL
            // held.
            nb::gil_scoped_release nogil;
            return compiler::VEXOCompiler::build(onnx, c, n, out);
          },
          "onnx_path"_a.none(), "config"_a, "normalize"_a.none(), "vexo_path"_a.none())
      .def_static(
          "build_dynshape",
          [](nb::handle dyn_shape_range, nb::handle onnx_paths, const ConfigRecord& config, nb::handle normalize,
             nb::handle vexo_path) {
            std::vector<std::string> paths;
            // Each path is checked as text here; the refusal of '#' in a path comes later, in the
            // native build_dynshape.
            for (nb::handle p : onnx_paths) paths.push_back(need_text(p, "onnx_paths element"));
            compiler::ShapeRange range;
            // Three levels are unpacked: inputs, the shape sets of each input, and the dimensions
            // of each set. [[[1, 3], [1, 6]]] is one input with two sets. The levels may be any
            // iterables, but each dimension must be an integer that fits 64 bits.
            for (nb::handle input : dyn_shape_range) {
              auto& sets = range.emplace_back();
              for (nb::handle shape : nb::iter(input)) sets.push_back(need_ints(nb::iter(shape), "dimension"));
            }
            const compiler::VEXOConfig c = config.native();
            const compiler::VEXONormalize n = native_normalize(normalize);
            const std::string out = need_text(vexo_path, "vexo_path");
            // From here on only the C++ copies are used, so the compile can run without the GIL as
            // in build.
            nb::gil_scoped_release nogil;
            return compiler::VEXOCompiler::build_dynshape(range, paths, c, n, out);
          },
          "dyn_shape_range"_a.none(), "onnx_paths"_a.none(), "config"_a, "normalize"_a.none(), "vexo_path"_a.none())
      .def_static(
          "if_insert_tp_for_conv",
          [](const ConvShapeRecord& c) {
            // Dimensions are read as 64-bit integers here. The 32-bit range and the minimum number
            // of entries are enforced by the native if_insert_tp_for_conv, so an empty shape
            // passes this point and is refused there.
            compiler::VEXOConvShape s;
            s.target = need_text(c.target, "VEXOConvShape.target");
            s.conv_dtype = need_text(c.conv_dtype, "VEXOConvShape.conv_dtype");
            s.input_shape = need_ints(c.input_shape, "VEXOConvShape.input_shape");
            s.output_shape = need_ints(c.output_shape, "VEXOConvShape.output_shape");
            s.group = need_int(c.group, "VEXOConvShape.group");
            s.kernel_size = need_ints(c.kernel_size, "VEXOConvShape.kernel_size");
            s.strides = need_ints(c.strides, "VEXOConvShape.strides");
            s.dilations = need_ints(c.dilations, "VEXOConvShape.dilations");
            s.pads = need_ints(c.pads, "VEXOConvShape.pads");
            return compiler::VEXOCompiler::if_insert_tp_for_conv(s);
          },
          "conv_shape"_a)
      .def_static(
          "if_sparse_infer_for_conv",
          [](nb::handle target, nb::handle request_type, nb::handle weight, nb::handle group) {
            const std::string t = need_text(target, "target");
            const std::string r = need_text(request_type, "request_type");
            // The weight is first turned into libnmath's descriptor record, then copied out as the
            // ArrayC struct that the library takes by value. The record stays referenced until the
            // query has returned.
            nb::object record = g_libnmath.attr("_c_arr")(weight);
            const ArrayC c = nb::cast<ArrayC>(record);
            const int64_t g = need_int(group, "group");
            // The library takes the group as a C int, so the range is tested before the narrowing
            // cast in the call.
            if (g < INT32_MIN || g > INT32_MAX) throw vexo::Error("group does not fit a C int");
            return compiler::VEXOCompiler::if_sparse_infer_for_conv(t, r, c, static_cast<int>(g));
          },
          "target"_a.none(), "request_type"_a.none(), "weight"_a.none(), "group"_a.none());
}
