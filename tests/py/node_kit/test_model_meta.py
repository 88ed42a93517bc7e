"""The compiler model's shared-weight list, metadata properties and their update, and the
one-node model: what each writes into a small model."""
import json
import re
from types import SimpleNamespace

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, run_ort, vi
from vexo.api import node_kit as nk
from vexo.api.model_net import IRGraph
from vexo.api.vexo_base import VEXOBase


def props(ir):
    return [(p.key, p.value) for p in ir.model.metadata_props]


# ---- shared weights ----

def share_graph(qat=False, dynamic_diff=None, weights_for_align=None):
    f32 = np.float32
    nodes = [
        helper.make_node("Conv", ["x", "w", "b"], ["c"]),            # constant weight and bias
        helper.make_node("Identity", ["w2"], ["c_w"]),
        helper.make_node("Conv", ["c", "c_w", "b1"], ["c2"]),        # weight from a node
        helper.make_node("Add", ["c2", "a16"], ["s1"]),               # 64 bytes: too small
        helper.make_node("Add", ["s1", "a17"], ["s2"]),               # 68 bytes
        helper.make_node("Reshape", ["s2", "shape9"], ["s3"]),        # int64, 72 bytes
    ]
    inits = [init("w", np.ones((1, 1, 1, 1), f32)), init("b", np.ones(1, f32)), init("b1", np.ones(1, f32)),
             init("w2", np.ones((1, 1, 1, 1), f32)), init("a16", np.ones(16, f32)), init("a17", np.ones(17, f32)),
             init("shape9", np.array([1, 1, 1, 1, 1, 1, 1, 17, 1], np.int64))]
    m = make_model(nodes, [("x", [1, 1, 1, 1])], [("s3", None)], inits)
    return IRGraph(m, qat=qat, dynamic_diff=dynamic_diff, weights_for_align=weights_for_align)


@pytest.mark.parametrize("qat, kw, expected", [
    (False, {}, {"w", "a17", "shape9"}),
    (True, {}, {"w", "b", "b1", "a17", "shape9"}),
    (False, {"dynamic_diff": {"shape9": [np.ones(9, np.int64)]}, "weights_for_align": ["w", "nothing"]}, {"a17"}),
])
def test_share_weights_selects_weights_and_large_constants(qat, kw, expected):
    ir = share_graph(qat, **kw)
    before = ir.model.SerializeToString()
    nk.add_share_weight_inf_to_ir(ir)
    assert set(ir.share_weights) == expected and len(ir.share_weights) == len(expected)
    nk.add_share_weight_inf_to_ir(ir)
    assert set(ir.share_weights) == expected
    assert ir.model.SerializeToString() == before


def test_share_weights_of_recurrent_cells_skip_x_sequence_lens_and_peepholes():
    f32 = np.float32
    names = ["X", "W", "R", "B", "seq", "h0", "c0", "P"]
    arrays = [np.ones((1, 1, 2), f32), np.ones((1, 4, 2), f32), np.ones((1, 4, 1), f32), np.ones((1, 8), f32),
              np.ones(1, np.int32), np.ones((1, 1, 1), f32), np.ones((1, 1, 1), f32), np.ones((1, 3), f32)]
    lstm = helper.make_node("LSTM", names, ["Y"], hidden_size=1)
    m = make_model([lstm, helper.make_node("Add", ["Y", "x"], ["z"])], [("x", [1, 1, 1, 1])], [("z", None)],
                   [init(n, a) for n, a in zip(names, arrays)])
    ir = IRGraph(m)
    nk.add_share_weight_inf_to_ir(ir)
    assert set(ir.share_weights) == {"W", "R", "B", "h0", "c0"}


def test_get_props_finds_the_first_entry_of_the_exact_key_and_hands_it_out_live():
    model = onnx.ModelProto()
    assert nk.get_props(model.metadata_props, "k") is None
    helper.set_model_props(model, {"k": "1"})
    model.metadata_props.add(key="k", value="2")
    assert nk.get_props(model.metadata_props, "K") is None
    entry = nk.get_props(model.metadata_props, "k")
    assert entry.value == "1"
    entry.value = "new"
    assert [p.value for p in model.metadata_props] == ["new", "2"]


