"""Chunked bulk writes from Python: the progress reports and how chunk sizes follow
the actor's hold, stops by a raising callable, a cancelled token or a failing chunk
(each keeping exactly the committed chunks), argument refusals before any row is
written, and a process killed in the middle of a write."""

import itertools
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import orlith

T0 = "2024-01-01T00:00:00Z"
BUDGET_NS = 3_000_000
FLOOR = 35
KEYS = ["written", "total", "rows", "held_ms"]
CANCELLED = "the bulk write was cancelled between chunks"
PAIRS = "upsert_embeddings takes a sequence of (concept_id, embedding) pairs"


@pytest.fixture
def db(tmp_path):
    handle = orlith.Database.open(tmp_path / "k.db", snapshot_every_entries=None)
    handle.write_concepts(nodes(50))
    yield handle
    handle.close()


def nodes(n):
    return [orlith.ConceptUpsert(f"n{i}", f"Node {i}", valid_from=T0) for i in range(n)]


def chain(n):
    """Edge i is n(i%50) -> n(i+1 %50) of type Ti: every edge its own key."""
    return [orlith.EdgeAssertion(f"n{i % 50}", f"n{(i + 1) % 50}", f"T{i}", valid_from=T0) for i in range(n)]


def stored_edges(db):
    return sorted(int(t[1:]) for (t,) in db.diagnostic_query("SELECT edge_type FROM links"))


