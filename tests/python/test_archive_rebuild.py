"""Windowed archiving and the chunked rebuild of links_current from Python: sessions
one window each with every past belief kept, the session limit refused before anything
moves, and a rebuild that runs beside live writes or gives way to an archive session,
also one that another process commits."""

import datetime as dt
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _orlith
import orlith

T0 = "2024-01-01T00:00:00Z"
DAY = dt.timedelta(days=1)
UTC = dt.timezone.utc


def parse(stamp):
    return dt.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=UTC)


def micros(span):
    return span // dt.timedelta(microseconds=1)


def seconds_text(us):
    """A span as the engine's messages write it: whole seconds, a trimmed fraction, s."""
    whole, frac = divmod(us, 10**6)
    return f"{whole}.{frac:06d}".rstrip("0").rstrip(".") + "s"


def belief(db, ts):
    state = db.reconstruct(ts)
    return ({cid: (a.title, a.content) for cid, a in state.concepts.items()}, sorted(state.edges),
            state.predates_recorded_history)


def open_history(path):
    """Six days of rewrites on a fresh ledger: each day a concept's text changes, an
    edge is retired and another asserted. Returns the handle, its clock and the
    instant after each day; the same on every call."""
    clock = _orlith._FakeClock("2025-01-01T00:00:00Z")
    db = orlith.Database._open_with_clock(path, clock, snapshot_every_entries=None)
    db.write_concepts([orlith.ConceptUpsert(f"n{i}", f"N{i}", valid_from=T0) for i in range(8)])
    db.bulk_import([orlith.EdgeAssertion(f"n{i}", f"n{i + 1}", "NEXT", valid_from=T0) for i in range(7)])
    stamps = [clock.peek()]
    for day in range(1, 7):
        clock.advance(DAY)
        db.upsert_concept(orlith.ConceptUpsert(f"n{day}", f"N{day}", valid_from=T0, content=f"day {day}"))
        db.retire_edge(f"n{day - 1}", f"n{day}", "NEXT", T0, f"2024-0{day + 1}-01T00:00:00Z")
        db.assert_edge(orlith.EdgeAssertion(f"n{day}", "n0", "BACK", valid_from=T0))
        stamps.append(clock.peek())
    clock.advance(DAY)
    return db, clock, stamps


@pytest.fixture
def history(tmp_path):
    db, clock, stamps = open_history(tmp_path / "k.db")
    yield db, clock, stamps
    db.close()


def hot_rows(db):
    return db.diagnostic_query("SELECT (SELECT COUNT(*) FROM links), (SELECT COUNT(*) FROM transaction_log)")


