import re
import sys

import numpy as np
import onnx
import onnx.checker
import onnx.onnx_cpp2py_export.version_converter as native_converter
import pytest
from onnx import helper

from onnx_models import init, make_model, random_feeds, run_ort, texts
from vexo.api.model_net import IRGraph
from vexo.api.pass_driver import GraphOptimizer

OUR_LINES = ("", "base_optimize ...", "base_optimize done.", "opset_convert check ...", "base_optimize check ...")


@pytest.fixture
def calls(monkeypatch):
    """Records the targets of ONNX's version converter and the runs of its checker; both are
    looked up at call time, so wrapping them here sees every call the pass makes."""
    seen = {"convert": [], "check": 0}
    convert, check = native_converter.convert_version, onnx.checker.check_model

    def convert_version(model_bytes, target):
        seen["convert"].append(target)
        return convert(model_bytes, target)

    def check_model(model, *args, **kwargs):
        seen["check"] += 1
        return check(model, *args, **kwargs)

    monkeypatch.setattr(native_converter, "convert_version", convert_version)
    monkeypatch.setattr(onnx.checker, "check_model", check_model)
    return seen


def base_optimize(model, ir_opset=12, feed=None, check=False, verbose=False, initializer_dat=None, calls=None,
                  **graph_kw):
    ir = IRGraph(model, check=check, verbose=verbose, initializer_dat=initializer_dat, **graph_kw)
    if calls is not None:  # count the pass's own calls only
        calls.update(convert=[], check=0)
    truth = run_ort(model, feed) if feed is not None else None
    GraphOptimizer(ir, None, feed, truth).base_optimize(ir_opset=ir_opset)
    return ir


def op_types(ir):
    return [n.op_type for n in ir.model.graph.node]


def default_opset(model):
    return next(o.version for o in model.opset_import if o.domain in ("", "ai.onnx"))


def assert_same_outputs(before, ir, tmp_path):
    """Through a saved copy, which carries the weights the graph holds apart."""
    ir.save_onnx(str(tmp_path / "after.onnx"))
    feeds = random_feeds(before)
    for got, want in zip(run_ort(onnx.load(str(tmp_path / "after.onnx")), feeds), run_ort(before, feeds)):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-4)


def opset7_model():
    rng = np.random.default_rng(1)
    c = 3
    nodes = [helper.make_node("Upsample", ["x"], ["u"], name="up", mode="nearest", scales=[1.0, 1.0, 2.0, 2.0]),
             helper.make_node("Conv", ["u", "K"], ["k"], name="conv", pads=[1, 1, 1, 1]),
             helper.make_node("BatchNormalization", ["k", "s", "b", "m", "v"], ["y"], name="bn")]
    inits = [init("K", rng.standard_normal((c, c, 3, 3)).astype(np.float32)),
             init("s", rng.uniform(0.5, 1.5, c).astype(np.float32)), init("b", rng.standard_normal(c).astype(np.float32)),
             init("m", rng.standard_normal(c).astype(np.float32)), init("v", rng.uniform(0.5, 1.5, c).astype(np.float32))]
    return make_model(nodes, [("x", [1, c, 4, 4])], [("y", [1, c, 8, 8])], inits, opset=7, ir_version=4)


def passes_model(opset=13):
    """An identity Transpose before a MatMul + Add: onnx-optimizer drops the one and fuses the
    others into a Gemm."""
    rng = np.random.default_rng(2)
    nodes = [helper.make_node("Transpose", ["x"], ["t"], name="tp", perm=[0, 1]),
             helper.make_node("MatMul", ["t", "W"], ["m"], name="mm"),
             helper.make_node("Add", ["m", "B"], ["y"], name="add")]
    inits = [init("W", rng.standard_normal((4, 3)).astype(np.float32)),
             init("B", rng.standard_normal(3).astype(np.float32))]
    return make_model(nodes, [("x", [2, 4])], [("y", [2, 3])], inits, opset=opset)


# With the Conv weight held apart the model is not complete, so it is not checked.
@pytest.mark.parametrize("dat, checked", [(None, True), ({}, False)], ids=["whole", "held_weights"])
def test_opset7_model_goes_through_onnx_to_9_then_ours_to_12(tmp_path, calls, dat, checked):
    model = opset7_model()
    ir = base_optimize(model, initializer_dat=dat, calls=calls)
    assert calls["convert"] == [9]
    assert (calls["check"] > 0) == checked
    assert ir.opset == 12 and default_opset(ir.model) == 12
    assert "Upsample" not in op_types(ir) and "Resize" in op_types(ir)
    assert ("K" in (ir.initializer_dat or {})) == (dat is not None)
    assert_same_outputs(model, ir, tmp_path)


