"""A typed tour of the package's main calls. test_typing.py type-checks it with mypy in
strict mode against the installed stubs, and runs it, so the stubs and the module are
held to the same code."""

from __future__ import annotations

import datetime as dt
import pathlib

import orlith

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)


def tour(path: pathlib.Path) -> list[str]:
    seen: list[str] = []
    with orlith.Database.open(path, snapshot_every_entries=None) as db:
        concepts = [orlith.ConceptUpsert(cid, cid.upper(), valid_from=T0, content=f"about {cid}") for cid in "abc"]
        written: int = db.write_concepts(concepts, progress=lambda report: seen.append(f"chunk {report['rows']}"))
        db.assert_edge(orlith.EdgeAssertion("a", "b", "NEXT", valid_from=T0, weight=2.0))
        rows = db.write_bulk_atomic([orlith.EdgeAssertion("b", "c", "NEXT", valid_from="2024-01-01T00:00:00Z")])
        seen.append(f"written {written} + {rows}")

        ids: list[str] = db.traverse_ids("a", max_depth=3, edge_types=["NEXT"])
        reached, truncated = db.traverse_ids_explained("a", limit=1)
        seen.append(f"walk {ids} {reached} {truncated}")
        texts = db.traverse("a", attribute_mode=orlith.AttributeMode.CURRENT, as_of_valid=T0)
        seen.append("titles " + " ".join(node.title for node in texts))

        graph: orlith.Subgraph = db.load_subgraph("a", 2, 1 << 20, content=True)
        found = graph.astar("a", "c", heuristic=lambda node, goal: 0.0)
        seen.append(f"path {found}")
        seen.append(f"dijkstra {graph.dijkstra('a')}")

        db.register_model("m", 2)
        db.upsert_embeddings("m", [("a", [1.0, 0.0]), ("b", b"\x00\x00\x80?\x00\x00\x00\x00")])
        hits = db.search_vector("m", [1.0, 0.0], top_k=1)
        seen.append(f"nearest {[(hit.concept_id, hit.score) for hit in hits]}")
        keyword: list[tuple[str, float]] = db.keyword_search("about", top_k=5, as_of_valid=T0, half_life=3600.0)
        seen.append(f"keywords {sorted(cid for cid, _ in keyword)}")

        branch = db.fork("draft")
        db.retire_edge("a", "b", "NEXT", T0, T0 + dt.timedelta(days=1), branch=branch.id)
        divergences = db.diff("draft", "main")
        seen.append(f"diff {[(d.source_id, d.valid_to) for d in divergences]}")
        edges = db.edges(orlith.ReadPlan(branch="draft", valid=T0 + dt.timedelta(days=2)))
        seen.append(f"draft edges {[(source, target) for source, target, *_ in edges]}")

        state = db.reconstruct(None)
        seen.append(f"state {sorted(state.concepts)} {state.predates_recorded_history}")
        report: orlith.CheckpointReport = db.checkpoint()
        seen.append(f"checkpoint busy={report.busy}")
        try:
            db.traverse_ids("a", branch="nowhere")
        except orlith.UnknownBranchError as refusal:
            seen.append(f"refused {refusal.branch} written={refusal.written}")
    return seen


if __name__ == "__main__":
    import sys
    import tempfile

    with tempfile.TemporaryDirectory() as directory:
        print("\n".join(tour(pathlib.Path(directory) / sys.argv[-1])))
