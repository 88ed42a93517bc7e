"""The edited model against the original under onnxruntime, for every help example, with
fixed and named dimensions, as input and as output transform; the inserted nodes and the
report of one transform; the entry's checks and files."""
import os

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

from vexo.utils import _io_remap as m

# equation, fixed shape, NumPy's own form of the new layout
EXAMPLES = [
    ("a,b,c->a,b,1,c", [2, 5, 7], lambda x: x[:, :, None, :]),
    ("a,b,c->a,1,b,c", [2, 5, 7], lambda x: x[:, None]),
    ("a,b,c,d,e->ab,c,d,e", [2, 3, 4, 5, 6], lambda x: x.reshape(x.shape[0] * 3, 4, 5, 6)),
    ("a,b,c,d->a,d,b,c", [2, 6, 5, 3], lambda x: x.transpose(0, 3, 1, 2)),
    ("a,b,c,d->ad,c,b", [2, 6, 5, 3], lambda x: x.transpose(0, 3, 2, 1).reshape(x.shape[0] * 3, 5, 6)),
    ("a,b,c,d->d,acb,1", [2, 6, 5, 3], lambda x: x.transpose(3, 0, 2, 1).reshape(3, x.shape[0] * 30, 1)),
    ("a,bc,de,f[b=2,d=4]->ab,fe,dc,1", [2, 6, 20, 3],
     lambda x: x.reshape(-1, 2, 3, 4, 5, 3).transpose(0, 1, 5, 4, 3, 2).reshape(x.shape[0] * 2, 15, 12, 1)),
    ("a,bc,de,f[b=2,c=24,d=4]->ab,fe,dc,1", [2, 48, 20, 3],
     lambda x: x.reshape(-1, 2, 24, 4, 5, 3).transpose(0, 1, 5, 4, 3, 2).reshape(x.shape[0] * 2, 15, 96, 1)),
]


def affine_model(shape, path):
    """y = 2x + 1 over one input of `shape` (a text entry is a named dimension)."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)
    nodes = [helper.make_node("Mul", ["x", "two"], ["t"]), helper.make_node("Add", ["t", "one"], ["y"])]
    inits = [numpy_helper.from_array(np.array(2, np.float32), "two"), numpy_helper.from_array(np.array(1, np.float32), "one")]
    model = helper.make_model(helper.make_graph(nodes, "g", [x], [y], inits), opset_imports=[helper.make_opsetid("", 13)])
    onnx.save(model, path)
    return path


def run(path, x):
    sess = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    return sess.run(None, {sess.get_inputs()[0].name: x})[0]


def forward_data(record, x):
    """The dataset road: the record's forward parameters applied to an array."""
    p = record.forward_params
    if p.shape_1:
        x = m.dynamic_reshape(x, p.shape_1, p.shape_1_mapping)
    if p.perm:
        x = x.transpose(p.perm)
    if p.shape_2:
        x = m.dynamic_reshape(x, p.shape_2, p.shape_2_mapping)
    return x


CASES = [(eq, shape, fn, named, side) for eq, shape, fn in EXAMPLES for named in (False, True) for side in ("input", "output")]


@pytest.mark.parametrize("eq, shape, fn, named, side", CASES,
                         ids=[f"{c[0]}-{'named' if c[3] else 'fixed'}-{c[4]}" for c in CASES])
def test_help_examples_under_onnxruntime(tmp_path, logs, eq, shape, fn, named, side):
    declared = ["N"] + shape[1:] if named else shape
    src = affine_model(declared, str(tmp_path / "m.onnx"))
    out = str(tmp_path / "edited.onnx")
    tensor = "x" if side == "input" else "y"
    kwargs = {"inputs_transform": {tensor: eq}} if side == "input" else {"outputs_transform": {tensor: eq}}
    assert m.onnx_edit(src, out, **kwargs) == 0
    onnx.checker.check_model(onnx.load(out))

    _, _, d = m.parse_transform(eq)
    m.check_symbol_with_shape(m.parse_transform(eq)[0], declared, d)
    src_g, tgt_g, _ = m.parse_transform(eq)
    record = m.Transform_info_tuple(tensor, eq, src_g, tgt_g, d, None,
                                    m.get_transfrom_op_params(src_g, tgt_g, d, side == "output"))
    rng = np.random.default_rng(0)
    for batch in ((1, 3) if named else (shape[0],)):
        x = rng.standard_normal([batch] + shape[1:]).astype(np.float32)
        want = run(src, x)
        if side == "input":
            x_new = forward_data(record, x)
            np.testing.assert_array_equal(x_new, fn(x))
            np.testing.assert_allclose(run(out, x_new), want, rtol=1e-6)
        else:
            np.testing.assert_allclose(run(out, x), fn(want), rtol=1e-6)


