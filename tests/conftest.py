"""The hypothesis profiles of every property test, loaded before any test
module is imported (a test's settings are fixed when it is decorated):
`suite` for each run, `long` (TESSARO_HYPOTHESIS_PROFILE=long) for a
longer search."""

import os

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
