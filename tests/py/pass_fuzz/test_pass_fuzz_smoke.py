"""A fixed-seed smoke of the pass fuzzer: a few instances of each graph pass's chains, drawn
blind, through the rule fuzzer's axes and the harness's own, each checked by its pass's
oracle and, where it kept its meaning, once more on two shape sets. `make pass-fuzz` is the
long run."""
import os
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from pass_fuzz import passes, run  # noqa: E402

SEED = 1
# Draws per pass: a fixed number, not a time, so that every machine checks the same instances.
DRAWS = 8
# Slower passes (the hybrid configuration runs the fusion pass's clean-up, Q/DQ elimination
# builds its model from a calibration) draw fewer.
FEWER = {"hybrid_cfg": 4, "qdq_elim1": 5, "qdq_elim2": 5}
# Passes whose faults the smoke's draws meet and that are still open: the smoke runs them and
# reports what it finds, and shows an unexpected pass once they are mended.
BEING_MENDED = {}


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # folding writes its value files into the working folder
    monkeypatch.setitem(passes.SCRATCH, "dir", str(tmp_path))
    return tmp_path


@pytest.mark.parametrize("name", [pytest.param(n, marks=pytest.mark.xfail(reason=BEING_MENDED[n], strict=False))
                                  if n in BEING_MENDED else n for n in passes.PASSES])
def test_passes_keep_what_their_oracle_holds_on_fuzzed_instances(name, scratch, logs):
    p = passes.PASSES[name]
    rep, failures = run.fuzz_pass(p, SEED, FEWER.get(name, DRAWS), 1e9, keep=1)
    assert [d for _, d, _ in failures] == [] and rep.failed == 0
    assert rep.valid > 0


# What a run draws follows its seed alone: two processes of other hash seeds (which order
# every set of names) check the same instances.
DRAWN = """
import sys, tempfile, os
from pass_fuzz import check, passes, run
from rule_fuzz import oracle
passes.SCRATCH["dir"] = tempfile.mkdtemp(dir=sys.argv[1])
os.chdir(passes.SCRATCH["dir"])
keys, real = [], check.check
check.check = lambda inst, p: keys.append(oracle.model_key(inst)) or real(inst, p)
run.fuzz_pass(passes.PASSES["channel_trim"], 1, 24, 1e9, keep=0)
print(" ".join(keys))
"""


def test_a_run_is_a_function_of_its_seed(tmp_path):
    import subprocess
    here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    drawn = []
    for hash_seed in ("1", "2"):
        env = dict(os.environ, PYTHONHASHSEED=hash_seed,
                   PYTHONPATH=os.pathsep.join([here, os.path.join(here, "py")] + sys.path))
        out = subprocess.run([sys.executable, "-c", DRAWN, str(tmp_path)], env=env, cwd=here, capture_output=True,
                             text=True, check=True).stdout
        drawn.append(out.split("\n")[-2].split())
    assert drawn[0] == drawn[1] and len(drawn[0]) > 10


def test_the_table_names_every_pass_and_why_an_axis_never_applies():
    reports = [run.PassReport(n, axes={run.NONE: [2, 1, 0], run.NESTED: [3, 3, 1]}, sets_reason=p.sets)
               for n, p in passes.PASSES.items()]
    lines = run.table(reports)
    assert all(any(line.startswith(f"  {n}:") for line in lines) for n in passes.PASSES)
    # An axis both the harness and the rule fuzzer draw is one count, shown once.
    rows = [line for line in lines if line.startswith("  ") and not line.startswith("    ")]
    assert rows and all(line.count(f"{run.NESTED} ") == 1 for line in rows)
    assert sum("shape_sets never applies" in line for line in lines) == sum(bool(p.sets) for p in passes.PASSES.values())


def _qdq_model(nodes, consts=()):
    return helper.make_model(
        helper.make_graph([helper.make_node(*n) for n in nodes], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                          [numpy_helper.from_array(c, n) for n, c in consts]),
        opset_imports=[helper.make_opsetid("", 13)])


