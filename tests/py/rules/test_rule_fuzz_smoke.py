"""A fixed-seed smoke of the rule fuzzer: a few instances of every rule of each rule module,
drawn blind and from the mutated fixtures, each run through the fusion pass with that rule
alone, and each that fires run once more on a graph of two shape sets; none may break its
model's meaning. `make rule-fuzz` is the long run."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from rule_fuzz import axes, catalog, runner, sources  # noqa: E402

SEED = 1
# Draws per rule: a fixed number, not a time, so that every machine checks the same instances.
DRAWS = 6
# The share of the fired instances that run on two shape sets too (axes.shape_sets).
SHAPE_SETS = 1.0
# The draw axes it draws from: all of them, but for the module whose one rule (a segmentation
# head's pattern) comes mostly from one fixture, which the newer axes make invalid on each of
# its few draws.
AXES = tuple(fn.__name__ for fn, _ in axes.AXES)
FEW_FIXTURES_AXES = tuple(a for a in AXES if a not in axes.THIRD_ROUND + axes.FOURTH_ROUND)
RULES = catalog.rules()


@pytest.fixture(scope="module")
def draw_from():
    return sources.make(real=False)


@pytest.mark.parametrize("module", catalog.MODULES)
def test_rules_keep_the_meaning_of_fuzzed_instances(module, draw_from, logs):
    failed = {}
    fired = on_two_sets = 0
    for rule in (r for r in RULES if r.module == module):
        rep, fails = runner.fuzz_rule(rule, SEED, per_key=DRAWS, budget_s=1e9, sources=draw_from, keep_failures=1,
                                      shrink_budget=0, max_draws=DRAWS, p_sets=SHAPE_SETS,
                                      among=FEW_FIXTURES_AXES if module == "other" else AXES)
        fired += rep.fired
        on_two_sets += rep.axes.get(runner.SETS, 0)
        if rep.failures:
            failed[rule.key] = rep.first_failures[0]
    assert failed == {}
    assert fired > 0
    if module != "other":  # its few rules fire on no draw of the smoke
        assert on_two_sets > 0


# Draws per rule through the nested_reader axis alone: a tensor of the pattern also read
# inside an If branch or a Loop or Scan body.
NESTED_DRAWS = 3


@pytest.mark.parametrize("module", [m for m in catalog.MODULES if m != "other"])
def test_rules_keep_the_meaning_with_readers_in_branches_and_bodies(module, draw_from, logs):
    failed = {}
    fired = 0
    for rule in (r for r in RULES if r.module == module):
        rep, _ = runner.fuzz_rule(rule, SEED, per_key=NESTED_DRAWS, budget_s=1e9, sources=draw_from, keep_failures=1,
                                  shrink_budget=0, max_draws=NESTED_DRAWS, p_axis=1.0, p_sets=0.0,
                                  among=("nested_reader",))
        fired += rep.axes.get("nested_reader", 0)
        if rep.failures:
            failed[rule.key] = rep.first_failures[0]
    assert failed == {}
    assert fired > 0


def test_every_bound_rule_function_has_its_chains():
    assert catalog.unlisted_functions() == []
