"""A fork() child of a busy process: a handle it inherited refuses every call and is
collected without touching the parent's threads or files; the child opens, writes and
reads ledgers of its own, except one that an inherited handle holds; the parent loses
nothing. Each scenario runs in a process of its own, so a hang fails the test."""

import subprocess
import sys
import textwrap

import pytest

CHILD_OF_A_BUSY_PARENT = textwrap.dedent(
    """
    import gc, logging, multiprocessing, os, sys, threading, time, warnings
    import _orlith, orlith

    base, start, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    T0 = "2024-01-01T00:00:00Z"
    parent = orlith.Database.open(f"{base}/parent.db", snapshot_every_entries=20, snapshot_poll_seconds=0.01)
    parent.upsert_concept(orlith.ConceptUpsert("hub", "Hub", valid_from=T0))
    stop = threading.Event()
    acknowledged = []

    def write(k):
        i = 0
        while not stop.is_set():
            parent.upsert_concept(orlith.ConceptUpsert(f"w{k}-{i}", "W", valid_from=T0))
            parent.assert_edge(orlith.EdgeAssertion("hub", f"w{k}-{i}", "HAS", valid_from=T0))
            acknowledged.append(i)
            i += 1

    def read():
        while not stop.is_set():
            parent.traverse_ids("hub", max_depth=1)
            parent.diagnostic_query("SELECT count(*) FROM links")

    def refusal(call):
        try:
            call()
            return "answered"
        except orlith.OrlithError as e:
            return f"{type(e).__name__}: {e}"

    class Kept(logging.Handler):
        def __init__(self):
            super().__init__()
            self.messages = []

        def emit(self, record):
            self.messages.append(record.getMessage()[:32])

    kept = Kept()

    def child(i):
        seen = [refusal(lambda: parent.traverse_ids("hub")), refusal(parent.close), str(parent.is_closing),
                refusal(lambda: orlith.Database.open(f"{base}/parent.db"))]
        with orlith.Database.open(f"{base}/child{i}.db", snapshot_every_entries=5, snapshot_poll_seconds=0.01) as own:
            own.write_concepts([orlith.ConceptUpsert(f"c{j}", "C", valid_from=T0) for j in range(300)])
            own.bulk_import([orlith.EdgeAssertion("c0", f"c{j}", "TO", valid_from=T0) for j in range(1, 300)])
            seen.append(f"own {len(own.traverse_ids('c0', max_depth=1))} {len(own.query_as_of_edges())}")
        # The log bridge works in the child: a handle of its own dropped unclosed warns.
        logging.getLogger("orlith").addHandler(kept)
        dropped = orlith.Database.open(f"{base}/dropped{i}.db", snapshot_every_entries=None)
        del dropped
        gc.collect()
        _orlith._block_for_testing(0)  # delivers what the engine queued
        seen.append(f"logged {kept.messages}")
        return seen

    def collect_inherited():
        # The inherited handle is not the child's to close or to warn about: collecting it
        # leaves the parent's threads and connections alone, and says nothing.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            globals().pop("parent")
            gc.collect()
        _orlith._block_for_testing(0)
        return f"collected {len(caught)} {kept.messages[1:]}"

    def by_os_fork(i):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            seen = child(i) + [collect_inherited()]
            os.write(w, " | ".join(seen).encode())
            os.close(w)
            sys.exit(0)  # the interpreter's exit collects the rest
        os.close(w)
        deadline = time.monotonic() + 60
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0:
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                return "hung"
            time.sleep(0.005)
        with os.fdopen(r, "rb") as out:
            line = out.read().decode()
        return f"{line} | exit {os.waitstatus_to_exitcode(done[1])}"

    def by_multiprocessing(i):
        context = multiprocessing.get_context("fork")
        queue = context.SimpleQueue()
        process = context.Process(target=lambda: queue.put(" | ".join(child(i))))
        process.start()
        process.join(60)
        if process.is_alive():
            process.kill()
            return "hung"
        line = queue.get() if not queue.empty() else "nothing"
        return f"{line} | exit {process.exitcode}"

    threads = [threading.Thread(target=write, args=(k,)) for k in range(2)]
    threads += [threading.Thread(target=read) for _ in range(2)]
    for t in threads:
        t.start()
    time.sleep(0.2)
    lines = []
    for i in range(rounds):
        lines.append(by_os_fork(i) if start == "os.fork" else by_multiprocessing(i))
        if lines[-1] == "hung":
            break
    stop.set()
    for t in threads:
        t.join()
    count = "SELECT count(*) FROM concepts WHERE id LIKE 'w%'"
    stored = parent.diagnostic_query(count)[0][0]
    parent.close()
    with orlith.Database.open(f"{base}/parent.db") as again:
        reopened = again.diagnostic_query(count)[0][0]
    for line in sorted(set(lines)):
        print(line)
    print("parent", len(acknowledged) > 0, stored == len(acknowledged) == reopened)
    """
)

