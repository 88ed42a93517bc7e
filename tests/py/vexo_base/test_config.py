import numpy as np
import pytest

from vexo.api import VEXO
from vexo.api.vexo_api import OptionsRecord
from vexo.api.vexo_base import VEXOBase

CHIPS = ["sx610", "sx600", "sx900", "lq310", "lq320", "sx620", "sx800", "lq310b", "lq320b", "sx100", "lq330b"]
INDENT = "\n          "


def record(**options):
    """A record that passes every check on sx900, with the given options changed."""
    values = dict(target_platform="sx900", mean_values=None, std_values=None, quant_img_RGB2BGR=False,
                  optimization_level=3, quantized_algorithm="normal", quantized_dtype="w8a8",
                  quantize_weight=False, quantized_method="channel", float_dtype="float16",
                  custom_string=None, inputs_yuv_fmt=None, dynamic_input=None, op_target=None,
                  sparse_infer=False, quantized_hybrid_level=0, mix_search_cos_thresh=0.98,
                  mix_search_euc_thresh=None, kwargs={})
    values.update(options)
    return OptionsRecord(**values)


def config(base, args):
    """The method itself, without the failure report around it."""
    return VEXOBase.config(base, args)


def suggestion(key, nearest):
    names = VEXO.config.__code__.co_varnames[1:VEXO.config.__code__.co_argcount]
    valid = list(names) + ["output_optimize", "set_op_attr", "sram_prefer", "nbuf_prefer", "check_data",
                           "chunk_kind", "disable_rules", "enable_rnn_loop"]
    return f"Valid input is {valid}.\n\n '{key}' is not support! Maybe you mean '{nearest}'?"


GROUP_SIZE = ("Invalid quantized_method '{}', valid format is group{{SIZE}}, where {{SIZE}} is in "
              "[32, 64, 96, 128, 160, 192, 224, 256], e.g group32!")
YUV = "['nv12', 'nv21', None, False]"

