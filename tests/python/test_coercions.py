"""Instants, spans and lineage names from Python into the engine's forms and back."""

import datetime as dt

import pytest

import _orlith
import orlith

OPEN = "9999-12-31T23:59:59.999999Z"
UTC = dt.timezone.utc
SHAPE = "expected YYYY-MM-DDTHH:MM:SS.ffffffZ"
NAIVE = ("naive datetime: it carries no offset, so which instant it names is unknown. Attach a timezone "
         "(datetime.timezone.utc, or your own) rather than letting one be assumed")
DATE = ("a date names a day, not an instant. Pass an aware datetime, or the canonical string "
        "YYYY-MM-DDTHH:MM:SS.ffffffZ")


class NoOffset(dt.tzinfo):
    def utcoffset(self, _):
        return None


@pytest.mark.parametrize("value,expected", [
    (None, OPEN),
    ("2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000000Z"),
    ("2024-05-01T10:00:00.123456Z", "2024-05-01T10:00:00.123456Z"),
    ("2024-13-45T99:99:99.000000Z", "2024-13-45T99:99:99.000000Z"),  # shape only
    (dt.datetime(2024, 5, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=2))), "2024-05-01T10:00:00.000000Z"),
    (dt.datetime(5, 1, 2, 3, 4, 5, 6, tzinfo=UTC), "0005-01-02T03:04:05.000006Z"),
])
def test_instants_in(value, expected):
    assert _orlith._coerce_timestamp(value) == expected


def test_no_argument_is_the_open_end():
    assert _orlith._coerce_timestamp() == OPEN


@pytest.mark.parametrize("value,shown,reason", [
    ("2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.5Z", SHAPE),
    ("2024-05-01 10:00:00.000000Z", "2024-05-01 10:00:00.000000Z", SHAPE),
    (dt.datetime(2024, 5, 1, 10), "2024-05-01 10:00:00", NAIVE),
    (dt.datetime(2024, 5, 1, 10, tzinfo=NoOffset()), "2024-05-01 10:00:00", NAIVE),
    (dt.date(2024, 1, 31), "2024-01-31", DATE),
])
def test_instants_refused(value, shown, reason):
    with pytest.raises(orlith.InvalidTimestampError) as info:
        _orlith._coerce_timestamp(value)
    e = info.value
    assert (e.value, e.reason, e.written) == (shown, reason, None)
    assert str(e) == f'timestamp "{shown}" is not canonical: {reason}'


@pytest.mark.parametrize("value,name", [(5, "int"), (b"2024", "bytes"), (1.5, "float")])
def test_instants_of_the_wrong_kind(value, name):
    with pytest.raises(TypeError) as info:
        _orlith._coerce_timestamp(value)
    assert str(info.value) == (
        f"expected a canonical timestamp string, an aware datetime, or None for an open interval; got {name}")


def test_offset_failures_propagate():
    with pytest.raises(OverflowError):
        _orlith._coerce_timestamp(dt.datetime(1, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1))))
    with pytest.raises(UnicodeEncodeError):
        _orlith._coerce_timestamp("\ud800")


def test_instants_out():
    assert _orlith._render_timestamp(OPEN) is None
    assert _orlith._render_timestamp("2024-05-01T10:00:00.000007Z") == dt.datetime(2024, 5, 1, 10, 0, 0, 7, tzinfo=UTC)
    assert _orlith._render_timestamp("2024-05-01T10:00:00.000007Z").tzinfo is UTC
    with pytest.raises(ValueError) as info:
        _orlith._render_timestamp("2024-13-45T99:99:99.000000Z")
    assert not isinstance(info.value, orlith.OrlithError)
    with pytest.raises(TypeError):
        _orlith._render_timestamp(None)


@pytest.mark.parametrize("text,reason", [
    ("2024-05-01T10:00:00Z", "stored timestamp is not canonical (wrong length)"),
    ("2024-05-01T10:0a:00.000000Z", "stored timestamp is not canonical"),
    ("2024-05-01T10:00:00.00000\u00e9", "stored timestamp is not canonical"),
])
def test_stored_text_refused(text, reason):
    with pytest.raises(orlith.InvalidTimestampError) as info:
        _orlith._render_timestamp(text)
    assert (info.value.value, info.value.reason) == (text, reason)


# Durations (strictly positive), seen through the fake clock's advance.
@pytest.mark.parametrize("by,message", [
    (dt.timedelta(0), "expected a positive duration, got datetime.timedelta(0)"),
    (dt.timedelta(seconds=-1), "expected a positive duration, got datetime.timedelta(days=-1, seconds=86399)"),
    (0, "expected a positive, finite duration, got 0 seconds"),
    (-0.0, "expected a positive, finite duration, got -0 seconds"),
    (-2.5, "expected a positive, finite duration, got -2.5 seconds"),
    (float("inf"), "expected a positive, finite duration, got inf seconds"),
    (float("nan"), "expected a positive, finite duration, got NaN seconds"),
    (2.0 ** 64, "expected a positive, finite duration, got 18446744073709552000 seconds"),
])
def test_duration_refusals(by, message):
    clock = _orlith._FakeClock("2026-01-01T00:00:00Z")
    with pytest.raises(ValueError) as info:
        clock.advance(by)
    assert str(info.value) == message
    assert clock.peek() == dt.datetime(2026, 1, 1, tzinfo=UTC)


@pytest.mark.parametrize("by", [None, "1", [1]])
def test_duration_of_the_wrong_kind(by):
    with pytest.raises(TypeError) as info:
        _orlith._FakeClock(None).advance(by)
    assert str(info.value) == "expected a datetime.timedelta or a number of seconds"


def on_branch(name):
    return orlith.EdgeAssertion("a", "b", "T", valid_from=None, branch=name)


@pytest.mark.parametrize("name", [
    "x" * 128, "\u00e9" * 64, "turn/17/alt/3", "with inner blank", "main",
])
def test_lineage_names_accepted(name):
    assert on_branch(name).branch == name


@pytest.mark.parametrize("name", [
    "", "x" * 129, "\u00e9" * 65, " lead", "trail\n", "\u00a0nbsp", "nbsp\u3000", "tab\there", "nel\u0085here",
    "del\u007fhere",
])
def test_lineage_names_refused(name):
    with pytest.raises(orlith.InvalidBranchIdError) as info:
        on_branch(name)
    assert info.value.branch == name and info.value.written is None
    assert str(info.value).startswith("invalid branch id ")
