"""The fusion pass over test rule tables: which rules are tried where, how a firing is
applied and logged, the loop guard, the order of the rule sets, per-shape-set replay and
the stage after the sweeps."""
import logging

import numpy as np
import onnx
import pytest
from onnx import helper

from onnx_models import init, make_model, random_feeds, run_ort, texts
from vexo import _probe
from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph


@pytest.fixture(autouse=True)
def scratch_dir(monkeypatch, tmp_path):
    """Every test runs in a scratch directory: a verbose graph dumps the fused model into the
    working directory whenever a rule fires, with the toolkit's rules as with the test ones."""
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def rules():
    """install(fuse=[...], convert=[...], hardware=[...]) with entries {"key", "ops", "proc", ...}."""
    def install(fuse=(), convert=(), hardware=()):
        _probe.install_test_rules(list(fuse), list(convert), list(hardware))
    yield install
    _probe.clear_test_rules()
    _probe.fuse_log_end()  # a failed pass keeps its record: leave none for the next test


def entry(key, ops, proc="record", **kw):
    return dict(key=key, ops=ops, proc=proc, **kw)


def node(op, ins, outs, name, **attrs):
    return helper.make_node(op, ins, outs, name=name, **attrs)


def chain(*ops, shape=(1, 4)):
    """x -> op0 -> op1 ... -> y, nodes named n0, n1, ..."""
    names = ["x"] + [f"t{i}" for i in range(len(ops) - 1)] + ["y"]
    nodes = [node(op, [names[i]], [names[i + 1]], f"n{i}") for i, op in enumerate(ops)]
    return make_model(nodes, [("x", list(shape))], [("y", list(shape))])


def optimizer(model, **graph_kw):
    ir = IRGraph(model, initializer_dat={}, **graph_kw)
    ir.verbose = True  # no progress bar in the test output
    return ir, pd.GraphOptimizer(ir, None, None, None)


def calls():
    return [list(c) for c in _probe.test_rule_calls()]


def node_names(ir):
    return [n.name for n in ir.model.graph.node]


# ---- which rules are tried

@pytest.mark.parametrize("passes,passes_dis,tried", [
    (None, [], True),
    ([], [], False),
    (["r"], [], True),
    (["other"], [], False),
    (None, ["r"], False),
    (["r"], ["r"], False),
])
def test_allow_and_deny_lists(rules, passes, passes_dis, tried):
    rules([entry("r", ["Relu"])])
    _, opt = optimizer(chain("Relu"))
    opt.fuse_ops(passes=passes, passes_dis=passes_dis)
    assert bool(calls()) == tried


@pytest.mark.parametrize("kw,match", [
    # one rule key where a list is asked: its letters are no rule keys
    (dict(passes="r"), "passes.*list of rule names.*str"),
    (dict(passes_dis="r"), "passes_dis.*list of rule names.*str"),
    (dict(passes=["r", 3]), "passes.*rule names.*int"),
    (dict(passes_dis=[None]), "passes_dis.*rule names.*NoneType"),
])
def test_rule_lists_of_another_kind_are_refused(rules, kw, match):
    rules([entry("r", ["Relu"])])
    ir, opt = optimizer(chain("Relu"))
    before = ir.model.SerializeToString()
    with pytest.raises(TypeError, match=match):
        opt.fuse_ops(**kw)
    assert calls() == [] and ir.model.SerializeToString() == before


@pytest.mark.parametrize("nodes,ops,matched", [
    # one op: any consumers, may feed a graph output
    ([node("Relu", ["x"], ["y"], "a")], ["Relu"], [["a"]]),
    # the first node of a chain must not feed a graph output; the last may
    ([node("Relu", ["x"], ["y"], "a"), node("Sigmoid", ["y"], ["z"], "b")], ["Relu", "Sigmoid"], []),
    ([node("Relu", ["x"], ["t"], "a"), node("Sigmoid", ["t"], ["y"], "b")], ["Relu", "Sigmoid"], [["a", "b"]]),
    # two different consumers: no match; one consumer reading the tensor twice: one consumer
    ([node("Relu", ["x"], ["t"], "a"), node("Sigmoid", ["t"], ["u"], "b"), node("Add", ["t", "u"], ["y"], "c")],
     ["Relu", "Sigmoid"], []),
    ([node("Relu", ["x"], ["t"], "a"), node("Add", ["t", "t"], ["y"], "c")], ["Relu", "Add"], [["a", "c"]]),
])
def test_chains_follow_single_consumers(rules, nodes, ops, matched):
    rules([entry("r", ops)])
    outs = [o for o in ("y", "z") if any(o in n.output for n in nodes)]
    _, opt = optimizer(make_model(nodes, [("x", [2])], [(o, [2]) for o in outs]))
    opt.fuse_ops()
    assert calls() == matched


def test_chains_with_producer_counts_go_by_position(rules):
    # b does not read a; a has one producer (graph input x), and b follows it in the list
    nodes = [node("Relu", ["x"], ["t"], "a"), node("Sigmoid", ["x"], ["u"], "b"), node("Add", ["t", "u"], ["y"], "c")]
    rules([entry("r", ["Relu", "Sigmoid"], n_pre_nodes=[1, 1]),
           # a graph input read twice counts twice, a producer node feeding two inputs once
           entry("twice", ["Mul", "Neg"], n_pre_nodes=[2, 0]),
           entry("once", ["Sub", "Neg"], n_pre_nodes=[1, 0])])
    _, opt = optimizer(make_model(nodes, [("x", [2])], [("y", [2])]))
    opt.fuse_ops()
    assert calls() == [["a", "b"]]

    _probe.install_test_rules([entry("twice", ["Mul", "Neg"], n_pre_nodes=[2, 0]),
                               entry("once", ["Sub", "Neg"], n_pre_nodes=[1, 0])], [], [])
    nodes = [node("Mul", ["x", "x"], ["m"], "m"), node("Neg", ["m"], ["r"], "g"),
             node("Sub", ["r", "r"], ["s"], "s"), node("Neg", ["s"], ["y"], "h")]
    _, opt = optimizer(make_model(nodes, [("x", [2])], [("y", [2])]))
    opt.fuse_ops()
    assert calls() == [["m", "g"], ["s", "h"]]


