"""Gemm and MatMul converted to the extended product exDotProduct (a MatMul with broadcast
batch axes to one Einsum). The oracle is onnxruntime on the original model against the
reference session on the converted one, which computes the extended operators."""
import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model, random_feeds
from rule_case import fuse, op_types, run_ort
from vexo.api.rules import matmul as mm
from vexo.api.session import Session

RNG = np.random.default_rng(5)
GEMM = "convert_gemm_by_exdotproduct"
MATMUL = "convert_matmul_to_exdotproduct"


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def const_of(model, name):
    return next(numpy_helper.to_array(t) for t in model.graph.initializer if t.name == name)


def convert(model, keys, feeds=None, **graph_kw):
    """The converted model, checked against onnxruntime on the original within 1e-5."""
    feeds = random_feeds(model) if feeds is None else feeds
    ir, _ = fuse(model, keys, **graph_kw)
    ref = run_ort(model, feeds)
    got = Session(ir).run(feeds)
    assert len(ref) == len(got)
    for r, g in zip(ref, got):
        assert r.shape == g.shape
        np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)
    assert [o.name for o in ir.model.graph.output] == [o.name for o in model.graph.output]
    return ir.model


def gemm_model(a=(4, 8), b=(8, 16), c=None, a_const=False, b_const=False, c_const=True, second_gemm=False,
               same=False, **attrs):
    ins, inits, inputs = ["a", "a" if same else "b"], [], []
    for name, shape, const in (("a", a, a_const), ("b", b, b_const))[:1 if same else 2]:
        (inits.append(init(name, rand(*shape))) if const else inputs.append((name, list(shape))))
    if c is not None:
        ins.append("c")
        (inits.append(init("c", rand(*c))) if c_const else inputs.append(("c", list(c))))
    nodes = [helper.make_node("Gemm", ins, ["y"], name="gemm", **attrs)]
    outputs = [("y", None)]
    if second_gemm:
        # Reads the same weight as a plain matrix: its values must stay as they were.
        nodes.append(helper.make_node("Gemm", ["a2", "b"], ["y2"], name="gemm2"))
        inputs.append(("a2", [3, b[0]]))
        outputs.append(("y2", None))
    return make_model(nodes, inputs, outputs, inits)


@pytest.mark.parametrize("kw,after", [
    (dict(), ["Transpose", "Reshape", "Reshape", "exDotProduct", "Reshape"]),
    # a fully connected layer: constant weight first, the product turned back
    (dict(a=(1, 8), b=(16, 8), transB=1, c=(16,), b_const=True),
     ["Transpose", "Reshape", "exDotProduct", "Transpose", "Reshape"]),
    # computed weight and bias, one row: exchanged with no Transpose after
    (dict(a=(1, 8), b=(16, 8), transB=1, c=(16,), c_const=False),
     ["Transpose", "Reshape", "Transpose", "Reshape", "Reshape", "Transpose", "exDotProduct", "Reshape"]),
    (dict(alpha=2.0), ["Transpose", "Reshape", "Reshape", "exDotProduct", "Reshape"]),
    (dict(alpha=0.0, c=(4, 16), c_const=False),
     ["Transpose", "Reshape", "Reshape", "exDotProduct", "Reshape", "Add", "Reshape"]),
    (dict(alpha=2.0, a_const=True, b_const=True), ["exDotProduct", "Transpose", "Reshape"]),
    (dict(a=(8, 8), b=(8, 8), a_const=True, b_const=True, same=True), ["exDotProduct", "Transpose", "Reshape"]),
    (dict(beta=0.5, c=(1, 16)), ["Transpose", "Reshape", "Reshape", "exDotProduct", "Reshape"]),
    (dict(beta=0.5, c=(4, 16), c_const=False),
     ["Transpose", "Reshape", "Reshape", "Reshape", "Mul", "exDotProduct", "Reshape"]),
    (dict(beta=0.0, c=(4, 1), b_const=True), ["Transpose", "Reshape", "exDotProduct", "Transpose", "Reshape"]),
    # a single bias value is scaled by beta too
    (dict(beta=0.5, c=(), b_const=True), ["Transpose", "Reshape", "exDotProduct", "Transpose", "Reshape"]),
    (dict(a=(8, 4), transA=1, beta=0.5, c=(), c_const=False),
     ["Reshape", "Reshape", "Mul", "exDotProduct", "Reshape"]),
])
def test_gemm_becomes_exdotproduct(kw, after):
    model = gemm_model(**kw)
    fused = convert(model, [GEMM])
    assert sorted(op_types(fused)) == sorted(after)
    dot = next(n for n in fused.graph.node if n.op_type == "exDotProduct")
    assert dot.name == "gemm"
    alpha = kw.get("alpha", 1.0)
    c_type = {a.name: helper.get_attribute_value(a) for a in dot.attribute}.get("c_type")
    if alpha != 1.0 and not (kw.get("a_const") or kw.get("b_const")):
        assert c_type == b"mul" and len(dot.input) == 3
    elif "c" in kw:
        assert c_type == b"add" and len(dot.input) == 3
    else:
        assert c_type is None and len(dot.input) == 2


