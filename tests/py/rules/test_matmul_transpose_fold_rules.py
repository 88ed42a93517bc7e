"""Transposes around a MatMul taken by exchanging its operands, and a MatMul by a constant
vector made a product of two matrices; onnxruntime is the oracle."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model, random_feeds
from rule_case import assert_same_outputs, fuse, op_types

RNG = np.random.default_rng(3)


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def apply(model, key):
    """The fused model and whether it changed; outputs checked against the original."""
    ir, _ = fuse(model, [key])
    assert [o.name for o in ir.model.graph.output] == [o.name for o in model.graph.output]
    assert_same_outputs(model, ir.model, random_feeds(model), exact=False)
    return ir.model, [str(n) for n in ir.model.graph.node] != [str(n) for n in model.graph.node]


def tp(src, out, perm=None, name=None):
    kw = {} if perm is None else {"perm": perm}
    return helper.make_node("Transpose", [src], [out], name=name or out, **kw)


# ---- Transpose, Transpose, MatMul, Transpose ----

def ttmt(last_perm=(0, 1, 3, 2), last_is_output=False, b_from=None, extra_reader=False):
    nodes = [tp("xa", "a", [0, 1, 3, 2]), tp("xb", "b", [0, 2, 1, 3])]
    b = "b" if b_from is None else b_from
    nodes.append(helper.make_node("MatMul", ["a", b], ["p"], name="mm"))
    nodes.append(tp("p", "t", list(last_perm), name="last"))
    outputs = [("t", None)] if last_is_output else [("y", None)]
    if not last_is_output:
        nodes.append(helper.make_node("Mul", ["t", "t"], ["y"], name="square"))
    if extra_reader:
        nodes.append(helper.make_node("Relu", ["b"], ["r"], name="other"))
        outputs.append(("r", None))
    inputs = [("xa", [1, 8, 32, 64]), ("xb", [1, 32, 8, 16])]
    if b_from == "w":
        inputs.append(("w", [1, 8, 32, 16]))
    return make_model(nodes, inputs, outputs)


@pytest.mark.parametrize("kw,fires", [
    (dict(), True),
    (dict(extra_reader=True), True),   # the front Transpose keeps its other reader
    (dict(last_perm=(1, 0, 2, 3)), False),
    (dict(b_from="w"), False),         # second operand not from a Transpose
    (dict(last_is_output=True), False),
])
def test_trailing_transpose_of_transposed_operands_is_taken(kw, fires):
    fused, changed = apply(ttmt(**kw), "fuse_transpose_transpose_matmul_transpose")
    assert changed == fires
    if fires:
        assert "last" not in [n.name for n in fused.graph.node]
        assert op_types(fused).count("Transpose") == 4


# ---- Transpose, MatMul, Transpose ----

def tmt(rank=2, perm_in=None, perm_out=None, b_const=False, tp_second=False, same=False, second_reader=False):
    """X -> Transpose(perm_in) feeding one side of a MatMul with B, then Transpose(perm_out)."""
    k, m, n = 6, 5, 4
    batch = [2, 3, 2][:rank - 2]
    perm_in = perm_in or list(range(rank - 2)) + [rank - 1, rank - 2]
    perm_out = perm_out or list(range(rank - 2)) + [rank - 1, rank - 2]
    batch_t = [batch[p] for p in perm_in[:-2]]
    if same:
        x_shape, b_shape, ins = batch + [m, m], None, ["xt", "xt"]
    elif tp_second:
        x_shape, b_shape, ins = batch + [n, k], batch_t + [m, k], ["b", "xt"]
    else:
        x_shape, b_shape, ins = batch + [k, m], batch_t + [k, n], ["xt", "b"]
    inputs, inits = [("x", x_shape)], []
    if b_shape is not None:
        (inits.append(init("b", rand(*b_shape))) if b_const else inputs.append(("b", b_shape)))
    nodes = [tp("x", "xt", perm_in), helper.make_node("MatMul", ins, ["p"], name="mm"),
             tp("p", "t", perm_out, name="t_out"), helper.make_node("Relu", ["t"], ["y"], name="act")]
    outputs = [("y", None)]
    if second_reader:
        nodes.append(helper.make_node("Relu", ["xt"], ["r"], name="other"))
        outputs.append(("r", None))
    return make_model(nodes, inputs, outputs, inits)


@pytest.mark.parametrize("kw,fires", [
    (dict(rank=2), True),
    (dict(rank=2, b_const=True), True),
    (dict(rank=4, perm_in=[1, 0, 3, 2], perm_out=[1, 0, 3, 2]), True),
    (dict(rank=4, perm_in=[0, 1, 3, 2], perm_out=[1, 0, 3, 2]), False),
    (dict(rank=5, perm_in=[1, 2, 0, 4, 3], perm_out=[2, 0, 1, 4, 3]), True),
    (dict(rank=5, perm_in=[1, 2, 0, 4, 3], perm_out=[1, 2, 0, 4, 3]), False),
    (dict(rank=2, tp_second=True), True),
    (dict(rank=2, tp_second=True, b_const=True), True),
    (dict(rank=2, second_reader=True), True),
    # both operands read the input Transpose: it stays for the new Transpose
    (dict(rank=2, same=True), True),
])
def test_transpose_pair_around_matmul_is_taken(kw, fires):
    fused, changed = apply(tmt(**kw), "fuse_transpose_matmul_transpose")
    assert changed == fires
    if fires:
        assert "t_out" not in [n.name for n in fused.graph.node]


def test_transpose_pair_declines_a_kept_last_axes_order():
    model = tmt(rank=3, perm_in=[0, 2, 1], perm_out=[1, 0, 2])
    assert not apply(model, "fuse_transpose_matmul_transpose")[1]


# ---- MatMul by a constant vector ----

@pytest.mark.parametrize("a_shape,b_shape,fires", [
    ([4, 8], [8], True),
    ([4, 8], [8, 1], False),
    ([2, 4, 8], [8], False),
])
def test_matmul_by_constant_vector_gets_a_column(a_shape, b_shape, fires):
    model = make_model([helper.make_node("MatMul", ["a", "b"], ["y"], name="mm")], [("a", a_shape)],
                       [("y", None)], [init("b", rand(*b_shape))])
    fused, changed = apply(model, "convert_matmul_to_matmul_reshape")
    assert changed == fires
    if fires:
        assert op_types(fused) == ["MatMul", "Reshape"]
        assert [list(t.dims) for t in fused.graph.initializer if t.name == fused.graph.node[0].input[1]] == [[8, 1]]


def test_shared_constant_vector_keeps_its_shape_for_its_other_reader():
    b = rand(8)
    model = make_model([helper.make_node("MatMul", ["a", "b"], ["y"], name="mm"),
                        helper.make_node("Add", ["c", "b"], ["z"], name="other")],
                       [("a", [4, 8]), ("c", [8])], [("y", None), ("z", None)], [init("b", b)])
    fused, changed = apply(model, "convert_matmul_to_matmul_reshape")
    assert changed
    assert [list(t.dims) for t in fused.graph.initializer if t.name == "b"] == [[8]]


@pytest.mark.parametrize("model,key,shapes", [
    (ttmt(), "fuse_transpose_transpose_matmul_transpose", {"xa": [[1, 8, 32, 64]] * 2}),
    (tmt(rank=4, perm_in=[1, 0, 3, 2], perm_out=[1, 0, 3, 2]), "fuse_transpose_matmul_transpose",
     {"x": [[2, 3, 6, 5]] * 2}),
])
def test_two_shape_sets_give_the_graph_of_one(model, key, shapes):
    one, _ = fuse(model, [key])
    two, _ = fuse(model, [key], dynamic_shapes=shapes)
    assert [str(n) for n in two.model.graph.node] == [str(n) for n in one.model.graph.node]
    assert [str(n) for n in one.model.graph.node] != [str(n) for n in model.graph.node]