VIOLATIONS = [
    # target platform and input normalisation
    (dict(target_platform=None),
     f"The 'target_platform' has not been set yet, valid values are {CHIPS},{INDENT}"
     "Please set it according to the actual platform!"),
    (dict(target_platform="SX999"), "Invalid target_platform 'sx999'!"),
    (dict(mean_values=(1, 2, 3)), "The mean_values (1, 2, 3) must be a list!"),
    (dict(mean_values=[[123.675, 116.28, 103]]), "The mean_values [[123.675, 116.28, 103]] is invalid format!"),
    (dict(mean_values=[[1, 2, 3], 5]), "The mean_values [[1, 2, 3], 5] is invalid format!"),
    (dict(mean_values=[[True]]), "The mean_values [[True]] is invalid format!"),
    (dict(mean_values=[[np.float32(1.0)]]), "The mean_values [[np.float32(1.0)]] is invalid format!"),
    (dict(mean_values=[None, [1, 2.0]]), "The mean_values [[], [1, 2.0]] is invalid format!"),
    (dict(mean_values=[[1.0]], std_values=[[1.0, 2.0, 3.0]]), "The shape of std_values is different from mean_values!"),
    (dict(mean_values=[[1.0], [2.0]], std_values=[[1.0]]), "The shape of std_values is different from mean_values!"),
    (dict(mean_values=[[1.0], [2.0]], quant_img_RGB2BGR=True),
     "The length of quant_img_RGB2BGR is different from mean_values!"),
    # optimisation level and quantisation
    (dict(quantized_algorithm="MMSE"),
     "Invalid quantized_algorithm 'MMSE', expect in ['normal', 'mmse', 'kl_divergence', 'gdq']!"),
    (dict(quantized_dtype="w4a8"),
     "Invalid quantized_dtype 'w4a8', expect in ['w8a8', 'w8a16', 'w16a16i', 'w16a16i_dfp', 'w4a16']!"),
    (dict(quantized_algorithm="gdq"), "The quantized_algorithm = 'gdq' only support in ['w4a16', 'w8a16']!"),
    (dict(quantized_algorithm="gdq", quantized_dtype="w4a16", target_platform="sx800", quantized_method="layer"),
     "The quantized_algorithm = 'gdq' only support in ['channel', 'group{SIZE}']!"),
    (dict(quantized_dtype="w4a16"), "The quantized_dtype = 'w4a16' not support in 'sx900'!"),
    (dict(quantized_dtype="w4a16", target_platform="sx610"), "The quantized_dtype = 'w4a16' not support in 'sx610'!"),
    (dict(quantized_dtype="w8a16", target_platform="sx800"), "The quantized_dtype = 'w8a16' not support in 'sx800'!"),
    (dict(quantize_weight=True), "The quantized_dtype = 'w8a16' not support in 'sx900'!"),
    *[(dict(quantized_dtype="w4a16", target_platform="sx800", quantized_method=m), GROUP_SIZE.format(m))
      for m in ["group48", "group", "group 64", "group300", "group-32"]],
    (dict(quantized_method="group64"),
     "The quantize_method = 'group64' only support when quantized_dtype = 'w4a16'"),
    (dict(quantized_method="Group32"), "Invalid quantized_method 'Group32', expect in ['layer', 'channel', 'group{SIZE}']!"),
    (dict(float_dtype="float32"), "Invalid float_dtype 'float32', expect in ['float16', 'bfloat16', 'tfloat32']!"),
    (dict(float_dtype="tfloat32", target_platform="sx600"), "Invalid float_dtype 'tfloat32' in 'sx600'!"),
    # custom string, YUV formats, dynamic input, operator targets
    (dict(custom_string=5), "The custom_string must be a string!"),
    (dict(custom_string="é" * 1024), "The length of custom_string must be less than 1024!"),
    (dict(custom_string="a\udc80"), "The custom_string 'a\\udc80' holds text that cannot be encoded as UTF-8!"),
    (dict(op_target={"Conv\udc80": "cpu"}),
     "The op_target {'Conv\\udc80': 'cpu'} holds text that cannot be encoded as UTF-8!"),
    # a surrogate that no undecodable byte gives, so the printed form is the repr's
    (dict(inputs_yuv_fmt=["\ud800"]), "The inputs_yuv_fmt ['\\ud800'] holds text that cannot be encoded as UTF-8!"),
    (dict(inputs_yuv_fmt=["NV12"]), f"The 'NV12' in inputs_yuv_fmt is invalid! expect in {YUV}!"),
    (dict(inputs_yuv_fmt=["nv12", []]), f"The '[]' in inputs_yuv_fmt is invalid! expect in {YUV}!"),
    (dict(inputs_yuv_fmt=[]), "The inputs_yuv_fmt is empty!"),
    (dict(inputs_yuv_fmt=False), "The inputs_yuv_fmt must be a list!"),
    (dict(dynamic_input="x"), "The dynamic_input=x is invalid! need to be a list of list!"),
    (dict(dynamic_input=[]), "The dynamic_input=[] is invalid! need to be a list of list!"),
    (dict(dynamic_input=[1, 3, 224, 224]), "The dynamic_input[0]=1 must be a list of list!"),
    (dict(dynamic_input=[[[1, 3]], [[1, 3], [1, 3]]]),
     "The len(dynamic_input[1])=2 is inconsistent with len(dynamic_input[0])=1!"),
    (dict(dynamic_input=[[[1, 3, 0, 224]]]),
     "The items of dynamic_input[0][0]=[1, 3, 0, 224] must be integer greater than 0!"),
    (dict(dynamic_input=[[[1, 3, 224.0, 224]]]),
     "The items of dynamic_input[0][0]=[1, 3, 224.0, 224] must be integer greater than 0!"),
    (dict(dynamic_input=[[[1, 3]], [[1, np.int64(3)]]]),
     "The items of dynamic_input[1][0]=[1, np.int64(3)] must be integer greater than 0!"),
    (dict(dynamic_input=[[[True, 3]]]), "The items of dynamic_input[0][0]=[True, 3] must be integer greater than 0!"),
    (dict(dynamic_input=[[(1, 3, 224, 224)]]), "The dynamic_input[0][0]=(1, 3, 224, 224) must be a list!"),
    (dict(dynamic_input=[[np.zeros((1, 0))]]),
     "The items of dynamic_input[0][0]=[1, 0] must be integer greater than 0!"),
    (dict(op_target=["Conv_0"]), "The op_target must be a dict!"),
    (dict(op_target={1: "cpu"}), "The key in op_target must be a string!"),
    (dict(op_target={"Conv_0": 1}), "The value in op_target must be a string!"),
    (dict(op_target={"Conv_0": "tpu"}), "The 'tpu' in op_target is invalid! expect in ['npu', 'cpu', 'gpu', 'auto']!"),
    # thresholds and extra options
    (dict(mix_search_cos_thresh=1.5), "Invalid mix_search_cos_thresh '1.5', expect between 0 to 1!"),
    (dict(mix_search_cos_thresh=-0.1), "Invalid mix_search_cos_thresh '-0.1', expect between 0 to 1!"),
    (dict(mix_search_euc_thresh=-1), "Invalid mix_search_euc_thresh '-1', expect greater 0!"),
    (dict(mix_search_cos_thresh=float("nan")), "Invalid mix_search_cos_thresh 'nan', expect between 0 to 1!"),
    (dict(mix_search_euc_thresh=np.float32("nan")), "Invalid mix_search_euc_thresh 'nan', expect greater 0!"),
    (dict(optimization_level=float("nan")), "Invalid optimization_level 'nan', expect an integer!"),
    (dict(quantized_hybrid_level=1.5), "Invalid quantized_hybrid_level '1.5', expect an integer!"),
    (dict(quantized_hybrid_level=float("inf")), "Invalid quantized_hybrid_level 'inf', expect an integer!"),
    (dict(quantized_hybrid_level=float("nan")), "Invalid quantized_hybrid_level 'nan', expect an integer!"),
    (dict(kwargs={"sram_prefer": 1}), "The value of sram_prefer only support <class 'bool'> !"),
    (dict(kwargs={"disable_rules": ("a",)}), "The value of disable_rules only support <class 'list'> !"),
    # The fusion pass takes them as rule names: anything else stopped the build naming its argument.
    (dict(kwargs={"disable_rules": ["fuse_a", 1]}), "The disable_rules holds rule names (strings), not int (1)!"),
    (dict(kwargs={"disable_rules": [None]}), "The disable_rules holds rule names (strings), not NoneType (None)!"),
    (dict(kwargs={"set_op_attr": []}), "The value of set_op_attr only support <class 'dict'> !"),
    (dict(kwargs={"sram_prefer": 0, "disable_rule": []}), "The value of sram_prefer only support <class 'bool'> !"),
    (dict(kwargs={"disable_rule": []}), suggestion("disable_rule", "disable_rules")),
    (dict(kwargs={"Mean_values": []}), suggestion("Mean_values", "mean_values")),
    (dict(kwargs={"chunk_kind": {"conv_out": "exFoo"}}), "The value of chunk_kind is invalid, please check the input!"),
    (dict(kwargs={"chunk_kind": {"conv_out": {"kind": "exStripFilter"}}}),
     "The value of chunk_kind is invalid, please check the input!"),
]


