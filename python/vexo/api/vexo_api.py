"""The API class that user scripts drive: it owns the defaults of every option and hands
each call to the toolkit's API object."""

import copy
import os
import weakref

__all__ = ["VEXO", "OptionsRecord"]


class _LogSettings:
    """The console level, the log file and the peers' log-level variables that one API object
    set. The logger is the process's own, so the newest live object's settings are in force;
    when an object goes, its log file is closed and what was in force before it comes back
    (or stays with a newer object until that one goes too)."""

    PEER_VARS = ("TRANSFER_LOG_LEVEL", "TF_CPP_MIN_LOG_LEVEL")
    live = []  # oldest first

    def __init__(self, verbose, verbose_file):
        from vexo.api.vexo_log import VEXOLog, set_log_level_and_file_path

        self.logger, self.console = VEXOLog.logger, VEXOLog.h_stdout
        self.before = self._in_force()
        had = list(self.logger.handlers)
        set_log_level_and_file_path(verbose, verbose_file)
        self.added = [h for h in self.logger.handlers if h not in had]
        _LogSettings.live.append(self)

    def _in_force(self):
        return self.console.level, {name: os.environ.get(name) for name in self.PEER_VARS}

    def release(self):
        k = _LogSettings.live.index(self)
        del _LogSettings.live[k]
        for h in self.added:
            self.logger.removeHandler(h)
            h.close()
        if k < len(_LogSettings.live):
            _LogSettings.live[k].before = self.before
            return
        level, peer_vars = self.before
        self.console.setLevel(level)
        for name, value in peer_vars.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


class OptionsRecord:
    """The configuration as `config` hands it on: one attribute per option, the extra
    keyword options in the dict `kwargs`. The checks correct it in place, and the API
    object keeps this very record."""

    def __init__(self, **options):
        self.__dict__.update(options)

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return vars(self) == vars(other)

    __hash__ = None

    def __repr__(self):
        fields = ", ".join(f"{name}={value!r}" for name, value in vars(self).items())
        return f"{type(self).__name__}({fields})"


def _caller_copy(value, memo=None):
    """`value` with every list, tuple and dict in it copied (arrays and other objects shared).
    The configuration's checks and graph creation rewrite the stored options in place
    (shape sets turned to NCHW and their arrays to shapes, None entries of mean_values made
    empty lists, operator targets lower-cased); the caller's own lists must not change with
    them, or the same lists handed to a second object are rewritten twice."""
    memo = {} if memo is None else memo
    kind = type(value)
    # A subclass (an OrderedDict, a defaultdict) is rewritten in place just the same: it is
    # copied as its own type, with what it carries besides its items.
    if kind is not tuple and not isinstance(value, (list, dict)):
        return value
    if id(value) in memo:
        return memo[id(value)]
    if isinstance(value, list):
        out = memo[id(value)] = [] if kind is list else copy.copy(value)
        out[:] = [_caller_copy(v, memo) for v in value]
    elif isinstance(value, dict):
        out = memo[id(value)] = {} if kind is dict else copy.copy(value)
        out.update((k, _caller_copy(v, memo)) for k, v in value.items())
    else:
        # A tuple cannot hold itself unless through a list or dict, which the memo catches.
        out = memo[id(value)] = tuple(_caller_copy(v, memo) for v in value)
    return out


