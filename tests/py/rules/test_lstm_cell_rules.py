"""LSTM time steps that a TensorFlow export unrolled into primitive operators, built here with
NumPy weights step by step in each layout the cell rules know, re-fused into one LSTM per
step; onnxruntime runs the unrolled and the fused graph on the same input."""
from collections import Counter

import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model
from rule_case import assert_same_outputs
from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph
from vexo.api.rules import lstm

n = helper.make_node
I, H, T = 5, 4, 3
CELL_KEYS = ["replace_lstm_union", "replace_lstm_union2", "replace_lstm_union3", "replace_lstm_union6",
             "replace_lstm_union7", "replace_lstm_union8", "replace_lstm_union9"]


def w(*shape, seed=0):
    return (np.random.default_rng(seed + len(shape)).standard_normal(shape) * 0.5).astype(np.float32)


class Steps:
    """Nodes, constants and graph inputs of one unrolled model, appended in node order."""

    def __init__(self):
        self.nodes, self.inits, self.inputs = [], [], []

    def add(self, op, ins, outs, **kw):
        self.nodes.append(n(op, ins, outs, name=f"{outs[0]}_{op.lower()}", **kw))
        return outs[0]

    def const(self, name, value):
        self.inits.append(init(name, np.asarray(value)))
        return name


def concat_cell_model(batch=1, states="const", with_reshape=False, bias_1d=False, forget_bias=1.0, forget_first=False):
    """TensorFlow's fused cell: Gemm over Concat(x, h) with a kernel of gate blocks i, c, f, o
    and the forget bias added before its Sigmoid. `states`: "const" (constant first states),
    or "input" (graph inputs)."""
    s = Steps()
    s.const("ax0", np.array([0], np.int64))
    s.const("K", w(I + H, 4 * H))
    s.const("b", w(4 * H) if bias_1d else w(1, 4 * H, seed=1))
    s.const("fb", np.float32(forget_bias))
    s.add("Split", ["x"], [f"x{t}" for t in range(T)], axis=0)
    if states == "const":
        h, c = s.const("h0", w(batch, H, seed=2)), s.const("c0", w(batch, H, seed=3))
    else:
        h, c = "h0", "c0"
        s.inputs += [("h0", [batch, H]), ("c0", [batch, H])]
    ys = []
    for t in range(T):
        p = f"s{t}_"
        xs = s.add("Squeeze", [f"x{t}", "ax0"], [p + "x"])
        cat = s.add("Concat", [xs, h], [p + "cat"], axis=1)
        g = s.add("Gemm", [cat, "K", "b"], [p + "g"])
        gi, gc, gf, go = (p + "g" + k for k in "icfo")
        s.add("Split", [g], [gi, gc, gf, go], axis=1)
        si = s.add("Sigmoid", [gi], [p + "si"])
        tc = s.add("Tanh", [gc], [p + "tc"])
        m1 = s.add("Mul", [si, tc], [p + "m1"])
        fa = s.add("Add", ["fb", gf] if forget_first else [gf, "fb"], [p + "fa"])
        sf = s.add("Sigmoid", [fa], [p + "sf"])
        m2 = s.add("Mul", [sf, c], [p + "m2"])
        c = s.add("Add", [m2, m1], [p + "c"])
        if with_reshape:
            c_in = s.add("Reshape", [c, s.const(p + "cs", np.array([batch, H], np.int64))], [p + "cr"])
        tcn = s.add("Tanh", [c_in if with_reshape else c], [p + "tcn"])
        so = s.add("Sigmoid", [go], [p + "so"])
        h = s.add("Mul", [so, tcn], [p + "h"])
        if with_reshape:
            h = s.add("Reshape", [h, s.const(p + "hs", np.array([batch, H], np.int64))], [p + "hr"])
        ys.append(s.add("Unsqueeze", [h, "ax0"], [p + "y"]))
    s.add("Concat", ys, ["y"], axis=0)
    return make_model(s.nodes, [("x", [T, batch, I])] + s.inputs, [("y", [T, batch, H])], s.inits)


