// The runtime session methods of VEXOBase and what its accuracy analysis shares with them.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "api/vexo_base/vexo_base.h"

namespace vexo::vexo_base_py {

namespace nb = nanobind;

// A field of the instance, none when it is missing.
nb::object session_field(nb::handle self, const char* name);
nb::object session_import(const char* name);
std::optional<std::string> session_text(nb::handle v);

// adb with "-s <device id>" in front of `tail` when the id is non-empty, run as an
// argument list and waited for; its status and text are not looked at.
std::vector<std::string> adb_argv(const std::string& adb, const std::optional<std::string>& device_id,
                                  std::initializer_list<std::string> tail);
void run_adb(const std::vector<std::string>& argv);

// Releases the board runtime the instance holds, if any.
void release_vexo_runtime(nb::handle self);

// `inputs` as a new list by each model input's index: a list without the inputs that the
// shape sets' data made constants gets them back in their places; a count that fits
// neither is refused (raised), naming both counts. `op` names the call in the refusal.
nb::list inputs_by_model_index(nb::handle self, nb::handle inputs, const char* op);

void bind_runtime(nb::module_& m);
void bind_runtime_dump(nb::class_<VEXOBase>& cls);

}  // namespace vexo::vexo_base_py
