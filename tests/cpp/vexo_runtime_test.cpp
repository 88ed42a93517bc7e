#include <gtest/gtest.h>

#include <climits>

#include "api/vexo_runtime/runtime.h"
#include "common/error.h"
#include "log_capture.h"

namespace vexo {
namespace {

// The model load takes the model's length in 32 bits: a longer model is refused by its size
// rather than loaded as its first bytes under a wrapped length.
TEST(VexoRuntime, ModelLoadSizeFitsOrIsRefusedBySize) {
  EXPECT_EQ(runtime::model_load_size(0), 0u);
  EXPECT_EQ(runtime::model_load_size(UINT_MAX), UINT_MAX);
  for (uint64_t bytes : {uint64_t{UINT_MAX} + 1, uint64_t{5} << 30}) {
    testing::CapturedLog log;
    EXPECT_THROW(runtime::model_load_size(bytes), Error);
    EXPECT_TRUE(log->logged(log_level::ERROR, "The model is " + std::to_string(bytes) + " bytes, more than the " +
                                                  std::to_string(UINT_MAX) + " bytes the runtime's model load takes!"));
  }
}

// So does an input record: an input too long for its 32-bit byte count is refused, naming the
// input, before anything reaches the runtime.
TEST(VexoRuntime, InputRecordSizeFitsOrIsRefusedBySize) {
  EXPECT_EQ(runtime::input_record_size(0, 0), 0u);
  EXPECT_EQ(runtime::input_record_size(UINT_MAX, 1), UINT_MAX);
  try {
    runtime::input_record_size(uint64_t{UINT_MAX} + 1, 2);
    ADD_FAILURE() << "a wrapped size was taken";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "inputs[2] is 4294967296 bytes, more than the 4294967295 bytes an input record "
                                     "of the runtime takes");
  }
}

}  // namespace
}  // namespace vexo
