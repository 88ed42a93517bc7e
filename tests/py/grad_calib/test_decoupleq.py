"""The per-layer solver: Hessian accumulation and the alternating quantisation of a Conv."""
import numpy as np
import pytest
import torch

from vexo.api import grad_calib as gc


def conv_layer(seed=0, cout=8, cin=4, k=3, **kw):
    w = np.random.default_rng(seed).normal(size=(cout, cin, k, k)).astype(np.float32)
    return gc.Layer("Conv2d", w, kernel_size=[k], **kw), w


@pytest.mark.parametrize("kw", [dict(padding=[1]), dict(stride=[2], dilation=[2], padding=[2, 1])])
def test_conv_hessian_matches_torch_unfold(kw):
    layer, _ = conv_layer(**kw)
    solver = gc.decoupleQ(layer)
    x1 = np.random.default_rng(1).normal(size=(2, 4, 8, 8))
    x2 = np.random.default_rng(2).normal(size=(3, 4, 8, 8))
    solver.add_batch(x1, None, None)
    solver.add_batch(x2, None, None)
    unfold = torch.nn.Unfold(3, **{k: tuple(v) if len(v) == 2 else v[0] for k, v in kw.items()})
    cols = unfold(torch.from_numpy(np.concatenate([x1, x2]))).permute(1, 0, 2).flatten(1).double()
    ref = (cols @ cols.T / cols.shape[1]).numpy()
    np.testing.assert_allclose(solver.H, ref, rtol=1e-10, atol=1e-12)
    assert solver.nsamples == cols.shape[1] and (solver.rows, solver.columns) == (8, 36)


def test_conv_mask_leaves_out_the_images_it_zeroes():
    layer, _ = conv_layer(padding=[1])
    solver = gc.decoupleQ(layer)
    x = np.random.default_rng(4).normal(size=(3, 4, 6, 6))
    solver.add_batch(x, None, np.array([1.0, 0.0, 1.0]))
    cols = torch.nn.Unfold(3, padding=1)(torch.from_numpy(x[[0, 2]])).permute(1, 0, 2).flatten(1).numpy()
    np.testing.assert_allclose(solver.H, cols @ cols.T / cols.shape[1], rtol=1e-10, atol=1e-12)
    assert solver.nsamples == cols.shape[1] == 2 * 36


def test_linear_mask_conv1d_shape_and_nan_batch(capsys):
    w = np.random.default_rng(0).normal(size=(5, 6))
    solver = gc.decoupleQ(gc.Layer("Linear", w))
    x = np.random.default_rng(1).normal(size=(2, 3, 6))
    mask = np.array([1, 0, 1, 1, 0, 1.0])
    solver.add_batch(x, None, mask)
    xs = x.reshape(-1, 6)[mask == 1]
    np.testing.assert_allclose(solver.H, xs.T @ xs / 4)
    assert solver.nsamples == 4
    bad = x.copy()
    bad[0, 0, 0] = np.nan
    solver.add_batch(bad, None, None)
    assert capsys.readouterr().out == "catch a NAN!!!!!!\n" and solver.nsamples == 4
    c1 = gc.decoupleQ(gc.Layer("Conv1D", np.zeros((16, 24))))
    assert (c1.rows, c1.columns) == (24, 16)
    with pytest.raises(NotImplementedError, match="not support yet"):
        gc.Layer("Conv3d", np.zeros((2, 2)))


@pytest.mark.parametrize("empty", ["no rows", "zero mask", "image smaller than kernel"])
def test_a_first_batch_of_no_weight_leaves_the_mean_to_later_batches(empty):
    rng = np.random.default_rng(3)
    if empty == "image smaller than kernel":
        layer, _ = conv_layer()
        solver, first = gc.decoupleQ(layer), (rng.normal(size=(2, 4, 2, 2)), None)
        good = rng.normal(size=(1, 4, 5, 5))
        cols = torch.nn.Unfold(3)(torch.from_numpy(good)).permute(1, 0, 2).flatten(1).numpy()
    else:
        solver = gc.decoupleQ(gc.Layer("Linear", rng.normal(size=(5, 6))))
        good = rng.normal(size=(4, 6))
        first = (np.zeros((0, 6)), None) if empty == "no rows" else (good, np.zeros(4))
        cols = good.T
    solver.add_batch(first[0], None, first[1])
    assert solver.H is None and solver.nsamples == 0
    solver.add_batch(good, None, None)
    np.testing.assert_allclose(solver.H, cols @ cols.T / cols.shape[1], rtol=1e-12)
    assert solver.nsamples == cols.shape[1]


