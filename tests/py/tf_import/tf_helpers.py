"""What the TensorFlow import tests share besides their fixtures."""
import importlib
import types


class LazyModule(types.ModuleType):
    """The module `name`, imported on the first use of one of its attributes. Every pytest -n
    worker collects every test module, and TensorFlow alone takes seconds to import: only the
    worker that runs these tests loads it."""

    def __getattr__(self, attr):
        if attr.startswith("__"):
            # What the collection asks of every name in a test module (issubclass looks for
            # __bases__): not the module's, and no reason to import it.
            raise AttributeError(attr)
        return getattr(importlib.import_module(self.__name__), attr)


def api(check=True):
    """A configured API class object, in check mode unless `check` is false."""
    from vexo.api.vexo_api import VEXO
    obj = VEXO(verbose="debug" if check else False)
    assert obj.config(target_platform="sx900") == 0
    assert obj.base.check is check
    return obj
