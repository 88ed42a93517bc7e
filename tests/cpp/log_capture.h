// The toolkit's log lines, kept by a test instead of printed: a green run prints no error
// lines, and what a test provokes is there to check.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"

namespace vexo::testing {

struct LogRecords : LogSink {
  std::vector<std::pair<int, std::string>> records;
  std::string out;
  std::string caller;
  std::optional<std::string> version;
  void log(int level, const std::string& text) override { records.emplace_back(level, text); }
  void plain(const std::string& text) override { out += text; }
  std::string caller_name() override { return caller; }
  std::optional<std::string> toolkit_version() override { return version; }

  // The texts logged at `level`.
  std::vector<std::string> at(int level) const {
    std::vector<std::string> texts;
    for (const auto& [l, text] : records)
      if (l == level) texts.push_back(text);
    return texts;
  }
  // Whether a line logged at `level` holds `part`.
  bool logged(int level, const std::string& part) const {
    for (const auto& [l, text] : records)
      if (l == level && text.find(part) != std::string::npos) return true;
    return false;
  }
};

// Installs a fresh LogRecords for its lifetime; the warning count starts at 0 and is reset
// again at the end, so no test sees another's count.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<LogRecords>()) {
    VEXOLog::set_sink(sink_);
    VEXOLog::set_n_warn(0);
  }
  ~CapturedLog() {
    VEXOLog::set_sink(nullptr);
    VEXOLog::set_n_warn(0);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  LogRecords& operator*() const { return *sink_; }
  LogRecords* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<LogRecords> sink_;
};

}  // namespace vexo::testing
