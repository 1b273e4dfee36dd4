#!/usr/bin/env python3
"""Search and ingest against their peers, each row measured in one run.

Set-up of the peers (the rows of a missing peer are skipped with a message):

    python -m pip install numpy sqlite-vec

Rows, each printing orlith, the peer and the ratio (orlith speed / peer speed, above 1
means orlith is faster):

- search: exact top-10 cosine over N x 384 float32 through `Database.search_vector`,
  warm, against numpy on a normalised matrix and against sqlite-vec's vec0 brute force.
- atomic batches: N edges by `write_bulk_atomic` in batches of 1,000, against the same
  schema (a copy of a freshly laid ledger) through Python's sqlite3, all N rows in one
  transaction, the connection set up as the ledger's (WAL, synchronous NORMAL, foreign
  keys on) and otherwise left at SQLite's defaults.
- bulk_import: N edges through `Database.bulk_import` (chunked), against the same peer;
  with a binding that lacks it, through the engine handle (bench/ingest_speed_engine).
- growth: the batch rate at the largest N against the rate at 10k.
- assert_edge: single calls from Python against the same INSERT through sqlite3 in
  autocommit on the same schema.
- at the --baseline-sizes, batches and single calls also against orlith itself opened
  with `wal_autocheckpoint=16384`: SQLite's automatic checkpoint in the writer's turns,
  at the length the engine's own policy lets the log reach, against the default
  policy's background checkpoint.

Edges join random distinct pairs of N/10 concepts (at least 1,000), one open interval
each. Concepts and embeddings are laid through sqlite3 before the timed part.

    python bench/ingest_speed.py [--sizes 10000,100000,1000000] [--baseline-sizes 10000,100000]
                                 [--engine build/ingest_speed_engine]
"""

import argparse
import ctypes
import datetime as dt
import os
import pathlib
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import orlith

DIM = 384
K = 10
VALID_FROM = "2024-01-01T00:00:00.000000Z"
OPEN_END = "9999-12-31T23:59:59.999999Z"
SEEDED_AT = "2023-01-01T00:00:00.000000Z"
INSERT_LINK = ("INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, properties, "
               "recorded_at, branch_id) VALUES (?1, ?2, 'REL', ?3, ?4, 0.5, '{}', ?5, 'main')")

rows_printed = []


def report(row, size, orlith_rate, peer_name, peer_rate, unit, goal):
    """One line of the table; rates are per second, larger is faster."""
    ratio = orlith_rate / peer_rate if peer_rate else float("nan")
    line = (f"| {row:<28} | {size:>9,} | {orlith_rate:>12,.1f} {unit:<8} | {peer_name:<30} | "
            f"{peer_rate:>12,.1f} | {ratio:>6.2f} | {goal:<8} |")
    rows_printed.append(line)
    print(line, flush=True)


def skip(row, size, why):
    line = f"| {row:<28} | {size:>9,} | skipped: {why}"
    rows_printed.append(line)
    print(line, flush=True)


def concept_count(edges):
    return max(1000, edges // 10)


def concept_id(i):
    return f"c{i:07}"


def make_edges(n, seed=7):
    concepts = concept_count(n)
    rng = random.Random(seed)
    seen = set()
    edges = []
    while len(edges) < n:
        pair = (rng.randrange(concepts), rng.randrange(concepts))
        if pair in seen:
            continue
        seen.add(pair)
        edges.append((concept_id(pair[0]), concept_id(pair[1])))
    return edges


def lay_ledger(path, concepts, model=None):
    """A ledger laid by orlith itself, with `concepts` concepts written through sqlite3."""
    db = orlith.Database.open(path, snapshot_every_entries=None)
    if model:
        db.register_model(model, DIM)
    db.close()
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES (?1, ?1, ?2, ?3)",
                     ((concept_id(i), VALID_FROM, SEEDED_AT) for i in range(concepts)))
    conn.execute("COMMIT")
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    conn.close()


def copy_ledger(src, dst):
    shutil.copyfile(src, dst)


def peer_connection(path, *extra):
    conn = sqlite3.connect(path, isolation_level=None)
    for pragma in ("journal_mode = WAL", "synchronous = NORMAL", "foreign_keys = ON", "recursive_triggers = OFF",
                   *extra):
        conn.execute("PRAGMA " + pragma)
    return conn


