"""Layer-wise (weight) equalisation `Kernel_Balance`; the implementation is shared with
`vexo.api.flow_balance` in the core (`vexo.api._balance`)."""
from vexo.api._balance import (ABSOLUTE_MAX, ABSOLUTE_MEAN, EQUALIZATION_OPERATION_TYPE,  # noqa: F401
                               OPTIMIZATION_LAYERTYPE_CONFIG, SQUARE_MAX, SQUARE_MEAN, Kernel_Balance)
