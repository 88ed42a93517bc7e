/*
 * Expands sparse constant tensors inside a TFLite flatbuffer into dense row-major bytes, or runs
 * the same checks without producing them. scan walks the model through the bounds-checked Flat
 * view, gathers each sparse tensor's shape, stored values and sparsity parameters, and hands them
 * to expand. expand validates sizes, traversal order, block map and levels in that order, since
 * each check indexes with what the previous ones established, and then walks the level tree to
 * place the values. The index arrays are views into the model's bytes, so those bytes must outlive
 * them. Failures leave as a thrown Error.
 */
#include "api/vexo_base/tflite_densify.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <optional>

#include "common/error.h"
#include "common/pytext.h"

namespace vexo::tflite {

// Multi-byte values are copied out with memcpy and no byte swapping, so a big-endian host would
// read every offset and index wrongly.
static_assert(std::endian::native == std::endian::little, "flatbuffers and TFLite buffers are little-endian");

// Widening to int64_t keeps a 32-bit unsigned index above 2^31 positive and lets a signed one come
// out negative, which check_levels then refuses. The index is not tested here: the caller keeps i
// below size. memcpy is used because the viewed bytes need not be aligned for the element type.
int64_t IndexArray::operator[](size_t i) const {
  if (width == 1) return data[i];
  if (width == 2) {
    uint16_t v;
    std::memcpy(&v, data + 2 * i, 2);
    return v;
  }
  if (is_signed) {
    int32_t v;
    std::memcpy(&v, data + 4 * i, 4);
    return v;
  }
  uint32_t v;
  std::memcpy(&v, data + 4 * i, 4);
  return v;
}

namespace {

using pytext::format;
using pytext::repr;

std::string num(uint64_t v) { return std::to_string(v); }

// Used for faults of a single tensor, so the message carries its name; faults of the flatbuffer's
// own layout go through Flat::fail instead.
[[noreturn]] void malformed(const std::string& name, const std::string& what) {
  throw Error(format("The sparse TFLite tensor '{}' cannot be expanded: {}!", {name, what}));
}

// Returns nothing on overflow, so that a wrapped product can never pass a later size comparison as
// a small number.
std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The number of positions each level holds, checking the level against the size of the
// dimension it visits. Level i's positions are the parents of level i + 1.
void check_levels(const std::string& name, const Sparsity& sp, const std::vector<int64_t>& order,
                  const std::vector<int64_t>& sizes, size_t values) {
  // The root counts as one parent position. For a 3 by 4 tensor with a DENSE level of 3 and then a
  // SPARSE_CSR level with segments 0, 2, 2, 3 and indices 0, 3, 1, the count goes from 1 to 3 to
  // 3, so three values must be stored: two in row 0, none in row 1 and one in row 2.
  uint64_t parents = 1;
  for (size_t i = 0; i < sp.dims.size(); ++i) {
    const DimensionMeta& m = sp.dims[i];
    // order must already be a verified permutation of the levels, because its entries index sizes
    // directly.
    const int64_t size = sizes[order[i]];
    const std::string level = format("level {} (dimension {})", {num(i), repr(order[i])});
    if (!m.sparse) {
      if (m.dense_size != size)
        malformed(name, format("{} is DENSE of size {}, not {}", {level, repr(m.dense_size), repr(size)}));
      auto next = checked_mul(parents, static_cast<uint64_t>(size));
      if (!next) malformed(name, format("the positions of {} overflow", {level}));
      parents = *next;
      continue;
    }
    // A level whose index vector was missing or of kind 0 arrives here with present unset; only
    // SPARSE_CSR levels need the two arrays.
    if (!m.segments.present || !m.indices.present)
      malformed(name, format("{} is SPARSE_CSR without segments or indices", {level}));
    // One bound more than there are parents, since parent p owns the range from segments[p] to
    // segments[p + 1]. The test for an empty array comes first because size - 1 would wrap around.
    // The walk in expand reads segments[parent + 1] relying on this.
    if (m.segments.size == 0 || m.segments.size - 1 != parents)
      malformed(name, format("{} has {} segment bounds for {} parent positions", {
                                 level, num(m.segments.size), num(parents)}));
    int64_t prev = 0;
    for (size_t s = 0; s < m.segments.size; ++s) {
      const int64_t bound = m.segments[s];
      // Since bounds start at 0 and never fall, none is negative and the cast to unsigned keeps
      // its value. Equal neighbours are allowed and mean a parent with no entries.
      if ((s == 0 && bound != 0) || bound < prev || static_cast<uint64_t>(bound) > m.indices.size)
        malformed(name, format("the segments of {} do not rise from 0 to its {} indices",
                               {level, num(m.indices.size)}));
      prev = bound;
    }
    // The last bound must reach the end of the indices, otherwise trailing indices would belong to
    // no parent while still being counted as positions.
    if (static_cast<uint64_t>(prev) != m.indices.size)
      malformed(name, format("the segments of {} do not rise from 0 to its {} indices",
                             {level, num(m.indices.size)}));
    // The indices become coordinates in the output offset, so one outside the dimension would
    // write to the wrong element or past the buffer.
    for (size_t s = 0; s < m.indices.size; ++s) {
      const int64_t idx = m.indices[s];
      if (idx < 0 || idx >= size)
        malformed(name, format("{} holds the index {}, outside its size {}", {level, repr(idx), repr(size)}));
    }
    parents = m.indices.size;
  }
  // Positions of the last level index the stored values one to one, so equality here keeps the
  // walk's reads inside values.
  if (parents != values)
    malformed(name, format("it holds {} values where its sparsity parameters address {}",
                           {num(values), num(parents)}));
}

}  // namespace

namespace {

// The dense bytes, or only the checks when `fill` is false.
std::vector<uint8_t> expand(const std::string& name, const std::vector<int64_t>& shape, size_t elem_size,
                            const Sparsity& sp, std::span<const uint8_t> values, size_t max_dense_bytes, bool fill) {
  // n counts the original dimensions and k the block dimensions, which are numbered n to n + k - 1
  // throughout.
  const size_t n = shape.size(), k = sp.block_map.size(), levels = n + k;
  if (n == 0) malformed(name, "it has no shape");
  uint64_t total = 1;
  for (int64_t d : shape) {
    if (d < 0) malformed(name, format("its shape {} has a negative size", {repr(shape)}));
    auto next = checked_mul(total, static_cast<uint64_t>(d));
    if (!next) malformed(name, format("the size of its shape {} overflows", {repr(shape)}));
    total = *next;
  }
  // The limit is tested before anything of the dense size is allocated, so the memory needed
  // depends on the caller's bound and not on what the shape claims.
  auto dense_bytes = checked_mul(total, elem_size);
  if (!dense_bytes || *dense_bytes > max_dense_bytes)
    malformed(name, format("its dense form of shape {} would exceed {} bytes",
                           {repr(shape), num(max_dense_bytes)}));
  if (values.size() % elem_size != 0)
    malformed(name, format("its {} bytes of values are no whole number of {}-byte elements",
                           {num(values.size()), num(elem_size)}));

  std::vector<int64_t> order = sp.traversal_order;
  // TensorFlow Lite reads a present order whatever its length: one given empty is no identity.
  if (order.empty() && sp.traversal_order_present)
    malformed(name, format("its traversal order is empty; it needs the {} levels of its {} dimensions and {} blocks",
                           {num(levels), num(n), num(k)}));
  // With no order given, two dimensions and one block dimension are visited as 0, 1, 2.
  if (order.empty()) {
    order.resize(levels);
    std::iota(order.begin(), order.end(), int64_t{0});
  }
  if (order.size() != levels)
    malformed(name, format("its traversal order {} does not have the {} levels of its {} dimensions and {} blocks",
                           {repr(order), num(levels), num(n),
                            num(k)}));
  // The inverse of order: level_of[order[i]] is i. The -1 marks a dimension not yet visited, so a
  // repeat is caught as it is met.
  std::vector<int64_t> level_of(levels, -1);
  for (size_t i = 0; i < levels; ++i) {
    const int64_t d = order[i];
    // Original dimensions fill the first n levels and block dimensions the last k. With n = 2 and
    // k = 2, the orders 1, 0, 2, 3 and 0, 1, 3, 2 pass, while 0, 2, 1, 3 fails at level 1 because
    // 2 is a block dimension.
    const bool in_range = i < n ? (d >= 0 && d < static_cast<int64_t>(n))
                                : (d >= static_cast<int64_t>(n) && d < static_cast<int64_t>(levels));
    if (!in_range || level_of[d] != -1)
      malformed(name, format("its traversal order {} does not visit its {} dimensions and then its {} block "
                             "dimensions once each",
                             {repr(order), num(n), num(k)}));
    level_of[d] = static_cast<int64_t>(i);
  }
  // An entry of -1 means the dimension is not blocked. For two dimensions and a block map holding
  // only 1, the result is -1, 2.
  std::vector<int64_t> block_of(n, -1);  // the block dimension of each original dimension
  for (size_t j = 0; j < k; ++j) {
    const int64_t d = sp.block_map[j];
    if (d < 0 || d >= static_cast<int64_t>(n) || block_of[d] != -1)
      malformed(name, format("its block map {} does not name distinct dimensions of its shape {}",
                             {repr(sp.block_map), repr(shape)}));
    block_of[d] = static_cast<int64_t>(n + j);
  }
  if (sp.dims.size() != levels)
    malformed(name, format("it has {} dimension metadata entries for {} levels",
                           {num(sp.dims.size()), num(levels)}));

  std::vector<int64_t> sizes(levels);  // of the expanded shape: blocked dimensions, then the blocks
  for (size_t d = 0; d < n; ++d) sizes[d] = shape[d];
  for (size_t j = 0; j < k; ++j) {
    // dims is stored in traversal order, so block dimension n + j has to be looked up through
    // level_of; indexing with n + j would pick the wrong entry whenever the blocks are visited out
    // of order.
    const DimensionMeta& m = sp.dims[level_of[n + j]];
    const int64_t d = sp.block_map[j], block = m.dense_size;
    if (m.sparse || block <= 0)
      malformed(name, format("its block dimension {} is not DENSE with a positive size", {num(j)}));
    // A positive block is established just above, so the remainder and the division are defined. A
    // dimension of 6 with blocks of 2 becomes 3 blocks of 2 positions; a dimension of 7 is
    // refused.
    if (shape[d] % block != 0)
      malformed(name, format("its dimension {} of size {} is not a multiple of its block size {}",
                             {repr(d), repr(shape[d]), repr(block)}));
    sizes[d] = shape[d] / block;
    sizes[n + j] = block;
  }
  check_levels(name, sp, order, sizes, values.size() / elem_size);
  // The check-only path ends here, after every test and before the allocation, so both modes
  // accept exactly the same parameters.
  if (!fill) return {};

  // Starts as zero bytes, which is what elements without a stored value keep.
  std::vector<uint8_t> dense(*dense_bytes, 0);
  // Depth-first walk of the level tree; every position and index was checked above.
  std::vector<uint64_t> cur(levels), end(levels), coord(levels);
  // Sets the half-open range of positions that a level holds below one parent position. For a
  // DENSE level of size 4, parent 2 owns positions 8 to 11.
  auto open = [&](size_t lvl, uint64_t parent) {
    const DimensionMeta& m = sp.dims[lvl];
    if (m.sparse) {
      cur[lvl] = static_cast<uint64_t>(m.segments[parent]);
      end[lvl] = static_cast<uint64_t>(m.segments[parent + 1]);
    } else {
      cur[lvl] = parent * static_cast<uint64_t>(m.dense_size);
      end[lvl] = cur[lvl] + static_cast<uint64_t>(m.dense_size);
    }
  };
  // Level 0 hangs from the single root position 0.
  open(0, 0);
  size_t lvl = 0;
  while (true) {
    // When a level's range is used up, the walk climbs one level and advances there; the walk ends
    // when level 0 itself is used up. An empty range, from a dimension of size 0 or a parent
    // without entries, takes the same path at once.
    if (cur[lvl] == end[lvl]) {
      if (lvl == 0) break;
      ++cur[--lvl];
      continue;
    }
    const DimensionMeta& m = sp.dims[lvl];
    // A DENSE position is parent * dense_size + coordinate, so the remainder recovers the
    // coordinate: position 9 at size 4 gives 1. A size of 0 never gets here, because its range is
    // empty.
    coord[order[lvl]] = m.sparse ? static_cast<uint64_t>(m.indices[cur[lvl]]) : cur[lvl] % static_cast<uint64_t>(m.dense_size);
    if (lvl + 1 < levels) {
      open(lvl + 1, cur[lvl]);
      ++lvl;
      continue;
    }
    // Combines block and in-block coordinates, then accumulates in row-major order. For a 4 by 4
    // shape in 2 by 2 blocks, coordinates 1, 0, 0, 1 give row 1 * 2 + 0 = 2 and column 0 * 2 + 1 =
    // 1, so the offset is 2 * 4 + 1 = 9.
    uint64_t offset = 0;
    for (size_t d = 0; d < n; ++d) {
      uint64_t c = coord[d];
      if (block_of[d] >= 0) c = c * sizes[block_of[d]] + coord[block_of[d]];
      offset = offset * static_cast<uint64_t>(shape[d]) + c;
    }
    // At the last level the position is also the index of the stored value.
    std::memcpy(dense.data() + offset * elem_size, values.data() + cur[lvl] * elem_size, elem_size);
    ++cur[lvl];
  }
  return dense;
}

// A bounds-checked view of a flatbuffer: every offset is tested against the buffer before
// it is followed, so a truncated or hostile file fails with an error, never a wild read.
class Flat {
 public:
  explicit Flat(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  struct Table {
    size_t pos = 0, vtable = 0, vt_size = 0, table_size = 0;
  };
  struct Vector {
    size_t pos = 0, size = 0;
  };

  template <class T>
  T read(size_t pos) const {
    // Subtracting after the first comparison avoids the overflow that pos + sizeof(T) could have
    // for a large pos.
    if (pos > bytes_.size() || bytes_.size() - pos < sizeof(T)) fail("a read runs past its end");
    T v;
    std::memcpy(&v, bytes_.data() + pos, sizeof(T));
    return v;
  }

  Table root() const { return table_at(read<uint32_t>(0)); }

  Table table_at(size_t pos) const {
    Table t;
    t.pos = pos;
    // A table begins with a signed offset that is subtracted from its own position, so the field
    // table may lie before or after it; the arithmetic is signed to catch a result below zero.
    const int64_t vtable = static_cast<int64_t>(pos) - read<int32_t>(pos);
    if (vtable < 0) fail("a table's field table lies before its start");
    t.vtable = static_cast<size_t>(vtable);
    t.vt_size = read<uint16_t>(t.vtable);
    t.table_size = read<uint16_t>(t.vtable + 2);
    // A field table starts with two 16-bit sizes, its own and the table's, hence the minimum of 4
    // and the even length.
    if (t.vt_size < 4 || t.vt_size % 2 != 0) fail("a field table has a malformed size");
    // Reading the last byte and dropping the result is a bounds test for the whole field table;
    // the same is done for the table itself below.
    read<uint8_t>(t.vtable + t.vt_size - 1);
    if (t.table_size < 4) fail("a table has a malformed size");
    read<uint8_t>(pos + t.table_size - 1);
    return t;
  }

  // The position of field `id` of `t`, or nothing when the field is absent.
  std::optional<size_t> field(const Table& t, int id, size_t width) const {
    // The slots follow the two leading sizes: field 6 sits at byte 16 and needs a field table of
    // at least 18 bytes. A shorter one comes from a writer that left out trailing fields, so the
    // field counts as absent, not as malformed.
    const size_t slot = 4 + 2 * static_cast<size_t>(id);
    if (slot + 2 > t.vt_size) return std::nullopt;
    const uint16_t off = read<uint16_t>(t.vtable + slot);
    if (off == 0) return std::nullopt;
    if (off + width > t.table_size) fail("a field lies outside its table");
    return t.pos + off;
  }

  // FlatBuffers omits fields equal to their schema default, so fallback has to be that default.
  template <class T>
  T scalar(const Table& t, int id, T fallback) const {
    auto at = field(t, id, sizeof(T));
    return at ? read<T>(*at) : fallback;
  }

  size_t follow(size_t at) const {
    // Offsets are relative to the place where they are stored, not to the start of the buffer.
    const size_t target = at + read<uint32_t>(at);
    if (target >= bytes_.size()) fail("an offset points past its end");
    return target;
  }

  std::optional<Table> table(const Table& t, int id) const {
    auto at = field(t, id, 4);
    if (!at) return std::nullopt;
    return table_at(follow(*at));
  }

  std::optional<Vector> vector(const Table& t, int id, size_t elem) const {
    auto at = field(t, id, 4);
    if (!at) return std::nullopt;
    const size_t pos = follow(*at);
    // The 32-bit element count comes first and the elements follow it. The check divides the
    // remaining bytes by elem instead of multiplying the count, which cannot overflow.
    Vector v{pos + 4, read<uint32_t>(pos)};
    if ((bytes_.size() - v.pos) / elem < v.size) fail("a vector runs past its end");
    return v;
  }

  Table table_in(const Vector& v, size_t i) const { return table_at(follow(v.pos + 4 * i)); }

  // An absent string reads as an empty one, so an unnamed tensor does not fail here.
  std::string string(const Table& t, int id) const {
    auto v = vector(t, id, 1);
    return v ? std::string(reinterpret_cast<const char*>(bytes_.data() + v->pos), v->size) : std::string();
  }

  std::span<const uint8_t> span(size_t pos, size_t size) const {
    if (pos > bytes_.size() || bytes_.size() - pos < size) fail("a buffer runs past its end");
    return bytes_.subspan(pos, size);
  }

  [[noreturn]] void fail(const char* what) const {
    throw Error(format("The TFLite model of {} bytes is malformed: {}!", {num(bytes_.size()), what}));
  }

 private:
  // A view only; the model's bytes stay with the caller.
  std::span<const uint8_t> bytes_;
};

// Field ids of the TFLite schema tables read here.
enum : int {
  kModelSubgraphs = 2,
  kModelBuffers = 4,
  kSubgraphTensors = 0,
  kTensorShape = 0,
  kTensorType = 1,
  kTensorBuffer = 2,
  kTensorName = 3,
  kTensorSparsity = 6,
  kBufferData = 0,
  kBufferOffset = 1,
  kBufferSize = 2,
  kSparsityTraversalOrder = 0,
  kSparsityBlockMap = 1,
  kSparsityDimMetadata = 2,
  kDimFormat = 0,
  kDimDenseSize = 1,
  kDimSegmentsType = 2,
  kDimSegments = 3,
  kDimIndicesType = 4,
  kDimIndices = 5,
  kIndexVectorValues = 0,
};

// Bytes per element of the TensorType codes a sparse tensor may hold; 0 for the others
// (strings, resources, variants and the packed sub-byte integers).
size_t element_size(int type) {
  switch (type) {
    case 3: case 6: case 9: return 1;                 // UINT8, BOOL, INT8
    case 1: case 7: case 16: case 18: return 2;       // FLOAT16, INT16, UINT16, BFLOAT16
    case 0: case 2: case 15: return 4;                // FLOAT32, INT32, UINT32
    case 4: case 8: case 10: case 12: return 8;       // INT64, COMPLEX64, FLOAT64, UINT64
    case 11: return 16;                               // COMPLEX128
    default: return 0;
  }
}

std::vector<int64_t> int32_list(const Flat& f, const Flat::Table& t, int id) {
  std::vector<int64_t> out;
  if (auto v = f.vector(t, id, 4))
    for (size_t i = 0; i < v->size; ++i) out.push_back(f.read<int32_t>(v->pos + 4 * i));
  return out;
}

// A SparseIndexVector union member: Int32Vector (1), Uint16Vector (2) or Uint8Vector (3).
IndexArray index_array(const Flat& f, const Flat::Table& dim, int type_id, int value_id,
                       std::span<const uint8_t> bytes) {
  IndexArray a;
  const uint8_t kind = f.scalar<uint8_t>(dim, type_id, 0);
  auto table = f.table(dim, value_id);
  // Leaves present unset, which is fine for a DENSE level and is refused by check_levels for a
  // SPARSE_CSR one.
  if (kind == 0 || !table) return a;
  if (kind > 3) f.fail("an index vector is of an unknown kind");
  a.width = kind == 1 ? 4 : kind == 2 ? 2 : 1;
  a.is_signed = kind == 1;
  // If the union table has no values vector, the array is present with size 0; the data pointer
  // otherwise refers straight into the model.
  if (auto v = f.vector(*table, kIndexVectorValues, static_cast<size_t>(a.width))) {
    a.data = bytes.data() + v->pos;
    a.size = v->size;
  }
  a.present = true;
  return a;
}

std::vector<DenseTensor> scan(std::span<const uint8_t> model, size_t max_dense_bytes, bool fill) {
  const Flat f(model);
  const Flat::Table root = f.root();
  std::vector<DenseTensor> out;
  size_t dense_total = 0;  // the bound holds for the dense forms together
  auto subgraphs = f.vector(root, kModelSubgraphs, 4);
  if (!subgraphs) return out;
  auto buffers = f.vector(root, kModelBuffers, 4);
  for (size_t g = 0; g < subgraphs->size; ++g) {
    const Flat::Table sg = f.table_in(*subgraphs, g);
    auto tensors = f.vector(sg, kSubgraphTensors, 4);
    if (!tensors) continue;
    for (size_t t = 0; t < tensors->size; ++t) {
      const Flat::Table tensor = f.table_in(*tensors, t);
      auto sparsity = f.table(tensor, kTensorSparsity);
      if (!sparsity) continue;
      DenseTensor d{g, t, f.string(tensor, kTensorName), int32_list(f, tensor, kTensorShape),
                    f.scalar<int8_t>(tensor, kTensorType, 0), {}};
      const size_t elem = element_size(d.type);
      // Refused before expand, which divides by the element size.
      if (elem == 0)
        malformed(d.name, format("its element type {} cannot be held sparse", {repr(d.type)}));

      const uint32_t buffer = f.scalar<uint32_t>(tensor, kTensorBuffer, 0);
      std::span<const uint8_t> values;
      if (!buffers || buffer >= buffers->size)
        malformed(d.name, format("its buffer {} is not in the model", {num(buffer)}));
      const Flat::Table buf = f.table_in(*buffers, buffer);
      const uint64_t offset = f.scalar<uint64_t>(buf, kBufferOffset, 0);
      // The offset is compared first, so that model.size() - offset cannot wrap. If neither form
      // of storage is found, values stays empty and expand decides whether the shape allows that.
      if (offset > 1) {  // stored after the flatbuffer, at an offset from the file's start
        const uint64_t size = f.scalar<uint64_t>(buf, kBufferSize, 0);
        if (offset > model.size() || model.size() - offset < size)
          malformed(d.name, format("its buffer {} lies outside the file", {num(buffer)}));
        values = model.subspan(offset, size);
      } else if (auto data = f.vector(buf, kBufferData, 1)) {
        values = f.span(data->pos, data->size);
      }

      Sparsity sp;
      sp.traversal_order = int32_list(f, *sparsity, kSparsityTraversalOrder);
      // int32_list returns an empty list both for an absent vector and for an empty one, so
      // presence is asked separately; expand treats the two differently.
      sp.traversal_order_present = f.vector(*sparsity, kSparsityTraversalOrder, 4).has_value();
      sp.block_map = int32_list(f, *sparsity, kSparsityBlockMap);
      if (auto dims = f.vector(*sparsity, kSparsityDimMetadata, 4)) {
        for (size_t i = 0; i < dims->size; ++i) {
          const Flat::Table dim = f.table_in(*dims, i);
          DimensionMeta m;
          const int8_t kind = f.scalar<int8_t>(dim, kDimFormat, 0);
          if (kind != 0 && kind != 1)
            malformed(d.name, format("level {} has the unknown format {}",
                                     {num(i), repr(static_cast<int>(kind))}));
          m.sparse = kind == 1;
          m.dense_size = f.scalar<int32_t>(dim, kDimDenseSize, 0);
          m.segments = index_array(f, dim, kDimSegmentsType, kDimSegments, model);
          m.indices = index_array(f, dim, kDimIndicesType, kDimIndices, model);
          sp.dims.push_back(m);
        }
      }
      // Each tensor gets what the earlier ones left over. expand never returns more than that, so
      // the subtraction cannot go below zero. In check-only mode data is empty, dense_total stays
      // 0 and every tensor is held to the full bound.
      d.data = expand(d.name, d.shape, elem, sp, values, max_dense_bytes - dense_total, fill);
      dense_total += d.data.size();
      out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace

std::vector<uint8_t> densify(const std::string& name, const std::vector<int64_t>& shape, size_t elem_size,
                             const Sparsity& sparsity, std::span<const uint8_t> values, size_t max_dense_bytes) {
  return expand(name, shape, elem_size, sparsity, values, max_dense_bytes, true);
}

std::vector<DenseTensor> densify_sparse_tensors(std::span<const uint8_t> model, size_t max_dense_bytes) {
  return scan(model, max_dense_bytes, true);
}

void check_sparse_tensors(std::span<const uint8_t> model) { scan(model, dense_budget(model.size()), false); }

// The floor is 2^28 bytes and applies up to a file of 4 MiB, where 64 times the size equals it; a
// file of 8 MiB gets 512 MiB. Where the product might overflow, the result is SIZE_MAX.
size_t dense_budget(size_t file_bytes) {
  constexpr size_t kFloor = size_t{1} << 28, kRatio = 64;
  return file_bytes > (SIZE_MAX - kFloor) / kRatio ? SIZE_MAX : std::max(kFloor, kRatio * file_bytes);
}

}  // namespace vexo::tflite