# ---- property update ----

def small_ir(props_in=()):
    ir = IRGraph(make_model([helper.make_node("Relu", ["x"], ["y"])], [("x", [1, 2])], [("y", [1, 2])]))
    m = ir.model
    for k, v in props_in:
        m.metadata_props.add(key=k, value=v)
    ir.model = m
    return ir


@pytest.mark.parametrize("before, attr, after", [
    ([("a", "1")], {"weights_for_align": ["a", "b", "c"]}, [("a", "1"), ("weights_for_align", "a,b,c")]),
    ([("weights_for_align", "old"), ("z", "1")], {"weights_for_align": ["a", "b", "c"]},
     [("weights_for_align", "a,b,c"), ("z", "1")]),
    ([("weights_for_align", "old")], {"weights_for_align": ["one"]}, [("weights_for_align", "one")]),
    ([("weights_for_align", "old")], {"weights_for_align": []}, [("weights_for_align", "old")]),
    ([("k", "1"), ("k", "2")], {"k": "x", "e": "", "skip": []}, [("k", "x"), ("k", "2"), ("e", "")]),
    ([("k", "1")], {}, [("k", "1")]),
])
def test_update_sets_in_place_or_appends(before, attr, after):
    ir = small_ir(before)
    nk.update_fw_inf_to_ir(ir, attr)
    assert props(ir) == after


def test_update_joins_the_list_in_the_callers_map_and_refuses_non_text():
    ir = small_ir()
    attr = {"weights_for_align": ["a", "b"]}
    nk.update_fw_inf_to_ir(ir, attr)
    assert attr == {"weights_for_align": "a,b"}
    attr = {"weights_for_align": ["a\0b", "c"]}  # the caller's map shows the text written, whole
    nk.update_fw_inf_to_ir(ir, attr)
    assert attr == {"weights_for_align": "a\0b,c"} and props(ir) == [("weights_for_align", "a\0b,c")]
    with pytest.raises(TypeError):
        nk.update_fw_inf_to_ir(ir, {"weights_for_align": ["a", 3]})
    with pytest.raises(TypeError):
        nk.update_fw_inf_to_ir(ir, {"fresh": "1", "bad": 5})
    assert props(ir) == [("weights_for_align", "a\0b,c"), ("fresh", "1")]


def test_update_keeps_the_bytes_of_names_that_are_not_utf8():
    # Lone surrogates are how a weight named by bytes that are not UTF-8 comes back to Python.
    ir = small_ir([("k", "1")])
    attr = {"weights_for_align": ["a\udcff", "b"], "k": "v\udcfe"}
    nk.update_fw_inf_to_ir(ir, attr)
    assert attr["weights_for_align"] == "a\udcff,b"
    raw = ir.model.SerializeToString()
    assert b"a\xff,b" in raw and b"v\xfe" in raw


def test_update_takes_utf8_bytes_as_the_model_library_does():
    ir = small_ir([("k", "1")])
    nk.update_fw_inf_to_ir(ir, {"k": "é".encode()})
    assert props(ir) == [("k", "é")]
    with pytest.raises(ValueError, match="'bad' is not UTF-8 text"):
        nk.update_fw_inf_to_ir(ir, {"fresh": "1", "bad": b"\xff"})
    assert props(ir) == [("k", "é")]  # refused before anything is written


# ---- one-node model ----