# equation on ["N", 6], side, the name of the graph's own middle tensor, NumPy's form
CLASHES = [
    # two run-time Reshapes in a row: the second's shape tensors met the first's
    ("a,bc[b=2]->ab,c", "output", "t", lambda x: x.reshape(-1, 3)),
    ("a,b->b,a", "input", "x_oxedit", lambda x: x.T),
    ("a,b->b,a", "output", "y_oxedit", lambda x: x.T),
    ("a,bc[b=2]->a,c,b", "input", "x_oxedit_shape", lambda x: x.reshape(-1, 2, 3).transpose(0, 2, 1)),
    ("a,bc[b=2]->ab,c", "output", "y_dim_1", lambda x: x.reshape(-1, 3)),
    ("a,bc[b=2]->ab,c", "output", "y_shape", lambda x: x.reshape(-1, 3)),
]


@pytest.mark.parametrize("eq, side, mid, fn", CLASHES, ids=[f"{c[1]}-{c[2]}" for c in CLASHES])
def test_names_made_for_the_chain_never_land_on_names_in_use(tmp_path, logs, eq, side, mid, fn):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 6])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 6])
    nodes = [helper.make_node("Mul", ["x", "two"], [mid], name=mid), helper.make_node("Add", [mid, "one"], ["y"])]
    inits = [numpy_helper.from_array(np.array(2, np.float32), "two"), numpy_helper.from_array(np.array(1, np.float32), "one")]
    src, out = str(tmp_path / "m.onnx"), str(tmp_path / "e.onnx")
    onnx.save(helper.make_model(helper.make_graph(nodes, "g", [x], [y], inits), opset_imports=[helper.make_opsetid("", 13)]),
              src)
    assert m.onnx_edit(src, out, *(({"x": eq}, {}) if side == "input" else ({}, {"y": eq}))) == 0
    onnx.checker.check_model(onnx.load(out), full_check=True)
    for batch in (1, 3):
        v = np.arange(batch * 6, dtype=np.float32).reshape(batch, 6)
        if side == "input":
            np.testing.assert_array_equal(run(out, np.ascontiguousarray(fn(v))), 2 * v + 1)
        else:
            np.testing.assert_array_equal(run(out, v), fn(2 * v + 1))


def vinfo(name, shape=None, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, shape)


def branches(then_nodes, else_nodes, then_out, else_out, shape):
    return (helper.make_graph(then_nodes, "then", [], [vinfo(then_out, shape)]),
            helper.make_graph(else_nodes, "else", [], [vinfo(else_out, shape)]))


