"""A bidirectional LSTM defined in PyTorch with random weights, converted by our importer,
corrected and fused with the rule sets: batch 3 is widened to 4 and sliced back, batch 4
folds its Transpose and Reshape into exLSTM; the outputs stay."""
import numpy as np
import onnx
import pytest

from rule_case import run_ort
from test_lstm_rules import ex_outputs

torch = pytest.importorskip("torch")

from torch_models import EXPORT_WARNINGS, correct_and_fuse, export  # noqa: E402

pytestmark = EXPORT_WARNINGS + [pytest.mark.filterwarnings("ignore::UserWarning")]


class Net(torch.nn.Module):
    def __init__(self, batch):
        super().__init__()
        self.rnn = torch.nn.LSTM(8, 6, bidirectional=True)
        self.fc = torch.nn.Linear(12, 4)
        # given states: the exporter's zero states come from a shape-dependent Expand
        self.h0 = torch.nn.Parameter(torch.randn(2, batch, 6))
        self.c0 = torch.nn.Parameter(torch.randn(2, batch, 6))

    def forward(self, x):
        y, _ = self.rnn(x, (self.h0, self.c0))
        return self.fc(y)


# The 3-D Pad and Add come out lifted to 4-D between Reshapes by the dimension rules.
@pytest.mark.parametrize("batch,after", [
    (3, ["Reshape", "Pad", "Reshape", "LSTM", "Slice", "Transpose", "Reshape", "MatMul", "Add", "Reshape"]),
    (4, ["exLSTM", "Reshape", "MatMul", "Add", "Reshape"]),
])
def test_pytorch_lstm_fuses_and_keeps_its_outputs(tmp_path, logs, batch, after):
    torch.manual_seed(batch)
    shape = (5, batch, 8)
    model = export(Net(batch).eval(), shape, tmp_path)
    # The head's MatMul stays: its conversion to the extended product is tested apart.
    ir = correct_and_fuse(model, passes_dis=["convert_matmul_to_exdotproduct"])
    assert [n.op_type for n in ir.model.graph.node] == after
    x = {model.graph.input[0].name: np.random.default_rng(4).standard_normal(shape).astype(np.float32)}
    ir.save_onnx(str(tmp_path / "after.onnx"))
    after_model = onnx.load(str(tmp_path / "after.onnx"))
    for got, want in zip(ex_outputs(ir, x, after_model), run_ort(model, x)):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
