#include "api/vexo_utils/file_utils.h"

#include <cerrno>
#include <cstdio>

#include "common/error.h"

namespace vexo {

void init_dump_file(const std::string& filepath) {
  FILE* f = std::fopen(filepath.c_str(), "w+");
  if (!f) throw FileError(errno, filepath);
  std::fclose(f);
}

}  // namespace vexo
