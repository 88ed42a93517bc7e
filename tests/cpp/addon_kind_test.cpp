// The registry's C++ side, the Reshape axis mapping, fake_tensor's arithmetic and the
// fake_quant case only C++ callers can meet (a node copied before its first recording).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cmath>
#include <random>
#include <tuple>

#include "api/calib_kit/fake_quant.h"
#include "api/calib_kit/fake_tensor.h"
#include "base/addon_kind/addon_kind.h"
#include "base/addon_kind/ew/ew_math.h"
#include "base/addon_kind/exSelfGate/exSelfGate.h"
#include "base/addon_kind/float_convert.h"
#include "base/addon_kind/softmax13/softmax13.h"
#include "common/error.h"
#include "common/pytext.h"
#include "graph_fixture.h"
#include "outside/rules_utils/oper_name_join.h"

namespace vexo {
namespace {

using addon::DimList;

using Dims = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// A graph of one node whose inputs and outputs are float32 of the given dims.
std::unique_ptr<IRGraph> one_node_graph(const onnx::NodeProto& node, Dims inputs, Dims outputs) {
  testing::install_identity_services();
  testing::ModelParts parts;
  parts.nodes = {node};
  parts.inputs = std::move(inputs);
  parts.outputs = std::move(outputs);
  return std::make_unique<IRGraph>(testing::make_model(parts));
}

TEST(AddonKindRegistry, BuiltInOrderAndSharedFunctions) {
  const auto& reg = addon::addon_kinds();
  std::vector<std::string> keys;
  for (const auto& [k, e] : reg) keys.push_back(k);
  ASSERT_GE(keys.size(), 28u);
  EXPECT_EQ(keys.front(), "exProposal");
  EXPECT_EQ(keys[16], "exGelu");
  EXPECT_EQ(keys[27], "exFcclipNonzero");
  EXPECT_EQ(reg.at("exSoftmax13").shape_infer, reg.at("exLogSoftmax13").shape_infer);
  EXPECT_NE(reg.at("exSoftmax13").infer, reg.at("exLogSoftmax13").infer);
  EXPECT_EQ(reg.at("exLSTM").infer, reg.at("exGRU").infer);
  EXPECT_EQ(reg.at("exLSTM").shape_infer, reg.at("exGRU").shape_infer);
  EXPECT_TRUE(addon::is_addon_kind("Reshape_"));
  EXPECT_FALSE(addon::has_kind("Reshape_"));
}

TEST(AddonKindRegistry, SetFunctionsKeepsSharingAndAddingKeepsWhatIsThere) {
  auto placeholder = std::make_shared<addon::ShapeInferFn>(
      [](IRGraph&, const onnx::NodeProto&, const std::vector<DimList>&, const std::vector<DType>&)
          -> addon::ShapeInferResult { throw Error("placeholder"); });
  auto compute = std::make_shared<addon::InferFn>(
      [](IRGraph&, const onnx::NodeProto&, const std::vector<Tensor>& in, addon::Inters*, const QuantTab*) {
        return in;
      });
  ASSERT_TRUE(addon::add_addon_kind("exTestSharedA", {placeholder, compute}));
  ASSERT_TRUE(addon::add_addon_kind("exTestSharedB", {placeholder, std::make_shared<addon::InferFn>(*compute)}));
  EXPECT_FALSE(addon::add_addon_kind("exTestSharedA", {}));
  EXPECT_EQ(addon::addon_kinds().at("exTestSharedA").infer, compute);
  addon::set_functions(
      "exTestSharedA",
      [](IRGraph&, const onnx::NodeProto&, const std::vector<DimList>& s, const std::vector<DType>& d) {
        return addon::ShapeInferResult{s, d};
      },
      *compute);
  onnx::NodeProto node = testing::make_node("exTestSharedB", {"x"}, {"y"});
  auto graph = one_node_graph(node, {{"x", {2}}}, {{"y", {2}}});
  auto r = addon::extend_shape_infer(*graph, node, {{2, std::nullopt}}, {DType::FLOAT});
  EXPECT_EQ(r.shapes, (std::vector<DimList>{{2, std::nullopt}}));
  EXPECT_EQ(addon::addon_kinds().at("exTestSharedB").shape_infer, placeholder);
  EXPECT_THROW(addon::set_functions("exTestNowhere", {}, {}), KeyError);
}

TEST(AddonKindReshapeMapping, GroupsOfEqualElementCounts) {
  using M = std::vector<std::pair<int64_t, std::vector<int64_t>>>;
  struct Case {
    DimList in, out;
    M mapping;
  };
  const std::vector<Case> cases = {
      {{2, 3, 4}, {6, 4}, {{0, {0}}, {1, {0}}, {2, {1}}}},
      {{6}, {2, 3}, {{0, {0, 1}}}},
      {{2, 3}, {3, 2}, {{0, {0, 1}}, {1, {0, 1}}}},
      {{1, 6}, {6}, {{0, {0}}, {1, {0}}}},
      {{6}, {1, 6}, {{0, {1}}}},
      {{1}, {1}, {{0, {0}}}},
      {{3, 1}, {3}, {{0, {0}}}},
      {{1, 1}, {1}, {{0, {0}}}},
      {{2, 1, 3}, {2, 3}, {{0, {0}}, {1, {1}}, {2, {1}}}},
      {{2, 3}, {2, 1, 3}, {{0, {0}}, {1, {2}}}},
      {{1, 3, 4}, {3, 2, 2}, {{0, {0}}, {1, {0}}, {2, {1, 2}}}},
      {{1, 3, 224, 224}, {1, 3, 50176}, {{0, {0}}, {1, {1}}, {2, {2}}, {3, {2}}}},
  };
  for (const auto& c : cases) {
    auto got = addon::get_reshape_mapping(c.in, c.out);
    M flat(got.begin(), got.end());
    EXPECT_EQ(flat, c.mapping) << pytext::repr(c.in) << " -> " << pytext::repr(c.out);
  }
  // Unknown dimensions pass an equality, not an order comparison.
  EXPECT_EQ(addon::get_reshape_mapping({std::nullopt, 4}, {std::nullopt, 4}).size(), 2u);
  EXPECT_THROW(addon::get_reshape_mapping({std::nullopt, 4}, {8, 2}), TypeError);
  EXPECT_THROW(addon::get_reshape_mapping({}, {1}), IndexError);
}

QPar par(std::string dtype, std::vector<double> scale, std::vector<int64_t> zp, std::string qmethod = "layer") {
  QPar p;
  p.name = "t";
  p.dtype = std::move(dtype);
  p.qtype = "sym";
  p.qmethod = std::move(qmethod);
  p.scale = std::move(scale);
  p.zero_point = std::move(zp);
  return p;
}

std::vector<float> values(const Tensor& t) { return addon::to_floats(t, "test"); }

TEST(AddonKindFakeTensor, IntegerEntriesRoundTiesToEvenAndClip) {
  Tensor x({6}, std::vector<float>{0.25f, 0.75f, 1.25f, -0.75f, 100.0f, -100.0f});
  QPar p = par("int8", {0.5}, {0});
  EXPECT_EQ(values(*fake_tensor(x, &p)), (std::vector<float>{0, 1, 1, -1, 63.5f, -64}));
  EXPECT_EQ(values(*fake_tensor(x, &p, nullptr, nullptr, 2.0)), (std::vector<float>{0, 1, 1, -1, 100, -100}));
  Tensor nine({2}, std::vector<float>{9.0f, -9.0f});
  QPar p4 = par("int4", {1.0}, {0});
  EXPECT_EQ(values(*fake_tensor(nine, &p4)), (std::vector<float>{7, -8}));
  QPar u8 = par("uint8", {1.0}, {0});
  EXPECT_FALSE(fake_tensor(x, &u8).has_value());
  EXPECT_TRUE(fake_tensor(x, nullptr)->shares_storage(x));
  QPar copy = par("int8", {}, {});
  copy.qmode_dtype = "float32";
  Tensor c = *fake_tensor(x, &copy);
  EXPECT_FALSE(c.shares_storage(x));
  EXPECT_EQ(values(c), values(x));
  QPar mean_std = par("int8", {}, {});
  mean_std.qmode = "use_mean_std";
  mean_std.qmode_mean = {128, 0, 0};
  mean_std.qmode_std = {2, 9, 9};
  Tensor pixels({3}, std::vector<float>{255.9f, 0.0f, 129.0f});
  EXPECT_EQ(values(*fake_tensor(pixels, &mean_std)), (std::vector<float>{63.5f, -64.0f, 0.5f}));
}

// One scale over a float32 tensor runs in one pass; the broadcasting road (taken when codes
// are dumped) must give the very same bits, at ties, past 2^22 codes, at the bounds and on
// NaN and infinities.
TEST(AddonKindFakeTensor, OneScalePassMatchesTheBroadcastRoad) {
  std::vector<float> xs = {0.25f, 0.75f, -0.75f, -2.5f, 3.5f, -0.0f, 1e-30f, 100.0f, -100.0f,
                           INFINITY, -INFINITY, NAN, 4194303.5f, 4194304.5f, -4194305.5f, 8388609.0f,
                           3e9f, -3e9f, 1.5e38f};
  // 101 values: the pass goes four at a time and ends on a remainder.
  for (int k = -40; k <= 41; ++k) xs.push_back(static_cast<float>(k) * 0.125f);
  const Tensor x({static_cast<int64_t>(xs.size())}, xs);
  FakeHooks road;
  road.dump_path = "unused";
  road.dump = [](const std::string&, const Tensor&) {};
  for (const auto& [dtype, scale, zp] : std::vector<std::tuple<std::string, double, int64_t>>{
           {"int8", 0.25, 3}, {"int4", 0.5, -1}, {"int16", 0.001, 0}, {"int32", 1.0, 0}, {"int32", 0.5, 7}}) {
    QPar p = par(dtype, {scale}, {zp});
    const std::vector<float> flat = values(*fake_tensor(x, &p));
    const std::vector<float> wide = values(*fake_tensor(x, &p, nullptr, nullptr, 1.0, road));
    ASSERT_EQ(flat.size(), wide.size());
    for (size_t i = 0; i < flat.size(); ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(flat[i]), std::bit_cast<uint32_t>(wide[i])) << dtype << " at " << xs[i];
  }
}

// exSelfGate's fused float32 loop gives the bits of the array arithmetic it stands for, at
// the extremes, on NaN and infinities, with float and integer attributes, and over arrays
// long enough to be cut between threads.
TEST(AddonKindSelfGate, FusedFloatLoopMatchesTheArrayArithmetic) {
  std::vector<float> xs = {0.0f, -0.0f, 1e-30f, -1e-30f, 88.0f, -88.0f, 104.0f, -104.0f, 1e30f, -1e30f,
                           INFINITY, -INFINITY, NAN, 3.0f, -3.0f};
  std::mt19937 gen(7);
  std::normal_distribution<float> normal(0.0f, 4.0f);
  while (xs.size() < (1u << 18) + 3) xs.push_back(normal(gen));
  const Tensor x({1, static_cast<int64_t>(xs.size())}, xs);
  for (const auto& [beta, gamma] : std::vector<std::pair<AttrValue, AttrValue>>{
           {AttrValue(1.0f), AttrValue(0.0f)}, {AttrValue(1.702f), AttrValue(-0.3f)},
           {AttrValue(int64_t{2}), AttrValue(int64_t{1})}}) {
    auto g = one_node_graph(testing::make_node("exSelfGate", {"x"}, {"y"}, "gate"), {{"x", {1, static_cast<int64_t>(xs.size())}}}, {{"y", {1, 1}}});
    onnx::NodeProto& live = *g->node->Mutable(0);
    g->set_attr(live, "beta", beta);
    g->set_attr(live, "gamma", gamma);
    const std::vector<Tensor> out = addon::exSelfGate_infer(*g, live, {x}, nullptr, nullptr);
    using namespace addon::ew;
    const Arr a = from_tensor(x);
    const auto number = [](const AttrValue& v) {
      return v.kind() == AttrValue::Kind::INT ? inum(v.as_int()) : num(v.as_float());
    };
    const Tensor ref = to_tensor(mul(a, expit(add(mul(number(beta), a), number(gamma)))));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].dtype(), DType::FLOAT);
    ASSERT_EQ(out[0].shape(), x.shape());
    const std::vector<float> got = values(out[0]), want = values(ref);
    for (size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(want[i])) {
        ASSERT_TRUE(std::isnan(got[i]));  // the sign of a NaN is the compiler's choice of operand order
        continue;
      }
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << "at " << xs[i];
    }
  }
}

