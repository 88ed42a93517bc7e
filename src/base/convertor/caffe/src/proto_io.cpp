#include "base/convertor/caffe/src/proto_io.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>

#include "common/error.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/pytext.h"

namespace vexo::caffe_fe {

using vexo::caffe::LayerParameter;

namespace {

class CollectErrors : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, google::protobuf::io::ColumnNumber column, const std::string& message) override {
    if (first.empty()) first = std::to_string(line + 1) + ":" + std::to_string(column + 1) + " : " + message;
  }
  std::string first;
};

bool contains(const google::protobuf::RepeatedPtrField<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void remove_first(google::protobuf::RepeatedPtrField<std::string>& names, const std::string& name) {
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) throw Error("list.remove(x): x not in list");
  names.erase(it);
}

}  // namespace

void merge_prototxt(const std::string& text, Net& net, const std::string& what) {
  google::protobuf::TextFormat::Parser parser;
  CollectErrors errors;
  parser.RecordErrorsTo(&errors);
  parser.AllowPartialMessage(true);
  if (!parser.MergeFromString(text, &net))
    throw Error(pytext::format("The Caffe prototxt {} does not parse: {}", {what, errors.first}));
}

bool parse_caffemodel(const std::string& bytes, Net& model) { return model.ParseFromString(bytes); }

LoadedModel loadcaffemodel(const std::string& net_path, const std::optional<std::string>& model_path,
                           const std::optional<std::string>& tmp_path) {
  LoadedModel out;
  merge_prototxt(read_file(net_path), out.net, net_path);
  if (out.net.layer_size() == 0 && out.net.layers_size() == 0)
    throw Error(pytext::format("The Caffe prototxt '{}' holds no network: it has no layer.", {net_path}));
  if (model_path && !model_path->empty() && std::filesystem::exists(*model_path)) {
    Net model;
    bool ok = false;
    try {
      ok = parse_caffemodel(read_file(*model_path), model);
    } catch (const std::exception&) {
      ok = false;
    }
    if (ok)
      out.model = std::move(model);
    else
      // The converter goes on with random weights, which must not pass unnoticed.
      VEXOLog::w(pytext::format("Blobs file {} cannot be read as Caffe weights! Generate random blobs!",
                                {*model_path}));
  }
  auto tops = [](const Net& net) {
    std::vector<std::string> names;
    for (const LayerParameter& l : net.layer()) names.insert(names.end(), l.top().begin(), l.top().end());
    for (const auto& l : net.layers()) names.insert(names.end(), l.top().begin(), l.top().end());
    return names;
  };
  const std::vector<std::string> before = tops(out.net);
  out.prototxt_path = _prototxt_optimize(out.net, tmp_path);
  const std::vector<std::string> after = tops(out.net);
  for (const std::string& t : before)
    if (std::find(after.begin(), after.end(), t) == after.end() &&
        std::find(out.removed_tops.begin(), out.removed_tops.end(), t) == out.removed_tops.end())
      out.removed_tops.push_back(t);
  return out;
}

std::optional<std::string> _prototxt_optimize(Net& net, const std::optional<std::string>& tmp_path) {
  VEXOLog::d("Caffe Prototxt Optimize");
  std::optional<std::string> prototxt_path = _remove_invalid_top(net, tmp_path);
  _remove_invalid_priorbox(net);
  _remove_invalid_indicator(net);
  _upsample2maxunpool(net);
  _adjust_type_BN(net);
  _lrn2exlocnorm(net);
  if (prototxt_path && !prototxt_path->empty()) return prototxt_path;
  return std::nullopt;
}

