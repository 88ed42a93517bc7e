// The hybrid configuration document across the boundary: ruamel.yaml's comment-keeping
// maps out (what callers and the file see), any mapping in.
#pragma once

#include <nanobind/nanobind.h>

#include "api/calib_kit/hybrid_doc.h"

namespace vexo::py {

namespace nb = nanobind;

// A CommentedMap; end-of-line comments at column 100.
nb::object layer_map_to_py(const LayerMap& layers);
nb::object hybrid_doc_to_py(const HybridDoc& doc);
// A mapping of custom layers; None gives an empty map.
LayerMap layer_map_from_py(nb::handle obj);
// TypeError naming what is not of the document's form.
HybridDoc hybrid_doc_from_py(nb::handle obj);
// Whether `obj` is a mapping (collections.abc.Mapping).
bool is_mapping(nb::handle obj);

}  // namespace vexo::py
