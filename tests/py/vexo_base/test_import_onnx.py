"""The ONNX importer and graph creation: the graph, the input metadata and the dynamic
shape sets it builds, and the messages of its refusals."""
import os
import pickle
import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, run_ort, vi
from vexo.api.vexo_api import VEXO


def two_input_model(shape_a=(1, 3, 8, 8), shape_b=(1, 3, 8, 8), elem_b=TensorProto.FLOAT, opset=13):
    nodes = [helper.make_node("Relu", ["a"], ["ra"], name="relu"),
             helper.make_node("Cast", ["b"], ["cb"], name="cast", to=TensorProto.FLOAT),
             helper.make_node("Add", ["ra", "cb"], ["y"], name="add")]
    return make_model(nodes, [vi("a", list(shape_a)), vi("b", list(shape_b), elem_b)], [vi("y", list(shape_a))],
                      opset=opset)


def save(tmp_path, model, name="m.onnx"):
    path = str(tmp_path / name)
    onnx.save(model, path)
    return path


def api_with(**options):
    api = VEXO()
    options.setdefault("target_platform", "sx900")
    assert api.config(**options) == 0
    return api


def raises(msg):
    return pytest.raises(ValueError, match=re.escape(msg))


def test_import_builds_the_graph_and_the_metadata(tmp_path, logs):
    path = save(tmp_path, two_input_model(elem_b=TensorProto.UINT8))
    api = api_with()
    logs.clear()
    assert api.load_onnx(path) == 0
    base = api.base
    assert base.ori_model_path == os.path.abspath(path)
    assert list(base.ir.inputs) == ["a", "b"] and list(base.ir.outputs) == ["y"]
    attrs = base.inputs_meta["attrs"]
    assert list(attrs) == ["a", "b", "y"]
    assert attrs["a"] == {"idx": 0, "shape": [1, 3, 8, 8], "layout": "nchw", "layout_ori": "nchw", "is_output": False,
                          "range": [0, 1], "origin_dynamic": False, "dtype": "float32", "mean": [0, 0, 0],
                          "std": [1, 1, 1], "rgb2bgr": False}
    assert attrs["b"]["dtype"] == "uint8" and attrs["b"]["idx"] == 1
    assert attrs["y"] == {"is_output": True, "idx": 0, "shape": [1, 3, 8, 8], "dtype": "float32", "layout": "nchw"}
    # Zeros and ones come with a warning for the float input only.
    assert logs.warnings == ["The config.mean_values is None, zeros will be set for input 0!",
                             "The config.std_values is None, ones will be set for input 0!"]
    assert base.input_feed is None and base.ori_outputs is None


@pytest.mark.parametrize("extra", ["w", "a", None])
def test_an_output_no_node_computes_is_left_out_with_a_warning(tmp_path, logs, extra):
    model = two_input_model()
    model.graph.initializer.append(init("w", np.ones(2, np.float32)))
    if extra:
        model.graph.output.append(vi(extra, [2] if extra == "w" else [1, 3, 8, 8]))
    api = api_with(mean_values=[[0] * 3, [0] * 3], std_values=[[1] * 3, [1] * 3])
    logs.clear()
    assert api.load_onnx(save(tmp_path, model)) == 0
    assert list(api.base.ir.outputs) == ["y"]
    assert logs.warnings == ([f"The graph output '{extra}' is no node's result (a constant or a graph input), it is "
                              "left out of the model!"] if extra else [])


# An input no node reads leaves the model; a caller feeding the model as saved would hand it one
# input too many. Inputs listed only because an initializer carries the name are not inputs.
@pytest.mark.parametrize("as_file", [True, False], ids=["file", "model object"])
def test_an_input_no_node_reads_is_left_out_with_a_warning(tmp_path, logs, as_file):
    model = two_input_model()
    model.graph.input.append(vi("z", [1, 3, 8, 8]))
    model.graph.initializer.append(init("w", np.ones(2, np.float32)))
    model.graph.input.append(vi("w", [2]))
    api = api_with(mean_values=[[0] * 3, [0] * 3], std_values=[[1] * 3, [1] * 3])
    logs.clear()
    if as_file:
        assert api.load_onnx(save(tmp_path, model)) == 0
    else:
        api.base._create_ir_and_inputs_meta(model)
    assert list(api.base.ir.inputs) == ["a", "b"]
    assert logs.warnings == ["The graph input 'z' is read by no node, it is left out of the model!"]


# A Constant whose tensor lives in an external file becomes a constant of the graph: an output
# it wrote is then no node's result either, and went at the next clean-up without a word.
@pytest.mark.parametrize("alone", [False, True])
def test_an_output_of_a_constant_held_in_an_external_file_is_left_out_with_a_warning(tmp_path, logs, alone):
    model = two_input_model()
    value = np.arange(64, dtype=np.float32).reshape(1, 1, 8, 8)
    model.graph.node.append(helper.make_node("Constant", [], ["k"], name="k", value=onnx.numpy_helper.from_array(value)))
    if alone:
        del model.graph.output[:]
    model.graph.output.append(vi("k", [1, 1, 8, 8]))
    path = str(tmp_path / "m.onnx")
    onnx.save(model, path, save_as_external_data=True, location="m.bin", size_threshold=0, convert_attribute=True)
    api = api_with(mean_values=[[0] * 3, [0] * 3], std_values=[[1] * 3, [1] * 3])
    logs.clear()
    if alone:
        with raises("All outputs ['k'] of model are no node's result (constants or graph inputs), The model is "
                    "invalid!"):
            api.load_onnx(path)
        return
    assert api.load_onnx(path) == 0
    assert list(api.base.ir.outputs) == ["y"]
    assert logs.warnings == ["The graph output 'k' is no node's result (a constant or a graph input), it is left out "
                             "of the model!"]
    api.base.ir.rebuild()
    assert list(api.base.ir.outputs) == ["y"]


@pytest.mark.parametrize("outputs, as_message", [(["w"], False), (["a", "w"], False), (["b"], True)],
                         ids=["a constant", "an input and a constant", "an input, given as a message"])
def test_a_model_whose_outputs_no_node_computes_is_refused_naming_them(tmp_path, logs, outputs, as_message):
    model = two_input_model()
    model.graph.initializer.append(init("w", np.ones(2, np.float32)))
    del model.graph.output[:]
    model.graph.output.extend(vi(n, [2] if n == "w" else [1, 3, 8, 8]) for n in outputs)
    api = api_with(mean_values=[[0] * 3, [0] * 3], std_values=[[1] * 3, [1] * 3])
    with raises(f"All outputs {outputs} of model are no node's result (constants or graph inputs), The model is "
                "invalid!"):
        if as_message:
            api.base._create_ir_and_inputs_meta(model)
        else:
            api.load_onnx(save(tmp_path, model))
    assert api.base.ir is None


@pytest.mark.parametrize("name, msg", [
    ("missing.onnx", "Model file {path} not exists!"),
    ("m.ONNX", "The extension of [m.ONNX] is not '.onnx', please check if the model is correct!"),
    ("m.pb", "The extension of [m.pb] is not '.onnx', please check if the model is correct!"),
])
def test_model_file_refusals(tmp_path, logs, name, msg):
    path = str(tmp_path / name)
    if name != "missing.onnx":
        onnx.save(two_input_model(), path)
    with raises(msg.format(path=path)):
        api_with().load_onnx(path)


ARR = np.zeros((1, 3, 8, 8), np.float32)