def matmul_cell_model(layout):
    """The cell with the recurrent weight on a MatMul and gate blocks i, f, c, o (batch 1).
    "first": a first step of constant states (its R on the next step's MatMul) followed by
    steps of the 16-node layout with a Reshape of the cell state; "no_squeeze": steps whose
    input comes from off the chain and the cell state through a Reshape; "from_gemm": the
    chain starts at the Gemm, the MatMul before it; "projected": the same with the input first
    projected by a MatMul of its own, so that both inputs of the Gemm come from MatMuls."""
    projected = layout == "projected"
    layout = "from_gemm" if projected else layout
    s = Steps()
    s.const("ax0", np.array([0], np.int64))
    # A projection from H wide, so that its weight has the recurrent weight's shape.
    in_size = H if projected else I
    if projected:
        s.const("P", w(H, 4 * H, seed=7))
    s.const("W", w(4 * H if projected else I, 4 * H))
    s.const("R", w(H, 4 * H, seed=4))
    s.const("B", w(1, 4 * H, seed=5))
    s.const("cshape", np.array([1, H], np.int64))
    s.add("Split", ["x"], [f"x{t}" for t in range(T)], axis=0)
    inputs = [("x", [T, 1, in_size])]
    if layout == "first":
        h, c = None, s.const("c0", w(1, H, seed=6))
    else:
        inputs += [("h0", [1, H]), ("c0", [1, H])]
        h, c = "h0", "c0"
        if layout == "from_gemm":
            c = s.add("Reshape", [c, "cshape"], ["c0r"])
    ys = []
    for t in range(T):
        p = f"s{t}_"
        first = layout == "first" and t == 0
        if layout == "first" and t > 0:
            c_read = None  # the Reshape comes after the MatMul
        if layout in ("no_squeeze", "from_gemm"):
            xs = s.add("Squeeze", [f"x{t}", "ax0"], [p + "x"])
            if projected:
                xs = s.add("MatMul", [xs, "P"], [p + "xp"])
            hr = s.add("MatMul", [h, "R"], [p + "hr"])
            g = s.add("Gemm", [xs, "W", hr], [p + "g"])
            g = s.add("Add", [g, "B"], [p + "gb"])
        elif first:
            xs = s.add("Squeeze", [f"x{t}", "ax0"], [p + "x"])
            g = s.add("Gemm", [xs, "W", "B"], [p + "g"])
        else:
            # The MatMul of this step was put right after the previous step's Unsqueeze.
            hr = p + "hr"
            c_read = s.add("Reshape", [c, "cshape"], [p + "cr"])
            xs = s.add("Squeeze", [f"x{t}", "ax0"], [p + "x"])
            g = s.add("Gemm", [xs, "W", hr], [p + "g"])
            g = s.add("Add", [g, "B"], [p + "gb"])
        gi, gf, gc, go = (p + "g" + k for k in "ifco")
        s.add("Split", [g], [gi, gf, gc, go], axis=1)
        si = s.add("Sigmoid", [gi], [p + "si"])
        sf = s.add("Sigmoid", [gf], [p + "sf"])
        if layout == "no_squeeze":
            tc = s.add("Tanh", [gc], [p + "tc"])
            m1 = s.add("Mul", [si, tc], [p + "m1"])
            so = s.add("Sigmoid", [go], [p + "so"])
            cr = s.add("Reshape", [c, "cshape"], [p + "cr"])
            m2 = s.add("Mul", [sf, cr], [p + "m2"])
        else:
            m2 = s.add("Mul", [sf, c if first or layout == "from_gemm" else c_read], [p + "m2"])
            tc = s.add("Tanh", [gc], [p + "tc"])
            m1 = s.add("Mul", [si, tc], [p + "m1"])
        c = s.add("Add", [m2, m1], [p + "c"])
        tcn = s.add("Tanh", [c], [p + "tcn"])
        if layout != "no_squeeze":
            so = s.add("Sigmoid", [go], [p + "so"])
        h = s.add("Mul", [so, tcn], [p + "h"])
        ys.append(s.add("Unsqueeze", [h, "ax0"], [p + "y"]))
        if layout == "first" and t + 1 < T:
            s.add("MatMul", [h, "R"], [f"s{t + 1}_hr"])
    s.add("Concat", ys, ["y"], axis=0)
    return make_model(s.nodes, inputs, [("y", [T, 1, H])], s.inits)


def x_feeds(model, seed=9):
    rng = np.random.default_rng(seed)
    return {i.name: rng.standard_normal([d.dim_value for d in i.type.tensor_type.shape.dim]).astype(np.float32)
            for i in model.graph.input}


def fuse_cells(model, keys=CELL_KEYS, sort_nodes=False):
    """The model after the cell rules; the node order kept unless `sort_nodes`, as the chains
    are runs of the node list."""
    ir = IRGraph(model)
    ir.verbose = True
    pd.GraphOptimizer(ir, None, None, None).fuse_ops({}, passes=list(keys), check_disable=True, sort_nodes=sort_nodes)
    return ir.model


