"""Weight sparsification: ranges carried from the dataset's first sample through the graph,
constant weight contributions folded into biases; the model's outputs must not change on any
input the ranges admit."""
import os

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_models import init, make_model, run_ort
from vexo.api.model_net import IRGraph
from vexo.api.zero_mask import zero_mask

F = np.float32


def weights(ir):
    return {t.name: numpy_helper.to_array(t) for t in ir.model.graph.initializer}


def meta(dataset, names, ch=(3, 3)):
    return {"dataset": dataset, "attrs": {n: {"mean": [0.0] * c, "std": [1.0] * c} for n, c in zip(names, ch)}}


def mixed_model():
    """x: Conv(c0, channel 1 never positive on x >= 0) -> Relu -> Concat with a constant
    channel of 2 -> Conv(c1, channel 3 never positive) -> BN -> Relu -> y;
    z: Gemm(channel 2 never positive) -> Relu -> Add(constant) -> g;
    z: MatMul -> Clip(5, 5) -> m (its output is the constant 5)."""
    rng = np.random.default_rng(3)
    w0 = rng.uniform(-1, 1, (4, 3, 1, 1)).astype(F)
    w0[1] = -np.abs(w0[1])
    b0 = np.array([0.5, -1.0, 0.2, 0.1], F)
    w1 = rng.uniform(-1, 1, (4, 5, 3, 3)).astype(F)
    w1[3] = -np.abs(w1[3])
    b1 = np.array([0.1, 0.2, -0.3, -0.5], F)
    wg = rng.uniform(-1, 1, (3, 4)).astype(F)
    wg[:, 2] = -np.abs(wg[:, 2])
    bg = np.array([[0.3, 0.1, -1.0, 0.2]], F)
    wm = rng.uniform(0.1, 1, (3, 2)).astype(F)
    inits = [init("w0", w0), init("b0", b0), init("w1", w1), init("b1", b1),
             init("k", np.full((1, 1, 6, 6), 2.0, F)),
             init("s", np.array([1.5, 0.5, 2.0, 1.0], F)), init("bb", np.array([0.1, -0.2, 0.3, 0.0], F)),
             init("mu", np.array([0.2, 0.1, -0.1, 0.0], F)), init("var", np.array([1.0, 2.0, 0.5, 1.0], F)),
             init("wg", wg), init("bg", bg), init("wm", wm), init("add_c", np.array([1.0, 2.0, 3.0, 4.0], F)),
             init("five", np.array(5.0, F))]
    nodes = [helper.make_node("Conv", ["x", "w0", "b0"], ["c0"], name="c0"),
             helper.make_node("Relu", ["c0"], ["a0"], name="r0"),
             helper.make_node("Concat", ["a0", "k"], ["cat"], name="cat", axis=1),
             helper.make_node("Conv", ["cat", "w1", "b1"], ["c1"], name="c1"),
             helper.make_node("BatchNormalization", ["c1", "s", "bb", "mu", "var"], ["n1"], name="bn"),
             helper.make_node("Relu", ["n1"], ["y"], name="r1"),
             helper.make_node("Gemm", ["z", "wg", "bg"], ["gm"], name="gm"),
             helper.make_node("Relu", ["gm"], ["gr"], name="rg"),
             helper.make_node("Add", ["gr", "add_c"], ["g"], name="add"),
             helper.make_node("MatMul", ["z", "wm"], ["mm"], name="mm"),
             helper.make_node("Clip", ["mm", "five", "five"], ["m"], name="clip")]
    return make_model(nodes, [("x", [1, 3, 6, 6]), ("z", [1, 3])], [("y", None), ("g", None), ("m", None)], inits)


def outputs_agree(before, after, seed=0):
    rng = np.random.default_rng(seed)
    for _ in range(3):
        feeds = {"x": rng.uniform(0, 255, (1, 3, 6, 6)).astype(F), "z": rng.uniform(0, 255, (1, 3)).astype(F)}
        for a, b in zip(run_ort(before, feeds), run_ort(after, feeds)):
            np.testing.assert_allclose(b, a, rtol=1e-5, atol=1e-5 * max(1.0, float(np.abs(a).max())))


@pytest.fixture
def one_image(tmp_path):
    path = tmp_path / "one.txt"
    path.write_text("a.bmp\n")
    return str(path)


