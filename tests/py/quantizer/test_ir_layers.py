"""The reference-inference layer list: run in order, its layers give the model's outputs;
liveness lists and reader indices stay aligned when nodes share a layer."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, random_feeds, run_ort, vi
from vexo.api.model_net import IRGraph
from vexo.api.session import Session


def branching_model(inner_outputs=()):
    """x -> Conv -> Relu -> r; r -> Sigmoid -> s; Add(s, r) -> Relu -> y; Add(k, r) -> z.
    The second Add reads its constant first; `inner_outputs` are graph outputs too."""
    rng = np.random.default_rng(1)
    w = rng.standard_normal((4, 3, 3, 3)).astype(np.float32)
    b = rng.standard_normal(4).astype(np.float32)
    k = rng.standard_normal((1, 4, 1, 1)).astype(np.float32)
    nodes = [
        helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c"], ["r"], name="relu0"),
        helper.make_node("Sigmoid", ["r"], ["s"], name="sig"),
        helper.make_node("Add", ["s", "r"], ["a"], name="add"),
        helper.make_node("Relu", ["a"], ["y"], name="relu1"),
        helper.make_node("Conv", ["r", "w2"], ["c2"], name="conv2"),
        helper.make_node("Add", ["k", "c2"], ["z"], name="addk"),
    ]
    w2 = rng.standard_normal((4, 4, 1, 1)).astype(np.float32)
    outs = [(n, [1, 4, 6, 6]) for n in ("y", "z") + tuple(inner_outputs)]
    return make_model(nodes, [("x", [1, 3, 6, 6])], outs, [init("w", w), init("b", b), init("k", k), init("w2", w2)])


def run_layers(ir, layers, frees, feeds):
    env = dict(feeds)
    for layer, free in zip(layers, frees):
        sess = Session(ir, layer)
        names = [i.name for i in sess.get_inputs()]
        outs = sess.run({n: env[n] for n in names})
        env.update(zip([o.name for o in layer.graph.output], outs))
        for name in free:
            if name not in ir.outputs:
                env.pop(name, None)
    return env


@pytest.mark.parametrize("fuse_op, inner_outputs, layer_nodes", [
    (False, (), [["conv"], ["relu0"], ["sig"], ["add"], ["relu1"], ["conv2"], ["addk"]]),
    (True, (), [["conv", "relu0"], ["sig"], ["add", "relu1"], ["conv2", "addk"]]),
    # A graph output that the merged consumer reads comes out of a layer of its own.
    (True, ("c", "a"), [["conv"], ["relu0"], ["sig"], ["add"], ["relu1"], ["conv2", "addk"]]),
])
def test_layers_in_order_give_the_models_outputs(fuse_op, inner_outputs, layer_nodes):
    model = branching_model(inner_outputs)
    ir = IRGraph(model)
    feeds = random_feeds(model)
    layers, frees, next_ids = ir.create_ir_layers(fuse_op=fuse_op, log=False)
    assert [[n.name for n in m.graph.node] for m in layers] == layer_nodes
    assert len(frees) == len(layers)
    env = run_layers(ir, layers, frees, feeds)
    for name, want in zip(ir.outputs, run_ort(model, feeds)):
        np.testing.assert_allclose(env[name], want, rtol=1e-5, atol=1e-6)
    # Reader indices are layer positions: exactly the layers that take the tensor in.
    readers = {}
    for k, m in enumerate(layers):
        consts = {t.name for t in m.graph.initializer}
        for i in m.graph.input:
            if i.name not in consts:
                readers.setdefault(i.name, []).append(k)
    assert next_ids == readers


def test_fused_layer_outputs_only_the_successors_output():
    ir = IRGraph(branching_model())
    layers, frees, next_ids = ir.create_ir_layers(fuse_op=True, log=False)
    assert [o.name for o in layers[0].graph.output] == ["r"]
    assert "c" not in next_ids
    # The successor's liveness list joins its producer's layer, in node order.
    assert frees[0] == ir.can_frees[0] + ir.can_frees[1]


def test_can_free_lists_are_copies():
    ir = IRGraph(branching_model())
    before = ir.can_frees
    first = ir.create_ir_layers(fuse_op=True, log=False)
    second = ir.create_ir_layers(fuse_op=True, log=False)
    assert ir.can_frees == before
    assert first[1] == second[1] and first[2] == second[2]


def test_fake_conversion_keeps_a_pair_apart():
    ir = IRGraph(branching_model())
    q = {n: {"name": n} for n in ["x", "c", "r", "s", "a", "c2", "k", "y", "z"]}
    q["c"]["fake_convert"] = {"relu0": {}}
    layers, _, _ = ir.create_ir_layers(fuse_op=True, quant_tab=q, log=False)
    assert [[n.name for n in m.graph.node] for m in layers][:2] == [["conv"], ["relu0"]]
    assert q["c"] == {"name": "c", "fake_convert": {"relu0": {}}}


def test_an_integer_count_before_a_clip_needs_no_table_entry():
    # The quantiser's table holds float tensors only; the merged pair reads none of it.
    nodes = [helper.make_node("ReduceSum", ["ids", "ax"], ["n"], name="sum", keepdims=1),
             helper.make_node("Clip", ["n", "lo"], ["c"], name="clip"),
             helper.make_node("Cast", ["c"], ["y"], name="cast", to=TensorProto.FLOAT)]
    model = make_model(nodes, [("ids", [2, 5], TensorProto.INT64)], [("y", [2, 1])],
                       [init("ax", np.array([1], np.int64)), init("lo", np.array(3, np.int64))],
                       value_info=[vi("n", [2, 1], TensorProto.INT64), vi("c", [2, 1], TensorProto.INT64)])
    ir = IRGraph(model)
    layers, frees, _ = ir.create_ir_layers(fuse_op=True, quant_tab={"y": {"name": "y"}}, log=False)
    assert [[n.name for n in m.graph.node] for m in layers] == [["sum", "clip"], ["cast"]]
    feeds = {"ids": np.array([[1, 0, 2, 0, 0], [4, 5, 6, 0, 1]], np.int64)}
    np.testing.assert_array_equal(run_layers(ir, layers, frees, feeds)["y"], [[3], [16]])


def test_inputs_read_twice_constants_and_names():
    c = init("cx", np.ones((1, 2), np.float32))
    nodes = [helper.make_node("Mul", ["x", "x"], ["m"], name=" "),
             helper.make_node("Add", ["m", "cx"], ["y"], name="add")]
    model = make_model(nodes, [("x", [1, 2]), ("cx", [1, 2])], [("y", [1, 2])], [c])
    ir = IRGraph(model)
    layers, frees, next_ids = ir.create_ir_layers(log=False)
    assert layers[0].graph.name == "m"  # a blank node name gives way to the first output
    assert [i.name for i in layers[0].graph.input] == ["x"]
    # A graph input that is also a constant: both an input and an initializer, no reader entry.
    assert [i.name for i in layers[1].graph.input] == ["m", "cx"]
    assert [t.name for t in layers[1].graph.initializer] == ["cx"]
    assert next_ids == {"x": [0], "m": [1]}


def test_empty_graph():
    model = make_model([], [("x", [1])], [("x", [1])])
    assert IRGraph(model).create_ir_layers() == ([], [], {})


def test_missing_value_infos_are_errors(logs):
    # An operator of no schema: nothing infers the second output's value info.
    model = make_model([helper.make_node("Probe", ["x"], ["y", "mask"], name="probe", domain="test.ops")],
                       [("x", [1, 2])], [("y", [1, 2])])
    with pytest.raises(ValueError, match=r"Should didnot run into this for 'mask' \.\.\."):
        IRGraph(model).create_ir_layers(log=False)


def test_an_omitted_output_is_no_layer_output():
    # A GRU whose sequence output nothing reads: the correction pass leaves it omitted.
    rng = np.random.default_rng(0)
    nodes = [helper.make_node("GRU", ["x", "W", "R"], ["", "h"], name="gru", hidden_size=2),
             helper.make_node("Relu", ["h"], ["y"], name="relu")]
    model = make_model(nodes, [("x", [3, 1, 2])], [("y", [1, 1, 2])],
                       [init("W", rng.standard_normal((1, 6, 2)).astype(np.float32)),
                        init("R", rng.standard_normal((1, 6, 2)).astype(np.float32))])
    layers, _, _ = IRGraph(model).create_ir_layers(log=False)
    assert [o.name for o in layers[0].graph.output] == ["h"]
    onnx.checker.check_model(layers[0], full_check=True)


def test_progress_bar_only_when_logging(capsys):
    ir = IRGraph(branching_model())
    quiet = ir.create_ir_layers(log=False)
    assert "GraphPreparing" not in capsys.readouterr().err
    loud = ir.create_ir_layers()
    assert "I GraphPreparing " in capsys.readouterr().err
    assert [m.SerializeToString() for m in quiet[0]] == [m.SerializeToString() for m in loud[0]]


def test_dynamic_set_shapes_and_reshape_targets():
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Reshape", ["r", "shape"], ["y"], name="reshape")]
    model = make_model(nodes, [("x", [1, 2, 4])], [("y", [1, 8])], [init("shape", np.array([1, 8], np.int64))])
    sets = {"x": [[1, 2, 4], [1, 2, 6]], "r": [[1, 2, 4], [1, 2, 6]], "y": [[1, 8], [1, 12]]}
    ir = IRGraph(model, dynamic_shapes=sets)
    layers, _, _ = ir.create_ir_layers(log=False, dynamic_idx=1)

    def dims(v):
        return [d.dim_value for d in v.type.tensor_type.shape.dim]
    assert dims(layers[0].graph.input[0]) == [1, 2, 6]
    assert dims(layers[0].graph.output[0]) == [1, 2, 6]
    assert onnx.numpy_helper.to_array(layers[1].graph.initializer[0]).tolist() == [1, 12]
    feeds = {"x": np.arange(12, dtype=np.float32).reshape(1, 2, 6) - 6}
    r, = run_ort(layers[0], feeds)
    y, = run_ort(layers[1], {"r": r})
    np.testing.assert_array_equal(y, np.maximum(feeds["x"], 0).reshape(1, 12))
    # The set the graph shows is unchanged for set 0.
    layers0, _, _ = ir.create_ir_layers(log=False, dynamic_idx=0)
    assert dims(layers0[0].graph.input[0]) == [1, 2, 4]



def body_reading(depth):
    """A Scan body over rows of 4 ("e" in, "o" out) whose nodes read the outer tensors "k" and
    "r", inside `depth - 1` more Scans over blocks of two rows."""
    nodes = [helper.make_node("Mul", ["e", "k"], ["m"]), helper.make_node("Add", ["m", "r"], ["o"]),
             helper.make_node("Identity", ["a"], ["a_o"])]
    g = helper.make_graph(nodes, "body", [vi("a", [4]), vi("e", [4])], [vi("a_o", [4]), vi("o", [4])])
    for _ in range(depth - 1):
        inner = helper.make_node("Scan", ["a", "e"], ["a_o", "o"], body=g, num_scan_inputs=1)
        g = helper.make_graph([inner], "outer", [vi("a", [4]), vi("e", [2, 4])], [vi("a_o", [4]), vi("o", [2, 4])])
    return g


def nested_model(kind):
    """x (16) -> Sigmoid -> s, the first four of x -> Relu -> r; a node whose nested graph reads
    the constant "k" and r makes y."""
    head = [helper.make_node("Sigmoid", ["x"], ["s"], name="sig"),
            helper.make_node("Slice", ["x", "b0", "b4"], ["x4"], name="cut"),
            helper.make_node("Relu", ["x4"], ["r"], name="relu")]
    consts = [init("k", np.linspace(-1, 1, 4, dtype=np.float32)), init("b0", np.array([0], np.int64)),
              init("b4", np.array([4], np.int64))]
    if kind.startswith("scan"):
        depth = 1 if kind == "scan" else 2
        nodes = [helper.make_node("Reshape", ["s", "rows"], ["sr"], name="rows"),
                 helper.make_node("Scan", ["z", "sr"], ["acc", "so"], name="scan", body=body_reading(depth),
                                  num_scan_inputs=1),
                 helper.make_node("Reshape", ["so", "flat"], ["y"], name="back")]
        consts += [init("z", np.zeros(4, np.float32)), init("flat", np.array([16], np.int64)),
                   init("rows", np.array([4, 4] if depth == 1 else [2, 2, 4], np.int64))]
    elif kind == "loop":
        body = helper.make_graph([helper.make_node("Mul", ["v", "k"], ["m"]),
                                  helper.make_node("Add", ["m", "r"], ["v_o"]),
                                  helper.make_node("Identity", ["c"], ["c_o"])], "body",
                                 [vi("i", [], TensorProto.INT64), vi("c", [], TensorProto.BOOL), vi("v", [4])],
                                 [vi("c_o", [], TensorProto.BOOL), vi("v_o", [4])])
        nodes = [helper.make_node("Slice", ["s", "b0", "b4"], ["s4"], name="cut_s"),
                 helper.make_node("Loop", ["trips", "", "s4"], ["y"], name="loop", body=body)]
        consts.append(init("trips", np.array(3, np.int64)))
    else:  # an If whose branches hand the outer tensors on
        branch = lambda name: helper.make_graph([helper.make_node("Identity", [name], [name + "_b"])],  # noqa: E731
                                                "branch_" + name, [], [vi(name + "_b", [4])])
        nodes = [helper.make_node("ReduceMax", ["x"], ["mx"], keepdims=0, name="mx"),
                 helper.make_node("Greater", ["mx", "zero"], ["pos"], name="pos"),
                 helper.make_node("If", ["pos"], ["y"], name="if", then_branch=branch("r"), else_branch=branch("k"))]
        consts.append(init("zero", np.array(0, np.float32)))
    return make_model(head + nodes, [("x", [16])], [("y", None)], consts)


@pytest.mark.parametrize("kind", ["scan", "scan in a scan", "loop", "if"])
@pytest.mark.parametrize("fuse_op", [False, True])
def test_a_layer_carries_the_tensors_its_nested_graphs_read(kind, fuse_op):
    model = nested_model(kind)
    ir = IRGraph(model)
    layers, frees, next_ids = ir.create_ir_layers(fuse_op=fuse_op, log=False)
    holder = next(k for k, m in enumerate(layers) if m.graph.node[0].op_type in ("Scan", "Loop", "If"))
    g = layers[holder].graph
    assert "r" in {i.name for i in g.input} and "k" in {t.name for t in g.initializer}
    assert holder in next_ids["r"] and "k" not in next_ids
    # Both branches of the If: x with a positive value and without.
    for lo, hi in ((-1, 2), (-3, -1)):
        feeds = {"x": np.linspace(lo, hi, 16, dtype=np.float32)}
        np.testing.assert_allclose(run_layers(ir, layers, frees, feeds)["y"], run_ort(model, feeds)[0],
                                   rtol=1e-6, atol=1e-6)
