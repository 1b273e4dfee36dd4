"""The Python Database on real ledger files: a write-then-read tour, engine refusals
raised as their classes, close semantics, the fork refusal, concurrent threads and the
warning of a handle collected unclosed."""

import datetime as dt
import gc
import os
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import _orlith
import orlith

UTC = dt.timezone.utc
T0 = "2024-01-01T00:00:00Z"
T1 = "2024-06-01T00:00:00Z"
CLOSED_TEXT = (
    "this Database is closed. Reopen it with Database.open(path); a closed handle is not reusable, because close() "
    "shut down the write actor and wrote the final snapshot."
)


@pytest.fixture
def db(tmp_path):
    handle = orlith.Database.open(tmp_path / "k.db", snapshot_every_entries=None)
    yield handle
    handle.close()


def concept(cid, title, content="", **kw):
    return orlith.ConceptUpsert(cid, title, content=content, valid_from=T0, **kw)


def edge(src, dst, ty="REL", **kw):
    kw.setdefault("valid_from", T0)
    return orlith.EdgeAssertion(src, dst, ty, **kw)


def seed(db):
    for cid, title, content in [("a", "Alpha", "the first letter of greek"), ("b", "Beta", "second letter"),
                                ("c", "Gamma", "third letter")]:
        db.upsert_concept(concept(cid, title, content))
    db.assert_edge(edge("a", "b", "NEXT"))
    db.assert_edge(edge("b", "c", "NEXT"))


def test_write_then_read_tour(db, tmp_path):
    assert db.schema_version == 18
    assert db.path == tmp_path / "k.db"
    assert db.archive_path == tmp_path / "k_archive.db"
    assert db.snapshots_dir == tmp_path / "k_snapshots"
    seed(db)
    assert db.write_bulk_atomic((edge("a", "c", "SKIP"), edge("c", "a", "BACK"))) == 2

    assert db.traverse_ids("a") == ["a", "b", "c"]
    assert db.traverse_ids("a", edge_types=["NEXT"], max_depth=1) == ["a", "b"]
    assert db.traverse_ids("a", edge_types=[]) == db.traverse_ids("a")
    ids, truncated = db.traverse_ids_explained("a")
    assert (ids, truncated) == (["a", "b", "c"], False)
    assert db.traverse_ids_explained("a", limit=1)[1] is True
    nodes = db.traverse("a", max_depth=1, edge_types=["NEXT"], attribute_mode=orlith.AttributeMode.CURRENT)
    assert [(n.id, n.title) for n in nodes] == [("a", "Alpha"), ("b", "Beta")]

    hits = db.keyword_search("greek")
    assert [h[0] for h in hits] == ["a"] and hits[0][1] < 0
    # Query syntax in free text is quoted away, never parsed.
    assert db.keyword_search('"greek" (*') == hits

    before = db.fork("exp")
    assert (before.id, before.parent) == ("exp", "main")
    db.assert_edge(edge("a", "c", "EXTRA", branch="exp"))
    assert [d.edge_type for d in db.diff("exp", "main")] == ["EXTRA"]
    assert db.diff("main", "exp") == []
    assert db.ancestry("exp") == [("exp", 0, None), ("main", 1, before.forked_at)]
    assert ("a", "c", "EXTRA") in [e[:3] for e in db.query_as_of_edges(branch="exp")]
    assert ("a", "c", "EXTRA") not in [e[:3] for e in db.query_as_of_edges()]

    # A retirement keeps the past belief: the edge is gone now, and still there before.
    db.retire_edge("a", "b", "NEXT", T0, T1)
    assert ("a", "b", "NEXT") not in [e[:3] for e in db.query_as_of_edges()]
    past = db.query_as_of_edges("2024-03-01T00:00:00Z")
    assert ("a", "b", "NEXT", dt.datetime(2024, 1, 1, tzinfo=UTC), None) not in past
    assert ("a", "b", "NEXT", dt.datetime(2024, 1, 1, tzinfo=UTC), dt.datetime(2024, 6, 1, tzinfo=UTC)) in past
    rows = db.edges(orlith.ReadPlan(valid="2024-03-01T00:00:00Z"))
    assert ("a", "b", "NEXT") in [r[:3] for r in rows] and all(r[5] == "main" for r in rows)

    # The whole ledger, every lineage's rows; the fork still sees a->b open, since the
    # trunk retired it after the fork point.
    since = dt.datetime(2024, 1, 1, tzinfo=UTC)
    shared = [("a", "c", "EXTRA", since, None, "exp"), ("a", "c", "SKIP", since, None, "main"),
              ("b", "c", "NEXT", since, None, "main"), ("c", "a", "BACK", since, None, "main")]
    state = db.reconstruct(None)
    assert repr(state) == "<orlith.MaterializedState at=9999-12-31T23:59:59.999999Z concepts=3 edges=5>"
    assert {cid: (n.title, n.content) for cid, n in state.concepts.items()} == {
        "a": ("Alpha", "the first letter of greek"), "b": ("Beta", "second letter"), "c": ("Gamma", "third letter")}
    assert sorted(state.edges) == [("a", "b", "NEXT", since, dt.datetime(2024, 6, 1, tzinfo=UTC), "main")] + shared
    assert sorted(db.reconstruct_on(None, "exp").edges) == [("a", "b", "NEXT", since, None, "main")] + shared
    # Loaded now, past the retirement: a reaches c only.
    sub = db.load_subgraph("a", 2, 1 << 20, content=True)
    assert (list(sub), sub.edge_count(), sub.node("a").content) == (["a", "c"], 2, "the first letter of greek")

    db.register_model("m", 3)
    assert db.registered_models() == ["m"] and db.declared_dimension("m") == 3
    assert db.search_vector("m", [1.0, 0.0, 0.0]) == []
    assert db.upsert_embeddings("m", [("a", [1.0, 0.0, 0.0]), ("b", [0.0, 2.0, 0.0])]) == 2
    assert [(h.concept_id, h.score) for h in db.search_vector("m", [1.0, 1.0, 0.0])] == [
        ("a", pytest.approx(1 - 0.5**0.5)), ("b", pytest.approx(1 - 0.5**0.5))]
    assert db.search_vector("nope", [1.0], top_k=0) == []

    assert db.audit_current() == 0
    assert (db.rebuild_current().rows_rebuilt, db.rebuild_current_chunked().rows_rebuilt) == (5, 5)
    assert db.verify_last_link() is None
    assert db.analyze() is None and db.optimize() is None and db.rebuild_fts() is None
    report = db.checkpoint()
    assert (report.busy, report.log_frames, report.is_complete()) == (False, 0, True)
    turns = {k.kind: k.turns for k in db.metrics().kinds}
    assert (turns["assert_edge"], turns["upsert_concept"], turns["retire_edge"], turns["fork"]) == (3, 3, 1, 1)


