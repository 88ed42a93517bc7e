#include "api/model_net/graph_fingerprint.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "api/model_net/ir_graph.h"
#include "common/parallel.h"
#include "common/pointer_set.h"

namespace vexo {

namespace {

// A streaming 64-bit hash of the xxHash64 kind: four lanes of multiply-rotate rounds over
// 32-byte stripes, so large weights hash at memory speed.
class Hasher {
 public:
  void bytes(const void* data, size_t n) {
    // An empty array may have no storage at all: memcpy is not to be handed its null.
    if (n == 0) return;
    const auto* p = static_cast<const unsigned char*>(data);
    total_ += n;
    if (held_) {
      const size_t take = std::min(n, kStripe - held_);
      std::memcpy(stash_.data() + held_, p, take);
      held_ += take;
      p += take;
      n -= take;
      if (held_ < kStripe) return;
      stripe(stash_.data());
      held_ = 0;
    }
    for (; n >= kStripe; p += kStripe, n -= kStripe) stripe(p);
    std::memcpy(stash_.data(), p, n);
    held_ = n;
  }
  // Most calls: a word that fits the stash, without the general road's steps.
  void u64(uint64_t v) {
    if (held_ + sizeof v > kStripe) return bytes(&v, sizeof v);
    std::memcpy(stash_.data() + held_, &v, sizeof v);
    total_ += sizeof v;
    held_ += sizeof v;
    if (held_ == kStripe) {
      stripe(stash_.data());
      held_ = 0;
    }
  }
  void text(const std::string& s) {
    u64(s.size());
    bytes(s.data(), s.size());
  }

  uint64_t digest() const {
    uint64_t h = rotl(v_[0], 1) + rotl(v_[1], 7) + rotl(v_[2], 12) + rotl(v_[3], 18);
    for (uint64_t v : v_) h = (h ^ round(0, v)) * kP1 + kP4;
    h += total_;
    size_t i = 0;
    for (; i + 8 <= held_; i += 8) h = rotl(h ^ round(0, read64(stash_.data() + i)), 27) * kP1 + kP4;
    for (; i < held_; ++i) h = rotl(h ^ (stash_[i] * kP5), 11) * kP1;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
  }

 private:
  static constexpr size_t kStripe = 32;
  static constexpr uint64_t kP1 = 11400714785074694791ULL, kP2 = 14029467366897019727ULL,
                            kP3 = 1609587929392839161ULL, kP4 = 9650029242287828579ULL,
                            kP5 = 2870177450012600261ULL;
  static uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  static uint64_t round(uint64_t acc, uint64_t in) { return rotl(acc + in * kP2, 31) * kP1; }
  static uint64_t read64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  void stripe(const unsigned char* p) {
    for (int k = 0; k < 4; ++k) v_[k] = round(v_[k], read64(p + 8 * k));
  }

  std::array<uint64_t, 4> v_{kP1 + kP2, kP2, 0, 0 - kP1};
  std::array<unsigned char, kStripe> stash_{};
  size_t held_ = 0;
  uint64_t total_ = 0;
};

// Keys of `bulk_digest`: one per lane and place of a stripe in its block, and one per lane
// for the scramble after each block (a splitmix64 sequence: any fixed, well mixed words serve).
struct BulkKeys {
  std::array<uint64_t, 8 + 15> stripe{};
  std::array<uint64_t, 8> scramble{};
  constexpr BulkKeys() {
    uint64_t x = 0x2545F4914F6CDD1DULL;
    auto next = [&x] {
      uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      return z ^ (z >> 31);
    };
    for (auto& k : stripe) k = next();
    for (auto& k : scramble) k = next();
  }
};
constexpr BulkKeys kBulk{};

// One stripe of 64 bytes into the lanes, at place `place` of its block of sixteen. Per lane,
// the word goes into the neighbouring lane and the product of its keyed halves into its own:
// 32-bit products, which the vector units take four at a time (the 64-bit products of
// `Hasher` go one by one).
inline void bulk_stripe(uint64_t* acc, const unsigned char* p, size_t place) {
  uint64_t d[8];
  std::memcpy(d, p, sizeof d);
  for (int i = 0; i < 8; ++i) {
    const uint64_t dk = d[i] ^ kBulk.stripe[place + i];
    acc[i] += d[i ^ 1] + static_cast<uint64_t>(static_cast<uint32_t>(dk)) * static_cast<uint32_t>(dk >> 32);
  }
}

inline void bulk_scramble(uint64_t* acc) {
  for (int i = 0; i < 8; ++i) acc[i] = ((acc[i] ^ (acc[i] >> 47)) ^ kBulk.scramble[i]) * 0x9E3779B1ULL;
}

// `blocks` whole blocks of 1024 bytes from `p` into `acc`.
void bulk_blocks_plain(uint64_t* acc, const unsigned char* p, size_t blocks) {
  for (size_t b = 0; b < blocks; ++b, p += 1024) {
    for (size_t place = 0; place < 16; ++place) bulk_stripe(acc, p + 64 * place, place);
    bulk_scramble(acc);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same on AVX2, lanes 0-3 and 4-7 in one register each; the same bits.
__attribute__((target("avx2"))) inline __m256i avx2_stripe(__m256i acc, const unsigned char* p, const uint64_t* key) {
  const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i dk = _mm256_xor_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key)));
  const __m256i prod = _mm256_mul_epu32(dk, _mm256_srli_epi64(dk, 32));
  // d[i ^ 1]: the two words of each 128-bit half swapped.
  return _mm256_add_epi64(acc, _mm256_add_epi64(_mm256_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 3, 2)), prod));
}

