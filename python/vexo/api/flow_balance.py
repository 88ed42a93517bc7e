"""Activation equalisation `Flow_Balance`; the implementation is shared with
`vexo.api.kernel_balance` in the core (`vexo.api._balance`)."""
from vexo.api._balance import (ABSOLUTE_MAX, ABSOLUTE_MEAN, EQUALIZATION_OPERATION_TYPE,  # noqa: F401
                               OPTIMIZATION_LAYERTYPE_CONFIG, SQUARE_MAX, SQUARE_MEAN, Flow_Balance)
