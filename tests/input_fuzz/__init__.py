"""Fuzz harnesses for the entry points a user hands files to: `load_onnx` with external
data, `load_tflite`, the dataset list, and the layout editor `onnx_edit`.

Where the libFuzzer targets of tests/fuzz stop at a parser, these run the whole entry point
as a user's script calls it, in worker processes with a time-out and a memory cap, so that a
crash, a hang or a blow-up counts as a failure like a wrong result. Every input comes from
the run's seed and its own number, so one input can be made again alone. `python3 -m
input_fuzz.run` (from tests/) is the runner; `make fuzz` runs it long, `make test` briefly.
"""
