"""Several writers on one ledger file: two handles in one process (threads) or two
processes write at once, with the snapshot cadence on in at least one of them, archive
sessions and the chunked rebuild among their operations. After each round every writer
has closed its handle, and the checks run:

- every acknowledged write is present, in the ledger or its cold archive;
- reconstruct(now) holds what the writers were told they wrote, as they last left it;
- reads at sampled past instants are equal through the snapshots and without them (a
  copy of the ledger and its archive, without the snapshot directory);
- verify_snapshot_chain finds no divergence at those instants and now;
- audit_current() is 0.

    python tests/python/multi_writer_harness.py --rounds 50 [--mode threads|processes|both]
                                                [--seconds 1.5] [--dir DIR] [--seed N]

Each writer keeps to concepts and edges of its own, so its story needs no knowledge of
the other's; the two meet in the file, its log, its snapshots and its archive. Every
difference found is counted under the kind of fault it shows:

- stamps: an acknowledged write missing, a read through the snapshots that differs,
  reconstruct(now) against the writers' story, a diverging chain;
- chunked-rebuild: links_current left wrong by a chunked rebuild that another handle's
  writes, archive sessions or own chunked rebuild met between its chunks (audit_current
  drifts, a retirement finds no interval its writer holds open, the one shadow table
  taken from under a rebuild);
- snapshot-dir: close() failing to publish its final snapshot while the other writer
  closed too;
- busy: a write that gave up waiting for the other writer's lock ("database is locked",
  past the connection's busy timeout);
- unexpected: any other error a writer met.

The cadence's own link check counts too: a "DIVERGED" warning it logs while the writers
write is a stamps difference.
"""

from __future__ import annotations

import argparse
import collections
import dataclasses
import datetime as dt
import json
import logging
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import orlith

from crash_harness import EDGE_TYPES, OPEN, canonical, day, day_of, instant, report_of

# What a writer may be told as part of the game: another handle's archive session ends a
# chunked rebuild early.
EXPECTED_REFUSALS = {"RebuildInterruptedError"}
POOL = 24  # concepts per writer
LEDGER, ARCHIVE = "ledger.db", "ledger_archive.db"  # the archive's name derives from the ledger's
KINDS = ("stamps", "chunked-rebuild", "snapshot-dir", "busy", "unexpected")


