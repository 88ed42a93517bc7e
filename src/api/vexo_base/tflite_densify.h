// Sparse constant tensors of TFLite models expanded to their dense values, for the converter
// layer, whose library reads every constant as a dense buffer.
//
// A sparse tensor of rank n with k blocked dimensions is stored as a tree of n + k levels,
// one per dimension of the "expanded" shape (the n dimensions divided by their block sizes,
// then the k block dimensions), visited in the traversal order. A DENSE level holds every
// coordinate of its dimension below each parent position; a SPARSE_CSR level holds, for
// parent position p, the coordinates indices[segments[p] .. segments[p+1]). The positions of
// the last level index the stored values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vexo::tflite {

// A little-endian array of unsigned 8-, 16- or 32-bit integers, or of signed 32-bit ones,
// viewed where it lies (in the model's bytes, or in a test's vector).
struct IndexArray {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int width = 4;            // bytes per element: 1, 2 or 4
  bool is_signed = false;   // 4-byte arrays of the Int32Vector kind
  bool present = false;

  int64_t operator[](size_t i) const;
};

struct DimensionMeta {
  bool sparse = false;      // SPARSE_CSR, else DENSE
  int64_t dense_size = 0;   // DENSE levels only
  IndexArray segments, indices;
};

struct Sparsity {
  std::vector<int64_t> traversal_order;  // absent: the identity over n + k levels
  std::vector<int64_t> block_map;        // the original dimension of each block dimension
  std::vector<DimensionMeta> dims;       // in traversal order
  bool traversal_order_present = false;  // an order given but empty is malformed
};

// The dense row-major bytes of a tensor of `shape` whose elements take `elem_size` bytes,
// from its stored `values`. Every index and size is checked before the output is made,
// which is the only allocation: the dense shape's bytes, refused above `max_dense_bytes`.
// Throws vexo::Error naming `name` when the parameters are malformed.
std::vector<uint8_t> densify(const std::string& name, const std::vector<int64_t>& shape, size_t elem_size,
                             const Sparsity& sparsity, std::span<const uint8_t> values,
                             size_t max_dense_bytes = SIZE_MAX);

struct DenseTensor {
  size_t subgraph = 0;
  size_t tensor = 0;
  std::string name;
  std::vector<int64_t> shape;
  int type = 0;  // the TFLite TensorType code
  std::vector<uint8_t> data;
};

// Every constant tensor with sparsity parameters in a TFLite flatbuffer, expanded; an empty
// list for a model without any. The flatbuffer is read with bounds checks on every offset;
// a malformed file or tensor, or dense forms that together would take more than
// `max_dense_bytes`, throw vexo::Error naming what is wrong.
std::vector<DenseTensor> densify_sparse_tensors(std::span<const uint8_t> model, size_t max_dense_bytes = SIZE_MAX);

// The same checks without making the dense values, each tensor's dense form held to
// dense_budget (TensorFlow Lite's own interpreter is not safe to open a file whose sparsity
// parameters are malformed).
void check_sparse_tensors(std::span<const uint8_t> model);

// The dense bytes the sparse tensors of a file of `file_bytes` may take together: a sparse
// weight holds at least one value and its index of a few bytes for every few dozen dense
// elements, so 64 times the file (256 MiB at least) leaves real models room, while a header
// claiming gigabytes from a few kilobytes is refused before anything is allocated.
size_t dense_budget(size_t file_bytes);

// The structure of a TFLite flatbuffer checked against the model schema before TensorFlow
// Lite reads it, which trusts what it reads: FlatBuffers' verifier over the root table
// (every table, vector, string and union in bounds), then every buffer's data inside the
// file and every index a table holds in range (tensor buffers, operator codes, the tensors
// of operators, subgraphs and signatures). Throws vexo::Error naming what is wrong.
void verify_model(std::span<const uint8_t> model);

}  // namespace vexo::tflite
