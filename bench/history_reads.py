#!/usr/bin/env python3
"""History reads against their peers: walks now, at a past recorded instant and on a
forked lineage, whole-graph subgraph loads and the graph algorithms on them.

For each size (edges) it builds a ledger once (cached under build/bench-ledgers/, plain
SQL inserts in one transaction with the ledger's triggers on, so links_current and the
transaction log are what the write path leaves), then prints one row per workload:
orlith's median time, the peer's in the same run, and the ratio peer / orlith (above 1
means orlith is faster). The past and forked walks reach other numbers of nodes than
the present one (the fork adds many links at the start node), so their rows compare
times per node expanded, one link read each; the first rows of a new ledger include
laying its indices at the first open.

Peers: the walk's recursive CTE on links_current through Python's sqlite3 (with and
without planner statistics); the present walk for the past and forked walks; one SELECT
of the edge rows plus an igraph graph built from them for the load; igraph on the same
edges as the loaded subgraph for the algorithms. igraph is installed by this script's
set-up line when missing:

    python -m pip install igraph

    python bench/history_reads.py [--sizes 10000,100000,1000000] [--repeat 5]
"""

import argparse
import os
import pathlib
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

import orlith

ROOT = pathlib.Path(__file__).resolve().parent.parent
EPOCH = "2020-01-01T00:00:00.000000Z"
OPEN = "9999-12-31T23:59:59.999999Z"
NOW = "2025-06-01T00:00:00.000000Z"
TYPES = ("A", "B", "C")
BUSY = "n000000"
BUSY_DEGREE = 60


def setup_igraph():
    try:
        import igraph  # noqa: F401
    except ImportError:
        print("set-up: python -m pip install igraph", flush=True)
        done = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "igraph"], check=False)
        if done.returncode != 0:
            return None
    try:
        import igraph
    except ImportError:
        return None
    return igraph


def stamp(micros):
    """A canonical instant `micros` microseconds after 2024-01-01T00:00:00."""
    seconds, us = divmod(micros, 1_000_000)
    minutes, s = divmod(seconds, 60)
    hours, m = divmod(minutes, 60)
    days, h = divmod(hours, 24)
    return f"2024-01-{1 + days:02d}T{h:02d}:{m:02d}:{s:02d}.{us:06d}Z"


def ledger_path(edges):
    return ROOT / "build" / "bench-ledgers" / f"history-{edges}.db"


