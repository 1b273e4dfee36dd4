"""Reads of several threads on one handle while writes commit: a read after a write that
returned sees it while another thread walks and loads a long chain, and every walk, walk
with hydration and subgraph load racing a writer answers for one committed state; and
orlith, imported and reading first, leaves SQLite's process-wide settings to the
application, whose Python sqlite3 shares the library with it."""

import itertools
import subprocess
import sys
import textwrap
import threading

import pytest

import orlith

T0 = "2024-01-01T00:00:00Z"


@pytest.fixture
def db(tmp_path):
    handle = orlith.Database.open(tmp_path / "t.db", snapshot_every_entries=None)
    yield handle
    handle.close()


def concept(cid, **kw):
    return orlith.ConceptUpsert(cid, f"title {cid}", valid_from=T0, **kw)


def run_beside(background, foreground):
    """Runs `background` in a loop on another thread for as long as `foreground` runs;
    returns what `foreground` returned and how many rounds `background` completed."""
    done = threading.Event()
    rounds = []
    failures = []

    def loop():
        try:
            while not done.is_set():
                background()
                rounds.append(1)
        except Exception as e:  # noqa: BLE001
            failures.append(e)

    worker = threading.Thread(target=loop)
    worker.start()
    try:
        result = foreground()
    finally:
        done.set()
        worker.join(timeout=120)
    assert failures == [] and not worker.is_alive()
    return result, len(rounds)


def test_a_read_after_a_committed_write_sees_it_while_another_thread_walks(db):
    chain = 20_000
    nodes = [f"n{i}" for i in range(chain)]
    assert db.write_concepts([concept(n) for n in nodes]) == chain
    links = [orlith.EdgeAssertion(a, b, "NEXT", valid_from=T0) for a, b in zip(nodes, nodes[1:])]
    assert db.bulk_import(links) == chain - 1
    db.register_model("m", 2)

    def walk_and_load():
        assert len(db.traverse_ids("n0", max_depth=chain)) == chain
        assert len(db.load_subgraph("n0", chain, 1 << 40)) == chain

    def write_then_read():
        misses = []
        for i in range(10):
            new, model = f"new{i}", f"m{i}"
            db.upsert_concept(concept(new))
            if db.traverse_ids(new, max_depth=0) != [new]:
                misses.append(("walk", new))
            db.register_model(model, 3)
            try:
                if db.declared_dimension(model) != 3:
                    misses.append(("dimension", model))
            except orlith.ModelNotRegisteredError:
                misses.append(("dimension", model))
            if model not in db.registered_models():
                misses.append(("registry", model))
            db.upsert_embeddings("m", [(new, [1.0, float(i)])])
            if [hit.concept_id for hit in db.search_vector("m", [1.0, float(i)], top_k=1)] != [new]:
                misses.append(("search", new))
        return misses

    misses, walks = run_beside(walk_and_load, write_then_read)
    assert misses == []
    assert walks > 0


def test_a_read_racing_a_writer_answers_for_one_committed_state(db):
    # A writer moves the one live concept among a0..a3 along, retiring the one before in
    # the same commit: every committed state holds s with exactly one of them. A walk
    # whose hydration read a later state than the walk itself found the concept it
    # reached retired, and answered s alone.
    spokes = [f"a{i}" for i in range(4)]
    db.upsert_concept(concept("s"))
    for i, spoke in enumerate(spokes):
        db.upsert_concept(concept(spoke, retired=i != 0))
        db.assert_edge(orlith.EdgeAssertion("s", spoke, "TO", valid_from=T0))

    positions = itertools.count(1)

    def move_along():
        i = next(positions)
        db.write_concepts([concept(spokes[i % 4]), concept(spokes[(i - 1) % 4], retired=True)])

    reads = {
        "traverse_ids": lambda: set(db.traverse_ids("s", max_depth=1)),
        "traverse": lambda: {n.id for n in db.traverse("s", max_depth=1)},
        "load_subgraph": lambda: set(db.load_subgraph("s", 1, 1 << 30)),
    }

    def read_all():
        mixed = {}
        for name, read in reads.items():
            for _ in range(1500):
                got = read()
                if len(got) != 2 or "s" not in got:
                    mixed.setdefault(name, got)
        return mixed

    mixed, moves = run_beside(move_along, read_all)
    assert mixed == {}
    assert moves > 0


HEAP_LIMIT = """
    import ctypes, sys
    import orlith
    import sqlite3

    db = orlith.Database.open(sys.argv[1], snapshot_every_entries=None)
    db.upsert_concept(orlith.ConceptUpsert("a", "a", valid_from="2024-01-01T00:00:00Z"))
    db.traverse_ids("a")
    library = ctypes.CDLL("libsqlite3.so.0")
    library.sqlite3_memory_used.restype = ctypes.c_int64
    library.sqlite3_hard_heap_limit64.restype = ctypes.c_int64
    library.sqlite3_hard_heap_limit64.argtypes = [ctypes.c_int64]
    print(library.sqlite3_memory_used() > 0)
    db.close()

    conn = sqlite3.connect(":memory:")
    if sys.argv[2] == "pragma":
        conn.execute("PRAGMA hard_heap_limit = 4194304")
    else:
        library.sqlite3_hard_heap_limit64(4 << 20)
    conn.execute("CREATE TABLE t (x BLOB)")
    try:
        for _ in range(20):
            conn.execute("INSERT INTO t VALUES (zeroblob(1000000))")
        print("inserted 20 MB")
    except MemoryError:
        print("MemoryError")
"""


@pytest.mark.parametrize("limit_by", ["pragma", "ctypes"])
def test_an_applications_heap_limit_holds_with_orlith_imported_and_read_first(tmp_path, limit_by):
    # SQLite enforces a heap limit only while it keeps memory statistics, which are
    # process-wide: switched off by orlith, the limit would silently hold nothing.
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(HEAP_LIMIT), str(tmp_path / "m.db"), limit_by],
                          capture_output=True, text=True, timeout=60, check=True)
    assert done.stdout.splitlines() == ["True", "MemoryError"]
