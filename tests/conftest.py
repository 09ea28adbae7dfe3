import gc
import weakref

import pytest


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
