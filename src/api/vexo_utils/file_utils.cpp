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

void dump_stdout_str(const std::string& text, const std::string& file_path) {
  FILE* f = std::fopen(file_path.c_str(), "a+");
  if (!f) throw FileError(errno, file_path);
  size_t written = std::fwrite(text.data(), 1, text.size(), f);
  int write_err = written == text.size() ? 0 : (errno ? errno : EIO);
  // The buffered bytes reach the file at close, so its failure is a failed write too.
  if (std::fclose(f) != 0 && !write_err) write_err = errno ? errno : EIO;
  if (write_err) throw FileError(write_err, file_path);
}

}  // namespace vexo