@pytest.mark.parametrize("options, message", VIOLATIONS)
def test_each_violation_is_reported_and_nothing_is_stored(base, logs, options, message):
    args = record(**options)
    with pytest.raises(ValueError) as info:
        config(base, args)
    assert str(info.value) == message
    assert message in logs.errors
    assert base.args is None


def test_the_converter_names_the_refused_streaming_entry_first(base, logs):
    with pytest.raises(ValueError):
        config(base, record(kwargs={"chunk_kind": {"conv_out": {"type": 3}, "b": "exFoo"}}))
    assert logs.errors[:2] == ["chunk_kind conv_out type 3 not supported",
                               "The value of chunk_kind is invalid, please check the input!"]


@pytest.mark.parametrize("options, kind", [
    (dict(optimization_level=None), TypeError),
    (dict(quantized_method=None), TypeError),
    (dict(target_platform=5), TypeError),
    (dict(mean_values=[1.0, "a"], std_values=[1.0, 1.0]), TypeError),
    (dict(mix_search_cos_thresh=None), TypeError),
])
def test_values_no_rule_can_compare_are_type_errors_naming_the_option(base, options, kind):
    with pytest.raises(kind, match=next(iter(options))):
        config(base, record(**options))


def unknown_rule(name):
    return f"The disable_rules entry '{name}' is no rule of the fusion pass and disables nothing!"