ROW1 = [("i", np.array([1]))]
# A pair on x that clips it to [-1.27, 1.27] (scale 0.01, int8).
PAIR = [("QuantizeLinear", ["x", "s", "z"], ["q"]), ("DequantizeLinear", ["q", "s", "z"], ["d"])]
PAIR_CONSTS = [("s", np.array(0.01, np.float32)), ("z", np.array(0, np.int8))]

# (nodes, constants, the tensor recorded, its record, whether the Q/DQ oracle takes it). x
# holds [[-3, -2, -1], [1, 2, 3]].
QDQ_RECORDS = [
    ([("Relu", ["x"], ["y"])], [], "x", [-3.0, 3.0], True),
    # Narrower, but only where no output reads: the Relu drops the negatives, the Gather
    # takes the second row.
    ([("Relu", ["x"], ["y"])], [], "x", [0.0, 3.0], True),
    ([("Gather", ["x", "i"], ["y"])], ROW1, "x", [1.0, 3.0], True),
    ([("Neg", ["x"], ["y"])], [], "x", [0.0, 3.0], False),
    ([("Gather", ["x", "i"], ["y"])], ROW1, "x", [2.0, 3.0], False),
    # The QAT graph's own pair clips what the Neg reads: its output's record may say so.
    (PAIR + [("Neg", ["d"], ["n"]), ("Relu", ["n"], ["y"])], PAIR_CONSTS, "n", [-1.27, 1.27], True),
    (PAIR + [("Neg", ["d"], ["n"]), ("Relu", ["n"], ["y"])], PAIR_CONSTS, "n", [-1.0, 1.0], False),
    # ... and the tensor in front of it, which the pair's range stands for.
    (PAIR + [("Identity", ["d"], ["y"])], PAIR_CONSTS, "x", [-1.27, 1.27], True),
    (PAIR + [("Identity", ["d"], ["y"])], PAIR_CONSTS, "x", [-1.0, 1.27], False),
]


@pytest.mark.parametrize("nodes, consts, name, rng, taken", QDQ_RECORDS)
def test_the_qdq_oracle_holds_a_record_narrower_than_its_values_only_where_an_output_reads_them(nodes, consts, name,
                                                                                               rng, taken):
    from rule_fuzz import oracle
    model = _qdq_model(nodes, consts)
    feeds = {"x": np.array([[-3, -2, -1], [1, 2, 3]], np.float32)}
    inst = oracle.Instance(model, feeds, {}, None, [])
    rec = {"min": [rng[0]], "max": [rng[1]], "scale": [(rng[1] - rng[0]) / 255]}
    values = oracle.tensor_values(passes.strip_qdq(model), feeds)
    what = passes.extra_qdq(inst, passes.strip_qdq(model), {"qat": {name: rec}}, values)
    assert (what is None) == taken, what


INF_ROW = [("c", np.array([[np.inf, 1, 0]], np.float32))]
# Rows of one element, whose one window the dilation spreads over the padding alone.
POOL = [("Reshape", ["x", "shape"], ["r"]),
        ("MaxPool", ["r"], ["p"], None, {"kernel_shape": [2, 1], "dilations": [2, 1], "pads": [1, 0, 1, 0]}),
        ("Mul", ["p", "two"], ["y"])]
POOL_CONSTS = [("shape", np.array([1, 2, 1, 3])), ("two", np.array(2, np.float32))]
CONCAT = [("Concat", ["x", "c"], ["k"], None, {"axis": 0}), ("Relu", ["k"], ["y"])]
CLIP_BOUNDS = [("lo", np.array(-1.0, np.float32)), ("hi", np.array(10.0, np.float32))]
SPLIT = [("Split", ["x", "sizes"], ["a", "b"], None, {"axis": 1})]
SPLIT_SIZES = [("sizes", np.array([1, 2]))]
OUT_SHAPE = {id(POOL): [1, 2, 1, 3], id(CONCAT): [3, 3]}