def test_one_node_model_declares_inputs_constants_and_outputs_and_runs():
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    w = np.array([[1, 2, 3], [4, 5, 6]], np.float32)
    m = nk.gen_onnx(helper.make_node("Sub", ["x", "w"], ["y"]), inputs=[x, w], inputs_is_const=[False, True],
                    outputs=[np.zeros((2, 3), np.float32)], name="infer")
    g = m.graph
    assert (m.ir_version, m.producer_name, g.name) == (8, "qz", "infer")
    assert [(o.domain, o.version) for o in m.opset_import] == [("", 12)]
    assert [i.name for i in g.input] == ["x", "w"] and [o.name for o in g.output] == ["y"]
    (t,) = g.initializer
    assert (t.name, list(t.dims), list(t.float_data), t.raw_data) == ("w", [2, 3], [1, 2, 3, 4, 5, 6], b"")
    assert [d.dim_value for d in g.input[1].type.tensor_type.shape.dim] == [2, 3]
    (y,) = run_ort(m, {"x": x})
    np.testing.assert_array_equal(y, x - w)

    hi = np.array(2.5, np.float32)
    m = nk.gen_onnx(helper.make_node("Clip", ["x", "", "hi"], ["y"]), inputs=[x, None, hi],
                    inputs_is_const=[False, False, True], outputs=[x], name="infer")
    assert [i.name for i in m.graph.input] == ["x", "hi"] and [t.name for t in m.graph.initializer] == ["hi"]
    (y,) = run_ort(m, {"x": x})
    np.testing.assert_array_equal(y, np.minimum(x, 2.5))


def test_one_node_model_skips_repeats_and_empty_outputs_and_checks_the_result():
    node = helper.make_node("Add", ["a", "a"], ["s"])
    a = np.ones((), np.int64)
    m = nk.gen_onnx(node, inputs=[a, np.ones((3,), np.float32)], inputs_is_const=[True],
                    outputs=[a], name="g")
    assert [i.name for i in m.graph.input] == ["a"]
    assert m.graph.input[0].type.tensor_type.elem_type == TensorProto.INT64
    assert list(m.graph.initializer[0].dims) == [] and list(m.graph.initializer[0].int64_data) == [1]
    split = helper.make_node("Split", ["x"], ["", "b"], axis=0)
    m = nk.gen_onnx(split, inputs=[np.ones(4, np.float32)], inputs_is_const=[False],
                    outputs=[None, np.ones(2, np.float32)], name="g")
    assert [o.name for o in m.graph.output] == ["b"]
    with pytest.raises(Exception, match="a"):
        nk.gen_onnx(node, inputs=[None, a], inputs_is_const=[False, False], outputs=[a], name="g")


# ---- metadata properties ----

def loop_node(v_in, v_out):
    body = helper.make_graph(
        [helper.make_node("Identity", ["c_in"], ["c_out"]), helper.make_node("Identity", ["v_b"], ["v_o"])], "body",
        [vi("i", [], TensorProto.INT64), vi("c_in", [], TensorProto.BOOL), vi("v_b", [1, 2])],
        [vi("c_out", [], TensorProto.BOOL), vi("v_o", [1, 2])])
    return helper.make_node("Loop", ["M", "cond", v_in], [v_out], body=body)


def meta_graph(loops=0, dynamic=False):
    """x (4-D) -> Conv -> y (4-D);  v (2-D) -> Relu [-> Loop ...] -> out (2-D)."""
    nodes = [helper.make_node("Conv", ["x", "w"], ["y"]), helper.make_node("Relu", ["v"], ["r0"])]
    for k in range(loops):
        nodes.append(loop_node(f"r{k}", f"r{k + 1}"))
    nodes.append(helper.make_node("Identity", [f"r{loops}"], ["out"]))
    m = make_model(nodes, [("x", [1, 1, 2, 2]), ("v", [1, 2])], [("y", [1, 1, 2, 2]), ("out", [1, 2])],
                   [init("w", np.ones((1, 1, 1, 1), np.float32)), init("M", np.array(1, np.int64)),
                    init("cond", np.array(True))])
    shapes = {"x": [[1, 1, 2, 2], [1, 1, 4, 4]], "v": [[1, 2], [1, 2]]} if dynamic else None
    return IRGraph(m, dynamic_shapes=shapes)


def make_base(ir, path="/models/net.onnx", **options):
    base = VEXOBase(None, False)
    base.ori_model_path = path
    base.toolkit_version = "1.2.3"
    opts = dict(target_platform="sx900", remove_weight=False, custom_string="", op_target={}, sparse_infer=False)
    opts.update(options)
    base.args = SimpleNamespace(**opts)
    base.ir = ir
    return base


