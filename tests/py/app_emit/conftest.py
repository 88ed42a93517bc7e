import pytest

import log_records


@pytest.fixture
def logs():
    yield from log_records.capture()


@pytest.fixture
def simulator_runtime():
    """Gives an API object the simulator road of `init_runtime` and `inference` as instance
    attributes, for as long as the API object has no such methods of its own."""
    from vexo.api.simulator import Simulator

    def attach(base):
        def init_runtime(target, device_id, perf_debug, eval_mem, async_mode, core_mask, fallback_prior_device,
                         dump=False, dump_type="int8"):
            assert target is None
            base.use_simulator = "onnx"
            base.simulator = Simulator(base)
            return 0

        def inference(inputs, data_format, inputs_pass_through=None, get_frame_id=False):
            formats = data_format or ["nhwc"] * len(inputs)
            return base.simulator.inference(inputs, formats, inputs_pass_through or [0] * len(inputs))

        base.init_runtime = init_runtime
        base.inference = inference
        return base
    return attach