@pytest.mark.parametrize("opt_level,q_equal,tried", [(2, False, False), (3, False, True), (2, None, True),
                                                     (2, True, True)])
def test_quantised_matches_below_level_three(rules, opt_level, q_equal, tried):
    kw = {} if q_equal is None else {"q_equal": q_equal}
    rules([entry("r", ["Relu"], **kw)])
    ir, opt = optimizer(chain("Relu"), opt_level=opt_level)
    tab = {"x": dict(name="x", dtype="int8", qtype="int8", qmethod="", min=[0.0], max=[1.0], scale=[0.1],
                     zero_point=[0])}
    opt.fuse_ops(tab)
    assert bool(calls()) == tried


@pytest.mark.parametrize("proc", ["pause_next_append", "pause_next_anew"])
def test_pauses_written_during_a_sweep_hold_back_their_nodes(rules, proc):
    # Each try holds back the next node: the paused ones are skipped in the same sweep,
    # whether the list grew or was written anew with as many entries as before.
    rules([entry("r", ["Relu"], proc=proc)])
    ir, opt = optimizer(chain(*["Relu"] * 5))
    opt.fuse_ops()
    assert calls() == [["n0"], ["n2"], ["n4"]]


def test_target_exclusion_and_stop_list(rules):
    rules([entry("excluded", ["Relu"], excl_npu=["lite"]), entry("stopped", ["Relu"]),
           entry("broadcost_before_parallel_math_op", ["Relu"])])
    ir, opt = optimizer(chain("Relu", "Sigmoid"))
    ir.op_convert_stop = ["n0"]
    opt.fuse_ops()
    # only the key that ignores the stop list was tried
    assert calls() == [["n0"]]


def test_special_keys_wait_for_a_clean_sweep(rules):
    nodes = [node("Identity", ["x"], ["t"], "i"), node("Relu", ["t"], ["y"], "r")]
    rules([entry("bp", ["Identity"], "bypass"), entry("merge_parallel_op_before_concat", ["Relu"])])
    _, opt = optimizer(make_model(nodes, [("x", [2])], [("y", [2])]))
    opt.fuse_ops()
    # held back in the dirty sweep, tried in the clean one
    assert calls() == [["i"], ["r"]]


def mesh_region(p, x, y, out):
    """x -> T(0,2,3,1) -> Relu -> Add with y -> T(0,2,3,1) -> T(0,3,1,2) -> out: its
    Transposes cancel."""
    return [node("Transpose", [x], [p + "a"], p + "t1", perm=[0, 2, 3, 1]),
            node("Relu", [p + "a"], [p + "r"], p + "relu"),
            node("Transpose", [y], [p + "y2"], p + "t2", perm=[0, 2, 3, 1]),
            node("Add", [p + "r", p + "y2"], [p + "s"], p + "add"),
            node("Transpose", [p + "s"], [out], p + "t3", perm=[0, 3, 1, 2])]


@pytest.mark.parametrize("chained,order", [
    # the second region's reads are untouched by the first one's rewrite: both go in the
    # sweep of the first Identity's firing, before the second Identity
    (False, ["bp i1", "mesh p_", "mesh q_", "bp i2"]),
    # the second region reads what the first one's rewrite wrote: it waits for the next sweep
    (True, ["bp i1", "mesh p_", "bp i2", "mesh q_"]),
])
def test_mesh_plans_after_a_firing_go_where_their_reads_are_untouched(rules, logs, chained, order):
    nodes = ([node("Identity", ["z"], ["z1"], "i1"), node("Relu", ["z1"], ["z2"], "zr")]
             + mesh_region("p_", "x", "y", "o1") + mesh_region("q_", "o1" if chained else "x2", "y", "o2")
             + [node("Identity", ["w"], ["w1"], "i2"), node("Relu", ["w1"], ["w2"], "wr")])
    ins = [("x", [1, 8, 4, 6]), ("y", [1, 8, 4, 6]), ("z", [2]), ("w", [2])]
    outs = [("o2", None), ("z2", None), ("w2", None)]
    if not chained:
        ins.append(("x2", [1, 8, 4, 6]))
        outs.append(("o1", None))
    model = make_model(nodes, ins, outs)
    rules([entry("bp", ["Identity"], "bypass"), entry("reduce_tp_in_mesh_backward", ["Transpose"], "mesh_backward")])
    ir, opt = optimizer(model)
    feeds = random_feeds(model)
    was = pd._set_fuse_audit(True)  # the whole compare of each plan's reads with the sweep's start
    try:
        opt.fuse_ops()
    finally:
        pd._set_fuse_audit(was)
    fired = []
    for line in texts(logs, "DEBUG"):
        if line.startswith("    bp: "):
            fired.append("bp " + line.split("'")[1])
        elif line.startswith("    reduce_tp_in_mesh_backward: "):
            fired.append("mesh " + line.split("'")[1][:2])
    assert fired == order
    assert "Transpose" not in [n.op_type for n in ir.model.graph.node]
    for got, want in zip(run_ort(ir.model, feeds), run_ort(model, feeds)):
        np.testing.assert_allclose(got, want, rtol=1e-6)


# ---- applying a firing

def test_firings_keep_the_model_and_log_their_nodes(rules, logs):
    model = chain("Relu", "Relu", "Identity", "Identity", "Sigmoid", "Identity", "Tanh")
    rules([entry("pair", ["Relu", "Relu"], "fuse_pair"), entry("bp", ["Identity"], "bypass")])
    ir, opt = optimizer(model)
    feeds = random_feeds(model)
    opt.fuse_ops()
    assert node_names(ir) == ["n1_f", "n4", "n6"]
    np.testing.assert_array_equal(run_ort(ir.model, feeds)[0], run_ort(model, feeds)[0])
    lines = texts(logs, "DEBUG")
    assert lines[:2] == ["fuse_ops ...", "fuse_ops results:"]
    # removal-only firings of one rule are gathered into one line, written when another
    # rule fires or the sweep ends
    assert "    pair: remove node = ['n0', 'n1'], add node = ['n1_f']" in lines
    assert "    bp: remove node = ['n2', 'n3', 'n5']" in lines
    assert lines[-2:] == ["fuse_ops done.", ""]


