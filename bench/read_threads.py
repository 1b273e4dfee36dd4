#!/usr/bin/env python3
"""Reads from threads on one handle against processes with a handle each.

Builds a ledger of 20,000 concepts and 100,000 links once (cached under
build/bench-ledgers/, plain SQL inserts in one transaction with the ledger's triggers on,
as bench/history_reads.py builds its ledgers), then, each configuration in a fresh
process and all of them in one run, counts depth-3 walks (traverse_ids from random
starts) per second for 1, 2, 4 and 8 threads sharing one handle and for 8 processes
with a handle each, each of them twice: with the readers' page cache left at SQLite's
default (reader_cache_size=None) and set to 8 MiB (reader_cache_size=-8192), every
reader filling its own. It prints them as a table with each process's peak resident
memory and the ratios that matter, for each cache: 8 threads on one handle against 8
processes, and against one thread. The configurations take turns, --repeat rounds of
them, and the table shows each one's median; the machine should be quiet while it runs. Beside the ratio against one thread it prints what the
machine and the interpreter allow calls of that shape: the same ratio for a C call as
long as one walk that releases the interpreter lock (hashing a buffer), whose threads
share nothing but that lock.

Then the same for search_vector (top 10) over 100,000 embeddings of 384 dimensions
(a second cached ledger), from 1 and 8 threads, with each process's peak resident
memory (ru_maxrss) beside it: threads that search one handle share its copy of the
vectors, so 8 of them should need little more memory than one.

The baseline is the 8-process run, measured in the same run; there is no PyPI peer.
The vectors are made with numpy (python -m pip install numpy); without it the search
rows are skipped with a message.

    python bench/read_threads.py [--seconds 3] [--repeat 3] [--no-search]
"""

import argparse
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
EPOCH = "2020-01-01T00:00:00.000000Z"
OPEN = "9999-12-31T23:59:59.999999Z"
TYPES = ("A", "B", "C")
NODES = 20_000
EDGES = 100_000
VECTORS = 100_000
DIM = 384
MODEL = "bench"
DEPTH = 3
THREAD_COUNTS = (1, 2, 4, 8)
PROCESSES = 8
# The readers' cache of the walk configurations: SQLite's default, and 8 MiB per reader.
CACHES = (("default", None), ("8 MiB", -8192))


def node_id(i):
    return f"n{i:06d}"


def fresh_ledger(path):
    """An empty ledger at `path`, laid out by the engine; stale files of an earlier,
    stopped build removed first."""
    import orlith  # pylint: disable=import-outside-toplevel

    path.parent.mkdir(parents=True, exist_ok=True)
    for stale in path.parent.glob(path.name + "*"):
        stale.unlink()
    shutil.rmtree(path.with_name(path.stem + "_snapshots"), ignore_errors=True)
    orlith.Database.open(str(path), snapshot_every_entries=None).close()


def built(path):
    """The marker a finished build leaves beside its ledger."""
    return path.with_name(path.name + ".built")


def build_graph(path):
    """NODES concepts and EDGES open links between random pairs, of three types."""
    if built(path).exists():
        return
    fresh_ledger(path)
    import sqlite3  # pylint: disable=import-outside-toplevel

    from history_reads import stamp  # pylint: disable=import-outside-toplevel

    rng = random.Random(EDGES)
    keys = set()
    while len(keys) < EDGES:
        keys.add((node_id(rng.randrange(NODES)), node_id(rng.randrange(NODES)), rng.choice(TYPES)))
    keys = sorted(keys)
    rng.shuffle(keys)
    conn = sqlite3.connect(str(path), isolation_level=None)
    conn.execute("PRAGMA recursive_triggers = OFF")
    conn.execute("PRAGMA foreign_keys = ON")
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES (?, ?, ?, ?)",
                     ((node_id(i), f"title {i}", EPOCH, stamp(i)) for i in range(NODES)))
    conn.executemany("INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, recorded_at, "
                     "branch_id) VALUES (?, ?, ?, ?, ?, ?, ?, 'main')",
                     ((s, t, ty, EPOCH, OPEN, round(rng.uniform(0.1, 1.0), 3), stamp(NODES + i))
                      for i, (s, t, ty) in enumerate(keys)))
    conn.execute("COMMIT")
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    conn.close()
    built(path).touch()