def stamp(i):
    return (dt.datetime(2024, 6, 1) + dt.timedelta(microseconds=i)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def peer_one_transaction(path, edges):
    conn = peer_connection(path)
    start = time.perf_counter()
    conn.execute("BEGIN")
    conn.executemany(INSERT_LINK, ((s, t, VALID_FROM, OPEN_END, stamp(1)) for s, t in edges))
    conn.execute("COMMIT")
    seconds = time.perf_counter() - start
    conn.close()
    return len(edges) / seconds


def peer_autocommit(path, edges, *extra):
    conn = peer_connection(path, *extra)
    start = time.perf_counter()
    for i, (s, t) in enumerate(edges):
        conn.execute(INSERT_LINK, (s, t, VALID_FROM, OPEN_END, stamp(i + 1)))
    seconds = time.perf_counter() - start
    conn.close()
    return len(edges) / seconds


def orlith_batches(path, edges, **options):
    db = orlith.Database.open(path, snapshot_every_entries=None, **options)
    assertions = [orlith.EdgeAssertion(s, t, "REL", valid_from=VALID_FROM, weight=0.5) for s, t in edges]
    start = time.perf_counter()
    for at in range(0, len(assertions), 1000):
        db.write_bulk_atomic(assertions[at:at + 1000])
    seconds = time.perf_counter() - start
    db.close()
    return len(edges) / seconds


def orlith_singles(path, edges, **options):
    db = orlith.Database.open(path, snapshot_every_entries=None, **options)
    assertions = [orlith.EdgeAssertion(s, t, "REL", valid_from=VALID_FROM, weight=0.5) for s, t in edges]
    start = time.perf_counter()
    for edge in assertions:
        db.assert_edge(edge)
    seconds = time.perf_counter() - start
    db.close()
    return len(edges) / seconds


def orlith_bulk_import(path, edges):
    db = orlith.Database.open(path, snapshot_every_entries=None)
    assertions = [orlith.EdgeAssertion(s, t, "REL", valid_from=VALID_FROM, weight=0.5) for s, t in edges]
    start = time.perf_counter()
    db.bulk_import(assertions)
    seconds = time.perf_counter() - start
    db.close()
    return len(edges) / seconds


def engine_run(binary, path, edges, mode, tmp):
    tsv = pathlib.Path(tmp) / "edges.tsv"
    tsv.write_text("".join(f"{s}\t{t}\n" for s, t in edges))
    run = subprocess.run([binary, str(path), str(tsv), mode], capture_output=True, text=True, check=False)
    if run.returncode != 0:
        sys.exit(f"{binary} failed: {run.stderr.strip()}")
    fields = dict(line.split() for line in run.stdout.splitlines())
    return int(fields["rows"]) / float(fields["seconds"])


# ---- vector search ---------------------------------------------------------------------


class VecPeer:
    """sqlite-vec's vec0 through the C API (this Python's sqlite3 cannot load extensions)."""

    def __init__(self, path, loadable):
        lib = ctypes.CDLL("libsqlite3.so.0")
        self.lib = lib
        lib.sqlite3_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
        lib.sqlite3_enable_load_extension.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.sqlite3_load_extension.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                                               ctypes.POINTER(ctypes.c_char_p)]
        lib.sqlite3_exec.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p,
                                     ctypes.POINTER(ctypes.c_char_p)]
        lib.sqlite3_prepare_v2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                           ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
        lib.sqlite3_bind_blob.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                                          ctypes.c_void_p]
        lib.sqlite3_bind_int64.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int64]
        lib.sqlite3_step.argtypes = [ctypes.c_void_p]
        lib.sqlite3_reset.argtypes = [ctypes.c_void_p]
        lib.sqlite3_finalize.argtypes = [ctypes.c_void_p]
        lib.sqlite3_column_int64.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.sqlite3_column_int64.restype = ctypes.c_int64
        lib.sqlite3_errmsg.argtypes = [ctypes.c_void_p]
        lib.sqlite3_errmsg.restype = ctypes.c_char_p
        self.db = ctypes.c_void_p()
        self.check(lib.sqlite3_open(str(path).encode(), ctypes.byref(self.db)), "open")
        self.check(lib.sqlite3_enable_load_extension(self.db, 1), "enable_load_extension")
        err = ctypes.c_char_p()
        self.check(lib.sqlite3_load_extension(self.db, loadable.encode(), None, ctypes.byref(err)), "load")

    def check(self, rc, what):
        if rc != 0:
            raise RuntimeError(f"sqlite-vec peer: {what}: {self.lib.sqlite3_errmsg(self.db).decode()}")

    def execute(self, sql):
        err = ctypes.c_char_p()
        self.check(self.lib.sqlite3_exec(self.db, sql.encode(), None, None, ctypes.byref(err)), sql)

    def prepare(self, sql):
        stmt = ctypes.c_void_p()
        self.check(self.lib.sqlite3_prepare_v2(self.db, sql.encode(), -1, ctypes.byref(stmt), None), sql)
        return stmt

    def load(self, matrix):
        self.execute(f"CREATE VIRTUAL TABLE v USING vec0(embedding float[{DIM}] distance_metric=cosine)")
        self.execute("BEGIN")
        stmt = self.prepare("INSERT INTO v (rowid, embedding) VALUES (?1, ?2)")
        for i, row in enumerate(matrix):
            data = row.tobytes()
            self.lib.sqlite3_bind_int64(stmt, 1, i + 1)
            self.lib.sqlite3_bind_blob(stmt, 2, data, len(data), ctypes.c_void_p(-1))
            if self.lib.sqlite3_step(stmt) != 101:
                self.check(1, "insert")
            self.lib.sqlite3_reset(stmt)
        self.lib.sqlite3_finalize(stmt)
        self.execute("COMMIT")

    def search(self, query):
        stmt = self.prepare(f"SELECT rowid FROM v WHERE embedding MATCH ?1 AND k = {K} ORDER BY distance")
        data = query.tobytes()
        self.lib.sqlite3_bind_blob(stmt, 1, data, len(data), ctypes.c_void_p(-1))
        ids = []
        while self.lib.sqlite3_step(stmt) == 100:
            ids.append(self.lib.sqlite3_column_int64(stmt, 0) - 1)
        self.lib.sqlite3_finalize(stmt)
        return ids