def test_metadata_replaces_old_entries_and_is_json_as_python_writes_it():
    ir = meta_graph()
    m = ir.model
    m.metadata_props.add(key="stale", value="1")
    ir.model = m
    op_target = {"y": "npu", "名字/ü": "cpu", 'q"\\\n\t\x01\x7f😀': "auto"}
    base = make_base(ir, path="a.b/dir/net.tflite", custom_string="free text", op_target=op_target,
                     sparse_infer=True)
    tab = {"x": {"dtype": "int8", "sparse": 2}, "w": {"dtype": "int8", "sparse": 0}, "y": {"dtype": "int16"}}
    nk.add_fw_inf_to_ir(base, ir, tab)
    expected = [
        ("framework_name", "TFLite"), ("framework_layout", "NHWC"), ("toolkit_version", "1.2.3"),
        ("target_platform", "sx900"),
        ("input_info", json.dumps({"x": {"dtype": "int8", "layout": "NHWC"},
                                   "v": {"dtype": "float32", "layout": "UNDEFINED"}})),
        ("output_info", json.dumps({"y": {"dtype": "int16", "layout": "NHWC"},
                                    "out": {"dtype": "float32", "layout": "NHWC"}})),
        ("batch_size", "0"), ("custom_string", "free text"), ("op_target", json.dumps(op_target)),
        ("sparse_infer", json.dumps({"x": 2})),
    ]
    assert props(ir) == expected
    nk.add_fw_inf_to_ir(base, ir, tab)
    assert props(ir) == expected


@pytest.mark.parametrize("path, name, layout", [
    ("m.prototxt", "Caffe", "NCHW"), ("m.cfg", "DarkNet", "NCHW"), ("m.json", "MXNet", "NCHW"),
    ("m.onnx", "ONNX", "NCHW"), ("m.pt", "PyTorch", "NCHW"), ("m.torchscript", "PyTorch", "NCHW"),
    ("m.pb", "TensorFlow", "NHWC"), ("m.tflite", "TFLite", "NHWC"),
])
def test_framework_table_sets_name_and_output_layout(path, name, layout):
    ir = meta_graph()
    nk.add_fw_inf_to_ir(make_base(ir, path=path), ir, {})
    got = dict(props(ir))
    assert (got["framework_name"], got["framework_layout"]) == (name, layout)
    assert {k: v["layout"] for k, v in json.loads(got["output_info"]).items()} == {"y": layout, "out": layout}
    assert json.loads(got["input_info"])["x"]["layout"] == "NHWC"


@pytest.mark.parametrize("path, error", [("m.ONNX", KeyError), ("model", KeyError), ("/d/.onnx", KeyError),
                                         (None, TypeError)])
def test_unknown_source_extension_fails_and_leaves_no_properties(path, error):
    ir = meta_graph()
    m = ir.model
    m.metadata_props.add(key="stale", value="1")
    ir.model = m
    with pytest.raises(error):
        nk.add_fw_inf_to_ir(make_base(ir, path=path), ir, {})
    assert props(ir) == []


def test_optional_properties_follow_their_options():
    ir = meta_graph(dynamic=True)
    ir.expand_batch_size = 4
    ir.share_weights = ["w", "M"]
    base = make_base(ir, remove_weight=True, custom_string=None)
    base.ir = SimpleNamespace(weights_for_align=["al1", "al2"])   # the API object's own graph
    ir.weights_for_align = ["ignored"]
    nk.add_fw_inf_to_ir(base, ir, {})
    got = props(ir)
    assert [k for k, _ in got] == ["framework_name", "framework_layout", "toolkit_version", "target_platform",
                                   "remove_weight", "input_info", "output_info", "batch_size", "weights_for_align",
                                   "share_weights"]
    got = dict(got)
    assert (got["remove_weight"], got["batch_size"]) == ("true", "4")
    assert (got["weights_for_align"], got["share_weights"]) == ("al1,al2", "w,M")

    static = meta_graph()
    static.share_weights = ["w"]
    nk.add_fw_inf_to_ir(make_base(static, sparse_infer=True), static, {"w": {"dtype": "int8", "sparse": 3}})
    got = dict(props(static))
    assert "share_weights" not in got and "weights_for_align" not in got and got["sparse_infer"] == '{"w": 3}'
    nk.add_fw_inf_to_ir(make_base(static, sparse_infer=True), static, {})
    assert dict(props(static))["sparse_infer"] == "{}"


