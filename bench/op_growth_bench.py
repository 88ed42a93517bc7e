"""Build time against the graph's size for many operator kinds: chains of one block repeated
(Transpose, Reshape, BatchNormalization, MaxPool, LayerNormalization, DepthToSpace, opset-9
Upsample, Reshape/Add/Mul blocks that share their constants, ...) and wide graphs (a tensor
read by a thousand siblings, a Concat or a Sum of a thousand inputs, a thousand graph outputs,
a thousand graph inputs, a thousand views of one tensor that are graph outputs and read on),
and one Transpose at the head of a long Relu/Sigmoid chain (`transpose_head_chain`, which the
swaps carry down one place per sweep).
Each build runs as `size_bench.py` runs it, in a fresh process pinned to one core; the script
prints the seconds at each size and the ratio of the per-node time at the largest size to that
at the smallest, which a step whose cost grows with the square of the graph puts well above 1.

    python3 bench/op_growth_bench.py [--sizes 2000,8000] [--kinds swish,fanout_concat,...]
        [--modes float,int8] [--jobs N] [--list]

`--jobs` runs that many builds side by side, each on a core of its own (default 1).
"""
import argparse
import concurrent.futures as cf
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy as np  # noqa: E402
import size_bench as sb  # noqa: E402

C, HW = sb.CHANNELS, sb.HW
f32 = np.float32


def T(a, name):
    from onnx import numpy_helper
    return numpy_helper.from_array(np.asarray(a), name)


def i64(*v):
    return np.array(v, np.int64)