def build_vectors(path, np):
    """VECTORS concepts, each with a random embedding of DIM components under MODEL."""
    if built(path).exists():
        return
    fresh_ledger(path)
    import orlith  # pylint: disable=import-outside-toplevel
    import sqlite3  # pylint: disable=import-outside-toplevel

    from history_reads import stamp  # pylint: disable=import-outside-toplevel

    db = orlith.Database.open(str(path), snapshot_every_entries=None)
    db.register_model(MODEL, DIM)
    db.close()
    matrix = np.random.default_rng(DIM).standard_normal((VECTORS, DIM), dtype=np.float32).astype("<f4")
    conn = sqlite3.connect(str(path), isolation_level=None)
    conn.execute("PRAGMA foreign_keys = ON")
    # The model's index is over this function, which stores NULL for every row.
    conn.create_function("libsql_vector_idx", 1, lambda _column: None, deterministic=True)
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES (?, ?, ?, ?)",
                     ((node_id(i), f"title {i}", EPOCH, stamp(i)) for i in range(VECTORS)))
    conn.executemany(f"INSERT INTO embeddings_{MODEL} (concept_id, embedding) VALUES (?, ?)",
                     ((node_id(i), matrix[i].tobytes()) for i in range(VECTORS)))
    conn.execute("COMMIT")
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    conn.close()
    built(path).touch()


# ---- one configuration, in a process of its own -------------------------------------------

def c_call_as_long_as(micros):
    """A call that spends about `micros` microseconds in C with the interpreter lock
    released (hashing a buffer sized for it), then builds a list of 150 short strings
    as a walk's result is built: what threads of one process can reach on this machine
    and this interpreter with calls shaped like a walk, engine aside."""
    import hashlib  # pylint: disable=import-outside-toplevel

    data = b"x" * (1 << 16)
    started, n = time.perf_counter(), 0
    while time.perf_counter() - started < 0.2:
        hashlib.sha256(data).digest()
        n += 1
    per_byte = (time.perf_counter() - started) / (n * len(data))
    data = b"x" * max(1, int(micros * 1e-6 / per_byte))

    def call(_i, _r):
        hashlib.sha256(data).digest()
        return [f"n{j:06d}" for j in range(150)]
    return call


