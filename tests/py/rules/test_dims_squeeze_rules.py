"""5-D operators with a size-1 first or second axis squeezed to 4-D between Reshapes: every
operator type of the table keeps its outputs, the per-operator conditions decline, and the
stop messages leave the graph as it was."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model, random_feeds
from rule_case import fuse, out_of_range_forms
from vexo.api.model_net import IRGraph
from vexo.api.rules import dims
from vexo.api.session import Session

F, B, I64 = TensorProto.FLOAT, TensorProto.BOOL, TensorProto.INT64
X = [1, 3, 4, 5, 6]
X1 = [2, 1, 4, 5, 6]


def i64(name, v):
    return init(name, np.array(v, np.int64))


def f32(name, shape, seed=1):
    return init(name, np.random.default_rng(seed).standard_normal(shape).astype(np.float32))


def node_model(op, xs, inits=(), outs=1, opset=13, **attrs):
    """One node reading the inputs `xs` ((shape, type) or shape) and then the constants."""
    xs = [x if isinstance(x, tuple) else (x, F) for x in xs]
    ins = [f"x{i}" for i in range(len(xs))] + [t.name if t is not None else "" for t in inits]
    outputs = [f"y{i}" for i in range(outs)]
    n = helper.make_node(op, ins, outputs, name="n", **attrs)
    return make_model([n], [(f"x{i}", s, ty) for i, (s, ty) in enumerate(xs)], [(o, None, 0) for o in outputs],
                      [t for t in inits if t is not None], opset=opset)


def feeds_for(model):
    feeds = random_feeds(model)
    for k, v in feeds.items():
        if v.dtype == np.int32:
            feeds[k] = np.random.default_rng(3).integers(0, 9, v.shape).astype(np.int32)
        if v.dtype == np.bool_:
            feeds[k] = np.random.default_rng(4).integers(0, 2, v.shape).astype(bool)
    return feeds


def outputs(model, feeds):
    return Session(IRGraph(model)).run(feeds, {})


def squeezed(model, op, keys=None):
    keys = keys or [k for k, e in dims.cvt_dims.items() if k.startswith("squeeze_to_4d_") and e["ops"] == [op]]
    ir, _ = fuse(model, keys)
    return ir


def node_ranks(ir, op):
    nod = next(n for n in ir.model.graph.node if n.op_type == op)
    return [len(ir.get_shape(t)) for t in list(nod.input[:1]) + list(nod.output) if ir.get_shape(t)]


I32 = TensorProto.INT32
CASES = {
    "Mul": node_model("Mul", [X], [f32("c", [6])]),
    "Add": node_model("Add", [X, [4, 1, 6]]),
    "Sub": node_model("Sub", [X1, X1]),
    "Div": node_model("Div", [X, [1, 3, 1, 1, 1]]),
    "Max": node_model("Max", [X, X]),
    "Min": node_model("Min", [X1, [6]]),
    "And": node_model("And", [(X, B), (X, B)]),
    "BitwiseAnd": node_model("BitwiseAnd", [(X, I32), (X, I32)], opset=18),
    "Or": node_model("Or", [(X, B), (X, B)]),
    "BitwiseOr": node_model("BitwiseOr", [(X1, I32), (X1, I32)], opset=18),
    "Xor": node_model("Xor", [(X, B), (X, B)]),
    "BitwiseXor": node_model("BitwiseXor", [(X, I32), (X, I32)], opset=18),
    "Greater": node_model("Greater", [X, X]),
    "Less": node_model("Less", [X1, X1]),
    "Equal": node_model("Equal", [(X, I32), (X, I32)]),
    "GreaterOrEqual": node_model("GreaterOrEqual", [X, X], opset=16),
    "LessOrEqual": node_model("LessOrEqual", [X, X], opset=16),
    "Pow": node_model("Pow", [X], [init("e", np.array(2.0, np.float32))]),
    "Split": node_model("Split", [X], [i64("s", [2, 3])], outs=2, axis=-2),
    "Concat": node_model("Concat", [X1, [2, 1, 4, 5, 2]], [f32("c", [2, 1, 4, 5, 1])], axis=4),
    "MatMul": node_model("MatMul", [X], [f32("w", [4, 6, 7])]),
    "exDataConvert": make_model(
        [helper.make_node("Relu", ["x0"], ["r"], name="r"),
         helper.make_node("exDataConvert", ["r"], ["d"], name="n", i_dtype="float32", o_dtype="float32"),
         helper.make_node("Relu", ["d"], ["y0"], name="r2")], [("x0", X)], [("y0", None)]),
    "Resize": node_model("Resize", [[1, 3, 4, 5, 6]], [None, init("sc", np.array([1, 1, 1, 2, 1], np.float32))],
                         mode="nearest"),
    "Pad": node_model("Pad", [X1], [i64("p", [0, 0, 1, 0, 2, 0, 0, 2, 0, 1])]),
    "Where": node_model("Where", [(X, B), X, [6]]),
    "Cast": node_model("Cast", [X], to=TensorProto.INT32),
    "Not": node_model("Not", [(X1, B)]),
    "BitwiseNot": node_model("BitwiseNot", [(X, I32)], opset=18),
    "Slice": node_model("Slice", [X], [i64("st", [1, 0]), i64("en", [3, 5]), i64("ax", [2, -1])]),
    "ReduceMean": node_model("ReduceMean", [X], axes=[2], keepdims=0),
    "ReduceMax": node_model("ReduceMax", [X1], axes=[-1]),
    "ReduceMin": node_model("ReduceMin", [X], axes=[1, 3], keepdims=0),
    "ReduceSum": node_model("ReduceSum", [X1], [i64("ax", [2])], keepdims=0),
    "ReduceL2": node_model("ReduceL2", [X], axes=[4]),
    "Relu": node_model("Relu", [X1]),
    "Clip": node_model("Clip", [X], [None, init("hi", np.array(0.5, np.float32))]),
    "LeakyRelu": node_model("LeakyRelu", [X], alpha=0.2),
    "Elu": node_model("Elu", [X1]),
    "Sigmoid": node_model("Sigmoid", [X]),
    "Softmax": node_model("Softmax", [X], axis=-1),
    "exSoftmax13": node_model("exSoftmax13", [X1], axis=2),
    "LogSoftmax": node_model("LogSoftmax", [X], axis=1),
    "TopK": node_model("TopK", [X], [i64("k", [2])], outs=2, axis=3),
}
# indices [1, 2, 5] pick two full coordinates; updates [1, 2]
CASES["ScatterND"] = make_model(
    [helper.make_node("ScatterND", ["x0", "idx", "x1"], ["y0"], name="n")], [("x0", X), ("x1", [1, 2])],
    [("y0", None)], [i64("idx", [[[0, 1, 2, 3, 4], [0, 2, 0, 0, 1]]])])


def test_table_holds_the_squeeze_keys_in_order():
    keys = list(dims.cvt_dims)
    sq = [k for k in keys if k.startswith("squeeze_to_4d_")]
    assert len(sq) == 44 and sq[0] == "squeeze_to_4d_mul" and sq[-1] == "squeeze_to_4d_topk"
    first = keys.index(sq[0])
    assert first == 73 and keys.index("squeeze_1_in_nd_transpose") == 117 and keys.index("squeeze_nd_topk") == 128
    assert keys[first - 1] == "input_output_align_nd_expand" and keys[first:first + 44] == sq
    assert sorted(e["ops"][0] for k, e in dims.cvt_dims.items() if k in sq) == sorted(CASES)


@pytest.mark.parametrize("op", sorted(CASES))
def test_each_operator_runs_in_4d_with_the_same_outputs(op):
    model = CASES[op]
    feeds = feeds_for(model)
    ir = squeezed(model, op)
    assert all(r <= 4 for r in node_ranks(ir, op)), op
    assert "Reshape" in [n.op_type for n in ir.model.graph.node]
    for r, g in zip(outputs(model, feeds), outputs(ir.model, feeds)):
        assert r.shape == g.shape and r.dtype == g.dtype
        np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-6)


def consts(ir):
    return {t.name: numpy_helper.to_array(t) for t in ir.model.graph.initializer}


def test_rewritten_constants_and_attributes():
    ir = squeezed(CASES["Slice"], "Slice")
    assert consts(ir)["ax"].tolist() == [1, 3]
    ir = squeezed(CASES["Pad"], "Pad")
    assert consts(ir)["p"].tolist() == [0, 1, 0, 2, 0, 2, 0, 1]
    ir = squeezed(CASES["Resize"], "Resize")
    assert consts(ir)["sc"].tolist() == [1, 1, 2, 1] and consts(ir)["sc"].dtype == np.float32
    # Resize-10 has no roi: its second input is the scales
    resize10 = node_model("Resize", [[1, 3, 4, 5, 6]], [init("sc", np.array([1, 1, 1, 2, 1], np.float32))],
                          opset=10, mode="nearest")
    ir = squeezed(resize10, "Resize")
    assert consts(ir)["sc"].tolist() == [1, 1, 2, 1]
    feeds = feeds_for(resize10)
    np.testing.assert_array_equal(outputs(ir.model, feeds)[0], outputs(resize10, feeds)[0])
    # below opset 11 the pads are an attribute, which loses the dropped axis too
    pad10 = node_model("Pad", [X1], opset=10, pads=[0, 0, 1, 0, 2, 0, 0, 2, 0, 1], value=0.5)
    ir = squeezed(pad10, "Pad")
    pad = next(n for n in ir.model.graph.node if n.op_type == "Pad")
    assert helper.get_attribute_value(next(a for a in pad.attribute if a.name == "pads")) == [0, 1, 0, 2, 0, 2, 0, 1]
    feeds = feeds_for(pad10)
    np.testing.assert_array_equal(outputs(ir.model, feeds)[0], outputs(pad10, feeds)[0])
    ir = squeezed(CASES["ScatterND"], "ScatterND")
    assert consts(ir)["idx"].tolist() == [[1, 2, 3, 4], [2, 0, 0, 1]]
    ir = squeezed(CASES["Softmax"], "Softmax")
    (sm,) = [n for n in ir.model.graph.node if n.op_type == "Softmax"]
    assert [helper.get_attribute_value(a) for a in sm.attribute if a.name == "axis"] == [3]
    ir = squeezed(CASES["ReduceMean"], "ReduceMean")
    (rd,) = [n for n in ir.model.graph.node if n.op_type == "ReduceMean"]
    attrs = {a.name: helper.get_attribute_value(a) for a in rd.attribute}
    assert attrs["axes"] == [1] and attrs["keepdims"] == 1
    assert [n.op_type for n in ir.model.graph.node] == ["Reshape", "ReduceMean", "Reshape"]


# Index tuples that stop before the dropped axis (PyTorch's `buf[torch.tensor([2, 0])] = u` on
# [N, 1, D, H, W] exports [M, 1]) address the same slices of the 4-D data: they stay as they are.
LEADING_INDICES = {
    "rows": ([[2], [0]], [2, 1, 4, 5, 6]),
    "batched-rows": ([[[2]], [[0]]], [2, 1, 1, 4, 5, 6]),
    "one-row": ([[1]], [1, 1, 4, 5, 6]),
}


@pytest.mark.parametrize("name", sorted(LEADING_INDICES))
def test_scatternd_indices_before_the_dropped_axis_stay(name):
    idx, upd = LEADING_INDICES[name]
    model = make_model([helper.make_node("ScatterND", ["x0", "idx", "x1"], ["y0"], name="n")],
                       [("x0", [3, 1, 4, 5, 6]), ("x1", upd)], [("y0", None)], [i64("idx", idx)])
    feeds = feeds_for(model)
    ir = squeezed(model, "ScatterND")
    assert all(r <= 4 for r in node_ranks(ir, "ScatterND"))
    assert consts(ir)["idx"].tolist() == idx
    np.testing.assert_array_equal(outputs(ir.model, feeds)[0], outputs(model, feeds)[0])


def test_shared_and_repeated_inputs():
    # the constant is read by another node too: that node keeps its 5-D view of it
    c = f32("c", [1, 3, 4, 5, 6])
    m = make_model([helper.make_node("Mul", ["x0", "c"], ["y0"], name="n"),
                    helper.make_node("Add", ["x0", "c"], ["y1"], name="a")],
                   [("x0", X)], [("y0", None), ("y1", None)], [c])
    feeds = feeds_for(m)
    ir = squeezed(m, "Mul", ["squeeze_to_4d_mul"])
    cs = consts(ir)
    add = next(n for n in ir.model.graph.node if n.name == "a")
    assert list(cs[add.input[1]].shape) == [1, 3, 4, 5, 6]
    for r, g in zip(outputs(m, feeds), outputs(ir.model, feeds)):
        np.testing.assert_allclose(g, r)
    # one tensor at both inputs: one Reshape
    m = make_model([helper.make_node("Mul", ["x0", "x0"], ["y0"], name="n")], [("x0", X1)], [("y0", None)])
    ir = squeezed(m, "Mul", ["squeeze_to_4d_mul"])
    assert [n.op_type for n in ir.model.graph.node] == ["Reshape", "Mul", "Reshape"]
    (mul,) = [n for n in ir.model.graph.node if n.op_type == "Mul"]
    assert mul.input[0] == mul.input[1] != "x0"


DECLINED = {
    "4d": node_model("Relu", [[1, 3, 4, 5]]),
    "6d": node_model("Relu", [[1, 3, 4, 5, 6, 7]]),
    "no_unit_axis": node_model("Relu", [[2, 3, 1, 5, 6]]),
    "concat_on_dropped_axis": node_model("Concat", [X1, X1], axis=-4),
    "softmax_on_dropped_axis": node_model("Softmax", [X], axis=-5),
    "exsoftmax_on_dropped_axis": node_model("exSoftmax13", [X1], axis=1),
    "topk_on_dropped_axis": node_model("TopK", [X], [i64("k", [1])], outs=2, axis=0),
    "slice_on_dropped_axis": node_model("Slice", [X], [i64("st", [0]), i64("en", [1]), i64("ax", [-5])]),
    "slice_without_axes": node_model("Slice", [X], [i64("st", [0]), i64("en", [1])]),
    "reduce_on_dropped_axis": node_model("ReduceSum", [X], [i64("ax", [0, 2])]),
    "reduce_over_all": node_model("ReduceMean", [X]),
    "resize_of_a_kept_axis": node_model("Resize", [X], [None, init("sc", np.array([1, 1, 1, 2, 2], np.float32))],
                                        mode="nearest"),
    "pad_with_axes": node_model("Pad", [X], [i64("p", [1, 1]), None, i64("ax", [4])], opset=18),
    # scales for listed axes only: dropping an axis would renumber them
    "resize_of_listed_axes": node_model("Resize", [[1, 1, 3, 4, 5]], [None, init("sc", np.array([2], np.float32))],
                                        opset=18, mode="nearest", axes=[3]),
    "matmul_1d": node_model("MatMul", [X], [f32("w", [6])]),
    # indices outside the data: the original is refused, its squeezed form would not be
    **{f"scatternd_index_{name}": make_model(
        [helper.make_node("ScatterND", ["x0", "idx", "x1"], ["y0"], name="n")], [("x0", X), ("x1", [1, 2])],
        [("y0", None)], [i64("idx", [[[0, 1, 2, 3, 4], tup]])])
       for name, tup in (("on_dropped_axis", [3, 2, 0, 0, 1]), ("huge", [2**31 - 1, 2, 0, 0, 1]),
                         ("past_kept_axis", [0, 2, 4, 0, 1]), ("below_kept_axis", [0, 2, 0, -6, 1]))},
    "dataconvert_at_model_input": node_model("exDataConvert", [X], i_dtype="float32", o_dtype="float32"),
}


@pytest.mark.parametrize("name", DECLINED)
def test_declined_cases_leave_the_graph_as_it_was(name):
    model = DECLINED[name]
    op = model.graph.node[0].op_type
    keys = [k for k, e in dims.cvt_dims.items() if k.startswith("squeeze_to_4d_") and e["ops"] == [op]]
    ir, _ = fuse(model, keys)
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]


def test_dynamic_shapes_allow_only_the_first_axis():
    for shape, fired in ((X1, False), (X, True)):
        ir = IRGraph(node_model("Relu", [shape]))
        ir.dynamic_shapes = {"x0": [shape]}
        rm, add = dims._p_squeeze_to_4d(ir, [ir.model.graph.node[0]])
        assert bool(add) == fired


# One operator of each kind whose axis or axes the squeeze renumbers, on a 5-D input: (model,
# where it reads them).
RENUMBERED = {
    "Softmax": (CASES["Softmax"], "axis"),
    "LogSoftmax": (CASES["LogSoftmax"], "axis"),
    "exSoftmax13": (CASES["exSoftmax13"], "axis"),
    "Concat": (CASES["Concat"], "axis"),
    "Split": (CASES["Split"], "axis"),
    "TopK": (CASES["TopK"], "axis"),
    "ReduceMax": (node_model("ReduceMax", [X1], axes=[2, -1]), "axes"),
    "ReduceMean": (node_model("ReduceMean", [X], axes=[2, 3], keepdims=0), "axes"),
    "ReduceMin": (CASES["ReduceMin"], "axes"),
    "ReduceL2": (node_model("ReduceL2", [X], axes=[4, 2]), "axes"),
    "ReduceSum": (node_model("ReduceSum", [X1], [i64("ax", [2, 3])], keepdims=0), 1),
    "Slice": (CASES["Slice"], 3),
}
OUT_OF_RANGE = [(f"{op}-{form}", op, m) for op, (model, slot) in RENUMBERED.items()
                for form, m in out_of_range_forms(model, slot, 5).items()]


@pytest.mark.parametrize("name,op,model", OUT_OF_RANGE, ids=[c[0] for c in OUT_OF_RANGE])
def test_axes_out_of_range_are_left_alone(name, op, model):
    # No renumbering takes an axis outside the five (2^40 would wrap to axis 0 in a 32-bit
    # reader and come out another axis once renumbered): the node stays for the checker. The
    # in-range form is squeezed.
    assert "Reshape" in [n.op_type for n in squeezed(RENUMBERED[op][0], op).model.graph.node]
    ir = squeezed(model, op)
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]


def shape_ref(v):
    return v.replace("[", r"\[").replace("]", r"\]").replace("(", r"\(").replace(")", r"\)")


STOPS = [
    ("computed_slice_axes", make_model(
        [helper.make_node("Shape", ["a"], ["sa"], name="s"),
         helper.make_node("Slice", ["sa", "st", "en"], ["ax"], name="k"),
         helper.make_node("Slice", ["x0", "st", "en", "ax"], ["y0"], name="n")],
        [("x0", X), ("a", [3])], [("y0", None)], [i64("st", [0]), i64("en", [1])]),
     "Only support constant 'axes' in Slice 'n'!", "Slice"),
    ("computed_resize_scales", make_model(
        [helper.make_node("Identity", ["sc0"], ["sc"], name="i"),
         helper.make_node("Resize", ["x0", "", "sc"], ["y0"], name="n", mode="nearest")],
        [("x0", X), ("sc0", [5])], [("y0", [1, 3, 4, 10, 6])]),
     "Only support constant 'scales' in Resize!", "Resize"),
    ("matmul_2d_operand", node_model("MatMul", [X, [6, 7]]),
     "Not support shape_dims = 2 for x1 in MatMul!", "MatMul"),
    ("scatternd_batched_indices", make_model(
        [helper.make_node("ScatterND", ["x0", "idx", "x1"], ["y0"], name="n")], [("x0", X), ("x1", [2, 1])],
        [("y0", None)], [i64("idx", [[[0, 1, 2, 3, 4]], [[0, 2, 0, 0, 1]]])]),
     "Not support indices.shape = [2, 1, 5] in ScatterND(n)!", "ScatterND"),
]


@pytest.mark.parametrize("name,model,msg,op", STOPS, ids=[s[0] for s in STOPS])
def test_stop_messages_leave_the_graph_as_it_was(name, model, msg, op, logs):
    ir = IRGraph(model)
    before = [str(n) for n in ir.model.graph.node], [str(t) for t in ir.model.graph.initializer]
    nod = next(n for n in ir.model.graph.node if n.name == "n")
    with pytest.raises(ValueError, match=shape_ref(msg)):
        dims._p_squeeze_to_4d(ir, [nod])
    assert ([str(n) for n in ir.model.graph.node], [str(t) for t in ir.model.graph.initializer]) == before
