#include "api/model_net/local_inference.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>
#include <optional>
#include <tuple>
#include <type_traits>

#include "api/model_net/graph_edit_readers.h"
#include "api/model_net/read_record.h"
#include "common/error.h"
#include "common/parallel.h"
#include "common/services.h"
#include "common/view_table.h"

namespace vexo {

namespace {

using onnx::ModelProto;
using onnx::NodeProto;
using onnx::TensorProto;
using onnx::TypeProto;
using onnx::ValueInfoProto;
using Digest = InferMemo::Digest;

std::atomic<bool> g_check{[] {
  const char* v = std::getenv("VEXO_CHECK_LOCAL_INFERENCE");
  return v && *v && std::string_view(v) != "0";
}()};
std::atomic<int64_t> g_local{0}, g_whole{0}, g_sent{0}, g_chunked{0};

// Two 64-bit lanes of multiply-rotate rounds over 8-byte words, with the length folded in:
// 128 bits, so that two different contents among a few hundred thousand never meet.
Digest digest_of(std::string_view s) {
  constexpr uint64_t k1 = 0x9e3779b97f4a7c15ull, k2 = 0xc2b2ae3d27d4eb4full, k3 = 0x165667b19e3779f9ull;
  uint64_t a = 0x6a09e667f3bcc908ull ^ s.size(), b = 0xbb67ae8584caa73bull + s.size();
  const char* p = s.data();
  size_t n = s.size();
  auto round = [&](uint64_t w) {
    a = std::rotl((a ^ w) * k1, 31) * k2;
    b = std::rotl((b + w) * k3, 27) * k1 + a;
  };
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    round(w);
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    round(w ^ (uint64_t{n} << 56));
  }
  auto fin = [](uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
  };
  return {fin(a), fin(b ^ a)};
}

void append_digest(std::string& out, const Digest& d) {
  out.append(reinterpret_cast<const char*>(&d.a), sizeof d.a);
  out.append(reinterpret_cast<const char*>(&d.b), sizeof d.b);
}

// The serialization of `m` appended to `out`, preceded by a tag and its length, so that
// neighbouring pieces cannot run into each other.
template <class M>
void append_message(std::string& out, char tag, const M& m) {
  const size_t size = m.ByteSizeLong();
  out.push_back(tag);
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  const size_t at = out.size();
  out.resize(at + size);
  m.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data() + at));
}

// The digest of a message's bytes, serialized into `bytes`.
Digest message_digest(const google::protobuf::MessageLite& m, std::string& bytes) {
  bytes.resize(m.ByteSizeLong());
  m.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(bytes.data()));
  return digest_of(bytes);
}

bool typed(const ValueInfoProto& vi) {
  return vi.has_type() && vi.type().value_case() != TypeProto::VALUE_NOT_SET;
}

std::string model_key(const ModelProto& m) {
  std::string key = std::to_string(m.ir_version());
  for (const auto& o : m.opset_import()) append_message(key, 'o', o);
  return key;
}

}  // namespace

// The index's storage, kept from one inference to the next: rebuilds index much the same
// number of names each time.
struct InferScratch {
  // A name as the inference sees it before the first node: its entries in the three lists
  // (at most one in each), the type onnx takes for it (value infos, then inputs, then outputs,
  // the last typed one winning; an initializer's own type when none is typed), the light
  // initializer with its values, and its producer.
  struct NameInfo {
    int vi = -1, out = -1, input = -1, init_at = -1;
    const TypeProto* type = nullptr;
    const TensorProto* init = nullptr;
    int producer = -1;
    bool read_done = false, out_done = false;
    bool is_read = false;  // some node reads it
    InferMemo::Digest read, written;
    // The record's cell of the name, taken at the first node digest kept with it.
    const uint32_t* cell = nullptr;
  };

  // Keyed by the names' copies in `arena`, so that the table outlives the messages it was made
  // from and a later index can start from it; `id_name` gives each entry's name back.
  ViewTable<int> names;
  std::vector<NameInfo> infos;
  std::vector<std::string_view> id_name;
  struct Arena {
    std::vector<std::unique_ptr<char[]>> chunks;
    std::vector<size_t> caps;
    size_t at = 0, used = 0;
    static constexpr size_t kChunk = size_t{1} << 20;
    void reset() { at = used = 0; }
    std::string_view push(std::string_view name) {
      if (chunks.empty() || used + name.size() > caps[at]) {
        if (!chunks.empty()) ++at;
        while (at < chunks.size() && caps[at] < name.size()) ++at;
        if (at == chunks.size()) {
          const size_t cap = std::max(kChunk, name.size());
          chunks.push_back(std::make_unique<char[]>(cap));
          caps.push_back(cap);
        }
        used = 0;
      }
      char* to = chunks[at].get() + used;
      if (!name.empty()) std::memcpy(to, name.data(), name.size());
      used += name.size();
      return {to, name.size()};
    }
    // Takes back the last push.
    void pop(size_t n) { used -= n; }
  } arena;
  // Whether the table, the entries and the kept ids and edges stand for the model as the last
  // index found it, under the record `index_gens` at `index_epoch`: the next index may then take
  // the ids of the messages the record says are as they were instead of looking their names up.
  bool index_ok = false;
  const TouchGenerations* index_gens = nullptr;
  uint64_t index_epoch = 0;
  // Per list (nodes first), the id kept for each message or -1; for nodes, where their edges
  // stand in `edges_was`.
  std::vector<int> kid[5];
  std::vector<int> edges_was;
  // The entries of each node's inputs and outputs in order (-1 for an omitted one), from
  // edge_start[p] on: the digests go by them instead of looking each name up again.
  std::vector<int> edges;
  std::vector<size_t> edge_start;
  std::vector<InferMemo::Digest> digests;
  // The digests of each list's messages by position (value infos, inputs, outputs,
  // initializers, nodes), made beside the index, and which nodes are Constants.
  std::vector<InferMemo::Digest> vi_msg, in_msg, out_msg, init_msg, node_msg;
  std::vector<char> node_const;
  std::string buf, piece;
  // The digests kept from the last inference per list (nodes, value infos, inputs, outputs,
  // initializers), in the lists' order: each with its message and the record's cell of its
  // node or name (no cell: made anew at this inference, its cell to be taken), and the epoch
  // they hold in.
  struct Kept {
    const void* msg = nullptr;
    const uint32_t* cell = nullptr;
    const std::string* name = nullptr;
    uint32_t gen = 0;
    InferMemo::Digest d;
    // Nodes only: the node's whole digest (its message and what it reads and writes of its
    // names' entries), kept while its message's digest is and the cells of its names, at
    // name_deps[deps_at ..] (deps_n of them), have not moved.
    bool node_kept = false;
    uint32_t deps_at = 0, deps_n = 0;
    InferMemo::Digest node_d;
    // The index's id of the message's name (lists), or where the node's edges start and how
    // many there are (nodes), as the last index made them.
    int id = -1;
    uint32_t edges_n = 0;
  };
  std::vector<Kept> kept[5], was;
  uint64_t kept_epoch = 0;
  struct Dep {
    const uint32_t* cell;
    uint32_t gen;
  };
  // Appended to as node digests are kept; made compact again once mostly stale.
  std::vector<Dep> name_deps, deps_was;
  std::vector<int> redo;
};

