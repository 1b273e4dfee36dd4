"""One snapshot directory shared by several processes: two processes that close their
handles of one ledger at the same moment both end cleanly, each publishing its final
snapshot, and nothing half-written is left behind."""

import multiprocessing as mp

import orlith

T0 = "2024-01-01T00:00:00Z"
ROUNDS = 20
# How long a step may take before the test counts it as hung.
HUNG = 120


def open_write_close(path, name, rounds, barrier, results):
    """Each round: open the ledger, write one concept, wait for the other process, close."""
    for n in range(rounds):
        try:
            db = orlith.Database.open(path, snapshot_every_entries=None)
            db.upsert_concept(orlith.ConceptUpsert(f"{name}{n}", name, valid_from=T0))
            barrier.wait(timeout=HUNG)
            db.close()
            results.put((n, name, None))
        except Exception as e:  # reported to the parent, which fails the test
            results.put((n, name, f"{type(e).__name__}: {e}"))


def test_two_processes_closing_at_once_both_succeed(tmp_path):
    path = tmp_path / "k.db"
    # The ledger exists before the two open it at once.
    orlith.Database.open(path, snapshot_every_entries=None).close()

    ctx = mp.get_context("spawn")
    barrier, results = ctx.Barrier(2), ctx.Queue()
    procs = [ctx.Process(target=open_write_close, args=(path, name, ROUNDS, barrier, results)) for name in "ab"]
    for p in procs:
        p.start()
    outcomes = [results.get(timeout=HUNG) for _ in range(2 * ROUNDS)]
    for p in procs:
        p.join(timeout=HUNG)
    assert [p.exitcode for p in procs] == [0, 0]
    assert [o for o in outcomes if o[2] is not None] == []

    with orlith.Database.open(path, snapshot_every_entries=None) as db:
        assert len(db.reconstruct(None).concepts) == 2 * ROUNDS
        names = sorted(f.name for f in db.snapshots_dir.iterdir())
    assert names and all(n.endswith(".snap.zst") for n in names), names
