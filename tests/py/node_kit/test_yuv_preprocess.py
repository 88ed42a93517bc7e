"""The YUV input block: converted planes against NumPy's BT.601 and normalisation, the new
inputs, metadata and table entries, the first layers' converters, the channel count chosen
for memory reuse and the input change report."""
import copy
import re
import types

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, run_ort
from vexo.api import node_kit as nk
from vexo.api.model_net import IRGraph
from vexo.api.session import Session

# The block's coefficients, float32 as the block holds them: rows R, G, B; columns Y, U, V.
BT601_W = np.array([[1.164, 0, 1.596], [1.164, -0.392, -0.813], [1.164, 2.017, 0]], np.float32)
BT601_B = np.array([-222.9119873046875, 135.61599731445312, -276.79998779296875], np.float32)


def q(name, dtype="int8"):
    return {"name": name, "dtype": dtype, "qtype": "asym", "qmethod": "layer", "min": [0.0], "max": [6.0],
            "scale": [0.05], "zero_point": [-128]}


def args(fmt, mean=None, std=None, bgr=False):
    return types.SimpleNamespace(inputs_yuv_fmt=fmt, mean_values=mean, std_values=std, quant_img_RGB2BGR=bgr)


def meta_for(model):
    attrs = {i.name: {"idx": k, "is_output": False, "dtype": "float32", "mean": [1.0], "rgb2bgr": True}
             for k, i in enumerate(model.graph.input)}
    attrs.update({o.name: {"idx": k, "is_output": True} for k, o in enumerate(model.graph.output)})
    return {"attrs": attrs}


def convert(model, cfg, tab=None):
    ir = IRGraph(copy.deepcopy(model))
    tab = {n: q(n) for n in list(ir.operands) + list(ir.consts)} if tab is None else tab
    meta = meta_for(model)
    nk.insert_yuv_preprocess(ir, tab, meta, cfg)
    return ir, tab, meta


def conv_model(inputs=("images",), shape=(1, 3, 32, 48), seed=0):
    rng = np.random.default_rng(seed)
    nodes, outs, inits = [], [], []
    for name in inputs:
        w = (rng.standard_normal((4, 3, 3, 3)) * 0.1).astype(np.float32)
        inits.append(init(name + "_cw", w))
        nodes.append(helper.make_node("Conv", [name, name + "_cw"], [name + "_out"], pads=[1, 1, 1, 1],
                                      name=name + "_conv"))
        outs.append((name + "_out", [shape[0], 4, shape[2], shape[3]]))
    return make_model(nodes, [(n, list(shape)) for n in inputs], outs, inits)


def bt601(y, uv, fmt, mean, std, bgr):
    """The RGB (or BGR) tensor the planes stand for, normalised: NumPy's own computation."""
    u, v = (uv[..., 0::2], uv[..., 1::2]) if fmt == "nv12" else (uv[..., 1::2], uv[..., 0::2])
    up = lambda c: np.repeat(np.repeat(c, 2, axis=-2), 2, axis=-1)
    yuv = np.concatenate([y, up(u), up(v)], axis=1).astype(np.float32)
    rgb = np.einsum("ck,nkhw->nchw", BT601_W, yuv) + BT601_B[None, :, None, None]
    if bgr:
        rgb = rgb[:, ::-1]
    mean = np.zeros(3) if mean is None else np.asarray(mean[0])
    std = np.ones(3) if std is None else np.asarray(std[0])
    return ((rgb - mean[None, :, None, None]) / std[None, :, None, None]).astype(np.float32)


