"""Normalisation of the model graph: clean-up, batch expansion, float32 conversion and the
dynamic-shape sets."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import texts
from onnx_models import init, make_model, random_feeds, run_ort, vi
from vexo.api.model_net import IRGraph

CUSTOM = "com.test"  # a domain without schemas: inference leaves its nodes' outputs alone


def custom_model(nodes, inputs, outputs, initializers=(), value_info=(), opset=13):
    m = make_model(nodes, inputs, outputs, initializers, value_info, opset=opset)
    m.opset_import.append(helper.make_opsetid(CUSTOM, 1))
    return m


def names(items):
    return [x.name for x in items]


def dims(value_info):
    return [d.dim_value if d.HasField("dim_value") else d.dim_param for d in value_info.type.tensor_type.shape.dim]


def by_name(items):
    return {x.name: x for x in items}


# ======================================================================= model clean-up

def test_initializer_read_by_a_node_is_declared_at_the_end_of_the_inputs():
    m = make_model([helper.make_node("Add", ["x", "w"], ["y"], name="add")], [("x", [2, 3])], [("y", [2, 3])],
                   [init("w", np.ones((2, 3), np.int32))])
    ir = IRGraph(m)
    assert names(ir.model.graph.input) == ["x", "w"]
    w = ir.model.graph.input[1]
    assert w.type.tensor_type.elem_type == TensorProto.INT32 and dims(w) == [2, 3]


@pytest.mark.parametrize("declared, replaced", [
    (vi("w", [3, 2]), True),               # other dims
    (vi("w", ["n", 3]), True),             # a symbolic dimension always differs
    (vi("w", [2, 3], TensorProto.DOUBLE), False),  # element types are not compared
])
def test_declaration_of_an_initializer_is_replaced_when_its_shape_differs(declared, replaced):
    m = make_model([helper.make_node("Add", ["x", "w"], ["y"], name="add")], [declared, ("x", [2, 3])],
                   [("y", [2, 3])], [init("w", np.ones((2, 3), np.float32))])
    ir = IRGraph(m)
    inputs = ir.model.graph.input
    assert names(inputs) == (["x", "w"] if replaced else ["w", "x"])
    w = by_name(inputs)["w"]
    assert dims(w) == [2, 3]
    assert w.type.tensor_type.elem_type == (TensorProto.FLOAT if replaced else TensorProto.DOUBLE)


def test_unreferenced_tensors_go_and_quantisation_side_tensors_stay():
    nodes = [helper.make_node("Relu", ["x"], ["y"], name="relu")]
    inits = [init("unused", np.ones(2, np.float32)), init("y_quant_scale", np.ones(1, np.float32)),
             init("y_quant_zero_point", np.zeros(1, np.float32))]
    inputs = [("x", [2]), ("lonely", [2]), ("x_quant_min", [1]), ("y_quant_zero_point", [1])]
    ir = IRGraph(make_model(nodes, inputs, [("y", [2])], inits))
    g = ir.model.graph
    assert names(g.initializer) == ["y_quant_scale", "y_quant_zero_point"]
    # A side input declared before keeps its entry; the fresh entry of a side initializer goes.
    assert names(g.input) == ["x", "x_quant_min", "y_quant_zero_point"]


@pytest.mark.parametrize("clean_node", [False, True])
def test_a_graph_input_that_is_also_a_graph_output_stays_both(clean_node):
    # x is read and passed through; z is only passed through; the constant output w goes.
    nodes = [helper.make_node("Relu", ["x"], ["y"], name="relu")]
    model = make_model(nodes, [("x", [2]), ("z", [3])], [("y", [2]), ("x", [2]), ("z", [3]), ("w", [2])],
                       [init("w", np.ones(2, np.float32))])
    ir = IRGraph(model)
    ir.rebuild(clean_node=clean_node)
    assert ir.inputs == ["x", "z"] and ir.outputs == ["y", "x", "z"]
    assert names(ir.model.graph.input) == ["x", "z"] and dims(by_name(ir.model.graph.output)["z"]) == [3]
    feeds = {"x": np.array([-1, 2], np.float32), "z": np.arange(3, dtype=np.float32)}
    for got, want in zip(run_ort(ir.model, feeds), [[0, 2], [-1, 2], [0, 1, 2]]):
        np.testing.assert_array_equal(got, want)


def test_dead_nodes_go_only_on_request():
    nodes = [helper.make_node("Relu", ["x"], ["y"], name="relu"),
             helper.make_node("Neg", ["x"], ["d1"], name="dead1"),
             helper.make_node("Add", ["d1", "w"], ["d2"], name="dead2"),
             helper.make_node("Abs", ["d2"], ["d3"], name="dead3"),
             helper.make_node("Sink", ["x"], [], domain=CUSTOM, name="no_output"),
             helper.make_node("Sink", ["x"], [""], domain=CUSTOM, name="empty_output")]
    m = custom_model(nodes, [("x", [2])], [("y", [2])], [init("w", np.ones(2, np.float32))])
    ir = IRGraph(m)
    assert sorted(ir.nodes) == ["dead1", "dead2", "dead3", "empty_output", "no_output", "relu"]
    assert "w" in ir.consts  # read by a dead node, still referenced

    ir.rebuild(clean_node=True)
    assert list(ir.nodes) == ["relu"]
    assert "w" not in ir.consts and names(ir.model.graph.input) == ["x"]


def test_empty_resize_inputs_become_omitted_from_opset_13():
    def resize_model(opset, scales_dims):
        nodes = [helper.make_node("Resize", ["x", "roi", "scales", "sizes"], ["y"], name="rs", mode="nearest")]
        inits = [init("roi", np.zeros(0, np.float32)), init("scales", np.zeros(scales_dims, np.float32)),
                 init("sizes", np.array([1, 1, 4, 4], np.int64))]
        return make_model(nodes, [("x", [1, 1, 2, 2])], [("y", [1, 1, 4, 4])], inits, opset=opset)

    ir = IRGraph(resize_model(13, [0]))
    assert list(ir.model.graph.node[0].input) == ["x", "roi", "", "sizes"]
    assert "scales" in ir.consts  # still referenced in this call
    ir.rebuild()
    assert "scales" not in ir.consts
    assert list(IRGraph(resize_model(12, [0])).model.graph.node[0].input) == ["x", "roi", "scales", "sizes"]


def if_model(then_reads, else_reads="x", extra_nodes=(), inits=(), inputs=(("x", [2]),)):
    """y = If(c) with branches Add(x, then_reads) / Identity(else_reads)."""
    then_g = helper.make_graph([helper.make_node("Add", ["x", then_reads], ["t"], name="then_add")], "then", [],
                               [vi("t", [2])])
    else_g = helper.make_graph([helper.make_node("Identity", [else_reads], ["e"], name="else_id")], "else", [],
                               [vi("e", [2])])
    nodes = list(extra_nodes) + [helper.make_node("If", ["c"], ["y"], name="if", then_branch=then_g,
                                                  else_branch=else_g)]
    return make_model(nodes, [("c", [], TensorProto.BOOL), *inputs], [("y", [2])], inits)


def loop_in_loop_model():
    """y = Loop(M) { Loop(M) { v + w } }: w and M are read only by the inner body."""
    inner = helper.make_graph(
        [helper.make_node("Identity", ["ci"], ["co"], name="inner_cond"),
         helper.make_node("Add", ["vi", "w"], ["vo"], name="inner_add")],
        "inner", [vi("i2", [], TensorProto.INT64), vi("ci", [], TensorProto.BOOL), vi("vi", [2])],
        [vi("co", [], TensorProto.BOOL), vi("vo", [2])])
    outer = helper.make_graph(
        [helper.make_node("Identity", ["c_in"], ["c_out"], name="outer_cond"),
         helper.make_node("Loop", ["M", "c_in", "v_in"], ["v_out"], name="inner_loop", body=inner)],
        "outer", [vi("i1", [], TensorProto.INT64), vi("c_in", [], TensorProto.BOOL), vi("v_in", [2])],
        [vi("c_out", [], TensorProto.BOOL), vi("v_out", [2])])
    nodes = [helper.make_node("Loop", ["M", "c", "x"], ["y"], name="outer_loop", body=outer)]
    inits = [init("M", np.array(2, np.int64)), init("w", np.full(2, 0.5, np.float32))]
    return make_model(nodes, [("c", [], TensorProto.BOOL), ("x", [2])], [("y", [2])], inits)


@pytest.mark.parametrize("model, kept", [
    (if_model("w", inits=[init("w", np.full(2, 3.0, np.float32))]), "w"),
    (if_model("x2", inputs=(("x", [2]), ("x2", [2]))), "x2"),
    (loop_in_loop_model(), "w"),
], ids=["initializer-in-if-branch", "input-in-if-branch", "initializer-in-nested-loop"])
@pytest.mark.parametrize("clean", [dict(), dict(clean_shape=True, clean_node=True)])
def test_names_read_only_inside_sub_graphs_stay(model, kept, clean):
    feeds = random_feeds(model)
    feeds["c"] = np.array(True)
    want = run_ort(model, feeds)
    ir = IRGraph(model)
    ir.rebuild(**clean)
    assert kept in names(ir.model.graph.input)
    np.testing.assert_allclose(run_ort(ir.model, feeds)[0], want[0])


def test_producer_read_only_by_a_live_sub_graph_is_live():
    live = if_model("n", extra_nodes=[helper.make_node("Neg", ["x"], ["n"], name="neg")])
    ir = IRGraph(live)
    ir.rebuild(clean_node=True)
    assert sorted(ir.nodes) == ["if", "neg"]

    # When the If itself is dead, so is what only its branches read.
    dead = if_model("n", extra_nodes=[helper.make_node("Neg", ["x"], ["n"], name="neg"),
                                      helper.make_node("Relu", ["x"], ["r"], name="relu")])
    dead.graph.output[0].CopyFrom(vi("r", [2]))
    ir = IRGraph(dead)
    ir.rebuild(clean_node=True)
    assert list(ir.nodes) == ["relu"]


def test_value_infos_kept_only_for_consumed_inner_tensors():
    # The custom node's outputs are declared only by their value infos.
    nodes = [helper.make_node("Mystery", ["x"], ["m", "side"], domain=CUSTOM, name="my"),
             helper.make_node("Relu", ["m"], ["y"], name="relu")]
    infos = [vi("m", [1, 4]), vi("side", [1, 4]), vi("x", [1, 4]), vi("y", [1, 4])]
    m = custom_model(nodes, [("x", [1, 4])], [("y", [1, 4])], value_info=infos)
    ir = IRGraph(m)
    assert names(ir.model.graph.value_info) == ["m"]
    ir.rebuild(clean_shape=True)
    assert names(ir.model.graph.value_info) == []


def test_untyped_reshape_output_gets_its_input_type():
    nodes = [helper.make_node("Mystery", ["x"], ["m"], domain=CUSTOM, name="my"),
             helper.make_node("Reshape", ["m", "s"], ["r"], domain=CUSTOM, name="rs"),
             helper.make_node("Reshape", ["lost", "s"], ["r2"], domain=CUSTOM, name="rs2"),
             helper.make_node("Mystery", ["r", "r2"], ["y"], domain=CUSTOM, name="my2")]
    m = custom_model(nodes, [("x", [1, 4]), ("lost", [4])], [("y", [2, 2])],
                     [init("s", np.array([2, 2], np.int64))], value_info=[vi("m", [1, 4], TensorProto.INT8)])
    ir = IRGraph(m)
    infos = by_name(ir.model.graph.value_info)
    assert infos["r"].type.tensor_type.elem_type == TensorProto.INT8
    assert not infos["r"].type.tensor_type.HasField("shape")
    assert "r2" in infos  # a graph input is an entry too


def test_clean_up_prunes_the_side_tables():
    nodes = [helper.make_node("Add", ["x", "w"], ["y"], name="add")]
    inits = [init("w", np.ones(2, np.float32)), init("gone", np.ones(2, np.float32))]
    m = make_model(nodes, [("x", [2]), ("x_unused", [2])], [("y", [2])], inits)
    shapes = {"x": [[2], [2]], "x_unused": [[2], [2]]}
    diff = {"w": [np.ones(2, np.float32)] * 2, "gone": [np.ones(2, np.float32)] * 2}
    dat = {"gone": np.ones(2, np.float32), "stray": np.ones(1, np.float32)}
    ir = IRGraph(m, dynamic_shapes=shapes, dynamic_diff=diff, initializer_dat=dat)
    assert list(ir.dynamic_shapes) == ["x"] and list(ir.dynamic_diff) == ["w"]
    assert "gone" not in ir.initializer_dat and "stray" in ir.initializer_dat
    ir.rebuild(clean_shape=True)
    assert "stray" not in ir.initializer_dat


def test_shape_sets_of_an_input_or_output_also_declared_as_a_value_info_stay():
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("Neg", ["r"], ["y"], name="neg")]
    m = make_model(nodes, [("x", [1, 4])], [("y", [1, 4])], value_info=[vi("x", [1, 4]), vi("y", [1, 4])])
    sets = [[1, 4], [1, 4]]
    ir = IRGraph(m, dynamic_shapes={"x": sets, "y": sets})
    assert names(ir.model.graph.value_info) == ["r"]
    assert ir.dynamic_shapes == {"x": sets, "y": sets}


def test_clean_model_called_directly_keeps_the_graph_readable():
    ir = IRGraph(if_model("w", inits=[init("w", np.ones(2, np.float32))]))
    assert ir._clean_model(True, clean_node=True) == 0
    assert ir.operands["y"].input.name == "if"
    assert sorted(n.name for n in ir.operands["x"].outputs) == ["else_id", "then_add"]


# ===================================================================== batch expansion

N = 3


def run_session(model, feeds):
    """The package's session, which computes the extended nodes onnxruntime does not know."""
    from vexo.api.session import Session
    return Session(IRGraph(model)).run(feeds)