def test_past_belief_by_recorded_instant(tmp_path):
    clock = _orlith._FakeClock("2025-01-01T00:00:00Z")
    with orlith.Database._open_with_clock(tmp_path / "k.db", clock, snapshot_every_entries=None) as db:
        seed(db)
        believed_then = clock.peek()
        clock.advance(dt.timedelta(days=1))
        db.retire_edge("a", "b", "NEXT", T0, T1)
        at = "2024-08-01T00:00:00Z"
        assert db.traverse_ids("a", as_of_valid=at, edge_types=["NEXT"]) == ["a"]
        assert db.traverse_ids("a", as_of_valid=at, as_of_recorded=believed_then, edge_types=["NEXT"]) == [
            "a", "b", "c"]


def test_engine_refusals_raise_their_classes(db):
    seed(db)
    cases = [
        (lambda: db.retire_edge("a", "zz", "NEXT", T0, T1), orlith.NotFoundError),
        (lambda: db.query_as_of_edges(branch="nope"), orlith.UnknownBranchError),
        (lambda: db.ancestry(" main"), orlith.UnknownBranchError),
        (lambda: db.fork("main"), orlith.BranchExistsError),
        (lambda: db.assert_edge(edge("a", "b", "NEXT", valid_from="2023-06-01T00:00:00Z", valid_to="2024-03-01T00:00:00Z")),
         orlith.OverlappingIntervalError),
        (lambda: db.search_vector("unregistered", [1.0]), orlith.ModelNotRegisteredError),
        (lambda: db.keyword_search("x", half_life=3600), orlith.HalfLifeWithoutInstantError),
        (lambda: db.keyword_search("AND (", raw=True), orlith.EngineError),
    ]
    for call, cls in cases:
        with pytest.raises(cls) as info:
            call()
        assert info.value.written is None
    with pytest.raises(orlith.AttributeModeUnstatedError) as info:
        db.traverse("a", as_of_valid="2024-02-01T00:00:00Z")
    assert info.value.as_of_valid == "2024-02-01T00:00:00.000000Z" and info.value.as_of_recorded is None
    # A failed batch stores nothing of itself.
    with pytest.raises(orlith.OverlappingIntervalError):
        db.write_bulk_atomic([edge("c", "a", "NEW"), edge("a", "b", "NEXT", valid_from="2023-06-01T00:00:00Z", valid_to="2024-03-01T00:00:00Z")])
    assert ("c", "a", "NEW") not in [e[:3] for e in db.query_as_of_edges()]