@pytest.mark.parametrize("inputs, sizes, values, outputs, msg", [
    (["a"], None, None, None, "If 'inputs' set, the 'input_size_list' should be set also!"),
    (None, [[1, 3, 8, 8]], None, ["y"], "If 'input_size_list' set, the 'inputs' should be set also!"),
    ("a", [[1]], None, None, "The inputs=a is invalid, need to be a list!"),
    (None, None, None, "y", "The outputs=y is invalid, need to be a list!"),
    (["a"], ([1, 3, 8, 8],), None, None, "The input_size_list=([1, 3, 8, 8],) is invalid! need to be a list of list!"),
    (["a"], [(1, 3)], None, None, "The input_size_list=[(1, 3)] is invalid, must be a list of list!"),
    (["a"], [[1, 0]], None, None, "The items of input_size_list [[1, 0]] must be integer greater than 0!"),
    (["a"], [[224.0]], None, None, "The items of input_size_list [[224.0]] must be integer greater than 0!"),
    (["a", "b"], [[1, 3, 8, 8]], None, None, "The size of 'input_size_list' needs to be the same as 'inputs'!"),
    (["a"], [[1, 3, 8, 8]], (None,), None, "The input_initial_val is invalid! need to be a list of ndarray!"),
    (["a"], [[1, 3, 8, 8]], [None, None], None, "The size of 'input_initial_val' needs to be the same as 'inputs'!"),
    (["a"], [[1, 3, 8, 8]], [ARR], None, "At least one item in 'input_initial_val' must be None!"),
    (["a", "b"], [[1, 3, 8, 8]] * 2, [[0], None], None, "Type of input_initial_val[0] is not np.ndarray!"),
    (["a", "b"], [[1, 3, 8, 8]] * 2, [ARR.astype(np.float64), None], None,
     "Unsupport input_initial_val[0].dtype: float64"),
    (["a", "b"], [[1, 4], [1, 3, 8, 8]], [np.zeros((1, 3), np.float32), None], None,
     "Shape of input_initial_val[0]=[1, 3] is invalid!"),
    (None, None, [None], ["y"], "If 'input_initial_val' set, the 'inputs' should be set also!"),
    # Names are tensor names, and an input is declared once.
    ([1, "b"], [[1, 3, 8, 8]] * 2, None, None, "The '1' in inputs=[1, 'b'] is invalid!"),
    (["a", "a"], [[1, 3, 8, 8]] * 2, None, None, "The 'a' in inputs=['a', 'a'] is invalid! it is given more than once!"),
    (None, None, None, ["y", None], "The 'None' in outputs=['y', None] is invalid!"),
    # Arrays where lists are asked: refused by name, whatever their truth value would be.
    (np.array(["a", "b"]), [[1]], None, None, "The inputs=['a' 'b'] is invalid, need to be a list!"),
    (None, None, None, np.array(["y", "ra"]), "The outputs=['y' 'ra'] is invalid, need to be a list!"),
    (["a"], np.array([[1, 3, 8, 8]]), None, None,
     "The input_size_list=[[1 3 8 8]] is invalid! need to be a list of list!"),
    (["a"], np.array([0]), None, None, "The input_size_list=[0] is invalid! need to be a list of list!"),
    (["a"], [np.array([1, 3, 8, 8])], None, None,
     "The input_size_list=[array([1, 3, 8, 8])] is invalid, must be a list of list!"),
    (["a"], [[1, 3, 8, 8]], np.array([ARR, ARR]), None,
     "The input_initial_val is invalid! need to be a list of ndarray!"),
    (["a"], [[1, 3, 8, 8]], np.array([0]), None, "The input_initial_val is invalid! need to be a list of ndarray!"),
    (["a"], [[1, 3, 8, 8]], np.zeros(()), None, "The input_initial_val is invalid! need to be a list of ndarray!"),
])
def test_crop_argument_refusals(tmp_path, logs, inputs, sizes, values, outputs, msg):
    path = save(tmp_path, two_input_model())
    with raises(msg):
        api_with().load_onnx(path, inputs, sizes, values, outputs)
    assert logs.warnings[0] == "If you don't need to crop the model, don't set 'inputs'/'input_size_list'/'outputs'!"


@pytest.mark.parametrize("sizes, values, msg", [
    (np.array([[[1, 3, 8, 8]]] * 2), None,
     "The input_size_list=[[[1 3 8 8]]\n\n [[1 3 8 8]]] is invalid! need to be a list of list of list!"),
    ([[[1, 3, 8, 8]]] * 2, np.array([0]), "The input_initial_val is invalid! need to be a list of list of ndarray!"),
])
def test_model_list_argument_refusals(tmp_path, logs, sizes, values, msg):
    paths = [save(tmp_path, two_input_model(), f"m{k}.onnx") for k in range(2)]
    with raises(msg):
        api_with().load_onnx(paths, ["a"], sizes, values, None)


def test_empty_crop_lists_count_as_not_given(tmp_path, logs):
    path = save(tmp_path, two_input_model())
    api = api_with()
    logs.clear()
    assert api.load_onnx(path, [], [[5]], [None], []) == 0
    assert "If you don't need to crop" not in " ".join(logs.warnings)
    assert list(api.base.inputs_meta["attrs"]) == ["a", "b", "y"]


def test_crop_to_new_inputs_with_an_initial_value_and_outputs(tmp_path, logs):
    path = save(tmp_path, two_input_model())
    api = api_with()
    logs.clear()
    val = np.ones((1, 3, 8, 8), np.float32)
    assert api.load_onnx(path, ["ra", "b"], [[1, 3, 8, 8], [1, 3, 8, 8]], [val, None], ["y"]) == 0
    assert logs.warnings[1] == ("The input 'ra' will be removed from the model,\n             Please don't forget to "
                                "remove the corresponding 'mean'/'std' of 'ra' in vexo.config!")
    attrs = api.base.inputs_meta["attrs"]
    assert list(api.base.ir.inputs) == ["b"] and list(attrs) == ["b", "y"] and attrs["b"]["idx"] == 0
    # Only outputs: the request carries None for the rest.
    api = api_with()
    assert api.load_onnx(path, None, None, None, ["ra"]) == 0
    assert list(api.base.ir.outputs) == ["ra"]


# PyTorch's dynamo exporter writes opset 20 unless told otherwise.
OPSET_REFUSAL = ("Unsupport onnx opset 20, need <= 19! Export the model at opset 19 or lower with the exporter's opset "
                 "version, e.g. torch.onnx.export(..., opset_version=19)!")


def test_opset_checks(tmp_path, logs):
    api = api_with()
    with raises(OPSET_REFUSAL):
        api.load_onnx(save(tmp_path, two_input_model(opset=20)))
    assert logs.errors[0] == OPSET_REFUSAL
    assert api.load_onnx(save(tmp_path, two_input_model(opset=19), "ok.onnx")) == 0
    model = two_input_model()
    model.opset_import.append(helper.make_opsetid("com.ms.internal.nhwc", 19))
    logs.clear()
    path = save(tmp_path, model, "nhwc.onnx")
    assert api.load_onnx(path) == 0
    assert logs.warnings[0].startswith("The 'com.ms.internal.nhwc' opset = 19, and onnxruntime only support to 18!\n")
    assert [o.version for o in api.base.ir.model.opset_import if o.domain == "com.ms.internal.nhwc"] == [18]
    assert onnx.load(path).opset_import[1].version == 19


@pytest.mark.parametrize("form, node, y_shape", [
    (dict(value_float=2.0), helper.make_node("Add", ["x", "k"], ["y"], name="use"), [1, 3]),
    (dict(value_floats=[1.0, 2.0, 3.0]), helper.make_node("Add", ["x", "k"], ["y"], name="use"), [1, 3]),
    (dict(value_int=1), helper.make_node("Gather", ["x", "k"], ["y"], name="use", axis=1), [1]),
    (dict(value_ints=[3, 1]), helper.make_node("Reshape", ["x", "k"], ["y"], name="use"), [3, 1]),
], ids=["value_float", "value_floats", "value_int", "value_ints"])
def test_constants_in_their_scalar_and_list_forms_are_imported(tmp_path, logs, form, node, y_shape):
    model = make_model([helper.make_node("Constant", [], ["k"], name="c", **form), node], [("x", [1, 3])],
                       [("y", y_shape)])
    onnx.checker.check_model(model, full_check=True)
    api = api_with()
    assert api.load_onnx(save(tmp_path, model)) == 0
    x = np.array([[0.5, -1.0, 4.0]], np.float32)
    np.testing.assert_array_equal(run_ort(api.base.ir.model, {"x": x})[0], run_ort(model, {"x": x})[0])


@pytest.mark.parametrize("first, refused", [
    ([("com.example", 25)], False),
    # an nhwc opset onnxruntime cannot take sends the file through the Python road
    ([("com.example", 25), ("com.ms.internal.nhwc", 19)], False),
    ([("com.example", 1)], True),
    ([("com.ms.internal.nhwc", 19)], True),
])
def test_the_opset_checked_is_the_default_domains_wherever_it_is_listed(tmp_path, logs, first, refused):
    model = two_input_model(opset=20 if refused else 13)
    default = list(model.opset_import)
    del model.opset_import[:]
    model.opset_import.extend([helper.make_opsetid(d, v) for d, v in first] + default)
    path = save(tmp_path, model)
    api = api_with()
    if refused:
        with raises(OPSET_REFUSAL):
            api.load_onnx(path)
    else:
        assert api.load_onnx(path) == 0 and api.base.ir.opset == 13


def test_a_channel_count_beyond_any_mean_list_is_refused(tmp_path, logs):
    # One mean and one std per channel: the model's channel count must not size them unchecked.
    path = save(tmp_path, two_input_model(shape_a=(1, 2**40, 1, 1), shape_b=(1, 2**40, 1, 1)))
    with raises("The channel dimension of input 'a' is 1099511627776, more than the 16777216 channels "
                "mean_values and std_values are kept for!"):
        api_with().load_onnx(path)


@pytest.mark.parametrize("options, error", [
    (dict(mean_values=[[1, 2]]), "The len of mean_values ([1.0, 2.0]) for input 0 is wrong, expect 3!"),
    (dict(std_values=[[1, 2, 3, 4]]), "The len of std_values ([1.0, 2.0, 3.0, 4.0]) for input 0 is wrong, expect 3!"),
    (dict(inputs_yuv_fmt=["nv12"]), "Model has 2 inputs, but ['nv12'] lenght is 1, NOT EQUAL"),
    (dict(inputs_yuv_fmt=["yuv", None]), 'Inputs_yuv_fmt only available in ["nv12","nv21"], but got yuv'),
])
def test_metadata_option_refusals(tmp_path, logs, options, error):
    path = save(tmp_path, two_input_model())
    api = api_with()
    # Set on the stored record: config itself refuses some of these earlier.
    for k, v in options.items():
        setattr(api.base.args, k, v)
    with raises(error):
        api.load_onnx(path)
    # The graph is kept and the metadata left empty.
    assert api.base.ir is not None and api.base.inputs_meta == {"attrs": {}}