def check_expands(model, batch=N, run=run_ort):
    """Expands the graph and checks that the expanded model run on `batch` stacked inputs
    gives the stacked outputs of the original runs."""
    ir = IRGraph(model)
    assert ir.expand_batch(batch) is True
    assert ir.expand_batch_size == batch
    expanded = ir.model
    samples = [random_feeds(model, seed=s) for s in range(batch)]
    stacked = {k: np.concatenate([f[k] for f in samples]) for k in samples[0]}
    want = [run(model, f) for f in samples]
    got = run(expanded, stacked)
    for i, out in enumerate(got):
        np.testing.assert_allclose(out, np.concatenate([w[i] for w in want]), rtol=1e-5, atol=1e-6)
    return ir


def test_inputs_and_outputs_take_the_batch_and_value_infos_are_inferred_again():
    m = make_model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                    helper.make_node("Neg", ["r"], ["y"], name="neg")], [("x", [1, 5])], [("y", [1, 5])])
    ir = check_expands(m)
    g = ir.model.graph
    assert dims(g.input[0]) == [N, 5] and dims(g.output[0]) == [N, 5]
    assert dims(by_name(g.value_info)["r"]) == [N, 5]
    # The indexes still point into the model the graph holds.
    assert ir.operands["y"].input.name == "neg"