def test_a_batch_repeating_an_edge_names_it_and_both_intervals(db):
    seed(db)
    # The same interval again, only its weight changed: under the batch's one stamp
    # the two would be one stored row.
    batch = [edge("a", "c", "SKIP", valid_to=T1), edge("c", "a", "BACK"), edge("a", "c", "SKIP", valid_to=T1, weight=0.5)]
    with pytest.raises(orlith.OverlappingIntervalError) as info:
        db.write_bulk_atomic(batch)
    e = info.value
    start, end = "2024-01-01T00:00:00.000000Z", "2024-06-01T00:00:00.000000Z"
    assert (e.within_batch, e.source_id, e.target_id, e.edge_type) == (True, "a", "c", "SKIP")
    assert (e.valid_from, e.valid_to, e.existing_from, e.existing_to) == (start, end, start, end)
    assert str(e) == f"edge a -> c (SKIP): the asserted [{start}, {end}) overlaps [{start}, {end}), which this same batch also asserts"
    assert [row[:3] for row in db.query_as_of_edges() if row[2] != "NEXT"] == []


def test_drift_behind_the_ledgers_back(db, tmp_path):
    seed(db)
    with sqlite3.connect(tmp_path / "k.db") as raw:
        raw.execute("DELETE FROM links_current WHERE source_id = 'a'")
    with pytest.raises(orlith.CurrentDriftError) as info:
        db.audit_current()
    assert info.value.n == 1
    assert db.rebuild_current().rows_rebuilt == 2
    assert db.audit_current() == 0


def test_binding_refusals_come_before_the_engine(db):
    cases = [
        (lambda: db.retire_edge("a", "b", "NEXT", "not a time", None), ValueError, "retire_edge needs an instant"),
        (lambda: db.retire_edge("a", "b", "NEXT", T0, T1, branch="x" * 129), orlith.InvalidBranchIdError, None),
        (lambda: db.fork("bad\n", "also bad\n"), orlith.InvalidBranchIdError, "bad\\n"),
        (lambda: db.diff(" main", "main"), orlith.InvalidBranchIdError, None),
        (lambda: db.write_bulk_atomic("abc"), TypeError, None),
        (lambda: db.write_bulk_atomic([edge("a", "b"), 5]), TypeError, None),
        (lambda: db.register_model("m", -1), OverflowError, None),
        (lambda: db.register_model(5, 3), TypeError, None),
        (lambda: db.register_model("Bad", 3), orlith.InvalidModelNameError, None),
        (lambda: db.assert_edge("a->b"), TypeError, None),
        (lambda: db.traverse_ids("a", edge_types="NEXT"), TypeError, None),
        (lambda: db.traverse_ids("a", max_depth=None), TypeError, None),
        (lambda: db.traverse("a", attribute_mode=orlith.AttributeMode.OMIT, as_of_valid="junk"), ValueError,
         "AttributeMode.OMIT"),
        (lambda: db.reconstruct(dt.datetime(2024, 1, 1)), orlith.InvalidTimestampError, None),
        (lambda: db.edges("plan"), TypeError, None),
    ]
    for call, cls, text in cases:
        with pytest.raises(cls) as info:
            call()
        if text:
            assert text in str(info.value)
    with pytest.raises(TypeError) as info:
        db.assert_edge(5)
    assert "while processing 'edge'" in getattr(info.value, "__notes__", ["while processing 'edge'"])
    assert db.traverse_ids("a") == []  # nothing above reached the ledger