namespace {

using NameInfo = InferScratch::NameInfo;

// The index over a model the local inference works on; refuses (make_with_digests false)
// the models whose nodes onnx does not infer each from its own inputs alone.
struct Index {
  const ModelProto& m;
  InferScratch& s;
  // The lists' message digests in the scratch stand for the model as it is (until its
  // entries change).
  bool cached = false;

  // The record's generations, where they stand for this model.
  TouchGenerations* gens = nullptr;
  // Whether node digests are kept by them: not for a model a whole inference has just written,
  // in place or anew, without a report of each entry (the record hears that anything may have
  // changed only once the inference returns).
  bool nodes_kept = true;

  // Whether make() starts from the ids and edges kept from the last index (see keep_ids).
  bool from_kept = false;

  Index(const ModelProto& model, InferMemo& memo)
      : m(model), s(scratch_of(memo)), gens(memo.gens_of == &model ? memo.gens : nullptr) {}
  // The whole index into a scratch of its own, for the audit's comparison.
  Index(const ModelProto& model, InferScratch& scratch) : m(model), s(scratch) {}

  static InferScratch& scratch_of(InferMemo& memo) {
    if (!memo.scratch) memo.scratch = std::make_shared<InferScratch>();
    return *memo.scratch;
  }

  // The id of `name`'s entry, made when it has none.
  int id_of(std::string_view name) {
    const std::string_view key = s.arena.push(name);
    auto [slot, added] = s.names.try_emplace(key, static_cast<int>(s.infos.size()));
    if (added) {
      s.infos.emplace_back();
      s.id_name.push_back(key);
    } else {
      s.arena.pop(key.size());
    }
    return *slot;
  }
  // The id of the name of message `k` of list `l`: the one kept for it where there is one.
  int id_at(int l, int k, std::string_view name) {
    int id = from_kept ? s.kid[l][static_cast<size_t>(k)] : -1;
    if (id < 0) id = id_of(name);
    s.kept[l][static_cast<size_t>(k)].id = id;
    return id;
  }
  NameInfo* find(std::string_view name) {
    int* slot = s.names.find(name);
    return slot ? &s.infos[static_cast<size_t>(*slot)] : nullptr;
  }

  bool make() {
    const auto& g = m.graph();
    if (m.ir_version() < 4 || m.functions_size() > 0 || g.sparse_initializer_size() > 0) return false;
    const size_t expected =
        static_cast<size_t>(g.value_info_size() + g.input_size() + g.initializer_size() + 2 * g.node_size());
    if (from_kept) {
      // Every entry starts as a new one would: those of names gone from the model stay empty,
      // which every reader of the index takes as it takes a name it lacks.
      for (NameInfo& e : s.infos) {
        const uint32_t* cell = e.cell;
        e = NameInfo{};
        e.cell = cell;
      }
      s.edges_was.swap(s.edges);
    } else {
      s.names.clear();
      s.infos.clear();
      s.id_name.clear();
      s.arena.reset();
    }
    s.names.reserve(std::max(expected, s.infos.size()));
    s.infos.reserve(expected);
    s.edges.clear();
    s.edge_start.assign(static_cast<size_t>(g.node_size()) + 1, 0);
    // In onnx's order of precedence, the last typed entry winning. A name twice in one list
    // is refused: onnx merges into the last one only.
    int list_no = 1;
    auto enter = [&](const auto& list, int NameInfo::*slot) {
      const int l = list_no++;
      for (int i = 0; i < list.size(); ++i) {
        const ValueInfoProto& vi = list.Get(i);
        NameInfo& e = s.infos[static_cast<size_t>(id_at(l, i, vi.name()))];
        if (e.*slot >= 0) return false;
        e.*slot = i;
        if (typed(vi)) e.type = &vi.type();
      }
      return true;
    };
    if (!enter(g.value_info(), &NameInfo::vi) || !enter(g.input(), &NameInfo::input) ||
        !enter(g.output(), &NameInfo::out))
      return false;
    for (int j = 0; j < g.initializer_size(); ++j) {
      const TensorProto& t = g.initializer(j);
      NameInfo& e = s.infos[static_cast<size_t>(id_at(4, j, t.name()))];
      if (e.init) return false;
      e.init = &t;
      e.init_at = j;
      // The initializer's check against a declared type passes surely when they agree
      // exactly; any other pair is left to the whole inference.
      if (e.type) {
        if (!e.type->has_tensor_type()) return false;
        const auto& tt = e.type->tensor_type();
        if (tt.elem_type() != t.data_type() || !tt.has_shape() || tt.shape().dim_size() != t.dims_size()) return false;
        for (int d = 0; d < t.dims_size(); ++d)
          if (!tt.shape().dim(d).has_dim_value() || tt.shape().dim(d).dim_value() != t.dims(d)) return false;
      }
    }
    // One walk over the nodes. Every read comes after its producer: a node read before it is
    // made sees the entry as it was, not as its producer leaves it, so a producer whose
    // output was read already (by itself included) is refused. A name read that no list
    // holds gets its (empty) entry here, as its first digest would make it.
    for (int p = 0; p < g.node_size(); ++p) {
      const NodeProto& n = g.node(p);
      for (const auto& a : n.attribute())
        if (a.has_g() || a.graphs_size() > 0) return false;  // sub-graphs read the outer scope
      const size_t start = s.edges.size();
      s.edge_start[static_cast<size_t>(p)] = start;
      // A node that stands where it stood keeps the ids of the names it still reads and writes.
      const int was = from_kept ? s.kid[0][static_cast<size_t>(p)] : -1;
      const int* kept_edge = was >= 0 ? s.edges_was.data() + was : nullptr;
      auto edge_id = [&](const std::string& name) {
        if (kept_edge) {
          const int id = *kept_edge++;
          if (id < 0 ? name.empty() : s.id_name[static_cast<size_t>(id)] == name) return id;
        }
        return name.empty() ? -1 : id_of(name);
      };
      for (const auto& in : n.input()) {
        const int id = edge_id(in);
        s.edges.push_back(id);
        if (id >= 0) s.infos[static_cast<size_t>(id)].is_read = true;
      }
      for (const auto& o : n.output()) {
        const int id = edge_id(o);
        s.edges.push_back(id);
        if (id < 0) continue;
        NameInfo& e = s.infos[static_cast<size_t>(id)];
        if (e.producer >= 0 || e.input >= 0 || e.init || e.is_read) return false;
        e.producer = p;
      }
      InferScratch::Kept& k = s.kept[0][static_cast<size_t>(p)];
      k.id = static_cast<int>(start);
      k.edges_n = static_cast<uint32_t>(s.edges.size() - start);
    }
    s.edge_start[static_cast<size_t>(g.node_size())] = s.edges.size();
    return true;
  }

