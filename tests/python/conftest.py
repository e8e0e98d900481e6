"""Fixtures for the binding's tests: the built library and simulator (paths
from MARVOK_LIBRARY and MARVOK_SIM, set by CTest), simulated instruments on
random loopback addresses, and addresses where nothing listens.

A skipped test counts as a failure here: a run that checked less than it
claims must not come out green."""

import contextlib
import os
import re
from pathlib import Path

import pytest

import loopback
# The host developers' fixture, tested here as they would use it.
from marvok.pytest_plugin import marvok_sim, pytest_configure  # noqa: F401

_not_run = []


def pytest_runtest_logreport(report):
    # A strict expected failure ran and failed as expected: that was checked.
    if report.skipped and not hasattr(report, "wasxfail"):
        _not_run.append(report.nodeid)


def pytest_sessionfinish(session, exitstatus):
    if _not_run and session.exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter):
    if _not_run:
        terminalreporter.write_line(
            "FAILED: tests skipped or not run: " + ", ".join(_not_run), red=True)


def _required_file(variable):
    path = os.environ.get(variable)
    if not path or not os.path.isfile(path):
        pytest.fail(f"{variable} must name the built file (CTest sets it); got {path!r}",
                    pytrace=False)
    return path


SOURCE = Path(os.environ.get("MARVOK_SOURCE") or Path(__file__).resolve().parents[2])


@pytest.fixture(scope="session")
def project_version():
    """The release number, as CMake's project() states it."""
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(marvok VERSION ([0-9.]+)", text).group(1)


@pytest.fixture(scope="session")
def library_path():
    return _required_file("MARVOK_LIBRARY")


@pytest.fixture(scope="session")
def sim_program():
    return _required_file("MARVOK_SIM")


@pytest.fixture
def instrument(sim_program):
    """start(*sim_args) runs marvok-sim on a fresh loopback address and
    returns the address once it listens; stopped at teardown."""
    with contextlib.ExitStack() as running:
        yield lambda *sim_args: running.enter_context(loopback.simulator(sim_program, *sim_args))


@pytest.fixture
def refusing_address():
    with loopback.refusing_address() as address:
        yield address
