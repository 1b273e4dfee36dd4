"""Kill -9 crash harness: a child process writes to a ledger without pause and records
every write it was told had happened; the parent kills it with SIGKILL at a random
moment, reopens the ledger and checks what a crash may not take away.

    python tests/python/crash_harness.py --cycles 1000 [--dir DIR] [--seed N]

The child journals each operation before it calls the ledger (intent) and again when
the call has returned (ack, or refusal), each line appended and fsynced, so the journal
survives the kill exactly as far as the ledger's answers went. It stamps with a fake
clock that it advances before every operation, so an acknowledged write was recorded
inside the window [before, after) of its own journal lines and nothing else was.

After each kill the parent:
- resolves the one operation in flight: its rows are all there (landed) or none are,
  or for a chunked import the rows of its first chunks; anything else is torn, and a
  lineage archive that left the lineage's record in neither file lost it;
- checks that every acknowledged write is present, in the ledger or in its cold
  archive: its transaction-log row and its links row, stamped inside its window and
  carrying what was written; a refused write left nothing;
- reopens the ledger and compares what it reads with a model replayed from the
  journal: the current state, and past states at sampled instants; audit_current()
  is 0 and verify_snapshot_chain finds no divergence (anything else is drift).

The operations are the one list OPERATIONS below: a name, a weight and a function that
picks arguments from the model, journals them and calls the ledger. Adding an
operation is one entry there; one that writes edges journals them as "rows" and is
then checked like the others (and named in CHUNKED when its rows commit in chunks),
and one that changes what the ledger believes otherwise needs a case in `units` (what
the parent looks for) and in `Model.apply`.
"""

from __future__ import annotations

import argparse
import collections
import dataclasses
import datetime as dt
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

import _orlith
import orlith

UTC = dt.timezone.utc
OPEN = "9999-12-31T23:59:59.999999Z"
DAY0 = dt.datetime(2000, 1, 1, tzinfo=UTC)
CLOCK_START = "2025-01-01T00:00:00.000000Z"
MAIN_POOL = [f"c{i}" for i in range(16)]
EDGE_TYPES = ("KNOWS", "NEXT", "PART")
# What the child's ledger refuses as part of the game (the model cannot foresee every
# collision); anything else the child meets is reported as an unexpected error.
EXPECTED_REFUSALS = {
    "OverlappingIntervalError", "SingleOpenViolationError", "NotFoundError", "BranchNotArchivableError",
}
# The operations that move history between the ledger and its cold archive.
ARCHIVING = ("archive", "archive_branch", "rehydrate")
# The operations that commit their rows in chunks, each whole or absent, in order:
# after a refusal or a kill the rows that count are a leading part of the list.
CHUNKED = ("bulk_import",)


def canonical(value) -> str | None:
    if value is None:
        return None
    if isinstance(value, str):
        return value
    return value.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def day(n: int) -> str:
    return canonical(DAY0 + dt.timedelta(days=n))


def instant(stamp: str) -> dt.datetime:
    return dt.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=UTC)


def day_of(stamp: str) -> int:
    return (instant(stamp) - DAY0).days


# ---- the journal ------------------------------------------------------------------


class Journal:
    """Appends one JSON line per record, fsynced before the call returns."""

    def __init__(self, path):
        self.path = path
        self._file = open(path, "a", encoding="utf-8")

    def write(self, record: dict) -> None:
        self._file.write(json.dumps(record, separators=(",", ":")) + "\n")
        self._file.flush()
        os.fsync(self._file.fileno())

    def close(self) -> None:
        self._file.close()