def test_batch_1_touches_only_the_inputs():
    nodes = [helper.make_node("Reshape", ["x", "s"], ["y"], name="rs")]
    m = make_model(nodes, [("x", [1, 6])], [("y", [2, 3])], [init("s", np.array([2, 3], np.int64))])
    ir = IRGraph(m)
    assert ir.expand_batch(1) is True and ir.expand_batch_size == 1
    np.testing.assert_array_equal(numpy_helper.to_array(ir.model.graph.initializer[0]), [2, 3])


def reshape_transpose_model(perm):
    """x[1, 6] -> Reshape(no batch entry) -> Transpose -> Reshape([1, 6])."""
    kw = {} if perm is None else {"perm": perm}
    target = [3, 2] if perm is not None and len(perm) == 2 else [3, 2, 1]
    nodes = [helper.make_node("Reshape", ["x", "s1"], ["a"], name="rs1"),
             helper.make_node("Transpose", ["a"], ["t"], name="tp", **kw),
             helper.make_node("Reshape", ["t", "s2"], ["y"], name="rs2")]
    inits = [init("s1", np.array(target, np.int64)), init("s2", np.array([1, 6], np.int64))]
    return make_model(nodes, [("x", [1, 6])], [("y", [1, 6])], inits)


@pytest.mark.parametrize("perm, want_perm", [([1, 0], [0, 2, 1]), (None, [0, 3, 2, 1]), ([2, 0, 1], [0, 3, 1, 2])])
def test_reshape_targets_gain_the_batch_and_transposes_shift(perm, want_perm):
    ir = check_expands(reshape_transpose_model(perm))
    consts = {t.name: numpy_helper.to_array(t).tolist() for t in ir.model.graph.initializer}
    assert consts["s2"] == [N, 6] and consts["s1"][0] == N and len(consts["s1"]) == len(want_perm)
    tp = by_name(ir.model.graph.node)["tp"]
    assert helper.get_attribute_value(tp.attribute[-1]) == want_perm


def test_shared_reshape_target_changes_once_and_leading_zero_perm_stays():
    nodes = [helper.make_node("Reshape", ["x", "s"], ["a"], name="rs1"),
             helper.make_node("Transpose", ["a"], ["t"], name="tp", perm=[0, 2, 1]),
             helper.make_node("Reshape", ["t", "s"], ["y"], name="rs2")]
    m = make_model(nodes, [("x", [1, 6])], [("y", [1, 2, 3])], [init("s", np.array([1, 2, 3], np.int64))])
    ir = check_expands(m)
    assert numpy_helper.to_array(ir.model.graph.initializer[0]).tolist() == [N, 2, 3]
    assert helper.get_attribute_value(by_name(ir.model.graph.node)["tp"].attribute[0]) == [0, 2, 1]


def slice_model(axes):
    nodes = [helper.make_node("Slice", ["x", "st", "en", "ax", "sp"], ["s"], name="sl"),
             helper.make_node("Relu", ["s"], ["y"], name="relu")]
    inits = [init("st", np.array([0], np.int64)), init("en", np.array([1], np.int64)),
             init("ax", np.array(axes, np.int64)), init("sp", np.array([1], np.int64))]
    out = [1, 4] if axes == [0] else [1, 1]
    return make_model(nodes, [("x", [1, 4])], [("y", out)], inits)


@pytest.mark.parametrize("axes, ends", [([0], [N]), ([1], [1])])
def test_batch_selecting_slices_select_the_whole_batch(axes, ends):
    model = slice_model(axes)
    ir = check_expands(model)
    assert {t.name: numpy_helper.to_array(t).tolist() for t in ir.model.graph.initializer}["en"] == ends


def computed_slice_model(source):
    """x[1, 4, 5] -> Slice(0:1, axes/steps made at run time) -> Gather(last of axis 1) -> y.
    Read as axis 0 the Slice would select the whole batch; it cuts axis 1, so its ends must
    stay: with 3 the Gather would pick another channel, in a model of the same shapes."""
    inits = [init("st", np.array([0], np.int64)), init("en", np.array([1], np.int64)),
             init("gi", np.array([-1], np.int64))]
    one = numpy_helper.from_array(np.array([1], np.int64))
    pre, ins, graph_inputs = [], ["x", "st", "en", "ax"], [("x", [1, 4, 5])]
    if source == "constant_node_axes":
        pre = [helper.make_node("Constant", [], ["ax"], name="c", value=one)]
    elif source == "graph_input_axes":
        graph_inputs.append(("ax", [1], TensorProto.INT64))
    else:  # steps from a node, axes the batch-free axis 1 given as a constant
        pre = [helper.make_node("Constant", [], ["sp"], name="c", value=one)]
        inits.append(init("ax", np.array([1], np.int64)))
        ins.append("sp")
    nodes = pre + [helper.make_node("Slice", ins, ["s"], name="sl"),
                   helper.make_node("Gather", ["s", "gi"], ["y"], name="g", axis=1)]
    return make_model(nodes, graph_inputs, [("y", [1, 1, 5])], inits)


