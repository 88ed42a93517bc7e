// Dumps of fake-quantised tensors, for the user to inspect: one .npy file per tensor name.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "api/calib_kit/fake_quant.h"
#include "api/vexo_utils/helpers.h"
#include "common/error.h"

namespace vexo {

namespace {

// An existing entry of that name is reused as it is; a file there makes the next level fail.
void make_dir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) throw FileError(errno, path);
}

}  // namespace

std::string _get_dump_q_path(const std::string& name) {
  make_dir("dump_q");
  make_dir("dump_q/simulator");
  return "dump_q/simulator/" + file_name(name) + ".npy";
}

std::optional<std::string> dump_q_path_for(const std::string& name, bool can_dump) {
  if (!can_dump || name.empty()) return std::nullopt;
  const char* flag = std::getenv("DUMP_Q");
  if (!flag || std::string(flag) != "1") return std::nullopt;
  return _get_dump_q_path(name);
}

}  // namespace vexo