class Divergences(logging.Handler):
    """The cadence's warnings of a diverging chain link, as (operation, kind, message)
    error entries of a writer's story."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.found: list[tuple[str, str, str]] = []

    def emit(self, record: logging.LogRecord) -> None:
        message = record.getMessage()
        if "DIVERGED" in message:
            self.found.append(("cadence", "DIVERGED", message[:300]))

    def __enter__(self):
        logging.getLogger("orlith").addHandler(self)
        return self

    def __exit__(self, *exc) -> None:
        logging.getLogger("orlith").removeHandler(self)


# ---- one writer ---------------------------------------------------------------------


class Writer:
    """Writes for `seconds` on its own concepts and edges, keeping the story of what it
    was told it wrote: `acks`, one entry per acknowledged operation."""

    def __init__(self, path: str, wid: int, seed: int, cadence: bool, rebuilding: bool = True):
        self.path = path
        self.rebuilding = rebuilding
        self.wid = wid
        self.rng = random.Random(seed)
        self.cadence = cadence
        self.acks: list[dict] = []
        self.errors: list[tuple[str, str, str]] = []  # (operation, error class, message)
        self.intervals: dict[tuple, list[list]] = collections.defaultdict(list)  # key -> [[vf day, vt day|None]]
        self.concepts = [f"w{wid}c{i}" for i in range(POOL)]
        self.n = 0

    def run(self, seconds: float) -> None:
        db = orlith.Database.open(self.path, snapshot_every_entries=25 if self.cadence else None,
                                  snapshot_poll_seconds=0.02)
        try:
            self.perform("concepts", {"ids": self.concepts, "title": "t0"}, lambda: db.write_concepts(
                [orlith.ConceptUpsert(cid, "t0", valid_from=day(0)) for cid in self.concepts]))
            ops = [(self.op_edge, 30), (self.op_batch, 12), (self.op_retire, 12), (self.op_title, 10),
                   (self.op_bulk, 4), (self.op_fork, 2), (self.op_archive, 4)]
            if self.rebuilding:
                ops.append((self.op_rebuild, 3))
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                self.rng.choices([f for f, _ in ops], [w for _, w in ops])[0](db)
        finally:
            try:
                db.close()
            except orlith.OrlithError as e:
                self.errors.append(("close", type(e).__name__, str(e)))

    def perform(self, name: str, args: dict, call) -> bool:
        self.n += 1
        try:
            result = call()
        except orlith.OrlithError as e:
            self.errors.append((name, type(e).__name__, str(e)))
            return False
        self.acks.append({"op": name, "args": args, "result": result})
        return True

    def fresh(self, taken: set) -> dict | None:
        for _ in range(8):
            s, t = self.rng.sample(self.concepts, 2)
            key = (s, t, self.rng.choice(EDGE_TYPES))
            spans = self.intervals[key]
            if key in taken or (spans and spans[-1][1] is None):
                continue
            start = spans[-1][1] if spans else 0
            vf = start + self.rng.randrange(0, 3)
            vt = None if self.rng.random() < 0.5 else vf + self.rng.randrange(1, 30)
            taken.add(key)
            return {"s": s, "t": t, "ty": key[2], "vf": vf, "vt": vt}
        return None

    def note(self, row: dict) -> None:
        self.intervals[(row["s"], row["t"], row["ty"])].append([row["vf"], row["vt"]])

    def op_edge(self, db) -> None:
        row = self.fresh(set())
        if row and self.perform("edge", {"rows": [row]}, lambda: db.assert_edge(assertion(row))):
            self.note(row)

    def write_rows(self, name: str, least: int, most: int, send) -> None:
        """Between `least` and `most` new intervals on distinct keys, in one call."""
        taken: set = set()
        rows = [r for r in (self.fresh(taken) for _ in range(self.rng.randrange(least, most))) if r]
        if rows and self.perform(name, {"rows": rows}, lambda: send([assertion(r) for r in rows])):
            for r in rows:
                self.note(r)

    def op_batch(self, db) -> None:
        self.write_rows("batch", 2, 6, db.write_bulk_atomic)

    def op_bulk(self, db) -> None:
        self.write_rows("bulk_import", 20, 120, db.bulk_import)

    def op_retire(self, db) -> None:
        open_keys = [k for k, spans in self.intervals.items() if spans and spans[-1][1] is None]
        if not open_keys:
            return self.op_edge(db)
        key = self.rng.choice(open_keys)
        span = self.intervals[key][-1]
        vt = span[0] + self.rng.randrange(1, 30)
        row = {"s": key[0], "t": key[1], "ty": key[2], "vf": span[0], "vt": vt}
        if self.perform("retire", {"rows": [row]},
                        lambda: db.retire_edge(key[0], key[1], key[2], day(span[0]), day(vt))):
            span[1] = vt

    def op_title(self, db) -> None:
        cid = self.rng.choice(self.concepts)
        title = f"t{self.n}"
        self.perform("title", {"id": cid, "title": title},
                     lambda: db.upsert_concept(orlith.ConceptUpsert(cid, title, valid_from=day(0))))

    def op_fork(self, db) -> None:
        name = f"w{self.wid}f{self.n}"
        self.perform("fork", {"name": name}, lambda: canonical(db.fork(name, "main").forked_at))

    def op_archive(self, db) -> None:
        cutoff = canonical(dt.datetime.now(dt.timezone.utc) - dt.timedelta(milliseconds=self.rng.randrange(0, 300)))
        self.perform("archive", {"cutoff": cutoff}, lambda: report_of(db.archive(cutoff)))

    def op_rebuild(self, db) -> None:
        self.perform("rebuild_chunked", {}, lambda: db.rebuild_current_chunked().rows_rebuilt)

    def story(self) -> dict:
        return {"wid": self.wid, "acks": self.acks, "errors": self.errors}


def assertion(row: dict) -> orlith.EdgeAssertion:
    return orlith.EdgeAssertion(row["s"], row["t"], row["ty"], valid_from=day(row["vf"]),
                                valid_to=None if row["vt"] is None else day(row["vt"]))


# ---- what the writers were told ------------------------------------------------------


@dataclasses.dataclass
class Story:
    """Every writer's acknowledged writes, as the ledger must show them now."""

    titles: dict = dataclasses.field(default_factory=dict)  # concept -> title
    edges: dict = dataclasses.field(default_factory=dict)  # (s, t, ty, vf) -> vt
    versions: set = dataclasses.field(default_factory=set)  # every (concept, title) and (s, t, ty, vf, vt) written
    forks: set = dataclasses.field(default_factory=set)
    writes: int = 0  # acknowledged operations that wrote
    rebuilt: bool = False  # a chunked rebuild was asked for

    def take(self, story: dict) -> None:
        for ack in story["acks"]:
            op, args = ack["op"], ack["args"]
            if op in ("concepts", "title"):
                for cid in args.get("ids", [args.get("id")]):
                    self.titles[cid] = args["title"]
                    self.versions.add((cid, args["title"]))
            elif op in ("edge", "batch", "bulk_import", "retire"):
                for r in args["rows"]:
                    key, vt = (r["s"], r["t"], r["ty"], day(r["vf"])), OPEN if r["vt"] is None else day(r["vt"])
                    self.edges[key] = vt
                    self.versions.add((*key, vt))
            elif op == "fork":
                self.forks.add(args["name"])
            elif op in ("rebuild_chunked", "archive"):
                continue
            self.writes += 1
        self.rebuilt |= any(op == "rebuild_chunked" for op, _, _ in story["errors"]) or any(
            ack["op"] == "rebuild_chunked" for ack in story["acks"])


