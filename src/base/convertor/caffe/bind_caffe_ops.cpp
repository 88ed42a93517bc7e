// The converter modules of OPs, one bind function each. The shape functions that hand
// their argument back return the caller's own object, as nothing is computed there.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "base/convertor/caffe/bind_caffe.h"
#include "base/convertor/caffe/src/OPs/ops.h"
#include "common/py/bridge.h"

namespace vexo::caffe_py {

using namespace nb::literals;
namespace ops = caffe_fe::ops;
using caffe_fe::Layer;
using caffe_fe::Shapes;

namespace {

using Create = caffe_fe::C2oNode (*)(const Layer&, const std::string&, const caffe_fe::Names&,
                                     const caffe_fe::Names&, const Shapes&);

// Binds a create function that has the common five arguments. The layer is converted first so that
// errors can name it. The remaining conversions are arguments of one call, whose order C++ leaves
// open, so with two bad arguments either error may be the one raised.
void def_create(nb::module_& m, const char* name, Create f) {
  m.def(
      name,
      [f](nb::handle layer, const std::string& nodename, nb::handle inname, nb::handle outname, nb::handle input_shape) {
        const Layer l = layer_from(layer);
        return f(l, nodename, names_from(inname, l.name(), "inname"), names_from(outname, l.name(), "outname"),
                 shapes_from(input_shape, node_field(l, "input_shape")));
      },
      "layer"_a, "nodename"_a, "inname"_a, "outname"_a, "input_shape"_a);
}

void def_identity_shape(nb::module_& m, const char* name) {
  // Nothing is read, so nothing is refused: None comes back as None.
  m.def(name, [](nb::handle input_shape) { return nb::borrow(input_shape); }, "input_shape"_a.none());
}

// Binds a function that reads attributes from a layer alone. The layer is a converted copy, so f
// cannot change the caller's message, and the dict returned is new each time.
void def_attri(nb::module_& m, const char* name, caffe_fe::Attrs (*f)(const Layer&)) {
  m.def(name, [f](nb::handle layer) { return attrs_to(f(layer_from(layer))); }, "layer"_a);
}

// Fixes the operator name at compile time so that the result is an ordinary function matching
// Create. A lambda capturing the name would not convert to that function pointer type.
template <const char* Op>
caffe_fe::C2oNode plain(const Layer& layer, const std::string& nodename, const caffe_fe::Names& inname,
                        const caffe_fe::Names& outname, const Shapes& input_shape) {
  return ops::create_plain(Op, layer, nodename, inname, outname, input_shape);
}

// These are named arrays because a string literal cannot itself be a template argument, while an
// array with static storage can.
constexpr char kTanh[] = "Tanh";
constexpr char kPRelu[] = "PRelu";
constexpr char kDiv[] = "Div";
constexpr char kAdd[] = "Add";
constexpr char kSigmoid[] = "Sigmoid";
// Softplus computes log(1 + exp(x)), the same function as Caffe's BNLL, so bind_BNLL passes this
// name.
constexpr char kSoftplus[] = "Softplus";

// The scales case gives the products of integer sizes and float scales as floats.
nb::tuple resize_out(const ops::ResizeOut& r) {
  nb::list shape;
  // The first two dimensions are integers in both cases; only height and width change type. With
  // sizes a shape may read [1, 3, 20, 20], with scales [1, 3, 20.0, 20.0]. The sizes case needs
  // four entries in r.output_shape, the scales case only two.
  shape.append(nb::int_(r.output_shape[0]));
  shape.append(nb::int_(r.output_shape[1]));
  if (r.sizes) {
    shape.append(nb::int_(r.output_shape[2]));
    shape.append(nb::int_(r.output_shape[3]));
  } else {
    shape.append(nb::float_(r.height));
    shape.append(nb::float_(r.width));
  }
  nb::list output_shape, param_shape, four;
  output_shape.append(shape);
  // The parameter is a vector with one value per dimension of a four-dimensional tensor, hence the
  // shape [[4]] for sizes and scales alike.
  four.append(nb::int_(4));
  param_shape.append(four);
  // Stays None in the sizes case. With scales it becomes a list holding one list of floats, nested
  // in the same way as the shapes.
  nb::object scale_param = nb::none();
  if (!r.sizes) {
    nb::list s;
    for (double v : r.scale_param) s.append(nb::float_(v));
    nb::list outer;
    outer.append(s);
    scale_param = outer;
  }
  // Python receives four items in a fixed order: output shape, parameter shape, the word "sizes"
  // or "scales", and the scales or None.
  return nb::make_tuple(output_shape, param_shape, nb::str(r.sizes ? "sizes" : "scales"), scale_param);
}

// The Caffe layer a Python layer list holds at `index` (host indexing rules), and the one
// before it when that is a Scale: all a BatchNorm conversion reads.
struct BNLayers {
  // Owns the converted layers that `list` points into. Copying this struct would leave the copy's
  // pointers aimed at the original's layers, so it should only be moved or built in place; moving
  // a vector keeps its elements where they are.
  std::vector<Layer> owned;
  ops::LayerList list;
  // Position within `list`, not within the caller's Python list: 1 when a preceding layer was
  // added, otherwise 0.
  int64_t index = 0;
};

// Converts at most two layers instead of the whole net. For index 3, a Scale there gives layers 2
// and 3 with index 1, and any other type gives layer 3 alone with index 0.
BNLayers bn_layers(nb::handle layers, nb::handle index) {
  BNLayers out;
  const int64_t i = py::to_int64(index);
  Layer at = layer_from(layers[index]);
  if (at.type() == "Scale") {
    // Pushed before the Scale itself, so that the layer at index - 1 in the small list is the same
    // one as in the caller's list. A negative index works too: for -1 this reads -2.
    out.owned.push_back(layer_from(layers[nb::int_(i - 1)]));
    out.index = 1;
  }
  out.owned.push_back(std::move(at));
  // Pointers are taken only after the last push_back, since a growing vector moves its elements
  // and would leave earlier pointers dangling.
  for (const Layer& l : out.owned) out.list.push_back(&l);
  return out;
}

}  // namespace

// The shape function takes the input shape before the layer, while Resize and Tile take the layer
// first; Python callers passing by position depend on each order.
void bind_Upsample(nb::module_& m) {
  def_attri(m, "getUpsampleAttri", &ops::getUpsampleAttri);
  m.def(
      "getUpsampleOutShape",
      [](nb::handle input_shape, nb::handle layer) {
        return shapes_to(ops::getUpsampleOutShape(shapes_from(input_shape), layer_from(layer)));
      },
      "input_shape"_a, "layer"_a);
  def_create(m, "createUpsample", &ops::createUpsample);
}

// Both functions here take the layer list and an index instead of a single layer, because a Scale
// is converted together with the layer before it.
void bind_BatchNorm(nb::module_& m) {
  m.def(
      "getBNAttri",
      [](nb::handle layers, nb::handle index) {
        BNLayers l = bn_layers(layers, index);
        return attrs_to(ops::getBNAttri(l.list, l.index));
      },
      "layers"_a, "index"_a);
  def_identity_shape(m, "getBNOutShape");
  m.def(
      "createBN",
      [](nb::handle layers, const std::string& nodename, nb::handle inname, nb::handle outname,
         nb::handle input_shape, nb::handle index) {
        BNLayers l = bn_layers(layers, index);
        // The layer at the index names the node in error messages, so for a Scale the texts carry
        // the Scale's name and not that of the layer before it. at() would throw on an index
        // outside the list.
        const Layer& at = *l.list.at(static_cast<size_t>(l.index));
        return ops::createBN(l.list, nodename, names_from(inname, at.name(), "inname"),
                             names_from(outname, at.name(), "outname"),
                             shapes_from(input_shape, node_field(at, "input_shape")), l.index);
      },
      "layers"_a, "nodename"_a, "inname"_a, "outname"_a, "input_shape"_a, "index"_a);
}

void bind_Pooling(nb::module_& m) {
  m.attr("vexoLog") = nb::module_::import_("vexo.api.vexo_log").attr("VEXOLog");
  m.def(
      "getPoolingAttri",
      [](nb::handle layer, nb::handle ceil_mode) {
        return attrs_to(ops::getPoolingAttri(layer_from(layer), py::truthy(ceil_mode)));
      },
      "layer"_a, "ceil_mode"_a.none());
  m.def(
      "getPoolingOutShape",
      [](nb::handle input_shape, nb::handle layer, nb::handle dict, nb::handle with_indices, nb::handle ceil_mode) {
        // A C++ copy of the caller's dict, which the shape function may change; hence the explicit
        // write-back of the pads below.
        caffe_fe::Attrs attrs = attrs_from(dict);
        Shapes out = ops::getPoolingOutShape(shapes_from(input_shape), layer_from(layer), attrs,
                                             py::truthy(with_indices), py::truthy(ceil_mode));
        // The enlarged end pads land in the caller's own list, which the node then gets.
        nb::object pads = dict["pads"];
        const auto& p = attrs.ints("pads");
        // Starts at 2 because the first two of the four pads are the begins, which stay as they
        // are. For pads [0, 0, 1, 1] only positions 2 and 3 are written.
        for (size_t i = 2; i < p.size(); ++i) pads[nb::int_(i)] = nb::int_(p[i]);
        return shapes_to(out);
      },
      "input_shape"_a, "layer"_a, "dict"_a, "with_indices"_a.none() = false, "ceil_mode"_a.none() = true);
  // ceil_mode is on by default here and in getPoolingOutShape, whereas getPoolingAttri has no
  // default and needs it spelled out.
  m.def(
      "createPooling",
      [](nb::handle layer, const std::string& nodename, nb::handle inname, nb::handle outname, nb::handle input_shape,
         nb::handle ceil_mode) {
        const Layer l = layer_from(layer);
        return ops::createPooling(l, nodename, names_from(inname, l.name(), "inname"),
                                  names_from(outname, l.name(), "outname"),
                                  shapes_from(input_shape, node_field(l, "input_shape")), py::truthy(ceil_mode));
      },
      "layer"_a, "nodename"_a, "inname"_a, "outname"_a, "input_shape"_a, "ceil_mode"_a.none() = true);
}

// The attributes dict from getConvTransposeAttri can be passed straight to the shape function, as
// attrs_from reads back the value kinds that attrs_to writes.
void bind_ConvTranspose(nb::module_& m) {
  def_attri(m, "getConvTransposeAttri", &ops::getConvTransposeAttri);
  m.def(
      "getConvTransposeOutShape",
      [](nb::handle input_shape, nb::handle layer, nb::handle dict) {
        return shapes_to(ops::getConvTransposeOutShape(shapes_from(input_shape), layer_from(layer), attrs_from(dict)));
      },
      "input_shape"_a, "layer"_a, "dict"_a);
  def_create(m, "createConvTranspose", &ops::createConvTranspose);
}

void bind_Gemm(nb::module_& m) {
  def_attri(m, "getGemmAttri", &ops::getGemmAttri);
  m.def(
      "getGemmOutShape",
      [](nb::handle input_shape, nb::handle num_output) {
        // num_output comes from the caller as a separate argument here and in createGemm, and goes
        // through to_int64 before either computes anything.
        return shapes_to(ops::getGemmOutShape(shapes_from(input_shape), py::to_int64(num_output)));
      },
      "input_shape"_a, "num_output"_a);
  m.def(
      "createGemm",
      [](nb::handle layer, const std::string& nodename, nb::handle inname, nb::handle outname, nb::handle input_shape,
         nb::handle num_output) {
        const Layer l = layer_from(layer);
        return ops::createGemm(l, nodename, names_from(inname, l.name(), "inname"),
                               names_from(outname, l.name(), "outname"),
                               shapes_from(input_shape, node_field(l, "input_shape")), py::to_int64(num_output));
      },
      "layer"_a, "nodename"_a, "inname"_a, "outname"_a, "input_shape"_a, "num_output"_a);
}

void bind_DotLayer(nb::module_& m) {
  m.def(
      "getDotLayerOutShape",
      [](nb::handle input_shape) { return shapes_to(ops::getDotLayerOutShape(shapes_from(input_shape))); },
      "input_shape"_a);
  def_create(m, "createDotLayer", &ops::createDotLayer);
}

void bind_Resize(nb::module_& m) {
  def_attri(m, "getResizeAttri", &ops::getResizeAttri);
  m.def(
      "getResizeOutShape",
      [](nb::handle layer, nb::handle input_shape) {
        Layer l = layer_from(layer);
        // The core function takes a layer it may edit. Comparing the serialized bytes before and
        // after tells whether it did, so an unchanged message is not written back to Python.
        const std::string before = l.SerializeAsString();
        ops::ResizeOut r;
        try {
          r = ops::getResizeOutShape(l, shapes_from(input_shape));
        } catch (...) {
          // An edit made before the failure still reaches the caller's message, as edit_net does
          // for whole nets. Parsing input_shape is inside the try as well, but fails with the
          // layer unchanged.
          if (l.SerializeAsString() != before) assign_back(layer, l);
          throw;
        }
        if (l.SerializeAsString() != before) assign_back(layer, l);
        return resize_out(r);
      },
      "layer"_a, "input_shape"_a);
  m.def(
      "createResize",
      [](nb::handle layer, const std::string& nodename, nb::handle inname, nb::handle outname, nb::handle input_shape) {
        Layer l = layer_from(layer);
        const std::string before = l.SerializeAsString();
        // The layer is passed as an editable object, so its bytes are compared again once the node
        // exists and any edit is copied to the caller's message.
        caffe_fe::C2oNode node =
            ops::createResize(l, nodename, names_from(inname, l.name(), "inname"),
                              names_from(outname, l.name(), "outname"),
                              shapes_from(input_shape, node_field(l, "input_shape")));
        if (l.SerializeAsString() != before) assign_back(layer, l);
        return node;
      },
      "layer"_a, "nodename"_a, "inname"_a, "outname"_a, "input_shape"_a);
}

void bind_UnPooling(nb::module_& m) {
  def_attri(m, "getUnPoolingAttri", &ops::getUnPoolingAttri);
  m.def(
      "getUnPoolingOutShape",
      [](nb::handle input_shape, nb::handle layer, nb::handle dict) {
        return shapes_to(ops::getUnPoolingOutShape(shapes_from(input_shape), layer_from(layer), attrs_from(dict)));
      },
      "input_shape"_a, "layer"_a, "dict"_a);
  m.def(
      "createUnPooling",
      [](nb::handle layer, const std::string& nodename, nb::handle inname, nb::handle outname, nb::handle input_shape,
         nb::handle output_shape_) {
        // The argument defaults to None only so that it may be left out of the call; leaving it
        // out raises this error. The text is the one Python gives for indexing None, and the check
        // runs before the layer is converted.
        if (output_shape_.is_none()) throw TypeError("'NoneType' object is not subscriptable");
        const Layer l = layer_from(layer);
        return ops::createUnPooling(l, nodename, names_from(inname, l.name(), "inname"),
                                    names_from(outname, l.name(), "outname"),
                                    shapes_from(input_shape, node_field(l, "input_shape")),
                                    shapes_from(output_shape_, node_field(l, "output_shape")));
      },
      "layer"_a, "nodename"_a, "inname"_a, "outname"_a, "input_shape"_a, "output_shape_"_a.none() = nb::none());
}

// The three operation-specific creators are exposed beside createEltwise with the same arguments,
// so Python code can also call one directly.
void bind_Eltwise(nb::module_& m) {
  def_create(m, "createEltwise", &ops::createEltwise);
  def_create(m, "__createMul", &ops::eltwise_mul);
  def_create(m, "__createAdd", &ops::eltwise_add);
  def_create(m, "__createMax", &ops::eltwise_max);
}

// The shape function returns its argument object itself, so changing the result from Python
// changes the input shape as well. The same holds for every module that uses def_identity_shape.
void bind_TanH(nb::module_& m) {
  def_identity_shape(m, "getTanHOutShape");
  def_create(m, "createTanH", &plain<kTanh>);
}
void bind_PRelu(nb::module_& m) {
  def_identity_shape(m, "getPReluOutShape");
  def_create(m, "createPRelu", &plain<kPRelu>);
}
void bind_Div(nb::module_& m) {
  // Here this name hands its argument back, while the function of the same name in bind_ReduceL2
  // computes a new shape. Which one a caller gets depends on the module it imports from.
  def_identity_shape(m, "getReduceL2OutShape");
  def_create(m, "createDiv", &plain<kDiv>);
}
void bind_Add(nb::module_& m) {
  def_identity_shape(m, "getAddOutShape");
  def_create(m, "createAdd", &plain<kAdd>);
}
void bind_Sigmoid(nb::module_& m) {
  def_identity_shape(m, "getSigmoidOutShape");
  def_create(m, "createSigmoid", &plain<kSigmoid>);
}
void bind_BNLL(nb::module_& m) {
  def_identity_shape(m, "getBNLLOutShape");
  def_create(m, "createBNLL", &plain<kSoftplus>);
}

// Unlike the plain operators above, the creators from here to exNonlinear have their own core
// functions, each paired with an attribute reader for the same layer.
void bind_ReLU(nb::module_& m) {
  def_attri(m, "getReluAttri", &ops::getReluAttri);
  def_identity_shape(m, "getReluOutShape");
  def_create(m, "createRelu", &ops::createRelu);
}
void bind_LpNormalization(nb::module_& m) {
  def_attri(m, "getLpNormalizationAttri", &ops::getLpNormalizationAttri);
  def_identity_shape(m, "getLpNormalizationOutShape");
  def_create(m, "createLpNormalization", &ops::createLpNormalization);
}
void bind_HardSigmoid(nb::module_& m) {
  def_attri(m, "getHardSigmoidAttri", &ops::getHardSigmoidAttri);
  def_identity_shape(m, "getHardSigmoidOutShape");
  def_create(m, "createHardSigmoid", &ops::createHardSigmoid);
}
void bind_LRN(nb::module_& m) {
  def_attri(m, "getLRNAttri", &ops::getLRNAttri);
  def_identity_shape(m, "getLRNOutShape");
  def_create(m, "createLRN", &ops::createLRN);
}
void bind_Dropout(nb::module_& m) {
  def_attri(m, "getDropoutAttri", &ops::getDropoutAttri);
  def_identity_shape(m, "getDropoutOutShape");
  def_create(m, "createDropout", &ops::createDropout);
}
void bind_exNonlinear(nb::module_& m) {
  def_attri(m, "getActivationAttri", &ops::getActivationAttri);
  def_identity_shape(m, "getActivationOutShape");
  def_create(m, "createActivation", &ops::createActivation);
}

// No attribute function is bound: the output shape is worked out from the layer itself together
// with the input shape.
void bind_Tile(nb::module_& m) {
  m.def(
      "getTileOutShape",
      [](nb::handle layer, nb::handle input_shape) {
        return shapes_to(ops::getTileOutShape(layer_from(layer), shapes_from(input_shape)));
      },
      "layer"_a, "input_shape"_a);
  def_create(m, "createTile", &ops::createTile);
}

void bind_Crop(nb::module_& m) {
  m.def(
      "getConcatOutShape",
      [](nb::handle input_shape, nb::handle) { return shapes_to(ops::getConcatOutShape(shapes_from(input_shape))); },
      "input_shape"_a, "dict"_a.none());
  def_create(m, "createCrop", &ops::createCrop);
  // Does not fit def_create because it also takes the output shapes. They are checked under their
  // own field name, so an error tells the two shape lists apart.
  m.def(
      "createSlice",
      [](nb::handle layer, const std::string& nodename, nb::handle inname, nb::handle outname, nb::handle input_shape,
         nb::handle output_shape) {
        const Layer l = layer_from(layer);
        return ops::createSlice(l, nodename, names_from(inname, l.name(), "inname"),
                                names_from(outname, l.name(), "outname"),
                                shapes_from(input_shape, node_field(l, "input_shape")),
                                shapes_from(output_shape, node_field(l, "output_shape")));
      },
      "layer"_a, "nodename"_a, "inname"_a, "outname"_a, "input_shape"_a, "output_shape"_a);
}

// The shape depends on the input alone here, so neither the layer nor its attributes are asked
// for.
void bind_ReduceL2(nb::module_& m) {
  def_attri(m, "getReduceL2Attri", &ops::getReduceL2Attri);
  m.def(
      "getReduceL2OutShape",
      [](nb::handle input_shape) { return shapes_to(ops::getReduceL2OutShape(shapes_from(input_shape))); },
      "input_shape"_a);
  def_create(m, "createReduceL2", &ops::createReduceL2);
}

// The shape function reads the attributes dict rather than the layer, so a caller runs
// getROIPoolingAttri first and passes its result on. createROIPooling takes the layer directly and
// needs no dict.
void bind_ROIPooling(nb::module_& m) {
  def_attri(m, "getROIPoolingAttri", &ops::getROIPoolingAttri);
  m.def(
      "getROIPoolingOutShape",
      [](nb::handle input_shape, nb::handle dict) {
        return shapes_to(ops::getROIPoolingOutShape(shapes_from(input_shape), attrs_from(dict)));
      },
      "input_shape"_a, "dict"_a);
  def_create(m, "createROIPooling", &ops::createROIPooling);
}

}  // namespace vexo::caffe_py
