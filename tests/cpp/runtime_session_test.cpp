/*
 * Pins down the text helpers and argument checks of the runtime session: how dump file names
 * become text names, which folder name a pulled path gives, and which core masks and fallback
 * devices are refused. The fixture puts in a silent log sink before a test and takes it out
 * afterwards. Refusals are judged mostly by their thrown text, compared in full, so a reworded
 * message fails here.
 */
#include <gtest/gtest.h>

#include "api/vexo_base/runtime_session.h"
#include "common/error.h"
#include "common/log.h"

namespace rs = vexo::runtime_session;

namespace {

// The refusals log as they raise; the test reads the raised text.
struct Quiet : vexo::LogSink {
  void log(int, const std::string&) override {}
  void plain(const std::string&) override {}
  std::string caller_name() override { return {}; }
  std::optional<std::string> toolkit_version() override { return std::nullopt; }
};

class RuntimeSession : public ::testing::Test {
 protected:
  // The sink is set through a static call and is not tied to the fixture object, so TearDown has
  // to undo it or Quiet would stay in place for later tests.
  void SetUp() override { vexo::VEXOLog::set_sink(std::make_shared<Quiet>()); }
  void TearDown() override { vexo::VEXOLog::set_sink(nullptr); }
};


TEST_F(RuntimeSession, DumpFilesTakeTheirTensorNameAsTextName) {
  // A fitting name runs number, operator, tensor name, "_shape", sizes, type, and the tensor name
  // alone is kept. The names that do not fit keep their whole stem and change just the extension.
  const std::pair<const char*, const char*> cases[] = {
      {"7_Conv_out_shape_1_8_float.npy", "out.txt"},
      {"7_Conv_a_shape_b_shape_2_float.npy", "a_shape_b.txt"},  // greedy: the last "_shape"
      {"5_Gather_idx_shape_4_int64.npy", "idx.txt"},
      {"out_float.npy", "out_float.txt"},                            // not the board's form
      {"3_Add_x_int64_shape_2_float.npy", "3_Add_x_int64_shape_2_float.txt"},  // tried as integer only
      {"12_exLSTM;1_h_shape_1_float.npy", "h.txt"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(rs::dump_text_name(name), text) << name;
  EXPECT_TRUE(rs::is_dump_file("1_Relu_y_shape_1_float.npy"));
  EXPECT_TRUE(rs::is_dump_file("1_Gather_i_shape_1_int64.npy"));
  EXPECT_FALSE(rs::is_dump_file("1_Relu_y_shape_1_int8.npy"));
}

TEST_F(RuntimeSession, PulledFolderIgnoresTrailingSeparatorsAndRefusesNoName) {
  EXPECT_EQ(rs::pulled_folder_name("/userdata/vexo_dump/"), "vexo_dump");
  EXPECT_EQ(rs::pulled_folder_name("/userdata/vexo_dump//"), "vexo_dump");
  EXPECT_EQ(rs::pulled_folder_name("/data/npy"), "npy");
  EXPECT_EQ(rs::pulled_folder_name("dump"), "dump");
  // Nothing is left of the first two once separators are stripped, and the others end in "." or
  // "..", which name no folder of their own.
  for (const char* bad : {"/", "", "/data/..", "/data/./"}) EXPECT_THROW(rs::pulled_folder_name(bad), vexo::Error) << bad;
}

TEST_F(RuntimeSession, CoreMaskAndFallbackChecks) {
  // Turns the outcome into text so that acceptance and refusal compare alike. Another exception
  // type is not caught and fails the test.
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const vexo::Error& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(message([] { rs::check_core_mask("SX900", 7); }), "accepted");
  EXPECT_EQ(message([] { rs::check_core_mask(std::nullopt, 0); }), "accepted");
  EXPECT_EQ(message([] { rs::check_core_mask("sx600", 0); }), "accepted");
  // The mask is checked against a list, not a range: 5 is refused although 4 and 7 pass.
  EXPECT_EQ(message([] { rs::check_core_mask("sx900", 5); }),
            "The core_mask = 5 is invalid! valid values are in [0, 1, 2, 4, 3, 7, 65535]!");
  EXPECT_EQ(message([] { rs::check_core_mask("sx800", 4); }),
            "The core_mask = 4 is invalid! valid values are in [0, 1, 2, 3, 65535]!");
  EXPECT_EQ(message([] { rs::check_core_mask("SX600", 1); }), "The 'core_mask' not support in SX600!");
  EXPECT_EQ(message([] { rs::check_core_mask(std::nullopt, 1); }), "The 'core_mask' not support in simulator!");
  // The textual form is not read as a number: "1.0" is refused where 1 is listed, and the message
  // repeats it as given.
  EXPECT_EQ(message([] { rs::check_core_mask_value("sx800", "1.0"); }),
            "The core_mask = 1.0 is invalid! valid values are in [0, 1, 2, 3, 65535]!");
  EXPECT_EQ(message([] { rs::check_core_mask_value(std::nullopt, "0.0"); }), "The 'core_mask' not support in simulator!");
  EXPECT_EQ(message([] { rs::check_fallback_device("GPU"); }), "accepted");
  for (std::optional<std::string> bad : {std::optional<std::string>("npu"), std::optional<std::string>()})
    EXPECT_EQ(message([&] { rs::check_fallback_device(bad); }),
              "only support fallback_prior_device values are in [cpu, gpu]");
}

TEST_F(RuntimeSession, BoardsReachedBothWaysAreListedUnderTheProxy) {
  EXPECT_EQ(rs::adb_only_devices({"A", "B", "C"}, {"A", "B"}), std::vector<std::string>({"C"}));
}

}  // namespace