@pytest.fixture
def images(tmp_path):
    path = tmp_path / "list.txt"
    path.write_text("img.PNG  b.jpeg\nwhatever.txt\n")  # images are never opened; only line one counts
    return str(path)


def test_image_dataset_zeroes_the_constant_channels_and_keeps_the_outputs(images, logs):
    model = mixed_model()
    ir = IRGraph(model)
    w = weights(ir)
    assert zero_mask(ir, meta(images, ["x", "z"])) == (True, False)
    after = weights(ir)
    # c0: the never-positive channel is erased, its bias becomes 0; the others stay.
    assert np.all(after["w0"][1] == 0) and after["b0"][1] == 0
    np.testing.assert_array_equal(np.delete(after["w0"], 1, 0), np.delete(w["w0"], 1, 0))
    # c1: its erased channel 3, the input channel that is always 0 (c0's channel 1), and the
    # constant channel 2.0 folded into the bias (no pads).
    assert np.all(after["w1"][3] == 0) and after["b1"][3] == 0
    assert np.all(after["w1"][:, 1] == 0) and np.all(after["w1"][:, 4] == 0)
    expect_b1 = w["b1"] + (2.0 * w["w1"][:, 4]).reshape(4, -1).sum(1)
    np.testing.assert_allclose(after["b1"][:3], expect_b1[:3], rtol=1e-6)
    # Gemm: column 2 of its (K, N) weight, and its bias written back one-dimensional.
    assert np.all(after["wg"][:, 2] == 0) and after["bg"].shape == (4,) and after["bg"][2] == 0
    # MatMul: its bias would change (to the constant 5) and it takes none: nothing written.
    np.testing.assert_array_equal(after["wm"], w["wm"])
    assert [n.input for n in ir.model.graph.node if n.op_type == "MatMul"] == [["z", "wm"]]
    outputs_agree(model, ir.model)


@pytest.mark.parametrize("dtype, c0_erased", [(np.uint8, True), (np.float32, False), (np.int8, False)])
def test_npy_samples_set_the_input_range_by_their_element_type(tmp_path, monkeypatch, dtype, c0_erased, logs):
    (tmp_path / "sub").mkdir()
    np.save(tmp_path / "sub" / "x.npy", np.zeros((1, 3, 6, 6), dtype))
    np.save(tmp_path / "z.tar.npy", np.zeros((1, 3), np.uint8))
    (tmp_path / "list.txt").write_text("sub/x.npy z.tar.npy\n")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)  # names resolve against the list's folder, not the working one
    model = mixed_model()
    ir = IRGraph(model)
    w = weights(ir)
    zero_mask(ir, meta(str(tmp_path / "list.txt"), ["x", "z"]))
    assert os.getcwd() == str(elsewhere)
    after = weights(ir)
    assert bool(np.all(after["w0"][1] == 0)) is c0_erased
    # c1 reads a Relu: its never-positive channel collapses whatever x holds.
    assert np.all(after["w1"][3] == 0)
    if not c0_erased:
        np.testing.assert_array_equal(after["w0"], w["w0"])


def test_a_list_naming_the_inputs_the_build_made_constants_takes_each_file_by_its_index(tmp_path, logs):
    # 'k' came first and was folded (the shape sets gave its data): the list still names its file.
    np.save(tmp_path / "k.npy", np.zeros((1, 3, 6, 6), np.float32))
    np.save(tmp_path / "z.npy", np.zeros((1, 3), np.float32))
    (tmp_path / "list.txt").write_text("k.npy x.png z.npy\n")
    m = meta(str(tmp_path / "list.txt"), ["x", "z"])
    for idx, name in enumerate(["k", "x", "z"]):
        m["attrs"].setdefault(name, {"mean": [0.0] * 3, "std": [1.0] * 3})["idx"] = idx
    ir = IRGraph(mixed_model())
    zero_mask(ir, m)
    assert np.all(weights(ir)["w0"][1] == 0)  # x has the image's range, not k's


