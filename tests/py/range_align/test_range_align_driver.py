"""The range alignment driver: passes until nothing changes, the loop guard, the debug
report, and whole runs over small graphs whose aligned ranges follow from the rules."""
import numpy as np
import pytest

from onnx_models import init, make_model
from ra_helpers import act_graph, bn, bn_consts, graph, lstm_graph, node, q, rng, where_graph
from vexo.api import range_align as ra
from vexo.api.model_net import IRGraph

GUARD = "Exceed the max loop number, vexo model may be invalid!"


def run(ir, tab, logs, enable_log=True):
    assert ra.QuantOptimizer(ir).run(tab, enable_log) is tab
    return logs.debugs


def n_passes(debugs):
    """Passes made by a run that converged: each dirty pass reports, the clean one does not."""
    return debugs.count("range_align results:") + 1


def test_rule_table_and_shared_list():
    opt = ra.QuantOptimizer(graph([node("Relu", ["x"], ["y"])], {"x": [1]}, ["y"]))
    assert list(opt.ruler) == ["adjust_concat_split", "adjust_no_change_node", "adjust_relu", "adjust_tanh_sigmoid",
                               "adjust_avgpool", "adjust_hardswish", "adjust_lstm", "adjust_where_softmax"]
    assert opt.ruler["adjust_no_change_node"].ops is ra.no_change_node and len(ra.no_change_node) == 21
    assert opt.ruler["adjust_lstm"].ops == ["LSTM", "exLSTM"] and opt.ruler["adjust_relu"].proc is ra._p_adjust_relu
    assert ra.release is True and ra.file_suffix == ".so"


def test_graph_without_rule_nodes_makes_one_quiet_pass(logs):
    ir = graph([node("Conv", ["x", "w"], ["y"], name="conv")], {"x": [1, 1, 2, 2]}, ["y"], {"w": np.ones((1, 1, 1, 1))})
    tab = {"x": q("x", -1, 1), "y": q("y", -5, 5)}
    assert run(ir, tab, logs) == ["range_align ...", "range_align done.", ""]
    assert rng(tab, "y") == ([-5.0], [5.0])


@pytest.mark.parametrize("flag, quiet", [(0, True), (1, False), (np.bool_(False), True)])
def test_the_log_flag_takes_0_and_1_as_the_other_flags_do(flag, quiet, logs):
    ir = graph([node("Relu", ["x"], ["y"])], {"x": [1]}, ["y"])
    assert (run(ir, {}, logs, flag) == []) is quiet


@pytest.mark.parametrize("flag", [2, 1.0, "yes", None])
def test_another_log_flag_is_refused_by_name(flag):
    ir = graph([node("Relu", ["x"], ["y"])], {"x": [1]}, ["y"])
    with pytest.raises(TypeError, match=r"QuantOptimizer\.run\(enable_log\) must be True or False \(or 0 or 1\)"):
        ra.QuantOptimizer(ir).run({}, flag)


def concat_of_two_convs():
    nodes = [node("Conv", ["x", "w"], ["a"], name="conv_a"), node("Conv", ["x", "w"], ["b"], name="conv_b"),
             node("Concat", ["a", "b"], ["y"], name="cat", axis=1)]
    ir = graph(nodes, {"x": [1, 1, 2, 2]}, ["y"], {"w": np.ones((1, 1, 1, 1))})
    return ir, {"a": q("a", -2, 2), "b": q("b", 0, 5), "y": q("y", -1, 3)}, {"a": (-1, 2), "b": (0, 3)}


def relu_after_conv():
    nodes = [node("Conv", ["x", "w"], ["c"], name="conv"), node("Relu", ["c"], ["y"], name="relu")]
    ir = graph(nodes, {"x": [1, 1, 2, 2]}, ["y"], {"w": np.ones((1, 1, 1, 1))})
    return ir, {"c": q("c", -3, 6), "y": q("y", 0, 6)}, {"c": (0, 6)}


def sigmoid_after_scale_only_bn():
    ir = act_graph("Sigmoid", with_bn=True)
    tab = {"c": q("c", -4, 2), "t": q("t", -14, 3.5), "s": q("s", 0.0, 0.9)}
    # The window [-7, 7] clips t's minimum by -7 / -14; the BatchNormalization input follows.
    return ir, tab, {"t": (-7, 3.5), "c": (-4 * (-7 / -14), 2 * (3.5 / 3.5)), "s": (0.0, 0.9)}


def masked_softmax_through_where():
    ir = where_graph(between=("Reshape",))
    tab = {"s": q("s", -3, 5), "w": q("w", -1000, 5), "b0": q("b0", -1000, 5)}
    c_new = min(-3, 0) - 10
    return ir, tab, {"k": (c_new, c_new), "w": (c_new, 5), "b0": (c_new, 5)}


def lstm_with_h0():
    ir = lstm_graph(with_bn=True)
    tab = {"d": q("d", -8, 8), "e": q("e", -8, 8), "h0": q("h0", -2, 4), "c0": q("c0", -1, 1)}
    # h0 is limited to [-1, 1]; the data's BatchNormalization input scales by -1/-2 and 1/4.
    return ir, tab, {"h0": (-1, 1), "d": (-8 * 0.5, 8 * 0.25)}