def nested_model(kind, shape, path):
    """Graphs nested in nodes that read the graph input x or the graph output y from the
    outer scope, as exporters write them for an `if` or a loop over the input:
    if_input:     r = Relu(x); y = If(b){x + r | x - r}
    loop_input:   a = x * 0; y = Loop(2){acc + x}(a)
    if_in_loop:   a = x * 0; y = Loop(2){acc + If(b){x | -x}}(a)
    loop_own_x:   a = x * 0; y = Loop(2){x + x}(a), the body's carried value named x itself
    if_output:    y = Relu(x); z = If(b){y * 2 | y - x}"""
    two = numpy_helper.from_array(np.array(2, np.float32), "two")
    zero = numpy_helper.from_array(np.array(0, np.float32), "zero")
    n = numpy_helper.from_array(np.array(2, np.int64), "n")
    outs = [vinfo("y", shape)]
    inits = [two, zero, n]
    if kind == "if_input":
        then, other = branches([helper.make_node("Add", ["x", "r"], ["t"])], [helper.make_node("Sub", ["x", "r"], ["e"])],
                               "t", "e", shape)
        nodes = [helper.make_node("Relu", ["x"], ["r"]),
                 helper.make_node("If", ["b"], ["y"], then_branch=then, else_branch=other)]
    elif kind in ("loop_input", "if_in_loop", "loop_own_x"):
        acc = "x" if kind == "loop_own_x" else "acc"
        if kind == "loop_input":
            step = [helper.make_node("Add", ["acc", "x"], ["acc_out"])]
        elif kind == "loop_own_x":
            step = [helper.make_node("Add", ["x", "x"], ["acc_out"])]
        else:
            then, other = branches([helper.make_node("Identity", ["x"], ["t"])],
                                   [helper.make_node("Neg", ["x"], ["e"])], "t", "e", shape)
            step = [helper.make_node("If", ["b"], ["picked"], then_branch=then, else_branch=other),
                    helper.make_node("Add", ["acc", "picked"], ["acc_out"])]
        body = helper.make_graph(step + [helper.make_node("Identity", ["cond"], ["cond_out"])], "body",
                                 [vinfo("it", [], TensorProto.INT64), vinfo("cond", [], TensorProto.BOOL),
                                  vinfo(acc, shape)], [vinfo("cond_out", [], TensorProto.BOOL), vinfo("acc_out", shape)])
        first = helper.make_node("Relu" if kind == "loop_own_x" else "Mul", ["x"] if kind == "loop_own_x" else ["x", "zero"],
                                 ["a"])
        nodes = [first, helper.make_node("Loop", ["n", "", "a"], ["y"], body=body)]
    else:
        then, other = branches([helper.make_node("Mul", ["y", "two"], ["t"])], [helper.make_node("Sub", ["y", "x"], ["e"])],
                               "t", "e", shape)
        nodes = [helper.make_node("Relu", ["x"], ["y"]),
                 helper.make_node("If", ["b"], ["z"], then_branch=then, else_branch=other)]
        outs.append(vinfo("z", shape))
    graph = helper.make_graph(nodes, "g", [vinfo("x", shape), vinfo("b", [], TensorProto.BOOL)], outs, inits)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
    return path


def run_all(path, feeds):
    return ort.InferenceSession(path, providers=["CPUExecutionProvider"]).run(None, feeds)


# the side's transform, on a square plane (a forgotten reader runs and computes wrongly) and
# on another (a forgotten reader fails the checker)
NESTED = [(kind, shape) for kind in ("if_input", "loop_input", "if_in_loop", "loop_own_x", "if_output")
          for shape in ([2, 3, 3], [2, 3, 4])]


@pytest.mark.parametrize("kind, shape", NESTED, ids=[f"{k}-{'x'.join(map(str, s))}" for k, s in NESTED])
def test_readers_in_branches_and_bodies_follow_the_transform(tmp_path, logs, kind, shape):
    src, out = nested_model(kind, shape, str(tmp_path / "m.onnx")), str(tmp_path / "e.onnx")
    eq = "a,b,c->a,c,b"
    output_side = kind == "if_output"
    assert m.onnx_edit(src, out, *(({}, {"y": eq}) if output_side else ({"x": eq}, {}))) == 0
    onnx.checker.check_model(onnx.load(out), full_check=True)
    x = np.random.default_rng(4).standard_normal(shape).astype(np.float32) - 0.2
    for b in (True, False):
        want = run_all(src, {"x": x, "b": np.array(b)})
        if output_side:
            got = run_all(out, {"x": x, "b": np.array(b)})
            want[0] = want[0].transpose(0, 2, 1)
        else:
            got = run_all(out, {"x": np.ascontiguousarray(x.transpose(0, 2, 1)), "b": np.array(b)})
        for w, g in zip(want, got):
            np.testing.assert_allclose(g, w, rtol=1e-6)


