#include "api/model_net/light_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/model_net/chunk_inference.h"
#include "api/model_net/local_inference.h"
#include "base/addon_kind/float_convert.h"
#include "common/error.h"
#include "common/pytext.h"
#include "common/services.h"
#include "common/tensor/tensor_proto.h"
#include "common/view_table.h"

namespace vexo {

using onnx::TensorProto;

namespace {

bool is_float_type(int t) {
  DType d = static_cast<DType>(t);
  return d == DType::FLOAT || d == DType::DOUBLE || dtype_is_bit_pattern(d);
}

size_t payload_bytes(const TensorProto& t) {
  size_t n = t.raw_data().size() + 4 * static_cast<size_t>(t.float_data_size() + t.int32_data_size()) +
             8 * static_cast<size_t>(t.int64_data_size() + t.double_data_size() + t.uint64_data_size());
  for (const auto& s : t.string_data()) n += s.size();
  return n;
}

// Shape inference reads the values of small constants (target shapes, axes, sizes, scales)
// and of a Split's part sizes, however many; weights only matter by type and shape.
bool needs_values(const TensorProto& t, const InitializerDat* dat, bool part_sizes) {
  if (dat && dat->count(t.name())) return false;
  if (t.data_location() == TensorProto::EXTERNAL) return false;
  size_t bytes = payload_bytes(t);
  // A shell whose values are kept elsewhere travels as a declaration, like a large weight.
  int64_t count = proto_numel(t);
  if (bytes == 0 && count > 0 && !t.has_raw_data()) return false;
  const bool is_float = is_float_type(t.data_type());
  return bytes <= (is_float ? 1024u : 65536u) || (part_sizes && !is_float);
}

// Swaps the initializer list out of a model and puts back the light ones plus declarations
// of the others; restores the model when it goes out of scope. The light ones are lent, not
// copied: the model's list points at the held elements, which stay where they are, so it must
// give them back (lend_back) before that model is destroyed or replaced.
class Stripped {
 public:
  Stripped(onnx::ModelProto& m, const InitializerDat* dat) : m_(m) {
    auto* g = m.mutable_graph();
    full_.Swap(g->mutable_initializer());
    base_inputs_ = g->input_size();
    lent_ = true;
    // A tensor whose size cannot be read (a negative dimension) throws half-way: the model
    // gets its own initializers back before the error leaves.
    try {
      // Views of names in the graph's inputs and in the held initializers, both unchanged
      // while the set is in use.
      ViewTable<bool> input_names(static_cast<size_t>(g->input_size() + full_.size()));
      for (const auto& in : g->input()) input_names.try_emplace(in.name(), true);
      const std::unordered_set<std::string_view> part_sizes = part_size_names(*g);
      for (auto& t : full_) {
        if (needs_values(t, dat, part_sizes.count(t.name()) > 0)) {
          // Without an arena this only adds the pointer; the list was empty, so it holds no
          // cleared elements the addition could delete.
          g->mutable_initializer()->UnsafeArenaAddAllocated(&t);
          continue;
        }
        if (input_names.contains(t.name())) continue;
        auto* vi = g->add_input();
        vi->set_name(t.name());
        auto* tt = vi->mutable_type()->mutable_tensor_type();
        tt->set_elem_type(t.data_type());
        auto* shape = tt->mutable_shape();
        for (int64_t d : t.dims()) shape->add_dim()->set_dim_value(d);
        input_names.try_emplace(t.name(), true);
      }
    } catch (...) {
      put_back(m_);
      throw;
    }
  }
  ~Stripped() { put_back(m_); }
  Stripped(const Stripped&) = delete;
  Stripped& operator=(const Stripped&) = delete;

  // Takes the lent initializers out of the model's list, which then holds none.
  void lend_back() {
    if (!lent_) return;
    auto* inits = m_.mutable_graph()->mutable_initializer();
    while (!inits->empty()) (void)inits->UnsafeArenaReleaseLast();
    lent_ = false;
  }

