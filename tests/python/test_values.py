"""The value classes callers build and hand to Database methods."""

import array
import datetime as dt
import struct

import pytest

import _orlith
import orlith
from orlith import OPEN, Annotation, AttributeMode, ConceptUpsert, EdgeAssertion, Interval

UTC = dt.timezone.utc
T0 = "2024-05-01T10:00:00.000000Z"
T1 = "2024-06-01T10:00:00.000000Z"


def edge(**kw):
    args = dict(valid_from=T0)
    args.update(kw)
    return EdgeAssertion("a", "b", "KNOWS", **args)


def concept(**kw):
    args = dict(valid_from=T0)
    args.update(kw)
    return ConceptUpsert("c1", "Socrates", **args)


def test_text_signatures():
    assert EdgeAssertion.__text_signature__ == (
        "(source, target, edge_type, *, valid_from, valid_to=None, weight=1.0, properties=..., branch=None)")
    assert ConceptUpsert.__text_signature__ == (
        "(id, title, *, valid_from, content=..., embedding_model=None, valid_to=None, retired=False, branch=None)")
    assert Annotation.__text_signature__ == "(concept_id, label, value)"
    assert Interval.__text_signature__ == "(valid_from, valid_to=None)"
    assert _orlith._coerce_embedding.__text_signature__ == "(obj)"


def test_edge_defaults_and_representation():
    e = edge()
    assert (e.source, e.target, e.edge_type) == ("a", "b", "KNOWS")
    assert e.valid_from == dt.datetime(2024, 5, 1, 10, tzinfo=UTC)
    assert (e.valid_to, e.weight, e.properties, e.branch) == (None, 1.0, "{}", None)
    assert repr(e) == ('EdgeAssertion("a" -> "b", "KNOWS", valid_from="2024-05-01T10:00:00.000000Z", '
                       'valid_to="9999-12-31T23:59:59.999999Z", weight=1)')
    assert "weight=0.25)" in repr(edge(weight=0.25))


def test_edge_equality():
    assert edge(valid_from="2024-05-01T10:00:00Z") == edge()
    assert edge(valid_to=OPEN) == edge()
    assert edge(branch="main") != edge()
    assert edge(weight=float("nan")) != edge(weight=float("nan"))
    assert edge() != "not an edge" and not (edge() == 1)
    with pytest.raises(TypeError):
        hash(edge())
    with pytest.raises(TypeError):
        edge() < edge()


@pytest.mark.parametrize("kw,error", [
    (dict(source=""), orlith.InvalidIdError),
    (dict(target="x|y"), orlith.InvalidIdError),
    (dict(edge_type="knows"), orlith.InvalidEdgeTypeError),
    (dict(source="", valid_from="yesterday"), orlith.InvalidTimestampError),
    (dict(valid_to=dt.datetime(2024, 1, 1)), orlith.InvalidTimestampError),
    (dict(branch=" main"), orlith.InvalidBranchIdError),
])
def test_edge_refusals(kw, error):
    args = dict(source="a", target="b", edge_type="KNOWS", valid_from=T0)
    args.update(kw)
    with pytest.raises(error) as info:
        EdgeAssertion(**args)
    assert info.value.written is None


@pytest.mark.parametrize("ctor,kw,param", [
    (EdgeAssertion, dict(source=1, target="b", edge_type="T", valid_from=None), "source"),
    (EdgeAssertion, dict(source="a", target="b", edge_type="T", valid_from=None, weight="1"), "weight"),
    (EdgeAssertion, dict(source="a", target="b", edge_type="T", valid_from=None, properties={}), "properties"),
    (EdgeAssertion, dict(source="a", target="b", edge_type="T", valid_from=None, branch=3), "branch"),
    (ConceptUpsert, dict(id="c", title="t", valid_from=None, retired=1), "retired"),
    (ConceptUpsert, dict(id="c", title="t", valid_from=None, embedding_model=b"m"), "embedding_model"),
    (Annotation, dict(concept_id="c", label="l", value=1), "value"),
])
def test_argument_conversion_names_the_parameter(ctor, kw, param):
    with pytest.raises(TypeError) as info:
        ctor(**kw)
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_missing_and_positional_keyword_only_arguments():
    with pytest.raises(TypeError):
        EdgeAssertion("a", "b", "T")  # valid_from is required
    with pytest.raises(TypeError):
        EdgeAssertion("a", "b", "T", T0)  # ... and keyword-only


def test_valid_from_none_is_the_open_end():
    for value in (edge(valid_from=None), concept(valid_from=None), Interval(None)):
        assert value.valid_from is None