@pytest.mark.parametrize("tab, user_kind, message", [
    ({"x": {"sparse": np.float32(2.0)}}, [], "sparse value of quant_tab['x'] must be an integer, not float32"),
    ({}, ("Loop",), "user_kind must be a list, not tuple"),
])
def test_wrong_kinds_of_values_are_named(tab, user_kind, message):
    ir = meta_graph()
    base = make_base(ir, sparse_infer=True)
    base.user_kind = user_kind
    with pytest.raises(TypeError, match=re.escape(message)):
        nk.add_fw_inf_to_ir(base, ir, tab)


def test_custom_operators_are_collected_once_and_missing_ones_warned(logs):
    ir = meta_graph(loops=2)
    base = make_base(ir)
    nk.add_fw_inf_to_ir(base, ir, {})
    assert base.user_kind == ["Loop"] and dict(props(ir))["user_kind"] == "Loop"
    nk.add_fw_inf_to_ir(base, ir, {})
    assert base.user_kind == ["Loop"]
    assert not [t for lv, t in logs if "W" in lv]

    base.user_kind.append("MyOp")
    nk.add_fw_inf_to_ir(base, ir, {})
    assert dict(props(ir))["user_kind"] == "Loop,MyOp"
    warned = [re.sub(r"\x1b\[[0-9;]*m", "", t) for lv, t in logs if "W" in lv]
    assert len(warned) == 1 and warned[0].endswith(
        "The Custom OP 'MyOp' does not exist in the final VEXO model (may have been deleted by optimization),\n"
        "                    and the Custom OP will be ignored!")


def test_graph_description_is_the_python_dict_literal():
    ir = meta_graph(dynamic=True)
    base = make_base(ir)
    base.inputs_meta = {"attrs": {"x": {"shape": [1, 1, 2, 2], "is_output": False, "mean": (0.5,), "std": None},
                                  "y": {"is_output": True}, "other": {}}}
    base.quantizer = SimpleNamespace(quant_tab={"v": {"dtype": "int8", "min": [-1.0], "max": [1.5]}, "w": {}})
    nk.add_fw_inf_to_ir(base, ir, {})
    expected = {"attrs": {"x": base.inputs_meta["attrs"]["x"], "y": {"is_output": True}},
                "quant_tab": {"v": base.quantizer.quant_tab["v"]},
                "dynamic_shapes": {"x": [[1, 1, 2, 2], [1, 1, 4, 4]], "v": [[1, 2], [1, 2]]}}
    assert ir.model.graph.doc_string == repr(expected)


@pytest.mark.parametrize("elem_type", [TensorProto.DOUBLE, TensorProto.UINT64, TensorProto.FLOAT, TensorProto.INT64])
def test_weights_held_beside_the_model_come_back_in_one_value_field(elem_type):
    # A large constant whose message lists its values in a typed field (as some exporters
    # write float64 and uint64) is held beside the model; written back, the record must not
    # carry them twice.
    n = 300000
    values = (np.arange(n) % 7).astype(helper.tensor_dtype_to_np_dtype(elem_type))
    c = helper.make_tensor("c", elem_type, [n], values.tolist(), raw=False)
    m = make_model([helper.make_node("Add", ["x", "c"], ["y"])], [vi("x", [n], elem_type)], [vi("y", [n], elem_type)],
                   [c])
    ir = IRGraph(m, initializer_dat={})
    assert "c" in ir.initializer_dat
    nk.add_fw_inf_to_ir(make_base(ir), ir, {})
    assert ir.initializer_dat is None
    onnx.checker.check_model(ir.model, full_check=True)
    x = np.ones(n, values.dtype)
    np.testing.assert_array_equal(run_ort(ir.model, {"x": x})[0], x + values)
