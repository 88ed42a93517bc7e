/*
 * Builds the Python extension module addon_kind and ties the C++ operator registry to Python in
 * both directions. At import it first loads the Python modules it leans on, then gives each kind
 * in the operator table its infer and shape-infer functions, and only then publishes the registry
 * as a mapping together with the free functions. The mapping's methods hold no state of their own:
 * they work on the one registry reached through addon_kinds() and the view helpers. A capsule
 * stored on the module drops the registry's Python objects at teardown.
 */
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <memory>

#include "base/addon_kind/addon_kind.h"
#include "base/addon_kind/binding.h"
#include "common/py/bridge.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace ap = vexo::addon_py;

namespace {

// Holds the caller's table while its run's table lives, so that no other object takes its
// identity meanwhile.
struct RunTableScope {
  // Takes a new reference to the table but builds nothing yet; the run table appears in __enter__.
  explicit RunTableScope(nb::handle tab) : source(nb::borrow(tab)) {}
  nb::object source;
  // Declared after source so that it is destroyed first: members go in reverse order, and the run
  // table must end before the reference that keeps its source alive.
  std::unique_ptr<vexo::addon::RunTable> live;
};

// The operator modules that are built, in registry order, and the kinds they serve.
struct OperatorModule {
  // Last part of the dotted name under vexo.base.addon_kind; infer and shape_infer are attribute
  // names looked up in that module.
  const char* module;
  const char* infer;
  const char* shape_infer;
  // Registry keys that all receive the same pair of functions: exLSTM and exGRU both get
  // lstm_infer and lstm_shape_infer.
  std::vector<const char*> kinds;
};

// Built on the first call and shared afterwards. A module may stand in several rows: softmax13 has
// one for exSoftmax13 and one for exLogSoftmax13, with different infer functions and the same
// shape function.
const std::vector<OperatorModule>& operator_modules() {
  static const std::vector<OperatorModule> mods{
      {"proposal", "proposal_infer", "proposal_shape_infer", {"exProposal"}},
      {"dtype_cast", "dtype_cast_infer", "dtype_cast_shape_infer", {"exDataConvert"}},
      {"reorg", "reorg_infer", "reorg_shape_infer", {"exReorg"}},
      {"roialign", "roialign_infer", "roialign_shape_infer", {"exRoiAlign"}},
      {"exlocnorm", "exlocnorm_infer", "exlocnorm_shape_infer", {"exLocNorm"}},
      {"activation", "activation_infer", "activation_shape_infer", {"exNonlinear"}},
      {"softmax13", "softmax13_infer", "softmax13_shape_infer", {"exSoftmax13"}},
      {"softmax13", "logsoftmax13_infer", "softmax13_shape_infer", {"exLogSoftmax13"}},
      {"lstm", "lstm_infer", "lstm_shape_infer", {"exLSTM", "exGRU"}},
      {"exHardSelfGate", "exHardSelfGate_infer", "exHardSelfGate_shape_infer", {"exHardSelfGate"}},
      {"exlanenorm", "exlanenorm_infer", "exlanenorm_shape_infer", {"exLaneNorm"}},
      {"exSelfGate", "exSelfGate_infer", "exSelfGate_shape_infer", {"exSelfGate"}},
      {"exsoftgate", "exSoftGate_infer", "exSoftGate_shape_infer", {"exSoftGate"}},
      {"rfftn", "rfftn_infer", "rfftn_shape_infer", {"exRfftn"}},
      {"irfftn", "irfftn_infer", "irfftn_shape_infer", {"exIRfftn"}},
      {"gelu", "gelu_infer", "gelu_shape_infer", {"exGelu"}},
      {"exUpFilterPad", "exUpFilterPad_infer", "exUpFilterPad_shape_infer", {"exUpFilterPad"}},
      {"exQuadNorm", "exQuadNorm_infer", "exQuadNorm_shape_infer", {"exQuadNorm"}},
      {"exMaskedExpNorm", "exMaskedExpNorm_infer", "exMaskedExpNorm_shape_infer", {"exMaskedExpNorm"}},
      {"exgate", "exGate_infer", "exGate_shape_infer", {"exGate"}},
      {"exZScoreNorm", "exZScoreNorm_infer", "exZScoreNorm_shape_infer", {"exZScoreNormalization"}},
      {"exDotAttend", "exDotAttend_infer", "exDotAttend_shape_infer", {"exDotAttend"}},
      {"exDotProduct", "exDotProduct_infer", "exDotProduct_shape_infer", {"exDotProduct"}},
      {"exStandardize", "exStandardize_infer", "exStandardize_shape_infer", {"exStandardize"}},
      {"exTaper", "exTaper_infer", "exTaper_shape_infer", {"exTaper"}},
      {"exStripFilter", "exStripFilter_infer", "exStripFilter_shape_infer", {"exStripFilter"}},
      {"exFcclipNonzero", "exFcclipNonzero_infer", "exFcclipNonzero_shape_infer", {"exFcclipNonzero"}},
  };
  return mods;
}

}  // namespace

