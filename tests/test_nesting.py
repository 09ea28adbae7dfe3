"""Native nesting across both modules: dumps passes started from hooks and
plan validations, nested in each other or in themselves, share one bound per
thread, and no mixture of them overflows a small thread stack."""
import os
import subprocess
import sys
import textwrap

import pytest

from tessaro._json import dumps
from tessaro._plancore import ContainerKind as C
from tessaro._plancore import FieldFlags as F
from tessaro._plancore import FieldPlan
from tessaro._plancore import TypeCode as T

# A level count that every configuration must still serve, on a 256 KiB stack.
DEEP_OK = 24

# Under ASan and UBSan a level holds about twice the stack: such builds are
# held to the 256 KiB design only, release builds to a smaller stack too.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

PRELUDE = """
import sys, threading
from tessaro._json import dumps
from tessaro._plancore import ContainerKind as C, FieldFlags as F, FieldPlan, TypeCode as T

def field(plan, name, code, container=0, flags=0, **kw):
    plan.add(name, code, container, flags, None, None, None, -1, -1, **kw)
"""


def field(plan, name, code, container=0, flags=0, **kw):
    plan.add(name, code, container, flags, None, None, None, -1, -1, **kw)


def run_in_thread(body, stack_kib=256):
    """Runs body's main() in a thread with stack_kib of stack and the
    interpreter's recursion limit out of the way (with stack_kib None: on the
    main thread, within the interpreter's own limits), in its own interpreter
    so that a crash fails the test instead of ending pytest; its printed lines."""
    start = "main()\n" if stack_kib is None else textwrap.dedent(
        f"""
        sys.setrecursionlimit(1_000_000)
        threading.stack_size({stack_kib} * 1024)
        t = threading.Thread(target=main)
        t.start()
        t.join()
        """
    )
    code = PRELUDE + textwrap.dedent(body) + start
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.splitlines()


# Payloads nested `depth` levels deep in a plan that reaches itself, through a
# NESTED field, a list of them and a dict of them.
SELF_NESTED = {
    "field": """
        field(p, "c", T.NESTED, flags=F.ALLOW_NULL, nested_plan=p)
        def nest(depth):
            payload = {"c": None}
            for _ in range(depth - 1):
                payload = {"c": payload}
            return payload
    """,
    "list": """
        field(p, "c", T.NESTED, C.LIST, nested_plan=p)
        def nest(depth):
            payload = {"c": []}
            for _ in range(depth - 1):
                payload = {"c": [payload]}
            return payload
    """,
    "dict": """
        field(p, "c", T.NESTED, C.DICT, nested_plan=p)
        def nest(depth):
            payload = {"c": {}}
            for _ in range(depth - 1):
                payload = {"c": {"k": payload}}
            return payload
    """,
}


