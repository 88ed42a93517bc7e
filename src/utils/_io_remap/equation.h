// Layout transform equations of the input/output layout editor: the parser, the checks
// against a tensor's declared shape, and the Reshape/Transpose chain of one direction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/ordered_map.h"

namespace vexo::io_remap {

// A known size (integer) or one known only at run time (a dimension name, a letter, a
// group text or "group/divisor").
using Size = std::variant<int64_t, std::string>;
using SizeDict = ordered_map<std::string, Size>;
using AxisMap = ordered_map<std::string, std::string>;

struct ParsedEquation {
  std::vector<std::string> src;
  std::vector<std::string> target;
  SizeDict assign;
};

struct OpParams {
  std::vector<Size> shape_1;
  AxisMap shape_1_mapping;
  std::vector<int64_t> perm;
  std::vector<Size> shape_2;
  AxisMap shape_2_mapping;
  std::vector<Size> final_shape;
};

ParsedEquation parse_transform(std::string_view equation);

// Completes `dict` in place. False when the group count differs from the rank.
bool check_symbol_with_shape(const std::vector<std::string>& symbol, const std::vector<Size>& shape, SizeDict& dict);

void check_symbol_dyn_valid(const std::vector<std::string>& symbol, const SizeDict& dict);

OpParams get_transfrom_op_params(const std::vector<std::string>& base_symbol, const std::vector<std::string>& new_symbol,
                                 const SizeDict& dict, bool allow_multi_unsign);

// The integer shape a dataset array of shape `src_shape` takes for `shape`, run-time
// sizes worked out through `mapping`; none (after a warning) when one is not whole.
std::optional<std::vector<int64_t>> resolve_reshape(const std::vector<int64_t>& src_shape, const std::vector<Size>& shape,
                                                    const AxisMap& mapping);

// The positions one side of a shape mapping entry lists ("0,2"), each below `rank` when the
// rank is known; `shape_text` shows the shape that side points into. Errors name the entry
// and what belongs there: ValueError for a piece that is no position, IndexError for a
// position past the shape.
std::vector<int64_t> mapping_positions(const std::string& key, const std::string& value, bool key_side,
                                       std::optional<size_t> rank, const std::string& shape_text);

std::string size_repr(const Size& s);
// A shape in list notation, run-time sizes in quotes: ['a', 12].
std::string sizes_list_repr(const std::vector<Size>& shape);
std::string shape_tuple_repr(const std::vector<int64_t>& shape);

}  // namespace vexo::io_remap
