"""The compiler's fusion table: which producer-consumer pairs the query takes as merged into
one hardware layer, per target, and the quantisation and placement vetoes."""
import numpy as np
import onnx
import pytest
from onnx import helper

from onnx_models import init, make_model, vi
from vexo.api.model_net import IRGraph

TARGETS = ["lite", "v2", "t3", "t4", "f2", "f3", "w1", "w2"]


def conv_graph(out_ch=32, group=32, x_shape=(1, 32, 8, 8), **kw):
    """x [1, 32, 8, 8] -> Conv(group) -> y -> Relu -> z, weight (out_ch, 32 / group, 3, 3)."""
    w = np.zeros((out_ch, 32 // group, 3, 3), np.float32)
    nodes = [helper.make_node("Conv", ["x", "w"], ["y"], name="conv", group=group),
             helper.make_node("Relu", ["y"], ["z"], name="relu")]
    y_shape = [x_shape[0], out_ch] + [d - 2 if isinstance(d, int) else d for d in x_shape[2:]]
    model = make_model(nodes, [("x", list(x_shape))], [("z", y_shape)], [init("w", w)])
    return IRGraph(model, **kw)


def bare_graph(**kw):
    return IRGraph(make_model([helper.make_node("Relu", ["a"], ["b"])], [("a", [1])], [("b", [1])]), **kw)


def node(op, name="n", inputs=("p",), outputs=("q",), **attrs):
    return helper.make_node(op, list(inputs), list(outputs), name=name, **attrs)


@pytest.mark.parametrize("group, out_ch, kind", [(1, 32, "Conv"), (32, 32, "DwConv"), (32, 64, "GroupConv")])
@pytest.mark.parametrize("x_shape", [(1, 32, 8, 8), ("n", 32, 8, 8), ("n", 32, "h", "w")])
def test_conv_kinds(group, out_ch, kind, x_shape):
    # Only the channels tell the kind: a symbolic batch or extent is no matter.
    ir = conv_graph(out_ch, group, x_shape)
    assert ir.conv_op_type("conv") == kind


def test_conv_without_group_needs_no_shapes():
    ir = bare_graph()
    conv = node("Conv", inputs=("unknown_x", "unknown_w"), outputs=("unknown_y",))
    assert ir.conv_op_type(conv) == "Conv"
    for t in TARGETS:
        ir.npu_target = t
        assert ir.can_fuse(conv, node("Sigmoid", "s", ("unknown_y",)))


def test_grouped_conv_without_shapes_is_an_error_for_any_consumer():
    ir = bare_graph()
    conv = node("Conv", inputs=("unknown_x", "unknown_w"), outputs=("unknown_y",), group=4)
    with pytest.raises(ValueError, match="unknown_x"):
        ir.can_fuse(conv, node("Softmax", "s", ("unknown_y",)), relu=True)


# (graph kind, consumer op type, relu, targets it merges on)
@pytest.mark.parametrize("kind, consumer, relu, merged_on", [
    ("dw", "Relu", False, TARGETS),
    ("dw", "Sigmoid", False, []),
    ("dw", "Sigmoid", True, []),
    ("dw", "Add", False, ["t3", "t4", "f2", "f3", "w1", "w2"]),
    ("group", "Relu", False, []),
    ("group", "Relu", True, TARGETS),
    ("group", "Clip", True, TARGETS),
    ("group", "Sigmoid", True, []),
])
def test_conv_pairs_per_target(kind, consumer, relu, merged_on):
    ir = conv_graph(32 if kind == "dw" else 64, 32)
    for t in TARGETS:
        ir.npu_target = t
        got = ir.can_fuse("conv", node(consumer, "c", ("y", "k")), relu=relu)
        assert got == (t in merged_on), (t, got)


@pytest.mark.parametrize("producer, consumer, relu, expected", [
    ("Relu", "Conv", True, False),  # order matters
    ("MatMul", "Clip", True, True),
    ("MatMul", "Clip", False, False),
    ("MatMul", "LeakyRelu", True, False),  # only Relu and Clip take the generic path
    ("exDotProduct", "Relu", True, False),
    ("Add", "Relu", False, True),
    ("Mul", "Relu", False, True),
    ("BatchNormalization", "Relu", False, True),
    ("Sub", "Relu", False, False),
])
def test_non_conv_pairs(producer, consumer, relu, expected):
    ir = bare_graph()
    for t in TARGETS:
        ir.npu_target = t
        assert ir.can_fuse(node(producer), node(consumer, "c", ("q",)), relu=relu) == expected


def test_unknown_target_merges_only_generic_pairs():
    ir = bare_graph(npu_target="zz")
    assert ir.can_fuse(node("Conv"), node("Relu", "c", ("q",)), relu=True)
    assert not ir.can_fuse(node("Conv"), node("Relu", "c", ("q",)))


def test_table_drives_the_query():
    ir = conv_graph(32, 32)
    producers = {"Conv": node("Conv"), "DwConv": ir.node[0]}
    tab = IRGraph.compiler_fuse_tab
    assert len(tab) == 23 and len({tuple(e["ops"]) for e in tab.values()}) == 23
    for name, e in tab.items():
        prod_kind, cons = e["ops"]
        assert name.startswith({"BatchNormalization": "bn"}.get(prod_kind, prod_kind.lower()) + "_")
        prod = producers.get(prod_kind) or node(prod_kind)
        for t in TARGETS:
            ir.npu_target = t
            assert ir.can_fuse(prod, node(cons, "c", ("y",))) == (t in e["target"]), (name, t)


def test_quantisation_veto_reads_the_consumers_first_input():
    ir = bare_graph()
    prod, cons = node("Add"), node("Relu", "c", ("q",))
    assert ir.can_fuse(prod, cons, quant_tab={})
    assert ir.can_fuse(prod, cons, quant_tab={"q": {"name": "q"}})
    assert not ir.can_fuse(prod, cons, quant_tab={"q": {"name": "q", "fake_convert": {}}})
    # A table without the entry is an error for a candidate, and not read for any other pair.
    with pytest.raises(KeyError):
        ir.can_fuse(prod, cons, quant_tab={"other": {}})
    assert not ir.can_fuse(node("Sub"), cons, quant_tab={"other": {}})


def test_an_integer_edge_has_no_entry_to_read():
    # The table holds float tensors only: an integer count before a Clip is merged, not an error.
    nodes = [node("ReduceSum", "sum", ("p",), ("q",)), node("Clip", "clip", ("q",), ("r",))]
    for elem in (onnx.TensorProto.INT64, onnx.TensorProto.INT32):
        ir = IRGraph(make_model(nodes, [("p", [2, 5], elem)], [("r", [2, 1], elem)], value_info=[vi("q", [2, 1], elem)]))
        assert ir.can_fuse(ir.node[0], ir.node[1], relu=True, quant_tab={"other": {}})
    ir = IRGraph(make_model(nodes, [("p", [2, 5])], [("r", [2, 1])], value_info=[vi("q", [2, 1])]))
    with pytest.raises(KeyError):  # a float edge the table lacks is still an inconsistency
        ir.can_fuse(ir.node[0], ir.node[1], relu=True, quant_tab={"other": {}})


@pytest.mark.parametrize("op_target, expected", [
    (None, True), ({}, True),
    ({"q": "gpu"}, False), ({"q": "cpu"}, False), ({"q": "npu"}, True), ({"q": "auto"}, True),
    ({"q2": "cpu"}, True),  # another output of the producer is not looked at
    ({"r": "cpu"}, False),  # the consumer's own output
])
def test_placement_veto(op_target, expected):
    ir = bare_graph(op_target=op_target)
    prod = node("Add", outputs=("q", "q2"))
    assert ir.can_fuse(prod, node("Relu", "c", ("q",), ("r",))) == expected