def test_model_at_or_above_the_target_is_not_converted(calls, logs):
    model = passes_model(opset=13)
    ir = base_optimize(model, ir_opset=12, calls=calls)
    assert calls["convert"] == []
    assert ir.opset == 13 and default_opset(ir.model) == 13
    assert texts(logs, "DEBUG") == ["base_optimize ...", "base_optimize done.", ""]


def test_extended_operators_skip_onnx_conversion_and_check(calls):
    nodes = [helper.make_node("Clip", ["x"], ["c"], name="clip", min=-1.0, max=1.0),
             helper.make_node("exGelu", ["c"], ["y"], name="gelu")]
    ir = base_optimize(make_model(nodes, [("x", [2, 3])], [("y", [2, 3])], opset=10), calls=calls)
    assert calls == {"convert": [], "check": 0}
    assert ir.opset == 12 and ir.has_addon_kind
    clip = ir.model.graph.node[0]
    assert clip.op_type == "Clip" and len(clip.input) == 3 and not clip.attribute


def test_onnx_optimizer_passes_are_applied(tmp_path):
    model = passes_model()
    ir = base_optimize(model)
    # the passes run once each, in order: the dead-end pass comes before the fusion leaves
    # the MatMul without readers
    assert op_types(ir) == ["MatMul", "Gemm"]
    assert list(ir.nodes) == [n.name for n in ir.model.graph.node]
    assert_same_outputs(model, ir, tmp_path)


def held_weight_model():
    rng = np.random.default_rng(4)
    nodes = [helper.make_node("MatMul", ["x", "W"], ["m"], name="mm"),
             helper.make_node("Add", ["m", "B"], ["y"], name="add")]
    return make_model(nodes, [("x", [2, 1024])], [("y", [2, 300])],
                      [init("W", rng.standard_normal((1024, 300)).astype(np.float32)),
                       init("B", rng.standard_normal(300).astype(np.float32))])


def shell(ir, name):
    return next(t for t in ir.model.graph.initializer if t.name == name)


def test_held_weights_survive_the_passes(tmp_path):
    model = held_weight_model()
    ir = base_optimize(model, initializer_dat={})
    assert op_types(ir) == ["MatMul", "Gemm"]
    assert np.array_equal(ir.initializer_dat["W"], onnx.numpy_helper.to_array(model.graph.initializer[0]))
    assert list(shell(ir, "W").dims) == [1024, 300] and not shell(ir, "W").raw_data
    assert_same_outputs(model, ir, tmp_path)


def test_a_result_that_rewrites_a_held_weight_is_not_taken(monkeypatch):
    import onnxoptimizer
    real = onnxoptimizer.optimize

    def rewriting(model, passes):
        out = real(model, passes)
        w = next(t for t in out.graph.initializer if t.name == "W")
        w.dims[:] = [300, 1024]
        return out

    monkeypatch.setattr(onnxoptimizer, "optimize", rewriting)
    ir = base_optimize(held_weight_model(), initializer_dat={})
    assert op_types(ir) == ["MatMul", "Add"]
    assert list(shell(ir, "W").dims) == [1024, 300]


def raise_runtime(*args, **kwargs):
    raise RuntimeError("optimizer broke")


@pytest.mark.parametrize("break_it", [
    lambda mp: mp.setitem(sys.modules, "onnxoptimizer", None),  # import fails
    lambda mp: mp.setattr("onnxoptimizer.optimize", raise_runtime),
], ids=["missing", "raising"])
def test_without_a_working_onnx_optimizer_the_pass_still_completes(monkeypatch, logs, break_it):
    break_it(monkeypatch)
    ir = base_optimize(passes_model())
    assert op_types(ir) == ["Transpose", "MatMul", "Add"]
    assert list(ir.nodes) == ["tp", "mm", "add"] and ir.outputs == ["y"]
    assert texts(logs, "DEBUG")[-2:] == ["base_optimize done.", ""]
    assert texts(logs, "WARNING") == [] and texts(logs, "ERROR") == []


