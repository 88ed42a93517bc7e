"""Where instances come from: the blind generator, and the rule tests' own fixtures mutated
along the same axes (element types, constant ranks, attributes, values, roles, readers,
outputs, opsets)."""
import numpy as np

from rule_fuzz import blind
from rule_fuzz.opgen import Reject


# The generators' own faults, by message: a draw that raises anything but Reject is a bug
# of the fuzzer, counted and shown in the report rather than stopping the run.
GENERATOR_ERRORS = {}


def blind_source(tries=8):
    def src(rule, chain, rng):
        for _ in range(tries):
            try:
                with np.errstate(all="ignore"):
                    return blind.draw(chain, rng, consecutive=rule.consecutive)
            except Reject:
                continue
            except Exception as e:  # noqa: BLE001
                import traceback
                where = traceback.extract_tb(e.__traceback__)[-1]
                msg = f"{type(e).__name__}: {e} ({where.name}:{where.lineno})"[:200]
                GENERATOR_ERRORS[msg] = GENERATOR_ERRORS.get(msg, 0) + 1
        return None
    return src


def make(no_fixtures=False, real=True):
    """The sources a worker draws from, tried in turn for each instance. `real` adds the cuts
    of exported networks, which cost a pass over each network per rule to find."""
    from rule_fuzz import patterns
    srcs = [patterns.pattern_source()]
    if not no_fixtures:
        from rule_fuzz import mutate
        if real:
            srcs.append(mutate.real_source())
        srcs.append(mutate.fixture_source())
    srcs.append(blind_source())
    return srcs