def test_a_graph_input_read_only_inside_a_branch_is_transformed(tmp_path, logs):
    shape = [2, 3, 4]
    then, other = branches([helper.make_node("Relu", ["x"], ["t"])], [helper.make_node("Neg", ["x"], ["e"])],
                           "t", "e", shape)
    graph = helper.make_graph([helper.make_node("If", ["b"], ["y"], then_branch=then, else_branch=other)], "g",
                              [vinfo("x", shape), vinfo("b", [], TensorProto.BOOL)], [vinfo("y", shape)])
    src, out = str(tmp_path / "m.onnx"), str(tmp_path / "e.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), src)
    assert m.onnx_edit(src, out, {"x": "a,b,c->a,c,b"}, {}) == 0
    edited = onnx.load(out)
    assert [n.op_type for n in edited.graph.node] == ["Transpose", "If"]
    x = np.random.default_rng(5).standard_normal(shape).astype(np.float32)
    np.testing.assert_array_equal(run_all(out, {"x": np.ascontiguousarray(x.transpose(0, 2, 1)), "b": np.array(True)})[0],
                                  np.maximum(x, 0))


def test_insert_reshape_run_time_shape():
    model = helper.make_model(helper.make_graph([helper.make_node("Relu", ["y"], ["z"])], "g", [], []))
    n = m.insert_reshape(model, "x", "y", ["r", "r", 4], {"0": "0", "1,2": "1,2"}, 0)
    assert n == 12
    nodes = [(nd.op_type, nd.name, list(nd.input), list(nd.output)) for nd in model.graph.node]
    assert nodes[:12] == [
        ("Shape", "x_shape", ["x"], ["x_shape"]),
        ("Gather", "x_shape_dim_0", ["x_shape", "x_shape_dim_0_gather_indices"], ["x_shape_dim_0"]),
        ("Cast", "x_shape_dim_0_to_int64", ["x_shape_dim_0"], ["x_shape_dim_0_to_int64"]),
        ("Reshape", "y_dim_0", ["x_shape_dim_0_to_int64", "y_dim_0_1D"], ["y_dim_0"]),
        ("Gather", "x_shape_dim_1", ["x_shape", "x_shape_dim_1_gather_indices"], ["x_shape_dim_1"]),
        ("Gather", "x_shape_dim_2", ["x_shape", "x_shape_dim_2_gather_indices"], ["x_shape_dim_2"]),
        ("Mul", "x_dyn_mul_0", ["x_shape_dim_1", "x_shape_dim_2"], ["x_dyn_mul_0"]),
        ("Div", "x_dyn_div_1", ["x_dyn_mul_0", "x_dyn_div_1_const"], ["x_dyn_div_1"]),
        ("Cast", "x_dyn_div_1_to_int64", ["x_dyn_div_1"], ["x_dyn_div_1_to_int64"]),
        ("Reshape", "y_dim_1", ["x_dyn_div_1_to_int64", "y_dim_1_1D"], ["y_dim_1"]),
        ("Concat", "y_shape", ["y_dim_0", "y_dim_1", "y_dim_2"], ["y_shape"]),
        ("Reshape", "y", ["x", "y_shape"], ["y"]),
    ]
    assert model.graph.node[12].op_type == "Relu"
    inits = [(t.name, list(t.int64_data), t.data_type) for t in model.graph.initializer]
    assert inits == [("y_dim_2", [4], 7), ("y_dim_1_1D", [1], 7), ("x_dyn_div_1_const", [4], 7),
                     ("x_shape_dim_2_gather_indices", [2], 7), ("x_shape_dim_1_gather_indices", [1], 7),
                     ("y_dim_0_1D", [1], 7), ("x_shape_dim_0_gather_indices", [0], 7)]


@pytest.mark.parametrize("order_index, first", [(-1, 1), (-5, 0)])
def test_insert_reshape_run_time_shape_at_a_position_from_the_end_keeps_its_nodes_in_order(order_index, first):
    model = helper.make_model(helper.make_graph([helper.make_node("Neg", ["w"], ["v"]),
                                                 helper.make_node("Relu", ["y"], ["z"])], "g", [], []))
    n = m.insert_reshape(model, "x", "y", ["r", 4], {"0,1": "0", "2": "1"}, order_index)
    ops = [nd.op_type for nd in model.graph.node]
    assert ops == ["Neg"] * first + ["Shape", "Gather", "Gather", "Mul", "Cast", "Reshape", "Concat", "Reshape"] + \
        ["Neg"] * (1 - first) + ["Relu"]


def test_insert_static_reshape_and_transpose():
    model = helper.make_model(helper.make_graph([helper.make_node("Relu", ["a"], ["b"])], "g", [], []))
    assert m.insert_reshape(model, "x", "y", [2, 3], {}) == 1
    assert m.insert_tp(model=model, tp_in="y", tp_out="a", perm=[1, 0]) == 1
    tp, rs, relu = model.graph.node
    assert (tp.op_type, tp.name, list(tp.attribute[0].ints)) == ("Transpose", "", [1, 0])
    assert (rs.op_type, rs.name, list(rs.input)) == ("Reshape", "", ["x", "y_shape"])
    assert model.graph.initializer[0].name == "y_shape" and list(model.graph.initializer[0].int64_data) == [2, 3]
    with pytest.raises(IndexError):
        m.insert_reshape(model, "x", "z", ["r"], {"0": "1"})
    assert len(model.graph.node) == 3


def make_record(tensor, eq, shape, output=False):
    src, tgt, d = m.parse_transform(eq)
    m.check_symbol_with_shape(src, shape, d)
    return m.Transform_info_tuple(tensor, eq, src, tgt, d, m.get_transfrom_op_params(tgt, src, d, output),
                                  m.get_transfrom_op_params(src, tgt, d, output))


def test_transform_log(logs):
    model = helper.make_model(helper.make_graph(
        [helper.make_node("Relu", ["x"], ["y"])], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 224, 224])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", None, 5])]))
    m.show_transform_log(make_record("x", "a,b,c,d->a,c,b,d", [1, 3, 224, 224]), model)
    m.show_transform_log(make_record("y", "a,b,c->a,c,b", ["N", "", 5], output=True), model)
    m.show_transform_log(make_record("q", "a,b->b,a", [1, 2]), model)
    assert logs.infos == [
        "For 'x':'a,b,c,d->a,c,b,d'\n  Input:'x' was reset as shape-[1, 224, 3, 224].(Origin shape is [1, 3, 224, 224])"
        "\n  Insert ops to transform [1, 224, 3, 224] to [1, 3, 224, 224]:"
        "\n  - Insert transpose op. [1, 224, 3, 224] transpose(0, 2, 1, 3) to [1, 3, 224, 224].",
        "For 'y':'a,b,c->a,c,b'\n  Output:'y' was reset as shape-['a', 5, 'b'].(Origin shape is ['N', '', 5]) "
        "\n  Insert ops to transform ['N', '', 5] to ['a', 5, 'b']:"
        "\n  - Insert transpose op. ['N', '', 5] transpose(0, 2, 1) to ['N', 5, ''].",
        "For 'q':'a,b->b,a'",
    ]


def test_insert_ops_keeps_place_type_and_readers(logs):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT16, [2, 3])
    nodes = [helper.make_node("Relu", ["w"], ["v"]), helper.make_node("Add", ["x", "x"], ["s"]),
             helper.make_node("Mul", ["s", "x"], ["y"])]
    model = helper.make_model(helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info("w", TensorProto.FLOAT, [1]), x,
                     helper.make_tensor_value_info("u", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT16, [2, 3])]))
    assert m.insert_ops_for_input_output(model, make_record("x", "a,b->b,a", [2, 3])) is model
    assert [n.op_type for n in model.graph.node] == ["Relu", "Transpose", "Add", "Mul"]
    assert list(model.graph.node[2].input) == ["x_oxedit", "x_oxedit"] and list(model.graph.node[3].input) == ["s", "x_oxedit"]
    new_x = model.graph.input[1]
    assert new_x.name == "x" and new_x.type.tensor_type.elem_type == TensorProto.FLOAT16
    assert [d.dim_value for d in new_x.type.tensor_type.shape.dim] == [3, 2]
    # an input that nothing reads gets no chain, but is declared in the layout its callers
    # (and the dataset) feed
    nodes_before = [n.SerializeToString() for n in model.graph.node]
    m.insert_ops_for_input_output(model, make_record("u", "a->a,1", [1]))
    assert logs.warnings[-1] == "Input tensor 'u' is read by no node. Only its declared shape is changed"
    assert [n.SerializeToString() for n in model.graph.node] == nodes_before
    new_u = model.graph.input[2]
    assert new_u.name == "u" and [d.dim_value for d in new_u.type.tensor_type.shape.dim] == [1, 1]


