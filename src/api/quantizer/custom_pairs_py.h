// The user's custom hybrid pairs read from Python, for the quantiser's bindings and step 1.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "api/quantizer/quantizer.h"
#include "common/py/bridge.h"

namespace vexo::py {

// The pairs as given (None: none).
inline std::vector<CustomPair> custom_pairs_of(nanobind::handle custom_hybrid) {
  std::vector<CustomPair> out;
  if (custom_hybrid.is_none()) return out;
  for (nanobind::handle sec : custom_hybrid) {
    CustomPair pair;
    pair.printed = text(sec);
    for (nanobind::handle x : sec) {
      CustomName n;
      n.is_str = PyUnicode_Check(x.ptr());
      n.value = text(x);
      n.falsy = !n.is_str && !truthy(x);
      pair.names.push_back(std::move(n));
    }
    out.push_back(std::move(pair));
  }
  return out;
}

}  // namespace vexo::py