# ---- the checks -----------------------------------------------------------------------


@dataclasses.dataclass
class Findings:
    rounds: int = 0
    by_mode: collections.Counter = dataclasses.field(default_factory=collections.Counter)
    writes: int = 0
    instants: int = 0  # past instants compared
    differences: dict = dataclasses.field(default_factory=lambda: {k: [] for k in KINDS})

    def add(self, kind: str, *detail) -> None:
        self.differences[kind].append((self.rounds, *detail))

    def count(self, kind: str) -> int:
        return len(self.differences[kind])

    def summary(self) -> str:
        lines = [f"rounds run: {self.rounds} {dict(self.by_mode)}",
                 f"acknowledged writes checked: {self.writes}; past instants compared: {self.instants}",
                 "differences found: " + ", ".join(f"{k} {self.count(k)}" for k in KINDS)]
        for kind in KINDS:
            # Errors are told apart by operation and class, the other findings by what they are.
            errors = kind in ("chunked-rebuild", "busy", "unexpected")
            what = collections.Counter(f"{item[1]} {item[2]}" if errors else item[1] for item in self.differences[kind])
            lines += [f"  {kind}: {n} x {label} (rounds {sorted({i[0] for i in self.differences[kind]})[:12]})"
                      for label, n in what.most_common()]
            lines += [f"    e.g. {item}" for item in self.differences[kind][:3]]
        return "\n".join(lines)


LOG_SQL = "SELECT table_name, entity_id, payload FROM transaction_log"
LINKS_SQL = "SELECT source_id, target_id, edge_type, valid_from, valid_to FROM links WHERE branch_id = 'main'"


def stored(paths: list[str]) -> tuple[dict, set]:
    """The concept titles each log holds, and the link intervals, over both files."""
    titles: dict = collections.defaultdict(set)
    links: set = set()
    for path in paths:
        if not os.path.exists(path) or os.path.getsize(path) == 0:
            continue
        conn = sqlite3.connect(path)
        try:
            if not conn.execute("SELECT 1 FROM sqlite_master WHERE name = 'transaction_log'").fetchone():
                continue
            for table, entity, payload in conn.execute(LOG_SQL):
                if table == "concepts":
                    titles[entity].add(json.loads(payload).get("title"))
            links.update(conn.execute(LINKS_SQL).fetchall())
        finally:
            conn.close()
    return titles, links