 private:
  // Into the model as it is now: the caller may have put another one in its place, whose
  // own initializers then make way for the held ones.
  void put_back(onnx::ModelProto& target) {
    lend_back();
    auto* g = target.mutable_graph();
    g->mutable_initializer()->Swap(&full_);
    full_.Clear();
    while (g->input_size() > base_inputs_) g->mutable_input()->RemoveLast();
  }

  onnx::ModelProto& m_;
  google::protobuf::RepeatedPtrField<TensorProto> full_;
  int base_inputs_ = 0;
  bool lent_ = false;
};

using wire::payloads_of;
using wire::split_fields;
using wire::WireField;

// The fields other than `skip_a` and `skip_b`, in order, equal on both sides.
bool same_except(const std::vector<WireField>& a, const std::vector<WireField>& b, uint64_t skip_a, uint64_t skip_b) {
  size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && (a[i].number == skip_a || a[i].number == skip_b)) ++i;
    while (j < b.size() && (b[j].number == skip_a || b[j].number == skip_b)) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (a[i].whole != b[j].whole) return false;
    ++i, ++j;
  }
}

// Writes into `model` what the inference wrote into `got`, the result of inferring `sent`
// (the serialized `model`): the main graph's outputs and value infos, the only lists onnx
// changes when the model has no sub-graphs whose own value infos it fills. An entry that
// stands as it was sent is not parsed again. False, with `model` unchanged, when anything
// else differs between the two: the caller then takes the whole result.
bool take_inferred(onnx::ModelProto& model, std::string_view sent, std::string_view got) {
  constexpr uint64_t kGraph = 7, kOutput = 12, kValueInfo = 13;
  std::vector<WireField> model_sent, model_got;
  if (!split_fields(sent, model_sent) || !split_fields(got, model_got)) return false;
  if (!same_except(model_sent, model_got, kGraph, kGraph)) return false;
  const auto graph_sent = payloads_of(model_sent, kGraph), graph_got = payloads_of(model_got, kGraph);
  if (graph_sent.size() != 1 || graph_got.size() != 1) return false;
  std::vector<WireField> sent_fields, got_fields;
  if (!split_fields(graph_sent[0], sent_fields) || !split_fields(graph_got[0], got_fields)) return false;
  if (!same_except(sent_fields, got_fields, kOutput, kValueInfo)) return false;

  auto* g = model.mutable_graph();
  const auto outs_sent = payloads_of(sent_fields, kOutput), outs_got = payloads_of(got_fields, kOutput);
  const auto vis_sent = payloads_of(sent_fields, kValueInfo), vis_got = payloads_of(got_fields, kValueInfo);
  if (outs_sent.size() != static_cast<size_t>(g->output_size()) || outs_got.size() != outs_sent.size() ||
      vis_sent.size() != static_cast<size_t>(g->value_info_size()) || vis_got.size() < vis_sent.size())
    return false;
  // Everything is parsed before the model changes.
  std::vector<std::pair<size_t, onnx::ValueInfoProto>> outs_new, vis_new;
  auto parse_changed = [](const std::vector<std::string_view>& was, const std::vector<std::string_view>& now,
                          std::vector<std::pair<size_t, onnx::ValueInfoProto>>& into) {
    for (size_t i = 0; i < now.size(); ++i) {
      if (i < was.size() && was[i] == now[i]) continue;
      onnx::ValueInfoProto vi;
      if (!vi.ParseFromArray(now[i].data(), static_cast<int>(now[i].size()))) return false;
      into.emplace_back(i, std::move(vi));
    }
    return true;
  };
  if (!parse_changed(outs_sent, outs_got, outs_new) || !parse_changed(vis_sent, vis_got, vis_new)) return false;
  for (auto& [i, vi] : outs_new) *g->mutable_output(static_cast<int>(i)) = std::move(vi);
  for (auto& [i, vi] : vis_new) {
    if (i < vis_sent.size())
      *g->mutable_value_info(static_cast<int>(i)) = std::move(vi);
    else
      *g->add_value_info() = std::move(vi);
  }
  return true;
}