@pytest.mark.parametrize("shape, error", [
    ([1, 3, 8], "Inputs_yuv_fmt require inputs shape has 4 dim(nchw), but got [1, 3, 8]"),
    ([1, 4, 8, 8], "Inputs_yuv_fmt require inputs channel as 3,but got [1, 4, 8, 8]"),
    ([2, 3, 8, 8], "Inputs_yuv_fmt require inputs batch as 1, but got [2, 3, 8, 8]"),
    ([1, 3, 10, 8], "To using yuv preprocess,HW must be divisible by 4. But we got [1, 3, 10, 8] for b"),
])
def test_yuv_checks_apply_to_every_input(tmp_path, logs, shape, error):
    model = two_input_model(shape_a=[1, 3, 8, 8], shape_b=shape)
    model.graph.node[2].op_type = "Sum"  # broadcasting aside, shapes only matter here
    path = save(tmp_path, make_model([helper.make_node("Relu", ["a"], ["y"], name="r"),
                                      helper.make_node("Relu", ["b"], ["z"], name="r2")],
                                     [("a", [1, 3, 8, 8]), ("b", shape)], [("y", [1, 3, 8, 8]), ("z", shape)]))
    with raises(error):
        api_with(inputs_yuv_fmt=["nv12", None]).load_onnx(path)


def test_configured_normalisation_and_reversed_inputs(tmp_path, logs):
    path = save(tmp_path, two_input_model(elem_b=TensorProto.UINT8))
    api = api_with()
    args = api.base.args
    args.mean_values, args.std_values = [[10, 10, 10], [1, 2, 3]], [[255, 255, 255], []]
    args.quant_img_RGB2BGR = [True]
    logs.clear()
    # Through graph creation directly, with the inputs named in reverse.
    api.base._create_ir_and_inputs_meta(onnx.load(path), ["b", "a"])
    attrs = api.base.inputs_meta["attrs"]
    assert (attrs["b"]["idx"], attrs["a"]["idx"]) == (0, 1)
    # b (uint8) reads entry 0: its mean is ignored; a (float) reads entry 1.
    assert attrs["b"]["mean"] == [0, 0, 0] and attrs["b"]["std"] == [1, 1, 1] and attrs["b"]["rgb2bgr"] is True
    assert attrs["a"]["mean"] == [1, 2, 3] and attrs["a"]["std"] == [1, 1, 1] and attrs["a"]["rgb2bgr"] is False
    # Records are derived in the graph's input order: a first.
    assert logs.warnings == ["The std_values for input 1 is empty, ones will be set!",
                             "Input dtype is 'uint8', the mean_values for input 0 are ignored!",
                             "Input dtype is 'uint8', the std_values for input 0 are ignored!"]


def test_input_size_list_conflict_and_missing_config(tmp_path, logs):
    model = two_input_model()
    api = api_with()
    with raises("Invalid shape = [1, 3, 8, 8] for input 'a', it's conflict with input_size_list = [1, 3, 9, 9]!"):
        api.base._create_ir_and_inputs_meta(model, None, [[1, 3, 9, 9], [1, 3, 8, 8]])
    from vexo.api.vexo_base import VEXOBase
    fresh = VEXOBase(None, False)
    with raises("Please call vexo.config first!"):
        fresh._create_ir_and_inputs_meta(model)
    assert fresh.ir is None


def dynamic_model():
    nodes = [helper.make_node("Relu", ["x"], ["y"], name="r")]
    return make_model(nodes, [vi("x", [1, 3, "h", "w"])], [vi("y", [1, 3, "h", "w"])])


def test_variable_dimensions_need_shape_sets(tmp_path, logs):
    path = save(tmp_path, dynamic_model())
    # The way out it names must be a parameter config takes.
    with raises("The input shape [1, 3, 'h', 'w'] of 'x' is not support!\n" + " " * 30 + "Please set the 'inputs' / "
                "'input_size_list' parameters of 'vexo.load_onnx', or set the 'dynamic_input' parameter of "
                "'vexo.config' to fix the input shape!"):
        api_with().load_onnx(path)
    api = api_with(dynamic_input=[[[1, 3, 224, 224]], [[1, 3, 448, 448]]])
    assert api.load_onnx(path) == 0
    assert api.base.args.dynamic_input == [[[1, 3, 448, 448]], [[1, 3, 224, 224]]]
    rec = api.base.inputs_meta["attrs"]["x"]
    assert rec["shape"] == [1, 3, 448, 448] and rec["origin_dynamic"] is True and "values" not in rec
    assert api.base.ir.dynamic_shapes["x"] == [[1, 3, 448, 448], [1, 3, 224, 224]]
    assert api.base.ir.n_dynamic == 2


SIZES_IGNORED = "The 'input_size_list' is ignored: it applies only with 'inputs', the names of the inputs it sizes!"
VALUES_IGNORED = ("The 'input_initial_val' is ignored: it applies only with 'inputs', the names of the inputs it "
                  "fixes!")
GIVE_INPUTS = ("The 'input_size_list' of 'vexo.load_onnx' applies only with 'inputs': please give 'inputs' (the input "
               "names, in the order of the sizes) with it, or set the 'dynamic_input' parameter of 'vexo.config' to "
               "fix the input shape!")
SET_INPUTS = ("Please set the 'inputs' / 'input_size_list' parameters of 'vexo.load_onnx', or set the 'dynamic_input' "
              "parameter of 'vexo.config' to fix the input shape!")


@pytest.mark.parametrize("sizes, values, warnings, way_out", [
    ([[1, 8]], None, [SIZES_IGNORED], GIVE_INPUTS),
    (None, [None], [VALUES_IGNORED], SET_INPUTS),
    ([[1, 8]], [None], [SIZES_IGNORED, VALUES_IGNORED], GIVE_INPUTS),
], ids=["sizes", "values", "both"])
def test_sizes_or_values_without_inputs_are_answered_at_the_call(tmp_path, logs, sizes, values, warnings, way_out):
    # A token input as exporters leave it.
    nodes = [helper.make_node("Relu", ["x"], ["y"], name="r")]
    path = save(tmp_path, make_model(nodes, [vi("x", ["batch", "n"])], [vi("y", ["batch", "n"])]))
    api = api_with()
    logs.clear()
    with raises("The input shape ['batch', 'n'] of 'x' is not support!\n" + " " * 30 + way_out):
        api.load_onnx(path, None, sizes, values, None)
    assert logs.warnings[:len(warnings)] == warnings
    # With the names, the sizes fix the shape.
    api = api_with()
    assert api.load_onnx(path, ["x"], [[1, 8]], None, None) == 0
    assert api.base.inputs_meta["attrs"]["x"]["shape"] == [1, 8]


def test_shape_sets_from_arrays_and_nhwc_sources(tmp_path, logs):
    a0, a1 = np.zeros((1, 3, 4, 4), np.float32), np.zeros((1, 3, 8, 8), np.float32)
    api = api_with(dynamic_input=[[a0], [a1]])
    api.base._create_ir_and_inputs_meta(dynamic_model())
    rec = api.base.inputs_meta["attrs"]["x"]
    assert rec["values"][0] is a1 and rec["values"][1] is a0
    assert api.base.args.dynamic_input == [[[1, 3, 8, 8]], [[1, 3, 4, 4]]]
    assert rec["shape"] == [1, 3, 8, 8]
    # A source model laid out NHWC: configured 4-D shapes become NCHW in the stored option,
    # and the caller's lists stay as written.
    shape = [1, 224, 224, 3]
    api = api_with(dynamic_input=[[shape]])
    api.base._create_ir_and_inputs_meta(dynamic_model(), ori_input_is_nhwc=True)
    assert api.base.args.dynamic_input == [[[1, 3, 224, 224]]] and shape == [1, 224, 224, 3]
    assert api.base.inputs_meta["attrs"]["x"]["layout_ori"] == "nhwc"
    # The data of an NHWC source's sets turns with their shapes: the graph takes it NCHW.
    n0, n1 = np.arange(48, dtype=np.float32).reshape(1, 4, 4, 3), np.zeros((1, 2, 6, 3), np.float32)
    api = api_with(dynamic_input=[[n1], [n0]])
    api.base._create_ir_and_inputs_meta(dynamic_model(), ori_input_is_nhwc=True)
    rec = api.base.inputs_meta["attrs"]["x"]
    assert rec["shape"] == [1, 3, 4, 4] and api.base.args.dynamic_input == [[[1, 3, 4, 4]], [[1, 3, 2, 6]]]
    np.testing.assert_array_equal(rec["values"][0], n0.transpose(0, 3, 1, 2))
    assert rec["values"][1].shape == (1, 3, 2, 6)


