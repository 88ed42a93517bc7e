"""What the toolkit does today on a small CNN defined here with random weights: import it
from PyTorch, optimise its ONNX graph (standard passes, constant folding, operator
correction, the rule-driven fusion pass) and save it, then check the saved model against
PyTorch. Quantising, compiling and running on the NPU come later.

    python examples/optimise_model.py [output.onnx]
"""
import os
import sys
import tempfile

import numpy as np
import onnxruntime as ort
import torch

from vexo.api.pass_driver import GraphOptimizer
from vexo.api.vexo_api import VEXO

SHAPE = [1, 3, 32, 32]


class SmallCNN(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1, self.bn1 = torch.nn.Conv2d(3, 16, 3, padding=1), torch.nn.BatchNorm2d(16)
        self.conv2, self.bn2 = torch.nn.Conv2d(16, 16, 3, padding=1), torch.nn.BatchNorm2d(16)
        self.fc = torch.nn.Linear(16 * 8 * 8, 10)

    def forward(self, x):
        y = torch.relu(self.bn1(self.conv1(x)))
        y = torch.nn.functional.max_pool2d(torch.relu(self.bn2(self.conv2(y))) + y, 4)
        return self.fc(y.reshape(y.shape[0], -1))


def main(out_path):
    torch.manual_seed(0)
    net = SmallCNN().eval()
    x = torch.rand(*SHAPE)
    with tempfile.TemporaryDirectory() as tmp:
        model_path = os.path.join(tmp, "small_cnn.pt")
        torch.jit.trace(net, x).save(model_path)

        vexo = VEXO()
        vexo.config(target_platform="sx900", mean_values=[0, 0, 0], std_values=[1, 1, 1])
        if vexo.load_pytorch(model_path, input_size_list=[SHAPE]) != 0:
            sys.exit("import failed")
    ir = vexo.base.ir
    before = [n.op_type for n in ir.model.graph.node]

    opt = GraphOptimizer(ir, vexo.base.inputs_meta, None, None)
    opt.base_optimize()
    opt.fold_constant()
    opt.correct_ops({})
    opt.fuse_ops({})
    ir.save_onnx(out_path)

    opts = ort.SessionOptions()
    opts.log_severity_level = 3  # the engine's notices about weights declared as inputs
    session = ort.InferenceSession(out_path, opts)
    got = session.run(None, {session.get_inputs()[0].name: x.numpy()})[0]
    err = float(np.abs(got - net(x).detach().numpy()).max())
    print(f"imported: {len(before)} nodes {before}")
    print(f"optimised: {len(ir.model.graph.node)} nodes {[n.op_type for n in ir.model.graph.node]}")
    print(f"saved {out_path}; largest difference from PyTorch: {err:.2e}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "small_cnn_optimised.onnx")