CORRECTIONS = [
    # (options, expected attributes afterwards, warnings)
    (dict(target_platform="SX900S"), dict(target_platform="sx900"), []),
    (dict(target_platform="Sx610"), dict(target_platform="sx610"), []),
    (dict(mean_values=[123.675, 116.28, 103.53]), dict(mean_values=[[123.675, 116.28, 103.53]]), []),
    (dict(mean_values=[[1.0, 2.0], [3.0, 4.0]], std_values=[[1, 2], [3, 4]]),
     dict(mean_values=[[1.0, 2.0], [3.0, 4.0]], std_values=[[1, 2], [3, 4]]), []),
    (dict(mean_values=[], std_values=None), dict(mean_values=[], std_values=None), []),
    (dict(optimization_level=-1), dict(optimization_level=0), ["Invalid optimization_level '-1', Set it to '0'!"]),
    (dict(optimization_level=5), dict(optimization_level=3), ["Invalid optimization_level '5', Set it to '3'!"]),
    (dict(optimization_level=2.5), dict(optimization_level=2.5), []),
    (dict(optimization_level=2.0), dict(optimization_level=2), []),  # the graph takes an integer
    (dict(optimization_level=7.0), dict(optimization_level=3), ["Invalid optimization_level '7.0', Set it to '3'!"]),
    (dict(quantized_dtype="asymmetric_quantized-16"), dict(quantized_dtype="w16a16i"), []),
    (dict(quantized_dtype="asymmetric_quantized-8"), dict(quantized_dtype="w8a8"), []),
    (dict(quantized_dtype="dynamic_fix_point_quantized-16"), dict(quantized_dtype="w16a16i_dfp"), []),
    (dict(quantize_weight=True, target_platform="sx620"), dict(quantized_dtype="w8a16", quantize_weight=True),
     ["The quantize_weight function is about to be deprecated, use quantized_dtype = 'w8a16' instead of this function!"]),
    (dict(quantized_dtype="w4a16", target_platform="lq330b", quantized_method="group0128"),
     dict(quantized_method="group0128"), []),
    (dict(quantized_algorithm="gdq", quantized_dtype="w4a16", target_platform="sx800"), {}, []),
    (dict(float_dtype="tfloat32"), dict(float_dtype="tfloat32"), []),
    (dict(custom_string="é" * 1023), {}, []),
    (dict(inputs_yuv_fmt=["nv12", None, False, 0]), {}, []),
    (dict(op_target={}), dict(op_target=None), []),
    (dict(op_target={"Conv_0": "CPU", "GRU": "GPU"}), dict(op_target={"Conv_0": "cpu", "GRU": "gpu"}, kwargs={}), []),
    (dict(op_target={"GRU": "gpu"}), dict(kwargs={"disable_rules": ["fuse_gru_transpose_reshape"]}), []),
    (dict(op_target={"GRU": "gpu"}, target_platform="lq310"), dict(kwargs={}), []),
    (dict(op_target={"LSTM": "gpu"}), dict(kwargs={}), []),
    (dict(op_target={"GRU": "gpu", "exGRU": "gpu"}, target_platform="sx610", kwargs={"disable_rules": ["a"]}),
     dict(kwargs={"disable_rules": ["a", "fuse_gru_transpose_reshape", "fuse_gru_transpose_reshape"]}),
     [unknown_rule("a")]),
    (dict(sparse_infer=True, target_platform="sx800"), dict(sparse_infer=True), []),
    (dict(sparse_infer=True, target_platform="sx100"), dict(sparse_infer=True), []),
    (dict(sparse_infer=1), dict(sparse_infer=False), []),
    (dict(sparse_infer=None), dict(sparse_infer=None), []),
    (dict(quantized_hybrid_level=-1), dict(quantized_hybrid_level=0),
     ["Invalid quantized_hybrid_level '-1', Set it to '0'!"]),
    (dict(quantized_hybrid_level=9), dict(quantized_hybrid_level=9), []),
    (dict(quantized_hybrid_level=2.0), dict(quantized_hybrid_level=2), []),  # as the build counts it
    (dict(quantized_hybrid_level=1e19), dict(quantized_hybrid_level=1e19), []),  # no int64 holds it
    (dict(quantized_hybrid_level=-0.5), dict(quantized_hybrid_level=0),
     ["Invalid quantized_hybrid_level '-0.5', Set it to '0'!"]),
    (dict(mix_search_cos_thresh=0, mix_search_euc_thresh=0), {}, []),
    (dict(mix_search_cos_thresh=1), {}, []),
    (dict(kwargs={"chunk_kind": {"c": "exStripFilter"}, "disable_rules": ["x"]}),
     dict(kwargs={"chunk_kind": {"c": "exStripFilter"},
                  "disable_rules": ["x", "convert_large_dilation_conv_to_normal_conv"]}), [unknown_rule("x")]),
    # A rule key that differs only by its trailing colon or by case is named; the entry stays.
    (dict(kwargs={"disable_rules": ["fuse_pad_gather_rs_conv_to_conv", "Fuse_Two_Reshape", "fuse_two_reshape"]}),
     dict(kwargs={"disable_rules": ["fuse_pad_gather_rs_conv_to_conv", "Fuse_Two_Reshape", "fuse_two_reshape"]}),
     [unknown_rule("fuse_pad_gather_rs_conv_to_conv") + " Did you mean 'fuse_pad_gather_rs_conv_to_conv:'?",
      unknown_rule("Fuse_Two_Reshape") + " Did you mean 'fuse_two_reshape'?"]),
    (dict(kwargs={"chunk_kind": {"c": {"type": "exStripFilter"}}}),
     dict(kwargs={"chunk_kind": {"c": {"type": "exStripFilter"}},
                  "disable_rules": ["convert_large_dilation_conv_to_normal_conv"]}), []),
    (dict(kwargs={"chunk_kind": {}}), dict(kwargs={"chunk_kind": {},
                                                   "disable_rules": ["convert_large_dilation_conv_to_normal_conv"]}), []),
    (dict(kwargs={"output_optimize": False, "set_op_attr": {}, "check_data": [], "enable_rnn_loop": True}), {}, []),
]


