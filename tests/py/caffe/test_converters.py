"""The layer converters: a layer message in, the node's op type, its attributes in key
order and its output shapes out; and the naming table."""
import importlib

import numpy as np
import pytest
from google.protobuf import text_format

from vexo.base.convertor.caffe.proto import caffe_pb2
from vexo.base.convertor.caffe.src import c2oObject, layer_table


def L(text="", type="X", name="l"):
    return text_format.Merge(f'name: "{name}" type: "{type}" {text}', caffe_pb2.LayerParameter())


def op(module):
    return importlib.import_module(f"vexo.base.convertor.caffe.src.OPs.{module}")


X4 = [[1, 3, 112, 112]]

# (module, create function, layer, extra arguments after input_shape, input_shape,
#  op type, attributes as (key, value) pairs in order, output shapes)
CASES = {
    "maxpool_ceil": ("Pooling", "createPooling", L("pooling_param { kernel_size: 3 stride: 2 }"), (), X4,
                     "MaxPool", [("kernel_shape", [3, 3]), ("strides", [2, 2]), ("pads", [0, 0, 1, 1])],
                     [[1, 3, 56, 56]]),
    "maxpool_floor": ("Pooling", "createPooling", L("pooling_param { kernel_size: 3 stride: 2 }"), (False,), X4,
                      "MaxPool", [("kernel_shape", [3, 3]), ("strides", [2, 2]), ("pads", [0, 0, 0, 0])],
                      [[1, 3, 55, 55]]),
    "maxpool_pad_ceil": ("Pooling", "createPooling", L("pooling_param { kernel_size: 3 stride: 2 pad: 1 }"), (),
                         X4, "MaxPool", [("kernel_shape", [3, 3]), ("strides", [2, 2]), ("pads", [1, 1, 2, 2])],
                         [[1, 3, 57, 57]]),
    # 7 + 2 - 2 = 7 rounds up to a fifth window, which would start in the end pad: dropped
    "maxpool_pad_last_window": ("Pooling", "createPooling", L("pooling_param { kernel_size: 2 stride: 2 pad: 1 }"),
                                (), [[1, 3, 7, 7]], "MaxPool",
                                [("kernel_shape", [2, 2]), ("strides", [2, 2]), ("pads", [1, 1, 1, 1])],
                                [[1, 3, 4, 4]]),
    # 7 - 2 = 5 rounds up to a third window of stride 3; an end pad of 2 would be the kernel's
    "maxpool_wide_stride": ("Pooling", "createPooling", L("pooling_param { kernel_size: 2 stride: 3 }"), (),
                            [[1, 3, 7, 7]], "MaxPool",
                            [("kernel_shape", [2, 2]), ("strides", [3, 3]), ("pads", [0, 0, 1, 1])],
                            [[1, 3, 3, 3]]),
    "avgpool_hw": ("Pooling", "createPooling",
                   L("pooling_param { pool: AVE kernel_h: 2 kernel_w: 4 stride_h: 3 stride_w: 1 pad_h: 1 }"), (),
                   [[1, 3, 13, 13]], "AveragePool",
                   # a sixth row of windows would start at 15, past the input and its begin pad
                   [("kernel_shape", [2, 4]), ("strides", [3, 1]), ("pads", [1, 0, 1, 0]), ("count_include_pad", 1)],
                   [[1, 3, 5, 10]]),
    "global_max": ("Pooling", "createPooling", L("pooling_param { global_pooling: true }"), (), X4,
                   "GlobalMaxPool", [], [[1, 3, 1, 1]]),
    "deconv": ("ConvTranspose", "createConvTranspose",
               L("convolution_param { num_output: 8 kernel_size: 4 stride: 2 pad: 1 group: 2 }"), (),
               [[1, 16, 10, 20]], "ConvTranspose",
               [("dilations", [1, 1]), ("group", 2), ("kernel_shape", [4, 4]), ("pads", [1, 1, 1, 1]),
                ("strides", [2, 2])], [[1, 8, 20, 40]]),
    # (i - 1) * s + d * (k - 1) + 1 - 2p
    "deconv_dilated": ("ConvTranspose", "createConvTranspose",
                       L("convolution_param { num_output: 2 kernel_size: 3 dilation: 2 pad_h: 1 }"), (),
                       [[1, 4, 5, 5]], "ConvTranspose",
                       [("dilations", [2, 2]), ("group", 1), ("kernel_shape", [3, 3]), ("pads", [1, 0, 1, 0]),
                        ("strides", [1, 1])], [[1, 2, 7, 9]]),
    # two values are (height, width), as for pads and strides
    "deconv_dilated_per_axis": ("ConvTranspose", "createConvTranspose",
                                L("convolution_param { num_output: 2 kernel_size: 3 dilation: 1 dilation: 3 }"), (),
                                [[1, 4, 5, 5]], "ConvTranspose",
                                [("dilations", [1, 3]), ("group", 1), ("kernel_shape", [3, 3]), ("pads", [0, 0, 0, 0]),
                                 ("strides", [1, 1])], [[1, 2, 7, 11]]),
    "prod": ("Eltwise", "createEltwise", L("eltwise_param { operation: PROD }"), (), [[1, 3, 1, 1], [1, 3, 8, 8]],
             "Mul", [], [[1, 3, 8, 8]]),
    "sum_first_shape": ("Eltwise", "createEltwise", L(), (), [[1, 3, 1, 1], [1, 3, 8, 8]], "Add", [],
                        [[1, 3, 1, 1]]),
    "sum_all_ones": ("Eltwise", "createEltwise", L("eltwise_param { coeff: 1 coeff: 1 coeff: 1 }"), (),
                     [[2, 3]] * 3, "Add", [], [[2, 3]]),
    "sub": ("Eltwise", "createEltwise", L("eltwise_param { coeff: 1.0 coeff: -1.0 }"), (), [[2, 3]] * 2,
            "Sub", [], [[2, 3]]),
    "max_tie": ("Eltwise", "createEltwise", L("eltwise_param { operation: MAX }"), (), [[2, 6], [3, 4], [4, 0]],
                "Max", [], [[2, 6]]),
    "resize_sizes": ("Resize", "createResize",
                     L("resize_param { interp_mode: NEAREST height: 64 width: 48 }", "Resize"), (),
                     [[1, 3, 32, 24]], "Resize", [("mode", "nearest")], [[1, 3, 64, 48]]),
    "resize_upsample_scales": ("Resize", "createResize", L("upsample_param { scale: 3 }", "Upsample"), (),
                               [[1, 16, 10, 12]], "Resize",
                               [("coordinate_transformation_mode", "asymmetric"), ("mode", "nearest")],
                               [[1, 16, 30, 36]]),
    "unpool_computed": ("UnPooling", "createUnPooling", L(), ([[], [21, 25]],), [[1, 64, 10, 12]], "MaxUnpool",
                        [("kernel_shape", [2, 2]), ("strides", [2, 2]), ("pads", [0, 0, 0, 0])],
                        [[1, 64, 20, 24]]),
    "unpool_explicit": ("UnPooling", "createUnPooling", L(), ([[19, 23], [20, 24]],), [[1, 64, 10, 12]],
                        "MaxUnpool", [("kernel_shape", [2, 2]), ("strides", [2, 2]), ("pads", [0, 0, 1, 1])],
                        [[1, 64, 19, 23]]),
    "gemm": ("Gemm", "createGemm", L(), (1000,), [[1, 256, 7, 7]], "Gemm",
             [("alpha", 1.0), ("beta", 1.0), ("transA", 0), ("transB", 1)], [[1, 1000]]),
    "matmul": ("DotLayer", "createDotLayer", L(), (), [[1, 6, 3], [3, 7]], "MatMul", [], [[1, 6, 7]]),
    "upsample": ("Upsample", "createUpsample", L("upsample_param { scale: 2 }"), (), [[1, 16, 13, 13], [9]],
                 "Upsample", [("mode", "nearest")], [[1, 16, 26, 26]]),
    "tile": ("Tile", "createTile", L("tile_param { axis: -1 tiles: 3 }"), (), [[2, 8]], "Tile", [], [[2, 24]]),
    "crop": ("Crop", "createCrop", L(), (), [[1, 3, 224, 224], [1, 3, 200, 180], [9]], "Slice", [],
             [[1, 3, 200, 180]]),
    "reducel2": ("ReduceL2", "createReduceL2", L(), (), [[1, 256, 7, 7]], "ReduceL2", [("keepdims", 1)],
                 [[1, 1, 1, 1]]),
    "roipool": ("ROIPooling", "createROIPooling",
                L("roi_pooling_param { pooled_h: 6 pooled_w: 8 spatial_scale: 0.0625 }"), (),
                [[1, 512, 38, 50], [300, 5]], "MaxRoiPool",
                [("pooled_shape", [6, 8]), ("spatial_scale", 0.0625)], [[300, 512, 6, 8]]),
    "relu": ("ReLU", "createRelu", L("relu_param { negative_slope: -0.0 }"), (), X4, "Relu", [], X4),
    "leaky": ("ReLU", "createRelu", L("relu_param { negative_slope: 0.25 }"), (), X4, "LeakyRelu",
              [("alpha", 0.25)], X4),
    "normalize": ("LpNormalization", "createLpNormalization",
                  L("norm_param { across_spatial: false }", "Normalize"), (), X4, "LpNormalization",
                  [("axis", 1), ("p", 2)], X4),
    "lp_other_type": ("LpNormalization", "createLpNormalization", L("", "normalize"), (), X4, "LpNormalization",
                      [("axis", -1), ("p", 2)], X4),
    "hardsigmoid": ("HardSigmoid", "createHardSigmoid", L(), (), X4, "HardSigmoid",
                    [("alpha", 0.20000000298023224), ("beta", 0.5)], X4),
    # the layer's k, not a fixed 1.0
    "lrn": ("LRN", "createLRN", L("lrn_param { local_size: 3 alpha: 0.5 beta: 0.75 k: 2 }"), (), X4, "LRN",
            [("alpha", 0.5), ("beta", 0.75), ("bias", 2.0), ("size", 3)], X4),
    "dropout": ("Dropout", "createDropout", L("dropout_param { dropout_ratio: 0.25 }"), (), X4, "Dropout", [], X4),
    "exnonlinear": ("exNonlinear", "createActivation", L("", "HardSwishHK"), (), X4, "exNonlinear",
                    [("type", "HardSwishHK")], X4),
    "div": ("Div", "createDiv", L(), (), [[1, 3, 4, 4]] * 2, "Div", [], [[1, 3, 4, 4]] * 2),
    "bnll": ("BNLL", "createBNLL", L(), (), X4, "Softplus", [], X4),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_converter(case):
    module, fn, layer, extra, input_shape, op_type, attrs, out = case
    node = getattr(op(module), fn)(layer, "n", ["x", "w"][:len(input_shape)], ["y"], input_shape, *extra)
    assert (node.name, node.op_type, node.outputs) == ("n", op_type, ["y"])
    assert list(node.dict.items()) == attrs
    assert node.output_shape == out


def test_createAdd_and_the_others_of_the_family_take_no_coefficients():
    for module, fn, op_type in [("TanH", "createTanH", "Tanh"), ("PRelu", "createPRelu", "PRelu"),
                                ("Add", "createAdd", "Add"), ("Sigmoid", "createSigmoid", "Sigmoid")]:
        node = getattr(op(module), fn)(L("eltwise_param { coeff: 3 }"), "n", ["a", "b"], ["y"], [[2], [2]])
        assert (node.op_type, node.dict, node.inputs) == (op_type, {}, ["a", "b"])


def test_pooling_shape_rule_enlarges_the_callers_end_pads():
    pooling = op("Pooling")
    layer = L("pooling_param { kernel_size: 3 stride: 2 }")
    attrs = pooling.getPoolingAttri(layer, True)
    pads = attrs["pads"]
    assert pooling.getPoolingOutShape(X4, layer, attrs, with_indices=True) == [[1, 3, 56, 56]] * 2
    assert attrs["pads"] is pads and pads == [0, 0, 1, 1]
    exact = pooling.getPoolingAttri(layer, True)
    assert pooling.getPoolingOutShape([[1, 3, 13, 13]], layer, exact) == [[1, 3, 6, 6]]
    assert exact["pads"] == [0, 0, 0, 0]


def caffe_average(x, k, s, pad, out_hw):
    """Average pooling as the source framework does it: a window's divisor counts the layer's
    pad but stops at its end, wherever the ceil rounding lets the window run past it."""
    h, w = x.shape[2:]
    out = np.zeros(x.shape[:2] + tuple(out_hw), np.float32)
    for i in range(out_hw[0]):
        for j in range(out_hw[1]):
            h0, w0 = i * s - pad, j * s - pad
            h1, w1 = min(h0 + k, h + pad), min(w0 + k, w + pad)
            n = (h1 - h0) * (w1 - w0)
            out[:, :, i, j] = x[:, :, max(h0, 0):min(h1, h), max(w0, 0):min(w1, w)].sum(axis=(2, 3)) / n
    return out


@pytest.mark.parametrize("size, k, s", [(112, 3, 2), (7, 2, 3), (13, 3, 2)])
def test_average_pooling_rounded_up_divides_like_the_source_layer(size, k, s):
    import onnxruntime as ort
    from onnx import TensorProto, helper
    layer = L(f"pooling_param {{ pool: AVE kernel_size: {k} stride: {s} }}")
    node = op("Pooling").createPooling(layer, "n", ["x"], ["y"], [[1, 2, size, size]])
    graph = helper.make_graph([helper.make_node("AveragePool", ["x"], ["y"], **node.dict)], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, size, size])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    x = np.random.default_rng(0).random((1, 2, size, size), dtype=np.float32)
    y = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"]).run(None, {"x": x})[0]
    assert list(y.shape) == node.output_shape[0]
    np.testing.assert_allclose(y, caffe_average(x, k, s, 0, y.shape[2:]), rtol=1e-5, atol=1e-6)