// The vector loop against the element formula it stands for, bit for bit, NaN included: a
// stride through all float32 bit patterns, the values where its roads part (the exp's range,
// a subnormal or saturated sigmoid, infinities, NaN of either sign), runs whose length and
// start are not multiples of the vector width, and attributes that are float32 values (the
// float32 steps) and that are not (the double steps).
TEST(AddonKindSelfGate, VectorLoopGivesTheBitsOfTheElementFormula) {
  std::vector<float> xs;
  for (uint64_t u = 0; u < (uint64_t{1} << 32); u += 4093) xs.push_back(std::bit_cast<float>(static_cast<uint32_t>(u)));
  for (const float v : {0.0f, 1e-45f, 1.17549435e-38f, 3.40282347e38f, INFINITY, 700.0f, 700.00006f, 699.99994f, 87.0f,
                        87.3365f, 88.7228f, 103.9721f, 17.0f, 17.3287f, 16.6355f, 1.0f, 0.5f})
    for (const float s : {v, -v}) xs.push_back(s);
  for (const uint32_t nan : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff812345u}) xs.push_back(std::bit_cast<float>(nan));
  for (const auto& [beta, gamma] : std::vector<std::pair<double, double>>{
           {1.0, 0.0}, {1.702f, -0.3f}, {-2.0, 1.0}, {1.0 / 3.0, 0.1}, {16777217.0, 0.0}}) {
    for (const size_t start : {size_t{0}, size_t{3}}) {
      const size_t n = xs.size() - start - 2;  // not a multiple of 8 from either start
      std::vector<float> fast(n), plain(n);
      addon::self_gate_f32(xs.data() + start, fast.data(), static_cast<int64_t>(n), beta, gamma);
      addon::self_gate_f32_plain(xs.data() + start, plain.data(), static_cast<int64_t>(n), beta, gamma);
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(fast[i]), std::bit_cast<uint32_t>(plain[i]))
            << "x bits " << std::hex << std::bit_cast<uint32_t>(xs[start + i]) << " beta " << beta << " gamma " << gamma;
    }
  }
}

