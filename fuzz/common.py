"""Shared set-up of the fuzz harnesses: paths, the oracle helpers, the driver."""

import os
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
# The model's encoder recurses per level, past the 1024 limit.
sys.setrecursionlimit(max(sys.getrecursionlimit(), 5000))

import atheris  # noqa: E402

from run import READY  # noqa: E402

with atheris.instrument_imports():
    import generators as gen  # noqa: E402,F401
    import reference_model as m  # noqa: E402,F401

# Generators aimed at faults found and fixed earlier stay in, so that one that
# comes back is found within seconds; TESSARO_FUZZ_SKIP_REGRESSIONS=1 leaves
# them out to spend a run on the rest.
REGRESSION_GENERATORS = os.environ.get("TESSARO_FUZZ_SKIP_REGRESSIONS", "") != "1"

outcome = m.outcome

from tessaro._plancore import PlanWarning  # noqa: E402

# Generated plans warn often; the harnesses that check warnings record them.
warnings.filterwarnings("ignore", category=PlanWarning)


class Mismatch(AssertionError):
    """The native answer differs from the model's: a finding, not a crash."""


def check_same(got, want, what):
    if not m.same_outcome(got, want):
        raise Mismatch(f"{what}: native {got!r}, model {want!r}")


def check_explained(plan, data, got, model_explain, what):
    """explain(data) is None exactly when execute answered, raises where
    execute raised, and names the model's place and reason."""
    why = outcome(plan.explain, data)
    if got[0] == "raise":
        if why[0] != "raise" or why[1] is not got[1]:
            raise Mismatch(f"{what}: execute raised {got[1].__name__}, explain gave {why!r:.300}")
        return
    if why[0] != "ok" or (why[1] is None) != (got[1] is not None):
        raise Mismatch(f"{what}: execute {got!r:.200}, explain {why!r:.300}")
    want = model_explain()
    if not m.same_decline(why[1], want):
        raise Mismatch(f"{what}: explain {why[1]!r:.300}, model {want!r:.300}")


def check_counted(plan, got):
    """One execute on a fresh plan: counted unless a hook stopped it."""
    stopped = got[0] == "raise" and not issubclass(got[1], Exception)
    executes = plan.stats()["executes"]
    if executes != (0 if stopped else 1):
        raise Mismatch(f"stats count {executes} executes after {got!r:.200}")


def check_warned(caught, want, what):
    got = [str(w.message) for w in caught]
    if got != want:
        raise Mismatch(f"{what}: warned {got!r:.400}, model {want!r:.400}")


def check_allowed(got, allowed_exceptions, what):
    """For hostile callbacks: no crash, and an exception only of an allowed kind."""
    if got[0] == "raise" and not issubclass(got[1], allowed_exceptions):
        raise Mismatch(f"{what}: unexpected {got[1].__name__}")


def by_mode(*modes):
    """A test_one_input that hands each input's choices to one of `modes`,
    picked by its first choice; a mode named twice is picked twice as often."""
    def test_one_input(data):
        src = gen.FuzzSource(atheris.FuzzedDataProvider(data))
        modes[src.int(0, len(modes) - 1)](src)
    return test_one_input


def main(test_one_input):
    atheris.Setup(sys.argv, test_one_input)
    print(READY, flush=True)
    atheris.Fuzz()