def test_resize_returns_sizes_or_scales_and_stores_an_upsample_scale():
    resize = op("Resize")
    sized = L("resize_param { interp_mode: 3 height: 64 width: 48 }", "Resize")
    assert resize.getResizeOutShape(sized, [[1, 3, 32, 24]]) == ([[1, 3, 64, 48]], [[4]], "sizes", None)
    # height alone is no target size: the scales case, from resize_param's own scales
    half = L("resize_param { interp_mode: 2 height: 64 height_scale: 0.5 width_scale: 1.5 }", "Resize")
    assert resize.getResizeAttri(half) == {}
    assert resize.getResizeOutShape(half, [[1, 3, 32, 24]]) == ([[1, 3, 16.0, 36.0]], [[4]], "scales",
                                                               [[1.0, 1.0, 0.5, 1.5]])
    up = L("upsample_param { scale: 2 }", "Upsample")
    first = resize.getResizeOutShape(up, [[1, 16, 10, 12]])
    assert first == ([[1, 16, 20.0, 24.0]], [[4]], "scales", [[1.0, 1.0, 2.0, 2.0]])
    assert (up.resize_param.height_scale, up.resize_param.width_scale) == (2.0, 2.0)
    assert resize.getResizeOutShape(up, [[1, 16, 10, 12]]) == first
    with pytest.raises(IndexError):
        resize.getResizeAttri(L("", "Resize"))