  // After the entries of `name` changed (vi: its value info's position, -1 to keep).
  void refresh(std::string_view name, int vi) {
    NameInfo& e = *find(name);
    if (vi >= 0) e.vi = vi;
    const auto& g = m.graph();
    e.type = nullptr;
    if (e.vi >= 0 && typed(g.value_info(e.vi))) e.type = &g.value_info(e.vi).type();
    if (e.input >= 0 && typed(g.input(e.input))) e.type = &g.input(e.input).type();
    if (e.out >= 0 && typed(g.output(e.out))) e.type = &g.output(e.out).type();
    e.read_done = e.out_done = false;
  }

  // Each piece is the digest of a message's bytes behind a tag: from the scratch while it
  // stands for the model, else made from the message.
  void append_piece(std::string& piece, char tag, const std::vector<Digest>& at, int k,
                    const google::protobuf::MessageLite& msg, std::string& bytes) const {
    piece.push_back(tag);
    append_digest(piece, cached ? at[static_cast<size_t>(k)] : message_digest(msg, bytes));
  }
  bool is_constant(int p) const {
    return cached ? s.node_const[static_cast<size_t>(p)] != 0 : m.graph().node(p).op_type() == "Constant";
  }

  // What a node's inference reads of an input: its type and the values onnx holds for it
  // (a light initializer's, a Constant producer's).
  // The type comes from one of the name's entries or its initializer: the entries go in
  // whole (as for an output, computed once for both), the input declaration and the
  // initializer with them.
  const Digest& read_digest(int id, std::string& piece, std::string& bytes) {
    NameInfo& e = s.infos[static_cast<size_t>(id)];
    if (!e.read_done) {
      const Digest entries = out_digest(id, piece, bytes);
      piece.clear();
      append_digest(piece, entries);
      const auto& g = m.graph();
      if (e.input >= 0) append_piece(piece, 'n', s.in_msg, e.input, g.input(e.input), bytes);
      if (e.init) append_piece(piece, 'i', s.init_msg, e.init_at, *e.init, bytes);
      if (e.producer >= 0 && is_constant(e.producer))
        append_piece(piece, 'c', s.node_msg, e.producer, g.node(e.producer), bytes);
      e.read = digest_of(piece);
      e.read_done = true;
    }
    return e.read;
  }

  // An output's entries, which the inference merges its result into.
  const Digest& out_digest(int id, std::string& piece, std::string& bytes) {
    NameInfo& e = s.infos[static_cast<size_t>(id)];
    if (!e.out_done) {
      piece.clear();
      const auto& g = m.graph();
      if (e.vi >= 0) append_piece(piece, 'v', s.vi_msg, e.vi, g.value_info(e.vi), bytes);
      if (e.out >= 0) append_piece(piece, 'o', s.out_msg, e.out, g.output(e.out), bytes);
      e.written = digest_of(piece);
      e.out_done = true;
    }
    return e.written;
  }

  // The digest of the node at position `p`.
  Digest node_digest(int p) {
    std::string bytes;
    return node_digest(p, s.buf, s.piece, bytes);
  }
  Digest node_digest(int p, std::string& buf, std::string& piece, std::string& bytes) {
    const NodeProto& n = m.graph().node(p);
    buf.clear();
    append_piece(buf, 'n', s.node_msg, p, n, bytes);
    const int* edge = s.edges.data() + s.edge_start[static_cast<size_t>(p)];
    for (int k = 0; k < n.input_size(); ++k, ++edge)
      if (*edge >= 0) append_digest(buf, read_digest(*edge, piece, bytes));
    buf.push_back('|');
    for (int k = 0; k < n.output_size(); ++k, ++edge)
      if (*edge >= 0) append_digest(buf, out_digest(*edge, piece, bytes));
    return digest_of(buf);
  }