def read_journal(path) -> list[dict]:
    """Every whole line; a line torn by the kill is cut off the file."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    whole = data[: data.rfind(b"\n") + 1]
    if len(whole) != len(data):
        with open(path, "r+b") as f:
            f.truncate(len(whole))
    return [json.loads(line) for line in whole.decode("utf-8").splitlines() if line]


@dataclasses.dataclass
class Op:
    """One operation as the journal tells it."""

    n: int
    name: str
    args: dict
    before: str
    after: str | None = None  # set by an ack or a refusal
    acked: bool = False
    error: str | None = None
    landed: bool | None = None  # set by the parent for the operation in flight
    written: int | None = None  # of a chunked operation cut short: the leading rows committed


def ops_of(records: list[dict]) -> tuple[list[Op], str]:
    """The operations in order, and the latest instant the journal mentions."""
    ops: dict[int, Op] = {}
    latest = CLOCK_START
    for r in records:
        if "op" in r:
            ops[r["n"]] = Op(r["n"], r["op"], r["args"], r["before"])
            latest = max(latest, r["before"])
        elif "after" in r:
            op = ops[r["n"]]
            op.after = r["after"]
            op.acked = "error" not in r
            op.error = r.get("error")
            op.written = r.get("written")
            latest = max(latest, r["after"])
        elif "landed" in r:
            ops[r["n"]].landed = r["landed"]
            ops[r["n"]].written = r.get("written")
        elif "clock" in r:
            latest = max(latest, r["clock"])
    return [ops[n] for n in sorted(ops)], latest


def counts(op: Op) -> bool:
    """Whether the operation's effect, or a part of it, is part of the ledger's story."""
    return op.acked or bool(op.landed) or bool(op.written)


def units(op: Op) -> list[list[tuple]]:
    """What a write leaves, one list per row it writes: ("log", key, (field, value))
    for its transaction-log row, ("link", key, valid_to) for its links row."""
    a = op.args
    if op.name in ("concept", "retired_concept"):
        return [[("log", ("concepts", a["id"], a["lineage"]), ("title", a["title"]))]]
    out = []
    for r in a.get("rows", []):
        entity = "|".join((r["s"], r["t"], r["ty"], r["vf"]))
        out.append([("log", ("links", entity, r["L"]), ("valid_to", r["vt"])),
                    ("link", (r["s"], r["t"], r["ty"], r["vf"], r["L"]), r["vt"])])
    return out


def in_effect(op: Op) -> int:
    """How many of the operation's rows (leading ones) count."""
    if op.acked or (op.landed and op.name not in CHUNKED):
        return len(units(op))
    return op.written or 0 if op.name in CHUNKED else 0


# ---- the model --------------------------------------------------------------------


@dataclasses.dataclass
class Lineage:
    parent: str | None
    fork_n: int | None  # the operation that forked it
    archived: bool = False


class Model:
    """What the ledger must believe, replayed from the journal. Link rows are kept per
    lineage as that lineage's own versions, each with the operation that wrote it, so
    that an ancestor contributes what it held before the fork."""

    def __init__(self):
        self.concepts: dict[str, tuple[str, str, bool]] = {}  # id -> (title, lineage, retired)
        self.rows: dict[tuple, dict[str, list[tuple[int, str, float]]]] = collections.defaultdict(dict)
        self.lineages: dict[str, Lineage] = {"main": Lineage(None, None)}
        self.children: dict[str, set[str]] = collections.defaultdict(set)

    def alive(self) -> list[str]:
        return [name for name, l in self.lineages.items() if not l.archived]

    def ancestry(self, lineage: str) -> list[tuple[str, int | None]]:
        steps, cutoff, name = [(lineage, None)], None, lineage
        while self.lineages[name].parent is not None:
            fork_n = self.lineages[name].fork_n
            cutoff = fork_n if cutoff is None else min(cutoff, fork_n)
            name = self.lineages[name].parent
            steps.append((name, cutoff))
        return steps

    def visible(self, lineage: str, key: tuple) -> dict[str, tuple[str, float]]:
        """valid_from -> (valid_to, weight) of one edge key as `lineage` sees it now."""
        seen: dict[str, tuple[str, float]] = {}
        for name, cutoff in self.ancestry(lineage):
            for vf, versions in self.rows.get((*key, name), {}).items():
                if vf in seen:
                    continue
                within = [v for v in versions if cutoff is None or v[0] < cutoff]
                if within:
                    seen[vf] = (within[-1][1], within[-1][2])
        return seen

    def apply(self, op: Op) -> None:
        a = op.args
        if op.name in ("concept", "retired_concept"):
            self.concepts[a["id"]] = (a["title"], a["lineage"], a.get("retired", False))
        elif op.name in ("edge", "batch", "bulk_import"):
            for row in a["rows"][: in_effect(op)]:
                self._add_row(op.n, row, row["w"])
        elif op.name == "retire":
            row = a["rows"][0]
            self._add_row(op.n, row, row["w"])
        elif op.name == "fork":
            self.lineages[a["name"]] = Lineage(a["parent"], op.n)
            self.children[a["parent"]].add(a["name"])
        elif op.name == "archive_branch":
            self.lineages[a["name"]].archived = True
            self.children[self.lineages[a["name"]].parent].discard(a["name"])

    def _add_row(self, n: int, row: dict, weight: float) -> None:
        key = (row["s"], row["t"], row["ty"], row["L"])
        self.rows[key].setdefault(row["vf"], []).append((n, row["vt"], weight))

    def state(self, archived: set[str]) -> tuple[dict, set]:
        """(concepts, edges) believed now, leaving out lineages in `archived`."""
        concepts = {cid: title for cid, (title, lineage, retired) in self.concepts.items()
                    if not retired and lineage not in archived}
        edges = set()
        for (s, t, ty, lineage), by_start in self.rows.items():
            if lineage in archived:
                continue
            for vf, versions in by_start.items():
                edges.add((s, t, ty, vf, versions[-1][1], lineage))
        return concepts, edges


