"""The quantisation table written into the compiler's model: parameter tensors and their
entries, the annotation text blocks, and add_quant_to_ir on small quantised graphs (the
checker, annotation keys, stored values and types, node texts, the preparation steps)."""
import copy
import types

import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model
from vexo.api import node_kit as nk
from vexo.api.model_net import IRGraph

SEP = "------------------------\n"


def narrowed(value):
    """What a parameter tensor must hold: NumPy's array, float64 -> float32, int64 -> int32."""
    arr = np.array(value)
    if arr.dtype == np.float64:
        return arr.astype(np.float32)
    if arr.dtype == np.int64:
        return arr.astype(np.int32)
    return arr


def fmt(arr):
    """The value text of a parameter array, from Python's own formatting."""
    arr = np.asarray(arr).ravel()
    if arr.size == 0:
        return ""
    one = (lambda x: "{:.7f}".format(float(x))) if arr.dtype == np.float32 else (lambda x: "{}".format(x))
    if arr.size == 1:
        return one(arr[0])
    return "[{}, {}{}]".format(one(arr[0]), "..., " if arr.size > 2 else "", one(arr[-1]))


def block(name, lines):
    return name + " {\n" + "".join("--> {}: {}\n".format(k, v) for k, v in lines) + "}\n"


def entry(name, dtype="int8", qmethod="layer", min=(0.0,), max=(6.0,), scale=(0.0235294,), zero_point=(-128,),
          **extra):
    par = {"name": name, "dtype": dtype, "qtype": "asym", "qmethod": qmethod, "min": list(min), "max": list(max),
           "scale": list(scale), "zero_point": list(zero_point)}
    par.update(extra)
    return par


def conv_relu(doc=""):
    """data [1, 3, 4, 4] -> Conv(w1, b1) -> c -> Relu -> act1."""
    w = np.random.default_rng(0).standard_normal((2, 3, 3, 3)).astype(np.float32)
    conv = helper.make_node("Conv", ["data", "w1", "b1"], ["c"], name="conv", pads=[1, 1, 1, 1])
    conv.doc_string = doc
    relu = helper.make_node("Relu", ["c"], ["act1"], name="relu")
    model = make_model([conv, relu], [("data", [1, 3, 4, 4])], [("act1", [1, 2, 4, 4])],
                       [init("w1", w), init("b1", np.zeros(2, np.float32))])
    return IRGraph(model)


def conv_relu_table():
    return {
        "data": entry("data", dtype="float32", min=[-1.0], max=[1.0], scale=[0.0078431], zero_point=[0]),
        "w1": entry("w1", qmethod="channel", min=[-1.0, -2.0], max=[1.0, 2.0], scale=[0.0078740, 0.0157480],
                    zero_point=[0, 0], qcoeff="1"),
        "b1": entry("b1", dtype="int32", qmethod="channel", min=[-0.5, -0.25], max=[0.5, 0.25],
                    scale=[6.2e-05, 1.2e-04], zero_point=[0, 0]),
        "c": entry("c", min=[-4.0], max=[4.0], scale=[0.0313725], zero_point=[0]),
        "act1": entry("act1", ori_min=[0.0], ori_max=[6.5], qmode="symmetric", qmode_shifts=[3, 5]),
    }


def annotations(ir):
    return {a.tensor_name: [(e.key, e.value) for e in a.quant_parameter_tensor_names]
            for a in ir.model.graph.quantization_annotation}


def initializers(ir):
    return {t.name: numpy_helper.to_array(t) for t in ir.model.graph.initializer}


PARAM_KEYS = ["min", "max", "scale", "zero_point"]