class _Lines(logging.Handler):
    def __init__(self, level):
        super().__init__(level)
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


@pytest.mark.parametrize("where,level,shown", [
    ("vexo", logging.DEBUG, True), ("vexo", logging.INFO, False),
    ("root", logging.DEBUG, True), ("root", logging.NOTSET, True), ("root", logging.INFO, False)])
def test_firing_records_reach_every_handler_that_takes_them(rules, monkeypatch, where, level, shown):
    # The records of single firings are built only when some handler would take them: one on the
    # toolkit's logger, or one on a parent while the logger propagates.
    from vexo.api.vexo_log import VEXOLog
    monkeypatch.setattr(VEXOLog.h_stdout, "level", logging.CRITICAL)
    sink = _Lines(level)
    owner = VEXOLog.logger if where == "vexo" else logging.getLogger()
    if where == "root":
        monkeypatch.setattr(VEXOLog.logger, "propagate", True)
    owner.addHandler(sink)
    try:
        rules([entry("pair", ["Relu", "Relu"], "fuse_pair"), entry("bp", ["Identity"], "bypass")])
        _, opt = optimizer(chain("Relu", "Relu", "Identity", "Sigmoid"))
        opt.fuse_ops()
    finally:
        owner.removeHandler(sink)
    want = ["    pair: remove node = ['n0', 'n1'], add node = ['n1_f']", "    bp: remove node = ['n2']"]
    assert [line for line in sink.lines if line in want] == (want if shown else [])


def test_insertion_without_removal_resumes_after_the_new_nodes(rules):
    model = chain("Relu", "Sigmoid")
    rules([entry("add", ["Relu"], "add_only")])
    ir, opt = optimizer(model)
    feeds = random_feeds(model)
    opt.fuse_ops()
    assert node_names(ir) == ["n0_seen", "t0_neg1", "t0_neg2", "n1"]
    np.testing.assert_allclose(run_ort(ir.model, feeds)[0], run_ort(model, feeds)[0])


# A rule that gives a node before the one that makes its input: placed in the rule's order,
# the reader of a model output that nothing else reads went to the top of the graph (the
# closing sort hid it, but a graph it cannot walk from its inputs, or a run without it, kept it).
@pytest.mark.parametrize("ops,key_op,want", [
    (("Neg", "Relu"), "Relu", ["n0", "n1_made", "n1_id"]),
    (("Neg", "Relu", "Sigmoid"), "Relu", ["n0", "n1_made", "n1_id", "n2"]),
    (("Relu", "Sigmoid"), "Relu", ["n0_made", "n0_id", "n1"]),
    (("Relu",), "Relu", ["n0_made", "n0_id"]),
])
def test_new_nodes_are_placed_producers_first(rules, ops, key_op, want):
    model = chain(*ops)
    rules([entry("rf", [key_op], "reader_first")])
    ir, opt = optimizer(model)
    feeds = random_feeds(model)
    opt.fuse_ops(sort_nodes=False)
    assert node_names(ir) == want
    onnx.checker.check_model(ir.model, full_check=True)
    np.testing.assert_allclose(run_ort(ir.model, feeds)[0], run_ort(model, feeds)[0])


def test_a_later_set_that_fires_sends_the_run_back_to_the_first(rules, logs):
    rules(fuse=[entry("seen0", ["Sigmoid"])], convert=[entry("seen1", ["Sigmoid"])],
          hardware=[entry("add", ["Relu"], "add_only")])
    _, opt = optimizer(chain("Relu", "Sigmoid"))
    was = pd._set_fuse_audit(False)  # the audit runs the tries that the sweeps pass by
    try:
        opt.fuse_ops()
    finally:
        pd._set_fuse_audit(was)
    # set 0, set 1, set 2 (fires, then its clean sweep), then sets 0 to 2 once more: the
    # Sigmoid is tried again (the firing rewired it), the renamed Relu, which nothing changed
    # since it declined, is passed by
    assert calls() == [["n1"], ["n1"], ["n0"], ["n0_seen"], ["n1"], ["n1"]]


def test_no_firing_writes_no_header(rules, logs):
    rules([entry("r", ["Relu"])])
    ir, opt = optimizer(make_model([node("Gemm", ["x", "x"], ["y"], "g")], [("x", [2, 2])], [("y", [2, 2])]))
    opt.fuse_ops()
    assert texts(logs, "DEBUG") == ["fuse_ops ...", "fuse_ops done.", ""]
    assert ir.unsqueeze_2d_mode == "AB11"  # a Gemm anywhere sets the mode, firing or not


def test_a_sweep_that_loses_its_place_starts_again_without_a_firing(rules, logs):
    rules([entry("rn", ["Relu"], "rename_next")])
    ir, opt = optimizer(chain("Relu", "Sigmoid"))
    opt.fuse_ops()
    # the renamed node is unknown to the index: rebuild and a second sweep, nothing fired
    assert calls() == [["n0"], ["n0"]]
    assert node_names(ir) == ["n0", "n1_x"]
    assert texts(logs, "DEBUG") == ["fuse_ops ...", "fuse_ops done.", ""]


def test_progress_bar_positions_and_descriptions(rules, logs, monkeypatch, capsys):
    from vexo.api import progress
    events = []

    class Bar:
        def __init__(self, **kw):
            events.append(("new", kw))
            self.n = 0

        def refresh(self):
            events.append(("at", self.n))

        def set_description(self, desc):
            events.append(("desc", desc))

        def update(self, n=1):
            self.n += n

        def next_line(self):
            events.append(("line",))

        def close(self):
            events.append(("close",))

    monkeypatch.setattr(progress, "Bar", Bar)
    rules([entry("pair", ["Relu", "Relu"], "fuse_pair")])
    ir, opt = optimizer(chain("Sigmoid", "Relu", "Relu"))
    ir.verbose = False
    capsys.readouterr()
    opt.fuse_ops(passes=["pair"])
    # the firing at position 1 against the two nodes left, then the end of each set, each
    # set's line ended by the bar itself
    assert events == [("new", dict(total=100, desc="I OpFusing 0", ncols=100)), ("at", 50),
                      ("at", 100), ("line",), ("at", 0), ("desc", "I OpFusing 1 "),
                      ("at", 100), ("line",), ("at", 0), ("desc", "I OpFusing 2 "),
                      ("at", 100), ("close",)]
    assert capsys.readouterr().out == ""
    assert "fuse_ops with passes results:" in texts(logs, "DEBUG")


