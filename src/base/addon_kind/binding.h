// The registry's functions as Python sees them, and Python callables as the registry holds
// them: what the module of the registry and the modules of the operators share.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "base/addon_kind/addon_kind.h"

namespace vexo::addon_py {

namespace nb = nanobind;
using addon::DimList;

// The IRGraph of a Python graph object (vexo::TypeError for anything else), and back: the
// Python object that holds the graph, or a view of it when none does.
IRGraph& graph_from_py(nb::handle ir);
nb::object graph_to_py(IRGraph& ir);

DimList dims_from_py(nb::handle seq);  // ints, None for unknown
nb::list dims_to_py(const DimList& dims);

// Calls a C++ shape function / compute with Python arguments and gives its result in Python
// form: (list of shapes, list of numpy dtypes) / list of arrays. A dict `inters` receives
// the compute's records in place.
nb::object call_shape_fn(const addon::ShapeInferFn& fn, nb::handle ir, nb::handle node, nb::handle in_shapes,
                         nb::handle in_dtypes);
nb::object call_infer_fn(const addon::InferFn& fn, nb::handle ir, nb::handle node, nb::handle inputs,
                         nb::handle inters, nb::handle quant_tab);

// A C++ function object that calls the Python callable with the registry's arguments.
addon::ShapeInferFn shape_fn_from_py(nb::handle callable);
addon::InferFn infer_fn_from_py(nb::handle callable);

// The Python callable standing for a registry function object: always the same object for
// the same function object, so entries that share a function share its Python face.
nb::object py_function(const std::shared_ptr<addon::ShapeInferFn>& fn);
nb::object py_function(const std::shared_ptr<addon::InferFn>& fn);
// Makes `callable` the Python face of `fn` (a module's own function, a user's callable).
void set_py_function(const void* fn, nb::handle callable);
// Lets go of every Python object the registry holds; run when the registry's module is torn down.
void release_python_objects();

// The mapping `addon_kinds` over the registry: Python reads and adds through it, C++ sees
// what is added.
struct RegistryView {};
bool view_contains(nb::handle op);
nb::dict view_getitem(nb::handle op);  // KeyError with the op type
void view_setitem(const std::string& op, nb::handle entry);
nb::list view_keys();

// The module's functions.
nb::object extend_shape_infer(nb::handle ir, nb::handle node, nb::handle in_shapes, nb::handle in_dtypes);
nb::object extend_infer(nb::handle ir, nb::handle node, nb::handle inputs, nb::handle inters, nb::handle quant_tab);
nb::object update_model_value_info(nb::handle ir, nb::handle model, nb::handle dynamic);
nb::dict infer_shape_via_type_proto(nb::handle ir, nb::handle model, nb::handle node, nb::handle input_types,
                                    nb::handle in_datas);
nb::list get_shape(nb::handle type_proto);
// The logistic function of an array or number, element-wise in the floating dtype NumPy gives
// its dtype: the module helper of the gate modules.
nb::object sigmoid(nb::handle x);
nb::object fake_quant(nb::handle tensor, const std::string& attr, nb::handle ir, nb::handle node, nb::handle inters,
                      nb::handle quant_tab, nb::handle dtype, nb::handle qtype);

}  // namespace vexo::addon_py
