#include "api/source_verify/bind_checks.h"

namespace vexo::source_verify_py {

void bind_tf(nanobind::module_&) {}

}  // namespace vexo::source_verify_py