def test_cell_table_entries():
    table = lstm.fuse_lstm
    assert table["replace_lstm_union"]["n_pre_nodes"] == [1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 2, 1, 1, 2, 1]
    assert table["replace_lstm_union2"]["ops"] == table["replace_lstm_union"]["ops"]
    assert table["replace_lstm_union3"]["ops"][11] == table["replace_lstm_union3"]["ops"][15] == "Reshape"
    assert table["replace_lstm_union9"]["n_pre_nodes"] == [2, 1, 1, 1, 1, 2, 1, 2, 2, 1, 1, 2, 1]
    for key in CELL_KEYS:
        e = table[key]
        assert e["q_equal"] is False and len(e["n_pre_nodes"]) == len(e["ops"])


@pytest.mark.parametrize("model,lstms,key_kind", [
    (concat_cell_model(batch=2), T, "const"),                       # union, then union2
    (concat_cell_model(states="input", bias_1d=True), T, "input"),  # union2 on every step, 1-D bias
    (concat_cell_model(forget_first=True, forget_bias=2.0), T, "const"),   # the forget constant on input 0
    (concat_cell_model(states="input", with_reshape=True), T, "input"),   # union3
    (matmul_cell_model("first"), T, "const"),                       # union6, then union7
    (matmul_cell_model("no_squeeze"), T, "input"),                  # union8
    (matmul_cell_model("from_gemm"), T, "input"),                   # union9
    (matmul_cell_model("projected"), T, "input"),                   # union9, the Gemm's data from a MatMul too
], ids=["concat", "concat_input_states", "concat_forget_first", "concat_reshapes", "matmul_first_then_later", "matmul_no_squeeze",
        "matmul_from_gemm", "matmul_projected_input"])
def test_unrolled_steps_become_one_lstm_each(model, lstms, key_kind):
    fused = fuse_cells(model)
    ops = Counter(x.op_type for x in fused.graph.node)
    assert ops["LSTM"] == lstms
    assert not {"Gemm", "Sigmoid", "Tanh", "Split", "Mul"} & set(ops) - {"Split"} and ops["Split"] == 1
    lstm_nodes = [x for x in fused.graph.node if x.op_type == "LSTM"]
    assert all({a.name: (a.s or a.i) for a in x.attribute} == {"direction": b"forward", "hidden_size": H}
               for x in lstm_nodes)
    # Constant first states stay constants; others come through Reshapes.
    consts = {i.name for i in fused.graph.initializer}
    assert (lstm_nodes[0].input[5] in consts) == (key_kind == "const")
    assert_same_outputs(model, fused, x_feeds(model), exact=False)


def test_gate_blocks_reorder_and_forget_bias_folds():
    model = concat_cell_model()
    K = np.zeros((I + H, 4 * H), np.float32)
    b = np.zeros((1, 4 * H), np.float32)
    for k in range(4):   # blocks i, c, f, o hold 1, 2, 3, 4
        K[:, k * H:(k + 1) * H] = k + 1
        b[:, k * H:(k + 1) * H] = 10 * (k + 1)
    for t in model.graph.initializer:
        if t.name in ("K", "b"):
            t.CopyFrom(init(t.name, K if t.name == "K" else b))
    ir = IRGraph(model)
    ir.verbose = True
    rm, add = lstm._p_replace_lstm_union(ir, ir.model.graph.node[1:16])
    assert len(rm) == 15 and [x.op_type for x in add] == ["LSTM", "Reshape", "Reshape", "Reshape"]
    assert add[0].name == "s0_cat_concat_2lstm"
    W, R, B = (ir.get_const(name) for name in add[0].input[1:4])
    assert W.shape == (1, 4 * H, I) and R.shape == (1, 4 * H, H) and B.shape == (1, 8 * H)
    assert list(W[0, ::H, 0]) == [1, 4, 3, 2] and list(R[0, ::H, 0]) == [1, 4, 3, 2]
    assert list(B[0, :4 * H:H]) == [10, 40, 31, 20] and not B[0, 4 * H:].any()


def cell_nodes(model):
    ir = IRGraph(model)
    ir.verbose = True
    return ir, ir.model.graph.node


def set_const(model, name, value):
    for t in model.graph.initializer:
        if t.name == name:
            t.CopyFrom(init(name, value))


def test_cell_that_does_not_fit_declines():
    # A kernel that does not agree with the input and hidden sizes.
    odd_kernel = concat_cell_model()
    set_const(odd_kernel, "K", w(I + H + 1, 4 * H))
    # A constant hidden state whose cell state is computed.
    no_cell = concat_cell_model()
    no_cell.graph.input.append(helper.make_tensor_value_info("cx", TensorProto.FLOAT, [1, H]))
    no_cell.graph.node[10].input[1] = "cx"
    # Another reader of an inner tensor.
    inner_reader = concat_cell_model()
    inner_reader.graph.node.append(n("Identity", ["s0_g"], ["z"], name="z"))
    inner_reader.graph.output.append(helper.make_tensor_value_info("z", TensorProto.FLOAT, None))
    # Gate blocks that reach other roles than the kernel layout says (candidate and forget swapped).
    swapped = concat_cell_model()
    swapped.graph.node[6].input[0], swapped.graph.node[8].input[0] = "s0_gf", "s0_gc"
    for model in (odd_kernel, no_cell, inner_reader, swapped):
        ir, g = cell_nodes(model)
        assert lstm._p_replace_lstm_union(ir, g[1:16]) == ([], [])


