"""RowPlan.execute over generated plans and rows, against the model; then
constructors, wrappers and converters that misbehave."""

import functools
import gc
import types
import warnings

from common import (REGRESSION_GENERATORS, Mismatch, by_mode, check_allowed, check_counted, check_explained,
                    check_warned, gen, m, main, outcome)

from tessaro import _plancore


def check_model(got, case):
    want = outcome(m.hydrate, *case)
    if got[0] == want[0] == "ok" and want[1] is not None:
        ok = m.same_instances(got[1], want[1])
    else:
        ok = m.same_outcome(got, want)
    if not ok:
        raise Mismatch(f"execute({case[-1]!r:.400}): native {got!r:.300}, model {want!r:.300}")


def compare(src):
    model, wrap, name, columns = gen.row_plan(src)
    rows = gen.rows_for(src, columns)
    if REGRESSION_GENERATORS and src.int(0, 5) == 0:
        # A wrapper that keeps the keyword dict it is given; partial needs
        # callables, which these codes pass through unchanged.
        wrap = functools.partial
        for c in columns:
            c.code = src.pick((m.STR, m.INT, m.BYTES))
        for row in rows:
            if isinstance(row, dict):
                for k in row:
                    row[k] = src.pick((print, len, repr, None))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        plan = m.build_row_plan(_plancore.RowPlan, model, wrap, name, columns)
    check_warned(caught, m.model_warnings(model) + [t for c in columns for t in m.column_warnings(c)], "add")
    got = outcome(plan.execute, rows)
    check_model(got, (model, wrap, name, columns, rows))
    check_explained(plan, rows, got, lambda: m.explain_rows(model, wrap, name, columns, rows),
                    f"explain({rows!r:.400})")
    if got[0] == "ok" and got[1]:
        for obj in got[1]:
            if vars(obj)["_original_values"] is not obj._original_values:
                raise Mismatch("snapshot is not the instance's _original_values")


class Target:
    x = object()
    real = 5


class Slotted:
    __slots__ = ("x",)


def odd_object(src):
    """What a hostile __new__ may hand back instead of an instance."""
    choices = [Slotted(), 7, None, "text", types.SimpleNamespace(), types.ModuleType("mod"),
               lambda: None, gen.RowModel.__new__(gen.RowModel)]
    if REGRESSION_GENERATORS:
        choices += [Target, int]
    return src.pick(choices)


def hostile(src):
    odd = odd_object(src)
    snapshot = dict(vars(odd)) if isinstance(odd, type) else None
    rows = [{"x": gen.value_for(src, m.STR), "real": 1} for _ in range(src.int(1, 3))]

    class Model:
        def __new__(cls):
            return odd

    def meddling_wrap(value, **kw):
        # The rows list and the row being read change under the plan.
        action = src.int(0, 3)
        if action == 0:
            rows.clear()
        elif action == 1:
            rows.append(None)
        elif action == 2 and rows:
            rows[0].clear()
        gc.collect(0)
        return (value, dict(kw))

    wrap = src.pick((gen.related, meddling_wrap))
    columns = [m.Column("x", "x", m.STR, src.int(0, 1)),
               m.Column("real", "real", src.pick((m.INT, m.STR, 255)), src.int(0, 1))]
    plan = m.build_row_plan(_plancore.RowPlan, Model, wrap, "Model", columns)
    got = outcome(plan.execute, rows)
    check_allowed(got, (TypeError, AttributeError), f"execute with __new__ giving {odd!r}")
    if wrap is gen.related:  # nothing changes the rows: the model's answer
        check_model(got, (Model, wrap, "Model", columns, rows))
    if snapshot is not None and dict(vars(odd)) != snapshot:
        raise Mismatch(f"a class namespace was written: {odd!r}")
    for _ in range(3):
        if isinstance(odd, type):
            getattr(odd, "x", None), getattr(odd, "real", None)  # a freed value here trips ASan


def stopping(src):
    """A wrapper, a model's snapshot store or a row value that raises
    KeyboardInterrupt, SystemExit, GeneratorExit or a program's own
    BaseException: raised as the model raises it, counted nowhere."""
    case = gen.stopping_row_plan(src)
    plan = m.build_row_plan(_plancore.RowPlan, *case[:4])
    rows = case[4]
    got = outcome(plan.execute, rows)
    check_model(got, case)
    check_explained(plan, rows, got, lambda: m.explain_rows(*case), f"explain({rows!r:.400})")
    check_counted(plan, got)


def scripted(src):
    """A wrapper that edits the rows or the keyword dicts at chosen calls."""
    verdict = gen.check_hostile_row_plan(_plancore.RowPlan, *gen.hostile_row_plan(src))
    if verdict:
        raise Mismatch(verdict)


test_one_input = by_mode(compare, compare, compare, compare, hostile, scripted, scripted, stopping)


if __name__ == "__main__":
    main(test_one_input)
