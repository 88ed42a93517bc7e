// The checks of VEXOBase::config, in the order they run: target platform and input
// normalisation, optimisation level and quantisation options, custom string, YUV formats,
// dynamic input, operator targets, sparse inference, hybrid level, thresholds and the
// extra options. A violated rule is reported through the logger's error, which raises and
// ends the call; a value the rules may correct is written back with a warning.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "api/chunk_kind/chunk_kind_check.h"
#include "api/pass_driver/rule.h"
#include "api/vexo_base/vexo_base.h"
#include "api/vexo_platform/host_platform.h"
#include "api/vexo_utils/edit_distance.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pytext.h"
#include "outside/fuse_rules/fuse_rules.h"

namespace vexo {
namespace {

using Kind = OptValue::Kind;
using pytext::format;
using pytext::repr;

// Lines after a break in the long messages start with ten blanks.
constexpr std::string_view indent = "\n          ";

using Names = std::vector<std::string>;

bool in_names(std::string_view s, const Names& names) { return std::find(names.begin(), names.end(), s) != names.end(); }

// Membership as the host tests it against a list of texts: only a text can be equal.
bool in_names(const OptValue& v, const Names& names) { return v.is_text() && in_names(v.text, names); }

// The number of an option that the rules compare; anything else cannot be ordered.
double number_of(const OptValue& v, std::string_view option) {
  if (!v.is_number()) throw TypeError(format("The {} must be a number, got {}", {std::string(option), v.str}));
  return v.number;
}

std::string text_of(const OptValue& v, std::string_view option) {
  if (!v.is_text()) throw TypeError(format("The {} must be a string, got {}", {std::string(option), v.str}));
  return v.text;
}

// ---- target platform and input normalisation -------------------------------------------

void apply_target_overrides(OptionsRecord& args) {
  for (const char* var : {"DEBUG_COVER_TARGET", "DEBUG_COVER_CONFIG_TARGET"}) {
    const char* value = std::getenv(var);
    if (value && *value) args.set_text("target_platform", value);
  }
}

std::string check_target_platform(OptionsRecord& args, std::optional<std::string>& npu_target) {
  const auto& table = platform::support_soc_npu_target();
  OptValue target = args.get("target_platform");
  if (target.is_none()) {
    std::vector<std::string> chips;
    for (const auto& [soc, code] : table) chips.push_back(soc);
    VEXOLog::e(format("The 'target_platform' has not been set yet, valid values are {}," + std::string(indent) +
                          "Please set it according to the actual platform!",
                      {repr(chips)}));
  }
  text_of(target, "target_platform");
  std::string name = target.lower;
  args.set_text("target_platform", name);
  if (name == "sx900s") {
    name = "sx900";
    args.set_text("target_platform", name);
  }
  auto chip = table.find(name);
  if (chip == table.end()) VEXOLog::e(format("Invalid target_platform '{}'!", {name}));
  npu_target = chip->second;
  return name;
}

// Normalises mean_values / std_values to one list per input. None entries become empty
// lists in the caller's own list; a flat list of values is the list of a single input.
void values_check(OptionsRecord& args, const char* name) {
  OptValue values = args.get(name);
  if (!values.is_list()) VEXOLog::e(format("The {} {} must be a list!", {name, values.str}));
  bool all_number = true;
  bool all_list = true;
  for (size_t i = 0; i < values.items.size(); ++i) {
    const OptValue& entry = values.items[i];
    if (entry.is_none()) {
      args.set_item_empty_list(name, i);
      all_number = false;
    } else if (entry.is_list()) {
      all_number = false;
      bool all_int = std::all_of(entry.items.begin(), entry.items.end(),
                                 [](const OptValue& x) { return x.kind == Kind::integer && x.exact; });
      bool all_float = std::all_of(entry.items.begin(), entry.items.end(),
                                   [](const OptValue& x) { return x.kind == Kind::floating && x.exact; });
      // One plain type for all the values of an input: ints and floats mixed are refused.
      if (!all_int && !all_float) VEXOLog::e(format("The {} {} is invalid format!", {name, args.get(name).str}));
    } else {
      all_list = false;
    }
  }
  if (all_number) {
    args.wrap_in_list(name);
  } else if (!all_list) {
    VEXOLog::e(format("The {} {} is invalid format!", {name, args.get(name).str}));
  }
}

void check_normalisation(OptionsRecord& args) {
  if (args.get("mean_values").truthy) values_check(args, "mean_values");
  if (args.get("std_values").truthy) values_check(args, "std_values");
  OptValue mean = args.get("mean_values");
  OptValue std_values = args.get("std_values");

  if (mean.truthy && std_values.truthy) {
    bool warned = false;
    for (const OptValue* values : {&mean, &std_values})
      for (const OptValue& input : values->items)
        for (const OptValue& v : input.items) {
          double x = number_of(v, "mean_values/std_values item");
          if (x > 0 && x < 1.0 && !warned) {
            VEXOLog::w("Generally, when the model input is an image, the range of mean_values/std_values should be in "
                       "[0, 255], but the value you filled is less than 1," +
                           std::string(indent) +
                           "please check carefully! (If it is a Pytorch / Caffe model, you can try multiplying this "
                           "value by 255)",
                       true, true);
            warned = true;
          }
        }
  }

  OptValue rgb = args.get("quant_img_RGB2BGR");
  if (rgb.truthy && !rgb.is_list()) {
    args.wrap_in_list("quant_img_RGB2BGR");
    rgb = args.get("quant_img_RGB2BGR");
  }

  if (mean.truthy && std_values.truthy) {
    auto lengths = [](const OptValue& v) {
      std::vector<size_t> out;
      for (const OptValue& input : v.items) out.push_back(input.size);
      return out;
    };
    if (lengths(mean) != lengths(std_values)) VEXOLog::e("The shape of std_values is different from mean_values!");
  }
  if (mean.truthy && rgb.truthy && mean.size != rgb.size)
    VEXOLog::e("The length of quant_img_RGB2BGR is different from mean_values!");

  if (rgb.truthy) {
    for (size_t i = 0; i < rgb.items.size(); ++i) {
      if (!rgb.items[i].truthy) continue;
      VEXOLog::w(format("The quant_img_RGB2BGR of input {} is set to True, which means that the RGB2BGR conversion will "
                        "be done first" +
                            std::string(indent) +
                            "when the quantized image is loaded (only valid for jpg/jpeg/png/bmp, npy will ignore this "
                            "flag)." +
                            std::string(indent) +
                            "Special note here, if quant_img_RGB2BGR is True and the quantized image is jpg/jpeg/png/bmp," +
                            std::string(indent) + "the mean_values / std_values in the config corresponds the order of BGR.",
                        {repr(static_cast<int64_t>(i))}));
      break;
    }
  }
}

// ---- optimisation level and quantisation options ---------------------------------------

// The group size that a method "group<SIZE>" spells, when its digits spell one.
std::optional<int64_t> group_size(std::string_view size_text) {
  if (size_text.empty()) return std::nullopt;
  for (char c : size_text)
    if (c < '0' || c > '9') return std::nullopt;
  size_t first = size_text.find_first_not_of('0');
  if (first == std::string_view::npos) return 0;
  if (size_text.size() - first > 18) return std::nullopt;  // far beyond every valid size
  return std::stoll(std::string(size_text.substr(first)));
}

void check_quantisation(OptionsRecord& args, const std::string& npu_target) {
  OptValue level = args.get("optimization_level");
  if (number_of(level, "optimization_level") < 0) {
    VEXOLog::w(format("Invalid optimization_level '{}', Set it to '0'!", {level.str}));
    args.set_int("optimization_level", 0);
    level = args.get("optimization_level");
  }
  if (number_of(level, "optimization_level") > 3) {
    VEXOLog::w(format("Invalid optimization_level '{}', Set it to '3'!", {level.str}));
    args.set_int("optimization_level", 3);
    level = args.get("optimization_level");
  }
  // The graph takes the level as an integer: NaN passed both range checks, and a whole
  // float level stopped the model's load on a bare type error.
  if (std::isnan(level.number)) VEXOLog::e(format("Invalid optimization_level '{}', expect an integer!", {level.str}));
  if ((level.kind == OptValue::Kind::floating || level.kind == OptValue::Kind::number) &&
      level.number == std::floor(level.number))
    args.set_int("optimization_level", static_cast<int64_t>(level.number));

  static const Names valid_alg = {"normal", "mmse", "kl_divergence", "gdq"};
  static const Names valid_dtype = {"w8a8", "w8a16", "w16a16i", "w16a16i_dfp", "w4a16"};
  static const Names valid_dtype_gdq = {"w4a16", "w8a16"};
  static const std::vector<int64_t> valid_groupsize = {32, 64, 96, 128, 160, 192, 224, 256};
  static const Names valid_method = {"layer", "channel"};
  static const Names valid_method_gdq = {"channel", "group{SIZE}"};
  static const Names valid_float_dtype = {"float16", "bfloat16", "tfloat32"};

  OptValue alg = args.get("quantized_algorithm");
  if (!in_names(alg, valid_alg))
    VEXOLog::e(format("Invalid quantized_algorithm '{}', expect in {}!", {alg.str, repr(valid_alg)}));
  bool gdq = alg.is_text("gdq");

  OptValue dtype = args.get("quantized_dtype");
  static const std::pair<std::string_view, std::string_view> older_names[] = {
      {"asymmetric_quantized-8", "w8a8"},
      {"asymmetric_quantized-16", "w16a16i"},
      {"dynamic_fix_point_quantized-16", "w16a16i_dfp"},
  };
  for (const auto& [older, newer] : older_names)
    if (dtype.is_text(older)) {
      args.set_text("quantized_dtype", newer);
      dtype = args.get("quantized_dtype");
    }
  if (!in_names(dtype, valid_dtype))
    VEXOLog::e(format("Invalid quantized_dtype '{}', expect in {}!", {dtype.str, repr(valid_dtype)}));
  if (gdq && !in_names(dtype, valid_dtype_gdq))
    VEXOLog::e(format("The quantized_algorithm = '{}' only support in {}!", {alg.str, repr(valid_dtype_gdq)}));

  if (args.get("quantize_weight").truthy) {
    VEXOLog::w("The quantize_weight function is about to be deprecated, use quantized_dtype = 'w8a16' instead of this "
               "function!");
    args.set_text("quantized_dtype", "w8a16");
    dtype = args.get("quantized_dtype");
  }

  if ((dtype.is_text("w4a16") && npu_target != "f2" && npu_target != "f3") ||
      (dtype.is_text("w8a16") && npu_target != "t4"))
    VEXOLog::e(format("The quantized_dtype = '{}' not support in '{}'!", {dtype.str, args.get("target_platform").str}));

  OptValue method = args.get("quantized_method");
  std::string method_text = text_of(method, "quantized_method");
  if (method_text.starts_with("group")) {
    std::optional<int64_t> size = group_size(std::string_view(method_text).substr(5));
    if (!size || std::find(valid_groupsize.begin(), valid_groupsize.end(), *size) == valid_groupsize.end())
      VEXOLog::e(format("Invalid quantized_method '{}', valid format is group{{SIZE}}, where {{SIZE}} is in {}, e.g "
                        "group32!",
                        {method_text, repr(valid_groupsize)}));
    if (!dtype.is_text("w4a16"))
      VEXOLog::e(format("The quantize_method = '{}' only support when quantized_dtype = 'w4a16'", {method_text}));
  } else if (!in_names(method_text, valid_method)) {
    Names expect = valid_method;
    expect.push_back("group{SIZE}");
    VEXOLog::e(format("Invalid quantized_method '{}', expect in {}!", {method_text, repr(expect)}));
  }
  if (gdq && method_text == "layer")
    VEXOLog::e(format("The quantized_algorithm = '{}' only support in {}!", {alg.str, repr(valid_method_gdq)}));

  OptValue float_dtype = args.get("float_dtype");
  if (!in_names(float_dtype, valid_float_dtype))
    VEXOLog::e(format("Invalid float_dtype '{}', expect in {}!", {float_dtype.str, repr(valid_float_dtype)}));
  if (float_dtype.is_text("tfloat32") && npu_target == "lite")
    VEXOLog::e(format("Invalid float_dtype '{}' in '{}'!", {float_dtype.str, args.get("target_platform").str}));
}

// ---- custom string, YUV formats, dynamic input and operator targets --------------------

// The present disable_rules list of kwargs followed by `rule`. A value there that is not a
// list is left for the type check of the extra options to report.
void disable_rule(OptionsRecord& args, std::string_view rule) {
  OptValue kwargs = args.get("kwargs");
  if (!kwargs.is_dict()) return;
  const OptValue* present = kwargs.find("disable_rules");
  if (present && !present->is_list()) return;
  args.append_to_kwarg_list("disable_rules", rule);
}

void check_custom_string_and_yuv(OptionsRecord& args) {
  OptValue custom = args.get("custom_string");
  if (!custom.is_none()) {
    if (!custom.is_text()) VEXOLog::e("The custom_string must be a string!");
    if (custom.size > 1023) VEXOLog::e("The length of custom_string must be less than 1024!");
  }

  OptValue yuv = args.get("inputs_yuv_fmt");
  if (!yuv.is_none()) {
    if (!yuv.is_list()) VEXOLog::e("The inputs_yuv_fmt must be a list!");
    if (yuv.items.empty()) VEXOLog::e("The inputs_yuv_fmt is empty!");
    for (const OptValue& entry : yuv.items) {
      // None, or anything equal to False (0 and 0.0 are), or one of the two format names.
      bool valid = in_names(entry, {"nv12", "nv21"}) || entry.is_none() || (entry.is_number() && entry.number == 0);
      if (!valid)
        VEXOLog::e(format("The '{}' in inputs_yuv_fmt is invalid! expect in {}!",
                          {entry.str, "['nv12', 'nv21', None, False]"}));
    }
  }
}

void check_dynamic_input(OptionsRecord& args) {
  OptValue dynamic = args.get("dynamic_input");
  if (dynamic.is_none()) return;
  VEXOLog::w("Please make sure the model can be dynamic when enable 'config.dynamic_input'!");
  // An empty list holds no shape set, so there is no MaxShape either.
  if (!dynamic.is_list() || dynamic.items.empty())
    VEXOLog::e(format("The dynamic_input={} is invalid! need to be a list of list!", {dynamic.str}));

  size_t n_inputs = 0;
  std::vector<double> sizes(dynamic.items.size(), 0.0);
  for (size_t i = 0; i < dynamic.items.size(); ++i) {
    const OptValue& shapes = dynamic.items[i];
    std::string si = repr(static_cast<int64_t>(i));
    if (!shapes.is_list()) VEXOLog::e(format("The dynamic_input[{}]={} must be a list of list!", {si, shapes.str}));
    if (i == 0) n_inputs = shapes.size;
    if (shapes.size != n_inputs)
      VEXOLog::e(format("The len(dynamic_input[{}])={} is inconsistent with len(dynamic_input[0])={}!",
                        {si, repr(static_cast<int64_t>(shapes.size)), repr(static_cast<int64_t>(n_inputs))}));
    for (size_t j = 0; j < shapes.items.size(); ++j) {
      const OptValue& entry = shapes.items[j];
      std::string sj = repr(static_cast<int64_t>(j));
      if (entry.kind == Kind::array) {
        if (std::any_of(entry.shape.begin(), entry.shape.end(), [](int64_t d) { return d <= 0; }))
          VEXOLog::e(format("The items of dynamic_input[{}][{}]={} must be integer greater than 0!",
                            {si, sj, repr(entry.shape)}));
        continue;
      }
      if (!entry.is_list()) VEXOLog::e(format("The dynamic_input[{}][{}]={} must be a list!", {si, sj, entry.str}));
      for (const OptValue& item : entry.items) {
        // Plain integers only: True is no dimension (as in input_size_list), nor are 224.0
        // and NumPy scalars.
        bool integer = item.kind == Kind::integer;
        if (!integer || item.number <= 0)
          VEXOLog::e(format("The items of dynamic_input[{}][{}]={} must be integer greater than 0!", {si, sj, entry.str}));
      }
    }
  }

  for (size_t i = 0; i < dynamic.items.size(); ++i)
    for (const OptValue& entry : dynamic.items[i].items) {
      double product = 1;
      if (entry.kind == Kind::array)
        for (int64_t d : entry.shape) product *= static_cast<double>(d);
      else
        for (const OptValue& item : entry.items) product *= item.number;
      sizes[i] += product;
    }
  std::vector<size_t> sort_idx(sizes.size());
  std::iota(sort_idx.begin(), sort_idx.end(), 0);
  std::stable_sort(sort_idx.begin(), sort_idx.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  size_t max_shape = sort_idx.front();
  VEXOLog::i(format("The 'dynamic_input' function has been enabled, the MaxShape is dynamic_input[{}] = {}!" +
                        std::string(indent) + "The following functions are subject to the MaxShape:" +
                        std::string(indent) + "  1. The quantified dataset needs to be configured according to MaxShape" +
                        std::string(indent) + "  2. The eval_perf or eval_memory return the results of MaxShape",
                    {repr(static_cast<int64_t>(max_shape)), dynamic.items[max_shape].str}));
}

void check_op_target(OptionsRecord& args, const std::string& target_platform) {
  OptValue op_target = args.get("op_target");
  if (op_target.is_none()) return;
  if (!op_target.is_dict()) VEXOLog::e("The op_target must be a dict!");
  if (op_target.keys.empty()) {
    args.set_none("op_target");
    return;
  }
  static const Names valid_target = {"npu", "cpu", "gpu", "auto"};
  for (size_t i = 0; i < op_target.keys.size(); ++i) {
    const OptValue& k = op_target.keys[i];
    const OptValue& v = op_target.items[i];
    if (!k.is_text()) VEXOLog::e("The key in op_target must be a string!");
    if (!v.is_text()) VEXOLog::e("The value in op_target must be a string!");
    if (!in_names(v.lower, valid_target))
      VEXOLog::e(format("The '{}' in op_target is invalid! expect in {}!", {v.text, repr(valid_target)}));
    // The GPU of these chips takes GRU in the layout that this rule would undo.
    if (v.text == "gpu" && in_names(target_platform, {"sx610", "sx600", "sx620", "sx900", "sx800"}) &&
        in_names(k, {"GRU", "exGRU"}))
      disable_rule(args, "fuse_gru_transpose_reshape");
    args.set_dict_text("op_target", k.text, v.lower);
  }
}

// ---- sparse inference, hybrid level, thresholds and extra options ----------------------

struct KwargType {
  std::string_view key;
  Kind kind;
  std::string_view printed;
};

constexpr KwargType support_kwargs[] = {
    {"output_optimize", Kind::boolean, "<class 'bool'>"}, {"set_op_attr", Kind::dict, "<class 'dict'>"},
    {"sram_prefer", Kind::boolean, "<class 'bool'>"},     {"nbuf_prefer", Kind::boolean, "<class 'bool'>"},
    {"check_data", Kind::list, "<class 'list'>"},         {"chunk_kind", Kind::dict, "<class 'dict'>"},
    {"disable_rules", Kind::list, "<class 'list'>"},      {"enable_rnn_loop", Kind::boolean, "<class 'bool'>"},
};

// A disable_rules entry that is no rule key of the fusion pass disables nothing: a warning
// says so, naming the key it was likely meant for (one that differs from it only by a
// trailing colon or by case). Stored configurations may hold names of rules that are gone,
// so the entry is kept.
void warn_unknown_rules(const OptValue& rules) {
  std::shared_ptr<const RuleSets> sets;
  try {
    sets = current_rule_sets();
  } catch (const std::exception&) {
    return;  // rule tables edited past use: the fusion pass reports them, not the options
  }
  auto known = [&](const std::string& key) {
    for (const RuleSet* set : {sets->fuse_rules, sets->convert_rules, sets->hardware_rules})
      if (set && set->count(key)) return true;
    return false;
  };
  auto loose = [](std::string key) {
    if (!key.empty() && key.back() == ':') key.pop_back();
    return pytext::lower(key);
  };
  for (const OptValue& rule : rules.items) {
    if (!rule.is_text() || known(rule.text)) continue;
    std::string near;
    for (const RuleSet* set : {sets->fuse_rules, sets->convert_rules, sets->hardware_rules})
      if (set && near.empty())
        for (const auto& [key, entry] : *set)
          if (loose(key) == loose(rule.text)) {
            near = key;
            break;
          }
    VEXOLog::w(format("The disable_rules entry {} is no rule of the fusion pass and disables nothing!",
                      {repr(rule.text)}) +
               (near.empty() ? std::string() : format(" Did you mean {}?", {repr(near)})));
  }
}

[[noreturn]] void suggest_option(OptionsRecord& args, const std::string& key) {
  std::vector<std::string> all_args = args.api_option_names();
  for (const KwargType& t : support_kwargs) all_args.emplace_back(t.key);
  size_t similar = 0;
  int64_t best = -1;
  for (size_t i = 0; i < all_args.size(); ++i) {
    int64_t dist = calculate_edit_distance(key, all_args[i]);
    if (best < 0 || dist < best) {
      best = dist;
      similar = i;
    }
  }
  VEXOLog::e(format("Valid input is {}.", {repr(all_args)}) +
             format("\n\n '{}' is not support! Maybe you mean '{}'?", {key, all_args[similar]}));
}

std::vector<StreamRequest> stream_requests(const OptValue& chunk_kind) {
  std::vector<StreamRequest> requests;
  for (size_t i = 0; i < chunk_kind.keys.size(); ++i) {
    const OptValue& request = chunk_kind.items[i];
    StreamRequest r{chunk_kind.keys[i].str, std::nullopt, false, {}};
    const OptValue* type = request.is_dict() ? request.find("type") : request.is_text() ? &request : nullptr;
    if (type && !type->is_none()) {
      r.type = type->str;
      r.type_is_text = type->is_text();
    }
    requests.push_back(std::move(r));
  }
  return requests;
}

void check_extra_options(OptionsRecord& args, const std::optional<std::string>& npu_target) {
  OptValue sparse = args.get("sparse_infer");
  if (sparse.is_number() && sparse.number == 1 && !in_names(npu_target.value_or(""), {"f2", "f3", "w1", "w2"})) {
    VEXOLog::e(format("{} does not support sparse inference, ignore this parameter!", {args.get("target_platform").str}),
               false);
    args.set_bool("sparse_infer", false);
  }

  OptValue hybrid = args.get("quantized_hybrid_level");
  const double level = number_of(hybrid, "quantized_hybrid_level");
  // The build counts layers by the level: a level that is no whole number (NaN, infinity,
  // 1.5) would pass here and stop the build at its end with an error naming nothing.
  if (!std::isfinite(level) || (level >= 0 && level != std::floor(level)))
    VEXOLog::e(format("Invalid quantized_hybrid_level '{}', expect an integer!", {hybrid.str}));
  if (level < 0) {
    VEXOLog::w(format("Invalid quantized_hybrid_level '{}', Set it to '0'!", {hybrid.str}));
    args.set_int("quantized_hybrid_level", 0);
  } else if ((hybrid.kind == OptValue::Kind::floating || hybrid.kind == OptValue::Kind::number) && level < 0x1p63) {
    // A whole level past the 64-bit range stays as given: the cast would make it negative.
    args.set_int("quantized_hybrid_level", static_cast<int64_t>(level));
  }

  // Written so that NaN, which no comparison holds for, is refused too: the search would
  // measure its layers against a threshold no figure can meet or miss.
  OptValue cos = args.get("mix_search_cos_thresh");
  double cos_thresh = number_of(cos, "mix_search_cos_thresh");
  if (!(cos_thresh >= 0 && cos_thresh <= 1))
    VEXOLog::e(format("Invalid mix_search_cos_thresh '{}', expect between 0 to 1!", {cos.str}));
  OptValue euc = args.get("mix_search_euc_thresh");
  if (!euc.is_none() && !(number_of(euc, "mix_search_euc_thresh") >= 0))
    VEXOLog::e(format("Invalid mix_search_euc_thresh '{}', expect greater 0!", {euc.str}));

  OptValue kwargs = args.get("kwargs");
  if (!kwargs.is_dict()) throw TypeError(format("The kwargs must be a dict, got {}", {kwargs.str}));
  bool has_chunk_kind = false;
  for (size_t i = 0; i < kwargs.keys.size(); ++i) {
    const OptValue& k = kwargs.keys[i];
    const OptValue& v = kwargs.items[i];
    if (!k.is_text()) throw TypeError(format("The extra option names must be strings, got {}", {k.str}));
    const KwargType* known = nullptr;
    for (const KwargType& t : support_kwargs)
      if (t.key == k.text) known = &t;
    if (!known) suggest_option(args, k.text);
    if (v.kind != known->kind) VEXOLog::e(format("The value of {} only support {} !", {k.text, std::string(known->printed)}));
    // The fusion pass takes the list as rule names; another item there would stop the build
    // with an error naming the pass's own argument.
    if (k.text == "disable_rules") {
      for (const OptValue& rule : v.items)
        if (!rule.is_text())
          VEXOLog::e(format("The disable_rules holds rule names (strings), not {} ({})!", {rule.type_name, rule.str}));
      warn_unknown_rules(v);
    }
    if (k.text == "chunk_kind") {
      if (!ChunkKindOptimizer::cvt_dict_check(stream_requests(v)))
        VEXOLog::e("The value of chunk_kind is invalid, please check the input!");
      has_chunk_kind = true;
    }
  }
  if (has_chunk_kind) disable_rule(args, "convert_large_dilation_conv_to_normal_conv");
}

}  // namespace

int VEXOBase::config(OptionsRecord& args) {
  apply_target_overrides(args);
  std::string target_platform = check_target_platform(args, npu_target);
  check_normalisation(args);
  check_quantisation(args, *npu_target);
  check_custom_string_and_yuv(args);
  check_dynamic_input(args);
  check_op_target(args, target_platform);
  check_extra_options(args, npu_target);
  return 0;
}

}  // namespace vexo
