/*
 * Checks that sparse TFLite tensors expand to the right dense values and that malformed sparsity
 * parameters or files end in an Error. A case lists shape, levels and values as plain vectors,
 * which sparsity_of turns into the structure densify takes, and run returns the result as floats.
 * The structure points into the case's vectors, so the case must outlive the call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/vexo_base/tflite_densify.h"
#include "common/error.h"

namespace vexo::tflite {
namespace {

// Index arrays keep pointers into these, so each case owns its vectors.
struct DensifyCase {
  std::string what;
  std::vector<int64_t> shape;
  // An empty order stands for an absent one, which means the identity. block_map names, for each
  // block dimension, the dimension of shape that it divides: {0} with block size 2 splits 4 rows
  // into 2 block rows.
  std::vector<int64_t> order, block_map;
  std::vector<std::vector<int32_t>> segments, indices;  // per level; empty for DENSE
  // Its length also sets how many levels sparsity_of builds. Because 0 marks a sparse level, a
  // DENSE level of size 0 cannot be written as a case.
  std::vector<int64_t> dense_sizes;                     // per level; 0 for SPARSE_CSR
  std::vector<float> values;
  std::vector<float> dense;   // expected, when it expands
  // Left empty by cases that expand. The refusal test searches for this fragment, and an empty one
  // would match whatever message came.
  std::string error;          // expected message part, when it does not
};

// Borrows the vector's memory, so passing a temporary would leave a dangling pointer. The size
// counts entries and not bytes.
IndexArray view(const std::vector<int32_t>& v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size(), 4, true, true};
}

Sparsity sparsity_of(const DensifyCase& c) {
  Sparsity sp{c.order, c.block_map, {}};
  for (size_t i = 0; i < c.dense_sizes.size(); ++i) {
    DimensionMeta m;
    m.sparse = c.dense_sizes[i] == 0;
    m.dense_size = c.dense_sizes[i];
    // Only sparse levels look into segments and indices, so the vectors given for dense levels are
    // mere placeholders that keep positions aligned.
    if (m.sparse) {
      m.segments = view(c.segments[i]);
      m.indices = view(c.indices[i]);
    }
    sp.dims.push_back(m);
  }
  return sp;
}

std::vector<float> run(const DensifyCase& c) {
  std::span<const uint8_t> values(reinterpret_cast<const uint8_t*>(c.values.data()), c.values.size() * 4);
  // The name w is what the expected messages quote, and 4 is the size of a float element.
  std::vector<uint8_t> out = densify("w", c.shape, 4, sparsity_of(c), values);
  std::vector<float> dense(out.size() / 4);
  // densify returns bytes, and copying them into floats avoids reading a byte buffer through a
  // float pointer.
  std::memcpy(dense.data(), out.data(), out.size());
  return dense;
}

// In the first case the segments {0, 2, 3} give row 0 the index positions 0 and 1, so columns 0
// and 2 receive 1 and 2. Row 1 gets position 2, which puts 3 in column 2. With columns first, {0,
// 1, 1, 3} leaves column 1 empty.
TEST(TfliteDensify, ExpandsEachLayout) {
  // The matrix [[1, 0, 2], [0, 0, 3]], and [[1, 0], [2, 0], [0, 0], [0, 4]] for the blocks.
  const DensifyCase cases[] = {
      {"rows dense, columns CSR", {2, 3}, {0, 1}, {}, {{}, {0, 2, 3}}, {{}, {0, 2, 2}}, {2, 0}, {1, 2, 3},
       {1, 0, 2, 0, 0, 3}, ""},
      {"columns first", {2, 3}, {1, 0}, {}, {{}, {0, 1, 1, 3}}, {{}, {0, 0, 1}}, {3, 0}, {1, 2, 3},
       {1, 0, 2, 0, 0, 3}, ""},
      {"both CSR", {2, 3}, {}, {}, {{0, 2}, {0, 2, 3}}, {{0, 1}, {0, 2, 2}}, {0, 0}, {1, 2, 3}, {1, 0, 2, 0, 0, 3},
       ""},
      {"all dense", {2, 3}, {}, {}, {{}, {}}, {{}, {}}, {2, 3}, {1, 0, 2, 0, 0, 3}, {1, 0, 2, 0, 0, 3}, ""},
      {"2x1 blocks", {4, 2}, {0, 1, 2}, {0}, {{}, {0, 1, 2}, {}}, {{}, {0, 1}, {}}, {2, 0, 2}, {1, 2, 0, 4},
       {1, 0, 2, 0, 0, 0, 0, 4}, ""},
      {"2x1 blocks, columns first", {4, 2}, {1, 0, 2}, {0}, {{}, {0, 1, 2}, {}}, {{}, {0, 1}, {}}, {2, 0, 2},
       {1, 2, 0, 4}, {1, 0, 2, 0, 0, 0, 0, 4}, ""},
  };
  // In the block cases each stored block covers two rows of one column: the values 1, 2 fill rows
  // 0 and 1 of column 0, and 0, 4 fill rows 2 and 3 of column 1. A zero inside a block is stored
  // like other values.
  for (const DensifyCase& c : cases) EXPECT_EQ(run(c), c.dense) << c.what;
}

TEST(TfliteDensify, RefusesMalformedParametersNamingTheTensor) {
  // Each case breaks one rule. Two parent rows need three segment bounds, bounds must rise from 0
  // to the number of indices, and the last bound fixes how many values are addressed. Block
  // dimensions come after the others in the order, and a block size must divide its dimension,
  // which 3 does not do for 4. The last shape has 2^90 elements, too many for 64 bits.
  const DensifyCase cases[] = {
      {"index past the dimension", {2, 3}, {}, {}, {{}, {0, 2, 3}}, {{}, {0, 3, 2}}, {2, 0}, {1, 2, 3}, {},
       "level 1 (dimension 1) holds the index 3, outside its size 3"},
      {"negative index", {2, 3}, {}, {}, {{}, {0, 2, 3}}, {{}, {0, -1, 2}}, {2, 0}, {1, 2, 3}, {},
       "holds the index -1"},
      {"segments short of the parents", {2, 3}, {}, {}, {{}, {0, 3}}, {{}, {0, 2, 2}}, {2, 0}, {1, 2, 3}, {},
       "level 1 (dimension 1) has 2 segment bounds for 2 parent positions"},
      {"segments falling", {2, 3}, {}, {}, {{}, {0, 3, 2}}, {{}, {0, 2, 2}}, {2, 0}, {1, 2, 3}, {},
       "the segments of level 1 (dimension 1) do not rise from 0 to its 3 indices"},
      {"segments past the indices", {2, 3}, {}, {}, {{}, {0, 2, 9}}, {{}, {0, 2, 2}}, {2, 0}, {1, 2, 3}, {},
       "do not rise from 0 to its 3 indices"},
      {"too few values", {2, 3}, {}, {}, {{}, {0, 2, 3}}, {{}, {0, 2, 2}}, {2, 0}, {1, 2}, {},
       "it holds 2 values where its sparsity parameters address 3"},
      {"dense size off", {2, 3}, {}, {}, {{}, {}}, {{}, {}}, {2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}, {},
       "level 1 (dimension 1) is DENSE of size 4, not 3"},
      {"order repeats", {2, 3}, {0, 0}, {}, {{}, {}}, {{}, {}}, {2, 3}, {1, 2, 3, 4, 5, 6}, {},
       "its traversal order [0, 0] does not visit its 2 dimensions"},
      {"block dimension first", {4, 2}, {2, 0, 1}, {0}, {{}, {}, {}}, {{}, {}, {}}, {2, 2, 2}, {}, {},
       "does not visit its 2 dimensions and then its 1 block dimensions once each"},
      {"order too short", {2, 3}, {0}, {}, {{}, {}}, {{}, {}}, {2, 3}, {}, {}, "does not have the 2 levels"},
      {"block map outside", {4, 2}, {}, {2}, {{}, {}, {}}, {{}, {}, {}}, {2, 2, 2}, {}, {},
       "its block map [2] does not name distinct dimensions of its shape [4, 2]"},
      {"block not dividing", {4, 2}, {}, {0}, {{}, {}, {}}, {{}, {}, {}}, {2, 2, 3}, {}, {},
       "its dimension 0 of size 4 is not a multiple of its block size 3"},
      {"sparse block", {4, 2}, {}, {0}, {{}, {}, {0, 1}}, {{}, {}, {0}}, {2, 2, 0}, {}, {},
       "its block dimension 0 is not DENSE with a positive size"},
      {"metadata count", {2, 3}, {}, {}, {{}}, {{}}, {2}, {}, {}, "it has 1 dimension metadata entries for 2 levels"},
      {"no shape", {}, {}, {}, {}, {}, {}, {}, {}, "it has no shape"},
      {"negative size", {2, -3}, {}, {}, {{}, {}}, {{}, {}}, {2, 3}, {}, {}, "has a negative size"},
      {"overflowing shape", {1 << 30, 1 << 30, 1 << 30}, {}, {}, {{}, {}, {}}, {{}, {}, {}}, {1, 1, 1}, {}, {},
       "the size of its shape [1073741824, 1073741824, 1073741824] overflows"},
  };
  for (const DensifyCase& c : cases) {
    try {
      run(c);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": expanded";
    } catch (const Error& e) {
      const std::string msg = e.what();
      // rfind with position 0 can match only at the start, which makes this a prefix check.
      EXPECT_EQ(msg.rfind("The sparse TFLite tensor 'w' cannot be expanded: ", 0), 0u) << msg;
      EXPECT_NE(msg.find(c.error), std::string::npos) << c.what << ": " << msg;
    }
  }
}

TEST(TfliteDensify, RefusesAnEmptyTraversalOrderThatIsThere) {
  // Absent, the order is the identity; present and empty, TensorFlow Lite reads it anyway.
  const DensifyCase c{"", {2, 3}, {}, {}, {{}, {}}, {{}, {}}, {2, 3}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, ""};
  // Shows that the case expands while the order counts as absent, so the refusal below comes from
  // the flag alone.
  EXPECT_EQ(run(c), c.dense);
  Sparsity sp = sparsity_of(c);
  // The order itself stays empty; this flag is what tells an empty order from an absent one.
  sp.traversal_order_present = true;
  std::span<const uint8_t> values(reinterpret_cast<const uint8_t*>(c.values.data()), 24);
  try {
    densify("w", c.shape, 4, sp, values);
    ADD_FAILURE() << "expanded";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("its traversal order is empty; it needs the 2 levels"), std::string::npos)
        << e.what();
  }
}

TEST(TfliteVerify, RefusesWhatTheSchemaDoesNotLayOut) {
  const std::vector<std::vector<uint8_t>> files = {
      {},
      {1, 2, 3, 4, 5, 6, 7},
      {0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0},     // root past the end
      {8, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0},  // field table before the start
  };
  // The inputs include an empty file and offsets that lead outside the buffer, which have to be
  // reported as an Error before anything is read through them.
  for (const auto& f : files) EXPECT_THROW(verify_model(f), Error);
}

TEST(TfliteDensify, RefusesADenseFormAboveTheLimit) {
  const DensifyCase c{"", {2, 3}, {}, {}, {{}, {}}, {{}, {}}, {2, 3}, {1, 2, 3, 4, 5, 6}, {}, ""};
  std::span<const uint8_t> values(reinterpret_cast<const uint8_t*>(c.values.data()), 24);
  // The limit is inclusive and counted in bytes: six floats take 24, so 24 is accepted and 23
  // refused.
  EXPECT_EQ(densify("w", c.shape, 4, sparsity_of(c), values, 24).size(), 24u);
  EXPECT_THROW(densify("w", c.shape, 4, sparsity_of(c), values, 23), Error);
}

TEST(TfliteDensify, MalformedFlatbuffersFailAsErrors) {
  const std::vector<std::vector<uint8_t>> files = {
      {},
      {1, 2},
      {0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0},  // root past the end
      {8, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0},  // field table before the start
  };
  // Both entry points take raw file bytes, so each has to reject broken offsets on its own.
  for (const auto& f : files) {
    EXPECT_THROW(densify_sparse_tensors(f), Error);
    EXPECT_THROW(check_sparse_tensors(f), Error);
  }
}

}  // namespace
}  // namespace vexo::tflite
