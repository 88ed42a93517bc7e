// The hybrid configuration document: its records built from the table, its comparison with
// the table, and its reduction to what `apply_hybrid_cfg` reads.
#include "api/calib_kit/hybrid_doc.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "api/calib_kit/compute_param.h"
#include "common/error.h"
#include "common/quant_tab.h"

namespace vexo {

namespace {

// A number as Python compares it; nullopt for anything else.
std::optional<double> as_number(const DocValue& d) {
  if (const bool* b = std::get_if<bool>(&d.v)) return *b ? 1.0 : 0.0;
  if (const int64_t* i = std::get_if<int64_t>(&d.v)) return static_cast<double>(*i);
  if (const double* x = std::get_if<double>(&d.v)) return *x;
  return std::nullopt;
}

DocValue text_or_none(const std::optional<std::string>& s) { return s ? DocValue{*s} : DocValue{}; }

// Whether `file`, a float read from the file, stands for the table's `table`. The file holds
// each float in its shortest decimal form of d significant digits. A YAML library re-saving
// the file keeps the d digits but may cut the last one where it should round it (ruamel.yaml
// writes 6.127450980392157e-05 back as 6.127450980392156e-05): such a file still carries the
// table's value at its precision. So a float within one unit of the last written digit (and
// the ulp its reading may add) is the same value, where that unit is at most 1024 ulps: a form
// of about 13 digits or more, which only a program writes, and the only one a cut of the last digit
// can arise in. A shorter form is what a person types: another value there is an edit.
bool written_float_equal(double file, double table) {
  if (file == table) return true;
  if (!std::isfinite(file) || !std::isfinite(table) || table == 0.0) return false;
  char buf[48];
  char* end = std::to_chars(buf, buf + sizeof buf, table, std::chars_format::scientific).ptr;
  char* e = std::find(buf, end, 'e');
  const auto digits = std::count_if(buf, e, [](char c) { return c >= '0' && c <= '9'; });
  const double unit = std::pow(10.0, std::atoi(e + 1) - static_cast<int>(digits) + 1);
  const double ulp = std::nextafter(std::fabs(table), HUGE_VAL) - std::fabs(table);
  return unit <= 1024 * ulp && std::fabs(file - table) < unit + ulp;
}

// doc_equal, with floats of the file compared at the precision the file carries them.
bool written_equal(const DocValue& file, const DocValue& table) {
  const auto* l = std::get_if<std::vector<DocValue>>(&file.v);
  const auto* r = std::get_if<std::vector<DocValue>>(&table.v);
  if (l && r) {
    if (l->size() != r->size()) return false;
    for (size_t k = 0; k < l->size(); ++k)
      if (!written_equal((*l)[k], (*r)[k])) return false;
    return true;
  }
  const double* a = std::get_if<double>(&file.v);
  const double* b = std::get_if<double>(&table.v);
  if (a && b) return written_float_equal(*a, *b);
  return doc_equal(file, table);
}

}  // namespace

bool doc_equal(const DocValue& a, const DocValue& b) {
  const std::optional<double> na = as_number(a), nb = as_number(b);
  if (na || nb) {
    if (!na || !nb) return false;
    // Two integers compare exactly, also beyond the 53 bits of a double.
    const int64_t* ia = std::get_if<int64_t>(&a.v);
    const int64_t* ib = std::get_if<int64_t>(&b.v);
    if (ia && ib) return *ia == *ib;
    return *na == *nb;
  }
  if (a.v.index() != b.v.index()) return false;
  if (const auto* s = std::get_if<std::string>(&a.v)) return *s == std::get<std::string>(b.v);
  if (const auto* l = std::get_if<std::vector<DocValue>>(&a.v)) {
    const auto& r = std::get<std::vector<DocValue>>(b.v);
    if (l->size() != r.size()) return false;
    for (size_t k = 0; k < l->size(); ++k)
      if (!doc_equal((*l)[k], r[k])) return false;
    return true;
  }
  return true;  // both None
}

DocValue doc_value(const std::vector<double>& v) {
  std::vector<DocValue> out;
  out.reserve(v.size());
  for (double x : v) out.push_back(DocValue{x});
  return DocValue{std::move(out)};
}

DocValue doc_value(const std::vector<int64_t>& v) {
  std::vector<DocValue> out;
  out.reserve(v.size());
  for (int64_t x : v) out.push_back(DocValue{x});
  return DocValue{std::move(out)};
}

std::optional<DocValue> qpar_field(const QPar& par, const std::string& key, bool& present) {
  present = true;
  auto opt_list = [&](const auto& f) -> std::optional<DocValue> {
    if (!f) {
      present = false;
      return std::nullopt;
    }
    return doc_value(*f);
  };
  auto opt_scalar = [&](const auto& f) -> std::optional<DocValue> {
    if (!f) {
      present = false;
      return std::nullopt;
    }
    return DocValue{*f};
  };
  if (key == "name") return DocValue{par.name};
  if (key == "dtype") return DocValue{par.dtype};
  if (key == "qtype") return text_or_none(par.qtype);
  if (key == "qmethod") return DocValue{par.qmethod};
  if (key == "min") return doc_value(par.min);
  if (key == "max") return doc_value(par.max);
  if (key == "scale") return doc_value(par.scale);
  if (key == "zero_point") return doc_value(par.zero_point);
  if (key == "ori_min") return opt_list(par.ori_min);
  if (key == "ori_max") return opt_list(par.ori_max);
  if (key == "ori_scale") return opt_list(par.ori_scale);
  if (key == "shape") return opt_list(par.shape);
  if (key == "sparse") return opt_scalar(par.sparse);
  if (key == "narrow_range") return opt_scalar(par.narrow_range);
  if (key == "qcoeff") return opt_scalar(par.qcoeff);
  if (key == "is_inter") return opt_scalar(par.is_inter);
  if (key == "qmode") return opt_scalar(par.qmode);
  if (key == "qmode_dtype") return opt_scalar(par.qmode_dtype);
  if (key == "qmode_scale") return opt_list(par.qmode_scale);
  if (key == "qmode_zero_point") return opt_list(par.qmode_zero_point);
  if (key == "qmode_mean") return opt_list(par.qmode_mean);
  if (key == "qmode_std") return opt_list(par.qmode_std);
  if (key == "qmode_multipliers") return opt_list(par.qmode_multipliers);
  if (key == "qmode_shifts") return opt_list(par.qmode_shifts);
  if (key == "qmode_offsets") return opt_list(par.qmode_offsets);
  if (key == "qmode_op_name") return opt_scalar(par.qmode_op_name);
  if (key == "dtype_fix") return opt_scalar(par.dtype_fix);
  if (key == "fake_convert") present = par.fake_convert.has_value();
  else if (key == "custom") present = par.custom.has_value();
  else if (key == "s") present = par.s.has_value();
  else {
    present = false;
    for (const QPar::Extra& e : par.extra)
      if (e.key == key) present = true;
  }
  return std::nullopt;
}

ParamRecord param_record(const QPar& par, bool all_nine) {
  ParamRecord rec;
  rec["qtype"] = text_or_none(par.qtype);
  rec["qmethod"] = DocValue{par.qmethod};
  rec["dtype"] = DocValue{par.dtype};
  rec["min"] = doc_value(par.min);
  rec["max"] = doc_value(par.max);
  rec["scale"] = doc_value(par.scale);
  rec["zero_point"] = doc_value(par.zero_point);
  if (all_nine && !par.ori_min) throw KeyError("'ori_min'");
  if (all_nine && !par.ori_max) throw KeyError("'ori_max'");
  if (par.ori_min) rec["ori_min"] = doc_value(*par.ori_min);
  if (par.ori_max) rec["ori_max"] = doc_value(*par.ori_max);
  return rec;
}

HybridDoc hybrid_doc_for_file(const QuantTab& quant_tab) {
  HybridDoc doc;
  doc.custom_quantize_layers.emplace();
  doc.quantize_parameters.emplace();
  for (const auto& [name, par] : quant_tab)
    if (par.qmethod != "channel") (*doc.quantize_parameters)[name] = param_record(par);
  return doc;
}

HybridDoc hybrid_doc_for_build(const QuantTab& quant_tab) {
  HybridDoc doc;
  doc.custom_quantize_layers.emplace();
  doc.quantize_parameters.emplace();
  for (const auto& [name, par] : quant_tab)
    if (par.qmethod == "layer") (*doc.quantize_parameters)[name] = param_record(par, true);
  return doc;
}

namespace {

std::vector<double> reals_of(const DocValue& d, const std::string& name, const char* key) {
  std::vector<double> out;
  const auto* l = std::get_if<std::vector<DocValue>>(&d.v);
  if (!l)
    throw TypeError("The quantize_parameters['" + name + "']['" + key + "'] must be a list of numbers!");
  for (const DocValue& x : *l) {
    const std::optional<double> n = as_number(x);
    if (!n) throw TypeError("The quantize_parameters['" + name + "']['" + key + "'] must be a list of numbers!");
    out.push_back(*n);
  }
  return out;
}

}  // namespace

void missing_hybrid_section(const std::string& section) {
  const std::string what =
      section == "quantize_parameters"
          ? "the range of each quantised tensor by name, as save_hybrid_cfg writes it"
          : "the layers to compute in another data type, by output tensor name (empty or null for none)";
  throw KeyError("The hybrid configuration has no '" + section + "': " + what);
}

HybridCfg to_hybrid_cfg(const HybridDoc& doc, const QuantTab& quant_tab, bool update_range) {
  HybridCfg out;
  // The ranges are checked before the layers, so a document without ranges fails there first.
  if (update_range && !doc.quantize_parameters) missing_hybrid_section("quantize_parameters");
  if (!doc.custom_quantize_layers && !doc.custom_quantize_layers_null) missing_hybrid_section("custom_quantize_layers");
  if (doc.custom_quantize_layers) out.custom_quantize_layers = doc.custom_quantize_layers->layers;
  if (!doc.quantize_parameters) return out;
  out.quantize_parameters.emplace();
  for (const auto& [name, rec] : *doc.quantize_parameters) out.quantize_parameters->push_back(name);
  if (!update_range) return out;
  for (const auto& [name, rec] : *doc.quantize_parameters) {
    HybridParam p;
    p.name = name;
    auto entry = quant_tab.find(name);
    for (const auto& [field, value] : rec) {
      HybridField f{field};
      if (entry != quant_tab.end()) {
        bool present = false;
        const std::optional<DocValue> cur = qpar_field(entry->second, field, present);
        f.in_table = present;
        f.equal = cur && written_equal(value, *cur);
      }
      p.fields.push_back(std::move(f));
    }
    // Only a record the table knows gets its ranges read: the rules report the others first.
    if (entry != quant_tab.end()) {
      // A bound equal to the table's at the file's precision is the table's: a re-saved file
      // changes no range.
      struct Bound {
        const char* key;
        const std::vector<double>& was;
        std::optional<std::vector<double>>& to;
      };
      for (const Bound& b : {Bound{"min", entry->second.min, p.min}, Bound{"max", entry->second.max, p.max}}) {
        auto m = rec.find(b.key);
        if (m == rec.end()) continue;
        std::vector<double> v = reals_of(m->second, name, b.key);
        for (size_t k = 0; k < v.size() && k < b.was.size(); ++k)
          if (written_float_equal(v[k], b.was[k])) v[k] = b.was[k];
        b.to = std::move(v);
      }
    }
    out.params.push_back(std::move(p));
  }
  return out;
}

}  // namespace vexo