def test_conv_relu_graph_is_annotated_for_the_compiler():
    ir = conv_relu(doc="from the importer\n")
    tab = conv_relu_table()
    before = copy.deepcopy(tab)
    nk.add_quant_to_ir(ir, tab)
    model = ir.model
    onnx.checker.check_model(model)

    # The float input goes to the compiler as float16; nothing else in the table changes.
    assert tab["data"]["dtype"] == "float16"
    assert tab["w1"]["qcoeff"] == "1"
    for name in ("w1", "b1", "c", "act1"):
        for key in ("dtype", "qmethod", "min", "max", "scale", "zero_point"):
            assert tab[name][key] == before[name][key], (name, key)

    ann = annotations(ir)
    assert list(ann) == list(tab)

    def keys(name, qcoeff=False, ori=False):
        out = ["dtype", "qmethod"] + (["qcoeff"] if qcoeff else []) + PARAM_KEYS
        return out + (["ori_min", "ori_max"] if ori else [])

    assert [k for k, _ in ann["data"]] == keys("data")
    assert [k for k, _ in ann["w1"]] == keys("w1", qcoeff=True)
    assert [k for k, _ in ann["b1"]] == keys("b1")
    assert [k for k, _ in ann["act1"]] == keys("act1", ori=True)
    assert dict(ann["data"])["dtype"] == "float16" and dict(ann["w1"])["qcoeff"] == "1"

    # Parameter tensors: the table's values in float32 / int32, named <tensor>_quant_<key>,
    # declared as inputs in creation order (scale, zero_point, min, max, ori_min, ori_max).
    inits = initializers(ir)
    created = []
    for name, par in tab.items():
        for key in ["scale", "zero_point", "min", "max"] + (["ori_min", "ori_max"] if "ori_min" in par else []):
            pname = "{}_quant_{}".format(name, key)
            assert dict(ann[name])[key] == pname
            want = narrowed(par[key])
            assert inits[pname].dtype == want.dtype and inits[pname].shape == want.shape, pname
            np.testing.assert_array_equal(inits[pname], want)
            created.append(pname)
    assert inits["b1_quant_zero_point"].dtype == np.int32 and inits["w1_quant_scale"].dtype == np.float32
    assert [i.name for i in model.graph.input] == ["data", "w1", "b1"] + created
    assert [t.name for t in model.graph.initializer] == ["w1", "b1"] + created

    # Node texts: labels by formal name, the tensors' blocks, one separator per node.
    def blk(name, extra=()):
        par = tab[name]
        lines = [("dtype", par["dtype"]), ("qmethod", par["qmethod"])]
        lines += [("qcoeff", "1")] if "qcoeff" in par else []
        lines += [(k, fmt(narrowed(par[k]))) for k in PARAM_KEYS]
        lines += [(k, fmt(narrowed(par[k]))) for k in ("ori_min", "ori_max") if k in par]
        return block(name, lines + list(extra))

    conv, relu = model.graph.node
    assert conv.doc_string == ("from the importer\n" + "X: " + blk("data") + "W: " + blk("w1") + "B: " + blk("b1")
                               + SEP + "Y: " + blk("c"))
    assert relu.doc_string == ("X: " + blk("c") + SEP + "Y: "
                               + blk("act1", [("qmode", "symmetric"), ("qmode_shifts", "[3.0000000, 5.0000000]")]))
    assert "--> scale: [0.0078740, 0.0157480]\n" in conv.doc_string
    assert "--> min: 0.0000000\n--> max: 6.0000000\n--> scale: 0.0235294\n--> zero_point: -128\n" in relu.doc_string


def test_worked_example_without_qmethod_and_cleanup():
    """The table of the worked example: w1 lacks qmethod and gets "channel" from its two scales."""
    ir = conv_relu()
    tab = {
        "data": {"dtype": "float32", "qmethod": "layer", "min": [-1.0], "max": [1.0], "scale": [0.01],
                 "zero_point": [0]},
        "w1": {"dtype": "int8", "scale": [0.1, 0.2], "zero_point": [0, 0], "min": [-1.0, -2.0], "max": [1.0, 2.0],
               "qcoeff": "1"},
        "act1": {"dtype": "int8", "qmethod": "layer", "scale": [0.1], "zero_point": [0], "min": [0.0], "max": [6.0],
                 "ori_min": [0.0], "ori_max": [7.0]},
    }
    nk.add_quant_to_ir(ir, tab, rm_dataconvert=False)
    assert tab["data"]["dtype"] == "float16" and tab["w1"]["qmethod"] == "channel"
    ann = annotations(ir)
    assert ann["w1"][:3] == [("dtype", "int8"), ("qmethod", "channel"), ("qcoeff", "1")]
    names = [i.name for i in ir.model.graph.input][3:]
    assert len(names) == 14 and names[:4] == ["data_quant_scale", "data_quant_zero_point", "data_quant_min",
                                              "data_quant_max"]
    assert names[-2:] == ["act1_quant_ori_min", "act1_quant_ori_max"]