def test_entry_checks(tmp_path, logs):
    assert m.onnx_edit(str(tmp_path / "missing.onnx"), str(tmp_path / "o.onnx")) == -1
    assert logs.warnings == ["No inputs_transform and outputs_transform was assign. Exit without any operation."]
    src = affine_model([2, 3], str(tmp_path / "m.onnx"))
    out = tmp_path / "o.onnx"
    with pytest.raises(ValueError, match="Tensor 'nope' not exist in model."):
        m.onnx_edit(src, str(out), {"x": "a,b->", "nope": "a->a"})
    with pytest.raises(ValueError, match="Symbol 'c' with infer shape '1.5' is invalid."):
        m.onnx_edit(src, str(out), {"x": "a,b->b,a"}, {"y": "a,bc[b=2]->a,b,c"})
    with pytest.raises(ValueError, match="has 3 source groups"):
        m.onnx_edit(src, str(out), {"x": "a,b,c->c,b,a"})
    assert not out.exists()
    with pytest.raises(TypeError):
        m.onnx_edit(src, str(out), None)
    with pytest.raises(TypeError):
        m.onnx_edit(src)
    logs.clear()
    assert m.onnx_edit(src, str(out), {"x": "a,b->a,b"}) == 0
    assert logs.warnings == ["No need to transform tensor 'x' with equantion 'a,b->a,b'. Skip this tensor"]
    assert logs.infos[-1] == f"Edited model has been saved to '{out}'."
    assert onnx.load(str(out)).graph == onnx.load(src).graph
    # the same name in both mappings: the output mapping's equation, once
    logs.clear()
    assert m.onnx_edit(src, str(out), {"x": "a,b->a,b"}, {"x": "a,b->b,a"}) == 0
    assert [d.dim_value for d in onnx.load(str(out)).graph.input[0].type.tensor_type.shape.dim] == [3, 2]


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "sparse"])
def test_an_input_with_a_default_value_is_refused_and_nothing_is_written(tmp_path, logs, sparse):
    # The initializer of the input's name holds the old layout: no model with the new
    # declaration can keep it.
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3])
    if sparse:
        values = numpy_helper.from_array(np.array([1.0], np.float32), "x")
        defaults = {"sparse_initializer": [helper.make_sparse_tensor(
            values, numpy_helper.from_array(np.array([4], np.int64), "x_at"), [2, 3])]}
    else:
        defaults = {"initializer": [numpy_helper.from_array(np.arange(6, dtype=np.float32).reshape(2, 3), "x")]}
    src, out = str(tmp_path / "m.onnx"), tmp_path / "o.onnx"
    onnx.save(helper.make_model(helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g", [x], [y], **defaults),
                                opset_imports=[helper.make_opsetid("", 13)]), src)
    with pytest.raises(ValueError, match="Input tensor 'x' has an initializer of the same name"):
        m.onnx_edit(src, str(out), {"x": "a,b->b,a"})
    assert not out.exists()