__attribute__((target("avx2"))) inline __m256i avx2_scramble(__m256i a, const uint64_t* key) {
  a = _mm256_xor_si256(_mm256_xor_si256(a, _mm256_srli_epi64(a, 47)),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key)));
  // a * 0x9E3779B1 modulo 2^64 from 32-bit products: the low word's, and the high word's shifted.
  const __m256i prime = _mm256_set1_epi64x(0x9E3779B1LL);
  const __m256i lo = _mm256_mul_epu32(a, prime);
  const __m256i hi = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), prime);
  return _mm256_add_epi64(lo, _mm256_slli_epi64(hi, 32));
}

__attribute__((target("avx2"))) void bulk_blocks_avx2(uint64_t* acc, const unsigned char* p, size_t blocks) {
  __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc));
  __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + 4));
  for (size_t b = 0; b < blocks; ++b, p += 1024) {
    for (size_t place = 0; place < 16; ++place) {
      a0 = avx2_stripe(a0, p + 64 * place, kBulk.stripe.data() + place);
      a1 = avx2_stripe(a1, p + 64 * place + 32, kBulk.stripe.data() + place + 4);
    }
    a0 = avx2_scramble(a0, kBulk.scramble.data());
    a1 = avx2_scramble(a1, kBulk.scramble.data() + 4);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc), a0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + 4), a1);
}

void bulk_blocks(uint64_t* acc, const unsigned char* p, size_t blocks) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return bulk_blocks_avx2(acc, p, blocks);
  bulk_blocks_plain(acc, p, blocks);
}
#else
void bulk_blocks(uint64_t* acc, const unsigned char* p, size_t blocks) { bulk_blocks_plain(acc, p, blocks); }
#endif

// A 64-bit digest of `size` bytes of an array, of the XXH3 kind. Sums alone would not tell
// where a word sits: the keys differ per place in a block and the scramble between blocks
// mixes the lanes' bits, so moved, swapped or changed bytes give another digest.
uint64_t bulk_digest(const unsigned char* p, const size_t size) {
  size_t n = size;
  std::array<uint64_t, 8> acc{0x9E3779B97F4A7C15ULL, 0xC2B2AE3D27D4EB4FULL, 0x165667B19E3779F9ULL,
                              0x85EBCA77C2B2AE63ULL, 0x27D4EB2F165667C5ULL, 0x94D049BB133111EBULL,
                              0xBF58476D1CE4E5B9ULL, 0x2545F4914F6CDD1DULL};
  const size_t blocks = n / 1024;
  bulk_blocks(acc.data(), p, blocks);
  p += blocks * 1024;
  n -= blocks * 1024;
  size_t place = 0;
  for (; n >= 64; p += 64, n -= 64) bulk_stripe(acc.data(), p, place++);
  if (n) {
    // The last bytes padded with zeros; the length below tells them from real zeros.
    unsigned char last[64] = {};
    std::memcpy(last, p, n);
    bulk_stripe(acc.data(), last, place);
  }
  uint64_t h = static_cast<uint64_t>(size) * 0x9E3779B185EBCA87ULL;
  for (int i = 0; i < 8; i += 2) {
    const unsigned __int128 m = static_cast<unsigned __int128>(acc[i] ^ kBulk.scramble[i]) *
                                (acc[i + 1] ^ kBulk.scramble[i + 1]);
    h += static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
  }
  h ^= h >> 37;
  h *= 0x165667919E3779F9ULL;
  return h ^ (h >> 32);
}

// A tensor's type, shape and values (the values by their digest: a table's weight codes are
// most of its bytes).
template <class H>
void tensor(H& h, const Tensor& t) {
  h.u64(static_cast<uint64_t>(t.dtype()));
  h.u64(t.ndim());
  for (int64_t d : t.shape()) h.u64(static_cast<uint64_t>(d));
  h.u64(t.nbytes());
  h.u64(bulk_digest(reinterpret_cast<const unsigned char*>(t.bytes()), t.nbytes()));
}