@pytest.mark.parametrize("par, keys, qmethod", [
    ({"dtype": "int8", "scale": [0.1], "zero_point": [0], "min": [0.0], "max": [1.0]},
     ["dtype", "qmethod"] + PARAM_KEYS, "layer"),
    ({"dtype": "int8", "scale": [0.1, 0.2], "zero_point": [0, 0], "min": [0.0, 0.0], "max": [1.0, 1.0]},
     ["dtype", "qmethod"] + PARAM_KEYS, "channel"),
    ({"dtype": "int8", "scale": [], "zero_point": [], "min": [], "max": []}, ["dtype", "qmethod"] + PARAM_KEYS, "layer"),
    ({"dtype": "int8"}, [], None),
    ({"scale": [0.1]}, [], None),
    ({"dtype": "int8", "shapes": [1, 3, 4, 4]}, ["shapes"], None),
    ({"dtype": "int8", "qmethod": "layer", "scale": [0.1], "zero_point": [0], "min": [0.0], "max": [1.0],
      "ori_min": [0.0]}, ["dtype", "qmethod"] + PARAM_KEYS, "layer"),
    ({"dtype": "int8", "qmethod": "layer", "scale": [0.1], "zero_point": [0], "min": [0.0], "max": [1.0],
      "ori_min": [0.0], "ori_max": []}, ["dtype", "qmethod"] + PARAM_KEYS, "layer"),
    ({"dtype": "int8", "qmethod": "layer", "scale": [0.1], "zero_point": [0], "min": [0.0], "max": [1.0],
      "ori_min": None, "ori_max": [1.0]}, ["dtype", "qmethod"] + PARAM_KEYS, "layer"),
    ({"dtype": "int8", "qmethod": "layer", "scale": [0.1], "zero_point": [0], "min": [0.0], "max": [1.0],
      "shapes": 7}, ["dtype", "qmethod"] + PARAM_KEYS + ["shapes"], "layer"),
])
def test_annotation_entries_follow_the_record(par, keys, qmethod):
    ir = conv_relu()
    n_inputs = len(ir.model.graph.input)
    tab = {"c": par}
    nk.add_quant_to_ir(ir, tab, rm_dataconvert=False)
    ann = annotations(ir)["c"]
    assert [k for k, _ in ann] == keys
    assert tab["c"].get("qmethod") == qmethod
    # One parameter tensor per numeric entry, none for a half-given ori range.
    assert len(ir.model.graph.input) - n_inputs == len([k for k in keys if k not in ("dtype", "qmethod")])
    onnx.checker.check_model(ir.model)


@pytest.mark.parametrize("name, par, adjust, after", [
    ("data", {"dtype": "float32", "qmethod": "layer"}, True, {"dtype": "float16"}),
    ("data", {"dtype": "int8", "qmethod": "layer"}, True, {}),
    ("data", {"dtype": "float32", "qmethod": "layer"}, False, {}),
    ("w1", {"dtype": "float16", "qmethod": "channel", "min": [-1.0, -3.0, 2.0], "max": [1.0, 4.0, 5.0],
            "scale": [0.1, 0.2, 0.3], "zero_point": [0, 0, 0]}, True,
     {"qmethod": "layer", "min": [-3.0], "max": [5.0]}),
    ("w1", {"dtype": "float16", "qmethod": "group32", "min": [-1.0, -3.0], "max": [1.0, 4.0]}, True, {}),
    ("w1", {"dtype": "int8", "qmethod": "channel", "min": [-1.0, -3.0], "max": [1.0, 4.0]}, True, {}),
    ("w1", {"dtype": "float32", "qmethod": "channel", "min": [], "max": []}, True, {"qmethod": "layer"}),
    ("w1", {"dtype": "bfloat16", "qmethod": "channel", "min": [1.0, 2.0], "max": [3.0, 4.0],
            "ori_min": [-2.0, -1.0], "ori_max": [5.0, 9.0]}, True,
     {"qmethod": "layer", "min": [1.0], "max": [4.0], "ori_min": [-2.0], "ori_max": [9.0]}),
    ("w1", {"dtype": "float16", "qmethod": "channel", "min": [-1.0, -3.0], "max": [1.0, 4.0]}, False, {}),
])
def test_float_entries_are_normalised(name, par, adjust, after):
    ir = conv_relu()
    tab = {name: copy.deepcopy(par)}
    nk.add_quant_to_ir(ir, tab, rm_dataconvert=False, adjust_float=adjust)
    assert tab[name] == {**par, **after}