// The float32 1 + exp(-t) the fused quantisation bounds its codes with, against the real
// value (long double), over float32 t of [-80, 80] a stride apart; the disabled twin walks
// every one (minutes).
void expect_fast_denominator_within_bound(uint32_t stride) {
  long double worst = 0;
  float worst_t = 0;
  size_t count = 0;
  std::vector<float> ts, got;
  const auto check = [&] {
    got.resize(ts.size());
    if (!addon::self_gate_fast_denominator(ts.data(), got.data(), static_cast<int64_t>(ts.size()))) return false;
    for (size_t i = 0; i < ts.size(); ++i) {
      const long double ref = 1.0L + std::exp(-static_cast<long double>(ts[i]));
      const long double err = std::fabs(ref / static_cast<long double>(got[i]) - 1.0L);
      if (!(err <= worst)) worst = err, worst_t = ts[i];
    }
    count += ts.size();
    ts.clear();
    return true;
  };
  ts = {80.0f, -80.0f, 17.328680f, -17.328680f, 0.34657359f, -0.34657359f};
  if (!check()) GTEST_SKIP() << "no AVX2 and FMA: the fused loop does not use the fast denominator";
  EXPECT_EQ(got[0], 1.0f);  // the clamp of t above 80 rests on it
  for (const uint32_t sign : {0u, 0x80000000u})
    for (uint64_t u = 0; u <= std::bit_cast<uint32_t>(80.0f); u += stride) {
      ts.push_back(std::bit_cast<float>(static_cast<uint32_t>(u) | sign));
      if (ts.size() == (1u << 20)) check();
    }
  check();
  EXPECT_LE(worst, addon::kSelfGateDenominatorError) << "at t = " << worst_t;
  if (stride == 1)
    std::printf("fast 1 + exp(-t): %zu values, worst relative error %.3Lg (%.3Lf 2^-24) at t = %.9g\n", count, worst,
                worst * 16777216.0L, worst_t);
}