@pytest.mark.parametrize("quant", [False, True], ids=["float", "int8"])
def test_an_input_given_as_data_per_set_builds_and_runs_each_set(tmp_path, monkeypatch, logs, quant):
    # The sets' arrays make input 'k' a constant of each set: the model takes 'x' alone, and
    # the quantised build finds no range of 'k' to convert at the boundary.
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(0)
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Reshape", ["k", "to"], ["k4"], name="rs"),
             helper.make_node("Mul", ["r", "k4"], ["y"], name="mul")]
    model = make_model(nodes, [vi("x", [1, 3, "h", "w"]), vi("k", ["n"])], [vi("y", [1, 3, "h", "w"])],
                       [init("to", np.array([1, -1, 1, 1], np.int64))])
    k_sets = [np.array([2.0, -1.0, 0.5], np.float32), np.array([-0.8], np.float32)]
    shapes = [[1, 3, 8, 8], [1, 3, 4, 6]]
    for n in range(3):
        np.save(f"s{n}.npy", rng.standard_normal(shapes[0]).astype(np.float32))
    with open("list.txt", "w") as f:
        f.write("".join(f"s{n}.npy\n" for n in range(3)))
    api = api_with(dynamic_input=[[s, k] for s, k in zip(shapes, k_sets)])
    assert api.load_onnx(save(tmp_path, model)) == 0
    assert api.build(do_quantization=quant, dataset="list.txt" if quant else None) == 0
    assert api.init_runtime() == 0
    for shape, k in zip(shapes, k_sets):
        x = rng.standard_normal(shape).astype(np.float32)
        (want,) = run_ort(model, {"x": x, "k": k})
        (got,) = api.inference([x], "nchw")
        np.testing.assert_allclose(got, want, atol=0.05 if quant else 1e-2)
    api.release()
    assert not logs.errors


def test_a_tflite_source_taken_in_its_own_layout_keeps_its_shape_sets(logs):
    # An importer told to keep the source's layout (input_is_nchw) says so: the sets are in
    # the graph's own layout, whatever the source path's extension.
    nodes = [helper.make_node("Relu", ["x"], ["y"], name="r")]
    nhwc = make_model(nodes, [vi("x", [1, "h", "w", 3])], [vi("y", [1, "h", "w", 3])])
    api = api_with(dynamic_input=[[[1, 4, 6, 3]], [[1, 8, 8, 3]]])
    api.base.ori_model_path = "/models/net.tflite"
    api.base._create_ir_and_inputs_meta(nhwc, ori_input_is_nhwc=False)
    assert api.base.args.dynamic_input == [[[1, 8, 8, 3]], [[1, 4, 6, 3]]]
    assert api.base.ir.dynamic_shapes["x"] == [[1, 8, 8, 3], [1, 4, 6, 3]]
    assert api.base.inputs_meta["attrs"]["x"]["shape"] == [1, 8, 8, 3]
    # Not said (the debug conversion skip): the extension still counts as channel-last.
    api = api_with(dynamic_input=[[[1, 4, 4, 3]]])
    api.base.ori_model_path = "/models/net.tflite"
    api.base._create_ir_and_inputs_meta(dynamic_model())
    assert api.base.args.dynamic_input == [[[1, 3, 4, 4]]]


def test_another_import_on_the_object_starts_from_the_configured_sets(logs):
    # Graph creation rewrites the sets in place (largest first, NCHW, arrays to shapes): an
    # import again on the object, after a success or a failure, must not rewrite them twice.
    nodes = [helper.make_node("Relu", ["x"], ["y"], name="r"), helper.make_node("Relu", ["v"], ["w"], name="s")]
    model = make_model(nodes, [vi("x", [1, 3, "h", "w"]), vi("v", [1, 5])], [vi("y", [1, 3, "h", "w"]), vi("w", [1, 5])])
    api = api_with(dynamic_input=[[[1, 8, 8, 3], [1, 5]], [[1, 16, 16, 3], [1, 5]]])
    for _ in range(2):
        api.base._create_ir_and_inputs_meta(model, ori_input_is_nhwc=True)
        assert api.base.args.dynamic_input == [[[1, 3, 16, 16], [1, 5]], [[1, 3, 8, 8], [1, 5]]]
        assert api.base.ir.dynamic_shapes["x"] == [[1, 3, 16, 16], [1, 3, 8, 8]]
    # Refused at the second input, after the first one's sets were rewritten.
    with raises("Invalid shape = [1, 5] for input 'v', it's conflict with input_size_list = [1, 6]!"):
        api.base._create_ir_and_inputs_meta(model, None, [[1, 3, "h", "w"], [1, 6]], ori_input_is_nhwc=True)
    api.base._create_ir_and_inputs_meta(model, ori_input_is_nhwc=True)
    assert api.base.ir.dynamic_shapes["x"] == [[1, 3, 16, 16], [1, 3, 8, 8]]
    # Arrays given as a set's data reach the record on every import.
    a0 = np.zeros((1, 3, 4, 4), np.float32)
    api = api_with(dynamic_input=[[a0]])
    for _ in range(2):
        api.base._create_ir_and_inputs_meta(dynamic_model())
        assert api.base.inputs_meta["attrs"]["x"]["values"][0] is a0


def fixed_model(target):
    """A Relu on a fixed [1, 3, 4, 4] input, reshaped to a constant target."""
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Reshape", ["r", "t"], ["y"], name="flat")]
    return make_model(nodes, [vi("x", [1, 3, 4, 4])], [vi("y", None)], [init("t", np.array(target, np.int64))])


@pytest.mark.parametrize("target, sets, error", [
    # The fixed dims equal the smaller set: the larger one (set 0 once sorted) cannot fit the target.
    ([1, 48], [[[1, 3, 4, 4]], [[1, 3, 8, 8]]],
     "The shape [1, 3, 8, 8] of input 'x' in config.dynamic_input[0] differs from the model's fixed shape "
     "[1, 3, 4, 4] at dimension 2, and the model cannot take it: the Reshape 'flat' gives the fixed shape [1, 48] "
     "to its input 'r' of shape [1, 3, 8, 8]!"),
    ([0, 3, 16], [[[1, 3, 4, 4]], [[2, 3, 2, 2]]],
     "The shape [2, 3, 2, 2] of input 'x' in config.dynamic_input[1] differs from the model's fixed shape "
     "[1, 3, 4, 4] at dimension 0"),
    # Targets that follow the input take any set.
    ([0, 3, -1], [[[1, 3, 4, 4]], [[2, 3, 8, 8]]], None),
    ([1, 48], [[[1, 3, 4, 4]], [[1, 3, 4, 4]]], None),
])
def test_a_fixed_model_is_refused_sets_it_cannot_take(logs, target, sets, error):
    api = api_with(dynamic_input=sets)
    if error is None:
        api.base._create_ir_and_inputs_meta(fixed_model(target))
        assert api.base.inputs_meta["attrs"]["x"]["shape"] == [1, 3, 4, 4]
        return
    with raises(error):
        api.base._create_ir_and_inputs_meta(fixed_model(target))


@pytest.mark.parametrize("table, error", [
    # A position table sliced at export to the model's own length meets a shorter set.
    ([4, 3], "The shape [1, 2, 3] of input 'x' in config.dynamic_input[1] differs from the model's fixed shape "
             "[1, 4, 3] at dimension 1, and the model cannot take it: the Add 'pos' cannot broadcast its inputs "
             "'r' of shape [1, 2, 3] and 'table' of shape [4, 3]!"),
    ([1, 3], None),
])
def test_a_fixed_model_whose_stored_table_cannot_broadcast_with_a_set_is_refused(logs, table, error):
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("Add", ["r", "table"], ["y"], name="pos")]
    model = make_model(nodes, [vi("x", [1, 4, 3])], [vi("y", None)],
                       [init("table", np.ones(table, np.float32))])
    api = api_with(dynamic_input=[[[1, 4, 3]], [[1, 2, 3]]])
    if error is None:
        api.base._create_ir_and_inputs_meta(model)
        assert not logs.errors
        return
    with raises(error):
        api.base._create_ir_and_inputs_meta(model)


