"""The test hooks: the fake clock, blocking with the interpreter lock released (in a fork
child too), and the hooks' signatures."""

import datetime as dt
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _orlith
import orlith

UTC = dt.timezone.utc


def test_fake_clock_peeks_and_advances():
    clock = _orlith._FakeClock("2026-01-01T00:00:00Z")
    assert clock.peek() == dt.datetime(2026, 1, 1, tzinfo=UTC)
    assert clock.peek() == clock.peek()  # peeking issues nothing
    assert clock.advance(1.5) is None
    assert clock.peek() == dt.datetime(2026, 1, 1, 0, 0, 1, 500000, tzinfo=UTC)
    clock.advance(dt.timedelta(days=1, microseconds=1))
    assert repr(clock) == "_FakeClock(next=2026-01-02T00:00:01.500001Z)"


@pytest.mark.parametrize("initial,reason", [
    ("2026-02-30T00:00:00.000000Z", "day out of range for month"),
    ("2026-13-01T00:00:00.000000Z", "month out of range"),
    ("2026-01-01T24:00:00.000000Z", "time component out of range"),
])
def test_fake_clock_checks_ranges(initial, reason):
    with pytest.raises(orlith.InvalidTimestampError) as info:
        _orlith._FakeClock(initial)
    assert (info.value.value, info.value.reason) == (initial, reason)


def test_fake_clock_edges():
    assert _orlith._FakeClock("2024-02-29T00:00:00.000000Z").peek() == dt.datetime(2024, 2, 29, tzinfo=UTC)
    assert _orlith._FakeClock(None).peek() is None
    clock = _orlith._FakeClock("2026-01-01T00:00:00Z")
    with pytest.raises(OverflowError):
        clock.advance(2.0 ** 63)
    clock.advance(10_000 * 365 * 86400)  # past the open end, where it reads as None
    assert clock.peek() is None
    assert "_FakeClock(next=9999-12-31T23:59:59.999999Z)" == repr(clock)


def test_fake_clock_refuses_to_pass_its_last_instant():
    clock = _orlith._FakeClock("2026-01-01T00:00:00Z")
    clock.advance(9e12)
    for by in (9e12, 2.0 ** 63):
        with pytest.raises(OverflowError) as info:
            clock.advance(by)
        assert str(info.value) == "advance would carry the clock past the last instant it can hold"
    # Unchanged by the refusals: room for a second is left, and not for 10,000 years.
    clock.advance(1)
    with pytest.raises(OverflowError):
        clock.advance(10_000 * 365 * 86400)


def test_block_for_testing_releases_the_interpreter_lock():
    assert _orlith._block_for_testing(0) is None
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=spin)
    t.start()
    try:
        before = len(ticks)
        start = time.monotonic()
        _orlith._block_for_testing(seconds=0.2)
        assert time.monotonic() - start >= 0.2
        assert len(ticks) - before > 10
    finally:
        stop.set()
        t.join()


@pytest.mark.parametrize("value,error", [
    ("0.1", TypeError), (None, TypeError), (-1, ValueError), (float("nan"), ValueError),
    (float("inf"), ValueError), (2.0 ** 64, ValueError),
])
def test_block_for_testing_refuses_non_spans(value, error):
    start = time.monotonic()
    with pytest.raises(error) as info:
        _orlith._block_for_testing(value)
    assert time.monotonic() - start < 0.1
    if error is TypeError:
        assert info.value.__notes__ == ["while processing 'seconds'"]


def run(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_a_fork_child_blocks_like_its_parent():
    out = run(
        """
        import os
        import _orlith
        pid = os.fork()
        if pid == 0:
            _orlith._block_for_testing(0.01)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        _orlith._block_for_testing(0)
        print(os.waitstatus_to_exitcode(status))
        """
    )
    assert out.strip() == "0"


def test_mark_forked_takes_no_arguments():
    assert _orlith._mark_forked.__text_signature__ == "()"
    with pytest.raises(TypeError):
        _orlith._mark_forked(1)