TEST(AddonKindSelfGate, FastDenominatorStaysWithinItsBound) { expect_fast_denominator_within_bound(997); }
TEST(AddonKindSelfGate, DISABLED_FastDenominatorStaysWithinItsBoundOnEveryFloat32) {
  expect_fast_denominator_within_bound(1);
}

// float32 values in order as integers (the two zeros one value), for bisection.
int64_t order_key(float f) {
  const uint32_t u = std::bit_cast<uint32_t>(f);
  return u & 0x80000000u ? -static_cast<int64_t>(u & 0x7fffffffu) : static_cast<int64_t>(u);
}
float from_key(int64_t k) {
  return k >= 0 ? std::bit_cast<float>(static_cast<uint32_t>(k)) : std::bit_cast<float>(static_cast<uint32_t>(-k) | 0x80000000u);
}

// The fused gate and quantisation against the exact gate then fake_one, bit for bit: values
// over the whole float32 range, every point where the exact output changes that a bisection
// finds from a fine grid (with a few ulps either side), both clamps, the sigmoid's cut-off,
// NaN, infinities, zeros and subnormals; scales ordinary, tiny and huge (the ends of the range
// the bound serves), subnormal, negative and unusable (0, NaN: the exact path), zero points on
// both sides, -0 and a fraction; beta and gamma float32 values and not; runs whose start and
// length are not multiples of the vector width.
TEST(AddonKindSelfGate, FusedQuantisationGivesTheBitsOfTheExactPath) {
  std::vector<float> base;
  std::mt19937 gen(5);
  for (const float sd : {0.01f, 1.0f, 4.0f, 30.0f, 300.0f}) {
    std::normal_distribution<float> normal(0.0f, sd);
    for (int i = 0; i < 8000; ++i) base.push_back(normal(gen));
  }
  std::uniform_int_distribution<uint32_t> bits;
  for (int i = 0; i < 8000; ++i) base.push_back(std::bit_cast<float>(bits(gen)));
  for (const float v : {0.0f, 1e-45f, 3e-42f, 1.17549435e-38f, 1e-30f, 3.40282347e38f, INFINITY, 80.0f, 80.00001f,
                        79.99999f, 87.0f, 100.0f, 1.0f, 0.5f, 1.2784645f})
    for (const float s : {v, -v}) base.push_back(s);
  for (const uint32_t nan : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff812345u}) base.push_back(std::bit_cast<float>(nan));

  const auto one = [](float x, double beta, double gamma, float s, float z) {
    float y;
    addon::self_gate_fake_f32_plain(&x, &y, 1, beta, gamma, s, z, -128.0f, 127.0f);
    return std::bit_cast<uint32_t>(y);
  };
  for (const auto& [beta, gamma] : std::vector<std::pair<double, double>>{
           {1.0, 0.0}, {1.702f, -0.3f}, {-2.0, 1.0}, {1.0 / 3.0, 0.1}, {16777217.0, 0.0}}) {
    for (const auto& [s, z] : std::vector<std::pair<float, float>>{
             {0.1f, 0.0f}, {0.0155637255f, -128.0f}, {1.0f / 64, 3.0f}, {3.0e-5f, -7.0f}, {7.3f, 127.0f},
             {0.25f, -0.0f}, {0.1f, 0.5f}, {1e-25f, 0.0f}, {0x1p-100f, -0.0f}, {0x1p100f, 1.0f}, {1e-40f, 0.0f},
             {-0.05f, 2.0f}, {0.0f, 0.0f}, {NAN, 0.0f}}) {
      // Grid points, linear over the range the codes span and by magnitude over all of float32.
      std::vector<float> grid;
      const double span = std::min(1e6, (300.0 * std::fabs(s) + 3.0) / std::min(1.0, std::fabs(beta)));
      for (int i = -10000; i <= 10000; ++i) grid.push_back(static_cast<float>(span * i / 10000));
      for (int i = 0; i <= 2000; ++i)
        for (const float sign : {1.0f, -1.0f}) grid.push_back(sign * static_cast<float>(std::pow(10.0, -45.0 + 83.0 * i / 2000)));
      std::sort(grid.begin(), grid.end());
      std::vector<float> xs = base;
      for (size_t i = 0; i + 1 < grid.size(); ++i) {
        int64_t lo = order_key(grid[i]), hi = order_key(grid[i + 1]);
        const uint32_t at_lo = one(grid[i], beta, gamma, s, z);
        if (at_lo == one(grid[i + 1], beta, gamma, s, z)) continue;
        while (hi - lo > 1) {
          const int64_t mid = lo + (hi - lo) / 2;
          (one(from_key(mid), beta, gamma, s, z) == at_lo ? lo : hi) = mid;
        }
        for (int64_t k = lo - 3; k <= hi + 3; ++k) xs.push_back(from_key(k));
      }
      // Start and length off both vector widths; the widest loop the CPU has, then the AVX2 one.
      for (const size_t start : {size_t{0}, size_t{3}}) {
        const size_t n = xs.size() - start - 2;
        std::vector<float> plain(n);
        addon::self_gate_fake_f32_plain(xs.data() + start, plain.data(), static_cast<int64_t>(n), beta, gamma, s, z,
                                        -128.0f, 127.0f);
        for (const bool narrow : {false, true}) {
          std::vector<float> fast(n);
          if (!narrow)
            addon::self_gate_fake_f32(xs.data() + start, fast.data(), static_cast<int64_t>(n), beta, gamma, s, z,
                                      -128.0f, 127.0f);
          else if (!addon::self_gate_fake_f32_narrow(xs.data() + start, fast.data(), static_cast<int64_t>(n), beta,
                                                     gamma, s, z, -128.0f, 127.0f))
            continue;
          for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(fast[i]), std::bit_cast<uint32_t>(plain[i]))
                << "x = " << xs[start + i] << " (bits " << std::hex << std::bit_cast<uint32_t>(xs[start + i])
                << std::dec << "), beta " << beta << " gamma " << gamma << " scale " << s << " zero point " << z
                << (narrow ? " (AVX2 loop)" : "");
        }
      }
    }
  }
}