def blocks():
    """Chain kinds: name -> (block(b, x, rng) -> (initializers, nodes, output), opset)."""
    from onnx import helper
    B = {}
    def reg(name, opset=13):
        def d(fn):
            B[name] = (fn, opset)
            return fn
        return d

    @reg("transpose")
    def _(b, x, r):
        return [], [helper.make_node("Transpose", [x], [f"t{b}"], name=f"t{b}", perm=[0, 2, 3, 1]),
                    helper.make_node("Relu", [f"t{b}"], [f"r{b}"], name=f"r{b}"),
                    helper.make_node("Transpose", [f"r{b}"], [f"u{b}"], name=f"u{b}", perm=[0, 3, 1, 2])], f"u{b}"
    @reg("reshape")
    def _(b, x, r):
        return [T(i64(1, C, HW * HW), f"s{b}"), T(i64(1, C, HW, HW), f"q{b}")], [
            helper.make_node("Reshape", [x, f"s{b}"], [f"a{b}"], name=f"a{b}"),
            helper.make_node("Sigmoid", [f"a{b}"], [f"g{b}"], name=f"g{b}"),
            helper.make_node("Reshape", [f"g{b}", f"q{b}"], [f"o{b}"], name=f"o{b}")], f"o{b}"
    @reg("swish")
    def _(b, x, r):
        return [], [helper.make_node("Sigmoid", [x], [f"g{b}"], name=f"g{b}"),
                    helper.make_node("Mul", [x, f"g{b}"], [f"m{b}"], name=f"m{b}")], f"m{b}"
    @reg("bn")
    def _(b, x, r):
        return [T(r.uniform(0.5, 1.5, C).astype(f32), f"sc{b}"), T(r.uniform(-.1, .1, C).astype(f32), f"bi{b}"),
                T(r.uniform(-.1, .1, C).astype(f32), f"me{b}"), T(r.uniform(0.5, 1.5, C).astype(f32), f"va{b}")], [
            helper.make_node("BatchNormalization", [x, f"sc{b}", f"bi{b}", f"me{b}", f"va{b}"], [f"n{b}"], name=f"n{b}"),
            helper.make_node("Relu", [f"n{b}"], [f"r{b}"], name=f"r{b}")], f"r{b}"
    @reg("clip")
    def _(b, x, r):
        return [T(f32(-1), f"lo{b}"), T(f32(1), f"hi{b}")], [
            helper.make_node("Clip", [x, f"lo{b}", f"hi{b}"], [f"c{b}"], name=f"c{b}"),
            helper.make_node("Tanh", [f"c{b}"], [f"t{b}"], name=f"t{b}")], f"t{b}"
    @reg("maxpool")
    def _(b, x, r):
        return [], [helper.make_node("MaxPool", [x], [f"p{b}"], name=f"p{b}", kernel_shape=[3, 3], pads=[1] * 4),
                    helper.make_node("LeakyRelu", [f"p{b}"], [f"l{b}"], name=f"l{b}", alpha=0.1)], f"l{b}"
    @reg("concat_split")
    def _(b, x, r):
        return [T(i64(C, C), f"sp{b}")], [
            helper.make_node("Concat", [x, x], [f"c{b}"], name=f"c{b}", axis=1),
            helper.make_node("Split", [f"c{b}", f"sp{b}"], [f"s{b}a", f"s{b}b"], name=f"s{b}", axis=1),
            helper.make_node("Max", [f"s{b}a", f"s{b}b"], [f"a{b}"], name=f"a{b}")], f"a{b}"
    @reg("softmax")
    def _(b, x, r):
        return [], [helper.make_node("Softmax", [x], [f"s{b}"], name=f"s{b}", axis=1)], f"s{b}"
    @reg("layernorm", 17)
    def _(b, x, r):
        return [T(np.ones(HW, f32), f"g{b}"), T(np.zeros(HW, f32), f"be{b}")], [
            helper.make_node("LayerNormalization", [x, f"g{b}", f"be{b}"], [f"n{b}"], name=f"n{b}", axis=-1)], f"n{b}"
    @reg("gelu_erf")
    def _(b, x, r):
        return [T(f32(1.4142135), f"k{b}"), T(f32(1), f"one{b}"), T(f32(0.5), f"h{b}")], [
            helper.make_node("Div", [x, f"k{b}"], [f"d{b}"], name=f"d{b}"),
            helper.make_node("Erf", [f"d{b}"], [f"e{b}"], name=f"e{b}"),
            helper.make_node("Add", [f"e{b}", f"one{b}"], [f"a{b}"], name=f"a{b}"),
            helper.make_node("Mul", [x, f"a{b}"], [f"m{b}"], name=f"m{b}"),
            helper.make_node("Mul", [f"m{b}", f"h{b}"], [f"o{b}"], name=f"o{b}")], f"o{b}"
    @reg("reducemean")
    def _(b, x, r):
        return [], [helper.make_node("ReduceMean", [x], [f"m{b}"], name=f"m{b}", axes=[2, 3], keepdims=1),
                    helper.make_node("Sub", [x, f"m{b}"], [f"s{b}"], name=f"s{b}")], f"s{b}"
    @reg("se")
    def _(b, x, r):
        return [T((r.standard_normal((C, C, 1, 1)) * .3).astype(f32), f"w{b}")], [
            helper.make_node("GlobalAveragePool", [x], [f"g{b}"], name=f"g{b}"),
            helper.make_node("Conv", [f"g{b}", f"w{b}"], [f"c{b}"], name=f"c{b}"),
            helper.make_node("Sigmoid", [f"c{b}"], [f"s{b}"], name=f"s{b}"),
            helper.make_node("Mul", [x, f"s{b}"], [f"m{b}"], name=f"m{b}")], f"m{b}"
    @reg("pad_conv")
    def _(b, x, r):
        return [T(i64(0, 0, 1, 1, 0, 0, 1, 1), f"pd{b}"), T((r.standard_normal((C, C, 3, 3)) * .1).astype(f32), f"w{b}")], [
            helper.make_node("Pad", [x, f"pd{b}"], [f"p{b}"], name=f"p{b}"),
            helper.make_node("Conv", [f"p{b}", f"w{b}"], [f"c{b}"], name=f"c{b}")], f"c{b}"
    @reg("matmul")
    def _(b, x, r):
        return [T((r.standard_normal((HW, HW)) * .3).astype(f32), f"w{b}"), T(r.uniform(-.1, .1, HW).astype(f32), f"bb{b}")], [
            helper.make_node("MatMul", [x, f"w{b}"], [f"m{b}"], name=f"m{b}"),
            helper.make_node("Add", [f"m{b}", f"bb{b}"], [f"a{b}"], name=f"a{b}")], f"a{b}"
    @reg("squeeze")
    def _(b, x, r):
        return [T(i64(0), f"ax{b}")], [
            helper.make_node("Squeeze", [x, f"ax{b}"], [f"s{b}"], name=f"s{b}"),
            helper.make_node("Relu", [f"s{b}"], [f"r{b}"], name=f"r{b}"),
            helper.make_node("Unsqueeze", [f"r{b}", f"ax{b}"], [f"u{b}"], name=f"u{b}")], f"u{b}"
    @reg("slice")
    def _(b, x, r):
        return [T(i64(0), f"st{b}"), T(i64(HW - 1), f"en{b}"), T(i64(3), f"ax{b}")], [
            helper.make_node("Slice", [x, f"st{b}", f"en{b}", f"ax{b}"], [f"s{b}"], name=f"s{b}"),
            helper.make_node("Pad", [f"s{b}", f"pz{b}"], [f"p{b}"], name=f"p{b}")], f"p{b}"
    @reg("d2s")
    def _(b, x, r):
        return [], [helper.make_node("SpaceToDepth", [x], [f"s{b}"], name=f"s{b}", blocksize=2),
                    helper.make_node("Relu", [f"s{b}"], [f"r{b}"], name=f"r{b}"),
                    helper.make_node("DepthToSpace", [f"r{b}"], [f"d{b}"], name=f"d{b}", blocksize=2)], f"d{b}"
    @reg("prelu")
    def _(b, x, r):
        return [T(r.uniform(0, .3, (C, 1, 1)).astype(f32), f"sl{b}")], [
            helper.make_node("PRelu", [x, f"sl{b}"], [f"p{b}"], name=f"p{b}"),
            helper.make_node("HardSigmoid", [f"p{b}"], [f"h{b}"], name=f"h{b}")], f"h{b}"
    @reg("resize")
    def _(b, x, r):
        return [T(np.array([1, 1, .5, .5], f32), f"dn{b}"), T(np.array([1, 1, 2, 2], f32), f"up{b}")], [
            helper.make_node("Resize", [x, "", f"dn{b}"], [f"a{b}"], name=f"a{b}", mode="nearest"),
            helper.make_node("Resize", [f"a{b}", "", f"up{b}"], [f"o{b}"], name=f"o{b}", mode="nearest")], f"o{b}"
    @reg("instnorm")
    def _(b, x, r):
        return [T(np.ones(C, f32), f"g{b}"), T(np.zeros(C, f32), f"be{b}")], [
            helper.make_node("InstanceNormalization", [x, f"g{b}", f"be{b}"], [f"n{b}"], name=f"n{b}")], f"n{b}"
    @reg("flatten")
    def _(b, x, r):
        return [T(i64(1, C, HW, HW), f"q{b}")], [
            helper.make_node("Flatten", [x], [f"f{b}"], name=f"f{b}", axis=1),
            helper.make_node("Exp", [f"f{b}"], [f"e{b}"], name=f"e{b}"),
            helper.make_node("Log", [f"e{b}"], [f"l{b}"], name=f"l{b}"),
            helper.make_node("Reshape", [f"l{b}", f"q{b}"], [f"o{b}"], name=f"o{b}")], f"o{b}"
    @reg("upsample9", 9)
    def _(b, x, r):
        return [T(np.array([1, 1, 1, 1], f32), f"sc{b}")], [
            helper.make_node("Upsample", [x, f"sc{b}"], [f"u{b}"], name=f"u{b}", mode="nearest"),
            helper.make_node("Relu", [f"u{b}"], [f"r{b}"], name=f"r{b}")], f"r{b}"
    @reg("mixed_branch")
    def _(b, x, r):
        w = (r.standard_normal((C, C, 1, 1)) * .3).astype(f32)
        return [T(w, f"w{b}"), T(w[::-1].copy(), f"v{b}")], [
            helper.make_node("Conv", [x, f"w{b}"], [f"c{b}"], name=f"c{b}"),
            helper.make_node("Conv", [x, f"v{b}"], [f"d{b}"], name=f"d{b}"),
            helper.make_node("Concat", [f"c{b}", f"d{b}"], [f"k{b}"], name=f"k{b}", axis=1),
            helper.make_node("Conv", [f"k{b}", f"z{b}"], [f"o{b}"], name=f"o{b}")], f"o{b}"
    @reg("shared_const_reshape")
    def _(b, x, r):
        # every block's Add and Mul read one constant and its Reshapes two shared targets, so
        # each constant has thousands of readers; the first block brings them. Values below 1
        # keep (x + c) * c finite down the chain, as the int8 calibration needs.
        shared = [T((np.arange(1, C + 1) * .1).astype(f32).reshape(1, C, 1), "sc_c"), T(i64(1, C, -1), "sc_sh"),
                  T(i64(1, C, HW, HW), "sc_sh2")] if b == 0 else []
        return shared, [
            helper.make_node("Reshape", [x, "sc_sh"], [f"r{b}"], name=f"r{b}"),
            helper.make_node("Add", [f"r{b}", "sc_c"], [f"a{b}"], name=f"a{b}"),
            helper.make_node("Mul", [f"a{b}", "sc_c"], [f"m{b}"], name=f"m{b}"),
            helper.make_node("Reshape", [f"m{b}", "sc_sh2"], [f"o{b}"], name=f"o{b}")], f"o{b}"
    @reg("shape_chain")
    def _(b, x, r):
        # a block's reshape target computed from its input's shape, as exports with dynamic axes
        # write them: the folding turns each chain into a constant
        p = f"b{b}_"
        return [T(np.int64(0), p + "i0"), T(np.int64(1), p + "i1"), T(i64(0), p + "ax"), T(i64(-1), p + "m1")], [
            helper.make_node("Shape", [x], [p + "s"], name=p + "s"),
            helper.make_node("Gather", [p + "s", p + "i0"], [p + "d0"], name=p + "d0", axis=0),
            helper.make_node("Gather", [p + "s", p + "i1"], [p + "d1"], name=p + "d1", axis=0),
            helper.make_node("Unsqueeze", [p + "d0", p + "ax"], [p + "u0"], name=p + "u0"),
            helper.make_node("Unsqueeze", [p + "d1", p + "ax"], [p + "u1"], name=p + "u1"),
            helper.make_node("Concat", [p + "u0", p + "u1", p + "m1"], [p + "c"], name=p + "c", axis=0),
            helper.make_node("Reshape", [x, p + "c"], [p + "r"], name=p + "r"),
            helper.make_node("Sigmoid", [p + "r"], [p + "g"], name=p + "g"),
            helper.make_node("Reshape", [p + "g", p + "s"], [p + "q"], name=p + "q"),
            helper.make_node("Mul", [x, p + "q"], [p + "o"], name=p + "o")], p + "o"
    return B