@pytest.mark.parametrize("options, expected, warnings", CORRECTIONS)
def test_corrections_are_written_back_and_the_record_is_stored(base, logs, options, expected, warnings):
    args = record(**options)
    assert config(base, args) == 0
    assert base.args is args
    for name, value in expected.items():
        assert getattr(args, name) == value and type(getattr(args, name)) is type(value), name
    assert logs.warnings == warnings


@pytest.mark.parametrize("platform, code", [("sx900", "v2"), ("SX900S", "v2"), ("lq310b", "w1"), ("lq330b", "f3")])
def test_target_code_follows_the_chip(base, platform, code):
    config(base, record(target_platform=platform))
    assert base.npu_target == code


def test_sparse_inference_on_a_generation_without_it_is_an_error_line_only(base, logs):
    args = record(sparse_infer=True, target_platform="SX900")
    assert config(base, args) == 0
    assert args.sparse_infer is False
    assert logs.errors == ["sx900 does not support sparse inference, ignore this parameter!"]


def test_environment_overrides_win_over_the_record(base, monkeypatch):
    monkeypatch.setenv("DEBUG_COVER_TARGET", "sx620")
    monkeypatch.setenv("DEBUG_COVER_CONFIG_TARGET", "SX800")
    args = record(target_platform=None)
    config(base, args)
    assert (args.target_platform, base.npu_target) == ("sx800", "f2")
    monkeypatch.setenv("DEBUG_COVER_CONFIG_TARGET", "")
    config(base, args)
    assert (args.target_platform, base.npu_target) == ("sx620", "t4")


def test_none_entries_become_empty_lists_in_the_callers_own_list(base):
    means = [None, [1.0, 2.0, 3.0]]
    args = record(mean_values=means)
    config(base, args)
    assert args.mean_values is means and means == [[], [1.0, 2.0, 3.0]]
    flat = [1, 2.0, 3]
    args = record(mean_values=flat)
    config(base, args)
    assert args.mean_values == [flat] and args.mean_values[0] is flat


