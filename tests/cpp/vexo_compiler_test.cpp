// The texts that cross the compiler's C interface: written by the binding, read by the
// compiler library.
#include <gtest/gtest.h>

#include "api/vexo_compiler/vexo_compiler.h"
#include "outside/libvexoc/compile.h"

namespace {

using vexo::compiler::ShapeRange;

TEST(CompilerTexts, ShapesTextJoinsDimsSetsAndInputs) {
  struct Case {
    ShapeRange range;
    const char* text;
    bool reads_back;  // empty items read back as one empty shape: the text cannot tell
  };
  const Case cases[] = {
      {{{{1, 3, 224, 224}}}, "1,3,224,224", true},
      {{{{1, 3, 224, 224}, {1, 3, 320, 320}}, {{1, 10}, {1, 20}}}, "1,3,224,224@1,3,320,320#1,10@1,20", true},
      {{}, "", true},
      {{{{1}}, {}, {{2}}}, "1##2", false},  // an input without shapes: an empty item
      {{{{1}, {}, {2}}}, "1@@2", true},     // a shape without dims: an empty item
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vexo::compiler::shapes_text(c.range), c.text);
    if (c.reads_back) {
      EXPECT_EQ(vexoc::parse_all_shapes(c.text), c.range) << c.text;
    }
  }
  EXPECT_THROW(vexoc::parse_all_shapes("1,x"), vexoc::CompileError);
  EXPECT_THROW(vexoc::parse_all_shapes("1,99999999999"), vexoc::CompileError);
  EXPECT_THROW(vexoc::parse_all_shapes("1,,2"), vexoc::CompileError);
}

TEST(CompilerTexts, NormalisationNumbers) {
  using N = vexo::compiler::NormNumber;
  EXPECT_EQ(vexo::compiler::VEXONormalize::serializeToString({{N(int64_t{0}), N(255.0), N(1e-05)}, {N(1.5e16)}}),
            "0,255.0,1e-05#1.5e+16");
}

TEST(CompilerTexts, ExternalDataMapAsTheMetadataWriterWritesIt) {
  using Map = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(vexoc::parse_string_map("{}"), Map{});
  EXPECT_EQ(vexoc::parse_string_map(R"({"a/b.c": "a_b_c.npy", "\u00e9\ud83d\ude00\"": "x.npy"})"),
            (Map{{"a/b.c", "a_b_c.npy"}, {"\xc3\xa9\xf0\x9f\x98\x80\"", "x.npy"}}));
  for (const char* bad : {"", "[]", R"({"a": 1})", R"({"a": "b",})", R"({"a": "b"} x)", R"({"a\q": "b"})",
                          R"({"\ud83d\u0041": "b"})"})
    EXPECT_THROW(vexoc::parse_string_map(bad), vexoc::CompileError) << bad;
}

TEST(CompilerTexts, Base64) {
  EXPECT_EQ(vexoc::base64(""), "");
  EXPECT_EQ(vexoc::base64("f"), "Zg==");
  EXPECT_EQ(vexoc::base64("fo"), "Zm8=");
  EXPECT_EQ(vexoc::base64("foo"), "Zm9v");
  EXPECT_EQ(vexoc::base64("\xff\xfe"), "//4=");
}

}  // namespace