@pytest.mark.parametrize("as_path", [os.fsencode, os.fsdecode], ids=["bytes", "text_with_escapes"])
def test_a_dataset_path_is_taken_as_the_file_system_names_it(tmp_path, as_path, logs):
    # A folder whose name is not UTF-8, given as bytes or as the text os.fsdecode makes of it.
    folder = os.path.join(os.fsencode(tmp_path), b"d\xff")
    os.mkdir(folder)
    np.save(os.fsdecode(os.path.join(folder, b"x.npy")), np.zeros((1, 3, 6, 6), np.uint8))
    with open(os.path.join(folder, b"list.txt"), "w") as f:
        f.write("x.npy b.png\n")
    ir = IRGraph(mixed_model())
    assert zero_mask(ir, meta(as_path(os.path.join(folder, b"list.txt")), ["x", "z"])) == (True, False)
    # the uint8 sample bounds x as an image does: c0's never-positive channel is erased
    assert np.all(weights(ir)["w0"][1] == 0)


def test_without_dataset_only_relu_collapsed_channels_change(logs):
    model = mixed_model()
    ir = IRGraph(model)
    w = weights(ir)
    assert zero_mask(ir, meta(None, ["x", "z"]))[0] is True
    after = weights(ir)
    np.testing.assert_array_equal(after["w0"], w["w0"])
    np.testing.assert_array_equal(after["wg"], w["wg"])
    assert np.all(after["w1"][3] == 0)
    rng = np.random.default_rng(1)
    feeds = {"x": rng.standard_normal((1, 3, 6, 6)).astype(F) * 50, "z": rng.standard_normal((1, 3)).astype(F)}
    for a, b in zip(run_ort(model, feeds), run_ort(ir.model, feeds)):
        np.testing.assert_allclose(b, a, rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("listed, mean, erased", [
    (True, 0.0, [0]),  # samples 0..255 reach the model as -255..0: the positive-weight channel never fires
    (True, 255.0, [1]),  # ... as 0..255 again
    (False, 0.0, []),  # no dataset: unbounded either way
])
def test_a_negative_std_turns_the_input_range_over(one_image, listed, mean, erased, logs):
    w = np.ones((2, 3, 1, 1), F)
    w[1] = -1
    model = make_model([helper.make_node("Conv", ["x", "w", "b"], ["c"]), helper.make_node("Relu", ["c"], ["y"])],
                       [("x", [1, 3, 2, 2])], [("y", None)], [init("w", w), init("b", np.full(2, -0.5, F))])
    ir = IRGraph(model)
    zero_mask(ir, {"dataset": one_image if listed else None, "attrs": {"x": {"mean": [mean], "std": [-1.0]}}})
    after = weights(ir)["w"]
    assert [c for c in range(2) if np.all(after[c] == 0)] == erased
    lo, hi = ((0 - mean) / -1, (255 - mean) / -1) if listed else (-1e3, 1e3)
    x = np.random.default_rng(0).uniform(min(lo, hi), max(lo, hi), (1, 3, 2, 2)).astype(F)
    np.testing.assert_allclose(run_ort(ir.model, {"x": x})[0], run_ort(model, {"x": x})[0], rtol=1e-6)


def pool_model(c_is_output, second_reader=False):
    """x -> Conv(channel 1 never positive) -> c -> MaxPool -> Relu -> y; c may also be a
    graph output or read by a Sigmoid."""
    w = np.ones((2, 3, 1, 1), F)
    w[1] = -1
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv"),
             helper.make_node("MaxPool", ["c"], ["p"], name="pool", kernel_shape=[1, 1]),
             helper.make_node("Relu", ["p"], ["y"], name="relu")]
    outs = [("y", None)]
    if c_is_output:
        outs.append(("c", None))
    if second_reader:
        nodes.append(helper.make_node("Sigmoid", ["c"], ["s"], name="sig"))
        outs.append(("s", None))
    return make_model(nodes, [("x", [1, 3, 4, 4])], outs, [init("w", w), init("b", np.array([0.0, -1.0], F))])


@pytest.mark.parametrize("c_is_output, second_reader, erased", [
    (False, False, True),   # the pool's input reads nowhere else: the Relu's narrowing reaches the Conv
    (True, False, False),   # the Conv's output is a graph output: its negative values are needed
    (False, True, False),   # ... or another node reads them
])
def test_a_pass_through_shares_its_input_range_only_when_nothing_else_reads_it(one_image, c_is_output,
                                                                               second_reader, erased, logs):
    model = pool_model(c_is_output, second_reader)
    ir = IRGraph(model)
    ret, fold = zero_mask(ir, {"dataset": one_image, "attrs": {"x": {"mean": 0, "std": 1}}})
    assert ret is erased and fold is False
    assert bool(np.all(weights(ir)["w"][1] == 0)) is erased
    rng = np.random.default_rng(0)
    feeds = {"x": rng.uniform(0, 255, (1, 3, 4, 4)).astype(F)}
    for a, b in zip(run_ort(model, feeds), run_ort(ir.model, feeds)):
        np.testing.assert_allclose(b, a, rtol=1e-6)


