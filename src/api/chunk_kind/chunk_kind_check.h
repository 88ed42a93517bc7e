// What the configuration check asks of the stream converter: which streaming operator
// types it can produce, and whether a user's streaming requests name only those.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/ordered_map.h"

namespace vexo {

class IRGraph;

// One entry of the `chunk_kind` option: a node's output name and the streaming operator
// type it asks for.
struct StreamRequest {
  std::string key;                  // printed form of the entry's key
  std::optional<std::string> type;  // printed form of the type; nullopt when there is none
  bool type_is_text = false;        // only a text can name a streaming operator type
  std::string why_no_type;          // when there is none: what the request is instead
};

class ChunkKindOptimizer {
 public:
  // Source operator type -> streaming operator type.
  static const ordered_map<std::string, std::string>& cvt_dict();
  // True when every request names a streaming type of cvt_dict; at the first that does
  // not, logs the entry at error level (without aborting) and returns false.
  static bool cvt_dict_check(const std::vector<StreamRequest>& stream_dict);
  // Re-types, in place and at the same position, each Conv whose first output a request
  // names and whose streaming module accepts it; rebuilds the graph once and logs the
  // converted and the unconverted requests. Every request's module is resolved before any
  // node is looked at: a type without one fails as a failed import, the graph untouched.
  // Requests whose `type` is nullopt or not text have no module either.
  static IRGraph& cvt(IRGraph& ir, const std::vector<StreamRequest>& stream_dict);
};

}  // namespace vexo