// An entry's type as the check mode's message gives it: element type and dims.
std::string type_text(const onnx::ValueInfoProto& vi) {
  if (!vi.has_type()) return "no type";
  if (!vi.type().has_tensor_type()) return "a type other than a tensor's";
  const auto& tt = vi.type().tensor_type();
  std::string out = "elem_type " + std::to_string(tt.elem_type());
  if (!tt.has_shape()) return out + ", no shape";
  out += ", shape [";
  for (int i = 0; i < tt.shape().dim_size(); ++i) {
    const auto& d = tt.shape().dim(i);
    if (i) out += ", ";
    out += d.has_dim_value() ? std::to_string(d.dim_value()) : d.has_dim_param() ? d.dim_param() : "?";
  }
  return out + "]";
}

// The first difference between the entries the local inference left in `local` and those
// the whole one left in `whole`, or empty; with `nodes`, also between their nodes and the
// rest of the models.
std::string first_difference(const onnx::ModelProto& local, const onnx::ModelProto& whole, bool nodes = false) {
  const auto& a = local.graph();
  const auto& b = whole.graph();
  auto compare = [](const char* list, const auto& x, const auto& y) -> std::string {
    for (int i = 0; i < std::max(x.size(), y.size()); ++i) {
      if (i >= x.size() || i >= y.size())
        return pytext::format("{}[{}] '{}' is only in the {} inference's result",
                              {list, std::to_string(i), i < x.size() ? x.Get(i).name() : y.Get(i).name(),
                               i < x.size() ? "local" : "whole"});
      if (x.Get(i).SerializeAsString() != y.Get(i).SerializeAsString())
        return pytext::format("{}[{}] differs: local '{}' ({}), whole '{}' ({})",
                              {list, std::to_string(i), x.Get(i).name(), type_text(x.Get(i)), y.Get(i).name(),
                               type_text(y.Get(i))});
    }
    return {};
  };
  std::string d = compare("value_info", a.value_info(), b.value_info());
  if (d.empty()) d = compare("output", a.output(), b.output());
  // The runs of a graph holding sub-graphs also give back the nodes whose graphs onnx typed.
  if (!nodes) return d;
  for (int i = 0; d.empty() && i < std::max(a.node_size(), b.node_size()); ++i) {
    if (i >= a.node_size() || i >= b.node_size()) {
      d = pytext::format("node[{}] is only in the {} inference's result",
                         {std::to_string(i), i < a.node_size() ? "local" : "whole"});
    } else if (a.node(i).SerializeAsString() != b.node(i).SerializeAsString()) {
      d = pytext::format("node[{}] '{}' differs", {std::to_string(i), a.node(i).name()});
    }
  }
  if (d.empty() && local.SerializeAsString() != whole.SerializeAsString())
    d = "the models differ outside their nodes and entries";
  return d;
}

// onnx's inference of the whole of `model` (as sent, its initializers stripped), taken into
// it where only its outputs and value infos changed (true); else the parsed result is left in
// `whole` and `model` is as it was (false).
bool infer_whole(onnx::ModelProto& model, onnx::ModelProto& whole) {
  const std::string sent = model.SerializeAsString();
  const std::string got = Services::shape_inference().infer_shapes_bytes(sent);
  if (take_inferred(model, sent, got)) return true;
  if (!whole.ParseFromString(got)) throw Error("shape inference: its result does not parse");
  return false;
}

}  // namespace

std::unordered_set<std::string_view> part_size_names(const onnx::GraphProto& g) {
  std::unordered_set<std::string_view> names;
  for (const onnx::NodeProto& n : g.node())
    if (n.input_size() > 1 && reads_part_sizes(n, n.input(1))) names.insert(n.input(1));
  return names;
}

bool reads_part_sizes(const onnx::NodeProto& node, const std::string& name) {
  return node.op_type() == "Split" && node.input_size() > 1 && !name.empty() && node.input(1) == name;
}

onnx::ModelProto infer_with_values(onnx::ModelProto& model, const InitializerDat* dat) {
  Stripped stripped(model, dat);
  return Services::shape_inference().infer_shapes(model, false, false, true);
}

