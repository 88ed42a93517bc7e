"""vexo: converts trained models for the NPU, quantises them and runs them."""

# The logging module sets up the logger and, through the native bridge, the services
# (shape inference, the checker) that the rest of the package calls.
from vexo.api import vexo_log as _vexo_log  # noqa: F401
