"""The engine's log events in Python's logging: the logger "orlith", quiet until the
application sets logging up, levels mapped and filtered as the logger is set, the
event's fields in the record, delivery of events that an engine thread emits outside
any call, and a broken filter that fails no call."""

import gc
import logging
import shutil
import subprocess
import sys
import textwrap
import time
import warnings

import pytest

import orlith

T0 = "2024-01-01T00:00:00Z"
LONG_HOLD = (
    "write_bulk_atomic will hold the write actor for roughly 261.12ms \u2014 it is atomic by contract (D-014) and "
    "cannot be chunked. Every other writer waits that long. Use bulk_import if the batch does not need to be "
    "all-or-nothing."
)
PLAN = "filtered vector search plan"
DROPPED = (
    "Database dropped without close(): the final snapshot was not written, so the next reconstruct folds from an "
    "older anchor, and the write actor's exit status was not checked. Prefer close().await."
)


@pytest.fixture
def db(tmp_path):
    handle = orlith.Database.open(tmp_path / "k.db", snapshot_every_entries=None)
    handle.upsert_concept(orlith.ConceptUpsert("a", "Alpha", valid_from=T0))
    handle.register_model("m", 2)
    yield handle
    handle.close()


def long_hold(db):
    """An atomic batch large enough to be estimated above the long-hold bound: the engine
    warns before it runs. The nodes do not exist, so the write itself is refused."""
    batch = [orlith.EdgeAssertion(f"n{i}", "a", "REL", valid_from=T0) for i in range(3000)]
    with pytest.raises(orlith.NotFoundError):
        db.write_bulk_atomic(batch)


def orlith_records(caplog):
    return [r for r in caplog.records if r.name == "orlith"]


def test_a_warning_from_the_engine_reaches_a_handler_with_its_fields(db, caplog):
    caplog.set_level(logging.WARNING, logger="orlith")
    long_hold(db)
    [record] = orlith_records(caplog)
    assert (record.levelno, record.getMessage(), record.target, record.rows, record.estimated_hold_ms) == (
        logging.WARNING, LONG_HOLD, "orlith::connection", "3000", "261")


@pytest.mark.parametrize("level, expected", [
    (logging.DEBUG, [(logging.DEBUG, PLAN), (logging.WARNING, LONG_HOLD)]),
    (logging.INFO, [(logging.WARNING, LONG_HOLD)]),
    (logging.WARNING, [(logging.WARNING, LONG_HOLD)]),
    (logging.ERROR, []),
])
def test_the_level_is_the_loggers_at_the_time_of_the_call(db, caplog, level, expected):
    # The level is set after the module loaded and after the handle opened: each call
    # reads it anew, so DEBUG events are not lost to a level read earlier.
    caplog.set_level(level, logger="orlith")
    db.search_filtered("m", [1.0, 0.0], "a")
    long_hold(db)
    assert [(r.levelno, r.getMessage()) for r in orlith_records(caplog)] == expected


def test_a_debug_event_carries_the_planners_fields(db, caplog):
    caplog.set_level(logging.DEBUG, logger="orlith")
    db.search_filtered("m", [1.0, 0.0], "a", strategy=orlith.FilterStrategy.PRE_FILTER_CTE)
    [record] = orlith_records(caplog)
    fields = ("target", "strategy", "candidates", "capped", "k_prime", "post_filter_bytes", "pre_filter_bytes")
    assert {name: getattr(record, name) for name in fields} == {
        "target": "orlith::graph::vector_filter", "strategy": "PreFilterCTE", "candidates": "1", "capped": "false",
        "k_prime": "10", "post_filter_bytes": "670", "pre_filter_bytes": "112"}


def wait_for(caplog, message_start, seconds=10.0):
    """Runs Python code until a record starting with the text arrives: events emitted
    outside any call are delivered on the main thread between two bytecodes."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = [r for r in orlith_records(caplog) if r.getMessage().startswith(message_start)]
        if found:
            return found
        time.sleep(0.01)
    return []


def test_an_event_of_an_engine_thread_arrives_without_a_call(tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="orlith")
    handle = orlith.Database.open(tmp_path / "k.db", snapshot_every_entries=1, snapshot_poll_seconds=0.02)
    try:
        # The cadence thread finds a file where its directory was and warns on its own.
        shutil.rmtree(handle.snapshots_dir, ignore_errors=True)
        handle.snapshots_dir.write_text("")
        handle.upsert_concept(orlith.ConceptUpsert("a", "Alpha", valid_from=T0))
        [record, *_] = wait_for(caplog, "snapshot cadence: failed to write an anchor: ")
        assert (record.levelno, record.target, record.threadName) == (
            logging.WARNING, "orlith::temporal::snapshot", "MainThread")
    finally:
        handle.snapshots_dir.unlink()
        handle.close()


def test_a_handle_collected_unclosed_warns_through_logging(tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="orlith")
    handle = orlith.Database.open(tmp_path / "k.db", snapshot_every_entries=None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        del handle
        gc.collect()
    assert [(r.levelno, r.getMessage()) for r in wait_for(caplog, DROPPED)] == [(logging.WARNING, DROPPED)]


def test_a_failing_filter_fails_no_call(db, caplog):
    class Broken(logging.Filter):
        def filter(self, record):
            raise RuntimeError("broken filter")

    caplog.set_level(logging.DEBUG, logger="orlith")
    logger = logging.getLogger("orlith")
    broken = Broken()
    logger.addFilter(broken)
    unraisable = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: unraisable.append(str(u.exc_value))
    try:
        found, plan = db.search_filtered("m", [1.0, 0.0], "a")
        assert db.schema_version == 18
    finally:
        sys.unraisablehook = old_hook
        logger.removeFilter(broken)
    assert (found, plan.strategy, unraisable) == ([], orlith.FilterStrategy.PRE_FILTER_CTE, ["broken filter"])


DROP_UNCLOSED = textwrap.dedent(
    """
    import gc, logging, sys
    import orlith
    if sys.argv[2] == "configured":
        logging.basicConfig(format="%(levelname)s|%(name)s|%(target)s|%(message)s")
    db = orlith.Database.open(sys.argv[1], snapshot_every_entries=None)
    del db
    gc.collect()
    orlith._block_for_testing(0)  # a call hands the engine's queued events to logging
    """
)


@pytest.mark.parametrize("logging_set_up, stderr", [
    # A library's logger stays quiet until the application sets logging up.
    ("unconfigured", ""),
    ("configured", f"WARNING|orlith|orlith::connection|{DROPPED}\n"),
])
def test_engine_events_reach_stderr_only_where_logging_is_set_up(tmp_path, logging_set_up, stderr):
    out = subprocess.run([sys.executable, "-c", DROP_UNCLOSED, str(tmp_path / "k.db"), logging_set_up],
                         capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stderr) == (0, stderr)
