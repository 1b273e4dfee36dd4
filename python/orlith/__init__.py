"""orlith: an embedded, bitemporal knowledge-graph ledger.

The engine lives in the extension module ``_orlith``; this package re-exports it.
"""

import logging as _logging
import os as _os

try:
    import _orlith
except ImportError as failed:
    # A refusal of the module body (a libsqlite3 older than the build's, for one) comes
    # wrapped in pybind11's "initialization failed"; the refusal is the text worth reading.
    if isinstance(failed.__cause__, ImportError):
        raise failed.__cause__ from None
    raise
from _orlith import *  # noqa: F401,F403

# The test hooks (a single leading underscore) are importable but not part of the
# package's public names.
__all__ = [name for name in _orlith.__all__ if name.startswith("__") or not name.startswith("_")]
__version__ = _orlith.__version__

# The engine's log events reach logging.getLogger("orlith"). A library leaves the choice
# of handlers to the application: without this one, an application that never set up
# logging would see the engine's warnings on stderr from logging's last-resort handler.
_logging.getLogger("orlith").addHandler(_logging.NullHandler())

# A child process must not reuse the parent's engine threads or connections: the
# module marks itself forked in the child, and every handle opened before the fork then
# refuses; the child opens handles of its own.
if hasattr(_os, "register_at_fork"):
    _os.register_at_fork(after_in_child=_orlith._mark_forked)