def averaging_model(op, attrs):
    """x -> Conv -> c -> op -> p -> Relu6 -> y: channel 0 of c always above 6, channel 1 always
    at or below 0."""
    w = np.ones((2, 3, 1, 1), F) * 0.01
    w[1] = -0.01
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv"),
             helper.make_node(op, ["c"] + (["", "sc"] if op == "Resize" else []), ["p"], name="pool", **attrs),
             helper.make_node("Clip", ["p", "lo", "hi"], ["y"], name="relu6")]
    consts = [init("w", w), init("b", np.array([7.0, 0.0], F)), init("lo", np.float32(0)), init("hi", np.float32(6))]
    if op == "Resize":
        consts.append(init("sc", np.array([1, 1, 2, 2], F)))
    return make_model(nodes, [("x", [1, 3, 4, 4])], [("y", None)], consts)


@pytest.mark.parametrize("op, attrs", [
    # the padding's zeros are averaged in at the borders
    ("AveragePool", {"kernel_shape": [3, 3], "pads": [1, 1, 1, 1], "count_include_pad": 1}),
    ("AveragePool", {"kernel_shape": [2, 2], "auto_pad": "SAME_UPPER", "count_include_pad": 1}),
    ("AveragePool", {"kernel_shape": [3, 3], "strides": [2, 2], "ceil_mode": 1, "count_include_pad": 1}),
    # cubic weights overshoot the input's range
    ("Resize", {"mode": "cubic"}),
    # these keep the range: the channel above 6 becomes the constant 6, rightly
    ("AveragePool", {"kernel_shape": [3, 3], "pads": [1, 1, 1, 1]}),
    ("Resize", {"mode": "linear"}),
])
def test_an_operator_keeps_zeros_and_ranges_only_where_it_does(one_image, op, attrs, logs):
    model = averaging_model(op, attrs)
    ir = IRGraph(model)
    zero_mask(ir, {"dataset": one_image, "attrs": {"x": {"mean": 0, "std": 1}}})
    rng = np.random.default_rng(0)
    for _ in range(3):
        feeds = {"x": rng.uniform(0, 255, (1, 3, 4, 4)).astype(F)}
        for a, b in zip(run_ort(model, feeds), run_ort(ir.model, feeds)):
            np.testing.assert_allclose(b, a, rtol=1e-5, atol=1e-5)


def test_a_weight_that_becomes_all_zero_asks_for_folding(one_image, logs):
    w = -np.ones((1, 3, 1, 1), F)
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name=""),
             helper.make_node("Relu", ["c"], ["y"], name="relu")]
    ir = IRGraph(make_model(nodes, [("x", [1, 3, 4, 4])], [("y", None)], [init("w", w)]))
    assert zero_mask(ir, {"dataset": one_image, "attrs": {"x": {"mean": [0, 0, 0], "std": 1}}}) == (True, True)
    assert np.all(weights(ir)["w"] == 0)



def clip_model(clip_inputs, extra_nodes, opset=13, **clip_attrs):
    """x -> Conv -> c (channel 2 the constant 5) -> Clip -> Conv -> y."""
    rng = np.random.default_rng(4)
    w = rng.uniform(-1, 1, (4, 3, 1, 1)).astype(F)
    w[2] = 0
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv"), *extra_nodes,
             helper.make_node("Clip", ["c", *clip_inputs], ["k"], name="clip", **clip_attrs),
             helper.make_node("Conv", ["k", "w2"], ["y"], name="conv2")]
    inits = [init("w", w), init("b", np.array([0.1, 0.2, 5.0, 0.3], F)), init("w2", rng.uniform(-1, 1, (2, 4, 1, 1)).astype(F))]
    return make_model(nodes, [("x", [1, 3, 4, 4])], [("y", None)], inits, opset=opset,
                      ir_version=8 if opset >= 11 else 6)