def patch_tokens_model(opset=17):
    """A vision transformer's embedding as exported at a fixed [1, 4, 4, 4] image: the patches
    flattened by a size read from the Shape, a class token expanded to the batch through the
    exporter's Where(Equal(...)) sizes, and a position table interpolated from a stored 2 x 2
    grid to the export's own 4 x 4 (17 tokens in all)."""
    def const(name, v):
        return helper.make_node("Constant", [], [name], value=onnx.numpy_helper.from_array(np.array(v, np.int64)))
    nodes = [helper.make_node("Shape", ["x"], ["s"]), const("s0", [0]), const("s2", [2]), const("ax", [0]),
             helper.make_node("Slice", ["s", "s0", "s2", "ax"], ["nc"]), const("m1", [-1]),
             helper.make_node("Concat", ["nc", "m1"], ["ft"], axis=0),
             helper.make_node("Reshape", ["x", "ft"], ["f"]), helper.make_node("Transpose", ["f"], ["p"], perm=[0, 2, 1]),
             const("want", [1, -1, -1]), const("three", [3]), const("neg", -1),
             helper.make_node("ConstantOfShape", ["three"], ["ones"],
                              value=onnx.numpy_helper.from_array(np.array([1], np.int64))),
             helper.make_node("Mul", ["ones", "neg"], ["negs"]), helper.make_node("Equal", ["want", "negs"], ["keep"]),
             helper.make_node("Where", ["keep", "ones", "want"], ["es"]),
             helper.make_node("Expand", ["cls", "es"], ["c"], name="cls_to_batch"),
             helper.make_node("Concat", ["c", "p"], ["tokens"], axis=1),
             helper.make_node("Resize", ["grid", "", "", "gs"], ["g"], mode="cubic"),
             helper.make_node("Transpose", ["g"], ["gt"], perm=[0, 2, 3, 1]),
             helper.make_node("Reshape", ["gt", "rows"], ["gr"]),
             helper.make_node("Concat", ["pos0", "gr"], ["table"], axis=1),
             helper.make_node("Add", ["tokens", "table"], ["y"], name="add_pos")]
    rng = np.random.default_rng(0)
    return make_model(nodes, [vi("x", [1, 4, 4, 4])], [vi("y", None)],
                      [init("cls", rng.standard_normal((1, 1, 4)).astype(np.float32)),
                       init("grid", rng.standard_normal((1, 4, 2, 2)).astype(np.float32)),
                       init("gs", np.array([1, 4, 4, 4], np.int64)), init("rows", np.array([1, -1, 4], np.int64)),
                       init("pos0", rng.standard_normal((1, 1, 4)).astype(np.float32))], opset=opset)


@pytest.mark.parametrize("opset", [17, 13])
@pytest.mark.parametrize("sets, error", [
    ([[[1, 4, 4, 4]], [[1, 4, 8, 8]]],
     "The shape [1, 4, 8, 8] of input 'x' in config.dynamic_input[0] differs from the model's fixed shape "
     "[1, 4, 4, 4] at dimension 2, and the model cannot take it: the Add 'add_pos' cannot broadcast its inputs "
     "'tokens' of shape [1, 65, 4] and 'table' of shape [1, 17, 4]!"),
    ([[[1, 4, 4, 4]], [[1, 4, 4, 4]]], None),
])
def test_a_fixed_model_whose_computed_table_cannot_broadcast_with_a_set_is_refused(logs, sets, error, opset):
    # The table is computed, not stored, and the tokens are sized only through the expanded
    # class token (and, at opset 13, the flattened patches only through the Shape's values):
    # the load let such a set pass, and the build stopped on a node a rule made.
    model = patch_tokens_model(opset)
    api = api_with(dynamic_input=sets)
    if error is None:
        api.base._create_ir_and_inputs_meta(model)
        assert not logs.errors
        return
    with raises(error):
        api.base._create_ir_and_inputs_meta(model)


@pytest.mark.parametrize("up, error", [
    # A decoder exported at a fixed size: the upsampled map keeps the model's own size while
    # the skip it is joined to follows the set.
    ("sizes", "The shape [1, 2, 8, 8] of input 'x' in config.dynamic_input[0] differs from the model's fixed shape "
              "[1, 2, 4, 4] at dimension 2, and the model cannot take it: the Concat 'join' joins its inputs 'u' of "
              "shape [1, 2, 4, 4] and 'r' of shape [1, 2, 8, 8] along axis 1, and they differ at dimension 2!"),
    ("scales", None),
])
def test_a_fixed_model_whose_concat_meets_a_kept_size_in_a_set_is_refused(logs, up, error):
    # The inference leaves such a Concat untyped: the load only warned of the Resize, and the
    # build stopped on a node past it, once on a Reshape a rule had made.
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("MaxPool", ["r"], ["p"], name="down", kernel_shape=[2, 2], strides=[2, 2]),
             helper.make_node("Resize", ["p", "", "", "sz"] if up == "sizes" else ["p", "", "sc"], ["u"], name="up",
                              mode="nearest"),
             helper.make_node("Concat", ["u", "r"], ["y"], name="join", axis=1)]
    inits = [init("sz", np.array([1, 2, 4, 4], np.int64))] if up == "sizes" else \
        [init("sc", np.array([1, 1, 2, 2], np.float32))]
    model = make_model(nodes, [vi("x", [1, 2, 4, 4])], [vi("y", None)], inits)
    api = api_with(dynamic_input=[[[1, 2, 4, 4]], [[1, 2, 8, 8]]])
    if error is None:
        api.base._create_ir_and_inputs_meta(model)
        assert not logs.errors
        return
    with raises(error):
        api.base._create_ir_and_inputs_meta(model)


@pytest.mark.parametrize("sized, back", [
    # Reshape(y, Shape(x)) ends an exported GroupNorm.
    ("own shape", [1, 2, 6]),
    # `flatten(1)` as exported (opset 17): the batch read from the Shape, -1 joined to it.
    ("flatten", [1, 12]),
])
def test_a_fixed_model_is_checked_past_a_reshape_to_a_size_read_from_a_shape(logs, sized, back):
    # The inference leaves such a Reshape untyped, and the folded Reshape target after it went
    # unchecked until the build failed on a name the user never wrote, or built a model that
    # ran the set where the model cannot.
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("Shape", ["x"], ["s"], name="shape")]
    inits = [init("t", np.array([1, 24], np.int64))]
    if sized == "flatten":
        nodes += [helper.make_node("Slice", ["s", "s0", "s1"], ["n"]), helper.make_node("Concat", ["n", "m1"], ["s2"], axis=0)]
        inits += [init("s0", np.array([0], np.int64)), init("s1", np.array([1], np.int64)),
                  init("m1", np.array([-1], np.int64))]
    nodes += [helper.make_node("Reshape", ["r", "s" if sized == "own shape" else "s2"], ["back"], name="back"),
              helper.make_node("Reshape", ["back", "t"], ["y"], name="flat")]
    model = make_model(nodes, [vi("x", [1, 4, 6])], [vi("y", None)], inits, opset=13 if sized == "own shape" else 17)
    api = api_with(dynamic_input=[[[1, 4, 6]], [[1, 2, 6]]])
    with raises("The shape [1, 2, 6] of input 'x' in config.dynamic_input[1] differs from the model's fixed shape "
                "[1, 4, 6] at dimension 1, and the model cannot take it: the Reshape 'flat' gives the fixed shape "
                f"[1, 24] to its input 'back' of shape {back}!"):
        api.base._create_ir_and_inputs_meta(model)


@pytest.mark.parametrize("folded, error", [
    # 8 is twice the model's own 4: the set's 2 rows give 24 elements, the target asks for 48.
    ([8], "The shape [1, 2, 6] of input 'x' in config.dynamic_input[1] differs from the model's fixed shape "
          "[1, 4, 6] at dimension 1, and the model cannot take it: the Reshape 'tall' gives the fixed shape "
          "[1, 8, 6] to its input 'wide' of shape [1, 2, 12]!"),
    ([-1], None),
])
def test_a_fixed_model_whose_reshape_target_joins_its_shape_to_a_folded_size_is_checked(logs, folded, error):
    # A converted frozen graph writes a repeat along an axis so: the target is the input's
    # Shape (through Casts) joined to the size folded at the model's own input size. The set
    # check saw no constant target and let it pass; the build then failed naming no set, or
    # built a model that failed when run on that set.
    i64 = lambda name, v: init(name, np.array(v, np.int64))  # noqa: E731
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Concat", ["r", "r"], ["wide"], name="twice", axis=2),
             helper.make_node("Shape", ["x"], ["s64"], name="shape"),
             helper.make_node("Cast", ["s64"], ["s"], name="to32", to=TensorProto.INT32),
             helper.make_node("Slice", ["s", "b0", "e1"], ["n"], name="batch"),
             helper.make_node("Slice", ["s", "b2", "e9"], ["w"], name="width"),
             helper.make_node("Concat", ["n", "rows", "w"], ["t32"], name="join", axis=0),
             helper.make_node("Cast", ["t32"], ["t"], name="to64", to=TensorProto.INT64),
             helper.make_node("Reshape", ["wide", "t"], ["y"], name="tall")]
    inits = [i64("b0", [0]), i64("e1", [1]), i64("b2", [2]), i64("e9", [2 ** 31 - 1]),
             init("rows", np.array(folded, np.int32))]
    model = make_model(nodes, [vi("x", [1, 4, 6])], [vi("y", None)], inits)
    api = api_with(dynamic_input=[[[1, 4, 6]], [[1, 2, 6]]])
    if error is None:
        api.base._create_ir_and_inputs_meta(model)
        assert not logs.errors
        return
    with raises(error):
        api.base._create_ir_and_inputs_meta(model)