def test_loop_guard_stops_a_limited_rule_after_eleven_firings(rules, logs):
    rules([entry("again", ["Neg", "Neg"], "same_again", limit=True)])
    _, opt = optimizer(chain("Neg", "Neg"))
    opt.fuse_ops()
    assert calls() == [["n0", "n1"]] * 11
    errors = [t for t in texts(logs) if "infinite loop" in t]
    assert errors and all("The 'again' rule on the 'n0' node may fall into an infinite loop!\n"
                          "            Please report this problem, Thank you!" in e for e in errors)


@pytest.mark.parametrize("fuse,hardware,ops,tries,round_", [
    # a node made again under a longer name, with or without the loop guard: the guard
    # counts by names and never sees the same ones twice
    ([entry("grow", ["Neg"], "grow_name")], [], ("Neg",), [["n0"], ["n0_g"]], ["grow"]),
    ([entry("grow", ["Neg"], "grow_name", limit=True)], [], ("Neg",), [["n0"], ["n0_g"]], ["grow"]),
    # a node made again as it was, by a rule the loop guard does not count
    ([entry("again", ["Neg", "Neg"], "same_again")], [], ("Neg", "Neg"), [["n0", "n1"]] * 2, ["again"]),
    # two rules of two sets that undo each other, the pair's node taking a suffix each time
    ([entry("pair", ["Relu", "Relu"], "fuse_pair")], [entry("split", ["Relu"], "split_in_two")], ("Relu",),
     [["n0"], ["n0"], ["n0_2"], ["n0", "n0_2"], ["n0_2_f"], ["n0_2_f"], ["n0_2_f_2"], ["n0_2_f", "n0_2_f_2"]],
     ["split", "pair"]),
    # the same in the middle of a long graph, whose names the run keeps in pieces it shares
    ([entry("pair", ["Relu", "Relu"], "fuse_pair")], [entry("split", ["Relu"], "split_in_two")],
     ("Sigmoid",) * 150 + ("Relu",) + ("Sigmoid",) * 150,
     [["n150"], ["n150"], ["n150_2"], ["n150", "n150_2"], ["n150_2_f"], ["n150_2_f"], ["n150_2_f_2"],
      ["n150_2_f", "n150_2_f_2"]], ["split", "pair"]),
], ids=["longer-name", "longer-name-limited", "same-again", "two-sets", "two-sets-long"])
def test_a_run_that_comes_back_to_a_graph_it_had_ends_there(rules, logs, fuse, hardware, ops, tries, round_):
    rules(fuse=fuse, hardware=hardware)
    model = chain(*ops)
    ir, opt = optimizer(model)
    opt.fuse_ops()
    assert calls() == tries  # twice round
    # the graph of the first time round, names and all
    assert [str(n) for n in ir.model.graph.node] == [str(n) for n in model.graph.node]
    warnings = [t for t in texts(logs, "WARNING") if "came back to a graph it had before" in t]
    assert len(warnings) == 1 and f"the rules {round_!r} undo each other's work" in warnings[0]
    x = np.random.default_rng(0).standard_normal((1, 4)).astype(np.float32)
    np.testing.assert_array_equal(run_ort(ir.model, {"x": x})[0], run_ort(model, {"x": x})[0])


def test_passes_listing(rules, logs):
    rules([entry("pair", ["Relu", "Relu"], "fuse_pair"), entry("bp", ["Identity"], "bypass")])
    _, opt = optimizer(chain("Relu", "Relu", "Identity", "Relu", "Relu"))
    opt.fuse_ops(passes_print=True, passes_ops_corrected=True)
    listing = [t for t in texts(logs, "INFO") if "passes_enable" in t]
    assert len(listing) == 1
    assert listing[0].endswith(
        "You can pass the following list as the parameter of optimize_onnx, and then modify the list to achieve "
        "pass control!\npasses_enable = [\n    'correct_ops',\n    'pair',\n    'bp',\n]\n")

    logs.clear()
    _, opt = optimizer(chain("Relu", "Relu"))
    opt.fuse_ops(passes=["pair"], passes_print=True)  # an explicit list: no listing
    assert not [t for t in texts(logs, "INFO") if "passes_enable" in t]


@pytest.mark.parametrize("batches", [None, [1, 2]], ids=["one-set", "two-sets"])
def test_a_failing_rule_is_reported_with_its_key_and_nodes(rules, logs, batches):
    from vexo.api.vexo_log import error_catch_decorator
    rules([entry("boom", ["Relu", "Sigmoid"], "fail")])
    model = chain("Relu", "Sigmoid")
    _, opt = dynamic(model, batches) if batches else optimizer(model)
    with pytest.raises(ValueError, match="the test rule failed on purpose"):
        error_catch_decorator(lambda: opt.fuse_ops())()
    report = "\n".join(texts(logs, "WARNING"))
    assert "Rule: boom" in report and "Op name: n0" in report and "Op name: n1" in report
    assert "You can add disable_rules=['boom'] in vexo.config() to temporarily disable the error rule!" in report
    assert pd.op_fuse_log_cache[0] == "boom"  # a failed pass leaves its record


@pytest.mark.parametrize("ops,proc,match", [
    (["Relu"], "to_constant", r"The rule 'lose' leaves the graph input 'x' unread"),
    # the Relu in front then feeds nothing, and a clean-up takes the input with it
    (["Relu", "Sigmoid"], "to_constant", r"The rule 'lose' leaves the graph input 'x' unread"),
    (["Relu"], "drop", r"The rule 'lose' leaves the graph output 'y' unwritten"),
    (["Relu"], "rerank_output", r"The rule 'lose' changes the graph output 'y': its rank changes from 2 to 1"),
    (["Relu"], "retype_output",
     r"The rule 'lose' changes the graph output 'y': its element type changes from float32 to float16"),
])
@pytest.mark.parametrize("side", [0, 20], ids=["alone", "beside-many-inputs-and-outputs"])
def test_a_firing_that_loses_or_changes_a_graph_input_or_output_is_refused_by_name(rules, logs, ops, proc, match, side):
    rules([entry("lose", ops[-1:], proc)])
    model = chain(*ops)
    # Side chains of their own inputs and outputs, which the check looks up by name when many.
    for i in range(side):
        model.graph.node.append(node("Tanh", [f"s{i}"], [f"z{i}"], f"side{i}"))
        model.graph.input.append(onnx.helper.make_tensor_value_info(f"s{i}", onnx.TensorProto.FLOAT, [1, 4]))
        model.graph.output.append(onnx.helper.make_tensor_value_info(f"z{i}", onnx.TensorProto.FLOAT, [1, 4]))
    _, opt = optimizer(model)
    with pytest.raises(ValueError, match=match):
        opt.fuse_ops()