  // The index and the digests of all nodes, in order (false when the index refuses the
  // model). They are computed on the CPUs the process may use: the index on this thread
  // while the others take the messages' digests (each written to its own slot, the index
  // reading no byte they write), then every name's (each to its own entry), then every
  // node's from them, so no result depends on how the work was cut.
  bool make_with_digests() {
    const auto& g = m.graph();
    const int n_nodes = g.node_size();
    const int64_t n_vi = g.value_info_size(), n_in = g.input_size(), n_out = g.output_size(),
                  n_init = g.initializer_size();
    s.vi_msg.resize(static_cast<size_t>(n_vi));
    s.in_msg.resize(static_cast<size_t>(n_in));
    s.out_msg.resize(static_cast<size_t>(n_out));
    s.init_msg.resize(static_cast<size_t>(n_init));
    s.node_msg.resize(static_cast<size_t>(n_nodes));
    s.node_const.resize(static_cast<size_t>(n_nodes));
    const int64_t units = n_vi + n_in + n_out + n_init + n_nodes;
    // The index's share of the work in messages, as measured: it walks the lists and nodes
    // at about three quarters of the time their digests take.
    const int64_t index_share = units * 3 / 4;
    // The index starts from the last one where that stood for this model under this record at
    // this epoch; past twice the names the model can hold, the names gone are too many to carry.
    const size_t expected =
        static_cast<size_t>(n_vi + n_in + n_init + 2 * static_cast<int64_t>(n_nodes));
    from_kept = gens && nodes_kept && s.index_ok && s.index_gens == gens && s.index_epoch == gens->epoch() &&
                s.infos.size() <= 2 * expected + 4096;
    s.index_ok = false;
    // The kept digests hold while the record's epoch does, each followed to its message's place.
    if (!gens || gens->epoch() != s.kept_epoch)
      for (auto& kept : s.kept) kept.clear();
    if (gens) s.kept_epoch = gens->epoch();
    if (gens) {
      follow(0, g.node());
      follow(1, g.value_info());
      follow(2, g.input());
      follow(3, g.output());
      follow(4, g.initializer());
    } else {
      const int64_t sizes[5] = {n_nodes, n_vi, n_in, n_out, n_init};
      for (int l = 0; l < 5; ++l) s.kept[l].resize(static_cast<size_t>(sizes[l]));
    }
    if (from_kept) keep_ids();
    // A kept digest stands for the message at its place when that is the message it was taken
    // from, under the same name, and its cell has not moved since. Read only: the cells of the
    // digests made anew are taken on this thread afterwards.
    auto digest = [&](int l, int64_t k, const auto& msg, std::string& bytes) {
      InferScratch::Kept& kept = s.kept[l][static_cast<size_t>(k)];
      if (gens && kept.cell && kept.msg == &msg && *kept.cell == kept.gen) {
        if constexpr (std::is_same_v<std::decay_t<decltype(msg)>, NodeProto>) {
          return kept.d;
        } else {
          if (*kept.name == msg.name()) return kept.d;
        }
      }
      kept.msg = &msg;
      kept.cell = nullptr;
      kept.node_kept = false;
      kept.d = message_digest(msg, bytes);
      return kept.d;
    };
    bool indexed = false;
    for_chunks(index_share + units, kDigestGrain, [&](int64_t lo, int64_t hi) {
      if (lo == 0) indexed = make();
      std::string bytes;
      for (int64_t u = std::max(lo, index_share) - index_share, end = hi - index_share; u < end; ++u) {
        int64_t k = u;
        if (k < n_nodes) {
          const NodeProto& n = g.node(static_cast<int>(k));
          s.node_msg[static_cast<size_t>(k)] = digest(0, k, n, bytes);
          s.node_const[static_cast<size_t>(k)] = n.op_type() == "Constant";
          continue;
        }
        k -= n_nodes;
        // The lists in turn, `k` counted on from one to the next.
        int l = 1;
        auto in_list = [&](std::vector<Digest>& slots, const auto& list) {
          if (k < list.size()) {
            slots[static_cast<size_t>(k)] = digest(l, k, list.Get(static_cast<int>(k)), bytes);
            return true;
          }
          k -= list.size();
          ++l;
          return false;
        };
        if (!in_list(s.vi_msg, g.value_info()) && !in_list(s.in_msg, g.input()) && !in_list(s.out_msg, g.output()))
          in_list(s.init_msg, g.initializer());
      }
    });
    // The index's audit first: a node written unheard would otherwise be named by its digest.
    if (from_kept && fuse_audit_enabled()) audit_index(indexed);
    if (gens) keep_digests();
    s.index_ok = indexed && gens && nodes_kept;
    s.index_gens = gens;
    s.index_epoch = gens ? gens->epoch() : 0;
    if (!indexed) return false;
    cached = true;
    s.digests.resize(static_cast<size_t>(n_nodes));
    if (gens && nodes_kept && node_digests_kept(n_nodes)) return true;
    for_chunks(static_cast<int64_t>(s.infos.size()), kDigestGrain, [&](int64_t lo, int64_t hi) {
      std::string piece, bytes;
      for (int64_t id = lo; id < hi; ++id) {
        const int i = static_cast<int>(id);
        if (s.infos[static_cast<size_t>(id)].is_read)
          (void)read_digest(i, piece, bytes);
        else
          (void)out_digest(i, piece, bytes);
      }
    });
    for_chunks(n_nodes, kDigestGrain, [&](int64_t lo, int64_t hi) {
      std::string buf, piece, bytes;
      for (int64_t p = lo; p < hi; ++p)
        s.digests[static_cast<size_t>(p)] = node_digest(static_cast<int>(p), buf, piece, bytes);
    });
    if (gens && nodes_kept) {
      if (fuse_audit_enabled()) audit_node_digests(n_nodes);
      s.name_deps.clear();
      for (int p = 0; p < n_nodes; ++p) keep_node_digest(p);
    } else {
      for (InferScratch::Kept& k : s.kept[0]) k.node_kept = false;
    }
    return true;
  }