def all_doc_strings(msg):
    found = []
    for field, value in msg.ListFields():
        if field.name == "doc_string":
            found.append(value)
        elif field.type == field.TYPE_MESSAGE:
            for item in ([value] if hasattr(value, "ListFields") else value):
                found += all_doc_strings(item)
    return found


def test_doc_strings_are_removed_everywhere():
    branch = lambda name: helper.make_graph(  # noqa: E731
        [helper.make_node("Identity", ["x"], [name], doc_string="in branch")], name, [],
        [helper.make_tensor_value_info(name, onnx.TensorProto.FLOAT, [2, 4], doc_string="branch out")])
    nodes = [helper.make_node("Identity", ["x"], ["i"], name="id", doc_string="node"),
             helper.make_node("If", ["cond"], ["y"], name="if", then_branch=branch("a"), else_branch=branch("b"))]
    model = make_model(nodes, [("x", [2, 4]), ("cond", [], onnx.TensorProto.BOOL)], [("y", [2, 4]), ("i", [2, 4])])
    model.doc_string = "model"
    model.graph.doc_string = "graph"
    model.graph.input[0].doc_string = "input"
    model.graph.node[1].attribute[0].doc_string = "attribute"
    assert len(all_doc_strings(model)) == 9
    ir = base_optimize(model)
    assert all_doc_strings(ir.model) == []


@pytest.mark.parametrize("check, verbose, dumped, cosine", [
    (False, False, False, False),
    (False, True, True, False),
    (True, False, True, True),
    (True, True, True, True),
])
def test_dump_and_cosine_check(tmp_path, monkeypatch, logs, check, verbose, dumped, cosine):
    monkeypatch.chdir(tmp_path)
    model = passes_model()
    ir = base_optimize(model, feed=random_feeds(model), check=check, verbose=verbose)
    dump = tmp_path / "check0_base_optimize.onnx"
    assert dump.exists() == dumped
    if dumped:
        assert onnx.load(str(dump)) == ir.model
    assert ("base_optimize check ..." in texts(logs, "DEBUG")) == cosine


@pytest.mark.parametrize("clip_attrs, updated", [({"min": -1.0, "max": 1.0}, True), ({}, False)],
                         ids=["rewritten", "unchanged"])
def test_debug_line_order_in_check_mode(tmp_path, monkeypatch, logs, clip_attrs, updated):
    monkeypatch.chdir(tmp_path)
    model = make_model([helper.make_node("Relu", ["x"], ["r"], name="relu")] +
                       ([helper.make_node("Clip", ["r"], ["y"], name="clip", **clip_attrs)] if clip_attrs else
                        [helper.make_node("Neg", ["r"], ["y"], name="neg")]),
                       [("x", [2, 3])], [("y", [2, 3])], opset=10)
    base_optimize(model, feed=random_feeds(model), check=True)
    ours = [t for t in texts(logs, "DEBUG") if t in OUR_LINES]
    head = ["opset_convert check ...", ""] if updated else []
    assert ours == head + ["base_optimize ...", "base_optimize done.", "base_optimize check ...", ""]


def long_model(blocks):
    """`blocks` of identity Transpose -> MatMul -> Add -> Relu (the last three fuse into a Gemm
    and a Relu), one dead Neg per block, a dead Sigmoid early whose only reader is a dead node
    late, and an initializer no node reads."""
    rng = np.random.default_rng(5)
    nodes, inits = [], [init("unused", np.ones(3, np.float32))]
    x = "x"
    for b in range(blocks):
        nodes += [helper.make_node("Transpose", [x], [f"t{b}"], name=f"tp{b}", perm=[0, 1]),
                  helper.make_node("MatMul", [f"t{b}", f"W{b}"], [f"m{b}"], name=f"mm{b}"),
                  helper.make_node("Add", [f"m{b}", f"B{b}"], [f"a{b}"], name=f"add{b}"),
                  helper.make_node("Relu", [f"a{b}"], [f"r{b}"], name=f"relu{b}"),
                  helper.make_node("Neg", [f"r{b}"], [f"dead{b}"], name=f"neg{b}")]
        inits += [init(f"W{b}", rng.standard_normal((4, 4)).astype(np.float32) / 2),
                  init(f"B{b}", rng.standard_normal(4).astype(np.float32))]
        x = f"r{b}"
        if b == 3:
            nodes.append(helper.make_node("Sigmoid", [x], ["early"], name="early"))
    nodes.append(helper.make_node("Mul", ["early", x], ["late"], name="late"))
    nodes.append(helper.make_node("Identity", [x], ["y"], name="out"))
    return make_model(nodes, [("x", [2, 4])], [("y", [2, 4])], inits)