@pytest.mark.parametrize("kwargs,error,text", [
    ({"snapshot_every_entries": 0}, ValueError, "snapshot_every_entries must be positive, got 0."),
    ({"snapshot_poll_seconds": 0}, ValueError, "snapshot_poll_seconds must be a positive, finite number, got 0"),
    ({"snapshot_poll_seconds": float("nan")}, ValueError, "got NaN"),
    ({"snapshot_poll_seconds": None}, TypeError, None),
    ({"wal_autocheckpoint": "DISABLED"}, ValueError, '; got "DISABLED"'),
    ({"wal_autocheckpoint": "off"}, ValueError, '; got "off"'),
    ({"wal_autocheckpoint": 0}, ValueError, "wal_autocheckpoint must be positive, got 0."),
    ({"wal_autocheckpoint": -5}, ValueError, "got -5"),
    ({"wal_autocheckpoint": 4294967296}, ValueError, "must fit in 32 bits, got 4294967296"),
    ({"wal_autocheckpoint": 1.5}, TypeError, "wal_autocheckpoint accepts None"),
    ({"future_stamps": "Allow"}, ValueError, '; got "Allow"'),
    ({"future_stamps": -1}, ValueError, "non-negative number of seconds, got -1."),
    ({"future_stamps": [1]}, TypeError, "future_stamps accepts None"),
    ({"writer_cache_size": 2**31}, OverflowError, None),
    ({"snapshot_poll_seconds": 2.0**64}, OverflowError, None),
    ({"future_stamps": 1e300}, OverflowError, None),
    ({"nonsense": 1}, TypeError, None),
])
def test_open_refuses_bad_options(tmp_path, kwargs, error, text):
    with pytest.raises(error) as info:
        orlith.Database.open(tmp_path / "k.db", **kwargs)
    if text:
        assert text in str(info.value)
    assert not (tmp_path / "k.db").exists()


@pytest.mark.parametrize("kwargs", [
    {"snapshot_every_entries": None, "snapshot_poll_seconds": -1},
    {"wal_autocheckpoint": "disabled"},
    {"wal_autocheckpoint": 4294967295},
    {"future_stamps": "allow"},
    {"future_stamps": 0},
    {"future_stamps": 0.0, "writer_cache_size": -2000, "reader_cache_size": 100},
    # Spans past what a count of nanoseconds holds (292 years), below 2**64 seconds.
    {"future_stamps": 1e10},
    {"snapshot_poll_seconds": 1e10},
])
def test_open_accepts_options(tmp_path, kwargs):
    with orlith.Database.open(str(tmp_path / "k.db"), **kwargs) as db:
        assert db.schema_version == 18


def test_spans_longer_than_the_engine_counts_are_taken_as_given(tmp_path):
    db = orlith.Database.open(tmp_path / "k.db", snapshot_every_entries=None)
    seed(db)
    # A day of age against a half-life of 1e10 seconds: a factor just below one.
    hits = db.keyword_search("greek", as_of_valid="2024-01-02T00:00:00Z", half_life=1e10)
    assert [cid for cid, _ in hits] == ["a"]
    undecayed = db.keyword_search("greek")[0][1]
    assert hits[0][1] == pytest.approx(undecayed * 2 ** (-86400 / 1e10), rel=1e-12)
    assert db.close(timeout=1e10) is None and db.is_closed


def test_open_names_the_path_it_could_not_open(tmp_path):
    with pytest.raises(ValueError) as info:
        orlith.Database.open("")
    assert str(info.value) == "expected a non-empty path"
    assert "while processing 'path'" in getattr(info.value, "__notes__", ["while processing 'path'"])
    missing = tmp_path / "no such dir" / "k.db"
    text = tmp_path / "notes.txt"
    text.write_text("not a ledger, and long enough to fill the header of a database file " * 4)
    for path, message in [(missing, "unable to open database file"), (text, "file is not a database")]:
        with pytest.raises(orlith.EngineError) as info:
            orlith.Database.open(path)
        assert str(info.value) == f"engine: {message}: {path}"


def test_close_semantics(tmp_path):
    db = orlith.Database.open(tmp_path / "x.db")
    assert repr(db) == f'<orlith.Database path="{tmp_path / "x.db"}">'
    with pytest.raises(ValueError, match="timeout must be a non-negative number of seconds, got -1"):
        db.close(timeout=-1)
    with pytest.raises(ValueError, match="got NaN"):
        db.close(float("nan"))
    with pytest.raises(OverflowError):
        db.close(timeout=2.0**64)
    assert (db.is_closing, db.is_closed) == (False, False)
    assert db.close() is None
    assert db.close() is None
    assert (db.is_closing, db.is_closed, db.in_flight) == (True, True, 0)
    assert db.path == tmp_path / "x.db"
    assert repr(db) == f'<orlith.Database path="{tmp_path / "x.db"}" closed>'
    for call in (lambda: db.archive_path, lambda: db.registered_models(), lambda: db.traverse_ids("a"),
                 lambda: db.assert_edge(edge("a", "b"))):
        with pytest.raises(orlith.OrlithClosedError) as info:
            call()
        assert str(info.value) == CLOSED_TEXT and info.value.written is None
    # Argument problems still come first on a closed handle.
    with pytest.raises(ValueError, match="retire_edge needs"):
        db.retire_edge("a", "b", "T", "junk", None)
    with pytest.raises(orlith.InvalidTimestampError):
        db.traverse_ids("a", as_of_valid="junk")


