/*
 * Asks the dynamic loader which loaded object contains an address; one it cannot place gives an
 * empty string.
 */
#include "common/py/module_path.h"

#include <dlfcn.h>

namespace vexo::py {

std::string shared_object_path(const void* symbol) {
  Dl_info info{};
  if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

}  // namespace vexo::py