def median_ms(fn, queries, repeat=1):
    times = []
    for _ in range(repeat):
        for q in queries:
            start = time.perf_counter()
            fn(q)
            times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def search_rows(n, tmp, np):
    rng = np.random.default_rng(20240601)
    matrix = rng.standard_normal((n, DIM), dtype=np.float32)
    queries = rng.standard_normal((15, DIM), dtype=np.float32)
    path = pathlib.Path(tmp) / f"search_{n}.db"
    lay_ledger(path, n, model="m")
    conn = sqlite3.connect(path, isolation_level=None)
    # The vector index's expression: the engine's function stores NULL for every row.
    conn.create_function("libsql_vector_idx", 1, lambda _: None, deterministic=True)
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO embeddings_m (concept_id, embedding) VALUES (?1, ?2)",
                     ((concept_id(i), matrix[i].tobytes()) for i in range(n)))
    conn.execute("COMMIT")
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    conn.close()

    db = orlith.Database.open(path, snapshot_every_entries=None)
    found = {}
    lists = [q.tolist() for q in queries]
    db.search_vector("m", lists[0], top_k=K)  # warm: the first search reads the table
    times = []
    for q, as_list in zip(queries, lists):
        start = time.perf_counter()
        hits = db.search_vector("m", as_list, top_k=K)
        times.append((time.perf_counter() - start) * 1000.0)
        found[q.tobytes()] = [int(h.concept_id[1:]) for h in hits]
    orlith_ms = statistics.median(times)
    db.close()

    normalised = matrix / np.linalg.norm(matrix, axis=1, keepdims=True)

    def numpy_search(q):
        scores = normalised @ (q / np.linalg.norm(q))
        top = np.argpartition(-scores, K)[:K]
        return top[np.argsort(-scores[top], kind="stable")]

    numpy_ms = median_ms(numpy_search, queries, repeat=2)
    # The answers must be the exact top-10 (checked in double precision, ties aside).
    matrix64 = matrix.astype(np.float64)
    norms64 = np.sqrt(np.einsum("ij,ij->i", matrix64, matrix64))
    for q in queries:
        q64 = q.astype(np.float64)
        want = np.lexsort((np.arange(n), 1.0 - (matrix64 @ q64) / (norms64 * np.linalg.norm(q64))))[:K].tolist()
        if found[q.tobytes()] != want:
            sys.exit(f"search over {n} rows: orlith found {found[q.tobytes()]}, the exact top-{K} is {want}")
    report(f"search top-{K} x {DIM}", n, 1000.0 / orlith_ms, "numpy, normalised matrix", 1000.0 / numpy_ms,
           "queries/s", ">= 0.5")

    try:
        import sqlite_vec  # pylint: disable=import-outside-toplevel
    except ImportError:
        skip(f"search top-{K} x {DIM}", n, "sqlite-vec is not installed (python -m pip install sqlite-vec)")
        return
    peer = VecPeer(pathlib.Path(tmp) / f"vec_{n}.db", sqlite_vec.loadable_path())
    peer.load(matrix)
    peer.search(queries[0])
    vec_ms = median_ms(peer.search, queries)
    report(f"search top-{K} x {DIM}", n, 1000.0 / orlith_ms, "sqlite-vec vec0 brute force", 1000.0 / vec_ms,
           "queries/s", ">= 3")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--search-sizes", default="10000,100000")
    parser.add_argument("--single-sizes", default="10000,100000")
    parser.add_argument("--baseline-sizes", default="10000,100000")
    parser.add_argument("--engine", default="build/ingest_speed_engine")
    parser.add_argument("--skip-search", action="store_true")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]
    baseline_sizes = {int(s) for s in args.baseline_sizes.split(",") if s}
    in_turn = {"wal_autocheckpoint": 16384}

    print("| row                          |      size | orlith                  | peer                           "
          "|         peer |  ratio | goal     |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        if not args.skip_search:
            try:
                # One BLAS thread: both sides scan on one core.
                os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
                import numpy as np  # pylint: disable=import-outside-toplevel
            except ImportError:
                skip("search", 0, "numpy is not installed (python -m pip install numpy)")
            else:
                for n in (int(s) for s in args.search_sizes.split(",") if s):
                    search_rows(n, tmp, np)

        batch_rates = {}
        for n in sizes:
            edges = make_edges(n)
            seeded = pathlib.Path(tmp) / f"seed_{n}.db"
            lay_ledger(seeded, concept_count(n))
            runs = {}
            for name in ("peer", "orlith", "engine") + (("in_turn",) if n in baseline_sizes else ()):
                runs[name] = pathlib.Path(tmp) / f"{name}_{n}.db"
                copy_ledger(seeded, runs[name])
            peer_rate = peer_one_transaction(runs["peer"], edges)
            batch_rates[n] = orlith_batches(runs["orlith"], edges)
            report("write_bulk_atomic x 1000", n, batch_rates[n], "sqlite3, one transaction", peer_rate, "edges/s",
                   ">= 0.9")
            if n in baseline_sizes:
                report("write_bulk_atomic x 1000", n, batch_rates[n], "orlith, checkpoint in turn",
                       orlith_batches(runs["in_turn"], edges, **in_turn), "edges/s", "-")
            if hasattr(orlith.Database, "bulk_import"):
                rate = orlith_bulk_import(runs["engine"], edges)
                report("bulk_import", n, rate, "sqlite3, one transaction", peer_rate, "edges/s", ">= 50k/s")
            elif os.path.exists(args.engine):
                rate = engine_run(args.engine, runs["engine"], edges, "bulk_import", tmp)
                report("bulk_import (engine handle)", n, rate, "sqlite3, one transaction", peer_rate, "edges/s",
                       ">= 50k/s")
            else:
                skip("bulk_import", n, f"this binding has no bulk_import and {args.engine} is not built")
            for name in runs:
                for suffix in ("", "-wal", "-shm"):
                    pathlib.Path(str(runs[name]) + suffix).unlink(missing_ok=True)
        if 10000 in batch_rates and len(batch_rates) > 1:
            largest = max(batch_rates)
            report("batch rate as it grows", largest, batch_rates[largest], "orlith itself at 10,000",
                   batch_rates[10000], "edges/s", ">= 0.5")

        for n in (int(s) for s in args.single_sizes.split(",") if s):
            edges = make_edges(n, seed=11)
            seeded = pathlib.Path(tmp) / f"single_{n}.db"
            lay_ledger(seeded, concept_count(n))
            peer_path = pathlib.Path(tmp) / f"single_peer_{n}.db"
            tuned_path = pathlib.Path(tmp) / f"single_tuned_{n}.db"
            copy_ledger(seeded, peer_path)
            copy_ledger(seeded, tuned_path)
            peer_rate = peer_autocommit(peer_path, edges)
            # The same with the writer's checkpoint cadence: what is left is the engine's own cost.
            tuned_rate = peer_autocommit(tuned_path, edges, "wal_autocheckpoint = 16384")
            rate = orlith_singles(seeded, edges)
            report("assert_edge, one per call", n, rate, "sqlite3, autocommit", peer_rate, "calls/s",
                   ">= 0.9, >= 10k/s")
            report("assert_edge, one per call", n, rate, "sqlite3, autocommit, 16384-page ckpt", tuned_rate,
                   "calls/s", "-")
            if n in baseline_sizes:
                in_turn_path = pathlib.Path(tmp) / f"single_in_turn_{n}.db"
                copy_ledger(seeded, in_turn_path)
                report("assert_edge, one per call", n, rate, "orlith, checkpoint in turn",
                       orlith_singles(in_turn_path, edges, **in_turn), "calls/s", "-")
    print()
    print("\n".join(rows_printed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