def replay(ops: list[Op]) -> Model:
    model = Model()
    for op in ops:
        if counts(op):
            model.apply(op)
    return model


# ---- the operations (child side) --------------------------------------------------


class Child:
    def __init__(self, directory: str, seed: int):
        records = read_journal(journal_path(directory))
        self.ops, latest = ops_of(records)
        self.model = replay(self.ops)
        self.n = self.ops[-1].n + 1 if self.ops else 0
        self.rng = random.Random(seed)
        self.clock = _orlith._FakeClock(canonical(instant(latest) + dt.timedelta(seconds=1)))
        self.db = orlith.Database._open_with_clock(ledger_path(directory), self.clock, snapshot_every_entries=40,
                                                   snapshot_poll_seconds=0.05)
        self.journal = Journal(journal_path(directory))
        self.minted = set(self.model.concepts)
        self.retired_ids = [cid for cid, (_, _, retired) in self.model.concepts.items() if retired]

    def run(self, archiving: bool) -> None:
        chosen = [(name, w, fn) for name, w, fn in OPERATIONS if archiving or name not in ARCHIVING]
        names = [name for name, _, _ in chosen]
        weights = [w for _, w, _ in chosen]
        table = {name: fn for name, _, fn in chosen}
        while True:
            name = self.rng.choices(names, weights)[0]
            table[name](self)

    def perform(self, name: str, args: dict, call) -> None:
        """Journals the intent, calls the ledger, journals the answer, and on success
        applies the operation to the child's model."""
        self.clock.advance(dt.timedelta(milliseconds=1))
        op = Op(self.n, name, args, canonical(self.clock.peek()))
        self.n += 1
        self.journal.write({"n": op.n, "op": name, "before": op.before, "args": args})
        try:
            result = call()
        except orlith.OrlithError as e:
            op.after, op.error, op.written = canonical(self.clock.peek()), type(e).__name__, getattr(e, "written", None)
            self.journal.write({"n": op.n, "after": op.after, "error": op.error, "message": str(e),
                                "written": op.written})
            if counts(op):
                self.model.apply(op)
                self.ops.append(op)
            return
        op.after, op.acked = canonical(self.clock.peek()), True
        self.journal.write({"n": op.n, "after": op.after, "result": result})
        self.model.apply(op)
        self.ops.append(op)

    def lineage(self) -> str:
        alive = self.model.alive()
        return "main" if self.rng.random() < 0.5 else self.rng.choice(alive)

    def endpoints(self, lineage: str) -> list[str]:
        own = [cid for cid, (_, l, retired) in self.model.concepts.items() if l == lineage and not retired]
        return [c for c in MAIN_POOL if c in self.minted] + own

    def fresh_edge(self, lineage: str, taken: set) -> dict | None:
        """A new interval after every interval the lineage sees on a random key, or
        None when no such key turns up (every try has an open interval)."""
        ends = self.endpoints(lineage)
        if len(ends) < 2:
            return None
        for _ in range(6):
            s, t = self.rng.sample(ends, 2)
            ty = self.rng.choice(EDGE_TYPES)
            if (s, t, ty, lineage) in taken:
                continue
            seen = self.model.visible(lineage, (s, t, ty))
            if any(vt == OPEN for vt, _ in seen.values()):
                continue
            start = max([day_of(vt) for vt, _ in seen.values()] + [day_of(vf) for vf in seen] + [0])
            vf = start + self.rng.randrange(0, 4)
            vt = OPEN if self.rng.random() < 0.4 else day(vf + self.rng.randrange(1, 40))
            taken.add((s, t, ty, lineage))
            return {"s": s, "t": t, "ty": ty, "vf": day(vf), "vt": vt, "w": float(self.rng.randrange(1, 9)),
                    "L": lineage}
        return None


