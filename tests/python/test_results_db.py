"""The result classes as a Database hands them out: a loaded Subgraph with its
algorithms, reconstructed states, lineages and diffs, and the writer's metrics."""

import datetime as dt

import pytest

import _orlith
from orlith import ConceptUpsert, EdgeAssertion

pytestmark = pytest.mark.skipif(not hasattr(_orlith, "Database"), reason="needs the Python Database")

T0 = "2024-05-01T10:00:00.000000Z"
UTC = dt.timezone.utc


def concept(cid, content=""):
    return ConceptUpsert(cid, cid.upper(), valid_from=T0, content=content)


def edge(source, target, weight=1.0, edge_type="KNOWS", **kw):
    return EdgeAssertion(source, target, edge_type, valid_from=T0, weight=weight, **kw)


@pytest.fixture
def db(tmp_path):
    handle = _orlith.Database.open(str(tmp_path / "ledger.db"))
    yield handle
    handle.close()


@pytest.fixture
def ledger(db):
    """a -> b (2.5), b -> a, c -> a, d alone with a self-loop; c has content."""
    for cid in "abcd":
        db.upsert_concept(concept(cid, content="about c" if cid == "c" else ""))
    for e in [edge("a", "b", 2.5), edge("b", "a"), edge("c", "a"), edge("d", "d", 4.0)]:
        db.assert_edge(e)
    return db


def load(db, start="c", content=False):
    return db.load_subgraph(start, 3, 1 << 20, content=content)


def test_subgraph_queries(ledger):
    g = load(ledger)
    assert list(g) == ["a", "b", "c"] and len(g) == 3
    assert repr(g) == "<orlith.Subgraph nodes=3 edges=3>"
    assert (g.edge_count(), g.total_weight(), g.is_closed()) == (3, 4.5, True)
    assert (g.degree("a"), g.weighted_degree("b")) == (3, 3.5)
    assert [e.node for e in g.out_edges("a")] == ["b"] and [e.node for e in g.in_edges("a")] == ["b", "c"]
    out = g.out_edges("a")[0]
    assert (out.edge_type, out.weight, out.valid_from, out.valid_to) == ("KNOWS", 2.5, dt.datetime(2024, 5, 1, 10, tzinfo=UTC), None)
    assert repr(out) == '<orlith.EdgeRef node="b" type="KNOWS" weight=2.5>'
    assert out == g.out_edges("a")[0] and out is not g.out_edges("a")[0]
    with pytest.raises(TypeError):
        out < g.out_edges("a")[0]
    assert g.estimated_bytes() > 0


def test_subgraph_absent_nodes(ledger):
    g = load(ledger)
    assert (g.out_edges("zz"), g.in_edges("zz"), g.node("zz"), g.degree("zz")) == ([], [], None, 0)
    assert g.weighted_degree("zz") == 0.0
    assert "zz" not in g and "a" in g
    with pytest.raises(TypeError) as caught:
        5 in g
    assert caught.value.__notes__ == ["while processing 'node'"]


def test_self_loop_counts_twice_in_degree(ledger):
    g = load(ledger, start="d")
    assert (g.degree("d"), g.edge_count(), g.weighted_degree("d")) == (2, 1, 8.0)


def test_node_data_content_follows_the_load(ledger):
    bare, full = load(ledger), load(ledger, content=True)
    assert bare.node("c").content is None and bare.node("a").content is None
    assert full.node("c").content == "about c" and full.node("a").content == ""
    n = full.node("a")
    assert (n.title, n.embedding_model, n.valid_from, n.valid_to) == ("A", None, dt.datetime(2024, 5, 1, 10, tzinfo=UTC), None)
    assert repr(n) == '<orlith.NodeData title="A">'
    assert bare.node("a") != n


def test_to_dict_copies_the_graph(ledger):
    g = load(ledger)
    d = g.to_dict()
    assert list(d) == ["nodes", "out_adj", "in_adj"]
    assert list(d["nodes"]) == ["a", "b", "c"]
    assert d["nodes"]["a"] == g.node("a") and d["nodes"]["a"] is not g.node("a")
    assert list(d["out_adj"]) == ["a", "b", "c"] and list(d["in_adj"]) == ["a", "b"]
    assert d["in_adj"]["a"] == g.in_edges("a")


