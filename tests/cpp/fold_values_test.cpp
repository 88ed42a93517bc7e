// The value helpers of constant folding and its .npy writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "api/pass_driver/fold_constant.h"
#include "api/pass_driver/fold_values.h"
#include "scratch_dir.h"

namespace vexo {
namespace {

// The tolerance is 1e-8 and inclusive, as the double -1e-8 shows. NaN is never close to zero, and
// an empty tensor passes because no element fails.
TEST(FoldValues, ZeroTestFollowsNumpysDefaultTolerance) {
  EXPECT_TRUE(fold::all_close_zero(Tensor({3}, std::vector<float>{0.0f, -1e-8f, 1e-8f})));
  EXPECT_FALSE(fold::all_close_zero(Tensor({2}, std::vector<float>{0.0f, 2e-8f})));
  EXPECT_FALSE(fold::all_close_zero(Tensor({1}, std::vector<float>{NAN})));
  EXPECT_TRUE(fold::all_close_zero(Tensor(DType::FLOAT, {0})));
  EXPECT_TRUE(fold::all_close_zero(Tensor({2}, std::vector<double>{1e-9, -1e-8})));
  EXPECT_FALSE(fold::all_close_zero(Tensor({3}, std::vector<double>{0.0, 0.0, -1e-7})));
  EXPECT_FALSE(fold::all_close_zero(Tensor({2}, std::vector<int64_t>{0, 1})));
  // float16 0x8000 is -0.0, 0x3c00 is 1.0
  EXPECT_TRUE(fold::all_close_zero(Tensor(DType::FLOAT16, {1}, std::vector<uint16_t>{0x8000})));
  EXPECT_FALSE(fold::all_close_zero(Tensor(DType::FLOAT16, {1}, std::vector<uint16_t>{0x3c00})));
}

// Shape and element type count as differences even when the numbers agree. Elements compare as
// numbers, not bits: -0.0 equals 0.0, and NaN differs even from itself.
TEST(FoldValues, DifferencesAreNumericAndShapeAware) {
  Tensor a({2}, std::vector<float>{0.0f, 1.0f});
  EXPECT_FALSE(fold::values_differ(a, Tensor({2}, std::vector<float>{-0.0f, 1.0f})));
  EXPECT_TRUE(fold::values_differ(a, Tensor({1, 2}, std::vector<float>{0.0f, 1.0f})));
  EXPECT_TRUE(fold::values_differ(a, Tensor({2}, std::vector<double>{0.0, 1.0})));
  Tensor n({1}, std::vector<float>{NAN});
  EXPECT_TRUE(fold::values_differ(n, n));
  EXPECT_TRUE(fold::values_differ(Tensor({2}, std::vector<int64_t>{1, 2}), Tensor({2}, std::vector<int64_t>{1, 3})));
}

TEST(FoldValues, TupleText) {
  // Python's spelling of tuples, where a single element needs the trailing comma.
  EXPECT_EQ(fold::tuple_text({}), "()");
  EXPECT_EQ(fold::tuple_text({64}), "(64,)");
  EXPECT_EQ(fold::tuple_text({1, 0}), "(1, 0)");
}

std::string read_all(const std::string& path) {
  // Binary mode, since the checks below count bytes.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(FoldValues, NpyFilesAreWhatNumpySaveWrites) {
  const testing::ScratchDir scratch("vexo_fold_values");
  const std::string path = (scratch / "t.npy").string();
  save_npy(path, Tensor({2, 3}, std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  std::string bytes = read_all(path);
  const std::string header = "{'descr': '<i8', 'fortran_order': False, 'shape': (2, 3), }";
  ASSERT_EQ(bytes.substr(0, 6), "\x93NUMPY");
  // The header length is a little-endian 16-bit number after six bytes of magic and two of
  // version. The casts keep a byte of 0x80 or more from being sign-extended.
  const size_t hlen = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
  // The data has to start at a multiple of 64, so the header is padded and ends in a newline.
  EXPECT_EQ((10 + hlen) % 64, 0u);
  EXPECT_EQ(bytes.substr(10, header.size()), header);
  EXPECT_EQ(bytes[10 + hlen - 1], '\n');
  EXPECT_EQ(bytes.size(), 10 + hlen + 6 * 8);

  // A scalar has the empty shape "()" but still holds one element.
  save_npy(path, Tensor({}, std::vector<float>{1.5f}));
  bytes = read_all(path);
  EXPECT_NE(bytes.find("'descr': '<f4', 'fortran_order': False, 'shape': (), }"), std::string::npos);
  std::remove(path.c_str());

  // bfloat16 has no NumPy type: numpy.save writes such arrays as raw records of their size.
  save_npy(path, Tensor(DType::BFLOAT16, {3}));
  bytes = read_all(path);
  EXPECT_NE(bytes.find("'descr': '|V2', 'fortran_order': False, 'shape': (3,), }"), std::string::npos);
  // Three records of two bytes follow a header whose total length is a multiple of 64, which
  // leaves 6.
  EXPECT_EQ(bytes.size() % 64, 6u);
  // The file has to be gone before the refused save; otherwise the existence check at the end
  // would find this one.
  std::remove(path.c_str());

  // A type numpy.save has no form for at all is refused, and nothing is left behind.
  EXPECT_THROW(save_npy(path, Tensor(DType::STRING, {1})), std::exception);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace vexo