def next_chunk_size(size, held_ns, ceiling):
    """The size rule, in the integers the engine uses."""
    size = max(size, 1)
    if held_ns > BUDGET_NS:
        grown = max(1, size * BUDGET_NS * 9 // (held_ns * 10))
    elif 2 * max(held_ns, 1) < BUDGET_NS:
        grown = size + max(size // 4, 1)
    else:
        grown = size
    return max(min(max(grown, FLOOR), ceiling), 1)


def held_ns(report):
    return round(report["held_ms"] * 1e6)


def planned_rows(reports, total, start):
    """The chunk sizes the reported holds call for: the start size first, each next
    one from the hold of the one before, the last cut to what remains."""
    rows, size, left = [], start, total
    for report in reports:
        rows.append(min(size, left))
        left -= rows[-1]
        size = next_chunk_size(size, held_ns(report), start)
    return rows


def test_progress_reports_each_committed_chunk(db):
    reports = []
    assert db.bulk_import(chain(200), progress=reports.append) == 200
    assert [list(r) for r in reports] == [KEYS] * len(reports)
    # With every chunk held within the 3 ms budget these are 90, 90, 20; a slower
    # machine shrinks the chunks after a long hold, by the same rule.
    assert [r["rows"] for r in reports] == planned_rows(reports, 200, orlith.CHUNK_ROWS_EDGES)
    assert [r["written"] for r in reports] == list(itertools.accumulate(r["rows"] for r in reports))
    assert [r["total"] for r in reports] == [200] * len(reports) and reports[-1]["written"] == 200
    assert all(type(r["held_ms"]) is float and r["held_ms"] > 0 for r in reports)
    assert stored_edges(db) == list(range(200))
    # Each chunk is one transaction under one stamp.
    stamps = db.diagnostic_query("SELECT COUNT(*) FROM links GROUP BY recorded_at ORDER BY recorded_at")
    assert [n for (n,) in stamps] == [r["rows"] for r in reports]


def test_an_empty_write_sends_nothing_and_reports_nothing(db):
    token = orlith.CancelToken()
    token.cancel()
    reports = []
    for write in (db.bulk_import, db.write_concepts, db.write_analytics_annotations):
        assert write([], progress=reports.append, cancel=token) == 0
    assert db.upsert_embeddings("m", iter([]), progress=reports.append, cancel=token) == 0
    assert reports == []


@pytest.mark.parametrize("stop_at", ["first", "last"])
def test_a_raising_callable_is_the_outcome(db, stop_at):
    token = orlith.CancelToken()
    raised = []

    def progress(report):
        if stop_at == "first" or report["written"] == report["total"]:
            raised.append(ValueError(f"stop at {report['written']}"))
            raise raised[-1]

    with pytest.raises(ValueError) as info:
        db.bulk_import(chain(200), progress=progress, cancel=token)
    assert info.value is raised[0] and token.cancelled
    if stop_at == "first":
        # The chunk it reported on stays committed; nothing after it is sent.
        assert info.value.written == orlith.CHUNK_ROWS_EDGES
        assert stored_edges(db) == list(range(orlith.CHUNK_ROWS_EDGES))
    else:
        # Every row was written, so the write did not stop and `written` is not set.
        assert not hasattr(info.value, "written")
        assert stored_edges(db) == list(range(200))


def test_a_callable_that_is_no_callable_stops_after_the_first_chunk(db):
    with pytest.raises(TypeError, match="'int' object is not callable") as info:
        db.bulk_import(chain(200), progress=5)
    assert info.value.written == orlith.CHUNK_ROWS_EDGES
    assert stored_edges(db) == list(range(orlith.CHUNK_ROWS_EDGES))


def test_cancelled_tokens(db):
    token = orlith.CancelToken()
    assert (repr(token), token.cancelled) == ("CancelToken(cancelled=false)", False)
    assert token.cancel() is None and token.cancel() is None
    assert (repr(token), token.cancelled) == ("CancelToken(cancelled=true)", True)
    # Raised before the call: nothing is sent, for every kind of write.
    calls = [lambda: db.bulk_import(chain(3), cancel=token),
             lambda: db.write_concepts(nodes(3), cancel=token),
             lambda: db.write_analytics_annotations([orlith.Annotation("n0", "kcore.shell", "1")], cancel=token)]
    for call in calls:
        with pytest.raises(orlith.BulkCancelledError) as info:
            call()
        assert (str(info.value), info.value.written) == (CANCELLED, 0)
    assert stored_edges(db) == [] and db.diagnostic_query("SELECT COUNT(*) FROM analytics_annotations") == [(0,)]
    # Raised by the callable between chunks: the write stops before the next one.
    fresh = orlith.CancelToken()
    with pytest.raises(orlith.BulkCancelledError) as info:
        db.bulk_import(chain(200), progress=lambda report: fresh.cancel(), cancel=fresh)
    assert info.value.written == orlith.CHUNK_ROWS_EDGES
    assert stored_edges(db) == list(range(orlith.CHUNK_ROWS_EDGES))


def test_a_failing_chunk_keeps_the_chunks_before_it(db):
    edges = chain(200)
    edges[150] = orlith.EdgeAssertion("n1", "zz", "T150", valid_from=T0)
    reports = []
    with pytest.raises(orlith.NotFoundError) as info:
        db.bulk_import(edges, progress=reports.append)
    assert str(info.value) == "node zz not found"
    assert info.value.written == reports[-1]["written"] <= 150  # a chunk may end just before the bad row
    assert stored_edges(db) == list(range(info.value.written))


def test_concepts_and_annotations_in_chunks(db):
    reports = []
    more = [orlith.ConceptUpsert(f"m{i}", f"More {i}", valid_from=T0, content=f"text {i}") for i in range(150)]
    assert db.write_concepts(more, progress=reports.append) == 150
    assert reports[0]["rows"] == orlith.CHUNK_ROWS_CONCEPTS and reports[-1]["written"] == 150
    assert db.diagnostic_query("SELECT id, content FROM concepts WHERE id GLOB 'm*' ORDER BY rowid_pk")[:2] == [
        ("m0", "text 0"), ("m1", "text 1")]
    labels = [orlith.Annotation(f"n{i % 50}", "louvain.community", str(i)) for i in range(100)]
    assert db.write_analytics_annotations(labels) == 100
    # The later value of a concept and label replaces the earlier.
    assert db.diagnostic_query(
        "SELECT concept_id, value FROM analytics_annotations WHERE concept_id IN ('n0', 'n49') ORDER BY 1") == [
        ("n0", "50"), ("n49", "99")]


@pytest.mark.parametrize(
    "call, message, param",
    [
        (lambda db: db.bulk_import("abc"), "expected a sequence of EdgeAssertion, got str", "edges"),
        (lambda db: db.bulk_import(set()), "expected a sequence of EdgeAssertion, got set", "edges"),
        (lambda db: db.bulk_import(iter(chain(1))), "expected a sequence of EdgeAssertion, got list_iterator",
         "edges"),
        (lambda db: db.bulk_import(chain(2) + [5]), "expected EdgeAssertion, got int", "edges"),
        (lambda db: db.write_concepts(chain(1)), "expected ConceptUpsert, got EdgeAssertion", "concepts"),
        (lambda db: db.write_analytics_annotations(("n0", "x", "1")), "expected Annotation, got str",
         "annotations"),
        (lambda db: db.bulk_import(chain(1), cancel="token"), "expected CancelToken, got str", "cancel"),
        (lambda db: db.upsert_embeddings(5, []), "expected str, got int", "model"),
    ],
)
def test_argument_refusals_write_nothing(db, call, message, param):
    with pytest.raises(TypeError) as info:
        call(db)
    assert (str(info.value), info.value.__notes__) == (message, [f"while processing '{param}'"])
    assert stored_edges(db) == []


def test_upsert_embeddings_refusals_come_before_any_row_is_stored(db):
    db.register_model("m", 2)
    read = []

    def rows():
        read.append("read")
        yield ("n0", [1.0, 0.0])

    with pytest.raises(orlith.InvalidModelNameError):
        db.upsert_embeddings("Model", rows())
    assert read == []
    for item in (["n1", [1.0, 0.0]], ("n1",), ("n1", [1.0, 0.0], 3), (1, [1.0, 0.0]), "n1"):
        with pytest.raises(TypeError) as info:
            db.upsert_embeddings("m", [("n0", [1.0, 0.0]), item])
        assert (str(info.value), info.value.__cause__) == (PAIRS, None)
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        db.upsert_embeddings("m", 5)
    with pytest.raises(TypeError, match="^expected a sequence of floats or packed little-endian float32 bytes, got str"):
        db.upsert_embeddings("m", [("n0", "1, 0")])

    def broken():
        yield ("n0", [1.0, 0.0])
        raise KeyError("source gone")

    with pytest.raises(KeyError, match="source gone"):
        db.upsert_embeddings("m", broken())
    # The model's dimension is the engine's check, on the chunk.
    with pytest.raises(orlith.DimMismatchError) as info:
        db.upsert_embeddings("m", [("n0", [1.0, 0.0, 0.0])])
    assert info.value.written == 0
    assert db.search_vector("m", [1.0, 0.0]) == []


CHILD = """
    import sys, orlith
    T0 = "2024-01-01T00:00:00Z"
    db = orlith.Database.open(sys.argv[1], snapshot_every_entries=None)
    db.write_concepts([orlith.ConceptUpsert(f"n{i}", f"Node {i}", valid_from=T0) for i in range(50)])
    edges = [orlith.EdgeAssertion(f"n{i % 50}", f"n{(i + 1) % 50}", f"T{i}", valid_from=T0) for i in range(20000)]

    def report(r):
        print(r["written"], r["rows"], r["held_ms"], flush=True)

    db.bulk_import(edges, progress=report)
    print("finished", flush=True)
"""


def test_a_process_killed_mid_write_leaves_whole_chunks(tmp_path):
    path = tmp_path / "k.db"
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD), str(path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    reports = []
    try:
        for line in child.stdout:
            written, rows, held_ms = line.split()
            reports.append({"written": int(written), "rows": int(rows), "held_ms": float(held_ms)})
            if reports[-1]["written"] >= 900:
                break
    finally:
        os.kill(child.pid, signal.SIGKILL)
        child.wait(timeout=60)
    reports += [{"written": int(w), "rows": int(r), "held_ms": float(h)}
                for w, r, h in (line.split() for line in child.stdout.read().splitlines())]
    assert child.returncode == -signal.SIGKILL and reports, child.stderr.read()

    with orlith.Database.open(path, snapshot_every_entries=None) as db:
        assert db.audit_current() == 0
        stored = db.diagnostic_query("SELECT edge_type, recorded_at FROM links ORDER BY recorded_at, edge_type")
    # Each stamp is one chunk; together they are the first rows of the input.
    chunks = [sorted(int(t[1:]) for t, _ in group) for _, group in itertools.groupby(stored, key=lambda r: r[1])]
    assert sorted(itertools.chain.from_iterable(chunks)) == list(range(len(stored)))
    assert all(chunk == list(range(chunk[0], chunk[-1] + 1)) for chunk in chunks)
    # Every reported chunk is there whole; a chunk committed after the last report that
    # got out has exactly the size the last hold called for.
    assert [len(c) for c in chunks[:len(reports)]] == [r["rows"] for r in reports]
    assert len(chunks) - len(reports) in (0, 1)
    if len(chunks) > len(reports):
        last = reports[-1]
        assert len(chunks[-1]) == next_chunk_size(last["rows"], held_ns(last), orlith.CHUNK_ROWS_EDGES)
