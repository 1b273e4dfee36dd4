"""The result classes: their Python face, and the two that exist without a Database
(ReadPlan, which callers build, and the FilterStrategy members)."""

import datetime as dt

import pytest

import _orlith
from orlith import OPEN, FilterStrategy, InvalidBranchIdError, InvalidTimestampError, ReadPlan

UTC = dt.timezone.utc
T0 = "2024-05-01T10:00:00.000000Z"

RESULT_CLASSES = [
    "NodeAttributes", "NodeData", "EdgeRef", "Subgraph", "MaterializedState", "ArchiveReport", "RehydrateReport",
    "ChainCheck", "RebuildReport", "KindMetrics", "MetricsSnapshot", "CheckpointReport", "VectorHit", "FilterStrategy", "CostEstimate",
    "Branch", "Divergence",
]


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_results_cannot_be_made_from_python(name):
    with pytest.raises(TypeError):
        getattr(_orlith, name)()


def test_constants_are_the_engines():
    assert _orlith.RRF_K == 60 and type(_orlith.RRF_K) is int
    assert _orlith.CHAIN_CHECK_SAMPLE_LIMIT == 32 and type(_orlith.CHAIN_CHECK_SAMPLE_LIMIT) is int
    assert _orlith.BUCKET_BOUNDS_MICROS == [100, 300, 1000, 3000, 10000, 30000, 100000, 300000, 1000000]
    assert all(type(b) is int for b in _orlith.BUCKET_BOUNDS_MICROS)


def test_subgraph_text_signatures():
    expected = {
        "out_edges": "($self, node)", "in_edges": "($self, node)", "degree": "($self, node)",
        "weighted_degree": "($self, node)", "total_weight": "($self)", "edge_count": "($self)",
        "estimated_bytes": "($self)", "is_closed": "($self)", "node": "($self, node)", "to_dict": "($self)",
        "dijkstra": "($self, start)", "astar": "($self, start, goal, heuristic=None)", "scc": "($self)",
        "k_core": "($self, k)", "modularity": "($self, communities)", "louvain": "($self)",
    }
    for name, signature in expected.items():
        assert getattr(_orlith.Subgraph, name).__text_signature__ == signature, name
    assert _orlith.MetricsSnapshot.violations.__text_signature__ == "($self)"
    assert _orlith.MetricsSnapshot.exempt_costs.__text_signature__ == "($self)"
    assert _orlith.ChainCheck.diverged.__text_signature__ == "($self)"
    assert _orlith.CheckpointReport.is_complete.__text_signature__ == "($self)"


# ---- FilterStrategy

POST, PRE = FilterStrategy.POST_FILTER, FilterStrategy.PRE_FILTER_CTE


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (POST, POST, True), (POST, PRE, False), (POST, 0, True), (PRE, 1, True), (PRE, True, True),
        (POST, False, True), (POST, 1, False), (PRE, 2**70, False), (POST, "POST_FILTER", False), (POST, 0.0, False),
    ],
)
def test_filter_strategy_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_filter_strategy_members():
    assert FilterStrategy.POST_FILTER is POST and FilterStrategy.PRE_FILTER_CTE is PRE
    assert (int(POST), int(PRE)) == (0, 1)
    assert repr(POST) == str(POST) == "FilterStrategy.POST_FILTER"
    assert repr(PRE) == "FilterStrategy.PRE_FILTER_CTE"
    with pytest.raises(TypeError):
        POST < PRE
    with pytest.raises(TypeError):
        hash(POST)
    with pytest.raises(TypeError):
        [10, 20][PRE]
    assert FilterStrategy.__doc__.startswith("Which way `search_filtered` combined the vector index and the traversal.")


# ---- ReadPlan


@pytest.mark.parametrize(
    "kwargs, shown",
    [
        ({}, "ReadPlan(branch=None, valid=None, recorded=None, limit=None)"),
        ({"branch": "main", "limit": 5},
         'ReadPlan(branch=Some("main"), valid=None, recorded=None, limit=Some(5))'),
        ({"valid": dt.datetime(2024, 5, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=2))), "recorded": T0},
         'ReadPlan(branch=None, valid=Some("2024-05-01T10:00:00.000000Z"), '
         'recorded=Some("2024-05-01T10:00:00.000000Z"), limit=None)'),
        ({"branch": 'say "hi"\\'}, 'ReadPlan(branch=Some("say \\"hi\\"\\\\"), valid=None, recorded=None, limit=None)'),
        ({"valid": OPEN}, 'ReadPlan(branch=None, valid=Some("9999-12-31T23:59:59.999999Z"), recorded=None, limit=None)'),
    ],
)
def test_read_plan_representation(kwargs, shown):
    assert repr(ReadPlan(**kwargs)) == shown


def test_read_plan_getters():
    plan = ReadPlan(branch="feature", valid=T0, recorded=T0, limit=0)
    at = dt.datetime(2024, 5, 1, 10, tzinfo=UTC)
    assert (plan.branch, plan.valid, plan.recorded, plan.limit) == ("feature", at, at, 0)
    assert (ReadPlan().branch, ReadPlan().valid, ReadPlan().recorded, ReadPlan().limit) == (None,) * 4
    # The open end is stored as given and reads back as "no instant".
    assert ReadPlan(valid=OPEN).valid is None
    assert ReadPlan(limit=2**64 - 1).limit == 2**64 - 1
    with pytest.raises(AttributeError):
        plan.limit = 3


def test_read_plan_equality():
    assert ReadPlan() == ReadPlan()
    assert ReadPlan(branch="main") != ReadPlan()
    assert ReadPlan(limit=1) != ReadPlan(limit=2)
    assert ReadPlan(valid=T0) == ReadPlan(valid=dt.datetime(2024, 5, 1, 10, tzinfo=UTC))
    assert ReadPlan() != (None, None, None, None)
    with pytest.raises(TypeError):
        ReadPlan() < ReadPlan()
    with pytest.raises(TypeError):
        hash(ReadPlan())


@pytest.mark.parametrize(
    "kwargs, error, note",
    [
        ({"limit": -1}, OverflowError, "limit"),
        ({"limit": 2**64}, OverflowError, "limit"),
        ({"limit": 1.5}, TypeError, "limit"),
        ({"limit": "3"}, TypeError, "limit"),
        ({"branch": 5}, TypeError, "branch"),
        ({"branch": ""}, InvalidBranchIdError, None),
        ({"branch": " main"}, InvalidBranchIdError, None),
        ({"valid": dt.datetime(2024, 5, 1)}, InvalidTimestampError, None),
        ({"recorded": "yesterday"}, InvalidTimestampError, None),
        ({"valid": 5}, TypeError, None),
    ],
)
def test_read_plan_refusals(kwargs, error, note):
    with pytest.raises(error) as caught:
        ReadPlan(**kwargs)
    if note is not None:
        assert caught.value.__notes__ == [f"while processing '{note}'"]


def test_read_plan_is_keyword_only():
    assert ReadPlan.__text_signature__ == "(*, branch=None, valid=None, recorded=None, limit=None)"
    with pytest.raises(TypeError):
        ReadPlan("main")
    with pytest.raises(TypeError):
        ReadPlan(lineage="main")
