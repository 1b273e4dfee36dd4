#!/usr/bin/env python3
"""Edge writes at a hub on ledgers that were never analysed, against their peers.

Every ledger below is created by this run and written through its first handle, which
is never closed before the timed part (closing would analyse it). Each row prints
orlith, the peer measured in the same run, and the ratio orlith / peer (rates, larger
is faster; 1.0 means a write at the hub costs what the peer's costs):

- import one hub: `bulk_import` of one node's 16,000 links, against 16,000 links on
  separate pairs (a chain, every node one link out) on a ledger of as many concepts.
- import one hub after an early analyze(): the same import on a ledger analysed while it
  held a hundred links on separate pairs, against the same separate pairs.
- assert_edge at the hub: single calls from the 16,000-link node of the first ledger,
  against single calls from a node with one link on the same ledger, and against the
  same hub calls after `analyze()`.
- write_bulk_atomic: one batch of 5,000, 10,000 and 20,000 links from one node on a new
  ledger each, against the same number on separate pairs.
- fork writes: single calls on a fork of a ledger with 100,000 links (random pairs among
  10,000 concepts), forked after the links were written and forked before them, against
  the same calls after `analyze()`.

    python bench/hub_writes.py [--hub 16000] [--atomic 5000,10000,20000] [--fork-links 100000]
"""

import argparse
import os
import pathlib
import random
import shutil
import sys
import tempfile
import time

import orlith

VALID_FROM = "2024-01-01T00:00:00Z"
CALLS = 300

lines = []


def report(row, size, orlith_rate, unit, peer_name, peer_rate, extra=""):
    ratio = orlith_rate / peer_rate if peer_rate else float("nan")
    line = (f"| {row:<34} | {size:>7,} | {orlith_rate:>10,.0f} {unit:<7} | {peer_name:<28} | {peer_rate:>10,.0f} | "
            f"{ratio:>6.2f} | {extra}")
    lines.append(line)
    print(line, flush=True)


class Ledger:
    """A new ledger file with `concepts` concepts c0000000..., open on one handle."""

    def __init__(self, tmp, name, concepts):
        self.path = pathlib.Path(tmp) / f"{name}.db"
        self.db = orlith.Database.open(str(self.path), snapshot_every_entries=None)
        self.db.write_concepts([orlith.ConceptUpsert(cid(i), cid(i), valid_from=VALID_FROM) for i in range(concepts)])

    def close(self):
        self.db.close()
        for suffix in ("", "-wal", "-shm"):
            pathlib.Path(str(self.path) + suffix).unlink(missing_ok=True)
        shutil.rmtree(self.path.with_name(self.path.stem + "_snapshots"), ignore_errors=True)


def cid(i):
    return f"c{i:07}"


def edge(source, target, edge_type="REL", branch=None):
    e = orlith.EdgeAssertion(cid(source), cid(target), edge_type, valid_from=VALID_FROM)
    return e.on_branch(branch) if branch else e


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


ROUNDS = 5


def calls_per_second(db, *series):
    """Single calls per second of each series of edges: the best of ROUNDS runs over
    slices of it, the series taking turns, after a checkpoint, so that neither the
    background checkpoint of a large write nor the order of the series is timed."""
    db.checkpoint()
    best = [0.0] * len(series)
    for r in range(ROUNDS):
        for k, edges in enumerate(series):
            size = len(edges) // ROUNDS
            part = edges[r * size:(r + 1) * size]
            best[k] = max(best[k], size / timed(lambda: [db.assert_edge(e) for e in part]))
    return best if len(series) > 1 else best[0]


