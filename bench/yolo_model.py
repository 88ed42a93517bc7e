"""A YOLO-style detector defined in PyTorch, with random weights: C2f blocks (split, a chain
of bottlenecks, concat), SPPF (three chained max-pools), a top-down and bottom-up neck
(nearest upsampling, concat), and a decoupled head per level whose distance bins are decoded
by a Softmax and a fixed 1x1 convolution (their expectation), classes through a Sigmoid.
SiLU activations; widths of the smallest common variant."""
import torch
from torch import nn



class ConvBnAct(nn.Module):
    def __init__(self, cin, cout, k=1, s=1):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, k, s, k // 2, bias=False)
        self.bn = nn.BatchNorm2d(cout)
        self.act = nn.SiLU()

    def forward(self, x):
        return self.act(self.bn(self.conv(x)))


class Bottleneck(nn.Module):
    def __init__(self, c, shortcut=True):
        super().__init__()
        self.cv1, self.cv2, self.add = ConvBnAct(c, c, 3), ConvBnAct(c, c, 3), shortcut

    def forward(self, x):
        y = self.cv2(self.cv1(x))
        return x + y if self.add else y


class C2f(nn.Module):
    def __init__(self, cin, cout, n=1, shortcut=True):
        super().__init__()
        self.c = cout // 2
        self.cv1 = ConvBnAct(cin, 2 * self.c)
        self.cv2 = ConvBnAct((2 + n) * self.c, cout)
        self.m = nn.ModuleList(Bottleneck(self.c, shortcut) for _ in range(n))

    def forward(self, x):
        y = list(self.cv1(x).split((self.c, self.c), 1))
        for m in self.m:
            y.append(m(y[-1]))
        return self.cv2(torch.cat(y, 1))


class SPPF(nn.Module):
    def __init__(self, cin, cout):
        super().__init__()
        c = cin // 2
        self.cv1, self.cv2 = ConvBnAct(cin, c), ConvBnAct(4 * c, cout)
        self.pool = nn.MaxPool2d(5, 1, 2)

    def forward(self, x):
        x = self.cv1(x)
        y1 = self.pool(x)
        y2 = self.pool(y1)
        return self.cv2(torch.cat([x, y1, y2, self.pool(y2)], 1))


class Detect(nn.Module):
    """The decoupled head: per level a box branch (4 x reg_max distance bins) and a class
    branch; the bins are decoded by a Softmax and a fixed 1x1 convolution (the expectation)."""

    def __init__(self, chs, hw, nc=80, reg_max=16, strides=(8, 16, 32)):
        super().__init__()
        self.nc, self.reg_max = nc, reg_max
        c2, c3 = max(16, chs[0] // 4, reg_max * 4), max(chs[0], min(nc, 100))
        self.box = nn.ModuleList(nn.Sequential(ConvBnAct(c, c2, 3), ConvBnAct(c2, c2, 3), nn.Conv2d(c2, 4 * reg_max, 1))
                                 for c in chs)
        self.cls = nn.ModuleList(nn.Sequential(ConvBnAct(c, c3, 3), ConvBnAct(c3, c3, 3), nn.Conv2d(c3, nc, 1))
                                 for c in chs)
        self.dfl = nn.Conv2d(reg_max, 1, 1, bias=False).requires_grad_(False)
        self.dfl.weight.data[:] = torch.arange(reg_max, dtype=torch.float).view(1, reg_max, 1, 1)
        anchors, stride = [], []
        for s in strides:
            n = hw // s
            sy, sx = torch.meshgrid(torch.arange(n) + 0.5, torch.arange(n) + 0.5, indexing="ij")
            anchors.append(torch.stack((sx, sy), -1).view(-1, 2))
            stride.append(torch.full((n * n, 1), float(s)))
        self.register_buffer("anchors", torch.cat(anchors).transpose(0, 1).unsqueeze(0))
        self.register_buffer("strides", torch.cat(stride).transpose(0, 1).unsqueeze(0))

    def forward(self, xs):
        b = xs[0].shape[0]
        y = torch.cat([torch.cat((bx(x), cl(x)), 1).view(b, 4 * self.reg_max + self.nc, -1)
                       for x, bx, cl in zip(xs, self.box, self.cls)], 2)
        box, cls = y.split((4 * self.reg_max, self.nc), 1)
        a = box.shape[2]
        dist = self.dfl(box.view(b, 4, self.reg_max, a).transpose(2, 1).softmax(1)).view(b, 4, a)
        lt, rb = dist.chunk(2, 1)
        x1y1, x2y2 = self.anchors - lt, self.anchors + rb
        xywh = torch.cat(((x1y1 + x2y2) / 2, x2y2 - x1y1), 1) * self.strides
        return torch.cat((xywh, cls.sigmoid()), 1)


class Yolo(nn.Module):
    def __init__(self, hw, w=(16, 32, 64, 128, 256), nc=80):
        super().__init__()
        self.stem = ConvBnAct(3, w[0], 3, 2)
        self.b1 = nn.Sequential(ConvBnAct(w[0], w[1], 3, 2), C2f(w[1], w[1], 1))
        self.b2 = nn.Sequential(ConvBnAct(w[1], w[2], 3, 2), C2f(w[2], w[2], 2))
        self.b3 = nn.Sequential(ConvBnAct(w[2], w[3], 3, 2), C2f(w[3], w[3], 2))
        self.b4 = nn.Sequential(ConvBnAct(w[3], w[4], 3, 2), C2f(w[4], w[4], 1), SPPF(w[4], w[4]))
        self.up = nn.Upsample(scale_factor=2, mode="nearest")
        self.n1, self.n2 = C2f(w[4] + w[3], w[3], 1, False), C2f(w[3] + w[2], w[2], 1, False)
        self.d1, self.n3 = ConvBnAct(w[2], w[2], 3, 2), C2f(w[2] + w[3], w[3], 1, False)
        self.d2, self.n4 = ConvBnAct(w[3], w[3], 3, 2), C2f(w[3] + w[4], w[4], 1, False)
        self.head = Detect((w[2], w[3], w[4]), hw, nc)

    def forward(self, x):
        p3 = self.b2(self.b1(self.stem(x)))
        p4 = self.b3(p3)
        p5 = self.b4(p4)
        h4 = self.n1(torch.cat((self.up(p5), p4), 1))
        h3 = self.n2(torch.cat((self.up(h4), p3), 1))
        h4 = self.n3(torch.cat((self.d1(h3), h4), 1))
        h5 = self.n4(torch.cat((self.d2(h4), p5), 1))
        return self.head([h3, h4, h5])


def randomise(net):
    """BatchNormalization statistics away from the identity (random, from torch's generator)."""
    for m in net.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.weight.data.uniform_(0.5, 1.0)
            m.bias.data.normal_(0, 0.1)
            m.running_mean.normal_(0, 0.1)
            m.running_var.uniform_(0.8, 1.2)
    return net.eval()


def export(path, hw=320, seed=0):
    """The detector on a 1x3xHWxHW input "x", exported to ONNX at `path` (opset 13) as a user
    would; returns `path`."""
    import warnings
    torch.manual_seed(seed)
    net = randomise(Yolo(hw))
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(net, torch.rand(1, 3, hw, hw), path, opset_version=13, dynamo=False, input_names=["x"],
                          output_names=["y"])
    return path