def state_of(state) -> tuple[dict, set]:
    concepts = {cid: node.title for cid, node in state.concepts.items()}
    edges = {(s, t, ty, canonical(vf), canonical(vt) or OPEN, lineage) for s, t, ty, vf, vt, lineage in state.edges}
    return concepts, edges


def copy_without_snapshots(ledger: str, archive: str, into: str) -> str:
    """The ledger and its archive, under the same names in `into`, which has no
    snapshot directory."""
    os.makedirs(into)
    for path in (ledger, ledger + "-wal", archive):
        if os.path.exists(path):
            shutil.copyfile(path, os.path.join(into, os.path.basename(path)))
    return os.path.join(into, os.path.basename(ledger))


def check_round(directory: str, ledger: str, stories: list[dict], rng: random.Random, findings: Findings,
                samples: int) -> None:
    story = Story()
    for s in stories:
        story.take(s)
    for s in stories:
        for op, error, message in s["errors"]:
            if error in EXPECTED_REFUSALS:
                continue
            where = f"writer {s['wid']} {op}"
            if error == "DIVERGED":
                findings.add("stamps", "the cadence's link check diverged", message)
            elif op == "close" and error == "SnapshotWriteFailedError":
                findings.add("snapshot-dir", where, message)
            elif op == "rebuild_chunked" or (story.rebuilt and op == "retire" and error == "NotFoundError"):
                findings.add("chunked-rebuild", where, error, message)
            elif "database is locked" in message:
                findings.add("busy", where, error, message)
            else:
                findings.add("unexpected", where, error, message)
    findings.writes += story.writes

    archive = os.path.join(directory, ARCHIVE)
    copy = copy_without_snapshots(ledger, archive, os.path.join(directory, "bare"))

    # Every acknowledged write, in either file.
    titles, links = stored([ledger, archive])
    for version in sorted(story.versions):
        there = version[1] in titles.get(version[0], set()) if len(version) == 2 else version in links
        if not there:
            findings.add("stamps", "missing acknowledged write", version)

    with orlith.Database.open(ledger, snapshot_every_entries=None) as db, \
            orlith.Database.open(copy, snapshot_every_entries=None) as bare:
        # The present against the story.
        concepts, edges = state_of(db.reconstruct(None))
        for cid, title in story.titles.items():
            if concepts.get(cid) != title:
                findings.add("stamps", "reconstruct(now) title", cid, concepts.get(cid), title)
        for (s, t, ty, vf), vt in story.edges.items():
            if (s, t, ty, vf, vt, "main") not in edges:
                findings.add("stamps", "reconstruct(now) lacks an acknowledged edge", (s, t, ty, vf, vt))
        missing_forks = story.forks - {b.id for b in db.branches()}
        for name in sorted(missing_forks):
            findings.add("stamps", "missing lineage", name)

        # Past instants: a stored stamp, just before one, and between.
        stamps = sorted({r[0] for r in db.diagnostic_query("SELECT recorded_at FROM transaction_log")})
        picks = rng.sample(stamps, min(samples, len(stamps)))
        wanted = []
        for stamp in picks:
            at = instant(stamp)
            wanted += [canonical(at), canonical(at - dt.timedelta(microseconds=1))]
        for at in wanted + [None]:
            findings.instants += at is not None
            through, without = state_of(db.reconstruct(at)), state_of(bare.reconstruct(at))
            if through != without:
                diff = (sorted(set(through[1]) ^ set(without[1]))[:2],
                        sorted(set(through[0].items()) ^ set(without[0].items()))[:2])
                findings.add("stamps", "read through the snapshots differs", at or "now", diff)
        for at in wanted[:4] + [None]:
            chain = db.verify_snapshot_chain(at)
            if chain.diverged():
                findings.add("stamps", "verify_snapshot_chain diverged", at or "now",
                             chain.concept_disagreements[:2], chain.edge_disagreements[:2])

        try:
            drift = db.audit_current()
        except orlith.OrlithError as e:
            drift = f"{type(e).__name__}: {e}"
        if drift:
            # links_current is the one table the chunked rebuild swaps whole.
            findings.add("chunked-rebuild" if story.rebuilt else "unexpected", "audit_current", drift)