def test_an_output_listed_twice_is_declared_anew_in_both_entries(tmp_path, logs):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3])
    src, out = str(tmp_path / "m.onnx"), str(tmp_path / "o.onnx")
    onnx.save(helper.make_model(helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g", [x], [y, y]),
                                opset_imports=[helper.make_opsetid("", 13)]), src)
    assert m.onnx_edit(src, out, {}, {"y": "a,b->b,a"}) == 0
    edited = onnx.load(out)
    onnx.shape_inference.infer_shapes(edited, strict_mode=True)
    assert [[d.dim_value for d in o.type.tensor_type.shape.dim] for o in edited.graph.output] == [[3, 2], [3, 2]]
    x_val = np.random.default_rng(6).standard_normal([2, 3]).astype(np.float32)
    for got in run_all(out, {"x": x_val}):
        np.testing.assert_array_equal(got, np.maximum(x_val, 0).T)


def test_external_data_follows_the_export(tmp_path, logs):
    (tmp_path / "src").mkdir()
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3])
    w = numpy_helper.from_array(np.arange(6, dtype=np.float32).reshape(2, 3), "w")
    model = helper.make_model(helper.make_graph([helper.make_node("Add", ["x", "w"], ["y"])], "g", [x], [y], [w]),
                              opset_imports=[helper.make_opsetid("", 13)])
    src = str(tmp_path / "src" / "m.onnx")
    onnx.save(model, src, save_as_external_data=True, all_tensors_to_one_file=True, location="m.data", size_threshold=0)
    out = tmp_path / "out" / "e.onnx"
    out.parent.mkdir()
    m.onnx_edit(src, str(out), {"x": "a,b->b,a"})
    os.remove(tmp_path / "src" / "m.data")
    xv = np.ones((3, 2), np.float32)
    np.testing.assert_array_equal(run(str(out), xv), xv.T + np.arange(6, dtype=np.float32).reshape(2, 3))