class TestSmallThreadStack:
    @pytest.mark.parametrize("shape", list(SELF_NESTED))
    def test_plan_nested_in_itself(self, shape):
        body = "p = FieldPlan()\n" + textwrap.dedent(SELF_NESTED[shape]) + textwrap.dedent(
            f"""
            def main():
                deep = nest(256)
                got = p.execute(deep)
                print(got is None or got == deep)
                # Not deeper: CPython 3.13 itself overflows such a stack when
                # it frees a few thousand nested dicts.
                print(p.execute(nest(1000)))
                shallow = nest({DEEP_OK})
                print(p.execute(shallow) == shallow)
                # Validated from the text, each level its own walk.
                print(p.execute_json(dumps(deep)) == got)
                print(p.execute_json(dumps(shallow)) == shallow)
            """
        )
        assert run_in_thread(body) == ["True", "None", "True", "True", "True"]

    # The bound, not the stack or the recursion limit, ends the reentry.
    @pytest.mark.parametrize("stack_kib", [256, None], ids=["small-thread", "main-thread"])
    def test_plan_reentered_from_its_pattern(self, stack_kib):
        body = """
            p = FieldPlan()
            class Again:
                calls = 0
                def search(self, text):
                    Again.calls += 1
                    return p.execute({"s": text})
            field(p, "s", T.STR, pattern=Again())
            def main():
                print(p.execute({"s": "x"}))
                print(DEEP_OK <= Again.calls < 1000)
        """
        out = run_in_thread(f"DEEP_OK = {DEEP_OK}\n" + textwrap.dedent(body), stack_kib)
        assert out == ["None", "True"]

    # dumps hook -> execute -> pattern.search -> dumps -> ..., started from
    # either end, without end; then a finite chain on the same thread.
    @pytest.mark.parametrize("stack_kib", [256, pytest.param(192, marks=pytest.mark.skipif(
        SANITIZED, reason="a sanitizer build's levels need more than 192 KiB"))])
    def test_chains_of_dumps_and_plans(self, stack_kib):
        body = """
            class Level:
                def __init__(self, n):
                    self.n = n
            p = FieldPlan()
            def hook(level):
                return p.execute({"s": str(level.n)})
            class Chain:
                seen = []
                def search(self, text):
                    n = int(text)
                    if n > 0:
                        Chain.seen.append(dumps(Level(n - 1), hook))
                    return True
            field(p, "s", T.STR, pattern=Chain())
            class Endless:
                def search(self, text):
                    return dumps(Level(0), endless_hook)
            endless_plan = FieldPlan()
            field(endless_plan, "s", T.STR, pattern=Endless())
            def endless_hook(level):
                return endless_plan.execute({"s": "x"})
            def main():
                print(dumps(Level(0), endless_hook) in (b'{"s":"x"}', b"null"))
                print(endless_plan.execute({"s": "x"}) in ({"s": "x"}, None))
                n = DEEP_OK // 2
                print(dumps(Level(n), hook) == b'{"s":"%d"}' % n)
                print(Chain.seen == [b'{"s":"%d"}' % i for i in range(n)])
        """
        out = run_in_thread(f"DEEP_OK = {DEEP_OK}\n" + textwrap.dedent(body), stack_kib)
        assert out == ["True"] * 4

    # A plan nested in itself whose innermost field has a pattern that
    # starts a dumps pass whose hook validates the plan again, without end.
    def test_nested_plans_between_dumps_passes(self):
        body = """
            class Level:
                pass
            p = FieldPlan()
            class Again:
                def search(self, text):
                    return dumps(Level(), lambda o: p.execute(payload))
            field(p, "c", T.NESTED, flags=F.ALLOW_NULL, nested_plan=p)
            field(p, "s", T.STR, pattern=Again())
            payload = {"s": "x", "c": None}
            for _ in range(9):
                payload = {"c": payload}
            def main():
                got = p.execute(payload)
                print(got is None or got == payload)
        """
        assert run_in_thread(body) == ["True"]


class TestOneBudget:
    """The bound is shared: where one module can no longer start a level, the
    other cannot either."""

    def test_deepest_dumps_pass_leaves_no_room_for_a_plan(self):
        plan = FieldPlan()
        field(plan, "v", T.INT)
        at_bottom = []

        def hook(o):
            try:
                return int(dumps(o, hook)) + 1
            except RecursionError:
                at_bottom.append(plan.execute({"v": 1}))
                return 0

        assert int(dumps(object(), hook)) >= DEEP_OK
        # The deepest pass that failed, then one that failed a level higher.
        assert at_bottom[0] is None and at_bottom[-1] == {"v": 1}
        assert plan.execute({"v": 1}) == {"v": 1}

    def test_deepest_plan_leaves_no_room_for_a_dumps_pass(self):
        plan = FieldPlan()
        at_bottom = []

        class Deeper:
            def search(self, text):
                if plan.execute({"s": text}) is None:
                    try:
                        dumps([1])
                    except RecursionError as e:
                        at_bottom.append(str(e))
                return True

        field(plan, "s", T.STR, pattern=Deeper())
        assert plan.execute({"s": "x"}) == {"s": "x"}
        assert len(at_bottom) == 1
        assert at_bottom[0].startswith("maximum recursion depth exceeded")
        assert dumps([1]) == b"[1]"
