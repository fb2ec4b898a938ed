"""Dravik: a columnar data-frame engine.

Everything public lives in the extension module ``dravik._dravik``; this
package re-exports its names in the order the module registers them.
"""

from . import _dravik  # noqa: F401
from ._dravik import *  # noqa: F401,F403
from ._dravik import __all__ as __all__
