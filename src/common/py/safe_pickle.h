// Reading back the toolkit's own pickle files (the debug check files and their kin) without
// letting a file run code: only the globals such files legitimately hold are resolved.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <utility>
#include <vector>

namespace vexo::py {

// The one object pickled in the file at `path`. Admits NumPy arrays, scalars and dtypes of
// the plain kinds (bool, integers, floats, complex, fixed-width bytes and str), numbers,
// strings, bytes and plain containers (list, tuple, dict, set, frozenset); any other global
// the file names is refused through vexoLog::e, naming the file and the global, and so are
// NumPy parts no such array, scalar or dtype has (naming what is wrong).
// A missing or unreadable file raises the host's OSError.
nanobind::object safe_pickle_load(const std::string& path);

// The same, admitting besides the (module, name) globals of `extra`: the classes that a
// given kind of file holds and whose unpickling runs no code of the file's choosing.
nanobind::object safe_pickle_load(const std::string& path,
                                  const std::vector<std::pair<std::string, std::string>>& extra);

}  // namespace vexo::py
