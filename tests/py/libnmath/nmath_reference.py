"""The NumPy expressions the native kernels replace, written the way the quantiser's own
array code computes them. Shared by the tests and bench/nmath_bench.py."""
import copy

import numpy as np


def fake(tensor, scale, zp, d_min, d_max):
    return ((np.clip(np.round(tensor / scale) + zp, d_min, d_max) - zp) * scale).astype(tensor.dtype)


def smooth_distribution(p, eps=0.0001):
    is_zeros = (p == 0).astype(np.float32)
    is_nonzeros = (p != 0).astype(np.float32)
    n_zeros = int(is_zeros.sum())
    n_nonzeros = p.size - n_zeros
    if not n_nonzeros:
        return p
    eps1 = eps * float(n_zeros) / float(n_nonzeros)
    hist = p.astype(np.float32)
    hist += eps * is_zeros + (-eps1) * is_nonzeros
    return hist


def entropy(p, q):
    p = p / np.sum(p)
    q = q / np.sum(q)
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = np.where(p == 0, 0.0, p * np.log(p / q))
    return float(np.sum(terms))


def kl_search(distribution, target_bin):
    """(min_kl, index of the chosen window's last bin) over a histogram that already lacks
    its first bin: the direct loop of the quantiser's search."""
    distribution = distribution.astype(np.float32)
    length = distribution.size
    threshold_sum = float(np.sum(distribution[target_bin:], dtype=np.float64))
    kl = np.zeros(length - target_bin)
    for threshold in range(target_bin, length):
        t_distribution = copy.deepcopy(distribution[:threshold]).astype(np.float64)
        p = t_distribution.copy()
        p[threshold - 1] += threshold_sum
        threshold_sum -= float(distribution[threshold])
        is_nonzeros = (p != 0).astype(np.int64)
        quantized_bins = np.zeros(target_bin, dtype=np.int64)
        num_merged_bins = len(t_distribution) // target_bin
        for i in range(target_bin):
            start = i * num_merged_bins
            quantized_bins[i] = t_distribution[start:start + num_merged_bins].sum()
        quantized_bins[-1] += t_distribution[target_bin * num_merged_bins:].sum()
        q = np.zeros_like(t_distribution, dtype=np.float32)
        for i in range(target_bin):
            start = i * num_merged_bins
            stop = -1 if i == target_bin - 1 else start + num_merged_bins
            norm = is_nonzeros[start:stop].sum()
            if norm != 0:
                q[start:stop] = float(quantized_bins[i]) / float(norm)
        kl[threshold - target_bin] = entropy(smooth_distribution(p).astype(np.float64),
                                             smooth_distribution(q).astype(np.float64))
    best = int(np.argmin(kl))
    return kl[best], best + target_bin - 1