class VEXO:
    def __init__(self, verbose=False, verbose_file=None):
        from vexo.api.vexo_base import VEXOBase

        weakref.finalize(self, _LogSettings(verbose, verbose_file).release)
        self.base = VEXOBase(root_dir=os.path.dirname(os.path.abspath(__file__)), verbose=verbose)

    # The API object lists these parameter names (after self, in this order) when it
    # suggests the option a user most likely meant: keep them ordinary parameters.
    def config(self,
               mean_values=None,
               std_values=None,
               quant_img_RGB2BGR=False,
               quantized_dtype="w8a8",
               quantized_algorithm="normal",
               quantized_method="channel",
               quantized_hybrid_level=0,
               target_platform=None,
               quantize_weight=False,
               custom_string=None,
               remove_weight=False,
               compress_weight=False,
               inputs_yuv_fmt=None,
               single_core_mode=False,
               dynamic_input=None,
               op_target=None,
               optimization_level=3,
               float_dtype="float16",
               sparse_infer=False,
               channel_trim=False,
               remove_reshape=False,
               enable_flash_attention=False,
               mix_search_cos_thresh=0.98,
               mix_search_euc_thresh=None,
               **kwargs):
        options = dict(locals())
        del options["self"], options["kwargs"]
        options = _caller_copy(options)
        return self.base.config(OptionsRecord(**options, kwargs=_caller_copy(kwargs)))

    def load_onnx(self, model, inputs=None, input_size_list=None, input_initial_val=None, outputs=None):
        return self.base.load_onnx(model, inputs, input_size_list, input_initial_val, outputs)

    def load_pytorch(self, model, input_size_list):
        return self.base.load_pytorch(model, input_size_list)

    def load_caffe(self, caffe_model, caffe_blobs=None, input_name=None):
        return self.base.load_caffe(caffe_model, caffe_blobs, input_name)

    def load_darknet(self, darknet_model, darknet_weight):
        return self.base.load_darknet(darknet_model, darknet_weight)

    def load_mxnet(self, symbol, params, input_size_list):
        return self.base.load_mxnet(symbol, params, input_size_list)

    def load_tensorflow(self, tf_pb, inputs, input_size_list, outputs, input_is_nchw=False):
        return self.base.load_tensorflow(tf_pb, inputs, input_size_list, outputs, input_is_nchw)

    def load_tflite(self, tflite_model, input_is_nchw=False):
        return self.base.load_tflite(tflite_model, input_is_nchw)

    def build(self, do_quantization=True, dataset=None, expand_batch_size=None, mix_search=False):
        return self.base.build(do_quantization, dataset, expand_batch_size, False, mix_search)

    def hybrid_quantization_step1(self, dataset=None, expand_batch_size=None, output_path=None, proposal=False,
                                  proposal_dataset_size=1, custom_hybrid=None):
        return self.base.hybrid_quantization_step1(dataset, expand_batch_size, output_path, proposal,
                                                   proposal_dataset_size, custom_hybrid)

    def hybrid_quantization_step2(self, model_input, data_input, model_quantization_cfg, dataset=None):
        return self.base.hybrid_quantization_step2(model_input, data_input, model_quantization_cfg, dataset)

    def export_vexo(self, path, **kwargs):
        return self.base.export_vexo(path, **kwargs)

    def load_vexo(self, path, load_model_in_npu=False):
        return self.base.load_vexo(path, load_model_in_npu)

    def get_encrypted_vexo_model(self, input_model, output_model, crypt_level=1):
        return self.base.get_encrypted_vexo_model(input_model, output_model, crypt_level)

    def optimize_onnx(self, model, optimized_path, passes_enable=None, inputs_for_dump=None):
        return self.base.optimize_onnx(model, optimized_path, passes_enable, inputs_for_dump)

    def reg_user_kind(self, user_kind):
        return self.base.reg_user_kind(user_kind)

    def app_emit(self, output_folder, inputs=None, overwrite=False):
        return self.base.app_emit(output_folder, inputs, overwrite)

    def eval_perf(self, is_print=True, fix_freq=False):
        return self.base.eval_perf(is_print, fix_freq)

    def eval_memory(self, is_print=True):
        return self.base.eval_memory(is_print)

    def init_runtime(self, target=None, device_id=None, perf_debug=False, eval_mem=False, async_mode=False,
                     core_mask=0, fallback_prior_device="cpu"):
        return self.base.init_runtime(target, device_id, perf_debug, eval_mem, async_mode, core_mask,
                                      fallback_prior_device)

    def inference(self, inputs, data_format=None, inputs_pass_through=None, get_frame_id=False):
        return self.base.inference(inputs, data_format, inputs_pass_through, get_frame_id)

    def release(self):
        return self.base.release()

    def list_devices(self):
        return self.base.list_devices()

    def get_sdk_version(self):
        return self.base.get_sdk_version()

    def accuracy_analysis(self, inputs, output_dir="snapshot", target=None, device_id=None):
        return self.base.accuracy_analysis(inputs, output_dir, target, device_id)
