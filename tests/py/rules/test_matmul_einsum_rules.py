"""The Einsum family: one- and N-input Einsums, ReduceSum/ReduceMean/CumSum as Einsum and
the two-input Einsum lowered to exDotProduct. Oracles: numpy.einsum and onnxruntime on the
original model, the reference session on the converted one."""
import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model, random_feeds, texts
from rule_case import check_rule, fuse, op_types, run_ort
from vexo.api.session import Session

RNG = np.random.default_rng(11)
ONE_IN = "convert_1in_einsum"
TWO_IN = "convert_2in_einsum_to_exdotproduct"
N_IN = "convert_Nin_einsum"
EINSUM_KEYS = [ONE_IN, TWO_IN, N_IN]
ACC = ["convert_reducemean_to_einsum", "convert_cumsum_to_einsum", "convert_reducesum_to_einsum"]
TOOLKIT_OPS = {"exDotProduct"}


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def consts(model):
    return {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}


def check_standard_nodes(model, opset):
    """Every standard node is valid ONNX at `opset` (the toolkit's own are not in its schemas)."""
    ctx = onnx.checker.C.CheckerContext()
    ctx.ir_version = 8
    ctx.opset_imports = {"": opset}
    for n in model.graph.node:
        if n.op_type not in TOOLKIT_OPS:
            onnx.checker.check_node(n, ctx)


def einsum_model(equation, shapes, const=(), opset=13, out_shape=None):
    names = [f"x{i}" for i in range(len(shapes))]
    arrays = [rand(*s) for s in shapes]
    inputs = [(n, list(s)) for i, (n, s) in enumerate(zip(names, shapes)) if i not in const]
    inits = [init(n, arrays[i]) for i, n in enumerate(names) if i in const]
    if out_shape is None:
        out_shape = list(np.einsum(equation, *arrays).shape)
    node = helper.make_node("Einsum", names, ["y"], name="e", equation=equation)
    return make_model([node], inputs, [("y", out_shape)], inits, opset=opset), arrays


def lowered(model, arrays, equation, keys):
    ir, _ = fuse(model, keys)
    feeds = random_feeds(model)
    names = [f"x{i}" for i in range(len(arrays))]
    vals = [feeds.get(n, a) for n, a in zip(names, arrays)]
    got = Session(ir).run(feeds)[0]
    np.testing.assert_allclose(got, np.einsum(equation, *vals), rtol=1e-5, atol=1e-5)
    return ir.model


@pytest.mark.parametrize("equation,shapes,const,ops", [
    ("bij,bjk->bik", [(2, 3, 4), (2, 4, 5)], (), ["Transpose", "Reshape", "Reshape", "exDotProduct", "Reshape"]),
    ("bij,bjk->bi", [(2, 3, 4), (2, 4, 5)], (),
     ["Transpose", "Reshape", "Reshape", "exDotProduct", "Reshape", "ReduceSum"]),
    ("bij,bjk->bki", [(2, 3, 4), (2, 4, 5)], (),
     ["Transpose", "Reshape", "Reshape", "exDotProduct", "Reshape", "Transpose"]),
    ("bij,jk->bik", [(2, 3, 4), (4, 5)], (1,), ["Reshape", "exDotProduct", "Transpose", "Reshape"]),
    ("bij,jk->bik", [(2, 3, 4), (4, 5)], (), ["Reshape", "Reshape", "exDotProduct", "Reshape"]),
    ("ij,jk->ik", [(3, 4), (4, 5)], (), ["Reshape", "Reshape", "exDotProduct", "Reshape"]),
    ("bhqd,bhkd->bhqk", [(2, 3, 4, 5), (2, 3, 6, 5)], (), None),
    ("ij,ij->", [(3, 4), (3, 4)], (), ["Reshape", "Reshape", "exDotProduct", "Reshape"]),
    ("ij,jk->ijk", [(3, 4), (4, 5)], (), None),
    # a blank in front of the second term is taken out
    ("ij, jk->ik", [(3, 4), (4, 5)], (), None),
])
@pytest.mark.parametrize("opset", [12, 13, 18])
def test_two_input_einsum_lowers_to_exdotproduct(equation, shapes, const, ops, opset):
    model, arrays = einsum_model(equation, shapes, const, opset=opset)
    fused = lowered(model, arrays, equation, [TWO_IN])
    if ops is not None:
        assert sorted(op_types(fused)) == sorted(ops)
    assert "Einsum" not in op_types(fused) and "exDotProduct" in op_types(fused)
    check_standard_nodes(fused, opset)
    if const:
        assert consts(fused)["x1"].shape == (1, 4, 1, 5)


