// The hybrid configuration document: the custom layers a user keeps at another data type
// and the calibrated parameter records shown for editing. It is the file the user edits
// between the two hybrid steps and the in-memory document the build, the float16 islands,
// the proposal and the automatic adjustment hand to `apply_hybrid_cfg`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/ordered_map.h"

namespace vexo {

// One value of a parameter record. A user's edit can put any scalar or list there, so the
// record keeps what the file held; the rules compare it with the table as Python's == does.
struct DocValue {
  std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<DocValue>> v;
};
using ParamRecord = ordered_map<std::string, DocValue>;

// `custom_quantize_layers`: tensor name to data type name, with an optional end-of-line
// comment per key and one for the map itself (comments carry no meaning for readers).
struct LayerMap {
  ordered_map<std::string, std::string> layers;
  ordered_map<std::string, std::string> comments;
  std::optional<std::string> comment;
};

struct HybridDoc {
  // nullopt: the section is missing or null.
  std::optional<LayerMap> custom_quantize_layers;
  std::optional<ordered_map<std::string, ParamRecord>> quantize_parameters;
  // The section's key was there with a null value (a file's "custom_quantize_layers:" line
  // with nothing after it): applying it does nothing, where a missing section is an error.
  bool custom_quantize_layers_null = false;
  bool quantize_parameters_null = false;
};

struct QPar;
struct HybridCfg;

// Python's == on the values a document holds: numbers compare across int, float and bool
// (1 == 1.0 == True), lists element by element, None only with None.
bool doc_equal(const DocValue& a, const DocValue& b);
DocValue doc_value(const std::vector<double>& v);
DocValue doc_value(const std::vector<int64_t>& v);
// The field `key` of a table entry as a document value; `present` tells whether the entry
// has the field at all. Fields with no plain form (fake_convert, custom ...) are present but
// give nullopt, so that no document value equals them.
std::optional<DocValue> qpar_field(const QPar& par, const std::string& key, bool& present);

// A hybrid configuration without one of its two sections: a key error naming the section
// and what it holds (the bare key said neither).
[[noreturn]] void missing_hybrid_section(const std::string& section);

// The parameter record of one table entry: the seven fields, then `ori_min` and `ori_max`
// when the entry has them (`all_nine`: always, a missing one is a KeyError).
ParamRecord param_record(const QPar& par, bool all_nine = false);
// The file's document: an empty custom-layer map and a record for every entry that is not
// per-channel, in table order.
HybridDoc hybrid_doc_for_file(const ordered_map<std::string, QPar>& quant_tab);
// The build request's in-memory document: records of nine fields for "layer" entries only.
HybridDoc hybrid_doc_for_build(const ordered_map<std::string, QPar>& quant_tab);
// The document as `apply_hybrid_cfg` reads it; KeyError for a section that a rule needs
// and the document lacks.
HybridCfg to_hybrid_cfg(const HybridDoc& doc, const ordered_map<std::string, QPar>& quant_tab, bool update_range);

}  // namespace vexo
