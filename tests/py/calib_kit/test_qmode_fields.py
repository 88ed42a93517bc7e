"""The quantisation-mode fields written on every finishing run (input folding, fused
outputs, symmetric product operands) and the report of ranges a user changed."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model, texts
from vexo.api import calib_kit as ck
from vexo.api.model_net import IRGraph


def q(name, dtype="int8", qtype="asym", min=(-1.0,), max=(1.0,), scale=(0.1,), zero_point=(0,), **extra):
    return dict({"name": name, "dtype": dtype, "qtype": qtype, "qmethod": "layer", "min": list(min),
                 "max": list(max), "scale": list(scale), "zero_point": list(zero_point)}, **extra)


def input_graph(shape, **kw):
    model = make_model([helper.make_node("Relu", ["x"], ["y"], name="relu")], [("x", shape)], [("y", shape)])
    return IRGraph(model, **kw)


def meta(shape, mean, std):
    return {"inputs_meta": {"attrs": {"x": {"shape": shape, "mean": mean, "std": std}}}}


# ---- input folding


@pytest.mark.parametrize("scale, zp, mean, std, mults, shifts, offsets", [
    (1 / 255, -128, [0, 0, 0], [1, 1, 1], [32640] * 3, [7] * 3, [-128] * 3),
    (1.0, 0, [2.5], [1], [16384], [14], [-2]),            # ties go to the even offset
    (0.5000025, 0, [0], [1], [16384], [13], [0]),         # 2^15 multiplier halved, shift lowered
    (0.02, 3, [10.0, 20.0], [2.0, 4.0], None, None, None),
])
def test_mean_std_folded_into_the_input(scale, zp, mean, std, mults, shifts, offsets):
    shape = [1, len(mean), 8, 8]
    tab = {"x": q("x", scale=[scale, 9.0], zero_point=[zp, 5], qmode_mean=[1.0], qmode_op_name="old")}
    ck._add_qmode(input_graph(shape), tab, meta(shape, mean, std))
    par = tab["x"]
    s_new = np.asarray(std, np.float64) * scale
    ref_off = np.rint(zp - np.asarray(mean, np.float64) / s_new)
    assert par["qmode"] == "fuse_mean_std" and "qmode_mean" not in par and par["qmode_op_name"] == "old"
    assert par["qmode_offsets"] == list(ref_off) and len(par["qmode_multipliers"]) == len(std)
    for m, sh, s in zip(par["qmode_multipliers"], par["qmode_shifts"], s_new):
        assert 2 ** 14 <= m <= 2 ** 15 - 1 and abs(m * 2.0 ** -sh - 1 / s) <= 2.0 ** -sh
    if mults:
        assert (par["qmode_multipliers"], par["qmode_shifts"], par["qmode_offsets"]) == (mults, shifts, offsets)


@pytest.mark.parametrize("shape, dtype, qat, folded", [
    ([1, 4, 2, 2], "int8", False, True), ([1, 5, 2, 2], "int8", False, False), ([8], "int16", False, True),
    ([1, 3], "uint8", False, False), ([1, 3], "float16", False, False), ([1, 3], "int32", True, False),
])
def test_which_inputs_fold(shape, dtype, qat, folded):
    tab = {"x": q("x", dtype=dtype)}
    ch = shape[1] if len(shape) > 1 else 1
    ck._add_qmode(input_graph(shape, qat=qat), tab, meta(shape, [0.0] * ch, [1.0] * ch))
    assert ("qmode" in tab["x"]) == folded


@pytest.mark.parametrize("scale, std, folded", [
    (1 / 65535, [1.0], False),          # int16 over [0, 1]: a gain of 65535
    (1 / 65535, [255.0, 1.0], False),   # one channel whose gain has no multiplier
    (1 / 32767.6, [1.0], False),        # a gain that rounds to 2^15
    (1 / 32767, [1.0], True),           # the largest gain a 16-bit multiplier holds
    (1 / 65535, [255.0], True),
])
def test_an_input_whose_gain_has_no_16_bit_multiplier_is_not_folded(scale, std, folded):
    # Such a table's finishing failed, or folded a shift of -1 that the simulation reads as a
    # division by -2^31: the mean and deviation stay outside the model.
    shape = [1, len(std), 4, 4]
    tab = {"x": q("x", dtype="int16", scale=[scale], zero_point=[0])}
    ck._add_qmode(input_graph(shape), tab, meta(shape, [0.0] * len(std), std))
    assert ("qmode" in tab["x"]) == folded and ("qmode_multipliers" in tab["x"]) == folded
    if folded:
        assert min(tab["x"]["qmode_shifts"]) >= 0


@pytest.mark.parametrize("fields, lacks", [
    ({"min": [], "max": [], "scale": [], "zero_point": []}, "no scale"),
    ({"zero_point": []}, "no zero_point"),
])
def test_an_input_to_fold_without_scale_or_zero_point_is_refused_by_name(fields, lacks):
    tab = {"x": q("x", **fields)}
    with pytest.raises(IndexError, match=f"^graph input 'x': folding its mean and std needs .*, which has {lacks}$"):
        ck._add_qmode(input_graph([1, 3]), tab, meta([1, 3], [0.0] * 3, [1.0] * 3))


def test_metadata_is_read_for_every_input_with_an_entry():
    with pytest.raises(KeyError, match="x"):
        ck._add_qmode(input_graph([1, 3]), {"x": q("x", dtype="float32")}, {"inputs_meta": {"attrs": {}}})
    ck._add_qmode(input_graph([1, 3]), {"y": q("y")}, {"inputs_meta": {"attrs": {}}})  # no entry: not read


def test_qat_graph_below_level_3_only_resets():
    tab = {"x": q("x", qmode="fuse_mean_std", qmode_shifts=[1], qmode_op_name="mm")}
    ck._add_qmode(input_graph([1, 3], qat=True, opt_level=2), tab, {})
    assert tab["x"] == q("x", qmode_op_name="mm")


# ---- fused outputs and product operands


def conv(name, x, y, c=4):
    return helper.make_node("Conv", [x, name + "_w"], [y], name=name)


def fuse_graph(consumer="Relu", op_target=None, npu_target="lite", outputs=()):
    nodes = [conv("c1", "x", "a"), conv("c2", "x", "b")]
    if consumer == "Add":
        nodes.append(helper.make_node("Add", ["b", "a"], ["y"], name="add"))
        nodes.append(helper.make_node("Relu", ["y"], ["z"], name="relu"))
    else:
        nodes.append(helper.make_node(consumer, ["a"], ["y"], name="act"))
        nodes.append(helper.make_node("Relu", ["b"], ["z"], name="relu"))
    inits = [init(n + "_w", np.ones((4, 4, 1, 1), np.float32)) for n in ("c1", "c2")]
    model = make_model(nodes, [("x", [1, 4, 2, 2])], [("y", None), ("z", None)] + [(o, None) for o in outputs], inits)
    kw = {"op_target": op_target} if op_target else {}
    return IRGraph(model, npu_target=npu_target, **kw)


def fuse_tab(a_dtype="int8", **extra):
    return {"a": q("a", dtype=a_dtype, **extra), "b": q("b"), "y": q("y"), "z": q("z")}


@pytest.mark.parametrize("graph, tab, a_marked", [
    (dict(), dict(), True),
    (dict(consumer="Sigmoid"), dict(), True),
    (dict(consumer="Softmax"), dict(), False),
    (dict(), dict(a_dtype="int32"), False),
    (dict(), dict(a_dtype="float16"), False),
    (dict(), dict(fake_convert={"c1": {"min": [], "max": [], "dtype": "int16", "qtype": None}}), False),
    (dict(op_target={"y": "cpu"}), dict(), False),
    (dict(op_target={"a": "npu"}), dict(), True),
    (dict(outputs=["a"]), dict(), False),  # a graph output comes out of its layer
])
def test_fused_output_marked_float32(graph, tab, a_marked):
    t = fuse_tab(**tab)
    ck._add_qmode(fuse_graph(**graph), t, {"inputs_meta": {"attrs": {}}})
    assert (t["a"].get("qmode"), t["a"].get("qmode_dtype")) == (("replace", "float32") if a_marked else (None, None))
    assert t["b"]["qmode"] == "replace"  # its own Conv-Relu pair


@pytest.mark.parametrize("out_ch, consumer, target, marked", [
    (4, "Add", "lite", False), (4, "Add", "v2", False), (4, "Add", "t3", True), (4, "Relu", "lite", True),
    (4, "Sigmoid", "t3", False), (8, "Relu", "t3", False),
])
def test_grouped_convolution_kinds(out_ch, consumer, target, marked):
    # Depthwise when input, output and weight channels all equal the group; grouped otherwise.
    nodes = [helper.make_node("Conv", ["x", "w"], ["a"], name="dw", group=4),
             helper.make_node(consumer, ["a", "x"] if consumer == "Add" and out_ch == 4 else ["a"], ["y"], name="c")]
    model = make_model(nodes, [("x", [1, 4, 2, 2])], [("y", None)], [init("w", np.ones((out_ch, 1, 1, 1), np.float32))])
    tab = {k: q(k) for k in ["x", "a", "y"]}
    ck._add_qmode(IRGraph(model, npu_target=target), tab, {"inputs_meta": {"attrs": {"x": {"shape": [1, 4, 2, 2],
                                                                                         "mean": [0.0] * 4,
                                                                                         "std": [1.0] * 4}}}})
    assert (tab["a"].get("qmode") == "replace") == marked


def test_add_of_two_fusable_outputs_marks_the_first_producer_only():
    t = fuse_tab()
    ck._add_qmode(fuse_graph("Add"), t, {"inputs_meta": {"attrs": {}}})
    assert t["a"]["qmode"] == "replace" and "qmode" not in t["b"]


def test_product_of_activations_marks_its_second_operand():
    nodes = [helper.make_node("MatMul", ["x", "x2"], ["y"], name="mm"),
             helper.make_node("MatMul", ["y", "w"], ["z"], name="mm_w"),
             helper.make_node("MatMul", ["z", "z"], ["o"], name="mm_sq")]
    model = make_model(nodes, [("x", [8, 8]), ("x2", [8, 8])], [("o", [8, 8])], [init("w", np.eye(8, dtype=np.float32))])
    tab = {k: q(k) for k in ["x", "x2", "y", "w", "z", "o"]}
    ck._add_qmode(IRGraph(model), tab, {"inputs_meta": {"attrs": {k: {"shape": [4, 8]} for k in ["x", "x2"]}}})
    assert {k: (v.get("qmode"), v.get("qmode_op_name")) for k, v in tab.items() if "qmode" in v} == {
        "x2": ("symmetric", "mm"), "z": ("symmetric", "mm_sq")}


# ---- report of user range changes


def custom(min_from, max_from, min_to, max_to, **par):
    return q("t", custom={"min_from": min_from, "max_from": max_from, "min_to": min_to, "max_to": max_to}, **par)


@pytest.mark.parametrize("par, lines", [
    (custom([-1.0], [1.0], [-2.0], [1.0], min=[-2.0], max=[1.0], ori_min=[-1.5], ori_max=[1.0]),
     ["    from: (-1.0, 1.0)", "    to  : (-2.0, 1.0)", "        min = -2.0 < -1.5, may reduce the accuracy!"]),
    (custom([-1.0], [1.0], [-1.0], [3e-05], min=[-1.0], max=[1.0], ori_min=[-1.0], ori_max=[1e-05]),
     ["    from: (-1.0, 1.0)", "    to  : (-1.0, 3e-05)", "        max = 3e-05 > 1e-05, may reduce the accuracy!",
      "    BUT IT IS INVALID!"]),
    (custom([-1.0, -2.0], [1.0, 2.0], [-1.0, -3.0], [1.0, 2.5], min=[-1.0, -3.0], max=[1.0, 2.0],
            ori_min=[-1.0, -2.0], ori_max=[1.0, 2.0]),
     ["    from: ([-1.0, -2.0], [1.0, 2.0])", "    to  : ([-1.0, -3.0], [1.0, 2.5])",
      "    But final to ([-1.0, -3.0], [1.0, 2.0])!"]),
])
def test_custom_range_report(logs, par, lines):
    ck._custom_tips({"plain": q("plain"), "t": par})
    got = [t.replace("\x1b[0m", "") for t in texts(logs, "WARNING")]
    want = ["The (min, max) of quantize_parameters['t'] were changed:"] + lines
    assert len(got) == len(want) and all(g.endswith(w) for g, w in zip(got, want)), got


def test_a_table_key_that_is_no_name_is_refused_by_name():
    # it used to fail with a bare bad_cast
    with pytest.raises(TypeError, match=r"quant_tab keys must be tensor names, not tuple \('t',\)"):
        ck._custom_tips({"plain": q("plain"), ("t",): q("t")})
