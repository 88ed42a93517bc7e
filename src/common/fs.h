// File helpers whose failures carry errno, so the host sees its usual file errors.
#pragma once

#include <string>

namespace vexo {

// The whole file as bytes; throws vexo::FileError.
std::string read_file(const std::string& path);

}  // namespace vexo