NB_MODULE(addon_kind, m) {
  vexo::py::init_bridge();
  nb::module_ vexo_log = vexo::py::require_module("vexo.api.vexo_log");
  nb::module_ ground_kit = vexo::py::require_module("vexo.api.ground_kit");
  // Nothing is read from this module, so unlike the two above its handle is not kept.
  vexo::py::require_module("vexo.api.model_net");
  m.attr("vexoLog") = vexo_log.attr("VEXOLog");
  m.attr("to_np_type") = ground_kit.attr("to_np_type");
  m.attr("to_tensor_type") = ground_kit.attr("to_tensor_type");

  // An operator's module functions are the Python face of its entries.
  for (const auto& om : operator_modules()) {
    // For the row "lstm" this asks for vexo.base.addon_kind.lstm. The temporary string lives until
    // the end of the full expression, so the c_str() pointer is valid during the call.
    nb::module_ mod = vexo::py::require_module((std::string("vexo.base.addon_kind.") + om.module).c_str());
    for (const char* kind : om.kinds) {
      // The entry is held by const reference, yet the objects its pointers lead to are still
      // changed: constness ends at the pointer.
      const auto& e = vexo::addon::addon_kinds().at(kind);
      ap::set_py_function(e.infer.get(), mod.attr(om.infer));
      ap::set_py_function(e.shape_infer.get(), mod.attr(om.shape_infer));
    }
  }

  // The registry's Python objects go when this module's globals do, which the interpreter's
  // teardown clears before the binding library counts what is left. An exit hook would run
  // earlier, and would leave the registry unusable to a process that runs its hooks itself.
  static const char anchor = 0;
  // A capsule must wrap a non-null pointer, and the address of anchor serves as one; its value is
  // never read. The capsule's destructor is what matters.
  m.attr("_python_objects") = nb::capsule(&anchor, [](void*) noexcept {
    // The destructor is noexcept, so an exception leaving it would end the process; whatever the
    // release throws is dropped here.
    try {
      ap::release_python_objects();
    } catch (...) {
    }
  });

  // Each method ignores the view object it is called on and goes to the shared registry, so two
  // AddonKinds objects show the same contents.
  auto cls = nb::class_<ap::RegistryView>(m, "AddonKinds")
                 .def("__contains__", [](ap::RegistryView&, nb::handle op) { return ap::view_contains(op); })
                 .def("__getitem__", [](ap::RegistryView&, nb::handle op) { return ap::view_getitem(op); })
                 .def("__setitem__", [](ap::RegistryView&, const std::string& op, nb::handle entry) {
                   // The key is declared as std::string, so the binding rejects a non-string key
                   // before this runs, while lookups take any object and leave the decision to the
                   // view functions.
                   ap::view_setitem(op, entry);
                 })
                 .def("__len__", [](ap::RegistryView&) { return vexo::addon::addon_kinds().size(); })
                 .def("__iter__", [](ap::RegistryView&) { return nb::iter(ap::view_keys()); })
                 .def("keys", [](ap::RegistryView&) { return ap::view_keys(); })
                 .def("values", [](ap::RegistryView&) {
                   // A new list on each call, a snapshot in the order of view_keys(), so values()
                   // lines up with keys().
                   nb::list out;
                   for (nb::handle k : ap::view_keys()) out.append(ap::view_getitem(k));
                   return out;
                 })
                 .def("items", [](ap::RegistryView&) {
                   nb::list out;
                   for (nb::handle k : ap::view_keys()) out.append(nb::make_tuple(k, ap::view_getitem(k)));
                   return out;
                 })
                 .def("get", [](ap::RegistryView&, nb::handle op, nb::handle def) -> nb::object {
                   // Both arms need one type, hence the explicit nb::object; the default is
                   // borrowed, which gives the caller a reference of its own.
                   return ap::view_contains(op) ? nb::object(ap::view_getitem(op)) : nb::borrow(def);
                 }, "op"_a, "default"_a.none() = nb::none())
                 .def("__repr__", [](ap::RegistryView&) {
                   return "<addon_kinds: " + std::to_string(vexo::addon::addon_kinds().size()) + " extended operators>";
                 });
  // Registering makes isinstance(addon_kinds, Mapping) true but adds no methods, which is why
  // keys, values, items and get are defined by hand above.
  nb::module_::import_("collections.abc").attr("Mapping").attr("register")(cls);
  // Has to follow the class_ definition, since a RegistryView can be cast to Python only once its
  // type is bound.
  m.attr("addon_kinds") = nb::cast(ap::RegistryView{});

  // Arguments marked none() accept None; for the others the binding raises a TypeError before the
  // function is entered.
  m.def("extend_shape_infer", &ap::extend_shape_infer, "ir"_a.none(), "node"_a, "in_shapes"_a, "in_dtypes"_a);
  m.def("extend_infer", &ap::extend_infer, "ir"_a.none(), "node"_a, "inputs"_a, "inters"_a.none(),
        "quant_tab"_a.none());
  m.def("update_model_value_info", &ap::update_model_value_info, "ir"_a, "model"_a, "dynamic"_a.none() = false);
  m.def("_infer_shape_via_type_proto", &ap::infer_shape_via_type_proto, "ir"_a, "model"_a, "node"_a,
        "input_types"_a, "in_datas"_a);
  m.def("_get_shape", &ap::get_shape, "type_proto"_a);
  // A host run's quantisation table, read once for the run by the computes it reaches
  // (`with _RunTable(quant_tab): ...` around the run's extended nodes).
  nb::class_<RunTableScope>(m, "_RunTable")
      .def(nb::init<nb::handle>(), "quant_tab"_a.none())
      .def("__enter__", [](nb::handle self) {
        // self is taken as a handle so that the very same Python object can be returned and `with
        // ... as t` binds the scope itself.
        auto& s = nb::cast<RunTableScope&>(self);
        // Entering again while a table is live keeps that table. After an exit, a new entry builds
        // a fresh one from the same source.
        if (!s.live) s.live = std::make_unique<vexo::addon::RunTable>(s.source.ptr());
        return nb::borrow(self);
      })
      .def("__exit__", [](RunTableScope& s, nb::args) { s.live.reset(); });
  m.def("fake_quant", &ap::fake_quant, "tensor"_a, "attr"_a, "ir"_a, "node"_a, "inters"_a.none(),
        "quant_tab"_a.none(), "dtype"_a.none() = nb::none(), "qtype"_a.none() = nb::none());
}