def sized_model(kind):
    """A fixed [1, 3, 4, 4] input through a node whose constant input sizes its output."""
    i64 = lambda name, v: init(name, np.array(v, np.int64))  # noqa: E731
    one = helper.make_tensor("one", TensorProto.FLOAT, [1], [1.0])
    mean = helper.make_node("ReduceMean", ["x"], ["m"], name="mean", axes=[2, 3], keepdims=1)
    nodes, inits = {
        "slice": ([helper.make_node("Slice", ["x", "s0", "s1", "ax"], ["y"], name="cut")],
                  [i64("s0", [0]), i64("s1", [2]), i64("ax", [2])]),
        "slice to the end": ([helper.make_node("Slice", ["x", "s0", "s1", "ax"], ["y"], name="cut")],
                             [i64("s0", [0]), i64("s1", [4]), i64("ax", [-1])]),
        "resize": ([helper.make_node("Resize", ["x", "", "", "sz"], ["y"], name="up", mode="nearest")],
                   [i64("sz", [1, 3, 8, 8])]),
        # `interpolate(x, size=(h * 2, w * 2))` exported at a fixed size: the batch and channels
        # read from the Shape, the folded height and width joined to them.
        "joined resize": ([helper.make_node("Shape", ["x"], ["sh"]),
                           helper.make_node("Slice", ["sh", "s0", "s1"], ["nc"]),
                           helper.make_node("Concat", ["nc", "hw"], ["sz"], axis=0),
                           helper.make_node("Resize", ["x", "", "", "sz"], ["y"], name="up", mode="nearest")],
                          [i64("s0", [0]), i64("s1", [2]), i64("hw", [8, 8])]),
        "expand": ([mean, helper.make_node("Expand", ["m", "sh"], ["y"], name="spread")], [i64("sh", [1, 3, 4, 4])]),
        "tile": ([mean, helper.make_node("Tile", ["m", "rp"], ["y"], name="spread")], [i64("rp", [1, 1, 4, 4])]),
        # `m.repeat(1, 1, h, w)` as the exporter writes it: the Tile's input is an Expand to a
        # computed shape, which the inference of a set does not reach.
        "computed tile": ([mean, helper.make_node("ConstantOfShape", ["four"], ["ones"], value=helper.make_tensor(
                               "v", TensorProto.INT64, [1], [1])),
                           helper.make_node("Expand", ["m", "ones"], ["e"]),
                           helper.make_node("Tile", ["e", "rp"], ["y"], name="spread")],
                          [i64("four", [4]), i64("rp", [1, 1, 4, 4])]),
        "filled": ([helper.make_node("ConstantOfShape", ["sh"], ["c"], name="fill", value=one),
                    helper.make_node("Add", ["x", "c"], ["y"], name="add")], [i64("sh", [1, 3, 4, 4])]),
        # Sizes the sets do not change, and bounds that follow the input.
        "channel slice": ([helper.make_node("Slice", ["x", "s0", "s1", "ax"], ["y"], name="cut")],
                          [i64("s0", [0]), i64("s1", [2]), i64("ax", [1])]),
        "last step": ([helper.make_node("Slice", ["x", "s0", "s1", "ax"], ["y"], name="cut")],
                      [i64("s0", [-1]), i64("s1", [2 ** 63 - 1]), i64("ax", [3])]),
        "open end": ([helper.make_node("Slice", ["x", "s0", "s1", "ax"], ["y"], name="cut")],
                     [i64("s0", [1]), i64("s1", [2 ** 63 - 1]), i64("ax", [2])]),
        "channel expand": ([mean, helper.make_node("Expand", ["m", "sh"], ["y"], name="spread")],
                           [i64("sh", [2, 3, 1, 1])]),
        "channel tile": ([mean, helper.make_node("Tile", ["m", "rp"], ["y"], name="spread")], [i64("rp", [1, 2, 1, 1])]),
    }[kind]
    # The exporter declares the output's shape where its inference does not reach it.
    out = [1, 3, 4, 4] if kind == "computed tile" else None
    return make_model(nodes, [vi("x", [1, 3, 4, 4])], [vi("y", out)], inits)


SIZED_SET = "The shape [1, 3, 8, 8] of input 'x' in config.dynamic_input[0] differs from the model's fixed shape " \
            "[1, 3, 4, 4] at dimension 2, and "


@pytest.mark.parametrize("kind, why", [
    ("slice", "the Slice 'cut' gives dimension 2 of its output 'y' the fixed size 2, whatever the size of its input "
              "'x' of shape [1, 3, 8, 8]!"),
    ("slice to the end", "the Slice 'cut' gives dimension 3 of its output 'y' the fixed size 4, whatever the size of "
                         "its input 'x' of shape [1, 3, 8, 8]!"),
    ("resize", "the Resize 'up' gives dimension 2 of its output 'y' the fixed size 8, whatever the size of its input "
               "'x' of shape [1, 3, 8, 8]!"),
    ("joined resize", "the Resize 'up' gives dimension 2 of its output 'y' the fixed size 8, whatever the size of "
                      "its input 'x' of shape [1, 3, 8, 8]!"),
    ("expand", "the Expand 'spread' gives its output 'y' the fixed shape [1, 3, 4, 4], sized as the model's own "
               "input!"),
    ("tile", "the Tile 'spread' gives its output 'y' the fixed shape [1, 3, 4, 4], sized as the model's own input!"),
    ("computed tile", "the Tile 'spread' gives its output 'y' the fixed shape [1, 3, 4, 4], sized as the model's "
                      "own input!"),
    ("filled", "the ConstantOfShape 'fill' gives its output 'c' the fixed shape [1, 3, 4, 4], sized as the model's "
               "own input!"),
    ("channel slice", None), ("last step", None), ("open end", None), ("channel expand", None),
    ("channel tile", None),
], ids=lambda v: v if isinstance(v, str) and not v.startswith("the ") else "")
def test_a_fixed_model_whose_sized_constants_cannot_follow_the_sets_is_named(logs, kind, why):
    # A size the export folded into a constant stays in every set's model: the larger set
    # runs with the fixed size (which may be what the model means, as a Resize to a fixed
    # size), so the node is named in a warning and the graph is made.
    api = api_with(dynamic_input=[[[1, 3, 4, 4]], [[1, 3, 8, 8]]])
    api.base._create_ir_and_inputs_meta(sized_model(kind))
    assert api.base.ir.dynamic_shapes["x"] == [[1, 3, 8, 8], [1, 3, 4, 4]]
    named = [text for text in logs.warnings if SIZED_SET in text]
    if why is None:
        assert not named
    else:
        assert len(named) == 1 and SIZED_SET + why in named[0] and "export the model with that dimension" in named[0]
    assert not logs.errors


