"""Shapes the solvers index by position: an empty or mismatched argument is a ValueError
naming the function and the argument, never a read past an array. The calls run in a child
process, so that a crash fails the tests instead of the worker."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from vexo.api import grad_calib as gc

CASES = {
    "round_gptq_no_columns": (
        "gc.round_gptq(np.zeros((3, 0)), np.ones((3, 0)), np.zeros((3, 0)), None, -8, 7, H00=np.zeros((0, 0)))",
        "round_gptq: W of shape (3, 0) has no columns"),
    "opt_intW3_no_columns": (
        "gc.opt_intW3(np.ones((3, 0)), np.zeros((3, 0)), np.zeros((0, 0)), None, -8, 7, np.zeros((3, 0)))",
        "opt_intW3: x0 of shape (3, 0) has no columns"),
    "opt_intW3_x_init_of_another_shape": (
        "gc.opt_intW3(np.ones((3, 4)), np.zeros((3, 4)), np.eye(4), None, -8, 7, np.zeros((3, 4)), np.zeros((2, 2)),"
        " max_iter=2, round_fn='train')",
        "opt_intW3: x_init has shape (2, 2), not (3, 4)"),
    "get_minmax_no_columns": ("q.get_minmax(np.zeros((3, 0)), -1)", "get_minmax: x of shape (3, 0) has no columns"),
    # Without per-channel ranges the whole tensor is one row, empty though x has columns.
    "get_minmax_whole_tensor_empty": ("w = gc.Quantizer(); w.configure(perchannel=False); w.get_minmax(np.zeros((0, 4)), -1)",
                                      "get_minmax: x of shape (0, 4) has no values"),
    "quant_via_minmax_whole_tensor_empty": (
        "w = gc.Quantizer(); w.configure(perchannel=False); w.quant_via_minmax(np.zeros((0, 4)), -1, np.eye(4))",
        "quant_via_minmax: x of shape (0, 4) has no values"),
    "find_params_whole_tensor_empty": (
        "w = gc.Quantizer(); w.configure(perchannel=False); w.find_params(np.zeros((0, 4)), -1, np.eye(4))",
        "find_params: x of shape (0, 4) has no values"),
    "startquant_whole_tensor_empty": (
        "d = gc.decoupleQ(gc.Layer('Linear', np.zeros((0, 4))), name='fc'); d.add_batch(np.ones((2, 4)), None, None);"
        " w = gc.Quantizer(); w.configure(perchannel=False); d.quantizer = w; d.startquant()",
        "startquant: the weight of layer 'fc' is empty, so its quantiser without per-channel ranges has no range to take"),
    # Replayed factors are one per row of the ranges: three rows, or one without per-channel ranges.
    "quant_via_minmax_factors_of_fewer_rows": ("q.quant_via_minmax(np.zeros((3, 4)), -1, np.eye(4), bestp=np.ones(2))",
                                               "quant_via_minmax: bestp has 2 values, but the ranges have 3 rows"),
    "quant_via_minmax_whole_tensor_factors": (
        "w = gc.Quantizer(); w.configure(perchannel=False); w.quant_via_minmax(np.zeros((3, 4)), -1, np.eye(4),"
        " bestp=np.ones(3))",
        "quant_via_minmax: bestp has 3 values, but the ranges have 1 row"),
    "quant_via_minmax_no_columns": ("q.quant_via_minmax(np.zeros((3, 0)), -1, np.zeros((0, 0)))",
                                    "quant_via_minmax: x of shape (3, 0) has no columns"),
    "find_params_no_columns": ("q.find_params(np.zeros((3, 0)), -1, np.zeros((0, 0)))",
                               "find_params: x of shape (3, 0) has no columns"),
    "find_params_h_of_other_size": ("q.find_params(np.zeros((3, 4)), 2, np.eye(6))",
                                    "find_params: H has shape (6, 6), not (4, 4)"),
    "find_params_x0_of_fewer_rows": ("q.find_params(np.zeros((3, 4)), -1, np.eye(4), x0=np.zeros((2, 4)))",
                                     "find_params: x0 has shape (2, 4), not (3, 4)"),
    "error_of_fewer_rows": ("gc.cal_quant_error(np.zeros((3, 4)), np.zeros((2, 4)), np.eye(4))",
                            "cal_quant_error: q has shape (2, 4), not (3, 4)"),
    "error_h_of_other_size": (
        "gc.cal_quant_err_scale_zero(np.zeros((3, 4)), np.ones((3, 1)), np.zeros((3, 1)), None, None, False,"
        " -8, 7, -1, np.eye(5))",
        "cal_quant_err_scale_zero: h has shape (5, 5), not (4, 4)"),
    "error_x0_of_fewer_rows": (
        "gc.cal_quant_err_scale_zero(np.zeros((3, 4)), np.ones((3, 1)), np.zeros((3, 1)), None, None, False,"
        " -8, 7, -1, np.eye(4), x0=np.zeros((2, 4)))",
        "cal_quant_err_scale_zero: x0 has shape (2, 4), not (3, 4)"),
    "scale_of_fewer_rows": ("q.get_fake_int_in(np.zeros((3, 4)), np.ones((2, 1)), np.zeros((3, 1)))",
                            "get_fake_int_in: scale of shape (2, 1) does not fit x of shape (3, 4) with groupsize -1"),
    "scale_of_fewer_groups": (
        "gc.cal_quant_err_scale_zero(np.zeros((3, 4)), np.ones((3, 1)), np.zeros((3, 1)), None, None, False,"
        " -8, 7, 2, np.eye(4))",
        "cal_quant_err_scale_zero: scale of shape (3, 1) does not fit x of shape (3, 4) with groupsize 2"),
    "minmax_pair_of_two_shapes": ("q.get_scale_zero_by_minmax(np.ones((3, 1)), np.zeros((2, 1)))",
                                  "get_scale_zero_by_minmax: xmin has shape (2, 1), not (3, 1)"),
    "grid_ranges_of_fewer_rows": ("q.get_scale_and_zero(np.zeros((2, 1)), np.ones((3, 1)), np.zeros((3, 4)), np.eye(4))",
                                  "get_scale_and_zero: xmin has shape (2, 1), not (3, 1)"),
    "groupsize_not_dividing": ("gc.repeat_interleave(np.zeros((3, 4)), 0, np.ones((3, 1)), np.ones((3, 1)))",
                               "repeat_interleave: groupsize 0 does not divide 4 columns"),
    # Per-group tensors are rows x groups whose groups cover x's columns: a row of values
    # (one axis), too few groups or a row count of another x came back expanded to a shape
    # that is not x's.
    "expanded_scale_of_one_axis": ("gc.repeat_interleave(np.zeros((2, 6)), 3, np.ones(2), None)",
                                   "repeat_interleave: scale of shape (2,) does not fit x of shape (2, 6) with groupsize 3"),
    "expanded_zero_of_more_groups": (
        "gc.repeat_interleave(np.zeros((2, 6)), 3, np.ones((2, 2)), np.ones((2, 3)))",
        "repeat_interleave: zero of shape (2, 3) does not fit x of shape (2, 6) with groupsize 3"),
    "expanded_scale_of_other_rows": (
        "gc.repeat_interleave(np.zeros((2, 6, 3, 3)), -1, np.ones((3, 1)), None)",
        "repeat_interleave: scale of shape (3, 1) does not fit x of shape (2, 6, 3, 3) with groupsize -1"),
    "batch_of_other_width": (
        "d = gc.decoupleQ(gc.Layer('Linear', np.zeros((3, 4)))); d.add_batch(np.zeros((2, 5)), None, None)",
        "add_batch: the input's last axis has 5 values, the layer 4 columns"),
    "conv_batch_of_other_channels": (
        "d = gc.decoupleQ(gc.Layer('Conv2d', np.zeros((2, 3, 3, 3)), kernel_size=[3]), name='c1');"
        " d.add_batch(np.zeros((1, 4, 5, 5)), None, None)",
        "add_batch: the input has 4 channels, but Conv2d layer 'c1' takes 3 (27 columns over a 3x3 kernel)"),
    "conv_batch_of_three_axes": (
        "d = gc.decoupleQ(gc.Layer('Conv2d', np.zeros((2, 3, 3, 3)), kernel_size=[3]), name='c1');"
        " d.add_batch(np.zeros((3, 5, 5)), None, None)",
        "add_batch: Conv2d layer 'c1' takes inputs of shape (N, C, H, W), got 3 dimensions"),
    "mask_of_other_length": (
        "d = gc.decoupleQ(gc.Layer('Linear', np.zeros((3, 4)))); d.add_batch(np.zeros((2, 4)), None, np.ones(7))",
        "add_batch: the mask has 7 values for 2 samples"),
    "fit_codes_of_more_rows": ("q.get_scale_and_zero_out(np.zeros((2, 5)), None, None, np.eye(5), x_int=np.ones((3, 5)))",
                               "get_scale_and_zero_out: x_int has shape (3, 5), not (2, 5)"),
    "fit_h_of_fewer_columns": ("q.get_scale_and_zero_out(np.zeros((2, 5)), None, None, np.ones((5, 4)), x_int=np.ones((2, 5)))",
                               "get_scale_and_zero_out: h has shape (5, 4), not (5, 5)"),
    "symmetric_fit_target_of_more_rows": (
        "s = gc.Quantizer(); s.configure(sym=True); s.get_scale_out_sym(np.eye(5), np.zeros((50, 5)), np.ones((1, 5)))",
        "get_scale_out_sym: x_int has shape (1, 5), not (50, 5)"),
    "symmetric_fit_by_hand_over": (
        "s = gc.Quantizer(); s.configure(sym=True);"
        " s.get_scale_and_zero_out(np.zeros((3, 5)), None, None, np.eye(5), np.zeros((3, 5)), np.ones((2, 5)))",
        "get_scale_and_zero_out: x_int has shape (2, 5), not (3, 5)"),
    "group_fit_codes_of_fewer_rows": (
        "q.get_scale_and_zero_out_group(H=np.eye(4), groupsize=2, x0=np.zeros((3, 4)), x_int=np.zeros((2, 4)))",
        "get_scale_and_zero_out_group: x_int has shape (2, 4), not (3, 4)"),
    "symmetric_fit_negative_groupsize": (
        "s = gc.Quantizer(); s.configure(sym=True); s.get_scale_out_sym(np.eye(4), np.ones((3, 4)), np.ones((3, 4)), -2)",
        "get_scale_out_sym: groupsize -2 is neither -1 nor a group width"),
    "group_fit_negative_groupsize": (
        "q.get_scale_and_zero_out_group(H=np.eye(4), groupsize=-2, x0=np.ones((3, 4)), x_int=np.ones((3, 4)))",
        "get_scale_and_zero_out_group: groupsize -2 is neither -1 nor a group width"),
    # The moments keep the shape param had when the optimiser was made.
    "adam_param_grown_since_made": (
        "p = np.zeros((3, 5)); a = gc.MyAdam(p, 0.1); a.step(np.ones((3, 5))); p.resize((40, 50), refcheck=False);"
        " a.step(np.ones((40, 50)))",
        "MyAdam.step: param no longer has the shape it had when the optimiser was made"),
    "adam_param_shrunk_since_made": (
        "p = np.zeros((3, 5)); a = gc.MyAdam(p, 0.1); p.resize((1, 2), refcheck=False); a.step(np.ones((1, 2)))",
        "MyAdam.step: param no longer has the shape it had when the optimiser was made"),
    "group_fit_h_of_other_size": (
        "q.get_scale_and_zero_out_group(np.zeros((3, 4)), np.ones((3, 2)), np.zeros((3, 2)), np.eye(6), 2)",
        "get_scale_and_zero_out_group: H has shape (6, 6), not (4, 4)"),
}

CHILD = r"""
import json, sys
import numpy as np
from vexo.api import grad_calib as gc
q = gc.Quantizer()
q.configure()
out = {}
for name, code in json.loads(sys.argv[1]).items():
    try:
        exec(code)
        out[name] = ["returned", ""]
    except Exception as e:
        out[name] = [type(e).__name__, str(e)]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def outcomes():
    arg = json.dumps({k: v[0] for k, v in CASES.items()})
    run = subprocess.run([sys.executable, "-c", CHILD, arg], capture_output=True, text=True, timeout=600,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert run.returncode == 0, run.stderr[-2000:]
    return json.loads(run.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name", CASES)
def test_a_shape_the_solver_cannot_index_is_a_value_error(outcomes, name):
    assert outcomes[name] == ["ValueError", CASES[name][1]]


def test_rows_of_none_keep_their_columns():
    w = np.zeros((0, 4))
    q, new_w = gc.round_gptq(w, np.ones((0, 4)), np.zeros((0, 4)), None, -8, 7, H00=np.eye(4))
    assert q.shape == new_w.shape == (0, 4)