def test_bn_takes_its_attributes_from_the_batchnorm_before_a_scale():
    bn = op("BatchNorm")
    layers = [L("batch_norm_param { eps: 0.25 moving_average_fraction: 0.5 }", "BatchNorm", "bn"),
              L("", "Scale", "sc"), L("", "BN", "other")]
    assert list(bn.getBNAttri(layers, 1).items()) == [("epsilon", 0.25), ("momentum", 0.5)]
    node = bn.createBN(layers, "n", ["x"], ["y"], [[1, 2, 3, 3]], 1)
    assert (node.op_type, node.layer_name, node.output_shape) == ("BatchNormalization", "sc", [[1, 2, 3, 3]])
    assert bn.getBNAttri(layers, 2) == {"epsilon": pytest.approx(1e-5), "momentum": pytest.approx(0.999)}
    shapes = [[1]]
    assert bn.getBNOutShape(shapes) is shapes and op("TanH").getTanHOutShape(shapes) is shapes
    # the pass-through shape functions hand back whatever they are given
    for given in (None, []):
        assert op("BNLL").getBNLLOutShape(given) is given and op("Div").getReduceL2OutShape(given) is given


@pytest.mark.parametrize("call, error, text", [
    (lambda: op("Pooling").createPooling(L("pooling_param { pad: 1 pad_w: 1 }", name="p1"), "n", ["x"], ["y"], X4),
     ValueError, "Pooling Layer: p1 pad[1] is conflicted with pad_h[0],pad_w[1]"),
    (lambda: op("Pooling").createPooling(L("pooling_param { pool: STOCHASTIC kernel_size: 2 }", name="p"), "n", ["x"], ["y"],
                                         X4),
     ValueError, "Pooling Layer: p pool STOCHASTIC is not supported"),
    (lambda: op("Eltwise").createEltwise(L("eltwise_param { operation: MAX }", name="e"), "n", ["x"], ["y"], [[0, 3]]),
     ValueError, "Eltwise Layer: e has no input with elements to take its output shape from"),
    (lambda: op("Eltwise").createEltwise(L("eltwise_param { coeff: -1 coeff: 1 }", name="e"), "n", ["x"], ["y"],
                                         X4 * 2),
     ValueError, "Eltwise Layer: e sum with coeff [-1.0, 1.0] is not supported"),
    # A difference of three bottoms would be a Sub of three inputs, which ONNX has not.
    (lambda: op("Eltwise").createEltwise(L("eltwise_param { coeff: 1 coeff: -1 }", name="e"), "n", ["a", "b", "c"],
                                         ["y"], X4 * 3),
     ValueError, "Eltwise Layer: e sum with coeff [1.0, -1.0] has 3 bottoms: one coefficient per bottom"),
    (lambda: op("Resize").createResize(L("resize_param { height: 8 width: 8 }", "Resize", "r"), "n", ["x"], ["y"], X4),
     IndexError, "Resize Layer: r gives no interp_mode"),
    (lambda: op("UnPooling").createUnPooling(L(), "n", ["x"], ["y"], X4), TypeError, "not subscriptable"),
    (lambda: op("UnPooling").createUnPooling(L(), "n", ["x"], ["y"], X4, [[19, 24], []]), IndexError, ""),
    # Reaching a size above the doubled one would take negative pads, which MaxUnpool refuses.
    (lambda: op("UnPooling").createUnPooling(L(name="up"), "n", ["x"], ["y"], X4, [[23, 24], [20, 24]]),
     ValueError, "UnPooling Layer: up output 23 x 24 is larger than 20 x 24, twice its input"),
    (lambda: op("UnPooling").createUnPooling(L(name="up"), "n", ["x"], ["y"], X4, [[19, 25], [20, 24]]),
     ValueError, "UnPooling Layer: up output 19 x 25 is larger than 20 x 24"),
    (lambda: op("DotLayer").getDotLayerOutShape([[2, 3]]), IndexError, ""),
    (lambda: op("Tile").getTileOutShape(L("tile_param { axis: 4 tiles: 2 }"), [[1, 2]]), IndexError, ""),
    (lambda: op("ROIPooling").getROIPoolingOutShape([[1, 2, 3, 4], [5]], {}), KeyError, "pooled_shape"),
    (lambda: op("ReLU").createRelu(L(), "n", ["x"], ["y"]), TypeError, ""),
])
def test_converter_errors(call, error, text):
    with pytest.raises(error, match=text.replace("[", r"\[").replace("]", r"\]") if text else None):
        call()


