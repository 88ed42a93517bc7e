"""The range rules that bound a range: Tanh/Sigmoid/HardSigmoid, HardSwish, LSTM's initial
states and the masking constant in front of a softmax."""
import copy

import numpy as np
import pytest

from ra_helpers import act_graph, graph, lstm_graph, node, node_of, q, rng, where_graph
from vexo.api import range_align as ra
from vexo.api.model_net import IRGraph


# ---- Tanh / Sigmoid / HardSigmoid


@pytest.mark.parametrize("op, attrs, inp, want, changed", [
    ("Tanh", {}, (-10, 5), (-3.2, 3.2), True),
    ("Tanh", {}, (-1, 2), (-1, 2), False),
    ("Tanh", {}, (None, None), (-3.2, 3.2), True),
    ("HardSigmoid", {}, (-5, 5), (-2.5, 2.5), True),
    ("HardSigmoid", {"alpha": 0.25, "beta": 0.5}, (-5, 5), (-2.0, 2.0), True),
    # a falling slope reaches 1 below the point where it reaches 0: the same window
    ("HardSigmoid", {"alpha": -0.25, "beta": 0.5}, (-5, 5), (-2.0, 2.0), True),
    ("HardSigmoid", {"alpha": -0.5, "beta": 0.5}, (-1, 0.5), (-1.0, 0.5), False),
])
def test_activation_input_is_clipped_into_its_window(op, attrs, inp, want, changed):
    ir = act_graph(op, **attrs)
    tab = {"c": q("c", *inp), "s": q("s", -1, 1), "r": q("r", -1, 1)}
    forbid = []
    assert ra._p_adjust_tanh_sigmoid(ir, node_of(ir, "act"), tab, forbid) is changed
    assert rng(tab, "c") == ([want[0]], [want[1]])
    assert rng(tab, "s") == rng(tab, "r") == ([-1.0], [1.0]) and forbid == []   # no broadcast


@pytest.mark.parametrize("inp, out, want_in, want_out", [
    ((-20, 3), (0, 0.95), (-7, 3), (0, 0.95)),
    ((-2, 9), (0, 0.99), (-2, 7), (0, 1)),          # saturating input: the full output range
    ((-1, 2), (0.1, 0.3), (-1, 2), (0.1, 0.5)),     # the output maximum is at least 0.5
])
def test_sigmoid_broadcasts_its_output_range_down_and_locks_it(inp, out, want_in, want_out):
    ir = act_graph("Sigmoid")
    tab = {"c": q("c", *inp), "s": q("s", *out), "r": q("r", -5, 5)}
    forbid = ["r"]
    assert ra._p_adjust_tanh_sigmoid(ir, node_of(ir, "act"), tab, forbid) is True
    assert rng(tab, "c") == ([float(want_in[0])], [float(want_in[1])])
    assert rng(tab, "s") == rng(tab, "r") == ([float(want_out[0])], [float(want_out[1])])
    assert forbid == ["r"] + (["s"] if out != want_out else [])
    assert ra._p_adjust_tanh_sigmoid(ir, node_of(ir, "act"), tab, forbid) is False


def test_shared_sigmoid_input_is_left_alone_but_the_output_still_broadcasts():
    ir = act_graph("Sigmoid", shared=True)
    tab = {"c": q("c", -20, 3), "s": q("s", 0.1, 0.3), "r": q("r", 0, 1)}
    assert ra._p_adjust_tanh_sigmoid(ir, node_of(ir, "act"), tab, []) is True
    assert rng(tab, "c") == ([-20.0], [3.0]) and rng(tab, "r") == ([0.1], [0.5])