// exSoftmax13's one-pass float32 road gives the bits of the array arithmetic, on a trailing
// axis (summed pairwise, with and without size-1 axes after it) and an inner one (summed in
// order in double, the quotient then rounded to float32), on rows long enough to be summed
// in blocks, with NaN and infinities in some rows, and with a negative axis. Inner axes run
// four rows at a time: an inner size that leaves rows over, a detector head's size (enough
// values that some exps lie near a float32 rounding boundary), and values so far apart that
// exps fall below float32's normal range and below exp(-700) go through those rows too.
TEST(AddonKindSoftmax13, FusedFloatRoadMatchesTheArrayArithmetic) {
  std::mt19937 gen(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  struct Case {
    std::vector<int64_t> shape;
    int64_t axis;
    float spread;
  };
  const std::vector<Case> cases = {{{2, 300}, 1, 6},        {{2, 300, 1}, 1, 6},   {{1, 16, 4, 700}, 1, 6},
                                   {{3, 5, 7}, -2, 6},      {{4, 1, 9}, 1, 6},     {{2, 3, 130}, -1, 6},
                                   {{2, 16, 3, 7}, 1, 6},   {{1, 16, 4, 2100}, 1, 6}, {{3, 9, 10}, 1, 400}};
  for (const auto& [shape, axis, spread] : cases) {
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    std::vector<float> xs(static_cast<size_t>(count));
    for (float& v : xs) v = spread * normal(gen);
    const float edges[] = {NAN, INFINITY, -INFINITY, 1e30f, -0.0f};
    for (size_t k = 0; k < std::size(edges) && k * 37 < xs.size(); ++k) xs[k * 37] = edges[k];
    const Tensor x(shape, xs);
    auto g = one_node_graph(testing::make_node("exSoftmax13", {"x"}, {"y"}, "sm"), {{"x", shape}}, {{"y", shape}});
    onnx::NodeProto& live = *g->node->Mutable(0);
    g->set_attr(live, "axis", AttrValue(axis));
    const std::vector<Tensor> out = addon::softmax13_infer(*g, live, {x}, nullptr, nullptr);
    using namespace addon::ew;
    const Arr a = from_tensor(x);
    const Arr e = exp(sub(a, amax(a, {axis})));
    const size_t at = static_cast<size_t>(axis < 0 ? axis + static_cast<int64_t>(shape.size()) : axis);
    int64_t after = 1;
    for (size_t d = at + 1; d < shape.size(); ++d) after *= shape[d];
    Arr wide = e;  // float32 values, exact in double
    if (after > 1) wide.dt = DType::DOUBLE;
    const Tensor ref = to_tensor(map(div(e, sum(wide, {axis})), DType::FLOAT, [](double v) { return v; }));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].dtype(), DType::FLOAT);
    ASSERT_EQ(out[0].shape(), x.shape());
    const std::vector<float> got = values(out[0]), want = values(ref);
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << "at " << i << " of case axis " << axis;
  }
}