def test_node_builder_and_naming_table():
    node = c2oObject.c2oNode(L(), "n", "Relu", ["x"], ["y"], [[1]], [[1]])
    assert node.dict == {} and node.output_shape == [[1]]
    assert list(c2oObject.c2oNode(L(), "n", "Foo", [], [], [], [], dict={"b": 1, "a": [2]}).dict) == ["b", "a"]
    # Attributes that are no dict, or values of another kind, are refused by name, not lost.
    for attrs, text in [([("a", 1)], "must be a dict of names to values, got list"),
                        ({"alpha": np.float32(0.5)}, "attribute 'alpha' must be an integer, float"),
                        ({"scales": [1.5, 2.0]}, "attribute 'scales' must be a list of integers")]:
        with pytest.raises(TypeError, match=text):
            c2oObject.c2oNode(L(), "n", "Foo", [], [], [], [], dict=attrs)
    # A text where a list of names is asked would be walked into one tensor per character, and
    # a name of another type printed into one that no layer makes.
    for call, text in [
        (lambda: c2oObject.c2oNode(L(name="conv1"), "n", "Relu", "conv1", ["y"], [[1]], [[1]]),
         "The node of layer 'conv1': inname must be a list of tensor names, got 'conv1' of type str"),
        (lambda: c2oObject.c2oNode(L(name="conv1"), "n", "Relu", ["x"], ["y", 2], [[1]], [[1]]),
         r"The node of layer 'conv1': outname\[1\] must be a tensor name \(a text\), got 2 of type int"),
        (lambda: c2oObject.c2oNode(L(name="conv1"), "n", "Relu", [b"x"], ["y"], [[1]], [[1]]),
         r"The node of layer 'conv1': inname\[0\] must be a tensor name \(a text\), got b'x' of type bytes"),
        (lambda: c2oObject.c2oNode(L(name="conv1"), "n", "Relu", ["x"], ["y"], [[1]], "14"),
         r"The node of layer 'conv1': output_shape must be a list of shapes \(lists of integers\), got '14'"),
        (lambda: op("ReLU").createRelu(L(name="r1"), "n", "x", ["y"], [[1]]),
         "The node of layer 'r1': inname must be a list of tensor names"),
        (lambda: op("Pooling").createPooling(L(name="p1"), "n", ["x"], "y", X4),
         "The node of layer 'p1': outname must be a list of tensor names"),
    ]:
        with pytest.raises(TypeError, match=text):
            call()
    assert c2oObject.c2oNode(L(), "n", "Relu", ("x",), ("y",), [[1]], [[1]]).inputs == ["x"]
    assert len(layer_table.op_pname) == 19 and list(layer_table.op_pname) == list(layer_table.op_ptype)
    assert all(len(layer_table.op_pname[k]) == len(layer_table.op_ptype[k]) for k in layer_table.op_pname)
    assert layer_table.op_pname["InnerProduct"] == ["_W", "_B"] and layer_table.op_pname["Clip"] == ["min", "max"]
    assert layer_table.op_ptype["Resize"] == [1, 1, 7] and "ReLU" not in layer_table.op_pname


