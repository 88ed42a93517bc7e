"""The API class as a user's script drives it."""
import subprocess
import sys
import textwrap

import pytest

from vexo.api import VEXO
from vexo.api.vexo_api import OptionsRecord
from vexo.api.vexo_base import VEXOBase


def test_config_forwards_one_record_with_every_option_and_the_extra_ones(logs):
    api = VEXO()
    assert api.config(target_platform="SX900S", mean_values=[1, 2, 3], disable_rules=["r"]) == 0
    args = api.base.args
    assert isinstance(args, OptionsRecord)
    names = VEXO.config.__code__.co_varnames[1:VEXO.config.__code__.co_argcount]
    assert set(vars(args)) == set(names) | {"kwargs"}
    assert (args.target_platform, args.mean_values, args.kwargs) == ("sx900", [[1, 2, 3]], {"disable_rules": ["r"]})
    assert api.base.npu_target == "v2"


def test_defaults_pass_every_check_once_a_chip_is_named(logs):
    assert VEXO().config(target_platform="lq330b") == 0


def test_a_misspelt_option_is_answered_with_the_nearest_name(logs):
    with pytest.raises(ValueError) as info:
        VEXO().config(target_platform="sx900", disable_rule=["r"])
    assert "ValueError" in str(info.value)
    assert str(info.value).rstrip().endswith("'disable_rule' is not support! Maybe you mean 'disable_rules'?")
    assert str(info.value) in logs.errors


def test_same_outcome_as_the_api_object_directly(logs):
    import inspect
    api = VEXO()
    assert api.config(target_platform="SX620", quantize_weight=True, optimization_level=7,
                      op_target={"GRU": "GPU"}, sram_prefer=True) == 0
    defaults = {name: p.default for name, p in inspect.signature(VEXO.config).parameters.items()
                if p.default is not p.empty}
    record = OptionsRecord(**{**defaults, "target_platform": "SX620", "quantize_weight": True,
                              "optimization_level": 7, "op_target": {"GRU": "GPU"}}, kwargs={"sram_prefer": True})
    direct = VEXOBase(None, False)
    assert direct.config(record) == 0
    assert record == api.base.args
    assert (record.quantized_dtype, record.optimization_level, record.op_target) == ("w8a16", 3, {"GRU": "gpu"})
    assert direct.npu_target == api.base.npu_target == "t4"


def test_records_compare_by_fields_and_pickle():
    import pickle
    a = OptionsRecord(target_platform="sx900", kwargs={"disable_rules": ["x"]})
    assert a == pickle.loads(pickle.dumps(a))
    assert a != OptionsRecord(target_platform="sx900", kwargs={})
    assert "target_platform='sx900'" in repr(a)


def test_a_users_script_sees_the_failure_report(tmp_path):
    script = tmp_path / "convert.py"
    script.write_text(textwrap.dedent("""
        import importlib.metadata
        importlib.metadata.version = lambda name: "1.2.3"
        from vexo.api import VEXO

        vexo = VEXO()
        try:
            vexo.config(target_platform="sx900", float_dtype="float32")
        except ValueError as e:
            print("CAUGHT", str(e).strip().splitlines()[-1])
    """))
    import os
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, timeout=120)
    message = "Invalid float_dtype 'float32', expect in ['float16', 'bfloat16', 'tfloat32']!"
    assert run.stdout.strip() == f"CAUGHT ValueError: {message}"
    # the check's own error line, then the traceback through the logger's error
    assert run.stderr.count(message) == 2
    assert "vexo-zovavud2 version: 1.2.3" in run.stderr