def test_small_values_warn_once_only_when_both_are_given(base, logs):
    config(base, record(mean_values=[[0.5, 0.5]], std_values=[[0.5, 0.5]]))
    assert len(logs.warnings) == 1 and logs.warnings[0].startswith("Generally, when the model input is an image")
    assert INDENT + "please check carefully!" in logs.warnings[0]
    assert logs.raw[0][1].startswith("\x1b[1;31m")  # highlighted
    logs.clear()
    config(base, record(mean_values=[[0, 1]], std_values=[[1, 0]]))
    config(base, record(mean_values=[[0.5]]))
    assert logs.warnings == []


@pytest.mark.parametrize("flags, means, position", [
    (True, None, 0), ([False, True], [[1.0], [2.0]], 1), ([True, True], [[1.0], [2.0]], 0)])
def test_channel_swap_notice_names_the_first_flagged_input(base, logs, flags, means, position):
    args = record(quant_img_RGB2BGR=flags, mean_values=means)
    config(base, args)
    assert isinstance(args.quant_img_RGB2BGR, list)
    assert len(logs.warnings) == 1
    assert logs.warnings[0].startswith(f"The quant_img_RGB2BGR of input {position} is set to True, ")
    assert logs.warnings[0].endswith(INDENT + "the mean_values / std_values in the config corresponds the order of BGR.")


def maxshape_notice(index, shape):
    return (f"The 'dynamic_input' function has been enabled, the MaxShape is dynamic_input[{index}] = {shape}!"
            f"{INDENT}The following functions are subject to the MaxShape:"
            f"{INDENT}  1. The quantified dataset needs to be configured according to MaxShape"
            f"{INDENT}  2. The eval_perf or eval_memory return the results of MaxShape")


@pytest.mark.parametrize("sets, index", [
    ([[[1, 3, 224, 224]], [[1, 3, 448, 448]]], 1),
    ([[[1, 3, 4, 4], [2]], [[1, 3, 2, 8], [2]], [[1, 1], [1]]], 0),
    ([[[1, 1]], [np.zeros((1, 3, 8, 8))]], 1),
    ([[[]], [[1]]], 0),
])
def test_dynamic_input_reports_the_first_largest_set(base, logs, sets, index):
    args = record(dynamic_input=sets)
    config(base, args)
    assert args.dynamic_input is sets
    assert logs.warnings == ["Please make sure the model can be dynamic when enable 'config.dynamic_input'!"]
    assert logs.infos == [maxshape_notice(index, sets[index])]


def test_dynamic_input_warning_comes_before_its_first_check(base, logs):
    with pytest.raises(ValueError):
        config(base, record(dynamic_input=5))
    assert logs.warnings[0] == "Please make sure the model can be dynamic when enable 'config.dynamic_input'!"
    assert logs.errors[0] == "The dynamic_input=5 is invalid! need to be a list of list!"


def test_a_failed_call_keeps_earlier_corrections_and_the_previous_record(base):
    good = record()
    config(base, good)
    op_target = {"Conv_0": "CPU", "Relu_0": "tpu"}
    bad = record(target_platform="SX800", optimization_level=9, op_target=op_target)
    with pytest.raises(ValueError):
        config(base, bad)
    assert base.args is good
    assert (bad.target_platform, bad.optimization_level, base.npu_target) == ("sx800", 3, "f2")
    assert op_target == {"Conv_0": "cpu", "Relu_0": "tpu"}


def test_calling_again_with_the_same_kwargs_appends_the_default_rule_again(base):
    kwargs = {"chunk_kind": {}}
    config(base, record(kwargs=kwargs))
    config(base, record(kwargs=kwargs))
    assert kwargs["disable_rules"] == ["convert_large_dilation_conv_to_normal_conv"] * 2


def test_extra_option_values_are_only_type_checked(base):
    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text")

    cyclic = []
    cyclic.append(cyclic)
    args = record(kwargs={"check_data": [cyclic, Unprintable(), np.zeros((2, 2))], "set_op_attr": {"a": {1: 2}}})
    assert config(base, args) == 0
