// Reading back the toolkit's own pickle files (the debug check files and their kin) without
// letting a file run code: only the globals such files legitimately hold are resolved.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace vexo::py {

// The one object pickled in the file at `path`. Admits NumPy arrays, scalars and dtypes,
// numbers, strings, bytes and plain containers (list, tuple, dict, set, frozenset); any
// other global the file names is refused through vexoLog::e, naming the file and the global.
// A missing or unreadable file raises the host's OSError.
nanobind::object safe_pickle_load(const std::string& path);

}  // namespace vexo::py
