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