def test_paths(ledger):
    g = load(ledger)
    assert g.dijkstra("c") == {"a": 1.0, "b": 3.5, "c": 0.0}
    assert list(g.dijkstra("c")) == ["a", "b", "c"]
    assert g.dijkstra("zz") == {}
    assert g.astar("a", "a") == (0.0, ["a"])
    assert g.astar("c", "b") == (3.5, ["c", "a", "b"])
    assert g.astar("a", "c") is None
    assert g.astar("c", "b", heuristic=lambda node, goal: 0) == (3.5, ["c", "a", "b"])


def test_astar_heuristic_failures(ledger):
    g = load(ledger)
    calls = []

    def refuse(node, goal):
        calls.append(node)
        raise KeyError(node)

    with pytest.raises(KeyError):
        g.astar("c", "b", heuristic=refuse)
    assert calls == ["c"]
    with pytest.raises(ValueError) as caught:
        g.astar("c", "b", heuristic=lambda node, goal: float("nan"))
    assert str(caught.value).startswith('heuristic("c", "b") returned NaN; it must be a finite number.')
    with pytest.raises(ValueError, match=r"returned -inf;"):
        g.astar("c", "b", heuristic=lambda node, goal: float("-inf"))
    with pytest.raises(TypeError):
        g.astar("c", "b", heuristic=lambda node, goal: "far")
    never = []
    assert g.astar("c", "zz", heuristic=lambda node, goal: never.append(node)) is None and never == []


def test_structure(ledger):
    g = load(ledger)
    assert g.scc() == [["a", "b"], ["c"]]
    assert g.k_core(1) == {"a", "b", "c"} and g.k_core(4) == set()
    communities = g.louvain()
    assert list(communities) == ["a", "b", "c"] and all(type(v) is int for v in communities.values())
    # With a<->b (3.5) and c->a (1) of 4.5, splitting c off scores 7/9 - (8/9)^2 - (1/9)^2
    # = -2/81 against 0 for one community, so Louvain keeps one.
    assert len(set(communities.values())) == 1 and g.modularity(communities) == pytest.approx(0.0)
    assert g.modularity({"a": 0, "b": 0, "c": 1}) == pytest.approx(-2 / 81)
    assert g.modularity({}) == g.modularity({"zz": 3})
    # Keys in any order, outsiders among them, and numbers past the node count.
    assert g.modularity({"zz": 0, "c": 1 << 63, "b": 5, "a": 5}) == g.modularity({"a": 0, "b": 0, "c": 1})


@pytest.mark.parametrize(
    "call, error, param",
    [
        (lambda g: g.k_core(-1), OverflowError, "k"),
        (lambda g: g.k_core(1.0), TypeError, "k"),
        (lambda g: g.modularity({"a": -1}), OverflowError, "communities"),
        (lambda g: g.modularity({"a": "x"}), TypeError, "communities"),
        (lambda g: g.modularity({1: 0}), TypeError, "communities"),
        (lambda g: g.modularity({"\ud800": 0}), UnicodeEncodeError, "communities"),
        (lambda g: g.modularity([("a", 0)]), TypeError, "communities"),
        (lambda g: g.dijkstra(b"a"), TypeError, "start"),
        (lambda g: g.astar("a", None), TypeError, "goal"),
        (lambda g: g.node(1), TypeError, "node"),
    ],
)
def test_algorithm_argument_refusals(ledger, call, error, param):
    with pytest.raises(error) as caught:
        call(load(ledger))
    assert caught.value.__notes__ == [f"while processing '{param}'"]


def test_subgraph_outlives_its_handle(tmp_path):
    db = _orlith.Database.open(str(tmp_path / "ledger.db"))
    db.upsert_concept(concept("a"))
    db.upsert_concept(concept("b"))
    db.assert_edge(edge("a", "b"))
    g = load(db, start="a")
    db.close()
    assert g.dijkstra("a") == {"a": 0.0, "b": 1.0}


def test_reconstructed_state(ledger):
    state = ledger.reconstruct(None)
    assert set(state.concepts) == {"a", "b", "c", "d"}
    attrs = state.concepts["c"]
    assert (attrs.id, attrs.title, attrs.content, attrs.embedding_model) == ("c", "C", "about c", None)
    assert repr(attrs) == '<orlith.NodeAttributes id="c" title="C">'
    assert state.concepts["c"] == attrs and state.concepts["c"] is not attrs
    assert ("a", "b", "KNOWS", dt.datetime(2024, 5, 1, 10, tzinfo=UTC), None, "main") in state.edges
    assert len(state.edges) == 4 and not state.predates_recorded_history
    assert repr(state).endswith("concepts=4 edges=4>")


