"""The rule sets of vexo.api.fuse_rules are what the fusion pass reads at each run: entries
added, removed, replaced or edited from Python count from the next run; a Python `proc`
is called with the graph, the matched nodes and the quantisation table; an entry the pass
cannot use fails the run with an error naming it."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, random_feeds, run_ort
from vexo import _probe
from vexo.api import fuse_rules as fr
from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph

SETS = ("fuse_rules", "convert_rules", "hardware_rules")


@pytest.fixture(autouse=True)
def sets(monkeypatch, tmp_path):
    """The module's sets as they were before the test, whatever it did to them."""
    monkeypatch.chdir(tmp_path)
    saved = {name: (getattr(fr, name), dict(getattr(fr, name))) for name in SETS}
    # The Relu pair these tests fuse with their own entries is also a pattern of the
    # activation rules, which would take it first.
    fr.fuse_rules.pop("fuse_two_relu", None)
    fr.fuse_rules.pop("remove_invalid_relu", None)
    fr.fuse_rules.pop("remove_parallel_relu", None)
    yield
    for name, (obj, items) in saved.items():
        setattr(fr, name, obj)
        obj.clear()
        obj.update(items)


def relu_pair():
    """x -> Relu a -> Relu b -> y, and its optimiser."""
    model = make_model([helper.make_node("Relu", ["x"], ["t"], name="a"), helper.make_node("Relu", ["t"], ["y"], name="b")],
                       [("x", [1, 4, 1, 1])], [("y", [1, 4, 1, 1])])
    ir = IRGraph(model, initializer_dat={})
    ir.verbose = True  # no progress bar
    return ir, pd.GraphOptimizer(ir, None, None, None)


def names(ir):
    return [n.name for n in ir.model.graph.node]


def test_entries_added_replaced_edited_and_removed_count_from_the_next_run():
    fr.fuse_rules["pair"] = {"ops": ["Relu", "Relu"], "proc": _probe.native_rule("fuse_pair")}
    ir, opt = relu_pair()
    opt.fuse_ops()
    assert names(ir) == ["b_f"]

    seen = []

    def merge(graph, matched, quant_tab):
        seen.append((graph, [n.name for n in matched], quant_tab))
        fused = helper.make_node("Relu", [matched[0].input[0]], [matched[1].output[0]], name="py_f")
        return matched, [fused]

    fr.fuse_rules["pair"] = {"ops": ["Relu", "Relu"], "proc": merge}
    ir, opt = relu_pair()
    before = ir.model
    opt.fuse_ops()
    assert names(ir) == ["py_f"] and seen == [(ir, ["a", "b"], {})]
    feeds = random_feeds(before)
    np.testing.assert_array_equal(run_ort(ir.model, feeds)[0], run_ort(before, feeds)[0])

    # an edit inside an entry (its chain) counts as well
    fr.fuse_rules["pair"]["ops"].append("Relu")
    ir, opt = relu_pair()
    opt.fuse_ops()
    assert names(ir) == ["a", "b"] and len(seen) == 1
    fr.fuse_rules["pair"]["ops"].pop()
    fr.fuse_rules["pair"]["excl_npu"] = [relu_pair()[0].npu_target]
    relu_pair()[1].fuse_ops()
    assert len(seen) == 1

    del fr.fuse_rules["pair"]
    ir, opt = relu_pair()
    opt.fuse_ops()
    assert names(ir) == ["a", "b"] and len(seen) == 1

    # a set put in place of the module's own is the one read
    fr.convert_rules = {"pair": {"ops": ["Relu", "Relu"], "proc": merge}}
    ir, opt = relu_pair()
    opt.fuse_ops()
    assert names(ir) == ["py_f"]


def test_python_rule_edits_reach_the_graph_and_the_callers_table():
    rec = dict(name="x", dtype="int8", qtype="int8", qmethod="", min=[0.0], max=[1.0], scale=[0.1], zero_point=[0])

    def tune(graph, matched, quant_tab):
        matched[0].attribute.append(helper.make_attribute("tuned", 1))  # a direct edit of the message
        graph.set_input(matched[1], 0, "x")                            # an edit through the graph
        quant_tab["x"]["scale"] = [0.5]
        return [], []  # and the rule does not apply

    fr.fuse_rules["tune"] = {"ops": ["Relu", "Relu"], "proc": tune}
    ir, opt = relu_pair()
    tab = {"x": rec}
    opt.fuse_ops(tab)
    a, b = ir.model.graph.node
    assert [(x.name, x.i) for x in a.attribute] == [("tuned", 1)] and list(b.input) == ["x"]
    assert tab["x"]["scale"] == [0.5] and opt.quant_tab is tab


