"""Once a ledger has moved log rows out into its archive, a file at the archive path that
does not hold them (emptied, laid again without tables or without the first session's
rows, the ledger file itself) is refused, naming the rows it lacks: never read as an
empty past, never taken as a fresh archive by the next session. A ledger that moved
only concepts out refuses a missing archive to rehydration and sessions. With the real
archive put back, the past reads as it did."""

import datetime as dt
import sqlite3

import pytest

import _orlith
import orlith

T0 = "2024-01-01T00:00:00Z"
DAY = dt.timedelta(days=1)


def concept(cid, title):
    return orlith.ConceptUpsert(cid, title, valid_from=T0)


def titles(state):
    return {cid: node.title for cid, node in state.concepts.items()}


def hot_log_start(db):
    [(oldest,)] = db.diagnostic_query("SELECT MIN(recorded_at) FROM transaction_log")
    return oldest


@pytest.fixture
def archived(tmp_path):
    """A ledger whose first versions of a and b (log rows 1 and 2) were archived, the
    instant they were believed, and the hint its refusals end with. Row 3, a's second
    version, is the oldest left in the hot log."""
    clock = _orlith._FakeClock("2025-01-01T00:00:00Z")
    with orlith.Database._open_with_clock(tmp_path / "k.db", clock, snapshot_every_entries=None) as db:
        db.upsert_concept(concept("a", "first a"))
        db.upsert_concept(concept("b", "first b"))
        past = clock.peek()
        clock.advance(DAY)
        db.upsert_concept(concept("a", "second a"))
        db.upsert_concept(concept("b", "second b"))
        assert db.archive(clock.peek()).log_entries_archived == 2
        assert titles(db.reconstruct(past)) == {"a": "first a", "b": "first b"}
        oldest = hot_log_start(db)
        hint = f"2 log rows have been archived out of this database; the hot log now begins at seq_id 3 ({oldest})"
        yield db, past, hint


def refused(call, reason):
    with pytest.raises(orlith.ReplayCorruptError) as info:
        call()
    assert (str(info.value), info.value.seq) == (f"replay corrupt at seq 0: {reason}", 0)


@pytest.mark.parametrize("stand_in, what", [
    ("emptied", "is empty"),
    ("no tables", "holds no log, but this ledger moved 2 log rows out into its archive; it lacks seq_id 1..2 "
                  "(recorded no later than {oldest}); putting back the archive file that holds them restores the past"),
])
def test_a_replaced_archive_is_refused_and_never_claimed(archived, tmp_path, stand_in, what):
    db, past, hint = archived
    what = what.format(oldest=hot_log_start(db))
    archive = db.archive_path
    archive.rename(tmp_path / "aside.db")
    with sqlite3.connect(archive) as raw:
        if stand_in == "no tables":
            raw.execute("PRAGMA user_version = 1")
    raw.close()
    laid = archive.read_bytes()
    reason = f'archive database file "{archive}" {what}; {hint}'

    refused(lambda: db.reconstruct(past), reason)
    # The session does not lay the file as a fresh archive, so the past stays refused.
    refused(lambda: db.archive(dt.datetime.now(dt.timezone.utc)), reason)
    refused(lambda: db.archive_windowed("2025-01-03T00:00:00Z", dt.timedelta(hours=12)), reason)
    assert archive.read_bytes() == laid
    refused(lambda: db.reconstruct(past), reason)

    archive.unlink()
    refused(lambda: db.archive(dt.datetime.now(dt.timezone.utc)),
            f'archive database file "{archive}" does not exist; {hint}')
    assert not archive.exists()
    (tmp_path / "aside.db").rename(archive)
    assert titles(db.reconstruct(past)) == {"a": "first a", "b": "first b"}