@pytest.mark.parametrize("proc,ops,refused", [
    # the Relu left behind reads "d" still: the input stays, as the dead end kept it
    ("drop", ["Relu", "Sigmoid"], False),
    # nothing reads "d" any more: the rebuild would drop it
    ("to_constant", ["Sigmoid"], True),
])
def test_an_input_only_a_dead_end_reads_is_lost_only_when_no_node_reads_it_any_more(rules, logs, proc, ops, refused):
    rules([entry("lose", ops[-1:], proc)])
    names = ["d"] + [f"e{i}" for i in range(len(ops))]
    dead = [node(op, [names[i]], [names[i + 1]], f"dead{i}") for i, op in enumerate(ops)]
    model = make_model([node("Neg", ["x"], ["y"], "n0")] + dead, [("x", [1, 4]), ("d", [1, 4])], [("y", [1, 4])])
    ir, opt = optimizer(model)
    if refused:
        with pytest.raises(ValueError, match=r"The rule 'lose' leaves the graph input 'd' unread"):
            opt.fuse_ops()
        return
    opt.fuse_ops()
    assert [i.name for i in ir.model.graph.input] == ["x", "d"] and "dead0" in node_names(ir)


def test_a_dead_pair_of_scatters_fed_by_an_input_is_fused_and_the_input_kept(logs):
    # The base optimisation keeps dead ends that hold an input's last readers; the real rule
    # drops the second scatter, and the first is left reading "u" as before.
    nodes = [node("ScatterND", ["x", "i", "u"], ["s1"], "sc1"), node("ScatterND", ["s1", "i", "u"], ["s2"], "sc2"),
             node("Relu", ["x"], ["y"], "r")]
    model = make_model(nodes, [("x", [2, 3, 4, 4]), ("u", [1, 3, 4, 4])], [("y", [2, 3, 4, 4])],
                       [init("i", np.zeros((1, 1), np.int64))])
    ir, opt = optimizer(model)
    opt.fuse_ops(passes=["remove_redundant_scatternd"])
    assert node_names(ir) == ["sc1", "r"] and [i.name for i in ir.model.graph.input if i.name != "i"] == ["x", "u"]
    onnx.checker.check_model(ir.model)


@pytest.mark.parametrize("side", [1, 20])
def test_a_firing_that_changes_the_declaration_of_an_output_its_nodes_never_write_is_refused(rules, logs, side):
    # Each firing is checked on the declarations of the names its nodes touched; the others
    # are checked when the sweep ends, before the rebuild would take the change in.
    rules([entry("lose", ["Relu"], "retype_other_outputs")])
    model = chain("Relu")
    for i in range(side):
        model.graph.node.append(node("Tanh", [f"s{i}"], [f"z{i}"], f"side{i}"))
        model.graph.input.append(onnx.helper.make_tensor_value_info(f"s{i}", onnx.TensorProto.FLOAT, [1, 4]))
        model.graph.output.append(onnx.helper.make_tensor_value_info(f"z{i}", onnx.TensorProto.FLOAT, [1, 4]))
    _, opt = optimizer(model)
    with pytest.raises(ValueError, match=r"^The rule 'lose' changes the graph output 'z0': its element type "
                                         r"changes from float32 to float16$"):
        opt.fuse_ops()


@pytest.mark.parametrize("lose,culprit,lost", [
    ("cut_readers_by_graph", "lose", "graph input 'x' unread"),
    ("cut_readers_held", "lose", "graph input 'x' unread"),
    ("unread_then_decline", "pair", "graph input 'x' unread"),
    ("drop", "lose", "graph output 'y' unwritten"),
])
@pytest.mark.parametrize("side", [0, 20], ids=["alone", "beside-many-inputs-and-outputs"])
def test_a_firing_after_others_is_refused_where_a_node_written_since_loses_an_input_or_output(rules, logs, lose,
                                                                                             culprit, lost, side):
    # The check after a firing looks at what the nodes written since the last check read:
    # here a reader the rule rewired through the graph or wrote as held, or the declined
    # try's own match, which the next firing ("pair", behind it) is checked for.
    rules([entry("pair", ["Relu", "Relu"], "fuse_pair"), entry("lose", ["Sigmoid"], lose)])
    nodes = [node("Relu", ["a"], ["a1"], "p0"), node("Relu", ["a1"], ["b"], "p1")]
    ins, outs = [("a", [1, 4]), ("x", [1, 4])], [("b", [1, 4]), ("y", [1, 4])]
    if lose != "unread_then_decline":
        # the rule's match reads another input: only the Tanh it rewires read "x"
        nodes += [node("Sigmoid", ["e"], ["y"], "n0"), node("Tanh", ["x"], ["y2"], "n1")]
        ins.append(("e", [1, 4]))
        outs.append(("y2", [1, 4]))
    else:
        nodes += [node("Sigmoid", ["x"], ["y"], "n0"), node("Relu", ["c"], ["c1"], "q0"),
                  node("Relu", ["c1"], ["d"], "q1")]
        ins.append(("c", [1, 4]))
        outs.append(("d", [1, 4]))
    for i in range(side):
        nodes.append(node("Tanh", [f"s{i}"], [f"z{i}"], f"side{i}"))
        ins.append((f"s{i}", [1, 4]))
        outs.append((f"z{i}", [1, 4]))
    _, opt = optimizer(make_model(nodes, ins, outs))
    with pytest.raises(ValueError, match=rf"The rule '{culprit}' leaves the {lost}"):
        opt.fuse_ops()
    assert calls()[0] == ["p0", "p1"]  # a firing checked before