@pytest.mark.parametrize("bias, mean, forbid, t_range, want_c, bn_kw", [
    (0.0, 0.0, [], (-14, 3.5), ([-2.0], [2.0]), {}),    # min ratio 0.5, max ratio 1: both multiplied
    (0.5, 0.0, [], (-14, 3.5), ([-4.0], [2.0]), {}),    # not scale-only
    (0.0, 0.0, ["c"], (-14, 3.5), ([-4.0], [2.0]), {}),
    (0.0, 0.0, [], (0, 9), ([-4.0], [2.0]), {}),        # a zero bound has no ratio
    # one factor for every channel, reached through the variances
    (0.0, 0.0, [], (-14, 3.5), ([-2.0], [2.0]), {"scale": [2.0, 4.0, 2.0, 2.0], "var": [1.0, 4.0, 1.0, 1.0]}),
    # the ratios do not carry over: a negative scale swaps the bounds, per-channel factors give
    # each channel its own, another reader of c would lose what lies outside
    (0.0, 0.0, [], (-14, 3.5), ([-4.0], [2.0]), {"scale": -2.0}),
    (0.0, 0.0, [], (-14, 3.5), ([-4.0], [2.0]), {"scale": [1.0, 0.1, 0.1, 0.1]}),
    (0.0, 0.0, [], (-14, 3.5), ([-4.0], [2.0]), {"var": [1.0, 4.0, 1.0, 1.0]}),
    (0.0, 0.0, [], (-14, 3.5), ([-4.0], [2.0]), {"bn_in_shared": True}),
], ids=["scaled", "bias", "forbidden", "zero-bound", "one-factor-by-variance", "negative-scale", "per-channel-scale",
        "per-channel-variance", "input-read-twice"])
def test_sigmoid_scales_a_scale_only_batchnorm_input(bias, mean, forbid, t_range, want_c, bn_kw):
    ir = act_graph("Sigmoid", with_bn=True, bias=bias, mean=mean, **bn_kw)
    tab = {"c": q("c", -4, 2), "t": q("t", *t_range), "s": q("s", 0, 0.9), "r": q("r", 0, 0.9)}
    assert ra._p_adjust_tanh_sigmoid(ir, node_of(ir, "act"), tab, forbid) is True
    assert rng(tab, "c") == want_c
    lo, hi = t_range
    assert rng(tab, "t") == ([max(float(lo), -7.0)], [min(float(hi), 7.0)])


# ---- HardSwish


@pytest.mark.parametrize("inp, want, changed", [
    ((-5, 4), (-3, 4), True),
    ((-1, 4), (-1, 4), False),
    ((-5, None), (-5, None), False),
])
def test_hardswish_raises_the_input_minimum_to_minus_three(inp, want, changed):
    ir = act_graph("HardSwish")
    tab = {"c": q("c", *inp), "s": q("s", 0, 4)}
    assert ra._p_adjust_hardswish(ir, node_of(ir, "act"), tab, []) is changed
    assert rng(tab, "c") == rng({"c": q("c", *want)}, "c")


def test_hardswish_shared_input_is_left_alone():
    ir = act_graph("HardSwish", shared=True)
    tab = {"c": q("c", -5, 4)}
    assert ra._p_adjust_hardswish(ir, node_of(ir, "act"), tab, []) is False and rng(tab, "c") == ([-5.0], [4.0])


@pytest.mark.parametrize("mean, forbid, t_min, want_c_min, bn_kw", [
    (0.0, [], -6, -1.0, {}),      # factor 0.5
    (0.3, [], -6, -2.0, {}),
    (0.0, ["c"], -6, -2.0, {}),
    (0.0, [], -2, -2.0, {}),      # factor 1
    (0.0, [], 0, -2.0, {}),       # zero minimum: no factor
    # as for a Sigmoid: the factor does not carry over
    (0.0, [], -6, -2.0, {"scale": -2.0}),
    (0.0, [], -6, -2.0, {"bn_in_shared": True}),
])
def test_hardswish_scales_the_minimum_of_a_scale_only_batchnorm_input(mean, forbid, t_min, want_c_min, bn_kw):
    ir = act_graph("HardSwish", with_bn=True, mean=mean, **bn_kw)
    tab = {"c": q("c", -2, 5), "t": q("t", t_min, 4), "s": q("s", 0, 4)}
    ra._p_adjust_hardswish(ir, node_of(ir, "act"), tab, forbid)
    assert rng(tab, "c") == ([want_c_min], [5.0])
    assert rng(tab, "t") == ([max(float(t_min), -3.0)], [4.0])