@pytest.mark.parametrize("source", ["constant_node_axes", "graph_input_axes"])
def test_a_slice_whose_axes_are_computed_is_refused(logs, source):
    ir = IRGraph(computed_slice_model(source))
    before = ir.model.SerializeToString()
    assert ir.expand_batch(N) is False
    assert "This model does not support expand batch!" in texts(logs, "WARNING")[-1]
    assert ir.model.SerializeToString() == before and ir.expand_batch_size == 1


def test_computed_steps_on_a_constant_other_axis_still_expand():
    check_expands(computed_slice_model("constant_node_steps"))


def test_resize_sizes_take_the_batch():
    nodes = [helper.make_node("Resize", ["x", "", "", "sz"], ["y"], name="rs", mode="nearest")]
    m = make_model(nodes, [("x", [1, 2, 2, 2])], [("y", [1, 2, 4, 4])], [init("sz", np.array([1, 2, 4, 4], np.int64))])
    ir = check_expands(m)
    assert numpy_helper.to_array(ir.model.graph.initializer[0]).tolist() == [N, 2, 4, 4]


def test_lstm_initial_states_repeat_for_the_batch():
    rng = np.random.default_rng(3)
    hidden, size = 4, 3
    nodes = [helper.make_node("Unsqueeze", ["x", "ax0"], ["seq"], name="unsq"),
             helper.make_node("LSTM", ["seq", "W", "R", "", "", "initial_h", "initial_c"], ["Y"], name="lstm",
                              hidden_size=hidden),
             helper.make_node("Squeeze", ["Y", "ax01"], ["y"], name="sq")]
    inits = [init("ax0", np.array([0], np.int64)), init("ax01", np.array([0, 1], np.int64)),
             init("W", rng.standard_normal((1, 4 * hidden, size)).astype(np.float32)),
             init("R", rng.standard_normal((1, 4 * hidden, hidden)).astype(np.float32)),
             init("initial_h", rng.standard_normal((1, 1, hidden)).astype(np.float32)),
             init("initial_c", rng.standard_normal((1, 1, hidden)).astype(np.float32))]
    m = make_model(nodes, [("x", [1, size])], [("y", [1, hidden])], inits)
    ir = check_expands(m)
    consts = {t.name: numpy_helper.to_array(t) for t in ir.model.graph.initializer}
    assert consts["initial_h"].shape == (1, N, hidden) and consts["W"].shape == (1, 4 * hidden, size)
    np.testing.assert_array_equal(consts["initial_c"][0, 2], numpy_helper.to_array(inits[5])[0, 0])


def flatten_matmul_model(target):
    """x[1, 4, 2, 2] -> Reshape(target) -> MatMul -> y[1, 5]."""
    nodes = [helper.make_node("Reshape", ["x", "s"], ["r"], name="rs"),
             helper.make_node("MatMul", ["r", "w"], ["y"], name="mm")]
    inits = [init("s", np.array(target, np.int64)), init("w", np.ones((16, 5), np.float32))]
    return make_model(nodes, [("x", [1, 4, 2, 2])], [("y", [1, 5])], inits)


def test_reshape_target_copying_the_first_dimension_follows_the_batch():
    ir = check_expands(flatten_matmul_model([0, -1]))
    assert numpy_helper.to_array(by_name(ir.model.graph.initializer)["s"]).tolist() == [0, -1]


@pytest.mark.parametrize("model", [
    flatten_matmul_model([-1, 16]),   # the new leading entry makes r [N, 1, 16]: MatMul no longer fits y
    make_model([helper.make_node("Transpose", ["x"], ["y"], name="tp")], [("x", [1, 4, 2])], [("y", [2, 4, 1])]),
], ids=["reshape_rank_grows", "transpose_without_perm"])
def test_expansion_into_an_inconsistent_model_is_rolled_back(logs, model):
    ir = IRGraph(model)
    before = ir.model.SerializeToString()
    assert ir.expand_batch(N) is False
    assert "This model does not support expand batch!" in texts(logs, "WARNING")[-1]
    assert ir.model.SerializeToString() == before and ir.expand_batch_size == 1


def folded_axis_model(op):
    """x[1, 6] -> Reshape([2, 3]) -> `op` on axis 0 -> Reshape([1, 6]). The folded target has no
    batch entry, so expansion puts the batch in front ([N, 2, 3]): every shape infers, but
    axis 0 is now the batch, which the node reads as the folded rows."""
    if op == "Softmax":
        mid = [helper.make_node("Softmax", ["r"], ["m"], name="sm", axis=0)]
    elif op == "Gather":  # the first row repeated: a Gather of the rows [0, 0]
        mid = [helper.make_node("Gather", ["r", "idx"], ["m"], name="g", axis=0)]
    else:  # elementwise: the rows stay apart
        mid = [helper.make_node(op, ["r"], ["m"], name="op")]
    nodes = [helper.make_node("Reshape", ["x", "s1"], ["r"], name="rs1"), *mid,
             helper.make_node("Reshape", ["m", "s2"], ["y"], name="rs2")]
    inits = [init("s1", np.array([2, 3], np.int64)), init("s2", np.array([1, 6], np.int64)),
             init("idx", np.array([0, 0], np.int64))]
    return make_model(nodes, [("x", [1, 6])], [("y", [1, 6])], inits)


def extended_transpose_model():
    """An extended node after a Transpose of a 4-D tensor: the shifted permutation no longer
    fits its input, and the inference that completes the extended node finds no type for it."""
    nodes = [helper.make_node("Transpose", ["x"], ["t"], name="tp", perm=[2, 3, 0, 1]),
             helper.make_node("exGelu", ["t"], ["y"], name="g")]
    return make_model(nodes, [("x", [1, 2, 3, 4])], [("y", [3, 4, 1, 2])])


def check_declines(logs, model):
    ir = IRGraph(model)
    # An open change record holding a node: it must point into the restored model too.
    marked = next(n for n in ir.graph.node if n.attribute)
    ir.nodes_chg = {}
    ir.set_attr(marked.name, marked.attribute[0].name, helper.get_attribute_value(marked.attribute[0]))
    assert list(ir.nodes_chg) == [marked.name]
    before = ir.model.SerializeToString()
    assert ir.expand_batch(N) is False
    assert "This model does not support expand batch!" in texts(logs, "WARNING")[-1]
    assert ir.model.SerializeToString() == before and ir.expand_batch_size == 1
    # The indexes point into the restored model.
    links = lambda g: {k: (v.input and v.input.name, [n.name for n in v.outputs]) for k, v in g.operands.items()}
    assert links(ir) == links(IRGraph(model))
    assert ir.nodes_chg[marked.name][1] == by_name(ir.graph.node)[marked.name]


@pytest.mark.parametrize("model", [
    folded_axis_model("Softmax"),  # runs, but each sample's softmax takes the other samples in
    folded_axis_model("Gather"),   # runs only for 2 samples, then repeats the first sample
    extended_transpose_model(),
], ids=["softmax_over_the_batch", "gather_of_the_batch", "unshapeable_transpose"])
def test_expansion_whose_run_does_not_keep_the_samples_apart_is_declined(logs, model):
    check_declines(logs, model)


