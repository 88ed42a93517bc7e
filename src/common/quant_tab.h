// The quantisation table: tensor name -> entry, in insertion order (every stage walks it in
// that order). The first eight fields are in every entry the quantiser makes; the others are
// optional and their absence has a meaning of its own, so they are std::optional here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ordered_map.h"
#include "common/tensor/tensor.h"

namespace vexo {

// A simulated type conversion on the edge from a tensor to one consumer.
struct FakeConvert {
  std::vector<double> min;
  std::vector<double> max;
  std::string dtype;
  std::optional<std::string> qtype;
  std::optional<std::vector<double>> scale;
  std::optional<std::vector<int64_t>> zero_point;
};

// A user's range change made through the hybrid configuration.
struct CustomRange {
  std::vector<double> min_from, max_from, min_to, max_to;
};

struct QPar {
  std::string name;
  std::string dtype;
  std::optional<std::string> qtype;  // null: no quantisation parameters
  std::string qmethod;
  std::vector<double> min;
  std::vector<double> max;
  std::vector<double> scale;
  std::vector<int64_t> zero_point;

  std::optional<std::vector<double>> ori_min;
  std::optional<std::vector<double>> ori_max;
  std::optional<std::vector<double>> ori_scale;
  std::optional<std::vector<int64_t>> shape;
  std::optional<int64_t> sparse;
  std::optional<bool> narrow_range;
  std::optional<bool> qcoeff;
  std::optional<bool> is_inter;
  std::optional<ordered_map<std::string, FakeConvert>> fake_convert;
  std::optional<CustomRange> custom;
  // Per-channel equalisation factors; whole numbers (1: no usable ratio, 8: capped) are
  // kept apart from quotients so they read back as integers.
  struct Factor {
    double value = 0;
    bool integer = false;
  };
  std::optional<std::vector<Factor>> s;
  std::optional<std::string> qmode;
  std::optional<std::string> qmode_dtype;
  std::optional<std::vector<double>> qmode_scale;
  std::optional<std::vector<int64_t>> qmode_zero_point;
  std::optional<std::vector<double>> qmode_mean;
  std::optional<std::vector<double>> qmode_std;
  std::optional<std::vector<int64_t>> qmode_multipliers;
  std::optional<std::vector<int64_t>> qmode_shifts;
  std::optional<std::vector<int64_t>> qmode_offsets;
  std::optional<std::string> qmode_op_name;
  std::optional<bool> dtype_fix;
  // Integer codes a weight search chose for a weight (GDQ); they stand for the weight in
  // place of its rounded values. A caller's own `w_int` stays an extra until a search sets this.
  std::optional<Tensor> w_int;

  // Fields the core has no use for (a tool's or a file's own, such as `w_int`), held as the
  // caller's objects and handed back unchanged after the known ones. The core never opens
  // them; copies of an entry share them.
  struct Extra {
    std::string key;
    std::shared_ptr<void> value;
  };
  std::vector<Extra> extra;
  // The `qcoeff` mark as the caller wrote it (1, "1", True ...), given back while the mark's
  // truth is unchanged.
  std::shared_ptr<void> qcoeff_raw;
  // The order of the caller's fields, kept when the entry goes back; fields added since
  // follow in the quantiser's order.
  std::shared_ptr<const std::vector<std::string>> key_order;
  // A field added here is compared in same_entry too.
};

using QuantTab = ordered_map<std::string, QPar>;

// Files a copy of the entry of `src` under `dst` (replacing an entry there in its place, or
// appended), sets the copy's name to `dst` and deletes `src`; the other fields travel
// unchanged. Nothing happens when `src` has no entry.
void move_par(QuantTab& tab, const std::string& dst, const std::string& src);
// move_par of each (dst, src) in turn, with the table put in order once at the end instead
// of shifted at each deletion.
void move_pars(QuantTab& tab, const std::vector<std::pair<std::string, std::string>>& moves);

// Whether the two records hold the same entry: every field alike (a NaN bound matches a NaN),
// the same extra objects of the caller's, the same `w_int` codes. A call that cannot tell
// which entries it wrote compares each with the record it started from.
bool same_entry(const QPar& a, const QPar& b);

// Whether a bound of the entry's range (any element of `min` or `max`) lies past float16's
// largest finite value, 65504, on either side, or is not a number: such a tensor would
// overflow in float16.
bool range_past_float16(const QPar& par);

}  // namespace vexo
