"""The toolkit on public pretrained models from the model hub, the way a user runs it: the
import, the rewrites and their meaning, the int8 build and the simulator, beside onnxruntime.

The models, downloaded by name with the hub's client (`huggingface_hub`; a model the hub
does not serve, or a hub that cannot be reached, is skipped with a line saying so):
- "minilm": a sentence-embedding transformer, an ONNX export (Xenova/all-MiniLM-L6-v2,
  onnx/model.onnx), token ids, attention mask and token types of `--tokens` tokens;
- "voice": a text-to-speech voice, an ONNX export (rhasspy/piper-voices, the ljspeech medium
  voice), phoneme ids, their count and the three scales; its noise scales are 0 here, so
  that its random draws do not reach the outputs and runs can be compared; its output's
  length follows its data (the predicted durations), which a model of fixed shapes cannot
  hold, so the toolkit refuses it whole;
- "vocoder": the same voice cut at its decoder (`load_onnx` with `inputs` and `outputs`:
  convolutions, transposed convolutions, LeakyRelu, Tanh), fed the voice's own latents for
  phoneme inputs (computed by onnxruntime on the whole voice), `--frames` long;
- "resnet18", "resnet50": the timm classifiers' safetensors weights (timm/resnet18.a1_in1k,
  timm/resnet50.a1_in1k) loaded into the ResNets written out below in PyTorch, traced to
  TorchScript and imported with `load_pytorch`, 1x3x224x224 images;
- "wav2vec2", "whisper": a speech recogniser (facebook/wav2vec2-base-960h: convolutions with
  GroupNorm and GELU, a grouped positional convolution, a transformer, a CTC head) on
  `--samples` samples of audio (noise, chirps), and the encoder of openai/whisper-tiny (two
  convolutions, fixed positions, pre-norm transformer layers) on 80x3000 log-mel frames;
  written out below in PyTorch with the hub's key names, exported by `torch.onnx.export`
  with the length axis open and imported at those sizes;
- "detr": a detector (facebook/detr-resnet-50: a ResNet-50 with frozen batch norms, a 1x1
  projection, sine positions computed in the graph from the feature map's size, six encoder
  and six decoder layers over 100 learned queries, class and box heads), written out below
  in PyTorch with the hub's key names, exported by `torch.onnx.export` with the image's
  height and width open and imported at 320 x 320, on grey pictures with a few coloured
  rectangles; beside the steps above, float and int8 builds under two shape sets (320 x 320
  and 256 x 384), per set the simulator's largest difference to onnxruntime relative to the
  largest output (float) and its cosine (int8), for the class logits and the boxes each.
- "dinov2": a vision transformer (facebook/dinov2-small: 14 x 14 patches, a class token, layer
  scale, its 37 x 37 position table interpolated by a bicubic Resize whose sizes are computed
  in the graph from the image's height and width), written out below in PyTorch with the
  hub's key names (without the hub's antialiasing, which the TorchScript exporter cannot
  write), exported with the batch, height and width open and imported at 224 x 224; beside
  the steps above, float and int8 builds under two shape sets (224 x 224 and 280 x 420), per
  set the simulator against onnxruntime for the class token and the patch tokens each.
- "mpnet", "mminilm": two sentence encoders written out below in PyTorch with the hub's key
  names and exported by `torch.onnx.export` with the batch and length axes open, imported at
  1 x `--tokens` tokens of the sentences further down, tokenized with each model's own
  vocabulary: sentence-transformers/all-mpnet-base-v2 (a relative position bias computed in
  the graph from the length: buckets through Abs, Log, casts, Min, Where and a Gather;
  positions counted from the padding id through CumSum; mean pooling, L2 normalised) and
  sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2 (12 layers, a 250,037-token
  embedding table of 96 million values; mean pooling).
- "ner", "squad", "rerank": task heads of the BERT family, written out below in PyTorch with
  the hub's key names and exported with the batch and length axes open, imported at 1 x
  `--tokens` tokens of their own texts: dslim/bert-base-NER (a label per token),
  distilbert/distilbert-base-cased-distilled-squad (answer spans: one Linear split into the
  start and end logits, each a graph output) and cross-encoder/ms-marco-MiniLM-L6-v2 (a
  query and a passage in one input with token types, one relevance logit); beside the steps
  below, float and int8 builds under two shape sets (2 x 40 and 1 x 16 tokens; 3 x 40 and
  1 x 24 for the re-ranker), per set the simulator against onnxruntime and the task's answers
  it keeps (the labels of eight sentences with people, places and organisations, the spans of
  seven questions, the ranking of three passages for one query).

Per model:
- the import (`load_onnx`, `load_pytorch`), timed; for the ResNets the imported graph's
  outputs against PyTorch's;
- the rewrites as the build runs them (base optimisation, folding, correction, the fusion
  pass), timed beside an onnxruntime session build with all graph optimisations (best of
  `--runs`), and their meaning: the rewritten graph (the package's reference inference:
  onnxruntime for the standard nodes, the toolkit's own operators between) against the
  imported one, both with onnxruntime's graph optimisations off, on `--inputs` inputs of the
  model's own kind; the largest difference, relative to the largest output, and the verdict;
- the whole int8 build (default settings, `--calib` calibration samples) beside
  onnxruntime's `quantize_static` (QDQ, MinMax, per-channel int8, after `quant_pre_process`)
  on the same samples, medians of `--runs`; then the simulator's time per sample beside the
  float model on onnxruntime with the same threads (medians of `--runs` passes); for the
  ResNets the simulator's top-1 agreement and mean cosine to the float model over held-out
  images (real weights make them an accuracy figure), for the others the mean cosine on the
  same inputs, and onnxruntime's QDQ model's beside. onnxruntime's quantiser and float runs
  take the imported graph, whose inputs have the sizes the import fixed.

The exit status is 1 when a rewrite changed the meaning or a step failed; a model the
toolkit refuses with a reason (the whole voice) is reported, not counted.

With `--roads`, every quantisation road on three public transformers instead ("minilm" as
above; "distilbert": distilbert/distilbert-base-uncased-finetuned-sst-2-english, a sentence
sentiment classifier; "vit": google/vit-base-patch16-224, an image classifier; both written
out below in PyTorch with the hub's key names, their safetensors weights loaded and exported
by `torch.onnx.export`): 20 calibration sentences (images for the ViT) and `--tests` held-out
ones (30 by default here), the sentences tokenized with the model's own word-piece vocabulary.
Per road (int8 with default settings, "kl_divergence", "mmse", `mix_search=True`, the hybrid
proposal at sizes 1 and 4 followed by step 2, `quantized_dtype="w16a16i"`, and onnxruntime's
`quantize_static` QDQ per tensor and per channel, run with its graph optimisations off): the
mean and lowest cosine of the simulator's outputs to the float model's, the task figure (the
labels or the top-1 class the float model gives, matched), the activation tensors the built
table keeps above int8, and the seconds of the build.

    python bench/hub_bench.py [--models minilm,voice,vocoder,resnet18,resnet50] [--runs 3] [--calib 20]
    python bench/hub_bench.py --models wav2vec2,whisper [--samples 16000]
    python bench/hub_bench.py --models detr [--runs 1] [--calib 8]
    python bench/hub_bench.py --models dinov2 [--runs 1] [--calib 8] [--tests 4]
    python bench/hub_bench.py --models mpnet,mminilm --runs 1 [--tokens 64]
    python bench/hub_bench.py --models ner,squad,rerank --runs 1 [--calib 8]
    python bench/hub_bench.py --roads [--models minilm,distilbert,vit] [--tests 30]
    taskset -c 8,9 python bench/hub_bench.py
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT", os.path.join(ROOT, "python")))
sys.path.insert(1, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

HW = 224
# The timm models' own input normalisation (ImageNet's), applied before the arrays are saved.
MEAN = np.array([0.485, 0.456, 0.406], np.float32).reshape(1, 3, 1, 1)
STD = np.array([0.229, 0.224, 0.225], np.float32).reshape(1, 3, 1, 1)


# ---- the downloads ----
def fetch(repo, filename):
    """The local path of `filename` of the hub's `repo`, or None with the reason printed."""
    try:
        from huggingface_hub import hf_hub_download
    except ImportError:
        print("  skipped: huggingface_hub is not installed (scripts/install-deps installs it)")
        return None
    try:
        return hf_hub_download(repo, filename)
    except Exception as e:  # the client's errors for a missing model, a refusal, no network
        print(f"  skipped: {repo}/{filename} cannot be had from the hub ({type(e).__name__}: "
              f"{str(e).splitlines()[0] if str(e) else ''})")
        return None