  // A node's digest reads its message and, of each name it reads or writes, the name's
  // entries in the lists, its initializer and its producer's message where that is a
  // Constant: every write of those is told by the name (a node's by the names it reads and
  // writes as well). So a node whose message digest was kept and whose names' cells have not
  // moved has the digest it had. Fills s.digests from the kept ones and makes the others
  // (their names' digests as asked); false, with nothing taken, where most must be made anew
  // (all of them are then made side by side) or the audit is on.
  bool node_digests_kept(int n_nodes) {
    if (fuse_audit_enabled()) return false;
    std::vector<int>& redo = s.redo;
    redo.clear();
    const auto& kept = s.kept[0];
    for (int p = 0; p < n_nodes; ++p) {
      const InferScratch::Kept& k = kept[static_cast<size_t>(p)];
      if (node_digest_stands(k))
        s.digests[static_cast<size_t>(p)] = k.node_d;
      else
        redo.push_back(p);
    }
    if (static_cast<int64_t>(redo.size()) > std::max<int64_t>(kDigestGrain, n_nodes / 4)) return false;
    std::string buf, piece, bytes;
    for (int p : redo) {
      s.digests[static_cast<size_t>(p)] = node_digest(p, buf, piece, bytes);
      keep_node_digest(p);
    }
    // The cells of the digests made anew went at the end; those of the others stay where they are.
    size_t live = 0;
    for (const InferScratch::Kept& k : kept)
      if (k.node_kept) live += k.deps_n;
    if (s.name_deps.size() > 4 * live + 4096) compact_deps();
    return true;
  }
  bool node_digest_stands(const InferScratch::Kept& k) const {
    if (!k.node_kept || !k.cell || *k.cell != k.gen) return false;
    const InferScratch::Dep* d = s.name_deps.data() + k.deps_at;
    for (uint32_t i = 0; i < k.deps_n; ++i)
      if (*d[i].cell != d[i].gen) return false;
    return true;
  }
  // Keeps s.digests[p] with the cells of the node's names as they stand.
  void keep_node_digest(int p) {
    InferScratch::Kept& k = s.kept[0][static_cast<size_t>(p)];
    k.node_kept = false;
    if (!k.cell) return;
    k.deps_at = static_cast<uint32_t>(s.name_deps.size());
    const NodeProto& n = m.graph().node(p);
    const int* edge = s.edges.data() + s.edge_start[static_cast<size_t>(p)];
    const int n_edges = n.input_size() + n.output_size();
    for (int k_ = 0; k_ < n_edges; ++k_, ++edge) {
      if (*edge < 0) continue;
      NameInfo& e = s.infos[static_cast<size_t>(*edge)];
      if (!e.cell) e.cell = gens->name_cell(k_ < n.input_size() ? n.input(k_) : n.output(k_ - n.input_size())).first;
      s.name_deps.push_back({e.cell, *e.cell});
    }
    k.deps_n = static_cast<uint32_t>(s.name_deps.size() - k.deps_at);
    k.node_d = s.digests[static_cast<size_t>(p)];
    k.node_kept = true;
  }
  void compact_deps() {
    s.deps_was.swap(s.name_deps);
    s.name_deps.clear();
    for (InferScratch::Kept& k : s.kept[0]) {
      if (!k.node_kept) continue;
      const auto from = s.deps_was.begin() + k.deps_at;
      k.deps_at = static_cast<uint32_t>(s.name_deps.size());
      s.name_deps.insert(s.name_deps.end(), from, from + k.deps_n);
    }
  }
  // With the audit on, every node digest is made, and one that would have been kept must be
  // the one made.
  void audit_node_digests(int n_nodes) const {
    const auto& kept = s.kept[0];
    for (int p = 0; p < n_nodes; ++p) {
      const InferScratch::Kept& k = kept[static_cast<size_t>(p)];
      if (node_digest_stands(k) && k.node_d != s.digests[static_cast<size_t>(p)])
        throw KeptDigestStale("Audit of the fusion pass: the shape inference kept the digest of the node '" +
                              m.graph().node(p).name() + "', whose inputs or outputs changed without a report of it");
    }
  }
  // Moves the kept digests of list `l` to the places their messages stand at now. Between two
  // inferences an edit adds or removes a few messages here and there and the rest keep their
  // order: each message is looked for a few places on from where the last one was found.
  void follow(int l, const auto& list) {
    constexpr size_t kWindow = 16;
    std::vector<InferScratch::Kept>& was = s.was;
    was.swap(s.kept[l]);
    std::vector<InferScratch::Kept>& now = s.kept[l];
    now.assign(static_cast<size_t>(list.size()), InferScratch::Kept{});
    size_t j = 0;
    for (int k = 0; k < list.size(); ++k) {
      const void* msg = &list.Get(k);
      for (size_t t = j; t < was.size() && t < j + kWindow; ++t)
        if (was[t].msg == msg) {
          now[static_cast<size_t>(k)] = was[t];
          j = t + 1;
          break;
        }
    }
  }

