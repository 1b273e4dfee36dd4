#!/usr/bin/env python3
"""Exact nearest-neighbour search through SQL against numpy brute force.

Generates random float32 vectors with a fixed seed, hands them to the C++ benchmark
(bench/vector_top_k.cc), which loads them into a ledger-shaped file and times the
vector search statement over vector_top_k, then times a numpy brute-force cosine
search over the same vectors, checks that both find the same ids, and prints both
median times and their ratio (SQL time / numpy time).

    python3 bench/vector_top_k.py [--binary build/vector_top_k] [--rows 100000]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

np = None  # imported in main, after the BLAS thread count is set


def numpy_top_k(matrix, query, k):
    """Brute-force cosine search: every norm and product computed for this query."""
    norms = np.linalg.norm(matrix, axis=1)
    distances = 1.0 - (matrix @ query) / (norms * np.linalg.norm(query))
    candidates = np.argpartition(distances, k)[:k]
    # Nearest first, ties by row number, as vector_top_k orders them.
    return candidates[np.lexsort((candidates, distances[candidates]))]


def numpy_top_k_normed(matrix, norms, query, k):
    """The same search with the row norms computed once, outside the timing."""
    distances = 1.0 - (matrix @ query) / (norms * np.linalg.norm(query))
    candidates = np.argpartition(distances, k)[:k]
    return candidates[np.lexsort((candidates, distances[candidates]))]


def reference_top_k(matrix64, query, k):
    """The same search in double precision, untimed, to check both answers against."""
    q = query.astype(np.float64)
    distances = 1.0 - (matrix64 @ q) / (np.sqrt(np.einsum("ij,ij->i", matrix64, matrix64)) * np.linalg.norm(q))
    order = np.lexsort((np.arange(len(distances)), distances))
    return order[:k]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build/vector_top_k")
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--queries", type=int, default=15)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--mmap-size", type=int, default=0,
                        help="PRAGMA mmap_size for the SQL side (default: off, as the ledger runs)")
    parser.add_argument("--blas-threads", type=int, default=1,
                        help="threads of numpy's BLAS (default 1: both sides scan on one core)")
    args = parser.parse_args()

    # BLAS reads its thread count once, when numpy is first imported.
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[name] = str(args.blas_threads)
    global np
    import numpy as np  # pylint: disable=import-outside-toplevel,redefined-outer-name

    rng = np.random.default_rng(args.seed)
    matrix = rng.standard_normal((args.rows, args.dim), dtype=np.float32)
    queries = rng.standard_normal((args.queries, args.dim), dtype=np.float32)

    with tempfile.TemporaryDirectory() as tmp:
        vectors_path = pathlib.Path(tmp) / "vectors.f32"
        queries_path = pathlib.Path(tmp) / "queries.f32"
        matrix.astype("<f4").tofile(vectors_path)
        queries.astype("<f4").tofile(queries_path)
        run = subprocess.run(
            [args.binary, str(vectors_path), str(queries_path), str(args.dim), str(args.k),
             str(args.mmap_size)],
            capture_output=True, text=True, check=False)
    if run.returncode != 0:
        sys.exit(f"{args.binary} failed: {run.stderr.strip()}")

    sql_ids = {}
    sql_ms = None
    for line in run.stdout.splitlines():
        word, *rest = line.split()
        if word == "ids":
            sql_ids[int(rest[0])] = [int(x) for x in rest[1:]]
        elif word == "median_ms":
            sql_ms = float(rest[0])
        elif word == "load_seconds":
            print(f"load: {args.rows} rows in {float(rest[0]):.2f} s")

    numpy_ms = []
    numpy_ids = {}
    for q in range(args.queries):
        numpy_top_k(matrix, queries[q], args.k)  # warm-up, as the SQL side had
    for q in range(args.queries):
        start = time.perf_counter()
        numpy_ids[q] = numpy_top_k(matrix, queries[q], args.k).tolist()
        numpy_ms.append((time.perf_counter() - start) * 1000.0)
    numpy_median = statistics.median(numpy_ms)

    norms = np.linalg.norm(matrix, axis=1)
    normed_ms = []
    for q in range(args.queries):
        start = time.perf_counter()
        if numpy_top_k_normed(matrix, norms, queries[q], args.k).tolist() != numpy_ids[q]:
            sys.exit(f"query {q}: numpy answers differ with and without precomputed norms")
        normed_ms.append((time.perf_counter() - start) * 1000.0)
    normed_median = statistics.median(normed_ms)

    matrix64 = matrix.astype(np.float64)
    mismatches = 0
    for q in range(args.queries):
        want = reference_top_k(matrix64, queries[q], args.k).tolist()
        for name, got in (("SQL", sql_ids.get(q)), ("numpy", numpy_ids[q])):
            if got != want:
                mismatches += 1
                print(f"query {q}: {name} found {got}, double-precision reference {want}")

    print(f"rows {args.rows}, dim {args.dim}, k {args.k}, {args.queries} queries, "
          f"numpy BLAS threads {args.blas_threads}")
    print(f"SQL vector_top_k median:   {sql_ms:.2f} ms")
    print(f"numpy brute force median:  {numpy_median:.2f} ms")
    print(f"ratio (SQL / numpy):       {sql_ms / numpy_median:.2f}")
    print(f"numpy, norms precomputed:  {normed_median:.2f} ms (ratio {sql_ms / normed_median:.2f})")
    print("top-k ids agree" if mismatches == 0 else f"{mismatches} answers differ")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
