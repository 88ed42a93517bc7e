// `reg_user_kind` (user operator types into the process's extended-operator registry) and
// `app_emit` (the deployment project request in front of the code generator).
#include <nanobind/stl/string.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/app_emit/app_emit.h"
#include "api/vexo_base/bind_user_kind.h"
#include "api/vexo_base/vexo_base.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/pytext.h"

namespace vexo::vexo_base_py {
namespace {

using namespace nb::literals;
using vexo::py::text;
using vexo::py::truthy;
namespace fs = std::filesystem;

// An attribute whose lookup fails for any reason counts as absent.
nb::object attr_or_null(nb::handle obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (!v) {
    PyErr_Clear();
    return nb::object();
  }
  return nb::steal(v);
}

// The parameter names that signature introspection reports (its errors are not caught), a
// keyword-only or starred one marked with "*": the registry fills them by position, so such a
// method is refused here, not at its first call.
std::vector<std::string> parameter_names(nb::handle fn) {
  nb::module_ inspect = nb::module_::import_("inspect");
  nb::object params = inspect.attr("signature")(fn).attr("parameters");
  nb::object positional = inspect.attr("Parameter").attr("POSITIONAL_OR_KEYWORD");
  nb::object positional_only = inspect.attr("Parameter").attr("POSITIONAL_ONLY");
  std::vector<std::string> names;
  for (nb::handle n : params) {
    nb::object kind = params[n].attr("kind");
    names.push_back(kind.equal(positional) || kind.equal(positional_only) ? text(n) : "*" + text(n));
  }
  return names;
}

const char* const usage_message =
    "The 'user_kind' parameter of vexo.reg_user_kind is incorrect, needs to be a class similar to the following "
    "cases:\n"
    "    import numpy as np\n"
    "    from vexo.api.user_kind import get_node_attr\n"
    "    class cstSoftmax:\n"
    "        op_type = 'cstSoftmax'\n"
    "        def shape_infer(self, node, in_shapes, in_dtypes):\n"
    "            out_shapes = in_shapes.copy()\n"
    "            out_dtypes = in_dtypes.copy()\n"
    "            return out_shapes, out_dtypes\n"
    "        def compute(self, node, inputs):\n"
    "            x = inputs[0]\n"
    "            axis = get_node_attr(node, 'axis')\n"
    "            x_max = np.max(x, axis=axis, keepdims=True)\n"
    "            tmp = np.exp(x - x_max)\n"
    "            s = np.sum(tmp, axis=axis, keepdims=True)\n"
    "            outputs = [tmp / s]\n"
    "            return outputs\n"
    "  The applicable situations:\n"
    "    User needs to customize a new OP, which is not within the ONNX OP specification.\n"
    "    The op_type of this new OP is recommended to start with 'cst', and the 'shape_infer'\n"
    "    and 'compute' functions need to be implemented.\n";

// What a user's compute returned, held to the form the runs take: a sequence of one array per
// node output, each of the element type and known sizes the user's own shape function gives
// for these inputs. A bare array would be walked as that many outputs, and a value of another
// type fails later in the engine naming neither the node nor the kind.
void check_user_outputs(nb::handle user, nb::handle node, nb::handle inputs, nb::handle outs) {
  const std::string op = text(nb::str(nb::getattr(user, "op_type")));
  const std::string name = text(nb::str(nb::getattr(node, "name")));
  nb::object out_names = nb::getattr(node, "output");
  const size_t n_out = nb::len(out_names);
  const std::string who = pytext::format("The compute of the user kind '{}' for node '{}'", {op, name});
  if (!PyList_Check(outs.ptr()) && !PyTuple_Check(outs.ptr()))
    VEXOLog::e(pytext::format("{} gives an object of type {}: it must return a list with one array per output ({} here)!",
                              {who, text(nb::str(nb::getattr(nb::handle((PyObject*)Py_TYPE(outs.ptr())), "__name__"))),
                               std::to_string(n_out)}));
  // Outputs left unnamed at the end need no array.
  size_t n_named = n_out;
  while (n_named > 0 && text(nb::str(out_names[n_named - 1])).empty()) --n_named;
  if (nb::len(outs) < n_named || nb::len(outs) > n_out)
    VEXOLog::e(pytext::format("{} gives {} arrays for its {} outputs!",
                              {who, std::to_string(nb::len(outs)), std::to_string(n_out)}));
  nb::module_ np = nb::module_::import_("numpy");
  nb::object ndarray = np.attr("ndarray");
  nb::list shapes, dtypes;
  bool typed = true;
  for (nb::handle a : inputs) {
    if (a.is_none()) continue;
    if (PyObject_IsInstance(a.ptr(), ndarray.ptr()) != 1) {
      typed = false;
      break;
    }
    shapes.append(nb::list(nb::getattr(a, "shape")));
    dtypes.append(nb::getattr(a, "dtype"));
  }
  nb::object declared;
  if (typed) {
    // The shape function typed the node before any run; one that cannot answer for concrete
    // inputs is no reason to stop a compute that may be right.
    PyObject* r = PyObject_CallMethod(user.ptr(), "shape_infer", "OOO", node.ptr(), shapes.ptr(), dtypes.ptr());
    if (r) declared = nb::steal(r);
    else PyErr_Clear();
  }
  nb::object want_shapes, want_dtypes;
  if (declared.is_valid() && (PyTuple_Check(declared.ptr()) || PyList_Check(declared.ptr())) &&
      nb::len(declared) == 2) {
    want_shapes = declared[0];
    want_dtypes = declared[1];
  }
  for (size_t i = 0; i < nb::len(outs); ++i) {
    nb::object v = outs[i];
    const std::string out = text(nb::str(out_names[i]));
    if (out.empty()) continue;
    if (PyObject_IsInstance(v.ptr(), ndarray.ptr()) != 1)
      VEXOLog::e(pytext::format("{} gives output {} '{}' of type {}, not a NumPy array!",
                                {who, std::to_string(i), out,
                                 text(nb::str(nb::getattr(nb::handle((PyObject*)Py_TYPE(v.ptr())), "__name__")))}));
    if (!want_dtypes.is_valid() || nb::len(want_dtypes) <= i) continue;
    PyObject* dt = PyObject_CallMethod(np.ptr(), "dtype", "O", nb::object(want_dtypes[i]).ptr());
    if (!dt) {
      PyErr_Clear();
      continue;
    }
    nb::object want = nb::steal(dt);
    nb::object got = nb::getattr(v, "dtype");
    if (!got.equal(want))
      VEXOLog::e(pytext::format("{} gives output {} '{}' as {}, but its shape_infer gives {}: return the arrays "
                                "in the element types shape_infer gives!",
                                {who, std::to_string(i), out, text(nb::str(got)), text(nb::str(want))}));
    if (!want_shapes.is_valid() || nb::len(want_shapes) <= i) continue;
    nb::object ws = want_shapes[i];
    if (!PyList_Check(ws.ptr()) && !PyTuple_Check(ws.ptr())) continue;
    nb::object gs = nb::getattr(v, "shape");
    bool same = nb::len(ws) == nb::len(gs);
    for (size_t k = 0; same && k < nb::len(ws); ++k) {
      nb::object d = ws[k];
      // Only the sizes the shape function states: an unknown one (None, a name) takes any.
      if (PyLong_Check(d.ptr()) && !PyBool_Check(d.ptr()) && d.not_equal(nb::object(gs[k]))) same = false;
    }
    if (!same)
      VEXOLog::e(pytext::format("{} gives output {} '{}' of shape {}, but its shape_infer gives {}!",
                                {who, std::to_string(i), out, text(nb::repr(nb::list(gs))), text(nb::repr(ws))}));
  }
}

int reg_user_kind(nb::handle self, nb::object user) {
  if (std::string(Py_TYPE(user.ptr())->tp_name) == "type") user = user();

  nb::object op_type = attr_or_null(user, "op_type");
  const bool valid = op_type.is_valid() && PyUnicode_Check(op_type.ptr()) && nb::len(op_type) > 0;
  if (valid) {
    // An ONNX op type is UTF-8 text; a str with lone surrogates could name no node.
    if (!PyUnicode_AsUTF8AndSize(op_type.ptr(), nullptr)) {
      PyErr_Clear();
      VEXOLog::e(pytext::format("The op_type {} of the user kind is not UTF-8 text, so no ONNX node can have it!",
                                {text(nb::repr(op_type))}));
    }
    const std::string op = text(op_type);
    nb::object known = nb::module_::import_("vexo.api.node_kit").attr("onnx_op_list")();
    nb::object registry = nb::module_::import_("vexo.base.addon_kind.addon_kind").attr("addon_kinds");
    known.attr("extend")(registry.attr("keys")());
    for (nb::handle k : known) {
      if (text(k) != op) continue;
      VEXOLog::w(pytext::format("The op_type = '{}' is invalid, Ignore this call!\n"
                                "                 If you only need to overwrite the runtime implementation of the "
                                "existing ONNX OP,\n"
                                "                 Please directly call the runtime interface to implement it.",
                                {op}));
      return 0;
    }
  }
  bool ok = valid;
  if (ok) {
    nb::object shape_infer = attr_or_null(user, "shape_infer");
    ok = shape_infer.is_valid() &&
         parameter_names(shape_infer) == std::vector<std::string>{"node", "in_shapes", "in_dtypes"};
  }
  if (ok) {
    nb::object compute = attr_or_null(user, "compute");
    ok = compute.is_valid() && parameter_names(compute) == std::vector<std::string>{"node", "inputs"};
  }
  if (!ok) VEXOLog::e(usage_message, true);

  const std::string op = text(op_type);
  nb::list kinds = nb::borrow<nb::list>(nb::getattr(self, "user_kind"));
  if (vexo::py::contains(kinds, op_type))
    VEXOLog::e(pytext::format("Custom OP '{}' has already registered, please do not register again!", {op}));
  kinds.append(op_type);
  nb::object registry = nb::module_::import_("vexo.base.addon_kind.addon_kind").attr("addon_kinds");
  if (!vexo::py::contains(registry, op_type)) {
    // The user's object is bound by a partial, not captured by the functions: a capture is
    // invisible to the cycle collector, and the object's class reaches back to the globals of
    // the user's script, so an entry kept there would hold the whole script past the exit.
    // The methods are fetched at each call, so the object's current ones run.
    nb::object partial = nb::module_::import_("functools").attr("partial");
    nb::object infer = nb::cpp_function(
        [](nb::handle self, nb::handle, nb::handle node, nb::handle inputs, nb::handle, nb::handle) {
          nb::object outs = self.attr("compute")(node, inputs);
          check_user_outputs(self, node, inputs, outs);
          return outs;
        },
        nb::name("infer"), "user"_a.none(), "ir"_a.none(), "node"_a.none(), "inputs"_a.none(), "inters"_a.none(),
        "quant_tab"_a.none());
    nb::object shape = nb::cpp_function(
        [](nb::handle self, nb::handle, nb::handle node, nb::handle in_shapes, nb::handle in_dtypes) {
          return self.attr("shape_infer")(node, in_shapes, in_dtypes);
        },
        nb::name("shape_infer"), "user"_a.none(), "ir"_a.none(), "node"_a.none(), "in_shapes"_a.none(),
        "in_dtypes"_a.none());
    nb::dict entry;
    entry["infer"] = partial(infer, user);
    entry["shape_infer"] = partial(shape, user);
    registry[op_type] = entry;
  }
  return 0;
}

// ------------------------------------------------------------------ app_emit

// Left in a project folder once the generator has filled it: an existing folder is removed
// for `overwrite` only when it carries this mark (or is empty).
const char* const project_mark = ".vexo_app_emit";

bool is_home_folder(const fs::path& p) {
  std::error_code ec;
  std::vector<std::string> homes;
  if (const char* h = std::getenv("HOME"); h && *h) homes.emplace_back(h);
  setpwent();
  while (passwd* pw = getpwent())
    if (pw->pw_dir && *pw->pw_dir) homes.emplace_back(pw->pw_dir);
  endpwent();
  for (const std::string& h : homes) {
    fs::path c = fs::weakly_canonical(h, ec);
    if (!ec && c == p) return true;
  }
  return false;
}

// Why the entry at `folder` may not be removed, or empty text when it may.
std::string removal_refused(const std::string& folder) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return "it can not be resolved";
  if (real == real.root_path() || is_home_folder(real)) return "it is the root or a home folder";
  if (!fs::is_directory(real, ec)) return "it is not a folder made by app_emit";
  // The working directory can be emptied but never replaced: the project would be gone and
  // none made in its place.
  const fs::path cwd = fs::weakly_canonical(fs::current_path(ec), ec);
  if (!ec) {
    const fs::path rel = cwd.lexically_relative(real);
    if (!rel.empty() && *rel.begin() != "..") return "it holds the current working directory";
  }
  if (fs::is_empty(real, ec) || fs::is_regular_file(real / project_mark, ec)) return "";
  return "it holds files that app_emit did not make";
}

nb::object app_emit(nb::handle self, nb::handle output_folder, nb::handle inputs, nb::handle overwrite) {
  nb::object exported = nb::getattr(self, "vexo_path_exported");
  if (exported.is_none()) {
    VEXOLog::w(nb::cast<VEXOBase&>(self).released_or("Please call 'export_vexo' first! skip app_emit!"));
    return nb::int_(-1);
  }
  nb::module_ os_path = nb::module_::import_("os.path");
  const std::string folder = text(nb::str(output_folder));
  // The folder the generator makes: "x/.." through an x that does not exist is left out.
  const std::string target = vexo::app_emit::project_folder(vexo::py::fspath(output_folder));
  const bool exists = truthy(os_path.attr("exists")(target));
  if (exists && overwrite.is(nb::handle(Py_False))) {
    VEXOLog::w(pytext::format(
        "The output_folder '{}' already exists, please set 'overwrite=True', skip app_emit!", {folder}));
    return nb::int_(-1);
  }
  const bool remove = exists && truthy(overwrite);
  // Everything that can refuse the request runs before anything is deleted.
  if (remove) {
    std::string why = removal_refused(target);
    if (!why.empty())
      VEXOLog::e(pytext::format("The output_folder '{}' can not be overwritten: {}!", {folder, why}));
  }
  nb::object in_list = nb::borrow(inputs);
  if (!inputs.is_none()) {
    if (PyUnicode_Check(inputs.ptr())) {
      nb::list one;
      one.append(inputs);
      in_list = one;
    }
    // `release` drops the model graph, and a model file load gives none: its inputs can then
    // be neither counted nor run.
    if (nb::getattr(self, "ir").is_none()) {
      if (nb::cast<VEXOBase&>(self).released)
        VEXOLog::e("The model has been released, so app_emit can not run the given inputs: load the model in a new "
                   "VEXO object, or call app_emit without inputs!");
      VEXOLog::e("This VEXO object holds no model graph (a .vexo model file carries none), so app_emit can not run "
                 "the given inputs: load and build the model, or load its intermediate file, or call app_emit "
                 "without inputs!");
    }
    const size_t n_given = nb::len(in_list);
    const size_t n_model = nb::len(nb::getattr(nb::getattr(self, "ir"), "inputs"));
    if (n_given != n_model)
      VEXOLog::e(pytext::format("Feed {} inputs, but the model has {} inputs!",
                                {std::to_string(n_given), std::to_string(n_model)}));
    for (nb::handle p : in_list)
      if (!truthy(os_path.attr("exists")(p)))
        VEXOLog::e(pytext::format("The input file '{}' not found!", {text(nb::str(p))}));
  }
  std::vector<std::string> input_paths;
  if (!in_list.is_none())
    for (nb::handle p : in_list) input_paths.push_back(vexo::py::fspath(p));
  // Names the demo source cannot carry refuse the request before anything is removed.
  vexo::app_emit::check_emit_names(text(os_path.attr("basename")(exported)), input_paths);
  // The folder to be removed must not hold what the project is made from.
  if (remove) {
    const fs::path real = resolved_path(target);
    auto refuse_inside = [&](const std::string& path, const char* what) {
      const fs::path file = resolved_path(path);
      const auto rel = file.lexically_relative(real);
      if (!rel.empty() && *rel.begin() != ".." && rel != ".")
        VEXOLog::e(pytext::format("The output_folder '{}' can not be overwritten: it holds {} '{}'!", {folder, what, path}));
    };
    refuse_inside(vexo::py::fspath(exported), "the exported model file");
    for (const std::string& p : input_paths) refuse_inside(p, "the input file");
  }
  // Through its package path, so that the generator in use is the one users import.
  nb::object gen_cpp = nb::module_::import_("vexo.api.app_emit").attr("gen_cpp");
  if (remove) {
    VEXOLog::w(pytext::format(
        "The output_folder '{}' already exists, overwrite is set True, remove folder and re-create files.", {folder}));
    std::error_code ec;
    fs::remove_all(target, ec);
  }
  nb::dict cfg;
  cfg["path"] = os_path.attr("dirname")(exported);
  cfg["inputs"] = in_list;
  cfg["vexo_name"] = os_path.attr("basename")(exported);
  cfg["output_folder"] = output_folder;
  const fs::path dir = target;
  // A folder this call makes is the call's own: a failed generation takes away what it wrote,
  // so that nothing half-made stays where a retry (with or without overwrite) would meet it.
  const bool made_here = !exists || remove;
  auto undo = [&] {
    if (!made_here) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
    // What could not be removed is still app_emit's to overwrite.
    if (fs::is_directory(dir, ec)) std::ofstream(dir / project_mark) << "vexo app_emit\n";
  };
  nb::object ret;
  try {
    ret = gen_cpp(cfg, self);
  } catch (...) {
    undo();
    throw;
  }
  std::error_code ec;
  if (!ret.equal(nb::int_(0))) {
    undo();
    return ret;
  }
  if (fs::is_directory(dir, ec)) std::ofstream(dir / project_mark) << "vexo app_emit\n";
  return ret;
}

}  // namespace

void bind_user_kind(nb::module_& m) {
  auto cls = nb::borrow<nb::class_<VEXOBase>>(m.attr("VEXOBase"));
  cls.def(
      "reg_user_kind", [](VEXOBase& b, nb::object user_kind) { return reg_user_kind(nb::find(&b), user_kind); },
      "user_kind"_a.none());
  cls.def(
      "app_emit",
      [](VEXOBase& b, nb::handle output_folder, nb::handle inputs, nb::handle overwrite) {
        return app_emit(nb::find(&b), output_folder, inputs, overwrite);
      },
      "output_folder"_a.none(), "inputs"_a.none() = nb::none(), "overwrite"_a.none() = false);
}

}  // namespace vexo::vexo_base_py
