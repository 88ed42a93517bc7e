"""The region-proposal layer of the two-stage detectors in NumPy: its anchors and its
proposals for one image, all in float32."""
import numpy as np


def generate_anchors(base_size=16, ratios=(0.5, 1, 2), scales=(8, 16, 32)):
    """For each ratio, then each scale, a box of area about base_size^2 * scale^2 centred on
    the base box [0, 0, base - 1, base - 1]; sides rounded half to even."""
    w = h = float(base_size)
    cx, cy = 0.5 * (w - 1), 0.5 * (h - 1)
    out = []
    for r in ratios:
        ws = np.round(np.sqrt(w * h / r))
        hs = np.round(ws * r)
        for s in scales:
            aw, ah = ws * s, hs * s
            out.append([cx - 0.5 * (aw - 1), cy - 0.5 * (ah - 1), cx + 0.5 * (aw - 1), cy + 0.5 * (ah - 1)])
    return np.array(out, np.float32)


def numpy_proposal(scores, deltas, im_info, anchors, feat_stride, pre, post, thresh, min_size):
    """The proposals for one image, all in float32."""
    A = anchors.shape[0]
    H, W = scores.shape[2:]
    sx, sy = np.meshgrid(np.arange(W) * feat_stride, np.arange(H) * feat_stride)
    shifts = np.stack([sx.ravel(), sy.ravel(), sx.ravel(), sy.ravel()], 1).astype(np.float32)
    boxes = (anchors[None, :, :] + shifts[:, None, :]).reshape(-1, 4)
    d = deltas[0].transpose(1, 2, 0).reshape(-1, 4)
    s = scores[0, A:].transpose(1, 2, 0).reshape(-1)
    w = boxes[:, 2] - boxes[:, 0] + np.float32(1)
    h = boxes[:, 3] - boxes[:, 1] + np.float32(1)
    cx, cy = boxes[:, 0] + np.float32(0.5) * w, boxes[:, 1] + np.float32(0.5) * h
    pcx, pcy = d[:, 0] * w + cx, d[:, 1] * h + cy
    pw, ph = np.exp(d[:, 2]) * w, np.exp(d[:, 3]) * h
    half = np.float32(0.5)
    p = np.stack([pcx - half * pw, pcy - half * ph, pcx + half * pw, pcy + half * ph], 1)
    p[:, 0::2] = np.clip(p[:, 0::2], 0, im_info[0, 1] - 1)
    p[:, 1::2] = np.clip(p[:, 1::2], 0, im_info[0, 0] - 1)
    side = min_size * im_info[0, 2]
    keep = ((p[:, 2] - p[:, 0] + 1) >= side) & ((p[:, 3] - p[:, 1] + 1) >= side)
    p, s = p[keep], s[keep]
    order = np.argsort(-s, kind="stable")[:pre]
    p = p[order]
    area = (p[:, 2] - p[:, 0] + 1) * (p[:, 3] - p[:, 1] + 1)
    kept, alive = [], np.ones(len(p), bool)
    for i in range(len(p)):
        if not alive[i] or len(kept) == post:
            continue
        kept.append(i)
        xx1, yy1 = np.maximum(p[i, 0], p[:, 0]), np.maximum(p[i, 1], p[:, 1])
        xx2, yy2 = np.minimum(p[i, 2], p[:, 2]), np.minimum(p[i, 3], p[:, 3])
        inter = np.maximum(0, xx2 - xx1 + 1) * np.maximum(0, yy2 - yy1 + 1)
        iou = inter / (area[i] + area - inter)
        alive[i + 1:] &= ~(iou[i + 1:] > thresh)
    out = np.zeros((post, 5), np.float32)
    out[:len(kept), 1:] = p[kept]
    return out
