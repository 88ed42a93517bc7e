// The toolkit's one logger. All state is process-wide; there is no logger per module.
// Output goes through a sink: the Python bridge installs one that forwards every record
// to the host's logging facility; without it (C++ tests) records go to stderr.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexo {

namespace log_level {
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;
}  // namespace log_level

namespace colour {
inline constexpr std::string_view yellow = "\x1b[1;33m";
inline constexpr std::string_view red = "\x1b[1;31m";
inline constexpr std::string_view end = "\x1b[0m";
}  // namespace colour

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One record at `level`; the text already carries its colours and caller prefix.
  virtual void log(int level, const std::string& text) = 0;
  // Plain text on standard output, flushed; no level, no record.
  virtual void plain(const std::string& text) = 0;
  // The name of the function that called the logger, as the host sees it; empty when
  // there is none to name.
  virtual std::string caller_name() = 0;
  // The installed toolkit's version, when it can be found.
  virtual std::optional<std::string> toolkit_version() = 0;
};

// Writes "<letter> <text>" lines to stderr for records at or above its level.
class StderrSink : public LogSink {
 public:
  explicit StderrSink(int level = log_level::ERROR) : level_(level) {}
  void set_level(int level) { level_ = level; }
  void log(int level, const std::string& text) override;
  void plain(const std::string& text) override;
  std::string caller_name() override { return {}; }
  std::optional<std::string> toolkit_version() override { return std::nullopt; }

 private:
  int level_;
};

class VEXOLog {
 public:
  VEXOLog() = delete;

  static void p(std::string_view msg);
  static void i(std::string_view msg);
  static void d(std::string_view msg);
  static void w(std::string_view msg, bool show_func = true, bool highlight = false);
  // A warning that says the same at every repetition (a rule declining at each match of a
  // sweep): inside a WarnOnceScope a text is given once, outside one it is given each time.
  static void w_once(std::string_view msg);
  // Logs the error line, the pending-warnings banner and the version line, then throws
  // vexo::Error carrying `msg` unchanged.
  [[noreturn]] static void e(std::string_view msg);
  // With `abort` false only the error line is logged and the call returns.
  static void e(std::string_view msg, bool abort);

  static int n_warn();
  static void set_n_warn(int n);

  static void set_sink(std::shared_ptr<LogSink> sink);
  static std::shared_ptr<LogSink> sink();
};

// While one is alive on any thread, VEXOLog::w_once gives each text once; scopes nest, and
// the texts given are forgotten when the outermost one ends. A build opens one.
class WarnOnceScope {
 public:
  WarnOnceScope();
  ~WarnOnceScope();
  WarnOnceScope(const WarnOnceScope&) = delete;
  WarnOnceScope& operator=(const WarnOnceScope&) = delete;
};

// The name every module uses for the logger.
using vexoLog = VEXOLog;

}  // namespace vexo