# (nodes, constants, the ranges the rules leave, whether the range oracle takes them). x
# holds [[-4, -2, -1], [1, 2, 4]]; y is the output.
RANGES = [
    # A Tanh's input narrowed to its saturation window, also through a copying node ...
    ([("Tanh", ["x"], ["y"])], [], {"x": (-3.2, 3.2)}, True),
    ([("Transpose", ["x"], ["t"]), ("Tanh", ["t"], ["y"])], [], {"x": (-3.2, 3.2), "t": (-3.2, 3.2)}, True),
    # ... but not within it, nor where another node reads the input.
    ([("Tanh", ["x"], ["y"])], [], {"x": (-3.0, 3.2)}, False),
    ([("Tanh", ["x"], ["t"]), ("Identity", ["x"], ["i"]), ("Add", ["t", "i"], ["y"])], [], {"x": (-3.2, 3.2)}, False),
    # ... and through a Relu or a constant Clip, which commute with a clamp: their input's range
    # taken from their output's, narrowed to the window's image under them ...
    ([("Relu", ["x"], ["r"]), ("Tanh", ["r"], ["y"])], [], {"x": (0.0, 3.2), "r": (0.0, 3.2)}, True),
    ([("Clip", ["x", "lo", "hi"], ["c"]), ("Tanh", ["c"], ["y"])], CLIP_BOUNDS, {"x": (-1.0, 3.2)}, True),
    # ... but not where another node reads what lies in front of the window.
    ([("Relu", ["x"], ["r"]), ("Tanh", ["r"], ["t"]), ("Add", ["t", "r"], ["y"])], [], {"x": (0.0, 3.2)}, False),
    # An infinity no calibration keeps: clamped away alike before the rules ran.
    (CONCAT, INF_ROW, {"x": (0.0, 4.0), "k": (0.0, 4.0)}, True),
    # A pool's window wholly in the padding gives the type's lowest value, which is no data.
    (POOL, POOL_CONSTS, {"p": (-4.0, 4.0)}, True),
    ([("Relu", ["x"], ["y"])], [], {"x": (1.0, 0.5)}, False),     # an empty range
    # Each part of a Split holds values of its input: the hull of the parts' windows ...
    (SPLIT + [("Tanh", ["a"], ["ta"]), ("Tanh", ["b"], ["tb"]), ("Concat", ["ta", "tb"], ["y"], None, {"axis": 1})],
     SPLIT_SIZES, {"x": (-3.2, 3.2)}, True),
    # ... and none where a part reaches an output unsaturated.
    (SPLIT + [("Tanh", ["a"], ["ta"]), ("Concat", ["ta", "b"], ["y"], None, {"axis": 1})],
     SPLIT_SIZES, {"x": (-3.2, 3.2)}, False),
]


@pytest.mark.parametrize("nodes, consts, ranges, taken", RANGES)
def test_the_range_oracle_holds_a_narrowed_range_only_where_no_output_shows_it(nodes, consts, ranges, taken):
    from rule_fuzz import oracle
    made = [helper.make_node(*n[:3], **(n[4] if len(n) > 4 else {})) for n in nodes]
    model = helper.make_model(
        helper.make_graph(made, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, OUT_SHAPE.get(id(nodes), [2, 3]))],
                          [numpy_helper.from_array(c, n) for n, c in consts]),
        opset_imports=[helper.make_opsetid("", 13)])
    feeds = {"x": np.array([[-4, -2, -1], [1, 2, 4]], np.float32)}
    inst = oracle.Instance(model, feeds, {}, None, [])
    tab, vals = passes._table(model, feeds)
    for name, (lo, hi) in ranges.items():
        tab[name].update(min=[lo], max=[hi])
    what = passes.extra_range_align(inst, model, {"tab": tab, "vals": vals}, None)
    assert (what is None) == taken, what