void infer_light(onnx::ModelProto& model, const InitializerDat* dat, InferMemo* memo) {
  std::string failure, check_failure;
  bool inferred = false, edited = false;
  {
    Stripped stripped(model, dat);
    try {
      const bool check = memo && local_inference_check();
      std::optional<onnx::ModelProto> before;
      if (check) before.emplace(model);
      bool local = false;
      if (memo) {
        // A local run that fails leaves the model as it was; the whole one then decides.
        try {
          local = infer_local(model, *memo);
        } catch (const KeptDigestStale&) {
          throw;
        } catch (const std::exception&) {
          local = false;
        }
      }
      if (local) {
        if (check) {
          onnx::ModelProto whole;
          if (!infer_whole(*before, whole)) *before = std::move(whole);
          check_failure = first_difference(model, *before);
        }
      } else {
        std::optional<onnx::ModelProto> unchunked;
        if (local_inference_check()) unchunked.emplace();
        if (infer_chunked(model, unchunked ? &*unchunked : nullptr)) {
          edited = true;
          if (unchunked) {
            // A whole run that fails where the runs did not is a difference too.
            try {
              onnx::ModelProto whole;
              if (!infer_whole(*unchunked, whole)) *unchunked = std::move(whole);
              check_failure = first_difference(model, *unchunked, true);
            } catch (const std::exception& e) {
              check_failure = std::string("the whole inference failed: ") + e.what();
            }
            if (!check_failure.empty()) check_failure = "in runs: " + check_failure;
          }
        } else {
          if (memo) count_whole_inference();
          onnx::ModelProto whole;
          edited = infer_whole(model, whole);
          if (!edited) {
            stripped.lend_back();  // the model they were lent to goes
            model = std::move(whole);
          }
        }
        if (memo) remember_inferred(model, *memo);
      }
      inferred = true;
    } catch (const KeptDigestStale&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
      if (memo) remember_inferred(onnx::ModelProto(), *memo);
    }
  }  // the model has its initializers back here
  if (!check_failure.empty()) throw Error("local shape inference: " + check_failure);
  if (!inferred) throw InferenceFailed(failure);
  if (edited) {
    // A model edited in place has its parts spread over the heap; a fresh copy keeps every
    // later walk over it close in memory, as a parsed result was (measured faster than
    // keeping it). The initializers are not copied: they move over as they are.
    google::protobuf::RepeatedPtrField<TensorProto> inits;
    inits.Swap(model.mutable_graph()->mutable_initializer());
    onnx::ModelProto fresh(model);
    fresh.mutable_graph()->mutable_initializer()->Swap(&inits);
    model.Swap(&fresh);
  }
}

void check_light(onnx::ModelProto& model, const InitializerDat* dat) {
  Stripped stripped(model, dat);
  Services::model_checker().check_model(model);
}

namespace {

struct ExternalRef {
  std::string location;
  uint64_t offset = 0;
  std::optional<uint64_t> length;
};

[[noreturn]] void refuse(const TensorProto& t, const std::string& location, const std::string& why) {
  throw ExternalDataRefused(
      pytext::format("The external data of tensor '{}' at '{}' is refused: {}", {t.name(), location, why}));
}

// A decimal count as ONNX writes offsets and lengths: digits only, within 63 bits.
uint64_t ref_number(const TensorProto& t, const std::string& location, const std::string& key,
                    const std::string& value) {
  uint64_t v = 0;
  bool digits = !value.empty();
  for (char c : value) {
    if (c < '0' || c > '9' || v > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(c - '0')) / 10) {
      digits = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!digits) refuse(t, location, pytext::format("its {} {} is not a count of bytes", {key, pytext::repr(value)}));
  return v;
}

ExternalRef external_ref(const TensorProto& t) {
  ExternalRef r;
  std::optional<std::string> offset, length;
  for (const auto& kv : t.external_data()) {
    if (kv.key() == "location") r.location = kv.value();
    else if (kv.key() == "offset") offset = kv.value();
    else if (kv.key() == "length") length = kv.value();
  }
  if (offset) r.offset = ref_number(t, r.location, "offset", *offset);
  if (length) r.length = ref_number(t, r.location, "length", *length);
  return r;
}

// The model's folder as the system names it; the current one for a bare file name.
std::filesystem::path real_folder(const std::string& base_dir) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(base_dir.empty() ? "." : base_dir.c_str(), nullptr),
                                                    &std::free);
  if (!real) throw FileError(errno, base_dir.empty() ? "." : base_dir);
  return real.get();
}

