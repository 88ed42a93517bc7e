import os
import sys

# Tests import the package as the developer loop builds it: into python/ by default, or
# into the package root named by VEXO_PY_ROOT.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.environ.get("VEXO_PY_ROOT") or os.path.join(ROOT, "python"))