// Long runs of bytes met on the way (the held arrays, a model's own weights), each cut into
// pieces digested on their own, in parallel once every run is known; the pieces' digests go
// into the hash in order after the rest. What is hashed in the stream tells each run's size,
// so the digests' order tells which bytes each stands for.
class Pieces {
 public:
  void add(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t at = 0; at < n; at += kPiece) {
      const size_t size = std::min(kPiece, n - at);
      pieces_.push_back({p + at, size});
      starts_.push_back(total_);
      total_ += size;
    }
  }

  void mix_into(Hasher& h) const {
    std::vector<uint64_t> digests(pieces_.size());
    // The workers split the pieces by their bytes, not their number: a model's many small
    // arrays (biases, scales) would otherwise leave most of the bytes to one worker. A chunk
    // of units takes the pieces that start in its bytes: each piece once, whatever the cut.
    const auto units = static_cast<int64_t>((total_ + kUnit - 1) / kUnit);
    for_chunks(units, 16, [&](int64_t lo, int64_t hi) {
      const auto from = std::lower_bound(starts_.begin(), starts_.end(), static_cast<size_t>(lo) * kUnit);
      const auto to = hi == units ? starts_.end()
                                  : std::lower_bound(starts_.begin(), starts_.end(), static_cast<size_t>(hi) * kUnit);
      for (auto k = static_cast<size_t>(from - starts_.begin()); k < static_cast<size_t>(to - starts_.begin()); ++k)
        digests[k] = bulk_digest(pieces_[k].data, pieces_[k].size);
    });
    h.u64(digests.size());
    for (uint64_t d : digests) h.u64(d);
  }

 private:
  static constexpr size_t kPiece = size_t{1} << 18, kUnit = size_t{1} << 16;
  struct Piece {
    const unsigned char* data;
    size_t size;
  };
  std::vector<Piece> pieces_;
  std::vector<size_t> starts_;  // each piece's offset in all the pieces' bytes in order
  size_t total_ = 0;
};

// The serialization's bytes go through a small buffer into the hash: the model is never held
// serialized as a whole. The serializer hands the long byte fields (a model's own weights) to
// the stream where they lie, when the buffer cannot take them whole: those go into `Pieces`,
// read in place and in parallel, and their places in the serialization are kept, so the
// buffered bytes, the places and the pieces tell the serialization exactly.
class HashStream : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  HashStream(Hasher& h, Pieces& big) : h_(h), big_(big) {}
  ~HashStream() override { flush(); }
  bool Next(void** data, int* size) override {
    flush();
    *data = buf_.data();
    *size = static_cast<int>(buf_.size());
    used_ = buf_.size();
    return true;
  }
  void BackUp(int count) override { used_ -= static_cast<size_t>(count); }
  int64_t ByteCount() const override { return count_ + static_cast<int64_t>(used_); }
  bool AllowsAliasing() const override { return true; }
  bool WriteAliasedRaw(const void* data, int size) override {
    flush();
    places_.push_back({static_cast<uint64_t>(count_), static_cast<uint64_t>(size)});
    big_.add(data, static_cast<size_t>(size));
    count_ += size;
    return true;
  }
  void flush() {
    h_.bytes(buf_.data(), used_);
    count_ += static_cast<int64_t>(used_);
    used_ = 0;
  }
  // Each run handed over in place: where it starts in the serialization, and its size.
  const std::vector<std::array<uint64_t, 2>>& places() const { return places_; }

 private:
  Hasher& h_;
  Pieces& big_;
  std::array<char, 64 * 1024> buf_{};
  size_t used_ = 0;
  int64_t count_ = 0;
  std::vector<std::array<uint64_t, 2>> places_;
};

// The arrays held outside the model, which are most of a model's bytes: their names, types
// and shapes into `h`, their values into `big`.
void held_arrays(Hasher& h, Pieces& big, const InitializerDat& dat) {
  h.u64(dat.size());
  for (const auto& [name, t] : dat) {
    h.text(name);
    h.u64(static_cast<uint64_t>(t.dtype()));
    h.u64(t.ndim());
    for (int64_t d : t.shape()) h.u64(static_cast<uint64_t>(d));
    h.u64(t.nbytes());
    big.add(t.bytes(), t.nbytes());
  }
}

void texts(Hasher& h, const std::vector<std::string>& v) {
  h.u64(v.size());
  for (const auto& s : v) h.text(s);
}

// Each optional value is marked present or absent, so that an empty value and none differ.
template <class H, class T, class F>
void optional(H& h, const std::optional<T>& v, F&& put) {
  h.u64(v ? 1 : 0);
  if (v) put(*v);
}

// A table's fields laid end to end in a small buffer, each full buffer digested by
// `bulk_digest` (vector units, stripes of 64 bytes) into the stream hash: the table's many
// short fields would cost the stream hash a call each, and its lists of scales per channel
// are most of its bytes.
class Flat {
 public:
  void bytes(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n) {
      const size_t take = std::min(n, kChunk - used_);
      std::memcpy(buf_.get() + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
      if (used_ == kChunk) drain();
    }
  }
  void u64(uint64_t v) {
    if (used_ + sizeof v > kChunk) return bytes(&v, sizeof v);
    std::memcpy(buf_.get() + used_, &v, sizeof v);
    used_ += sizeof v;
    if (used_ == kChunk) drain();
  }
  void text(const std::string& s) {
    u64(s.size());
    bytes(s.data(), s.size());
  }
  uint64_t digest() {
    drain();
    return h_.digest();
  }

 private:
  static constexpr size_t kChunk = 16384;
  void drain() {
    h_.u64(bulk_digest(buf_.get(), used_));
    used_ = 0;
  }
  std::unique_ptr<unsigned char[]> buf_{new unsigned char[kChunk]};
  size_t used_ = 0;
  Hasher h_;
};

