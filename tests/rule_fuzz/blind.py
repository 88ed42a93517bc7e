"""Instances drawn blind: a rule's operator chain built node by node from the generators,
in a random surrounding (what feeds the chain, what else reads its tensors, which of them
are graph outputs), at a random opset, element type and target."""
import copy

import numpy as np

from rule_fuzz import opgen
from rule_fuzz.opgen import Ctx, Reject
from rule_fuzz.oracle import Instance

TARGETS = ("lite", "v2", "t3", "t4", "f2", "f3", "w1", "w2")
# Producers put in front of the chain now and then: rules look at what feeds their nodes.
PRODUCERS = ("Relu", "Identity", "Transpose", "Reshape", "Add", "Mul", "Conv", "Sigmoid", "Concat", "Split", "Slice",
             "MatMul", "Cast", "Gather", "Expand")
# Readers put behind the chain or beside its tensors.
READERS = ("Identity", "Relu", "Transpose", "Reshape", "Add", "Mul", "Sigmoid", "Softmax", "Concat", "Neg")
# Two-input operators that, inside a chain, may read the chain's input besides what the node
# before made.
GATES = ("Mul", "Add", "Sub", "Div", "Concat", "Sum", "Max", "Min", "Where", "MatMul", "PRelu")
# What stands at a fork where the chain would read a graph input.
FORKERS = ("Conv", "Relu", "Add", "Mul", "Sigmoid", "Identity", "MatMul")


def graph_kw(rng):
    kw = {"npu_target": TARGETS[int(rng.integers(len(TARGETS)))]}
    if rng.random() < 0.25:
        kw["opt_level"] = int(rng.integers(1, 3))
    return kw


def _first_elem(ctx, chain):
    op = chain[0]
    if op.startswith("ex"):
        return ctx.pick(["float32", "float32", "float32", "float16"])
    return opgen.elem_of(ctx, op)


def draw(chain, rng, opset=None, elem=None, consecutive=False):
    """One instance of `chain`, or Reject. A chain of consecutive nodes (each reading what it
    likes of the ones before it) offers each node the earlier tensors beside the previous
    node's outputs."""
    opset = opset or int(rng.choice(opgen.OPSETS))
    ctx = Ctx(rng, opset)
    elem = elem or _first_elem(ctx, chain)
    ctx.elem = elem
    shape = opgen.start_shape(ctx, chain[0])
    src = rng.random()
    if src < 0.08:
        x = ctx.const(ctx.values_for(shape, elem), "x")
        if not ctx.chance(0.5):
            ctx.graph_input(ctx.values_for([1], "float32"), "unused")  # a graph needs no input, ORT does not mind
    else:
        x = ctx.graph_input(ctx.values_for(shape, elem), "x")
    ins = [x]
    if src > 0.65:
        # The chain's own op types often stand around it in exports (Transposes and Reshapes
        # in pairs, a Conv after a Conv), and the rules that move a node look for them.
        own = [op for op in chain if not op.startswith("ex")] * 3
        for _ in range(1 if ctx.chance(0.7) else 2):
            pre = ctx.pick(list(PRODUCERS) + own)
            try:
                ins = opgen.generate(ctx, pre, ins)
            except Reject:
                pass
    side = []
    if ctx.chance(0.25):
        # A fork in front of the chain: what it reads feeds another branch too, which leaves
        # the graph (a second head, a feature map also returned). The pass marks the nodes
        # after a fork for moving up, and the rules that move a node up look for the mark.
        try:
            if not any(ins[0] in n.output for n in ctx.nodes):
                ins = opgen.generate(ctx, ctx.pick(FORKERS), ins)
            side += opgen.generate(ctx, ctx.pick(READERS), [ins[0]])[:1]
        except Reject:
            pass
    inner = []
    earlier = list(ins)
    for k, op in enumerate(chain):
        offered = list(ins)
        if consecutive:
            rest = [t for t in earlier if t not in offered]
            ctx.rng.shuffle(rest)
            offered += rest
        elif k and op in GATES and ctx.chance(0.35) and earlier[0] not in offered:
            # A gate: the chain's own input scaled or shifted by what the chain made of it
            # (x * tanh(softplus(x)), x * sigmoid(x), x + f(x)).
            offered.append(earlier[0])
        ins = opgen.generate(ctx, op, offered)
        inner.append(list(ins))
        earlier += ins
    outputs = list(ins)
    extra = side
    # A sibling: a copy of the chain's first node on the same inputs, as exports leave
    # duplicated branches (the rules that merge parallel nodes look for them).
    if ctx.chance(0.25) and chain and ctx.nodes:
        first = next((n for n in ctx.nodes if n.op_type == chain[0]), None)
        if first is not None:
            twin = copy.deepcopy(first)
            twin.name = ctx.fresh(first.name + "_twin")
            del twin.output[:]
            twin.output.extend(ctx.fresh(o + "_twin") for o in first.output)
            try:
                values = opgen.run_node(twin, {i: ctx.values[i] for i in twin.input if i}, ctx.opset) \
                    if not twin.op_type.startswith("ex") else \
                    opgen.run_ex_node(twin, [ctx.values[i] if i else None for i in twin.input], ctx.opset)
                ctx.nodes.append(twin)
                for o, v in zip(twin.output, values):
                    ctx.values[o] = v
                extra.append(twin.output[0])
            except Reject:
                pass
    # What else reads the chain's tensors, and which of them leave the graph.
    if ctx.chance(0.2):
        pool = [x] + [t for ts in inner[:-1] for t in ts] + [c for c in ctx.consts if ctx.values[c].ndim]
        t = ctx.pick(pool)
        extra += ctx.add("Identity", [t])
    if len(inner) > 1 and ctx.chance(0.08):
        extra.append(ctx.pick([t for ts in inner[:-1] for t in ts]))
    if ctx.chance(0.45):
        reader = ctx.pick(list(READERS) + [op for op in chain if not op.startswith("ex")] * 2)
        try:
            outputs = opgen.generate(ctx, reader, [outputs[0]]) + outputs[1:]
        except Reject:
            pass
    model = ctx.model(outputs, extra)
    return Instance(model, dict(ctx.feeds), graph_kw(rng), origin="blind")


def draw_many(chain, rng, tries):
    """Up to `tries` draws, the instances that came out."""
    out = []
    for _ in range(tries):
        try:
            out.append(draw(chain, rng))
        except Reject:
            continue
    return out


def reject_rate(chain, rng, tries=50):
    n = len(draw_many(chain, rng, tries))
    return 1.0 - n / tries


if __name__ == "__main__":
    import sys
    chain = sys.argv[1:] or ["Clip", "Relu"]
    rng = np.random.default_rng(0)
    for inst in draw_many(chain, rng, 5):
        import onnx
        print(onnx.printer.to_text(inst.model))
