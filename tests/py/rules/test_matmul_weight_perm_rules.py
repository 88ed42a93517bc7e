"""Gathers, channel shuffles and scales folded into the constant weights of a Gemm, Conv,
exDotProduct or the Conv before a MatMul; onnxruntime (the reference session where the
model holds an exDotProduct) is the oracle."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model, random_feeds
from rule_case import assert_same_outputs, fuse, op_types, with_bad_attr
from vexo.api.model_net import IRGraph
from vexo.api.session import Session

RNG = np.random.default_rng(7)


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def apply(model, keys):
    ir, _ = fuse(model, keys)
    assert [o.name for o in ir.model.graph.output] == [o.name for o in model.graph.output]
    assert_same_outputs(model, ir.model, random_feeds(model), exact=False)
    return ir, [str(n) for n in ir.model.graph.node] != [str(n) for n in model.graph.node]


# ---- Gemm, Reshape, Gather ----

GATHER = "replace_gemm_reshape_gather_to_gemm_reshape"


def gemm_gather(m=6, k=5, n=8, mid=(2, 3, 8), axis=2, idx=None, trans_b=0, bias=(8,), idx_const=True,
                bias_const=True, extra_gemm=None, **attrs):
    idx = list(range(n))[::-1] if idx is None else idx
    inits = [init("w", rand(*((n, k) if trans_b else (k, n)))), init("shape", np.array(mid, np.int64))]
    inputs = [("x", [k, m] if attrs.get("transA") else [m, k])]
    ins = ["x", "w"]
    if bias is not None:
        ins.append("b")
        (inits.append(init("b", rand(*bias))) if bias_const else inputs.append(("b", list(bias))))
    if idx_const:
        inits.append(init("idx", np.array(idx, np.int64)))
        idx_nodes = []
    else:
        inputs.append(("i0", [len(idx)]))
        idx_nodes = [helper.make_node("Cast", ["i0"], ["idx"], to=7, name="cast")]
    gather_kw = {} if axis is None else {"axis": axis}
    nodes = idx_nodes + [
        helper.make_node("Gemm", ins, ["g"], name="gemm", transB=trans_b, **attrs),
        helper.make_node("Reshape", ["g", "shape"], ["r"], name="rs"),
        helper.make_node("Gather", ["r", "idx"], ["y"], name="gather", **gather_kw),
    ]
    outputs = [("y", None)]
    if extra_gemm is not None:
        # Shares the weight and is folded with other indices.
        inits.append(init("idx2", np.array(extra_gemm, np.int64)))
        inputs.append(("x2", [m, k]))
        nodes += [helper.make_node("Gemm", ["x2", "w"], ["g2"], name="gemm2", transB=trans_b),
                  helper.make_node("Reshape", ["g2", "shape"], ["r2"], name="rs2"),
                  helper.make_node("Gather", ["r2", "idx2"], ["y2"], name="gather2", **gather_kw)]
        outputs.append(("y2", None))
    if not idx_const:
        return make_model(nodes, inputs, outputs, inits)
    return make_model(nodes, inputs, outputs, inits)


@pytest.mark.parametrize("kw,fires", [
    (dict(), True),
    (dict(trans_b=1), True),
    (dict(idx=[0, 0, 1, 1, 2, 2, 3, 3]), True),
    (dict(bias=None, beta=0.5), True),
    (dict(beta=0.0), True),
    (dict(m=1, mid=(8,), axis=None), True),
    (dict(extra_gemm=[1, 0, 3, 2, 5, 4, 7, 6]), True),
    (dict(idx=[0, 1, 2, 3]), False),          # the Gather changes the shape
    (dict(mid=(6, 2, 4), idx=[3, 2, 1, 0]), False),
    (dict(axis=1, idx=[2, 1, 0]), False),
    (dict(alpha=2.0), False),
    (dict(beta=0.5), False),
    (dict(transA=1), False),
    (dict(bias=(1, 8)), False),               # a broadcast bias: not gathered along its one axis
    (dict(bias=(6, 8), bias_const=False), False),  # a computed C varying along the columns
    (dict(bias=(6, 1), bias_const=False), True),
    (dict(idx_const=False), False),
    # M equal to N: a Gather along the rows passes the shape test and must still decline
    (dict(m=8, k=5, n=8, mid=(1, 8, 8), axis=1), False),
    # a negative axis counts from the end
    (dict(axis=-1), True),
])
def test_gather_after_gemm_reshape_folds_into_the_weight(kw, fires):
    ir, changed = apply(gemm_gather(**kw), [GATHER])
    assert changed == fires
    if fires:
        assert "Gather" not in op_types(ir.model)
        gemm = next(n for n in ir.model.graph.node if n.name == "gemm")
        assert gemm.input[1].startswith("w_after_gather")


def test_two_gemms_sharing_a_weight_get_their_own_gathered_constants():
    ir, _ = apply(gemm_gather(extra_gemm=[1, 0, 3, 2, 5, 4, 7, 6]), [GATHER])
    names = [n.input[1] for n in ir.model.graph.node if n.op_type == "Gemm"]
    assert len(set(names)) == 2


# ---- channel shuffles behind a Conv or an exDotProduct ----

def conv_shuffle(c=6, mid=(1, 2, 3, 3, 3), perm=(0, 2, 1, 3, 4), group=1, bias=True, w_rank=4):
    cin = 4
    w_shape = (c, cin // group, 3, 3) if w_rank == 4 else (c, cin // group, 3)
    x_shape = [1, cin, 5, 5] if w_rank == 4 else [1, cin, 5]
    inits = [init("w", rand(*w_shape)), init("shape", np.array(mid, np.int64))]
    ins = ["x", "w"]
    if bias:
        inits.append(init("b", rand(c)))
        ins.append("b")
    nodes = [helper.make_node("Conv", ins, ["c"], name="conv", group=group),
             helper.make_node("Reshape", ["c", "shape"], ["r"], name="rs"),
             helper.make_node("Transpose", ["r"], ["t"], name="tp", perm=list(perm)),
             helper.make_node("Relu", ["t"], ["y"], name="act")]
    return make_model(nodes, [("x", x_shape)], [("y", None)], inits)


@pytest.mark.parametrize("kw,after", [
    (dict(), ["Conv", "Reshape", "Relu"]),
    (dict(perm=(0, 2, 1, 4, 3)), ["Conv", "Reshape", "Transpose", "Relu"]),
    (dict(bias=False), ["Conv", "Reshape", "Relu"]),
    # size-1 axes interleaved with the split
    (dict(mid=(1, 2, 1, 3, 3, 3), perm=(0, 3, 2, 1, 4, 5)), ["Conv", "Reshape", "Relu"]),
    # a grouped Conv: shuffles inside each group fold, across groups they do not
    (dict(c=8, group=2, mid=(1, 2, 2, 2, 3, 3), perm=(0, 1, 3, 2, 4, 5)), ["Conv", "Reshape", "Relu"]),
    (dict(c=6, group=2, mid=(1, 2, 3, 3, 3)), None),
    # only the axes outside the split move
    (dict(perm=(0, 1, 2, 4, 3)), None),
    (dict(mid=(1, 6, 1, 3, 3), perm=(0, 2, 1, 3, 4)), None),
    (dict(w_rank=3, mid=(1, 2, 3, 3), perm=(0, 2, 1, 3)), None),
])
def test_channel_shuffle_after_conv_moves_into_the_weight(kw, after):
    ir, changed = apply(conv_shuffle(**kw), ["merge_conv_channel_inner_perm"])
    assert changed == (after is not None)
    if after:
        assert op_types(ir.model) == after


BAD_SHUFFLE_PERMS = [[0, 2, 1, 4], [0, 2, 1, 3, 4, 5], [0, 2, 1, 3, 2**31 - 1], [0, 2, 1, 3, -2**31],
                     [0, 2, 1, 3, 2**40], [0, 2, 1, 3, 3]]


@pytest.mark.parametrize("perm", BAD_SHUFFLE_PERMS, ids=[str(p) for p in BAD_SHUFFLE_PERMS])
def test_channel_shuffle_with_a_perm_outside_the_rank_stays(perm):
    model = with_bad_attr(conv_shuffle(), "tp", "perm", perm)
    ir, _ = fuse(model, ["merge_conv_channel_inner_perm"])
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]


def test_channel_shuffle_after_exdotproduct_moves_into_the_weight():
    # X[4, 8] @ W[8, 6] with W constant converts to exDotProduct(W', X') [1, 6, 1, 4]
    model = make_model([helper.make_node("MatMul", ["x", "w"], ["y0"], name="mm"),
                        helper.make_node("Relu", ["y0"], ["y"], name="act")],
                       [("x", [4, 8])], [("y", None)], [init("w", rand(8, 6))])
    cvt, _ = fuse(model, ["convert_matmul_to_exdotproduct"])
    m = cvt.model
    dp = next(n for n in m.graph.node if n.op_type == "exDotProduct")
    out = dp.output[0]
    readers = [n for n in m.graph.node if out in n.input]
    m.graph.initializer.extend([init("s5", np.array([1, 2, 3, 1, 4], np.int64)),
                                init("s4", np.array([1, 6, 1, 4], np.int64)),
                                init("c", rand(6, 1, 1))])
    dp.input.append("c")
    chain = [helper.make_node("Reshape", [out, "s5"], ["sh_r"], name="sh_rs"),
             helper.make_node("Transpose", ["sh_r"], ["sh_t"], name="sh_tp", perm=[0, 2, 1, 3, 4]),
             helper.make_node("Reshape", ["sh_t", "s4"], ["sh_o"], name="sh_back")]
    for r in readers:
        for j, name in enumerate(r.input):
            if name == out:
                r.input[j] = "sh_o"
    pos = list(m.graph.node).index(dp) + 1
    for j, node in enumerate(chain):
        m.graph.node.insert(pos + j, node)
    m = IRGraph(m).model
    feeds = random_feeds(m)
    ref = Session(IRGraph(m)).run(feeds)
    ir, _ = fuse(m, ["merge_exdotproduct_inner_perm"])
    # one Reshape under the Transpose's name and output is left of the shuffle
    assert {n.name: n.op_type for n in ir.model.graph.node}["sh_tp"] == "Reshape"
    assert "sh_rs" not in [n.name for n in ir.model.graph.node]
    np.testing.assert_allclose(Session(ir).run(feeds)[0], ref[0], rtol=1e-5, atol=1e-5)


# ---- a scale behind a MatMul carried into the Conv in front of it ----

def conv_matmul_mul(scale=0.5, before=("LeakyRelu",), after=(), clip=(0.0, 6.0), mul_is_output=False):
    inits = [init("w", rand(4, 3, 1, 1)), init("b", rand(4)), init("B", rand(4, 4)),
             init("s", np.array([scale], np.float32)), init("lo", np.float32(clip[0])),
             init("hi", np.float32(clip[1]))]
    nodes = [helper.make_node("Conv", ["x0", "w", "b"], ["c"], name="conv")]
    cur = "c"

    def act(op, cur, i):
        ins = [cur, "lo", "hi"] if op == "Clip" else [cur]
        kw = {"perm": [0, 1, 3, 2]} if op == "Transpose" else {}
        nodes.append(helper.make_node(op, ins, [f"{op}{i}"], name=f"{op}{i}", **kw))
        return f"{op}{i}"
    for i, op in enumerate(before):
        cur = act(op, cur, i)
    nodes.append(helper.make_node("MatMul", [cur, "B"], ["p"], name="mm"))
    cur = "p"
    for i, op in enumerate(after):
        cur = act(op, cur, 10 + i)
    nodes.append(helper.make_node("Mul", [cur, "s"], ["m"], name="mul"))
    outputs = [("m", None)] if mul_is_output else [("y", None)]
    if not mul_is_output:
        nodes.append(helper.make_node("Relu", ["m"], ["y"], name="act"))
    # Relu in front of the Conv gives it a producing node
    nodes.insert(0, helper.make_node("Relu", ["x"], ["x0"], name="pre"))
    return make_model(nodes, [("x", [1, 3, 4, 4])], [("y" if not mul_is_output else "m", None)], inits)


@pytest.mark.parametrize("kw,fires", [
    (dict(), True),
    (dict(scale=-0.5, before=("Transpose",), after=("Transpose",)), True),
    (dict(scale=0.5, after=("Clip",), clip=(0.0, np.inf)), True),
    (dict(scale=0.0), True),
    (dict(scale=-0.5, before=(), after=("Relu",)), False),
    (dict(scale=-0.5, before=("Relu",)), False),
    # Clip(s·x) is not s·Clip(x) for a finite bound other than 0
    (dict(after=("Clip",), clip=(0.0, 6.0)), False),
    (dict(before=("Clip",), clip=(0.0, 6.0)), False),
    (dict(mul_is_output=True), False),
    # weights times an infinite scale, or one that overflows them, are inf and NaN inside the
    # Conv where the Mul met finite products
    (dict(scale=np.inf, before=()), False),
    (dict(scale=3e38, before=()), False),
])
def test_scale_behind_matmul_moves_into_the_conv(kw, fires):
    ir, changed = apply(conv_matmul_mul(**kw), ["cross_matmul_fuse_const_mul_into_conv"])
    assert changed == fires
    assert ("Mul" not in op_types(ir.model)) == fires
    if fires:
        conv = next(n for n in ir.model.graph.node if n.op_type == "Conv")
        assert conv.input[1].startswith("w_mul")


@pytest.mark.parametrize("model,key,x_shape", [
    (gemm_gather(), GATHER, [6, 5]),
    (conv_shuffle(perm=(0, 2, 1, 4, 3)), "merge_conv_channel_inner_perm", [1, 4, 5, 5]),
    (conv_matmul_mul(), "cross_matmul_fuse_const_mul_into_conv", [1, 3, 4, 4]),
])
def test_two_shape_sets_give_the_graph_of_one(model, key, x_shape):
    one, _ = fuse(model, [key])
    two, _ = fuse(model, [key], dynamic_shapes={"x": [x_shape, x_shape]})
    assert [str(n) for n in two.model.graph.node] == [str(n) for n in one.model.graph.node]
    assert [str(n) for n in one.model.graph.node] != [str(n) for n in model.graph.node]
