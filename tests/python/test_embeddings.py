"""Searches over embeddings written through upsert_embeddings, each checked against a
brute-force cosine over the same rows computed here: plain, at a valid instant, after
a retirement, fused with the keyword arm, and filtered by a walk."""

import numpy as np
import pytest

import orlith

T0 = "2024-01-01T00:00:00Z"
T1 = "2024-06-01T00:00:00Z"
MID = "2024-03-01T00:00:00Z"
LATER = "2024-09-01T00:00:00Z"
DIM = 16
COUNT = 40
RRF_K = 60


@pytest.fixture
def ledger(tmp_path):
    """c0..c39 with a vector each; the odd ones are valid only until T1; c7 and c12
    mention "orchid"; c0 points at c1..c15."""
    rng = np.random.default_rng(7)
    vectors = {f"c{i}": rng.standard_normal(DIM).astype("<f4") for i in range(COUNT)}
    db = orlith.Database.open(tmp_path / "k.db", snapshot_every_entries=None)
    db.write_concepts([
        orlith.ConceptUpsert(cid, cid.upper(), valid_from=T0, valid_to=T1 if i % 2 else None,
                             content="an orchid in bloom" if i in (7, 12) else "plain text", embedding_model="m")
        for i, cid in enumerate(vectors)])
    db.write_bulk_atomic([orlith.EdgeAssertion("c0", f"c{i}", "NEAR", valid_from=T0) for i in range(1, 16)])
    db.register_model("m", DIM)
    # Half as lists of floats, half as packed float32 bytes.
    rows = [(cid, v.tolist() if i % 2 else v.tobytes()) for i, (cid, v) in enumerate(vectors.items())]
    assert db.upsert_embeddings("m", rows) == COUNT
    yield db, vectors, rng.standard_normal(DIM).astype("<f4")
    db.close()


def brute_force(vectors, query, ids):
    """(id, cosine distance) of `ids`, nearest first, ties by id."""
    q = query.astype(np.float64)
    scored = []
    for cid in ids:
        v = vectors[cid].astype(np.float64)
        scored.append((cid, 1.0 - float(v @ q) / (np.linalg.norm(v) * np.linalg.norm(q))))
    return sorted(scored, key=lambda hit: (hit[1], hit[0]))


def visible(vectors, instant, retired=()):
    """The concepts a search sees: not retired, and at an instant valid then (all
    before T1, the even ones from T1 on)."""
    return [cid for cid in vectors
            if cid not in retired and (instant is None or instant < T1 or int(cid[1:]) % 2 == 0)]


def assert_ranked(hits, expected):
    assert [h.concept_id for h in hits] == [cid for cid, _ in expected]
    assert [h.score for h in hits] == pytest.approx([score for _, score in expected], abs=1e-5)


def fused(vector_ids, keyword_ids, top_k):
    """Reciprocal-rank fusion of the two arms: (id, score, vector rank, keyword rank)."""
    ranks = {}
    for arm, ids in enumerate((vector_ids, keyword_ids)):
        for rank, cid in enumerate(ids, start=1):
            ranks.setdefault(cid, [None, None])[arm] = rank
    scored = [(cid, sum(1 / (RRF_K + r) for r in pair if r), *pair) for cid, pair in ranks.items()]
    return sorted(scored, key=lambda hit: (-hit[1], hit[0]))[:top_k]


def retire_nearest_walked(db, vectors, query):
    """Retires c12 (an "orchid") and the walked concept nearest the query."""
    nearest = brute_force(vectors, query, [f"c{i}" for i in range(1, 16) if i != 12])[0][0]
    for cid in ("c12", nearest):
        i = int(cid[1:])
        db.upsert_concept(orlith.ConceptUpsert(cid, cid.upper(), valid_from=T0, valid_to=T1 if i % 2 else None,
                                               retired=True))
    return {"c12", nearest}


SCENARIOS = {"now": (None, False), "before T1": (MID, False), "after T1": (LATER, False), "retired": (None, True)}


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_vector_search_ranks_as_brute_force(ledger, scenario):
    db, vectors, query = ledger
    instant, retire = SCENARIOS[scenario]
    retired = retire_nearest_walked(db, vectors, query) if retire else set()
    expected = brute_force(vectors, query, visible(vectors, instant, retired))
    assert_ranked(db.search_vector("m", query.tolist(), top_k=COUNT, as_of_valid=instant), expected)
    assert_ranked(db.search_vector("m", query.tobytes(), top_k=5, as_of_valid=instant), expected[:5])


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_hybrid_search_fuses_the_brute_force_ranking(ledger, scenario):
    db, vectors, query = ledger
    instant, retire = SCENARIOS[scenario]
    retired = retire_nearest_walked(db, vectors, query) if retire else set()
    ids = visible(vectors, instant, retired)
    vector_ids = [cid for cid, _ in brute_force(vectors, query, ids)]
    keyword_ids = [h[0] for h in db.keyword_search("orchid", as_of_valid=instant)]
    assert sorted(keyword_ids) == [cid for cid in ("c12", "c7") if cid in ids]
    hits = db.hybrid_search("m", "orchid", query.tolist(), top_k=12, as_of_valid=instant)
    expected = fused(vector_ids, keyword_ids, 12)
    assert [(h.concept_id, h.vector_rank, h.keyword_rank) for h in hits] == [(c, v, k) for c, _, v, k in expected]
    assert [h.score for h in hits] == pytest.approx([score for _, score, _, _ in expected])


@pytest.mark.parametrize("strategy", [orlith.FilterStrategy.POST_FILTER, orlith.FilterStrategy.PRE_FILTER_CTE])
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_filtered_search_ranks_the_walked_concepts(ledger, scenario, strategy):
    db, vectors, query = ledger
    instant, retire = SCENARIOS[scenario]
    retired = retire_nearest_walked(db, vectors, query) if retire else set()
    # The walk follows the edges; the search keeps the walked concepts it can see.
    reached = db.traverse_ids("c0", max_depth=1, as_of_valid=instant)
    candidates = [cid for cid in reached if cid in visible(vectors, instant, retired)]
    assert len(candidates) == {"now": 16, "before T1": 16, "after T1": 8, "retired": 14}[scenario]
    hits, plan = db.search_filtered("m", query.tolist(), "c0", max_depth=1, top_k=6, strategy=strategy,
                                    as_of_valid=instant)
    assert_ranked(hits, brute_force(vectors, query, candidates)[:6])
    assert plan.strategy == strategy


def test_a_vector_stored_again_replaces_the_old_one(ledger):
    db, vectors, query = ledger
    db.upsert_embeddings("m", [("c3", (-query).tolist())])
    vectors["c3"] = -query
    hits = db.search_vector("m", query.tolist(), top_k=COUNT)
    assert_ranked(hits, brute_force(vectors, query, list(vectors)))
    assert (hits[-1].concept_id, hits[-1].score) == ("c3", pytest.approx(2.0))
