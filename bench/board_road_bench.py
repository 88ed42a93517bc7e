"""The board road on public pretrained models, the way a user runs it: an int8 build, the model
file exported and loaded back in a new API object, then a session on a board (our board
emulation: the stand-in adb and our board server on a board of its own) beside the
simulator's run of the same inputs.

The models, their weights downloaded by name with the hub's client (a model the hub does not
serve is skipped with a line saying so), written out below in PyTorch with the hub's key names
and exported by `torch.onnx.export` (opset 14):
- "dinov2": facebook/dinov2-small at 224 x 224 (its position embeddings resized bicubically to
  16 x 16 patches), its last hidden state; ImageNet-normalised pictures made by code;
- "distilgpt2": distilbert/distilgpt2, 32 token ids (random), its last hidden state;
- "distilbert-sets": the DistilBERT sentence classifier
  (distilbert/distilbert-base-uncased-finetuned-sst-2-english), its first `--layers` blocks,
  exported with a free sequence length and built with three shape sets of 16, 24 and 32
  tokens (everyday sentences through its word-piece vocabulary), its two logits; the model
  file holds a graph per set.
`--sdpa` writes the attention of the first two with `scaled_dot_product_attention`.

Per model: the build's seconds, the model file's size, the seconds of `init_runtime` on the
board (the model file goes to the board server there), then per held-out input the seconds of
`inference`, the largest difference between the board's outputs and the simulator's, and the
cosine of the board's outputs to the float model's (onnxruntime). The exit status is 1 when a
board run failed or differed from the simulator.

    python bench/board_road_bench.py [--models dinov2,distilgpt2,distilbert-sets] [--layers 3] [--sdpa]
    taskset -c 8,9 python bench/board_road_bench.py
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))
sys.path.insert(1, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(2, os.path.join(ROOT, "tests", "py"))  # the stand-in boards

import numpy as np  # noqa: E402

import hub_bench  # noqa: E402


def nets(sdpa):
    import torch
    from torch import nn
    F = nn.functional

    def attend(q, k, v, bias=None, causal=False):
        if sdpa:
            return F.scaled_dot_product_attention(q, k, v, is_causal=causal)
        w = q @ k.transpose(-1, -2) / q.shape[-1] ** 0.5
        return (w if bias is None else w + bias).softmax(-1) @ v

    class Conv1D(nn.Module):
        """GPT-2's projection: the weight is (in, out)."""
        def __init__(self, n_in, n_out):
            super().__init__()
            self.weight, self.bias = nn.Parameter(torch.zeros(n_in, n_out)), nn.Parameter(torch.zeros(n_out))

        def forward(self, x):
            return x @ self.weight + self.bias

    class Gpt2(nn.Module):
        def __init__(self, tokens=32):
            super().__init__()
            tr = self.transformer = nn.Module()
            tr.wte, tr.wpe = nn.Embedding(50257, 768), nn.Embedding(1024, 768)
            tr.h = nn.ModuleList()
            for _ in range(6):
                b = nn.Module()
                b.ln_1, b.ln_2 = nn.LayerNorm(768), nn.LayerNorm(768)
                b.attn, b.mlp = nn.Module(), nn.Module()
                b.attn.c_attn, b.attn.c_proj = Conv1D(768, 2304), Conv1D(768, 768)
                b.mlp.c_fc, b.mlp.c_proj = Conv1D(768, 3072), Conv1D(3072, 768)
                tr.h.append(b)
            tr.ln_f = nn.LayerNorm(768)
            self.register_buffer("causal", (1 - torch.tril(torch.ones(tokens, tokens))) * -1e4, persistent=False)

        def forward(self, ids):
            tr, t = self.transformer, ids.shape[1]
            x = tr.wte(ids) + tr.wpe(torch.arange(t).unsqueeze(0))
            split = lambda y: y.reshape(1, t, 12, 64).transpose(1, 2)  # noqa: E731
            for b in tr.h:
                q, k, v = b.attn.c_attn(b.ln_1(x)).split(768, dim=2)
                y = attend(split(q), split(k), split(v), self.causal, causal=True)
                x = x + b.attn.c_proj(y.transpose(1, 2).reshape(1, t, 768))
                x = x + b.mlp.c_proj(F.gelu(b.mlp.c_fc(b.ln_2(x)), approximate="tanh"))
            return tr.ln_f(x)

    class Dinov2(nn.Module):
        def __init__(self, hw=224):
            super().__init__()
            e = self.embeddings = nn.Module()
            e.cls_token, e.mask_token = nn.Parameter(torch.zeros(1, 1, 384)), nn.Parameter(torch.zeros(1, 384))
            e.position_embeddings = nn.Parameter(torch.zeros(1, 1370, 384))
            e.patch_embeddings = nn.Module()
            e.patch_embeddings.projection = nn.Conv2d(3, 384, 14, 14)
            self.encoder = nn.Module()
            self.encoder.layer = nn.ModuleList()
            for _ in range(12):
                b = nn.Module()
                b.norm1, b.norm2 = nn.LayerNorm(384, eps=1e-6), nn.LayerNorm(384, eps=1e-6)
                b.attention = nn.Module()
                b.attention.attention, b.attention.output = nn.Module(), nn.Module()
                for name in ("query", "key", "value"):
                    setattr(b.attention.attention, name, nn.Linear(384, 384))
                b.attention.output.dense = nn.Linear(384, 384)
                b.layer_scale1, b.layer_scale2 = nn.Module(), nn.Module()
                b.layer_scale1.lambda1 = nn.Parameter(torch.ones(384))
                b.layer_scale2.lambda1 = nn.Parameter(torch.ones(384))
                b.mlp = nn.Module()
                b.mlp.fc1, b.mlp.fc2 = nn.Linear(384, 1536), nn.Linear(1536, 384)
                self.encoder.layer.append(b)
            self.layernorm = nn.LayerNorm(384, eps=1e-6)
            self.patches = hw // 14

        def forward(self, x):
            e, n = self.embeddings, self.patches
            x = e.patch_embeddings.projection(x).flatten(2).transpose(1, 2)
            pos = e.position_embeddings
            grid = pos[:, 1:].reshape(1, 37, 37, 384).permute(0, 3, 1, 2)
            grid = F.interpolate(grid, size=(n, n), mode="bicubic", align_corners=False)
            pos = torch.cat([pos[:, :1], grid.permute(0, 2, 3, 1).reshape(1, n * n, 384)], 1)
            x = torch.cat([e.cls_token, x], 1) + pos
            split = lambda y: y.reshape(1, -1, 6, 64).transpose(1, 2)  # noqa: E731
            for b in self.encoder.layer:
                a, h = b.attention.attention, b.norm1(x)
                y = attend(split(a.query(h)), split(a.key(h)), split(a.value(h)))
                x = x + b.layer_scale1.lambda1 * b.attention.output.dense(y.transpose(1, 2).reshape(1, -1, 384))
                x = x + b.layer_scale2.lambda1 * b.mlp.fc2(F.gelu(b.mlp.fc1(b.norm2(x))))
            return self.layernorm(x)
    return Dinov2, Gpt2