def test_a_long_graph_goes_to_the_library_in_pieces_with_the_whole_calls_result(tmp_path, monkeypatch):
    # The library's graph names each value after a look at every node: a whole call is
    # quadratic in the length. Cut into pieces it gives the same graph here (no pair to fuse
    # straddles a cut), dead ends across a cut included.
    import onnxoptimizer
    real, sizes = onnxoptimizer.optimize, []

    def counting(model, passes):
        sizes.append(len(model.graph.node))
        return real(model, passes)

    model = long_model(900)
    whole = real(onnx.shape_inference.infer_shapes(model), list(GraphOptimizer(IRGraph(model), None, None, None).passes))
    monkeypatch.setattr(onnxoptimizer, "optimize", counting)
    ir = base_optimize(model)
    assert len(sizes) == 3 and max(sizes) <= 2064
    assert op_types(ir) == [n.op_type for n in whole.graph.node]
    assert "Sigmoid" not in op_types(ir) and "Neg" not in op_types(ir)
    assert {t.name for t in ir.model.graph.initializer} == {t.name for t in whole.graph.initializer}
    assert ir.inputs == ["x"] and ir.outputs == ["y"]
    assert_same_outputs(model, ir, tmp_path)


def with_dead_reader_of(model, name):
    """`model` with one more graph input, read only by a dead Sigmoid."""
    m = onnx.ModelProto()
    m.CopyFrom(model)
    m.graph.input.append(helper.make_tensor_value_info(name, onnx.TensorProto.FLOAT, [2, 4]))
    m.graph.node.append(helper.make_node("Sigmoid", [name], [name + "_dead"], name=name + "_dead"))
    return m


@pytest.mark.parametrize("model", [passes_model(), long_model(900)], ids=["whole", "pieces"])
def test_a_graph_input_only_a_dead_end_reads_stays_with_it(tmp_path, model):
    # The dead-end pass would take the input's last reader, and the graph the input with it:
    # the callers feed it. The dead ends stay; the other passes still run.
    model = with_dead_reader_of(model, "z")
    ir = base_optimize(model)
    assert ir.inputs == ["x", "z"] and "z_dead" in [n.name for n in ir.model.graph.node]
    assert "Transpose" not in op_types(ir) and "Gemm" in op_types(ir)
    assert_same_outputs(model, ir, tmp_path)


def test_a_piece_the_library_fails_on_stays_as_it_was(tmp_path, monkeypatch):
    import onnxoptimizer
    real = onnxoptimizer.optimize

    def failing_on_the_first(model, passes):
        if any(n.name == "tp0" for n in model.graph.node):
            raise RuntimeError("optimizer broke")
        return real(model, passes)

    model = long_model(900)
    monkeypatch.setattr(onnxoptimizer, "optimize", failing_on_the_first)
    ir = base_optimize(model)
    names = [n.name for n in ir.model.graph.node]
    # The first piece keeps its Transposes and Negs; the later ones lost theirs.
    assert "tp0" in names and "neg0" in names and "tp899" not in names and "neg899" not in names
    assert ir.inputs == ["x"] and ir.outputs == ["y"]
    assert_same_outputs(model, ir, tmp_path)


def transposes(perm, pair=True):
    """A Transpose of `perm` after (or, without `pair`, before) a pair that undoes itself:
    the library composes and drops such Transposes by their perms alone."""
    undo = [helper.make_node("Transpose", ["x"], ["a"], name="t0", perm=[1, 0]),
            helper.make_node("Transpose", ["a"], ["b"], name="t1", perm=[1, 0])]
    odd = helper.make_node("Transpose", ["b" if pair else "x"], ["y" if pair else "c"], name="odd", perm=perm)
    nodes = undo + [odd] if pair else [odd, helper.make_node("Transpose", ["c"], ["y"], name="t2", perm=[1, 0])]
    return make_model(nodes, [("x", [2, 3])], [("y", [3, 2])])