void doubles(Flat& h, const std::vector<double>& v) {
  h.u64(v.size());
  h.bytes(v.data(), v.size() * sizeof(double));
}

void ints(Flat& h, const std::vector<int64_t>& v) {
  h.u64(v.size());
  h.bytes(v.data(), v.size() * sizeof(int64_t));
}

void entry(Flat& h, const QPar& p) {
  const auto text = [&](const std::string& s) { h.text(s); };
  const auto flag = [&](bool b) { h.u64(b ? 1 : 0); };
  const auto dv = [&](const std::vector<double>& v) { doubles(h, v); };
  const auto iv = [&](const std::vector<int64_t>& v) { ints(h, v); };
  h.text(p.name);
  h.text(p.dtype);
  optional(h, p.qtype, text);
  h.text(p.qmethod);
  doubles(h, p.min);
  doubles(h, p.max);
  doubles(h, p.scale);
  ints(h, p.zero_point);
  optional(h, p.ori_min, dv);
  optional(h, p.ori_max, dv);
  optional(h, p.ori_scale, dv);
  optional(h, p.shape, iv);
  optional(h, p.sparse, [&](int64_t v) { h.u64(static_cast<uint64_t>(v)); });
  optional(h, p.narrow_range, flag);
  optional(h, p.qcoeff, flag);
  optional(h, p.is_inter, flag);
  optional(h, p.fake_convert, [&](const ordered_map<std::string, FakeConvert>& m) {
    h.u64(m.size());
    for (const auto& [name, c] : m) {
      h.text(name);
      doubles(h, c.min);
      doubles(h, c.max);
      h.text(c.dtype);
      optional(h, c.qtype, text);
      optional(h, c.scale, dv);
      optional(h, c.zero_point, iv);
    }
  });
  optional(h, p.custom, [&](const CustomRange& c) {
    for (const auto* v : {&c.min_from, &c.max_from, &c.min_to, &c.max_to}) doubles(h, *v);
  });
  optional(h, p.s, [&](const std::vector<QPar::Factor>& v) {
    h.u64(v.size());
    for (const auto& f : v) {
      h.bytes(&f.value, sizeof f.value);
      flag(f.integer);
    }
  });
  optional(h, p.qmode, text);
  optional(h, p.qmode_dtype, text);
  optional(h, p.qmode_scale, dv);
  optional(h, p.qmode_zero_point, iv);
  optional(h, p.qmode_mean, dv);
  optional(h, p.qmode_std, dv);
  optional(h, p.qmode_multipliers, iv);
  optional(h, p.qmode_shifts, iv);
  optional(h, p.qmode_offsets, iv);
  optional(h, p.qmode_op_name, text);
  optional(h, p.dtype_fix, flag);
  optional(h, p.w_int, [&](const Tensor& t) { tensor(h, t); });
  h.u64(p.extra.size());
  for (const auto& e : p.extra) h.text(e.key);
}

}  // namespace

uint64_t quant_tab_fingerprint(const QuantTab& tab) {
  Flat h;
  h.u64(tab.size());
  for (const auto& [name, par] : tab) {
    h.text(name);
    entry(h, par);
  }
  return h.digest();
}

uint64_t graph_fingerprint(const IRGraph& ir) {
  Hasher h;
  Pieces big;
  std::vector<std::array<uint64_t, 2>> places;
  {
    HashStream stream(h, big);
    {
      google::protobuf::io::CodedOutputStream out(&stream);
      out.SetSerializationDeterministic(true);
      out.EnableAliasing(true);
      ir.model.SerializePartialToCodedStream(&out);
    }  // the coded stream hands back what it did not use
    stream.flush();
    places = stream.places();
  }
  h.u64(0);  // ends the model's bytes before the rest is mixed in
  h.u64(places.size());
  for (const auto& [at, size] : places) {
    h.u64(at);
    h.u64(size);
  }
  // Each optional field is marked present or absent, so that an empty value and none differ.
  h.u64(ir.initializer_dat ? 1 : 0);
  if (ir.initializer_dat) held_arrays(h, big, *ir.initializer_dat);
  h.u64(static_cast<uint64_t>(ir.opt_level));
  h.u64((ir.check ? 1 : 0) | (ir.verbose ? 2 : 0) | (ir.qat ? 4 : 0));
  h.text(ir.npu_target);
  h.u64(static_cast<uint64_t>(ir.expand_batch_size));
  h.u64(ir.dynamic_shapes ? 1 : 0);
  if (ir.dynamic_shapes) {
    h.u64(ir.dynamic_shapes->size());
    for (const auto& [name, shapes] : *ir.dynamic_shapes) {
      h.text(name);
      h.u64(shapes.size());
      for (const auto& shape : shapes) {
        h.u64(shape.size());
        for (const auto& d : shape) {
          if (const auto* i = std::get_if<int64_t>(&d)) {
            h.u64(0);
            h.u64(static_cast<uint64_t>(*i));
          } else {
            h.u64(1);
            h.text(std::get<std::string>(d));
          }
        }
      }
    }
  }
  h.u64(ir.dynamic_diff ? 1 : 0);
  if (ir.dynamic_diff) {
    h.u64(ir.dynamic_diff->size());
    for (const auto& [name, values] : *ir.dynamic_diff) {
      h.text(name);
      h.u64(values.size());
      for (const auto& t : values) tensor(h, t);
    }
  }
  h.u64(ir.ori_model_path ? 1 : 0);
  if (ir.ori_model_path) h.text(*ir.ori_model_path);
  h.u64(ir.op_target ? 1 : 0);
  if (ir.op_target) {
    h.u64(ir.op_target->size());
    for (const auto& [k, v] : *ir.op_target) {
      h.text(k);
      h.text(v);
    }
  }
  h.u64(ir.share_weights ? 1 : 0);
  if (ir.share_weights) texts(h, *ir.share_weights);
  texts(h, ir.weights_for_align);
  big.mix_into(h);
  return h.digest();
}

