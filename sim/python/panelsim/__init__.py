"""The emulated operator panel, for test scripts.

The extension _panelsim is the panel; this package exports all of it, and
ships the pytest plugin (pytest -p panelsim.pytest_plugin).
"""

from . import _panelsim
from ._panelsim import *  # noqa: F401,F403

__doc__ = _panelsim.__doc__
__all__ = [name for name in dir(_panelsim) if not name.startswith("_")]
