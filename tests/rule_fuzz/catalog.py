"""Every rule the fusion pass can run: the keys of the three rule sets, and the rule
functions that no table holds, each with the operator chains it anchors on."""
import dataclasses
import importlib

MODULES = ("reduce", "conv", "matmul", "swap", "dims", "active", "pointwise", "other", "lstm")
SETS = ("fuse_rules", "convert_rules", "hardware_rules")

# The chains of the rule functions in no table, read off what each looks at in its matched
# nodes. A function listed here is run by entering it under a key of its own.
_SWAP_PAIRS = [
    (["Reshape"], ["BatchNormalization", "PRelu", "Add", "Mul", "Softmax", "exSoftmax13", "Pad", "Gather", "Slice"]),
    (["Reshape"], ["Transpose"]), (["Reshape"], ["exDataConvert"]), (["exDataConvert"], ["Reshape"]),
    (["Transpose"], ["Mul", "Add"]), (["Transpose"], ["LpNormalization", "Gather"]), (["Transpose"], ["Slice"]),
    (["Reshape", "Transpose", "Expand"], ["Cast"]), (["Cast"], ["Reshape", "Transpose", "Expand"]),
    (["Gather"], ["Reshape", "Transpose"]), (["Slice"], ["Transpose"]), (["Slice"], ["Reshape"]),
    (["Softmax", "exSoftmax13"], ["Transpose"]), (["Mul"], ["Transpose"]),
    (["Reshape"], ["Relu", "LeakyRelu", "exSoftGate", "exSelfGate", "Sigmoid", "Exp", "Tanh", "exGelu"]),
    (["Transpose"], ["Clip", "Relu", "exSelfGate", "Sigmoid", "exGelu"]),
]
NO_TABLE = {
    "reduce": {
        "_p_fuse_reshape_transpose_avoid_batch": [["Reshape", "Transpose"]],
        "_p_fuse_transpose_reshape_avoid_batch": [["Transpose", "Reshape"]],
        "_p_remove_reshape_after_concat": [["Concat", "Reshape"]],
        "_p_remove_reshape_after_split": [["Split"]],
        "_p_remove_reshape_before_concat": [["Concat"]],
        "_p_remove_transpose_after_split": [["Split"]],
    },
    "conv": {
        "_p_convert_global_avgpool_to_conv": [["GlobalAveragePool"]],
        "_p_convert_resize_to_deconv": [["Resize"]],
        "_p_fuse_parallel_conv": [["Conv"]],
        "_p_replace_channel_shuffle_by_conv": [["Reshape", "Transpose", "Reshape"]],
    },
    "matmul": {
        "_p_convert_gemm_by_conv": [["Gemm"]],
        "_p_convert_matmul_to_gemm": [["MatMul"], ["MatMul", "Add"]],
        "_p_fuse_exdotproduct_transpose": [["exDotProduct", "Transpose"]],
        "_p_fuse_reshape_matmul_reshape_to_dynamic_conv": [["MatMul"]],
        "_p_replace_gemm_by_conv": [["Reshape", "Gemm"], ["Flatten", "Gemm"]],
    },
    "swap": {
        "_p_swap_add_matmul": [["Add", "MatMul"]],
        "_p_swap_two_op": [[a, b] for firsts, seconds in _SWAP_PAIRS for a in firsts for b in seconds],
    },
    "dims": {
        "_p_broadcast_mul_expand": [["Mul"]],
        "_p_convert_1x1_resize_to_tile": [["Resize"]],
        "_p_convert_concat_to_conv_concat": [["Concat"]],
        "_p_convert_reduce_mean_to_avgpool": [["ReduceMean"]],
        "_p_convert_split_to_conv_split": [["Split"]],
        "_p_convert_tf_nhwc_to_nchw": [["Transpose"]],
        "_p_squeeze_to_4d_transpose": [["Transpose"]],
        "_p_swap_concat_axis_avoid_channel_concat": [["Concat"]],
    },
    "active": {
        "_p_convert_convert_softmax_to_exsoftmax13_equal": [["Softmax"]],
        "_p_convert_exmaskedexpnorm_axis_to_1": [["exMaskedExpNorm"]],
        "_p_convert_prelu_to_leakyrelu": [["PRelu"]],
        "_p_convert_softmax_axis_to_1": [["exSoftmax13"], ["Softmax"]],
        "_p_split_per_element_prelu": [["PRelu"]],
    },
    "pointwise": {
        "_p_convert_expand_to_mul": [["Expand"]],
        "_p_convert_mul_to_channel_pixel_mul": [["Mul"]],
        "_p_convert_where_to_sub_mul": [["Where"]],
        "_p_pre_reshape_for_parallel_math_op": [["Add"], ["Mul"], ["Sub"]],
    },
}