def test_missing_fields_are_key_errors():
    for tab, key, kwargs in [
        ({"data": {"qmethod": "layer"}}, "dtype", {}),
        ({"w1": {"dtype": "float16"}}, "qmethod", {}),
        ({"c": {"dtype": "int8", "scale": [0.1], "zero_point": [0], "min": [0.0]}}, "max", {}),
    ]:
        ir = conv_relu()
        with pytest.raises(KeyError, match=key):
            nk.add_quant_to_ir(ir, tab, rm_dataconvert=False, **kwargs)


def test_a_table_key_that_is_no_name_is_refused_by_name():
    # it used to fail with a bare bad_cast
    ir = conv_relu()
    before = ir.model
    with pytest.raises(TypeError, match="quant_tab keys must be tensor names, not int 3"):
        nk.add_quant_to_ir(ir, {**conv_relu_table(), 3: {}}, rm_dataconvert=False)
    assert ir.model == before


def test_a_failing_entry_leaves_the_graph_without_any_annotation():
    ir = conv_relu(doc="kept\n")
    before = ir.model
    tab = {"c": {"dtype": "int8", "scale": [0.1], "zero_point": [0], "min": [0.0], "max": [1.0]},
           "act1": {"dtype": "int8", "scale": [0.1], "min": [0.0], "max": [1.0]}}  # no zero_point
    with pytest.raises(KeyError, match="zero_point"):
        nk.add_quant_to_ir(ir, tab, rm_dataconvert=False)
    after = ir.model
    assert after.graph.input == before.graph.input and after.graph.initializer == before.graph.initializer
    assert len(after.graph.quantization_annotation) == 0
    assert [n.doc_string for n in after.graph.node] == ["kept\n", ""]
    assert tab["c"]["qmethod"] == "layer"  # set before the failure, and kept


def test_parameter_names_taken_in_the_graph_are_made_unique():
    """A tensor of the model already named like a parameter tensor: a second tensor of that
    name would join two values and fail the checker."""
    w = np.ones((2, 3, 1, 1), np.float32)
    conv = helper.make_node("Conv", ["x", "w"], ["y"], name="conv")
    add = helper.make_node("Add", ["y", "y_quant_scale"], ["z"], name="add")
    model = make_model([conv, add], [("x", [1, 3, 2, 2])], [("z", [1, 2, 2, 2])],
                       [init("w", w), init("y_quant_scale", np.ones((1,), np.float32))])
    ir = IRGraph(model)
    tab = {"y": entry("y", scale=[0.5]), "y+": entry("y+", scale=[0.25])}
    nk.add_quant_to_ir(ir, tab)
    onnx.checker.check_model(ir.model)
    ann = annotations(ir)
    assert dict(ann["y"])["scale"] == "y+_quant_scale" and dict(ann["y"])["min"] == "y_quant_min"
    # "y+" itself would have claimed that name: it moves on to the next free one.
    assert dict(ann["y+"])["scale"] == "y++_quant_scale"
    inits = initializers(ir)
    assert inits["y_quant_scale"][0] == 1.0 and inits["y+_quant_scale"][0] == 0.5
    assert inits["y++_quant_scale"][0] == 0.25
    assert "--> scale: 0.5000000\n" in ir.model.graph.node[0].doc_string


def test_preparation_passes_run_in_order_under_their_switches(monkeypatch):
    calls = []
    for name in ("_remove_dataconvert", "_remove_reshape", "_clip_to_relu"):
        monkeypatch.setattr(nk, name, lambda ir, tab, name=name: calls.append(name))
    cases = [
        (dict(), ["_remove_dataconvert"]),
        (dict(rm_dataconvert=False, rm_reshape=True), ["_remove_reshape"]),
        (dict(args=types.SimpleNamespace(kwargs={})), ["_remove_dataconvert"]),
        (dict(args=types.SimpleNamespace(kwargs={"sram_prefer": False, "nbuf_prefer": True})),
         ["_remove_dataconvert", "_clip_to_relu"]),
        (dict(rm_reshape=True, args=types.SimpleNamespace(kwargs={"sram_prefer": True})),
         ["_remove_dataconvert", "_remove_reshape", "_clip_to_relu"]),
    ]
    for kwargs, want in cases:
        calls.clear()
        nk.add_quant_to_ir(conv_relu(), {}, **kwargs)
        assert calls == want, kwargs