def edge_assertion(row: dict) -> orlith.EdgeAssertion:
    return orlith.EdgeAssertion(row["s"], row["t"], row["ty"], valid_from=row["vf"],
                                valid_to=None if row["vt"] == OPEN else row["vt"], weight=row["w"],
                                branch=None if row["L"] == "main" else row["L"])


def op_concept(c: Child) -> None:
    lineage = c.lineage()
    cid = c.rng.choice(MAIN_POOL) if lineage == "main" else f"{lineage}_k{c.rng.randrange(3)}"
    args = {"id": cid, "title": f"t{c.n}", "lineage": lineage}
    concept = orlith.ConceptUpsert(cid, args["title"], valid_from=day(0),
                                   branch=None if lineage == "main" else lineage)
    c.perform("concept", args, lambda: c.db.upsert_concept(concept))
    c.minted.add(cid)


def op_retired_concept(c: Child) -> None:
    # Retired, ended long ago and named by no edge: the next archive session moves it
    # to the cold archive, and rehydration can bring it back.
    cid = f"r{c.n}"
    args = {"id": cid, "title": f"t{c.n}", "lineage": "main", "retired": True}
    concept = orlith.ConceptUpsert(cid, args["title"], valid_from=day(0), valid_to=day(1), retired=True)
    c.perform("retired_concept", args, lambda: c.db.upsert_concept(concept))
    c.retired_ids.append(cid)


def op_edge(c: Child) -> None:
    row = c.fresh_edge(c.lineage(), set())
    if row is None:
        return op_retire(c)
    c.perform("edge", {"rows": [row]}, lambda: c.db.assert_edge(edge_assertion(row)))


def op_batch(c: Child) -> None:
    taken: set = set()
    rows = [r for r in (c.fresh_edge(c.lineage(), taken) for _ in range(c.rng.randrange(2, 7))) if r]
    if not rows:
        return
    c.perform("batch", {"rows": rows}, lambda: c.db.write_bulk_atomic([edge_assertion(r) for r in rows]))


def op_retire(c: Child) -> None:
    """Ends a visible interval no later than the next one starts."""
    lineage = c.lineage()
    keys = [(s, t, ty) for (s, t, ty, l) in c.model.rows if l in {n for n, _ in c.model.ancestry(lineage)}]
    if not keys:
        return
    key = c.rng.choice(keys)
    seen = c.model.visible(lineage, key)
    if not seen:
        return
    # Mostly an open interval: an archive session moves closed ones out of reach.
    open_starts = sorted(vf for vf, (vt, _) in seen.items() if vt == OPEN)
    vf = c.rng.choice(open_starts if open_starts and c.rng.random() < 0.8 else sorted(seen))
    later = [day_of(other) for other in seen if other > vf]
    limit = min(later) if later else day_of(vf) + 60
    vt = day(c.rng.randrange(day_of(vf), limit + 1))
    row = {"s": key[0], "t": key[1], "ty": key[2], "vf": vf, "vt": vt, "w": seen[vf][1], "L": lineage}
    c.perform("retire", {"rows": [row]}, lambda: c.db.retire_edge(
        key[0], key[1], key[2], vf, vt, branch=None if lineage == "main" else lineage))


