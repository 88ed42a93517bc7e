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
    with pytest.raises(TypeError):
        nk.update_fw_inf_to_ir(ir, {"weights_for_align": ["a", 3]})
    with pytest.raises(TypeError):
        nk.update_fw_inf_to_ir(ir, {"fresh": "1", "bad": 5})
    assert props(ir) == [("weights_for_align", "a,b"), ("fresh", "1")]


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
