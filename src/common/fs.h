// File helpers whose failures carry errno, so the host sees its usual file errors.
#pragma once

#include <string>
#include <string_view>

namespace vexo {

// The whole file as bytes; throws vexo::FileError.
std::string read_file(const std::string& path);

// Writes `data` whole or not at all: into a sibling "<path>.tmp" that then replaces the
// target, so a failed write leaves an earlier file as it was. Throws vexo::FileError.
void write_file_atomic(const std::string& path, std::string_view data);

}  // namespace vexo
