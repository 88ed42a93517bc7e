#include "api/vexo_base/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <unordered_set>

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

// The directories not removed yet, swept at the process's exit: an owner still alive then (a
// daemon thread keeps the interpreter from freeing it) would leave its build's files, a model
// file's size and more, behind. Never destroyed, as the exit handler reads it.
struct LiveDirs {
  std::mutex m;
  std::unordered_set<TempDir*> dirs;
};

LiveDirs& live_dirs() {
  static LiveDirs* live = new LiveDirs;
  return *live;
}

void sweep_at_exit() {
  LiveDirs& live = live_dirs();
  std::lock_guard lock(live.m);
  for (TempDir* d : live.dirs) d->cleanup_here();
  live.dirs.clear();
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
      owner_ = getpid();
      static std::once_flag hooked;
      std::call_once(hooked, [] { std::atexit(sweep_at_exit); });
      LiveDirs& live = live_dirs();
      std::lock_guard lock(live.m);
      live.dirs.insert(this);
      return;
    }
    if (errno != EEXIST || attempt >= 100) throw FileError(errno, name);
  }
}

TempDir::~TempDir() { cleanup(); }

void TempDir::cleanup() {
  {
    LiveDirs& live = live_dirs();
    std::lock_guard lock(live.m);
    live.dirs.erase(this);
  }
  cleanup_here();
}

void TempDir::cleanup_here() {
  if (removed_) return;
  removed_ = true;
  // A forked child that exits leaves its parent's directory alone.
  if (getpid() != owner_) return;
  std::error_code ec;
  fs::remove_all(name_, ec);
}

}  // namespace vexo
