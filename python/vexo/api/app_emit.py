"""The demo project generator `gen_cpp` behind the API object's `app_emit`; the
implementation is the core's, bound into `vexo.api.vexo_base`."""
import os  # noqa: F401

import numpy as np  # noqa: F401

import vexo.api
from vexo.api.vexo_base import _app_emit as _core
from vexo.api.vexo_log import VEXOLog as vexoLog  # noqa: F401

# The package root is the folder that holds api/; the template lies in 3rdparty/app_emit below it.
current_file_path = vexo.api.__file__

_gen_custom_code = _core._gen_custom_code
_gen_demo_file = _core._gen_demo_file
_load_input_as_array = _core._load_input_as_array
_get_meta_info = _core._get_meta_info
_prepare_data_and_gen_result = _core._prepare_data_and_gen_result
gen_cpp = _core.gen_cpp