def external_affine(folder, locations=("w.bin", "w.bin")):
    """y = 2x + 1 whose two constants lie in external files: "two" at the first location,
    "one" after it at the second (two spellings of one file by default)."""
    folder.mkdir(exist_ok=True)
    path = str(folder / "m.onnx")
    affine_model([2, 3], path)
    model = onnx.load(path)
    blob = np.array(2, np.float32).tobytes() + np.array(1, np.float32).tobytes()
    (folder / os.path.normpath(locations[0])).write_bytes(blob)
    for t, location, offset in zip(model.graph.initializer, locations, (0, 4)):
        t.ClearField("raw_data")
        t.data_location = TensorProto.EXTERNAL
        for key, value in (("location", location), ("offset", str(offset)), ("length", "4")):
            t.external_data.add(key=key, value=value)
    onnx.save(model, path)
    return path


def test_one_weights_file_spelt_two_ways_is_one_file_in_the_export(tmp_path, logs):
    src = external_affine(tmp_path / "src", ("w.bin", "./w.bin"))
    out = tmp_path / "out" / "e.onnx"
    out.parent.mkdir()
    assert m.onnx_edit(src, str(out), {"x": "a,b->b,a"}) == 0
    assert sorted(os.listdir(out.parent)) == ["e.onnx", "w.bin"]
    assert (out.parent / "w.bin").read_bytes() == (tmp_path / "src" / "w.bin").read_bytes()
    x = np.arange(6, dtype=np.float32).reshape(3, 2)
    np.testing.assert_array_equal(run(str(out), x), 2 * x.T + 1)


def test_exported_weights_never_write_through_a_file_beside_them(tmp_path, logs):
    # Sibling names a fixed-name writer would use, links to a user's file.
    src = external_affine(tmp_path / "src")
    out = tmp_path / "out"
    out.mkdir()
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    for name in (f"w.bin.part{os.getpid()}", "w.bin.part", "w.bin.tmp"):
        (out / name).symlink_to(victim)
    before = sorted(os.listdir(out))
    for _ in range(2):
        assert m.onnx_edit(src, str(out / "e.onnx"), {"x": "a,b->b,a"}) == 0
    assert victim.read_bytes() == b"precious"
    assert sorted(os.listdir(out)) == sorted(before + ["e.onnx", "w.bin"])
    x = np.arange(6, dtype=np.float32).reshape(3, 2)
    np.testing.assert_array_equal(run(str(out / "e.onnx"), x), 2 * x.T + 1)


