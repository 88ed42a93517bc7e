"""What the TensorFlow import tests share besides their fixtures."""


def api(check=True):
    """A configured API class object, in check mode unless `check` is false."""
    from vexo.api.vexo_api import VEXO
    obj = VEXO(verbose="debug" if check else False)
    assert obj.config(target_platform="sx900") == 0
    assert obj.base.check is check
    return obj
