"""The hypothesis profiles of every property test, loaded before any test
module is imported (a test's settings are fixed when it is decorated):
`suite` for each run, `long` (TESSARO_HYPOTHESIS_PROFILE=long) for a
longer search; and fixtures shared by the test modules."""

import gc
import os
import pathlib
import shutil
import subprocess
import weakref

import pytest

try:
    from hypothesis import HealthCheck, settings
except ImportError:  # the property tests skip themselves
    pass
else:
    settings.register_profile(
        "suite", max_examples=40, deadline=None, derandomize=True,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )
    settings.register_profile("long", max_examples=5000, deadline=None)
    settings.load_profile(os.environ.get("TESSARO_HYPOTHESIS_PROFILE", "suite"))


class _Local:
    pass


@pytest.fixture
def kept_records_freed():
    """Calls `explain` from many handler frames that each keep its record in a
    local, as a service's handler would, and asserts the collector frees them
    all: the record's exception reaches its frame, a cycle."""
    def check(explain, calls=200):
        def handler():
            local = _Local()
            why = explain()
            assert why is not None and why.exception is not None
            return weakref.ref(local)

        alive = [handler() for _ in range(calls)]
        gc.collect()
        assert [r for r in alive if r() is not None] == []
    return check


@pytest.fixture
def native_driver():
    """Builds a driver of tests/native with make (build/native/NAME) and runs
    it: it must report that all its checks passed."""
    def run(name):
        root = pathlib.Path(__file__).resolve().parent.parent
        if shutil.which("make") is None or shutil.which(os.environ.get("NATIVE_CXX", "g++")) is None:
            pytest.skip("no make or no C++ compiler")
        # The driver carries its own sanitizer runtimes; the suite's preloaded
        # ones and an outer make's job server are not for it.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("LD_PRELOAD", "ASAN", "UBSAN", "MAKE", "MFLAGS"))}
        exe = f"build/native/{name}"
        build = subprocess.run(["make", "-s", "--no-print-directory", exe],
                               cwd=root, capture_output=True, text=True, env=env)
        assert build.returncode == 0, build.stdout + build.stderr
        done = subprocess.run([str(root / exe)], capture_output=True, text=True, env=env)
        assert done.returncode == 0, done.stdout + done.stderr
        assert done.stdout.strip() == "all checks passed"
    return run