def test_idle_close_with_zero_timeout_and_context_manager(tmp_path):
    db = orlith.Database.open(tmp_path / "k.db")
    db.close(0)
    assert db.is_closed
    with pytest.raises(KeyError):
        with orlith.Database.open(tmp_path / "k.db") as db:
            seed(db)
            raise KeyError("body")
    assert db.is_closed
    with orlith.Database.open(tmp_path / "k.db") as db:  # the final snapshot and the rows survived
        assert db.traverse_ids("a") == ["a", "b", "c"]


def test_close_timeout_while_a_call_is_in_flight(tmp_path):
    db = orlith.Database.open(tmp_path / "k.db", snapshot_every_entries=None)
    seed(db)
    batch = [edge("a", "c", f"T{i}") for i in range(15000)]
    outcome = {}

    def slow():
        outcome["rows"] = db.write_bulk_atomic(batch)

    worker = threading.Thread(target=slow)
    worker.start()
    deadline = time.monotonic() + 10
    while db.in_flight == 0 and time.monotonic() < deadline:
        time.sleep(0.0005)
    with pytest.raises(orlith.CloseTimeoutError) as info:
        db.close(timeout=0.05)
    assert info.value.in_flight == 1 and info.value.waited >= 0.05 and info.value.written is None
    assert (db.is_closing, db.is_closed) == (True, False)
    with pytest.raises(orlith.OrlithClosedError):
        db.assert_edge(edge("a", "b", "LATE"))
    db.close()
    worker.join()
    assert outcome["rows"] == 15000 and db.is_closed


def test_threads_share_a_handle_without_deadlock(db):
    seed(db)
    errors = []

    def writer(n):
        try:
            for i in range(20):
                db.assert_edge(edge("a", "b", f"W{n}X{i}"))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    def reader():
        try:
            for _ in range(20):
                db.traverse_ids("a")
                db.query_as_of_edges()
                db.keyword_search("letter")
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    threads += [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads) and errors == []
    assert len(db.query_as_of_edges()) == 2 + 80



def test_walks_see_each_commit_and_share_the_reader(db):
    seed(db)
    # Each lineage forked since the last walk, and its own link, must show in the next
    # walk: on main the fork's link stays out; on the fork it leads back to "a".
    for n in range(3):
        db.fork(f"f{n}")
        assert db.traverse_ids("c", branch=f"f{n}") == ["c"]
        db.assert_edge(edge("c", "a", "BACK", branch=f"f{n}"))
        assert db.traverse_ids("c") == ["c"]
        assert db.traverse_ids("c", branch=f"f{n}") == ["a", "b", "c"]
    forked_at = db.branches()[1].forked_at
    walks = [dict(start_node="a"), dict(start_node="c", branch="f1"), dict(start_node="c", branch="f2", limit=2),
             dict(start_node="a", as_of_recorded=forked_at), dict(start_node="c", branch="f0", as_of_recorded=forked_at)]
    expected = [db.traverse_ids(**w) for w in walks]
    assert expected[:2] == [["a", "b", "c"], ["a", "b", "c"]]
    errors = []

    def reader():
        try:
            for _ in range(50):
                got = [db.traverse_ids(**w) for w in walks]
                if got != expected:
                    errors.append(got)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads) and errors == []

EXIT_WITH_DAEMONS = """
    import faulthandler, sys, threading, time
    import orlith

    # A run that never ends prints where its threads stand instead of only timing out.
    faulthandler.dump_traceback_later(90, exit=True)

    db = orlith.Database.open(sys.argv[1], snapshot_every_entries=None)
    T0 = "2024-01-01T00:00:00Z"
    db.upsert_concept(orlith.ConceptUpsert("root", "root", valid_from=T0))
    started = threading.Semaphore(0)

    # Each thread counts as started once it is about to enter its first call, not once
    # that call returned: the actor serves the three writers' high-priority commands
    # before any waiting bulk chunk, so on a loaded machine a bulk call may not finish
    # for as long as the writers keep it busy, and the main thread would wait for it.
    def forever(call):
        def run():
            n = 0
            started.release()
            while True:
                call(n)
                n += 1
        threading.Thread(target=run, daemon=True).start()

    def write(n, i):
        db.upsert_concept(orlith.ConceptUpsert(f"c{i}-{n}", "t", valid_from=T0))
        db.assert_edge(orlith.EdgeAssertion("root", f"c{i}-{n}", "KNOWS", valid_from=T0))

    def bulk(n, i):
        rows = [orlith.ConceptUpsert(f"k{i}-{n}-{k}", "t", valid_from=T0) for k in range(200)]
        db.write_concepts(rows, progress=lambda report: None)

    def walk(n):
        graph = db.load_subgraph("root", 2, 1 << 30)
        graph.dijkstra("root")
        graph.scc()

    kinds = [lambda n: db.traverse_ids("root"), lambda n: db.keyword_search("t"),
             lambda n: db.diagnostic_query("SELECT count(*) FROM links"), walk]
    kinds += [lambda n, i=i: write(n, i) for i in range(3)] + [lambda n, i=i: bulk(n, i) for i in range(3)]
    for kind in kinds:
        forever(kind)
    for _ in kinds:
        started.acquire()
    time.sleep(0.3)
"""