def test_the_record_of_a_failing_rule_shows_its_match_as_it_was_before_the_rule(rules, logs):
    # The record is made before the rule runs and read only after it failed.
    rules([entry("boom", ["Relu", "Sigmoid"], "change_then_fail")])
    _, opt = optimizer(chain("Relu", "Sigmoid", shape=(2, 3)))
    with pytest.raises(ValueError, match="the test rule failed on purpose"):
        opt.fuse_ops()
    rule, *nodes, shapes = pd.op_fuse_log_cache
    assert rule == "boom" and [n.name for n in nodes] == ["n0", "n1"]
    assert shapes == {"x": "[2, 3]", "t0": "[2, 3]", "y": "[2, 3]"}


def test_the_record_after_a_rule_changed_its_match_and_declined_shows_the_match_as_it_was(rules, logs):
    # The next rule fails in its chain's check, before it makes a record of its own: the
    # record is still the declined try's, made before that rule changed the nodes.
    rules([entry("edit", ["Relu"], "change_then_decline"), entry("bad", ["Relu", "Sigmoid"], n_pre_nodes=[])])
    _, opt = optimizer(chain("Relu", "Sigmoid", shape=(2, 3)))
    with pytest.raises(IndexError, match="n_pre_nodes has no entry 0"):
        opt.fuse_ops()
    rule, *nodes, shapes = pd.op_fuse_log_cache
    assert rule == "edit" and [(n.name, list(n.input)) for n in nodes] == [("n0", ["x"])]
    assert shapes == {"x": "[2, 3]", "t0": "[2, 3]"}


def test_the_record_of_a_failing_rule_holds_nothing_of_the_tries_before_it(rules, logs):
    # Tries that decline on wider matches come first: their entries are written over by the
    # later ones, and the failing one's must not keep their nodes or tensors.
    rules([entry("wide", ["Relu", "Relu", "Relu"]), entry("pad", ["Sigmoid"]),
           entry("boom", ["Sigmoid"], "fail")])
    _, opt = optimizer(chain("Relu", "Relu", "Relu", "Sigmoid", shape=(2, 3)))
    with pytest.raises(ValueError, match="the test rule failed on purpose"):
        opt.fuse_ops()
    assert calls()[:2] == [["n0", "n1", "n2"], ["n3"]]  # both declined before the failure
    rule, *nodes, shapes = pd.op_fuse_log_cache
    assert rule == "boom" and [n.name for n in nodes] == ["n3"]
    assert shapes == {"t2": "[2, 3]", "y": "[2, 3]"}


def test_the_record_of_a_failing_rule_written_over_an_earlier_try_shows_a_constant_at_its_shape(rules, logs):
    # Two declining tries at the Relu fill both entries; the failing Add's is written over
    # the first, a rank-1 constant where a rank-2 tensor stood.
    rules([entry("pad", ["Relu"]), entry("pad2", ["Relu"]), entry("boom", ["Add"], "fail")])
    nodes = [node("Relu", ["x"], ["t0"], "n0"), node("Add", ["w", "t0"], ["y"], "n1")]
    model = make_model(nodes, [("x", [2, 3])], [("y", [2, 3])], [init("w", np.ones(3, np.float32))])
    _, opt = optimizer(model)
    with pytest.raises(ValueError, match="the test rule failed on purpose"):
        opt.fuse_ops()
    assert calls()[:2] == [["n0"], ["n0"]]
    rule, *nodes, shapes = pd.op_fuse_log_cache
    assert rule == "boom" and [n.name for n in nodes] == ["n1"]
    assert shapes == {"w": "[3]", "t0": "[2, 3]", "y": "[2, 3]"}


def test_record_is_gone_after_a_normal_end_and_nonzero_is_refused(rules, logs):
    rules([])
    _, opt = optimizer(chain("Relu"))
    opt.fuse_ops()
    with pytest.raises(AttributeError):
        pd.op_fuse_log_cache
    _, opt = optimizer(make_model([node("NonZero", ["x"], ["y"], "nz")], [("x", [2])], [("y", None)]))
    with pytest.raises(ValueError, match=r"The input 0 of NonZero\('nz'\) need to be constant!"):
        opt.fuse_ops()


def test_entries_of_gone_tensors_are_dropped_and_the_rest_keep_their_order_and_records(rules):
    rules([])
    _, opt = optimizer(chain("Relu"))

    def rec(name, scale, **kw):
        return dict(name=name, dtype="int8", qtype="int8", qmethod="", min=[0.0], max=[1.0], scale=[scale],
                    zero_point=[0], **kw)
    names = ["gone_a", "y", "gone_b", "gone_c", "kept_inter", "x", "gone_d"]
    tab = {n: rec(n, 0.1 * (i + 1), **({"is_inter": True} if n == "kept_inter" else {})) for i, n in enumerate(names)}
    opt.fuse_ops(tab)
    assert list(tab) == ["y", "kept_inter", "x"]
    assert [tab[n]["scale"][0] for n in tab] == pytest.approx([0.2, 0.5, 0.6])


def test_caller_table_is_updated_in_place_and_defaults_are_fresh(rules):
    rules([])
    _, opt = optimizer(chain("Relu"))
    tab = {"gone": dict(name="gone", dtype="int8", qtype="int8", qmethod="", min=[0.0], max=[1.0], scale=[0.1],
                        zero_point=[0])}
    opt.fuse_ops(tab)
    assert tab == {} and opt.quant_tab is tab  # entries of tensors the graph lacks are dropped
    opt.fuse_ops()
    first = opt.quant_tab
    opt.fuse_ops()
    assert opt.quant_tab is not first


