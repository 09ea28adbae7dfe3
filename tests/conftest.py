"""The hypothesis profiles of every property test, loaded before any test
module is imported (a test's settings are fixed when it is decorated):
`suite` for each run, `long` (TESSARO_HYPOTHESIS_PROFILE=long) for a
longer search; and fixtures shared by the test modules."""

import gc
import os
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