def op_fork(c: Child) -> None:
    parents = [name for name in c.model.alive() if len(c.model.ancestry(name)) < 3]
    args = {"name": f"f{c.n}", "parent": c.rng.choice(parents)}
    c.perform("fork", args, lambda: canonical(c.db.fork(args["name"], args["parent"]).forked_at))


def op_archive(c: Child) -> None:
    recent = [op.before for op in c.ops[-200:]]
    cutoff = c.rng.choice(recent) if recent and c.rng.random() < 0.7 else canonical(c.clock.peek())
    c.perform("archive", {"cutoff": cutoff}, lambda: report_of(c.db.archive(cutoff)))


def op_archive_branch(c: Child) -> None:
    leaves = [name for name in c.model.alive() if name != "main" and not c.model.children[name]]
    if not leaves:
        return op_fork(c)
    name = c.rng.choice(leaves)
    c.perform("archive_branch", {"name": name}, lambda: report_of(c.db.archive_branch(name)))


def op_rehydrate(c: Child) -> None:
    if not c.retired_ids:
        return op_retired_concept(c)
    ids = c.rng.sample(c.retired_ids, min(len(c.retired_ids), c.rng.randrange(1, 4)))
    c.perform("rehydrate", {"ids": ids}, lambda: c.db.rehydrate(ids).concepts_rehydrated)


def op_bulk_import(c: Child) -> None:
    # Enough rows for a few chunks: each commits whole, the import as a whole does not.
    taken: set = set()
    rows = [r for r in (c.fresh_edge(c.lineage(), taken) for _ in range(c.rng.randrange(20, 300))) if r]
    if not rows:
        return
    c.perform("bulk_import", {"rows": rows}, lambda: c.db.bulk_import([edge_assertion(r) for r in rows]))


def op_rebuild_chunked(c: Child) -> None:
    # Writes no row of its own: a kill inside it must leave links_current as it was
    # (audit_current finds it).
    c.perform("rebuild_chunked", {}, lambda: c.db.rebuild_current_chunked().rows_rebuilt)


def report_of(report) -> list[int]:
    return [report.links_archived, report.concepts_archived, report.log_entries_archived]


# (name, weight, function). Writes dominate; the archiving operations come often enough
# that a kill lands inside one every few cycles.
OPERATIONS = [
    ("concept", 14, op_concept),
    ("retired_concept", 3, op_retired_concept),
    ("edge", 24, op_edge),
    ("batch", 10, op_batch),
    ("bulk_import", 3, op_bulk_import),
    ("retire", 10, op_retire),
    ("fork", 3, op_fork),
    ("archive", 6, op_archive),
    ("archive_branch", 2, op_archive_branch),
    ("rehydrate", 2, op_rehydrate),
    ("rebuild_chunked", 2, op_rebuild_chunked),
]


# ---- the checks (parent side) -----------------------------------------------------


def ledger_path(directory):
    return os.path.join(directory, "ledger.db")


def journal_path(directory):
    return os.path.join(directory, "journal.jsonl")


@dataclasses.dataclass
class Stored:
    """The rows the ledger and its cold archive hold, in both files together."""

    log: dict  # (table, entity, lineage) -> [(recorded_at, payload)]
    links: dict  # (s, t, ty, vf, lineage) -> [(recorded_at, valid_to)]
    hot_lineages: set
    cold_lineages: set


LOG_SQL = "SELECT table_name, entity_id, branch_id, recorded_at, payload FROM transaction_log"
LINKS_SQL = "SELECT source_id, target_id, edge_type, valid_from, branch_id, recorded_at, valid_to FROM links"
LINEAGES_SQL = "SELECT branch_id FROM branches"


