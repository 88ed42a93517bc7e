"""The equalisation objects' frame and the pair search: which convolutions share one channel
space through channel-preserving operators, and what blocks a pair."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model
import vexo.api.flow_balance as fb
import vexo.api.kernel_balance as kb
from vexo.api.model_net import IRGraph


def test_new_objects_and_module_constants():
    ir = IRGraph(conv_chain(["Relu"]))
    param, tab = {}, {}
    f, k, k2 = fb.Flow_Balance(ir, param, tab), kb.Kernel_Balance(ir, param, tab), kb.Kernel_Balance(ir, param, tab)
    assert (f.optimize_level, f.iterations, f.act, f.entropy) == (1, 1, {}, {})
    for name in ("including_bias", "including_act", "bias_multiplier", "act_multiplier", "value_threshold"):
        assert not hasattr(f, name)
    assert (k.iterations, k.including_bias, k.including_act) == (2, False, False)
    assert (k.bias_multiplier, k.act_multiplier, k.value_threshold) == (0.5, 0.5, 0.5)
    assert k.ir is ir and k.param is param and k.quant_tab is tab and k2.ir is ir
    k.act = {"t": np.ones((2, 1), np.float32)}
    assert k2.act == {}
    assert fb.ABSOLUTE_MAX == (1,) and kb.SQUARE_MEAN == (4,) and fb.ABSOLUTE_MAX is kb.ABSOLUTE_MAX
    assert fb.EQUALIZATION_OPERATION_TYPE == {"Conv", "ConvTranspose"}
    assert fb.OPTIMIZATION_LAYERTYPE_CONFIG[2] - fb.OPTIMIZATION_LAYERTYPE_CONFIG[1] == {"Add", "Sub"}
    assert len(kb.OPTIMIZATION_LAYERTYPE_CONFIG[1]) == 8


def conv_chain(between, last="Conv"):
    """Conv a -> the given ops -> `last` b; a 1-input op reads the previous tensor."""
    wa, wb = init("wa", np.ones((4, 3, 1, 1), np.float32)), init("wb", np.ones((4, 4, 1, 1), np.float32))
    nodes = [helper.make_node("Conv", ["x", "wa"], ["t0"], name="a")]
    for i, op in enumerate(between):
        nodes.append(helper.make_node(op, [f"t{i}"], [f"t{i + 1}"], name=f"op{i}"))
    nodes.append(helper.make_node(last, [f"t{len(between)}", "wb"], ["y"], name="b"))
    return make_model(nodes, [("x", [1, 3, 4, 4])], [("y", None)], [wa, wb])


def names(result):
    return None if result[0] is None else result[1]


def search(model, start="a", level=1):
    ir = IRGraph(model)
    obj = kb.Kernel_Balance(ir, {}, {})
    obj.optimize_level = level
    down = obj.find_down_node(start)
    up = obj.find_up_node(down[0]) if down[0] else (None, None)
    return names(down), names(up)


@pytest.mark.parametrize("cls", [fb.Flow_Balance, kb.Kernel_Balance])
@pytest.mark.parametrize("graph", [conv_chain(["Relu"]), None, "model.onnx"], ids=["model", "none", "path"])
def test_something_other_than_a_graph_is_refused_by_name(cls, graph):
    with pytest.raises(TypeError, match=r"ir must be an IRGraph, not (ModelProto|NoneType|str)"):
        cls(graph, {}, {})


@pytest.mark.parametrize("attr,value,match", [
    ("act", [("t", np.ones((2, 1), np.float32))], "act must be a dict of tensor names, not list"),
    ("act", {1: np.ones((2, 1), np.float32)}, "act keys must be tensor names, not int 1"),
    ("entropy", [0.5], "entropy must be a dict of tensor names, not list"),
    ("entropy", {("t",): 0.5}, r"entropy keys must be tensor names, not tuple \('t',\)"),
])
def test_maps_set_by_the_caller_are_dicts_of_names(attr, value, match):
    obj = kb.Kernel_Balance(IRGraph(conv_chain(["Relu"])), {}, {})
    setattr(obj, attr, {"t": np.ones((2, 1), np.float32)} if attr == "act" else {"t": 1.0})
    with pytest.raises(TypeError, match=match):
        setattr(obj, attr, value)
    assert list(getattr(obj, attr)) == ["t"]  # the map it held is kept


@pytest.mark.parametrize("between,last,level,down,up", [
    (["Relu", "Identity"], "ConvTranspose", 1, ["b"], ["a"]),
    ([], "Conv", 1, ["b"], ["a"]),
    (["Relu", "Sigmoid"], "Conv", 1, None, None),
    (["Concat"], "Conv", 1, None, None),
    (["Reshape"], "Conv", 1, None, None),
    (["LeakyRelu", "MaxPool"], "Conv", 1, ["b"], ["a"]),
])
def test_chains(between, last, level, down, up):
    model = conv_chain(between, last)
    for n in model.graph.node:
        if n.op_type == "MaxPool":
            n.attribute.append(helper.make_attribute("kernel_shape", [1, 1]))
        if n.op_type == "Concat":
            n.attribute.append(helper.make_attribute("axis", 1))
        if n.op_type == "Reshape":
            n.input.append("shape")
            model.graph.initializer.append(init("shape", np.array([1, 4, 4, 4], np.int64)))
    assert search(model, level=level) == (down, up)


def fan_model():
    """Conv a -> Relu -> MaxPool -> Conv b and ConvTranspose c; a's output also read by Relu only."""
    nodes = [helper.make_node("Conv", ["x", "wa"], ["ca"], name="a"),
             helper.make_node("Relu", ["ca"], ["r"], name="relu"),
             helper.make_node("MaxPool", ["r"], ["p"], name="pool", kernel_shape=[1, 1]),
             helper.make_node("Conv", ["p", "wb"], ["yb"], name="b"),
             helper.make_node("ConvTranspose", ["p", "wc"], ["yc"], name="c")]
    return make_model(nodes, [("x", [1, 3, 4, 4])], [("yb", None), ("yc", None)],
                      [init("wa", np.ones((4, 3, 1, 1), np.float32)), init("wb", np.ones((2, 4, 1, 1), np.float32)),
                       init("wc", np.ones((4, 2, 1, 1), np.float32))])