# ---- rounds ---------------------------------------------------------------------------


def write_in_process(path: str, wid: int, seed: int, cadence: bool, rebuilding: bool, seconds: float,
                     out: str) -> None:
    writer = Writer(path, wid, seed, cadence, rebuilding)
    try:
        with Divergences() as seen:
            writer.run(seconds)
        writer.errors += seen.found
    finally:
        with open(out, "w", encoding="utf-8") as f:
            json.dump(writer.story(), f)


def run_round(directory: str, mode: str, seconds: float, rng: random.Random,
              rebuilding: bool) -> tuple[str, list[dict]]:
    os.makedirs(directory)
    ledger = os.path.join(directory, LEDGER)
    # The ledger is laid before the writers start, so neither meets the other's migration.
    orlith.Database.open(ledger, snapshot_every_entries=None).close()
    cadences = [True, rng.random() < 0.5]
    seeds = [rng.randrange(1 << 30) for _ in cadences]
    if mode == "threads":
        writers = [Writer(ledger, wid, seeds[wid], cadences[wid], rebuilding) for wid in range(2)]
        threads = [threading.Thread(target=w.run, args=(seconds,)) for w in writers]
        with Divergences() as seen:
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        writers[0].errors += seen.found
        return ledger, [w.story() for w in writers]
    outs = [os.path.join(directory, f"writer{wid}.json") for wid in range(2)]
    children = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "writer", "--dir", directory,
                                  "--wid", str(wid), "--seed", str(seeds[wid]), "--seconds", str(seconds)]
                                 + (["--cadence"] if cadences[wid] else [])
                                 + ([] if rebuilding else ["--without-rebuild"]), stderr=subprocess.PIPE)
                for wid in range(2)]
    stories = []
    for wid, child in enumerate(children):
        _, err = child.communicate(timeout=seconds + 120)
        if child.returncode != 0:
            stories.append({"wid": wid, "acks": [], "errors": [("process", "exit", err.decode(errors="replace"))]})
            continue
        with open(outs[wid], encoding="utf-8") as f:
            stories.append(json.load(f))
    return ledger, stories


def run(directory: str, rounds: int, seed: int, mode: str = "both", seconds: float = 1.5, samples: int = 6,
        rebuilding: bool = True, report=print) -> Findings:
    rng = random.Random(seed)
    findings = Findings()
    modes = ["threads", "processes"] if mode == "both" else [mode]
    for k in range(rounds):
        which = modes[k % len(modes)]
        where = os.path.join(directory, f"round{k}")
        ledger, stories = run_round(where, which, seconds, rng, rebuilding)
        findings.rounds += 1
        findings.by_mode[which] += 1
        check_round(where, ledger, stories, rng, findings, samples)
        shutil.rmtree(where, ignore_errors=True)
        if report and (k + 1) % 10 == 0:
            report(f"after {k + 1} rounds:\n{findings.summary()}")
    return findings


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("role", nargs="?", default="parent", choices=("parent", "writer"))
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--mode", default="both", choices=("threads", "processes", "both"))
    parser.add_argument("--seconds", type=float, default=1.5, help="how long the writers write in each round")
    parser.add_argument("--dir", default=None, help="where the rounds' ledgers live (default: a new directory)")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--wid", type=int, default=0)
    parser.add_argument("--cadence", action="store_true")
    parser.add_argument("--without-rebuild", action="store_true", help="leave out the chunked rebuild")
    args = parser.parse_args(argv)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    if args.role == "writer":
        write_in_process(os.path.join(args.dir, LEDGER), args.wid, seed, args.cadence, not args.without_rebuild,
                         args.seconds,
                         os.path.join(args.dir, f"writer{args.wid}.json"))
        return 0
    directory = args.dir or tempfile.mkdtemp(prefix="orlith-writers-")
    os.makedirs(directory, exist_ok=True)
    print(f"ledgers in {directory}, seed {seed}")
    findings = run(directory, args.rounds, seed, args.mode, args.seconds, rebuilding=not args.without_rebuild)
    print(findings.summary())
    return 0 if findings.count("stamps") == 0 and findings.count("unexpected") == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