@pytest.mark.parametrize("batches", [None, [1, 2]], ids=["one-set", "two-sets"])
def test_a_rule_that_rewires_its_own_new_nodes_beside_a_reader_count_rule_keeps_the_graph(batches):
    """A Transpose moved past an Add rewires the Add's copy to a constant of its own while
    the Conv's parallel-reader count is held: the copies the pass places are the graph's,
    the rule's own ones went with its result (the end of the firing read them, freed)."""
    nodes = [node("Conv", ["x", "w"], ["c"], "c0"), node("Transpose", ["c"], ["t0"], "tp0", perm=[0, 2, 3, 1]),
             node("Add", ["t0", "k"], ["a0"], "add0"), node("Add", ["a0", "k"], ["a1"], "add1"),
             node("Transpose", ["a1"], ["t1"], "tp1", perm=[0, 3, 1, 2]), node("Conv", ["t1", "w"], ["y"], "c1")]
    model = make_model(nodes, [("x", [1, 4, 4, 4])], [("y", None)],
                       [init("w", np.linspace(-1, 1, 16, dtype=np.float32).reshape(4, 4, 1, 1)),
                        init("k", np.arange(4, dtype=np.float32))])
    kw = dict(dynamic_shapes={"x": [[b, 4, 4, 4] for b in batches]}, dynamic_diff={}) if batches else {}
    ir = IRGraph(model, **kw)  # the weights stay in the model, which onnxruntime then runs
    ir.verbose = True
    pd.GraphOptimizer(ir, None, None, None).fuse_ops(passes=["remove_parallel_1x1_conv", "swap_transpose_add"])
    assert [n.op_type for n in ir.model.graph.node] == ["Conv", "Add", "Add", "Transpose", "Conv"]
    feeds = random_feeds(model)
    np.testing.assert_allclose(run_ort(ir.model, feeds)[0], run_ort(model, feeds)[0], rtol=1e-5, atol=1e-5)


# ---- graphs with several shape sets

def dynamic(model, batches, diff=None):
    shapes = {"x": [[b] + [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim][1:] for b in batches]}
    return optimizer(model, dynamic_shapes=shapes, dynamic_diff={} if diff is None else diff)


def test_per_set_constant_feeding_a_reshape_becomes_a_per_set_constant(rules):
    rules([entry("flat", ["Flatten"], "flatten_to_reshape")])
    model = make_model([node("Flatten", ["x"], ["f"], "fl"), node("Relu", ["f"], ["y"], "r")],
                       [("x", [1, 3, 2, 2])], [("y", [1, 12])])
    ir, opt = dynamic(model, [1, 2])
    opt.fuse_ops()
    assert node_names(ir) == ["fl_rs", "r"]
    assert [v.tolist() for v in ir.dynamic_diff["fl_shape"]] == [[1, 12], [2, 12]]
    assert len(calls()) == 2  # set 0, then set 1 on copies


def test_weight_that_differs_between_sets_is_not_taken(rules):
    rules([entry("rw", ["Conv"], "rescale_conv")])
    w = np.random.default_rng(0).standard_normal((2, 3, 1, 1)).astype(np.float32)
    model = make_model([node("Conv", ["x", "W"], ["y"], "c")], [("x", [1, 3, 2, 2])], [("y", [1, 2, 2, 2])],
                       [init("W", w)])
    ir, opt = dynamic(model, [1, 2])
    opt.fuse_ops()
    assert node_names(ir) == ["c"]
    ir, opt = dynamic(model, [1, 1])
    opt.fuse_ops()
    assert node_names(ir) == ["c_rw"]


@pytest.mark.parametrize("shared", [False, True])
def test_a_per_set_scale_is_not_folded_into_a_weight(shared):
    # The Mul's scale differs between the sets. With the weight shared, the fold gives the
    # Gemm a weight of a new name, in place: that weight would differ between sets too.
    c0, c1 = np.float32([2.0]), np.float32([3.0])
    nodes = [node("Mul", ["x", "c"], ["m"], "mul"), node("Gemm", ["m", "w"], ["y"], "g")]
    outs = [("y", None)]
    if shared:
        nodes.append(node("Gemm", ["x", "w"], ["y2"], "g2"))
        outs.append(("y2", None))
    model = make_model(nodes, [("x", [2, 4])], outs,
                       [init("w", np.random.default_rng(0).standard_normal((4, 3)).astype(np.float32)), init("c", c0)])
    ir, opt = dynamic(model, [2, 1], diff={"c": [c0, c1]})
    opt.fuse_ops(passes=["fuse_mul_into_gemm"])
    assert node_names(ir) == ["mul", "g"] + (["g2"] if shared else [])
    assert [n.input[1] for n in ir.model.graph.node if n.op_type == "Gemm"] == ["w"] * (1 + shared)
    assert set(ir.dynamic_diff) == {"c"}


def test_a_set_that_declines_restores_the_matched_nodes(rules):
    rules([entry("b1", ["Reshape", "LeakyRelu"], "batch1_only")])
    shape = init("s", np.array([-1, 4], np.int64))
    model = make_model([node("Reshape", ["x", "s"], ["t"], "rs"), node("LeakyRelu", ["t"], ["y"], "lr", alpha=0.1)],
                       [("x", [1, 4])], [("y", [1, 4])], [shape])
    ir, opt = dynamic(model, [1, 2])
    opt.fuse_ops()
    assert node_names(ir) == ["rs", "lr"]
    alpha = [a for a in ir.model.graph.node[1].attribute if a.name == "alpha"][0]
    assert alpha.f == pytest.approx(0.1)
    ir, opt = dynamic(model, [1, 1])
    opt.fuse_ops()
    assert node_names(ir) == ["rs", "lr_b1"]


@pytest.mark.parametrize("batches,names", [([1, 1], ["rs", "r"]), ([1, 2], ["rs", "ng", "r"]),
                                           ([1, 1, 2], ["rs", "ng", "r"])])
def test_a_set_that_declines_restores_readers_rewired_outside_the_graph(rules, batches, names):
    # Set 0 drops the Neg and points the Relu at its input; a set that declines points it back.
    rules([entry("bp", ["Reshape", "Neg"], "bypass_batch1")])
    shape = init("s", np.array([-1, 4], np.int64))
    model = make_model([node("Reshape", ["x", "s"], ["t"], "rs"), node("Neg", ["t"], ["u"], "ng"),
                        node("Relu", ["u"], ["y"], "r")], [("x", [1, 4])], [("y", [1, 4])], [shape])
    ir, opt = dynamic(model, batches)
    opt.fuse_ops()
    assert node_names(ir) == names
    assert ir.model.graph.node[-1].input[0] == ("t" if names == ["rs", "r"] else "u")


