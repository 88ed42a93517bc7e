"""The host simulation of a built model: the API object's current graph run with its
quantisation table applied, on raw inputs as a user hands them in.

The inputs get the NPU's pre-processing (loading, normalisation, the input's quantisation),
then the graph runs layer by layer as the compiler fuses it: each layer's float constants are
fake-quantised and fed as overrides, so the graph itself is never written, and every tensor
with a table entry is fake-quantised as it is produced. An empty table is a float run.

The deliverables are imported when first needed: the API object's module binds this one
at load, before they may be loaded.
"""
__all__ = ["Simulator"]


def _modules():
    from vexo.api import calib_kit, vexo_utils
    from vexo.api.session import Session
    return calib_kit, vexo_utils, Session


class _ModelFileApi:
    """What the simulator reads of an API object, rebuilt from the ONNX graph a model file
    carries: the graph, the input metadata of its description and the quantisation table of
    its annotations (text fields inline, numbers in the initializers they name). The board
    server runs a model file through this, so a board's results are the simulator's."""

    def __init__(self, model):
        import ast

        from onnx import numpy_helper
        from vexo.api.model_net import IRGraph
        inits = {t.name: t for t in model.graph.initializer}
        tab = {}
        for ann in model.graph.quantization_annotation:
            entry = {"name": ann.tensor_name}
            for kv in ann.quant_parameter_tensor_names:
                entry[kv.key] = numpy_helper.to_array(inits[kv.value]).tolist() if kv.value in inits else kv.value
            tab[ann.tensor_name] = entry
        # The description is a literal written by the build; it is read, never run.
        self.inputs_meta = ast.literal_eval(model.graph.doc_string)
        self.quantizer = None
        self.quant_tab = tab
        self.ir = IRGraph(model)

    @staticmethod
    def carries_metadata(model):
        return model.graph.doc_string.startswith("{'attrs'")