TEST(AddonKindFakeTensor, FloatEntriesRoundToTheirFormat) {
  const float v = 1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20);  // just above a float16 tie
  EXPECT_EQ(addon::round_fp16(v), 1.0f + std::ldexp(1.0f, -10));
  EXPECT_EQ(addon::round_fp16(1.0f + std::ldexp(1.0f, -11)), 1.0f);  // tie to even
  EXPECT_EQ(addon::round_bf16(1.0f + std::ldexp(1.0f, -8)), 1.0f);
  EXPECT_EQ(addon::round_bf16(1.0f + 3 * std::ldexp(1.0f, -8)), 1.0f + std::ldexp(1.0f, -6));
  EXPECT_EQ(addon::round_tf32(1.0f + std::ldexp(1.0f, -12)), 1.0f);
  EXPECT_EQ(addon::round_fp16(65520.0f), INFINITY);
  EXPECT_EQ(addon::round_fp16(std::ldexp(1.0f, -25) * 3), std::ldexp(1.0f, -23));  // subnormal
  EXPECT_TRUE(std::isnan(addon::round_tf32(NAN)));
}

// The whole-array rounding keeps the bits of a conversion to float16 and back, for every
// sign, exponent and the fraction bits that decide the rounding (ties, subnormals, the edge
// of the range, infinities and NaNs).
TEST(AddonKindFakeTensor, Fp16RoundingKeepsTheConversionsBits) {
  std::vector<float> in;
  for (uint32_t hi = 0; hi < (1u << 9); ++hi)        // sign and exponent
    for (uint32_t lo = 0; lo < (1u << 14); ++lo) {  // the low 14 fraction bits ...
      for (uint32_t top : {0u, 0x3ff000u, 0x155000u}) in.push_back(std::bit_cast<float>((hi << 23) | top | lo));
    }
  std::vector<float> out(in.size());
  addon::round_fp16_span(in.data(), out.data(), in.size());
  size_t wrong = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const uint32_t want = std::bit_cast<uint32_t>(addon::half_to_float(addon::float_to_half(in[i])));
    if (std::bit_cast<uint32_t>(out[i]) != want && ++wrong <= 5)
      ADD_FAILURE() << std::hex << std::bit_cast<uint32_t>(in[i]) << ": " << std::bit_cast<uint32_t>(out[i])
                    << " instead of " << want;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(AddonKindFakeTensor, ChannelGroupAndRecurrentBiasShapes) {
  onnx::NodeProto conv = testing::make_node("Conv", {"x", "w", "b"}, {"y"}, "conv");
  auto graph = one_node_graph(conv, {{"x", {1, 4, 3, 3}}}, {{"y", {1, 2, 3, 3}}});
  IRGraph& ir = *graph;
  // Per channel: one scale per output channel of the weight (0.5 rounds to the even 0).
  Tensor w({2, 4, 1, 1}, std::vector<float>{1, 2, 3, 4, 1, 2, 3, 4});
  QPar ch = par("int8", {1.0, 2.0}, {0, 0}, "channel");
  ch.name = "w";
  EXPECT_EQ(values(*fake_tensor(w, &ch, &conv, &ir)), (std::vector<float>{1, 2, 3, 4, 0, 2, 4, 4}));
  EXPECT_THROW(fake_tensor(w, &ch), Error);  // no node to find the channels by
  // Per group of two input channels: scales ordered group by group, then by output channel.
  QPar grp = par("int8", {1.0, 1.0, 2.0, 2.0}, {0, 0, 0, 0}, "group2");
  grp.name = "w";
  EXPECT_EQ(values(*fake_tensor(w, &grp, &conv, &ir)), (std::vector<float>{1, 2, 4, 4, 1, 2, 4, 4}));
  // Without a tensor the entry's shape stands for it.
  QPar no_shape = par("int8", {}, {});
  EXPECT_THROW(_adjust_scale_zp({{0.5f}, {1}}, {{0}, {1}}, no_shape, std::string("B"), nullptr, nullptr, nullptr),
               KeyError);
  onnx::NodeProto lstm = testing::make_node("LSTM", {"X", "W", "R", "B"}, {"Y"}, "lstm");
  QPar bias = par("int8", {0.5, 2.0}, {0, 0});
  bias.shape = std::vector<int64_t>{1, 5};
  auto adj = _adjust_scale_zp({{0.5f, 2.0f}, {2}}, {{0, 1}, {2}}, bias, std::string("B"), nullptr, &lstm, &ir);
  EXPECT_EQ(adj.scale.shape, (std::vector<int64_t>{1, 5}));
  EXPECT_EQ(adj.scale.values, (std::vector<float>{0.5f, 0.5f, 2, 2, 2}));
  EXPECT_EQ(adj.zp.values, (std::vector<float>{0, 0, 1, 1, 1}));
}

TEST(AddonKindFakeQuant, ANodeCopiedBeforeRecordingIsNotQuantised) {
  onnx::NodeProto node = testing::make_node("exGelu", {"x"}, {"y"}, "att");
  auto graph = one_node_graph(node, {{"x", {2}}}, {{"y", {2}}});
  IRGraph& ir = *graph;
  const onnx::NodeProto copy = ir.node->Get(0);
  Tensor x({2}, std::vector<float>{0.3f, 0.9f});
  QuantTab tab;
  tab.insert({"att_q_matmul", par("int8", {0.5}, {0})});
  addon::Inters inters;
  Tensor r = addon::fake_quant(x, "matmul", ir, copy, &inters, &tab);
  EXPECT_TRUE(r.shares_storage(x));
  ASSERT_EQ(inters.size(), 1u);
  EXPECT_TRUE(inters.begin()->second.tensor.shares_storage(x));
  // The graph's own node carries the name now, so it is quantised.
  Tensor q = addon::fake_quant(x, "matmul", ir, ir.node->Get(0), nullptr, &tab);
  EXPECT_EQ(values(q), (std::vector<float>{0.5f, 1.0f}));
}

TEST(AddonKindOperNameJoin, AvoidsEveryNameOfTheGraph) {
  onnx::NodeProto node = testing::make_node("Relu", {"x"}, {"x_a"}, "x_a_1");
  auto graph = one_node_graph(node, {{"x", {2}}}, {{"x_a", {2}}});
  IRGraph& ir = *graph;
  EXPECT_EQ(oper_name_join(ir, "x", "_b"), "x_b");
  EXPECT_EQ(oper_name_join(ir, "x", "_a"), "x_a_2");
  std::vector<std::string> avoid{"x_b"};
  EXPECT_EQ(oper_name_join(ir, "x", "_b", &avoid), "x_b_1");
}

TEST(AddonKindElementwise, IntegerResultsOutsideTheTypeWrapAndNanGivesZero) {
  // A double outside the integer type has no defined conversion; the result wraps as an
  // integer computation would.
  using namespace addon::ew;
  const Arr a{DType::INT8, {5}, {-139.0, 300.0, 127.0, std::nan(""), 1e300}, false};
  const Tensor t = to_tensor(a);
  const int8_t* p = t.data<int8_t>();
  EXPECT_EQ(p[0], 117);
  EXPECT_EQ(p[1], 44);
  EXPECT_EQ(p[2], 127);
  EXPECT_EQ(p[3], 0);
  const Arr u{DType::UINT8, {2}, {-1.0, 256.0}, false};
  const Tensor tu = to_tensor(u);
  EXPECT_EQ(tu.data<uint8_t>()[0], 255);
  EXPECT_EQ(tu.data<uint8_t>()[1], 0);
}

}  // namespace
}  // namespace vexo
