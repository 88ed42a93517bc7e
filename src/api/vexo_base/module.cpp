/*
 * Builds the vexo_base Python extension module when the interpreter first imports it. The
 * initialiser starts the bridge, loads the sibling modules, and copies shared Python objects, path
 * facts and build constants onto the module as attributes. It then hands that same module object
 * to one binder after another, so the attributes are already in place when the binders run. An
 * exception at any step makes the import fail.
 */
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <filesystem>

#include "api/vexo_base/bind_app_emit.h"
#include "api/vexo_base/bind_base.h"
#include "api/vexo_base/bind_build.h"
#include "api/vexo_base/bind_build_vexo.h"
#include "api/vexo_base/bind_caffe.h"
#include "api/vexo_base/bind_darknet.h"
#include "api/vexo_base/bind_dynamic.h"
#include "api/vexo_base/bind_eval.h"
#include "api/vexo_base/bind_export.h"
#include "api/vexo_base/bind_mxnet.h"
#include "api/vexo_base/bind_tf.h"
#include "api/vexo_base/bind_torch.h"
#include "api/vexo_base/bind_import.h"
#include "api/vexo_base/bind_runtime.h"
#include "api/vexo_base/bind_user_kind.h"
#include "api/vexo_base/vexo_base.h"
#include "common/py/bridge.h"
#include "common/py/module_path.h"

namespace nb = nanobind;

namespace {
// Does nothing when called: its address marks a spot inside this shared object, and internal
// linkage keeps the name from resolving to another library's function.
void anchor() {}
}  // namespace

NB_MODULE(vexo_base, m) {
  vexo::py::init_bridge();
  nb::module_ vexo_log = vexo::py::require_module("vexo.api.vexo_log");
  vexo::py::require_module("vexo.api.vexo_platform");
  vexo::py::require_module("vexo.api.vexo_utils");
  vexo::py::require_module("vexo.api.model_net");
  vexo::py::require_module("vexo.api.vexo_compiler");
  m.attr("vexoLog") = vexo_log.attr("VEXOLog");
  m.attr("error_catch_decorator") = vexo_log.attr("error_catch_decorator");
  // The host simulation the build's checks and the runtime calls make; it loads nothing itself.
  m.attr("Simulator") = nb::module_::import_("vexo.api.simulator").attr("Simulator");

  // This is the path of the vexo.api module, not of this extension.
  m.attr("current_file_path") = nb::module_::import_("vexo.api").attr("__file__");
  // extension() keeps only the part from the last dot, so
  // "vexo_base.cpython-310-x86_64-linux-gnu.so" gives ".so".
  std::string file_suffix =
      std::filesystem::path(vexo::py::shared_object_path(reinterpret_cast<const void*>(&anchor))).extension().string();
  m.attr("file_suffix") = file_suffix;
  m.attr("is_release") = file_suffix == ".so";
  // Python gets converted values here: rebinding one of these attributes later does not change the
  // C++ constant that native code reads.
  m.attr("DEBUG_DISABLE_VEXOC") = vexo::DEBUG_DISABLE_VEXOC;
  m.attr("DEBUG_CONVERT_SKIP") = vexo::DEBUG_CONVERT_SKIP;
  m.attr("DEBUG_BASE_COMPILER") = vexo::DEBUG_BASE_COMPILER;
  m.attr("DEBUG_VEXOC_VERBOSE") = vexo::DEBUG_VEXOC_VERBOSE;
  m.attr("DEBUG_SAVE_ALL_SHAPE_VEXO") = vexo::DEBUG_SAVE_ALL_SHAPE_VEXO;
  m.attr("DEBUG_DYNSHAPE_REMOVE_WEIGHT") = vexo::DEBUG_DYNSHAPE_REMOVE_WEIGHT;
  m.attr("DEBUG_FULL_RUNTIME") = vexo::DEBUG_FULL_RUNTIME;
  m.attr("IR_OPSET") = vexo::IR_OPSET;

  vexo::vexo_base_py::bind_base(m);
  vexo::vexo_base_py::bind_import(m);
  vexo::vexo_base_py::bind_dynamic(m);
  vexo::vexo_base_py::bind_torch(m);
  vexo::vexo_base_py::bind_darknet(m);
  vexo::vexo_base_py::bind_tf(m);
  vexo::vexo_base_py::bind_mxnet(m);
  vexo::vexo_base_py::bind_caffe(m);
  vexo::vexo_base_py::bind_build(m);
  vexo::vexo_base_py::bind_hybrid(m);
  vexo::vexo_base_py::bind_build_vexo(m);
  vexo::vexo_base_py::bind_export(m);
  vexo::vexo_base_py::bind_user_kind(m);
  vexo::vexo_base_py::bind_optimize_onnx(m);
  vexo::vexo_base_py::bind_eval(m);
  vexo::vexo_base_py::bind_app_emit(m);
  vexo::vexo_base_py::bind_runtime(m);
}