@pytest.mark.parametrize("equation,shapes,out_shape", [
    # the recorded output shape disagrees with the product
    ("bij,bjk->bik", [(2, 3, 4), (2, 4, 5)], [2, 5, 3]),
    # a batch letter of the second operand that the first lacks as batch
    ("bij,bjk->bik", [(1, 3, 4), (2, 4, 5)], None),
    ("ii,ij->j", [(3, 3), (3, 4)], [4]),
    ("...ij,jk->ik", [(3, 4), (4, 5)], [3, 5]),
    ("ij, jk -> ik", [(3, 4), (4, 5)], [3, 5]),
])
def test_two_input_einsum_declines(equation, shapes, out_shape):
    model, _ = einsum_model(equation, shapes, const=(1,),
                            out_shape=out_shape or list(np.einsum(equation.replace(" ", ""),
                                                                  *[np.ones(s) for s in shapes]).shape))
    before = consts(model)["x1"].copy()
    ir, _ = fuse(model, [TWO_IN])
    assert op_types(ir.model) == ["Einsum"]
    np.testing.assert_array_equal(consts(ir.model)["x1"], before)


def test_two_input_einsum_leaves_a_shared_constant_alone():
    w = rand(4, 5)
    nodes = [helper.make_node("Einsum", ["x", "w"], ["y"], name="e", equation="bij,jk->bik"),
             helper.make_node("MatMul", ["x2", "w"], ["y2"], name="m")]
    model = make_model(nodes, [("x", [2, 3, 4]), ("x2", [3, 4])], [("y", [2, 3, 5]), ("y2", [3, 5])], [init("w", w)])
    ir, _ = fuse(model, [TWO_IN])
    np.testing.assert_array_equal(consts(ir.model)["w"], w)
    feeds = random_feeds(model)
    for r, g in zip(run_ort(model, feeds), Session(ir).run(feeds)):
        np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("equation,ops", [
    ("ij->ji", ["Transpose"]),
    ("ijk->ki", ["ReduceSum", "Transpose"]),
    ("ijk->", ["ReduceSum"]),
])
@pytest.mark.parametrize("opset", [12, 13, 18])
def test_one_input_einsum(equation, ops, opset):
    model, _ = einsum_model(equation, [(2, 3, 4)] if "k" in equation else [(2, 3)], opset=opset)
    fused = check_rule(model, [ONE_IN], ops)
    onnx.checker.check_model(fused)


@pytest.mark.parametrize("equation", ["ii->i", "ij", "...ij->...ji", "ij->ijk", "ij->ii"])
def test_one_input_einsum_declines(equation):
    node = helper.make_node("Einsum", ["x"], ["y"], name="e", equation=equation)
    model = make_model([node], [("x", [3, 3])], [("y", None)])
    check_rule(model, [ONE_IN], None, same_outputs=False)


def random_equation(n_inputs, rng):
    """Terms over a small alphabet with no repeated letter in a term; sizes per letter."""
    letters = "abcdefg"
    terms = [''.join(rng.choice(list(letters), size=rng.integers(1, 4), replace=False)) for _ in range(n_inputs)]
    used = sorted(set(''.join(terms)))
    # one letter of every term kept, so that no pair contracts to a scalar the lowering declines
    out = ''.join(c for c in used if rng.random() < 0.5 or any(t[0] == c for t in terms))
    sizes = {c: int(rng.integers(2, 5)) for c in used}
    return ",".join(terms) + "->" + out, [tuple(sizes[c] for c in t) for t in terms]


@pytest.mark.parametrize("seed", range(8))
def test_n_input_einsum_splits_and_lowers(seed):
    rng = np.random.default_rng(seed)
    equation, shapes = random_equation(3 + seed % 2, rng)
    model, arrays = einsum_model(equation, shapes)
    fused = lowered(model, arrays, equation, EINSUM_KEYS)
    assert "Einsum" not in op_types(fused)


def test_n_input_einsum_one_step_names_and_order():
    model, _ = einsum_model("ab,bc,cd->ad", [(2, 3), (3, 4), (4, 5)])
    ir, _ = fuse(model, [N_IN])
    pair, rest = ir.model.graph.node
    assert (pair.name, rest.name) == ("e", "e_1")
    assert list(pair.input) == ["x0", "x1"] and list(rest.input)[1:] == ["x2"] and list(rest.output) == ["y"]
    check_rule(model, [N_IN], ["Einsum", "Einsum"])


def reduce_model(op, shape, axes, keepdims=None, opset=13):
    kw = {} if keepdims is None else {"keepdims": keepdims}
    inits = []
    ins = ["x"]
    if op == "ReduceMean" and opset < 18 or op == "ReduceSum" and opset < 13:
        kw["axes"] = axes
    elif axes is not None:
        inits.append(init("axes", np.array(axes, np.int64)))
        ins.append("axes")
    node = helper.make_node(op, ins, ["y"], name="r", **kw)
    return make_model([node], [("x", list(shape))], [("y", None)], inits, opset=opset)


