"""FieldPlan.execute over generated plans and payloads, against the model;
then patterns whose search changes what is being validated, or the result."""

import importlib.util
import warnings

from common import (REGRESSION_GENERATORS, Mismatch, by_mode, check_counted, check_explained, check_same,
                    check_warned, gen, m, main, outcome)

from tessaro import _plancore

PLAN_CLASSES = [_plancore.FieldPlan]
SECOND_MODULE_PROBLEM = None
if REGRESSION_GENERATORS:
    # A second module object of the extension must carry the same classes,
    # quietly; any problem is reported from inside a run, with its input.
    module_spec = importlib.util.find_spec("tessaro._plancore")
    second = importlib.util.module_from_spec(module_spec)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        module_spec.loader.exec_module(second)
    if caught:
        SECOND_MODULE_PROBLEM = f"second module object warned: {caught[0].message}"
    elif not hasattr(second, "FieldPlan") or not hasattr(second, "RowPlan"):
        SECOND_MODULE_PROBLEM = "second module object lacks the plan classes"
    else:
        PLAN_CLASSES.append(second.FieldPlan)


def check_as_model(plan, fields, payload, got):
    """execute's outcome `got` is the model's, and explain names its decline."""
    want = outcome(m.validate, fields, payload)
    if want == ("ok", m.FALLBACK):
        want = ("ok", None)
    check_same(got, want, f"execute({payload!r:.400})")
    check_explained(plan, payload, got, lambda: m.explain(fields, payload), f"explain({payload!r:.400})")


def compare(src):
    fields = gen.field_plan(src, 3)
    payload = gen.payload_for(src, fields, 3)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        plan = m.build_field_plan(src.pick(PLAN_CLASSES), fields)
    check_warned(caught, m.build_warnings(fields), "add")
    got = outcome(plan.execute, payload)
    check_as_model(plan, fields, payload, got)


def compare_fast_paths(src):
    fields, payload = gen.fast_plan(src)
    plan = m.build_field_plan(src.pick(PLAN_CLASSES), fields)
    got = outcome(plan.execute, payload)
    if got == ("ok", None) and gen.plan_depth(payload) > gen.DEEP_PLAN:
        return  # near the nesting bound a plan may hand back to Python
    check_as_model(plan, fields, payload, got)


def stopping(src):
    """A field among the others whose hook raises KeyboardInterrupt,
    SystemExit, GeneratorExit or a BaseException of the program's own: raised
    as the model raises it, explained alike, counted nowhere."""
    fields, payload = gen.stopping_field_plan(src)
    plan = m.build_field_plan(src.pick(PLAN_CLASSES), fields)
    got = outcome(plan.execute, payload)
    check_as_model(plan, fields, payload, got)
    check_counted(plan, got)


def hostile(src):
    """A pattern that edits the payload or the half-built result at chosen
    calls: the model's answer, or None, or the answer of the model reading the
    payload live while the same edits happen."""
    fields, payload, script = gen.hostile_field_plan(src)
    verdict = gen.check_hostile_field_plan(src.pick(PLAN_CLASSES), fields, payload, script)
    if verdict:
        raise Mismatch(verdict)


def second_module_problem(src):
    raise Mismatch(SECOND_MODULE_PROBLEM)


test_one_input = by_mode(compare, compare, compare, compare_fast_paths, hostile, hostile, stopping,
                         *([second_module_problem] if SECOND_MODULE_PROBLEM else []))


if __name__ == "__main__":
    main(test_one_input)
