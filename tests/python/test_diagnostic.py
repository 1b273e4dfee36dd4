"""Diagnostic SQL may only read: whatever a caller runs through diagnostic_query and
explain changes no file and no setting of the connection or the process; and a
statement that never ends is stopped by close and by Ctrl-C, running or yet to take its
first step when they come."""

import subprocess
import sys
import threading
import time

import pytest

import _orlith
import orlith

T0 = "2024-01-01T00:00:00Z"
NOT_AUTHORIZED = "engine: not authorized"
WRITE = "engine: attempt to write a readonly database"
INTERRUPTED = "engine: interrupted"
RUNAWAY = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT max(i) FROM n"


def seed(db):
    db.upsert_concept(orlith.ConceptUpsert("a", "Alpha", valid_from=T0))
    db.upsert_concept(orlith.ConceptUpsert("b", "Beta", valid_from=T0))
    db.assert_edge(orlith.EdgeAssertion("a", "b", "NEXT", valid_from=T0))


def test_a_diagnostic_query_changes_no_file_and_no_setting(tmp_path):
    other = tmp_path / "other.db"
    other.write_bytes(b"")
    with orlith.Database.open(tmp_path / "k.db", snapshot_every_entries=None) as db:
        seed(db)
        cases = [
            # A copy at the archive's path would make every later archive() move nothing.
            (f"VACUUM INTO '{db.archive_path}'", WRITE),
            (f"ATTACH DATABASE '{other}' AS other", NOT_AUTHORIZED),
            ("PRAGMA hard_heap_limit=2000000", NOT_AUTHORIZED),
            ("PRAGMA soft_heap_limit=2000000", NOT_AUTHORIZED),
            ("PRAGMA threads=8", NOT_AUTHORIZED),
            ("PRAGMA mmap_size=268435456", NOT_AUTHORIZED),
            ("PRAGMA writable_schema=ON", NOT_AUTHORIZED),
            ("DELETE FROM concepts", WRITE),
        ]
        for sql, message in cases:
            with pytest.raises(orlith.EngineError) as info:
                db.diagnostic_query(sql)
            assert (str(info.value), info.value.written) == (message, None), sql
        assert sorted(p.name for p in tmp_path.iterdir()) == ["k.db", "k.db-shm", "k.db-wal", "other.db"]
        assert other.read_bytes() == b""
        # Writes still succeed, here and in a ledger opened afterwards, and the archive
        # has its path to itself.
        db.retire_edge("a", "b", "NEXT", T0, "2024-02-01T00:00:00Z")
        assert db.archive("2030-01-01T00:00:00Z").links_archived == 2  # the belief and its retirement
        with orlith.Database.open(tmp_path / "later.db", snapshot_every_entries=None) as later:
            seed(later)
            assert later.traverse_ids("a") == ["a", "b"]
        # Reading is what it is for: the schema, pragma tables, plans (of a write too).
        assert db.diagnostic_query("SELECT name FROM pragma_table_info('branches') WHERE cid = 0") == [("branch_id",)]
        assert db.explain("DELETE FROM links WHERE source_id = 'a'") == [
            "SEARCH links USING COVERING INDEX sqlite_autoindex_links_1 (source_id=?)"]
        with pytest.raises(orlith.EngineError, match=NOT_AUTHORIZED):
            db.explain("PRAGMA hard_heap_limit=2000000")


# A stop that comes while the statement runs, and one that comes after the call can be
# stopped and before its statement first steps, where SQLite itself forgets an interrupt.
WHEN = pytest.mark.parametrize("hold", [0, 1], ids=["running", "before-its-first-step"])


@WHEN
def test_close_stops_a_runaway_statement_within_its_timeout(tmp_path, hold):
    db = orlith.Database.open(tmp_path / "k.db", snapshot_every_entries=None)
    if hold:
        _orlith._hold_next_diagnostic_for_testing(hold)
    outcome = {}

    def runaway():
        try:
            outcome["rows"] = db.diagnostic_query(RUNAWAY)
        except orlith.EngineError as e:
            outcome["error"] = str(e)

    worker = threading.Thread(target=runaway, daemon=True)
    worker.start()
    deadline = time.monotonic() + 10
    while db.in_flight == 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    time.sleep(0.2)
    started = time.monotonic()
    db.close(timeout=3)
    assert time.monotonic() - started < 3
    worker.join(timeout=10)
    assert outcome == {"error": INTERRUPTED}
    assert db.is_closed


# The child of the Ctrl-C tests: argv is the ledger path, the seconds the call is held
# before its statement first steps, the SIGINT handler ("default", or "numbered": each
# signal raises RuntimeError with its number) and the signals to send, 0.3 s apart,
# once the call is in flight. A run started in the background of a non-interactive
# shell inherits SIGINT ignored, and Python then installs no handler of its own: the
# child sets one, so that the test is of the library and not of how the run was started.
CTRL_C_CHILD = f"""
import os, signal, sys, threading, time
import _orlith, orlith

seen = []

def numbered(signum, frame):
    seen.append(len(seen) + 1)
    raise RuntimeError(f"signal {{len(seen)}}")

signal.signal(signal.SIGINT, {{"default": signal.default_int_handler, "numbered": numbered}}[sys.argv[3]])
db = orlith.Database.open(sys.argv[1], snapshot_every_entries=None)
if float(sys.argv[2]):
    _orlith._hold_next_diagnostic_for_testing(float(sys.argv[2]))

def interrupt():
    while db.in_flight == 0:
        time.sleep(0.001)
    for _ in range(int(sys.argv[4])):
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt, daemon=True).start()
started = time.monotonic()
try:
    db.diagnostic_query({RUNAWAY!r})
    print("finished")
except (KeyboardInterrupt, RuntimeError) as e:
    print(type(e).__name__, *e.args, seen, time.monotonic() - started < 10)
print(db.diagnostic_query("SELECT 1"))
db.close()
"""


def ctrl_c_child(tmp_path, hold, handler, signals):
    out = subprocess.run(
        [sys.executable, "-c", CTRL_C_CHILD, str(tmp_path / "k.db"), str(hold), handler, str(signals)],
        capture_output=True, text=True, timeout=60)
    return out.stdout.splitlines(), out.stderr


@WHEN
def test_ctrl_c_stops_a_diagnostic_query(tmp_path, hold):
    lines, stderr = ctrl_c_child(tmp_path, hold, "default", 1)
    assert lines == ["KeyboardInterrupt [] True", "[(1,)]"], stderr


def test_every_signal_during_a_diagnostic_query_is_handled_and_the_first_exception_raised(tmp_path):
    # Both arrive while the call is held, so the first stop can end it only once its
    # statement steps: the handlers of both have run by then, inside the call.
    lines, stderr = ctrl_c_child(tmp_path, 1.5, "numbered", 2)
    assert lines == ["RuntimeError signal 1 [1, 2] True", "[(1,)]"], stderr
