"""The swap module's operator list and tables as the other modules see them."""
from vexo.api import fuse_rules
from vexo.api.rules import swap

SWAP_OPS = ["Reshape", "Add", "Sub", "Mul", "Div", "PRelu", "BatchNormalization", "Softmax", "exSoftmax13",
            "LogSoftmax", "LpNormalization", "Pad", "Gather", "Slice", "exDataConvert", "Cast", "Relu", "Clip",
            "LeakyRelu", "exGelu", "exSoftGate", "exSelfGate", "Sigmoid", "Elu", "Exp", "Tanh", "Log", "exGate",
            "exStandardize", "Transpose", "Concat", "Expand"]


def test_swap_ops_are_the_framework_operator_types_in_table_order():
    assert swap.SWAP_OPS == SWAP_OPS
    assert "Conv" not in swap.SWAP_OPS and "exDotProduct" not in swap.SWAP_OPS and "ScatterND" not in swap.SWAP_OPS


def test_swap_tables_hold_only_landed_rules():
    assert list(swap.cvt_swap) == ["swap_reshape_branch_elements"]
    assert [k for k in fuse_rules.fuse_rules if k.startswith("swap_")] == list(swap.fuse_swap)
    keys = list(swap.fuse_swap)
    assert keys[-8:] == [f"swap_gather_{o}" for o in ("add", "sub", "mul", "div")] + \
        [f"swap_{o}_gather" for o in ("add", "sub", "mul", "div")]
    assert swap.fuse_swap["swap_transpose_reshape"]["limit"] is True
    assert swap.fuse_swap["swap_conv_reshape_transpose"]["q_equal"] is False
