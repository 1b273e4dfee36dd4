"""History that stays right around the ledger file: snapshots and archives left beside
it by another ledger never answer for this one, reconstructions that read the cold
archive run from several threads at once, and a concept of an archived lineage comes
back onto its name forked again only from then on."""

import datetime as dt
import sqlite3
import threading

import pytest

import _orlith
import orlith

T0 = "2024-01-01T00:00:00Z"


def concept(cid, title, branch=None):
    return orlith.ConceptUpsert(cid, title, valid_from=T0, branch=branch)


def titles(state):
    return {cid: node.title for cid, node in state.concepts.items()}


def test_snapshots_of_another_ledger_never_answer(tmp_path):
    # The first ledger's close writes its final snapshot into k_snapshots.
    with orlith.Database.open(tmp_path / "k.db", snapshot_every_entries=None) as first:
        first.upsert_concept(concept("old", "the first ledger's"))
        snapshots = first.snapshots_dir
    assert any(snapshots.iterdir())
    for leftover in tmp_path.glob("k.db*"):
        leftover.unlink()
    # A ledger created again at the path, and one whose name shares the directory.
    for name in ["k.db", "k.sqlite"]:
        with orlith.Database.open(tmp_path / name, snapshot_every_entries=None) as db:
            db.upsert_concept(concept("new", name))
            assert db.snapshots_dir == snapshots
            assert titles(db.reconstruct(None)) == {"new": name}


@pytest.mark.parametrize("named", [True, False], ids=["named", "laid-by-an-earlier-build"])
def test_an_archive_of_another_ledger_is_neither_read_nor_written(tmp_path, named):
    path = tmp_path / "k.db"
    with orlith.Database.open(path, snapshot_every_entries=None) as old:
        old.upsert_concept(concept("a", "old a"))
        old.upsert_concept(concept("b", "old b"))
        old.assert_edge(orlith.EdgeAssertion("a", "b", "KNOWS", valid_from=T0))
        then = dt.datetime.now(dt.timezone.utc)
        old.upsert_concept(concept("a", "renamed a"))
        old.upsert_concept(concept("b", "renamed b"))
        old.retire_edge("a", "b", "KNOWS", T0, "2024-06-01T00:00:00Z")
        assert old.archive(dt.datetime.now(dt.timezone.utc)).log_entries_archived == 3
        archive = old.archive_path
    for leftover in [path, *tmp_path.glob("k.db-*")]:
        leftover.unlink()
    for snapshot in (tmp_path / "k_snapshots").iterdir():
        snapshot.unlink()
    if not named:  # as an archive of a build that did not name its ledger
        with sqlite3.connect(archive) as raw:
            raw.execute("DROP TABLE ledger_identity")
    kept = archive.read_bytes()

    with orlith.Database.open(path, snapshot_every_entries=None) as new:
        assert new.archive_path == archive
        new.upsert_concept(concept("c", "new c"))
        new.upsert_concept(concept("c", "renamed c"))
        prefix = f'replay corrupt at seq 0: archive database file "{archive}" '
        for call in [lambda: new.archive(dt.datetime.now(dt.timezone.utc)), lambda: new.reconstruct(then),
                     lambda: new.rehydrate(["a"])]:
            with pytest.raises(orlith.ReplayCorruptError) as info:
                call()
            assert str(info.value).startswith(prefix) and info.value.seq == 0
            assert ("belongs to another ledger" if named else "so an earlier ledger at that path left it") in str(
                info.value)
            assert str(info.value).endswith("and this ledger starts an archive of its own there")
        assert archive.read_bytes() == kept
        # Set aside, the archive no longer speaks for the new ledger's past.
        archive.rename(tmp_path / "set_aside.db")
        assert titles(new.reconstruct(then)) == {}
        assert new.archive(dt.datetime.now(dt.timezone.utc)).log_entries_archived == 1
        assert titles(new.reconstruct(then)) == {}


def test_threads_read_the_archive_at_once(tmp_path):
    clock = _orlith._FakeClock("2025-01-01T00:00:00Z")
    with orlith.Database._open_with_clock(tmp_path / "k.db", clock, snapshot_every_entries=None) as db:
        db.upsert_concept(concept("a", "first"))
        past = clock.peek()
        clock.advance(dt.timedelta(days=1))
        db.upsert_concept(concept("a", "second"))
        db.upsert_concept(concept("b", "later"))
        assert db.archive(clock.peek()).log_entries_archived == 1
        expected = titles(db.reconstruct(past))
        assert expected == {"a": "first"}

        answers, failures = [], []

        def read():
            for _ in range(20):
                try:
                    answers.append(titles(db.reconstruct(past)))
                except orlith.OrlithError as e:
                    failures.append(str(e))

        threads = [threading.Thread(target=read) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []
        assert answers == [expected] * 120


def test_a_concept_of_an_archived_lineage_comes_back_onto_its_name_forked_again(tmp_path):
    clock = _orlith._FakeClock("2025-01-01T00:00:00Z")
    day = dt.timedelta(days=1)
    with orlith.Database._open_with_clock(tmp_path / "k.db", clock, snapshot_every_entries=None) as db:
        db.upsert_concept(concept("a", "trunk"))
        db.fork("old")
        db.upsert_concept(concept("o1", "first life", branch="old"))
        while_old_lived = clock.peek()
        clock.advance(day)
        db.archive_branch("old")
        with pytest.raises(orlith.BranchArchivedError) as info:
            db.rehydrate(["o1"])
        assert (info.value.branch, info.value.concept, str(info.value)) == (
            "old", "o1", "concept o1 was minted on branch old, which the ledger has forgotten; re-register the "
            "lineage before rehydrating the concept")

        clock.advance(day)
        db.fork("old")
        before_rehydration = clock.peek()
        clock.advance(day)
        rehydrated_at = clock.peek()
        report = db.rehydrate(["o1"])
        assert (report.concepts_rehydrated, report.rowids_reassigned) == (1, 0)
        assert titles(db.reconstruct_on(None, "old")) == {"a": "trunk", "o1": "first life"}
        assert db.diagnostic_query("SELECT branch_id, recorded_at FROM concepts WHERE id = 'o1'") == [
            ("old", rehydrated_at.strftime("%Y-%m-%dT%H:%M:%S.%fZ"))]
        # The lineage forked again shows nothing of the earlier one before it took o1 in.
        for ts in [while_old_lived, before_rehydration]:
            assert titles(db.reconstruct_on(ts, "old")) == {"a": "trunk"}
        again = db.rehydrate(["o1"])
        assert (again.concepts_rehydrated, again.rowids_reassigned) == (0, 0)
