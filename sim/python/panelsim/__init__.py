"""The emulated operator panel, for test scripts.

The extension _panelsim is the panel; this package exports all of it, and
ships the pytest plugin (pytest -p panelsim.pytest_plugin).
"""

from . import _panelsim
from ._panelsim import *  # noqa: F401,F403

__doc__ = _panelsim.__doc__
__all__ = [name for name in dir(_panelsim) if not name.startswith("_")]

# The types say they are panelsim's, as help() and their repr show them.
for _name in __all__:
    _type = getattr(_panelsim, _name)
    if isinstance(_type, type) and _type.__module__ == _panelsim.__name__:
        _type.__module__ = __name__
del _name, _type
