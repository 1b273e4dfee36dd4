#!/usr/bin/env python3
"""Reconstruction against reading the log raw, and the cost of closing an idle handle.

For each size (log entries) it builds a ledger once (cached under build/bench-ledgers/,
plain SQL inserts with the ledger's triggers on, so the transaction log is what the write
path leaves): concepts, links recorded one by one, a share of them re-weighted and
retired later. A first handle is closed a quarter of the way into the log and a second
at its head, so the snapshot directory holds an anchor before the middle instant and one
at the head. Then it prints, at the middle instant and at the head, with the snapshot
directory and without it, orlith's median `reconstruct` time, the peer's time and the
ratio peer / orlith (above 1 means orlith is faster).

Peer: every log row recorded at or before the instant (the rows a fold from nothing
reads), selected and fetched through Python's sqlite3. No package to install.

The last rows time `close()` after a session that wrote nothing (open, close), and say
how many snapshot files that close wrote.

    python bench/reconstruct.py [--sizes 10000,100000,1000000] [--repeat 3]
"""

import argparse
import datetime as dt
import os
import pathlib
import random
import shutil
import sqlite3
import statistics
import time

import orlith
from orlith import _orlith

ROOT = pathlib.Path(__file__).resolve().parent.parent
EPOCH = "2020-01-01T00:00:00.000000Z"
OPEN = "9999-12-31T23:59:59.999999Z"
TYPES = ("A", "B", "C")

PEER_ROWS = """
SELECT seq_id, table_name, entity_id, operation, payload, branch_id FROM transaction_log
WHERE recorded_at <= ?1
"""


