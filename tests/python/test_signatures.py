"""What inspect, help() and a call that fits no signature tell about the package's
callables: every public one has a signature, methods keep their parameters once bound,
and a wrong call names the types each parameter accepts."""

import inspect
import pydoc

import pytest

import orlith


def _public_callables():
    for name in orlith.__all__:
        value = getattr(orlith, name)
        if callable(value):
            yield name, value
        if isinstance(value, type) and not issubclass(value, BaseException):
            for attr in dir(value):
                member = getattr(value, attr)
                if not attr.startswith("_") and callable(member) and not isinstance(member, type):
                    yield f"{name}.{attr}", member


def test_every_public_callable_has_a_signature_and_a_docstring():
    walked = dict(_public_callables())
    for name, value in walked.items():
        inspect.signature(value)
        assert (value.__doc__ or "").strip(), name
    # 53 exceptions, 26 classes, 3 functions and the classes' 73 public methods.
    assert len(walked) == 152


SIGNATURES = [
    (orlith.Database.open,
     "(path, *, snapshot_every_entries=Ellipsis, snapshot_poll_seconds=5.0, wal_autocheckpoint=None, "
     "writer_cache_size=None, reader_cache_size=None, future_stamps=None)"),
    (orlith.Database.close, "(self, /, timeout=None)"),
    (orlith.Database.bulk_import, "(self, /, edges, *, progress=None, cancel=None)"),
    (orlith.Database.hybrid_search,
     "(self, /, model, query_text, query_vector, *, top_k=10, depth=None, rrf_k=None, raw=False, as_of_valid=None, "
     "half_life=None)"),
    (orlith.Database.fork, "(self, /, name, frm='main')"),
    (orlith.Subgraph.astar, "(self, /, start, goal, heuristic=None)"),
    (orlith.ConceptUpsert,
     "(id, title, *, valid_from, content=Ellipsis, embedding_model=None, valid_to=None, retired=False, branch=None)"),
    (orlith.ConceptUpsert.__init__,
     "(self, /, id, title, *, valid_from, content=Ellipsis, embedding_model=None, valid_to=None, retired=False, "
     "branch=None)"),
    (orlith.EdgeAssertion,
     "(source, target, edge_type, *, valid_from, valid_to=None, weight=1.0, properties=Ellipsis, branch=None)"),
    (orlith.Annotation, "(concept_id, label, value)"),
    (orlith.Interval, "(valid_from, valid_to=None)"),
    (orlith.ReadPlan, "(*, branch=None, valid=None, recorded=None, limit=None)"),
    (orlith.CancelToken, "()"),
    (orlith.estimate_bulk_hold, "(edges)"),
    # Classes without a constructor take what their refusing __new__ takes; exceptions
    # what Exception takes.
    (orlith.Database, "(*args, **kwargs)"),
    (orlith.NotFoundError, "(*args)"),
]


@pytest.mark.parametrize("callable_, signature", SIGNATURES, ids=[s[1][:30] for s in SIGNATURES])
def test_representative_signatures(callable_, signature):
    assert str(inspect.signature(callable_)) == signature


def test_bound_methods_keep_their_parameters(tmp_path):
    # pybind11's own method objects made inspect drop one parameter too many once bound:
    # db.close read "()" and a bound method without parameters raised.
    token = orlith.CancelToken()
    with orlith.Database.open(tmp_path / "k.db", snapshot_every_entries=None) as db:
        assert str(inspect.signature(db.close)) == "(timeout=None)"
        assert str(inspect.signature(db.traverse_ids)).startswith("(start_node, *, max_depth=2,")
    assert str(inspect.signature(token.cancel)) == "()"
    assert (orlith.Database.close.__qualname__, orlith.Database.close.__name__) == ("Database.close", "close")
    assert repr(orlith.Database.close) == "<method 'close' of 'orlith.Database' objects>"
    assert orlith.Database.close.__text_signature__ == "($self, timeout=None)"
    assert not hasattr(orlith.Database.close, "__self__")


def test_help_shows_the_constructor_and_the_class_text():
    text = pydoc.render_doc(orlith.ConceptUpsert, renderer=pydoc.plaintext)
    assert "__init__(self, /, id, title, *, valid_from, content=Ellipsis," in text
    assert "The full desired state of one concept" in text
    assert orlith.Database.__doc__.startswith("An Orlith ledger handle: the one object through which Python")
    assert "\n\nThreads: one handle serves any number of threads at once." in orlith.Database.__doc__


def test_a_call_that_fits_no_signature_names_the_accepted_types():
    with pytest.raises(TypeError) as caught:
        orlith.Interval()
    assert str(caught.value) == (
        "__init__(): incompatible constructor arguments. The following argument types are supported:\n"
        "    1. orlith.Interval(valid_from: datetime.datetime | str | None, "
        "valid_to: datetime.datetime | str | None = None)\n\n"
        "Invoked with: "
    )
    with pytest.raises(TypeError) as caught:
        orlith.Database.open("k.db", snapshot_every=5)
    assert str(caught.value).split("\n")[1] == (
        "    1. (path: str | os.PathLike[str], *, snapshot_every_entries: int | None = 10000, "
        "snapshot_poll_seconds: float = 5.0, wal_autocheckpoint: int | typing.Literal['disabled'] | None = None, "
        "writer_cache_size: int | None = None, reader_cache_size: int | None = None, "
        "future_stamps: float | typing.Literal['allow'] | None = None) -> orlith.Database"
    )
    # The binding still converts what pybind11 lets through, naming the parameter.
    with pytest.raises(TypeError) as caught:
        orlith.Annotation(5, "kcore.shell", "1")
    assert (str(caught.value), caught.value.__notes__) == ("expected str, got int", ["while processing 'concept_id'"])