def test_python_rule_failures_reach_the_caller():
    def broken(graph, matched, quant_tab):
        raise KeyError("no such tensor")

    def bad_result(graph, matched, quant_tab):
        return None

    def foreign(graph, matched, quant_tab):
        return ["nowhere"], []

    def twice(graph, matched, quant_tab):
        return [matched[0], matched[0].name], [helper.make_node("Sigmoid", list(matched[0].input),
                                                                list(matched[0].output), name="s")]

    for proc, error, text in [(broken, KeyError, "no such tensor"),
                              (bad_result, TypeError, r"fuse_rules\['r'\] returned a value of type NoneType"),
                              (foreign, ValueError, "'nowhere' to remove, which the graph does not hold"),
                              (twice, ValueError, "The rule 'r' lists the node 'a' twice among the nodes to remove")]:
        fr.fuse_rules["r"] = {"ops": ["Relu"], "proc": proc}
        ir, opt = relu_pair()
        with pytest.raises(error, match=text):
            opt.fuse_ops()
        assert names(ir) == ["a", "b"]


def test_a_firing_the_checker_refuses_is_named_and_the_graph_keeps_its_nodes():
    # The checker runs in the rebuild that ends the sweep: its refusal names the rule that made
    # the node, and the model handed to it is the graph's again.
    def two_input_relu(graph, matched, quant_tab):
        return matched, [helper.make_node("Relu", [matched[0].input[0], matched[0].input[0]],
                                          [matched[1].output[0]], name="made")]

    fr.fuse_rules["bad_relu"] = {"ops": ["Relu", "Relu"], "proc": two_input_relu}
    model = relu_pair()[0].model
    ir = IRGraph(model)  # the weights in the model: its rebuilds run the checker
    ir.verbose = True
    with pytest.raises(onnx.checker.ValidationError, match=r"^The rule 'bad_relu' made a model the ONNX checker "
                                                           r"refuses: .*\(made\)"):
        pd.GraphOptimizer(ir, None, None, None).fuse_ops()
    assert names(ir) == ["made"]


@pytest.mark.parametrize("weights", ["in-model", "held-apart", "external-file"])
def test_a_second_writer_a_python_rule_adds_is_refused_wherever_the_weights_are(tmp_path, weights):
    # The rebuild checks only a graph whose weights are all in the model; the pass checks the
    # others itself, their weights left out of what the checker is sent.
    def second_writer(graph, matched, quant_tab):
        if "dup" in names(graph):
            return [], []
        return [], [helper.make_node("Tanh", [matched[0].input[0]], [matched[0].output[0]], name="dup")]

    fr.fuse_rules["dup_writer"] = {"ops": ["Relu", "Sigmoid"], "proc": second_writer}
    nodes = [helper.make_node("MatMul", ["x", "W"], ["t"], name="mm"), helper.make_node("Relu", ["t"], ["u"], name="a"),
             helper.make_node("Sigmoid", ["u"], ["y"], name="b")]
    model = make_model(nodes, [("x", [1, 4])], [("y", [1, 4])], [init("W", np.eye(4, dtype=np.float32))])
    if weights == "in-model":
        ir = IRGraph(model)
    elif weights == "held-apart":
        ir = IRGraph(model, initializer_dat={})
    else:
        path = str(tmp_path / "m.onnx")
        onnx.save_model(model, path, save_as_external_data=True, location="w.bin", size_threshold=0)
        ir = IRGraph(onnx.load(path, load_external_data=False), initializer_dat={}, ori_model_path=path)
    ir.verbose = True
    with pytest.raises(onnx.checker.ValidationError, match=r"^The rule 'dup_writer' made a model the ONNX checker "
                                                           r"refuses: .*'u' has been used as output names multiple"):
        pd.GraphOptimizer(ir, None, None, None).fuse_ops(passes=["dup_writer"])
    assert names(ir).count("dup") == 1


@pytest.mark.parametrize("entry, text", [
    ({"proc": print}, "it has no 'ops'"),
    ({"ops": [], "proc": print}, "its 'ops' is empty"),
    ({"ops": "Relu", "proc": print}, "its 'ops' is of type str, not a list of texts"),
    ({"ops": {"Relu"}, "proc": print}, "its 'ops' is of type set"),  # a chain has an order
    ({"ops": ["Relu", 3], "proc": print}, "its 'ops' holds a value of type int"),
    ({"ops": ["Relu"]}, "it has no 'proc'"),
    ({"ops": ["Relu"], "proc": "fuse_pair"}, "its 'proc' is of type str, which cannot be called"),
    ({"ops": ["Relu"], "proc": print, "excl_npu": None}, "its 'excl_npu' is of type NoneType"),
    ({"ops": ["Relu"], "proc": print, "n_pre_nodes": [1.5]}, "its 'n_pre_nodes' holds a value of type float"),
    (["Relu"], "it is of type list, not a dict"),
])
def test_entries_the_pass_cannot_use_are_refused_at_the_next_run(entry, text):
    fr.hardware_rules["bad"] = entry
    ir, opt = relu_pair()
    with pytest.raises(ValueError, match=r"^The rule entry hardware_rules\['bad'\] cannot be used: " + text):
        opt.fuse_ops()
    assert names(ir) == ["a", "b"]
    del fr.hardware_rules["bad"]
    opt.fuse_ops()  # mended, the next run goes through