@pytest.mark.parametrize("kw", [dict(stride=[0]), dict(stride=[1, -2]), dict(dilation=[0]), dict(kernel_size=[-3])])
def test_a_window_without_a_positive_step_is_refused_by_name(kw):
    # A zero stride used to end the process with a division by zero; a kernel of -3 x -3
    # matched the weight's 9 taps and gave a Hessian of zeros.
    w = np.random.default_rng(0).normal(size=(8, 4, 3, 3)).astype(np.float32)
    layer = gc.Layer("Conv2d", w, **{"kernel_size": [3], **kw})
    solver = gc.decoupleQ(layer, name="conv_3")
    with pytest.raises(ValueError, match=r"(kernel_size|stride|dilation) of Conv2d layer 'conv_3' must be at least 1"):
        solver.add_batch(np.ones((1, 4, 8, 8)), None, None)
    assert solver.H is None and solver.nsamples == 0


def test_startquant_without_samples_names_layer(capsys):
    layer, _ = conv_layer()
    solver = gc.decoupleQ(layer, name="conv_7")
    nan = np.full((1, 4, 8, 8), np.nan)
    solver.add_batch(nan, None, None)
    capsys.readouterr()
    with pytest.raises(ValueError, match="conv_7"):
        solver.startquant(groupsize=-1, symmetric=False)


@pytest.mark.parametrize("symmetric,bad", [(True, np.nan), (True, np.inf), (False, -np.inf)])
def test_startquant_refuses_a_non_finite_weight(symmetric, bad):
    # The symmetric road used to return NaN scales and zero codes for such a row.
    layer, _ = conv_layer()
    w = layer.weight.copy()
    w[3, 1, 0, 2] = bad
    layer = gc.Layer("Conv2d", w, kernel_size=[3])
    solver = gc.decoupleQ(layer, name="conv_9")
    solver.add_batch(np.random.default_rng(1).normal(size=(2, 4, 8, 8)), None, None)
    q = gc.Quantizer()
    q.configure(bits=4, sym=symmetric)
    solver.quantizer = q
    with pytest.raises(ValueError, match="weight of layer 'conv_9' holds NaN or infinite"):
        solver.startquant(groupsize=-1, symmetric=symmetric)


@pytest.mark.parametrize("bounds", [(0, 255), (-256, 255), (-129, 127)])
def test_startquant_refuses_a_code_range_wider_than_int8(bounds):
    # Such codes used to come back wrapped (200 as -56), no longer matching the written weights.
    layer, w = conv_layer()
    solver = gc.decoupleQ(layer, name="conv_3")
    solver.add_batch(np.random.default_rng(1).normal(size=(8, 4, 8, 8)), None, None)
    q = gc.Quantizer()
    q.configure(bits=8)
    q.min_bound, q.max_bound = bounds
    solver.quantizer = q
    with pytest.raises(ValueError, match=rf"code range \[{bounds[0]}, {bounds[1]}\] of layer 'conv_3'"):
        solver.startquant(groupsize=-1, symmetric=False)
    np.testing.assert_array_equal(layer.weight, w)
    q.configure(bits=8)  # the Hessian is kept: a retry with a fitting range goes through
    _, _, w_int, _ = solver.startquant(groupsize=-1, symmetric=False)
    assert w_int.dtype == np.int8


@pytest.mark.parametrize("groupsize", [-1, 12])
def test_startquant_conv_beats_minmax_and_writes_back(groupsize, capsys):
    layer, w = conv_layer(3, cout=16)
    solver = gc.decoupleQ(layer, print_log=True)
    x = np.random.default_rng(4).normal(size=(256, 4, 6, 6))
    solver.add_batch(x, None, None)
    h = solver.H.copy()
    quantizer = gc.Quantizer()
    solver.quantizer = quantizer
    quantizer.configure(bits=4, sym=False)
    scale_out, zero_out, w_int, err = solver.startquant(groupsize=groupsize, symmetric=False)
    out = capsys.readouterr().out
    losses = [float(line.rsplit(" ", 1)[1]) for line in out.splitlines()
              if "the loss is" in line and "pure_training" not in line]
    assert all(b <= a * (1 + 1e-12) for a, b in zip(losses, losses[1:]))  # the error never rises
    assert w_int.dtype == np.int8 and w_int.shape == w.shape
    assert w_int.min() >= -8 and w_int.max() <= 7
    g = 1 if groupsize == -1 else 36 // groupsize
    assert scale_out.shape == zero_out.shape == (16, g)
    assert scale_out.dtype == zero_out.dtype == np.float32
    rep = 36 if groupsize == -1 else groupsize
    q = w_int.reshape(16, 36) * np.repeat(scale_out, rep, 1) + np.repeat(zero_out, rep, 1)
    np.testing.assert_allclose(layer.weight.reshape(16, 36), q, rtol=1e-6, atol=1e-6)
    # Against plain min/max codes with the same Hessian.
    hd = h + 0.01 * np.mean(np.diag(h)) * np.eye(36)
    base = gc.Quantizer()
    base.configure(iters_for_scale=0)
    *_, base_err = base.find_params(w.reshape(16, 36).astype(float), groupsize, hd)
    assert np.all(err <= base_err + 1e-9)
    solver.free()
    assert solver.H is None