@pytest.mark.parametrize("target, what", [
    (lambda d: d / "m.onnx", "the source model"),
    (lambda d: d / "w.bin", "the external data of tensor 'two'"),
    (lambda d: d / "sub" / ".." / "w.bin", "the external data of tensor 'two'"),
    (lambda d: (os.symlink(d / "m.onnx", d / "alias.onnx"), d / "alias.onnx")[1], "the source model"),
    (lambda d: (os.link(d / "w.bin", d / "hard.bin"), d / "hard.bin")[1], "the external data of tensor 'two'"),
], ids=["model", "weights", "weights-by-another-road", "link-to-model", "hard-link-to-weights"])
def test_an_export_over_a_file_the_edit_reads_is_refused(tmp_path, logs, target, what):
    src = external_affine(tmp_path / "src")
    (tmp_path / "src" / "sub").mkdir()
    out = target(tmp_path / "src")
    before = sorted(os.listdir(tmp_path / "src"))
    with pytest.raises(ValueError, match="nothing is written over a file that is read") as err:
        m.onnx_edit(src, str(out), {"x": "a,b->b,a"})
    assert what in str(err.value)
    assert sorted(os.listdir(tmp_path / "src")) == before
    x = np.ones((2, 3), np.float32)
    np.testing.assert_array_equal(run(src, x), 2 * x + 1)


def test_an_export_whose_weights_would_land_on_the_source_is_refused(tmp_path, logs):
    # The export folder's w.bin is a link to the source's: writing the copy there would
    # replace the weights being copied.
    src = external_affine(tmp_path / "src")
    (tmp_path / "out").mkdir()
    os.symlink(tmp_path / "src" / "w.bin", tmp_path / "out" / "w.bin")
    with pytest.raises(ValueError, match="exported external data 'w.bin'.*the external data of tensor 'two'"):
        m.onnx_edit(src, str(tmp_path / "out" / "e.onnx"), {"x": "a,b->b,a"})
    assert not (tmp_path / "out" / "e.onnx").exists()


@pytest.mark.parametrize("equation, message", [
    # A letter only on the target side: the parser lets it through, no axis has it.
    ("a,b->a,b,c", "Symbol 'c' in target_symbol-'a,b,c' of transform equation 'a,b->a,b,c' names no axis of "
                   "src_symbol-'a,b'."),
    # A digit piece of the source side cannot be written on the target side at all.
    ("a,b7[7=1]->a,b", "Symbol '7' in src_symbol-'a,b7[7=1]' of transform equation 'a,b7[7=1]->a,b' goes into no "
                       "group of target_symbol-'a,b'."),
    # The size assigned to a group of one letter must be its dimension's: the chains would
    # reshape the data into a shape it cannot fill.
    ("a,b[b=2]->b,a", "Symbol 'b' in src_symbol-'a,b[b=2]' of transform equation 'a,b[b=2]->b,a' is assigned 2 "
                      "elements, but dimension 1 of tensor 'x' has 3."),
    # "1" stands for a dimension of size 1 only.
    ("a,1->a", "Symbol '1' in src_symbol-'a,1' of transform equation 'a,1->a' stands for dimension 1 of tensor 'x', "
               "of size 3: a group without a letter must be a dimension of size 1."),
])
def test_equations_without_a_layout_for_the_tensor_are_refused_by_name(tmp_path, logs, equation, message):
    src = affine_model([2, 3], str(tmp_path / "m.onnx"))
    with pytest.raises(ValueError) as err:
        m.onnx_edit(src, str(tmp_path / "e.onnx"), {"x": equation})
    assert str(err.value) == message
    assert not (tmp_path / "e.onnx").exists()


def test_a_size_that_is_no_integer_names_its_equation(logs):
    with pytest.raises(ValueError) as err:
        m.parse_transform("a,bc[b=x]->a,bc")
    assert str(err.value) == ("invalid literal for int() with base 10: 'x' (the size of 'b' in transform equation "
                              "'a,bc[b=x]->a,bc')")
    assert logs.errors == []