@pytest.mark.parametrize("model, run", [
    (folded_axis_model("Relu"), run_ort),
    (folded_axis_model("exGelu"), run_session),  # an extended node
], ids=["folded_rows_read_apart", "extended_node"])
def test_expansion_whose_samples_stay_apart_is_kept(model, run):
    check_expands(model, run=run)


@pytest.mark.parametrize("x_shape, extra, message", [
    ([2, 4], [], "because the shape[0] of x is not equal to 1!"),
    (["n", 4], [], "because the shape[0] of x is not equal to 1!"),
    ([2, 4], [helper.make_node("ReduceMean", ["y"], ["z"], name="rm")], "because the shape[0] of x is not equal to 1!"),
    ([1, 4], [helper.make_node("ReduceMean", ["y"], ["z"], name="rm")], "because there is an OP of type ReduceMean!"),
])
def test_refusals_change_nothing(logs, x_shape, extra, message):
    nodes = [helper.make_node("Relu", ["x"], ["y"], name="relu"), *extra]
    out = ("z", [1, 1]) if extra else ("y", x_shape)
    m = make_model(nodes, [("x", x_shape)], [out])
    ir = IRGraph(m)
    before = ir.model.SerializeToString()
    assert ir.expand_batch(N) is False
    assert ir.model.SerializeToString() == before and ir.expand_batch_size == 1
    assert "This model does not support expand batch, " + message in texts(logs, "WARNING")[-1]


def failing_model(resize_sizes, opset=13):
    """A Reshape target kept in initializer_dat, then a node that stops the expansion: a
    Resize with unsupported sizes, or a custom node that inference cannot shape."""
    nodes = [helper.make_node("Reshape", ["x", "s"], ["a"], name="rs")]
    inits = [init("s", np.array([1, 2, 2, 2], np.int64))]
    infos = []
    if resize_sizes is not None:
        nodes.append(helper.make_node("Resize", ["a", "roi", "sc", "sz"], ["y"], name="resize", mode="nearest"))
        inits += [init("roi", np.zeros(0, np.float32)), init("sc", np.zeros(0, np.float32)),
                  init("sz", np.array(resize_sizes, np.int64))]
        out = [1, 2, 4, 4]
    else:
        nodes += [helper.make_node("Mystery", ["a"], ["m"], domain=CUSTOM, name="my"),
                  helper.make_node("Relu", ["m"], ["y"], name="relu")]
        out = [1, 2, 2, 2]
        infos.append(vi("m", out))
    m = custom_model(nodes, [("x", [1, 8])], [("y", out)], inits, value_info=infos, opset=opset)
    return m, {"s": np.array([1, 2, 2, 2], np.int64)}


@pytest.mark.parametrize("resize_sizes, opset, error", [
    (None, 13, None),
    ([2, 2, 4, 4], 13, "Not support 'sizes' for Resize(resize)!"),
    ([], 12, "Not support 'sizes' for Resize(resize)!"),  # from opset 13 the clean-up omits it
])
def test_failed_expansion_restores_model_and_initializer_dat(logs, resize_sizes, opset, error):
    m, dat = failing_model(resize_sizes, opset)
    ir = IRGraph(m, initializer_dat=dat)
    before = ir.model.SerializeToString()
    if error is None:
        assert ir.expand_batch(N) is False
        assert "This model does not support expand batch!" in texts(logs, "WARNING")[-1]
    else:
        with pytest.raises(ValueError) as err:
            ir.expand_batch(N)
        assert str(err.value) == error
    assert ir.model.SerializeToString() == before
    np.testing.assert_array_equal(ir.initializer_dat["s"], [1, 2, 2, 2])
    assert ir.expand_batch_size == 1
    assert ir.operands["a"].input.name == "rs" and ir.graph.node[0].name == "rs"


# ==================================================================== float32 conversion

def f16_model():
    """float16 input and weights, a Cast to float64, a float64 Constant, a float64 output."""
    nodes = [helper.make_node("Add", ["x", "w"], ["a"], name="add"),
             helper.make_node("Cast", ["a"], ["d"], name="cast", to=TensorProto.DOUBLE),
             helper.make_node("Constant", [], ["k"], name="const",
                              value=numpy_helper.from_array(np.array(0.25, np.float64), "kv")),
             helper.make_node("Mul", ["d", "k"], ["y"], name="mul")]
    inits = [init("w", np.array([0.5, -1.5], np.float16))]
    return make_model(nodes, [("x", [2], TensorProto.FLOAT16)], [("y", [2], TensorProto.DOUBLE)], inits,
                      value_info=[vi("y", [2], TensorProto.DOUBLE)])


def test_float16_and_float64_become_float32_and_run_the_same():
    m = f16_model()
    ir = IRGraph(m)
    assert ir.convert_to_fp32() is True
    g = ir.model.graph
    w = g.initializer[0]
    assert w.data_type == TensorProto.FLOAT and len(w.raw_data) == 8 and list(w.dims) == [2]
    assert [i.type.tensor_type.elem_type for i in g.input] == [TensorProto.FLOAT] * 2
    assert g.output[0].type.tensor_type.elem_type == TensorProto.FLOAT
    assert all(v.type.tensor_type.elem_type == TensorProto.FLOAT for v in g.value_info if v.name != "d")
    assert ir.operands["x"].dtype == np.float32 and ir.operands["y"].dtype == np.float32
    nodes = by_name(g.node)
    assert helper.get_attribute_value(nodes["cast"].attribute[0]) == TensorProto.FLOAT
    k = helper.get_attribute_value(nodes["const"].attribute[0])
    assert k.data_type == TensorProto.FLOAT and list(k.dims) == [] and k.name == "kv" and list(k.float_data) == [0.25]

    x = np.array([1.0, 2.0], np.float16)
    want = run_ort(m, {"x": x})[0]
    got = run_ort(ir.model, {"x": x.astype(np.float32)})[0]
    assert got.dtype == np.float32
    np.testing.assert_allclose(got, want, rtol=1e-6)
    assert ir.convert_to_fp32() is False


def elem_types(graph):
    """Every element type a graph and the graphs nested in it declare or hold."""
    found = [t.data_type for t in graph.initializer]
    found += [v.type.tensor_type.elem_type for v in list(graph.input) + list(graph.output) + list(graph.value_info)]
    for n in graph.node:
        for a in n.attribute:
            if a.name == "to":
                found.append(a.i)
            if a.type == onnx.AttributeProto.TENSOR:
                found.append(a.t.data_type)
            for g in ([a.g] if a.HasField("g") else []) + list(a.graphs):
                found += elem_types(g)
    return found