class Simulator:
    @classmethod
    def for_model_file(cls, model):
        """The simulator of the ONNX graph a model file carries, or None when the graph has
        no input metadata (a graph compiled outside the build)."""
        if not _ModelFileApi.carries_metadata(model):
            return None
        return cls(_ModelFileApi(model), log=False)

    def run_raw(self, feeds, inputs_pass_through, keep_all=False):
        """The tensors of one run on raw inputs by name, each in the graph's layout and shape
        (normalised and quantised here, as the NPU takes them): the graph's outputs, or with
        `keep_all` every tensor the layers produce."""
        attrs = self.rt.inputs_meta["attrs"]
        work = self.rt.ir.deepcopy()
        tab = self._table()
        n = len(work.inputs)
        passes = [0] * n
        for name in work.inputs:
            passes[attrs[name]["idx"]] = inputs_pass_through.get(name, 0)
        shapes = {name: list(feeds[name].shape) for name in work.inputs}
        prepared = self._prepare(work, tab, feeds, ["nchw"] * n, passes, None, shapes)
        return self._run(work, tab, prepared, keep_all=keep_all)

    def __init__(self, rt, log=True, output_dir=None, infer_once=False):
        if getattr(rt, "ir", None) is None:
            from vexo.api.vexo_log import VEXOLog
            VEXOLog.e("The model has not been loaded, please load it first!")
        self.rt = rt
        self.log = log
        self.output_dir = output_dir
        # Sessions are made per call either way: the user may rebuild the graph between calls.
        self.infer_once = infer_once

    def _table(self):
        quantizer = getattr(self.rt, "quantizer", None)
        tab = quantizer.quant_tab if quantizer is not None else getattr(self.rt, "quant_tab", None)
        return tab or {}

    def _prepare(self, work, tab, inputs, data_format, inputs_pass_through, dynamic_idx, shapes=None):
        calib_kit, vexo_utils, _ = _modules()
        attrs = self.rt.inputs_meta["attrs"]
        if not isinstance(inputs, (list, dict)):
            from vexo.api.vexo_log import VEXOLog
            VEXOLog.e("Not support inputs type!")
        feeds = {}
        for name in work.inputs:
            attr = attrs[name]
            i = attr["idx"]
            img = inputs[name] if isinstance(inputs, dict) else inputs[i]
            if inputs_pass_through[i] != 0:
                feeds[name] = img
                continue
            shape = shapes[name] if shapes else attr["shape"]
            if dynamic_idx is not None and work.dynamic_shapes and name in work.dynamic_shapes:
                shape = work.dynamic_shapes[name][dynamic_idx]
            par = tab.get(name) or None
            img = vexo_utils.get_input_img(img, data_format[i], shape, attr["layout"], attr["rgb2bgr"],
                                           work.expand_batch_size)
            img = vexo_utils.preprocess_input(img, attr["layout"], attr["mean"], attr["std"], attr["dtype"], par)
            if par:
                if attr["dtype"] in ("int8", "uint8"):
                    img = calib_kit.dequant_tensor(img, par, "float32", attr["dtype"])
                else:
                    img = calib_kit.fake_tensor(img, par, ir=work, can_dump=True)
            feeds[name] = img
        return feeds

    def _run(self, work, tab, feeds, dynamic_idx=None, keep_all=False):
        """The tensors the layers produce, by name: the graph's outputs, or with `keep_all`
        every one of them."""
        import numpy as np
        calib_kit, _, Session = _modules()
        if not tab and not keep_all:
            outs = Session(work).run(feeds)
            return dict(zip(work.outputs, outs))
        # Without a table the layers are the graph's nodes, unfused: each tensor comes out.
        layers, can_frees, _ = work.create_ir_layers(fuse_op=bool(tab), quant_tab=tab, log=False,
                                                   dynamic_idx=dynamic_idx)
        store = dict(feeds)
        keep = set(work.outputs)
        steps = layers
        if self.log:
            from vexo.api.progress import Bar
            steps = Bar(layers, desc="I Simulator         ", ncols=100)
        for k, layer in enumerate(steps):
            sess = Session(work, layer)
            feed = {}
            for d in sess.get_inputs():
                x = store[d.name]
                par = tab.get(d.name)
                if par and par.get("qmode") == "symmetric":
                    x = calib_kit.simu_symmetric(x, work, par, sess)
                feed[d.name] = x
            for c in layer.graph.initializer:
                par = tab.get(c.name)
                if not par:
                    continue
                value = work.get_array(c)
                if np.issubdtype(value.dtype, np.floating):
                    # The consumer tells a per-channel entry which axis holds its channels.
                    node = next(n for n in layer.graph.node if c.name in n.input)
                    feed[c.name] = calib_kit.fake_tensor(value, par, node=node, ir=work)
            outs = sess.run(feed)
            for d, y in zip(sess.get_outputs(), outs):
                par = tab.get(d.name)
                store[d.name] = calib_kit.fake_tensor(y, par, ir=work, can_dump=True) if par else y
            for name in can_frees[k]:
                if name not in keep and not keep_all:
                    store.pop(name, None)
        return store

    def inference(self, inputs, data_format, inputs_pass_through, dynamic_idx=None):
        """One array per graph output, in the graph's output order. `inputs` is a list indexed
        by each input's `idx` or a dict by input name; `data_format` gives each array's layout,
        and a non-zero `inputs_pass_through` entry feeds that input as given."""
        api = self.rt
        tab = self._table()
        # A copy: layer building writes shape-set constants into the graph it is given.
        work = api.ir.deepcopy()
        feeds = self._prepare(work, tab, inputs, data_format, inputs_pass_through, dynamic_idx)
        store = self._run(work, tab, feeds, dynamic_idx)
        return [store[name] for name in api.ir.outputs]

    def accuracy_analysis(self, inputs, target=None, dynamic_idx=None):
        """Every tensor of one run, float and quantised, as text under `output_dir`
        ("simulator/fp32", "simulator/quant"), and each tensor's cosine and Euclidean distance
        to the float run, for the simulator and, where "runtime/<name>.txt" holds a board's
        dump of it, for the board (logged and written as "error_analysis.txt"). `inputs` holds
        one entry per model input (by its `idx`): an image, a ".npy" path or an array in "nchw"."""
        import glob
        import os

        import numpy as np
        from vexo.api.libnmath import nmath
        from vexo.api.vexo_log import VEXOLog
        from vexo.api.vexo_utils import file_name
        api = self.rt
        out_dir = self.output_dir if self.output_dir is not None else "snapshot"
        tab = self._table()
        n = len(api.ir.inputs)
        runs = {}
        for kind, table in (("fp32", {}), ("quant", tab)):
            work = api.ir.deepcopy()
            feeds = self._prepare(work, table, list(inputs), ["nchw"] * n, [0] * n, dynamic_idx)
            runs[kind] = self._run(work, table, feeds, dynamic_idx, keep_all=True)
            folder = os.path.join(out_dir, "simulator", kind)
            os.makedirs(folder, exist_ok=True)
            for name, value in runs[kind].items():
                if isinstance(value, np.ndarray):
                    nmath.savetxt(os.path.join(folder, file_name(name) + ".txt"), np.ascontiguousarray(value))
        board = {os.path.basename(p)[:-4]: p for p in glob.glob(os.path.join(out_dir, "runtime", "*.txt"))}

        def measures(ref, got):
            ref = np.asarray(ref, np.float64).ravel()
            got = np.asarray(got, np.float64).ravel()
            if ref.size != got.size:
                return "-", "-"
            norm = np.linalg.norm(ref) * np.linalg.norm(got)
            cos = float(ref @ got / norm) if norm else float("nan")
            return f"{cos:.6f}", f"{float(np.linalg.norm(ref - got)):.6f}"

        lines = [f"{'tensor':<40} {'simu cos':>10} {'simu euc':>12} {'board cos':>10} {'board euc':>12}"]
        for name, ref in runs["fp32"].items():
            if name not in runs["quant"] or not isinstance(ref, np.ndarray):
                continue
            simu = measures(ref, runs["quant"][name])
            dumped = board.get(file_name(name))
            hw = measures(ref, np.loadtxt(dumped, ndmin=1)) if dumped else ("-", "-")
            lines.append(f"{name:<40} {simu[0]:>10} {simu[1]:>12} {hw[0]:>10} {hw[1]:>12}")
        report = "\n".join(lines)
        # Beside the tensors, so a board's analysis keeps its comparison with its dumps.
        with open(os.path.join(out_dir, "error_analysis.txt"), "w") as f:
            f.write(report + "\n")
        VEXOLog.i(report)
        return 0
