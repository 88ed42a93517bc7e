// Whether a record would reach any output, for callers whose records cost more to build
// than the work they describe (one per rewrite of the fusion pass). A sink that cannot
// tell is taken to show everything.
#pragma once

#include "common/log.h"

namespace vexo {

class LogGate {
 public:
  virtual ~LogGate() = default;
  // False only when a record at `level` would be dropped by every handler it could reach.
  virtual bool shows(int level) = 0;
};

inline bool log_shows(int level) {
  const std::shared_ptr<LogSink> sink = VEXOLog::sink();
  auto* gate = dynamic_cast<LogGate*>(sink.get());
  return !gate || gate->shows(level);
}

}  // namespace vexo
