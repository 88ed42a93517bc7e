"""Adam against a NumPy Adam, and the integer-weight optimisation."""
import numpy as np
import pytest

from vexo.api import grad_calib as gc


def numpy_adam(p, grads, lr, b1=0.9, b2=0.999, eps=1e-5):
    m, v = np.zeros_like(p), np.zeros_like(p)
    for t, g in enumerate(grads, 1):
        m = m + (1 - b1) * (g - m)
        v = v * b2 + (1 - b2) * g * g
        denom = np.sqrt(v) / np.sqrt(1 - b2 ** t) + eps
        p = p - lr / (1 - b1 ** t) * m / denom
    return p


def test_adam_matches_numpy_and_updates_in_place():
    rng = np.random.default_rng(0)
    p = rng.normal(size=(3, 5))
    grads = [rng.normal(size=(3, 5)) for _ in range(6)]
    grads[-1][:] = 0          # a zero gradient still moves by the decaying moment
    for g in grads:
        g[0, 0] = 0           # an element never pushed does not move
    start = p.copy()
    opt = gc.MyAdam(p, 0.01)
    opt.step(grads[0])
    np.testing.assert_allclose(p, start - 0.01 * grads[0] / (np.abs(grads[0]) + 1e-5), rtol=1e-6)
    for g in grads[1:]:
        opt.step(g)
    assert opt.t == 6 and opt.param is p
    np.testing.assert_allclose(p, numpy_adam(start, grads, 0.01), rtol=1e-12)
    assert p[0, 0] == start[0, 0]
    with pytest.raises(TypeError):
        gc.MyAdam(p, "fast")


def read_only(a):
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("param, error", [
    (np.array([1, 2, 3]), TypeError),             # each step would be truncated to whole numbers
    (np.array([1 + 1j, 2 - 1j]), TypeError),      # the imaginary part would be dropped
    ([1.0, 2.0], TypeError),                      # nothing to write the steps into
    (read_only(np.ones(3)), ValueError),
])
def test_adam_refuses_a_param_its_steps_cannot_go_into(param, error):
    with pytest.raises(error, match="^MyAdam: param "):
        gc.MyAdam(param, 0.1)


def test_adam_refuses_a_complex_gradient_and_keeps_its_state():
    p = np.ones(3)
    opt = gc.MyAdam(p, 0.1)
    for grad in (np.array([1 + 1j, 0, 2j]), [1.0, 2j, 0.0]):
        with pytest.raises(TypeError, match="^MyAdam.step: grad must be real.*complex"):
            opt.step(grad)
    assert opt.t == 0 and p.tolist() == [1, 1, 1]
    # the same for the other entry points, where the float64 copy would drop it as well
    with pytest.raises(TypeError, match="must be real.*complex128"):
        gc.cal_quant_error(np.ones((2, 3), np.complex128), np.ones((2, 3)), np.eye(3))


def problem(seed=3):
    rng = np.random.default_rng(seed)
    x0 = rng.normal(size=(6, 16))
    s = np.full((6, 16), 0.3)
    z = np.full((6, 16), 0.05)
    a = rng.normal(size=(16, 24))
    return x0, s, z, a @ a.T / 16


def test_opt_intw3_codes_and_loss():
    x0, s, z, h = problem()
    keep = [v.copy() for v in (x0, s, z, h)]
    w_int, w, loss = gc.opt_intW3(s, z, h, False, -8, 7, x0)
    np.testing.assert_array_equal(w_int, np.round(w_int))
    assert w_int.min() >= -8 and w_int.max() <= 7 and loss.shape == (6,)
    q = w_int * s + z
    np.testing.assert_allclose(loss, gc.cal_quant_error(q, x0, h))
    for v, k in zip((x0, s, z, h), keep):
        np.testing.assert_array_equal(v, k)
    same = gc.opt_intW3(s, z, h, False, -8, 7, x0, round_fn="train", max_iter=0)
    for a, b in zip(same, (w_int, w, loss)):
        np.testing.assert_array_equal(a, b)
    trained = gc.opt_intW3(s, z, h, False, -8, 7, x0, round_fn="train", max_iter=20, lr=0.01)
    assert trained[0].min() >= -8 and trained[0].max() <= 7
    with pytest.raises(AssertionError):
        gc.opt_intW3(s, z, h, False, -8, 7, x0, round_fn="other")