  // The ids the index takes without a look-up, read before the digests' threads start: those of
  // the messages that stand where the last index had them (the record's cells say where), each
  // name compared with the one kept (a name written behind the record's back, as the final
  // shortening of long names does, is looked up again).
  void keep_ids() {
    const auto& g = m.graph();
    auto list_ids = [&](int l, const auto& list) {
      std::vector<int>& kid = s.kid[l];
      kid.assign(static_cast<size_t>(list.size()), -1);
      for (int k = 0; k < list.size(); ++k) {
        const InferScratch::Kept& kept = s.kept[l][static_cast<size_t>(k)];
        const auto& msg = list.Get(k);
        if (kept.msg == &msg && kept.id >= 0 && static_cast<size_t>(kept.id) < s.id_name.size() &&
            s.id_name[static_cast<size_t>(kept.id)] == msg.name())
          kid[static_cast<size_t>(k)] = kept.id;
      }
    };
    list_ids(1, g.value_info());
    list_ids(2, g.input());
    list_ids(3, g.output());
    list_ids(4, g.initializer());
    std::vector<int>& kid = s.kid[0];
    kid.assign(static_cast<size_t>(g.node_size()), -1);
    for (int p = 0; p < g.node_size(); ++p) {
      const InferScratch::Kept& kept = s.kept[0][static_cast<size_t>(p)];
      const NodeProto& n = g.node(p);
      if (kept.msg == &n && kept.id >= 0 && kept.edges_n == static_cast<uint32_t>(n.input_size() + n.output_size()) &&
          static_cast<size_t>(kept.id) + kept.edges_n <= s.edges.size())
        kid[static_cast<size_t>(p)] = kept.id;
    }
  }

  // With the audit on, an index made from the kept ids is made whole as well: both must refuse
  // the model or give each name the same entries and each node the same names.
  void audit_index(bool indexed) const {
    const auto& g = m.graph();
    InferScratch whole_s;
    const int sizes[5] = {g.node_size(), g.value_info_size(), g.input_size(), g.output_size(), g.initializer_size()};
    for (int l = 0; l < 5; ++l) whole_s.kept[l].resize(static_cast<size_t>(sizes[l]));
    Index whole(m, whole_s);
    const bool whole_ok = whole.make();
    auto stale = [](const std::string& what) {
      throw KeptDigestStale("Audit of the fusion pass: the shape inference's index of names, made from the last one, " +
                            what + ", which changed without a report of it");
    };
    if (indexed != whole_ok) stale(indexed ? "took the model the whole index refuses" : "refused the model the whole index takes");
    if (!indexed) return;
    auto same = [](const NameInfo& a, const NameInfo& b) {
      return a.vi == b.vi && a.out == b.out && a.input == b.input && a.init_at == b.init_at && a.type == b.type &&
             a.init == b.init && a.producer == b.producer && a.is_read == b.is_read;
    };
    for (size_t id = 0; id < whole_s.infos.size(); ++id) {
      const std::string_view name = whole_s.id_name[id];
      const int* mine = s.names.find(name);
      if (!mine || !same(s.infos[static_cast<size_t>(*mine)], whole_s.infos[id]))
        stale("gave the name '" + std::string(name) + "' other entries");
    }
    const NameInfo none;
    for (size_t id = 0; id < s.infos.size(); ++id)
      if (!whole_s.names.find(s.id_name[id]) && !same(s.infos[id], none))
        stale("gave the name '" + std::string(s.id_name[id]) + "', which the model lacks, entries");
    for (int p = 0; p < g.node_size(); ++p) {
      const size_t a = s.edge_start[static_cast<size_t>(p)], b = whole_s.edge_start[static_cast<size_t>(p)];
      const size_t n = s.edge_start[static_cast<size_t>(p) + 1] - a;
      bool ok = n == whole_s.edge_start[static_cast<size_t>(p) + 1] - b;
      for (size_t k = 0; ok && k < n; ++k) {
        const int x = s.edges[a + k], y = whole_s.edges[b + k];
        ok = (x < 0) == (y < 0) && (x < 0 || s.id_name[static_cast<size_t>(x)] == whole_s.id_name[static_cast<size_t>(y)]);
      }
      if (!ok) stale("gave the node '" + g.node(p).name() + "' other inputs or outputs");
    }
  }

  // Takes the cells of the digests made anew; with the audit on, every kept digest is made
  // again as well and must be the one kept.
  void keep_digests() {
    const auto& g = m.graph();
    const bool audit = fuse_audit_enabled();
    std::string bytes;
    auto keep = [&](int l, const auto& list, const char* what) {
      for (int k = 0; k < list.size(); ++k) {
        const auto& msg = list.Get(k);
        InferScratch::Kept& kept = s.kept[l][static_cast<size_t>(k)];
        if (kept.cell) {
          if (audit && kept.d != message_digest(msg, bytes))
            throw KeptDigestStale(std::string("Audit of the fusion pass: the shape inference kept the digest of the ") +
                                  what + " '" + msg.name() + "', which changed without a report of it");
          continue;
        }
        if constexpr (std::is_same_v<std::decay_t<decltype(msg)>, NodeProto>) {
          kept.cell = gens->node_cell(&msg);
        } else {
          std::tie(kept.cell, kept.name) = gens->name_cell(msg.name());
        }
        kept.gen = *kept.cell;
      }
    };
    keep(0, g.node(), "node");
    keep(1, g.value_info(), "value info");
    keep(2, g.input(), "graph input");
    keep(3, g.output(), "graph output");
    keep(4, g.initializer(), "initializer");
  }

  // Below a few thousand digests the threads' start costs more than they save.
  static constexpr int64_t kDigestGrain = 2048;
};

bool has_dim_param(const TypeProto& t) {
  const onnx::TensorShapeProto* shape = type_shape(t);
  return shape && std::any_of(shape->dim().begin(), shape->dim().end(),
                              [](const onnx::TensorShapeProto::Dimension& d) { return d.has_dim_param(); });
}


// A local model's graph as it was sent and as onnx gave it back, read off the bytes: the
// nodes counted, the value infos and outputs as they stand on the wire.
struct GraphWire {
  int nodes = 0;
  std::vector<std::string_view> vis, outs;

  bool read(std::string_view model_bytes) {
    constexpr uint64_t kGraph = 7, kNode = 1, kOutput = 12, kValueInfo = 13;
    fields.clear();
    if (!wire::split_fields(model_bytes, fields)) return false;
    const auto graphs = wire::payloads_of(fields, kGraph);
    if (graphs.size() != 1) return false;
    fields.clear();
    if (!wire::split_fields(graphs[0], fields)) return false;
    nodes = 0;
    vis.clear();
    outs.clear();
    for (const auto& f : fields) {
      if (f.number == kNode) ++nodes;
      else if (f.number == kOutput) outs.push_back(f.payload);
      else if (f.number == kValueInfo) vis.push_back(f.payload);
    }
    return true;
  }