def test_interpreter_exit_with_daemon_threads_inside_calls(tmp_path):
    # Daemon threads that are inside writes, reads, bulk progress, diagnostic queries and
    # graph algorithms when the main thread returns: the interpreter ends them as they take
    # the interpreter lock back, and the process exits as any other.
    for run in range(3):
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(EXIT_WITH_DAEMONS), str(tmp_path / f"{run}.db")],
                             capture_output=True, text=True, timeout=120)
        assert (out.returncode, out.stderr) == (0, "")


def test_engine_calls_release_the_interpreter_lock(db):
    seed(db)
    batch = [edge("a", "c", f"T{i}") for i in range(5000)]
    done = threading.Event()
    ticks = 0

    def slow():
        db.write_bulk_atomic(batch)
        done.set()

    worker = threading.Thread(target=slow)
    worker.start()
    while not done.is_set():
        ticks += 1
    worker.join()
    assert ticks > 1000  # this thread kept running Python while the batch was written


def test_unclosed_handle_warns_once_and_closed_one_does_not(tmp_path):
    path = tmp_path / "k.db"
    db = orlith.Database.open(path)
    with pytest.warns(ResourceWarning) as record:
        del db
        gc.collect()
    assert len(record) == 1
    assert f'orlith.Database for "{path}" was garbage-collected without close()' in str(record[0].message)
    # A dropped handle's actor winds down on its own, so the second handle takes its own file.
    db = orlith.Database.open(tmp_path / "j.db")
    db.close()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        del db
        gc.collect()


