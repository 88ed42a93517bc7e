// Exceptions of the core. The bridge maps each to the Python exception of the same
// meaning; a C++ crash must never stand in for one of these.
#pragma once

#include <stdexcept>
#include <string>

namespace vexo {

// A reported failure: what the logger's error method raises. Becomes ValueError.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg) : std::runtime_error(msg), message_(msg) {}
  explicit Error(const char* msg) : Error(std::string(msg)) {}
  // The whole message: what() ends at a NUL, and names read from files may hold one.
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Bytes that are not valid text in `encoding`: byte range [start, end) of `object` fails
// for `reason` (the host decoder's words, such as "invalid start byte"). Becomes
// UnicodeDecodeError, itself a ValueError; what() reads as that error's text.
class DecodeError : public Error {
 public:
  DecodeError(std::string encoding, std::string object, size_t start, size_t end, std::string reason);
  const std::string& encoding() const { return encoding_; }
  const std::string& object() const { return object_; }
  size_t start() const { return start_; }
  size_t end() const { return end_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string encoding_, object_;
  size_t start_, end_;
  std::string reason_;
};

// A model the ONNX checker refused, with the checker's message. Becomes the checker's own
// ValidationError.
class CheckerError : public Error {
 public:
  using Error::Error;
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

// A module looked up by name that does not exist. Becomes ModuleNotFoundError.
class ModuleNotFoundError : public std::runtime_error {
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
  // What a user is told of the file: that it does not exist, or why it can not be read.
  std::string user_reason() const;

 private:
  int err_;
  std::string path_;
};

}  // namespace vexo
