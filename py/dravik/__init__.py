"""Dravik: a columnar data-frame engine.

Everything public lives in the extension module ``dravik._dravik``; this
package re-exports its names in the order the module registers them.
"""

from . import _dravik
from ._dravik import *  # noqa: F401,F403

__all__ = list(_dravik.__all__)