# ---- LSTM


@pytest.mark.parametrize("h0, want, changed", [
    ((-3.0, 0.5), (-1.0, 0.5), True),
    ((0.2, 5.0), (0.2, 1.0), True),
    ((-0.5, 0.5), (-0.5, 0.5), False),
    ((-4.0, -2.0), (-4.0, -2.0), False),    # wholly below -1: kept
    ((2.0, 3.0), (1.0, 1.0), True),
])
def test_lstm_limits_the_initial_hidden_state(h0, want, changed):
    ir = lstm_graph(n_inputs=6)
    tab = {"h0": q("h0", *h0)}
    assert ra._p_adjust_lstm(ir, node_of(ir, "lstm"), tab, []) is changed
    assert rng(tab, "h0") == ([want[0]], [want[1]])


def test_lstm_keeps_a_hidden_state_that_is_also_the_cell_state():
    model = lstm_graph().model
    model.graph.node[-1].input[6] = "h0"
    model.graph.input.remove(next(i for i in model.graph.input if i.name == "c0"))
    ir = IRGraph(model, opt_level=3)
    tab = {"h0": q("h0", -1.8, 1.8)}
    assert ra._p_adjust_lstm(ir, node_of(ir, "lstm"), tab, []) is False and rng(tab, "h0") == ([-1.8], [1.8])


def test_lstm_cell_state_beyond_two_is_only_reported(logs):
    ir = lstm_graph()
    tab = {"h0": q("h0", -0.5, 0.5), "c0": q("c0", -3.5, 1.0)}
    assert ra._p_adjust_lstm(ir, node_of(ir, "lstm"), tab, []) is False
    assert logs.warnings == ["c0 min = -3.5, max = 1.0 overflow, need range under [-2.0,2.0]"]
    assert rng(tab, "c0") == ([-3.5], [1.0])
    logs.clear()
    tab["c0"] = q("c0", -1.5, 1.5)
    ra._p_adjust_lstm(ir, node_of(ir, "lstm"), tab, [])
    assert logs.warnings == []


@pytest.mark.parametrize("kw", [{"n_inputs": 5}, {"h0_shared": True},
                                {"h0_made": True}])    # computed in the graph: not the cell's state
def test_lstm_without_a_usable_hidden_state_changes_nothing(kw):
    ir = lstm_graph(**kw)
    tab = {"h0": q("h0", -3, 3), "c0": q("c0", 0, 1)}
    assert ra._p_adjust_lstm(ir, node_of(ir, "lstm"), tab, []) is False and rng(tab, "h0") == ([-3.0], [3.0])


def test_lstm_keeps_a_constant_initial_state_whole():
    # Clipping the range of a constant beyond [-1, 1] would saturate values it surely holds.
    ir = lstm_graph(h0_const=[-3.0, 2.5])
    tab = {"h0": q("h0", -3, 2.5)}
    assert ra._p_adjust_lstm(ir, node_of(ir, "lstm"), tab, []) is False and rng(tab, "h0") == ([-3.0], [2.5])


@pytest.mark.parametrize("h0, forbid, want_d", [
    ((-2.0, 4.0), [], ([-4.0], [2.0])),     # factors 0.5 and 0.25
    ((-0.5, 0.5), [], ([-8.0], [8.0])),
    ((-2.0, 4.0), ["d"], ([-8.0], [8.0])),
    ((0.0, 4.0), [], ([-8.0], [8.0])),      # a zero bound has no ratio
])
def test_lstm_scales_a_scale_only_batchnorm_in_front(h0, forbid, want_d):
    ir = lstm_graph(with_bn=True)
    tab = {"d": q("d", -8, 8), "h0": q("h0", *h0), "c0": q("c0", -1, 1)}
    ra._p_adjust_lstm(ir, node_of(ir, "lstm"), tab, forbid)
    assert rng(tab, "d") == want_d
    assert rng(tab, "h0") == ([max(h0[0], -1.0)], [min(h0[1], 1.0)])


