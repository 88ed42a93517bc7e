"""A fixed-seed smoke of the pass fuzzer: a few instances of each graph pass's chains, drawn
blind, through the rule fuzzer's axes and the harness's own, each checked by its pass's
oracle and, where it kept its meaning, once more on two shape sets. `make pass-fuzz` is the
long run."""
import os
import sys

import pytest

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


def test_the_table_names_every_pass_and_why_an_axis_never_applies():
    reports = [run.PassReport(n, axes={run.NONE: [2, 1, 0], run.NESTED: [3, 3, 1]}, sets_reason=p.sets)
               for n, p in passes.PASSES.items()]
    lines = run.table(reports)
    assert all(any(line.startswith(f"  {n}:") for line in lines) for n in passes.PASSES)
    # An axis both the harness and the rule fuzzer draw is one count, shown once.
    rows = [line for line in lines if line.startswith("  ") and not line.startswith("    ")]
    assert rows and all(line.count(f"{run.NESTED} ") == 1 for line in rows)
    assert sum("shape_sets never applies" in line for line in lines) == sum(bool(p.sets) for p in passes.PASSES.values())
