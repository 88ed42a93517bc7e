"""The KL searches written out in NumPy step by step, as references for the native ones.
Divergences are taken in float64 (both sides scaled to sum 1, natural logarithm)."""
import numpy as np


def entropy(p, q):
    p = np.asarray(p, np.float64)
    q = np.asarray(q, np.float64)
    p = p / p.sum()
    q = q / q.sum()
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = np.where(p > 0, p * np.log(p / q), np.where((p == 0) & (q >= 0), 0.0, np.inf))
    terms = np.where(np.isnan(p) | np.isnan(q), np.nan, terms)
    return float(terms.sum())


def smooth(p, eps=0.0001):
    is_zeros = (p == 0).astype(np.float32)
    is_nonzeros = (p != 0).astype(np.float32)
    n_zeros = int(is_zeros.sum())
    n_nonzeros = p.size - n_zeros
    if not n_nonzeros:
        return p
    eps1 = np.float64(eps) * n_zeros / n_nonzeros
    assert eps1 < 1.0
    hist = p.astype(np.float32)
    hist += eps * is_zeros + (-eps1) * is_nonzeros
    assert (hist <= 0).sum() == 0
    return hist


def compute_distribution(data, n):
    rows = np.reshape(data, [-1, n])
    counts = np.count_nonzero(rows, axis=1)
    t = np.repeat(np.sum(rows, axis=1, keepdims=True), n, axis=1)
    t[rows == 0] = 0
    counts[counts == 0] = 1
    counts = np.repeat(np.expand_dims(counts, 1), n, axis=1)
    return np.floor(t / counts).reshape([-1])


def threshold_distribution_opt(nmath, tensor, t_min, t_max, nbins, bit_width=8):
    if np.isclose(t_min, t_max):
        return t_min, t_max
    t_abs_max = t_max if t_max > -t_min else -t_min
    hist = np.histogram(np.abs(tensor), bins=nbins, range=(0, t_abs_max))[0].astype(np.float32)
    r = nmath.calc_kl(hist[1:], 2 ** (bit_width - 1))
    if r["min_kl"] < 0.1:
        max_val = (r["min_id"] + 1 + 0.5) / nbins * float(t_abs_max)
        return max(float(t_min), -max_val), min(float(t_max), max_val)
    return t_min, t_max


def threshold_distribution(tensor, nbins=2048, bit_width=8):
    if np.isclose(tensor.min(), tensor.max()):
        return tensor.min(), tensor.max()
    tensor_abs = np.abs(tensor)
    distribution = np.histogram(tensor_abs, bins=nbins, range=(0, tensor_abs.max()))[0].astype(np.float32)
    target_bin = 2 ** (bit_width - 1)
    distribution = distribution[1:]
    threshold_sum = np.float32(distribution[target_bin:].sum())
    length = distribution.size
    kl = np.zeros(length - target_bin)
    for threshold in range(target_bin, length):
        t_distribution = distribution[:threshold].copy()
        p = t_distribution.copy()
        p[threshold - 1] += threshold_sum
        threshold_sum -= distribution[threshold]
        is_nonzeros = (p != 0).astype(np.int64)
        quantized = np.zeros(target_bin, np.int64)
        merged = len(t_distribution) // target_bin
        for i in range(target_bin):
            quantized[i] = t_distribution[i * merged:i * merged + merged].sum()
        quantized[-1] += t_distribution[target_bin * merged:].sum()
        q = np.zeros_like(t_distribution, dtype=np.float32)
        for i in range(target_bin):
            start = i * merged
            stop = -1 if i == target_bin - 1 else start + merged
            norm = is_nonzeros[start:stop].sum()
            if norm != 0:
                q[start:stop] = float(quantized[i]) / float(norm)
        kl[threshold - target_bin] = entropy(smooth(p), smooth(q))
    best = int(np.argmin(kl))
    t = (best + target_bin + 0.5) * float(tensor_abs.max() / nbins)
    scale = t / 127
    if kl[best] < 0.1:
        max_val = scale * 2 ** bit_width / 2
        return max(float(tensor.min()), -max_val), min(float(tensor.max()), max_val)
    return tensor.min(), tensor.max()


def kl_divergence(tensor, nbins=2048, bit_width=8, threshold=0.1):
    abs_t = np.abs(tensor.flatten())
    abs_t[abs_t < 0.0001] = 0
    histogram = np.histogram(abs_t, bins=nbins)[0]
    histogram[0] = 0
    qnt_nbins = 2 ** (bit_width - 1)
    start = min(max(128, qnt_nbins), nbins)
    min_divergence, min_id = np.inf, -1
    for i in range(start, nbins):
        hp = histogram[:i].copy()
        zp = hp.copy()
        zp[i - 1] += histogram[i:].sum()
        with np.errstate(invalid="ignore"):
            p = zp / zp.sum()
        mods, slots = i % qnt_nbins, int(i / qnt_nbins)
        if mods > 0:
            q = np.concatenate([compute_distribution(hp[:(slots + 1) * mods], slots + 1),
                                compute_distribution(hp[(slots + 1) * mods:], slots)])
        else:
            q = compute_distribution(hp, slots)
        with np.errstate(invalid="ignore"):
            q = q / q.sum()
        q[q == 0] = 1e-10
        divergence = entropy(p, q)
        if divergence > 0 and min_divergence >= divergence:
            min_divergence, min_id = divergence, i
    real_min = np.array([tensor.min()], np.float32)
    real_max = np.array([tensor.max()], np.float32)
    if min_divergence < threshold and abs_t.max() > 0:
        bin_width = (abs_t.max() - abs_t.min()) / nbins
        max_val = np.array([abs_t.min() + (min_id + 0.5) * bin_width], np.float32)
        real_max = np.minimum(real_max, max_val)
        real_min = np.maximum(real_min, -max_val)
    return real_min, real_max, min_divergence
