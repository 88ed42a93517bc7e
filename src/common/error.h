// Exceptions of the core. The bridge maps each to the Python exception of the same
// meaning; a C++ crash must never stand in for one of these.
#pragma once

#include <stdexcept>
#include <string>

namespace vexo {

// A reported failure: what the logger's error method raises. Becomes ValueError.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A missing key in a table lookup. Becomes KeyError.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An index out of range. Becomes IndexError.
class IndexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the wrong kind. Becomes TypeError.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A local read before anything was bound to it. Becomes UnboundLocalError.
class UnboundLocalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed file operation, with the errno it failed with. Becomes OSError (or the
// subclass that errno selects, such as FileNotFoundError).
class FileError : public std::runtime_error {
 public:
  FileError(int err, std::string path);
  int err() const { return err_; }
  const std::string& path() const { return path_; }

 private:
  int err_;
  std::string path_;
};

}  // namespace vexo