@pytest.mark.parametrize("batches,names", [([1, 1, 1], ["rs", "lr_b1"]), ([1, 2, 2], ["rs", "lr"])])
def test_nodes_a_later_set_builds_differently_are_not_taken(rules, batches, names):
    rules([entry("nb", ["Reshape", "LeakyRelu"], "named_by_batch")])
    shape = init("s", np.array([-1, 4], np.int64))
    model = make_model([node("Reshape", ["x", "s"], ["t"], "rs"), node("LeakyRelu", ["t"], ["y"], "lr", alpha=0.1)],
                       [("x", [1, 4])], [("y", [1, 4])], [shape])
    ir, opt = dynamic(model, batches)
    opt.fuse_ops()
    assert node_names(ir) == names
    alpha = [a for a in ir.model.graph.node[1].attribute if a.name == "alpha"][0]
    assert alpha.f == pytest.approx(0.1)
    # the set-1 node the rule changed went with the application, and so did its record
    assert ir.nodes_chg == {}


@pytest.mark.parametrize("batches", [None, [1, 2]])
def test_a_rule_that_changes_a_constant_input_in_place_leaves_a_valid_graph(rules, batches):
    # Under several sets the run's constant records are dropped with the decline, and so is
    # the rewiring to them.
    rules([entry("own", ["Add"], "own_const_in_place")])
    model = make_model([node("Add", ["x", "c"], ["y"], "add")], [("x", [1, 4])], [("y", [1, 4])],
                       [init("c", np.arange(4, dtype=np.float32))])
    ir, opt = dynamic(model, batches) if batches else optimizer(model)
    opt.fuse_ops()
    onnx.checker.check_model(ir.model, full_check=True)
    assert ir.model.graph.node[0].input[1] == ("c_own" if batches is None else "c")


@pytest.mark.parametrize("batches, names", [([1, 1], ["lr_a"]), ([1, 2], ["lr"]), ([2, 2, 1], ["lr"])])
def test_a_shape_baked_into_an_attribute_is_taken_only_where_the_sets_agree(rules, batches, names):
    rules([entry("bake", ["LeakyRelu"], "alpha_from_batch")])
    ir, opt = dynamic(make_model([node("LeakyRelu", ["x"], ["y"], "lr", alpha=0.1)], [("x", [1, 4])],
                                 [("y", [1, 4])]), batches)
    opt.fuse_ops()
    assert node_names(ir) == names


@pytest.mark.parametrize("batches", [None, [1, 2], [2, 1, 3]])
def test_every_set_rewrites_the_graph_as_it_was_before_the_first_run(rules, batches):
    # The rule reaches a matched node through the graph and changes it relative to what it
    # holds: each set must see it as it was, not as the set before left it.
    rules([entry("flip", ["Relu", "LeakyRelu"], "flip_reader_alpha")])
    model = make_model([node("Relu", ["x"], ["t"], "r"), node("LeakyRelu", ["t"], ["y"], "lr", alpha=0.25)],
                       [("x", [1, 4])], [("y", [1, 4])])
    ir, opt = dynamic(model, batches) if batches else optimizer(model)
    opt.fuse_ops()
    assert node_names(ir) == ["r_f", "lr"]
    alpha = [a for a in ir.model.graph.node[1].attribute if a.name == "alpha"][0]
    assert alpha.f == pytest.approx(0.75)


@pytest.mark.parametrize("batches, runs", [([1, 1], 1), ([1, 2], 2)])
def test_rewrite_without_set_dependence_fires_after_set_zero_where_the_sets_agree(rules, batches, runs):
    # A rule may bake a shape it read into its nodes without a record: where the matched
    # nodes see other shapes in another set, that set runs too.
    rules([entry("pair", ["Relu", "Relu"], "fuse_pair")])
    ir, opt = dynamic(chain("Relu", "Relu", shape=(1, 4)), batches)
    opt.fuse_ops()
    assert node_names(ir) == ["n1_f"]
    assert [c[:2] for c in calls()] == [["n0", "n1"]] * runs


# ---- after the sweeps: folding, dumps and the cosine check

X_META = {"attrs": {"x": {"idx": 0, "shape": [1, 4], "layout": "nchw", "is_output": False, "range": [0, 1],
                           "origin_dynamic": False, "dtype": "float32", "mean": [0.0] * 4, "std": [1.0] * 4,
                           "rgb2bgr": False}}}


@pytest.mark.parametrize("meta,qat,batches,fired,folds", [
    (X_META, False, None, True, True),
    (X_META, False, None, False, False),  # nothing fired
    ({}, False, None, True, False),  # empty metadata
    (X_META, True, None, True, False),  # quantisation-aware-trained
    (X_META, False, [1, 2], True, False),  # several shape sets
])
def test_constants_are_folded_again_only_for_a_plain_float_run(rules, logs, meta, qat, batches, fired, folds):
    rules([entry("pair", ["Relu", "Relu"], "fuse_pair" if fired else "record")])
    model = chain("Relu", "Relu")
    ir, opt = dynamic(model, batches) if batches else optimizer(model)
    ir.qat = qat
    opt.inputs_meta = meta
    opt.fuse_ops()
    # the nested run is the one with the indented lines
    assert any(t.endswith("    fold_constant ...") for t in texts(logs, "DEBUG")) == folds


@pytest.mark.parametrize("check,verbose,check_disable,dump,cosine", [
    (True, True, False, True, True),
    (False, True, False, True, False),
    (True, True, True, False, False),
    (False, False, False, False, False),
])
def test_dump_and_cosine_check_after_a_firing(rules, logs, tmp_path, check, verbose, check_disable, dump, cosine):
    rules([entry("pair", ["Relu", "Relu"], "fuse_pair")])
    model = chain("Relu", "Relu")
    feeds = random_feeds(model)
    ir = IRGraph(model, initializer_dat={})
    ir.check, ir.verbose = check, verbose
    opt = pd.GraphOptimizer(ir, None, feeds, run_ort(model, feeds))
    opt.fuse_ops(check_disable=check_disable)
    assert (tmp_path / "check3_fuse_ops.onnx").exists() == dump
    lines = texts(logs, "DEBUG")
    assert ("fuse_ops check ..." in lines) == cosine
    if cosine:
        assert "fuse_ops check results:" in lines
        assert any(t.startswith('    "y": cosine = 1.0') for t in lines)