def worker(args):
    """Runs `args.threads` threads on one handle from `args.start` (a wall-clock instant
    shared by every process of a configuration) for `args.seconds`, and prints the
    calls they completed and the process's peak resident memory in KiB."""
    import resource  # pylint: disable=import-outside-toplevel

    import orlith  # pylint: disable=import-outside-toplevel

    db = orlith.Database.open(args.path, snapshot_every_entries=None, reader_cache_size=args.cache_size)
    if args.kind == "search":
        rng = random.Random(args.seed)
        queries = [[rng.gauss(0.0, 1.0) for _ in range(DIM)] for _ in range(64)]

        def call(i, r):
            db.search_vector(MODEL, queries[(i + r.randrange(64)) % 64], top_k=10)
    elif args.kind == "probe":
        call = c_call_as_long_as(args.probe_us)
    else:
        def call(_i, r):
            db.traverse_ids(node_id(r.randrange(NODES)), max_depth=DEPTH)
    # One call first, so that every configuration starts with the statements prepared.
    call(0, random.Random(0))
    counts = [0] * args.threads

    def run(t):
        r = random.Random(args.seed * 100 + t)
        while time.time() < args.start:
            time.sleep(0.001)
        end = args.start + args.seconds
        n = 0
        while time.time() < end:
            call(t, r)
            n += 1
        counts[t] = n

    threads = [threading.Thread(target=run, args=(t,)) for t in range(args.threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    db.close()
    print(sum(counts), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, flush=True)


def run_configuration(kind, path, threads, processes, seconds, round_no, probe_us=0.0, cache_size=None):
    """Calls per second of `processes` processes of `threads` threads each, and the
    largest peak resident memory among them (KiB)."""
    start = time.time() + 1.5 + 0.3 * processes  # after every process has opened its handle
    cache = [] if cache_size is None else ["--cache-size", str(cache_size)]
    procs = [subprocess.Popen([sys.executable, __file__, "--worker", kind, "--path", str(path), "--threads",
                               str(threads), "--seconds", str(seconds), "--start", repr(start), "--seed",
                               str(round_no * 1000 + p), "--probe-us", repr(probe_us)] + cache,
                              stdout=subprocess.PIPE, text=True)
             for p in range(processes)]
    total, peak = 0, 0
    for proc in procs:
        out, _ = proc.communicate()
        if proc.returncode != 0:
            raise SystemExit(f"a {kind} worker failed (exit {proc.returncode})")
        calls, rss = (int(x) for x in out.split())
        total += calls
        peak = max(peak, rss)
    return total / seconds, peak


def walk_table(path, seconds, repeat):
    shapes = [(f"{n} thread{'s' if n > 1 else ''}, one handle", n, 1) for n in THREAD_COUNTS]
    shapes.append((f"{PROCESSES} processes, a handle each", 1, PROCESSES))
    configs = [(name, threads, processes, cache, size)
               for cache, size in CACHES for name, threads, processes in shapes]
    rates = {(name, cache): [] for name, _, _, cache, _ in configs}
    peaks = {(name, cache): [] for name, _, _, cache, _ in configs}
    for r in range(repeat):
        for name, threads, processes, cache, size in configs:
            rate, peak = run_configuration("walk", path, threads, processes, seconds, r, cache_size=size)
            rates[(name, cache)].append(rate)
            peaks[(name, cache)].append(peak)
    median = {key: statistics.median(v) for key, v in rates.items()}
    print(f"\ndepth-{DEPTH} walks from random starts, {NODES} concepts, {EDGES} links "
          f"({repeat} rounds of {seconds:g} s; median, then every round; peak RSS of a process, median)")
    print(f"{'configuration':<32} | {'cache':<7} | {'walks/s':>9} | {'peak RSS (MiB)':>14} | rounds")
    print("-" * 96)
    for name, _, _, cache, _ in configs:
        rounds = " ".join(f"{v:.0f}" for v in rates[(name, cache)])
        peak = statistics.median(peaks[(name, cache)]) / 1024
        print(f"{name:<32} | {cache:<7} | {median[(name, cache)]:>9.0f} | {peak:>14.1f} | {rounds}")
    one_name, eight_name, procs_name = shapes[0][0], shapes[len(THREAD_COUNTS) - 1][0], shapes[-1][0]
    for cache, _ in CACHES:
        one, eight, procs = (median[(n, cache)] for n in (one_name, eight_name, procs_name))
        print(f"{cache} cache: 8 threads / {PROCESSES} processes: {eight / procs:.2f} (goal >= 0.5); "
              f"8 threads / 1 thread: {eight / one:.2f} (goal >= 4); {PROCESSES} processes / 1 thread: "
              f"{procs / one:.2f}")
    # The ceiling of the machine and the interpreter, measured after the walks: a C
    # call as long as one walk of one thread (default cache), from 1 and from 8 threads
    # of one process.
    one = median[(one_name, CACHES[0][0])]
    probe = {1: [], 8: []}
    for r in range(repeat):
        for threads in probe:
            probe[threads].append(run_configuration("probe", path, threads, 1, seconds, r, probe_us=1e6 / one)[0])
    ceiling = statistics.median(probe[8]) / statistics.median(probe[1])
    print(f"8 threads / 1 thread for a C call as long as one walk that releases the interpreter lock: "
          f"{ceiling:.2f} ({statistics.median(probe[1]):.0f} calls/s from 1 thread, "
          f"{statistics.median(probe[8]):.0f} from 8)")


def search_table(path, seconds, repeat):
    rates = {1: [], 8: []}
    peaks = {1: [], 8: []}
    for r in range(repeat):
        for threads in (1, 8):
            rate, peak = run_configuration("search", path, threads, 1, seconds, r)
            rates[threads].append(rate)
            peaks[threads].append(peak)
    print(f"\nsearch_vector top 10 over {VECTORS} x {DIM} embeddings, one handle "
          f"({repeat} rounds of {seconds:g} s; median)")
    print(f"{'threads':>7} | {'searches/s':>10} | {'peak RSS (MiB)':>14}")
    print("-" * 40)
    for threads in (1, 8):
        print(f"{threads:>7} | {statistics.median(rates[threads]):>10.1f} | "
              f"{statistics.median(peaks[threads]) / 1024:>14.1f}")
    ratio = statistics.median(peaks[8]) / statistics.median(peaks[1])
    print(f"peak memory, 8 threads / 1 thread: {ratio:.2f} (goal <= 1.3)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-search", action="store_true")
    parser.add_argument("--worker", choices=("walk", "search", "probe"))
    parser.add_argument("--probe-us", type=float, default=0.0)
    parser.add_argument("--path")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--start", type=float)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--cache-size", type=int)
    args = parser.parse_args()
    if args.worker:
        args.kind = args.worker
        worker(args)
        return

    ledgers = ROOT / "build" / "bench-ledgers"
    graph = ledgers / f"read-threads-{NODES}-{EDGES}.db"
    started = time.perf_counter()
    build_graph(graph)
    if time.perf_counter() - started > 1:
        print(f"(built the walk ledger in {time.perf_counter() - started:.1f} s)", flush=True)
    walk_table(graph, args.seconds, args.repeat)
    if args.no_search:
        return
    try:
        import numpy as np  # pylint: disable=import-outside-toplevel
    except ImportError:
        print("\nnumpy is not installed (python -m pip install numpy): the search rows are skipped")
        return
    vectors = ledgers / f"read-threads-{VECTORS}x{DIM}.db"
    started = time.perf_counter()
    build_vectors(vectors, np)
    if time.perf_counter() - started > 1:
        print(f"(built the search ledger in {time.perf_counter() - started:.1f} s)", flush=True)
    search_table(vectors, args.seconds, args.repeat)


if __name__ == "__main__":
    os.environ.setdefault("ORLITH_LOG", "warn")
    main()
