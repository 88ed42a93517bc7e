/*
 * Checks that a tensor's storage, views and typed access behave, and that tensors survive
 * conversion to and from onnx::TensorProto. Sample tensors are built from edge values, sent
 * through serialised messages and compared byte for byte with what comes back. One table of
 * element types and typed fields drives the round trips, so both encodings are tried on the same
 * types and shapes. Failures are checked by searching the error text for a fragment, since the
 * wording, with tensor name, shape and counts, is part of what is tested.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/tensor/tensor.h"
#include "common/tensor/tensor_proto.h"

namespace vexo {
namespace {

using Shape = Tensor::Shape;

// Compares bits rather than values, so element types with no C++ arithmetic type can be compared
// too, and -0.0 differs from 0.0. The nbytes check comes before memcmp, which would otherwise read
// past the shorter buffer.
bool same_tensor(const Tensor& a, const Tensor& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() && a.nbytes() == b.nbytes() &&
         std::memcmp(a.bytes(), b.bytes(), a.nbytes()) == 0;
}

// Returns the text of the Error that f throws. When nothing is thrown, the placeholder holds none
// of the expected fragments, so the caller's find fails the test instead of passing quietly.
// Exceptions of unrelated types are not caught here.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no vexo::Error>";
}

// Values at the edges of each type, so that a narrowed, sign-extended or misplaced entry
// shows up.
template <class T>
std::vector<T> edge_values() {
  using L = std::numeric_limits<T>;
  // Each branch gives six values, exactly enough for the Shape{2, 3} used by the round trips. With
  // fewer, first_n would pad with zeros and the last positions would test little.
  if constexpr (std::is_same_v<T, bool>) {
    return {true, false, true, true, false, false};
  } else if constexpr (std::is_floating_point_v<T>) {
    // The smallest denormal turns to zero if a conversion flushes denormals, and L::max() of
    // double turns to infinity if it is narrowed to float.
    return {T(-1.5), T(0), L::max(), L::lowest(), L::denorm_min(), L::infinity()};
  } else {
    // For unsigned types T(-1) wraps to the maximum, so all bits are set, and a sign extension on
    // the way into a wider field becomes visible.
    return {L::min(), L::max(), T(0), T(1), T(-1), T(100)};
  }
}

template <class T>
std::vector<std::complex<T>> complex_edge_values() {
  auto re = edge_values<T>();
  std::vector<std::complex<T>> out;
  // Pairs entry i with its mirror, so the two parts of a number differ and a swap shows. For float
  // the first element is (-1.5, infinity) and the last is (infinity, -1.5).
  for (size_t i = 0; i < re.size(); ++i) out.emplace_back(re[i], re[re.size() - 1 - i]);
  return out;
}

template <class T>
Tensor first_n(DType dtype, const Shape& shape, std::vector<T> values) {
  // The probe is built only to learn the element count, which must match the number of values
  // given to the constructor. A scalar keeps one value, Shape{3, 0} keeps none, and a shape of
  // more than six elements is padded with zeros.
  Tensor probe(dtype, shape);
  values.resize(static_cast<size_t>(probe.numel()));
  Tensor t(dtype, shape, values);
  // Catches a dtype paired with the wrong carrier type in sample, such as a two-byte type filled
  // from uint8_t values.
  EXPECT_EQ(t.itemsize(), sizeof(T));
  return t;
}

Tensor sample(DType dtype, const Shape& shape) {
  switch (dtype) {
    case DType::FLOAT: return first_n(dtype, shape, edge_values<float>());
    case DType::DOUBLE: return first_n(dtype, shape, edge_values<double>());
    case DType::BOOL: return first_n(dtype, shape, edge_values<bool>());
    case DType::INT8: return first_n(dtype, shape, edge_values<int8_t>());
    case DType::UINT8: return first_n(dtype, shape, edge_values<uint8_t>());
    case DType::INT16: return first_n(dtype, shape, edge_values<int16_t>());
    case DType::UINT16: return first_n(dtype, shape, edge_values<uint16_t>());
    case DType::INT32: return first_n(dtype, shape, edge_values<int32_t>());
    case DType::UINT32: return first_n(dtype, shape, edge_values<uint32_t>());
    case DType::INT64: return first_n(dtype, shape, edge_values<int64_t>());
    case DType::UINT64: return first_n(dtype, shape, edge_values<uint64_t>());
    case DType::COMPLEX64: return first_n(dtype, shape, complex_edge_values<float>());
    case DType::COMPLEX128: return first_n(dtype, shape, complex_edge_values<double>());
    case DType::FLOAT16:
    // These types are carried as raw uint16_t patterns. The first two have the top bit set, so an
    // encoder that sign-extends them into int32_data writes a negative entry.
    case DType::BFLOAT16: return first_n(dtype, shape, std::vector<uint16_t>{0x8000, 0xFFFF, 0x3C00, 0x7F80, 1, 0});
    // Among the types in kLayouts only the FLOAT8 ones arrive here, held as one byte per element.
    // A new type of another width needs a case of its own.
    default: return first_n(dtype, shape, std::vector<uint8_t>{0x80, 0xFF, 0x7F, 0x01, 0x38, 0});
  }
}

// Where ONNX keeps each type's elements when not in raw_data, and entries per element.
struct TypedLayout {
  DType dtype;
  // Must equal one of the keys in typed_sizes. A misspelt name would match no field there, and the
  // typed round trip would then expect zero entries everywhere.
  const char* field;
  // It is 2 for complex types, whose real and imaginary parts are separate entries, so six
  // COMPLEX64 elements take 12 entries in float_data.
  int per_element;
};

// Feeds the parameterised tests below, so an element type missing here gets no round trip. Types
// narrower than 32 bits share int32_data, while UINT32 goes to uint64_data because its upper half
// does not fit a signed 32-bit entry.
const TypedLayout kLayouts[] = {
    {DType::FLOAT, "float_data", 1},        {DType::UINT8, "int32_data", 1},
    {DType::INT8, "int32_data", 1},         {DType::UINT16, "int32_data", 1},
    {DType::INT16, "int32_data", 1},        {DType::INT32, "int32_data", 1},
    {DType::INT64, "int64_data", 1},        {DType::BOOL, "int32_data", 1},
    {DType::FLOAT16, "int32_data", 1},      {DType::DOUBLE, "double_data", 1},
    {DType::UINT32, "uint64_data", 1},      {DType::UINT64, "uint64_data", 1},
    {DType::COMPLEX64, "float_data", 2},    {DType::COMPLEX128, "double_data", 2},
    {DType::BFLOAT16, "int32_data", 1},     {DType::FLOAT8E4M3FN, "int32_data", 1},
    {DType::FLOAT8E4M3FNUZ, "int32_data", 1}, {DType::FLOAT8E5M2, "int32_data", 1},
    {DType::FLOAT8E5M2FNUZ, "int32_data", 1}, {DType::FLOAT8E8M0, "int32_data", 1},
};

// Gives the entry counts by field name, so a test can loop over them and also require that the
// fields not meant for a type stay empty. raw_data is left out because the tests check it through
// has_raw_data.
std::map<std::string, int> typed_sizes(const onnx::TensorProto& p) {
  return {{"float_data", p.float_data_size()},   {"int32_data", p.int32_data_size()},
          {"int64_data", p.int64_data_size()},   {"double_data", p.double_data_size()},
          {"uint64_data", p.uint64_data_size()}, {"string_data", p.string_data_size()}};
}

// Serialises and parses again, so the checks see what survives encoding and not merely what the
// in-memory message was given.
onnx::TensorProto through_wire(const onnx::TensorProto& p) {
  onnx::TensorProto out;
  EXPECT_TRUE(out.ParseFromString(p.SerializeAsString()));
  return out;
}

// ---- the tensor itself

TEST(Tensor, ZeroFilledForEveryShapeKind) {
  for (const Shape& shape : {Shape{2, 3}, Shape{}, Shape{0}, Shape{4, 0, 2}}) {
    Tensor t(DType::INT32, shape);
    // Starting from 1 gives the scalar Shape{} one element, while a zero dimension brings the
    // product to 0.
    int64_t numel = 1;
    for (int64_t d : shape) numel *= d;
    EXPECT_EQ(t.numel(), numel);
    EXPECT_EQ(t.nbytes(), static_cast<size_t>(numel) * 4);
    EXPECT_EQ(t.ndim(), shape.size());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.bytes()) % alignof(std::max_align_t), 0u);
    for (int64_t i = 0; i < numel; ++i) EXPECT_EQ(t.data<int32_t>()[i], 0);
  }
  // A default tensor is empty with shape {0}. It is not a scalar, which would hold one element.
  Tensor none;
  EXPECT_EQ(none.dtype(), DType::FLOAT);
  EXPECT_EQ(none.shape(), Shape{0});
}

// The storage is aligned by hand within a plain allocation: every size, through every way a
// tensor is made, starts on a 64-byte boundary and holds all its bytes (ASan sees an overrun).
TEST(Tensor, StorageStartsOnSixtyFourBytesAtEverySize) {
  for (int64_t n : {0, 1, 3, 15, 16, 17, 63, 64, 65, 4095, 4097, 1 << 17, (1 << 20) + 5}) {
    std::vector<uint8_t> values(static_cast<size_t>(n), 0xA5);
    Tensor made[] = {Tensor(DType::UINT8, {n}), Tensor::uninitialized(DType::UINT8, {n}),
                     Tensor::from_bytes(DType::UINT8, {n}, values.data(), values.size())};
    // The empty case skips memcmp because an empty vector's data() may be null, and memcmp
    // requires valid pointers even for zero bytes.
    EXPECT_TRUE(values.empty() || std::memcmp(made[2].bytes(), values.data(), values.size()) == 0) << n;
    for (Tensor& t : made) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(t.bytes()) % 64, 0u) << n;
      std::memset(t.bytes(), 0x5A, t.nbytes());
      // The clone is a temporary that lives until the end of this statement, long enough for its
      // address to be checked.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(t.clone().bytes()) % 64, 0u) << n;
    }
  }
}

TEST(Tensor, FromValuesTakesTypeFromElements) {
  Tensor f({2, 2}, std::vector<float>{1, 2, 3, 4});
  EXPECT_EQ(f.dtype(), DType::FLOAT);
  EXPECT_EQ(f.data<float>()[3], 4.0f);

  // std::vector<bool> packs its elements into bits and has no plain bool array to copy from, so
  // this constructor path must unpack them into one bool each.
  Tensor b({3}, std::vector<bool>{true, false, true});
  EXPECT_EQ(b.dtype(), DType::BOOL);
  EXPECT_TRUE(b.data<bool>()[2]);
  EXPECT_FALSE(b.data<bool>()[1]);

  // Shape{} is spelled out to ask for a scalar, which takes exactly one value.
  Tensor scalar(Shape{}, std::vector<int64_t>{-7});
  EXPECT_EQ(scalar.numel(), 1);
  EXPECT_EQ(scalar.data<int64_t>()[0], -7);

  // uint16_t elements alone would mean UINT16, so a half-precision tensor has to name its dtype,
  // with the values taken as bit patterns.
  Tensor half(DType::FLOAT16, {2}, std::vector<uint16_t>{0x3C00, 0xC000});
  EXPECT_EQ(half.data<uint16_t>()[1], 0xC000);

  EXPECT_NE(error_of([] { Tensor({2, 2}, std::vector<float>{1, 2, 3}); }).find("3 values given for shape [2, 2]"),
            std::string::npos);
}

// Access is decided by the dtype and not by the element size: bool is refused on UINT8 although
// both take one byte. Types without a C++ type of their own are read through the unsigned integer
// of the same width, so FLOAT16 accepts uint16_t but not int16_t.
TEST(Tensor, TypedAccessMustMatchElementType) {
  Tensor f(DType::FLOAT, {2});
  EXPECT_THROW(f.data<int32_t>(), TypeError);
  EXPECT_THROW(f.data<uint32_t>(), TypeError);  // same size, but float32 has a C++ type of its own
  EXPECT_THROW(f.data<double>(), TypeError);
  EXPECT_THROW(Tensor(DType::UINT8, {1}).data<bool>(), TypeError);
  EXPECT_THROW(Tensor(DType::FLOAT16, {1}).data<int16_t>(), TypeError);
  EXPECT_THROW(Tensor(DType::BFLOAT16, {1}).data<uint8_t>(), TypeError);
  EXPECT_NO_THROW(Tensor(DType::BFLOAT16, {1}).data<uint16_t>());
  EXPECT_NO_THROW(Tensor(DType::FLOAT8E5M2, {1}).data<uint8_t>());
  EXPECT_NO_THROW(Tensor(DType::COMPLEX64, {1}).data<std::complex<float>>());
}

TEST(Tensor, CopiesShareAndCloneDoesNot) {
  Tensor a({3}, std::vector<int32_t>{1, 2, 3});
  Tensor copy = a;
  // The clone has to be taken before the write below, since it is what shows the old value 1 after
  // the write through copy has changed a to 10.
  Tensor deep = a.clone();
  copy.data<int32_t>()[0] = 10;
  EXPECT_EQ(a.data<int32_t>()[0], 10);
  EXPECT_EQ(deep.data<int32_t>()[0], 1);
  EXPECT_TRUE(copy.shares_storage(a));
  EXPECT_FALSE(deep.shares_storage(a));
  EXPECT_TRUE(same_tensor(deep, Tensor({3}, std::vector<int32_t>{1, 2, 3})));
  // Scalars and tensors with no bytes must clone as well, keeping their dtype and shape.
  for (const Shape& shape : {Shape{}, Shape{0, 2}}) EXPECT_TRUE(same_tensor(Tensor(DType::INT8, shape).clone(), Tensor(DType::INT8, shape)));
}

TEST(Tensor, ExternalMemoryStaysAliveWhileAnyTensorUsesIt) {
  auto buffer = std::make_shared<std::vector<double>>(std::vector<double>{1.5, 2.5});
  // A weak_ptr observes the buffer without owning it, so expired() tells exactly when the last
  // tensor let go.
  std::weak_ptr<std::vector<double>> watch = buffer;
  Tensor view = Tensor::from_external(DType::DOUBLE, {2}, buffer->data(), buffer);
  // From here on only the tensor keeps the buffer alive, through the owner it was given.
  buffer.reset();
  Tensor reshaped = view.reshape({2, 1});
  // Dropping the first view must not free the memory, because the reshaped tensor has to hold the
  // same owner itself.
  view = Tensor();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(reshaped.data<double>()[1], 2.5);
  reshaped = Tensor();
  EXPECT_TRUE(watch.expired());
  // Two doubles need memory to read, so a null pointer is an error even when an owner is supplied.
  EXPECT_THROW(Tensor::from_external(DType::DOUBLE, {2}, nullptr, std::make_shared<int>(0)), Error);
}

TEST(Tensor, ReshapeIsAViewWithCheckedCount) {
  Tensor t(DType::FLOAT, {2, 3});
  // The -1 is worked out from the element count: 6 / 3 = 2. Only one dimension may be left open in
  // this way.
  Tensor r = t.reshape({3, -1});
  EXPECT_EQ(r.shape(), (Shape{3, 2}));
  EXPECT_TRUE(r.shares_storage(t));
  r.data<float>()[5] = 9;
  EXPECT_EQ(t.data<float>()[5], 9);
  EXPECT_EQ(t.shape(), (Shape{2, 3}));

  struct Case {
    Shape from, to, expected;
  };
  // Covers moves between a scalar and one-element shapes, and empty tensors. For {0, 3} to {-1, 3}
  // the open dimension is 0 / 3 = 0, and for {4} to {2, -1, 1} it is 4 / 2 = 2.
  for (const Case& c : {Case{{}, {1, 1}, {1, 1}}, Case{{1}, {}, {}}, Case{{1}, {-1}, {1}}, Case{{0, 3}, {3, 0}, {3, 0}},
                        Case{{0, 3}, {-1, 3}, {0, 3}}, Case{{4}, {2, -1, 1}, {2, 2, 1}}})
    EXPECT_EQ(Tensor(DType::INT8, c.from).reshape(c.to).shape(), c.expected) << shape_to_string(c.from) << " -> " << shape_to_string(c.to);

  struct Bad {
    Shape from, to;
    const char* message;
  };
  // {-2, -3} multiplies to 6, so a check of the count alone would accept it. {-1, 0} is refused
  // because any size would fit beside a zero. The product 2^40 * 2^40 does not fit in 64 bits and
  // must be refused rather than wrapped.
  for (const Bad& c : {Bad{{2, 3}, {4}, "cannot reshape a tensor of shape [2, 3] (6 elements) into shape [4]"},
                       Bad{{2, 3}, {4, -1}, "into shape [4, -1]"},
                       Bad{{0, 3}, {-1, 0}, "into shape [-1, 0]"},
                       Bad{{}, {0}, "into shape [0]"},
                       Bad{{6}, {-1, -1}, "more than one dimension"},
                       Bad{{6}, {-2, -3}, "must not be negative"},
                       Bad{{1}, {int64_t{1} << 40, int64_t{1} << 40}, "cannot reshape"}})
    EXPECT_NE(error_of([&] { Tensor(DType::INT8, c.from).reshape(c.to); }).find(c.message), std::string::npos)
        << shape_to_string(c.to);
}

TEST(Tensor, RejectsTypesAndShapesItCannotHold) {
  struct Case {
    DType dtype;
    Shape shape;
    const char* message;
  };
  // The last shape has 2^62 elements, which still fits int64_t, but at 4 bytes each the size is
  // 2^64 and would wrap to 0 in a 64-bit size. The byte count therefore needs an overflow check of
  // its own.
  for (const Case& c : {Case{DType::STRING, {1}, "string elements"},
                        Case{DType::UINT4, {2}, "uint4 elements, which are packed"},
                        Case{DType::FLOAT4E2M1, {2}, "float4_e2m1fn elements, which are packed"},
                        Case{DType::UNDEFINED, {1}, "no element type"},
                        Case{static_cast<DType>(99), {1}, "unknown element type code 99"},
                        Case{DType::FLOAT, {2, -1}, "invalid shape [2, -1]"},
                        Case{DType::FLOAT, {int64_t{1} << 31, int64_t{1} << 31}, "more bytes than memory"}})
    EXPECT_NE(error_of([&] { Tensor(c.dtype, c.shape); }).find(c.message), std::string::npos) << c.message;
  // Three INT16 elements take 6 bytes, so 4 bytes are refused instead of leaving the tail unset.
  EXPECT_NE(error_of([] { Tensor::from_bytes(DType::INT16, {3}, "abcd", 4); }).find("4 bytes do not fill shape [3]"),
            std::string::npos);
}

TEST(Tensor, NamesIdentifyEachType) {
  // The round trip also proves the names distinct: if two codes shared a name, one of them would
  // come back as the other. A new type code needs this upper bound raised.
  for (int32_t code = 0; code <= 28; ++code) EXPECT_EQ(dtype_from_name(dtype_name(static_cast<DType>(code))), static_cast<DType>(code));
  EXPECT_EQ(dtype_name(DType::DOUBLE), "float64");
  EXPECT_EQ(dtype_name(DType::FLOAT8E4M3FNUZ), "float8_e4m3fnuz");
  EXPECT_THROW(dtype_from_name("float128"), TypeError);
}

// ---- messages, every held type and shape kind

class ProtoRoundTrip : public ::testing::TestWithParam<std::tuple<TypedLayout, Shape>> {};

TEST_P(ProtoRoundTrip, RawDataKeepsTheBytes) {
  const auto& [layout, shape] = GetParam();
  Tensor t = sample(layout.dtype, shape);
  onnx::TensorProto p = through_wire(tensor_to_proto(t, "w", true));
  EXPECT_EQ(p.name(), "w");
  EXPECT_EQ(p.data_type(), static_cast<int32_t>(layout.dtype));
  EXPECT_TRUE(p.has_raw_data());
  EXPECT_EQ(p.raw_data().size(), t.nbytes());
  // Typed fields must stay empty, since tensor_from_proto refuses a message that fills both
  // raw_data and a typed field.
  for (const auto& [field, size] : typed_sizes(p)) EXPECT_EQ(size, 0) << field;
  EXPECT_TRUE(same_tensor(tensor_from_proto(p), t));
}

TEST_P(ProtoRoundTrip, TypedFieldIsTheOneOfTheType) {
  const auto& [layout, shape] = GetParam();
  Tensor t = sample(layout.dtype, shape);
  onnx::TensorProto p = through_wire(tensor_to_proto(t, "w", false));
  EXPECT_FALSE(p.has_raw_data());
  EXPECT_EQ(std::vector<int64_t>(p.dims().begin(), p.dims().end()), shape);
  // The type's own field holds the element count times per_element and the others hold nothing.
  // For COMPLEX128 of shape {2, 3} that is 12 entries in double_data, and for Shape{3, 0} it is
  // zero entries throughout.
  for (const auto& [field, size] : typed_sizes(p))
    EXPECT_EQ(size, field == layout.field ? t.numel() * layout.per_element : 0) << field;
  // With Shape{3, 0} the message carries no data whatever, and it must still read back as an empty
  // tensor and not fail as missing data.
  EXPECT_TRUE(same_tensor(tensor_from_proto(p), t));
}

// Combines 20 layouts with three shapes, so each TEST_P body runs 60 times.
INSTANTIATE_TEST_SUITE_P(EveryType, ProtoRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kLayouts),
                                            ::testing::Values(Shape{2, 3}, Shape{}, Shape{3, 0})),
                         [](const auto& info) {
                           const Shape& shape = std::get<1>(info.param);
                           // shape[1] is read only once the scalar is ruled out, so adding a
                           // one-dimensional shape to the list would read past its end. Another
                           // shape also needs a new kind, because test names within the suite must
                           // be unique.
                           std::string kind = shape.empty() ? "scalar" : shape[1] == 0 ? "empty" : "matrix";
                           return dtype_name(std::get<0>(info.param).dtype) + "_" + kind;
                         });

Tensor bool_view_of(uint8_t byte) {
  // The same pointer serves as data and as owner, so the byte outlives this function for as long
  // as the tensor does.
  auto owner = std::make_shared<uint8_t>(byte);
  return Tensor::from_external(DType::BOOL, {1}, owner.get(), owner);
}

TEST(TensorProto, TypedEntriesFollowOnnxEncoding) {
  // Signed types sign-extend into int32_data; unsigned types and bit patterns zero-extend.
  struct Case {
    Tensor tensor;
    // Picks out the first entry of the field under test, widened to int64_t so that signed and
    // unsigned results compare in one type.
    std::function<int64_t(const onnx::TensorProto&)> entry;
    int64_t expected;
  };
  auto int32_entry = [](const onnx::TensorProto& p) -> int64_t { return p.int32_data(0); };
  auto uint64_entry = [](const onnx::TensorProto& p) -> int64_t { return static_cast<int64_t>(p.uint64_data(0)); };
  // An INT8 of -1 stays -1, while the FLOAT16 pattern 0xC000 must come out as 49152 and not as
  // -16384. The bool view holding the byte 2 has to be written as 1.
  for (const Case& c : {Case{Tensor({1}, std::vector<int8_t>{-1}), int32_entry, -1},
                        Case{Tensor({1}, std::vector<uint16_t>{0xFFFF}), int32_entry, 0xFFFF},
                        Case{Tensor(DType::FLOAT16, {1}, std::vector<uint16_t>{0xC000}), int32_entry, 0xC000},
                        Case{Tensor(DType::FLOAT8E4M3FN, {1}, std::vector<uint8_t>{0xFE}), int32_entry, 0xFE},
                        Case{Tensor({1}, std::vector<bool>{true}), int32_entry, 1},
                        Case{Tensor({1}, std::vector<uint32_t>{0xFFFFFFFF}), uint64_entry, 0xFFFFFFFF},
                        // A bool view of other memory (a NumPy view of uint8 2) holds any byte.
                        Case{bool_view_of(2), int32_entry, 1}})
    EXPECT_EQ(c.entry(tensor_to_proto(c.tensor, "w", false)), c.expected) << dtype_name(c.tensor.dtype());

  onnx::TensorProto complex = tensor_to_proto(Tensor({1}, std::vector<std::complex<float>>{{1, 2}}), "c", false);
  EXPECT_EQ(complex.float_data(0), 1.0f);  // real part first
  EXPECT_EQ(complex.float_data(1), 2.0f);
}

TEST(TensorProto, ReadingNormalisesBoolsAndNarrowsEntries) {
  onnx::TensorProto raw_bool;
  raw_bool.set_data_type(onnx::TensorProto::BOOL);
  raw_bool.add_dims(3);
  // The length 3 is needed because the text contains a zero byte, at which a plain C string would
  // end.
  raw_bool.set_raw_data(std::string("\x02\x00\xff", 3));
  Tensor b = tensor_from_proto(raw_bool);
  // Looks at the stored bytes directly. Read as bool, the byte 2 could pass for true and hide a
  // missing normalisation to 1.
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(b.bytes()), reinterpret_cast<const uint8_t*>(b.bytes()) + 3),
            (std::vector<uint8_t>{1, 0, 1}));

  onnx::TensorProto wide;
  wide.set_data_type(onnx::TensorProto::UINT8);
  wide.add_dims(2);
  // 0x1FF is 511, beyond uint8_t. Reading keeps the low eight bits, giving 0xFF, and raises no
  // range error; -1 below gives 0xFF in the same way.
  wide.add_int32_data(0x1FF);
  wide.add_int32_data(-1);
  Tensor u = tensor_from_proto(wide);
  EXPECT_EQ(u.data<uint8_t>()[0], 0xFF);
  EXPECT_EQ(u.data<uint8_t>()[1], 0xFF);
}

TEST(TensorProto, MalformedMessagesAreRejectedByName) {
  using Edit = std::function<void(onnx::TensorProto&)>;
  struct Case {
    const char* what;
    Edit edit;
    // A fragment of the expected text. Most start with the tensor's name, so losing the name from
    // a message fails the case.
    const char* message;
  };
  // Each edit breaks a valid [2, 3] float32 message with six float_data entries. Edits that set
  // raw_data usually clear float_data first, or the message would hold both and fail for that
  // reason instead. The sizes follow from the dims: 6 * 4 = 24 raw bytes, 6 * 2 = 12 entries for
  // complex64, and 2^40 * 4 = 4398046511104 bytes.
  const Case cases[] = {
      {"short raw", [](auto& p) { p.clear_float_data(); p.set_raw_data(std::string(20, '\0')); },
       "tensor 'w': raw_data holds 20 bytes, but dims [2, 3] of float32 take 24"},
      {"few typed", [](auto& p) { p.mutable_float_data()->RemoveLast(); }, "tensor 'w': float_data holds 5 values, but dims [2, 3] of float32 take 6"},
      {"no data", [](auto& p) { p.clear_float_data(); }, "float_data holds 0 values"},
      {"wrong field", [](auto& p) { p.clear_float_data(); for (int i = 0; i < 6; ++i) p.add_int64_data(i); },
       "tensor 'w' stores its float32 elements in int64_data, but float_data is the field of that type"},
      {"raw and typed", [](auto& p) { p.set_raw_data(std::string(24, '\0')); }, "tensor 'w' holds both raw_data and float_data"},
      {"negative dim", [](auto& p) { p.set_dims(1, -3); }, "tensor 'w' has a negative dimension in dims [2, -3]"},
      // Dims far beyond the data are refused before anything is allocated for them.
      {"dims past raw", [](auto& p) { p.clear_float_data(); p.clear_dims(); p.add_dims(int64_t{1} << 40); p.set_raw_data(std::string(4, '\0')); },
       "tensor 'w': raw_data holds 4 bytes, but dims [1099511627776] of float32 take 4398046511104"},
      {"dims past typed", [](auto& p) { p.clear_dims(); p.add_dims(int64_t{1} << 40); },
       "tensor 'w': float_data holds 6 values, but dims [1099511627776] of float32 take 1099511627776"},
      {"huge dims", [](auto& p) { p.clear_float_data(); p.set_dims(0, int64_t{1} << 40); p.set_dims(1, int64_t{1} << 40); },
       "tensor 'w': shape [1099511627776, 1099511627776] of float32 holds more bytes than memory can"},
      {"external location", [](auto& p) { p.set_data_location(onnx::TensorProto::EXTERNAL); }, "tensor 'w' keeps its data in an external file"},
      {"external entries", [](auto& p) { auto* e = p.add_external_data(); e->set_key("location"); e->set_value("w.bin"); },
       "tensor 'w' keeps its data in an external file"},
      {"segment", [](auto& p) { p.mutable_segment()->set_begin(0); }, "tensor 'w' is a segment of a larger tensor"},
      {"string type", [](auto& p) { p.clear_float_data(); p.set_data_type(onnx::TensorProto::STRING); for (int i = 0; i < 6; ++i) p.add_string_data(std::string(1, 's')); },
       "tensor 'w' has string elements"},
      {"string data", [](auto& p) { p.add_string_data(std::string(1, 's')); }, "tensor 'w' holds string_data"},
      {"no type", [](auto& p) { p.clear_data_type(); }, "tensor 'w' has no element type"},
      {"unknown type", [](auto& p) { p.set_data_type(99); }, "tensor 'w' has the unknown element type code 99"},
      {"packed type", [](auto& p) { p.clear_float_data(); p.set_data_type(onnx::TensorProto::INT4); p.set_raw_data("abc"); },
       "tensor 'w' has int4 elements, which are packed"},
      {"complex pairs", [](auto& p) { p.set_data_type(onnx::TensorProto::COMPLEX64); }, "float_data holds 6 values, but dims [2, 3] of complex64 take 12"},
      {"unnamed", [](auto& p) { p.clear_name(); p.mutable_float_data()->RemoveLast(); }, "unnamed tensor: float_data holds 5 values"},
  };
  for (const Case& c : cases) {
    // A fresh message for each case keeps one edit from leaking into the next.
    onnx::TensorProto p = tensor_to_proto(Tensor(DType::FLOAT, {2, 3}), "w", false);
    c.edit(p);
    // The conversion in the failure text runs only when the check fails, to show the message that
    // actually came.
    EXPECT_NE(error_of([&] { tensor_from_proto(p); }).find(c.message), std::string::npos)
        << c.what << ": " << error_of([&] { tensor_from_proto(p); });
  }
}

}  // namespace
}  // namespace vexo