def test_cleanup_pass_keeps_fields_outside_the_table_type():
    """The clean-up passes refill the table from its typed form; the qcoeff mark, `shapes`
    and `w_int` still reach the annotation and step 6."""
    ir = conv_relu()
    tab = conv_relu_table()
    tab["c"]["shapes"] = [1, 2, 4, 4]
    nk.add_quant_to_ir(ir, tab)  # _remove_dataconvert runs
    assert tab["w1"]["qcoeff"] == "1" and tab["c"]["shapes"] == [1, 2, 4, 4]
    ann = annotations(ir)
    assert ("qcoeff", "1") in ann["w1"] and ann["c"][-1] == ("shapes", "c_quant_shapes")
    np.testing.assert_array_equal(initializers(ir)["c_quant_shapes"], np.array([1, 2, 4, 4], np.int32))


def test_integer_codes_are_written_and_annotated():
    ir = conv_relu()
    w = ir.get_const("w1").copy()
    tab = conv_relu_table()
    del tab["w1"]["qcoeff"]
    tab["w1"]["scale"] = [0.01, 0.02]
    nk.add_quant_to_ir(ir, tab, rm_dataconvert=False, is_qcoeff=True)
    assert tab["w1"]["qcoeff"] == "1"
    assert ("qcoeff", "1") in annotations(ir)["w1"]
    codes = initializers(ir)["w1"]
    expect = np.clip(np.round(w / np.array([0.01, 0.02], np.float32).reshape(2, 1, 1, 1)), -128, 127)
    np.testing.assert_array_equal(codes, expect.astype(np.float32))


def test_weights_left_as_codes_are_restored_at_each_use():
    """w_int of a constant read by two Gemms: each use writes (w_int - zp) * scale in the
    consumer's layout (per output row under transB); a computed tensor with w_int is not
    touched."""
    w_int = np.arange(-4, 4, dtype=np.int8).reshape(2, 4)
    scale, zp = [0.5, 0.25], [1, -1]
    gemm = helper.make_node("Gemm", ["x", "w"], ["g"], name="gemm", transB=1)
    gemm2 = helper.make_node("Gemm", ["x", "w"], ["g2"], name="gemm2", transB=1)
    relu = helper.make_node("Relu", ["g"], ["r"], name="relu")
    model = make_model([gemm, gemm2, relu], [("x", [3, 4])], [("r", [3, 2]), ("g2", [3, 2])],
                       [init("w", w_int.astype(np.float32))])
    ir = IRGraph(model)
    tab = {"w": {"dtype": "int8", "qmethod": "channel", "scale": scale, "zero_point": zp, "min": [-1.0, -1.0],
                 "max": [1.0, 1.0], "shape": [2, 4], "w_int": w_int},
           "g": {"dtype": "int8", "qmethod": "layer", "scale": [0.1], "zero_point": [0], "min": [-1.0],
                 "max": [1.0], "w_int": np.zeros((3, 2), np.int8)}}
    nk.add_quant_to_ir(ir, tab, rm_dataconvert=False)
    want = (w_int - np.array(zp, np.float32).reshape(2, 1)) * np.array(scale, np.float32).reshape(2, 1)
    got = ir.get_const("w")
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, want)
    assert "g" not in ir.consts
    # The annotation still holds the table's values.
    np.testing.assert_array_equal(initializers(ir)["w_quant_scale"], np.array(scale, np.float32))


