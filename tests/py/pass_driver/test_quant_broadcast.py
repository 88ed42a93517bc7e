"""Quantisation-table upkeep after a rewrite: ranges across the rule's layout operators,
float16 islands behind float converters, and the weight and bias records."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from onnx_models import init, make_model, vi
from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph


def par(name, dtype="int8", lo=(-1.0,), hi=(1.0,), **kw):
    rec = {"name": name, "dtype": dtype, "qtype": "asym", "qmethod": "layer", "min": list(lo), "max": list(hi),
           "scale": [0.01], "zero_point": [0]}
    rec.update(kw)
    return rec


def node(op, ins, outs, name, **attrs):
    return helper.make_node(op, ins, outs, name=name, **attrs)


def graph():
    """x -> Relu(a) -> b -> Sigmoid -> y, with an int64 side tensor s."""
    nodes = [node("Relu", ["x"], ["b"], "a"), node("Sigmoid", ["b"], ["y"], "sig"), node("Shape", ["x"], ["s"], "sh")]
    m = make_model(nodes, [vi("x", [1, 4])], [vi("y", [1, 4]), vi("s", [2], TensorProto.INT64)],
                   [init("w", np.arange(4, dtype=np.float32).reshape(1, 4) - 1.5), init("k", np.ones(2, np.int64))])
    return IRGraph(m)


def test_empty_table_changes_nothing():
    ir, tab, add = graph(), {}, [node("Reshape", ["b", "k"], ["n"], "r")]
    pd._broadcast_quant_tab(ir, tab, [], [], add, "rule")
    assert tab == {} and [n.name for n in add] == ["r"]


def test_ranges_follow_layout_operators():
    ir = graph()
    # forward: a Reshape from b (recorded) to a new tensor n
    tab = {"b": par("b", lo=[-2.0], hi=[3.0])}
    pd._broadcast_quant_tab(ir, tab, [], [], [node("Reshape", ["b", "k"], ["n"], "r")], "rule")
    assert tab["n"] == dict(par("n", lo=[-2.0], hi=[3.0]), scale=[], zero_point=[])

    # backward, through a chain Reshape(x -> m) then Transpose(m -> b): the new m takes the
    # output side's range; x, whose values the rewrite did not change, keeps its record
    tab = {"b": par("b", lo=[-2.0], hi=[3.0]), "x": par("x", lo=[-9.0], hi=[9.0])}
    add = [node("Reshape", ["x", "k"], ["m"], "r"), node("Transpose", ["m"], ["b"], "t")]
    pd._broadcast_quant_tab(ir, tab, [], [], add, "rule")
    assert (tab["m"]["min"], tab["m"]["max"]) == ([-2.0], [3.0])
    assert tab["x"] == par("x", lo=[-9.0], hi=[9.0])

    # the forward pass keeps the record of a tensor whose values the rewrite kept (a model
    # output), and gives one it rewrote (read by nothing outside the rule) its input's range
    tab = {"b": par("b", lo=[-2.0], hi=[3.0]), "y": par("y", lo=[0.0], hi=[1.0])}
    pd._broadcast_quant_tab(ir, tab, [], [], [node("Reshape", ["b", "k"], ["y"], "r")], "rule")
    assert tab["y"]["min"] == [0.0]
    tab = {"b": par("b", lo=[-2.0], hi=[3.0]), "n": par("n", lo=[0.0], hi=[1.0])}
    pd._broadcast_quant_tab(ir, tab, [], [], [node("Reshape", ["b", "k"], ["n"], "r")], "rule")
    assert (tab["n"]["min"], tab["n"]["max"]) == ([-2.0], [3.0])


@pytest.mark.parametrize("mode", ["nearest", "linear", "cubic"])
def test_only_a_nearest_resize_shares_its_range(mode):
    # An interpolating Resize's values lie between its samples (a cubic one's beyond them):
    # its output's range is not its input's; a linear one's input range covers its output.
    ir = graph()
    tab = {"b": par("b", lo=[-2.0], hi=[3.0])}
    add = [node("Transpose", ["x"], ["m"], "t"), node("Resize", ["m", "", "sc"], ["b"], "rs", mode=mode)]
    pd._broadcast_quant_tab(ir, tab, [], [], add, "rule")
    assert ("m" in tab and tab["m"]["min"] == [-2.0]) == (mode == "nearest")
    tab = {"b": par("b", lo=[-2.0], hi=[3.0])}
    pd._broadcast_quant_tab(ir, tab, [], [], [node("Resize", ["b", "", "sc"], ["n"], "rs", mode=mode)], "rule")
    assert ("n" in tab and tab["n"]["min"] == [-2.0]) == (mode != "cubic")


def test_tensor_without_parameters_becomes_a_float16_island():
    ir = graph()
    # a rule replaces Relu(x -> b) by Exp(x -> e) and Neg(e -> b): e is new and has no record
    tab = {"x": par("x"), "b": par("b", dtype="int16")}
    add = [node("Exp", ["x"], ["e"], "exp"), node("Neg", ["e"], ["b"], "neg")]
    matched = [ir.model.graph.node[0]]
    pd._broadcast_quant_tab(ir, tab, matched, matched, add, "rule")
    assert [(n.op_type, list(n.input), list(n.output)) for n in add] == [
        ("exDataConvert", ["x"], ["x__float_exp"]),
        ("Exp", ["x__float_exp"], ["e"]),
        ("Neg", ["e"], ["b__float"]),
        ("exDataConvert", ["b__float"], ["b"]),
    ]
    conv_attrs = [{a.name: a.s.decode() for a in n.attribute} for n in (add[0], add[3])]
    assert conv_attrs == [{"i_dtype": "int8", "o_dtype": "float16"}, {"i_dtype": "float16", "o_dtype": "int16"}]
    assert [add[0].name, add[3].name] == ["x__float_exp", "b__float"]
    for name in ("e", "x__float_exp", "b__float"):
        assert tab[name]["dtype"] == "float16" and tab[name]["qmethod"] == "layer" and tab[name]["min"] == []
    assert tab["b"]["dtype"] == "int16"  # the quantised side keeps its record


def test_converter_names_avoid_the_graphs_own():
    # The graph already holds tensors under the names the converters would take: each new
    # tensor must still have one producer, and the island stays wired through its converters.
    nodes = [node("Relu", ["x"], ["b"], "a"), node("Neg", ["x"], ["x__float_exp"], "u1"),
             node("Neg", ["x"], ["b__float"], "u2"), node("Sum", ["b", "x__float_exp", "b__float"], ["y"], "s")]
    ir = IRGraph(make_model(nodes, [vi("x", [1, 4])], [vi("y", [1, 4])]))
    tab = {n: par(n) for n in ("x", "b", "x__float_exp", "b__float", "y")}
    before = {k: dict(v) for k, v in tab.items()}
    add = [node("Exp", ["x"], ["e"], "exp"), node("Neg", ["e"], ["b"], "neg")]
    matched = [ir.model.graph.node[0]]
    pd._broadcast_quant_tab(ir, tab, matched, matched, add, "rule")
    kept = [n for n in ir.model.graph.node if n.name != "a"]
    made = [o for n in kept + add for o in n.output]
    assert len(made) == len(set(made))
    cin, exp, neg, cout = add
    assert (cin.op_type, cout.op_type) == ("exDataConvert", "exDataConvert")
    assert cin.input[0] == "x" and exp.input[0] == cin.output[0] and cin.name == cin.output[0]
    assert cout.output[0] == "b" and neg.output[0] == cout.input[0] and cout.name == cout.input[0]
    for name in ("x__float_exp", "b__float"):   # the user's tensors keep their records
        assert tab[name] == before[name]
    for name in (cin.output[0], cout.input[0]):
        assert tab[name]["dtype"] == "float16"


@pytest.mark.parametrize("add, missing", [
    # a new tensor feeding a Reshape to an int64 graph tensor takes int64 across it: not missing
    ([node("Identity", ["x"], ["t"], "i"), node("Reshape", ["t", "k"], ["s"], "r")], False),
    # an int64 graph tensor is never missing
    ([node("Relu", ["s"], ["q"], "q")], False),
    # no quantised neighbour: missing, but no converter and no record
    ([node("Exp", ["x"], ["e"], "exp"), node("Neg", ["e"], ["z"], "neg")], True),
])
def test_what_is_missing(add, missing):
    ir = graph()
    tab = {"y": par("y")}
    n_add = len(add)
    pd._broadcast_quant_tab(ir, tab, [], [], add, "rule")
    assert len(add) == n_add and list(tab) == ["y"]


def weighted(op, a_const=False, b=None, a_dtype="int16"):
    """A node of `op` over the activation x (or the constant w first) and the constant w."""
    ins = ["w", "x"] if a_const else ["x", "w"]
    if b is not None:
        ins.append("bias")
    inits = [init("w", np.arange(8, dtype=np.float32).reshape(2, 1, 2, 2) - 3.0 if op == "Conv"
                  else np.arange(4, dtype=np.float32).reshape(1, 4) - 1.5)]
    if b is not None:
        inits.append(init("bias", b))
    shape = [1, 1, 3, 3] if op == "Conv" else [1, 4]
    m = make_model([node(op, ins, ["y"], "n")], [vi("x", shape)], [vi("y", None)], inits)
    ir = IRGraph(m)
    return ir, {"x": par("x", dtype=a_dtype)}


def test_weight_and_bias_records():
    ir, tab = weighted("Add")
    pd._fill_missing_weight_q_par(ir, list(ir.model.graph.node), tab)
    w = tab["w"]
    assert (w["dtype"], w["qtype"], w["qmethod"], w["min"], w["max"]) == ("int16", "asym", "layer", [-1.5], [1.5])
    assert w["ori_min"] == w["min"] and w["scale"] == []

    ir, tab = weighted("Add", a_const=True)  # the constant first: still the weight
    pd._fill_missing_weight_q_par(ir, list(ir.model.graph.node), tab)
    assert "w" in tab

    ir, tab = weighted("Conv", b=np.array([0.5, -0.25], np.float32))
    pd._fill_missing_weight_q_par(ir, list(ir.model.graph.node), tab)
    assert (tab["w"]["qmethod"], tab["w"]["min"], tab["w"]["max"]) == ("channel", [-3.0, 1.0], [0.0, 4.0])
    assert (tab["bias"]["qmethod"], tab["bias"]["min"], tab["bias"]["max"]) == ("channel", [0.5, -0.25], [0.5, -0.25])

    # no activation record: nothing new, but an existing weight record without range is filled
    ir, tab = weighted("Mul")
    tab = {"w": dict(par("w", lo=[], hi=[]), qmethod="channel")}
    pd._fill_missing_weight_q_par(ir, list(ir.model.graph.node), tab)
    assert list(tab) == ["w"] and tab["w"]["min"] == [-1.5] and tab["w"]["qmethod"] == "layer"

    # an unquantised input (the slope of PRelu) gets no record
    ir, tab = weighted("PRelu")
    pd._fill_missing_weight_q_par(ir, list(ir.model.graph.node), tab)
    assert list(tab) == ["x"]


def in_dependency_order(model):
    known = {i.name for i in model.graph.input} | {t.name for t in model.graph.initializer}
    for n in model.graph.node:
        if any(i and i not in known for i in n.input):
            return False
        known.update(n.output)
    return True


@pytest.mark.parametrize("x_shape,missing", [([1, 8, 32], ["x"]), ([2, 8, 32], ["x"]), ([1, 8, 32], []),
                                             ([8, 32], ["x"])])
def test_the_pass_places_an_islands_converters_after_their_producers(x_shape, missing):
    # A MatMul lowered with layout operators around it, on a table without the graph input:
    # the output converter the table upkeep appends must not leave its readers above it.
    m = make_model([node("MatMul", ["x", "w"], ["y"], "mm"), node("Relu", ["y"], ["z"], "r")],
                   [vi("x", x_shape)], [vi("z", None)], [init("w", np.ones([32, 24], np.float32))])
    ir = IRGraph(m, initializer_dat={})
    ir.verbose = True
    tab = {n: par(n) for n in ("x", "y", "z") if n not in missing}
    pd.GraphOptimizer(ir, None, None, None).fuse_ops(tab, passes=["convert_matmul_to_exdotproduct"],
                                                     check_disable=True)
    fused = ir.model.graph.node
    assert in_dependency_order(ir.model)
    assert all(ir.get_shape(o) for n in fused for o in n.output)
    cvts = [i for i, n in enumerate(fused) if n.op_type == "exDataConvert"]
    assert bool(cvts) == bool(missing)
    for i in cvts:
        assert fused[i].input[0] in fused[i - 1].output


@pytest.mark.filterwarnings("ignore:.*deprecated:DeprecationWarning", "ignore:The feature will be removed",
                            "ignore::torch.jit.TracerWarning", "ignore:no signature found")
def test_transformer_encoder_with_a_table_of_every_node_output(tmp_path):
    # Attention and MLP MatMuls lowered around layout operators, LayerNorms and GELU: the
    # graph input has no record, so the first projection becomes a float16 island.
    torch = pytest.importorskip("torch")
    from torch_models import EncoderBlock, export

    torch.manual_seed(0)
    net = torch.nn.Sequential(EncoderBlock(16, 2), EncoderBlock(16, 2)).eval()
    model = export(net, (1, 8, 16), tmp_path, check_trace=False)
    ir = IRGraph(model, initializer_dat={})
    ir.constant_to_initializer()
    ir.rebuild()
    ir.verbose = True
    tab = {o: par(o) for n in ir.model.graph.node for o in n.output}
    pd.GraphOptimizer(ir, None, None, None).fuse_ops(tab, check_disable=True)
    fused = ir.model.graph.node
    assert in_dependency_order(ir.model)
    assert all(ir.get_shape(o) is not None for n in fused for o in n.output)
    cvts = [n for n in fused if n.op_type == "exDataConvert"]
    assert cvts and all(tab[n.output[0]]["dtype"] == "float16" or tab[n.input[0]]["dtype"] == "float16"
                        for n in cvts)
