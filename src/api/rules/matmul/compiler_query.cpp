/*
 * Holds two process-wide query slots, default and active; get() reads the active one, which both
 * installers replace.
 */
#include "api/rules/matmul/compiler_query.h"

namespace vexo::rules_matmul {

namespace {

class NoTransposes : public VEXOCompiler {
 public:
  bool if_insert_tp_for_conv(const VEXOConvShape&) const override { return false; }
};

std::shared_ptr<const VEXOCompiler>& fallback() {
  static std::shared_ptr<const VEXOCompiler> q = std::make_shared<NoTransposes>();
  return q;
}

std::shared_ptr<const VEXOCompiler>& installed() {
  // Copies the default once, on first use, so install_default must assign both slots.
  static std::shared_ptr<const VEXOCompiler> q = fallback();
  return q;
}

}  // namespace

const VEXOCompiler& VEXOCompiler::get() { return *installed(); }

void VEXOCompiler::install(std::shared_ptr<const VEXOCompiler> query) {
  // A reference from an earlier get() outlives this only if the old query has another owner.
  installed() = query ? std::move(query) : fallback();
}

void VEXOCompiler::install_default(std::shared_ptr<const VEXOCompiler> query) {
  fallback() = query ? std::move(query) : std::make_shared<NoTransposes>();
  installed() = fallback();
}

}  // namespace vexo::rules_matmul
