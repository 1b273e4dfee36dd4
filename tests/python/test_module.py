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

    hooks = [n for n in _orlith.__all__ if n.startswith("_") and not n.startswith("__")]
    assert "_FakeClock" in hooks and "_mark_forked" in hooks
    assert orlith.__all__ == [n for n in _orlith.__all__ if n not in hooks]
    assert all(hasattr(orlith, n) for n in hooks)


# The names registered so far, in the order the module body adds them; CheckpointReport,
# Database and CancelToken, and the module functions and constants still to come slot
# in between.
REGISTERED_TAIL = [
    "AttributeMode", "ConceptUpsert", "EdgeAssertion", "Annotation", "Interval", "OPEN", "_coerce_embedding",
    "NodeAttributes", "NodeData", "EdgeRef", "Subgraph", "ReadPlan",
    "MaterializedState", "ArchiveReport", "RehydrateReport", "ChainCheck", "CHAIN_CHECK_SAMPLE_LIMIT",
    "RebuildReport", "KindMetrics", "MetricsSnapshot", "BUCKET_BOUNDS_MICROS",
    "VectorHit", "FilterStrategy", "CostEstimate", "RRF_K",
    "Branch", "Divergence",
    "engine_linked",
    "_block_for_testing", "_mark_forked", "_FakeClock", "_db_error_variants", "_raise_db_error",
    "_coerce_timestamp", "_render_timestamp",
]


def test_registration_order():
    import _orlith

    names = _orlith.__all__
    assert names[0] == "__version__"
    assert names[1] == "OrlithError" and names[52] == "SubgraphTooLargeError"
    assert names[53:] == REGISTERED_TAIL
    assert len(set(names)) == len(names)
    for name in names:
        assert hasattr(_orlith, name), name
    assert _orlith.OPEN == "9999-12-31T23:59:59.999999Z"
    assert _orlith.__doc__ in ("", None)
    assert not hasattr(_orlith, "__module__")


def test_functions_carry_their_text_signatures():
    import _orlith

    expected = {
        "engine_linked": "()",
        "_block_for_testing": "(seconds)",
        "_mark_forked": "()",
        "_db_error_variants": "()",
        "_raise_db_error": "(name)",
        "_coerce_timestamp": "(value=None)",
        "_render_timestamp": "(canonical)",
        "_coerce_embedding": "(obj)",
    }
    for name, signature in expected.items():
        fn = getattr(_orlith, name)
        assert fn.__text_signature__ == signature, name
        assert fn.__module__ == "orlith"
    assert _orlith._db_error_variants.__doc__ is None
    assert _orlith._FakeClock.__text_signature__ == "(initial)"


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