def test_fork_child_refuses_close_and_calls(tmp_path):
    code = f"""
        import os, _orlith, orlith
        db = orlith.Database.open({str(tmp_path / 'k.db')!r})
        _orlith._mark_forked()
        for call in (db.close, db.registered_models, lambda: orlith.Database.open({str(tmp_path / 'j.db')!r}).close()):
            try:
                call()
                print("answered")
            except orlith.OrlithError as e:
                print(type(e).__name__, "fork() child" in str(e))
        print(db.is_closing)
        os._exit(0)
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert out.stdout.split("\n")[:4] == ["OrlithError True"] * 2 + ["answered", "False"], out.stderr


def test_diagnostic_queries_read_what_is_stored(db, tmp_path):
    seed(db)
    assert db.diagnostic_query("SELECT 1") == [(1,)] == db.diagnostic_query("SELECT 1", None)
    assert db.diagnostic_query("SELECT ?1, typeof(?1)", ["x"]) == [("x", "text")]
    assert db.diagnostic_query("SELECT ?1 || ?2", "ab") == [("ab",)]  # a str is iterated like any iterable
    stamp = db.diagnostic_query("SELECT recorded_at FROM concepts WHERE id = 'a'")[0][0]
    assert isinstance(stamp, str) and len(stamp) == 27 and stamp.endswith("Z")
    with pytest.raises(TypeError):
        db.diagnostic_query("SELECT ?1", [dt.datetime(2024, 1, 1, tzinfo=UTC)])
    with pytest.raises(orlith.EngineError):
        db.diagnostic_query("DELETE FROM concepts")
    assert db.traverse_ids("a") == ["a", "b", "c"]
    # Only the first statement runs; a connection left dirty is replaced, not reused.
    assert db.diagnostic_query("SELECT 2; DELETE FROM concepts") == [(2,)]
    with pytest.raises(orlith.EngineError, match="not authorized"):
        db.diagnostic_query("ATTACH ':memory:' AS scratch")
    assert db.diagnostic_query("SELECT count(*) FROM pragma_database_list WHERE name = 'scratch'") == [(0,)]
    plan = db.explain("SELECT * FROM links WHERE source_id = 'a'")
    assert len(plan) == 1 and plan[0].startswith("SEARCH links USING ") and plan[0].endswith("(source_id=?)")
    with pytest.raises(TypeError):
        db.explain(b"SELECT 1")


def test_diagnostic_queries_after_the_file_is_gone(tmp_path):
    path = tmp_path / "k.db"
    db = orlith.Database.open(path, snapshot_every_entries=None)
    path.unlink()
    for call in (lambda: db.diagnostic_query("SELECT 1"), lambda: db.explain("SELECT 1")):
        with pytest.raises(orlith.DiagnosticConnError) as info:
            call()
        assert info.value.path == str(path)
    db.close()


def test_diagnostic_queries_serialise_but_do_not_block_reads(db):
    seed(db)
    results = []

    def query():
        results.append(db.diagnostic_query("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                           "WHERE i < 200000) SELECT count(*) FROM n"))

    threads = [threading.Thread(target=query) for _ in range(3)]
    for t in threads:
        t.start()
    assert db.traverse_ids("a") == ["a", "b", "c"]
    for t in threads:
        t.join(timeout=60)
    assert results == [[(200000,)]] * 3


def test_search_and_subgraph_results(db):
    seed(db)
    db.assert_edge(edge("c", "a", "DOWN", weight=0.25))
    db.register_model("m", 2)
    # Without embeddings only the keyword arm finds anything.
    hits = db.hybrid_search("m", "greek", [1.0, 0.0])
    assert [(h.concept_id, h.vector_rank, h.keyword_rank) for h in hits] == [("a", None, 1)]
    assert hits[0].score == pytest.approx(1 / 61)
    # The largest k: 1 / (k + 1) computed without wrapping to 1 / 0.
    assert [h.score for h in db.hybrid_search("m", "greek", [1.0, 0.0], rrf_k=2**64 - 1)] == [1 / 2**64]
    db.upsert_embeddings("m", [("a", [1.0, 0.0]), ("b", [0.6, 0.8]), ("c", [0.0, 1.0])])
    hits = db.hybrid_search("m", "greek", [1.0, 0.0])
    assert [(h.concept_id, h.vector_rank, h.keyword_rank) for h in hits] == [("a", 1, 1), ("b", 2, None),
                                                                             ("c", 3, None)]
    assert [h.score for h in hits] == pytest.approx([1 / 61 + 1 / 61, 1 / 62, 1 / 63])
    assert db.hybrid_search("m", "greek", [1.0, 0.0], top_k=0) == []
    found, plan = db.search_filtered("m", [0.0, 1.0], "a", strategy=orlith.FilterStrategy.PRE_FILTER_CTE)
    assert [(h.concept_id, h.score) for h in found] == [("c", 0.0), ("b", pytest.approx(0.2)), ("a", 1.0)]
    assert (plan.strategy, plan.candidates) == (orlith.FilterStrategy.PRE_FILTER_CTE, 3)
    with pytest.raises(orlith.DimMismatchError):
        db.search_filtered("m", [1.0, 0.0, 0.0], "a")
    everything = db.load_subgraph("a", 3, 1 << 20, min_weight=None)
    heavy = db.load_subgraph("a", 3, 1 << 20, min_weight=0.5)
    assert (everything.edge_count(), heavy.edge_count()) == (3, 2)
    with pytest.raises(orlith.SubgraphTooLargeError):
        db.load_subgraph("a", 3, 1)
    assert len(db.edges(orlith.ReadPlan(limit=1))) == 1
    check = db.verify_snapshot_chain(None)
    assert (check.diverged(), check.composed_edges, check.folded_edges, check.concept_disagreements) == (
        False, 3, 3, [])


def test_open_paths_and_clock_argument(tmp_path):
    class Where:
        def __fspath__(self):
            return str(tmp_path / "p.db")

    with orlith.Database.open(Where()) as db:
        assert db.path == tmp_path / "p.db"
    for bad in (b"/tmp/x.db", 5):
        with pytest.raises(TypeError):
            orlith.Database.open(bad)
    with pytest.raises(TypeError):
        orlith.Database._open_with_clock(tmp_path / "c.db", "2025-01-01T00:00:00Z")
    # On a new file the fake stamps are exact, even set before the file was made.
    clock = _orlith._FakeClock("2020-01-01T00:00:00Z")
    with orlith.Database._open_with_clock(tmp_path / "c.db", clock, snapshot_every_entries=None) as db:
        db.upsert_concept(concept("a", "Alpha"))
        assert db.diagnostic_query("SELECT recorded_at FROM concepts") == [("2020-01-01T00:00:00.000000Z",)]


def test_archive_sessions(tmp_path):
    clock = _orlith._FakeClock("2025-01-01T00:00:00Z")
    with orlith.Database._open_with_clock(tmp_path / "k.db", clock, snapshot_every_entries=None) as db:
        seed(db)
        db.upsert_concept(concept("d", "Delta"))
        seeded = clock.peek()
        believed = db.reconstruct(seeded)
        clock.advance(dt.timedelta(days=1))
        db.retire_edge("a", "b", "NEXT", T0, T1)
        db.upsert_concept(concept("c", "Gamma", "rewritten"))
        db.upsert_concept(concept("d", "Delta", retired=True, valid_to=T1))
        db.fork("scratch")
        clock.advance(dt.timedelta(days=1))
        # a->b's open row and its expired closing row, the retired d, and the log rows
        # that later ones superseded.
        report = db.archive(clock.peek())
        assert repr(report) == "<orlith.ArchiveReport links=2 concepts=1 log=3 horizon=1>"
        assert db.archive_path.exists()
        # The past is still answered, now from the cold archive.
        past = db.reconstruct(seeded)
        assert {cid: (n.title, n.content) for cid, n in past.concepts.items()} == {
            cid: (n.title, n.content) for cid, n in believed.concepts.items()}
        assert sorted(past.edges) == sorted(believed.edges) and len(past.edges) == 2
        assert repr(db.archive_branch("scratch")) == "<orlith.ArchiveReport links=0 concepts=0 log=0 horizon=1>"
        with pytest.raises(orlith.BranchError):
            db.assert_edge(edge("a", "c", "LATE", branch="scratch"))
        # Identifiers missing from the cold file are skipped.
        rehydrated = db.rehydrate(["d", "zz"])
        assert (rehydrated.concepts_rehydrated, rehydrated.rowids_reassigned) == (1, 0)
        assert db.diagnostic_query("SELECT retired FROM concepts WHERE id = 'd'") == [(1,)]
        for call, cls in [(lambda: db.rehydrate("c"), TypeError),
                          (lambda: db.archive("junk"), orlith.InvalidTimestampError),
                          (lambda: db.archive_branch("x\n"), orlith.InvalidBranchIdError),
                          (lambda: db.archive_branch("nope"), orlith.BranchError)]:
            with pytest.raises(cls):
                call()


def test_close_waits_for_calls_in_flight_and_concurrent_closes_agree(tmp_path):
    db = orlith.Database.open(tmp_path / "k.db", snapshot_every_entries=None)
    seed(db)
    batch = [edge("a", "c", f"T{i}") for i in range(5000)]
    outcome = {}
    worker = threading.Thread(target=lambda: outcome.setdefault("rows", db.write_bulk_atomic(batch)))
    worker.start()
    while db.in_flight == 0 and worker.is_alive():
        time.sleep(0.0005)
    closers = [threading.Thread(target=db.close) for _ in range(3)]
    for t in closers:
        t.start()
    for t in closers:
        t.join(timeout=60)
    worker.join(timeout=60)
    assert outcome["rows"] == 5000 and db.is_closed and db.in_flight == 0
    with orlith.Database.open(tmp_path / "k.db") as again:
        assert len(again.query_as_of_edges()) == 2 + 5000


def _without_locale_files(empty_dir):
    """A command prefix that runs its command with an empty directory in place of the
    installed locales, as in many containers, or None where this machine cannot."""
    prefix = ["unshare", "-rm", "sh", "-c", 'mount --bind "$0" /usr/lib/locale && exec "$@"', str(empty_dir)]
    try:
        probe = subprocess.run(prefix + ["true"], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return prefix if probe.returncode == 0 else None


@pytest.mark.parametrize("without_locale_files", [False, True])
def test_keyword_quoting_does_not_depend_on_the_locale(tmp_path, without_locale_files):
    command = [sys.executable, "-c", textwrap.dedent(f"""
        import orlith
        with orlith.Database.open({str(tmp_path / "k.db")!r}, snapshot_every_entries=None) as db:
            for cid, content in [("z", "the city of Zürich"), ("t", "capital 東京"), ("r", "rich z")]:
                db.upsert_concept(orlith.ConceptUpsert(cid, cid, content=content, valid_from="2024-01-01T00:00:00Z"))
            print([[cid for cid, _ in db.keyword_search(q)] for q in ("Zürich", "東京")])
    """)]
    if without_locale_files:
        (tmp_path / "no-locales").mkdir()
        prefix = _without_locale_files(tmp_path / "no-locales")
        if prefix is None:
            pytest.skip("cannot put an empty directory in place of the locales here (unshare -rm refused)")
        command = prefix + command
    env = dict(os.environ, LANG="C", LC_ALL="C")
    out = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)
    assert out.stdout.splitlines() == ["[['z'], ['t']]"], out.stderr
