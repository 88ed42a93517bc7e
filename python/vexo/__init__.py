"""vexo: converts trained models for the NPU, quantises them and runs them."""
import importlib.machinery as _machinery
import os as _os
import sys as _sys


# TensorFlow loads its libraries into the process's global scope, with a protobuf runtime of
# its own; calls of our core into protobuf would then land in that copy. Our extension
# modules are therefore opened with RTLD_DEEPBIND: they and the libraries they bring look
# up their symbols among themselves first, whichever framework comes into the process.
#
# AddressSanitizer refuses RTLD_DEEPBIND (a library bound to itself first would bypass its
# interceptors of malloc and the like, so it aborts the process instead). Under the sanitizer
# build, whose runtime the process has loaded first, the modules are opened plainly; such a
# process is for finding faults, not for running beside TensorFlow's protobuf.
def _sanitizer_loaded():
    import ctypes
    return hasattr(ctypes.CDLL(None), "__asan_init")


_DEEPBIND = 0 if _sanitizer_loaded() else _os.RTLD_DEEPBIND


class _DeepBindLoader(_machinery.ExtensionFileLoader):
    def create_module(self, module_spec):
        flags = _sys.getdlopenflags()
        _sys.setdlopenflags(flags | _DEEPBIND)
        try:
            return super().create_module(module_spec)
        finally:
            _sys.setdlopenflags(flags)


class _DeepBindFinder:
    @staticmethod
    def find_spec(name, path, target=None):
        if not name.startswith("vexo."):
            return None
        module_spec = _machinery.PathFinder.find_spec(name, path, target)
        if module_spec is not None and type(module_spec.loader) is _machinery.ExtensionFileLoader:
            module_spec.loader = _DeepBindLoader(module_spec.loader.name, module_spec.loader.path)
        return module_spec


if not any(f is _DeepBindFinder or getattr(f, "__name__", "") == "_DeepBindFinder" for f in _sys.meta_path):
    _sys.meta_path.insert(0, _DeepBindFinder)

# The logging module sets up the logger and, through the native bridge, the services
# (shape inference, the checker) that the rest of the package calls.
from vexo.api import vexo_log as _vexo_log  # noqa: E402,F401