namespace {

// Everything graph_structure_fingerprint reads of a node but its inputs: the op type, the
// domain, which outputs are named and the attributes.
uint64_t node_own_digest(const onnx::NodeProto& n, std::string& attr_bytes) {
  Hasher h;
  h.text(n.op_type());
  h.text(n.domain());
  h.u64(static_cast<uint64_t>(n.output_size()));
  for (const std::string& out : n.output()) h.u64(out.empty() ? 0 : 1);
  h.u64(static_cast<uint64_t>(n.attribute_size()));
  for (const onnx::AttributeProto& a : n.attribute()) {
    h.text(a.name());
    h.u64(static_cast<uint64_t>(a.type()));
    // The numbers and texts most attributes are, read where they lie; a tensor or a graph
    // by its bytes.
    if (!a.has_t() && !a.has_g() && !a.has_sparse_tensor() && !a.has_tp() && a.tensors_size() == 0 &&
        a.graphs_size() == 0 && a.sparse_tensors_size() == 0 && a.type_protos_size() == 0) {
      const float f = a.f();
      h.u64(static_cast<uint64_t>(a.i()));
      h.bytes(&f, sizeof f);
      h.text(a.s());
      h.u64(static_cast<uint64_t>(a.ints_size()));
      h.bytes(a.ints().data(), sizeof(int64_t) * static_cast<size_t>(a.ints_size()));
      h.u64(static_cast<uint64_t>(a.floats_size()));
      h.bytes(a.floats().data(), sizeof(float) * static_cast<size_t>(a.floats_size()));
      h.u64(static_cast<uint64_t>(a.strings_size()));
      for (const std::string& text : a.strings()) h.text(text);
      continue;
    }
    attr_bytes.clear();
    google::protobuf::io::StringOutputStream stream(&attr_bytes);
    {
      google::protobuf::io::CodedOutputStream out(&stream);
      out.SetSerializationDeterministic(true);
      a.SerializeToCodedStream(&out);
    }
    h.text(attr_bytes);
  }
  return h.digest();
}

// A constant's digest, worked out once per walk however many nodes read it, from its values
// where they lie: a held array, or the initializer's own fields.
class ConstDigests {
 public:
  using Kept = std::unordered_map<std::string, StructureFingerprint::Constant>;
  // `kept`: digests of earlier walks, each with where the values lay then (see where()) and
  // the walk that last looked at it; `walk` is this one's number.
  explicit ConstDigests(const IRGraph& ir, Kept* kept = nullptr, uint64_t walk = 0, uint64_t* taken = nullptr)
      : ir_(ir), kept_(kept), walk_(walk), taken_(taken) {
    if (!kept_) digests_.reserve(static_cast<size_t>(ir.model.graph().initializer_size()));
  }
  uint64_t operator()(const std::string& name) {
    if (!kept_) {
      auto it = digests_.find(name);
      if (it != digests_.end()) return it->second;
      return digests_.emplace(name, take(name)).first->second;
    }
    auto [k, fresh] = kept_->try_emplace(name);
    StructureFingerprint::Constant& c = k->second;
    if (c.walk == walk_) return c.digest;
    const std::array<uint64_t, 4> at = where(name);
    if (fresh || c.where != at) {
      c.where = at;
      c.digest = take(name);
    }
    c.walk = walk_;
    return c.digest;
  }

