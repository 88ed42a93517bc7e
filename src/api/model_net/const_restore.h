// Layer sessions are built over graph constants replaced by their fake-quantised values;
// whatever happens while the session is built, the graph must get its own values back.
// One guard serves every caller that swaps constants for a while (the hybrid proposal,
// the automatic hybrid adjustment, bias correction, equalisation).
#pragma once

#include <string>

#include "api/model_net/ir_graph.h"
#include "common/error.h"
#include "common/ordered_map.h"
#include "common/tensor/tensor.h"

namespace vexo {

class ConstRestore {
 public:
  explicit ConstRestore(IRGraph& ir) : ir_(ir) {}
  ConstRestore(const ConstRestore&) = delete;
  ConstRestore& operator=(const ConstRestore&) = delete;
  // Puts back what is still held; never throws.
  ~ConstRestore() { restore_noexcept(); }

  // Records the value `name` holds now (the first call per name wins), so that a later
  // replacement, by `set` or by the caller's own set_const, can be undone.
  void keep(const std::string& name) {
    if (saved_.count(name)) return;
    auto cur = ir_.get_const(name, /*ref=*/false);
    if (!cur) throw Error("ConstRestore: " + name + " is no constant of the graph");
    saved_.emplace(name, std::move(*cur));
  }
  // Replaces `name` by `arr`, keeping its former value.
  void set(const std::string& name, const Tensor& arr) {
    keep(name);
    ir_.set_const(name, arr);
  }
  // Hands over backups made elsewhere (name, the value it held before), in their order.
  void adopt(const ordered_map<std::string, Tensor>& backup) {
    for (const auto& [name, arr] : backup)
      if (!saved_.count(name)) saved_.emplace(name, arr);
  }
  // Writes every kept value back now, in the order kept, and forgets them.
  void restore() {
    for (const auto& [name, arr] : saved_) ir_.set_const(name, arr);
    saved_.clear();
  }
  // Keeps the new values: nothing is written back.
  void release() { saved_.clear(); }
  const ordered_map<std::string, Tensor>& saved() const { return saved_; }

 private:
  void restore_noexcept() noexcept {
    try {
      restore();
    } catch (...) {  // a destructor must not throw; what could be written back was
    }
  }
  IRGraph& ir_;
  ordered_map<std::string, Tensor> saved_;
};

}  // namespace vexo