@pytest.mark.parametrize("model", [
    # a lower limit computed from the input lifts the constant channel above 5
    pytest.param(clip_model(["top"], [helper.make_node("ReduceMax", ["x"], ["top"], keepdims=0)]), id="computed_min"),
    # an upper limit computed from the input pulls it below 5
    pytest.param(clip_model(["", "low"], [helper.make_node("ReduceMin", ["x"], ["low"], keepdims=0)]),
                 id="computed_max"),
    # the limits of the older opsets are attributes
    pytest.param(clip_model([], [], opset=9, min=6.0, max=300.0), id="attribute_min"),
])
def test_a_clip_limit_moves_a_constant_channel(one_image, model, logs):
    ir = IRGraph(model)
    zero_mask(ir, {"dataset": one_image, "attrs": {"x": {"mean": 0, "std": 1}}})
    rng = np.random.default_rng(0)
    for _ in range(3):
        feeds = {"x": rng.uniform(0, 255, (1, 3, 4, 4)).astype(F)}
        for a, b in zip(run_ort(model, feeds), run_ort(ir.model, feeds)):
            np.testing.assert_allclose(b, a, rtol=1e-5, atol=1e-4 * max(1.0, float(np.abs(a).max())))

LINE_HOLDS = ("! A line of the dataset list holds one path per model input, separated by blanks (so no path may "
              "hold one): the first line of '{}' reads as the paths ")


@pytest.mark.parametrize("first_line, message", [
    ("a.png notes.txt", "Unsupport file notes.txt" + LINE_HOLDS + "['a.png', 'notes.txt']."),
    ("a.png .npy", "Unsupport file .npy" + LINE_HOLDS + "['a.png', '.npy']."),
    # a path with a blank in it comes apart
    ("my pictures/a.png b.png", "Unsupport file my" + LINE_HOLDS + "['my', 'pictures/a.png', 'b.png']."),
    # the pieces of one path "b.npy a.png" each look like a file name: the missing one is named with its line
    ("b.npy a.png", "The file {0.parent}/b.npy is not found" + LINE_HOLDS.replace("{}", "{0}") + "['b.npy', 'a.png']."),
    ("a.png\tb.png", "The input num: 1 in {} not match input num: 2 in model !"),  # a tab separates nothing
    ("a.png b.png c.png", "The input num: 3 in {} not match input num: 2 in model !"),
    ("", "The input num: 0 in {} not match input num: 2 in model !"),
])
def test_a_list_that_does_not_fit_the_model_is_refused(tmp_path, first_line, message, logs):
    path = tmp_path / "list.txt"
    path.write_text(first_line + "\n")
    ir = IRGraph(mixed_model())
    before = weights(ir)
    with pytest.raises(ValueError, match=None) as err:
        zero_mask(ir, meta(str(path), ["x", "z"]))
    assert str(err.value) == message.format(path)
    for k, v in weights(ir).items():
        np.testing.assert_array_equal(v, before[k])


def test_a_pickled_npy_sample_is_refused(tmp_path, logs):
    np.save(tmp_path / "x.npy", np.array([{"a": 1}], dtype=object), allow_pickle=True)
    (tmp_path / "list.txt").write_text("x.npy z.png\n")
    with pytest.raises(ValueError):
        zero_mask(IRGraph(mixed_model()), meta(str(tmp_path / "list.txt"), ["x", "z"]))


def test_a_dataset_path_that_is_a_folder_is_a_file_error(tmp_path, logs):
    with pytest.raises(IsADirectoryError):
        zero_mask(IRGraph(mixed_model()), meta(str(tmp_path), ["x", "z"]))