def test_fully_connected_weight_is_laid_out_once():
    model = gemm_model(a=(1, 8), b=(16, 8), transB=1, c=(16,), b_const=True)
    w, c = const_of(model, "b"), const_of(model, "c")
    fused = convert(model, [GEMM])
    np.testing.assert_array_equal(const_of(fused, "b"), w.T.reshape(1, 8, 1, 16))
    np.testing.assert_array_equal(const_of(fused, "c"), c.reshape(1, 16, 1, 1))


def test_fully_connected_under_dynamic_shapes_keeps_the_operand_order():
    model = gemm_model(a=(1, 8), b=(16, 8), transB=1, c=(16,), c_const=False)
    feeds = random_feeds(model)
    fused = convert(model, [GEMM], feeds=feeds,
                    dynamic_shapes={"a": [[1, 8]], "b": [[16, 8]], "c": [[16]]})
    dot = next(n for n in fused.graph.node if n.op_type == "exDotProduct")
    producer = {o: n for n in fused.graph.node for o in n.output}
    # A's layout (Transpose, Reshape) comes first
    assert producer[producer[dot.input[0]].input[0]].input[0] == "a"


def test_weight_shared_with_a_second_gemm_is_copied():
    model = gemm_model(a=(2, 8), b=(16, 8), transB=1, c=(16,), b_const=True, second_gemm=True)
    w = const_of(model, "b")
    fused = convert(model, [GEMM])
    assert op_types(fused).count("exDotProduct") == 2
    weights = [n.input[0] for n in fused.graph.node if n.op_type == "exDotProduct"]
    assert len(set(weights)) == 2  # each Gemm lays out a weight of its own
    w1, w2 = (const_of(fused, n) for n in weights)
    assert {w1.shape, w2.shape} == {(1, 8, 1, 16), (1, 16, 1, 8)}


def test_gemm_without_two_entry_shapes_fails_naming_the_input(logs):
    model = gemm_model(a=(2, 4, 8), b=(8, 16), b_const=True)
    with pytest.raises(ValueError, match=r"Gemm 'gemm': input A 'a' needs a known shape of two entries"):
        fuse(model, [GEMM])
    assert any("input A 'a' needs a known shape" in text for _, text in logs)


# ---- MatMul

def matmul_model(a, b, a_const=False, b_const=False, same=False):
    inits, inputs = [], []
    for name, shape, const in (("a", a, a_const), ("b", b, b_const)):
        if name == "b" and same:
            continue
        (inits.append(init(name, rand(*shape))) if const else inputs.append((name, list(shape))))
    nodes = [helper.make_node("MatMul", ["a", "a" if same else "b"], ["y"], name="mm")]
    return make_model(nodes, inputs, [("y", None)], inits)