def export(net, feed, names, path, dynamic=None):
    import torch
    with torch.no_grad():
        torch.onnx.export(net, tuple(torch.from_numpy(feed[n]) for n in names), path, input_names=names,
                          output_names=["out"], opset_version=14, dynamo=False, dynamic_axes=dynamic)
    return path


def model(key, args, tmp):
    """(float ONNX path, input names, calibration feeds, held-out feeds, shape sets or None,
    data_format for inference), or None when the hub cannot give the files."""
    Dinov2, Gpt2 = nets(args.sdpa)
    if key == "dinov2":
        weights = hub_bench.fetch("facebook/dinov2-small", "model.safetensors")
        if weights is None:
            return None
        feeds = [{"x": f["x"]} for f in hub_bench.image_feeds(10, 1)]
        path = export(hub_bench.load_strict(Dinov2(), weights), feeds[0], ["x"], os.path.join(tmp, "dinov2.onnx"))
        return path, ["x"], feeds[:6], feeds[6:], None, "nchw"
    if key == "distilgpt2":
        weights = hub_bench.fetch("distilbert/distilgpt2", "model.safetensors")
        if weights is None:
            return None
        rng = np.random.default_rng(1)
        feeds = [{"ids": rng.integers(0, 50257, (1, 32))} for _ in range(10)]
        path = export(hub_bench.load_strict(Gpt2(), weights), feeds[0], ["ids"], os.path.join(tmp, "gpt2.onnx"))
        return path, ["ids"], feeds[:6], feeds[6:], None, None
    repo = "distilbert/distilbert-base-uncased-finetuned-sst-2-english"
    weights, vocab = hub_bench.fetch(repo, "model.safetensors"), hub_bench.fetch(repo, "vocab.txt")
    if weights is None or vocab is None:
        return None
    DistilBert, _ = hub_bench.transformer_nets()
    net = DistilBert()
    net.distilbert.transformer.layer = net.distilbert.transformer.layer[:args.layers]
    net = hub_bench.load_strict(net, weights)
    ids, names, lengths = hub_bench.wordpiece(vocab), ["input_ids", "attention_mask"], [16, 24, 32]
    calib = hub_bench.sentence_feeds(ids, names, lengths[-1], hub_bench.SENTENCES[:8])
    tests = [hub_bench.sentence_feeds(ids, names, n, hub_bench.SENTENCES[20 + k:21 + k])[0]
             for k, n in enumerate(lengths)]
    path = export(net, calib[0], names, os.path.join(tmp, "distilbert.onnx"), {n: {1: "seq"} for n in names})
    return path, names, calib, tests, [[[1, n], [1, n]] for n in lengths], None