def model(nodes, inits, outs, opset=13):
    from onnx import TensorProto, helper
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, HW, HW])],
                          [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in outs], inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)], ir_version=8)

def fanout_concat(n):
    from onnx import helper, numpy_helper
    # x -> n Relu/Sigmoid branches -> one Concat
    nodes = []
    for i in range(n // 2):
        nodes += [helper.make_node("Mul", ["x", f"k{i}"], [f"m{i}"], name=f"m{i}"),
                  helper.make_node("Relu", [f"m{i}"], [f"r{i}"], name=f"r{i}")]
    inits = [numpy_helper.from_array(np.array(0.5 + i * 1e-3, f32), f"k{i}") for i in range(n // 2)]
    nodes.append(helper.make_node("Concat", [f"r{i}" for i in range(n // 2)], ["y"], name="cat", axis=1))
    return model(nodes, inits, ["y"])

def many_outputs(n):
    from onnx import helper, numpy_helper
    nodes = []
    for i in range(n // 2):
        nodes += [helper.make_node("Add", ["x", f"k{i}"], [f"a{i}"], name=f"a{i}"),
                  helper.make_node("Relu", [f"a{i}"], [f"o{i}"], name=f"o{i}")]
    inits = [numpy_helper.from_array(np.array(i * 1e-3, f32), f"k{i}") for i in range(n // 2)]
    return model(nodes, inits, [f"o{i}" for i in range(n // 2)])

def many_inputs(n):
    from onnx import TensorProto, helper
    # n/2 graph inputs, each read by a Relu and a Sigmoid writing graph outputs of their own
    k = n // 2
    nodes = []
    for i in range(k):
        nodes += [helper.make_node("Relu", [f"x{i}"], [f"r{i}"], name=f"r{i}"),
                  helper.make_node("Sigmoid", [f"x{i}"], [f"s{i}"], name=f"s{i}")]
    shape = [1, 3, HW, HW]
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(f"x{i}", TensorProto.FLOAT, shape) for i in range(k)],
                          [helper.make_tensor_value_info(o, TensorProto.FLOAT, None)
                           for i in range(k) for o in (f"r{i}", f"s{i}")])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)

def one_tensor_many_readers(n):
    from onnx import helper, numpy_helper
    # y_i = Relu(y_{i-1} + x): x has n/2 readers
    nodes, prev = [], "x"
    for i in range(n // 2):
        nodes += [helper.make_node("Add", [prev, "x"], [f"a{i}"], name=f"a{i}"),
                  helper.make_node("Sigmoid", [f"a{i}"], [f"s{i}"], name=f"s{i}")]
        prev = f"s{i}"
    return model(nodes, [], [prev])

def split_concat(n):
    from onnx import helper, numpy_helper
    # x -> a Conv to n/3 channels -> Split into single channels -> Relu each -> Concat
    k = n // 3
    w = (np.random.default_rng(0).standard_normal((k, 3, 1, 1)) * .3).astype(f32)
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="conv"),
             helper.make_node("Split", ["c", "sp"], [f"p{i}" for i in range(k)], name="split", axis=1)]
    for i in range(k):
        nodes.append(helper.make_node("Relu", [f"p{i}"], [f"r{i}"], name=f"r{i}"))
    nodes.append(helper.make_node("Concat", [f"r{i}" for i in range(k)], ["y"], name="cat", axis=1))
    return model(nodes, [numpy_helper.from_array(w, "w"), numpy_helper.from_array(np.ones(k, np.int64), "sp")], ["y"])

def split_relu_concat(n):
    from onnx import helper, numpy_helper
    # x -> a Conv to n/2 channels -> Split into single channels -> a Relu each -> one Concat:
    # the merge of the Relus removes n/2 readers of one Split in one batch
    k = n // 2
    w = (np.random.default_rng(0).standard_normal((k, 3, 1, 1)) * .3).astype(f32)
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="conv"),
             helper.make_node("Split", ["c", "sp"], [f"p{i}" for i in range(k)], name="split", axis=1)]
    nodes += [helper.make_node("Relu", [f"p{i}"], [f"r{i}"], name=f"r{i}") for i in range(k)]
    nodes.append(helper.make_node("Concat", [f"r{i}" for i in range(k)], ["y"], name="cat", axis=1))
    return model(nodes, [numpy_helper.from_array(w, "w"), numpy_helper.from_array(np.ones(k, np.int64), "sp")], ["y"])

def sum_wide(n):
    from onnx import helper, numpy_helper
    nodes = [helper.make_node("Mul", ["x", f"k{i}"], [f"m{i}"], name=f"m{i}") for i in range(n - 1)]
    nodes.append(helper.make_node("Sum", [f"m{i}" for i in range(n - 1)], ["y"], name="sum"))
    inits = [numpy_helper.from_array(np.array(1e-3 * i, f32), f"k{i}") for i in range(n - 1)]
    return model(nodes, inits, ["y"])

def residual_dense(n):
    from onnx import helper, numpy_helper
    # each block reads the block output two back too (a ladder)
    nodes, a, b = [], "x", "x"
    for i in range(n // 2):
        nodes += [helper.make_node("Add", [a, b], [f"s{i}"], name=f"s{i}"),
                  helper.make_node("Tanh", [f"s{i}"], [f"t{i}"], name=f"t{i}")]
        a, b = f"t{i}", a
    return model(nodes, [], [a])

def read_outputs(kind):
    def make(n):
        from onnx import helper
        # n/3 views of x, each a graph output that the rest of its block reads on
        nodes, inits, outs = [], [], []
        for i in range(n // 3):
            if kind == "slice":
                inits += [T(i64(i % 3), f"s{i}"), T(i64(i % 3 + 1), f"e{i}"), T(i64(1), f"a{i}")]
                nodes += [helper.make_node("Slice", ["x", f"s{i}", f"e{i}", f"a{i}"], [f"t{i}"], name=f"t{i}"),
                          helper.make_node("Sigmoid", [f"t{i}"], [f"u{i}"], name=f"u{i}"),
                          helper.make_node("Mul", [f"t{i}", f"u{i}"], [f"o{i}"], name=f"o{i}")]
            else:
                nodes += [helper.make_node("Transpose", ["x"], [f"t{i}"], name=f"t{i}", perm=[0, 2, 3, 1]),
                          helper.make_node("Transpose", [f"t{i}"], [f"u{i}"], name=f"u{i}", perm=[0, 3, 1, 2]),
                          helper.make_node("Relu", [f"u{i}"], [f"o{i}"], name=f"o{i}")]
            outs += [f"t{i}", f"o{i}"]
        return model(nodes, inits, outs)
    return make

def transpose_head_chain(n):
    from onnx import helper
    # one Transpose at the head of a long Relu/Sigmoid chain: the swaps carry it down to the
    # output one place at a time
    nodes, t = [helper.make_node("Transpose", ["x"], ["a0"], name="T0", perm=[0, 2, 1, 3])], "a0"
    for i in range(n // 2):
        nodes += [helper.make_node("Relu", [t], [f"b{i}"], name=f"r{i}"),
                  helper.make_node("Sigmoid", [f"b{i}"], [f"d{i}"], name=f"s{i}")]
        t = f"d{i}"
    return model(nodes, [], [t])

def mask_fanout(n):
    from onnx import helper, numpy_helper
    # one boolean mask read by every masked softmax of a long chain: one firing rewires them all
    nodes, h = [helper.make_node("Cast", ["x"], ["mb"], name="cast", to=9)], "x"
    for i in range(n // 2):
        nodes += [helper.make_node("Where", ["mb", h, "neg"], [f"w{i}"], name=f"w{i}"),
                  helper.make_node("Softmax", [f"w{i}"], [f"s{i}"], name=f"s{i}", axis=3)]
        h = f"s{i}"
    return model(nodes, [numpy_helper.from_array(np.array(-1e9, f32), "neg")], [h])

WIDE = dict(fanout_concat=fanout_concat, many_outputs=many_outputs, many_inputs=many_inputs,
            one_tensor_many_readers=one_tensor_many_readers,
            split_concat=split_concat, split_relu_concat=split_relu_concat, sum_wide=sum_wide,
            residual_dense=residual_dense,
            read_outputs_slice=read_outputs("slice"), read_outputs_transpose=read_outputs("transpose"),
            transpose_head_chain=transpose_head_chain, mask_fanout=mask_fanout)


def extra_inits(kind, b, rng):
    if kind == "slice":
        return [T(i64(0, 0, 0, 0, 0, 0, 0, 1), f"pz{b}")]
    if kind == "mixed_branch":
        return [T((rng.standard_normal((C, 2 * C, 1, 1)) * .3).astype(f32), f"z{b}")]
    return []


def chain(kind, size):
    fn, opset = blocks()[kind]

    def block(b, x, rng):
        inits, nodes, out = fn(b, x, rng)
        return inits + extra_inits(kind, b, rng), nodes, out
    m = sb.repeated(size, block)
    m.opset_import[0].version = opset
    if opset < 11:
        m.ir_version = 7
    return m


def model_path(kind, size, cache):
    import onnx
    path = os.path.join(cache, f"{kind}{size}.onnx")
    if not os.path.exists(path):
        m = WIDE[kind](size) if kind in WIDE else chain(kind, size)
        onnx.save(m, path + ".tmp")
        os.replace(path + ".tmp", path)
    return path


def main():
    kinds_all = list(blocks()) + list(WIDE)
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,8000")
    ap.add_argument("--kinds", default=",".join(kinds_all))
    ap.add_argument("--modes", default="float,int8")
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=900)
    ap.add_argument("--cache", default=os.path.join(sb.ROOT, "build", "op-growth-bench"))
    ap.add_argument("--list", action="store_true", help="print the kinds and stop")
    a = ap.parse_args()
    if a.list:
        print(" ".join(kinds_all))
        return
    sizes = [int(s) for s in a.sizes.split(",")]
    kinds = [k for k in a.kinds.split(",") if k]
    unknown = [k for k in kinds if k not in kinds_all]
    if unknown:
        sys.exit(f"unknown kinds: {', '.join(unknown)} (--list gives them)")
    os.makedirs(a.cache, exist_ok=True)
    cores = sorted(os.sched_getaffinity(0))[:max(1, a.jobs)]
    print(f"{len(cores)} job(s) on cores {cores}; load average at start: "
          f"{' '.join(open('/proc/loadavg').read().split()[:3])}", flush=True)
    free, lock = list(cores), threading.Lock()

    def run(job):
        kind, mode, size = job
        with lock:
            core = free.pop()
        try:
            r = sb.run_one(model_path(kind, size, a.cache), [1, 3, HW, HW], mode, core, a.timeout)
            return job, (r["total"] if r else None)
        except RuntimeError as e:
            return job, str(e).splitlines()[-1]
        finally:
            with lock:
                free.append(core)

    jobs = [(k, m, s) for k in kinds for m in a.modes.split(",") for s in sizes]
    for k in kinds:
        for s in sizes:
            model_path(k, s, a.cache)
    results = {}
    with cf.ThreadPoolExecutor(len(cores)) as ex:
        for job, out in ex.map(run, jobs):
            results[job] = out
    for k in kinds:
        for m in a.modes.split(","):
            v = [results[(k, m, s)] for s in sizes]
            if any(isinstance(x, str) for x in v):
                print(f"{k:24s} {m:5s} failed: {next(x for x in v if isinstance(x, str))}")
            elif any(x is None for x in v):
                print(f"{k:24s} {m:5s} stopped after {a.timeout:.0f} s")
            else:
                ratio = v[-1] / v[0] * sizes[0] / sizes[-1]
                print(f"{k:24s} {m:5s} " + " ".join(f"{x:8.2f} s" for x in v) + f"   per-node ratio {ratio:.2f}", flush=True)
    print(f"load average at end: {' '.join(open('/proc/loadavg').read().split()[:3])}")


if __name__ == "__main__":
    main()