def stored_rows(db, archive_path) -> Stored:
    hot = (db.diagnostic_query(LOG_SQL), db.diagnostic_query(LINKS_SQL))
    sources = [hot]
    hot_lineages = {r[0] for r in db.diagnostic_query(LINEAGES_SQL)}
    cold_lineages: set = set()
    if os.path.exists(archive_path):
        # An ordinary open: a journal the kill left hot is rolled back, as the ledger
        # itself would on its next attach.
        cold = sqlite3.connect(archive_path)
        try:
            tables = {r[0] for r in cold.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            if "transaction_log" in tables:
                sources.append((cold.execute(LOG_SQL).fetchall(), cold.execute(LINKS_SQL).fetchall()))
                cold_lineages = {r[0] for r in cold.execute(LINEAGES_SQL)}
        finally:
            cold.close()
    log: dict = collections.defaultdict(list)
    links: dict = collections.defaultdict(list)
    for log_rows, link_rows in sources:
        for table, entity, lineage, recorded, payload in log_rows:
            log[(table, entity, lineage)].append((recorded, payload))
        for s, t, ty, vf, lineage, recorded, vt in link_rows:
            links[(s, t, ty, vf, lineage)].append((recorded, vt))
    return Stored(log, links, hot_lineages, cold_lineages)


def found(stored: Stored, item: tuple, since: str, until: str | None) -> bool:
    kind, key, want = item

    def inside(stamp: str) -> bool:
        return since <= stamp and (until is None or stamp < until)

    if kind == "log":
        field, value = want
        return any(inside(stamp) and json.loads(payload).get(field) == value for stamp, payload in stored.log[key])
    return any(inside(stamp) and vt == want for stamp, vt in stored.links[key])


@dataclasses.dataclass
class Findings:
    """What the checks found. Each finding is reported once, in the cycle that first
    showed it, with that cycle's context: the archiving operation in flight at the
    kill, else the archiving operations acknowledged in the cycle, else "no archiving"."""

    cycles: int = 0
    acked_ops: int = 0  # acknowledged writes checked after the last kill, per operation
    acked_rows: int = 0  # the rows they wrote
    losses: list = dataclasses.field(default_factory=list)  # (cycle, context, op n, op name, detail)
    torn: list = dataclasses.field(default_factory=list)
    drift: list = dataclasses.field(default_factory=list)  # (cycle, context, what, detail)
    unexpected: list = dataclasses.field(default_factory=list)  # (cycle, context, op n, op name, message)
    in_flight: collections.Counter = dataclasses.field(default_factory=collections.Counter)

    def summary(self) -> str:
        lines = [
            f"cycles: {self.cycles}",
            f"acknowledged writes checked: {self.acked_ops} operations, {self.acked_rows} rows",
            f"losses: {len(self.losses)}{by_context(self.losses)}",
            f"torn atomic operations: {len(self.torn)}",
            f"drift: {len(self.drift)}{by_context(self.drift)}",
            f"unexpected errors in the child: {len(self.unexpected)}{by_context(self.unexpected)}",
            f"operation in flight at the kills: {dict(sorted(self.in_flight.items()))}",
        ]
        for label, items in (("loss", self.losses), ("torn", self.torn), ("drift", self.drift),
                             ("unexpected", self.unexpected)):
            lines += [f"  {label}: {item}" for item in items[:8]]
        return "\n".join(lines)


NO_ARCHIVING = "no archiving"


def by_context(findings: list) -> str:
    if not findings:
        return ""
    return f" (by cycle: {dict(collections.Counter(f[1] for f in findings).most_common())})"


class Parent:
    def __init__(self, directory: str, seed: int, archiving: bool = True, history_samples: int = 4):
        self.directory = directory
        self.archiving = archiving
        self.rng = random.Random(seed)
        self.history_samples = history_samples
        self.findings = Findings()
        self.checked_up_to = -1  # the last operation an earlier check saw
        self.context = NO_ARCHIVING
        self.reported: set = set()  # findings already reported, by what they are about

    def cycle(self, run_for: float) -> None:
        path = journal_path(self.directory)
        baseline = os.path.getsize(path) if os.path.exists(path) else 0
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "child", "--dir", self.directory,
                                  "--seed", str(self.rng.randrange(1 << 30))]
                                 + ([] if self.archiving else ["--without-archiving"]),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # The clock starts once the child has journalled: an open cut short tests
        # nothing here. The journal is only looked at, never read, while it writes.
        deadline = time.monotonic() + 60
        while child.poll() is None and time.monotonic() < deadline:
            if os.path.exists(path) and os.path.getsize(path) > baseline:
                break
            time.sleep(0.01)
        time.sleep(self.rng.uniform(0, run_for))
        if child.poll() is not None:
            raise RuntimeError(f"the child ended by itself: {child.stderr.read().decode(errors='replace')}")
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
        child.stderr.close()
        self.findings.cycles += 1
        self.check()

    def check(self) -> None:
        ops, latest = ops_of(read_journal(journal_path(self.directory)))
        clock = _orlith._FakeClock(canonical(instant(latest) + dt.timedelta(seconds=1)))
        db = orlith.Database._open_with_clock(ledger_path(self.directory), clock, snapshot_every_entries=None)
        journal = Journal(journal_path(self.directory))
        try:
            flight = ops[-1] if ops and ops[-1].after is None else None
            self.findings.in_flight[flight.name if flight else "none"] += 1
            fresh = [op for op in ops if op.n > self.checked_up_to]
            self.checked_up_to = ops[-1].n if ops else -1
            if flight is not None and flight.name in ARCHIVING:
                self.context = f"{flight.name} in flight"
            else:
                acked = sorted({op.name for op in fresh if op.acked and op.name in ARCHIVING})
                self.context = "after " + " and ".join(acked) if acked else NO_ARCHIVING
            stored = stored_rows(db, str(db.archive_path))
            if flight is not None:
                self.resolve(flight, stored)
                journal.write({"n": flight.n, "landed": flight.landed, "written": flight.written})
            self.presence(ops, stored)
            self.drift(db, ops)
        finally:
            db.close()
            # The close anchors a final snapshot with the parent's clock: the child's
            # next stamps must lie after it.
            journal.write({"clock": canonical(clock.peek())})
            journal.close()

    def report(self, kind: list, about, *detail) -> None:
        if about in self.reported:
            return
        self.reported.add(about)
        kind.append((self.findings.cycles, self.context, *detail))

    def resolve(self, op: Op, stored: Stored) -> None:
        """Whether the operation in flight landed. Its rows are all there or none are,
        or for a chunked operation a leading part of them; anything else is torn."""
        rows = [[found(stored, item, op.before, None) for item in unit] for unit in units(op)]
        if rows:
            whole = [all(row) for row in rows]
            lead = next((i for i, there in enumerate(whole) if not there), len(whole))
            partial = any(any(row) and not all(row) for row in rows) or any(whole[lead:])
            if partial or (op.name not in CHUNKED and 0 < lead < len(rows)):
                self.report(self.findings.torn, ("torn", op.n), op.n, op.name, f"rows there: {whole}")
            op.landed = lead == len(rows)
            op.written = lead if op.name in CHUNKED else None
            return
        name = op.args.get("name")
        if op.name == "fork":
            op.landed = name in stored.hot_lineages
        elif op.name == "archive_branch":
            hot, cold = name in stored.hot_lineages, name in stored.cold_lineages
            if not hot and not cold:
                self.report(self.findings.losses, ("lineage", name), op.n, op.name, f"lineage {name} in neither file")
            op.landed = not hot
        else:
            op.landed = False  # the others leave nothing of their own to find

    def presence(self, ops: list[Op], stored: Stored) -> None:
        self.findings.acked_ops = self.findings.acked_rows = 0
        for op in ops:
            if op.error is not None and op.error not in EXPECTED_REFUSALS:
                self.report(self.findings.unexpected, ("error", op.n), op.n, op.name, op.error)
            rows = units(op)
            if op.acked and rows:
                self.findings.acked_ops += 1
                self.findings.acked_rows += len(rows)
            if op.after is None:
                continue  # in flight: resolved above
            # Answered: the rows in effect inside the operation's window, the others nowhere.
            counted = in_effect(op)
            for index, unit in enumerate(rows):
                for item in unit:
                    if found(stored, item, op.before, op.after) != (index < counted):
                        what = "missing" if index < counted else "written although refused"
                        self.report(self.findings.losses, ("row", op.n, item), op.n, op.name, f"{what}: {item}")
            if op.acked and op.name == "fork" and op.args["name"] not in stored.hot_lineages | stored.cold_lineages:
                self.report(self.findings.losses, ("lineage", op.args["name"]), op.n, op.name,
                            f"lineage {op.args['name']} in neither file")

    def drift(self, db, ops: list[Op]) -> None:
        audit = db.audit_current()
        if audit:
            self.report(self.findings.drift, ("audit", self.findings.cycles), "audit_current", audit)
        archived = {op.args["name"] for op in ops if counts(op) and op.name == "archive_branch"}
        # Past states at instants between operations, sampled, and the state now.
        done = [op for op in ops if op.after is not None and counts(op)]
        picks = sorted(self.rng.sample(range(len(done)), min(self.history_samples, len(done))))
        wanted = {done[i].n: done[i].after for i in picks}
        model = Model()
        for op in ops:
            if counts(op):
                model.apply(op)
            if op.n in wanted:
                self.compare(db, wanted[op.n], model, archived)
        self.compare(db, None, model, archived)
        for at in [None] + list(wanted.values())[:2]:
            chain = db.verify_snapshot_chain(at)
            if chain.diverged():
                detail = (chain.concept_disagreements[:2], chain.edge_disagreements[:2])
                self.report(self.findings.drift, ("chain", str(detail)), "verify_snapshot_chain", at or "now", detail)

    def compare(self, db, at, model: Model, archived: set) -> None:
        """reconstruct(at) against the model, leaving out archived lineages."""
        concepts, edges = model.state(archived)
        state = db.reconstruct(at)
        got_concepts = {cid: n.title for cid, n in state.concepts.items()
                        if model.concepts.get(cid, ("", "main", False))[1] not in archived}
        got_edges = {(s, t, ty, canonical(vf), canonical(vt) or OPEN, lineage)
                     for s, t, ty, vf, vt, lineage in state.edges if lineage not in archived}
        for what, got, want in (("concepts", set(got_concepts.items()), set(concepts.items())),
                                ("edges", got_edges, edges)):
            for item in sorted(got - want):
                self.report(self.findings.drift, ("extra", what, item), f"reconstruct {what}: extra", at or "now", item)
            for item in sorted(want - got):
                self.report(self.findings.drift, ("absent", what, item), f"reconstruct {what}: absent", at or "now",
                            item)


