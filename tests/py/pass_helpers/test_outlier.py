"""Outlier values in Conv weights: the softmax test of one tensor and the warning table."""
import numpy as np
import pytest
from onnx import helper

from onnx_models import init, make_model, texts
from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph


def with_gap(gap, n=2000, a=1.0):
    w = np.full(n, a, np.float32)
    w[7] = -(a + gap)
    return w


@pytest.mark.parametrize("w, found", [
    (np.r_[np.full(199, 0.1, np.float32), np.float32(50.0)], False),   # 200 elements: never examined
    (np.full(5000, 3.0, np.float32), False),                            # equal magnitudes
    (with_gap(8.0), True),                                              # share about 0.60 > 0.5
    (with_gap(7.0), False),                                             # share about 0.35
    (np.r_[np.full(2000, np.float32(np.nan))], False),
])
def test_outlier_threshold(w, found):
    assert pd._outlier_value_in_tensor(w)[0] is found


def test_outlier_result_fields():
    assert pd._outlier_value_in_tensor(None) == (False, None, None, None)
    w = with_gap(8.0)
    ok, vals, mean, std = pd._outlier_value_in_tensor(w)
    assert ok and vals.dtype == np.float32 and vals.tolist() == [-9.0]
    assert mean == pytest.approx(1.0) and std == pytest.approx(0.0)
    # at most five values, largest magnitude first, signed (limit about 0.0625 here)
    w = np.zeros(2_000_000, np.float64)
    w[[5, 90, 7, 400, 11, 12, 1000]] = [30.0, -30.1, 30.2, -30.3, 30.4, 30.5, -30.6]
    ok, vals, mean, std = pd._outlier_value_in_tensor(w.reshape(2000, 1000))
    assert ok and vals.dtype == np.float64 and vals.tolist() == [-30.6, 30.5, 30.4, -30.3, 30.2]
    assert mean == 0.0 and std == 0.0
    # 201 elements are examined
    w = np.zeros(201, np.float32)
    w[3] = 20
    assert pd._outlier_value_in_tensor(w)[0] is True


def conv_graph(weights, extra=()):
    nodes, inits = [], []
    for i, (name, w) in enumerate(weights):
        nodes.append(helper.make_node("Conv", ["x", name], [f"y{i}"], name=f"c{i}"))
        if w is not None:
            inits.append(init(name, w))
    nodes += list(extra)
    inputs = [("x", [1, 2, 8, 8])] + [(name, [10, 2, 10, 10]) for name, w in weights if w is None]
    return IRGraph(make_model(nodes, inputs, [(f"y{i}", None) for i in range(len(weights))], inits))


def test_report_table(logs):
    w = with_gap(8.0).reshape(10, 2, 10, 10)
    ir = conv_graph([("wa", w), ("wa", w), ("flat", np.ones((10, 2, 10, 10), np.float32)), ("live", None)])
    pd._check_outlier_value(ir)
    warns = texts(logs, "WARNING")
    assert len(warns) == 1
    body = warns[0].replace("\x1b[0m", "").split("found outlier value, this may affect quantization accuracy", 1)[1]
    pad = " " * 24
    row = pad + "wa".ljust(8) + "1.00".ljust(12) + "0.00".ljust(12) + "-9.000".ljust(12)
    # "const name" is wider than the first column (2 + 6): the header shifts right
    header = pad + "const name" + "abs_mean".ljust(12) + "abs_std".ljust(12) + "outlier value".ljust(12)
    assert body.split("\n")[1:] == [header, row, row]


def test_no_report_without_outliers(logs):
    pd._check_outlier_value(conv_graph([("w", np.ones((10, 2, 10, 10), np.float32))]))
    assert texts(logs, "WARNING") == []


def test_report_rows_keep_the_node_order_and_the_first_failure(logs):
    # The weights are checked side by side: a large one listed first finishes last, and its
    # row still comes first; of two failing weights, the first listed is the one reported.
    big = np.ones((400, 50, 10, 10), np.float32)
    big[0, 0, 0, 0] = -30.0
    pd._check_outlier_value(conv_graph([("big", big), ("small", with_gap(8.0).reshape(10, 2, 10, 10))]))
    rows = texts(logs, "WARNING")[0].replace("\x1b[0m", "").split("\n")[2:]
    assert [r.split()[0] for r in rows] == ["big", "small"]
    assert rows[0].split()[-1] == "-30.000" and rows[1].split()[-1] == "-9.000"
    ints = np.ones((10, 2, 10, 10), np.int32)
    with pytest.raises(TypeError, match="the outlier check reads float32 or float64 weights only"):
        pd._check_outlier_value(conv_graph([("big", big), ("i1", ints), ("i2", ints.astype(np.int64))]))
