"""Every test runs under a time limit: one that hangs ends the run with the stacks of all
its threads, the test's own function among them, instead of holding it for ever."""

import faulthandler
import os
import sys

import pytest

# The slowest tests take about a minute on a loaded machine (pytest --durations=15).
LIMIT_SECONDS = 600

_report_fd = None


def pytest_configure(config):
    # A copy of the terminal's stderr, taken while pytest captures nothing: the output a
    # test's capture holds is lost when the process ends in the middle of the test.
    global _report_fd
    _report_fd = os.dup(sys.stderr.fileno())


def pytest_unconfigure(config):
    os.close(_report_fd)


@pytest.fixture(autouse=True)
def time_limit():
    # faulthandler's watchdog needs no interpreter lock, so it also ends a test that
    # hangs in the engine with the lock released or held. A test that forks this
    # process must end the child with os._exit, as multiprocessing does: a child's
    # interpreter exit waits for the watchdog thread, which the fork did not copy.
    faulthandler.dump_traceback_later(LIMIT_SECONDS, exit=True, file=_report_fd)
    yield
    faulthandler.cancel_dump_traceback_later()
