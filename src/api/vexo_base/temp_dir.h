// A private working directory that goes away with its owner.
#pragma once

#include <string>

namespace vexo {

class TempDir {
 public:
  // A new, empty directory "tmp" + 8 random characters in the system's temporary location
  // (TMPDIR, TEMP or TMP when set, else /tmp). Throws vexo::FileError.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& name() const { return name_; }
  // Removes the directory and everything in it; later calls do nothing. Also done at the
  // process's exit for a directory whose owner still lives then.
  void cleanup();
  // The removal alone, by the process that made the directory (for the exit's sweep).
  void cleanup_here();

 private:
  std::string name_;
  int owner_ = 0;
  bool removed_ = false;
};

}  // namespace vexo