namespace {

// The current type names of the V1 layer types.
const char* v1_type_name(vexo::caffe::V1LayerParameter::LayerType type) {
  using V1 = vexo::caffe::V1LayerParameter;
  switch (type) {
    case V1::NONE: return "";
    case V1::ABSVAL: return "AbsVal";
    case V1::ACCURACY: return "Accuracy";
    case V1::ARGMAX: return "ArgMax";
    case V1::BNLL: return "BNLL";
    case V1::CONCAT: return "Concat";
    case V1::CONTRASTIVE_LOSS: return "ContrastiveLoss";
    case V1::CONVOLUTION: return "Convolution";
    case V1::DECONVOLUTION: return "Deconvolution";
    case V1::DATA: return "Data";
    case V1::DROPOUT: return "Dropout";
    case V1::DUMMY_DATA: return "DummyData";
    case V1::EUCLIDEAN_LOSS: return "EuclideanLoss";
    case V1::ELTWISE: return "Eltwise";
    case V1::EXP: return "Exp";
    case V1::FLATTEN: return "Flatten";
    case V1::HDF5_DATA: return "HDF5Data";
    case V1::HDF5_OUTPUT: return "HDF5Output";
    case V1::HINGE_LOSS: return "HingeLoss";
    case V1::IM2COL: return "Im2col";
    case V1::IMAGE_DATA: return "ImageData";
    case V1::INFOGAIN_LOSS: return "InfogainLoss";
    case V1::INNER_PRODUCT: return "InnerProduct";
    case V1::LRN: return "LRN";
    case V1::MEMORY_DATA: return "MemoryData";
    case V1::MULTINOMIAL_LOGISTIC_LOSS: return "MultinomialLogisticLoss";
    case V1::MVN: return "MVN";
    case V1::POOLING: return "Pooling";
    case V1::POWER: return "Power";
    case V1::RELU: return "ReLU";
    case V1::SIGMOID: return "Sigmoid";
    case V1::SIGMOID_CROSS_ENTROPY_LOSS: return "SigmoidCrossEntropyLoss";
    case V1::SILENCE: return "Silence";
    case V1::SOFTMAX: return "Softmax";
    case V1::SOFTMAX_LOSS: return "SoftmaxWithLoss";
    case V1::SPLIT: return "Split";
    case V1::SLICE: return "Slice";
    case V1::TANH: return "TanH";
    case V1::WINDOW_DATA: return "WindowData";
    case V1::THRESHOLD: return "Threshold";
  }
  return "";
}

void upgrade_v1_layer(const vexo::caffe::V1LayerParameter& v1, LayerParameter& out) {
  if (v1.has_layer())
    throw Error(pytext::format("The Caffe layer {} is written in the V0 format, which is not supported!",
                               {v1.name().empty() ? v1.layer().name() : v1.name()}));
  out.set_name(v1.name());
  out.set_type(v1_type_name(v1.type()));
  *out.mutable_bottom() = v1.bottom();
  *out.mutable_top() = v1.top();
  *out.mutable_include() = v1.include();
  *out.mutable_exclude() = v1.exclude();
  *out.mutable_blobs() = v1.blobs();
  *out.mutable_loss_weight() = v1.loss_weight();
  const int n_params = std::max({v1.param_size(), v1.blob_share_mode_size(), v1.blobs_lr_size(), v1.weight_decay_size()});
  for (int i = 0; i < n_params; ++i) {
    vexo::caffe::ParamSpec* blob_param = out.add_param();
    if (i < v1.param_size()) blob_param->set_name(v1.param(i));
    if (i < v1.blob_share_mode_size())
      blob_param->set_share_mode(static_cast<vexo::caffe::ParamSpec::DimCheckMode>(v1.blob_share_mode(i)));
    if (i < v1.blobs_lr_size()) blob_param->set_lr_mult(v1.blobs_lr(i));
    if (i < v1.weight_decay_size()) blob_param->set_decay_mult(v1.weight_decay(i));
  }
  // The parameter messages are the same messages under the same names in both forms.
  const auto* from = v1.GetDescriptor();
  const auto* to = out.GetDescriptor();
  const auto* rfrom = v1.GetReflection();
  const auto* rto = out.GetReflection();
  for (int f = 0; f < from->field_count(); ++f) {
    const google::protobuf::FieldDescriptor* fd = from->field(f);
    if (fd->is_repeated() || fd->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE ||
        !fd->name().ends_with("_param") || !rfrom->HasField(v1, fd))
      continue;
    const google::protobuf::FieldDescriptor* td = to->FindFieldByName(fd->name());
    if (td && td->message_type() == fd->message_type())
      rto->MutableMessage(&out, td)->CopyFrom(rfrom->GetMessage(v1, fd));
  }
}

}  // namespace

