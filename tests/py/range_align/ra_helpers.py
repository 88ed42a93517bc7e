"""Small graphs and table entries for the range alignment tests."""
import numpy as np
from onnx import TensorProto, helper

from onnx_models import init, make_model
from vexo.api.model_net import IRGraph


def q(name, lo=None, hi=None, dtype="int8", **extra):
    """A calibrated entry; None bounds give an entry without a range."""
    return dict({"name": name, "dtype": dtype, "qtype": "asym", "qmethod": "layer",
                 "min": [] if lo is None else [float(lo)], "max": [] if hi is None else [float(hi)],
                 "scale": [], "zero_point": []}, **extra)


def rng(tab, name):
    return tab[name]["min"], tab[name]["max"]


def node(op, inputs, outputs, name=None, **attrs):
    return helper.make_node(op, list(inputs), list(outputs), name=name or outputs[0] + "_node", **attrs)


def graph(nodes, inputs, outputs, consts=None, qat=False, opt_level=3, value_info=()):
    """`inputs`: name -> shape; `outputs`: names; `consts`: name -> array (a Reshape's shape as int64, the
    rest as float32)."""
    shapes = {n.input[1] for n in nodes if n.op_type == "Reshape" and len(n.input) > 1}
    inits = [init(k, np.asarray(v, np.int64 if k in shapes else np.float32)) for k, v in (consts or {}).items()]
    model = make_model(nodes, list(inputs.items()), [(o, None) for o in outputs], inits, value_info)
    return IRGraph(model, opt_level=opt_level, qat=qat)


def node_of(ir, name):
    return next(n for n in ir.model.graph.node if n.name == name)


def bn_consts(bias=0.0, mean=0.0, c=4, scale=2.0, var=1.0):
    return {"bn_s": np.broadcast_to(scale, c), "bn_b": np.full(c, bias), "bn_m": np.full(c, mean),
            "bn_v": np.broadcast_to(var, c)}


def bn(inp, out, name="bn"):
    return node("BatchNormalization", [inp, "bn_s", "bn_b", "bn_m", "bn_v"], [out], name=name)


def act_graph(op, shared=False, with_bn=False, bias=0.0, mean=0.0, qat=False, opt_level=3, scale=2.0, var=1.0,
              bn_in_shared=False, **attrs):
    """x -> Conv -> c [-> BN -> t] -> op -> s -> Reshape -> r   (t also read elsewhere when shared,
    c when bn_in_shared)"""
    nodes = [node("Conv", ["x", "w"], ["c"], name="conv")]
    t = "c"
    consts = {"w": np.ones((4, 4, 1, 1)), "shape": np.array([1, 4, 1, 1])}
    outs = ["r"]
    if with_bn:
        nodes.append(bn("c", "t"))
        consts.update(bn_consts(bias, mean, scale=scale, var=var))
        t = "t"
        if bn_in_shared:
            nodes.append(node("Relu", ["c"], ["c2"], name="other_c"))
            outs.append("c2")
    nodes += [node(op, [t], ["s"], name="act", **attrs), node("Reshape", ["s", "shape"], ["r"], name="rs")]
    if shared:
        nodes.append(node("Relu", [t], ["o"], name="other"))
        outs.append("o")
    return graph(nodes, {"x": [1, 4, 1, 1]}, outs, consts, qat=qat, opt_level=opt_level)


def lstm_graph(n_inputs=7, h0_shared=False, with_bn=False, h0_const=None, h0_made=False):
    """x -> Relu -> d [-> BN -> e] -> LSTM(e, W, R, B, '', h0, c0)   (h0 a constant when given,
    made by Relu(hx) when h0_made)"""
    T, N, I, H = 2, 1, 3, 2
    rnd = np.random.default_rng(0)
    consts = {"W": rnd.standard_normal((1, 4 * H, I)), "R": rnd.standard_normal((1, 4 * H, H)),
              "B": np.zeros((1, 8 * H))}
    nodes = [node("Relu", ["x"], ["d"], name="relu")]
    data = "d"
    if with_bn:
        nodes.append(bn("d", "e"))
        consts.update(bn_consts(c=N))
        data = "e"
    ins = [data, "W", "R", "B", "", "h0", "c0"][:n_inputs]
    nodes.append(node("LSTM", ins, ["Y", "Y_h", "Y_c"], name="lstm", hidden_size=H))
    outs = ["Y"]
    if h0_shared:
        nodes.append(node("Relu", ["h0"], ["h2"], name="other"))
        outs.append("h2")
    inputs = {"x": [T, N, I], "h0": [1, N, H], "c0": [1, N, H]}
    if h0_made:
        nodes.insert(0, node("Relu", ["hx"], ["h0"], name="h0_made"))
        inputs["hx"] = inputs.pop("h0")
    if h0_const is not None:
        consts["h0"] = np.asarray(h0_const, np.float32).reshape(1, N, H)
        del inputs["h0"]
    return graph(nodes, inputs, outs, consts)


def where_graph(k=-500.0, between=(), arithmetic=False, k_first=False, shown=(), read=(), k_also=None):
    """Where(cond, s, k) -> w [-> between ...] -> Softmax, or the same selection written as
    Add(Mul(mask, Sub(x, y)), y) with the constant as x or y; the tensors of `shown` also
    graph outputs, those of `read` also read by a Neg. `k_also`: an op type ("Softmax" or
    another) that reads a second Where(cond, s, k) of the same constant."""
    consts = {"k": np.full((1, 4), k), "shape": np.array([1, 4])}
    nodes = [node("Relu", ["x"], ["s"], name="relu")]
    if arithmetic:
        x, y = ("k", "s") if k_first else ("s", "k")
        nodes += [node("Sub", [x, y], ["sub"], name="sub"), node("Mul", ["mask", "sub"], ["mul"], name="mul"),
                  node("Add", ["mul", y], ["w"], name="sel")]
    else:
        nodes.append(node("Where", ["cond", "s", "k"], ["w"], name="sel"))
    last = "w"
    for i, op in enumerate(between):
        extra = {"perm": [0, 1]} if op == "Transpose" else {}
        ins = [last, "shape"] if op == "Reshape" else [last] if op != "Mul" else [last, last]
        nodes.append(node(op, ins, [f"b{i}"], name=f"b{i}", **extra))
        last = f"b{i}"
    nodes.append(node("Softmax", [last], ["p"], name="softmax"))
    nodes += [node("Neg", [t], [f"{t}_neg"], name=f"{t}_neg") for t in read]
    outs = ["p", *shown, *(f"{t}_neg" for t in read)]
    if k_also:
        nodes += [node("Where", ["cond", "s", "k"], ["w2"], name="sel2"), node(k_also, ["w2"], ["p2"], name="p2")]
        outs.append("p2")
    inputs = [("x", [1, 4]), ("mask", [1, 4]), ("cond", [1, 4], TensorProto.BOOL)]
    inits = [init("k", consts["k"].astype(np.float32)), init("shape", consts["shape"])]
    return IRGraph(make_model(nodes, inputs, [(o, None) for o in outs], inits))
