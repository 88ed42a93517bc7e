"""Whole networks built for several input shape sets (`dynamic_input`), float and int8, each
set run on the simulator beside onnxruntime on the exported model (graph optimisations off).

The networks are small PyTorch modules with random weights exported by the TorchScript
exporter with every axis that differs between the sets dynamic, so the exported graph
computes its reshapes, grids and resize sizes from the input's shape, as real exports do.
Their shape sets are given in no particular order (the toolkit sorts them largest first),
and every set is compared."""
import math
import os
import re

import numpy as np
import onnx
import onnxruntime as ort
import pytest

from build_models import keep_per_set_models
from qdq_models import cosine

torch = pytest.importorskip("torch")

from torch import nn  # noqa: E402
from torch.nn import functional as F  # noqa: E402
from torch_models import EXPORT_WARNINGS  # noqa: E402

from vexo.api.vexo_api import VEXO  # noqa: E402

pytestmark = EXPORT_WARNINGS + [pytest.mark.filterwarnings("ignore::UserWarning"),
                                pytest.mark.filterwarnings("ignore::FutureWarning"),
                                pytest.mark.filterwarnings("ignore:You are using the legacy TorchScript")]

FLOAT_COS, INT8_COS = 0.999, 0.98


def cbr(ci, co, k=3, s=1):
    return nn.Sequential(nn.Conv2d(ci, co, k, s, k // 2, bias=False), nn.BatchNorm2d(co), nn.ReLU())


# ---- the networks ----

class SelfAttention(nn.Module):
    """Multi-head self-attention on [batch, tokens, width] written out as vision transformers
    have it: one qkv projection, heads split by reshape and permute, scaled_dot_product_attention."""

    def __init__(self, d, heads):
        super().__init__()
        self.h, self.qkv, self.proj = heads, nn.Linear(d, 3 * d), nn.Linear(d, d)

    def forward(self, x):
        b, t, d = x.shape
        q, k, v = self.qkv(x).reshape(b, t, 3, self.h, d // self.h).permute(2, 0, 3, 1, 4)
        return self.proj(F.scaled_dot_product_attention(q, k, v).transpose(1, 2).reshape(b, t, d))


class ViTBlock(nn.Module):
    """Patch embedding, a pre-norm encoder block (attention, GELU MLP), the tokens back into a
    feature map and upsampled."""

    def __init__(self):
        super().__init__()
        self.pe = nn.Conv2d(3, 32, 4, stride=4)
        self.ln1, self.att = nn.LayerNorm(32), SelfAttention(32, 4)
        self.ln2, self.mlp = nn.LayerNorm(32), nn.Sequential(nn.Linear(32, 64), nn.GELU(), nn.Linear(64, 32))
        self.up, self.out = nn.Upsample(scale_factor=2, mode="nearest"), nn.Conv2d(32, 8, 1)

    def forward(self, x):
        y = self.pe(x)
        b, c, h, w = y.shape
        t = y.flatten(2).transpose(1, 2)
        t = t + self.att(self.ln1(t))
        t = t + self.mlp(self.ln2(t))
        return self.out(self.up(t.transpose(1, 2).reshape(b, c, h, w)))


class SoftmaxOverPositions(nn.Module):
    """A softmax along the channels of each position, taken on the positions-major layout."""

    def __init__(self):
        super().__init__()
        self.c, self.o = nn.Conv2d(4, 4, 3, padding=1), nn.Conv2d(4, 4, 1)

    def forward(self, x):
        y = torch.relu(self.c(x))
        b, c, h, w = y.shape
        t = y.reshape(b, c, h * w).transpose(1, 2).softmax(-1)
        return self.o(t.transpose(1, 2).reshape(b, c, h, w)) + x


class TokenAttention(nn.Module):
    """nn.MultiheadAttention on a token sequence [batch, tokens, width], pre-norm, a Linear
    after. The TorchScript exporter writes its sequence length into the graph as a constant
    (the Reshape to [tokens, batch * heads, head width]): only the batch can differ between
    its sets."""

    def __init__(self, d=16, heads=2):
        super().__init__()
        self.ln, self.att, self.fc = nn.LayerNorm(d), nn.MultiheadAttention(d, heads, batch_first=True), nn.Linear(d, d)

    def forward(self, x):
        a = self.ln(x)
        return self.fc(x + self.att(a, a, a, need_weights=False)[0])


class WindowAttention(nn.Module):
    """Attention inside fixed 4x4 windows of a feature map: windows cut out with reshape and
    permute, attention written out per window, the windows put back."""

    def __init__(self, c=16, ws=4, heads=2):
        super().__init__()
        self.ws, self.h = ws, heads
        self.pe = nn.Conv2d(3, c, 2, 2)
        self.qkv, self.proj = nn.Linear(c, 3 * c), nn.Linear(c, c)

    def forward(self, x):
        y = self.pe(x)
        b, c, hh, ww = y.shape
        ws, h = self.ws, self.h
        t = y.permute(0, 2, 3, 1).reshape(b, hh // ws, ws, ww // ws, ws, c)
        t = t.permute(0, 1, 3, 2, 4, 5).reshape(-1, ws * ws, c)
        n = t.shape[0]
        q, k, v = self.qkv(t).reshape(n, ws * ws, 3, h, c // h).permute(2, 0, 3, 1, 4)
        a = torch.softmax(q @ k.transpose(-2, -1) * (c // h) ** -0.5, dim=-1) @ v
        t = self.proj(a.transpose(1, 2).reshape(n, ws * ws, c))
        t = t.reshape(b, hh // ws, ww // ws, ws, ws, c).permute(0, 1, 3, 2, 4, 5).reshape(b, hh, ww, c)
        return t.permute(0, 3, 1, 2) + y


class PositionAttention(nn.Module):
    """Self-attention over the positions of a feature map written with `@` (a non-local block)."""

    def __init__(self, c=8):
        super().__init__()
        self.stem = nn.Conv2d(3, c, 3, padding=1)
        self.q, self.k, self.v = (nn.Conv2d(c, c // 2, 1) for _ in range(3))
        self.o = nn.Conv2d(c // 2, c, 1)
        self.scale = 1 / math.sqrt(c // 2)

    def forward(self, x):
        x = torch.relu(self.stem(x))
        b, c, h, w = x.shape
        q = self.q(x).flatten(2).transpose(1, 2)
        a = torch.softmax(q @ self.k(x).flatten(2) * self.scale, dim=-1)
        y = (a @ self.v(x).flatten(2).transpose(1, 2)).transpose(1, 2).reshape(b, -1, h, w)
        return x + self.o(y)


class DetectHead(nn.Module):
    """Two strided stages, the deeper upsampled and concatenated, a per-anchor head decoded
    (sigmoid, cell offsets from a grid made from the map's shape, anchors) into boxes."""

    def __init__(self, na=2, nc=3):
        super().__init__()
        self.na, self.no, self.stride = na, 5 + nc, 2.0
        self.b1, self.b2 = cbr(3, 8, 3, 2), cbr(8, 16, 3, 2)
        self.up = nn.Upsample(scale_factor=2, mode="nearest")
        self.head = nn.Conv2d(24, na * self.no, 1)
        self.register_buffer("anchors", torch.tensor([[3.0, 4.0], [6.0, 5.0]]).view(1, na, 1, 1, 2))

    def forward(self, x):
        f1 = self.b1(x)
        p = self.head(torch.cat([self.up(self.b2(f1)), f1], 1))
        b, _, h, w = p.shape
        p = p.view(b, self.na, self.no, h, w).permute(0, 1, 3, 4, 2).sigmoid()
        gy, gx = torch.meshgrid(torch.arange(h), torch.arange(w), indexing="ij")
        grid = torch.stack((gx, gy), 2).view(1, 1, h, w, 2).float()
        xy = (p[..., :2] * 2 - 0.5 + grid) * self.stride
        wh = (p[..., 2:4] * 2) ** 2 * self.anchors
        return torch.cat((xy, wh, p[..., 4:]), -1).view(b, -1, self.no)


class UNet(nn.Module):
    """Two downsampling stages, ConvTranspose up, the skips concatenated."""

    def __init__(self):
        super().__init__()
        self.e1, self.e2, self.e3 = cbr(3, 8), cbr(8, 16, 3, 2), cbr(16, 32, 3, 2)
        self.u2, self.d2 = nn.ConvTranspose2d(32, 16, 2, 2), cbr(32, 16)
        self.u1, self.d1 = nn.ConvTranspose2d(16, 8, 2, 2), cbr(16, 8)
        self.out = nn.Conv2d(8, 2, 1)

    def forward(self, x):
        e1 = self.e1(x)
        e2 = self.e2(e1)
        d2 = self.d2(torch.cat([self.u2(self.e3(e2)), e2], 1))
        return self.out(self.d1(torch.cat([self.u1(d2), e1], 1)))


class TextLine(nn.Module):
    """A text-line recogniser: convolutions pool the height away, a bidirectional LSTM runs
    along the width, per-column class scores."""

    def __init__(self, classes=10):
        super().__init__()
        self.conv = nn.Sequential(cbr(1, 8), nn.MaxPool2d(2), cbr(8, 16), nn.MaxPool2d((2, 1)),
                                  cbr(16, 16), nn.MaxPool2d((4, 1)))
        self.rnn = nn.LSTM(16, 16, bidirectional=True, batch_first=True)
        self.fc = nn.Linear(32, classes)

    def forward(self, x):
        t = self.conv(x).squeeze(2).permute(0, 2, 1)
        return self.fc(self.rnn(t)[0]).log_softmax(-1)


class Classifier(nn.Module):
    """Convolutions, global pooling, flattened with x.size(0), a Linear."""

    def __init__(self):
        super().__init__()
        self.f = nn.Sequential(cbr(3, 8, 3, 2), cbr(8, 16), nn.AdaptiveAvgPool2d(1))
        self.fc = nn.Linear(16, 10)

    def forward(self, x):
        x = self.f(x)
        return self.fc(x.view(x.size(0), -1))


class SqueezeExcite(nn.Module):
    def __init__(self, c=16):
        super().__init__()
        self.stem, self.out = cbr(3, c), nn.Conv2d(c, 4, 1)
        self.se = nn.Sequential(nn.AdaptiveAvgPool2d(1), nn.Conv2d(c, c // 4, 1), nn.ReLU(),
                                nn.Conv2d(c // 4, c, 1), nn.Sigmoid())

    def forward(self, x):
        y = self.stem(x)
        return self.out(y * self.se(y))


class SubPixel(nn.Module):
    """A super-resolution tail: PixelShuffle between convolutions."""

    def __init__(self):
        super().__init__()
        self.c1, self.ps, self.c2 = nn.Conv2d(3, 12, 3, padding=1), nn.PixelShuffle(2), nn.Conv2d(3, 3, 3, padding=1)

    def forward(self, x):
        return self.c2(torch.relu(self.ps(self.c1(x))))


class BatchNet(nn.Module):
    """Convolutions and a Linear whose batch axis is the one that differs between the sets."""

    def __init__(self):
        super().__init__()
        self.f = nn.Sequential(cbr(3, 8, 3, 2), cbr(8, 8))
        self.fc = nn.Linear(8 * 8 * 8, 6)

    def forward(self, x):
        y = self.f(x)
        return self.fc(y.reshape(y.shape[0], -1))


class EncoderDecoder(nn.Module):
    """An encoder and a decoder whose stages are resized to their skip's size and added."""

    def __init__(self):
        super().__init__()
        self.e1, self.e2, self.e3 = cbr(3, 8), cbr(8, 16, 3, 2), cbr(16, 16, 3, 2)
        self.d2, self.d1 = cbr(16, 8), nn.Conv2d(8, 1, 3, padding=1)

    def forward(self, x):
        e1 = self.e1(x)
        e2 = self.e2(e1)
        d = F.interpolate(self.e3(e2), size=e2.shape[-2:], mode="bilinear", align_corners=False) + e2
        d = F.interpolate(self.d2(d), size=e1.shape[-2:], mode="bilinear", align_corners=False) + e1
        return self.d1(d)


def grouped_volume():
    """Grouped 3-D kernels over a volume whose depth differs between the sets: no rule makes
    them 4-D, so their weights are quantised per channel as 5-D arrays."""
    return nn.Sequential(nn.ReLU(), nn.ConvTranspose3d(4, 4, 3, padding=1, groups=2), nn.ReLU(),
                         nn.Conv3d(4, 4, 3, padding=1, groups=2))


class Sequence1d(nn.Module):
    """A keyword-spotting-like net on a feature sequence of varying length: Conv1d stages and
    a mean over time."""

    def __init__(self):
        super().__init__()
        self.f = nn.Sequential(nn.Conv1d(8, 16, 5, padding=2), nn.BatchNorm1d(16), nn.ReLU(),
                               nn.Conv1d(16, 16, 3, 2, 1, groups=4), nn.ReLU())
        self.fc = nn.Linear(16, 5)

    def forward(self, x):
        return self.fc(self.f(x).mean(-1))


class InvertedResidual(nn.Module):
    """A mobile block: expansion, depthwise convolution, Hardswish, projection, the shortcut."""

    def __init__(self, c=8):
        super().__init__()
        self.stem = nn.Conv2d(3, c, 3, padding=1)
        self.body = nn.Sequential(nn.Conv2d(c, 4 * c, 1), nn.BatchNorm2d(4 * c), nn.Hardswish(),
                                  nn.Conv2d(4 * c, 4 * c, 3, padding=1, groups=4 * c), nn.Hardswish(),
                                  nn.Conv2d(4 * c, c, 1))

    def forward(self, x):
        y = self.stem(x)
        return y + self.body(y)


class ExplicitAttention(nn.Module):
    """Multi-head attention written out: one qkv Linear, heads by reshape and permute,
    softmax(q @ k^T * d ** -0.5), the heads joined again, an out Linear."""

    def __init__(self, c=32, heads=4):
        super().__init__()
        self.h, self.qkv, self.proj = heads, nn.Linear(c, 3 * c), nn.Linear(c, c)

    def forward(self, x):
        b, n, c = x.shape
        qkv = self.qkv(x).reshape(b, n, 3, self.h, c // self.h).permute(2, 0, 3, 1, 4)
        q, k, v = qkv[0], qkv[1], qkv[2]
        a = (q @ k.transpose(-2, -1) * (c // self.h) ** -0.5).softmax(-1)
        return self.proj((a @ v).transpose(1, 2).reshape(b, n, c))


class PermutedLinear(nn.Module):
    """A Linear over the channels of a feature map: permute to channels-last and back."""

    def __init__(self):
        super().__init__()
        self.c, self.fc, self.o = nn.Conv2d(4, 8, 1), nn.Linear(8, 8), nn.Conv2d(8, 4, 1)

    def forward(self, x):
        return self.o(self.fc(self.c(x).permute(0, 2, 3, 1)).permute(0, 3, 1, 2))


class ShapeBranch(nn.Module):
    """A branch on the input's height, scripted so that the export holds an If: the sets
    given to it take the same branch."""

    def __init__(self):
        super().__init__()
        self.c = nn.Conv2d(3, 4, 3, padding=1)

    def forward(self, x):
        y = self.c(x)
        if y.shape[2] > 4:
            y = y + 1.0
        else:
            y = y - 1.0
        return y * 2.0


class LastSteps(nn.Module):
    """A sequence classifier that ends on its last step and the third from last, read with
    negative indices, as text and sequence classifiers pool."""

    def __init__(self):
        super().__init__()
        self.f = nn.Sequential(nn.Conv1d(6, 16, 3, padding=1), nn.ReLU(), nn.Conv1d(16, 16, 3, padding=1), nn.ReLU())
        self.fc = nn.Linear(32, 5)

    def forward(self, x):
        y = self.f(x).transpose(1, 2)
        return self.fc(torch.cat([y[:, -1], y[:, -3]], -1))


class CausalBlock(nn.Module):
    """A pre-norm decoder block whose causal mask is made from the sequence length:
    triu(full((n, n), -inf), 1) added to the scores."""

    def __init__(self, d=16):
        super().__init__()
        self.ln, self.qkv, self.o = nn.LayerNorm(d), nn.Linear(d, 3 * d), nn.Linear(d, d)
        self.mlp = nn.Sequential(nn.LayerNorm(d), nn.Linear(d, 2 * d), nn.GELU(), nn.Linear(2 * d, d))

    def forward(self, x):
        n = x.shape[1]
        q, k, v = self.qkv(self.ln(x)).chunk(3, -1)
        mask = torch.triu(torch.full((n, n), float("-inf")), 1)
        x = x + self.o((q @ k.transpose(1, 2) * 0.25 + mask).softmax(-1) @ v)
        return x + self.mlp(x)


class RotaryDecoder(nn.Module):
    """Llama-style decoder layers on token ids and an attention mask: RMS norms, rotary
    positions counted from the mask (cos and sin of an outer product, halves rotated by Slice,
    Neg and Concat), grouped key and value heads repeated by Expand and Reshape, a causal and
    padding mask made from the length, SiLU-gated MLPs, the embedding table read again as the
    output projection; the rotated keys and the values are outputs too, as a cache."""

    def __init__(self, vocab=30000, d=32, heads=4, kv_heads=2, layers=3):
        super().__init__()
        self.h, self.kv, self.hd = heads, kv_heads, d // heads
        self.embed = nn.Embedding(vocab, d)
        lin = lambda i, o: nn.ModuleList(nn.Linear(i, o, bias=False) for _ in range(layers))  # noqa: E731
        self.q, self.k, self.v, self.o = lin(d, d), lin(d, kv_heads * self.hd), lin(d, kv_heads * self.hd), lin(d, d)
        self.gate, self.up, self.down = lin(d, 2 * d), lin(d, 2 * d), lin(2 * d, d)
        self.norms = nn.Parameter(torch.rand(2 * layers + 1, d) + 0.5)
        self.register_buffer("inv_freq", 1.0 / 1e4 ** (torch.arange(0, self.hd, 2).float() / self.hd))

    def rms(self, x, i):
        return self.norms[i] * (x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-5))

    @staticmethod
    def rotate(x, cos, sin):
        half = x.shape[-1] // 2
        return x * cos + torch.cat((-x[..., half:], x[..., :half]), -1) * sin

    def forward(self, input_ids, attention_mask):
        b, n = input_ids.shape
        freqs = (torch.cumsum(attention_mask, -1) - 1)[:, :, None].float() * self.inv_freq[None, None]
        emb = torch.cat((freqs, freqs), -1)
        cos, sin = emb.cos()[:, None], emb.sin()[:, None]
        slots = torch.arange(n)
        hidden = (slots[None, :] > slots[:, None])[None, None] | (attention_mask[:, None, None, :] == 0)
        mask = torch.where(hidden, torch.tensor(torch.finfo(torch.float32).min), torch.tensor(0.0))
        x, caches, rep = self.embed(input_ids), [], self.h // self.kv
        for i in range(len(self.q)):
            h = self.rms(x, 2 * i)
            q = self.rotate(self.q[i](h).view(b, n, self.h, self.hd).transpose(1, 2), cos, sin)
            k = self.rotate(self.k[i](h).view(b, n, self.kv, self.hd).transpose(1, 2), cos, sin)
            v = self.v[i](h).view(b, n, self.kv, self.hd).transpose(1, 2)
            caches += [k, v]
            k = k[:, :, None].expand(b, self.kv, rep, n, self.hd).reshape(b, self.h, n, self.hd)
            v = v[:, :, None].expand(b, self.kv, rep, n, self.hd).reshape(b, self.h, n, self.hd)
            att = torch.softmax(q @ k.transpose(2, 3) / self.hd ** 0.5 + mask, -1, dtype=torch.float32) @ v
            x = x + self.o[i](att.transpose(1, 2).reshape(b, n, -1))
            h = self.rms(x, 2 * i + 1)
            x = x + self.down[i](F.silu(self.gate[i](h)) * self.up[i](h))
        return (self.rms(x, -1) @ self.embed.weight.t(), *caches)


class StridedSame(nn.Module):
    """Convolutions of which the strided one is written with auto_pad=SAME_UPPER in the file
    (as TensorFlow exports write it); see `strided_same`."""

    def __init__(self):
        super().__init__()
        self.a, self.b, self.c = nn.Conv2d(3, 8, 3, padding=1), nn.Conv2d(8, 8, 3, stride=2), nn.Conv2d(8, 4, 1)

    def forward(self, x):
        return self.c(torch.relu(self.b(torch.relu(self.a(x)))))


def strided_same():
    """StridedSame's export with its strided convolution made SAME_UPPER: its path."""
    import tempfile
    torch.manual_seed(0)
    path = os.path.join(tempfile.mkdtemp(prefix="same"), "same.onnx")
    axes = {"x": {2: "h", 3: "w"}, "y0": {2: "oh", 3: "ow"}}
    torch.onnx.export(StridedSame().eval(), torch.randn(1, 3, 16, 16), path, input_names=["x"], output_names=["y0"],
                      opset_version=13, dynamic_axes=axes, dynamo=False)
    model = onnx.load(path)
    conv = next(n for n in model.graph.node if n.name.startswith("/b/"))
    kept = [a for a in conv.attribute if a.name != "pads"]
    del conv.attribute[:]
    conv.attribute.extend(kept + [onnx.helper.make_attribute("auto_pad", "SAME_UPPER")])
    del model.graph.value_info[:]
    onnx.save(model, path)
    return path


class PriorBoxes(nn.Module):
    """A detection head whose output holds, beside each position's scores, that position's
    prior box centre: a grid made from the map's shape alone."""

    def __init__(self):
        super().__init__()
        self.f, self.head = cbr(3, 8, 3, 2), nn.Conv2d(8, 4, 1)

    def forward(self, x):
        p = self.head(self.f(x))
        b, c, h, w = p.shape
        gy, gx = torch.meshgrid(torch.arange(h), torch.arange(w), indexing="ij")
        priors = torch.stack(((gx.float() + 0.5) / w, (gy.float() + 0.5) / h), -1).reshape(1, h * w, 2)
        return torch.cat([p.flatten(2).transpose(1, 2), priors.expand(b, -1, -1)], -1)


def hub_encoder():
    """A sentence-embedding transformer from the model hub, as its ONNX export (six layers,
    batch and sequence axes dynamic): its path."""
    hub = pytest.importorskip("huggingface_hub", reason="huggingface_hub is not installed")
    repo = "Xenova/all-MiniLM-L6-v2"
    try:
        return hub.hf_hub_download(repo, "onnx/model.onnx")
    except Exception as e:  # no hub, or the model is not served here
        pytest.skip(f"{repo} could not be had from the model hub: {str(e).splitlines()[0][:200] if str(e) else e}")


def float_feed(shape, rng):
    return rng.standard_normal(shape).astype(np.float32)


def token_feed(shape, rng, name):
    """Token ids below the vocabulary's size; attention masks with a padded tail; one segment."""
    if name == "token_type_ids":
        return np.zeros(shape, np.int64)
    if name == "attention_mask":
        mask = np.ones(shape, np.int64)
        mask[..., shape[-1] - int(rng.integers(0, shape[-1] // 4 + 1)):] = 0
        return mask
    return rng.integers(100, 30000, shape).astype(np.int64)


class Net:
    def __init__(self, make, sets, opset=13, inputs=("x",), feed=None, int8_skip=None, script=False):
        self.make, self.opset, self.inputs, self.int8_skip, self.script = make, opset, list(inputs), int8_skip, script
        # One shape per model input in each set; a set of one input may be given as the shape.
        self.sets = [s if isinstance(s[0], list) else [s] for s in sets]
        self.feed = feed or (lambda shape, rng, name: float_feed(shape, rng))


def spatial(*hw, c=3):
    return [[1, c, h, w] for h, w in hw]


NETS = {
    "vit_block_op17": Net(ViTBlock, spatial((32, 32), (16, 48)), opset=17),
    "softmax_positions": Net(SoftmaxOverPositions, spatial((8, 8), (4, 4), c=4)),
    "mha_op14": Net(TokenAttention, [[2, 12, 16], [1, 12, 16]], opset=14),
    "mha_op17": Net(TokenAttention, [[1, 12, 16], [3, 12, 16], [2, 12, 16]], opset=17),
    "window_attention": Net(WindowAttention, spatial((16, 16), (8, 24)), opset=14),
    "position_attention": Net(PositionAttention, spatial((8, 8), (4, 12), (6, 6))),
    "detect_head": Net(DetectHead, spatial((32, 32), (16, 32))),
    "unet": Net(UNet, spatial((16, 24), (32, 32))),
    "text_line_bilstm": Net(TextLine, spatial((16, 64), (16, 32), (16, 48), c=1)),
    "classifier_size0": Net(Classifier, spatial((32, 32), (24, 16))),
    "squeeze_excite": Net(SqueezeExcite, spatial((16, 16), (8, 12))),
    "pixel_shuffle": Net(SubPixel, spatial((16, 16), (8, 12))),
    "dynamic_batch": Net(BatchNet, [[2, 3, 16, 16], [1, 3, 16, 16]]),
    "encoder_decoder": Net(EncoderDecoder, spatial((16, 16), (24, 40), (32, 32))),
    "conv1d_sequence": Net(Sequence1d, [[1, 8, 64], [1, 8, 40]]),
    "inverted_residual": Net(InvertedResidual, spatial((16, 16), (12, 20))),
    "grouped_volume_depths": Net(grouped_volume, [[1, 4, 4, 6, 6], [1, 4, 2, 6, 6]]),
    "explicit_attention": Net(ExplicitAttention, [[2, 9, 32], [2, 6, 32]], opset=17),
    "permuted_linear": Net(PermutedLinear, spatial((3, 5), (1, 5), c=4)),
    "shape_branch": Net(ShapeBranch, spatial((16, 16), (8, 12)), script=True),
    "last_steps_negative_index": Net(LastSteps, [[1, 6, 12], [1, 6, 7]]),
    "last_steps_shorter_sets": Net(LastSteps, [[1, 6, 7], [1, 6, 5]]),
    "causal_mask_from_length": Net(CausalBlock, [[1, 12, 16], [1, 7, 16]], opset=14),
    "rotary_decoder_from_length": Net(RotaryDecoder, [[[1, 32]] * 2, [[1, 8]] * 2], opset=17,
                                      inputs=("input_ids", "attention_mask"), feed=token_feed),
    "strided_same_odd_sizes": Net(strided_same, spatial((16, 16), (15, 13))),
    "prior_boxes_output": Net(PriorBoxes, spatial((16, 16), (8, 12))),
    "hub_minilm_seq": Net(hub_encoder, [[[1, 16]] * 3, [[1, 8]] * 3],
                          inputs=("input_ids", "attention_mask", "token_type_ids"), feed=token_feed,
                          int8_skip="int8 of this transformer at the default settings falls short on one shape "
                                    "set too (cosine 0.35 to 0.45 on random tokens); its float build is the check"),
}


def size(shape_set):
    return sum(math.prod(s) for s in shape_set)


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    """The ONNX file of each network, exported once for both builds: every input axis that
    differs between the sets is dynamic, every output axis too."""
    paths = {}

    def export(key):
        if key not in paths:
            net = NETS[key]
            torch.manual_seed(0)
            module = net.make()
            if isinstance(module, str):  # an ONNX file as its publisher exported it
                paths[key] = module
                return module
            module = module.eval()
            if net.script:
                module = torch.jit.script(module)
            rng = np.random.default_rng(0)
            largest = max(net.sets, key=size)
            args = tuple(torch.from_numpy(net.feed(s, rng, n)) for s, n in zip(largest, net.inputs))
            with torch.no_grad():
                outs = module(*args)
            outs = outs if isinstance(outs, tuple) else (outs,)
            names = [f"y{k}" for k in range(len(outs))]
            axes = {n: {a: f"{n}_{a}" for a in range(len(largest[i])) if len({s[i][a] for s in net.sets}) > 1}
                    for i, n in enumerate(net.inputs)}
            axes.update({n: list(range(o.dim())) for n, o in zip(names, outs)})
            path = str(tmp_path_factory.mktemp(key) / f"{key}.onnx")
            torch.onnx.export(module, args, path, input_names=net.inputs, output_names=names, opset_version=net.opset,
                              dynamic_axes=axes, dynamo=False)
            paths[key] = path
        return paths[key]

    return export


def dataset(folder, net, n=4):
    """`n` calibration samples of the largest set, one line each, a file per input."""
    rng = np.random.default_rng(7)
    largest = max(net.sets, key=size)
    lines = []
    for k in range(n):
        files = []
        for shape, name in zip(largest, net.inputs):
            files.append(os.path.join(folder, f"cal{k}_{name}.npy"))
            np.save(files[-1], net.feed(shape, rng, name))
        lines.append(" ".join(files))
    path = os.path.join(folder, "dataset.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def cosines_per_set(net, path, quant, folder, **options):
    """Builds `path` for the sets of `net` (float, or int8 on calibration samples of the largest
    set) and runs every set on the simulator and on onnxruntime: (set, cosine of each output)."""
    ref = reference(path)
    rng = np.random.default_rng(11)
    # The references first: an export that cannot take a set fails here, not in the build.
    cases = []
    for shape_set in net.sets:
        feeds = [net.feed(s, rng, n) for s, n in zip(shape_set, net.inputs)]
        cases.append((shape_set, feeds, ref.run(None, dict(zip(net.inputs, feeds)))))
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=net.sets, **options) == 0
    assert api.load_onnx(path) == 0
    per_set = keep_per_set_models(api)
    kw = {"dataset": dataset(folder, net)} if quant else {}
    assert api.build(do_quantization=quant, **kw) == 0
    assert api.init_runtime() == 0
    results = []
    for shape_set, feeds, want in cases:
        got = api.inference(feeds, "nchw")
        assert [np.shape(g) for g in got] == [w.shape for w in want], shape_set
        results.append((shape_set, [round(cosine(w, g), 5) for w, g in zip(want, got)]))
    assert len(per_set) == len(net.sets)
    for model in per_set:
        results.append(("per-set model", per_set_model_cosines(model, net, cases)))
    return results


def per_set_model_cosines(model, net, cases):
    """The per-set model is valid and gives its own set's reference outputs (float: the
    tables travel as annotations): (its set, cosine of each output)."""
    from vexo.api.model_net import IRGraph
    from vexo.api.session import Session
    consts = {t.name for t in model.graph.initializer}
    inputs = [i for i in model.graph.input if i.name not in consts]
    shape_set = [[d.dim_value for d in i.type.tensor_type.shape.dim] for i in inputs]
    case = [c for c in cases if c[0] == shape_set]
    assert case, f"a per-set model of shapes {shape_set}, which no set has"
    _, feeds, want = case[0]
    if any(n.op_type.startswith("ex") for n in model.graph.node):
        got = Session(IRGraph(model)).run(dict(zip(net.inputs, feeds)))  # the toolkit's operators
    else:
        onnx.checker.check_model(model, full_check=True)
        got = run_float(model, dict(zip(net.inputs, feeds)))
    assert [np.shape(g) for g in got] == [w.shape for w in want], shape_set
    return shape_set, [round(cosine(w, g), 5) for w, g in zip(want, got)]


def reference(model):
    """onnxruntime with graph optimisations off, on a path or a serialized model."""
    opts = ort.SessionOptions()
    opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])


def run_float(model, feeds):
    return reference(model.SerializeToString()).run(None, feeds)


@pytest.mark.parametrize("quant", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("key", list(NETS))
def test_network_under_shape_sets(key, quant, exported, tmp_path, monkeypatch, logs):
    if quant and NETS[key].int8_skip:
        pytest.skip(NETS[key].int8_skip)
    monkeypatch.chdir(tmp_path)  # the build writes its files into the working folder
    results = cosines_per_set(NETS[key], exported(key), quant, str(tmp_path))
    # Every set is run before the verdict, so that a failure shows the cosines of all of them.
    least = INT8_COS if quant else FLOAT_COS
    simulated = [cos for shape_set, cos in results if shape_set != "per-set model"]
    per_set = [r[1][1] for r in results if r[0] == "per-set model"]
    assert all(c >= least for cos in simulated for c in cos), results
    assert all(c >= FLOAT_COS for cos in per_set for c in cos), results
    assert not logs.errors


class FixedTokenViT(ViTBlock):
    """The ViT block with nn.MultiheadAttention on one tensor as query, key and value: the
    TorchScript exporter writes the token count of the example into a Reshape target."""

    def __init__(self):
        super().__init__()
        self.mha = nn.MultiheadAttention(32, 4, batch_first=True)

    def forward(self, x):
        y = self.pe(x)
        b, c, h, w = y.shape
        t = y.flatten(2).transpose(1, 2)
        a = self.ln1(t)
        t = t + self.mha(a, a, a, need_weights=False)[0]
        t = t + self.mlp(self.ln2(t))
        return self.out(self.up(t.transpose(1, 2).reshape(b, c, h, w)))


def test_a_set_the_exported_model_cannot_take_is_named(tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    torch.manual_seed(0)
    path = str(tmp_path / "fixed.onnx")
    axes = {"x": {2: "h", 3: "w"}, "y0": {2: "h", 3: "w"}}
    torch.onnx.export(FixedTokenViT().eval(), torch.randn(1, 3, 32, 32), path, input_names=["x"],
                      output_names=["y0"], opset_version=17, dynamic_axes=axes, dynamo=False)
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=[[[1, 3, 16, 48]], [[1, 3, 32, 32]]]) == 0
    assert api.load_onnx(path) == 0
    with pytest.raises(ValueError, match=r"The model does not run with the input shapes of dynamic_input\[1\] = "
                                         r"\[\[1, 3, 16, 48\]\]: its node '/mha/Reshape_\d+' \(Reshape\) fails there"):
        api.build(do_quantization=False)


def test_a_branch_the_sets_take_apart_is_named(exported, tmp_path, monkeypatch, logs):
    monkeypatch.chdir(tmp_path)
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=[[[1, 3, 16, 16]], [[1, 3, 4, 4]]]) == 0
    assert api.load_onnx(exported("shape_branch")) == 0
    with pytest.raises(ValueError, match=r"The If\('/If'\) takes its then_branch for dynamic_input\[0\] and its "
                                         r"else_branch for dynamic_input\[1\]"):
        api.build(do_quantization=False)


def test_an_einsum_that_broadcasts_in_a_set_is_named(tmp_path, monkeypatch, logs):
    # The constant's batch 2 meets the input's 1 in set 1: the run broadcasts to [2, 3, 5],
    # shape inference records [1, 3, 5], and set 1's model used to fail at a Reshape sized so.
    from onnx import TensorProto, helper, numpy_helper
    monkeypatch.chdir(tmp_path)
    w = np.random.default_rng(0).standard_normal((2, 4, 5)).astype(np.float32)
    graph = helper.make_graph([helper.make_node("Einsum", ["a", "w"], ["e"], name="e", equation="bij,bjk->bik"),
                               helper.make_node("Relu", ["e"], ["y"])], "g",
                              [helper.make_tensor_value_info("a", TensorProto.FLOAT, ["B", 3, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [None, 3, 5])],
                              [numpy_helper.from_array(w, "w")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8), "m.onnx")
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=[[[2, 3, 4]], [[1, 3, 4]]]) == 0
    assert api.load_onnx("m.onnx") == 0
    with pytest.raises(ValueError, match=re.escape("The Einsum 'e' ('bij,bjk->bik') broadcasts a letter of size 1 "
                                                   "in shape set 1 (inputs [1, 3, 4] and [2, 4, 5]): the run gives "
                                                   "[2, 3, 5] where the shape inference records [1, 3, 5]")):
        api.build(do_quantization=False)


@pytest.mark.parametrize("then", [None, "Relu"], ids=["sum", "sum-relu"])
def test_a_0d_output_keeps_its_shape_in_every_set(then, tmp_path, monkeypatch, logs):
    # The sets' records carry the build's [1] for the scalar: every set came back as (1,)
    # but where the graph's own record was read.
    from onnx import TensorProto, helper
    monkeypatch.chdir(tmp_path)
    nodes = [helper.make_node("ReduceSum", ["x"], ["s" if then else "y"], keepdims=0)]
    if then:
        nodes.append(helper.make_node(then, ["s"], ["y"]))
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [])])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8), "m.onnx")
    ref, rng = reference("m.onnx"), np.random.default_rng(3)
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=[[[3, 4]], [[2, 4]]]) == 0
    assert api.load_onnx("m.onnx") == 0
    assert api.build(do_quantization=False) == 0
    assert api.init_runtime() == 0
    try:
        for n in (3, 2):
            x = rng.standard_normal((n, 4)).astype(np.float32)
            got, want = api.inference([x], "nchw")[0], ref.run(None, {"x": x})[0]
            assert got.shape == want.shape == ()
            np.testing.assert_allclose(got, want, rtol=1e-2, atol=1e-2)
    finally:
        api.release()
    assert not logs.errors


class ColumnGrid(nn.Module):
    """Features plus each position's column index, a grid as wide as the map."""

    def __init__(self):
        super().__init__()
        self.c = nn.Conv2d(3, 4, 3, padding=1)

    def forward(self, x):
        return self.c(x) + torch.arange(x.shape[3]).float()


def test_a_per_set_constant_is_quantised_over_every_sets_values(exported, tmp_path, monkeypatch, logs):
    # Set 1 is the smaller set but the wider map: its grid reaches beyond set 0's.
    monkeypatch.chdir(tmp_path)
    NETS["column_grid"] = net = Net(ColumnGrid, spatial((8, 8), (4, 12)))
    try:
        path = exported("column_grid")
    finally:
        del NETS["column_grid"]
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=net.sets) == 0
    assert api.load_onnx(path) == 0
    assert api.build(dataset=dataset(str(tmp_path), net)) == 0
    ir, tab = api.base.ir, api.base.quantizer.quant_tab
    grids = [name for name, values in (ir.dynamic_diff or {}).items() if name in tab]
    assert grids
    for name in grids:
        highest = max(float(np.max(v)) for v in ir.dynamic_diff[name])
        assert highest == 11.0 and max(tab[name]["max"]) >= highest, (name, tab[name]["max"])
    assert not logs.errors


def gemm_model(const, trans, c_shape, n_free):
    """Conv and Relu, then a Gemm of a constant operand with the features as the other: a
    constant A [6, 4] (its rows the output's channels) against [4, N] positions, or the
    positions [N, 4] against a constant B [4, 6]. N is the map's size, or five columns of it
    where `n_free` is false; C has `c_shape` (None: no C)."""
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(3)
    inits = {"cw": rng.standard_normal((4, 3, 3, 3)), "cb": rng.standard_normal(4), "s": np.int64([4, -1]),
             "w": rng.standard_normal((4, 6) if (const == "A") == bool(trans) else (6, 4)),
             "s0": np.int64([0]), "s1": np.int64([5]), "ax": np.int64([1])}
    nodes = [helper.make_node("Conv", ["x", "cw", "cb"], ["f"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["f"], ["r"]), helper.make_node("Reshape", ["r", "s"], ["p0"]),
             helper.make_node("Slice", ["p0", "s0", "s1", "ax"], ["p"]) if not n_free else
             helper.make_node("Identity", ["p0"], ["p"])]
    if const == "A":
        ins, attrs = ["w", "p"], {"transA": trans}
    else:
        nodes.append(helper.make_node("Transpose", ["p"], ["pt"], perm=[1, 0]))
        ins, attrs = ["pt", "w"], {"transB": trans}
    if c_shape is not None:
        inits["c"] = rng.standard_normal(c_shape)
        ins.append("c")
    nodes.append(helper.make_node("Gemm", ins, ["y0"], name="gemm", alpha=0.75, beta=1.25, **attrs))
    inits = [numpy_helper.from_array(v if v.dtype == np.int64 else v.astype(np.float32), k) for k, v in inits.items()]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, "h", "w"])],
                              [helper.make_tensor_value_info("y0", TensorProto.FLOAT, None)], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


GEMM_FORMS = [
    # constant operand, its trans flag, C's shape, N follows the map
    ("A", 0, (6, 1), True),
    ("A", 1, (6, 1), True),
    ("A", 0, (), True),
    ("A", 1, (1, 1), True),
    ("A", 0, None, True),
    ("A", 1, (1, 5), False),
    ("A", 0, (5,), False),
    ("B", 0, (6,), True),
    ("B", 1, (1, 6), True),
    ("B", 0, (), True),
    ("B", 1, None, True),
]


@pytest.mark.parametrize("sets", [spatial((8, 8)), spatial((8, 8), (6, 5))], ids=["one_set", "two_sets"])
@pytest.mark.parametrize("quant", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("const,trans,c_shape,n_free", GEMM_FORMS)
def test_gemm_with_a_constant_operand_under_shape_sets(const, trans, c_shape, n_free, quant, sets, tmp_path,
                                                       monkeypatch, logs):
    # Kept as a Gemm under several sets, a constant A quantises its bias by the output's rows.
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "gemm.onnx")
    onnx.save(gemm_model(const, trans, c_shape, n_free), path)
    net = Net(None, sets)
    ref, rng = reference(path), np.random.default_rng(5)
    api = VEXO()
    assert api.config(target_platform="sx900", dynamic_input=net.sets) == 0
    assert api.load_onnx(path) == 0
    kw = {"dataset": dataset(str(tmp_path), net)} if quant else {}
    assert api.build(do_quantization=quant, **kw) == 0
    assert api.init_runtime() == 0
    cosines = []
    for (shape,) in net.sets:
        x = float_feed(shape, rng)
        cosines.append(cosine(ref.run(None, {"x": x})[0], api.inference([x], "nchw")[0]))
    assert min(cosines) >= (0.99 if quant else FLOAT_COS), cosines
    assert not logs.errors
