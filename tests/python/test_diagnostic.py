"""Diagnostic SQL may only read: whatever a caller runs through diagnostic_query and
explain changes no file and no setting of the connection or the process; and a
statement that never ends is stopped by close and by Ctrl-C."""

import subprocess
import sys
import textwrap
import threading
import time

import pytest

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


def test_close_stops_a_runaway_statement_within_its_timeout(tmp_path):
    db = orlith.Database.open(tmp_path / "k.db", snapshot_every_entries=None)
    outcome = {}

    def runaway():
        try:
            outcome["rows"] = db.diagnostic_query(RUNAWAY)
        except orlith.EngineError as e:
            outcome["error"] = str(e)

    worker = threading.Thread(target=runaway)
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


def test_ctrl_c_stops_a_diagnostic_query(tmp_path):
    code = f"""
        import os, signal, threading, time
        import orlith
        db = orlith.Database.open({str(tmp_path / "k.db")!r}, snapshot_every_entries=None)
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        started = time.monotonic()
        try:
            db.diagnostic_query({RUNAWAY!r})
            print("finished")
        except KeyboardInterrupt:
            print("KeyboardInterrupt", time.monotonic() - started < 10)
        print(db.diagnostic_query("SELECT 1"))
        db.close()
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert out.stdout.splitlines() == ["KeyboardInterrupt True", "[(1,)]"], out.stderr
