"""A script or source file of the tree loaded as a module of its own, for tests of what it
defines (the module's `__name__` is not "__main__", so its command line does not run)."""
import types
from pathlib import Path


def load_script(path, name):
    path = Path(path)
    mod = types.ModuleType(name)
    mod.__file__ = str(path)
    exec(compile(path.read_text(), str(path), "exec"), mod.__dict__)
    return mod