def test_windowed_archiving_keeps_every_past_belief(history, tmp_path):
    db, clock, stamps = history
    cutoff = clock.peek()
    before = {ts: belief(db, ts) for ts in stamps}
    (oldest,), = db.diagnostic_query(
        "SELECT MIN(recorded_at) FROM (SELECT recorded_at FROM links UNION ALL SELECT recorded_at FROM transaction_log)")
    span = micros(cutoff - parse(oldest))

    # One window too narrow for the limit: refused with the plan's figures, nothing moved.
    window = -(-span // 4097)
    assert 4096 * window < span <= 4097 * window
    rows = hot_rows(db)
    with pytest.raises(orlith.ArchiveWindowError) as info:
        db.archive_windowed(cutoff, dt.timedelta(microseconds=window))
    assert str(info.value) == (f"archive window {seconds_text(window)} is unusable: a span of {seconds_text(span)} "
                               "would need 4097 sessions (limit 4096); widen the window")
    assert info.value.window == dt.timedelta(microseconds=window) and info.value.written is None
    assert hot_rows(db) == rows and not db.archive_path.exists()

    reports = db.archive_windowed(cutoff, DAY)
    assert len(reports) == -(-span // micros(DAY)) == 8
    assert {ts: belief(db, ts) for ts in stamps} == before
    # Together the sessions move what one session to the cutoff moves.
    moved = [(r.links_archived, r.concepts_archived, r.log_entries_archived) for r in reports]
    assert len([m for m in moved if m != (0, 0, 0)]) > 1
    twin, _, _ = open_history(tmp_path / "twin.db")
    with twin:
        single = twin.archive(cutoff)
    assert [sum(column) for column in zip(*moved)] == [
        single.links_archived, single.concepts_archived, single.log_entries_archived]
    # What is left below the cutoff is current belief: a second pass moves nothing.
    again = db.archive_windowed(cutoff, DAY)
    assert [(r.links_archived, r.concepts_archived) for r in again] == [(0, 0)] * len(again)


def test_windowed_archiving_arguments(history):
    db, clock, _ = history
    for window, error, text in [(0, ValueError, "expected a positive, finite duration, got 0 seconds"),
                                (dt.timedelta(0), ValueError, "expected a positive duration, got datetime.timedelta(0)"),
                                ("1h", TypeError, "expected a datetime.timedelta or a number of seconds"),
                                (2.0 ** 64, ValueError,
                                 "expected a positive, finite duration, got 18446744073709552000 seconds")]:
        with pytest.raises(error) as info:
            db.archive_windowed(clock.peek(), window)
        assert str(info.value) == text
    with pytest.raises(orlith.InvalidTimestampError):
        db.archive_windowed("junk", DAY)
    # Nothing recorded below the cutoff: one session at the cutoff, whatever the window;
    # the hot log still begins at its first entry.
    reports = db.archive_windowed("2020-01-01T00:00:00Z", 1e-12)
    assert [(r.links_archived, r.concepts_archived, r.log_entries_archived, r.horizon) for r in reports] == [
        (0, 0, 0, 1)]
    # A window longer than a count of nanoseconds holds: one session to the cutoff.
    twin = db.archive_windowed(clock.peek(), dt.timedelta(days=999_999))
    assert len(twin) == 1 and len(db.archive_windowed(clock.peek(), 1e10)) == 1


@pytest.fixture
def wide(tmp_path):
    """2000 sources with an edge each, so a chunked rebuild takes many turns."""
    db = orlith.Database.open(tmp_path / "k.db", snapshot_every_entries=None)
    db.write_concepts([orlith.ConceptUpsert(f"n{i}", f"N{i}", valid_from=T0) for i in range(2001)])
    db.bulk_import([orlith.EdgeAssertion(f"n{i}", f"n{i + 1}", "NEXT", valid_from=T0) for i in range(2000)])
    yield db
    db.close()


def current_rows(db):
    return db.diagnostic_query("SELECT * FROM links_current ORDER BY source_id, target_id, edge_type")


def test_chunked_rebuild_beside_live_writes(wide):
    stop = threading.Event()
    written = []

    def write():
        while not stop.is_set() or len(written) < 20:
            n = len(written)
            wide.assert_edge(orlith.EdgeAssertion(f"n{n % 2000}", f"n{(n + 7) % 2000}", f"LIVE{n}", valid_from=T0))
            written.append(n)

    writer = threading.Thread(target=write)
    writer.start()
    try:
        while not written:
            time.sleep(0.001)
        started = len(written)
        report = wide.rebuild_current_chunked()
        during = len(written) - started
    finally:
        stop.set()
        writer.join(timeout=60)
    assert during > 0 and report.drift_after == 0 and report.rows_rebuilt >= 2000 + started
    assert wide.audit_current() == 0
    (live,), = wide.diagnostic_query("SELECT COUNT(*) FROM links_current WHERE edge_type GLOB 'LIVE*'")
    assert live == len(written)
    assert len(current_rows(wide)) == 2000 + len(written)


def test_chunked_rebuild_gives_way_to_an_archive_session(wide, tmp_path):
    with sqlite3.connect(tmp_path / "k.db") as raw:
        raw.execute("DELETE FROM links_current WHERE source_id = 'n5'")
    before = current_rows(wide)
    stop = threading.Event()
    sessions = []

    def archive():
        # Every committed session counts, even one that moves no rows: a build that one
        # lands in is abandoned.
        while not stop.is_set():
            sessions.append(wide.archive("2000-01-01T00:00:00Z"))

    spinner = threading.Thread(target=archive)
    spinner.start()
    try:
        with pytest.raises(orlith.RebuildInterruptedError) as info:
            wide.rebuild_current_chunked()
    finally:
        stop.set()
        spinner.join(timeout=60)
    assert str(info.value).startswith("chunked rebuild abandoned: ") and info.value.written is None
    assert [(s.links_archived, s.concepts_archived, s.log_entries_archived) for s in sessions[:1]] == [(0, 0, 0)]
    # links_current as it was, its drift included; a quiet rebuild then repairs it.
    assert current_rows(wide) == before
    with pytest.raises(orlith.CurrentDriftError) as drift:
        wide.audit_current()
    assert drift.value.n == 1
    report = wide.rebuild_current_chunked()
    assert (report.rows_rebuilt, report.drift_after) == (2000, 0)
    assert wide.audit_current() == 0
    assert not wide.diagnostic_query("SELECT name FROM sqlite_master WHERE name = 'links_current_shadow'")


# Archive sessions from a process of its own, one after the other until the stop file
# appears; each moves nothing. Prints "ready" once open, and the sessions run at the end.
# The other process's sessions. SQLite's wait for another process's write lock polls,
# and the builds take the lock again the moment they let it go, so a session may wait
# out the busy timeout ("database is locked"): that one is simply run again.
SPINNER = """
    import pathlib, sys
    import orlith
    path, stop = sys.argv[1], pathlib.Path(sys.argv[2])
    sessions = 0
    with orlith.Database.open(path, snapshot_every_entries=None) as db:
        print("ready", flush=True)
        while not stop.exists():
            try:
                db.archive("2000-01-01T00:00:00Z")
            except orlith.EngineError as e:
                if "database is locked" not in str(e):
                    raise
                continue
            sessions += 1
    print(sessions, flush=True)
"""


def test_chunked_rebuild_gives_way_to_another_processs_archive_session(tmp_path):
    path, stop = tmp_path / "k.db", tmp_path / "stop"
    with orlith.Database.open(path, snapshot_every_entries=None) as db:
        db.write_concepts([orlith.ConceptUpsert(f"n{i:05}", "N", valid_from=T0) for i in range(10_001)])
        db.bulk_import([orlith.EdgeAssertion(f"n{i:05}", "n10000", "NEXT", valid_from=T0) for i in range(10_000)])
        before = current_rows(db)
        spinner = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SPINNER), str(path), str(stop)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert spinner.stdout.readline() == "ready\n", spinner.stderr.read()
            # The sessions land between the build's turns whenever the other process
            # takes the write lock there; a build none landed in swaps as usual. How
            # often one lands depends on how the two processes' waits for the lock fall,
            # so builds go on until one is interrupted or a minute has passed.
            interrupted = None
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                try:
                    report = db.rebuild_current_chunked()
                except orlith.RebuildInterruptedError as e:
                    interrupted = e
                    break
                assert (report.rows_rebuilt, report.drift_after) == (10_000, 0)
        finally:
            stop.touch()
            out, err = spinner.communicate(timeout=60)
        assert spinner.returncode == 0, err
        assert int(out) > 0
        assert interrupted is not None and str(interrupted).startswith("chunked rebuild abandoned: ")
        assert current_rows(db) == before and db.audit_current() == 0
        assert not db.diagnostic_query("SELECT name FROM sqlite_master WHERE name = 'links_current_shadow'")
        assert db.rebuild_current_chunked().rows_rebuilt == 10_000