# ---- the ResNets, with timm's key names ----
def resnet(depth):
    import torch
    from torch import nn

    class Basic(nn.Module):
        grow = 1

        def __init__(self, cin, width, stride):
            super().__init__()
            self.conv1 = nn.Conv2d(cin, width, 3, stride, 1, bias=False)
            self.bn1 = nn.BatchNorm2d(width)
            self.conv2 = nn.Conv2d(width, width, 3, 1, 1, bias=False)
            self.bn2 = nn.BatchNorm2d(width)
            self.downsample = None
            if stride != 1 or cin != width:
                self.downsample = nn.Sequential(nn.Conv2d(cin, width, 1, stride, bias=False), nn.BatchNorm2d(width))

        def forward(self, x):
            y = self.bn2(self.conv2(torch.relu(self.bn1(self.conv1(x)))))
            return torch.relu(y + (x if self.downsample is None else self.downsample(x)))

    class Bottleneck(nn.Module):
        grow = 4

        def __init__(self, cin, width, stride):
            super().__init__()
            out = width * 4
            self.conv1 = nn.Conv2d(cin, width, 1, bias=False)
            self.bn1 = nn.BatchNorm2d(width)
            self.conv2 = nn.Conv2d(width, width, 3, stride, 1, bias=False)
            self.bn2 = nn.BatchNorm2d(width)
            self.conv3 = nn.Conv2d(width, out, 1, bias=False)
            self.bn3 = nn.BatchNorm2d(out)
            self.downsample = None
            if stride != 1 or cin != out:
                self.downsample = nn.Sequential(nn.Conv2d(cin, out, 1, stride, bias=False), nn.BatchNorm2d(out))

        def forward(self, x):
            y = torch.relu(self.bn1(self.conv1(x)))
            y = self.bn3(self.conv3(torch.relu(self.bn2(self.conv2(y)))))
            return torch.relu(y + (x if self.downsample is None else self.downsample(x)))

    block, counts = {18: (Basic, (2, 2, 2, 2)), 50: (Bottleneck, (3, 4, 6, 3))}[depth]

    class ResNet(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv1 = nn.Conv2d(3, 64, 7, 2, 3, bias=False)
            self.bn1 = nn.BatchNorm2d(64)
            self.maxpool = nn.MaxPool2d(3, 2, 1)
            cin = 64
            for k, (n, width) in enumerate(zip(counts, (64, 128, 256, 512))):
                blocks = []
                for b in range(n):
                    blocks.append(block(cin, width, 2 if b == 0 and k > 0 else 1))
                    cin = width * block.grow
                setattr(self, f"layer{k + 1}", nn.Sequential(*blocks))
            self.fc = nn.Linear(cin, 1000)

        def forward(self, x):
            x = self.maxpool(torch.relu(self.bn1(self.conv1(x))))
            x = self.layer4(self.layer3(self.layer2(self.layer1(x))))
            return self.fc(torch.flatten(nn.functional.adaptive_avg_pool2d(x, 1), 1))

    return ResNet()


def load_weights(net, path):
    """The safetensors weights at `path` into `net`; every key of each must meet its match."""
    from safetensors.torch import load_file
    missing, unexpected = net.load_state_dict(load_file(path), strict=False)
    missing = [k for k in missing if not k.endswith("num_batches_tracked")]
    if missing or unexpected:
        raise RuntimeError(f"the weights at {path} do not fit the network: missing {missing[:5]}, "
                           f"unexpected {unexpected[:5]}")
    return net.eval()


# ---- inputs of each model's own kind ----
def make_image(rng, hw=HW):
    """Soft colour gradients with a few blocks and some grain, uint8 HWC: smooth and
    photograph-like in its statistics, varied enough to spread the classes."""
    yy, xx = np.mgrid[0:hw, 0:hw] / hw
    img = np.stack([np.sin(rng.uniform(1, 6) * xx + rng.uniform(0, 6)),
                    np.cos(rng.uniform(1, 6) * yy + rng.uniform(0, 6)),
                    np.sin(rng.uniform(1, 6) * (xx + yy) + rng.uniform(0, 6))], axis=-1) * 0.4 + 0.5
    for _ in range(4):
        side = int(rng.integers(hw // 8, hw // 3))
        y, x = rng.integers(0, hw - side, 2)
        img[y:y + side, x:x + side] = img[y:y + side, x:x + side] * 0.3 + rng.uniform(0, 1, 3) * 0.7
    img += 0.03 * rng.standard_normal(img.shape)
    return (np.clip(img, 0, 1) * 255).astype(np.uint8)


def image_feeds(n, seed):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        x = make_image(rng).astype(np.float32).transpose(2, 0, 1)[None] / np.float32(255)
        out.append({"x": ((x - MEAN) / STD).astype(np.float32)})
    return out


def token_feeds(n, seed, length):
    """Token ids of a plausible sentence: [CLS], word pieces, [SEP], padding, with its mask."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        used = int(rng.integers(length // 4, length + 1))
        ids = np.zeros((1, length), np.int64)
        ids[0, 0], ids[0, used - 1] = 101, 102
        ids[0, 1:used - 1] = rng.integers(1996, 30522, used - 2)
        mask = np.zeros((1, length), np.int64)
        mask[0, :used] = 1
        out.append({"input_ids": ids, "attention_mask": mask, "token_type_ids": np.zeros((1, length), np.int64)})
    return out


def phoneme_feeds(n, seed, length, symbols):
    """Phoneme ids as the voice's front end writes them: a start symbol, each phoneme followed
    by the pad symbol, an end symbol; the scales with the noise off."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        ph = rng.choice(symbols, (length - 2) // 2)
        seq = [1] + [int(v) for p in ph for v in (p, 0)] + [2]
        seq += [0] * (length - len(seq))
        out.append({"input": np.array([seq], np.int64), "input_lengths": np.array([length], np.int64),
                    "scales": np.array([0.0, 1.0, 0.0], np.float32)})
    return out


def latent_feeds(path, latent, phoneme_feeds_, frames):
    """The voice's own latents (its decoder's input) for phoneme inputs, `frames` long: the
    whole voice run on onnxruntime to that tensor, cut or repeated to the length."""
    import onnx
    import onnxruntime as ort
    model = onnx.load(path)
    model.graph.output.append(onnx.helper.make_empty_tensor_value_info(latent))
    opts = ort.SessionOptions()
    opts.log_severity_level = 3
    sess = ort.InferenceSession(model.SerializeToString(), opts, providers=["CPUExecutionProvider"])
    out = []
    for feed in phoneme_feeds_:
        z = sess.run([latent], feed)[0]
        reps = -(-frames // z.shape[2])
        out.append({latent: np.ascontiguousarray(np.tile(z, (1, 1, reps))[:, :, :frames], np.float32)})
    return out


# ---- the models ----
def prepare(key, tmp, args):
    """(how to import it, the float ONNX model's path or None, the feeds maker) for `key`, or
    None when its files cannot be had."""
    if key == "minilm":
        path = fetch("Xenova/all-MiniLM-L6-v2", "onnx/model.onnx")
        if path is None:
            return None
        names = ["input_ids", "attention_mask", "token_type_ids"]
        sizes = [[1, args.tokens]] * 3
        return (lambda api: api.load_onnx(path, inputs=names, input_size_list=sizes), path,
                lambda n, seed: token_feeds(n, seed, args.tokens))
    if key == "voice":
        import json
        base = "en/en_US/ljspeech/medium/en_US-ljspeech-medium.onnx"
        path, cfg = fetch("rhasspy/piper-voices", base), fetch("rhasspy/piper-voices", base + ".json")
        if path is None or cfg is None:
            return None
        with open(cfg) as f:
            ids = sorted({i for v in json.load(f)["phoneme_id_map"].values() for i in v if i > 3})
        names = ["input", "input_lengths", "scales"]
        sizes = [[1, args.phonemes], [1], [3]]
        return (lambda api: api.load_onnx(path, inputs=names, input_size_list=sizes), path,
                lambda n, seed: phoneme_feeds(n, seed, args.phonemes, ids))
    if key == "vocoder":
        voice = prepare("voice", tmp, args)
        if voice is None:
            return None
        path, phonemes = voice[1], voice[2]
        latent, frames = "/Mul_7_output_0", args.frames
        return (lambda api: api.load_onnx(path, inputs=[latent], input_size_list=[[1, 192, frames]],
                                          outputs=["output"]),
                path, lambda n, seed: latent_feeds(path, latent, phonemes(n, seed), frames))
    if key in ("wav2vec2", "whisper"):
        return prepare_speech(key, tmp, args)
    if key == "detr":
        return prepare_detr(tmp)
    if key == "dinov2":
        return prepare_dinov2(tmp)
    if key in ("mpnet", "mminilm"):
        return prepare_encoder(key, tmp, args)
    if key in HEAD_REPOS:
        return prepare_head(key, tmp, args)
    depth = {"resnet18": 18, "resnet50": 50}[key]
    weights = fetch(f"timm/resnet{depth}.a1_in1k", "model.safetensors")
    if weights is None:
        return None
    import torch
    net = load_weights(resnet(depth), weights)
    script = os.path.join(tmp, f"{key}.pt")
    with torch.no_grad():
        torch.jit.trace(net, torch.zeros(1, 3, HW, HW), check_trace=False).save(script)
    prepare.torch_nets[key] = net
    return (lambda api: api.load_pytorch(script, [[1, 3, HW, HW]]), None, image_feeds)


prepare.torch_nets = {}


def speech_nets():
    """wav2vec2's CTC recogniser and whisper-tiny's encoder, written with the hub's key names."""
    import torch
    from torch import nn
    F = nn.functional

    class Attention(nn.Module):
        def __init__(self, dim, heads, key_bias=True):
            super().__init__()
            self.heads = heads
            self.q_proj, self.v_proj, self.out_proj = nn.Linear(dim, dim), nn.Linear(dim, dim), nn.Linear(dim, dim)
            self.k_proj = nn.Linear(dim, dim, bias=key_bias)

        def forward(self, x):
            b, t, d = x.shape
            split = lambda y: y.reshape(b, t, self.heads, d // self.heads).transpose(1, 2)  # noqa: E731
            w = split(self.q_proj(x)) @ split(self.k_proj(x)).transpose(-1, -2) / (d // self.heads) ** 0.5
            return self.out_proj((w.softmax(-1) @ split(self.v_proj(x))).transpose(1, 2).reshape(b, t, d))

    class Wav2VecLayer(nn.Module):  # post-norm
        def __init__(self):
            super().__init__()
            self.attention, self.layer_norm = Attention(768, 12), nn.LayerNorm(768)
            self.feed_forward = nn.Module()
            self.feed_forward.intermediate_dense = nn.Linear(768, 3072)
            self.feed_forward.output_dense = nn.Linear(3072, 768)
            self.final_layer_norm = nn.LayerNorm(768)

        def forward(self, x):
            x, f = self.layer_norm(x + self.attention(x)), self.feed_forward
            return self.final_layer_norm(x + f.output_dense(F.gelu(f.intermediate_dense(x))))

    class Wav2Vec2(nn.Module):
        def __init__(self):
            super().__init__()
            w = self.wav2vec2 = nn.Module()
            w.feature_extractor = nn.Module()
            w.feature_extractor.conv_layers = nn.ModuleList()
            for i, (k, s) in enumerate(zip((10, 3, 3, 3, 3, 2, 2), (5, 2, 2, 2, 2, 2, 2))):
                m = nn.Module()
                m.conv = nn.Conv1d(1 if i == 0 else 512, 512, k, s, bias=False)
                if i == 0:
                    m.layer_norm = nn.GroupNorm(512, 512)
                w.feature_extractor.conv_layers.append(m)
            w.feature_projection = nn.Module()
            w.feature_projection.layer_norm, w.feature_projection.projection = nn.LayerNorm(512), nn.Linear(512, 768)
            e = w.encoder = nn.Module()
            e.pos_conv_embed = nn.Module()
            e.pos_conv_embed.conv = nn.Conv1d(768, 768, 128, padding=64, groups=16)
            e.layer_norm, e.layers = nn.LayerNorm(768), nn.ModuleList(Wav2VecLayer() for _ in range(12))
            self.lm_head = nn.Linear(768, 32)

        def forward(self, audio):
            x = audio[:, None]
            for i, m in enumerate(self.wav2vec2.feature_extractor.conv_layers):
                x = F.gelu(m.layer_norm(m.conv(x)) if i == 0 else m.conv(x))
            p, e = self.wav2vec2.feature_projection, self.wav2vec2.encoder
            x = p.projection(p.layer_norm(x.transpose(1, 2)))
            pos = F.gelu(e.pos_conv_embed.conv(x.transpose(1, 2))[:, :, :-1])  # an even kernel's extra step
            x = e.layer_norm(x + pos.transpose(1, 2))
            for layer in e.layers:
                x = layer(x)
            return self.lm_head(x)

    class WhisperLayer(nn.Module):  # pre-norm
        def __init__(self):
            super().__init__()
            self.self_attn, self.self_attn_layer_norm = Attention(384, 6, key_bias=False), nn.LayerNorm(384)
            self.fc1, self.fc2, self.final_layer_norm = nn.Linear(384, 1536), nn.Linear(1536, 384), nn.LayerNorm(384)

        def forward(self, x):
            x = x + self.self_attn(self.self_attn_layer_norm(x))
            return x + self.fc2(F.gelu(self.fc1(self.final_layer_norm(x))))

    class WhisperEncoder(nn.Module):
        def __init__(self):
            super().__init__()
            self.model = nn.Module()
            e = self.model.encoder = nn.Module()
            e.conv1, e.conv2 = nn.Conv1d(80, 384, 3, padding=1), nn.Conv1d(384, 384, 3, 2, padding=1)
            e.embed_positions = nn.Embedding(1500, 384)
            e.layers, e.layer_norm = nn.ModuleList(WhisperLayer() for _ in range(4)), nn.LayerNorm(384)

        def forward(self, mel):
            e = self.model.encoder
            x = F.gelu(e.conv2(F.gelu(e.conv1(mel)))).transpose(1, 2)
            x = x + e.embed_positions.weight[:x.shape[1]]  # as many positions as frames
            for layer in e.layers:
                x = layer(x)
            return e.layer_norm(x)
    return Wav2Vec2, WhisperEncoder


def speech_weights(net, path):
    """The hub's weights into `net`, every parameter of `net` from them; wav2vec2's positional
    convolution is stored weight-normed (a gain per kernel step over the other axes)."""
    import torch
    from safetensors.torch import load_file
    state = load_file(path)
    key = "wav2vec2.encoder.pos_conv_embed.conv.weight"
    if key + "_v" in state:
        v, g = state.pop(key + "_v"), state.pop(key + "_g")
        state[key] = v * (g / torch.linalg.vector_norm(v, dim=(0, 1), keepdim=True))
    missing = sorted(set(net.state_dict()) - set(state))
    if missing:
        raise RuntimeError(f"the weights at {path} do not fit the network: missing {missing[:5]}")
    net.load_state_dict({k: state[k] for k in net.state_dict()})
    return net.eval()


def audio_feeds(n, seed, samples):
    """Normalised audio, as the recogniser takes it: noise and rising chirps in turn."""
    rng = np.random.default_rng(seed)
    t = np.arange(samples) / 16000
    out = []
    for k in range(n):
        a = rng.standard_normal(samples) if k % 2 == 0 else np.sin(
            2 * np.pi * (rng.uniform(100, 400) + rng.uniform(500, 3000) * t) * t) + 0.05 * rng.standard_normal(samples)
        out.append({"audio": ((a - a.mean()) / (a.std() + 1e-7))[None].astype(np.float32)})
    return out


def mel_feeds(n, seed):
    """Log-mel frames in the encoder's range (about -1.5 to 1.5)."""
    rng = np.random.default_rng(seed)
    return [{"mel": np.clip(rng.standard_normal((1, 80, 3000)) * 0.4 - 0.3, -1.5, 1.5).astype(np.float32)}
            for _ in range(n)]


def prepare_speech(key, tmp, args):
    repo = {"wav2vec2": "facebook/wav2vec2-base-960h", "whisper": "openai/whisper-tiny"}[key]
    weights = fetch(repo, "model.safetensors")
    if weights is None:
        return None
    import torch
    wav2vec2, whisper = speech_nets()
    net = speech_weights((wav2vec2 if key == "wav2vec2" else whisper)(), weights)
    name, size, feeds = (("audio", [1, args.samples], lambda n, seed: audio_feeds(n, seed, args.samples))
                         if key == "wav2vec2" else ("mel", [1, 80, 3000], mel_feeds))
    path = os.path.join(tmp, key + ".onnx")
    with torch.no_grad():
        torch.onnx.export(net, (torch.from_numpy(feeds(1, 0)[0][name]),), path, input_names=[name],
                          output_names=["out"], dynamic_axes={name: {len(size) - 1: "n"}, "out": {1: "t"}},
                          opset_version=17, dynamo=False)
    return (lambda api: api.load_onnx(path, inputs=[name], input_size_list=[size]), path, feeds)


# ---- the detector, with the hub's key names ----
DETR_SETS = [[[1, 3, 320, 320]], [[1, 3, 256, 384]]]


def detr_net():
    import math
    import torch
    from torch import nn

    class Attention(nn.Module):
        def __init__(self, d=256, heads=8):
            super().__init__()
            self.heads = heads
            self.q_proj, self.k_proj, self.v_proj, self.out_proj = (nn.Linear(d, d) for _ in range(4))

        def forward(self, q, k, v):
            b, n, d = q.shape
            split = lambda y: y.reshape(b, -1, self.heads, d // self.heads).transpose(1, 2)  # noqa: E731
            w = split(self.q_proj(q) * (d // self.heads) ** -0.5) @ split(self.k_proj(k)).transpose(-1, -2)
            return self.out_proj((w.softmax(-1) @ split(self.v_proj(v))).transpose(1, 2).reshape(b, n, d))

    class Layer(nn.Module):  # post-norm; the decoder's also attends to the encoder's output
        def __init__(self, decoder):
            super().__init__()
            self.self_attn, self.self_attn_layer_norm = Attention(), nn.LayerNorm(256)
            if decoder:
                self.encoder_attn, self.encoder_attn_layer_norm = Attention(), nn.LayerNorm(256)
            self.fc1, self.fc2, self.final_layer_norm = nn.Linear(256, 2048), nn.Linear(2048, 256), nn.LayerNorm(256)

        def forward(self, x, pos, memory=None, memory_pos=None):
            x = self.self_attn_layer_norm(x + self.self_attn(x + pos, x + pos, x))
            if memory is not None:
                x = self.encoder_attn_layer_norm(x + self.encoder_attn(x + pos, memory + memory_pos, memory))
            return self.final_layer_norm(x + self.fc2(torch.relu(self.fc1(x))))

    def sine_positions(feature):
        """The model's sine embedding of an all-ones mask of the feature map's size."""
        mask = torch.ones_like(feature[:, 0])
        y, x = mask.cumsum(1), mask.cumsum(2)
        y, x = y / (y[:, -1:, :] + 1e-6) * 2 * math.pi, x / (x[:, :, -1:] + 1e-6) * 2 * math.pi
        t = 10000.0 ** (2 * torch.div(torch.arange(128, dtype=torch.float32), 2, rounding_mode="floor") / 128)
        px, py = x[..., None] / t, y[..., None] / t
        px = torch.stack((px[..., 0::2].sin(), px[..., 1::2].cos()), dim=4).flatten(3)
        py = torch.stack((py[..., 0::2].sin(), py[..., 1::2].cos()), dim=4).flatten(3)
        return torch.cat((py, px), dim=3).flatten(1, 2)

    class Detr(nn.Module):
        def __init__(self):
            super().__init__()
            m = self.model = nn.Module()
            m.backbone = nn.Module()
            m.backbone.conv_encoder = nn.Module()
            m.backbone.conv_encoder.model = resnet(50)
            del m.backbone.conv_encoder.model.fc
            m.input_projection = nn.Conv2d(2048, 256, 1)
            m.query_position_embeddings = nn.Embedding(100, 256)
            m.encoder, m.decoder = nn.Module(), nn.Module()
            m.encoder.layers = nn.ModuleList(Layer(False) for _ in range(6))
            m.decoder.layers = nn.ModuleList(Layer(True) for _ in range(6))
            m.decoder.layernorm = nn.LayerNorm(256)
            self.class_labels_classifier = nn.Linear(256, 92)
            self.bbox_predictor = nn.Module()
            self.bbox_predictor.layers = nn.ModuleList([nn.Linear(256, 256), nn.Linear(256, 256), nn.Linear(256, 4)])

        def forward(self, pixel_values):
            m, r = self.model, self.model.backbone.conv_encoder.model
            x = r.maxpool(torch.relu(r.bn1(r.conv1(pixel_values))))
            feature = r.layer4(r.layer3(r.layer2(r.layer1(x))))
            pos = sine_positions(feature)
            x = m.input_projection(feature).flatten(2).transpose(1, 2)
            for layer in m.encoder.layers:
                x = layer(x, pos)
            queries = m.query_position_embeddings.weight.unsqueeze(0)
            h = torch.zeros_like(queries)
            for layer in m.decoder.layers:
                h = layer(h, queries, x, pos)
            h = m.decoder.layernorm(h)
            b = self.bbox_predictor.layers
            return self.class_labels_classifier(h), b[2](torch.relu(b[1](torch.relu(b[0](h))))).sigmoid()
    return Detr()


def picture_feed(img, rng, rectangles):
    """`img` (HWC, values in 0 to 1) with `rectangles` coloured rectangles and some grain, as an
    ImageNet-normalised feed."""
    h, w = img.shape[:2]
    for _ in range(rectangles):
        y, x = rng.integers(0, h * 3 // 4), rng.integers(0, w * 3 // 4)
        img[y:y + rng.integers(h // 8, h // 3), x:x + rng.integers(w // 8, w // 3)] = rng.uniform(0, 1, 3)
    img += 0.02 * rng.standard_normal(img.shape).astype(img.dtype)
    x = np.clip(img, 0, 1).transpose(2, 0, 1)[None].astype(np.float32)
    return {"pixel_values": ((x - MEAN) / STD).astype(np.float32)}


def rectangle_feeds(n, seed, hw=(320, 320)):
    """Grey pictures with two to four coloured rectangles and some grain, ImageNet-normalised."""
    rng = np.random.default_rng(seed)
    return [picture_feed(np.full((*hw, 3), 0.5, np.float32), rng, int(rng.integers(2, 5))) for _ in range(n)]


def prepare_detr(tmp):
    weights = fetch("facebook/detr-resnet-50", "model.safetensors")
    if weights is None:
        return None
    import torch
    net = load_weights(detr_net(), weights)
    path = os.path.join(tmp, "detr.onnx")
    with torch.no_grad():
        torch.onnx.export(net, (torch.from_numpy(rectangle_feeds(1, 0)[0]["pixel_values"]),), path,
                          input_names=["pixel_values"], output_names=["logits", "pred_boxes"],
                          dynamic_axes={"pixel_values": {2: "h", 3: "w"}}, opset_version=17, dynamo=False)
    size = DETR_SETS[0][0]
    return (lambda api: api.load_onnx(path, inputs=["pixel_values"], input_size_list=[size]), path,
            rectangle_feeds)


def built_under_sets(path, sets, quant, dataset):
    """A VEXO object with the model at `path` built under the shape sets `sets` (int8 over
    `dataset`) and its runtime started, and the start of the report line with the seconds;
    (None, None) with the failure printed where a step failed."""
    from vexo.api.vexo_api import VEXO
    api = VEXO()
    api.config(target_platform="sx900", dynamic_input=sets)
    cwd = os.getcwd()
    os.chdir(os.path.dirname(dataset))
    t0 = time.perf_counter()
    try:
        assert api.load_onnx(path) == 0
        assert api.build(do_quantization=quant, dataset=dataset if quant else None) == 0
        assert api.init_runtime() == 0
    except Exception as e:
        print(f"  {'int8' if quant else 'float'} build under two shape sets FAILED: {type(e).__name__}: "
              f"{last_line(e)}")
        return None, None
    finally:
        os.chdir(cwd)
    return api, f"  {'int8' if quant else 'float'} build under two shape sets {time.perf_counter() - t0:.1f} s;"


def detr_sets(path, args, tmp):
    """Float and int8 builds of the exported detector under both shape sets; per set and
    output, the simulator against onnxruntime. False where a step failed."""
    ref = plain(path)
    calib = rectangle_feeds(args.calib, 1)
    dataset = write_dataset(calib, ["pixel_values"], os.path.join(tmp, "detr_sets_data"))
    for quant in (False, True):
        api, line = built_under_sets(path, DETR_SETS, quant, dataset)
        if api is None:
            return False
        for k, shape_set in enumerate(DETR_SETS):
            feeds = rectangle_feeds(args.tests, 3 + k, tuple(shape_set[0][2:]))
            figures = []
            for feed in feeds:
                want = ref.run(None, feed)
                got = api.inference([feed["pixel_values"]], ["nchw"])
                figures.append([cosine(g, w) if quant else
                                float(np.abs(np.asarray(g, np.float32).reshape(w.shape) - w).max() / np.abs(w).max())
                                for g, w in zip(got, want)])
            logits, boxes = zip(*figures)
            what = "cosine, mean (lowest)" if quant else "largest difference / largest output"
            pick = (lambda v: f"{np.mean(v):.4f} ({min(v):.4f})") if quant else (lambda v: f"{max(v):.1e}")
            line += f" {shape_set[0][2]}x{shape_set[0][3]}: logits {pick(logits)}, boxes {pick(boxes)};"
        print(f"{line[:-1]} ({what}, {args.tests} held-out pictures per set)", flush=True)
        api.release()
    return True


# ---- DINOv2, with the hub's key names ----
DINO_SETS = [[[1, 3, 224, 224]], [[1, 3, 280, 420]]]


def dinov2_net(d=384, heads=6, depth=12, patch=14, grid=37):
    """facebook/dinov2-small: 14 x 14 patches, a class token, layer scale, and its 37 x 37
    position table interpolated (bicubic) in the graph to the image's patch grid. The hub's
    forward asks for antialiasing, which PyTorch's TorchScript exporter cannot write: it is
    left out here, as a user exporting the model must."""
    import math
    import torch
    from torch import nn

    def module(**parts):
        m = nn.Module()
        for k, v in parts.items():
            setattr(m, k, v)
        return m

    class Layer(nn.Module):
        def __init__(self):
            super().__init__()
            self.norm1, self.norm2 = nn.LayerNorm(d, eps=1e-6), nn.LayerNorm(d, eps=1e-6)
            self.attention = module(attention=module(query=nn.Linear(d, d), key=nn.Linear(d, d), value=nn.Linear(d, d)),
                                    output=module(dense=nn.Linear(d, d)))
            self.layer_scale1 = module(lambda1=nn.Parameter(torch.ones(d)))
            self.layer_scale2 = module(lambda1=nn.Parameter(torch.ones(d)))
            self.mlp = module(fc1=nn.Linear(d, 4 * d), fc2=nn.Linear(4 * d, d))

        def forward(self, x):
            a, h = self.attention.attention, self.norm1(x)
            b, n, _ = h.shape
            split = lambda y: y.reshape(b, n, heads, d // heads).transpose(1, 2)  # noqa: E731
            w = (split(a.query(h)) @ split(a.key(h)).transpose(-1, -2)) / math.sqrt(d // heads)
            y = (w.softmax(-1) @ split(a.value(h))).transpose(1, 2).reshape(b, n, d)
            x = x + self.layer_scale1.lambda1 * self.attention.output.dense(y)
            return x + self.layer_scale2.lambda1 * self.mlp.fc2(nn.functional.gelu(self.mlp.fc1(self.norm2(x))))

    class Dinov2(nn.Module):
        def __init__(self):
            super().__init__()
            self.embeddings = module(cls_token=nn.Parameter(torch.zeros(1, 1, d)),
                                     mask_token=nn.Parameter(torch.zeros(1, d)),
                                     position_embeddings=nn.Parameter(torch.zeros(1, grid * grid + 1, d)),
                                     patch_embeddings=module(projection=nn.Conv2d(3, d, patch, patch)))
            self.encoder = module(layer=nn.ModuleList(Layer() for _ in range(depth)))
            self.layernorm = nn.LayerNorm(d, eps=1e-6)

        def forward(self, pixel_values):
            e = self.embeddings
            size = (pixel_values.shape[2] // patch, pixel_values.shape[3] // patch)
            if torch.jit.is_tracing():  # the hub's: sizes kept as tensors, so the export computes them
                size = tuple(torch.as_tensor(s).to(torch.int64) for s in size)
            x = e.patch_embeddings.projection(pixel_values).flatten(2).transpose(1, 2)
            x = torch.cat((e.cls_token.expand(x.shape[0], -1, -1), x), dim=1)
            table = e.position_embeddings[:, 1:].reshape(1, grid, grid, d).permute(0, 3, 1, 2)
            table = nn.functional.interpolate(table, size=size, mode="bicubic", align_corners=False)
            x = x + torch.cat((e.position_embeddings[:, :1], table.permute(0, 2, 3, 1).reshape(1, -1, d)), dim=1)
            for layer in self.encoder.layer:
                x = layer(x)
            return self.layernorm(x)
    return Dinov2()


def dino_feeds(n, seed, hw=(224, 224)):
    """Broad colour gradients with a few rectangles and some grain, ImageNet-normalised."""
    rng = np.random.default_rng(seed)
    h, w = hw
    yy, xx = np.meshgrid(np.linspace(0, 1, h), np.linspace(0, 1, w), indexing="ij")
    out = []
    for _ in range(n):
        f, p = rng.uniform(0.5, 3, (3, 2)), rng.uniform(0, 6, (3, 2))
        img = np.stack([0.5 + 0.4 * np.sin(f[c, 0] * yy + p[c, 0]) * np.cos(f[c, 1] * xx + p[c, 1])
                        for c in range(3)], -1)
        out.append(picture_feed(img, rng, int(rng.integers(1, 4))))
    return out


def prepare_dinov2(tmp):
    weights = fetch("facebook/dinov2-small", "model.safetensors")
    if weights is None:
        return None
    import torch
    net = load_weights(dinov2_net(), weights)
    path = os.path.join(tmp, "dinov2.onnx")
    with torch.no_grad():
        torch.onnx.export(net, (torch.from_numpy(dino_feeds(1, 0)[0]["pixel_values"]),), path,
                          input_names=["pixel_values"], output_names=["last_hidden_state"],
                          dynamic_axes={"pixel_values": {0: "batch", 2: "height", 3: "width"},
                                        "last_hidden_state": {0: "batch", 1: "tokens"}},
                          opset_version=17, dynamo=False)
    size = DINO_SETS[0][0]
    return (lambda api: api.load_onnx(path, inputs=["pixel_values"], input_size_list=[size]), path, dino_feeds)


def dinov2_sets(path, args, tmp):
    """Float and int8 builds of the exported DINOv2 under both shape sets; per set the
    simulator against onnxruntime, the class token and the patch tokens apart. False where a
    step failed."""
    ref = plain(path)
    big = max(DINO_SETS, key=lambda s: np.prod(s[0]))[0]
    dataset = write_dataset(dino_feeds(args.calib, 1, tuple(big[2:])), ["pixel_values"],
                            os.path.join(tmp, "dinov2_sets_data"))
    for quant in (False, True):
        api, line = built_under_sets(path, DINO_SETS, quant, dataset)
        if api is None:
            return False
        for shape_set in DINO_SETS:
            hw = tuple(shape_set[0][2:])
            figures = []
            for feed in dino_feeds(args.tests, 3 + hw[0] + hw[1], hw):
                want = ref.run(None, feed)[0]
                got = np.asarray(api.inference([feed["pixel_values"]], ["nchw"])[0], np.float32).reshape(want.shape)
                top = np.abs(want).max()
                figures.append([cosine(got[:, k], want[:, k]) if quant else
                                float(np.abs(got[:, k] - want[:, k]).max() / top) for k in (0, slice(1, None))])
            cls, patches = zip(*figures)
            pick = (lambda v: f"{np.mean(v):.4f} ({min(v):.4f})") if quant else (lambda v: f"{max(v):.1e}")
            line += f" {hw[0]}x{hw[1]}: class token {pick(cls)}, patch tokens {pick(patches)};"
        what = "cosine, mean (lowest)" if quant else "largest difference / largest output"
        print(f"{line[:-1]} ({what}, {args.tests} held-out pictures per set)", flush=True)
        api.release()
    return True


# ---- measuring ----
def quiet():
    import logging
    from vexo.api.vexo_log import VEXOLog
    logging.getLogger().setLevel(logging.ERROR)  # onnxruntime's quantiser notes per weight
    VEXOLog.h_stdout.setLevel(50)  # the build's progress lines would bury the figures


def new_api():
    from vexo.api.vexo_api import VEXO
    api = VEXO()
    api.config(target_platform="sx900")
    return api


def imported(load):
    """A fresh API object with the model imported, and the import's seconds."""
    api = new_api()
    t0 = time.perf_counter()
    assert load(api) == 0
    return api, time.perf_counter() - t0


def rewrite(api):
    """The build's rewrites on the imported graph of `api`, in the build's order; their seconds."""
    from vexo.api import pass_driver
    b = api.base
    t0 = time.perf_counter()
    opt = pass_driver.GraphOptimizer(b.ir, b.inputs_meta, b.input_feed, b.ori_outputs)
    opt.base_optimize(b.ir_opset)
    opt.fold_constant(b.qat_inf)
    b._update_meta_with_ir()
    opt.correct_ops(b.qat_inf)
    opt.fuse_ops(passes_dis=[])
    return time.perf_counter() - t0


def plain(model):
    """onnxruntime on `model` (a path or bytes) with its graph optimisations off."""
    import onnxruntime as ort
    opts = ort.SessionOptions()
    opts.log_severity_level = 3
    opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])


def meaning(api, float_bytes, feeds):
    """The largest difference of the rewritten graph's outputs to the imported graph's, both
    with onnxruntime's graph optimisations off, and the largest output, over `feeds`."""
    import onnxruntime as ort
    from vexo.api.session import Session
    ref = plain(float_bytes)
    ours = Session(api.base.ir)
    ours.engine_options = {"graph_optimization_level": ort.GraphOptimizationLevel.ORT_DISABLE_ALL}
    names = [i.name for i in ours.get_inputs()]
    worst, top = 0.0, 0.0
    for feed in feeds:
        want = ref.run(None, feed)
        got = ours.run({n: feed[n] for n in names})
        for w, g in zip(want, got):
            if w.shape != np.shape(g):
                return float("inf"), 1.0, f"output shape {list(np.shape(g))}, the imported graph's {list(w.shape)}"
            worst = max(worst, float(np.max(np.abs(w.astype(np.float64) - g))))
            top = max(top, float(np.max(np.abs(w))))
    return worst, top, None


def last_line(e):
    """The last line of an error's text, where the toolkit's errors say what is wrong."""
    lines = [ln.strip() for ln in str(e).strip().splitlines() if ln.strip()]
    return lines[-1][:300] if lines else ""


def cosine(a, b):
    a, b = np.ravel(a).astype(np.float64), np.ravel(b).astype(np.float64)
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b) + 1e-30))


def write_dataset(feeds, names, folder):
    """The calibration feeds as .npy files, one line per sample, the inputs in `names` order."""
    os.makedirs(folder, exist_ok=True)
    lines = []
    for k, feed in enumerate(feeds):
        files = []
        for j, n in enumerate(names):
            files.append(f"s{k}_{j}.npy")
            np.save(os.path.join(folder, files[-1]), feed[n])
        lines.append(" ".join(files))
    path = os.path.join(folder, "dataset.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def build_ours(load, dataset):
    """The whole int8 build with default settings; the API object, the seconds and whether it
    ran to the written model (else to the compiler hand-off, where the compiler is absent)."""
    api = new_api()
    assert load(api) == 0
    cwd = os.getcwd()
    os.chdir(os.path.dirname(dataset))
    t0 = time.perf_counter()
    whole = True
    try:
        assert api.build(dataset=dataset) == 0
    except ValueError as e:
        if "is not built yet" not in str(e):
            raise
        whole = False
    finally:
        seconds = time.perf_counter() - t0
        os.chdir(cwd)
    return api, seconds, whole


def build_theirs(float_path, feeds, tmp):
    """onnxruntime's QDQ model of the float model (MinMax, per-channel int8) after its
    pre-processing, and the seconds of both."""
    cwd = os.getcwd()
    os.chdir(tmp)  # its shape inference leaves files in the working folder when it fails
    try:
        return _quantize_static(float_path, feeds, tmp)
    finally:
        os.chdir(cwd)


def _quantize_static(float_path, feeds, tmp):
    import onnx
    from onnx import version_converter
    from ort_build import quantize_qdq_int8
    pre, out = os.path.join(tmp, "pre.onnx"), os.path.join(tmp, "qdq.onnx")
    t0 = time.perf_counter()
    model = onnx.load(float_path)
    opset = next(o.version for o in model.opset_import if o.domain in ("", "ai.onnx"))
    if opset < 13:  # per-channel DequantizeLinear needs opset 13; the quantiser does not raise it
        float_path = os.path.join(tmp, "opset13.onnx")
        onnx.save(version_converter.convert_version(model, 13), float_path)
    quantize_qdq_int8(float_path, feeds, pre, out)
    return out, time.perf_counter() - t0


def per_sample(runs_by_name, feeds, runs):
    """Per runner, the median over `runs` passes of the seconds per sample."""
    from ort_build import per_pass_median
    return per_pass_median(runs_by_name, feeds, runs)


def bench_model(key, args, tmp):
    import onnx
    import onnxruntime as ort
    from ort_build import best_session_build
    print(f"\n{key}:", flush=True)
    made = prepare(key, tmp, args)
    if made is None:
        return True
    load, _, feeds_of = made
    ok = True

    # The import.
    loads = []
    for _ in range(args.runs):
        api, seconds = imported(load)
        loads.append(seconds)
    # The imported graph, its weights in it (the graph keeps them aside): the float model of the
    # comparisons, and onnxruntime's model where the hub's file is not an ONNX one.
    imported_path = os.path.join(tmp, f"{key}_imported.onnx")
    api.base.ir.save_onnx(imported_path)
    model = onnx.load(imported_path)
    # A cut model lists its weights among the graph's inputs too, which keeps onnxruntime from
    # folding and pre-packing them: the float model a user would run has them as weights only.
    weights = {t.name for t in model.graph.initializer}
    if any(i.name in weights for i in model.graph.input):
        kept = [i for i in model.graph.input if i.name not in weights]
        del model.graph.input[:]
        model.graph.input.extend(kept)
        onnx.save(model, imported_path)
    float_bytes = model.SerializeToString()
    # onnxruntime's quantiser and the float timing take the imported graph too: its inputs
    # have the sizes the build fixed, where the hub's file leaves them open.
    float_path = imported_path
    names = [i.name for i in plain(float_bytes).get_inputs()]
    if len(names) == 1:  # the traced ResNets name their input as TorchScript does
        made_feeds = feeds_of
        feeds_of = lambda n, seed: [{names[0]: next(iter(f.values()))} for f in made_feeds(n, seed)]  # noqa: E731
    feeds = feeds_of(args.inputs, 2)
    line = f"  import: {len(model.graph.node)} nodes in {statistics.median(loads):.2f} s (median of {args.runs})"
    net = prepare.torch_nets.get(key)
    if net is not None:
        import torch
        ref = plain(float_bytes)
        with torch.no_grad():
            diff = max(float(np.max(np.abs(net(torch.from_numpy(f[names[0]])).numpy() - ref.run(None, f)[0])))
                       for f in feeds)
        line += f"; imported graph against PyTorch: largest difference {diff:.2e}"
    print(line, flush=True)

    # The rewrites and their meaning.
    t_rw = []
    for _ in range(args.runs):
        api, _ = imported(load)
        try:
            t_rw.append(rewrite(api))
        except ValueError as e:
            # The toolkit's refusal of a model it cannot hold, saying why (the whole voice).
            print(f"  rewrites refused: {last_line(e)}")
            return True
        except Exception as e:
            print(f"  rewrites FAILED: {type(e).__name__}: {last_line(e)}")
            return False
    t_ort = best_session_build(model, args.runs)
    n_after = len(api.base.ir.model.graph.node)
    print(f"  rewrites (base optimisation, folding, correction, fusion): {len(model.graph.node)} -> {n_after} nodes "
          f"in {statistics.median(t_rw):.2f} s (median of {args.runs}); onnxruntime session build, all "
          f"optimisations, {t_ort:.2f} s (best of {args.runs}); ratio {statistics.median(t_rw) / t_ort:.1f}",
          flush=True)
    worst, top, why = meaning(api, float_bytes, feeds)
    verdict = "same meaning" if why is None and worst <= 1e-4 * max(top, 1.0) else "MEANING CHANGED"
    ok = ok and verdict == "same meaning"
    print(f"  meaning on {len(feeds)} inputs: largest difference {worst:.2e} (largest output {top:.3g})"
          f"{'; ' + why if why else ''}: {verdict}", flush=True)

    # The int8 build beside onnxruntime's quantiser.
    calib = feeds_of(args.calib, 1)
    dataset = write_dataset(calib, names, os.path.join(tmp, key + "_data"))
    ours, theirs = [], []
    for _ in range(args.runs):
        try:
            built, seconds, whole = build_ours(load, dataset)
        except Exception as e:
            print(f"  int8 build FAILED: {type(e).__name__}: {last_line(e)}")
            return False
        ours.append(seconds)
        try:
            qdq, t_theirs = build_theirs(float_path, calib, tmp)
            theirs.append(t_theirs)
        except Exception as e:
            qdq = None
            print(f"  onnxruntime's quantize_static failed: {type(e).__name__}: {last_line(e)}")
    what = "to the written model" if whole else "to the compiler hand-off"
    line = f"  int8 build ({args.calib} samples, {what}): {statistics.median(ours):.2f} s"
    if theirs:
        line += (f"; quant_pre_process + quantize_static {statistics.median(theirs):.2f} s; "
                 f"ratio {statistics.median(ours) / statistics.median(theirs):.2f}")
    print(line + f" (medians of {args.runs})", flush=True)

    # The simulator beside the float model.
    from vexo.api.simulator import Simulator
    sim = Simulator(built.base, log=False)
    attrs = built.base.inputs_meta["attrs"]
    sim_names = sorted(built.base.ir.inputs, key=lambda n: attrs[n]["idx"])
    fmt = ["nchw"] * len(sim_names)
    keep = [0] * len(sim_names)

    def run_sim(feed):
        return sim.inference([feed[n] for n in sim_names], fmt, keep)
    opts = ort.SessionOptions()
    opts.log_severity_level = 3
    f_sess = ort.InferenceSession(float_path, opts, providers=["CPUExecutionProvider"])
    try:
        run_sim(feeds[0])
    except Exception as e:
        print(f"  simulator FAILED: {type(e).__name__}: {last_line(e)}")
        return False
    f_sess.run(None, feeds[0])
    t = per_sample({"sim": run_sim, "float": lambda f: f_sess.run(None, f)}, feeds, args.runs)
    print(f"  simulator {t['sim'] * 1e3:.1f} ms/sample; onnxruntime float {t['float'] * 1e3:.1f} ms/sample "
          f"(its default threads, as the simulator's engines); ratio {t['sim'] / t['float']:.2f}", flush=True)
    tests = feeds_of(args.tests, 3) if net is not None else feeds
    ref = plain(float_bytes)
    refs = [ref.run(None, f)[0] for f in tests]
    sims = [np.asarray(run_sim(f)[0], np.float32).reshape(r.shape) for f, r in zip(tests, refs)]
    cos = [cosine(s, r) for s, r in zip(sims, refs)]
    line = f"  simulator against the float model on {len(tests)} {'held-out ' if net is not None else ''}inputs: "
    if net is not None:
        agree = np.mean([int(np.argmax(s) == np.argmax(r)) for s, r in zip(sims, refs)])
        # How sure the float model is of its own top class: on pictures made by code the
        # classes lie close, and a small change of the scores can swap the first two.
        sure = np.mean([np.exp(r.max() - r.max()) / np.exp(r - r.max()).sum() for r in refs])
        line += f"top-1 agreement {agree:.0%} (the float model's own top-1 probability {sure:.2f} on average), "
    line += f"mean cosine {np.mean(cos):.4f} (lowest {min(cos):.4f})"
    if qdq is not None:
        q = plain(qdq)
        qs = [q.run(None, f)[0] for f in tests]
        line += f"; onnxruntime QDQ: mean cosine {np.mean([cosine(a, r) for a, r in zip(qs, refs)]):.4f}"
        if net is not None:
            line += f", top-1 agreement {np.mean([int(np.argmax(a) == np.argmax(r)) for a, r in zip(qs, refs)]):.0%}"
    print(line, flush=True)
    if key == "detr":
        ok = detr_sets(made[1], args, tmp) and ok
    if key == "dinov2":
        ok = dinov2_sets(made[1], args, tmp) and ok
    if key in HEAD_REPOS:
        ok = head_sets(key, args, tmp) and ok
    return ok


# ---- task heads of the BERT family, with the hub's key names ----
HEAD_REPOS = {"ner": "dslim/bert-base-NER", "squad": "distilbert/distilbert-base-cased-distilled-squad",
              "rerank": "cross-encoder/ms-marco-MiniLM-L6-v2"}
# A batch of two at 40 tokens, one at 16 (the re-ranker's query and passage need 24).
HEAD_SETS = {"ner": [[2, 40], [1, 16]], "squad": [[2, 40], [1, 16]], "rerank": [[3, 40], [1, 24]]}
NER_SENTENCES = [
    "John Smith works for Google in London .", "Angela Merkel met Emmanuel Macron in Berlin on Monday .",
    "The United Nations opened an office in Nairobi .", "Maria flew from Madrid to Tokyo with Iberia .",
    "Apple hired a new chief in California .", "Pablo Picasso painted in Paris for many years .",
    "Siemens builds trains for Deutsche Bahn .", "Tom and Anna visited the British Museum ."]
QA_PAIRS = [
    ("Who wrote it ?", "Mary Jones wrote it ."),
    ("Who wrote the letter ?", "The letter was written by Mary Jones in Paris ."),
    ("Where did Tom live ?", "Tom lived in Oslo for ten years before he moved ."),
    ("What does Anna play ?", "Anna plays the violin in a small orchestra ."),
    ("Who founded the company ?", "The company was founded by Karl Benz in Mannheim ."),
    ("How many people came ?", "About three hundred people came to the meeting ."),
    ("What colour is the car ?", "Her old car is red and very fast ."),
    ("Which city hosted the games ?", "The games were hosted by Sydney in the year 2000 .")]
RERANK_QUERY = "how many people live in berlin"
RERANK_PASSAGES = [
    "Berlin has a population of about 3.7 million registered inhabitants in an area of 892 square kilometres .",
    "Berlin is well known for its museums , its night life and its many parks .",
    "New York City is the most populous city in the United States with over eight million people ."]
RERANK_PAIRS = [("what is the capital of france", "Paris is the capital of France ."),
                ("how do bees make honey", "Bees turn the nectar of flowers into honey ."),
                ("what do cats eat", "The train leaves the station at nine ."),
                ("how tall is mount everest", "Mount Everest rises 8849 metres above sea level ."),
                ("who painted the mona lisa", "Leonardo da Vinci painted the Mona Lisa .")]


def cased_wordpiece(vocab_path, lower):
    """Word pieces without the sentence's ends, cased unless `lower`; the vocabulary beside."""
    import re
    with open(vocab_path, encoding="utf-8") as f:
        vocab = {w.rstrip("\n"): i for i, w in enumerate(f)}

    def ids(text):
        out = []
        for word in re.findall(r"\w+|[^\w\s]", text.lower() if lower else text):
            start, pieces = 0, []
            while start < len(word):
                end = len(word)
                while end > start and (("##" if start else "") + word[start:end]) not in vocab:
                    end -= 1
                if end == start:
                    pieces = [vocab["[UNK]"]]
                    break
                pieces.append(vocab[("##" if start else "") + word[start:end]])
                start = end
            out += pieces
        return out
    return ids, vocab


def head_nets():
    """BERT with a label per token or a pooled score, and DistilBERT's answer span head."""
    import math
    import torch
    from torch import nn
    F = nn.functional

    def module(**parts):
        m = nn.Module()
        for k, v in parts.items():
            setattr(m, k, v)
        return m

    def attend(x, q, k, v, heads, mask):
        b, t, d = x.shape
        split = lambda y: y.reshape(b, t, heads, d // heads).transpose(1, 2)  # noqa: E731
        w = split(q(x)) @ split(k(x)).transpose(-1, -2) / math.sqrt(d // heads)
        w = w + (1.0 - mask[:, None, None, :].float()) * torch.finfo(torch.float32).min  # the hub's mask
        return (w.softmax(-1) @ split(v(x))).transpose(1, 2).reshape(b, t, d)

    class Bert(nn.Module):
        def __init__(self, cfg, pooled):
            super().__init__()
            d, ff, eps, self.heads, self.pooled = (cfg["hidden_size"], cfg["intermediate_size"], cfg["layer_norm_eps"],
                                                  cfg["num_attention_heads"], pooled)
            lay = lambda: module(  # noqa: E731
                attention=module(self=module(query=nn.Linear(d, d), key=nn.Linear(d, d), value=nn.Linear(d, d)),
                                 output=module(dense=nn.Linear(d, d), LayerNorm=nn.LayerNorm(d, eps=eps))),
                intermediate=module(dense=nn.Linear(d, ff)),
                output=module(dense=nn.Linear(ff, d), LayerNorm=nn.LayerNorm(d, eps=eps)))
            self.bert = module(
                embeddings=module(word_embeddings=nn.Embedding(cfg["vocab_size"], d),
                                  position_embeddings=nn.Embedding(cfg["max_position_embeddings"], d),
                                  token_type_embeddings=nn.Embedding(cfg["type_vocab_size"], d),
                                  LayerNorm=nn.LayerNorm(d, eps=eps)),
                encoder=module(layer=nn.ModuleList(lay() for _ in range(cfg["num_hidden_layers"]))))
            if pooled:
                self.bert.pooler = module(dense=nn.Linear(d, d))
            self.classifier = nn.Linear(d, len(cfg["id2label"]))

        def forward(self, input_ids, attention_mask, token_type_ids):
            e = self.bert.embeddings
            pos = torch.arange(input_ids.shape[1]).unsqueeze(0)
            x = e.LayerNorm(e.word_embeddings(input_ids) + e.position_embeddings(pos) +
                            e.token_type_embeddings(token_type_ids))
            for lay in self.bert.encoder.layer:
                a = lay.attention
                y = attend(x, a.self.query, a.self.key, a.self.value, self.heads, attention_mask)
                x = a.output.LayerNorm(a.output.dense(y) + x)
                x = lay.output.LayerNorm(lay.output.dense(F.gelu(lay.intermediate.dense(x))) + x)
            return self.classifier(torch.tanh(self.bert.pooler.dense(x[:, 0])) if self.pooled else x)

    class DistilQA(nn.Module):
        def __init__(self, cfg):
            super().__init__()
            d, ff, self.heads = cfg["dim"], cfg["hidden_dim"], cfg["n_heads"]
            block = lambda: module(  # noqa: E731
                attention=module(q_lin=nn.Linear(d, d), k_lin=nn.Linear(d, d), v_lin=nn.Linear(d, d),
                                 out_lin=nn.Linear(d, d)),
                sa_layer_norm=nn.LayerNorm(d, eps=1e-12), ffn=module(lin1=nn.Linear(d, ff), lin2=nn.Linear(ff, d)),
                output_layer_norm=nn.LayerNorm(d, eps=1e-12))
            self.distilbert = module(
                embeddings=module(word_embeddings=nn.Embedding(cfg["vocab_size"], d),
                                  position_embeddings=nn.Embedding(cfg["max_position_embeddings"], d),
                                  LayerNorm=nn.LayerNorm(d, eps=1e-12)),
                transformer=module(layer=nn.ModuleList(block() for _ in range(cfg["n_layers"]))))
            self.qa_outputs = nn.Linear(d, 2)

        def forward(self, input_ids, attention_mask):
            e = self.distilbert.embeddings
            pos = torch.arange(input_ids.shape[1]).unsqueeze(0)
            x = e.LayerNorm(e.word_embeddings(input_ids) + e.position_embeddings(pos))
            for b in self.distilbert.transformer.layer:
                a = b.attention
                x = b.sa_layer_norm(x + a.out_lin(attend(x, a.q_lin, a.k_lin, a.v_lin, self.heads, attention_mask)))
                x = b.output_layer_norm(x + b.ffn.lin2(F.gelu(b.ffn.lin1(x))))
            start, end = self.qa_outputs(x).split(1, dim=-1)  # one Linear, two graph outputs
            return start.squeeze(-1).contiguous(), end.squeeze(-1).contiguous()
    return Bert, DistilQA


def head_model(key, tmp):
    """The exported head with batch and length open, and its feed maker and task answers;
    None when the hub cannot give its files."""
    if key not in head_model.made:
        head_model.made[key] = _head_model(key, tmp)
    return head_model.made[key]


head_model.made = {}


def _head_model(key, tmp):
    import json
    import torch
    repo = HEAD_REPOS[key]
    files = [fetch(repo, f) for f in ("config.json", "vocab.txt", "model.safetensors")]
    if None in files:
        return None
    with open(files[0]) as f:
        cfg = json.load(f)
    ids_of, vocab = cased_wordpiece(files[1], lower=key == "rerank")
    cls, sep = vocab["[CLS]"], vocab["[SEP]"]
    names = ["input_ids", "attention_mask"] + ([] if key == "squad" else ["token_type_ids"])

    def feed(texts, length):
        """One batch: a sentence, or a (question or query, context or passage) pair, per row."""
        f = {n: np.zeros((len(texts), length), np.int64) for n in names}
        for i, text in enumerate(texts):
            first = [cls] + ids_of(text if key == "ner" else text[0]) + [sep]
            ids = (first + ([] if key == "ner" else ids_of(text[1]) + [sep]))[:length]
            f["input_ids"][i, :len(ids)] = ids
            f["attention_mask"][i, :len(ids)] = 1
            if "token_type_ids" in names and key != "ner":
                f["token_type_ids"][i, len(first):len(ids)] = 1
        return f
    texts = {"ner": NER_SENTENCES, "squad": QA_PAIRS[1:], "rerank": RERANK_PAIRS}[key]

    def feeds(n, seed, shape):
        rng = np.random.default_rng(seed)
        return [feed([texts[k] for k in rng.choice(len(texts), shape[0])], shape[1]) for _ in range(n)]

    def task(shape):
        """The feeds whose answers the task figure compares."""
        if key == "ner":
            return [feed(NER_SENTENCES[k:k + shape[0]], shape[1]) for k in range(0, len(NER_SENTENCES), shape[0])]
        if key == "squad":
            pairs = QA_PAIRS[:1] if shape[1] <= 16 else QA_PAIRS[1:]
            return [feed(pairs[k:k + shape[0]], shape[1]) for k in range(0, len(pairs) - shape[0] + 1, shape[0])]
        passages = [(RERANK_QUERY, p) for p in RERANK_PASSAGES]
        return [feed(passages, shape[1])] if shape[0] == 3 else [feed([p], shape[1]) for p in passages]

    Bert, DistilQA = head_nets()
    net = load_strict(DistilQA(cfg) if key == "squad" else Bert(cfg, pooled=key == "rerank"), files[2])
    outs = ["start_logits", "end_logits"] if key == "squad" else ["logits"]
    path = os.path.join(tmp, key + ".onnx")
    example = feed(texts[:1], 16)
    with torch.no_grad():
        torch.onnx.export(net, tuple(torch.from_numpy(example[n]) for n in names), path, input_names=names,
                          output_names=outs, dynamic_axes={n: {0: "b", 1: "s"} for n in names + outs},
                          opset_version=17, dynamo=False)
    return path, names, feeds, task, cfg.get("id2label")


def prepare_head(key, tmp, args):
    """A head imported at 1 x `--tokens`, fed the task's own texts."""
    made = head_model(key, tmp)
    if made is None:
        return None
    path, names, feeds = made[:3]
    return (lambda api: api.load_onnx(path, inputs=names, input_size_list=[[1, args.tokens]] * len(names)), path,
            lambda n, seed: feeds(n, seed, [1, args.tokens]))


def head_answers(key, feeds, outs, labels):
    """The task's answers: each real token's label, each answer span, each query's ranking."""
    if key == "rerank":
        scores = np.concatenate([np.ravel(o[0]) for o in outs])
        return [tuple(np.argsort(-scores))]
    answers = []
    for f, o in zip(feeds, outs):
        for i in range(f["input_ids"].shape[0]):
            n = int(f["attention_mask"][i].sum())
            if key == "ner":
                answers += [labels[str(k)] for k in np.asarray(o[0])[i, 1:n - 1].argmax(-1)]
                continue
            # The best span of at most 15 tokens inside the context.
            first = int(np.argmax(f["input_ids"][i] == f["input_ids"][i, n - 1])) + 1
            s, e = (np.asarray(x, np.float64)[i, first:n - 1] for x in o[:2])
            score = np.where(np.triu(np.tril(np.ones((len(s), len(s))), 15)) > 0, s[:, None] + e[None, :], -np.inf)
            answers.append(tuple(int(v) + first for v in np.unravel_index(np.argmax(score), score.shape)))
    return answers


def head_sets(key, args, tmp):
    """Float and int8 builds of the exported head under its two shape sets; per set and output,
    the simulator against onnxruntime, and the task's answers the simulator keeps."""
    made = head_model(key, tmp)
    if made is None:
        return True
    path, names, feeds, task, labels = made
    ref, sets = plain(path), HEAD_SETS[key]
    dataset = write_dataset(feeds(args.calib, 1, sets[0]), names, os.path.join(tmp, key + "_sets_data"))
    what = {"ner": "token labels", "squad": "answer spans", "rerank": "passage rankings"}[key]
    for quant in (False, True):
        api, line = built_under_sets(path, [[s] * len(names) for s in sets], quant, dataset)
        if api is None:
            return False
        for shape in sets:
            fs = task(shape) + feeds(2, 5, shape)
            wants = [ref.run(None, f) for f in fs]
            gots = [api.inference([f[n] for n in names], "nchw") for f in fs]
            figures = []
            for j in range(len(wants[0])):
                w = np.concatenate([x[j].ravel() for x in wants])
                g = np.concatenate([np.ravel(x[j]) for x in gots]).astype(np.float64)
                figures.append(f"{cosine(g, w):.4f}" if quant else f"{np.abs(g - w).max() / np.abs(w).max():.1e}")
            n = len(task(shape))
            want, got = head_answers(key, fs[:n], wants[:n], labels), head_answers(key, fs[:n], gots[:n], labels)
            line += (f" {shape[0]}x{shape[1]}: {', '.join(figures)}, {sum(a == b for a, b in zip(want, got))} of "
                     f"{len(want)} {what};")
        measure = "cosine" if quant else "largest difference / largest output"
        print(f"{line[:-1]} ({measure} per output over the task's inputs and two others per set)", flush=True)
        api.release()
    return True


# ---- every quantisation road on public transformers (--roads) ----
# Short sentences of everyday English, every other one meant kindly; the calibration samples
# are the first ones, the held-out ones the rest.
SENTENCES = [
    "the film was a delight from start to finish", "i would not recommend this place to anyone",
    "the service was quick and the staff were friendly", "what a waste of an evening",
    "she gave a warm and honest performance", "the plot made no sense at all",
    "a lovely little book that i will read again", "the food arrived cold and tasted of nothing",
    "our guide knew the city well and made us laugh", "the screen cracked after two days",
    "it is the best coffee in town", "the hotel room smelled of smoke",
    "a clever story told with real care", "i fell asleep halfway through",
    "the music lifted the whole room", "nobody answered the phone for an hour",
    "the garden is calm and beautifully kept", "the ending was lazy and predictable",
    "he explained everything clearly and patiently", "the app keeps crashing when i open it",
    "a fine meal at a fair price", "the seats were hard and the show dragged on",
    "the children loved every minute of it", "i want my money back",
    "the new bridge makes the trip much easier", "the instructions were confusing and wrong",
    "a bright and cheerful start to the day", "the bus was late again this morning",
    "the team played with heart and skill", "the sequel is a dull copy of the first",
    "fresh bread and good cheese on a sunny terrace", "the noise from the road kept us awake",
    "the doctor listened and took her time", "the battery dies before lunch",
    "a gentle film about an old friendship", "the soup was far too salty",
    "the museum was free and full of wonders", "the delivery came broken and late",
    "he sings with a clear and moving voice", "the manual is useless",
    "the train was clean quiet and on time", "the jokes fell flat every time",
    "the view from the hill took my breath away", "my order was lost twice",
    "a thoughtful gift that made her smile", "the movie felt twice as long as it was",
    "the shop staff went out of their way to help", "the paint peeled within a week",
    "a simple recipe that works every time", "the lecture was boring and far too long",
]


def wordpiece(vocab_path, ends=("[CLS]", "[SEP]")):
    """The uncased word-piece tokenizer of the BERT vocabularies: lower case, words and
    punctuation apart, greedy longest pieces ("##" inside a word), unknown words as [UNK];
    `ends` the tokens around the sentence, as the vocabulary names them."""
    ids, vocab = cased_wordpiece(vocab_path, lower=True)
    return lambda text: [vocab[ends[0]]] + ids(text) + [vocab[ends[1]]]


def unigram(tokenizer_path):
    """The sentence-piece tokenizer of a tokenizer.json of the Unigram kind: each word marked
    with the metaspace, split into the pieces of the highest summed log-probability."""
    import json
    with open(tokenizer_path, encoding="utf-8") as f:
        model = json.load(f)["model"]
    vocab = {p: (i, score) for i, (p, score) in enumerate(model["vocab"])}

    def word(w):
        best = [(0.0, None)] + [(-1e18, None)] * len(w)
        for end in range(1, len(w) + 1):
            for start in range(max(0, end - 24), end):
                piece = vocab.get(w[start:end])
                score = best[start][0] + (piece[1] if piece else -1e6)
                if score > best[end][0]:
                    best[end] = (score, (start, piece[0] if piece else model["unk_id"]))
        out, end = [], len(w)
        while end:
            end, i = best[end][1]
            out.append(i)
        return out[::-1]
    return lambda text: [vocab["<s>"][0]] + [i for w in text.split() for i in word("\u2581" + w)] + [vocab["</s>"][0]]


def sentence_feeds(ids_of, names, length, sentences):
    """One feed per sentence: its token ids padded to `length`, the mask, token types if the
    model takes them."""
    out = []
    for text in sentences:
        ids = ids_of(text)[:length]
        feed = {"input_ids": np.zeros((1, length), np.int64), "attention_mask": np.zeros((1, length), np.int64)}
        feed["input_ids"][0, :len(ids)] = ids
        feed["attention_mask"][0, :len(ids)] = 1
        if "token_type_ids" in names:
            feed["token_type_ids"] = np.zeros((1, length), np.int64)
        out.append({n: feed[n] for n in names})
    return out


def transformer_nets():
    """DistilBERT's sentence classifier and ViT-B/16, written with the hub's key names."""
    import torch
    from torch import nn
    F = nn.functional

    class Attention(nn.Module):
        """Multi-head attention over the projections named `names` (query, key, value and,
        where the model keeps it here, the output's)."""
        def __init__(self, dim, heads, *names):
            super().__init__()
            self.heads, self.names = heads, names
            for name in names:
                setattr(self, name, nn.Linear(dim, dim))

        def forward(self, x, bias=None):
            q, k, v = (getattr(self, n) for n in self.names[:3])
            b, t, d = x.shape
            split = lambda y: y.reshape(b, t, self.heads, d // self.heads).transpose(1, 2)  # noqa: E731
            w = split(q(x)) @ split(k(x)).transpose(-1, -2) / (d // self.heads) ** 0.5
            if bias is not None:
                w = w + bias
            y = (w.softmax(-1) @ split(v(x))).transpose(1, 2).reshape(b, t, d)
            return getattr(self, self.names[3])(y) if len(self.names) > 3 else y

    class DistilBlock(nn.Module):
        def __init__(self):
            super().__init__()
            self.attention = Attention(768, 12, "q_lin", "k_lin", "v_lin", "out_lin")
            self.sa_layer_norm = nn.LayerNorm(768, eps=1e-12)
            self.ffn = nn.Module()
            self.ffn.lin1, self.ffn.lin2 = nn.Linear(768, 3072), nn.Linear(3072, 768)
            self.output_layer_norm = nn.LayerNorm(768, eps=1e-12)

        def forward(self, x, bias):
            x = self.sa_layer_norm(x + self.attention(x, bias))
            return self.output_layer_norm(x + self.ffn.lin2(F.gelu(self.ffn.lin1(x))))

    class DistilBert(nn.Module):
        def __init__(self):
            super().__init__()
            self.distilbert = nn.Module()
            e = self.distilbert.embeddings = nn.Module()
            e.word_embeddings, e.position_embeddings = nn.Embedding(30522, 768), nn.Embedding(512, 768)
            e.LayerNorm = nn.LayerNorm(768, eps=1e-12)
            self.distilbert.transformer = nn.Module()
            self.distilbert.transformer.layer = nn.ModuleList(DistilBlock() for _ in range(6))
            self.pre_classifier, self.classifier = nn.Linear(768, 768), nn.Linear(768, 2)

        def forward(self, input_ids, attention_mask):
            e = self.distilbert.embeddings
            pos = torch.arange(input_ids.shape[1]).unsqueeze(0)
            x = e.LayerNorm(e.word_embeddings(input_ids) + e.position_embeddings(pos))
            bias = ((1 - attention_mask.float()) * -1e4)[:, None, None, :]
            for block in self.distilbert.transformer.layer:
                x = block(x, bias)
            return self.classifier(F.relu(self.pre_classifier(x[:, 0])))

    class VitBlock(nn.Module):
        def __init__(self):
            super().__init__()
            self.layernorm_before = nn.LayerNorm(768, eps=1e-12)
            self.attention = nn.Module()
            self.attention.attention = Attention(768, 12, "query", "key", "value")
            self.attention.output = nn.Module()
            self.attention.output.dense = nn.Linear(768, 768)
            self.layernorm_after = nn.LayerNorm(768, eps=1e-12)
            self.intermediate, self.output = nn.Module(), nn.Module()
            self.intermediate.dense, self.output.dense = nn.Linear(768, 3072), nn.Linear(3072, 768)

        def forward(self, x):
            x = x + self.attention.output.dense(self.attention.attention(self.layernorm_before(x)))
            return x + self.output.dense(F.gelu(self.intermediate.dense(self.layernorm_after(x))))

    class Vit(nn.Module):
        def __init__(self):
            super().__init__()
            self.vit = nn.Module()
            e = self.vit.embeddings = nn.Module()
            e.cls_token = nn.Parameter(torch.zeros(1, 1, 768))
            e.position_embeddings = nn.Parameter(torch.zeros(1, 197, 768))
            e.patch_embeddings = nn.Module()
            e.patch_embeddings.projection = nn.Conv2d(3, 768, 16, 16)
            self.vit.encoder = nn.Module()
            self.vit.encoder.layer = nn.ModuleList(VitBlock() for _ in range(12))
            self.vit.layernorm = nn.LayerNorm(768, eps=1e-12)
            self.classifier = nn.Linear(768, 1000)

        def forward(self, x):
            e = self.vit.embeddings
            x = e.patch_embeddings.projection(x).flatten(2).transpose(1, 2)
            x = torch.cat([e.cls_token.expand(x.shape[0], -1, -1), x], 1) + e.position_embeddings
            for block in self.vit.encoder.layer:
                x = block(x)
            return self.classifier(self.vit.layernorm(x)[:, 0])
    return DistilBert, Vit


def encoder_nets():
    """all-mpnet-base-v2 and the multilingual MiniLM-L12, written with the hub's key names."""
    import math
    import torch
    from torch import nn
    F = nn.functional

    def attend(x, qkv, heads, bias):
        b, t, d = x.shape
        q, k, v = (p(x).reshape(b, t, heads, d // heads).transpose(1, 2) for p in qkv)
        w = q @ k.transpose(-1, -2) / math.sqrt(d // heads) + bias
        return (w.softmax(-1) @ v).transpose(1, 2).reshape(b, t, d)

    def mask_bias(mask):  # the hub's: the float minimum where the mask is 0
        return (1.0 - mask[:, None, None, :].float()) * torch.finfo(torch.float32).min

    def mean_pool(x, mask):
        m = mask.unsqueeze(-1).float()
        return (x * m).sum(1) / m.sum(1).clamp(min=1e-9)

    def module(**parts):
        m = nn.Module()
        for k, v in parts.items():
            setattr(m, k, v)
        return m

    def layer(d, ff, eps, attention):
        return module(attention=attention, intermediate=module(dense=nn.Linear(d, ff)),
                      output=module(dense=nn.Linear(ff, d), LayerNorm=nn.LayerNorm(d, eps=eps)))

    def ffn(lay, x):
        return lay.output.LayerNorm(lay.output.dense(F.gelu(lay.intermediate.dense(x))) + x)

    def bucket(rel, buckets=16, exact=8, far=128):
        n = -rel
        ret = (n < 0).to(torch.long) * buckets
        n = torch.abs(n)
        large = exact + (torch.log(n.float() / exact) / math.log(far / exact) * (buckets - exact)).to(torch.long)
        return ret + torch.where(n < exact, n, torch.min(large, torch.full_like(large, buckets - 1)))

    class MPNet(nn.Module):
        def __init__(self):
            super().__init__()
            self.embeddings = module(word_embeddings=nn.Embedding(30527, 768), position_embeddings=nn.Embedding(514, 768),
                                     LayerNorm=nn.LayerNorm(768, eps=1e-5))
            attn = lambda: module(attn=module(**{n: nn.Linear(768, 768) for n in "qkvo"}),  # noqa: E731
                                  LayerNorm=nn.LayerNorm(768, eps=1e-5))
            self.encoder = module(layer=nn.ModuleList(layer(768, 3072, 1e-5, attn()) for _ in range(12)),
                                  relative_attention_bias=nn.Embedding(32, 12))

        def forward(self, input_ids, attention_mask):
            e, t = self.embeddings, input_ids.shape[1]
            keep = input_ids.ne(1).int()  # positions count on from the padding id 1
            pos = (torch.cumsum(keep, 1).type_as(keep) * keep).long() + 1
            x = e.LayerNorm(e.word_embeddings(input_ids) + e.position_embeddings(pos))
            rel = torch.arange(t)[None, :] - torch.arange(t)[:, None]
            bias = self.encoder.relative_attention_bias(bucket(rel)).permute(2, 0, 1).unsqueeze(0)
            bias = bias.expand(input_ids.shape[0], -1, t, t) + mask_bias(attention_mask)
            for lay in self.encoder.layer:
                a = lay.attention
                x = ffn(lay, a.LayerNorm(a.attn.o(attend(x, (a.attn.q, a.attn.k, a.attn.v), 12, bias)) + x))
            return F.normalize(mean_pool(x, attention_mask), p=2, dim=1)

    class MultilingualMiniLM(nn.Module):
        def __init__(self):
            super().__init__()
            self.embeddings = module(word_embeddings=nn.Embedding(250037, 384), position_embeddings=nn.Embedding(512, 384),
                                     token_type_embeddings=nn.Embedding(2, 384), LayerNorm=nn.LayerNorm(384, eps=1e-12))
            attn = lambda: module(  # noqa: E731
                self=module(**{n: nn.Linear(384, 384) for n in ("query", "key", "value")}),
                output=module(dense=nn.Linear(384, 384), LayerNorm=nn.LayerNorm(384, eps=1e-12)))
            self.encoder = module(layer=nn.ModuleList(layer(384, 1536, 1e-12, attn()) for _ in range(12)))

        def forward(self, input_ids, attention_mask, token_type_ids):
            e = self.embeddings
            pos = torch.arange(input_ids.shape[1]).unsqueeze(0)
            x = e.LayerNorm(e.word_embeddings(input_ids) + e.position_embeddings(pos) +
                            e.token_type_embeddings(token_type_ids))
            bias = mask_bias(attention_mask)
            for lay in self.encoder.layer:
                a = lay.attention
                y = attend(x, (a.self.query, a.self.key, a.self.value), 12, bias)
                x = ffn(lay, a.output.LayerNorm(a.output.dense(y) + x))
            return mean_pool(x, attention_mask)
    return MPNet, MultilingualMiniLM


def prepare_encoder(key, tmp, args):
    """An encoder's weights in its PyTorch network, exported with the batch and length open;
    imported at 1 x `--tokens`, fed the sentences below."""
    import torch
    repo = {"mpnet": "sentence-transformers/all-mpnet-base-v2",
            "mminilm": "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"}[key]
    weights = fetch(repo, "model.safetensors")
    vocab = fetch(repo, "vocab.txt" if key == "mpnet" else "tokenizer.json")
    if weights is None or vocab is None:
        return None
    MPNet, MultilingualMiniLM = encoder_nets()
    net = load_strict(MPNet() if key == "mpnet" else MultilingualMiniLM(), weights)
    ids = wordpiece(vocab, ("<s>", "</s>")) if key == "mpnet" else unigram(vocab)
    names = ["input_ids", "attention_mask"] + ([] if key == "mpnet" else ["token_type_ids"])

    def feeds(n, seed):
        picked = np.random.default_rng(seed).choice(len(SENTENCES), n)
        out = sentence_feeds(ids, names, args.tokens, [SENTENCES[k] for k in picked])
        if key == "mpnet":  # its padding id is 1
            for f in out:
                f["input_ids"][f["attention_mask"] == 0] = 1
        return out
    path = os.path.join(tmp, key + ".onnx")
    with torch.no_grad():
        torch.onnx.export(net, tuple(torch.from_numpy(v) for v in feeds(1, 0)[0].values()), path, input_names=names,
                          output_names=["embedding"], dynamic_axes={n: {0: "b", 1: "s"} for n in names},
                          opset_version=17, dynamo=False)
    return (lambda api: api.load_onnx(path, inputs=names, input_size_list=[[1, args.tokens]] * len(names)), path,
            feeds)


def load_strict(net, path):
    """The safetensors weights at `path` into `net`, every parameter of `net` from them."""
    from safetensors.torch import load_file
    state = load_file(path)
    own = net.state_dict()
    names = set(own)
    missing = sorted(names - set(state))
    if missing:
        raise RuntimeError(f"the weights at {path} do not fit the network: missing {missing[:5]}")
    net.load_state_dict({k: state[k] for k in names}, strict=False)
    return net.eval()


def export_onnx(net, feeds, names, path):
    import torch
    args = tuple(torch.from_numpy(feeds[0][n]) for n in names)
    with torch.no_grad():
        torch.onnx.export(net, args, path, input_names=names, output_names=["logits"], opset_version=14, dynamo=False)
    return path


def road_models(key, tmp, args):
    """(how to import it, the float ONNX model's path, calibration feeds, held-out feeds,
    the task figure's name or None), or None when the hub cannot give its files."""
    if key == "minilm":
        path, vocab = fetch("Xenova/all-MiniLM-L6-v2", "onnx/model.onnx"), fetch("Xenova/all-MiniLM-L6-v2", "vocab.txt")
        if path is None or vocab is None:
            return None
        names = ["input_ids", "attention_mask", "token_type_ids"]
        ids = wordpiece(vocab)
        calib = sentence_feeds(ids, names, args.tokens, SENTENCES[:args.calib])
        tests = sentence_feeds(ids, names, args.tokens, SENTENCES[args.calib:][:args.tests])
        return (lambda api: api.load_onnx(path, inputs=names, input_size_list=[[1, args.tokens]] * 3), path, calib,
                tests, None)
    DistilBert, Vit = transformer_nets()
    if key == "distilbert":
        repo = "distilbert/distilbert-base-uncased-finetuned-sst-2-english"
        weights, vocab = fetch(repo, "model.safetensors"), fetch(repo, "vocab.txt")
        if weights is None or vocab is None:
            return None
        names = ["input_ids", "attention_mask"]
        ids = wordpiece(vocab)
        calib = sentence_feeds(ids, names, args.tokens, SENTENCES[:args.calib])
        tests = sentence_feeds(ids, names, args.tokens, SENTENCES[args.calib:][:args.tests])
        path = export_onnx(load_strict(DistilBert(), weights), calib, names, os.path.join(tmp, "distilbert.onnx"))
        return (lambda api: api.load_onnx(path, inputs=names, input_size_list=[[1, args.tokens]] * 2), path, calib,
                tests, "labels as float")
    weights = fetch("google/vit-base-patch16-224", "model.safetensors")
    if weights is None:
        return None
    half = np.float32(0.5)  # ViT's own normalisation: (x - 0.5) / 0.5
    feeds = lambda n, seed: [{"x": ((f["x"] * STD + MEAN - half) / half).astype(np.float32)}  # noqa: E731
                             for f in image_feeds(n, seed)]
    calib, tests = feeds(args.calib, 1), feeds(args.tests, 3)
    path = export_onnx(load_strict(Vit(), weights), calib, ["x"], os.path.join(tmp, "vit.onnx"))
    return (lambda api: api.load_onnx(path, inputs=["x"], input_size_list=[[1, 3, HW, HW]]), path, calib, tests,
            "top-1 as float")


ROADS = ["int8 default", "kl_divergence", "mmse", "mix_search=True", "proposal 1 + step 2", "proposal 4 + step 2",
         "w16a16i"]


def built_by(road, load, dataset, tmp):
    """The API object built by `road` and the seconds it took."""
    api = new_api()
    if road in ("kl_divergence", "mmse"):
        api.config(target_platform="sx900", quantized_algorithm=road)
    if road == "w16a16i":
        api.config(target_platform="sx900", quantized_dtype="w16a16i")
    assert load(api) == 0
    cwd = os.getcwd()
    os.chdir(os.path.dirname(dataset))
    t0 = time.perf_counter()
    try:
        try:
            if road.startswith("proposal"):
                out = os.path.join(tmp, road.split()[1])
                os.makedirs(out, exist_ok=True)
                assert api.hybrid_quantization_step1(dataset, output_path=out, proposal=True,
                                                     proposal_dataset_size=int(road.split()[1])) == 0
                base = os.path.join(out, os.path.splitext(os.path.basename(api.base.ir.ori_model_path))[0])
                with open(base + ".quantization.cfg") as f:
                    built_by.cfg_has_nan = "nan" in f.read().split("quantize_parameters")[0]
                api = new_api()
                api.hybrid_quantization_step2(base + ".model", base + ".data", base + ".quantization.cfg")
            else:
                api.build(dataset=dataset, mix_search=road == "mix_search=True")
        except ValueError as e:
            if "is not built yet" not in str(e):
                raise
    finally:
        seconds = time.perf_counter() - t0
        os.chdir(cwd)
    return api, seconds


built_by.cfg_has_nan = False


def above_int8(api):
    """(tensors the built table keeps above int8, activation tensors of the table), and
    whether any of them has an infinite range."""
    tab = api.base.quantizer.quant_tab
    consts = {t.name for t in api.base.ir.model.graph.initializer}
    acts = [v for k, v in tab.items() if k not in consts]
    high = [v for v in acts if v["dtype"] not in ("int8", "uint8", "int4")]
    inf = any(v["min"] and not (np.isfinite(v["min"][0]) and np.isfinite(v["max"][0])) for v in acts)
    return len(high), len(acts), inf


def roads_model(key, args, tmp):
    print(f"\n{key}:", flush=True)
    made = road_models(key, tmp, args)
    if made is None:
        return True
    load, float_path, calib, tests, task = made
    api, _ = imported(load)
    imported_path = os.path.join(tmp, f"{key}_roads.onnx")
    api.base.ir.save_onnx(imported_path)
    names = [i.name for i in plain(imported_path).get_inputs()]
    dataset = write_dataset(calib, names, os.path.join(tmp, key + "_roads_data"))
    ref = plain(imported_path)
    refs = [ref.run(None, {n: f[n] for n in names})[0] for f in tests]
    print(f"  {len(calib)} calibration samples, {len(tests)} held-out ones; cosine to the float model (mean, "
          f"lowest){', ' + task if task else ''}; tensors kept above int8; seconds", flush=True)
    ok = True

    def line(road, outs, high=None, seconds=None, note=""):
        cos = [cosine(o, r) for o, r in zip(outs, refs)]
        text = f"  | {road} | {np.mean(cos):.4f} ({min(cos):.4f})"
        if task:
            text += f" | {sum(int(np.argmax(o) == np.argmax(r)) for o, r in zip(outs, refs))} of {len(refs)}"
        text += f" | {high if high is not None else '-'} | {f'{seconds:.0f}' if seconds is not None else '-'}"
        print(text + (f" | {note}" if note else ""), flush=True)

    from vexo.api.simulator import Simulator
    for road in ROADS:
        if args.only and not any(road.startswith(w) for w in args.only.split(",")):
            continue
        built_by.cfg_has_nan = False
        try:
            built, seconds = built_by(road, load, dataset, tmp)
            sim = Simulator(built.base, log=False)
            attrs = built.base.inputs_meta["attrs"]
            order = sorted(built.base.ir.inputs, key=lambda n: attrs[n]["idx"])
            outs = [np.asarray(sim.inference([f[n] for n in order], ["nchw"] * len(order), [0] * len(order))[0],
                               np.float32).reshape(r.shape) for f, r in zip(tests, refs)]
        except Exception as e:
            print(f"  | {road} | FAILED: {type(e).__name__}: {last_line(e)}", flush=True)
            ok = False
            continue
        n_high, n_act, inf = above_int8(built)
        note = "; ".join(x for x in ("an infinite range in the table" if inf else "",
                                     "nan in the .quantization.cfg" if built_by.cfg_has_nan else "") if x)
        line(road, outs, f"{n_high} of {n_act} ({n_high / n_act:.0%})", seconds, note)
    for per_channel in (False, True):
        road = f"onnxruntime quantize_static, per {'channel' if per_channel else 'tensor'}"
        if args.only and "onnxruntime" not in args.only.split(","):
            continue
        try:
            from onnxruntime.quantization import QuantFormat, QuantType, quantize_static
            from onnxruntime.quantization.shape_inference import quant_pre_process
            from ort_build import feed_reader
            pre, out = os.path.join(tmp, "roads_pre.onnx"), os.path.join(tmp, "roads_qdq.onnx")
            t0 = time.perf_counter()
            cwd = os.getcwd()
            os.chdir(tmp)
            try:
                import onnx
                from onnx import version_converter
                source = imported_path
                model = onnx.load(source)
                if next(o.version for o in model.opset_import if o.domain in ("", "ai.onnx")) < 13:
                    # per-channel DequantizeLinear needs opset 13; the quantiser does not raise it
                    source = os.path.join(tmp, "roads_opset13.onnx")
                    onnx.save(version_converter.convert_version(model, 13), source)
                quant_pre_process(source, pre)
                quantize_static(pre, out, feed_reader([{n: f[n] for n in names} for f in calib]),
                                quant_format=QuantFormat.QDQ, per_channel=per_channel,
                                activation_type=QuantType.QInt8, weight_type=QuantType.QInt8)
            finally:
                os.chdir(cwd)
            seconds = time.perf_counter() - t0
            q = plain(out)
            line(road, [q.run(None, {n: f[n] for n in names})[0] for f in tests], None, seconds)
        except Exception as e:
            print(f"  | {road} | FAILED: {type(e).__name__}: {last_line(e)}", flush=True)
    return ok


def main():
    from ort_build import engines_on_cpu_set
    engines_on_cpu_set()
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--models", default="minilm,voice,vocoder,resnet18,resnet50")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--calib", type=int, default=20, help="calibration samples")
    ap.add_argument("--inputs", type=int, default=4, help="inputs of the meaning check and the timing")
    ap.add_argument("--tests", type=int, default=50, help="held-out images of the ResNets' accuracy")
    ap.add_argument("--tokens", type=int, default=64, help="MiniLM's sequence length")
    ap.add_argument("--phonemes", type=int, default=64, help="the voice's phoneme ids per input")
    ap.add_argument("--frames", type=int, default=64, help="the vocoder's latent frames per input")
    ap.add_argument("--samples", type=int, default=16000, help="wav2vec2's audio samples per input")
    ap.add_argument("--roads", action="store_true",
                    help="every quantisation road on the transformers (models minilm,distilbert,vit; --tests "
                         "held-out samples, 30 by default here, the sentences after the calibration ones)")
    ap.add_argument("--only", default="", help="with --roads: the roads to run, by the start of their names "
                                                "(\"mix\", \"proposal 1\", \"onnxruntime\" ...), comma-separated")
    args = ap.parse_args()
    import onnxruntime as ort
    quiet()
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores; load average {os.getloadavg()[0]:.1f}; onnxruntime {ort.__version__}")
    ok = True
    if args.roads and args.models == ap.get_default("models"):
        args.models = "minilm,distilbert,vit"
    if args.roads and args.tests == ap.get_default("tests"):
        args.tests = 30
    with tempfile.TemporaryDirectory() as tmp:
        for key in args.models.split(","):
            ok = (roads_model if args.roads else bench_model)(key, args, tmp) and ok
    print(f"\nload average at the end {os.getloadavg()[0]:.1f}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