@pytest.mark.parametrize("kw,after", [
    (dict(a=(4, 8), b=(8, 16)), ["Transpose", "Reshape", "Reshape", "exDotProduct", "Reshape"]),
    (dict(a=(2, 4, 8), b=(8, 16), b_const=True), ["Transpose", "Reshape", "exDotProduct", "Transpose", "Reshape"]),
    (dict(a=(2, 3, 4, 5), b=(2, 3, 5, 6)), ["Transpose", "Reshape", "Reshape", "exDotProduct", "Reshape"]),
    # rows folded into m, computed B: taken the ordinary way, not transposed
    (dict(a=(1, 1, 4, 8), b=(8, 16)), ["Transpose", "Reshape", "Reshape", "exDotProduct", "Reshape"]),
    (dict(a=(7, 1, 8), b=(8, 10), b_const=True), ["Transpose", "Reshape", "exDotProduct", "Transpose", "Reshape"]),
    (dict(a=(7, 1, 8), b=(8, 10)), ["Transpose", "Reshape", "Reshape", "exDotProduct", "Transpose", "Reshape"]),
    (dict(a=(1, 8), b=(8, 10)), ["Transpose", "Reshape", "Reshape", "exDotProduct", "Reshape"]),
    (dict(a=(8,), b=(2, 8, 10)), ["Reshape", "Reshape", "exDotProduct", "Reshape"]),
    (dict(a=(3, 4, 8), b=(8,)), ["Transpose", "Reshape", "Reshape", "exDotProduct", "Reshape"]),
    (dict(a=(4, 8), b=(8, 5), a_const=True), ["Reshape", "exDotProduct", "Reshape"]),
    (dict(a=(8,), b=None, same=True), ["Reshape", "exDotProduct", "Reshape"]),
    (dict(a=(5, 5), b=None, same=True), ["Transpose", "Reshape", "Reshape", "exDotProduct", "Reshape"]),
    # one constant read twice: each side laid out from the original values
    (dict(a=(5, 5), b=None, same=True, a_const=True), ["exDotProduct", "Transpose", "Reshape"]),
])
def test_matmul_becomes_exdotproduct(kw, after):
    fused = convert(matmul_model(**kw), [MATMUL])
    assert sorted(op_types(fused)) == sorted(after)
    assert next(n for n in fused.graph.node if n.op_type == "exDotProduct").name == "mm"


def test_one_row_block_by_computed_weight_under_dynamic_shapes():
    model = matmul_model((7, 1, 8), (8, 10))
    convert(model, [MATMUL], dynamic_shapes={"a": [[7, 1, 8]], "b": [[8, 10]]})


@pytest.mark.parametrize("a,b,reshaped", [
    ((2, 1, 4, 8), (1, 3, 8, 5), []),
    # the narrower operand takes leading 1s: the ellipsis stands for as many axes in both terms
    ((2, 4, 8), (3, 1, 8, 5), ["a"]),
    ((2, 1, 4, 8), (3, 8, 5), ["b"]),
    ((2, 1, 3, 4, 8), (1, 2, 3, 8, 5), []),
])
def test_broadcast_batches_become_one_einsum(a, b, reshaped):
    fused = convert(matmul_model(a, b), [MATMUL])
    # letters that broadcast (one size in one term, 1 in the other) would infer the wrong shape
    onnx.shape_inference.infer_shapes(fused, check_type=True, strict_mode=True)
    *reshapes, node = fused.graph.node
    assert node.op_type == "Einsum" and node.name == "mm"
    assert helper.get_attribute_value(node.attribute[0]).decode() == "...xy,...yz->...xz"
    assert [r.input[0] for r in reshapes] == reshaped and all(r.op_type == "Reshape" for r in reshapes)


def test_constant_weight_shared_with_another_reader_is_copied():
    model = matmul_model((4, 8), (8, 16), b_const=True)
    model.graph.node.append(helper.make_node("Add", ["b", "b"], ["z"], name="other"))
    model.graph.output.append(helper.make_tensor_value_info("z", 1, None))
    w = const_of(model, "b")
    fused = convert(model, [MATMUL])
    np.testing.assert_array_equal(const_of(fused, "b"), w)


def test_unknown_operand_shape_keeps_the_matmul():
    model = make_model([helper.make_node("MatMul", ["a", "b"], ["y"], name="mm")],
                       [("a", [4, 8]), ("b", None)], [("y", None)])
    ir, _ = fuse(model, [MATMUL])
    assert op_types(ir.model) == ["MatMul"]


@pytest.mark.parametrize("kw", [
    dict(a=(0, 8), b=(8, 16), a_const=True),
    dict(a=(4, 8), b=(8, 0), b_const=True),
])
def test_empty_constant_operand_keeps_the_matmul(kw):
    # a 0 in the laid-out Reshape targets would copy the input's size instead
    ir, _ = fuse(matmul_model(**kw), [MATMUL])
    assert op_types(ir.model) == ["MatMul"]


@pytest.mark.parametrize("w_shape,trans_b", [((0, 8), 1), ((8, 0), 0)])
def test_empty_gemm_weight_keeps_the_gemm(w_shape, trans_b):
    model = make_model([helper.make_node("Gemm", ["x", "w"], ["y"], name="g", transB=trans_b)],
                       [("x", [4, 8])], [("y", [4, 0])], [init("w", np.zeros(w_shape, np.float32))])
    ir, _ = fuse(model, [GEMM])
    assert op_types(ir.model) == ["Gemm"]