 private:
  std::vector<wire::WireField> fields;
};

// onnx changes an entry's type only; the name stays as it is, since the index views it.
void take_entry(ValueInfoProto& at, const ValueInfoProto& got) {
  *at.mutable_type() = got.type();
  if (at.SerializeAsString() != got.SerializeAsString()) {
    at.clear_doc_string();
    at.clear_metadata_props();
    at.MergeFrom(got);
  }
}

}  // namespace

const onnx::TensorShapeProto* type_shape(const onnx::TypeProto& t) {
  switch (t.value_case()) {
    case onnx::TypeProto::kTensorType: return t.tensor_type().has_shape() ? &t.tensor_type().shape() : nullptr;
    case onnx::TypeProto::kSparseTensorType:
      return t.sparse_tensor_type().has_shape() ? &t.sparse_tensor_type().shape() : nullptr;
    case onnx::TypeProto::kSequenceType: return type_shape(t.sequence_type().elem_type());
    case onnx::TypeProto::kOptionalType: return type_shape(t.optional_type().elem_type());
    case onnx::TypeProto::kMapType: return type_shape(t.map_type().value_type());
    default: return nullptr;
  }
}

namespace wire {

namespace {

bool read_varint(std::string_view bytes, size_t& pos, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && pos < bytes.size(); shift += 7) {
    const auto byte = static_cast<uint8_t>(bytes[pos++]);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

}  // namespace

bool split_fields(std::string_view bytes, std::vector<WireField>& out) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t start = pos;
    uint64_t tag = 0, value = 0;
    if (!read_varint(bytes, pos, tag)) return false;
    size_t body = pos, len = 0;
    switch (tag & 7) {
      case 0:
        if (!read_varint(bytes, pos, value)) return false;
        break;
      case 1: len = 8; break;
      case 5: len = 4; break;
      case 2:
        if (!read_varint(bytes, pos, value) || value > bytes.size() - pos) return false;
        body = pos;
        len = static_cast<size_t>(value);
        break;
      default: return false;
    }
    if (len > bytes.size() - pos) return false;
    pos += len;
    out.push_back({tag >> 3, bytes.substr(start, pos - start), bytes.substr(body, pos - body)});
  }
  return true;
}

std::vector<std::string_view> payloads_of(const std::vector<WireField>& fields, uint64_t number) {
  std::vector<std::string_view> out;
  for (const auto& f : fields)
    if (f.number == number) out.push_back(f.payload);
  return out;
}

}  // namespace wire

bool local_inference_check() { return g_check.load(); }
bool set_local_inference_check(bool on) { return g_check.exchange(on); }
LocalInferenceCounts local_inference_counts() {
  return {g_local.load(), g_whole.load(), g_sent.load(), g_chunked.load()};
}
void count_whole_inference() { ++g_whole; }
void count_chunked_inference() { ++g_chunked; }

void remember_inferred(const ModelProto& model, InferMemo& memo) {
  memo.fixed.clear();
  memo.model_key.clear();
  Index ix(model, memo);
  ix.nodes_kept = false;
  if (!ix.make_with_digests()) return;
  memo.model_key = model_key(model);
  memo.fixed.reserve(static_cast<size_t>(model.graph().node_size()));
  for (const Digest& d : memo.scratch->digests) memo.fixed.insert(d);
}

