"""A channel Slice starting off the 16-channel granule, as a 1x1 selection Conv."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import behind_inf, init, make_model, retyped
from rule_case import check_rule

KEY = "convert_unaligned_channel_slice_2_conv"
BIG = np.iinfo(np.int64).max


def slice_model(starts, ends, axes=None, steps=None, x_shape=(1, 40, 6, 6), const=True, fed=None, out=None):
    """`fed` names the one of axes and steps that is a graph input instead of a constant; `out`
    the shape of y then, which nothing infers."""
    inits, ins, inputs = [], ["x", "starts", "ends"], [("x", list(x_shape))]
    if const:
        inits += [init("starts", np.array(starts, np.int64)), init("ends", np.array(ends, np.int64))]
    else:
        inputs += [("starts", [len(starts)]), ("ends", [len(ends)])]
    for name, v in (("axes", axes), ("steps", steps)):
        if name == fed:
            inputs.append((name, [len(starts)], TensorProto.INT64))
        elif v is not None:
            inits.append(init(name, np.array(v, np.int64)))
        ins.append(name if v is not None or name == fed else "")
    while ins[-1] == "":
        ins.pop()
    return make_model([helper.make_node("Slice", ins, ["y"], name="cut")], inputs, [("y", out)], inits)


CONVERTED = [
    ([0, 5, 0, 0], [1, 21, 6, 6], None, None, (5, 16)),
    ([-30, 0, 0, 0], [38, 1, 6, 6], [1, 0, 2, 3], [1, 1, 1, 1], (10, 28)),
    ([0, 3, 0, 0], [1, 11, 6, 6], None, [1, 1, 1, 1], (3, 8)),
    ([0, -7, 0, 0], [1, 40, 6, 6], None, None, (33, 7)),
    ([0, 5, -6, 0], [1, 21, 6, 6], None, None, (5, 16)),    # the whole height from its end
]


@pytest.mark.parametrize("starts,ends,axes,steps,run", CONVERTED)
def test_unaligned_channel_slice_becomes_selection_conv(starts, ends, axes, steps, run):
    fused = check_rule(slice_model(starts, ends, axes, steps), [KEY], ["Conv"], exact=True)
    (conv,) = fused.graph.node
    assert conv.name == "cut_select" and list(conv.input[:1]) == ["x"] and list(conv.output) == ["y"]
    w = numpy_helper.to_array(next(t for t in fused.graph.initializer if t.name == conv.input[1]))
    expect = np.zeros((run[1], 40, 1, 1), np.float32)
    for k in range(run[1]):
        expect[k, run[0] + k] = 1
    np.testing.assert_array_equal(w, expect)


def test_slice_of_channels_3_to_11_of_32():
    model = slice_model([0, 3, 0, 0], [1, 11, 5, 5], x_shape=(1, 32, 5, 5))
    check_rule(model, [KEY], ["Conv"], exact=True)


@pytest.mark.parametrize("model", [
    slice_model([0, 16, 0, 0], [1, 32, 6, 6]),                              # aligned start
    slice_model([0, 0, 0, 0], [1, 20, 6, 6]),
    slice_model([0, -8, 0, 0], [1, 40, 6, 6]),
    slice_model([0, 3, 0], [1, 11, 6], x_shape=(1, 40, 6)),                # 3-D
    slice_model([3], [11], axes=[1]),                                       # one axis listed
    slice_model([0, 3, 0, 0], [1, 11, 6, 6], const=False),
    slice_model([0, 3, 0, 0], [1, 11, 6, 6], steps=[1, 1, 2, 1]),
    slice_model([0, 3, 0, 0], [1, 11, -1, 6]),                             # not the whole height
    slice_model([0, 3, 0, 0], [1, 11, 7, 6]),                              # end past the height, unclamped
    slice_model([0, 3, 1, 0], [1, 11, 7, 6]),                              # rows 1..5, 6 before the clamp
    slice_model([0, 3, -8, 0], [1, 11, 4, 6]),                             # rows 0..3, from -2 unclamped
    slice_model([0, 3, 0, 0], [1, BIG, 6, 6]),                             # run past the channels
    slice_model([0, 3, 0, 0], [1, 11, 6, 6], axes=[0, 1, 1, 3]),           # axis 2 missing
    slice_model([0, -BIG, 0, 0], [1, BIG, 6, 6]),                          # length beyond int64
    slice_model([0, 17, 0, 0], [1, 17, 6, 6]),                             # an empty run
    behind_inf(slice_model([0, 5, 0, 0], [1, 21, 6, 6])),
    retyped(slice_model([0, 5, 0, 0], [1, 21, 6, 6]), TensorProto.DOUBLE),  # onnxruntime has no float64 Conv
    retyped(slice_model([0, 5, 0, 0], [1, 21, 6, 6]), TensorProto.INT32),
])
def test_channel_slice_left_alone(model):
    check_rule(model, [KEY], None, same_outputs=False)


def fed_cases():
    """Each converted Slice with its axes, then its steps, fed at run time (the values it
    names as constants), and one fed steps that takes every other row."""
    for starts, ends, axes, steps, run in CONVERTED:
        for fed in ("axes", "steps"):
            value = (axes or [0, 1, 2, 3]) if fed == "axes" else [1, 1, 1, 1]
            yield starts, ends, axes, steps, fed, value, [1, run[1], 6, 6]
    yield [0, 3, 0, 0], [1, 11, 6, 6], None, None, "steps", [1, 1, 2, 1], [1, 8, 3, 6]


@pytest.mark.parametrize("starts,ends,axes,steps,fed,value,out", list(fed_cases()))
def test_channel_slice_with_axes_or_steps_fed_at_run_time_left_alone(starts, ends, axes, steps, fed, value, out):
    # the weight would follow the default axes or steps, and the fed ones would go unread
    model = slice_model(starts, ends, axes, steps, fed=fed, out=out)
    feeds = {"x": np.random.default_rng(3).standard_normal((1, 40, 6, 6)).astype(np.float32),
             fed: np.array(value, np.int64)}
    check_rule(model, [KEY], None, feeds=feeds)