def test_node_texts_cover_attributes_and_every_node():
    node = helper.make_node("Relu", ["a"], ["b"], name="r1")
    tail = helper.make_node("Relu", ["b"], ["c"], name="r2")
    model = make_model([node, tail], [("a", [1, 4])], [("c", [1, 4])])
    ir = IRGraph(model)
    # Attributes a standard schema lacks: set after the graph's checks, as a rule would.
    ir.set_attr("r1", "q_ref", "lut")
    ir.set_attr("r1", "ref", "lut")
    ir.set_attr("r1", "q_num", 3)
    tab = {"lut": {"dtype": "int16", "qmethod": "layer", "scale": [0.5], "zero_point": [0], "min": [0.0],
                   "max": [1.0]}}
    nk.add_quant_to_ir(ir, tab, rm_dataconvert=False)
    lut = block("lut", [("dtype", "int16"), ("qmethod", "layer"), ("min", "0.0000000"), ("max", "1.0000000"),
                        ("scale", "0.5000000"), ("zero_point", "0")])
    assert [n.doc_string for n in ir.model.graph.node] == ["q_ref: " + lut + SEP, SEP]

    # An empty table adds nothing but the separators.
    ir = conv_relu()
    before = ir.model
    nk.add_quant_to_ir(ir, {})
    after = ir.model
    assert after.graph.input == before.graph.input and len(after.graph.quantization_annotation) == 0
    assert [n.doc_string for n in after.graph.node] == [SEP, SEP]


# --------------------------------------------------------------------------- parameter entries

@pytest.mark.parametrize("value, dtype, dims", [
    (0.5, onnx.TensorProto.FLOAT, []),
    ([0.5], onnx.TensorProto.FLOAT, [1]),
    (list(np.linspace(0.1, 0.9, 64)), onnx.TensorProto.FLOAT, [64]),
    ([], onnx.TensorProto.FLOAT, [0]),
    ([0, -128, 2**40 + 5], onnx.TensorProto.INT32, [3]),
    ([1, 2.5], onnx.TensorProto.FLOAT, [2]),
    ([[1, 2, 3], [4, 5, 6]], onnx.TensorProto.INT32, [2, 3]),
    ([True, False], onnx.TensorProto.BOOL, [2]),
    (np.array([0.1, -2.0], np.float16), onnx.TensorProto.FLOAT16, [2]),
    (np.array([-3, 7], np.int8), onnx.TensorProto.INT8, [2]),
    (np.array([200], np.uint8), onnx.TensorProto.UINT8, [1]),
    (np.array([1.5], np.float64), onnx.TensorProto.FLOAT, [1]),
])
def test_parameter_tensor_is_the_onnx_makers_tensor(value, dtype, dims):
    iinfos, ivalues, tmap = [], [], {}
    original = copy.deepcopy(value)
    e = nk._make_quant_ssentry("conv1/out", "scale", value, iinfos, ivalues, tmap)
    name = "conv1/out_quant_scale"
    assert (e.key, e.value) == ("scale", name)
    want = narrowed(value)
    ref_tensor = helper.make_tensor(name, dtype, dims, want.ravel().tolist())
    assert ivalues[0] == ref_tensor
    assert not ivalues[0].raw_data
    ref_info = helper.make_tensor_value_info(name, dtype, dims)
    assert iinfos[0] == ref_info and iinfos[0].type.tensor_type.HasField("shape")
    assert list(tmap) == [name] and tmap[name].dtype == want.dtype and tmap[name].shape == want.shape
    np.testing.assert_array_equal(tmap[name], want)
    if isinstance(value, np.ndarray):
        assert value.dtype == original.dtype and not np.shares_memory(tmap[name], value)
    np.testing.assert_array_equal(np.asarray(value), np.asarray(original))


def test_parameter_entries_grow_in_call_order_and_bad_values_change_nothing():
    iinfos, ivalues, tmap = [], [], {}
    nk._make_quant_ssentry("t", "scale", [0.1], iinfos, ivalues, tmap)
    nk._make_quant_ssentry("t", "zero_point", [3], iinfos, ivalues, tmap)
    assert [v.name for v in iinfos] == [t.name for t in ivalues] == list(tmap) == ["t_quant_scale", "t_quant_zero_point"]
    with pytest.raises(TypeError):
        nk._make_quant_ssentry("t", "min", ["a", "b"], iinfos, ivalues, tmap)
    # rows of unequal length: the error names the value
    with pytest.raises(ValueError, match=r"quant_tab\['t'\]\['max'\] is not a rectangular"):
        nk._make_quant_ssentry("t", "max", [[1.0, 2.0], [3.0]], iinfos, ivalues, tmap)
    assert len(iinfos) == len(ivalues) == len(tmap) == 2
    e = nk._make_ssentry("", "")
    assert isinstance(e, onnx.StringStringEntryProto) and (e.key, e.value) == ("", "")