bool infer_local(ModelProto& model, InferMemo& memo) {
  memo.written.clear();
  if (memo.fixed.empty() || model_key(model) != memo.model_key) return false;
  Index ix(model, memo);
  if (!ix.make_with_digests()) return false;
  const auto& g = model.graph();
  const int n_nodes = g.node_size();
  std::vector<char> in_set(static_cast<size_t>(n_nodes), 0);
  size_t n_set = 0;
  // Past half of a large graph the whole run costs no more.
  auto too_many = [&] { return n_set > 64 && 2 * n_set > static_cast<size_t>(n_nodes); };
  const std::vector<Digest>& digests = memo.scratch->digests;
  for (int p = 0; p < n_nodes; ++p)
    if (!memo.fixed.count(digests[static_cast<size_t>(p)])) {
      in_set[static_cast<size_t>(p)] = 1;
      if (++n_set, too_many()) return false;
    }
  if (n_set == 0) {
    ++g_local;
    return true;  // every node is a fixed point: the whole run changes nothing
  }

  GraphWire was, now;
  // The reply's entries that differ from those sent (by position in the local lists), parsed:
  // an entry that comes back in the bytes it went with is the same, and one whose bytes
  // differ is compared as the whole message it parses to.
  std::vector<std::pair<size_t, ValueInfoProto>> vis_new, outs_new;
  std::vector<int> sent_vi, sent_out;
  for (int round = 0;; ++round) {
    if (round == 8 || too_many()) return false;
    // The Constants the set reads go with it: onnx takes their values from the nodes.
    for (int p = 0; p < n_nodes; ++p) {
      if (!in_set[static_cast<size_t>(p)]) continue;
      for (const auto& in : g.node(p).input()) {
        const NameInfo* e = in.empty() ? nullptr : ix.find(in);
        if (e && e->producer >= 0 && !in_set[static_cast<size_t>(e->producer)] &&
            g.node(e->producer).op_type() == "Constant") {
          in_set[static_cast<size_t>(e->producer)] = 1;
          ++n_set;
        }
      }
    }
    ModelProto local;
    local.set_ir_version(model.ir_version());
    *local.mutable_opset_import() = model.opset_import();
    auto* lg = local.mutable_graph();
    lg->set_name(g.name());
    const LentGraph lent(*lg);
    sent_vi.clear();
    sent_out.clear();
    ViewTable<bool> declared;
    for (int p = 0; p < n_nodes; ++p) {
      if (!in_set[static_cast<size_t>(p)]) continue;
      const NodeProto& n = g.node(p);
      LentGraph::add(*lg->mutable_node(), n);
      for (const auto& o : n.output()) {
        if (o.empty()) continue;
        const NameInfo& e = *ix.find(o);
        if (e.vi >= 0) {
          LentGraph::add(*lg->mutable_value_info(), g.value_info(e.vi));
          sent_vi.push_back(e.vi);
        }
        if (e.out >= 0) {
          LentGraph::add(*lg->mutable_output(), g.output(e.out));
          sent_out.push_back(e.out);
        }
      }
    }
    for (int p = 0; p < n_nodes; ++p) {
      if (!in_set[static_cast<size_t>(p)]) continue;
      for (const auto& in : g.node(p).input()) {
        if (in.empty()) continue;
        const NameInfo* e = ix.find(in);
        if (!e || (e->producer >= 0 && in_set[static_cast<size_t>(e->producer)])) continue;
        if (!declared.try_emplace(in, true).second) continue;
        if (e->type) {
          auto* vi = lg->add_input();
          vi->set_name(in);
          *vi->mutable_type() = *e->type;
        }
        if (e->init) LentGraph::add(*lg->mutable_initializer(), *e->init);
      }
    }
    const std::string sent = local.SerializeAsString();
    const std::string bytes = Services::shape_inference().infer_shapes_bytes(sent);
    if (!was.read(sent) || !now.read(bytes)) return false;
    if (now.nodes != lg->node_size() || now.vis.size() < was.vis.size() || now.outs.size() != was.outs.size() ||
        was.vis.size() != sent_vi.size() || was.outs.size() != sent_out.size())
      return false;

    // The names whose entries the run changed or added; onnx names fresh symbols from a
    // count over the whole model, so a result that holds any is left to the whole run.
    // The parsed entries stay where they are while the table views their names.
    ViewTable<bool> changed;
    vis_new.clear();
    outs_new.clear();
    vis_new.reserve(now.vis.size());
    outs_new.reserve(now.outs.size());
    auto parse_changed = [](std::string_view got, const std::string_view* sent_as, ValueInfoProto& vi) {
      if (sent_as && got == *sent_as) return 0;
      if (!vi.ParseFromArray(got.data(), static_cast<int>(got.size()))) return -1;
      return sent_as && vi.SerializeAsString() == *sent_as ? 0 : 1;
    };
    for (size_t i = 0; i < now.vis.size(); ++i) {
      ValueInfoProto vi;
      const int c = parse_changed(now.vis[i], i < was.vis.size() ? &was.vis[i] : nullptr, vi);
      if (c < 0) return false;
      if (c == 0) continue;
      if (i >= was.vis.size()) {
        const NameInfo* e = ix.find(vi.name());
        if (!e || e->producer < 0 || !in_set[static_cast<size_t>(e->producer)]) return false;
      }
      if (has_dim_param(vi.type())) return false;
      vis_new.emplace_back(i, std::move(vi));
      changed.try_emplace(vis_new.back().second.name(), true);
    }
    for (size_t i = 0; i < now.outs.size(); ++i) {
      ValueInfoProto vi;
      const int c = parse_changed(now.outs[i], &was.outs[i], vi);
      if (c < 0) return false;
      if (c == 0) continue;
      if (has_dim_param(vi.type())) return false;
      outs_new.emplace_back(i, std::move(vi));
      changed.try_emplace(outs_new.back().second.name(), true);
    }
    // Readers of a changed entry read something new: they go with the set, and all of it
    // is inferred again, so that the entries come out in the whole run's order. After two
    // rounds a change that keeps travelling takes all that lies after it at once.
    bool grew = false;
    const bool downstream = round >= 2;
    if (!changed.empty())
      for (int p = 0; p < n_nodes; ++p) {
        if (in_set[static_cast<size_t>(p)]) continue;
        for (const auto& in : g.node(p).input())
          if (!in.empty() && changed.contains(in)) {
            in_set[static_cast<size_t>(p)] = 1;
            ++n_set;
            grew = true;
            if (downstream)
              for (const auto& o : g.node(p).output())
                if (!o.empty()) changed.try_emplace(o, true);
            break;
          }
      }
    if (!grew) break;
  }

  auto* mg = model.mutable_graph();
  std::vector<std::pair<std::string_view, int>> touched;
  for (auto& [i, vi] : vis_new) {
    if (i < sent_vi.size()) {
      ValueInfoProto& at = *mg->mutable_value_info(sent_vi[i]);
      take_entry(at, vi);
      touched.emplace_back(at.name(), -1);
    } else {
      *mg->add_value_info() = std::move(vi);
      touched.emplace_back(mg->value_info(mg->value_info_size() - 1).name(), mg->value_info_size() - 1);
    }
  }
  for (auto& [i, vi] : outs_new) {
    ValueInfoProto& at = *mg->mutable_output(sent_out[i]);
    take_entry(at, vi);
    touched.emplace_back(at.name(), -1);
  }
  for (const auto& [name, vi] : touched) memo.written.emplace_back(name);
  // Only the set's nodes read or write what changed: the others keep their digests, which
  // the memo holds already. A memo grown far past the graph is made again.
  if (memo.fixed.size() > 4 * static_cast<size_t>(n_nodes) + 4096) {
    remember_inferred(model, memo);
  } else {
    // The entries changed: the digests are made again from the messages.
    ix.cached = false;
    for (const auto& [name, vi] : touched) ix.refresh(name, vi);
    for (int p = 0; p < n_nodes; ++p)
      if (in_set[static_cast<size_t>(p)]) memo.fixed.insert(ix.node_digest(p));
  }
  ++g_local;
  g_sent += static_cast<int64_t>(n_set);
  return true;
}

}  // namespace vexo