@pytest.mark.parametrize("op, attrs, trans, changed", [
    ("MatMul", {}, False, True),                 # a weight-only change needs no bias: written
    ("Gemm", {"transB": 1}, True, True),         # written back in its stored (N, K) layout
    ("Gemm", {"alpha": 2.0}, False, False),      # a scaled product is left alone
    ("Gemm", {"beta": 0.5}, False, False),
])
def test_matrix_layers_zero_a_never_positive_column(one_image, op, attrs, trans, changed, logs):
    w = np.full((3, 2), 0.5, F)
    w[:, 1] = -1  # output channel 1 is never positive on x >= 0
    stored = w.T.copy() if trans else w
    ins = ["x", "w"] + (["b"] if op == "Gemm" else [])
    inits = [init("w", stored)] + ([init("b", np.zeros((1, 2), F))] if op == "Gemm" else [])
    nodes = [helper.make_node(op, ins, ["mm"], name="mm", **attrs), helper.make_node("Relu", ["mm"], ["y"])]
    model = make_model(nodes, [("x", [1, 3])], [("y", None)], inits)
    ir = IRGraph(model)
    assert zero_mask(ir, {"dataset": one_image, "attrs": {"x": {"mean": 0, "std": 1}}})[0] is changed
    after = weights(ir)["w"]
    assert after.shape == stored.shape
    column = after[1] if trans else after[:, 1]
    assert bool(np.all(column == 0)) is changed
    assert [n.input for n in ir.model.graph.node if n.op_type == op] == [ins]
    feeds = {"x": np.random.default_rng(0).uniform(0, 255, (1, 3)).astype(F)}
    np.testing.assert_allclose(run_ort(ir.model, feeds)[0], run_ort(model, feeds)[0], rtol=1e-6)


def negative_conv(second, **attrs):
    """x >= 0 -> Conv whose one channel is always below zero -> `second` layer -> Relu -> y."""
    w1 = -np.ones((1, 3, 1, 1), F)
    nodes = [helper.make_node("Conv", ["x", "w1", "b1"], ["c"], name="conv1")] + second + \
            [helper.make_node("Relu", ["t"], ["y"], name="relu")]
    inits = [init("w1", w1), init("b1", np.array([-1.0], F)), init("w2", np.ones((1, 1, 3, 3), F)),
             init("b2", np.array([5.0], F)), init("w3", np.ones((1, 1, 1, 1), F))] + \
        [init(n, np.array([v], F)) for n, v in (("g", 1.13), ("sh", 0.17), ("mu", -0.07), ("var", 1.96))]
    return make_model(nodes, [("x", [1, 3, 4, 4])], [("y", None)], inits)


# Ranges that a layer's own semantics widen: a negative slope turns the always-negative channel
# positive; padding adds zeros above an always-negative input interval.
@pytest.mark.parametrize("model", [
    pytest.param(negative_conv([helper.make_node("LeakyRelu", ["c"], ["l"], alpha=-0.5),
                                helper.make_node("Conv", ["l", "w3", "b2"], ["t"])]), id="leaky_negative_slope"),
    pytest.param(negative_conv([helper.make_node("Conv", ["c", "w2", "b2"], ["t"], pads=[1, 1, 1, 1])]),
                 id="padded_conv_of_negative_input"),
    pytest.param(negative_conv([helper.make_node("Conv", ["c", "w2", "b2"], ["t"], auto_pad="SAME_UPPER")]),
                 id="same_padded_conv_of_negative_input"),
    # the Relu's zeros need the Conv's value whose normalisation is 0, not 0 itself (which the
    # shift makes positive)
    pytest.param(negative_conv([helper.make_node("BatchNormalization", ["c", "g", "sh", "mu", "var"], ["t"])]),
                 id="shifted_batchnorm_of_negative_input"),
])
def test_ranges_hold_what_the_layer_can_give(one_image, model, logs):
    ir = IRGraph(model)
    zero_mask(ir, {"dataset": one_image, "attrs": {"x": {"mean": 0, "std": 1}}})
    rng = np.random.default_rng(0)
    for x in [np.zeros((1, 3, 4, 4), F), rng.uniform(0, 1, (1, 3, 4, 4)).astype(F),
              rng.uniform(0, 255, (1, 3, 4, 4)).astype(F)]:
        np.testing.assert_allclose(run_ort(ir.model, {"x": x})[0], run_ort(model, {"x": x})[0], rtol=1e-6)


