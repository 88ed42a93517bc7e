/*
 * Sends messages to one replaceable sink, counts warnings and turns a reported error into an
 * exception. Each message takes its own reference to the sink, so the lock on the sink pointer
 * isn't held while the sink logs. The warning count grows until an aborting error prints it and
 * sets it to zero, or until it is set from outside.
 */
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_set>

#include "common/error.h"

namespace vexo {
namespace {

std::atomic<int> g_n_warn{0};

// The texts w_once has given while scopes are open, and how many are.
std::mutex g_once_mutex;
int g_once_depth = 0;
std::unordered_set<std::string> g_once_given;
std::mutex g_sink_mutex;
std::shared_ptr<LogSink> g_sink = std::make_shared<StderrSink>();

std::string caller_prefix(LogSink& sink) {
  std::string name = sink.caller_name();
  if (name.empty()) return {};
  return name + ": ";
}

std::string level_letter(int level) {
  switch (level) {
    case log_level::ERROR: return std::string(colour::red) + "E" + std::string(colour::end);
    case log_level::WARNING: return std::string(colour::yellow) + "W" + std::string(colour::end);
    case log_level::INFO: return "I";
    case log_level::DEBUG: return "D";
    default: return "CRITICAL";
  }
}

}  // namespace

void StderrSink::log(int level, const std::string& text) {
  if (level < level_) return;
  // One fwrite for the whole line, so that messages of several threads don't mix within it.
  std::string line = level_letter(level) + " " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void StderrSink::plain(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void VEXOLog::set_sink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(g_sink_mutex);
  // A null sink brings back the standard-stream one, so g_sink is never null.
  g_sink = sink ? std::move(sink) : std::make_shared<StderrSink>();
}

std::shared_ptr<LogSink> VEXOLog::sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

int VEXOLog::n_warn() { return g_n_warn.load(); }
void VEXOLog::set_n_warn(int n) { g_n_warn.store(n); }

void VEXOLog::p(std::string_view msg) {
  std::string text(msg);
  text += '\n';
  sink()->plain(text);
}

void VEXOLog::i(std::string_view msg) { sink()->log(log_level::INFO, std::string(msg)); }

void VEXOLog::d(std::string_view msg) { sink()->log(log_level::DEBUG, std::string(msg)); }

void VEXOLog::w(std::string_view msg, bool show_func, bool highlight) {
  auto s = sink();
  std::string text(highlight ? colour::red : colour::yellow);
  if (show_func) text += caller_prefix(*s);
  text += msg;
  text += colour::end;
  s->log(log_level::WARNING, text);
  // Counted whether or not a handler lets the record through.
  ++g_n_warn;
}

void VEXOLog::w_once(std::string_view msg) {
  {
    std::lock_guard lock(g_once_mutex);
    // With no scope open the text is neither looked up nor stored, and each call warns. The lock
    // ends with this block, before w calls into the sink.
    if (g_once_depth > 0 && !g_once_given.emplace(msg).second) return;
  }
  w(msg);
}

WarnOnceScope::WarnOnceScope() {
  std::lock_guard lock(g_once_mutex);
  ++g_once_depth;
}

WarnOnceScope::~WarnOnceScope() {
  std::lock_guard lock(g_once_mutex);
  // Scopes may nest: the texts are forgotten when the last open one closes.
  if (--g_once_depth == 0) g_once_given.clear();
}

void VEXOLog::e(std::string_view msg, bool abort) {
  auto s = sink();
  std::string text(colour::red);
  text += caller_prefix(*s);
  text += msg;
  text += colour::end;
  s->log(log_level::ERROR, text);
  if (!abort) return;

  // The text is made before w(banner) adds to the count: with 3 warnings it says WARN(3), the
  // count goes to 4 and is then set to 0.
  std::string banner = "===================== WARN(" + std::to_string(g_n_warn.load()) + ") =====================";
  if (g_n_warn.load() > 0)
    w(banner);
  else
    i(banner);
  g_n_warn.store(0);

  // The version line is a courtesy: a host that cannot tell the version costs only it.
  try {
    if (auto version = s->toolkit_version())
      s->log(log_level::ERROR, std::string(colour::red) + "vexo-zovavud2 version: " + *version + std::string(colour::end));
  } catch (const std::exception&) {
  }
  // The exception carries the bare message, without the colour codes and caller prefix of the
  // logged line.
  throw Error(std::string(msg));
}

void VEXOLog::e(std::string_view msg) {
  e(msg, true);
  throw Error(std::string(msg));  // not reached: e(msg, true) always throws
}

}  // namespace vexo
