"""A plain script that uses the package exits without the binding library's leak reports."""
import os
import subprocess
import sys
import textwrap


def test_a_script_using_the_optimiser_and_the_rule_sets_exits_without_leak_reports(tmp_path):
    script = tmp_path / "fuse.py"
    script.write_text(textwrap.dedent("""
        from onnx import TensorProto, helper
        from vexo.api import fuse_rules
        from vexo.api.model_net import IRGraph
        from vexo.api.pass_driver import GraphOptimizer
        from vexo.api.rules.utils import Graph

        def merge(ir, matched, quant_tab):
            g = Graph(ir)
            g.op("Relu", matched[0].input[0], outputs=list(matched[1].output))
            return matched, g.nodes

        fuse_rules.fuse_rules["merge_relus"] = {"ops": ["Relu", "Relu"], "proc": merge}
        vi = lambda n: helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 4, 1, 1])
        graph = helper.make_graph([helper.make_node("Relu", ["x"], ["t"], name="a"),
                                   helper.make_node("Relu", ["t"], ["y"], name="b")], "g", [vi("x")], [vi("y")])
        ir = IRGraph(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), initializer_dat={})
        ir.verbose = True
        opt = GraphOptimizer(ir, None, None, None)
        opt.fuse_ops()
        opt.outputs_truth = [opt]  # a cycle through the optimiser's own fields
        print([n.op_type for n in ir.model.graph.node])
    """))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, cwd=tmp_path,
                         timeout=120)
    assert (run.returncode, run.stdout) == (0, "['Relu']\n"), run.stderr
    assert "leaked" not in run.stderr, run.stderr
