"""QDQ models made by onnxruntime's static quantisation of networks defined in PyTorch with
random weights (a residual classifier, a detector, a text recogniser), built on the QAT road:
the simulator's output follows what the QDQ model means. And the clamp a QuantizeLinear
stands for when the quantiser dropped a Relu in its favour survives the folds after it."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from build_models import build_qat
from onnx_models import make_model, run_qdq
from qdq_models import cosine, static_qdq

torch = pytest.importorskip("torch")

from torch import nn  # noqa: E402
from torch_models import EXPORT_WARNINGS, export  # noqa: E402

pytestmark = EXPORT_WARNINGS + [pytest.mark.filterwarnings("ignore::UserWarning")]


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def simulate(api, x):
    assert api.init_runtime() == 0
    return api.inference([x], "nchw")[0]


# ---- the clamp of a dropped Relu ----

def conv_relu_then(op, seed=0, shape=(1, 3, 8, 8)):
    """Conv -> Relu -> `op` with a per-channel constant -> two Transposes that cancel."""
    rng = np.random.default_rng(seed)
    inits = [numpy_helper.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), "w"),
             numpy_helper.from_array(rng.standard_normal(4).astype(np.float32), "b"),
             numpy_helper.from_array(rng.uniform(-1, 1, (1, 4, 1, 1)).astype(np.float32), "k")]
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["r"], name="relu"),
             helper.make_node(op, ["r", "k"], ["s"], name="affine"),
             helper.make_node("Transpose", ["s"], ["t"], name="t1", perm=[0, 2, 3, 1]),
             helper.make_node("Transpose", ["t"], ["y"], name="t2", perm=[0, 3, 1, 2])]
    return make_model(nodes, [("x", list(shape))], [("y", [1, 4] + list(shape[2:]))], inits)


@pytest.mark.parametrize("op, per_channel, pre_process, activation", [
    ("Add", True, True, "QInt8"),      # the case as reported: the Add went into the Conv's bias
    ("Add", False, False, "QInt8"),
    ("Mul", True, True, "QInt8"),      # a Mul taken into the Conv's weights
    ("Mul", False, True, "QUInt8"),    # zero point 0 of uint8 is the same border
])
def test_clamp_of_a_dropped_relu_survives_the_folds(cwd, logs, op, per_channel, pre_process, activation):
    qdq = static_qdq(str(cwd), conv_relu_then(op), per_channel, pre_process, activation)
    assert "Relu" not in [n.op_type for n in qdq.graph.node]  # the quantiser's Q/DQ pair clamps instead
    api = build_qat(str(cwd), qdq)
    tab = api.base.quantizer.quant_tab
    step = tab["y"]["scale"][0]
    for seed in (3, 4):
        x = np.random.default_rng(seed).standard_normal((1, 3, 8, 8)).astype(np.float32)
        assert np.abs(simulate(api, x) - run_qdq(qdq, {"x": x})[0]).max() <= step * 1.001


# ---- three networks ----

class ConvBnAct(nn.Sequential):
    def __init__(self, ci, co, k=3, s=1, act=nn.ReLU):
        super().__init__(nn.Conv2d(ci, co, k, s, k // 2, bias=False), nn.BatchNorm2d(co), act())


class Residual(nn.Module):
    """Two convolutions, a per-channel scale and shift, and the shortcut added."""

    def __init__(self, ci, co, s):
        super().__init__()
        self.body = nn.Sequential(ConvBnAct(ci, co, 3, s), ConvBnAct(co, co, 3, 1, nn.Identity))
        self.short = ConvBnAct(ci, co, 1, s, nn.Identity) if (s != 1 or ci != co) else nn.Identity()
        self.gamma = nn.Parameter(torch.rand(1, co, 1, 1) + 0.5)
        self.beta = nn.Parameter(torch.randn(1, co, 1, 1) * 0.1)

    def forward(self, x):
        return torch.relu(self.body(x) * self.gamma + self.beta + self.short(x))


class ResNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = ConvBnAct(3, 8, 3, 2)
        # A per-channel affine behind the stem's Relu, as a post-activation scale layer has it.
        self.scale = nn.Parameter(torch.rand(1, 8, 1, 1) + 0.5)
        self.shift = nn.Parameter(torch.randn(1, 8, 1, 1) * 0.5)
        self.blocks = nn.Sequential(Residual(8, 8, 1), Residual(8, 16, 2), Residual(16, 16, 1))
        self.fc = nn.Linear(16, 10)

    def forward(self, x):
        x = self.blocks(self.stem(x) * self.scale + self.shift)
        return self.fc(torch.flatten(nn.functional.adaptive_avg_pool2d(x, 1), 1))


class C2f(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.h = c // 2
        self.cv1 = ConvBnAct(c, c, 1, act=nn.SiLU)
        self.m = nn.Sequential(ConvBnAct(self.h, self.h, act=nn.SiLU), ConvBnAct(self.h, self.h, act=nn.SiLU))
        self.cv2 = ConvBnAct(3 * self.h, c, 1, act=nn.SiLU)

    def forward(self, x):
        y = list(self.cv1(x).split((self.h, self.h), 1))
        y.append(y[-1] + self.m(y[-1]))
        return self.cv2(torch.cat(y, 1))


class SPPF(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.cv1 = ConvBnAct(c, c // 2, 1, act=nn.SiLU)
        self.cv2 = ConvBnAct(c * 2, c, 1, act=nn.SiLU)
        self.m = nn.MaxPool2d(5, 1, 2)

    def forward(self, x):
        x = self.cv1(x)
        y1 = self.m(x)
        y2 = self.m(y1)
        return self.cv2(torch.cat([x, y1, y2, self.m(y2)], 1))


class Detector(nn.Module):
    def __init__(self, nc=3):
        super().__init__()
        self.backbone = nn.Sequential(ConvBnAct(3, 8, 3, 2, nn.SiLU), ConvBnAct(8, 16, 3, 2, nn.SiLU), C2f(16),
                                      ConvBnAct(16, 16, 3, 2, nn.SiLU), C2f(16), SPPF(16))
        self.box = nn.Sequential(ConvBnAct(16, 16, 3, act=nn.SiLU), nn.Conv2d(16, 4, 1))
        self.cls = nn.Sequential(ConvBnAct(16, 16, 3, act=nn.SiLU), nn.Conv2d(16, nc, 1))

    def forward(self, x):
        x = self.backbone(x)
        return torch.cat([self.box(x), torch.sigmoid(self.cls(x))], 1).flatten(2)


class Recogniser(nn.Module):
    def __init__(self, nc=12):
        super().__init__()
        self.convs = nn.Sequential(ConvBnAct(3, 8), nn.MaxPool2d(2), ConvBnAct(8, 16), nn.MaxPool2d(2),
                                   ConvBnAct(16, 16), nn.MaxPool2d((2, 1)), ConvBnAct(16, 16), nn.MaxPool2d((2, 1)))
        self.rnn = nn.LSTM(32, 16, bidirectional=True)
        self.proj = nn.Parameter(torch.randn(32, nc) * 0.2)
        self.bias = nn.Parameter(torch.randn(nc) * 0.1)

    def forward(self, x):
        f = self.convs(x)
        n, c, h, w = f.shape
        y, _ = self.rnn(f.reshape(n, c * h, w).permute(2, 0, 1))
        # MatMul and Add, which the quantiser (without its pre-processing) quantises apart
        return torch.matmul(y, self.proj) + self.bias


NETS = {"resnet": (ResNet, (1, 3, 64, 64)), "detector": (Detector, (1, 3, 64, 64)),
        "recogniser": (Recogniser, (1, 3, 32, 64))}


@pytest.fixture(scope="module")
def float_models(tmp_path_factory):
    """Each network exported once, with random weights and batch statistics."""
    made = {}

    def get(name):
        if name not in made:
            cls, shape = NETS[name]
            torch.manual_seed(0)
            net = cls()
            g = torch.Generator().manual_seed(1)
            for m in net.modules():
                if isinstance(m, nn.BatchNorm2d):
                    m.running_mean.copy_(torch.randn(m.num_features, generator=g) * 0.1)
                    m.running_var.copy_(torch.rand(m.num_features, generator=g) + 0.5)
                    m.weight.data.copy_(torch.rand(m.num_features, generator=g) + 0.5)
                    m.bias.data.copy_(torch.randn(m.num_features, generator=g) * 0.1)
            made[name] = export(net.eval(), shape, tmp_path_factory.mktemp(name), check_trace=False)
        return made[name]
    return get


# Every variant of the two quicker networks; the detector, the slowest, at the two corners.
VARIANTS = [(name, per_channel, pre_process) for name in ("resnet", "recogniser")
            for per_channel in (False, True) for pre_process in (False, True)] + \
    [("detector", False, False), ("detector", True, True)]


@pytest.mark.parametrize("name, per_channel, pre_process", VARIANTS)
def test_statically_quantised_networks_follow_their_qdq_models(cwd, logs, float_models, name, per_channel,
                                                               pre_process):
    model = float_models(name)
    qdq = static_qdq(str(cwd), model, per_channel, pre_process, samples=4)
    api = build_qat(str(cwd), qdq)
    shape = NETS[name][1]
    inp = model.graph.input[0].name
    for seed in (10, 11):
        x = np.random.default_rng(seed).standard_normal(shape).astype(np.float32)
        assert cosine(simulate(api, x), run_qdq(qdq, {inp: x})[0]) >= 0.9995


@pytest.mark.parametrize("name", ["resnet", "detector"])
def test_without_the_inexact_folds_the_networks_keep_every_trained_range(cwd, logs, float_models, name):
    # Optimisation level 2 folds nothing across a quantised tensor: what remains is rounding
    # of the float operators, at most one step of the output.
    model = float_models(name)
    qdq = static_qdq(str(cwd), model, True, True, samples=4)
    api = build_qat(str(cwd), qdq, optimization_level=2)
    step = api.base.quantizer.quant_tab[api.base.ir.outputs[0]]["scale"][0]
    x = np.random.default_rng(10).standard_normal(NETS[name][1]).astype(np.float32)
    assert np.abs(simulate(api, x) - run_qdq(qdq, {model.graph.input[0].name: x})[0]).max() <= step * 1.001