def test_state_before_the_first_write(db):
    state = db.reconstruct("2000-01-01T00:00:00Z")
    assert (state.concepts, state.edges, state.predates_recorded_history) == ({}, [], True)
    assert repr(state) == (
        "<orlith.MaterializedState at=2000-01-01T00:00:00.000000Z concepts=0 edges=0 predates_recorded_history>")


def test_lineages_and_diffs(ledger):
    feature = ledger.fork("feature")
    assert (feature.id, feature.parent, feature.is_main) == ("feature", "main", False)
    assert feature.forked_at == feature.created_at
    at = feature.forked_at.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    assert repr(feature) == f"<orlith.Branch feature from main at {at}>"
    ledger.assert_edge(edge("a", "c", 0.5, branch="feature"))
    first, second = ledger.diff("feature", "main"), ledger.diff("feature", "main")
    assert first == second and first[0] is not second[0]
    row = first[0]
    assert (row.source_id, row.target_id, row.edge_type, row.weight, row.branch_id) == ("a", "c", "KNOWS", 0.5, "feature")
    assert repr(row) == '<orlith.Divergence a->c type="KNOWS" on feature w=0.5>'
    assert ledger.diff("main", "main") == []


def test_branches_list_the_trunk_then_forks_in_creation_order(tmp_path):
    clock = _orlith._FakeClock("2025-03-01T00:00:00Z")
    with _orlith.Database._open_with_clock(str(tmp_path / "b.db"), clock, snapshot_every_entries=None) as db:
        (trunk,) = db.branches()
        assert (trunk.id, trunk.parent, trunk.forked_at, trunk.is_main) == ("main", None, None, True)
        assert repr(trunk) == "<orlith.Branch main (trunk)>"
        forks = []
        for name, parent in [("zeta", "main"), ("alpha", "main"), ("beta", "zeta")]:
            forks.append((name, parent, clock.peek(), False))
            db.fork(name, parent)
            clock.advance(60)
        listed = db.branches()
        assert [(b.id, b.parent, b.forked_at, b.is_main) for b in listed] == [("main", None, None, True)] + forks
        assert [repr(b) for b in listed[1:]] == [
            f"<orlith.Branch {name} from {parent} at {at:%Y-%m-%dT%H:%M:%S.%fZ}>" for name, parent, at, _ in forks]
        # An archived lineage is no longer listed.
        db.archive_branch("alpha")
        assert [b.id for b in db.branches()] == ["main", "zeta", "beta"]


def test_metrics(tmp_path):
    db = _orlith.Database.open(str(tmp_path / "ledger.db"))
    fresh = db.metrics()
    assert (fresh.kinds, fresh.turns, fresh.longest, fresh.violations(), fresh.exempt_costs()) == ([], 0, None, [], [])
    assert repr(fresh) == "<orlith.MetricsSnapshot turns=0 violations=0>"
    db.upsert_concept(concept("a"))
    db.upsert_concept(concept("b"))
    db.assert_edge(edge("a", "b"))
    after = db.metrics()
    db.close()
    kinds = {k.kind: k for k in after.kinds}
    assert kinds["assert_edge"].turns == 1 and kinds["upsert_concept"].turns == 2
    for k in after.kinds:
        assert len(k.buckets) == 10 and sum(k.buckets) == k.turns
        assert isinstance(k.mean, dt.timedelta) and k.longest >= k.mean
    assert after.turns == 3 and after.depth_samples >= 3
    assert repr(kinds["assert_edge"]) == "<orlith.KindMetrics assert_edge turns=1 over_budget=0>"


def test_rebuild_reports_compare_by_value(ledger):
    first, second = ledger.rebuild_current(), ledger.rebuild_current()
    assert first == second and (first.rows_rebuilt, first.drift_after) == (4, 0)
    assert first != (4, 0)
    assert repr(first) == "<orlith.RebuildReport rows=4 drift_after=0>"
    with pytest.raises(TypeError):
        first < second
