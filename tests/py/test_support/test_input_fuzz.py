"""The fuzz harnesses' own oracles: the layout editor's reference of what an equation means,
held against NumPy's forms of the documented examples, and the test that tells a refusal that
names nothing of its input."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", ".."))
from input_fuzz.t_onnx_edit import draw_equation, meaning  # noqa: E402
from input_fuzz.worker import bare  # noqa: E402

EXAMPLES = [
    ("a,b,c->a,b,1,c", [2, 5, 7], lambda x: x[:, :, None, :]),
    ("a,b,c,d,e->ab,c,d,e", [2, 3, 4, 5, 6], lambda x: x.reshape(6, 4, 5, 6)),
    ("a,b,c,d->a,d,b,c", [2, 6, 5, 3], lambda x: x.transpose(0, 3, 1, 2)),
    ("a,b,c,d->d,acb,1", [2, 6, 5, 3], lambda x: x.transpose(3, 0, 2, 1).reshape(3, 60, 1)),
    ("a,bc,de,f[b=2,d=4]->ab,fe,dc,1", [2, 6, 20, 3],
     lambda x: x.reshape(2, 2, 3, 4, 5, 3).transpose(0, 1, 5, 4, 3, 2).reshape(4, 15, 12, 1)),
    ("1,a->a", [1, 4], lambda x: x.reshape(4)),
]


@pytest.mark.parametrize("eq, shape, numpy_form", EXAMPLES)
def test_the_reference_is_numpys_form_of_each_example(eq, shape, numpy_form):
    x = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    np.testing.assert_array_equal(meaning(eq, shape)(x), numpy_form(x))


@pytest.mark.parametrize("eq, shape", [
    ("a,1->a", [2, 3]),          # "1" over a dimension of 3
    ("a,b->a,b,c", [2, 3]),      # a letter of the target side only
    ("a,b7[7=1]->a,b", [2, 3]),  # a digit piece no target group can hold
    ("a,b->1a,b", [2, 3]),       # the new axis merged into a group
    ("a,bc[b=4]->a,b,c", [2, 6]),  # a size that does not divide its dimension
    ("a,b,c->c,b,a", [2, 3]),    # more groups than dimensions
])
def test_the_reference_defines_nothing_for_these(eq, shape):
    assert meaning(eq, shape) is None


def test_drawn_equations_all_mean_something():
    import random
    rng = random.Random(3)
    for _ in range(300):
        shape = [rng.choice([1, 2, 3, 4, 6, 8]) for _ in range(rng.randrange(2, 6))]
        eq = draw_equation(rng, shape)
        assert meaning(eq, shape) is not None, (eq, shape)


@pytest.mark.parametrize("message, is_bare", [
    ("ValueError: 'r' is not in list", True),
    ("'x'", True),
    ("list index out of range", True),
    ("invalid literal for int() with base 10: 'x'", True),
    ("Symbol 'c' in target_symbol-'a,b,c' of transform equation 'a,b->a,b,c' names no axis of src_symbol-'a,b'.", False),
    ("invalid literal for int() with base 10: 'x' (the size of 'b' in transform equation 'a,bc[b=x]->a,bc')", False),
])
def test_a_refusal_that_names_nothing_is_told_apart(message, is_bare):
    assert bare(message) is is_bare
