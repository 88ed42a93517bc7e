"""The fusion pass's two visiting orders with the real rule sets on a chain where Transposes
travel a long way (each pushed down the chain by the swap rules until two meet and cancel):
the default order, which follows a moved node, gives the graph of the order that resumes
after it but for the names of inner tensors; with a table (whose records a swap hands on as
often as it passes a tensor) the pass resumes, byte for byte."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from fuse_orders import assert_same_but_names, resumed
from vexo.api import pass_driver as pd
from vexo.api.model_net import IRGraph

OPS = ["Conv", "Relu", "Add", "Mul", "Sigmoid", "Transpose", "Tanh", "Abs", "Neg", "Sub"]


def transpose_chain(n_nodes, perm):
    """x -> n0 -> n1 ... in the cycle of OPS (a Transpose of `perm` every ten nodes), [1, 8, 4, 4]
    throughout."""
    rng = np.random.default_rng(0)
    nodes, inits, x = [], [], "x"
    for i in range(n_nodes):
        op, out = OPS[i % len(OPS)], f"t{i}"
        if op == "Conv":
            inits.append(numpy_helper.from_array(rng.standard_normal((8, 8, 1, 1)).astype(np.float32), f"w{i}"))
            nodes.append(helper.make_node(op, [x, f"w{i}"], [out], name=f"n{i}"))
        elif op in ("Add", "Mul", "Sub"):
            inits.append(numpy_helper.from_array(rng.standard_normal((1, 8, 1, 1)).astype(np.float32), f"c{i}"))
            nodes.append(helper.make_node(op, [x, f"c{i}"], [out], name=f"n{i}"))
        elif op == "Transpose":
            nodes.append(helper.make_node(op, [x], [out], name=f"n{i}", perm=perm))
        else:
            nodes.append(helper.make_node(op, [x], [out], name=f"n{i}"))
        x = out
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8, 4, 4])],
                              [helper.make_tensor_value_info(x, TensorProto.FLOAT, [1, 8, 4, 4])], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def int8_table(model):
    return {o: {"name": o, "dtype": "int8", "qtype": "asym", "qmethod": "layer", "min": [-1.0 - i * 0.01],
                "max": [1.0 + i * 0.01], "scale": [0.01], "zero_point": [0]}
            for i, o in enumerate(o for n in model.graph.node for o in n.output)}


def fuse(model, table):
    ir = IRGraph(model, initializer_dat={})
    ir.verbose = True  # no progress bar
    opt = pd.GraphOptimizer(ir, None, None, None)
    opt.fuse_ops(table, check_disable=True, passes_print=True)
    return ir.model, opt.quant_tab


# Even and odd counts of Transposes (all cancel, or one is left at the output), a swap of H and
# W and one of C and H (which the Conv swap cannot take).
@pytest.mark.parametrize("n_nodes,perm", [(40, [0, 1, 3, 2]), (56, [0, 1, 3, 2]), (36, [0, 2, 1, 3])])
def test_following_moved_nodes_gives_the_graph_of_resuming_but_for_names(n_nodes, perm, capsys):
    model = transpose_chain(n_nodes, perm)
    want, _ = resumed(lambda: fuse(model, None))
    got, _ = fuse(model, None)
    capsys.readouterr()  # the rule listings of passes_print
    assert_same_but_names(want, got)


def test_a_run_with_a_table_resumes_after_moved_nodes(capsys):
    model = transpose_chain(40, [0, 1, 3, 2])
    want, want_tab = resumed(lambda: fuse(model, int8_table(model)))
    got, got_tab = fuse(model, int8_table(model))
    capsys.readouterr()
    assert got.SerializeToString() == want.SerializeToString()
    assert got_tab == want_tab