# A perm that is no permutation of its input's axes would come back composed into a valid
# Transpose of another meaning: refused before the library sees it.
@pytest.mark.parametrize("model, message", [
    (transposes([1, 0, 2, 2]), "The Transpose 'odd' has the perm [1, 0, 2, 2], no permutation of its axes"),
    (transposes([-7, 0], pair=False), "The Transpose 'odd' has the perm [-7, 0], no permutation of its axes"),
    (transposes([2, 1, 0]), "The Transpose 'odd' has the perm [2, 1, 0], of 3 axes for an input of rank 2"),
], ids=["repeated_axis", "negative_axis", "rank_differs"])
def test_an_invalid_perm_is_refused_by_name(logs, model, message):
    with pytest.raises(Exception, match=r"^" + re.escape(message)):
        base_optimize(model)


def matmul_add(bias_dims, elem=onnx.TensorProto.FLOAT):
    nodes = [helper.make_node("MatMul", ["x", "w"], ["m"], name="mm"),
             helper.make_node("Add", ["m", "c"], ["y"], name="add")]
    return make_model(nodes, [("x", [1, 3], elem), ("w", [3, 1], elem), ("c", bias_dims, elem)], [("y", None, elem)])


# The library makes a MatMul and an Add a Gemm, which onnxruntime runs for floats only.
@pytest.mark.parametrize("elem, ops", [(onnx.TensorProto.FLOAT, ["MatMul", "Gemm"]), (onnx.TensorProto.INT64, ["MatMul", "Add"]),
                                       (onnx.TensorProto.INT32, ["MatMul", "Add"])], ids=["float", "int64", "int32"])
def test_an_integer_matmul_and_add_stay_apart(elem, ops):
    model = matmul_add([1], elem)
    ir = base_optimize(model)
    assert op_types(ir) == ops
    feeds = {n: np.arange(np.prod(s)).reshape(s).astype(onnx.helper.tensor_dtype_to_np_dtype(elem)) - 1
             for n, s in (("x", [1, 3]), ("w", [3, 1]), ("c", [1]))}
    np.testing.assert_array_equal(run_ort(ir.model, feeds)[0], run_ort(model, feeds)[0])


# Under several shape sets the library sees the first set's shapes: a fusion must hold in
# every set or not happen.
@pytest.mark.parametrize("sets, ops", [
    ({"x": [[1, 3], [1, 3]], "w": [[3, 1], [3, 1]], "c": [[1], [2]]}, ["MatMul", "Add"]),
    ({"x": [[1, 3], [4, 3]], "w": [[3, 1], [3, 1]], "c": [[1], [1]]}, ["MatMul", "Gemm"]),
], ids=["bias_differs", "batch_differs"])
def test_a_fusion_under_shape_sets_holds_for_every_set(sets, ops):
    ir = base_optimize(matmul_add([1]), dynamic_shapes=sets)
    assert op_types(ir) == ops


def nested_cases():
    """Graphs with If nodes and dead ends, each as (nodes of the main list, output): the
    condition comes from x, the branches read outer tensors at depth 1 and 2."""
    def branch(name, nodes, out):
        return helper.make_graph(nodes, name, [], [helper.make_tensor_value_info(out, onnx.TensorProto.FLOAT, None)])

    def if_node(name, then_nodes, then_out, else_nodes=None, else_out=None):
        else_nodes = else_nodes or [helper.make_node("Neg", ["x"], [name + "_e"], name=name + "_e")]
        return helper.make_node("If", ["cond"], [name], name=name, then_branch=branch(name + "_then", then_nodes, then_out),
                                else_branch=branch(name + "_else", else_nodes, else_out or name + "_e"))

    head = [helper.make_node("ReduceSum", ["x"], ["s"], name="s", keepdims=0),
            helper.make_node("Greater", ["s", "zero"], ["cond"], name="cond")]
    relu = helper.make_node("Relu", ["x"], ["a"], name="a")
    dead_in_branch = if_node("y", [helper.make_node("Neg", ["a"], ["dn"], name="dn"),
                                   helper.make_node("Identity", ["x"], ["t"], name="t")], "t")
    deep = if_node("y", [if_node("inner", [helper.make_node("Sigmoid", ["a"], ["deep"], name="deep")], "deep")], "inner")
    dead_if = if_node("z", [helper.make_node("Neg", ["a"], ["zn"], name="zn")], "zn")
    out = helper.make_node("Abs", ["x"], ["y"], name="y")
    chain = [helper.make_node("Exp", ["x"], ["d1"], name="d1"), helper.make_node("Neg", ["d1"], ["d2"], name="d2")]
    return {
        # The outer Relu stays with its only reader, a dead node inside a branch, which stays too.
        "reader_dead_in_branch": head + [relu, dead_in_branch],
        # Read only two graphs down.
        "read_at_depth_2": head + [relu, deep],
        # A dead If goes, and the Relu only its branch read with it.
        "dead_if": head + [relu, dead_if, out],
        # A dead chain beside a live If goes whole.
        "dead_chain": head + chain + [relu, deep],
    }


