// Shape entries as the structural shape functions read them: Python-style failures for a
// short shape or an unknown size taking part in arithmetic.
#pragma once

#include <string>

#include "base/addon_kind/addon_kind.h"
#include "common/error.h"

namespace vexo::addon::nd {

inline const DimList& shape_at(const std::vector<DimList>& shapes, size_t i) {
  if (i >= shapes.size()) throw IndexError("list index out of range");
  return shapes[i];
}

inline std::optional<int64_t> entry(const DimList& s, size_t i) {
  if (i >= s.size()) throw IndexError("list index out of range");
  return s[i];
}

// An entry that takes part in arithmetic must be known.
inline int64_t known(const DimList& s, size_t i, const char* what) {
  const std::optional<int64_t> d = entry(s, i);
  if (!d) throw TypeError(std::string("the size of ") + what + " is unknown");
  return *d;
}

// Unpacking into exactly `want` names.
inline void unpack_check(size_t got, size_t want) {
  if (got < want)
    throw Error("not enough values to unpack (expected " + std::to_string(want) + ", got " + std::to_string(got) + ")");
  if (got > want) throw Error("too many values to unpack (expected " + std::to_string(want) + ")");
}

template <typename V>
auto at(const V& list, size_t i) -> decltype(list[i]) {
  if (i >= list.size()) throw IndexError("list index out of range");
  return list[i];
}

inline DType first_dtype(const std::vector<DType>& dtypes) {
  if (dtypes.empty()) throw IndexError("list index out of range");
  return dtypes[0];
}

}  // namespace vexo::addon::nd