bool upgrade_legacy_layers(Net& net) {
  if (net.layer_size() > 0 || net.layers_size() == 0) return false;
  google::protobuf::RepeatedPtrField<LayerParameter> upgraded;
  for (const vexo::caffe::V1LayerParameter& v1 : net.layers()) upgrade_v1_layer(v1, *upgraded.Add());
  net.mutable_layer()->Swap(&upgraded);
  net.clear_layers();
  VEXOLog::d("     upgrade legacy layers!");
  return true;
}

LayerField& _get_layers(Net& net) {
  upgrade_legacy_layers(net);
  return *net.mutable_layer();
}

void _remove_layers(const std::vector<LayerParameter>& node_rm, LayerField& layers) {
  if (node_rm.empty()) return;
  // Each removal takes the first remaining layer equal to it. Equal layers share a name, so
  // only the layers of that name are compared, and the list is compacted once at the end:
  // a scan and a shift of the whole list per removed layer made the passes quadratic.
  std::unordered_map<std::string, std::vector<int>> by_name;
  for (int i = 0; i < layers.size(); ++i) by_name[layers.Get(i).name()].push_back(i);
  std::vector<char> gone(static_cast<size_t>(layers.size()), 0);
  auto compact = [&] {
    int kept = 0;
    for (int i = 0; i < layers.size(); ++i)
      if (!gone[static_cast<size_t>(i)]) {
        if (kept != i) layers.SwapElements(kept, i);
        ++kept;
      }
    layers.DeleteSubrange(kept, layers.size() - kept);
  };
  for (const LayerParameter& rm : node_rm) {
    int found = -1;
    if (auto it = by_name.find(rm.name()); it != by_name.end())
      for (int i : it->second)
        if (!gone[static_cast<size_t>(i)] && google::protobuf::util::MessageDifferencer::Equals(layers.Get(i), rm)) {
          found = i;
          break;
        }
    if (found < 0) {
      compact();  // the removals before this one stand, as they would one at a time
      throw Error("list.remove(x): x not in list");
    }
    gone[static_cast<size_t>(found)] = 1;
  }
  compact();
}

std::optional<std::string> _remove_invalid_top(Net& net, const std::optional<std::string>& tmp_path) {
  LayerField& layers = _get_layers(net);
  if (layers.empty()) throw IndexError("list index out of range");
  LayerParameter* layer = layers.Mutable(0);
  const int input_num = layer->input_param().shape_size();
  std::vector<std::string> top_rm;
  std::optional<std::string> tmp_prototxt;
  // Only a layer that feeds the network has tops nobody needs: the unread top of a layer
  // that computes (the inputs declared the legacy way) is an output of the network.
  const std::string& type = layer->type();
  const bool feeds = layer->bottom_size() == 0 || type == "Input" || type.ends_with("Data");
  if (layer->top_size() != input_num) {
    const int tops = layer->top_size();  // before the unread ones go: what the user's file holds
    for (const std::string& top : layer->top()) {
      if (!feeds) break;
      top_rm.push_back(top);
      for (const LayerParameter& l : layers)
        if (contains(l.bottom(), top)) {
          top_rm.erase(std::find(top_rm.begin(), top_rm.end(), top));
          break;
        }
    }
    for (const std::string& name : top_rm) remove_first(*layer->mutable_top(), name);
    if (!tmp_path)
      throw TypeError(pytext::format(
          "The Caffe prototxt must be rewritten (its first layer '{}' has {} tops for {} declared input shapes), "
          "but no folder was given to write tmp.prototxt into: pass tmp_path.",
          {layer->name(), std::to_string(tops), std::to_string(input_num)}));
    tmp_prototxt = *tmp_path + "/" + "tmp.prototxt";
    std::string text;
    google::protobuf::TextFormat::PrintToString(net, &text);
    // Whole or not at all, through a fresh private sibling: a fixed temporary name would
    // write through a link or file of that name, or clash with a second run.
    write_file_atomic(*tmp_prototxt, text);
  }
  if (!top_rm.empty()) VEXOLog::d("     remove invalid top in first layer!");
  return tmp_prototxt;
}