def test_a_link_to_the_ledger_is_refused_naming_both_files(archived, tmp_path):
    db, past, hint = archived
    archive = db.archive_path
    archive.rename(tmp_path / "aside.db")
    archive.symlink_to(db.path)
    reason = f'archive database file "{archive}" is the ledger file "{db.path}" itself; {hint}'
    for call in [lambda: db.reconstruct(past), lambda: db.archive(dt.datetime.now(dt.timezone.utc)),
                 lambda: db.rehydrate(["a"])]:
        refused(call, reason)
    archive.unlink()
    (tmp_path / "aside.db").rename(archive)
    assert titles(db.reconstruct(past)) == {"a": "first a", "b": "first b"}


def test_an_archive_laid_again_without_the_first_sessions_rows_names_them(archived, tmp_path):
    """The archive was lost after the first session and laid again by the next ones: it
    holds the rows moved since (3 and 4), not rows 1 and 2. Every way in refuses it,
    naming the missing rows and the stamp they were recorded by; the archive file that
    holds them all, put back, restores the past."""
    db, past, _ = archived
    a_second = hot_log_start(db)
    db.upsert_concept(concept("a", "third a"))
    db.upsert_concept(concept("b", "third b"))
    assert db.archive(dt.datetime.now(dt.timezone.utc)).log_entries_archived == 2
    archive = db.archive_path
    whole = tmp_path / "whole.db"
    whole.write_bytes(archive.read_bytes())
    with sqlite3.connect(archive) as raw:
        raw.execute("DELETE FROM transaction_log WHERE seq_id IN (1, 2)")
    raw.close()
    hint = ("4 log rows have been archived out of this database; "
            f"the hot log now begins at seq_id 5 ({hot_log_start(db)})")
    reason = (f'archive database file "{archive}" holds 2 of the 4 log rows this ledger moved out into its archive; '
              f"it lacks seq_id 1..2 (recorded no later than {a_second}); putting back the archive file that holds "
              f"them as well as the rows this one holds restores the past; {hint}")
    for call in [lambda: db.reconstruct(past), lambda: db.archive(dt.datetime.now(dt.timezone.utc)),
                 lambda: db.archive_windowed("2025-01-04T00:00:00Z", DAY), lambda: db.rehydrate(["a"])]:
        refused(call, reason)
    archive.write_bytes(whole.read_bytes())
    assert titles(db.reconstruct(past)) == {"a": "first a", "b": "first b"}


def test_concepts_moved_out_without_a_log_row_need_their_archive(tmp_path):
    """A session moved concept k out, but no log row: lineage "side" was forked between
    k's two rows, so both stay hot. With the archive gone, rehydration and sessions
    refuse the path rather than answer nothing or lay a fresh archive over k; past
    reads, which the hot log answers, go on."""
    clock = _orlith._FakeClock("2025-01-01T00:00:00Z")
    with orlith.Database._open_with_clock(tmp_path / "k.db", clock, snapshot_every_entries=None) as db:
        believed = clock.peek()
        db.upsert_concept(concept("k", "kept"))
        db.fork("side")
        db.upsert_concept(orlith.ConceptUpsert("k", "kept", valid_from=T0, valid_to="2024-06-01T00:00:00Z",
                                               retired=True))
        clock.advance(DAY)
        report = db.archive(clock.peek())
        assert (report.concepts_archived, report.log_entries_archived) == (1, 0)
        archive = db.archive_path
        archive.rename(tmp_path / "aside.db")
        hint = ("0 log rows have been archived out of this database; "
                f"the hot log now begins at seq_id 1 ({hot_log_start(db)})")
        reason = f'archive database file "{archive}" does not exist; {hint}'
        refused(lambda: db.rehydrate(["k"]), reason)
        refused(lambda: db.archive(clock.peek()), reason)
        assert not archive.exists()
        assert titles(db.reconstruct(believed)) == {"k": "kept"}
        (tmp_path / "aside.db").rename(archive)
        assert db.rehydrate(["k"]).concepts_rehydrated == 1