def shared_constant_model(other):
    """x -> Conv -> Relu (channel 1 always zero) -> Conv(w, b) -> ya, beside another reader of
    w or b: a Conv of x with them, or w as a model output (through an Identity, or an If's
    branches). For the bias, the first Conv reads the constant 2 instead, which moves into b."""
    w1 = np.ones((3, 3, 1, 1), F)
    w1[1] = -1
    rng = np.random.default_rng(2)
    first = [helper.make_node("Clip", ["x", "two", "two"], ["r"])] if other == "bias" else \
        [helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], name="c1"), helper.make_node("Relu", ["c1"], ["r"])]
    nodes = first + [helper.make_node("Conv", ["r", "w", "b"], ["ya"], name="a")]
    outs = [("ya", None)]
    if other == "identity":
        nodes.append(helper.make_node("Identity", ["w"], ["w_out"]))
        outs.append(("w_out", None))
    elif other == "branch":
        # Read only inside the branches of an If, which no input list of the graph names.
        branch = [helper.make_graph([helper.make_node("Identity", ["w"], [f"w_{k}"])], k, [],
                                    [helper.make_tensor_value_info(f"w_{k}", TensorProto.FLOAT, [4, 3, 1, 1])])
                  for k in ("then", "else")]
        nodes.append(helper.make_node("If", ["cond"], ["w_out"], then_branch=branch[0], else_branch=branch[1]))
        outs.append(("w_out", None))
    else:
        nodes.append(helper.make_node("Conv", ["x", "w" if other == "weight" else "w2", "b"], ["yb"], name="b"))
        outs.append(("yb", None))
    w = rng.uniform(-1, 1, (4, 3, 1, 1)).astype(F)
    inits = [init("w1", w1), init("b1", np.array([0.0, -1.0, 0.0], F)), init("w", w), init("w2", w.copy()),
             init("b", rng.uniform(-1, 1, 4).astype(F)), init("two", np.array(2.0, F))]
    if other == "branch":
        inits.append(init("cond", np.array(True)))
    return make_model(nodes, [("x", [1, 3, 4, 4])], outs, inits)


# The zeroed weight column folds nothing (its input is zero there): only the weight changes;
# with the constant input 2 the bias takes the fold.
@pytest.mark.parametrize("other", ["weight", "bias", "identity", "branch"])
def test_a_constant_another_node_reads_keeps_its_values(one_image, other, logs):
    model = shared_constant_model(other)
    ir = IRGraph(model)
    assert zero_mask(ir, {"dataset": one_image, "attrs": {"x": {"mean": 0, "std": 1}}})[0] is True
    x = np.random.default_rng(0).uniform(0, 255, (1, 3, 4, 4)).astype(F)
    for got, want in zip(run_ort(ir.model, {"x": x}), run_ort(model, {"x": x})):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-4)