def test_branches_and_bodies_are_converted_with_the_main_graph():
    # An If branch adds a float16 constant to the outer x; a Loop body multiplies x by a
    # float64 initializer of its own after a Cast to float64.
    f16 = TensorProto.FLOAT16
    then = helper.make_graph(
        [helper.make_node("Constant", [], ["c"], value=numpy_helper.from_array(np.array([0.5, 2], np.float16), "cv")),
         helper.make_node("Add", ["x", "c"], ["t"])], "then", [], [vi("t", [2], f16)])
    other = helper.make_graph([helper.make_node("Neg", ["x"], ["e"])], "else", [], [vi("e", [2], f16)])
    body = helper.make_graph(
        [helper.make_node("Cast", ["x"], ["xd"], to=TensorProto.DOUBLE), helper.make_node("Mul", ["xd", "k"], ["kd"]),
         helper.make_node("Add", ["acc", "kd"], ["acc_out"]), helper.make_node("Identity", ["cond"], ["cond_out"])],
        "body", [vi("it", [], TensorProto.INT64), vi("cond", [], TensorProto.BOOL), vi("acc", [2], TensorProto.DOUBLE)],
        [vi("cond_out", [], TensorProto.BOOL), vi("acc_out", [2], TensorProto.DOUBLE)],
        [init("k", np.array([3.0, -1.0]))])
    nodes = [helper.make_node("If", ["b"], ["y"], name="if", then_branch=then, else_branch=other),
             helper.make_node("Loop", ["n", "", "a0"], ["z"], name="loop", body=body)]
    m = make_model(nodes, [("x", [2], f16), ("b", [], TensorProto.BOOL)],
                   [("y", [2], f16), ("z", [2], TensorProto.DOUBLE)],
                   [init("n", np.array(2, np.int64)), init("a0", np.zeros(2))])
    ir = IRGraph(m)
    assert ir.convert_to_fp32() is True
    assert not {f16, TensorProto.DOUBLE} & set(elem_types(ir.model.graph))
    onnx.checker.check_model(ir.model, full_check=True)
    x = np.array([1.5, -2.0], np.float16)
    for b in (True, False):
        want = run_ort(m, {"x": x, "b": np.array(b)})
        got = run_ort(ir.model, {"x": x.astype(np.float32), "b": np.array(b)})
        for w, g in zip(want, got):
            assert g.dtype == np.float32
            np.testing.assert_allclose(g, w, rtol=1e-3)
    assert ir.convert_to_fp32() is False


@pytest.mark.parametrize("tensor, want", [
    (helper.make_tensor("t", TensorProto.DOUBLE, [3], [1.0, 1e300, -1e-3]), [1.0, np.inf, np.float32(-1e-3)]),
    (numpy_helper.from_array(np.array([[65504, -2.0 ** -24]], np.float16), "t"), [[65504.0, -2.0 ** -24]]),
    (helper.make_tensor("t", TensorProto.FLOAT16, [2], [1.5, -0.0]), [1.5, -0.0]),  # bit patterns in int32_data
])
def test_initializer_values_move_into_float32_raw_data(tensor, want):
    m = make_model([helper.make_node("Identity", ["t"], ["y"], name="id")], [], [("y", None)], [tensor])
    ir = IRGraph(m)
    assert ir.convert_to_fp32() is True
    t = ir.model.graph.initializer[0]
    assert t.data_type == TensorProto.FLOAT and list(t.dims) == list(tensor.dims)
    assert not t.double_data and not t.int32_data and len(t.raw_data) == 4 * int(np.prod(tensor.dims))
    np.testing.assert_array_equal(numpy_helper.to_array(t), np.array(want, np.float32))


def test_operators_typed_by_their_dtype_make_float32():
    # EyeLike and RandomUniform (low = high: no chance, so the run can be compared) name their
    # output type in "dtype", HannWindow in "output_datatype"; the EyeLike in the If branch
    # reads the outer x.
    f16, f64 = TensorProto.FLOAT16, TensorProto.DOUBLE
    then = helper.make_graph([helper.make_node("EyeLike", ["x"], ["t"], dtype=f16)], "then", [], [vi("t", [3, 3], f16)])
    other = helper.make_graph([helper.make_node("Identity", ["x"], ["e"])], "else", [], [vi("e", [3, 3], f16)])
    nodes = [helper.make_node("EyeLike", ["x"], ["i"], name="eye", dtype=f64),
             helper.make_node("Cast", ["x"], ["xd"], name="cast", to=f64),
             helper.make_node("Add", ["i", "xd"], ["y"], name="add"),
             helper.make_node("RandomUniform", [], ["r"], name="ru", dtype=f64, shape=[3, 3], low=2.0, high=2.0),
             helper.make_node("Mul", ["r", "xd"], ["z"], name="mul"),
             helper.make_node("If", ["b"], ["w"], name="if", then_branch=then, else_branch=other),
             helper.make_node("HannWindow", ["n"], ["h"], name="hann", output_datatype=f64)]
    m = make_model(nodes, [("x", [3, 3], f16), ("b", [], TensorProto.BOOL)],
                   [("y", [3, 3], f64), ("z", [3, 3], f64), ("w", [3, 3], f16), ("h", [4], f64)],
                   [init("n", np.array(4, np.int64))], opset=17)
    ir = IRGraph(m)
    assert ir.convert_to_fp32() is True
    onnx.checker.check_model(ir.model, full_check=True)
    x = np.arange(9, dtype=np.float16).reshape(3, 3)
    for b in (True, False):
        want = run_ort(m, {"x": x, "b": np.array(b)})
        got = run_ort(ir.model, {"x": x.astype(np.float32), "b": np.array(b)})
        for w, g in zip(want, got):
            assert g.dtype == np.float32
            np.testing.assert_array_equal(g, w.astype(np.float32))
    assert ir.convert_to_fp32() is False


def test_other_types_are_left_alone():
    nodes = [helper.make_node("Cast", ["x"], ["a"], name="c8", to=TensorProto.INT8),
             helper.make_node("Cast", ["x"], ["b"], name="cb", to=TensorProto.BFLOAT16),
             helper.make_node("Add", ["x", "w"], ["y"], name="add"),
             helper.make_node("Identity", ["bf"], ["z"], name="id"),
             helper.make_node("Identity", ["i"], ["zi"], name="idi")]
    inits = [init("w", np.ones(2, np.float32)), init("i", np.arange(2, dtype=np.int64)),
             helper.make_tensor("bf", TensorProto.BFLOAT16, [2], [1.0, 1.0])]
    m = make_model(nodes, [("x", [2])], [("a", [2], TensorProto.INT8), ("b", [2], TensorProto.BFLOAT16),
                                         ("y", [2]), ("z", [2], TensorProto.BFLOAT16), ("zi", [2], TensorProto.INT64)],
                   inits)
    ir = IRGraph(m)
    before = ir.model.SerializeToString()
    assert ir.convert_to_fp32() is False
    assert ir.model.SerializeToString() == before


