#pragma once

#include <string>

namespace vexo {

// Leaves an empty file at `filepath` (created or truncated); throws vexo::FileError.
void init_dump_file(const std::string& filepath);

}  // namespace vexo
