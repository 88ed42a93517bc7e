"""Column-wise rounding with error feedback."""
import numpy as np
import pytest

from vexo.api import grad_calib as gc


def setup(seed=0, rows=6, cols=16):
    rng = np.random.default_rng(seed)
    w = rng.normal(size=(rows, cols))
    scale = np.full((rows, cols), 0.25)
    zero = np.full((rows, cols), 0.1)
    a = rng.normal(size=(cols, cols + 8))
    return w, scale, zero, a @ a.T / cols


def plain(w, s, z):
    return np.clip(gc.my_round((w - z) / s), -8, 7) * s + z


def herr(w, q, h):
    r = q - w
    return np.einsum("ij,jk,ik->i", r, h, r)


def test_identity_hessian_is_plain_rounding(capsys):
    w, s, z, _ = setup()
    work = w.copy()
    q, new_w = gc.round_gptq(work, s, z, False, -8, 7, np.eye(16))
    np.testing.assert_allclose(q, plain(w, s, z))
    np.testing.assert_allclose(new_w, w)
    np.testing.assert_allclose(work, q, atol=1e-12)
    assert capsys.readouterr().out == ""


def test_spd_hessian_codes_in_bounds_and_error_not_worse(capsys):
    w, s, z, h = setup(1)
    q, new_w = gc.round_gptq(w.copy(), s, z, True, -8, 7, h, x0=None, opt=None)
    codes = (q - z) / s
    np.testing.assert_allclose(codes, np.round(codes), atol=1e-9)
    assert codes.min() >= -8 - 1e-9 and codes.max() <= 7 + 1e-9
    np.testing.assert_array_equal(new_w[:, 0], w[:, 0])
    assert herr(w, q, h).sum() <= herr(w, plain(w, s, z), h).sum()
    assert capsys.readouterr().out == ""


def test_zero_hessian_walks_levels_and_still_rounds(capsys):
    w, s, z, _ = setup(2)
    q, new_w = gc.round_gptq(w.copy(), s, z, False, -8, 7, np.zeros((16, 16)))
    out = capsys.readouterr().out.splitlines()
    assert out == [f"海森矩阵为非正定矩阵 {t}" for t in ("0.01", "0.1", "1.0", "10.0", "100.0")]
    np.testing.assert_allclose(q, plain(w, s, z))
    np.testing.assert_allclose(new_w, w)


@pytest.mark.parametrize("cols", [16, 150, 256])  # one, an odd count and an even count of solver blocks
def test_spd_hessian_matches_torch_reference(cols):
    import torch
    w, s, z, h = setup(4, cols=cols)
    q, new_w = gc.round_gptq(w.copy(), s, z, False, -8, 7, h)
    # The same column loop written with torch's factorisations.
    H = torch.from_numpy(h).clone()
    H.diagonal().add_(0.01 * H.diagonal().mean())
    U = torch.linalg.cholesky(torch.cholesky_inverse(torch.linalg.cholesky(H)), upper=True).numpy()
    W, Q = w.copy(), np.zeros_like(w)
    for i in range(W.shape[1]):
        col = W[:, i].copy()
        Q[:, i] = np.clip(gc.my_round((col - z[:, i]) / s[:, i]), -8, 7) * s[:, i] + z[:, i]
        W[:, i:] -= np.outer((col - Q[:, i]) / U[i, i], U[i, i:])
    np.testing.assert_allclose(q, Q, atol=1e-9)


def read_only(a):
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("w, error", [
    (np.arange(32).reshape(2, 16), TypeError),          # the rounded weights would be truncated
    (np.ones((2, 16), np.complex128), TypeError),       # the imaginary parts would be lost
    (read_only(np.ones((2, 16))), ValueError),          # would keep its old values unannounced
])
def test_refuses_a_w_the_rounded_weights_cannot_go_into(w, error):
    keep = w.copy()
    with pytest.raises(error, match="^round_gptq: W "):
        gc.round_gptq(w, np.full((2, 16), 0.25), np.zeros((2, 16)), False, -8, 7, np.eye(16))
    np.testing.assert_array_equal(w, keep)


def test_a_torch_w_takes_the_rounded_weights_in_its_own_dtype():
    # Read as an array, a torch W kept its old values while the call returned its results.
    import torch
    w, s, z, h = setup(5)
    work = torch.tensor(w, dtype=torch.float32)
    q, new_w = gc.round_gptq(work, s, z, False, -8, 7, h)
    assert work.dtype == torch.float32
    np.testing.assert_allclose(work.numpy(), q, atol=1e-6)
    np.testing.assert_allclose(new_w[:, 0], w[:, 0].astype(np.float32))
    keep = torch.arange(32).reshape(2, 16)
    with pytest.raises(TypeError, match="^round_gptq: W "):
        gc.round_gptq(keep, np.full((2, 16), 0.25), np.zeros((2, 16)), False, -8, 7, np.eye(16))
    assert torch.equal(keep, torch.arange(32).reshape(2, 16))