@pytest.mark.parametrize("quant", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("kind", ["channel slice", "last step", "resize"])
def test_a_fixed_model_whose_constants_follow_the_sets_builds_and_runs_each(tmp_path, monkeypatch, logs, kind, quant):
    from qdq_models import cosine
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(3)
    for k in range(4):
        np.save(f"c{k}.npy", rng.standard_normal((1, 3, 4, 4)).astype(np.float32))
    with open("data.txt", "w") as f:
        f.write("".join(f"c{k}.npy\n" for k in range(4)))
    model = sized_model(kind)
    onnx.save(model, "m.onnx")
    api = api_with(dynamic_input=[[[1, 3, 4, 4]], [[1, 3, 8, 8]]])
    assert api.load_onnx("m.onnx") == 0
    assert api.build(do_quantization=quant, **({"dataset": "data.txt"} if quant else {})) == 0
    assert api.init_runtime() == 0
    # The reference: the same model with its height and width left free.
    for dim, name in zip(model.graph.input[0].type.tensor_type.shape.dim[2:], "hw"):
        dim.Clear()
        dim.dim_param = name
    for shape in ([1, 3, 4, 4], [1, 3, 8, 8]):
        x = rng.standard_normal(shape).astype(np.float32)
        (got,), (want,) = api.inference([x], "nchw"), run_ort(model, {"x": x})
        assert got.shape == want.shape and cosine(got, want) > (0.98 if quant else 0.999), shape
    assert not logs.errors


@pytest.mark.parametrize("sets, error", [
    ([[[1, 3, 4, 4], [1, 3, 4, 4]]], "The len of config.dynamic_input[0] is 2, expect 1!"),
    ([[[1, 3, 4]]], "The len(dynamic_input[0][0]=[1, 3, 4]) is 3, expect 4!"),
    # A shape written as an array is taken as the input's data, of one dimension.
    ([[np.array([1, 3, 4, 4])]], "The len(dynamic_input[0][0]=[4]) is 1, expect 4!\n  An array in dynamic_input is "
     "the input's data, of the array's shape; give a shape as a list of integers!"),
    ([[[1, 1, 4, 4]]], "The shape [1, 1, 4, 4] in config.dynamic_input is not match with [1, 3, 'h', 'w']!"),
    # Sizes past 64 bits, while the sets are sorted by size (the product overflowed).
    ([[[1, 3, 4, 4]], [[1, 3, 2 ** 62, 2]]],
     "The dynamic_input[1][0]=[1, 3, 4611686018427387904, 2] has more elements than a 64-bit count holds!"),
    ([[[1, 3, 2 ** 31, 2 ** 31]]],
     "The dynamic_input[0][0]=[1, 3, 2147483648, 2147483648] has more elements than a 64-bit count holds!"),
    # The input's data of one set and a shape of another: the sets would not each have their data.
    ([[np.zeros((1, 3, 8, 8), np.float32)], [[1, 3, 4, 4]]],
     "The entries of input 'x' in config.dynamic_input mix arrays and shapes: give an array in every set, or a shape "
     "in every set!"),
    ([[[1, 3, 8, 8]], [np.zeros((1, 3, 4, 4), np.float32)]],
     "The entries of input 'x' in config.dynamic_input mix arrays and shapes: give an array in every set, or a shape "
     "in every set!"),
])
def test_shape_set_refusals(logs, sets, error):
    api = api_with(dynamic_input=sets)
    with raises(error):
        api.base._create_ir_and_inputs_meta(dynamic_model())


def test_shape_sets_for_an_input_without_a_shape_name_the_missing_shape(logs):
    shapeless = make_model([helper.make_node("Relu", ["x"], ["y"], name="r")], [vi("x", None)], [vi("y", None)])
    with raises("The len(dynamic_input[0][0]=[1, 3, 8, 8]) is 4, expect 0!\n  The model records no shape for input "
                "'x', so it reads as a scalar: export the model with the input's shape"):
        api_with(dynamic_input=[[[1, 3, 4, 4]], [[1, 3, 8, 8]]]).base._create_ir_and_inputs_meta(shapeless)
    # A scalar input records its empty shape: its sets are checked as before, without the hint.
    scalar = make_model([helper.make_node("Relu", ["x"], ["y"], name="r")], [vi("x", [])], [vi("y", [])])
    with pytest.raises(ValueError) as err:
        api_with(dynamic_input=[[[2]]]).base._create_ir_and_inputs_meta(scalar)
    assert str(err.value).endswith("The len(dynamic_input[0][0]=[2]) is 1, expect 0!")


def test_a_level_between_the_whole_ones_is_refused_by_name_at_load(tmp_path):
    # config keeps 2.5 as given; the graph takes a whole level, so the load names the option.
    api = api_with(optimization_level=2.5)
    with raises("Invalid optimization_level '2.5', expect an integer!"):
        api.load_onnx(save(tmp_path, two_input_model()))
    assert api.base.ir is None


def test_float16_model_is_converted_with_one_warning(logs):
    fp32 = "Please note that some float16/float64 data types in the model have been modified to float32!"
    model = make_model([helper.make_node("Relu", ["x"], ["y"], name="r")],
                       [vi("x", [1, 2], TensorProto.FLOAT16)], [vi("y", [1, 2], TensorProto.FLOAT16)])
    api = api_with()
    logs.clear()
    api.base._create_ir_and_inputs_meta(model)
    assert logs.warnings.count(fp32) == 1
    attrs = api.base.inputs_meta["attrs"]
    assert attrs["x"]["dtype"] == "float32" and attrs["y"]["dtype"] == "float32"
    logs.clear()
    api.base._create_ir_and_inputs_meta(two_input_model())
    assert fp32 not in logs.warnings


def test_qat_model_at_level_three_is_warned(logs):
    nodes = [helper.make_node("QuantizeLinear", ["x", "s"], ["q"], name="q"),
             helper.make_node("DequantizeLinear", ["q", "s"], ["y"], name="dq")]
    model = make_model(nodes, [("x", [1, 4])], [("y", [1, 4])], [init("s", np.array(0.1, np.float32))])
    for level, expected in [(3, 1), (2, 0)]:
        api = api_with(optimization_level=level)
        logs.clear()
        api.base._create_ir_and_inputs_meta(model)
        assert api.base.ir.qat is True
        qat = [w for w in logs.warnings if w.startswith("The QAT model is loaded")]
        assert len(qat) == expected
        if qat:
            assert qat[0].endswith(" affect the accuracy.\n" + " " * 30 + "If you need more consistent accuracy, "
                                   "you can try changing config.optimization_level to 2.")


@pytest.mark.parametrize("n, shapes, dyn, result, message", [
    (None, [[4, 3]], None, 1, None),
    (1, [[4, 3]], [[[2, 3]]], 1, None),
    (0, [[1, 3]], None, -1, "The 'vexo_batch_size' is invalid! please set the correct value [1 ~ 128]."),
    (129, [[1, 3]], None, -1, "The 'vexo_batch_size' is invalid! please set the correct value [1 ~ 128]."),
    (2, [[1, 3], [3, 3]], [[[2, 3], [1, 3]]], -1, "The 'vexo_batch_size' is conflict with model input!"),
    (40, [[1, 3]], [[[1, 3]], [[2, 3]]], -1, "The 'vexo_batch_size' is conflict with 'config.dynamic_input'!"),
    (31, [[1, 3]], [], 31, None),
    (128, [[1, 3]], None, 128, "warn"),
    (10**30, [[1, 3]], None, -1, "The 'vexo_batch_size' is invalid! please set the correct value [1 ~ 128]."),
    (-10**30, [[1, 3]], None, -1, "The 'vexo_batch_size' is invalid! please set the correct value [1 ~ 128]."),
    # Not an integer: named, where a bare conversion error used to stop the build.
    (2.0, [[1, 3]], None, -1, "The 'vexo_batch_size' must be an integer, got float 2.0!"),
    ("2", [[1, 3]], None, -1, "The 'vexo_batch_size' must be an integer, got str '2'!"),
    (np.int64(2), [[1, 3]], None, 2, None),
    (np.array([2]), [[1, 3]], None, -1, "The 'vexo_batch_size' must be an integer, got ndarray array([2])!"),
])
def test_batch_size_check(logs, n, shapes, dyn, result, message):
    api = api_with()
    base = api.base
    base.args.dynamic_input = dyn
    attrs = {f"i{k}": {"is_output": False, "shape": s} for k, s in enumerate(shapes)}
    attrs["o"] = {"is_output": True, "shape": [5, 3]}
    base.inputs_meta = {"attrs": attrs}
    logs.clear()
    assert base._expand_batch_size_check(n) == result
    if message == "warn":
        assert logs.warnings == ["Too large 'vexo_batch_size' will greatly increase the memory consumed by the model!"]
    else:
        assert logs.errors == ([message] if message else []) and logs.warnings == []


def test_output_shapes_with_names_are_refreshed(logs):
    api = api_with(dynamic_input=[[[1, 3, 4, 4]]])
    base = api.base
    base._create_ir_and_inputs_meta(dynamic_model())
    attrs = base.inputs_meta["attrs"]
    attrs["y"]["shape"] = ["n", 3, "h", "w"]
    attrs["x"]["shape"] = ["n", 3, 4, 4]
    base.dynamic_diff_multi_onnx = {}
    base._update_meta_with_ir()
    assert attrs["y"]["shape"] == ["n", 3, "h", "w"]
    base.dynamic_diff_multi_onnx = None
    base._update_meta_with_ir()
    assert attrs["y"]["shape"] == base.ir.get_shape("y") and attrs["x"]["shape"] == ["n", 3, 4, 4]


def test_debug_convert_skip(tmp_path, logs, monkeypatch):
    monkeypatch.chdir(tmp_path)
    api = api_with()
    base = api.base
    assert base._debug_convert_skip("m.onnx") is False and base.check is False
    base.debug_convert_skip = True
    onnx.save(two_input_model(), "check0_base_optimize.onnx")
    assert base._debug_convert_skip("m.onnx") is False and base.check is True
    base.check = False
    feed = {"a": np.ones((1, 3, 8, 8), np.float32)}
    for name, obj in [("check_onnx_inputs.pkl", feed), ("check_ori_outputs.pkl", [np.zeros(2)])]:
        with open(name, "wb") as f:
            pickle.dump(obj, f)
    sizes = [[1, 8, 8, 3]] * 2  # one list for both inputs: each still moves its sizes once
    assert base._debug_convert_skip("m.onnx", sizes) is True
    assert sizes == [[1, 8, 8, 3], [1, 8, 8, 3]] and sizes[0] is sizes[1]
    assert base.ori_model_path == str(tmp_path / "m.onnx") and base.check is False
    assert list(base.input_feed) == ["a"] and base.ori_inputs is None and base.qat_inf == {}
    assert base.inputs_meta["attrs"]["a"]["shape"] == base.inputs_meta["attrs"]["b"]["shape"] == [1, 3, 8, 8]
    # The importer returns at once with the saved graph, whatever model it was given.
    assert api.load_onnx(save(tmp_path, dynamic_model(), "other.onnx")) == 0
    assert base.ori_model_path == str(tmp_path / "other.onnx") and list(base.ir.inputs) == ["a", "b"]


def test_debug_convert_skip_names_a_damaged_saved_file(tmp_path, logs, monkeypatch):
    # An empty file of an earlier conversion stopped the load with the unpickler's bare
    # EOFError traceback, which named no file.
    monkeypatch.chdir(tmp_path)
    base = api_with().base
    base.debug_convert_skip = True
    onnx.save(two_input_model(), "check0_base_optimize.onnx")
    with open("check_onnx_inputs.pkl", "wb") as f:
        pickle.dump({"a": np.ones((1, 3, 8, 8), np.float32)}, f)
    open("check_ori_outputs.pkl", "wb").close()
    with pytest.raises(EOFError, match=re.escape("The 'check_ori_outputs.pkl' of an earlier conversion is not "
                                                 "readable (EOFError)!")):
        base._debug_convert_skip("m.onnx")


@pytest.mark.parametrize("external", [False, True])
def test_load_reads_the_file_as_onnx_load_does(tmp_path, logs, external):
    # The file's bytes go to the graph directly: the graph and metadata are those of the
    # Python message road, a weight's bytes or its external reference as they stand.
    model = two_input_model()
    model.graph.node.append(helper.make_node("Mul", ["y", "k"], ["z"], name="mul"))
    model.graph.output[0].name = "z"
    model.graph.initializer.append(init("k", np.arange(192, dtype=np.float32).reshape(1, 3, 8, 8)))
    path = str(tmp_path / "m.onnx")
    onnx.save(model, path, save_as_external_data=external, location="k.bin", size_threshold=0)
    direct, by_message = api_with(), api_with()
    assert direct.load_onnx(path) == 0
    by_message.base.ori_model_path = os.path.abspath(path)
    by_message.base._create_ir_and_inputs_meta(onnx.load(path, load_external_data=False))
    assert direct.base.ir.model == by_message.base.ir.model
    assert direct.base.inputs_meta == by_message.base.inputs_meta


def test_a_file_cut_short_is_refused_as_onnx_load_refuses_it(tmp_path, logs):
    data = two_input_model().SerializeToString()
    path = tmp_path / "cut.onnx"
    path.write_bytes(data[:len(data) // 2])
    with pytest.raises(ValueError, match="DecodeError: Error parsing message with type 'onnx.ModelProto'"):
        api_with().load_onnx(str(path))


# Nodes the newest schema will not type (an attribute a later opset made an input, a Split
# without sizes at opset 13) making a graph output with no declared shape, beside a toolkit
# operator: onnx's whole-model inference types the output in the output list.
UNTYPED_BY_THE_NEWEST = [
    ("ReduceMean", 13, dict(axes=[2, 3], keepdims=0), [[1, 4]]),
    ("ReduceMean", 17, dict(axes=[2, 3], keepdims=0), [[1, 4]]),
    ("Squeeze", 12, dict(axes=[0]), [[4, 8, 8]]),
    ("Unsqueeze", 12, dict(axes=[0]), [[1, 1, 4, 8, 8]]),
    ("Split", 13, dict(axis=1), [[1, 2, 8, 8], [1, 2, 8, 8]]),
]


@pytest.mark.parametrize("op, opset, attrs, shapes", UNTYPED_BY_THE_NEWEST,
                         ids=[f"{u[0]}-{u[1]}" for u in UNTYPED_BY_THE_NEWEST])
def test_an_output_only_the_whole_model_inference_types_is_loaded(tmp_path, logs, op, opset, attrs, shapes):
    outs = [f"y{i}" for i in range(len(shapes))]
    nodes = [helper.make_node("exGelu", ["x"], ["g"], name="att"), helper.make_node(op, ["g"], outs, name="n", **attrs)]
    model = make_model(nodes, [vi("x", [1, 4, 8, 8])], [vi(o, None) for o in outs], opset=opset)
    api = api_with()
    assert api.load_onnx(save(tmp_path, model)) == 0
    assert [api.base.ir.get_shape(o) for o in outs] == shapes


def gemm_one_input():
    return make_model([helper.make_node("Gemm", ["x"], ["y"], name="gemm")], [vi("x", [2, 3])], [vi("y", [2, 3])])


def split_read_through_the_empty_name():
    nodes = [helper.make_node("Split", ["x"], ["a", ""], name="split", axis=1),
             helper.make_node("Concat", ["a", ""], ["y"], name="cat", axis=1)]
    return make_model(nodes, [vi("x", [1, 4])], [vi("y", [1, 2])])


def required_slot_left_empty():
    return make_model([helper.make_node("Gemm", ["x", "", "c"], ["y"], name="g2")], [vi("x", [2, 3]), vi("c", [3])],
                      [vi("y", [2, 3])])


def missing_input_in_a_branch():
    branch = helper.make_graph([helper.make_node("Add", ["r"], ["bout"], name="inner")], "b", [], [vi("bout", [1, 3])])
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Greater", ["c", "c"], ["cond"], name="gt"),
             helper.make_node("If", ["cond"], ["y"], name="if", then_branch=branch, else_branch=branch)]
    return make_model(nodes, [vi("x", [1, 3])], [vi("y", [1, 3])], [init("c", np.ones([1], np.float32))])


def initializer_listed_twice():
    w = init("w", np.ones([1, 4], np.float32))
    return make_model([helper.make_node("Add", ["x", "w"], ["y"], name="add")], [vi("x", [1, 4])], [vi("y", [1, 4])],
                      [w, w])


def node_without_name_or_output():
    return make_model([helper.make_node("Relu", ["x"], ["y"], name="r"), helper.make_node("Relu", ["y"], [])],
                      [vi("x", [1, 4])], [vi("y", [1, 4])])


# Models the checker refuses (or, for the empty name read by a Concat, passes) while the load
# goes on: the libraries the graph is handed to in the user's process read what is missing
# and crash, or the constant index falls one entry short.
@pytest.mark.parametrize("make, msg", [
    (gemm_one_input, "The node Gemm('gemm') has 1 inputs, but its operator needs at least 2!"),
    (split_read_through_the_empty_name, "The node Concat('cat') leaves its input 1 empty, which its operator requires!"),
    (required_slot_left_empty, "The node Gemm('g2') leaves its input 1 empty, which its operator requires!"),
    (missing_input_in_a_branch, "The node Add('inner') has 1 inputs, but its operator needs at least 2!"),
    (initializer_listed_twice, "The model lists the initializer 'w' twice!"),
    (node_without_name_or_output, "The node Relu at index 1 of the graph has neither a name nor an output!"),
], ids=lambda v: v.__name__ if callable(v) else "")
def test_a_model_missing_what_a_library_would_read_is_refused_at_load(tmp_path, logs, make, msg):
    with raises(msg):
        api_with().load_onnx(save(tmp_path, make()))


# Saved out of order (onnxruntime still runs it): the build's own runs go in list order. A
# Constant node reads nothing, and a walk from the inputs alone never places it.
@pytest.mark.parametrize("order", [["sig", "relu"], ["add", "relu", "cst"], ["add", "cst", "relu"]])
def test_a_model_saved_out_of_order_is_sorted_at_load_and_builds(tmp_path, logs, order):
    cst = helper.make_node("Constant", [], ["c"], name="cst", value=helper.make_tensor("v", TensorProto.FLOAT, [1], [2.0]))
    made = {"relu": helper.make_node("Relu", ["x"], ["a"], name="relu"),
            "sig": helper.make_node("Sigmoid", ["a"], ["y"], name="sig"),
            "add": helper.make_node("Add", ["a", "c"], ["y"], name="add"), "cst": cst}
    model = make_model([made[k] for k in order], [vi("x", [1, 3, 4, 4])], [vi("y", [1, 3, 4, 4])])
    api = api_with()
    assert api.load_onnx(save(tmp_path, model)) == 0
    assert f"The node '{order[0]}' ({made[order[0]].op_type}) reads 'a' before the node that writes it: the " \
           "model's nodes have been put in topological order." in logs.warnings
    assert [n.name for n in api.base.ir.model.graph.node][0] != order[0]
    api.build(do_quantization=False)
    api.init_runtime()
    x = np.random.default_rng(0).standard_normal([1, 3, 4, 4]).astype(np.float32)
    ref = run_ort(model, {"x": x})[0]
    np.testing.assert_allclose(api.inference([x], "nchw")[0], ref, rtol=2e-3, atol=2e-3)


def test_a_model_whose_nodes_read_each_other_in_a_cycle_is_refused_at_load(tmp_path, logs):
    nodes = [helper.make_node("Add", ["x", "b"], ["a"], name="add"), helper.make_node("Relu", ["a"], ["b"], name="relu"),
             helper.make_node("Sigmoid", ["a"], ["y"], name="sig")]
    with raises("The node 'add' (Add) reads 'b' before the node that writes it, and the model's nodes cannot be put "
                "in an order where each follows the writers of its inputs (they read each other in a cycle)!"):
        api_with().load_onnx(save(tmp_path, make_model(nodes, [vi("x", [1, 4])], [vi("y", [1, 4])])))


def test_omitted_optional_inputs_and_outputs_are_taken(tmp_path, logs):
    nodes = [helper.make_node("Split", ["x"], ["a", ""], name="split", axis=1),
             helper.make_node("Clip", ["a", "", "hi"], ["y"], name="clip")]
    model = make_model(nodes, [vi("x", [1, 4])], [vi("y", [1, 2])], [init("hi", np.array(1, np.float32))])
    api = api_with()
    assert api.load_onnx(save(tmp_path, model)) == 0
    assert list(api.base.ir.nodes) == ["split", "clip"]