void _remove_invalid_split(Net& net) {
  LayerField& layers = _get_layers(net);
  // How many bottoms of the whole list name each tensor, kept up to date as bottoms change,
  // and the last layer whose bottoms name it: the layers after the one at hand are not
  // changed yet. Scans of the whole list per Split made the pass quadratic.
  std::unordered_map<std::string, int> reads;
  std::unordered_map<std::string, int> last_read;
  for (int j = 0; j < layers.size(); ++j)
    for (const std::string& b : layers.Get(j).bottom()) {
      ++reads[b];
      last_read[b] = j;
    }
  auto set_bottom = [&](LayerParameter& l, int b, const std::string& name) {
    --reads[l.bottom(b)];
    ++reads[name];
    l.set_bottom(b, name);
  };
  auto is_final_out = [&](const LayerParameter& layer) {
    for (const std::string& top : layer.top())
      if (auto it = reads.find(top); it != reads.end() && it->second > 0) return false;
    return true;
  };
  auto read_after = [&](const std::string& name, int i) {
    auto it = last_read.find(name);
    return it != last_read.end() && it->second > i;
  };
  // Every top of every removed Split stands for that Split's input (followed through Splits
  // of Splits), for every layer that reads it.
  struct Source {
    std::string input;  // the name the top stands for
    int split;          // the Split layer that wrote the top
  };
  std::map<std::string, Source> input_of;
  // The tops that stand for each input, in name order.
  std::unordered_map<std::string, std::set<std::string>> tops_of;
  auto forget = [&](const std::string& top) {
    auto it = input_of.find(top);
    if (it == input_of.end()) return;
    if (auto t = tops_of.find(it->second.input); t != tops_of.end()) t->second.erase(top);
    input_of.erase(it);
  };
  std::vector<char> removed(static_cast<size_t>(layers.size()), 0);
  for (int i = 0; i < layers.size(); ++i) {
    LayerParameter& layer = *layers.Mutable(i);
    if (layer.type() == "Split" && !is_final_out(layer)) {
      if (layer.bottom().empty())
        throw IndexError(pytext::format("list index out of range: the Split layer '{}' has no bottom", {layer.name()}));
      auto in = input_of.find(layer.bottom(0));
      const std::string input = in == input_of.end() ? layer.bottom(0) : in->second.input;
      for (const std::string& top : layer.top()) {
        forget(top);
        input_of[top] = {input, i};
        tops_of[input].insert(top);
      }
      removed[static_cast<size_t>(i)] = 1;
    } else {
      for (int b = 0; b < layer.bottom_size(); ++b)
        if (auto it = input_of.find(layer.bottom(b)); it != input_of.end()) {
          const std::string input = it->second.input;
          set_bottom(layer, b, input);
        }
      for (const std::string& top : layer.top()) {
        // A layer that writes a Split's top (in place, as ReLU often does) makes the name its
        // own output from here on: later readers want that output, not the Split's input.
        forget(top);
        // One that rewrites the Split's input leaves no name for the value the Split copied:
        // a Split whose top is read further on stays, reading the input where it stands.
        auto t = tops_of.find(top);
        if (t == tops_of.end()) continue;
        const std::set<std::string> standing = std::move(t->second);
        tops_of.erase(t);
        for (const std::string& key : standing) {
          auto it = input_of.find(key);
          if (read_after(key, i)) {
            set_bottom(*layers.Mutable(it->second.split), 0, top);
            removed[static_cast<size_t>(it->second.split)] = 0;
          }
          input_of.erase(it);
        }
      }
    }
  }
  std::vector<LayerParameter> rm;
  for (int i = 0; i < layers.size(); ++i)
    if (removed[static_cast<size_t>(i)]) rm.push_back(layers.Get(i));
  if (!rm.empty()) VEXOLog::d("     remove invalid OP Split!");
  _remove_layers(rm, layers);
}