def test_fan_out_to_every_consumer_and_graph_left_as_it_was():
    model = fan_model()
    ir = IRGraph(model)
    before = {k: [n.name for n in ir.next_nodes(k)] for k in ("ca", "r", "p")}
    obj = fb.Flow_Balance(ir, {}, {})
    down_nodes, down_names = obj.find_down_node(ir.model.graph.node[0])
    assert down_names == ["b", "c"] and [n.op_type for n in down_nodes] == ["Conv", "ConvTranspose"]
    assert obj.find_up_node(down_nodes)[1] == ["a"]
    assert obj.find_up_node([]) == ([], [])
    assert {k: [n.name for n in ir.next_nodes(k)] for k in ("ca", "r", "p")} == before


def two_branch(other="conv", op="Add"):
    """Convs a and d meet in `op`, which feeds Conv c; `other` is what the Add's second input is."""
    nodes = [helper.make_node("Conv", ["x", "wa"], ["ca"], name="a")]
    if other == "conv":
        nodes.append(helper.make_node("Conv", ["x", "wd"], ["cd"], name="d"))
        second = "cd"
    elif other in ("Relu", "Identity", "MaxPool"):
        # a pass-through branch that starts at a graph input, which no layer scales
        kw = {"kernel_shape": [1, 1]} if other == "MaxPool" else {}
        nodes.append(helper.make_node(other, ["g"], ["cd"], name="from_g", **kw))
        second = "cd"
    elif other == "concat":
        nodes.append(helper.make_node("Concat", ["x", "x"], ["cd0"], name="cat", axis=1))
        nodes.append(helper.make_node("Slice", ["cd0", "st", "en", "ax"], ["cd"], name="sl"))
        second = "cd"
    else:
        second = other  # a constant or a graph input
    nodes += [helper.make_node(op, ["ca", second], ["s"], name="join"),
              helper.make_node("Conv", ["s", "wc"], ["y"], name="c")]
    inits = [init("wa", np.ones((4, 3, 1, 1), np.float32)), init("wd", np.ones((4, 3, 1, 1), np.float32)),
             init("wc", np.ones((2, 4, 1, 1), np.float32)), init("k", np.ones((1, 4, 1, 1), np.float32)),
             init("st", np.array([0], np.int64)), init("en", np.array([4], np.int64)), init("ax", np.array([1], np.int64))]
    inputs = [("x", [1, 3, 4, 4]), ("g", [1, 4, 4, 4])]
    model = make_model(nodes, inputs, [("y", None)], inits)
    return model


@pytest.mark.parametrize("other,op,level,down,up", [
    ("conv", "Add", 1, None, None),              # Add blocks at level 1
    ("conv", "Add", 2, ["c"], ["a", "d"]),       # both branches become upstream
    ("conv", "Sub", 2, ["c"], ["a", "d"]),
    ("concat", "Add", 2, ["c"], None),           # the other branch's producer blocks the pair
    ("k", "Add", 2, None, None),                 # scaling does not commute with adding a constant
    ("g", "Sub", 2, None, None),                 # nor with subtracting a graph input
    ("Relu", "Add", 2, ["c"], None),             # nor when the graph input comes through an activation
    ("Identity", "Sub", 2, ["c"], None),
    ("MaxPool", "Add", 2, ["c"], None),
])
def test_level_two_joins(other, op, level, down, up):
    assert search(two_branch(other, op), level=level) == (down, up)


