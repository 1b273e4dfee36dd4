"""The package imports, re-exports the extension module and starts no thread; every class shows one face
(module, name, final) and has no instance without its value."""

import datetime as dt
import subprocess
import sys
import textwrap

import pytest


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


# The names after the exception classes, in the order the module body adds them.
REGISTERED_TAIL = [
    "AttributeMode", "ConceptUpsert", "EdgeAssertion", "Annotation", "Interval", "OPEN", "_coerce_embedding",
    "NodeAttributes", "NodeData", "EdgeRef", "Subgraph", "ReadPlan",
    "MaterializedState", "ArchiveReport", "RehydrateReport", "ChainCheck", "CHAIN_CHECK_SAMPLE_LIMIT",
    "RebuildReport", "KindMetrics", "MetricsSnapshot", "CheckpointReport", "BUCKET_BOUNDS_MICROS",
    "VectorHit", "FilterStrategy", "CostEstimate", "RRF_K",
    "Branch", "Divergence", "Database", "CancelToken",
    "engine_linked", "chunk_budget_ms", "estimate_bulk_hold", "BULK_ATOMIC_WARN_HOLD", "MAX_ARCHIVE_SESSIONS",
    "CHUNK_ROWS_EDGES", "CHUNK_ROWS_CONCEPTS", "CHUNK_ROWS_ANNOTATIONS", "CHUNK_ROWS_EMBEDDINGS",
    "_block_for_testing", "_hold_next_diagnostic_for_testing", "_mark_forked", "_FakeClock", "_db_error_variants", "_raise_db_error",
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
        "chunk_budget_ms": "()",
        "estimate_bulk_hold": "(edges)",
        "_block_for_testing": "(seconds)",
        "_hold_next_diagnostic_for_testing": "(seconds)",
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


def test_module_constants_and_budget():
    import _orlith

    assert _orlith.BULK_ATOMIC_WARN_HOLD == dt.timedelta(microseconds=250000)
    assert _orlith.MAX_ARCHIVE_SESSIONS == 4096 and type(_orlith.MAX_ARCHIVE_SESSIONS) is int
    assert _orlith.chunk_budget_ms() == 3 and type(_orlith.chunk_budget_ms()) is int
    chunk_rows = [getattr(_orlith, f"CHUNK_ROWS_{kind}") for kind in ("EDGES", "CONCEPTS", "ANNOTATIONS", "EMBEDDINGS")]
    assert chunk_rows == [90, 70, 600, 30] and {type(n) for n in chunk_rows} == {int}


def _edge(target="b"):
    import _orlith

    return _orlith.EdgeAssertion("a", target, "KNOWS", valid_from="2024-05-01T10:00:00Z")


@pytest.mark.parametrize(
    "count, micros",
    [(0, 0), (1, 7), (2, 2 * (1 * 7240 + 7400) // 1000), (500, 32660), (1000, 1000 * (9 * 7240 + 7400) // 1000)],
)
def test_estimate_bulk_hold_by_count(count, micros):
    import _orlith

    assert _orlith.estimate_bulk_hold([_edge()] * count) == dt.timedelta(microseconds=micros)


def test_estimate_bulk_hold_reads_only_the_length():
    import _orlith

    distinct = [_edge(f"n{i}") for i in range(1000)]
    assert _orlith.estimate_bulk_hold(tuple(distinct)) == _orlith.estimate_bulk_hold(edges=[_edge()] * 1000)


@pytest.mark.parametrize("edges", ["abc", frozenset(), iter([]), 5, [None], b"ab"])
def test_estimate_bulk_hold_refuses_what_is_no_sequence_of_edges(edges):
    import _orlith

    with pytest.raises(TypeError) as caught:
        _orlith.estimate_bulk_hold(edges)
    assert caught.value.__notes__ == ["while processing 'edges'"]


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


def _classes():
    import _orlith

    return [n for n in _orlith.__all__
            if isinstance(getattr(_orlith, n), type) and not issubclass(getattr(_orlith, n), BaseException)]


# Where the instances of a class without a constructor come from, as its refusal says.
ORIGINS = {
    "Database": "open a ledger with Database.open(path)",
    "AttributeMode": "use its members, such as AttributeMode.CURRENT",
    "FilterStrategy": "use its members, such as FilterStrategy.POST_FILTER",
}
DEFAULT_ORIGIN = "the ledger's calls hand its instances out"
# The classes with a constructor, and arguments it accepts.
CONSTRUCTED = {
    "ConceptUpsert": ("c", "C"), "EdgeAssertion": ("a", "b", "T"), "Annotation": ("c", "kcore.shell", "1"),
    "Interval": ("2024-01-01T00:00:00Z",), "ReadPlan": (), "CancelToken": (), "_FakeClock": ("2025-01-01T00:00:00Z",),
}
KEYWORDS = {"ConceptUpsert": {"valid_from": "2024-01-01T00:00:00Z"}, "EdgeAssertion": {"valid_from": "2024-01-01T00:00:00Z"}}


@pytest.mark.parametrize("name", _classes())
def test_no_instance_exists_without_its_value(name):
    import _orlith

    cls = getattr(_orlith, name)
    if name in CONSTRUCTED:
        args, kwargs = CONSTRUCTED[name], KEYWORDS.get(name, {})
        # __new__ builds the value from the constructor's arguments, or refuses them.
        assert repr(cls.__new__(cls, *args, **kwargs)) == repr(cls(*args, **kwargs))
        if args:
            with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
                cls.__new__(cls)
    else:
        refusal = f"orlith.{name} has no constructor; {ORIGINS.get(name, DEFAULT_ORIGIN)}"
        for make in (lambda: cls.__new__(cls), cls):
            with pytest.raises(TypeError) as info:
                make()
            assert str(info.value) == refusal
    # The other roads to a bare instance: a base's __new__ called on the class.
    for base in (object, cls.__mro__[1]):
        with pytest.raises(TypeError, match=r"is not safe, use orlith\.\w+\.__new__\(\)$"):
            base.__new__(cls)


@pytest.mark.parametrize("name", _classes())
def test_class_face(name):
    import _orlith

    cls = getattr(_orlith, name)
    assert cls.__module__ == "orlith"
    assert repr(cls) == f"<class 'orlith.{name}'>"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_every_class_is_walked():
    assert len(_classes()) == 26 and set(CONSTRUCTED) | set(ORIGINS) <= set(_classes())


def test_database_points_at_open():
    import orlith

    with pytest.raises(TypeError) as info:
        orlith.Database("x.db")
    assert str(info.value) == "orlith.Database has no constructor; open a ledger with Database.open(path)"


# Database's members in the order the class registers them, between what pybind11 puts
# first and the refusing __new__ added last.
DATABASE_MEMBERS = [
    "open", "_open_with_clock",
    "close", "__enter__", "__exit__",
    "is_closing", "in_flight", "is_closed", "path", "archive_path", "snapshots_dir", "schema_version",
    "assert_edge", "retire_edge", "upsert_concept", "write_bulk_atomic",
    "bulk_import", "write_concepts", "write_analytics_annotations",
    "traverse_ids", "traverse_ids_explained", "traverse", "load_subgraph", "reconstruct", "reconstruct_on",
    "ancestry", "edges", "query_as_of_edges",
    "archive", "archive_branch", "rehydrate", "archive_windowed",
    "verify_snapshot_chain", "verify_last_link",
    "fork",
    "branches", "diff",
    "register_model",
    "registered_models", "declared_dimension",
    "upsert_embeddings",
    "search_vector", "keyword_search", "hybrid_search", "search_filtered",
    "analyze", "optimize", "checkpoint", "audit_current", "rebuild_current", "rebuild_current_chunked", "rebuild_fts",
    "metrics",
    "diagnostic_query", "explain",
    "__repr__",
]


def test_database_members_in_registration_order():
    import orlith

    assert list(vars(orlith.Database)) == (
        ["__init__", "__doc__", "__module__", "_pybind11_conduit_v1_"] + DATABASE_MEMBERS + ["__new__"])