namespace {

// Removes the layers of type `type` and, per `drop_readers`, the later layers that read
// their first output, or that output from those layers' bottoms.
void remove_with_readers(Net& net, const char* type, bool drop_readers, const char* msg) {
  LayerField& layers = _get_layers(net);
  std::vector<std::string> anchors;  // first tops of the found layers
  std::vector<int> anchor_tops;      // how many tops each found layer has
  std::vector<int> found_at;         // where each found layer stands
  std::vector<int> node_rm;
  // How many found layers have each first top: a reader's bottoms are looked up here, not
  // tested against every found layer.
  std::unordered_map<std::string, int> anchor_count;
  bool topless = false;
  for (int i = 0; i < layers.size(); ++i) {
    LayerParameter& layer = *layers.Mutable(i);
    if (layer.type() == type) {
      node_rm.push_back(i);
      found_at.push_back(i);
      anchors.push_back(layer.top_size() ? layer.top(0) : std::string());
      anchor_tops.push_back(layer.top_size());
      if (layer.top_size()) ++anchor_count[layer.top(0)];
      else topless = true;
      continue;
    }
    if (!topless) {
      if (drop_readers) {
        for (const std::string& b : layer.bottom())
          if (anchor_count.count(b)) {
            node_rm.push_back(i);
            break;
          }
      } else {
        // Every found layer of that top strikes one occurrence, while one is left.
        std::vector<std::string> struck;
        for (const std::string& b : layer.bottom())
          if (auto it = anchor_count.find(b); it != anchor_count.end() &&
                                              std::count(struck.begin(), struck.end(), b) < it->second)
            struck.push_back(b);
        for (const std::string& b : struck) remove_first(*layer.mutable_bottom(), b);
      }
      continue;
    }
    // A found layer without a top fails the first reader tested against it, after the
    // found layers before it were tested.
    for (size_t a = 0; a < anchors.size(); ++a) {
      if (anchor_tops[a] == 0)
        throw IndexError(pytext::format("list index out of range: the {} layer '{}' has no top",
                                        {std::string(type), layers.Get(found_at[a]).name()}));
      if (!contains(layer.bottom(), anchors[a])) continue;
      if (drop_readers) {
        if (std::find(node_rm.begin(), node_rm.end(), i) == node_rm.end()) node_rm.push_back(i);
      } else {
        remove_first(*layer.mutable_bottom(), anchors[a]);
      }
    }
  }
  if (!node_rm.empty()) VEXOLog::d(msg);
  std::vector<LayerParameter> rm;
  for (int i : node_rm) rm.push_back(layers.Get(i));
  _remove_layers(rm, layers);
}

}  // namespace

void _remove_invalid_priorbox(Net& net) {
  remove_with_readers(net, "PriorBox", true, "     remove invalid OP Priorbox Split!");
}

void _remove_invalid_indicator(Net& net) {
  remove_with_readers(net, "ContinuationIndicator", false, "     remove invalid OP ContinuationIndicator Split!");
}

void _upsample2maxunpool(Net& net) {
  bool changed = false;
  for (LayerParameter& layer : _get_layers(net))
    if (layer.type() == "Upsample" && layer.bottom_size() == 2) {
      layer.set_type("MaxUnpool");
      changed = true;
    }
  if (changed) VEXOLog::d("     Adjust OP upsample!");
}

void _adjust_type_BN(Net& net) {
  LayerField& layers = _get_layers(net);
  std::vector<LayerParameter> node_rm;
  for (int i = 0; i < layers.size(); ++i) {
    LayerParameter& layer = *layers.Mutable(i);
    if (layer.type() == "BN" && i + 1 < layers.size() && layers.Get(i + 1).type() == "Scale")
      layer.set_type("BatchNorm");
    if (layer.type() == "BatchNorm" && layer.include_size() > 0 && layer.include(0).phase() == 0)
      node_rm.push_back(layer);
  }
  if (!node_rm.empty()) VEXOLog::d("     Adjust OP BN!");
  _remove_layers(node_rm, layers);
}

void _lrn2exlocnorm(Net& net) {
  bool changed = false;
  for (LayerParameter& layer : _get_layers(net))
    if (layer.type() == "LRN" && layer.lrn_param().norm_region() == 1) {
      layer.set_type("exLocNorm");
      changed = true;
    }
  if (changed) VEXOLog::d("     Adjust OP LRN!");
}

}  // namespace vexo::caffe_fe