def test_level_two_join_reached_twice_collects_once():
    nodes = [helper.make_node("Conv", ["x", "wa"], ["ca"], name="a"),
             helper.make_node("Relu", ["ca"], ["r"], name="relu"),
             helper.make_node("Identity", ["r"], ["i"], name="id"),
             helper.make_node("Add", ["r", "i"], ["s"], name="join"),
             helper.make_node("Conv", ["s", "wc"], ["y"], name="c")]
    model = make_model(nodes, [("x", [1, 3, 4, 4])], [("y", None)],
                       [init("wa", np.ones((4, 3, 1, 1), np.float32)), init("wc", np.ones((2, 4, 1, 1), np.float32))])
    assert search(model, level=2) == (["c"], ["a"])


def test_branches_that_join_again_and_again_are_walked_once():
    # s = s + relu(s), 60 times: each join doubles the paths to everything before it.
    nodes, s = [helper.make_node("Conv", ["x", "wa"], ["s0"], name="a")], "s0"
    for i in range(60):
        nodes += [helper.make_node("Relu", [s], [f"r{i}"], name=f"relu{i}"),
                  helper.make_node("Add", [s, f"r{i}"], [f"s{i + 1}"], name=f"add{i}")]
        s = f"s{i + 1}"
    nodes.append(helper.make_node("Conv", [s, "wc"], ["y"], name="c"))
    model = make_model(nodes, [("x", [1, 3, 4, 4])], [("y", None)],
                       [init("wa", np.ones((4, 3, 1, 1), np.float32)), init("wc", np.ones((2, 4, 1, 1), np.float32))])
    assert search(model, level=2) == (["c"], ["a"])


def test_prelu_slope_constant_passes_node_slope_blocks():
    model = conv_chain([])
    nodes = list(model.graph.node)
    prelu = helper.make_node("PRelu", ["t0", "slope"], ["p"], name="prelu")
    nodes[1].input[0] = "p"
    model.graph.ClearField("node")
    model.graph.node.extend([nodes[0], prelu, nodes[1]])
    model.graph.initializer.append(init("slope", np.full((4, 1, 1), 0.1, np.float32)))
    assert search(model) == (["b"], ["a"])

    model.graph.initializer.pop()
    model.graph.node.insert(0, helper.make_node("Constant", [], ["slope"], name="k",
                                                value=helper.make_tensor("v", 1, [4, 1, 1], [0.1] * 4)))
    assert search(model) == (["b"], None)

    # A slope a convolution computes would be rescaled with the data it gates.
    model.graph.node[0].CopyFrom(helper.make_node("Conv", ["x", "ws"], ["slope"], name="k"))
    model.graph.initializer.append(init("ws", np.ones((4, 3, 1, 1), np.float32)))
    assert search(model) == (["b"], None)


def test_no_consumer_and_graph_input_give_empty_lists():
    nodes = [helper.make_node("Conv", ["x", "wa"], ["y"], name="a"), helper.make_node("Conv", ["x", "wb"], ["z"], name="b")]
    model = make_model(nodes, [("x", [1, 3, 4, 4])], [("y", None), ("z", None)],
                       [init("wa", np.ones((4, 3, 1, 1), np.float32)), init("wb", np.ones((4, 3, 1, 1), np.float32))])
    ir = IRGraph(model)
    obj = fb.Flow_Balance(ir, {}, {})
    assert obj.find_down_node("a") == ([], [])
    assert obj.find_up_node(["b"]) == ([], [])


def test_unknown_level_fails_the_search_and_run_reports_it(logs):
    ir = IRGraph(conv_chain(["Relu"]))
    obj = kb.Kernel_Balance(ir, {}, {})
    obj.optimize_level = 3
    with pytest.raises(KeyError, match="optimize_level 3 .* it takes 1 or 2"):
        obj.find_down_node("a")
    before = ir.get_const("wa").copy()
    obj.run()
    assert np.array_equal(ir.get_const("wa"), before)
    warned = [t for lv, t in logs if lv == "WARNING"]
    assert len(warned) == 1 and "was skipped" in warned[0] and "KeyError" in warned[0]


def test_tensor_handed_out_inside_the_pair_blocks_it():
    model = conv_chain(["Relu"])
    model.graph.output.append(helper.make_tensor_value_info("t1", 1, None))  # the Relu's output
    assert search(model) == (None, None)
    model = conv_chain(["Relu"])
    model.graph.output.append(helper.make_tensor_value_info("t0", 1, None))  # the upstream Conv's own
    assert search(model) == (None, None)
