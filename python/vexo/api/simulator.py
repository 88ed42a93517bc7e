"""The host simulation of a built model: the API object's current graph run with its
quantisation table applied, on raw inputs as a user hands them in.

The inputs get the NPU's pre-processing (loading, normalisation, the input's quantisation),
then the graph runs layer by layer as the compiler fuses it: each layer's float constants are
fake-quantised and fed as overrides, so the graph itself is never written, and every tensor
with a table entry is fake-quantised as it is produced. An empty table is a float run.

What a run needs that does not depend on its inputs (the graph copies, the layers with their
engine sessions, the fake-quantised constants) is made at the first run and kept while the
graph's fingerprint and the table stay as they were, so a validation set pays for it once;
each call then only prepares its inputs, runs the layers and fake-quantises their outputs.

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


class _Plan:
    """What every run of one graph and table state shares: the graph copies, the layers
    with their engine sessions and fake-quantised constants, and which tensors each layer
    reads, makes and frees. Only the feeds differ between runs."""

    def __init__(self, rt, tab, dynamic_idx, keep_all):
        _, _, Session = _modules()
        # Copies: layer building writes shape-set constants into the graph it is given, and
        # the inputs are prepared on a graph as it was before that.
        self.prep = rt.ir.deepcopy()
        self.work = work = rt.ir.deepcopy()
        self.tab = tab
        self.outputs = list(work.outputs)
        self.whole = None
        self.steps = []
        if not tab and not keep_all:
            self.whole = Session(work)
            return
        import numpy as np
        calib_kit = _modules()[0]
        # Without a table the layers are the graph's nodes, unfused: each tensor comes out.
        layers, can_frees, _ = work.create_ir_layers(fuse_op=bool(tab), quant_tab=tab, log=False,
                                                   dynamic_idx=dynamic_idx)
        for layer, frees in zip(layers, can_frees):
            sess = Session(work, layer)
            # The layers run one after another, each engine with its own worker threads:
            # workers that spin on after their layer would take the cores from the next one.
            sess.engine_config["session.intra_op.allow_spinning"] = "0"
            ins = []
            for d in sess.get_inputs():
                par = tab.get(d.name)
                ins.append((d.name, par if par and par.get("qmode") == "symmetric" else None))
            consts = {}
            for c in layer.graph.initializer:
                par = tab.get(c.name)
                if not par:
                    continue
                value = work.get_array(c)
                if np.issubdtype(value.dtype, np.floating):
                    # The consumer tells a per-channel entry which axis holds its channels.
                    node = next(n for n in layer.graph.node if c.name in n.input)
                    consts[c.name] = calib_kit.fake_tensor(value, par, node=node, ir=work)
            outs = [(d.name, tab.get(d.name) or None) for d in sess.get_outputs()]
            self.steps.append((sess, ins, consts, outs, list(frees)))

    def run(self, feeds, keep_all, log):
        """The tensors the layers produce, by name: the graph's outputs, or with `keep_all`
        every one of them."""
        if self.whole is not None:
            return dict(zip(self.outputs, self.whole.run(feeds)))
        calib_kit = _modules()[0]
        fake, symmetric, work = calib_kit.fake_tensor, calib_kit.simu_symmetric, self.work
        store = dict(feeds)
        keep = set(self.outputs)
        steps = self.steps
        if log:
            from vexo.api.progress import Bar
            steps = Bar(steps, desc="I Simulator         ", ncols=100)
        for sess, ins, consts, outs, frees in steps:
            feed = {}
            for name, par in ins:
                feed[name] = store[name] if par is None else symmetric(store[name], work, par, sess)
            feed.update(consts)
            for (name, par), y in zip(outs, sess.run(feed)):
                store[name] = y if par is None else fake(y, par, ir=work, can_dump=True)
            if not keep_all:
                for name in frees:
                    if name not in keep:
                        store.pop(name, None)
        return store


# Plans kept per simulator: an inference's, the float and quantised runs of an accuracy
# analysis, and one more (another shape set). Each holds an engine, with its worker threads,
# per layer, so they are not kept without bound.
_PLANS = 4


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
        plan = self._plan(None, None, keep_all)
        n = len(plan.prep.inputs)
        passes = [0] * n
        for name in plan.prep.inputs:
            passes[attrs[name]["idx"]] = inputs_pass_through.get(name, 0)
        shapes = {name: list(feeds[name].shape) for name in plan.prep.inputs}
        prepared = self._prepare(plan.prep, plan.tab, feeds, ["nchw"] * n, passes, None, shapes)
        return plan.run(prepared, keep_all, self.log)

    def __init__(self, rt, log=True, output_dir=None, infer_once=False, *, _replan=False):
        if getattr(rt, "ir", None) is None:
            from vexo.api.vexo_log import VEXOLog
            VEXOLog.e("The model has not been loaded, please load it first!")
        self.rt = rt
        self.log = log
        self.output_dir = output_dir
        # A run prepares the layers and their sessions once per state of the graph and the
        # table (see `_plan`), so this changes nothing.
        self.infer_once = infer_once
        # Every call prepares anew, as the simulator did before it kept its plans: the road
        # the benchmark and the tests compare with.
        self._replan = _replan
        self._plans = {}
        self._graph_print = None
        # The quantiser's table fingerprint last seen, with its bytes and whether it is empty.
        self._tab_seen = (None, None, None)

    def _table(self):
        quantizer = getattr(self.rt, "quantizer", None)
        tab = quantizer.quant_tab if quantizer is not None else getattr(self.rt, "quant_tab", None)
        return tab or {}

    def _plan(self, tab, dynamic_idx, keep_all):
        """The plan of the graph and table as they are now; `tab` None stands for the API
        object's table. The user may rebuild or edit either between calls, so each call
        compares the graph's fingerprint and the table's bytes with those the kept plans
        were made for."""
        import pickle
        if self._replan:
            return _Plan(self.rt, self._table() if tab is None else tab, dynamic_idx, keep_all)
        graph_print = self.rt.ir.fingerprint()
        if graph_print != self._graph_print:
            self._plans.clear()
            self._graph_print = graph_print
        tab_print = None
        if tab is None:
            # A quantiser tells cheaply whether its table changed: reading it converts every
            # entry, which costs a small model's run.
            tab_print = getattr(getattr(self.rt, "quantizer", None), "quant_tab_fingerprint", None)
            tab_print = tab_print() if tab_print is not None else None
            if tab_print is not None and self._tab_seen[0] == tab_print:
                tab_bytes, empty = self._tab_seen[1:]
            else:
                tab = self._table()
        if tab is not None:
            try:
                tab_bytes = pickle.dumps(tab, protocol=pickle.HIGHEST_PROTOCOL)
            except Exception:  # noqa: BLE001 - a table that cannot be written out cannot be compared: no plan is kept
                return _Plan(self.rt, tab, dynamic_idx, keep_all)
            empty = not tab
            if tab_print is not None:
                self._tab_seen = (tab_print, tab_bytes, empty)
        key = (tab_bytes, dynamic_idx, empty and not keep_all)
        plan = self._plans.get(key)
        if plan is None:
            if len(self._plans) >= _PLANS:
                del self._plans[next(iter(self._plans))]
            # Built from a copy of the table: the caller's dict may change after this call.
            plan = self._plans[key] = _Plan(self.rt, pickle.loads(tab_bytes), dynamic_idx, keep_all)
        return plan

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

    def _run(self, tab, inputs, data_format, inputs_pass_through, dynamic_idx, keep_all=False):
        """The tensors of one run by name: the graph's outputs, or with `keep_all` every
        tensor the layers produce. `tab` None is the API object's table."""
        plan = self._plan(tab, dynamic_idx, keep_all)
        feeds = self._prepare(plan.prep, plan.tab, inputs, data_format, inputs_pass_through, dynamic_idx)
        return plan.run(feeds, keep_all, self.log)

    def inference(self, inputs, data_format, inputs_pass_through, dynamic_idx=None):
        """One array per graph output, in the graph's output order. `inputs` is a list indexed
        by each input's `idx` or a dict by input name; `data_format` gives each array's layout,
        and a non-zero `inputs_pass_through` entry feeds that input as given."""
        store = self._run(None, inputs, data_format, inputs_pass_through, dynamic_idx)
        return [store[name] for name in self.rt.ir.outputs]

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
            runs[kind] = self._run(table, list(inputs), ["nchw"] * n, [0] * n, dynamic_idx, keep_all=True)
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
