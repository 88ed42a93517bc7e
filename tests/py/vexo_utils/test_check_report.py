import math
import re

import numpy as np
import pytest
import torch

from vexo.api.vexo_utils import print_check_results

rng = np.random.default_rng(11)
A = rng.standard_normal((2, 3, 4)).astype(np.float32)
NOISY = A + 0.05 * rng.standard_normal(A.shape).astype(np.float32)


def numpy_figures(out, truth):
    """cosine similarity and euclidean distance of the float32 vectors, in float64."""
    u, v = out.astype(np.float32).ravel().astype(np.float64), truth.astype(np.float32).ravel().astype(np.float64)
    return 1 - (1 - u @ v / math.sqrt((u @ u) * (v @ v))), float(np.linalg.norm(u - v))


def figures(line):
    return [float(x) for x in re.findall(r"(?:cosine|euclidean)(?:_f)? = ([-\w.+]+)", line)]


def report(logs, *args, **kwargs):
    flag = print_check_results(*args, **kwargs)
    return flag, logs[0], logs[1:]


def test_header_then_one_line_per_output_against_numpy(logs):
    flag, header, lines = report(logs, "fuse_ops", ["same", "noisy"], [A, A], [A.copy(), NOISY])
    assert flag is True and header == ("DEBUG", "fuse_ops check results:")
    assert lines[0] == ("DEBUG", '    "same": cosine = 1.0,  euclidean = 0.0')
    level, text = lines[1]
    assert level == "WARNING" and text.startswith('    "noisy": cosine = ')
    np.testing.assert_allclose(figures(text), numpy_figures(NOISY, A), rtol=1e-6)


def test_threshold_is_strict(logs):
    _, _, lines = report(logs, "p", ["o"], [A], [NOISY], cos_threshold=0.0)
    cos = figures(lines[0][1])[0]
    logs.clear()
    _, _, lines = report(logs, "p", ["o"], [A], [NOISY], cos_threshold=cos)
    assert lines[0][0] == "DEBUG"
    logs.clear()
    _, _, lines = report(logs, "p", ["o"], [A], [NOISY], cos_threshold=np.nextafter(cos, 2))
    assert lines[0][0] == "WARNING"


@pytest.mark.parametrize("truth, out, line", [
    (np.zeros(4, np.float32), np.zeros(4, np.float32), '    "o": cosine = nan,  euclidean = 0.0  (array maybe all zeros)'),
    (np.array([np.nan, 1], np.float32), np.array([np.nan, 1], np.float32),
     '    "o": cosine = nan,  euclidean = nan  (truth: nan, out: nan)'),
    (np.array([np.inf, np.nan, 1], np.float32), np.array([-np.inf, 2, 1], np.float32),
     '    "o": cosine = nan,  euclidean = nan  (truth: inf/nan, out: -inf)'),
    (np.zeros((0, 3), np.float32), A, '    "o": array size = 0, maybe it is a dynamic graph!'),
    # one side all zeros: no similarity, whatever the distance
    (np.ones(4, np.float32), np.zeros(4, np.float32), '    "o": cosine = nan,  euclidean = 2.0'),
    (np.zeros(4, np.float32), np.ones(4, np.float32), '    "o": cosine = nan,  euclidean = 2.0'),
    # float64 reference rounded to float32 first
    (A.astype(np.float64) + 1e-12, A, None),
])
def test_special_values(logs, truth, out, line):
    flag, _, lines = report(logs, "p", ["o"], [truth], [out])
    assert flag is True
    if line is None:
        assert lines == [("DEBUG", '    "o": cosine = 1.0,  euclidean = 0.0')]
    else:
        assert lines == [("WARNING", line)]


def test_nan_only_in_the_result_stops_the_report(logs):
    bad = A.copy()
    bad[0, 0, 0] = np.nan
    flag, _, lines = report(logs, "p", ["a", "skipped", "b", "c", "d"], [A, None, A, A, A], [A, A, A, bad, NOISY])
    assert flag is False
    assert [lv for lv, _ in lines] == ["DEBUG", "DEBUG", "WARNING"]
    assert lines[2][1].endswith("NAN should not be in 3th output, check will be ignored, which may result in a loss "
                                "in accuracy!")


def test_lookups_follow_the_references(logs):
    assert print_check_results("p", [], [], []) is True and len(logs) == 1
    assert print_check_results("p", ["a"], [A], [A, None, "ignored"]) is True
    with pytest.raises(IndexError):
        print_check_results("p", [], [None], [None])
    with pytest.raises(ValueError):
        print_check_results("p", ["a"], [A], [A[0]])  # different element counts


def test_quantised_outputs_are_judged_on_dequantised_values(logs):
    truth = np.array([128, 129, 130, 131], np.uint8)
    out = np.array([128, 130, 129, 131], np.uint8)
    flag, _, lines = report(logs, "tflite", ["q"], [truth], [out], quant_params=[[0.5, 128]])
    level, text = lines[0]
    assert level == "WARNING" and ", cosine_f = " in text
    deq = lambda x: (x.astype(np.float32) - 128) * 0.5
    np.testing.assert_allclose(figures(text), numpy_figures(out, truth) + numpy_figures(deq(out), deq(truth)), rtol=1e-6)
    assert figures(text)[0] > 0.9999 > figures(text)[2]  # only cosine_f meets the threshold
    logs.clear()
    # a result all at the zero point against a reference that is not
    _, _, lines = report(logs, "tflite", ["q"], [truth], [np.full(4, 128, np.uint8)], quant_params=[[0.5, 128]])
    assert lines[0][0] == "WARNING" and "cosine_f = nan" in lines[0][1]
    logs.clear()
    _, _, lines = report(logs, "tflite", ["q"], [truth], [truth.copy()], quant_params=[[np.float32([0.5]), 128]])
    assert lines == [("DEBUG", '    "q": cosine = 1.0,  euclidean = 0.0, cosine_f = 1.0,  euclidean_f = 0.0')]


@pytest.mark.filterwarnings("ignore:.*quantized tensor creation:UserWarning")
def test_torch_outputs_take_precedence(logs):
    t = torch.quantize_per_tensor(torch.tensor([0.0, 0.3, -0.2, 1.0]), 0.1, 10, torch.quint8)
    truth = t.int_repr().numpy()
    out = truth.copy()
    out[1] += 1
    _, _, lines = report(logs, "torch", ["t"], [truth], [out], torch_outputs=[t], quant_params=[[1000.0, 0]])
    deq_out = (out.astype(np.float32) - 10) * np.float32(0.1)
    np.testing.assert_allclose(figures(lines[0][1])[2:], numpy_figures(deq_out, t.dequantize().numpy()), rtol=1e-6)


@pytest.mark.parametrize("truth", [np.array([1, 2, 3], np.uint8), np.array([1, 2, 3], np.int8)])
def test_other_integer_references_compare_as_plain_numbers(logs, truth):
    quant = None if truth.dtype == np.uint8 else [[0.5, 1]]
    _, _, lines = report(logs, "p", ["i"], [truth], [truth.copy()], quant_params=quant)
    assert lines == [("DEBUG", '    "i": cosine = 1.0,  euclidean = 0.0')]


def test_arguments_as_keywords_and_their_count():
    with pytest.raises(TypeError):
        print_check_results("p", [], [])
    with pytest.raises(TypeError):
        print_check_results("p", [], [], [], None, None, 0.9, 1)
    assert print_check_results(prefix="p", names=[], outs_truth=[], outs=[], cos_threshold=0.5) is True