# Steps whose op types run in the cell's order but whose gates meet otherwise: no LSTM computes
# them, so each stays as it is, through the pass as well as by a direct call.
@pytest.mark.parametrize("build,node,slot,tensor,chain", [
    (concat_cell_model, 12, 0, "s0_m2", (1, 16)),       # tanh of the forget product, not of the cell state
    (concat_cell_model, 14, 1, "s0_tc", (1, 16)),       # hidden state from the candidate
    (concat_cell_model, 15, 0, "s0_c", (1, 16)),        # the step's output is the cell state
    (lambda: matmul_cell_model("no_squeeze"), 14, 0, "s0_m1", (2, 17)),
    (lambda: matmul_cell_model("no_squeeze"), 15, 1, "s0_tc", (2, 17)),
], ids=["tanh_of_forget_product", "hidden_from_candidate", "output_is_cell", "matmul_tanh_of_input_product",
        "matmul_hidden_from_candidate"])
def test_cell_with_other_gate_wiring_stays(build, node, slot, tensor, chain):
    model = build()
    model.graph.node[node].input[slot] = tensor
    ir, g = cell_nodes(model)
    rule = lstm._p_replace_lstm_union if chain[0] == 1 else lstm._p_replace_lstm_union2
    assert rule(ir, list(g[chain[0]:chain[1]])) == ([], [])
    fused = fuse_cells(model)
    assert_same_outputs(model, fused, x_feeds(model), exact=False)


def test_matmul_cell_that_does_not_fit_declines():
    # Weights whose last dimension does not divide by four.
    odd = matmul_cell_model("no_squeeze")
    for name, shape in (("W", (I, 4 * H + 2)), ("R", (H, 4 * H + 2)), ("B", (1, 4 * H + 2))):
        set_const(odd, name, w(*shape))
    # A previous hidden state of unknown shape.
    unknown = matmul_cell_model("no_squeeze")
    unknown.graph.input[1].CopyFrom(helper.make_tensor_value_info("h0", TensorProto.FLOAT, ["n", H]))
    for model in (odd, unknown):
        ir, g = cell_nodes(model)
        chain = list(g[2:17])   # MatMul .. Unsqueeze of the first step
        assert [x.op_type for x in chain][0] == "MatMul" and chain[-1].op_type == "Unsqueeze"
        assert lstm._p_replace_lstm_union2(ir, chain) == ([], [])


def test_reshape_variant_hands_the_other_nodes_on():
    model = concat_cell_model(states="input", with_reshape=True)
    ir, g = cell_nodes(model)
    chain = list(g[1:18])
    rm, add = lstm._p_replace_lstm_union_with_reshape(ir, chain)
    assert [x.name for x in rm] == [x.name for x in chain if x.op_type != "Reshape"]
    assert [x.op_type for x in add] == ["Reshape", "Reshape", "LSTM", "Reshape", "Reshape", "Reshape"]


def test_gemm_chain_without_matmul_producer_declines():
    model = matmul_cell_model("from_gemm")
    ir, g = cell_nodes(model)
    start = [i for i, x in enumerate(g) if x.op_type == "Gemm"][0]
    chain = list(g[start:start + 13])
    rm, add = lstm._p_replace_lstm_union2_without_matmul(ir, chain)
    assert rm[0].op_type == "MatMul" and [x.name for x in rm[1:]] == [x.name for x in chain]
    assert len(chain) == 13   # the matched list itself is left as it was
    model.graph.node[start - 1].op_type = "Add"   # the recurrent term no longer a MatMul
    ir, g = cell_nodes(model)
    assert lstm._p_replace_lstm_union2_without_matmul(ir, list(g[start:start + 13])) == ([], [])


def test_sorted_export_order_still_matches():
    # The pass puts the nodes in its depth-first order first; the fused-kernel cell keeps its
    # chain there when the first states are constants.
    model = concat_cell_model(batch=2)
    fused = fuse_cells(model, sort_nodes=True)
    assert Counter(x.op_type for x in fused.graph.node)["LSTM"] == T
    assert_same_outputs(model, fused, x_feeds(model), exact=False)
