"""FieldPlan.execute over generated plans and payloads, against the model;
then patterns whose search changes what is being validated."""

import importlib.util
import warnings

from common import KNOWN_FAULTS, Mismatch, atheris, check_allowed, check_same, gen, m, main, outcome

from tessaro import _plancore

PLAN_CLASSES = [_plancore.FieldPlan]
SECOND_MODULE_PROBLEM = None
if KNOWN_FAULTS:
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


def compare(src):
    fields = gen.field_plan(src, 3)
    payload = gen.payload_for(src, fields, 3)
    plan = m.build_field_plan(src.pick(PLAN_CLASSES), fields)
    got = outcome(plan.execute, payload)
    want = outcome(m.validate, fields, payload)
    if want == ("ok", m.FALLBACK):
        want = ("ok", None)
    check_same(got, want, f"execute({payload!r:.400})")


class Mutator:
    """A pattern whose search changes the payload, a list or dict inside it."""

    def __init__(self, target, action, n):
        self.target, self.action, self.n = target, action, n

    def search(self, s):
        t = self.target
        if isinstance(t, dict):
            if self.action == 0:
                t.clear()
            elif self.action == 1:
                for i in range(self.n):
                    t[f"x{i}"] = {"s": "v"}
            elif self.action == 2 and t:
                del t[next(iter(t))]
        else:
            if self.action == 0:
                t.clear()
            elif self.action == 1:
                t.extend({"s": "v"} for _ in range(self.n))
            else:
                del t[:self.n]
        return True


def no_raising_bounds(fields):
    for f in fields:
        f.min_value = f.max_value = f.multiple_of = None
        f.enum_cls = gen.Shade
        if f.nested:
            no_raising_bounds(f.nested)
    return fields


def dict_keys_held(value, before, after, max_keys):
    keys = set(value)
    return (keys <= before or keys <= after) and (max_keys < 0 or len(keys) <= max_keys)


def hostile(src):
    """Nothing may crash; a dict answer only holds keys the input held at once."""
    n = src.int(0, 8)
    walked = {f"k{i}": {"s": "v"} for i in range(n)}
    before = set(walked)
    kind = src.int(0, 2 if KNOWN_FAULTS else 1)
    container = src.pick((m.C_DICT, m.C_LIST)) if kind else m.C_DICT
    target_list = [{"s": "v"} for _ in range(n)]
    inner_target = walked if container == m.C_DICT else target_list
    if kind == 0 and KNOWN_FAULTS:
        pattern = gen.KeySwapper(walked)
    elif kind == 2:
        pattern = gen.ResultClearer(["l", "s", "m", "w"])
    else:
        pattern = Mutator(src.pick((inner_target, "payload")), src.int(0, 2), src.int(0, 4))
    max_keys = src.int(-1, 8)
    inner = [m.Field("s", m.STR, m.C_NONE, m.REQUIRED, pattern=pattern)]
    fields = [m.Field("l", m.INT, m.C_LIST), m.Field("s", m.STR, pattern=pattern),
              m.Field("m", m.INT),
              m.Field("w", m.NESTED, container, 0, max_keys=max_keys, nested=inner)]
    if kind != 2:  # the clearer looks for the result's exact key list
        fields += no_raising_bounds(gen.field_plan(src, 1))
    payload = {"l": [1], "s": "x", "w": walked if container == m.C_DICT else target_list}
    payload.update(gen.payload_for(src, fields[4:], 1))
    if isinstance(pattern, Mutator) and pattern.target == "payload":
        pattern.target = payload
    plan = m.build_field_plan(src.pick(PLAN_CLASSES), fields)
    got = outcome(plan.execute, payload)
    check_allowed(got, (), "execute with a mutating pattern")
    result = got[1]
    if result is not None and type(result) is not dict:
        raise Mismatch(f"execute answered {result!r}")
    if result and container == m.C_DICT and isinstance(result.get("w"), dict):
        if not dict_keys_held(result["w"], before, set(walked), max_keys):
            raise Mismatch(f"keys {sorted(result['w'])} never held at once (max_keys {max_keys})")


def test_one_input(data):
    src = gen.FuzzSource(atheris.FuzzedDataProvider(data))
    if SECOND_MODULE_PROBLEM and src.int(0, 15) == 0:
        raise Mismatch(SECOND_MODULE_PROBLEM)
    if src.int(0, 4):
        compare(src)
    else:
        hostile(src)


if __name__ == "__main__":
    main(test_one_input)
