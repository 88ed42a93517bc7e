"""The yardsticks the benchmarks compare with: building an onnxruntime session with all
graph optimisations on the same model (the fusion pass), and bare sessions over layer models
(the passes that run the model layer by layer)."""
import time


def best_session_build(model, repeats):
    """Best time of `repeats` session builds, in seconds."""
    import onnxruntime as ort
    data = model.SerializeToString()
    best = float("inf")
    for _ in range(repeats):
        opts = ort.SessionOptions()
        opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        opts.log_severity_level = 3
        t0 = time.perf_counter()
        ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"])
        best = min(best, time.perf_counter() - t0)
    return best


def bare_session(data, lean):
    """A bare onnxruntime session over model bytes. `lean`: with the options the toolkit's
    layer sessions use (one thread, no graph rewrites: each runs a few times on small data);
    else onnxruntime's defaults."""
    import onnxruntime as ort
    opts = ort.SessionOptions()
    opts.log_severity_level = 3
    if lean:
        opts.intra_op_num_threads = opts.inter_op_num_threads = 1
        opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"])


def engines_on_cpu_set():
    """Give onnxruntime sessions left at the default thread count as many threads as the
    process has CPUs. Its default pool pins a worker to every core of the machine whatever
    CPUs the process may use, so a benchmark held to two cores by taskset would give the peer
    all of them; the toolkit's own sessions follow the CPU set, and a machine of that size
    would give the peer that many."""
    import onnxruntime as ort
    from vexo.api.session import cpu_set_threads
    threads = cpu_set_threads()
    cls = ort.InferenceSession
    if not threads or getattr(cls, "_on_cpu_set", False):
        return
    init = cls.__init__

    def held(self, path_or_bytes, sess_options=None, *args, **kwargs):
        if sess_options is None:
            sess_options = ort.SessionOptions()
        if not sess_options.intra_op_num_threads:
            sess_options.intra_op_num_threads = threads
        init(self, path_or_bytes, sess_options, *args, **kwargs)

    cls.__init__ = held
    cls._on_cpu_set = True


def feed_reader(arrays, name="x"):
    """onnxruntime's calibration data reader over arrays fed to the input `name`, or over
    feeds (dicts of input name to array) as they are."""
    from onnxruntime.quantization import CalibrationDataReader

    class Reader(CalibrationDataReader):
        def __init__(self):
            self.it = iter(a if isinstance(a, dict) else {name: a} for a in arrays)

        def get_next(self):
            return next(self.it, None)
    return Reader()


def quantize_qdq_int8(model_path, arrays, pre, out):
    """onnxruntime's own int8 QDQ model of `model_path` (per-channel weights, MinMax over
    `arrays`), after the pre-processing it asks for (shape inference, BatchNormalization
    folded) written to `pre`; returns `out`."""
    from onnxruntime.quantization import QuantFormat, QuantType, quantize_static
    from onnxruntime.quantization.shape_inference import quant_pre_process
    quant_pre_process(model_path, pre)
    quantize_static(pre, out, feed_reader(arrays), quant_format=QuantFormat.QDQ, per_channel=True,
                    activation_type=QuantType.QInt8, weight_type=QuantType.QInt8)
    return out


def per_pass_median(runs_by_name, inputs, runs):
    """Per runner, the median over `runs` passes of the seconds per input of a pass over
    `inputs`. The runners take their passes in turn: this machine's speed drifts over
    seconds, and passes side by side meet the same drift."""
    import statistics
    import time
    times = {name: [] for name in runs_by_name}
    for _ in range(runs):
        for name, run in runs_by_name.items():
            t0 = time.perf_counter()
            for x in inputs:
                run(x)
            times[name].append((time.perf_counter() - t0) / len(inputs))
    return {name: statistics.median(t) for name, t in times.items()}