ACT_TAB = {"c": (-4, 2), "s": (0, 0.9), "r": (0, 0.9)}


@pytest.mark.parametrize("op, lock, state, ranges", [
    ("LSTM", "forbid", "h0", {"h0": (-2.0, 4.0), "c0": (-1, 1), "d": (-8, 8)}),
    ("LSTM", "qat", "h0", {"h0": (-2.0, 4.0), "c0": (-1, 1), "d": (-8, 8)}),
    ("Sigmoid", "forbid", "t", dict(ACT_TAB, t=(-14, 3.5))),
    ("Sigmoid", "qat", "t", dict(ACT_TAB, t=(-14, 3.5))),
    ("HardSwish", "forbid", "t", dict(ACT_TAB, t=(-12, 4))),
])
def test_a_refused_narrowing_leaves_the_batchnorm_input_alone(op, lock, state, ranges):
    # The driver repeats while a rule reports a change: scaling the BatchNormalization input for
    # a narrowing that the locked state never takes would shrink its range on every pass.
    qat = dict(qat=True, opt_level=1) if lock == "qat" else {}
    if op == "LSTM":
        ir, name, rule = IRGraph(lstm_graph(with_bn=True).model, **qat), "lstm", ra._p_adjust_lstm
    else:
        ir, name = act_graph(op, with_bn=True, **qat), "act"
        rule = ra._p_adjust_hardswish if op == "HardSwish" else ra._p_adjust_tanh_sigmoid
    tab = {k: q(k, *v) for k, v in ranges.items()}
    for _ in range(3):
        assert rule(ir, node_of(ir, name), tab, [state] if lock == "forbid" else []) is False
    assert {k: rng(tab, k) for k in ranges} == {k: ([float(lo)], [float(hi)]) for k, (lo, hi) in ranges.items()}


# ---- ranges wholly outside a window


NAN = float("nan")


@pytest.mark.parametrize("op, attrs, inp, want", [
    # HardSwish raises the minimum to -3, never past the maximum it keeps
    ("HardSwish", {}, (-2, 4), (-2, 4)),
    ("HardSwish", {}, (-5, 4), (-3, 4)),
    ("HardSwish", {}, (-6.6, -3.28), (-3.28, -3.28)),   # wholly below: meets the maximum
    ("HardSwish", {}, (4, 9), (4, 9)),
    ("HardSwish", {}, (-5, -5), (-5, -5)),
    ("HardSwish", {}, (NAN, -5), (-5, -5)),             # no minimum: -3, still not past the maximum
    ("HardSwish", {}, (-5, NAN), (-5, NAN)),            # refused
    # the windows clip both bounds: a range outside lands on the nearer edge
    ("Tanh", {}, (-20, -10), (-3.2, -3.2)),
    ("Tanh", {}, (10, 20), (3.2, 3.2)),
    ("Tanh", {}, (5, 5), (3.2, 3.2)),
    ("Tanh", {}, (NAN, 1), (NAN, 1)),
    ("Sigmoid", {}, (-20, -10), (-7, -7)),
    ("Sigmoid", {}, (8, 20), (7, 7)),
    ("HardSigmoid", {}, (-6.6, -3.28), (-2.5, -2.5)),
    ("HardSigmoid", {"alpha": -0.25, "beta": 0.5}, (4, 9), (2, 2)),
    # the hidden state: wholly below -1 is kept, wholly above meets 1
    ("LSTM", {}, (-4, -2), (-4, -2)),
    ("LSTM", {}, (2, 3), (1, 1)),
    ("LSTM", {}, (1, 1), (1, 1)),
    ("LSTM", {}, (NAN, 0.5), (-1, 0.5)),
    ("LSTM", {}, (NAN, -3), (NAN, -3)),
])
def test_a_bounded_rule_never_writes_an_inverted_range(op, attrs, inp, want):
    if op == "LSTM":
        ir, name, state, rule = lstm_graph(n_inputs=6), "lstm", "h0", ra._p_adjust_lstm
    else:
        ir, name, state = act_graph(op, **attrs), "act", "c"
        rule = ra._p_adjust_hardswish if op == "HardSwish" else ra._p_adjust_tanh_sigmoid
    tab = {state: q(state, *inp), "s": q("s", 0, 1), "r": q("r", 0, 1)}
    rule(ir, node_of(ir, name), tab, [])
    (lo,), (hi,) = rng(tab, state)
    np.testing.assert_equal((lo, hi), tuple(map(float, want)))
    assert not lo > hi
    assert rule(ir, node_of(ir, name), tab, []) is False   # settled