def hub_rows(tmp, degree):
    # Concept 0 is the hub, 1..degree its targets; the next CALLS+1 are spare targets,
    # and the last one is a leaf with one link.
    spare = degree + 1
    leaf = spare + 2 * CALLS + 1
    hub = Ledger(tmp, "hub", leaf + 1)
    seconds = timed(lambda: hub.db.bulk_import([edge(0, t) for t in range(1, degree + 1)]))
    pairs = Ledger(tmp, "pairs", degree + 1)
    pair_seconds = timed(lambda: pairs.db.bulk_import([edge(i, i + 1) for i in range(degree)]))
    pairs.close()
    report("import one hub (bulk_import)", degree, degree / seconds, "rows/s", "separate pairs", degree / pair_seconds,
           f"{seconds:.2f} s against {pair_seconds:.2f} s")

    early = Ledger(tmp, "early", degree + 201)
    early.db.bulk_import([edge(degree + 1 + 2 * i, degree + 2 + 2 * i) for i in range(100)])
    early.db.analyze()
    early_seconds = timed(lambda: early.db.bulk_import([edge(0, t) for t in range(1, degree + 1)]))
    early.close()
    report("import one hub after analyze()", degree, degree / early_seconds, "rows/s", "separate pairs",
           degree / pair_seconds, f"{early_seconds:.2f} s against {pair_seconds:.2f} s")

    hub.db.assert_edge(edge(leaf, 1))
    hub.db.assert_edge(edge(0, leaf))  # prepares the statements
    from_hub, from_leaf = calls_per_second(hub.db, [edge(0, spare + i) for i in range(CALLS)],
                                           [edge(leaf, spare + i) for i in range(CALLS)])
    report("assert_edge at the hub", degree, from_hub, "calls/s", "from a leaf (one link)", from_leaf,
           f"{1000 / from_hub:.3f} ms against {1000 / from_leaf:.3f} ms")
    hub.db.analyze()
    analysed = calls_per_second(hub.db, [edge(0, spare + CALLS + i) for i in range(CALLS)])
    report("assert_edge at the hub", degree, from_hub, "calls/s", "the hub after analyze()", analysed,
           f"{1000 / from_hub:.3f} ms against {1000 / analysed:.3f} ms")
    hub.close()


def atomic_rows(tmp, sizes):
    for n in sizes:
        hub = Ledger(tmp, f"atomic_hub_{n}", n + 1)
        seconds = timed(lambda: hub.db.write_bulk_atomic([edge(0, t) for t in range(1, n + 1)]))
        hub.close()
        pairs = Ledger(tmp, f"atomic_pairs_{n}", n + 1)
        pair_seconds = timed(lambda: pairs.db.write_bulk_atomic([edge(i, i + 1) for i in range(n)]))
        pairs.close()
        report("write_bulk_atomic from one hub", n, n / seconds, "rows/s", "separate pairs", n / pair_seconds,
               f"{seconds:.2f} s against {pair_seconds:.2f} s")


def fork_rows(tmp, links):
    concepts = max(1000, links // 10)
    rng = random.Random(5)
    seen = set()
    pairs = []
    while len(pairs) < links:
        pair = (rng.randrange(concepts), rng.randrange(concepts))
        if pair not in seen:
            seen.add(pair)
            pairs.append(pair)
    calls = [(rng.randrange(concepts), rng.randrange(concepts)) for _ in range(2 * CALLS)]
    for forked_first in (False, True):
        ledger = Ledger(tmp, f"fork_{forked_first}", concepts)
        if forked_first:
            ledger.db.fork("f")
        ledger.db.bulk_import([edge(s, t) for s, t in pairs])
        if not forked_first:
            ledger.db.fork("f")
        # Another edge type than the trunk's, so that no call meets an interval it inherits.
        unanalysed = calls_per_second(ledger.db, [edge(s, t, "ALT", "f") for s, t in calls[:CALLS]])
        ledger.db.analyze()
        analysed = calls_per_second(ledger.db, [edge(s, t, "ALT", "f") for s, t in calls[CALLS:]])
        ledger.close()
        when = "before" if forked_first else "after"
        report(f"fork writes, forked {when} the links", links, unanalysed, "calls/s", "the same after analyze()",
               analysed, f"{1000 / unanalysed:.3f} ms against {1000 / analysed:.3f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hub", type=int, default=16000)
    parser.add_argument("--atomic", default="5000,10000,20000")
    parser.add_argument("--fork-links", type=int, default=100000)
    args = parser.parse_args()
    print(f"orlith from {os.path.dirname(orlith.__file__)}")
    print("| row                                |    size | orlith             | peer                         "
          "|       peer |  ratio | times")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        hub_rows(tmp, args.hub)
        atomic_rows(tmp, [int(s) for s in args.atomic.split(",") if s])
        fork_rows(tmp, args.fork_links)
    print()
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