# Forms the pass fuzzer found, each refused before with an error that named nothing the user
# could change: the walk takes them, and the outputs stay on the image range.
@pytest.mark.parametrize("nodes, inputs, inits", [
    # A constant read as a Relu's data has no range the walk carried.
    pytest.param([helper.make_node("Relu", ["k"], ["r"]), helper.make_node("Add", ["x", "r"], ["y"])],
                 [("x", [1, 3, 2, 2])], [init("k", np.linspace(-1, 1, 12, dtype=F).reshape(1, 3, 2, 2))],
                 id="constant_read_as_data"),
    # A scalar Gemm bias, which ONNX broadcasts over every column.
    pytest.param([helper.make_node("Gemm", ["x", "w", "b"], ["y"])], [("x", [1, 4])],
                 [init("w", np.array([[1.0], [-1.0], [0.0], [2.0]], F)), init("b", np.array(0.5, F))],
                 id="scalar_gemm_bias"),
    # A one-value bias broadcast over two columns.
    pytest.param([helper.make_node("Gemm", ["x", "w", "b"], ["y"])], [("x", [1, 4])],
                 [init("w", np.array([[1.0, -1.0], [-1.0, -2.0], [0.0, -1.0], [2.0, -3.0]], F)),
                  init("b", np.array([0.5], F))],
                 id="one_value_gemm_bias"),
    # float16 constants beside float32 data, in an Add and a Concat.
    pytest.param([helper.make_node("Cast", ["x"], ["h"], to=10), helper.make_node("Add", ["h", "c"], ["a"]),
                  helper.make_node("Concat", ["a", "k"], ["t"], axis=1), helper.make_node("Cast", ["t"], ["y"], to=1)],
                 [("x", [1, 3, 2, 2])], [init("c", np.full((1, 3, 1, 1), -300, np.float16)),
                                         init("k", np.ones((1, 1, 2, 2), np.float16))],
                 id="float16_constants"),
    # A constant of higher rank that broadcasts the Conv's channels to axis 2: the output's
    # channels are the constant's axis 1 (the walk raised on the channel counts).
    pytest.param([helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("Add", ["c", "k"], ["a"]),
                  helper.make_node("Relu", ["a"], ["y"])],
                 [("x", [1, 1, 3, 3])], [init("w", np.linspace(-1, 1, 72, dtype=F).reshape(8, 1, 3, 3)),
                                         init("k", np.linspace(-3, 3, 320, dtype=F).reshape(1, 2, 8, 5, 4))],
                 id="add_of_a_higher_rank_constant"),
    # A one-dimensional constant runs along the width, not the channels: channel 0 is
    # negative only where the constant's first value meets it (the walk took it as channel
    # 0's shift and zeroed that channel).
    pytest.param([helper.make_node("Add", ["x", "k"], ["a"]), helper.make_node("Relu", ["a"], ["r"]),
                  helper.make_node("Conv", ["r", "w"], ["y"])],
                 [("x", [1, 3, 1, 3])], [init("k", np.array([-1000.0, 0.0, 0.0], F)),
                                         init("w", np.ones((1, 3, 1, 1), F))],
                 id="add_of_a_constant_along_the_width"),
    # An infinite constant makes the Conv's input -inf throughout: its range stays that
    # (the walk raised on a lower bound pulled above it) and no weight is zeroed against it,
    # since 0 * inf is NaN where the Conv gave -inf.
    pytest.param([helper.make_node("Add", ["x", "k"], ["a"]), helper.make_node("Conv", ["a", "w", "b"], ["y"])],
                 [("x", [1, 3, 2, 2])], [init("k", np.full((1, 3, 1, 1), -np.inf, F)),
                                         init("w", np.ones((2, 3, 1, 1), F)), init("b", np.zeros(2, F))],
                 id="add_of_an_infinite_constant"),
    # A NaN in one channel of an Add's constant: that channel's bounds are NaN, as NumPy's
    # would be (the walk skipped it, left the interval [inf, -inf] and raised on it further on).
    pytest.param([helper.make_node("Conv", ["x", "w0"], ["c"]), helper.make_node("Add", ["c", "k"], ["a"]),
                  helper.make_node("Relu", ["a"], ["r"]), helper.make_node("Conv", ["r", "w"], ["y"], group=3)],
                 [("x", [1, 3, 2, 2])], [init("w0", np.full((3, 3, 1, 1), 3.0, F)),
                                         init("k", np.array([0.0, -1.0, np.nan], F).reshape(1, 3, 1, 1)),
                                         init("w", np.linspace(-1, 1, 12, dtype=F).reshape(12, 1, 1, 1))],
                 id="add_of_a_nan_constant"),
    # Layers over an input without channels give their bias alone (the walk read the
    # bounds of the empty input, past its end).
    pytest.param([helper.make_node("Gemm", ["x", "w", "b"], ["g"]), helper.make_node("Relu", ["g"], ["y"])],
                 [("x", [1, 0])], [init("w", np.zeros((0, 2), F)), init("b", np.array([[-1.0, 2.0]], F))],
                 id="gemm_of_a_zero_size_input"),
    pytest.param([helper.make_node("Conv", ["x", "w", "b"], ["c"]), helper.make_node("Relu", ["c"], ["y"])],
                 [("x", [1, 0, 2, 2])], [init("w", np.zeros((2, 0, 1, 1), F)), init("b", np.array([-1.0, 2.0], F))],
                 id="conv_of_a_zero_size_input"),
])
def test_forms_the_walk_takes_and_leaves_meaning_the_same(one_image, nodes, inputs, inits, logs):
    model = make_model(nodes, inputs, [("y", None)], inits)
    ir = IRGraph(model)
    zero_mask(ir, meta(one_image, [n for n, _ in inputs], ch=[s[1] for _, s in inputs]))
    rng = np.random.default_rng(0)
    for _ in range(3):
        feeds = {n: rng.uniform(0, 255, s).astype(F) for n, s in inputs}
        for a, b in zip(run_ort(model, feeds), run_ort(ir.model, feeds)):
            np.testing.assert_allclose(b, a, rtol=1e-5, atol=1e-5 * max(1.0, float(np.abs(a).max())))
