#include "api/vexo_base/temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "common/error.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;

std::string temp_location() {
  for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
    const char* dir = std::getenv(var);
    std::error_code ec;
    if (dir && *dir && fs::is_directory(dir, ec)) return dir;
  }
  return "/tmp";
}

}  // namespace

TempDir::TempDir() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  std::string base = fs::absolute(temp_location()).lexically_normal().string();
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  for (int attempt = 0;; ++attempt) {
    std::string name = base + "/tmp";
    for (int i = 0; i < 8; ++i) name += alphabet[pick(rng)];
    if (mkdir(name.c_str(), 0700) == 0) {
      name_ = std::move(name);
      return;
    }
    if (errno != EEXIST || attempt >= 100) throw FileError(errno, name);
  }
}

TempDir::~TempDir() { cleanup(); }

void TempDir::cleanup() {
  if (removed_) return;
  removed_ = true;
  std::error_code ec;
  fs::remove_all(name_, ec);
}

}  // namespace vexo