def test_folding_on_two_shape_sets_computes_each_on_its_own_shapes(scratch, logs):
    # The load marks an input declared with an open size origin_dynamic, and folding computes
    # each set on its own shapes only then: the harness's records said otherwise, and the
    # product with zeros was folded on the first set's shape for both.
    from pass_fuzz import check
    from rule_fuzz import oracle
    vi = helper.make_tensor_value_info
    model = helper.make_model(helper.make_graph(
        [helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("Mul", ["r", "c"], ["m"], name="mul"),
         helper.make_node("Sub", ["m", "c1"], ["y"], name="sub")], "g",
        [vi("x", TensorProto.FLOAT, [1, "n", 1])],
        [vi("y", TensorProto.FLOAT, [3, "n", 2]), vi("r", TensorProto.FLOAT, [1, "n", 1])],
        [numpy_helper.from_array(np.zeros((3, 1, 2), np.float32), "c"),
         numpy_helper.from_array(np.full((1, 1, 1), 2.5, np.float32), "c1")]),
        opset_imports=[helper.make_opsetid("", 15)], ir_version=9)
    kw = {"npu_target": "w2", "dynamic_shapes": {"x": [[1, 1, 1], [1, 2, 1]]}, "dynamic_diff": {}}
    inst = oracle.Instance(model, {"x": np.full((1, 1, 1), 6.0, np.float32)}, kw, None, ())
    out = check.check(inst, passes.PASSES["fold_constant"])
    assert out.status == "kept", out.detail


def test_a_scalar_input_the_correction_promotes_is_declared_so_in_every_set(scratch, logs):
    # The correction pass gives a scalar graph input the shape [1] in the graph and in each
    # set's record; the per-set models took the caller's [] again and ran the Unsqueeze made
    # Identity on a scalar (onnxruntime: "Cannot concatenate scalars").
    from pass_fuzz import check
    from rule_fuzz import oracle
    vi = helper.make_tensor_value_info
    model = helper.make_model(helper.make_graph(
        [helper.make_node("Unsqueeze", ["x"], ["u"], name="unsqueeze", axes=[0]),
         helper.make_node("Concat", ["u", "part"], ["y"], name="concat", axis=0)], "g",
        [vi("x", TensorProto.FLOAT, []), vi("part", TensorProto.FLOAT, ["n"])],
        [vi("y", TensorProto.FLOAT, [None])]),
        opset_imports=[helper.make_opsetid("", 12)], ir_version=9)
    kw = {"npu_target": "w2", "dynamic_shapes": {"x": [[], []], "part": [[1], [2]]}, "dynamic_diff": {}}
    feeds = {"x": np.array(2.0, np.float32), "part": np.array([6.0], np.float32)}
    out = check.check(oracle.Instance(model, feeds, kw, None, ()), passes.PASSES["correct_ops/neg_axis"])
    assert out.status == "kept", out.detail


def test_a_clip_bound_made_explicit_saturates_the_infinity_an_infinite_bound_gives(scratch, logs):
    # The correction gives an omitted bound the type's finite extreme: Clip(x, +inf) gives
    # +inf, the corrected Clip the largest float16; the reference means the same. (Between
    # Relus: onnxruntime's lone float16 Clip takes the bounds the other way round.)
    from pass_fuzz import check
    from rule_fuzz import oracle
    vi = helper.make_tensor_value_info
    model = helper.make_model(helper.make_graph(
        [helper.make_node("Relu", ["x"], ["r"], name="relu"), helper.make_node("Clip", ["r", "lo"], ["c"], name="clip"),
         helper.make_node("Relu", ["c"], ["y"], name="relu2")], "g",
        [vi("x", TensorProto.FLOAT16, [2])], [vi("y", TensorProto.FLOAT16, [2])],
        [numpy_helper.from_array(np.array(np.inf, np.float16), "lo")]),
        opset_imports=[helper.make_opsetid("", 19)], ir_version=9)
    feeds = {"x": np.array([-1.5, 2.0], np.float16)}
    out = check.check(oracle.Instance(model, feeds, {"npu_target": "f2"}, None, ()),
                      passes.PASSES["correct_ops/clip"])
    assert out.status == "kept", out.detail
