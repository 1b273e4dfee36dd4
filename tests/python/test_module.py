"""The package imports, re-exports the extension module and starts no thread."""

import subprocess
import sys
import textwrap


def test_version_and_engine_linked():
    import orlith

    assert orlith.__version__ == "0.16.0"
    assert orlith.engine_linked() is True


def test_all_lists_names_in_registration_order():
    import _orlith

    assert _orlith.__all__[0] == "__version__"
    assert "engine_linked" in _orlith.__all__
    import orlith

    assert orlith.__all__ == list(_orlith.__all__)


def test_import_starts_no_thread():
    code = textwrap.dedent(
        """
        import threading
        before = threading.active_count()
        import orlith
        assert threading.active_count() == before, threading.enumerate()
        import os
        print(len(os.listdir('/proc/self/task')))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert out.stdout.strip() == "1"