FORK_REFUSAL = (
    "OrlithError: this process is a fork() child, and the Orlith runtime did not survive the fork \u2014 its worker "
    "threads exist only in the parent, so this call would hang rather than fail. Use the 'spawn' start method "
    "(multiprocessing.set_start_method('spawn'), already the default on Windows and macOS), or open the database "
    "after forking rather than before."
)
HELD_REFUSAL = (
    'OrlithError: "{}" is held open by a Database this fork() child inherited. SQLite keeps the bookkeeping of its '
    "file locks per process, and this process inherited the parent's bookkeeping for that file without the "
    "parent's locks: a handle opened here would hold no lock of its own, and the parent closing its handle would "
    "delete the write-ahead log under it. Open this ledger in a process that did not inherit an open handle on it: "
    "use the 'spawn' start method (multiprocessing.set_start_method('spawn')), or fork before the parent opens it."
)


# A multiprocessing child leaves by os._exit, collecting nothing.
@pytest.mark.parametrize("start, rounds, collected", [
    ("os.fork", 12, ["collected 0 []"]),
    ("multiprocessing", 3, []),
])
def test_a_child_of_a_busy_parent_opens_its_own_ledgers(tmp_path, start, rounds, collected):
    out = subprocess.run([sys.executable, "-c", CHILD_OF_A_BUSY_PARENT, str(tmp_path), start, str(rounds)],
                         capture_output=True, text=True, timeout=600)
    child = [FORK_REFUSAL, FORK_REFUSAL, "False", HELD_REFUSAL.format(tmp_path / "parent.db"), "own 300 299",
             "logged ['Database dropped without close()']"] + collected + ["exit 0"]
    assert out.stdout.splitlines() == [" | ".join(child), "parent True True"], out.stderr


def test_a_file_closed_before_the_fork_is_shared_like_any_other(tmp_path):
    code = textwrap.dedent(
        f"""
        import os, time
        import orlith
        T0 = "2024-01-01T00:00:00Z"
        path = {str(tmp_path / "k.db")!r}
        with orlith.Database.open(path) as db:
            db.upsert_concept(orlith.ConceptUpsert("seed", "Seed", valid_from=T0))
        pid = os.fork()
        mine = "child" if pid == 0 else "parent"
        with orlith.Database.open(path) as db:
            for i in range(200):
                db.upsert_concept(orlith.ConceptUpsert(f"{{mine}}{{i}}", "N", valid_from=T0))
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        with orlith.Database.open(path) as db:
            print(db.diagnostic_query("SELECT count(*) FROM concepts")[0][0])
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.split() == ["401"], out.stderr


def test_a_progress_callable_that_forks_ends_the_write_in_the_child(tmp_path):
    code = textwrap.dedent(
        f"""
        import os, time
        import orlith
        T0 = "2024-01-01T00:00:00Z"
        db = orlith.Database.open({str(tmp_path / "k.db")!r}, snapshot_every_entries=None)
        db.write_concepts([orlith.ConceptUpsert(f"c{{i}}", "C", valid_from=T0) for i in range(10)])
        edges = [orlith.EdgeAssertion(f"c{{i % 10}}", f"c{{(i + 1) % 10}}", f"T{{i // 10}}", valid_from=T0)
                 for i in range(500)]
        forked = []

        def progress(report):
            if not forked:
                forked.append(os.fork())

        try:
            outcome = f"returned {{db.bulk_import(edges, progress=progress)}}"
        except orlith.OrlithError as e:
            outcome = f"{{type(e).__name__}}: {{str(e)[:45]}}"
        if forked[0] == 0:
            print("child", outcome, flush=True)
            os._exit(0)
        deadline = time.monotonic() + 60
        while os.waitpid(forked[0], os.WNOHANG)[0] == 0:
            if time.monotonic() > deadline:
                os.kill(forked[0], 9)
                print("child hung")
                break
            time.sleep(0.005)
        print("parent", outcome, db.diagnostic_query("SELECT count(*) FROM links")[0][0])
        db.close()
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert sorted(out.stdout.splitlines()) == [
        "child OrlithError: this process is a fork() child, and the Orlit", "parent returned 500 500"], out.stderr
