#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/vexo_utils/exec_command.h"
#include "api/vexo_utils/helpers.h"
#include "api/vexo_utils/input_loading.h"
#include "api/vexo_utils/numeric.h"
#include "common/error.h"
#include "scratch_dir.h"

namespace vexo {
namespace {

TEST(VexoUtilsHalf, RoundsToNearestEvenStraightFromDouble) {
  struct Case {
    double value;
    uint16_t bits;
  };
  const Case cases[] = {
      {1.0, 0x3C00},
      {65504.0, 0x7BFF},
      {65519.99, 0x7BFF},
      {65520.0, 0x7C00},                            // halfway to 2^16 rounds up to infinity
      {std::ldexp(1.0, -25), 0x0000},               // half the smallest subnormal: ties to even
      {std::ldexp(3.0, -26), 0x0001},
      {std::ldexp(1.0, -14) - std::ldexp(1.0, -25), 0x0400},  // rounds up into the normals
      {1.0 + std::ldexp(1.0, -11), 0x3C00},         // tie between 1 and 1+2^-10: even
      {1.0 + std::ldexp(1.0, -11) + 1e-12, 0x3C01},  // no double rounding through float
      {-2.5, 0xC100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils_num::double_to_half(c.value), c.bits) << c.value;
    EXPECT_EQ(utils_num::double_to_half(utils_num::half_to_double(c.bits)), c.bits);
  }
  EXPECT_TRUE(std::isnan(utils_num::half_to_double(utils_num::double_to_half(NAN))));
}

TEST(VexoUtilsHelpers, SubsetTestsTheSecondAgainstTheFirst) {
  std::vector<int64_t> a = {1, 2, 3}, b = {2, 3};
  EXPECT_TRUE(is_subset(a, b));
  EXPECT_FALSE(is_subset(b, a));
  EXPECT_TRUE(is_subset(b, std::vector<int64_t>{}));
  EXPECT_EQ(find_gcd({12, 18, 8}), 2);
  EXPECT_EQ(find_gcd({-4}), -4);
  EXPECT_THROW(find_gcd({}), TypeError);
}

TEST(VexoUtilsCommand, QuotedValuesReachTheShellAsOneWordAndRunNothing) {
  EXPECT_EQ(split_command_blanks("  ls  -l "), (std::vector<std::string>{"ls", "-l"}));
  EXPECT_EQ(shell_quote("emulator-5554"), "emulator-5554");  // plain words stay as they are
  EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
  EXPECT_THROW(shell_quote(std::string("a\0b", 3)), Error);

  char dir_templ[] = "/tmp/vexo_quote_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_templ), nullptr);
  const std::string dir = dir_templ;
  // Device ids and remote commands as a hostile caller might give them.
  for (const std::string id : {"x; touch pwned", "$(touch pwned)", "`touch pwned`", "a'; touch pwned; '",
                               "x\ntouch pwned", "x && touch pwned", "*", "", "-n", "a b\tc"}) {
    const std::string line = "cd " + shell_quote(dir) + " && printf %s " + shell_quote(id);
    EXPECT_EQ(exec_command(line, true).text, id) << line;
    EXPECT_FALSE(std::filesystem::exists(dir + "/pwned")) << line;
  }
  std::filesystem::remove_all(dir);
}

// The callers inside the core take the path straight from a dataset line, which may hold a
// NUL: neither the file before it nor a program after it may be reached.
TEST(VexoUtilsInput, PathWithANulIsRefusedNotCut) {
  testing::ScratchDir dir("vexo_nul_path");
  const std::string npy = (dir / "a.npy").string();
  {
    // A valid (1,) float32 array: the cut path would load it.
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (1,), }";
    header.append(118 - header.size() - 1, ' ');  // the data starts at byte 128
    header += '\n';
    std::FILE* f = std::fopen(npy.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite("\x93NUMPY\x01\x00\x76\x00", 1, 10, f);
    std::fwrite(header.data(), 1, header.size(), f);
    float one = 1.0f;
    std::fwrite(&one, sizeof one, 1, f);
    std::fclose(f);
  }
  EXPECT_EQ(get_input_img(npy, "nchw", {1}, "nchw", false).shape(), (Tensor::Shape{1}));
  for (const std::string& path : {npy + std::string("\0.npy", 5), npy + std::string("\0x.png", 6)})
    EXPECT_THROW(get_input_img(path, "nchw", {1}, "nchw", false), Error) << path;
}

}  // namespace
}  // namespace vexo
