"""Puts the test-only extension module `_ombrix_testing` on the import path,
and says at the end of a run how many tests were skipped without it.

scripts/test.sh builds it into build/testmod (or OMBRIX_TEST_MODULE_DIR).
"""

import os
import pathlib
import signal
import sys

import pytest

# A suite started in the background of a non-interactive shell (`cmd &`)
# inherits SIGINT ignored, and so would every child process it starts; the
# tests of Ctrl-C need Python's own handler.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

_root = pathlib.Path(__file__).resolve().parent.parent
_dir = os.environ.get("OMBRIX_TEST_MODULE_DIR", str(_root / "build" / "testmod"))
if os.path.isdir(_dir) and _dir not in sys.path:
    sys.path.insert(0, _dir)

# The whole Cypher corpus as a check of the optimiser: every read query runs
# again with the optimiser off and with each pass off (slow; on request).
if os.environ.get("OMBRIX_CYPHER_SETTINGS_CHECK"):
    pytest_plugins = ["cypher_settings_check"]


# A plain `pytest` after `pip install` has no test-only module: the tests
# that need it skip, and one note at the end says how many and how to build
# it (the commands of scripts/test.sh).
_TESTING = "_ombrix_testing"


def _skip_reason(report):
    longrepr = report.longrepr
    return longrepr[2] if isinstance(longrepr, tuple) and len(longrepr) == 3 else str(longrepr)


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_terminal_summary(terminalreporter):
    # Around the reporter's own summary, so the note follows its skip list.
    yield
    skipped = [r for r in terminalreporter.stats.get("skipped", []) if _TESTING in _skip_reason(r)]
    if not skipped:
        return
    files = sum(1 for r in skipped if r.when == "collect")
    tests = len(skipped) - files
    counts = " and ".join(part for part in (
        (f"{files} test files (every test in them)" if files > 1 else "1 test file (every test in it)")
        if files else "",
        f"{tests} test{'s' * (tests != 1)}" if tests else "") if part)
    python = os.path.basename(sys.executable)
    terminalreporter.write_sep("=", f"{_TESTING} not found")
    terminalreporter.write_line(
        f"{counts} skipped: they need the test-only module {_TESTING}, which is not installed "
        f"with the package. Build it where the tests look for it ({_dir}):")
    terminalreporter.write_line(
        f"    cmake -S {_root} -B {_dir} -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "
        f'-DPython_EXECUTABLE="$(command -v {python})" -DOMBRIX_BUILD_MODULE=ON -DOMBRIX_BUILD_TEST_MODULE=ON')
    terminalreporter.write_line(f"    cmake --build {_dir} --target {_TESTING}")
    terminalreporter.write_line(
        "or run `bash scripts/test.sh`, which builds it and runs every test (OMBRIX_TEST_MODULE_DIR "
        "names another folder).")
