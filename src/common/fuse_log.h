// What the fusion pass is doing right now, kept where the failure report can find it.
// The pass is native code and leaves no host frames, so instead of frames it leaves this
// record: the rule being applied, copies of its matched nodes and their tensors' shapes,
// and a count of how many times the failure now travelling has crossed the pass.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/onnx_proto.h"

namespace vexo {

struct FuseLogCache {
  std::string rule;                                          // empty until a rule runs
  std::vector<onnx::NodeProto> nodes;                        // copies, in match order
  std::vector<std::pair<std::string, std::string>> shapes;   // tensor name -> shape text
};

class FuseLog {
 public:
  // The pass starts: the record is present and empty.
  static void begin();
  // A rule is about to run.
  static void set(FuseLogCache cache);
  // The same, with the record made by `make` only when it is read: most rules decline, and
  // their record is never read. `make` must hold what it needs by value.
  static void set_deferred(std::function<FuseLogCache()> make);
  // The pass finished its rule loop: the record goes. A pass that fails leaves it.
  static void end();
  static std::optional<FuseLogCache> cache();

  // The pass calls this when a failure leaves it, before rethrowing.
  static void note_failure();
  // Each public API call starts with no failure recorded.
  static void reset_failures();
  static int failures();
};

}  // namespace vexo