 private:
  // Where a constant's values lie and what they are declared as: the held array's storage,
  // size, type and shape, or the initializer and its fields' storage and sizes. A write
  // through the graph's own calls is told by name (walk_memo_touched); one that keeps all of
  // these is another, which the audit's whole computation finds.
  std::array<uint64_t, 4> where(const std::string& name) const {
    auto mix = [](uint64_t h, uint64_t v) { return (h ^ v) * 0x9E3779B97F4A7C15ULL + (h >> 29); };
    if (ir_.initializer_dat)
      if (auto held = ir_.initializer_dat->find(name); held != ir_.initializer_dat->end()) {
        const Tensor& t = held->second;
        uint64_t shape = static_cast<uint64_t>(t.ndim());
        for (int64_t d : t.shape()) shape = mix(shape, static_cast<uint64_t>(d));
        return {1, reinterpret_cast<uint64_t>(t.bytes()), t.nbytes() ^ (static_cast<uint64_t>(t.dtype()) << 56), shape};
      }
    const onnx::GraphProto& g = ir_.model.graph();
    if (auto pos = ir_.consts.find(name); pos != ir_.consts.end() && pos->second < g.initializer_size()) {
      const onnx::TensorProto& t = g.initializer(static_cast<int>(pos->second));
      uint64_t sizes = static_cast<uint64_t>(t.data_type());
      for (int64_t d : t.dims()) sizes = mix(sizes, static_cast<uint64_t>(d));
      for (int n : {t.float_data_size(), t.int32_data_size(), t.int64_data_size(), t.double_data_size(),
                    t.uint64_data_size(), t.string_data_size()})
        sizes = mix(sizes, static_cast<uint64_t>(n));
      sizes = mix(sizes, t.raw_data().size());
      const uint64_t fields = mix(mix(mix(reinterpret_cast<uint64_t>(t.raw_data().data()),
                                          reinterpret_cast<uint64_t>(t.float_data().data())),
                                      reinterpret_cast<uint64_t>(t.int64_data().data())),
                                  reinterpret_cast<uint64_t>(t.int32_data().data()));
      return {2, reinterpret_cast<uint64_t>(&t), fields, sizes};
    }
    return {3, 0, 0, 0};
  }

  uint64_t take(const std::string& name) {
    if (taken_) ++*taken_;
    const onnx::GraphProto& g = ir_.model.graph();
    Hasher c;
    const auto held = ir_.initializer_dat ? ir_.initializer_dat->find(name) : InitializerDat::const_iterator{};
    if (ir_.initializer_dat && held != ir_.initializer_dat->end()) {
      tensor(c, held->second);
    } else if (auto pos = ir_.consts.find(name); pos != ir_.consts.end() && pos->second < g.initializer_size()) {
      const onnx::TensorProto& t = g.initializer(static_cast<int>(pos->second));
      c.u64(static_cast<uint64_t>(t.data_type()));
      c.u64(static_cast<uint64_t>(t.dims_size()));
      for (int64_t d : t.dims()) c.u64(static_cast<uint64_t>(d));
      auto digest = [&](const void* p, size_t n) {
        c.u64(n);
        c.u64(bulk_digest(static_cast<const unsigned char*>(p), n));
      };
      digest(t.raw_data().data(), t.raw_data().size());
      digest(t.float_data().data(), sizeof(float) * static_cast<size_t>(t.float_data_size()));
      digest(t.int32_data().data(), sizeof(int32_t) * static_cast<size_t>(t.int32_data_size()));
      digest(t.int64_data().data(), sizeof(int64_t) * static_cast<size_t>(t.int64_data_size()));
      digest(t.double_data().data(), sizeof(double) * static_cast<size_t>(t.double_data_size()));
      digest(t.uint64_data().data(), sizeof(uint64_t) * static_cast<size_t>(t.uint64_data_size()));
      c.u64(static_cast<uint64_t>(t.string_data_size()));
      for (const std::string& text : t.string_data()) c.text(text);
    }
    if (ir_.dynamic_diff)
      if (auto d = ir_.dynamic_diff->find(name); d != ir_.dynamic_diff->end()) {
        c.u64(d->second.size());
        for (const Tensor& t : d->second) tensor(c, t);
      }
    return c.digest();
  }

  const IRGraph& ir_;
  Kept* kept_;
  uint64_t walk_;
  uint64_t* taken_;
  std::unordered_map<std::string_view, uint64_t> digests_;
};

// One input of a node, or a graph output: the place and slot of the first node of the list
// that makes it (`made`), else a constant by its digest, else the name (a graph input, or a
// name nothing makes).
void tensor_ref(Hasher& h, const IRGraph& ir, ConstDigests& constant, const std::string& name,
                const std::pair<uint64_t, uint64_t>* made, bool is_const = false) {
  if (name.empty()) return h.u64(0);
  if (made) {
    h.u64(1);
    h.u64(made->first);
    return h.u64(made->second);
  }
  if (is_const || ir.consts.count(name)) {
    h.u64(2);
    return h.u64(constant(name));
  }
  h.u64(3);
  h.text(name);
}

// The walks' numbers, one per walk over the links (the operands' scratch is stamped with it).
uint64_t g_walks = 0;

}  // namespace

uint64_t graph_structure_fingerprint(const IRGraph& ir) {
  const onnx::GraphProto& g = ir.model.graph();
  // Where each tensor a node makes comes from: the node's place in the list and the slot.
  std::unordered_map<std::string_view, std::pair<uint64_t, uint64_t>> made_by;
  made_by.reserve(2 * static_cast<size_t>(g.node_size()));
  for (int i = 0; i < g.node_size(); ++i) {
    const onnx::NodeProto& n = g.node(i);
    for (int k = 0; k < n.output_size(); ++k)
      if (!n.output(k).empty()) made_by.try_emplace(n.output(k), static_cast<uint64_t>(i), static_cast<uint64_t>(k));
  }
  ConstDigests constant(ir);
  auto ref = [&](Hasher& h, const std::string& name) {
    auto it = made_by.find(name);
    tensor_ref(h, ir, constant, name, it == made_by.end() ? nullptr : &it->second);
  };
  Hasher h;
  h.u64(static_cast<uint64_t>(g.node_size()));
  std::string attr_bytes;
  for (const onnx::NodeProto& n : g.node()) {
    h.u64(node_own_digest(n, attr_bytes));
    h.u64(static_cast<uint64_t>(n.input_size()));
    for (const std::string& in : n.input()) ref(h, in);
  }
  h.u64(static_cast<uint64_t>(g.output_size()));
  for (const onnx::ValueInfoProto& o : g.output()) {
    h.text(o.name());
    ref(h, o.name());
  }
  return h.digest();
}