def test_a_set_that_is_not_a_dict_is_refused():
    fr.fuse_rules = [("pair", {"ops": ["Relu"], "proc": print})]
    with pytest.raises(ValueError, match="vexo.api.fuse_rules.fuse_rules must be a dict of rule entries"):
        relu_pair()[1].fuse_ops()


@pytest.mark.parametrize("how", ["direct edit", "firing"])
def test_a_constant_read_by_a_node_a_rule_rewired_is_not_changed_in_place(how):
    # r2 first reads its own axes constant; the rule at r2 makes it read r1's constant k
    # (an edit of the message, or a firing that puts a node reading k in its place), and
    # only then does the rule at r1 give r1 new axes: k must stay as r2 now reads it.
    from vexo.api import node_kit as nk

    def rewire(graph, matched, quant_tab):
        if matched[0].name != "r2":
            return [], []
        if how == "direct edit":
            matched[0].input[1] = "k"
            return [], []
        new = helper.make_node("ReduceMax", [matched[0].input[0], "k"], [matched[0].output[0]], name="r2b")
        return [matched[0]], [new]

    def new_axes(graph, matched, quant_tab):
        nk.set_reduce_axes(graph, matched[0], [2])
        return [], []

    fr.fuse_rules = {"rewire": {"ops": ["ReduceMax"], "proc": rewire},
                     "new_axes": {"ops": ["ReduceMean"], "proc": new_axes}}
    fr.convert_rules, fr.hardware_rules = {}, {}
    nodes = [helper.make_node("ReduceMax", ["x", "k2"], ["z"], name="r2"),
             helper.make_node("ReduceMean", ["x", "k"], ["y"], name="r1")]
    inits = [helper.make_tensor("k", TensorProto.INT64, [1], [1]), helper.make_tensor("k2", TensorProto.INT64, [1], [0])]
    model = make_model(nodes, [("x", [2, 3, 4])], [("z", None), ("y", None)], inits, opset=18)
    ir = IRGraph(model, initializer_dat={})
    ir.verbose = True  # no progress bar
    pd.GraphOptimizer(ir, None, None, None).fuse_ops()
    by_name = {n.name: n for n in ir.model.graph.node}
    reader = by_name["r2" if how == "direct edit" else "r2b"]
    assert reader.input[1] == "k" and ir.get_const("k").tolist() == [1]
    assert by_name["r1"].input[1] != "k" and ir.get_const(by_name["r1"].input[1]).tolist() == [2]


def test_a_python_proc_reads_exact_positions_after_firings_that_shrink_the_list():
    # Each firing removes two nodes and places one, moving every later node; the moves of
    # a long run of firings must show in what `nodes` reads mid-pass.
    layers = 40
    nodes = []
    x = "x"
    for i in range(layers):
        nodes += [helper.make_node("Relu", [x], [f"a{i}"], name=f"ra{i}"),
                  helper.make_node("Relu", [f"a{i}"], [f"b{i}"], name=f"rb{i}"),
                  helper.make_node("Abs", [f"b{i}"], [f"c{i}"], name=f"s{i}")]
        x = f"c{i}"
    model = make_model(nodes, [("x", [1, 4, 1, 1])], [(x, [1, 4, 1, 1])])
    ir = IRGraph(model, initializer_dat={})
    ir.verbose = True
    wrong = []

    def merge(graph, matched, quant_tab):
        listed = [n.name for n in graph.model.graph.node]
        if graph.nodes != {n: i for i, n in enumerate(listed)}:
            wrong.append(matched[0].name)
        fused = helper.make_node("Relu", [matched[0].input[0]], [matched[1].output[0]], name=matched[0].name + "_f")
        return matched, [fused]

    fr.fuse_rules["pair"] = {"ops": ["Relu", "Relu"], "proc": merge}
    pd.GraphOptimizer(ir, None, None, None).fuse_ops()
    assert wrong == []
    assert [n for n in names(ir) if n.endswith("_f")] == [f"ra{i}_f" for i in range(layers)]