def planes(rng, h=32, w=48):
    return (rng.integers(0, 256, (1, 1, h, w)).astype(np.float32),
            rng.integers(0, 256, (1, 1, h // 2, w)).astype(np.float32))


@pytest.mark.parametrize("fmt", ["nv12", "nv21"])
@pytest.mark.parametrize("mean, std, bgr", [
    (None, None, False),
    ([[123.0, 117.0, 104.0]], [[58.0, 57.0, 57.5]], False),
    ([[123.0, 117.0, 104.0]], [[58.0, 57.0, 57.5]], [True]),
    ([[10.0, 20.0, 30.0]], None, [True]),
    (None, [[2.0, 4.0, 8.0]], False),
    (None, None, [1]),  # only the boolean True swaps
    (np.array([[123.0, 117.0, 104.0]]), np.array([[58.0, 57.0, 57.5]]), False),
], ids=["plain", "mean-std", "mean-std-bgr", "mean-bgr", "std", "int-1-no-swap", "numpy-arrays"])
def test_converted_model_matches_numpy_bt601(logs, fmt, mean, std, bgr):
    model = conv_model()
    # The NumPy row gives the format list as an array too.
    ir, _, _ = convert(model, args(np.array([fmt]) if isinstance(mean, np.ndarray) else [fmt], mean, std, bgr))
    y, uv = planes(np.random.default_rng(1))
    (got,) = Session(ir).run({"images_y_channel": y, "images_uv_channel": uv})
    ref = bt601(y, uv, fmt, mean, std, bgr is not False and bgr[0] is True)
    (want,) = run_ort(model, {"images": ref})
    np.testing.assert_allclose(got, want, atol=1e-4, rtol=1e-5)


@pytest.mark.parametrize("elem", [TensorProto.UINT8, TensorProto.FLOAT16], ids=["uint8", "float16"])
def test_planes_of_an_input_of_another_type_are_float32(logs, elem):
    # A model of uint8 frames casts its input first; the planes feed float32 convolutions.
    conv = conv_model()
    cast = helper.make_node("Cast", ["images"], ["images_f"], to=TensorProto.FLOAT, name="cast")
    nodes = [cast] + [helper.make_node("Conv", ["images_f", "images_cw"], ["images_out"], pads=[1, 1, 1, 1],
                                       name="images_conv")]
    model = make_model(nodes, [("images", [1, 3, 32, 48], elem)], [("images_out", [1, 4, 32, 48])],
                       list(conv.graph.initializer))
    ir, _, _ = convert(model, args(["nv12"]))
    onnx.checker.check_model(ir.model, full_check=True)
    elems = {i.name: i.type.tensor_type.elem_type for i in ir.model.graph.input}
    assert elems["images_y_channel"] == elems["images_uv_channel"] == TensorProto.FLOAT
    y, uv = planes(np.random.default_rng(1))
    (got,) = Session(ir).run({"images_y_channel": y, "images_uv_channel": uv})
    (want,) = run_ort(conv, {"images": bt601(y, uv, "nv12", None, None, False)})
    np.testing.assert_allclose(got, want, atol=1e-4, rtol=1e-5)


def test_black_and_white_points_before_normalisation(logs):
    model = make_model([helper.make_node("Identity", ["images"], ["out"], name="id")],
                       [("images", [1, 3, 8, 8])], [("out", [1, 3, 8, 8])])
    ir, _, _ = convert(model, args(["nv12"]))
    feed = lambda y: {"images_y_channel": np.full((1, 1, 8, 8), y, np.float32),
                      "images_uv_channel": np.full((1, 1, 4, 8), 128, np.float32)}
    (black,) = Session(ir).run(feed(16))
    (white,) = Session(ir).run(feed(235))
    np.testing.assert_allclose(black, 0, atol=1e-4)
    np.testing.assert_allclose(white, 254.916, atol=1e-3)


def test_nv12_and_nv21_differ_only_in_the_uv_weight(logs):
    model = conv_model()
    a, _, _ = convert(model, args(["nv12"]))
    b, _, _ = convert(model, args(["nv21"]))
    wa, wb = a.get_const("images_uv_channel_tiling_w"), b.get_const("images_uv_channel_tiling_w")
    assert wa.shape == (8, 1, 2, 4) and wa.sum() == 8 and a.get_const("images_y_channel_tiling_w").sum() == 16
    np.testing.assert_array_equal(wb, wa.reshape(32, 2)[:, ::-1].reshape(8, 1, 2, 4))
    for name in a.consts:
        if name != "images_uv_channel_tiling_w":
            np.testing.assert_array_equal(a.get_const(name), b.get_const(name))


def test_inputs_metadata_and_entries_of_a_middle_input(logs):
    model = conv_model(inputs=("a", "b", "c"), shape=(2, 3, 8, 12))
    ir, tab, meta = convert(model, args([None, "nv12", False]))
    assert ir.inputs == ["a", "b_y_channel", "b_uv_channel", "c"]
    assert ir.get_shape("b_y_channel") == [1, 1, 8, 12] and ir.get_shape("b_uv_channel") == [1, 1, 4, 12]
    attrs = meta["attrs"]
    assert "b" not in attrs
    assert {k: attrs[k]["idx"] for k in ["a", "b_y_channel", "b_uv_channel", "c"]} == {
        "a": 0, "b_y_channel": 1, "b_uv_channel": 2, "c": 3}
    assert [attrs[o]["idx"] for o in ["a_out", "b_out", "c_out"]] == [0, 1, 2]
    assert attrs["b_uv_channel"] == {"idx": 2, "shape": [1, 1, 4, 12], "layout": "nchw", "is_output": False,
                                     "range": [0, 1], "dtype": "float32", "mean": [0.0], "std": [1.0],
                                     "rgb2bgr": False}
    fixed = ["b_y_channel", "b_uv_channel", "b_y_channel_tiling", "b_uv_channel_tiling", "b_yuv_concat", "byuv2rgb"]
    for name in fixed:
        entry = dict(tab[name])
        assert entry.pop("name") == name
        assert entry == {"dtype": "int8", "qmethod": "layer", "qtype": "asym", "min": [0.0], "max": [255.0],
                         "scale": [1.0], "zero_point": [-128], "ori_min": [0.0], "ori_max": [255.0]}
    for w in ["b_y_channel_tiling_w", "b_uv_channel_tiling_w", "byuv2rgb_wBT601_l", "b_std"]:
        assert tab[w]["dtype"] == "int8"
    assert tab["b_y_channel_tiling_w"]["ori_min"] == [0.0] and tab["b_y_channel_tiling_w"]["ori_max"] == [1.0]
    for bias in ["byuv2rgb_bBT601_l", "b_mean_div_by_std"]:
        assert tab[bias]["dtype"] == "int32" and tab[bias]["zero_point"] == [0]
    assert [n.name for n in ir.model.graph.node if n.output[0] == "b"] == ["byuv2rgb_inverse_tile"]


def test_an_input_name_holding_a_nul_is_replaced_whole(logs):
    model = conv_model(inputs=("a", "b\0x"), shape=(1, 3, 8, 12))
    ir, tab, meta = convert(model, args([None, "nv12"]))
    assert ir.inputs == ["a", "b\0x_y_channel", "b\0x_uv_channel"]
    assert sorted(meta["attrs"]) == sorted(["a", "a_out", "b\0x_out", "b\0x_y_channel", "b\0x_uv_channel"])


def test_two_yuv_inputs_are_converted_independently(logs):
    model = conv_model(inputs=("a", "b"), shape=(1, 3, 8, 8))
    cfg = args(["nv12", "nv21"], mean=[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], std=[[1.0, 2.0, 3.0], [2.0, 2.0, 2.0]],
               bgr=[False, True])
    ir, _, meta = convert(model, cfg)
    assert ir.inputs == ["a_y_channel", "a_uv_channel", "b_y_channel", "b_uv_channel"]
    assert [meta["attrs"][n]["idx"] for n in ir.inputs] == [0, 1, 2, 3]
    rng = np.random.default_rng(3)
    (ya, uva), (yb, uvb) = planes(rng, 8, 8), planes(rng, 8, 8)
    got = Session(ir).run({"a_y_channel": ya, "a_uv_channel": uva, "b_y_channel": yb, "b_uv_channel": uvb})
    want = run_ort(model, {"a": bt601(ya, uva, "nv12", cfg.mean_values[:1], cfg.std_values[:1], False),
                           "b": bt601(yb, uvb, "nv21", cfg.mean_values[1:], cfg.std_values[1:], True)})
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, atol=1e-4, rtol=1e-5)


def fp16_model():
    """images read by a float16 Relu, by an Add at both positions (float16) and by an int8 Relu."""
    nodes = [helper.make_node("Relu", ["images"], ["r1"], name="r1"),
             helper.make_node("Add", ["images", "images"], ["s"], name="s"),
             helper.make_node("Relu", ["images"], ["r2"], name="r2")]
    return make_model(nodes, [("images", [1, 3, 8, 8])], [(n, [1, 3, 8, 8]) for n in ["r1", "s", "r2"]])


def test_each_float16_consumer_gets_its_own_converter(logs):
    model = fp16_model()
    tab = {"images": q("images"), "r1": q("r1", "float16"), "s": q("s", "float16"), "r2": q("r2")}
    ir, tab, _ = convert(model, args(["nv12"]), tab)
    reads = {n.name: list(n.input) for n in ir.model.graph.node}
    assert reads["r1"] == ["images_fp"] and reads["s"] == ["images_fp+", "images_fp+"] and reads["r2"] == ["images"]
    for name in ["images_fp", "images_fp+"]:
        (node,) = [n for n in ir.model.graph.node if n.name == name]
        assert node.op_type == "exDataConvert" and list(node.input) == ["images"]
        assert {a.name: a.s for a in node.attribute} == {"i_dtype": b"int8", "o_dtype": b"float16"}
        assert tab[name] == {"name": name, "dtype": "float16", "qtype": None, "qmethod": "", "min": [], "max": [],
                             "scale": [], "zero_point": [], "ori_min": [], "ori_max": []}
    rng = np.random.default_rng(2)
    y, uv = planes(rng, 8, 8)
    got = Session(ir).run({"images_y_channel": y, "images_uv_channel": uv})
    want = run_ort(model, {"images": bt601(y, uv, "nv12", None, None, False)})
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, atol=1e-3, rtol=1e-3)


def test_a_converter_behind_the_input_is_bypassed(logs):
    cvt = lambda src, dst: helper.make_node("exDataConvert", [src], [dst], name=dst, i_dtype="float16",
                                            o_dtype="int8")
    nodes = [cvt("images", "fp"), helper.make_node("Add", ["fp", "fp"], ["s"], name="s"),
             helper.make_node("Relu", ["fp"], ["r"], name="r")]
    model = make_model(nodes, [("images", [1, 3, 8, 8])], [("s", [1, 3, 8, 8]), ("r", [1, 3, 8, 8])])
    tab = {"images": q("images", "float16"), "fp": dict(q("fp"), ori_min=[-1.0]), "s": q("s", "float16"),
           "r": q("r", "float16")}
    ir, tab, _ = convert(model, args(["nv12"]), tab)
    reads = {n.name: list(n.input) for n in ir.model.graph.node}
    assert "fp" not in reads
    # Readers of the bypassed converter read the converted tensor at every position and get
    # no converter of their own.
    assert reads["s"] == ["images", "images"] and reads["r"] == ["images"]
    assert tab["images"] == dict(q("images"), ori_min=[-1.0])


# A converter no node reads stays, and so does one whose output is a model output: bypassing
# it would drop that output.
@pytest.mark.parametrize("relu_reads", ["images", "fp"], ids=["no-readers", "model-output-read-on"])
def test_a_converter_without_readers_or_writing_a_model_output_stays(relu_reads, logs):
    nodes = [helper.make_node("exDataConvert", ["images"], ["fp"], name="fp", i_dtype="float16", o_dtype="int8"),
             helper.make_node("Relu", [relu_reads], ["r"], name="r")]
    model = make_model(nodes, [("images", [1, 3, 8, 8])], [("fp", [1, 3, 8, 8]), ("r", [1, 3, 8, 8])])
    tab = {"images": q("images", "float16"), "fp": q("fp"), "r": q("r")}
    ir, tab, _ = convert(model, args(["nv12"]), tab)
    assert [n.name for n in ir.model.graph.node if n.op_type == "exDataConvert"] == ["fp"]
    assert ir.outputs == ["fp", "r"] and [o.name for o in ir.model.graph.output] == ["fp", "r"]
    reads = {n.name: list(n.input) for n in ir.model.graph.node}
    assert reads["fp"] == ["images"] and reads["r"] == [relu_reads]
    assert tab["images"] == q("images", "float16")


def consumer(kind, cin, cout):
    """A node reading `images` whose output has the wanted shape on a 4x4 input."""
    if kind == "flatten":
        return helper.make_node("Flatten", ["images"], [f"o{cout}"], name=f"n{cout}")
    k = 1 if kind == "same" else 2
    return helper.make_node("Conv", ["images", f"w{cout}"], [f"o{cout}"], kernel_shape=[k, k], strides=[k, k],
                            name=f"n{cout}")


@pytest.mark.parametrize("batch, consumers, real_cout", [
    (1, [("half", 32)], 64),
    (1, [("half", 64)], 176),
    (1, [("same", 16), ("half", 8)], 240),
    (1, [("half", 16)], 48),
    (1, [("flatten", 48)], 48),
    (2, [("half", 32)], 80),
])
def test_colour_conversion_channels_follow_the_first_layers_memory(logs, batch, consumers, real_cout):
    nodes, inits, outs = [], [], []
    for kind, cout in consumers:
        nodes.append(consumer(kind, 3, cout))
        if kind != "flatten":
            k = 1 if kind == "same" else 2
            inits.append(init(f"w{cout}", np.ones((cout, 3, k, k), np.float32)))
        outs.append((f"o{cout}", None))
    model = make_model(nodes, [("images", [batch, 3, 4, 4])], outs, inits)
    ir, _, _ = convert(model, args(["nv12"]))
    assert ir.get_shape("imagesyuv2rgb_wBT601_l") == [real_cout, 24, 1, 1]
    assert ir.get_shape("images_std") == [real_cout, 3, 4, 4]


def report(logs):
    lines = [re.sub(r"\x1b\[[0-9;]*m", "", t).split(": ", 1)[1] for lv, t in logs if "W" in lv]
    return [t for t in lines if not t.startswith("onnx.checker")]


def test_report_pairs_inputs_by_position(logs):
    model = conv_model(inputs=("input_image", "b"), shape=(1, 3, 8, 8))
    convert(model, args(["nv12", None]))
    lines = report(logs)
    assert lines[0] == "After insert yuv2rgb block. Model input info has changed."
    cell = lambda s: s.ljust(20)
    assert lines[1:] == [
        " " + " ".join(map(cell, ["Origin Input", "Shape", "New Input", "Shape"])),
        " " + " ".join([cell("input_image"), cell("[1, 3, 8, 8]"), "input_image_y_cha...", cell("[1, 1, 8, 8]")]),
        " " + " ".join([cell("b"), cell("[1, 3, 8, 8]"), "input_image_uv_ch...", cell("[1, 1, 4, 8]")]),
        " " + " ".join([cell(""), cell(""), cell("b"), cell("[1, 3, 8, 8]")]),
    ]
    assert all(len(t) == 84 for t in lines[1:])


def test_report_shows_a_symbolic_dimension_of_an_input_left_as_it_is(logs):
    model = conv_model(inputs=("a", "b"), shape=(1, 3, 8, 8))
    model.graph.input[1].type.tensor_type.shape.dim[2].dim_param = "h"
    ir, _, _ = convert(model, args(["nv12", None]))
    assert ir.inputs == ["a_y_channel", "a_uv_channel", "b"]
    cell = lambda s: s.ljust(20)
    assert report(logs)[3] == " " + " ".join([cell("b"), cell("[1, 3, 'h', 8]"), cell("a_uv_channel"),
                                              cell("[1, 1, 4, 8]")])
    assert report(logs)[4] == " " + " ".join([cell(""), cell(""), cell("b"), cell("[1, 3, 'h', 8]")])


@pytest.mark.parametrize("name, cell", [
    ("images_uv_channel", "images_uv_channel   "),   # 17 characters: whole
    ("images_uv_channelX", "images_uv_channel..."),  # 18: cut although it would fit
    ("input_image_uv_channel", "input_image_uv_ch..."),
    ("äöü_uv_channel", "äöü_uv_channel      "),  # characters, not bytes
])
def test_report_cell_width(logs, name, cell):
    model = conv_model(inputs=(name,), shape=(1, 3, 4, 4))
    convert(model, args([None]))
    row = report(logs)[2]
    assert row[1:21] == cell and len(row) == 84


def test_nothing_declared_or_no_list(logs):
    model = conv_model(shape=(1, 3, 4, 4))
    for fmt in [None, False, []]:
        ir, _, meta = convert(model, args(fmt))
        assert ir.inputs == ["images"] and "images" in meta["attrs"]
    assert report(logs) == []
    ir, _, _ = convert(model, args([None]))
    assert ir.inputs == ["images"]
    assert report(logs)[2] == " " + " ".join(s.ljust(20) for s in ["images", "[1, 3, 4, 4]", "images", "[1, 3, 4, 4]"])


def test_uv420_stops_after_earlier_inputs_are_converted(logs):
    model = conv_model(inputs=("a", "b"), shape=(1, 3, 4, 4))
    ir = IRGraph(copy.deepcopy(model))
    tab = {n: q(n) for n in list(ir.operands) + list(ir.consts)}
    meta = meta_for(model)
    with pytest.raises(ValueError, match="uv420 is not implement now"):
        nk.insert_yuv_preprocess(ir, tab, meta, args(["nv12", "uv420"]))
    assert ir.inputs == ["a_y_channel", "a_uv_channel", "b"]
    assert "a_yuv_concat" in tab and "a_y_channel" in meta["attrs"]


@pytest.mark.parametrize("mean, std, message", [
    ([[1.0, 2.0, 3.0]], None, r"The mean_values has no three channel values for the input 'b' \(entry 1\)!"),
    (None, [[1.0, 2.0, 3.0], [1.0, 2.0]], r"The std_values has no three channel values for the input 'b' \(entry 1\)!"),
])
def test_short_normalisation_lists_name_the_input_and_leave_it_whole(logs, mean, std, message):
    model = conv_model(inputs=("a", "b"), shape=(1, 3, 4, 4))
    ir = IRGraph(copy.deepcopy(model))
    tab = {n: q(n) for n in list(ir.operands) + list(ir.consts)}
    with pytest.raises(ValueError, match=message):
        nk.insert_yuv_preprocess(ir, tab, meta_for(model), args([None, "nv12"], mean, std))
    assert ir.inputs == ["a", "b"] and not [c for c in ir.consts if c.startswith(("b_y", "b_uv"))]


# Entries of tensors the block leaves alone are the caller's own objects afterwards, with their
# values' types (they came back as lists of floats: NumPy arrays, integers, tuples and NumPy
# scalars were rewritten), also when a later input stops the work.
@pytest.mark.parametrize("fmt", [[None, "nv12"], ["nv12", "uv420"]], ids=["converted", "stopped-after-one"])
def test_entries_the_block_does_not_write_stay_as_the_caller_holds_them(logs, fmt):
    model = conv_model(inputs=("a", "b"), shape=(1, 3, 4, 4))
    ir = IRGraph(copy.deepcopy(model))
    tab = {n: q(n) for n in list(ir.operands) + list(ir.consts)}
    for name in ["a_out", "b_out"]:
        tab[name] = dict(q(name), qmethod="channel", min=np.array([-1.5, 0.0], np.float32),
                         max=[np.float32(2.5), 3], scale=(0.1, 0.2), zero_point=np.array([0, 3]), ori_min=[0, 1],
                         w_int=np.arange(4, dtype=np.int8))
    tab["a_cw"]["min"] = tab["b_cw"]["min"] = [0]
    before = {k: (v, repr(v)) for k, v in tab.items()}
    try:
        nk.insert_yuv_preprocess(ir, tab, meta_for(model), args(fmt))
    except ValueError:
        assert fmt[1] == "uv420"
    assert list(tab)[:len(before)] == list(before)
    for name, (entry, text) in before.items():
        assert repr(tab[name]) == text and tab[name] is entry, name
    converted = "b" if fmt[0] is None else "a"
    assert tab[converted + "_yuv_concat"]["min"] == [0.0]
