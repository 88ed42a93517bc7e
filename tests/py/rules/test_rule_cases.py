"""The rules' tables of cases (tests/py/rules/cases/<module>/<key>.txt): instances on which a
rule once broke the model's meaning or made an invalid model, each shrunk from what the rule
fuzzer found. The rule, run alone, must keep each one's meaning or leave it alone."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from rule_fuzz import cases, catalog, oracle  # noqa: E402

CASES = cases.all_cases()
RULES = {r.key: r for r in catalog.rules()}


@pytest.mark.parametrize("module,key,n,found,chain,inst", CASES,
                         ids=[f"{key}-{n}" for _, key, n, *_ in CASES])
def test_rule_keeps_the_meaning_of_its_case(module, key, n, found, chain, inst):
    rule = RULES[key]
    assert rule.module == module
    out = oracle.check(inst, rule, chain)
    assert out.status in ("kept", "declined"), f"{out.detail} (found: {found})"


def test_every_case_table_names_a_rule():
    assert {key for _, key, *_ in CASES} <= set(RULES)