def conv_add():
    """x -> Conv (no bias) -> t -> Add(B) -> y."""
    nodes = [helper.make_node("Conv", ["x", "W"], ["t"], name="conv"), helper.make_node("Add", ["t", "B"], ["y"], name="add")]
    inits = [helper.make_tensor("W", TensorProto.FLOAT, [2, 3, 1, 1], np.arange(6, dtype=np.float32)),
             helper.make_tensor("B", TensorProto.FLOAT, [1, 2, 1, 1], [0.5, -1.5])]
    return make_model(nodes, [("x", [1, 3, 4, 4])], [("y", [1, 2, 4, 4])], inits)


def test_a_native_rule_called_from_python_shows_its_edits_in_the_callers_nodes():
    # Rules edit their matched nodes in place; a caller holding those nodes, a Python rule
    # that hands its own on among them, must see the edits, not the nodes as they were.
    native = fr.fuse_rules["fuse_add_into_conv"]["proc"]
    ir = IRGraph(conv_add(), initializer_dat={})
    conv, add = ir.model.graph.node
    assert [n.name for n in native(ir, [conv, add], {})[0]] == ["add"]
    assert (list(conv.input), list(conv.output)) == (["x", "W", "t_bias"], ["y"])
    assert conv == ir.model.graph.node[0]

    def delegate(graph, matched, quant_tab):
        return native(graph, matched, quant_tab)

    fr.fuse_rules = {"delegate": {"ops": ["Conv", "Add"], "proc": delegate}}
    fr.convert_rules, fr.hardware_rules = {}, {}
    model = conv_add()
    ir = IRGraph(model)
    ir.verbose = True  # no progress bar
    pd.GraphOptimizer(ir, None, None, None).fuse_ops()
    assert [(n.op_type, list(n.output)) for n in ir.model.graph.node] == [("Conv", ["y"])]
    feeds = random_feeds(model)
    np.testing.assert_allclose(run_ort(ir.model, feeds)[0], run_ort(model, feeds)[0], rtol=1e-6)


@pytest.mark.parametrize("shape_sets", [None, [[[1, 4]], [[3, 4]]]], ids=["static", "two-sets"])
def test_two_builders_of_one_rewrite_make_names_of_their_own(shape_sets):
    # The second builder's constant must not take the name the first one gave its output,
    # and a run for another shape set gets the same names again.
    from vexo.api.rules.utils import Graph

    def two_builders(graph, matched, quant_tab):
        first, second = Graph(graph), Graph(graph)
        t = first.op("Add", matched[0].input[0], np.ones(4, np.float32))
        second.op("Mul", t, np.full(4, 2.0, np.float32), outputs=matched[0].output[0])
        return matched, first.nodes + second.nodes

    fr.fuse_rules = {"two_builders": {"ops": ["Relu"], "proc": two_builders}}
    fr.convert_rules, fr.hardware_rules = {}, {}
    model = make_model([helper.make_node("Relu", ["x"], ["y"], name="r")], [("x", ["n", 4])], [("y", ["n", 4])])
    kw = {} if shape_sets is None else dict(dynamic_shapes={"x": [s[0] for s in shape_sets]}, dynamic_diff={})
    ir = IRGraph(model, **kw)
    ir.verbose = True  # no progress bar
    pd.GraphOptimizer(ir, None, None, None).fuse_ops()
    assert [n.op_type for n in ir.model.graph.node] == ["Add", "Mul"]
    onnx.checker.check_model(ir.model, full_check=True)
    for rows in (1, 3):
        x = np.linspace(-2, 2, 4 * rows, dtype=np.float32).reshape(rows, 4)
        np.testing.assert_allclose(run_ort(ir.model, {"x": x})[0], (x + 1) * 2, rtol=1e-6)


def test_a_python_rule_may_match_an_operator_that_takes_no_inputs():
    # A Constant has no inputs by its schema: the pass's refusal of a matched node short of
    # inputs is for malformed nodes, not for it.
    seen = []

    def constant_rule(graph, matched, quant_tab):
        seen.append(matched[0].name)
        return [], []

    fr.fuse_rules = {"constant_rule": {"ops": ["Constant"], "proc": constant_rule}}
    fr.convert_rules, fr.hardware_rules = {}, {}
    c = helper.make_node("Constant", [], ["c"], name="c", value=helper.make_tensor("v", TensorProto.FLOAT, [4], [1, 2, 3, 4]))
    model = make_model([c, helper.make_node("Add", ["x", "c"], ["y"], name="add")], [("x", [1, 4])], [("y", [1, 4])])
    ir = IRGraph(model)
    ir.verbose = True  # no progress bar
    pd.GraphOptimizer(ir, None, None, None).fuse_ops()
    assert seen and seen[0] == "c"
