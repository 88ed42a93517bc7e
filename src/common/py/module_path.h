#pragma once

#include <string>

namespace vexo::py {

// Path of the shared object that holds `symbol` (an extension module's own file), found
// through the loader because the import system sets __file__ only after initialisation.
std::string shared_object_path(const void* symbol);

}  // namespace vexo::py