def test_on_branch_copies():
    e = edge(branch="alt")
    moved = e.on_branch("other")
    assert (moved.branch, e.branch) == ("other", "alt")
    assert moved == edge(branch="other")
    with pytest.raises(TypeError):
        e.on_branch(None)
    with pytest.raises(orlith.InvalidBranchIdError):
        e.on_branch("x" * 129)
    c = concept()
    assert c.on_branch("alt").branch == "alt" and c.branch is None


def test_attributes_are_read_only_and_there_is_no_instance_dict():
    e = edge()
    with pytest.raises(AttributeError):
        e.weight = 2.0
    with pytest.raises(AttributeError):
        e.anything = 1
    assert not hasattr(e, "__dict__")


def test_concept_defaults_and_representation():
    c = concept()
    assert (c.id, c.title, c.content, c.embedding_model, c.valid_to, c.retired, c.branch) == (
        "c1", "Socrates", "", None, None, False, None)
    assert repr(concept(retired=True)) == (
        'ConceptUpsert(id="c1", title="Socrates", valid_from="2024-05-01T10:00:00.000000Z", '
        'valid_to="9999-12-31T23:59:59.999999Z", retired=True)')
    assert concept(embedding_model="m") != concept()
    with pytest.raises(orlith.InvalidIdError):
        ConceptUpsert("", "t", valid_from=None)


def test_annotation():
    a = Annotation("c1", "louvain.community", "7")
    assert (a.concept_id, a.label, a.value) == ("c1", "louvain.community", "7")
    assert repr(a) == 'Annotation(concept_id="c1", label="louvain.community", value="7")'
    assert a == Annotation("c1", "louvain.community", "7") and a != Annotation("c1", "kcore.shell", "7")


def test_interval():
    i = Interval(T0, T1)
    assert i.contains(T0) and not i.contains(T1)
    assert not i.is_open() and Interval(T0, OPEN).is_open() and Interval(T0).is_open()
    assert Interval(T0).contains(None) is False  # the open end itself lies outside
    backwards = Interval(T1, T0)
    assert not any(backwards.contains(t) for t in (T0, T1, "2024-05-15T00:00:00Z"))
    assert i.overlaps(Interval("2024-05-31T00:00:00Z"))
    assert not i.overlaps(Interval(T1))  # touching
    with pytest.raises(TypeError) as info:
        i.overlaps((T0, T1))
    assert info.value.__notes__ == ["while processing 'other'"]
    assert repr(i) == f'Interval(valid_from="{T0}", valid_to="{T1}")'
    assert edge(valid_to=T1).interval() == i


def test_attribute_mode():
    assert [int(m) for m in (AttributeMode.CURRENT, AttributeMode.AT_TIME, AttributeMode.OMIT)] == [0, 1, 2]
    assert AttributeMode.OMIT is AttributeMode.OMIT
    assert AttributeMode.OMIT == 2 and AttributeMode.OMIT != "OMIT" and AttributeMode.OMIT != AttributeMode.CURRENT
    assert repr(AttributeMode.AT_TIME) == "AttributeMode.AT_TIME"
    with pytest.raises(TypeError):
        hash(AttributeMode.OMIT)
    with pytest.raises(TypeError):
        AttributeMode()
    assert "AttributeModeUnstatedError" in AttributeMode.__doc__


MULTIPLE_OF_4 = ("packed float32 buffer has 5 bytes, which is not a multiple of 4 \u2014              check the "
                 'dtype (expected little-endian float32, e.g.              arr.astype("<f4").tobytes())')


def test_coerce_embedding():
    coerce = _orlith._coerce_embedding
    assert coerce(b"") == []
    assert coerce(struct.pack("<2f", 1.5, -2.0)) == [1.5, -2.0]
    assert coerce([0.1]) == [struct.unpack("<f", struct.pack("<f", 0.1))[0]]
    assert coerce((1, 2)) == [1.0, 2.0] and coerce(array.array("d", [3.0])) == [3.0]
    assert coerce([1e39, -1e39]) == [float("inf"), float("-inf")]
    assert coerce(bytearray(b"\x01\x02")) == [1.0, 2.0]  # a sequence of small ints, not packed floats
    with pytest.raises(ValueError) as info:
        coerce(b"12345")
    assert str(info.value) == MULTIPLE_OF_4
    for value, name in [(["x"], "list"), ("abc", "str"), ({1.0}, "set"), ((x for x in [1.0]), "generator")]:
        with pytest.raises(TypeError) as info:
            coerce(value)
        assert str(info.value) == f"expected a sequence of floats or packed little-endian float32 bytes, got {name}"
