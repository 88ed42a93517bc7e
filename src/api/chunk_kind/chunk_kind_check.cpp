/*
 * Holds the table of convertible operator types and tests requests against its values, the
 * streaming types, rather than its source types.
 */
#include "api/chunk_kind/chunk_kind_check.h"

#include "common/log.h"

namespace vexo {

const ordered_map<std::string, std::string>& ChunkKindOptimizer::cvt_dict() {
  static const ordered_map<std::string, std::string> table = {{"Conv", "exStripFilter"}};
  return table;
}

bool ChunkKindOptimizer::cvt_dict_check(const std::vector<StreamRequest>& stream_dict) {
  for (const StreamRequest& request : stream_dict) {
    bool supported = false;
    // A request for "Conv" fails here, as only "exStripFilter" is a value in the table; an empty
    // list passes.
    if (request.type && request.type_is_text)
      for (const auto& [src, dst] : cvt_dict())
        if (dst == *request.type) supported = true;
    if (!supported) {
      VEXOLog::e("chunk_kind " + request.key + " type " + request.type.value_or("None") + " not supported", false);
      return false;
    }
  }
  return true;
}

}  // namespace vexo
