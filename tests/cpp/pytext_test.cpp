/*
 * Checks that the pytext helpers produce the text Python would: repr of floats, strings and lists,
 * and brace formatting.
 */
#include <gtest/gtest.h>

#include <limits>

#include "common/pytext.h"

namespace pt = vexo::pytext;

TEST(PyText, FloatReprMatchesThePythonRepr) {
  // The cases sit on both sides of the switch to exponent form: 0.0001 and 1e15 stay positional,
  // 1e-5 and 1e16 do not. Exponents have at least two digits, and negative zero keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},         {0.1, "0.1"},        {1e-5, "1e-05"},
      {0.0001, "0.0001"},   {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
      {1.5e300, "1.5e+300"}, {-0.0, "-0.0"},     {9.999999747378752e-06, "9.999999747378752e-06"},
      {1.67326, "1.67326"}, {-0.75, "-0.75"},    {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(pt::repr(v), want) << want;
}

TEST(PyText, TextAndListRepr) {
  EXPECT_EQ(pt::repr(std::string("a")), "'a'");
  EXPECT_EQ(pt::repr(std::string("it's")), "\"it's\"");
  EXPECT_EQ(pt::repr(std::string("both'\"")), "'both\\'\"'");
  EXPECT_EQ(pt::repr(std::vector<std::string>{"a", "b"}), "['a', 'b']");
  EXPECT_EQ(pt::repr(std::vector<int64_t>{1, 3, 224, 224}), "[1, 3, 224, 224]");
  EXPECT_EQ(pt::repr(std::vector<int64_t>{}), "[]");
  EXPECT_EQ(pt::format("The '{}' in inputs={} is {{ok}}", {"x", "['x']"}), "The 'x' in inputs=['x'] is {ok}");
}