def build_ledger(edges):
    """Concepts (one per ten edges), the edges recorded one by one, a fifth of them
    re-weighted and a twentieth retired later, and a lineage forked at the middle of the
    log with a hundredth of the edges of its own. Returns the middle instant."""
    path = ledger_path(edges)
    meta = path.with_suffix(".middle")
    if path.exists() and meta.exists():
        return meta.read_text()
    path.parent.mkdir(parents=True, exist_ok=True)
    for stale in path.parent.glob(path.name + "*"):
        stale.unlink()
    # A build that was stopped leaves its snapshots, which the new ledger would skip at
    # every read with a warning.
    shutil.rmtree(path.with_name(path.stem + "_snapshots"), ignore_errors=True)
    db = orlith.Database.open(str(path), snapshot_every_entries=None)
    db.close()

    rng = random.Random(edges)
    nodes = max(edges // 10, 100)
    ids = [f"n{i:06d}" for i in range(nodes)]
    keys = set()
    for target in rng.sample(ids[1:], BUSY_DEGREE):
        keys.add((BUSY, target, TYPES[0]))
    while len(keys) < edges:
        keys.add((rng.choice(ids), rng.choice(ids), rng.choice(TYPES)))
    keys = sorted(keys)
    rng.shuffle(keys)

    conn = sqlite3.connect(str(path), isolation_level=None)
    conn.execute("PRAGMA recursive_triggers = OFF")
    conn.execute("PRAGMA foreign_keys = ON")
    conn.execute("BEGIN")
    t = 0
    rows = []
    for i in ids:
        rows.append((i, f"title {i}", EPOCH, stamp(t)))
        t += 1
    conn.executemany("INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES (?, ?, ?, ?)", rows)
    insert = ("INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, recorded_at, "
              "branch_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
    weights = {}
    rows = []
    for s, d, ty in keys:
        w = round(rng.uniform(0.1, 1.0), 3)
        weights[(s, d, ty)] = w
        rows.append((s, d, ty, EPOCH, OPEN, w, stamp(t), "main"))
        t += 1
    middle = stamp(t - len(rows) // 2)
    conn.executemany(insert, rows)
    later = rng.sample(keys, len(keys) // 5)
    rows = []
    for s, d, ty in later:
        rows.append((s, d, ty, EPOCH, OPEN, round(weights[(s, d, ty)] + 0.5, 3), stamp(t), "main"))
        t += 1
    conn.executemany(insert, rows)
    rows = []
    for s, d, ty in rng.sample(keys, len(keys) // 20):
        rows.append((s, d, ty, EPOCH, "2025-01-01T00:00:00.000000Z", 1.0, stamp(t), "main"))
        t += 1
    conn.executemany(insert, rows)
    conn.execute("INSERT INTO branches (branch_id, parent_id, forked_at, created_at) VALUES ('alt', 'main', ?, ?)",
                 (middle, stamp(t)))
    t += 1
    rows = []
    for _ in range(max(edges // 100, 10)):
        rows.append((BUSY if rng.random() < 0.1 else rng.choice(ids), rng.choice(ids), "D", EPOCH, OPEN, 0.5,
                     stamp(t), "alt"))
        t += 1
    conn.executemany(insert.replace("INSERT", "INSERT OR IGNORE"), rows)
    conn.execute("COMMIT")
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    conn.close()
    meta.write_text(middle)
    return middle


# The walk as one recursive statement on links_current, (node, depth) rows, reported
# once per live concept in identifier order: what a plain SQLite user would write.
PEER_WALK = """
WITH RECURSIVE walk(node_id, depth) AS (
    SELECT ?1, 0
    UNION
    SELECT l.target_id, w.depth + 1
    FROM walk w JOIN links_current l ON l.source_id = w.node_id
    WHERE w.depth < ?2 AND l.valid_from <= ?3 AND ?3 < l.valid_to AND l.weight >= ?4 AND +l.branch_id = 'main'
)
SELECT DISTINCT w.node_id FROM walk w JOIN concepts c ON c.id = w.node_id
WHERE c.retired = 0 ORDER BY w.node_id
"""

PEER_EDGES = """
SELECT source_id, target_id, edge_type, weight, valid_from, valid_to FROM links_current
WHERE valid_from <= ?1 AND ?1 < valid_to AND +branch_id = 'main'
"""


def timed(fn, repeat, setup=None):
    """Median time of `fn` over `repeat` runs; with `setup`, each run times fn(setup())
    and the set-up stays out of the time."""
    times = []
    result = None
    for _ in range(repeat):
        arg = setup() if setup else None
        start = time.perf_counter()
        result = fn(arg) if setup else fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


class Table:
    def __init__(self):
        print(f"{'edges':>8} | {'workload':<38} | {'orlith':>11} | {'peer':>11} | {'ratio':>7} | peer")
        print("-" * 100)

    def row(self, edges, name, ours, theirs, peer):
        ratio = theirs / ours if ours > 0 else float("inf")
        print(f"{edges:>8} | {name:<38} | {ours * 1e3:>8.4g} ms | {theirs * 1e3:>8.4g} ms | {ratio:>7.2f} | {peer}",
              flush=True)


def walk_rows(table, edges, path, middle, repeat, stats):
    label = "stats" if stats else "no stats"
    raw = sqlite3.connect(str(path), isolation_level=None)
    raw.execute("DROP TABLE IF EXISTS sqlite_stat1")
    raw.execute("DROP TABLE IF EXISTS sqlite_stat4")
    if stats:
        raw.execute("ANALYZE")
    raw.close()
    peer = sqlite3.connect(str(path), isolation_level=None)
    db = orlith.Database.open(str(path), snapshot_every_entries=None)
    try:
        for depth in (1, 2, 3, 4):
            ours, got = timed(lambda: db.traverse_ids(BUSY, max_depth=depth, now=NOW), repeat)
            theirs, want = timed(lambda: [r[0] for r in peer.execute(PEER_WALK, (BUSY, depth, NOW, 0.0))], repeat)
            assert got == want, (depth, len(got), len(want))
            table.row(edges, f"walk d{depth} now ({label}, {len(got)})", ours, theirs, "recursive CTE, sqlite3")
            if stats:
                continue
            # The past and the fork believe other links than the present (the fork adds
            # many at the start node), so their walks reach other numbers of nodes: each
            # is compared with the present walk per node it expanded (one read each).
            expanded_now = len(db.traverse_ids(BUSY, max_depth=depth - 1, now=NOW))
            for name, kwargs in (("at middle instant", {"as_of_recorded": middle}), ("on forked lineage",
                                                                                     {"branch": "alt"})):
                other, reached = timed(lambda: db.traverse_ids(BUSY, max_depth=depth, now=NOW, **kwargs), repeat)
                expanded = len(db.traverse_ids(BUSY, max_depth=depth - 1, now=NOW, **kwargs))
                table.row(edges, f"walk d{depth} {name} ({len(reached)})", other / expanded,
                          ours / expanded_now, "present walk, per node expanded")
        if not stats:
            for name, kwargs in (("now", {}), ("past", {"as_of_recorded": middle}), ("fork", {"branch": "alt"})):
                cycle, got = timed(lambda: db.traverse_ids(BUSY, max_depth=10_000, now=NOW, **kwargs), 1)
                table.row(edges, f"walk d10000 {name} ({len(got)})", cycle, float("nan"), "-")
    finally:
        db.close()
        peer.close()


def load_and_algorithm_rows(table, edges, path, igraph, repeat):
    db = orlith.Database.open(str(path), snapshot_every_entries=None)
    peer = sqlite3.connect(str(path), isolation_level=None)
    try:
        loads = max(1, repeat // 2)
        ours, sg = timed(lambda: db.load_subgraph(BUSY, 64, 1 << 60, now=NOW), loads)
        edges_loaded = sg.edge_count()

        def peer_load():
            rows = peer.execute(PEER_EDGES, (NOW,)).fetchall()
            return igraph.Graph.TupleList(((r[0], r[1], r[2], r[3]) for r in rows), directed=True,
                                          edge_attrs=["edge_type", "weight"])
        if igraph is None:
            theirs, rows = timed(lambda: peer.execute(PEER_EDGES, (NOW,)).fetchall(), loads)
            table.row(edges, f"load_subgraph ({edges_loaded} edges)", ours, theirs, "one SELECT (no igraph)")
            print("igraph is not installed: the algorithm rows are skipped")
            return
        theirs, g = timed(peer_load, loads)
        table.row(edges, f"load_subgraph ({edges_loaded} edges)", ours, theirs, "one SELECT + igraph graph")

        # The algorithms' peer holds the loaded subgraph's edges: at a million edges some
        # nodes are out of the walk's reach and not loaded.
        kept = [(r[0], r[1], r[2], r[3]) for r in peer.execute(PEER_EDGES, (NOW,)) if r[0] in sg and r[1] in sg]
        g = igraph.Graph.TupleList(kept, directed=True, edge_attrs=["edge_type", "weight"])
        assert g.ecount() == edges_loaded, (g.ecount(), edges_loaded)
        names = g.vs["name"]
        index = {name: i for i, name in enumerate(names)}
        edge_list = g.get_edgelist()
        far = db.traverse_ids(BUSY, max_depth=3, now=NOW)
        goal = far[len(far) // 2]
        s, t = index[BUSY], index[goal]

        ours, path_found = timed(lambda: sg.astar(BUSY, goal), repeat)
        theirs, vpath = timed(lambda: g.get_shortest_path(s, to=t, weights="weight", output="vpath"), repeat)
        assert path_found is not None and len(path_found[1]) == len(vpath), (path_found, vpath)
        table.row(edges, "dijkstra 1-to-1 (astar, no heuristic)", ours, theirs, "igraph get_shortest_path")

        ours, dist = timed(lambda: sg.dijkstra(BUSY), repeat)
        theirs, row = timed(lambda: g.distances(source=s, weights="weight")[0], repeat)
        assert len(dist) == sum(1 for d in row if d != float("inf"))
        table.row(edges, "dijkstra single-source", ours, theirs, "igraph distances")

        ours, comps = timed(lambda: sg.scc(), repeat)
        # A fresh graph each run: igraph caches whether a graph is strongly connected and
        # then answers without searching.
        theirs, clusters = timed(lambda fresh: fresh.connected_components(mode="strong"), repeat,
                                 setup=lambda: igraph.Graph(n=g.vcount(), edges=edge_list, directed=True))
        assert len(comps) == len(clusters)
        table.row(edges, "strongly connected components", ours, theirs, "igraph connected_components")

        k = 10
        ours, core = timed(lambda: sg.k_core(k), repeat)
        theirs, coreness = timed(lambda: g.coreness(mode="all"), repeat)
        assert len(core) == sum(1 for c in coreness if c >= k)
        table.row(edges, f"k-core (k={k})", ours, theirs, "igraph coreness")

        communities = sg.louvain()
        membership = [communities[name] for name in names]
        ours, q = timed(lambda: sg.modularity(communities), repeat)
        theirs, q_peer = timed(lambda: g.modularity(membership, weights="weight", directed=False), repeat)
        assert abs(q - q_peer) < 1e-6, (q, q_peer)
        table.row(edges, "modularity", ours, theirs, "igraph modularity")

        undirected = g.as_undirected(mode="each", combine_edges=None)
        ours, _ = timed(lambda: sg.louvain(), max(1, repeat // 2))
        theirs, _ = timed(lambda: undirected.community_multilevel(weights="weight"), max(1, repeat // 2))
        table.row(edges, "louvain (local moving)", ours, theirs, "igraph community_multilevel")
    finally:
        peer.close()
        db.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    igraph = setup_igraph()
    if igraph is None:
        print("igraph could not be installed: the load is compared with the SELECT alone and the algorithm rows "
              "are skipped")
    table = None
    for edges in (int(s) for s in args.sizes.split(",")):
        start = time.perf_counter()
        middle = build_ledger(edges)
        built = time.perf_counter() - start
        if built > 1:
            print(f"(built the {edges}-edge ledger in {built:.1f} s)", flush=True)
        if table is None:
            table = Table()
        path = ledger_path(edges)
        walk_rows(table, edges, path, middle, args.repeat, stats=False)
        walk_rows(table, edges, path, middle, args.repeat, stats=True)
        load_and_algorithm_rows(table, edges, path, igraph, args.repeat)


if __name__ == "__main__":
    os.environ.setdefault("ORLITH_LOG", "warn")
    main()