@pytest.mark.parametrize("op,shape,axes,keepdims,ops", [
    ("ReduceSum", (2, 3, 4), [1], 1, ["Einsum", "Reshape"]),
    ("ReduceSum", (2, 3, 4), [1], 0, ["Einsum"]),
    ("ReduceSum", (2, 3), [0, 1], 1, ["Einsum", "Reshape"]),
    ("ReduceMean", (2, 3, 4), [1, 2], 0, ["Einsum"]),
    ("ReduceMean", (2, 3, 4, 5), [2, 3], 1, ["GlobalAveragePool"]),
    ("ReduceMean", (2, 3, 4, 5), [3, 2], 1, ["Einsum", "Reshape"]),
    ("ReduceMean", (2, 3, 4, 5), [2, 3], 0, ["Einsum"]),
])
@pytest.mark.parametrize("opset", [12, 13, 18])
def test_reduce_as_einsum(op, shape, axes, keepdims, ops, opset):
    model = onnx.shape_inference.infer_shapes(reduce_model(op, shape, axes, keepdims, opset))
    fused = check_rule(model, ACC, ops)
    onnx.checker.check_model(fused)
    # and on to exDotProduct, against onnxruntime on the original
    ir, _ = fuse(model, ACC + EINSUM_KEYS)
    assert "Einsum" not in op_types(ir.model)
    check_standard_nodes(ir.model, opset)
    feeds = random_feeds(model)
    np.testing.assert_allclose(Session(ir).run(feeds)[0], run_ort(model, feeds)[0], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("op,axes", [("ReduceSum", [0, 1]), ("ReduceMean", [1, 0])])
def test_reduce_over_every_axis_without_keepdims_stays_a_scalar(op, axes):
    """The Einsum's result has one axis; a Reshape takes it away again, as the reduction did."""
    model = reduce_model(op, (2, 3), axes, 0)
    ir, _ = fuse(model, ACC)
    assert op_types(ir.model) == ["Einsum", "Reshape"] and ir.model.graph.node[0].attribute[0].s == b"ab,abc->c"
    assert [d.dim_value for d in ir.model.graph.output[0].type.tensor_type.shape.dim] == []
    feeds = random_feeds(model)
    got, want = run_ort(ir.model, feeds)[0], run_ort(model, feeds)[0]
    assert got.shape == want.shape == ()
    np.testing.assert_allclose(got, want, rtol=1e-5)


@pytest.mark.parametrize("axis_const", [np.array(1, np.int64), np.array([1], np.int64), np.array(-1, np.int64)])
@pytest.mark.parametrize("exclusive,reverse", [(0, 0), (1, 0), (0, 1), (1, 1)])
def test_cumsum_as_einsum(axis_const, exclusive, reverse):
    node = helper.make_node("CumSum", ["x", "axis"], ["y"], name="c", exclusive=exclusive, reverse=reverse)
    model = make_model([node], [("x", [2, 5])], [("y", [2, 5])], [init("axis", axis_const)])
    fused = check_rule(model, ACC, ["Einsum"])
    assert fused.graph.node[0].attribute[0].s == b"ab,cb->ac"
    ir, _ = fuse(model, ACC + EINSUM_KEYS)
    feeds = random_feeds(model)
    np.testing.assert_allclose(Session(ir).run(feeds)[0], run_ort(model, feeds)[0], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("make", [
    lambda: reduce_model("ReduceSum", (2, 1, 4), [1], 1),  # one-element weight
    lambda: make_model([helper.make_node("ReduceSum", ["x", "axes"], ["y"], name="r")],
                       [("x", [2, 3], onnx.TensorProto.FLOAT16)], [("y", None)],
                       [init("axes", np.array([1], np.int64))]),
    lambda: make_model([helper.make_node("CumSum", ["x", "a"], ["y"], name="c")], [("x", [2, 5]), ("a", [])],
                       [("y", None)]),
    lambda: make_model([helper.make_node("CumSum", ["x", "a"], ["y"], name="c", exclusive=2)], [("x", [2, 5])],
                       [("y", None)], [init("a", np.array(1, np.int64))]),
    # a running sum over 2^20 values: its triangle would hold 2^40
    lambda: make_model([helper.make_node("CumSum", ["x", "a"], ["y"], name="c")], [("x", [1, 2**20])],
                       [("y", None)], [init("a", np.array(1, np.int64))]),
])
def test_accumulate_declines(make):
    model = make()
    ir, _ = fuse(model, ACC)
    assert op_types(ir.model) == op_types(model)


def test_accumulate_warns_at_every_call_with_dynamic_shapes(logs):
    model = reduce_model("ReduceSum", (2, 3, 4), [1], 1)
    for _ in range(2):
        ir, _ = fuse(model, ACC, dynamic_shapes={"x": [[2, 3, 4], [4, 3, 4]]}, dynamic_diff={})
        assert op_types(ir.model) == ["ReduceSum"]
    warned = [t for t in texts(logs, "WARNING")
              if "The 'dynamic_input' function is enabled, disable convert_accumulate_op_to_einsum!" in t]
    assert len(warned) >= 2
