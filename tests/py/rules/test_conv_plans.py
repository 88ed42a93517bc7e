"""The convolution module's planning functions: the filter-buffer limit per NPU target and
the stage plans of a global pooling over one axis."""
import pytest

from onnx_models import texts
from vexo.api.rules import conv


@pytest.mark.parametrize("ci,k,target,want", [
    (256, 3, "lite", (False, [])),
    (2048, 3, "lite", (True, [1024, 1024])),                        # equal pieces
    (1000, 3, "t3", (True, [784, 216])),                            # the remainder last
    (4096, 3, "w1", (True, [792] * 5 + [136])),
    (3000, 3, "v2", (True, [1248, 1248, 504])),
    (64, 15, "v2", (True, [32, 32])),                               # a dilated 3x3 kernel
    (14336, 1, "lite", (False, [])),                                # exactly the buffer fits
    (14337, 1, "lite", (True, [14336, 1])),
    (16, 31, "t3", (True, [])),                                     # not one granule fits
    (700, 3, "w2", (False, [])),
    (1000, 3, "f3", (True, [784, 216])),
])
def test_filter_limit_by_target(ci, k, target, want):
    assert conv._judge_filter_limit(ci, k, k, 2, target) == want


def test_unknown_target_fits_with_one_warning(logs):
    assert conv._judge_filter_limit(CI=99999, KH=3, KW=3, dtype_bytes=2, npu_target="x9") == (False, [])
    (warned,) = texts(logs, "WARNING")
    assert "filter limit tiling failed, platform-[x9] not valid" in warned


def test_filter_limit_refuses_other_split_modes():
    with pytest.raises(ValueError, match="sperate_type"):
        conv._judge_filter_limit(2048, 3, 3, 2, "lite", sperate_type="even")


@pytest.mark.parametrize("x,plan", [
    (0, (0, 1, 1, 0)), (1, (1, 1, 1, 0)), (7, (7, 1, 1, 0)), (8, (2, 4, 1, 0)), (11, (2, 6, 1, 1)),
    (24, (4, 6, 1, 0)), (43, (7, 7, 1, 6)), (49, (7, 7, 1, 0)), (50, (5, 2, 5, 0)), (53, (6, 3, 3, 1)),
    (60, (6, 2, 5, 0)), (128, (7, 4, 5, 12)), (295, (7, 7, 7, 48)), (343, (7, 7, 7, 0)), (344, (0, 0, 0, 0)),
    (1000, (0, 0, 0, 0)),
])
def test_avgpool_plan(x, plan):
    assert conv._global_avgpool_to_conv_tile(x) == plan


@pytest.mark.parametrize("x,limits,tiles,pads", [
    (5, (1024, 7, 6), [5], [0]), (7, (1024, 7, 6), [7], [0]), (8, (1024, 7, 6), [4, 2], [0, 0]),
    (14, (1024, 7, 6), [7, 2], [0, 0]), (20, (1024, 7, 6), [7, 3], [1, 0]), (49, (1024, 7, 6), [7, 7], [0, 0]),
    (50, (1024, 7, 6), [7, 4, 2], [6, 0, 0]), (60, (1024, 7, 6), [7, 7, 2], [3, 5, 0]),
    (98, (1024, 7, 6), [7, 7, 2], [0, 0, 0]), (224, (1024, 7, 6), [7, 7, 5], [0, 3, 0]),
    (1000, (1024, 7, 6), [7, 7, 7, 3], [1, 4, 0, 0]), (1024, (1024, 7, 6), [7, 7, 7, 3], [5, 0, 0, 0]),
    (1025, (1024, 7, 6), [], []),
    (224, (1024, 7, 3), [7, 7, 5], [0, 3, 0]),                      # a pad equal to the limit passes
    (20, (4096, 16, 15), [10, 2], [0, 0]), (49, (4096, 16, 15), [16, 4], [15, 0]),
    (64, (4096, 16, 15), [16, 4], [0, 0]), (4096, (4096, 16, 15), [16, 16, 16], [0, 0, 0]),
    (14, (4096, 16, 15), [14], [0]),
    # at the top of the integer type the ceiling must not overflow
    (2**63 - 1, (2**63 - 1, 7, 6), [7] * 22 + [3],
     [0, 0, 4, 4, 1, 6, 4, 1, 6, 1, 2, 4, 5, 5, 0, 6, 5, 6, 5, 2, 3, 4, 0]),
])
def test_maxpool_plan(x, limits, tiles, pads):
    assert conv._global_maxpooling_to_tile(x, *limits) == (tiles, pads)


@pytest.mark.parametrize("x,limits,message", [
    (100, (1024, 7, 3), "Get pad size(5) > MAX_PAD_SIZE(3)!"),
    (1000, (1024, 7, 3), "Get pad size(4) > MAX_PAD_SIZE(3)!"),      # after a first stage that passed
    (20, (1024, 1, 6), "MAX_KERNEL_SIZE(1) must be at least 2!"),    # would never shrink
    (20, (1024, 0, 6), "MAX_KERNEL_SIZE(0) must be at least 2!"),
])
def test_maxpool_plan_errors(logs, x, limits, message):
    with pytest.raises(ValueError) as err:
        conv._global_maxpooling_to_tile(x=x, MAX_FM_SIZE=limits[0], MAX_KERNEL_SIZE=limits[1],
                                        MAX_PAD_SIZE=limits[2])
    assert str(err.value).endswith(message)
    assert any(message in t for t in texts(logs))
