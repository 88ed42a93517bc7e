#include "common/error.h"

#include <cstring>

namespace vexo {

FileError::FileError(int err, std::string path)
    : std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'"),
      err_(err),
      path_(std::move(path)) {}

}  // namespace vexo