def test_a_hardswish_input_wholly_below_minus_three_scales_the_batchnorm_by_the_minimum_it_took():
    ir = act_graph("HardSwish", with_bn=True)
    tab = {"c": q("c", -2, 5), "t": q("t", -6.6, -3.28), "s": q("s", 0, 0)}
    assert ra._p_adjust_hardswish(ir, node_of(ir, "act"), tab, []) is True
    assert rng(tab, "t") == ([-3.28], [-3.28]) and rng(tab, "c") == ([-2 * (-3.28 / -6.6)], [5.0])


# ---- Where / Softmax


def test_where_mask_constant_is_brought_to_ten_below_the_data():
    ir = where_graph()
    tab = {"s": q("s", -3, 5), "w": q("w", -500, 5)}
    assert ra._p_adjust_where_softmax(ir, node_of(ir, "softmax"), tab, []) is True
    assert rng(tab, "k") == ([-13.0], [-13.0]) and tab["k"]["name"] == "k"
    assert (tab["k"]["ori_min"], tab["k"]["ori_max"]) == ([-500.0], [-500.0])
    assert rng(tab, "w") == ([-13.0], [5.0])
    # An existing constant entry is kept as it is.
    tab["k"]["min"] = [-600.0]
    assert ra._p_adjust_where_softmax(ir, node_of(ir, "softmax"), tab, []) is False
    assert tab["k"]["min"] == [-600.0]


@pytest.mark.parametrize("s, k, want_w", [
    ((2, 6), -500.0, ([-10.0], [6.0])),    # the bound is 0 for non-negative data
    ((2, 6), -5.0, None),                  # not far enough below
    ((-3, 5), -13.0, None),                # exactly ten below does not qualify
    ((-3, 5), [-500.0, -500.0, np.nan, -500.0], None),  # a NaN anywhere leaves no smallest value
])
def test_where_mask_threshold(s, k, want_w):
    ir = where_graph(k=k)
    tab = {"s": q("s", *s), "w": q("w", -500, 6)}
    assert ra._p_adjust_where_softmax(ir, node_of(ir, "softmax"), tab, []) is (want_w is not None)
    if want_w is None:
        assert "k" not in tab and rng(tab, "w") == ([-500.0], [6.0])
    else:
        assert rng(tab, "w") == want_w


def test_where_through_range_preserving_nodes_updates_the_chain():
    ir = where_graph(between=("Transpose", "Reshape"))
    tab = {"s": q("s", -3, 5), "w": q("w", -500, 5), "b0": q("b0", -500, 4), "b1": q("b1", -500, -20)}
    assert ra._p_adjust_where_softmax(ir, node_of(ir, "softmax"), tab, []) is True
    assert [rng(tab, k) for k in ("w", "b0", "b1")] == [([-13.0], [5.0]), ([-13.0], [4.0]), ([-13.0], [-13.0])]