def run(directory: str, cycles: int, seed: int, run_for: float = 0.6, archiving: bool = True,
        report=print) -> Findings:
    parent = Parent(directory, seed, archiving)
    for k in range(cycles):
        parent.cycle(run_for)
        if report and (k + 1) % 50 == 0:
            report(f"after {k + 1} cycles:\n{parent.findings.summary()}")
    return parent.findings


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("role", nargs="?", default="parent", choices=("parent", "child"))
    parser.add_argument("--cycles", type=int, default=30)
    parser.add_argument("--dir", default=None, help="where the ledger and the journal live (default: a new one)")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--run-for", type=float, default=0.6, help="longest time between the first write and the kill")
    parser.add_argument("--without-archiving", action="store_true",
                        help="leave out archive sessions, lineage archives and rehydration")
    args = parser.parse_args(argv)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    if args.role == "child":
        Child(args.dir, seed).run(not args.without_archiving)
        return 0
    directory = args.dir or tempfile.mkdtemp(prefix="orlith-crash-")
    os.makedirs(directory, exist_ok=True)
    print(f"ledger in {directory}, seed {seed}")
    findings = run(directory, args.cycles, seed, args.run_for, not args.without_archiving)
    print(findings.summary())
    clean = not (findings.losses or findings.torn or findings.drift or findings.unexpected)
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main())
