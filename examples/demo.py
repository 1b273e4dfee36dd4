"""A short tour of the ledger from Python: write concepts and edges, fork a lineage,
walk, search by keyword, read a past belief, close."""

import datetime as dt
import pathlib
import tempfile

import orlith

UTC = dt.timezone.utc


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "tour.db"
        with orlith.Database.open(path) as db:
            print(f"orlith {orlith.__version__}: opened {db.path} at schema version {db.schema_version}")

            since = dt.datetime(2024, 1, 1, tzinfo=UTC)
            for cid, title, content in [
                ("ada", "Ada Lovelace", "wrote the first published algorithm for the analytical engine"),
                ("babbage", "Charles Babbage", "designed the analytical engine"),
                ("engine", "Analytical Engine", "a proposed mechanical general-purpose computer"),
            ]:
                db.upsert_concept(orlith.ConceptUpsert(cid, title, content=content, valid_from=since))
            written = db.write_bulk_atomic([
                orlith.EdgeAssertion("ada", "engine", "DESCRIBED", valid_from=since),
                orlith.EdgeAssertion("babbage", "engine", "DESIGNED", valid_from=since),
                orlith.EdgeAssertion("ada", "babbage", "COLLABORATED", valid_from=since, weight=0.8),
            ])
            print(f"wrote 3 concepts and {written} edges under one stamp")

            # The instant of the batch's stamp, as the ledger file holds it.
            believed_before = db.diagnostic_query("SELECT max(recorded_at) FROM links")[0][0]

            branch = db.fork("what-if")
            db.assert_edge(orlith.EdgeAssertion("babbage", "ada", "MENTORED", valid_from=since, branch="what-if"))
            print(f"forked {branch.id!r} from {branch.parent!r}; it adds:",
                  [(d.source_id, d.edge_type, d.target_id) for d in db.diff("what-if", "main")])

            print("walk from ada on main:", db.traverse_ids("ada"))
            print("walk from babbage on what-if:", db.traverse_ids("babbage", branch="what-if"))
            for node in db.traverse("ada", max_depth=1, attribute_mode=orlith.AttributeMode.CURRENT):
                print(f"  {node.id}: {node.title}")

            print("keyword 'analytical engine':", [cid for cid, _ in db.keyword_search("analytical engine")])

            # Ada and Babbage stop working together; the past belief is kept.
            db.retire_edge("ada", "babbage", "COLLABORATED", since, dt.datetime(2024, 6, 1, tzinfo=UTC))
            later = dt.datetime(2024, 9, 1, tzinfo=UTC)
            print("ada's edges on 2024-09-01 as believed now:",
                  [e[:3] for e in db.query_as_of_edges(later) if e[0] == "ada"])
            print("walk from ada on 2024-09-01 as believed now:", db.traverse_ids("ada", as_of_valid=later))
            print("the same walk as believed before the retirement:",
                  db.traverse_ids("ada", as_of_valid=later, as_of_recorded=believed_before))
            state = db.reconstruct(None)
            print(f"reconstructed: {state}")
        print(f"closed: {db.is_closed}")


if __name__ == "__main__":
    main()
