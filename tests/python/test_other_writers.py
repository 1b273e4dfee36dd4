"""Another connection writing the same file, as an application's own sqlite3 code or a
second handle does: a current ledger opens and closes without waiting for its write
lock, and a handle never follows another's stamp further ahead of the wall clock than
its open would accept."""

import logging
import sqlite3

import pytest

import _orlith
import orlith

T0 = "2024-01-01T00:00:00Z"


def write_pair(db):
    db.upsert_concept(orlith.ConceptUpsert("a", "a", valid_from=T0))
    db.upsert_concept(orlith.ConceptUpsert("b", "b", valid_from=T0))
    db.assert_edge(orlith.EdgeAssertion("a", "b", "KNOWS", valid_from=T0))


def figured_tables(path):
    with sqlite3.connect(path) as raw:
        return {table for (table,) in raw.execute("SELECT DISTINCT tbl FROM sqlite_stat1")}


@pytest.mark.parametrize("script", ["", "ANALYZE", "DELETE FROM sqlite_stat1"],
                         ids=["as-left", "analysed-by-the-application", "statistics-emptied"])
def test_a_ledger_opens_and_closes_while_another_connection_holds_the_write_lock(tmp_path, caplog, script):
    path = tmp_path / "k.db"
    with orlith.Database.open(path, snapshot_every_entries=None) as db:
        db.upsert_concept(orlith.ConceptUpsert("a", "a", valid_from=T0))
    raw = sqlite3.connect(path, isolation_level=None)
    raw.executescript(script)
    raw.execute("BEGIN IMMEDIATE")
    try:
        with caplog.at_level(logging.WARNING, logger="orlith"):
            db = orlith.Database.open(path, snapshot_every_entries=None)
            db.close()
            db = orlith.Database.open(path, snapshot_every_entries=None)
    finally:
        raw.execute("COMMIT")
        raw.close()
    try:
        write_pair(db)
        # The first write laid what the application's analysis left the link tables without.
        assert {"links", "links_current", "transaction_log"} <= figured_tables(path)
    finally:
        db.close()
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []


def newest_logged(path):
    """The log's row count and newest stamp."""
    with sqlite3.connect(path) as raw:
        return raw.execute("SELECT COUNT(*), MAX(recorded_at) FROM transaction_log").fetchone()


def far_ahead_and_behind(path, future_stamps):
    """Two handles on `path`, opened before either writes: one whose clock runs in 2100,
    and one with the wall clock and the `future_stamps` rule."""
    ahead = orlith.Database._open_with_clock(path, _orlith._FakeClock("2100-01-01T00:00:00Z"),
                                             snapshot_every_entries=None)
    return ahead, orlith.Database.open(path, snapshot_every_entries=None, future_stamps=future_stamps)


@pytest.mark.parametrize("future_stamps", [None, 3600, "allow"])
def test_a_write_never_follows_another_handles_stamp_past_the_tolerance(tmp_path, future_stamps):
    path = tmp_path / "k.db"
    ahead, behind = far_ahead_and_behind(path, future_stamps)
    try:
        write_pair(ahead)
        logged = newest_logged(path)
        retire = ("a", "b", "KNOWS", T0, "2024-06-01T00:00:00Z")
        if future_stamps == "allow":
            behind.retire_edge(*retire)
            assert newest_logged(path)[1] > logged[1]
            return
        for _ in range(2):
            with pytest.raises(orlith.FutureRecordedAtError) as refused:
                behind.retire_edge(*retire)
            assert refused.value.stamp == "2100-01-01T00:00:00.000002Z"
            assert str(refused.value).startswith(
                "the newest recorded_at in this database is 2100-01-01T00:00:00.000002Z, past the limit ")
        assert newest_logged(path) == logged
    finally:
        behind.close()
        ahead.close()


@pytest.mark.parametrize("future_stamps", [None, "allow"])
def test_an_archive_session_never_stamps_below_another_handles_stamp(tmp_path, future_stamps):
    """Another handle stamped far ahead: this handle's archive() is refused as its writes
    are, moving nothing and recording no session, or with allow records its session
    above the newest stamp in the file."""
    path = tmp_path / "k.db"
    archive_file = tmp_path / "k_archive.db"
    ahead, behind = far_ahead_and_behind(path, future_stamps)
    try:
        write_pair(ahead)
        ahead.upsert_concept(orlith.ConceptUpsert("a", "a2", valid_from=T0))
        logged = newest_logged(path)
        if future_stamps == "allow":
            assert behind.archive("2100-06-01T00:00:00Z").log_entries_archived == 1
            with sqlite3.connect(archive_file) as raw:
                (archived_at,) = raw.execute("SELECT MAX(archived_at) FROM archive_horizon").fetchone()
            assert archived_at > logged[1]
            return
        for _ in range(2):
            with pytest.raises(orlith.FutureRecordedAtError) as refused:
                behind.archive("2100-06-01T00:00:00Z")
            assert refused.value.operation == "archive session"
            assert "; following it, this archive session would be stamped at or after it" in str(refused.value)
        assert newest_logged(path) == logged
        assert not archive_file.exists()
    finally:
        behind.close()
        ahead.close()
