"""close() run by Python code that a call on the same handle runs on its own thread (a
progress callable, a signal handler) can never see that call end: it gives up at once
with CloseTimeoutError and leaves the handle closing; a close from another thread still
waits for the call. Each case runs in a process of its own, so a hang fails the test."""

import subprocess
import sys
import textwrap

import pytest

import orlith

CASE = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import orlith

    path, method, trigger = sys.argv[1:4]
    timeout = None if sys.argv[4] == "None" else float(sys.argv[4])
    T0 = "2024-01-01T00:00:00Z"
    RUNAWAY = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT max(i) FROM n"
    # Planning a statement whose IN list has a million terms takes long enough for a
    # signal to come during it.
    SLOW_PLAN = "SELECT 1 FROM links WHERE source_id IN (" + ",".join(map(str, range(1_000_000))) + ")"

    db = orlith.Database.open(path, snapshot_every_entries=None)
    db.register_model("m", 2)
    db.write_concepts([orlith.ConceptUpsert(f"c{i}", "C", valid_from=T0) for i in range(2000)])
    rows = int(sys.argv[5])
    edges = [orlith.EdgeAssertion(f"c{i % 2000}", f"c{(i * 7 + 1) % 2000}", f"T{i // 2000}", valid_from=T0)
             for i in range(rows if method == "bulk_import" else 0)]
    concepts = [orlith.ConceptUpsert(f"n{i}", "N", valid_from=T0) for i in range(rows)]
    embeddings = [(f"c{i}", [1.0, float(i)]) for i in range(rows)]
    calls = {
        "bulk_import": lambda progress: db.bulk_import(edges, progress=progress),
        "write_concepts": lambda progress: db.write_concepts(concepts, progress=progress),
        "upsert_embeddings": lambda progress: db.upsert_embeddings("m", embeddings, progress=progress),
        "diagnostic_query": lambda progress: db.diagnostic_query(RUNAWAY),
        "explain": lambda progress: db.explain(SLOW_PLAN),
    }

    closes = []

    def close_here(*_):
        closes.append(db.close(timeout))

    def close_from_another_thread(report):
        if not closes:
            closer = threading.Thread(target=close_here)
            closer.start()
            closes.append(closer)
            while not db.is_closing:
                time.sleep(0.001)

    progress = None
    if trigger == "progress":
        progress = close_here
    elif trigger == "other thread":
        progress = close_from_another_thread
    elif trigger.startswith("signal"):
        # The signal comes once the call is on its way; its handler runs where the
        # interpreter next runs Python on this thread.
        def signal_inside():
            while db.in_flight == 0:
                time.sleep(0.001)
            os.kill(os.getpid(), signal.SIGALRM)

        signal.signal(signal.SIGALRM, close_here)
        threading.Thread(target=signal_inside).start()
        if trigger == "signal, progress":
            progress = lambda report: None

    started = time.monotonic()
    try:
        print("returned", calls[method](progress))
    except orlith.CloseTimeoutError as e:
        print(type(e).__name__, e.in_flight, e.waited, e.written is not None)
        print("at once", time.monotonic() - started < 10)
    if trigger == "other thread":
        closes[0].join()
    print(db.is_closing, db.is_closed)
    db.close()
    print(db.is_closed)
    """
)

# The outcome of a close() run inside the call: the call raises CloseTimeoutError (a bulk
# write with `written` set, the rows its committed chunks hold), promptly, and the handle
# is left closing until close() runs again after the call.
GAVE_UP = ["CloseTimeoutError 1 0.0 True", "at once True", "True False", "True"]
GAVE_UP_UNWRITTEN = ["CloseTimeoutError 1 0.0 False", "at once True", "True False", "True"]


@pytest.mark.parametrize("timeout", [None, 5.0])
@pytest.mark.parametrize("method, trigger, rows, expected", [
    ("bulk_import", "progress", 500, GAVE_UP),
    ("write_concepts", "progress", 500, GAVE_UP),
    ("upsert_embeddings", "progress", 500, GAVE_UP),
    # A signal handler runs where the interpreter runs Python: in a diagnostic call's
    # wait, and in a bulk write's progress callable.
    ("diagnostic_query", "signal", 0, GAVE_UP_UNWRITTEN),
    ("explain", "signal", 0, GAVE_UP_UNWRITTEN),
    ("bulk_import", "signal, progress", 200_000, GAVE_UP),
    # Without a callable the handler runs once the write returned, and its close closes.
    ("bulk_import", "signal", 200_000, ["returned 200000", "True True", "True"]),
    # Another thread's close waits for the write, whose callable goes on running.
    ("bulk_import", "other thread", 2000, ["returned 2000", "True True", "True"]),
    ("write_concepts", "other thread", 2000, ["returned 2000", "True True", "True"]),
])
def test_close_inside_a_call_on_its_thread_never_hangs(tmp_path, method, trigger, rows, expected, timeout):
    out = subprocess.run(
        [sys.executable, "-c", CASE, str(tmp_path / "k.db"), method, trigger, str(timeout), str(rows)],
        capture_output=True, text=True, timeout=120)
    assert out.stdout.splitlines() == expected, out.stderr


WITHIN = (
    "close() was called from inside a call on this same handle, by Python code that call runs on its thread (a "
    "progress callable, a signal handler, a log handler), and cannot wait for the call it runs inside, so it did "
    "not wait. Nothing was cancelled by it; 1 call(s) are in flight, that one among them. This handle is now "
    "closing -- every other method raises OrlithClosedError from here on -- and calling close() again once that "
    "call has returned finishes the close."
)


def test_the_refusal_names_the_situation_and_keeps_the_committed_chunks(tmp_path):
    code = textwrap.dedent(
        f"""
        import orlith
        path = {str(tmp_path / "k.db")!r}
        with orlith.Database.open(path, snapshot_every_entries=None) as db:
            concepts = [orlith.ConceptUpsert(f"c{{i}}", "C", valid_from="2024-01-01T00:00:00Z") for i in range(200)]
            try:
                db.write_concepts(concepts, progress=lambda report: db.close())
            except orlith.CloseTimeoutError as e:
                print(repr(str(e)), e.written)
            try:
                db.registered_models()
            except orlith.OrlithClosedError:
                print("closing")
        with orlith.Database.open(path, snapshot_every_entries=None) as db:
            print(db.diagnostic_query("SELECT count(*) FROM concepts")[0][0])
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.splitlines() == [
        f"{WITHIN!r} {orlith.CHUNK_ROWS_CONCEPTS}", "closing", str(orlith.CHUNK_ROWS_CONCEPTS)], out.stderr