def test_float64_values_held_in_initializer_dat_are_converted_there():
    w = np.array([[1.0, 2.0], [3.0, 4.0]])
    m = make_model([helper.make_node("MatMul", ["x", "w"], ["y"], name="mm")], [("x", [1, 2], TensorProto.DOUBLE)],
                   [("y", [1, 2], TensorProto.DOUBLE)], [init("w", w)])
    ir = IRGraph(m, initializer_dat={})
    assert ir.initializer_dat["w"].dtype == np.float64
    assert ir.convert_to_fp32() is True
    dat = ir.initializer_dat["w"]
    assert dat.dtype == np.float32 and dat.shape == (2, 2)
    np.testing.assert_array_equal(dat, w)
    t = ir.model.graph.initializer[0]
    assert t.data_type == TensorProto.FLOAT and not t.raw_data and not t.double_data


def test_constant_of_shape_value_becomes_float32():
    nodes = [helper.make_node("ConstantOfShape", ["s"], ["y"], name="cos",
                              value=numpy_helper.from_array(np.array([2.5], np.float16), "v")),
             helper.make_node("ConstantOfShape", ["s"], ["z"], name="plain")]
    m = make_model(nodes, [], [("y", [2], TensorProto.FLOAT16), ("z", [2])], [init("s", np.array([2], np.int64))])
    ir = IRGraph(m)
    assert ir.convert_to_fp32() is True
    nodes = by_name(ir.model.graph.node)
    v = helper.get_attribute_value(nodes["cos"].attribute[0])
    assert v.data_type == TensorProto.FLOAT and list(v.dims) == [1] and list(v.float_data) == [2.5]
    assert len(nodes["plain"].attribute) == 0


# ================================================================== dynamic-shape sets

def dyn_model(with_reshape=False):
    """x[1, 3, h, w] -> Relu -> Conv(1x1) -> y, optionally then Reshape(c) -> y."""
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Conv", ["r", "W"], ["y" if not with_reshape else "cv"], name="conv")]
    inits = [init("W", np.ones((2, 3, 1, 1), np.float32))]
    out = ("y", [1, 2, 4, 4])
    if with_reshape:
        nodes.append(helper.make_node("Reshape", ["cv", "c"], ["y"], name="rs"))
        inits.append(init("c", np.array([1, -1], np.int64)))
        out = ("y", [1, 32])
    return make_model(nodes, [("x", [1, 3, 4, 4])], [out], inits)


SETS = {"x": [[1, 3, 4, 4], [1, 3, 8, 8]]}


def test_install_takes_the_sets_and_changes_nothing_else():
    ir = IRGraph(dyn_model())
    before = ir.model.SerializeToString()
    ir.update_dynamic_shapes(shapes=SETS)
    assert ir.dynamic_shapes == SETS and ir.n_dynamic == 2 and ir.dynamic_diff is None
    assert ir.model.SerializeToString() == before


def test_install_refuses_a_key_that_is_no_name():
    # it used to fail with a bare bad_cast
    ir = IRGraph(dyn_model())
    with pytest.raises(TypeError, match="shapes keys must be tensor names, not int 0"):
        ir.update_dynamic_shapes(shapes={0: SETS["x"]})
    assert ir.dynamic_shapes is None


def test_reinference_records_every_tensor_per_set(logs):
    ir = IRGraph(dyn_model(), dynamic_diff={})
    ir.update_dynamic_shapes(shapes=SETS)
    before = ir.model.SerializeToString()
    ir.update_dynamic_shapes(log=True)
    assert ir.dynamic_shapes == {"x": SETS["x"], "r": SETS["x"], "y": [[1, 2, 4, 4], [1, 2, 8, 8]]}
    assert ir.model.SerializeToString() == before and ir.n_dynamic == 2
    assert texts(logs, "DEBUG")[-5:] == [
        "update dynamic_shapes ...", "  infer shape for [[1, 3, 4, 4]] ...",
        "  infer shape for [[1, 3, 8, 8]] ...", "update dynamic_shapes done.", ""]

    # A second run (an empty dict neither installs nor clears) starts from what the first
    # recorded and gives the same table.
    ir.update_dynamic_shapes(shapes={})
    assert ir.dynamic_shapes["y"] == [[1, 2, 4, 4], [1, 2, 8, 8]] and len(ir.dynamic_shapes) == 3


def test_reinference_records_no_shape_where_inference_gives_none():
    # Before opset 13 inference gives a Transpose of empty perm no shape: an empty record
    # would declare its output a scalar in each set's model.
    t = helper.make_node("Transpose", ["k"], ["t"], name="t")
    t.attribute.append(helper.make_attribute("perm", [], attr_type=onnx.AttributeProto.INTS))
    m = make_model([t, helper.make_node("Add", ["t", "x"], ["y"], name="add")], [("x", [2])], [("y", [2])],
                   [init("k", np.array(1.5, np.float32))], opset=12)
    ir = IRGraph(m, dynamic_diff={})
    ir.update_dynamic_shapes(shapes={"x": [[2], [3]]})
    ir.update_dynamic_shapes()
    assert ir.dynamic_shapes == {"x": [[2], [3]]}


def test_reinference_without_per_set_constants_leaves_the_graph_reshapes_alone():
    ir = IRGraph(dyn_model(with_reshape=True))
    ir.update_dynamic_shapes(shapes=SETS)
    before = ir.model.SerializeToString()
    ir.update_dynamic_shapes()
    assert ir.dynamic_shapes["cv"] == [[1, 2, 4, 4], [1, 2, 8, 8]]
    assert ir.model.SerializeToString() == before and ir.dynamic_diff is None


def test_static_graph_ignores_updates(logs):
    ir = IRGraph(dyn_model())
    ir.update_dynamic_shapes(log=True)
    ir.update_dynamic_shapes(shapes={})
    assert ir.dynamic_shapes is None and ir.n_dynamic == 0 and texts(logs, "DEBUG") == []


def test_short_shape_list_fails_in_the_set_that_needs_it():
    m = make_model([helper.make_node("Add", ["x", "x2"], ["y"], name="add")], [("x", [1, 2]), ("x2", [1, 2])],
                   [("y", [1, 2])])
    ir = IRGraph(m, dynamic_diff={})
    ir.update_dynamic_shapes(shapes={"x": [[1, 2], [2, 2], [3, 2]], "x2": [[1, 2], [2, 2]]})
    assert ir.n_dynamic == 3
    installed = ir.dynamic_shapes
    with pytest.raises(IndexError, match="x2"):
        ir.update_dynamic_shapes()
    assert ir.dynamic_shapes == installed