@pytest.mark.parametrize("kw", [
    {"between": ("Mul",)}, {"between": ("Sigmoid",)},
    # The mask's value is the data of a graph output or of another reader: it keeps its range.
    {"shown": ("w",)}, {"between": ("Reshape",), "read": ("b0",)}, {"between": ("Reshape",), "read": ("w",)},
    {"arithmetic": True, "read": ("sub",)},
])
def test_where_behind_a_computing_node_or_read_elsewhere_is_not_matched(kw):
    ir = where_graph(**kw)
    tab = {"s": q("s", -3, 5), "w": q("w", -500, 5), "b0": q("b0", -500, 5), "sub": q("sub", 0, 1),
           "mul": q("mul", 0, 1)}
    assert ra._p_adjust_where_softmax(ir, node_of(ir, "softmax"), tab, []) is False and "k" not in tab


@pytest.mark.parametrize("kw, applies", [
    ({"read": ("k",)}, False),                       # a Neg computes with the constant itself
    ({"k_also": "Relu"}, False),                     # a second selection that masks no softmax
    ({"k_also": "Softmax"}, True),                   # one mask shared by two softmaxes
    ({"arithmetic": True, "read": ("k",)}, False),
])
def test_mask_constant_with_other_readers(kw, applies):
    ir = where_graph(**kw)
    tab = {"s": q("s", -3, 5), "w": q("w", -500, 5), "sub": q("sub", 0, 1), "mul": q("mul", 0, 1)}
    assert ra._p_adjust_where_softmax(ir, node_of(ir, "softmax"), tab, []) is applies
    assert ("k" in tab) is applies and rng(tab, "w") == (([-13.0], [5.0]) if applies else ([-500.0], [5.0]))


@pytest.mark.parametrize("k_first, want_sub, want_mul", [
    (False, ([10.0], [18.0]), ([0.0], [18.0])),     # s - k, widened to hold 0
    (True, ([-18.0], [-10.0]), ([-18.0], [0.0])),   # k - s
])
def test_arithmetic_selection(k_first, want_sub, want_mul):
    ir = where_graph(arithmetic=True, k_first=k_first)
    tab = {"s": q("s", -3, 5), "sub": q("sub", 0, 1), "mul": q("mul", 0, 1), "w": q("w", -500, 5)}
    assert ra._p_adjust_where_softmax(ir, node_of(ir, "softmax"), tab, []) is True
    assert (rng(tab, "sub"), rng(tab, "mul"), rng(tab, "w")) == (want_sub, want_mul, ([-13.0], [5.0]))


@pytest.mark.parametrize("k_first, k_entry, applies", [
    (False, (-500, -500), False),  # s - k, then + k: a constant kept at -500 would clip s to the floor
    (False, (None, None), False),
    (False, (-13, -13), True),     # already at the floor (a pass before made it)
    (True, (-500, -500), True),    # k - s, then + s: the data is added back, not the constant
])
def test_arithmetic_selection_with_a_constant_entry(k_first, k_entry, applies):
    ir = where_graph(arithmetic=True, k_first=k_first)
    tab = {"s": q("s", -3, 5), "sub": q("sub", 0, 1), "mul": q("mul", 0, 1), "w": q("w", -500, 5),
           "k": q("k", *k_entry)}
    before = copy.deepcopy(tab)
    assert ra._p_adjust_where_softmax(ir, node_of(ir, "softmax"), tab, []) is applies
    assert tab["k"] == before["k"] and (tab == before) is not applies


def test_softmax_of_a_graph_input_or_without_data_range_is_not_matched():
    ir = graph([node("Softmax", ["x"], ["p"], name="softmax")], {"x": [1, 4]}, ["p"])
    assert ra._p_adjust_where_softmax(ir, node_of(ir, "softmax"), {"x": q("x", 0, 1)}, []) is False
    ir = where_graph()
    for tab in ({"s": q("s"), "w": q("w", -500, 5)}, {"w": q("w", -500, 5)}):
        assert ra._p_adjust_where_softmax(ir, node_of(ir, "softmax"), tab, []) is False and "k" not in tab
