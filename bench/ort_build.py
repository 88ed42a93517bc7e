"""The yardstick the fusion-pass benchmarks compare with: building an onnxruntime session
with all graph optimisations on the same model."""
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