@pytest.mark.parametrize("in_dat", [False, True], ids=["in-tensor", "in-initializer_dat"])
def test_per_set_constants_are_used_and_the_graph_keeps_its_own(in_dat):
    c0, c1 = np.array([1, -1], np.int64), np.array([2, -1], np.int64)
    dat = {"c": c0.copy()} if in_dat else None
    ir = IRGraph(dyn_model(with_reshape=True), dynamic_diff={"c": [c0, c1]}, initializer_dat=dat)
    ir.update_dynamic_shapes(shapes=SETS)
    ir.update_dynamic_shapes()
    if not in_dat:  # inference sees the values of small constants held in the tensor
        assert ir.dynamic_shapes["y"] == [[1, 32], [2, 64]]
    np.testing.assert_array_equal(ir.get_const("c"), c0)
    if in_dat:
        np.testing.assert_array_equal(ir.initializer_dat["c"], c0)


def two_set_graph():
    ir = IRGraph(dyn_model(), dynamic_diff={})
    ir.update_dynamic_shapes(shapes=SETS)
    return ir


def test_selecting_a_set_only_moves_the_selection():
    ir = two_set_graph()
    ir.set_dynamic_idx(1, update_set=True)
    assert ir.dynamic_idx == 1 and ir.dynamic_diff_set == {} and ir.dynamic_diff == {}


def test_leaving_without_update_drops_the_records():
    ir = two_set_graph()
    w = ir.get_const("W")
    ir.set_dynamic_idx(0)
    ir.set_const("W", w * 2)
    ir.set_dynamic_idx(1)
    ir.set_const("W", w * 3)
    ir.set_shape("r", [1, 3, 2, 8])
    assert len(ir.dynamic_diff_set["W"]) == 2
    ir.set_dynamic_idx(None)
    assert ir.dynamic_idx is None
    assert (ir.dynamic_diff_set, ir.dynamic_shapes_set, ir.dynamic_dtypes_set) == ({}, {}, {})
    np.testing.assert_array_equal(ir.get_const("W"), w)
    assert ir.get_shape("r") == [1, 3, 4, 4] and ir.dynamic_diff == {}


def differs_in_one(a):
    b = a.copy()
    b.flat[0] += 1
    return b


@pytest.mark.parametrize("second, differs", [
    (differs_in_one, True),
    (lambda a: a.copy(), False),
    (lambda a: a.reshape(-1).copy(), True),  # another shape differs without comparing elements
])
def test_applying_records_keeps_set_0_and_lists_what_differs(second, differs):
    ir = two_set_graph()
    a = np.arange(6, dtype=np.float32).reshape(2, 3, 1, 1)
    ir.set_dynamic_idx(0)
    ir.set_const("W", a)
    ir.set_dynamic_idx(1)
    ir.set_const("W", second(a))
    ir.set_dynamic_idx(None, update_set=True)
    np.testing.assert_array_equal(ir.get_const("W"), a)
    assert ("W" in ir.dynamic_diff) == differs
    if differs:
        np.testing.assert_array_equal(ir.dynamic_diff["W"][1], second(a))
    assert ir.dynamic_diff_set == {}


def test_a_tensor_made_in_the_sweep_takes_set_0s_shape_when_the_sets_end():
    # A firing declares its new tensor's shape; the operand gets it only at the sweep's
    # rebuild. A later firing in the same sweep that writes per-set shapes for that tensor
    # (the Transpose mesh relaying a swap's output) must not be counted against no shape.
    ir = two_set_graph()
    ir.set_shape("t", [1, 3, 4, 4], dtype="float32")
    ir.insert_node(1, helper.make_node("Relu", ["r"], ["t"], name="late"))
    assert ir.get_shape("t") == []
    for i, shape in enumerate(([1, 4, 4, 3], [1, 8, 8, 3])):
        ir.set_dynamic_idx(i)
        ir.set_shape("t", shape)
    ir.set_dynamic_idx(None, update_set=True)
    assert ir.get_shape("t") == [1, 4, 4, 3]
    assert ir.dynamic_shapes["t"] == [[1, 4, 4, 3], [1, 8, 8, 3]]
    (t_info,) = [v for v in ir.model.graph.value_info if v.name == "t"]
    assert [d.dim_value for d in t_info.type.tensor_type.shape.dim] == [1, 4, 4, 3]


@pytest.mark.parametrize("check_size", [False, True])
def test_a_shape_recorded_without_the_count_check_is_written_without_it(check_size, logs):
    # A rule that changes a tensor's size under each set asks for no check: ending the sets
    # writes set 0's shape as the rule asked; with the check a size change is refused.
    ir = two_set_graph()
    for i, shape in enumerate(([1, 3, 4, 8], [1, 3, 8, 16])):
        ir.set_dynamic_idx(i)
        ir.set_shape("r", shape, check_size=check_size)
    if check_size:
        with pytest.raises(ValueError, match="set shape"):
            ir.set_dynamic_idx(None, update_set=True)
    else:
        ir.set_dynamic_idx(None, update_set=True)
        assert ir.get_shape("r") == [1, 3, 4, 8]
        assert ir.dynamic_shapes["r"] == [[1, 3, 4, 8], [1, 3, 8, 16]]


def test_nan_never_equals_itself_and_one_set_always_does():
    ir = two_set_graph()
    a = np.full((2, 3, 1, 1), np.nan, np.float32)
    for i in (0, 1):
        ir.set_dynamic_idx(i)
        ir.set_const("W", a.copy())
    ir.set_dynamic_idx(None, update_set=True)
    assert "W" in ir.dynamic_diff

    ir = IRGraph(dyn_model(), dynamic_diff={"W": [a, a]})
    ir.update_dynamic_shapes(shapes={"x": [[1, 3, 4, 4]]})
    ir.set_dynamic_idx(0)
    ir.set_const("W", a)
    ir.set_dynamic_idx(None, update_set=True)
    assert ir.dynamic_diff == {}


def test_a_set_not_written_keeps_its_value():
    ir = two_set_graph()
    w = ir.get_const("W")
    ir.set_dynamic_idx(1)
    ir.set_const("W", w + 1)
    ir.set_dynamic_idx(None, update_set=True)
    np.testing.assert_array_equal(ir.get_const("W"), w)
    np.testing.assert_array_equal(ir.dynamic_diff["W"][0], w)
    np.testing.assert_array_equal(ir.dynamic_diff["W"][1], w + 1)


def test_applying_shape_records_sets_set_0_and_the_per_set_list():
    ir = two_set_graph()
    ir.update_dynamic_shapes()
    ir.set_dynamic_idx(0)
    ir.set_shape("r", [1, 3, 2, 8])
    ir.set_dynamic_idx(1)
    ir.set_shape("r", [1, 3, 4, 16])
    assert ir.dynamic_dtypes_set == {"r": [None, None]}
    ir.set_dynamic_idx(None, update_set=True)
    assert ir.get_shape("r") == [1, 3, 2, 8] and ir.operands["r"].dtype == np.float32
    assert ir.dynamic_shapes["r"] == [[1, 3, 2, 8], [1, 3, 4, 16]]