uint64_t StructureFingerprint::of(const IRGraph& ir, const Changes* changes) {
  const std::vector<const onnx::NodeProto*>* touched = changes ? changes->nodes : nullptr;
  if (!changes || !changes->names) {
    constants_.clear();
  } else {
    for (const std::string& name : *changes->names) constants_.erase(name);
  }
  const onnx::GraphProto& g = ir.model.graph();
  const int n_nodes = g.node_size();
  std::vector<const onnx::NodeProto*> nodes(static_cast<size_t>(n_nodes));
  for (int i = 0; i < n_nodes; ++i) nodes[static_cast<size_t>(i)] = &g.node(i);
  // A node's constant reads are kept where the node is no touched one and stands, among the
  // nodes kept, in the order the last walk had them; each node passed over on the way must
  // be a touched one (it left the list). Anything else (a list reordered or replaced) takes
  // them all again.
  std::vector<int64_t> kept_at(static_cast<size_t>(n_nodes), -1);
  if (touched && !nodes_.empty()) {
    PointerSet<onnx::NodeProto> t;
    t.reserve(touched->size());
    for (const onnx::NodeProto* p : *touched) t.insert(p);
    size_t j = 0;
    bool stands = true;
    for (size_t i = 0; i < nodes.size() && stands; ++i) {
      if (t.count(nodes[i])) continue;
      while (j < nodes_.size() && nodes_[j] != nodes[i]) {
        if (!t.count(nodes_[j])) {
          stands = false;
          break;
        }
        ++j;
      }
      if (!stands || j == nodes_.size()) {
        stands = false;
        break;
      }
      kept_at[i] = static_cast<int64_t>(j++);
    }
    if (!stands) std::fill(kept_at.begin(), kept_at.end(), -1);
  }
  // A kept node's own part stands while its cell has not moved: the record hears of every
  // write of a node (the pass's audit holds it to that), attributes included.
  TouchGenerations* gens = changes ? changes->gens : nullptr;
  const bool own_kept =
      gens && gens->epoch() == own_epoch_ && own_.size() == nodes_.size() && own_cell_.size() == nodes_.size();
  std::vector<uint64_t> own(nodes.size());
  std::vector<const uint32_t*> own_cell(gens ? nodes.size() : 0, nullptr);
  std::vector<uint32_t> own_gen(gens ? nodes.size() : 0, 0);
  std::string attr_bytes;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const int64_t j = kept_at[i];
    if (own_kept && j >= 0) {
      const auto at = static_cast<size_t>(j);
      if (const uint32_t* cell = own_cell_[at]; cell && *cell == own_gen_[at]) {
        own[i] = own_[at];
        own_cell[i] = cell;
        own_gen[i] = own_gen_[at];
        continue;
      }
    }
    own[i] = node_own_digest(*nodes[i], attr_bytes);
    if (gens) {
      own_cell[i] = gens->node_cell(nodes[i]);
      own_gen[i] = *own_cell[i];
    }
  }
  own_epoch_ = gens ? gens->epoch() : ~uint64_t{0};
  own_cell_ = std::move(own_cell);
  own_gen_ = std::move(own_gen);
  own_ = own;
  nodes_ = std::move(nodes);
  // The constants a kept node reads keep their digests but for those written since, told by
  // name: the names' lengths sift out nearly every read before a look-up.
  std::unordered_set<std::string_view> written;
  uint64_t written_lengths = 0;
  if (changes && changes->names)
    for (const std::string& name : *changes->names) {
      written.insert(name);
      written_lengths |= uint64_t{1} << (name.size() % 64);
    }
  auto unwritten = [&](const std::string& name) {
    return !(written_lengths >> (name.size() % 64) & 1) || !written.count(name);
  };

  const uint64_t walk = ++g_walks;
  ConstDigests constant(ir, &constants_, walk, &constants_taken_);
  Hasher h;
  h.u64(static_cast<uint64_t>(n_nodes));
  // The makers of the tensors, from the rebuild's links where they stand for the list: each
  // operand a node of the list writes is stamped with the first such node's place and slot.
  // The links leave a read of a constant unlinked even where a node writes that name too (a
  // malformed graph), which the whole computation takes for a made tensor: such a graph goes
  // by the names. An operand typed by the rebuild has a value info and is no constant's.
  bool shadowed = false;
  if (ir.links_stand())
    for (int i = 0; i < n_nodes; ++i) {
      const onnx::NodeProto& n = g.node(i);
      const std::span<Operand* const> ops = ir.linked(static_cast<size_t>(i));
      for (int k = 0; k < n.output_size(); ++k) {
        Operand* op = ops[static_cast<size_t>(k)];
        if (n.output(k).empty() || !op) continue;
        if (!op->dtype && ir.consts.count(n.output(k))) shadowed = true;
        if (op->walk == walk) continue;
        op->walk = walk;
        op->made_at = i;
        op->made_slot = k;
      }
    }
  if (shadowed || !ir.links_stand()) {
    reads_kept_ = false;
    // Named look-ups, as the whole computation makes them.
    std::unordered_map<std::string_view, std::pair<uint64_t, uint64_t>> made_by;
    made_by.reserve(2 * static_cast<size_t>(n_nodes));
    for (int i = 0; i < n_nodes; ++i) {
      const onnx::NodeProto& n = g.node(i);
      for (int k = 0; k < n.output_size(); ++k)
        if (!n.output(k).empty()) made_by.try_emplace(n.output(k), static_cast<uint64_t>(i), static_cast<uint64_t>(k));
    }
    auto ref = [&](const std::string& name) {
      auto it = made_by.find(name);
      tensor_ref(h, ir, constant, name, it == made_by.end() ? nullptr : &it->second);
    };
    for (int i = 0; i < n_nodes; ++i) {
      const onnx::NodeProto& n = g.node(i);
      h.u64(own[static_cast<size_t>(i)]);
      h.u64(static_cast<uint64_t>(n.input_size()));
      for (const std::string& in : n.input()) ref(in);
    }
    h.u64(static_cast<uint64_t>(g.output_size()));
    for (const onnx::ValueInfoProto& o : g.output()) {
      h.text(o.name());
      ref(o.name());
    }
    return h.digest();
  }
  // A read the rebuild did not link is of an empty name or a constant that is no graph input.
  auto ref = [&](const std::string& name, const Operand* op) {
    std::pair<uint64_t, uint64_t> made;
    const bool is_made = op && op->walk == walk;
    if (is_made) made = {static_cast<uint64_t>(op->made_at), static_cast<uint64_t>(op->made_slot)};
    tensor_ref(h, ir, constant, name, is_made ? &made : nullptr, !op);
  };
  // Each node's constant reads' digests (0 where a slot reads no constant), from reads_at[i].
  std::vector<uint64_t> reads;
  std::vector<size_t> reads_at(static_cast<size_t>(n_nodes) + 1, 0);
  reads.reserve(reads_.size());
  for (int i = 0; i < n_nodes; ++i) {
    const onnx::NodeProto& n = g.node(i);
    const std::span<Operand* const> ops = ir.linked(static_cast<size_t>(i));
    h.u64(own[static_cast<size_t>(i)]);
    h.u64(static_cast<uint64_t>(n.input_size()));
    reads_at[static_cast<size_t>(i)] = reads.size();
    const int64_t j = kept_at[static_cast<size_t>(i)];
    const bool kept_reads = j >= 0 && reads_kept_ &&
                            reads_at_[static_cast<size_t>(j) + 1] - reads_at_[static_cast<size_t>(j)] ==
                                static_cast<size_t>(n.input_size());
    for (int k = 0; k < n.input_size(); ++k) {
      const std::string& in = n.input(k);
      const Operand* op = ops[static_cast<size_t>(n.output_size() + k)];
      if (op || in.empty()) {
        reads.push_back(0);
        ref(in, op);
        continue;
      }
      const uint64_t had = kept_reads ? reads_[reads_at_[static_cast<size_t>(j)] + static_cast<size_t>(k)] : 0;
      const uint64_t d = had && unwritten(in) ? had : constant(in);
      // A digest of 0 would read as none: taken again the next time, which only costs.
      reads.push_back(d);
      h.u64(2);
      h.u64(d);
    }
  }
  reads_at[static_cast<size_t>(n_nodes)] = reads.size();
  reads_ = std::move(reads);
  reads_at_ = std::move(reads_at);
  reads_kept_ = true;
  h.u64(static_cast<uint64_t>(g.output_size()));
  for (const onnx::ValueInfoProto& o : g.output()) {
    h.text(o.name());
    auto it = ir.operands.find(o.name());
    ref(o.name(), it == ir.operands.end() ? nullptr : &it->second);
  }
  return h.digest();
}

std::string StructureFingerprint::stale_part(const IRGraph& ir) const {
  const onnx::GraphProto& g = ir.model.graph();
  std::string attr_bytes;
  for (size_t i = 0; i < own_.size() && i < nodes_.size(); ++i)
    if (own_[i] != node_own_digest(*nodes_[i], attr_bytes)) return "the own part of the node " + nodes_[i]->name();
  if (!reads_kept_) return {};
  ConstDigests constant(ir);
  for (int i = 0; i < g.node_size() && static_cast<size_t>(i) + 1 < reads_at_.size(); ++i) {
    const onnx::NodeProto& n = g.node(i);
    for (int k = 0; k < n.input_size(); ++k) {
      const size_t at = reads_at_[static_cast<size_t>(i)] + static_cast<size_t>(k);
      if (at < reads_at_[static_cast<size_t>(i) + 1] && reads_[at] && reads_[at] != constant(n.input(k)))
        return "the constant " + n.input(k) + " that " + n.name() + " reads";
    }
  }
  return {};
}

}  // namespace vexo