# --------------------------------------------------------------------------- text form

def annotation_of(name, entries):
    a = onnx.TensorAnnotation()
    a.tensor_name = name
    for k, v in entries:
        a.quant_parameter_tensor_names.add(key=k, value=v)
    return a


def test_annotation_block_worked_example_and_requantisation_fields():
    tmap = {"conv_1_out_quant_min": np.array([0.0], np.float32), "conv_1_out_quant_max": np.array([6.0], np.float32),
            "conv_1_out_quant_scale": np.array([0.0235294], np.float32),
            "conv_1_out_quant_zero_point": np.array([-128], np.int32)}
    ann = annotation_of("conv_1_out", [("dtype", "int8"), ("qmethod", "layer")] +
                        [(k, "conv_1_out_quant_" + k) for k in PARAM_KEYS])
    lines = ["conv_1_out {", "--> dtype: int8", "--> qmethod: layer", "--> min: 0.0000000", "--> max: 6.0000000",
             "--> scale: 0.0235294", "--> zero_point: -128", "}"]
    assert nk._annotation_to_string(ann, tmap, {"conv_1_out": {}}) == "\n".join(lines) + "\n"

    # Requantisation fields in their fixed order, whatever the record's; empty ones and
    # mean/std never shown.
    rec = {"qmode_shifts": [3, 5], "qmode_multipliers": [16384], "qmode_op_name": "Mul_7", "qmode": "symmetric",
           "qmode_dtype": "", "qmode_scale": [], "qmode_zero_point": None, "qmode_mean": [1.0], "qmode_std": [2.0]}
    text = nk._annotation_to_string(annotation_of("t", []), {}, {"t": rec})
    assert text == ("t {\n--> qmode: symmetric\n--> qmode_op_name: Mul_7\n--> qmode_multipliers: 16384.0000000\n"
                    "--> qmode_shifts: [3.0000000, 5.0000000]\n}\n")
    assert nk._annotation_to_string(annotation_of("t", []), {}, {"t": {}}) == "t {\n}\n"
    with pytest.raises(KeyError):
        nk._annotation_to_string(annotation_of("missing", []), {}, {"t": {}})


@pytest.mark.parametrize("arr, text", [
    (np.r_[np.float32(0.0012), np.zeros(14, np.float32), np.float32(0.0031)], "[0.0012000, ..., 0.0031000]"),
    (np.zeros(16, np.int32), "[0, ..., 0]"),
    (np.array([0.0012, 0.0031], np.float32), "[0.0012000, 0.0031000]"),
    (np.array([], np.float32), ""),
    (np.array([0.00000004], np.float32), "0.0000000"),
    (np.array([0.00390625], np.float32), "0.0039062"),
    (np.array([0.01171875], np.float32), "0.0117188"),
    (np.array([0.0039215689], np.float32), "0.0039216"),
    (np.array([123.456789], np.float32), "123.4567871"),
    (np.array([-0.5, 6.0, 2.0], np.float32), "[-0.5000000, ..., 2.0000000]"),
    (np.array([0.1, 65504.0, 1e-5], np.float16), "[0.0999755859375, ..., 1.0013580322265625e-05]"),
    (np.array([65504.0], np.float16), "65504.0"),
    (np.array([True, False]), "[True, False]"),
    (np.array([-7, 255], np.int64), "[-7, 255]"),
])
def test_parameter_value_texts(arr, text):
    ann = annotation_of("t", [("scale", "p"), ("qcoeff", "1")])
    got = nk._annotation_to_string(ann, {"p": arr}, {"t": {}})
    assert got == "t {\n--> scale: " + text + "\n--> qcoeff: 1\n}\n"
    assert text == fmt(arr)  # the same as Python's own formatting of the values


def test_float32_texts_match_python_formatting():
    values = np.random.default_rng(3).standard_normal(200).astype(np.float32) * np.float32(10.0) ** \
        np.random.default_rng(4).integers(-8, 4, 200).astype(np.float32)
    for v in values:
        got = nk._annotation_to_string(annotation_of("t", [("min", "p")]), {"p": np.array([v])}, {"t": {}})
        assert got == "t {\n--> min: " + "{:.7f}".format(float(v)) + "\n}\n"