def test_converter_names_outputs_nodes_and_initialisers_for_both_check_engines():
    from vexo.base.convertor.caffe.src.caffe2onnx import Caffe2Onnx
    from caffe_nets import input_layer, layer, net
    d = net(input_layer("data", (1, 3, 4, 4)),
            layer("conv1", "Convolution", ["data"], convolution_param=dict(num_output=2, kernel_size=[1])),
            layer("relu1", "ReLU", ["conv1"], ["conv1"]),
            layer("up", "Upsample", ["conv1"], upsample_param=dict(scale=2)))
    conv = Caffe2Onnx(d, None, "tmp.onnx", inputname=None)
    model = conv.createOnnxModel()
    g = model.graph
    assert [i.name for i in g.input] == ["data"]
    # An in-place top is renamed blob#k; each node bears its layer's name.
    assert [(n.name, n.op_type, list(n.output)) for n in g.node] == [
        ("conv1", "Conv", ["conv1"]), ("relu1", "Relu", ["conv1#1"]), ("up", "Resize", ["up"])]
    assert [o.name for o in g.output] == ["up"]
    assert [t.name for t in g.initializer] == ["conv1_W", "conv1_b", "up_roi", "up_scales"]
    # The platform build and OpenCV have no single-bottom Upsample of this kind.
    assert (conv.infer_by_qzcaffe, conv.infer_by_opencv) == (False, False)
    plain = Caffe2Onnx(net(*d.layer[:3]), None, "tmp.onnx")
    plain.createOnnxModel()
    assert (plain.infer_by_qzcaffe, plain.infer_by_opencv) == (True, True)
    # A silenced blob is no output of the network.
    silenced = Caffe2Onnx(net(*d.layer[:3], layer("side", "Sigmoid", ["data"]), layer("mute", "Silence", ["side"], [])),
                          None, "tmp.onnx").createOnnxModel()
    assert [o.name for o in silenced.graph.output] == ["conv1#1"]
