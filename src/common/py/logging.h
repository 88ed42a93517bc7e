// The logger's Python side: the host logger "vexoLogger", its handlers and filter, and
// the level and file set-up of the logging module.
#pragma once

#include "common/py/bridge.h"

namespace vexo::py {

// Builds the filter class (a subclass of the host's logging.Filter) in module `m`.
nb::object make_custom_filter_class(nb::module_ m);

// Sets up the logger and its console handler on the class `vexolog_cls` (class
// attributes `logger`, `h_stdout`, `inited`) and installs the forwarding sink.
void setup_logger(nb::module_ m, nb::object vexolog_cls, nb::object filter_cls);

void reset_log_level_and_file_path(nb::handle level, nb::handle file_path);

// Returns the logger class.
nb::object set_log_level_and_file_path(nb::handle verbose, nb::handle log_file);

}  // namespace vexo::py