def stamp(base, micros):
    """The canonical instant `micros` microseconds after `base`."""
    return (base + dt.timedelta(microseconds=micros)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def trunk_created(path):
    """The trunk's creation stamp: the ledger's first instant, which its log follows."""
    conn = sqlite3.connect(str(path))
    try:
        (created,) = conn.execute("SELECT created_at FROM branches WHERE branch_id = 'main'").fetchone()
    finally:
        conn.close()
    return dt.datetime.strptime(created, "%Y-%m-%dT%H:%M:%S.%fZ")


def ledger_path(entries):
    return ROOT / "build" / "bench-ledgers" / f"reconstruct-{entries}.db"


def snapshots_of(path):
    return path.with_name(path.stem + "_snapshots")


def close_at(path, instant):
    """Opens and closes a handle whose clock reads `instant`: its final snapshot."""
    clock = _orlith._FakeClock(instant)
    db = orlith.Database._open_with_clock(str(path), clock, snapshot_every_entries=None)
    db.close()


def build_ledger(entries):
    """Returns (middle instant, head instant). A tenth of the entries are concepts,
    70% links, 15% re-weightings and 5% retirements of earlier links."""
    path = ledger_path(entries)
    meta = path.with_suffix(".instants")
    if path.exists() and meta.exists():
        middle, head = meta.read_text().split()
        return middle, head
    path.parent.mkdir(parents=True, exist_ok=True)
    for stale in path.parent.glob(path.name + "*"):
        stale.unlink()
    shutil.rmtree(snapshots_of(path), ignore_errors=True)
    # The trunk is laid at the wall clock's instant, so the log is stamped after it.
    db = orlith.Database.open(str(path), snapshot_every_entries=None)
    db.close()
    shutil.rmtree(snapshots_of(path), ignore_errors=True)
    base = trunk_created(path) + dt.timedelta(seconds=1)

    rng = random.Random(entries)
    ids = [f"n{i:07d}" for i in range(max(entries // 10, 10))]
    links = set()
    while len(links) < entries * 7 // 10:
        links.add((rng.choice(ids), rng.choice(ids), rng.choice(TYPES)))
    links = sorted(links)
    rng.shuffle(links)
    concept_rows = [("concepts", (i, f"title {i}", EPOCH)) for i in ids]
    link_rows = [("links", (s, d, ty, EPOCH, OPEN, round(rng.uniform(0.1, 1.0), 3))) for s, d, ty in links]
    later = [("links", (s, d, ty, EPOCH, OPEN, round(rng.uniform(1.0, 2.0), 3)))
             for s, d, ty in rng.sample(links, entries * 15 // 100)]
    retired = [("links", (s, d, ty, EPOCH, "2025-01-01T00:00:00.000000Z", 1.0))
               for s, d, ty in rng.sample(links, entries * 5 // 100)]
    rows = concept_rows + link_rows + later + retired

    insert_concept = "INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES (?, ?, ?, ?)"
    insert_link = ("INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, recorded_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?)")

    def write(part, first):
        conn = sqlite3.connect(str(path), isolation_level=None)
        conn.execute("PRAGMA recursive_triggers = OFF")
        conn.execute("PRAGMA foreign_keys = ON")
        conn.execute("BEGIN")
        t = first
        for table, values in part:
            conn.execute(insert_concept if table == "concepts" else insert_link, values + (stamp(base, t),))
            t += 1
        conn.execute("COMMIT")
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        conn.close()
        return t

    quarter = len(rows) // 4
    t = write(rows[:quarter], 0)
    close_at(path, stamp(base, t))
    t = write(rows[quarter:], t + 1)
    head = stamp(base, t)
    close_at(path, head)
    middle = stamp(base, t - len(rows) // 2)
    meta.write_text(f"{middle} {head}")
    return middle, head


def timed(fn, repeat):
    times = []
    result = None
    for _ in range(repeat):
        result = None  # the previous answer is freed before the clock starts
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


class Table:
    def __init__(self):
        print(f"{'entries':>8} | {'workload':<52} | {'orlith':>11} | {'peer':>11} | {'ratio':>6} | peer")
        print("-" * 116)

    def row(self, entries, name, ours, theirs, peer):
        ratio = f"{theirs / ours:>6.2f}" if ours > 0 and theirs == theirs else f"{'-':>6}"
        theirs_text = f"{theirs * 1e3:>8.1f} ms" if theirs == theirs else f"{'-':>11}"
        print(f"{entries:>8} | {name:<52} | {ours * 1e3:>8.1f} ms | {theirs_text} | {ratio} | {peer}", flush=True)


def reconstruct_rows(table, entries, path, middle, head, repeat):
    snapshots = snapshots_of(path)
    aside = snapshots.with_name(snapshots.name + ".aside")
    peer = sqlite3.connect(str(path), isolation_level=None)
    try:
        # A close of an earlier run may have rewritten the head's snapshot at a later
        # instant, where it anchors nothing at the head: take it at the head again.
        close_at(path, head)
        for with_snapshots in (False, True):
            if not with_snapshots:
                shutil.rmtree(aside, ignore_errors=True)
                snapshots.rename(aside)
            db = orlith.Database.open(str(path), snapshot_every_entries=None)
            try:
                for name, instant in (("middle", middle), ("head", head)):
                    ours, state = timed(lambda: db.reconstruct(instant), repeat)
                    theirs, rows = timed(lambda: peer.execute(PEER_ROWS, (instant,)).fetchall(), repeat)
                    label = "with snapshots" if with_snapshots else "no snapshot"
                    table.row(entries, f"reconstruct at {name}, {label} ({len(state.edges)} beliefs)", ours, theirs,
                              f"{len(rows)} log rows, sqlite3")
            finally:
                db.close()
                if not with_snapshots:
                    # That close wrote a snapshot of its own into a new directory.
                    shutil.rmtree(snapshots, ignore_errors=True)
                    aside.rename(snapshots)
    finally:
        peer.close()


def idle_close_rows(table, entries, path, head):
    snapshots = snapshots_of(path)
    before = {p.name: p.stat().st_mtime_ns for p in snapshots.iterdir()}
    clock = _orlith._FakeClock(head)
    clock.advance(1.0)
    db = orlith.Database._open_with_clock(str(path), clock, snapshot_every_entries=None)
    start = time.perf_counter()
    db.close()
    spent = time.perf_counter() - start
    after = {p.name: p.stat().st_mtime_ns for p in snapshots.iterdir()}
    written = sum(1 for name, mtime in after.items() if before.get(name) != mtime)
    table.row(entries, f"close() after an idle session ({written} written)", spent, float("nan"), "-")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    table = None
    for entries in (int(s) for s in args.sizes.split(",")):
        start = time.perf_counter()
        middle, head = build_ledger(entries)
        built = time.perf_counter() - start
        if built > 1:
            print(f"(built the {entries}-entry ledger in {built:.1f} s)", flush=True)
        if table is None:
            table = Table()
        path = ledger_path(entries)
        reconstruct_rows(table, entries, path, middle, head, args.repeat)
        idle_close_rows(table, entries, path, head)


if __name__ == "__main__":
    os.environ.setdefault("ORLITH_LOG", "warn")
    main()