# Rules that no valid model at opsets 11 to 19 can make fire, each with the reason; the
# report gives it in place of the count it cannot reach.
NEVER = {}


@dataclasses.dataclass(frozen=True)
class Rule:
    key: str            # the table key, or the function's name for one in no table
    module: str         # the rule module whose table or attribute holds it
    set_name: str       # the rule set it runs in ("fuse_rules" for a function in no table)
    chains: tuple       # the operator chains it anchors on, each a tuple of op types
    consecutive: bool   # a chain of consecutive nodes (n_pre_nodes) rather than readers
    in_table: bool


def _module_of_key():
    out = {}
    for mod in MODULES:
        m = importlib.import_module(f"vexo.api.rules.{mod}")
        for prefix in ("fuse_", "cvt_", "hw_"):
            for key in getattr(m, prefix + mod, {}) or {}:
                out[key] = mod
    return out


def rules():
    """Every rule, table keys in set order, then the functions in no table."""
    from vexo.api import fuse_rules as fr
    where = _module_of_key()
    out = []
    for set_name in SETS:
        for key, entry in getattr(fr, set_name).items():
            out.append(Rule(key, where.get(key, "?"), set_name, (tuple(entry["ops"]),),
                            "n_pre_nodes" in entry, True))
    for mod, funcs in NO_TABLE.items():
        m = importlib.import_module(f"vexo.api.rules.{mod}")
        for name, chains in funcs.items():
            if not hasattr(m, name):
                raise KeyError(f"vexo.api.rules.{mod} has no rule function {name}")
            out.append(Rule(name, mod, "fuse_rules", tuple(tuple(c) for c in chains), False, False))
    return out


def unlisted_functions():
    """Rule functions bound by a module that neither a table nor NO_TABLE knows: a new one
    must be given its chains above."""
    from vexo.api import fuse_rules as fr
    kind = type(fr.fuse_rules[next(iter(fr.fuse_rules))]["proc"])
    listed = {name for funcs in NO_TABLE.values() for name in funcs}
    table_keys = {k for s in SETS for k in getattr(fr, s)}
    out = []
    for mod in MODULES:
        m = importlib.import_module(f"vexo.api.rules.{mod}")
        for name in dir(m):
            v = getattr(m, name)
            if isinstance(v, kind) and name not in listed and name[3:] not in table_keys and name not in _IN_TABLES:
                out.append(f"{mod}.{name}")
    return out


# Module functions that tables also hold under another key (bound for direct calls).
_IN_TABLES = {"_p_squeeze_nd_elementwise_op", "_p_squeeze_to_4d", "_p_fuse_where_softmax_to_exmaskedexpnorm",
              "_p_replace_lstm_union", "_p_replace_lstm_union_with_reshape", "_p_replace_lstm_union2",
              "_p_replace_lstm_union2_without_matmul"}


class enter:
    """Within the block, a function in no table runs under its own name as a key of the
    fusion set, with one of its chains."""

    def __init__(self, rule, chain):
        self.rule, self.chain = rule, chain

    def __enter__(self):
        if self.rule.in_table:
            return self.rule.key
        from vexo.api import fuse_rules as fr
        fn = getattr(importlib.import_module(f"vexo.api.rules.{self.rule.module}"), self.rule.key)
        fr.fuse_rules[self.rule.key] = {"ops": list(self.chain), "proc": fn}
        return self.rule.key

    def __exit__(self, *exc):
        if not self.rule.in_table:
            from vexo.api import fuse_rules as fr
            del fr.fuse_rules[self.rule.key]
        return False
