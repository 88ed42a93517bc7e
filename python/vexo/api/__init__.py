# The API class is loaded on first use: importing any module of the package runs this
# file, and the class pulls in the API object with everything it imports.
def __getattr__(name):
    if name == "VEXO":
        from vexo.api.vexo_api import VEXO
        return VEXO
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
