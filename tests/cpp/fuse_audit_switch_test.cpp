// VEXO_TEST_FUSE_AUDIT=1 runs every test with the fusion pass's audit on, as the Python
// suite's conftest does: each shortcut of the pass is checked against the whole computation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "api/model_net/graph_edit_readers.h"

namespace {

class FuseAuditEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const char* v = std::getenv("VEXO_TEST_FUSE_AUDIT");
    if (v && *v && std::string_view(v) != "0") vexo::set_fuse_audit(true);
  }
};

const testing::Environment* const fuse_audit_environment =
    testing::AddGlobalTestEnvironment(new FuseAuditEnvironment);

}  // namespace