bool inside(const std::filesystem::path& folder, const std::filesystem::path& file) {
  auto f = folder.begin(), p = file.begin();
  for (; f != folder.end(); ++f, ++p)
    if (p == file.end() || *f != *p) return false;
  return p != file.end();
}

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

}  // namespace

std::string external_data_path(const TensorProto& t, const std::string& base_dir) {
  const ExternalRef ref = external_ref(t);
  auto refuse = [&](const std::string& why) { vexo::refuse(t, ref.location, why); };
  const std::filesystem::path rel(ref.location);
  if (ref.location.empty() || rel.is_absolute() || ref.location.find('\0') != std::string::npos)
    refuse("its location must be a relative path");
  for (const auto& part : rel)
    if (part == "..") refuse("its location must not leave the model's folder");
  const std::filesystem::path folder = real_folder(base_dir);
  const std::filesystem::path joined = folder / rel;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(joined.c_str(), nullptr), &std::free);
  // A file that is not there (or a link to nothing) is missing, not refused.
  if (!real) throw FileError(errno, joined.string());
  if (!inside(folder, real.get()))
    refuse(pytext::format("it resolves to '{}', outside the model's folder '{}'", {real.get(), folder.string()}));
  return real.get();
}

namespace {

// The file of an initializer's external data, open for reading, and the span of it that the
// offset and length name, checked against the file's size.
struct ExternalSpan {
  std::string path;
  uint64_t offset = 0, length = 0;
  // Closed also when a check below refuses the file, the span never being made.
  struct Fd {
    int v = -1;
    ~Fd() {
      if (v >= 0) ::close(v);
    }
  } fd;

  ExternalSpan(const TensorProto& t, const std::string& base_dir) : path(external_data_path(t, base_dir)) {
    const ExternalRef ref = external_ref(t);
    auto refuse = [&](const std::string& why) { vexo::refuse(t, ref.location, why); };
    // Looked at before it is opened: opening a FIFO waits for a writer, a device may act.
    struct stat seen;
    if (::stat(path.c_str(), &seen) != 0) throw FileError(errno, path);
    if (!S_ISREG(seen.st_mode)) refuse(pytext::format("'{}' is {}", {path, file_kind(seen.st_mode)}));
    fd.v = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd.v < 0) throw FileError(errno, path);
    struct stat opened;
    if (::fstat(fd.v, &opened) != 0) throw FileError(errno, path);
    // The file opened must be the one looked at.
    if (!S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
      refuse(pytext::format("'{}' changed while it was opened", {path}));
    const uint64_t file_size = static_cast<uint64_t>(opened.st_size);
    offset = ref.offset;
    if (offset > file_size)
      refuse(pytext::format("its offset {} lies past the end of the file of {} bytes",
                            {std::to_string(offset), std::to_string(file_size)}));
    length = ref.length.value_or(file_size - offset);
    if (length > file_size - offset)
      refuse(pytext::format("its {} bytes from offset {} run past the end of the file of {} bytes",
                            {std::to_string(length), std::to_string(offset), std::to_string(file_size)}));
  }
};

}  // namespace

void check_external_data(const TensorProto& t, const std::string& base_dir) { ExternalSpan span(t, base_dir); }

