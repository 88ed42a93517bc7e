// What the fuzz targets share: a quiet logger, a file holding the input for readers that
// take a path, and stand-ins for the Python-only services.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "common/log.h"
#include "common/services.h"

namespace vexo::fuzz {

// Records are dropped: every bad input logs its error, which would only slow the run.
class NullSink : public LogSink {
 public:
  void log(int, const std::string&) override {}
  void plain(const std::string&) override {}
  std::string caller_name() override { return {}; }
  std::optional<std::string> toolkit_version() override { return std::nullopt; }
};

inline void quiet_log() {
  static bool done = [] {
    VEXOLog::set_sink(std::make_shared<NullSink>());
    return true;
  }();
  (void)done;
}

// One in-memory file per process, rewritten with each input; readers open it by its
// /proc path like any other file.
class InputFile {
 public:
  InputFile() : fd_(::memfd_create("fuzz-input", 0)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& write(const uint8_t* data, size_t size) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

// Shape inference hands the model back and the checker accepts it: the fuzzed code is
// ours, not the onnx package's.
class IdentityInference : public ShapeInference {
 public:
  onnx::ModelProto infer_shapes(const onnx::ModelProto& model, bool, bool, bool) override { return model; }
};

class AcceptingChecker : public ModelChecker {
 public:
  void check_model(const onnx::ModelProto&, bool) override {}
};

inline void stand_in_services() {
  static bool done = [] {
    Services::set_shape_inference(std::make_shared<IdentityInference>());
    Services::set_model_checker(std::make_shared<AcceptingChecker>());
    return true;
  }();
  (void)done;
}

}  // namespace vexo::fuzz
