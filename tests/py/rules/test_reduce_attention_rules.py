"""Multi-head attention made by code: Gemm -> Split(3) -> per path Reshape and Transpose ->
MatMul/Softmax/MatMul. The per-head Reshapes move in front of the Split as a head-ordering
Gather, one Reshape and a new Split, with equal outputs; layouts where a Split of the merged
tensor would mix query, key and value channels, and paths the rewrite cannot carry, stay."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from onnx_models import init, make_model
from onnx_models import random_feeds
from rule_case import assert_same_outputs, fuse, nodes_text

KEY = ["fuse_multihead_attention_reshape_to_gather_split"]
RNG = np.random.default_rng(7)


def attention(layout="sbe", S=4, B=2, H=3, D=2, order="qkv", scale=0.5, early_reshape=False, sizes=True,
              heads=None):
    """x[S*B, E] -> Gemm -> Reshape -> Split(axis 2) -> q/k/v heads -> attention -> y."""
    E = H * D
    nodes = [helper.make_node("Gemm", ["x", "w", "b"], ["proj"], name="qkv_proj")]
    inits = [init("w", RNG.standard_normal([E, 3 * E]).astype(np.float32)),
             init("b", RNG.standard_normal([3 * E]).astype(np.float32))]
    if layout == "sbe":
        lead, head_shape, tp_q, tp_k, tp_back = [S, B], [S, B * H, D], [1, 0, 2], [1, 2, 0], [1, 0, 2]
    else:
        lead, head_shape, tp_q, tp_k, tp_back = [B, S], [B, S, H, D], [0, 2, 1, 3], [0, 2, 3, 1], [0, 2, 1, 3]
    head_shape = head_shape if heads is None else heads
    inits.append(init("s3", np.array(lead + [3 * E], np.int64)))
    nodes.append(helper.make_node("Reshape", ["proj", "s3"], ["qkv"], name="to3d"))
    split_in = ["qkv", "sizes"] if sizes else ["qkv"]
    if sizes:
        inits.append(init("sizes", np.array([E, E, E], np.int64)))
    outs = {r: f"{r}_raw" for r in "qkv"}
    nodes.append(helper.make_node("Split", split_in, [outs[r] for r in order], name="qkv_split", axis=2))
    inits += [init("hs", np.array(head_shape, np.int64)), init("scale", np.array(scale, np.float32)),
              init("back", np.array(lead + [E], np.int64))]
    heads = {}
    for r in "qkv":
        src = outs[r]
        if r == "q" and scale is not None:
            nodes.append(helper.make_node("Mul", [src, "scale"], ["q_scaled"], name="q_scale"))
            src = "q_scaled"
        if r == "k" and early_reshape:
            inits.append(init("flat", np.array([-1], np.int64)))
            inits.append(init("unflat", np.array(lead + [E], np.int64)))
            nodes.append(helper.make_node("Reshape", [src, "flat"], ["k_flat"], name="k_flat"))
            nodes.append(helper.make_node("Reshape", ["k_flat", "unflat"], ["k_unflat"], name="k_unflat"))
            src = "k_unflat"
        nodes.append(helper.make_node("Reshape", [src, "hs"], [f"{r}_h"], name=f"{r}_heads"))
        nodes.append(helper.make_node("Transpose", [f"{r}_h"], [f"{r}_t"], name=f"{r}_tp",
                                      perm=tp_k if r == "k" else tp_q))
        heads[r] = f"{r}_t"
    nodes += [helper.make_node("MatMul", [heads["q"], heads["k"]], ["scores"], name="qk"),
              helper.make_node("Softmax", ["scores"], ["probs"], name="softmax", axis=-1),
              helper.make_node("MatMul", ["probs", heads["v"]], ["ctx"], name="pv"),
              helper.make_node("Transpose", ["ctx"], ["ctx_t"], name="ctx_tp", perm=tp_back),
              helper.make_node("Reshape", ["ctx_t", "back"], ["y"], name="merge")]
    return make_model(nodes, [("x", [S * B, E])], [("y", lead + [E])], inits)


def check(model, after):
    """The pass may reorder nodes it keeps: op types and node texts are compared as sets."""
    ir, _ = fuse(model, KEY)
    fused = ir.model
    if after is None:
        assert sorted(nodes_text(fused)) == sorted(nodes_text(model))
    else:
        assert sorted(n.op_type for n in fused.graph.node) == sorted(after)
    assert_same_outputs(model, fused, random_feeds(model), exact=False)
    return fused


@pytest.mark.parametrize("kw", [{}, {"order": "vqk"}, {"order": "kvq", "scale": None}])
def test_sbe_heads_move_before_the_split(kw):
    model = attention(**kw)
    fused = check(model, _after(model))
    split = next(n for n in fused.graph.node if n.op_type == "Split")
    consts = {i.name: numpy_helper.to_array(i) for i in fused.graph.initializer}
    assert consts[split.input[1]].tolist() == [2, 2, 2]
    assert list(split.output) == [f"qkv_splitoutput{i}" for i in range(3)]
    gather = next(n for n in fused.graph.node if n.op_type == "Gather")
    assert gather.name == "to3d_2gather"  # named after the Split's producer
    assert [n.name for n in fused.graph.node if n.op_type == "Reshape"].count("q_heads") == 0


def _after(model):
    """The op list after the rewrite: the Split and head Reshapes go, the Gather and Reshape come
    before a new Split, and the scale Mul moves behind the query Transpose."""
    ops = [n.op_type for n in model.graph.node]
    i = ops.index("Split")
    rest = [n for n in model.graph.node[i + 1:] if not n.name.endswith("_heads") and n.name != "q_scale"]
    out = ops[:i] + ["Gather", "Reshape", "Split"] + [n.op_type for n in rest]
    if any(n.name == "q_scale" for n in model.graph.node):
        out.append("Mul")
    return out


@pytest.mark.parametrize("kw", [
    {"layout": "bse"},                 # head size behind the split axis with three heads
    {"early_reshape": True},           # a Reshape before the head Reshape keeps reading the Split
    {"scale": None, "sizes": False},   # no constant sizes to rewrite
    {"H": 1},                          # one head: the query Reshape keeps the split axis' size
    {"heads": [4, 3, 4]},              # rows of 4 straddle the parts' 6 channels: no head size
])
def test_declined(kw):
    check(attention(**kw), None)


def test_bse_single_head_rewritten():
    model = attention(layout="bse", H=1, D=4)
    check(model, _after(model))


def with_bias(model, bias):
    """A second element-wise node, q_scaled + bias, between the scale and the head Reshape."""
    rs = next(n for n in model.graph.node if n.name == "q_heads")
    model.graph.node.insert(list(model.graph.node).index(rs),
                            helper.make_node("Add", ["q_scaled", "bias"], ["q_biased"], name="q_bias"))
    rs.input[0] = "q_biased"
    model.graph.initializer.append(numpy_helper.from_array(bias, "bias"))
    return model


def test_scalar_chain_moves_behind_the_transpose():
    model = with_bias(attention(), np.array(0.25, np.float32))
    fused = check(model, _after(model))
    add = next(n for n in fused.graph.node if n.name == "q_bias")
    assert add.output[0] == "q_biasoutput0"
    assert [n.name for n in fused.graph.node if "q_biasoutput0" in n.input] == ["qk"]


def test_vector_constant_on_a_path_declined():
    # A per-channel constant does not survive the move behind the Transpose, first in the
    # chain or later in it.
    model = attention()
    for i in model.graph.initializer:
        if i.name == "scale":
            i.CopyFrom(numpy_helper.from_array(np.full([6], 0.5, np.float32), "scale"))
    check(model, None)
    check(with_bias(attention(), RNG.standard_normal([6]).astype(np.float32)), None)


def test_one_value_of_higher_rank_on_a_path_declined():
    # The scale of rank 4 lifts the query to [1, S, B, E]: the new Split's piece would not be
    # what the head Reshape read, and behind the Transpose it would lift the query heads.
    model = attention(B=4, H=2, D=2)
    for i in model.graph.initializer:
        if i.name == "scale":
            i.CopyFrom(numpy_helper.from_array(np.full([1, 1, 1, 1], 0.5, np.float32), "scale"))
    check(model, None)
