"""Small graphs and table entries for the range alignment tests."""
import numpy as np
from onnx import helper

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
    """`inputs`: name -> shape; `outputs`: names; `consts`: name -> array."""
    inits = [init(k, np.asarray(v, np.float32)) for k, v in (consts or {}).items()]
    model = make_model(nodes, list(inputs.items()), [(o, None) for o in outputs], inits, value_info)
    return IRGraph(model, opt_level=opt_level, qat=qat)


def node_of(ir, name):
    return next(n for n in ir.model.graph.node if n.name == name)


def bn_consts(bias=0.0, mean=0.0, c=4):
    return {"bn_s": np.full(c, 2.0), "bn_b": np.full(c, bias), "bn_m": np.full(c, mean), "bn_v": np.ones(c)}


def bn(inp, out, name="bn"):
    return node("BatchNormalization", [inp, "bn_s", "bn_b", "bn_m", "bn_v"], [out], name=name)
