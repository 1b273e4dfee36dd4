"""Reads on a fork that wrote its own version of an inherited edge: the subgraph holds
the fork's version only, as edges() does."""

import datetime as dt

import pytest

import orlith

UTC = dt.timezone.utc
T0 = "2024-01-01T00:00:00Z"
JUNE = "2024-06-01T00:00:00Z"
SEPTEMBER = dt.datetime(2024, 9, 1, tzinfo=UTC)


@pytest.mark.parametrize("rewrite, weight, valid_to", [
    (lambda db: db.assert_edge(orlith.EdgeAssertion("a", "b", "R", valid_from=T0, weight=5.0, branch="f")), 5.0,
     None),
    (lambda db: db.retire_edge("a", "b", "R", T0, SEPTEMBER, branch="f"), 2.0, SEPTEMBER),
], ids=["restated", "retired"])
def test_subgraph_on_a_fork_keeps_its_own_version(tmp_path, rewrite, weight, valid_to):
    with orlith.Database.open(tmp_path / "k.db", snapshot_every_entries=None) as db:
        for cid in ("a", "b"):
            db.upsert_concept(orlith.ConceptUpsert(cid, cid, valid_from=T0))
        db.assert_edge(orlith.EdgeAssertion("a", "b", "R", valid_from=T0, weight=2.0))
        db.fork("f")
        rewrite(db)
        sub = db.load_subgraph("a", 1, 10**6, branch="f", as_of_valid=JUNE)
        assert [(e.node, e.weight, e.valid_to) for e in sub.out_edges("a")] == [("b", weight, valid_to)]
        assert (sub.edge_count(), sub.dijkstra("a")["b"]) == (1, weight)
        assert [(r[:3], r[4], r[5]) for r in db.edges(orlith.ReadPlan(branch="f", valid=JUNE))] == [
            (("a", "b", "R"), valid_to, "f")]
