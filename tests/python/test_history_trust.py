"""History that stays right around the ledger file: snapshots left beside it by another
ledger never answer for this one, reconstructions that read the cold archive run from
several threads at once, and a concept of an archived lineage comes back onto its name
forked again only from then on."""

import datetime as dt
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