def hardswish_wholly_below_minus_three_behind_a_concat():
    """x -> Conv -> c -> Concat(c, c) -> k -> HardSwish: k lies wholly below -3; an inverted range
    written for it once set the concatenation's rule against it pass after pass."""
    nodes = [node("Conv", ["x", "w"], ["c"], name="conv"), node("Concat", ["c", "c"], ["k"], name="cat", axis=1),
             node("HardSwish", ["k"], ["s"], name="hs")]
    model = make_model(nodes, [("x", [1, 1, 2, 2])], [("s", None)], [init("w", np.ones((1, 1, 1, 1), np.float32))],
                       opset=14)
    tab = {"c": q("c", -6.6, -3.28), "k": q("k", -6.6, -3.28), "s": q("s", 0, 0)}
    return IRGraph(model), tab, {"k": (-3.28, -3.28), "c": (-3.28, -3.28)}


@pytest.mark.parametrize("build", [concat_of_two_convs, relu_after_conv, sigmoid_after_scale_only_bn,
                                   masked_softmax_through_where, lstm_with_h0,
                                   hardswish_wholly_below_minus_three_behind_a_concat])
def test_whole_runs_reach_the_rules_ranges_within_the_pass_limit(build, logs):
    ir, tab, want = build()
    debugs = run(ir, tab, logs)
    for name, (lo, hi) in want.items():
        assert rng(tab, name) == ([float(lo)], [float(hi)]), name
    assert n_passes(debugs) == 2 and logs.warnings == []
    assert debugs[0] == "range_align ..." and debugs[-2:] == ["range_align done.", ""]


def test_results_list_the_nodes_in_visiting_order(logs):
    nodes = [node("Conv", ["x", "w"], ["c1"], name="conv_1"), node("Relu", ["c1"], ["r1"], name="relu_1"),
             node("Conv", ["r1", "w"], ["c2"], name="conv_2"), node("Relu", ["c2"], ["r2"], name="relu_2")]
    ir = graph(nodes, {"x": [1, 1, 2, 2]}, ["r2"], {"w": np.ones((1, 1, 1, 1))})
    tab = {"c1": q("c1", -1, 1), "r1": q("r1", 0, 1), "c2": q("c2", -1, 1), "r2": q("r2", 0, 1)}
    assert run(ir, tab, logs)[1:3] == ["range_align results:", "    adjust_relu: ['relu_2', 'relu_1']"]


def sigmoid_against_a_pool():
    """x -> Split -> a, b -> Concat -> c -> AveragePool -> p -> Sigmoid -> s -> AveragePool -> y:
    the Sigmoid clips p into its window and the pool hands p the concatenation's wider range
    again, pass after pass."""
    nodes = [node("Split", ["x"], ["a", "b"], name="split", axis=1), node("Concat", ["a", "b"], ["c"], name="cat", axis=1),
             node("AveragePool", ["c"], ["p"], name="pool", kernel_shape=[1, 1]), node("Sigmoid", ["p"], ["s"], name="sig"),
             node("AveragePool", ["s"], ["y"], name="pool2", kernel_shape=[1, 1])]
    ir = graph(nodes, {"x": [1, 2, 2, 2]}, ["y"])
    tab = {"x": q("x", -7, 4), "a": q("a", -1, 2.5), "b": q("b", -8.5, 0.8), "c": q("c", -3, 8), "p": q("p", -5, 4.3),
           "s": q("s", -4.7, 4), "y": q("y", -3.2, 8.3)}
    return ir, tab


@pytest.mark.parametrize("enable_log", [True, False])
def test_loop_guard_warns_after_the_fourth_pass(enable_log, logs):
    ir, tab = sigmoid_against_a_pool()
    debugs = run(ir, tab, logs, enable_log)
    assert logs.warnings == [GUARD]
    if enable_log:
        assert "    adjust_tanh_sigmoid: ['sig']" in debugs and debugs[-2:] == ["range_align done.", ""]
        # Three passes change something; the fourth, which finds nothing left to change and so
        # reports no results, still meets the limit: the guard counts passes, not changes.
        assert debugs.count("range_align results:") == 3
    else:
        assert debugs == []


def test_a_locked_hardswish_input_leaves_the_batchnorm_in_front_alone(logs):
    # A QAT graph below full optimisation keeps the HardSwish input's calibrated minimum: the
    # BatchNormalization input is not scaled for a raise that never happens, and the run ends.
    ir = act_graph("HardSwish", with_bn=True, qat=True, opt_level=2)
    tab = {"c": q("c", -2, 5), "t": q("t", -6, 4), "s": q("s", 0, 4)}
    debugs = run(ir, tab, logs)
    assert rng(tab, "c") == ([-2.0], [5.0]) and logs.warnings == [] and n_passes(debugs) == 1


def test_forbidden_names_last_one_run(logs):
    """x -> AveragePool -> p -> Relu -> y: the pool locks p against the Relu's range."""
    nodes = [node("AveragePool", ["x"], ["p"], name="pool", kernel_shape=[1, 1]), node("Relu", ["p"], ["y"], name="relu")]
    ir = graph(nodes, {"x": [1, 1, 2, 2]}, ["y"])
    tab = {"x": q("x", -2, 2), "p": q("p", -1, 1), "y": q("y", 0, 1)}
    opt = ra.QuantOptimizer(ir)
    # Pass 1: the Relu (visited first) gives p y's range, the pool puts x's back and locks
    # it; pass 2: the Relu is refused, so the run ends instead of see-sawing to the guard.
    debugs = run(ir, tab, logs)
    assert rng(tab, "p") == ([-2.0], [2.0]) and n_passes(debugs) == 2 and logs.warnings == []
    assert "    adjust_relu: ['relu']" in debugs
    logs.clear()
    opt.run(tab)
    # A new run starts unlocked: the Relu fires again in its first pass.
    assert "    adjust_relu: ['relu']" in logs.debugs and rng(tab, "p") == ([-2.0], [2.0])
