#include "common/error.h"

#include <cstring>

namespace vexo {

namespace {

// Appended piece by piece: GCC 12 warns (wrongly) about the chain of operator+ here.
std::string file_error_text(int err, const std::string& path) {
  std::string text = "[Errno ";
  text.append(std::to_string(err)).append("] ").append(std::strerror(err)).append(": '").append(path).append("'");
  return text;
}

}  // namespace

FileError::FileError(int err, std::string path)
    : std::runtime_error(file_error_text(err, path)), err_(err), path_(std::move(path)) {}

}  // namespace vexo