void load_external_data(TensorProto& t, const std::string& base_dir) {
  const ExternalSpan span(t, base_dir);
  std::string bytes(static_cast<size_t>(span.length), '\0');
  for (uint64_t done = 0; done < span.length;) {
    const ssize_t n = ::pread(span.fd.v, bytes.data() + done, static_cast<size_t>(span.length - done),
                              static_cast<off_t>(span.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(errno, span.path);
    if (n == 0)
      refuse(t, external_ref(t).location,
             pytext::format("'{}' ended before its {} bytes were read", {span.path, std::to_string(span.length)}));
    done += static_cast<uint64_t>(n);
  }
  t.set_raw_data(std::move(bytes));
}

namespace {

template <class T>
void put(char* at, T v) {
  std::memcpy(at, &v, sizeof v);
}

}  // namespace

void fill_random(TensorProto& t) {
  const int64_t n = proto_numel(t);
  DType dt = static_cast<DType>(t.data_type());
  const size_t width = std::max<size_t>(1, dtype_size(dt));
  const size_t nbytes = static_cast<size_t>(n) * width;
  // The dims come from a file whose data is missing: nothing vouches for them.
  if (nbytes > kMaxRandomFillBytes)
    throw Error(pytext::format("initializer '{}' has dims {} ({} bytes) and no data to load; no random stand-in is made "
                               "for more than {} MiB",
                               {t.name(), shape_to_string({t.dims().begin(), t.dims().end()}), std::to_string(nbytes),
                                std::to_string(kMaxRandomFillBytes >> 20)}));
  // Zeros to begin with, which the types without random values keep: written at once, since
  // a file may declare hundreds of millions of elements of a type of no size.
  std::string raw(nbytes, '\0');
  static std::mt19937_64 gen{std::random_device{}()};
  // Uniform in [-1, 1) from the top 53 bits of a draw: the library's distribution takes two
  // logarithms a draw where the compiler does not fold them.
  auto fill = [&](auto convert) {
    char* at = raw.data();
    for (int64_t i = 0; i < n; ++i, at += width)
      put(at, convert(2.0 * (static_cast<double>(gen() >> 11) * 0x1.0p-53) - 1.0));
  };
  auto unsigned_of = [](auto zero) {
    return [](double v) { return static_cast<decltype(zero)>(std::trunc(v) < 0 ? 0 : std::trunc(v)); };
  };
  switch (dt) {
    case DType::FLOAT: fill([](double v) { return static_cast<float>(v); }); break;
    case DType::DOUBLE: fill([](double v) { return v; }); break;
    case DType::FLOAT16: fill([](double v) { return addon::float_to_half(static_cast<float>(v)); }); break;
    case DType::BFLOAT16: fill([](double v) { return addon::float_to_bfloat16(static_cast<float>(v)); }); break;
    case DType::INT8: fill([](double v) { return static_cast<int8_t>(v); }); break;
    case DType::UINT8: fill(unsigned_of(uint8_t{})); break;
    case DType::INT16: fill([](double v) { return static_cast<int16_t>(v); }); break;
    case DType::UINT16: fill(unsigned_of(uint16_t{})); break;
    case DType::INT32: fill([](double v) { return static_cast<int32_t>(v); }); break;
    case DType::UINT32: fill(unsigned_of(uint32_t{})); break;
    case DType::INT64: fill([](double v) { return static_cast<int64_t>(v); }); break;
    case DType::UINT64: fill(unsigned_of(uint64_t{})); break;
    case DType::BOOL: fill([](double v) { return static_cast<uint8_t>(v != 0.0); }); break;
    default: break;
  }
  t.set_raw_data(std::move(raw));
}

Tensor take_array(TensorProto& t) {
  DType dt = static_cast<DType>(t.data_type());
  if (t.has_raw_data() && dtype_supported(dt) && dt != DType::BOOL) {
    int64_t n = proto_numel(t);
    if (static_cast<size_t>(n) * dtype_size(dt) == t.raw_data().size()) {
      auto bytes = std::make_shared<std::string>(std::move(*t.mutable_raw_data()));
      t.clear_raw_data();
      Tensor::Shape shape(t.dims().begin(), t.dims().end());
      return Tensor::from_external(dt, std::move(shape), bytes->data(), bytes);
    }
  }
  return tensor_from_proto(t);
}

}  // namespace vexo
