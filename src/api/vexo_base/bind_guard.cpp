/*
 * Gathers the files an API object's model was read from into a WriteGuard and consults it before a
 * check dump is written. save_check_dump goes through check_dump_allowed, which builds a new guard
 * from the object's current attributes on each call, so no list is kept here that could go stale.
 * per_set_folder stands apart and reads only the VEXOBase state.
 */
#include "api/vexo_base/bind_guard.h"

#include <nanobind/stl/string.h>

#include "api/model_net/ir_graph.h"
#include "api/vexo_base/vexo_base.h"
#include "common/error.h"
#include "common/log.h"
#include "common/py/bridge.h"
#include "common/pytext.h"

namespace vexo::vexo_base_py {

namespace nb = nanobind;

WriteGuard source_guard(nb::handle self) {
  WriteGuard guard;
  // The None default lets an object without this attribute yield a smaller guard instead of
  // raising.
  nb::object source = nb::getattr(self, "ori_model_path", nb::none());
  if (!source.is_none()) guard.reads(py::fspath(source), "the source model");
  nb::object ir = nb::getattr(self, "ir", nb::none());
  if (!ir.is_none() && nb::isinstance<IRGraph>(ir))
    for (const std::string& file : nb::cast<const IRGraph&>(ir).external_files)
      guard.reads(file, pytext::format("the source model's external data '{}'", {file}));
  nb::object meta = nb::getattr(self, "inputs_meta", nb::none());
  // The dict test also covers the None default.
  if (nb::isinstance<nb::dict>(meta) && nb::borrow<nb::dict>(meta).contains("dataset")) {
    nb::object dataset = meta["dataset"];
    if (nb::isinstance<nb::str>(dataset)) guard.reads(py::fspath(dataset), "the dataset list");
  }
  return guard;
}

bool check_dump_allowed(nb::handle self, const std::string& name) {
  WriteGuard guard = source_guard(self);
  const std::optional<std::string> why = guard.refusal(name, "the check dump");
  // A refusal only warns, so the caller carries on without the dump.
  if (why) VEXOLog::w(*why);
  return !why;
}

nb::object per_set_folder(nb::handle self) {
  const VEXOBase& base = nb::cast<const VEXOBase&>(self);
  const std::string& folder = base.temp_dir.name();
  if (base.check || folder.find('#') != std::string::npos) return nb::none();
  return py::path_str(folder);
}

void save_check_dump(nb::handle self, nb::handle ir, const std::string& name) {
  if (!check_dump_allowed(self, name)) return;
  // A graph object without save_onnx is written by the onnx package from its model attribute.
  if (nb::hasattr(ir, "save_onnx"))
    ir.attr("save_onnx")(name);
  else
    nb::module_::import_("onnx").attr("save")(ir.attr("model"), name);
}

}  // namespace vexo::vexo_base_py
