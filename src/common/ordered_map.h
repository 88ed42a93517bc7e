// Insertion-ordered map: tables, reports and YAML output depend on the order in which
// keys were added, so no std::unordered_map where order is visible.
#pragma once

#include <tsl/ordered_map.h>

namespace vexo {

template <class K, class V>
using ordered_map = tsl::ordered_map<K, V>;

}  // namespace vexo