def board(tmp):
    """A board of our emulation whose server runs; the boards' state to stop it."""
    from boards import Boards, board_server_script
    from vexo.api import vexo_platform
    boards = Boards(os.path.join(tmp, "boards"))
    os.environ["VEXO_BOARD_ROOT"] = boards.root
    os.environ["VEXO_TRANSFER_SOCKET"] = "board_road_" + uuid.uuid4().hex
    script = os.path.join(tmp, "vexo_server")
    with open(script, "w") as f:
        f.write(board_server_script(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(vexo_platform.__file__))))))
    boards.add("emu-1", chip="sx900", server_path=script)
    proc = subprocess.Popen([vexo_platform.get_adb_path(), "shell", "/usr/bin/vexo_server"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + 60
    while time.monotonic() < end:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect("\0" + os.environ["VEXO_TRANSFER_SOCKET"])
                break
            except OSError:
                time.sleep(0.05)
    return boards, proc


def bench(key, args, tmp):
    from vexo.api.vexo_api import VEXO
    print(f"\n{key}:", flush=True)
    made = model(key, args, tmp)
    if made is None:
        return True
    path, names, calib, tests, sets, fmt = made
    opts = {"dynamic_input": sets} if sets else {}
    api = VEXO()
    api.config(target_platform="sx900", **opts)
    assert api.load_onnx(path) == 0
    dataset = hub_bench.write_dataset(calib, names, os.path.join(tmp, key + "_data"))
    cwd = os.getcwd()
    os.chdir(os.path.dirname(dataset))
    t0 = time.perf_counter()
    try:
        assert api.build(dataset=dataset) == 0
    finally:
        os.chdir(cwd)
    seconds = time.perf_counter() - t0
    vexo_path = os.path.join(tmp, key + ".vexo")
    assert api.export_vexo(vexo_path) == 0
    print(f"  build {seconds:.1f} s; model file {os.path.getsize(vexo_path) / 2 ** 20:.1f} MiB"
          f"{f', {len(sets)} shape sets' if sets else ''}", flush=True)
    assert api.init_runtime() == 0
    sim = [api.inference([f[n] for n in names], fmt) for f in tests]
    api.release()
    ref = hub_bench.plain(path)
    boards, proc = board(tmp)
    ok = True
    loaded = VEXO()
    try:
        loaded.config(target_platform="sx900", **opts)
        assert loaded.load_vexo(vexo_path) == 0
        t0 = time.perf_counter()
        assert loaded.init_runtime(target="sx900") == 0
        print(f"  init_runtime on the board {time.perf_counter() - t0:.1f} s", flush=True)
        for feed, want in zip(tests, sim):
            t0 = time.perf_counter()
            try:
                got = loaded.inference([feed[n] for n in names], fmt)
            except ValueError as e:
                print(f"  | FAILED: {hub_bench.last_line(e)}", flush=True)
                ok = False
                break
            seconds = time.perf_counter() - t0
            diff = max(float(np.abs(np.asarray(g, np.float32) - np.asarray(w, np.float32)).max())
                       for g, w in zip(got, want))
            r = ref.run(None, {n: feed[n] for n in names})[0]
            cos = hub_bench.cosine(np.asarray(got[0], np.float32).reshape(r.shape), r)
            shape = "x".join(str(d) for d in np.shape(feed[names[0]]))
            print(f"  | {shape} | {seconds:.2f} s | board - simulator {diff:g} | cosine to float {cos:.4f}",
                  flush=True)
            ok = ok and diff == 0
    finally:
        loaded.release()
        boards.stop_all()
        proc.kill()
        proc.wait()
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--models", default="dinov2,distilgpt2,distilbert-sets")
    ap.add_argument("--layers", type=int, default=3, help="DistilBERT's blocks in the shape-set build")
    ap.add_argument("--sdpa", action="store_true", help="attention through scaled_dot_product_attention")
    args = ap.parse_args()
    hub_bench.quiet()
    print(f"{len(os.sched_getaffinity(0))} cores; load average {os.getloadavg()[0]:.1f}")
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        for key in args.models.split(","):
            ok = bench(key, args, tmp) and ok
    print(f"\nload average at the end {os.getloadavg()[0]:.1f}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
