#pragma once

#include <string>

namespace vexo {

// Leaves an empty file at `filepath` (created or truncated); throws vexo::FileError.
void init_dump_file(const std::string& filepath);

// Appends `text` unchanged to `file_path` (created when missing); throws vexo::FileError.
void dump_stdout_str(const std::string& text, const std::string& file_path);

}  // namespace vexo