def node_tree(graph):
    return [(n.name, [node_tree(a.g) for a in sorted(n.attribute, key=lambda a: a.name) if a.HasField("g")])
            for n in graph.node]


@pytest.mark.parametrize("case", list(nested_cases()))
def test_dead_ends_beside_nested_graphs_go_as_the_librarys_whole_call_drops_them(tmp_path, monkeypatch, case):
    # Around nested graphs the dead ends are found here (the library's own search doubles its
    # time with each level): the same nodes go, at every depth, as with the library's call.
    import onnxoptimizer
    real, asked = onnxoptimizer.optimize, []
    model = make_model(nested_cases()[case], [("x", [2, 3])], [("y", None)], [init("zero", np.array(0, np.float32))])
    passes = list(GraphOptimizer(IRGraph(model), None, None, None).passes)
    whole = real(onnx.shape_inference.infer_shapes(model), passes)

    def recording(m, ps):
        asked.append(list(ps))
        return real(m, ps)

    monkeypatch.setattr(onnxoptimizer, "optimize", recording)
    ir = base_optimize(model, ir_opset=13)
    assert asked and all("eliminate_deadend" not in ps for ps in asked)
    assert node_tree(ir.model.graph) == node_tree(whole.graph)
    assert_same_outputs(model, ir, tmp_path)


def long_nested_model(blocks):
    """`blocks` of a Relu and an If whose branches read the Relu two blocks back (a read across
    a cut between pieces), a pair of Transposes that undo each other in the then branch, and a
    dead Sigmoid per block."""
    def branch(name, nodes, out):
        return helper.make_graph(nodes, name, [], [helper.make_tensor_value_info(out, onnx.TensorProto.FLOAT, [2, 3])])

    nodes, x = [helper.make_node("Greater", ["zero", "one"], ["cond"], name="cond")], "x"
    for b in range(blocks):
        back = f"r{b - 2}" if b >= 2 else "x"
        then = branch(f"then{b}", [helper.make_node("Transpose", [back], [f"t{b}"], name=f"t{b}", perm=[1, 0]),
                                   helper.make_node("Transpose", [f"t{b}"], [f"u{b}"], name=f"u{b}", perm=[1, 0])],
                      f"u{b}")
        other = branch(f"else{b}", [helper.make_node("Neg", [back], [f"e{b}"], name=f"e{b}")], f"e{b}")
        nodes += [helper.make_node("Relu", [x], [f"r{b}"], name=f"r{b}"),
                  helper.make_node("Sigmoid", [f"r{b}"], [f"dead{b}"], name=f"dead{b}"),
                  helper.make_node("If", ["cond"], [f"if{b}"], name=f"if{b}", then_branch=then, else_branch=other),
                  helper.make_node("Add", [f"r{b}", f"if{b}"], [f"a{b}"], name=f"a{b}")]
        x = f"a{b}"
    return make_model(nodes, [("x", [2, 3])], [(x, [2, 3])],
                      [init("zero", np.array(0, np.float32)), init("one", np.array(1, np.float32))])


def test_a_long_graph_of_branches_goes_to_the_library_in_pieces_with_the_whole_calls_result(tmp_path, monkeypatch):
    # A piece is cut by the nodes its branches hold too, and a branch's reads of tensors made
    # in an earlier piece keep them: the same graph as the library's whole call.
    import onnxoptimizer
    real, sizes = onnxoptimizer.optimize, []

    def counting(model, passes):
        sizes.append(sum(1 + sum(len(a.g.node) for a in n.attribute if a.HasField("g")) for n in model.graph.node))
        return real(model, passes)

    model = long_nested_model(400)
    passes = list(GraphOptimizer(IRGraph(model), None, None, None).passes)
    whole = real(onnx.shape_inference.infer_shapes(model), passes)
    monkeypatch.setattr(onnxoptimizer, "optimize", counting)
    ir = base_optimize(model, ir_opset=13)
    assert len(sizes) == 2 and max(sizes) <= 2064
    assert node_tree(ir.model.graph) == node_tree(whole.graph)
    assert "Sigmoid" not in op_types(ir)
    assert_same_outputs(model, ir, tmp_path)
