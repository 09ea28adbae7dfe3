"""Exceptions that are not Exception subclasses (KeyboardInterrupt,
SystemExit, GeneratorExit, a program's own BaseException) raised by Python
code that a plan or the row converter calls: never discarded as a decline,
but raised unchanged, with nothing counted and nothing left behind. An
Exception raised at the same place is still discarded."""

import decimal
import gc
import os
import signal
import sys

import pytest

import reference_model as m
from tessaro import _plancore
from tessaro._plancore import FieldPlan, RowPlan
from tessaro._plancore import TypeCode as T


class Halt(BaseException):
    """A BaseException of the program's own, as a framework may define."""


STOPS = (KeyboardInterrupt, SystemExit, GeneratorExit, Halt)


class Hook:
    """Raises `exc` (one object, raised again at each call) from the
    callbacks and dunders that the plans reach; a pattern's search raises
    only for "x"."""

    def __init__(self, exc):
        self.exc = exc
        self.calls = 0

    def fire(self, *args, **kwargs):
        self.calls += 1
        raise self.exc

    __call__ = __rmod__ = __bool__ = __str__ = fire

    def search(self, s):
        return s if s != "x" else self.fire()

    def __repr__(self):
        return "Hook()"


class Unhashable:
    def __init__(self, hook):
        self.hook = hook

    def __hash__(self):
        self.hook.fire()


class Member:
    """Hashes like `like`; asks the hook when compared during a call that
    the test makes (pytest's own reports look dicts up too)."""

    def __init__(self, hook, like="x"):
        self.hook, self.like = hook, like

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        if LIVE:
            self.hook.fire()
        return False

    def __repr__(self):
        return "Member()"


class Loads(str):
    """Row text whose decoding runs Python code: json.loads asks startswith."""

    def __new__(cls, hook):
        self = super().__new__(cls, "[1]")
        self.hook = hook
        return self

    def startswith(self, *args):
        self.hook.fire()


def pattern(hook):
    return [m.Field("s", m.STR, pattern=hook)]


# Fields and a payload that reach the hook, the place an Exception there
# declines at and its reason, per place where a plan discards one.
FIELD_CASES = {
    "pattern": lambda h: (pattern(h), {"s": "x"}, ("s",), "pattern"),
    "multiple_of": lambda h: ([m.Field("n", m.INT, multiple_of=h)], {"n": 4}, ("n",), "multiple_of"),
    "choice": lambda h: ([m.Field("c", m.CHOICE, choices={Member(h)})], {"c": "x"}, ("c",), "choice"),
    "choice-hash": lambda h: ([m.Field("c", m.CHOICE, choices={1})], {"c": Unhashable(h)}, ("c",),
                              "choice"),
    "enum": lambda h: ([m.Field("e", m.ENUM, enum_cls=decimal.Decimal, enum_by_value={Member(h): 1},
                                enum_by_name={})], {"e": "x"}, ("e",), "enum"),
    "unhashable": lambda h: ([m.Field("t", m.PASSTHROUGH, m.C_SET)], {"t": [1, Unhashable(h)]},
                             ("t", 1), "unhashable"),
    "nested": lambda h: ([m.Field("n", m.NESTED, nested=pattern(h))], {"n": {"s": "x"}}, ("n", "s"),
                         "pattern"),
    "nested-list": lambda h: ([m.Field("n", m.NESTED, m.C_LIST, nested=pattern(h))],
                              {"n": [{"s": "a"}, {"s": "x"}]}, ("n", 1, "s"), "pattern"),
    "nested-dict": lambda h: ([m.Field("n", m.NESTED, m.C_DICT, nested=pattern(h))],
                              {"n": {"k": {"s": "x"}}}, ("n", "k", "s"), "pattern"),
}
# The same places reached from a JSON body.
JSON_BODIES = {"pattern": b'{"s": "x"}', "multiple_of": b'{"n": 4}', "choice": b'{"c": "x"}',
               "enum": b'{"e": "x"}', "nested": b'{"n": {"s": "x"}}',
               "nested-list": b'{"n": [{"s": "a"}, {"s": "x"}]}', "nested-dict": b'{"n": {"k": {"s": "x"}}}'}


class Model:
    pass


class Guarded:
    def __setattr__(self, name, value):
        if name == "_original_values":
            self.hook.fire()
        object.__setattr__(self, name, value)


def wrapped(value, **kw):
    return ("wrapped", value)


def ahead_of_k(hook):
    """A row whose lookup of "k" asks Member first: it hashes like "k" and
    takes the place that a deleted key left ahead of it."""
    first = Member(hook, "k")
    row = {first: 0}
    del row[first]
    row[Member(hook, "k")] = 1
    row["k"] = 2
    return row


def column(code, flags=0):
    return [m.Column("k", "k", code, flags)]


# (model, related_not_loaded, columns, rows, place, reason), as for FIELD_CASES.
ROW_CASES = {
    "related_not_loaded": lambda h: (Model, h, column(m.INT, m.FK_WRAP), [{"k": 1}], (0, "k"),
                                     "related_not_loaded"),
    "convert-bool": lambda h: (Model, wrapped, column(m.BOOL), [{"k": h}], (0, "k"), "convert"),
    "convert-decimal": lambda h: (Model, wrapped, column(m.DECIMAL), [{"k": h}], (0, "k"), "convert"),
    # Text that does not decode is kept as text: an answer, not a decline.
    "convert-json": lambda h: (Model, wrapped, column(m.JSON), [{"k": Loads(h)}], None, None),
    "missing": lambda h: (Model, wrapped, column(m.INT), [{"k": 1}, ahead_of_k(h)], (1, "k"), "missing"),
    "original_values": lambda h: (Guarded, wrapped, column(m.INT), [{"k": 1}, {"k": 2}], (0,),
                                  "original_values"),
}


def field_case(name, exc):
    """The hook, the fields, the plan built from them, the payload, place and reason."""
    hook = Hook(exc)
    fields, payload, path, reason = FIELD_CASES[name](hook)
    return hook, fields, m.build_field_plan(FieldPlan, fields), payload, path, reason


def row_case(name, exc):
    """The hook, the model's arguments, the plan, the rows, place and reason."""
    hook = Hook(exc)
    Guarded.hook = hook
    model, wrap, columns, rows, path, reason = ROW_CASES[name](hook)
    args = (model, wrap, "Model", columns)
    return hook, args, m.build_row_plan(RowPlan, *args), rows, path, reason


def frames(tb):
    names = []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


LIVE = False


def live(fn, *args):
    """fn(*args), with Member's comparisons asking the hook."""
    global LIVE
    LIVE = True
    try:
        return fn(*args)
    finally:
        LIVE = False


def raises_unchanged(call, arg, hook):
    """call(arg) raises hook's exception itself, with the traceback that
    runs from here to the hook's raise."""
    with pytest.raises(BaseException) as info:
        live(call, arg)
    assert info.value is hook.exc
    assert frames(info.value.__traceback__)[-1] == "fire" and hook.calls >= 1
    hook.exc.__traceback__ = None  # its frames hold the arguments


def caught(fn, *args):
    """As reference_model.outcome, for any exception."""
    try:
        return "ok", live(fn, *args)
    except BaseException as exc:  # noqa: BLE001 - what was raised is compared
        return "raise", type(exc), str(exc)


def refcounts(*objs):
    gc.collect()
    return [sys.getrefcount(o) for o in objs]


class TestFieldPlan:
    @pytest.mark.parametrize("stop", STOPS)
    @pytest.mark.parametrize("case", FIELD_CASES)
    def test_raised_unchanged_counted_nowhere_nothing_left(self, case, stop):
        hook, fields, plan, payload, _, _ = field_case(case, stop("stop"))
        assert plan.execute({}) is not None  # an answer, so that the stats are not all zero
        stats = plan.stats()
        values = list(payload.values())
        before = refcounts(payload, hook, *values)
        for call in (plan.execute, plan.explain):
            raises_unchanged(call, payload, hook)
        assert plan.stats() == stats
        assert refcounts(payload, hook, *values) == before
        assert sys.exc_info() == (None, None, None)

    @pytest.mark.parametrize("exc", [KeyboardInterrupt("^C"), SystemExit(3), GeneratorExit("closing"),
                                     Halt("own"), LookupError("declined")])
    @pytest.mark.parametrize("case", FIELD_CASES)
    def test_as_the_model(self, case, exc):
        hook, fields, plan, payload, path, reason = field_case(case, exc)
        got, want = caught(plan.execute, payload), caught(m.validate, fields, payload)
        if isinstance(exc, Exception):
            assert got == ("ok", None) and want == ("ok", m.FALLBACK)
            why = caught(plan.explain, payload)[1]
            assert (why.path, why.reason, why.exception) == (path, reason, exc)
            assert m.same_decline(why, live(m.explain, fields, payload))
            names, _ = m.decline_key(fields, payload)
            assert plan.stats()["declines"] == [{"path": names, "reason": reason, "count": 1}]
            del why
        else:
            assert got == want == ("raise", type(exc), str(exc))
            assert caught(plan.explain, payload) == caught(m.explain, fields, payload) == got
        hook.exc.__traceback__ = None

    @pytest.mark.parametrize("stop", STOPS)
    @pytest.mark.parametrize("case", JSON_BODIES)
    def test_from_a_json_body(self, case, stop):
        hook, fields, plan, _, path, reason = field_case(case, stop("stop"))
        body = JSON_BODIES[case]
        # A number that loads makes an int of sends the body through loads's dict.
        converted = body[:-1] + b', "zz": ' + b"1" * 30 + b"}"
        for data in (body, converted, body.decode()):
            assert caught(m.validate_json, fields, data) == ("raise", stop, "stop")
            raises_unchanged(plan.execute_json, data, hook)
        assert plan.stats() == {"executes": 0, "answers": 0, "declines": []}
        hook.exc = LookupError("declined")
        for data in (body, converted):
            assert caught(plan.execute_json, data) == ("ok", None)
        names, _ = m.decline_key(fields, m.loads(body))
        assert plan.stats() == {"executes": 2, "answers": 0,
                                "declines": [{"path": names, "reason": reason, "count": 2}]}

    def test_add_with_a_name_whose_hash_stops(self):
        hook = Hook(KeyboardInterrupt())
        plan = m.build_field_plan(FieldPlan, [m.Field("a", m.INT)])
        with pytest.raises(KeyboardInterrupt) as info:
            plan.add(Unhashable(hook), T.INT, 0, 0, None, None, None, -1, -1)
        assert info.value is hook.exc and len(plan) == 1
        assert plan.execute({"a": 1}) == {"a": 1}

    def test_a_real_ctrl_c(self):
        class Slow:
            def search(self, s):
                os.kill(os.getpid(), signal.SIGINT)
                for _ in range(10**6):
                    pass
                raise AssertionError("the interrupt did not arrive")

        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            plan = m.build_field_plan(FieldPlan, [m.Field("s", m.STR, pattern=Slow())])
            for call, data in ((plan.execute, {"s": "x"}), (plan.execute_json, b'{"s": "x"}')):
                with pytest.raises(KeyboardInterrupt):
                    call(data)
        finally:
            signal.signal(signal.SIGINT, previous)
        assert plan.stats()["executes"] == 0


class TestRowPlan:
    @pytest.mark.parametrize("stop", STOPS)
    @pytest.mark.parametrize("case", ROW_CASES)
    def test_raised_unchanged_counted_nowhere_nothing_left(self, case, stop):
        hook, _, plan, rows, _, _ = row_case(case, stop("stop"))
        assert plan.execute([]) == []
        stats = plan.stats()
        before = refcounts(rows, hook, *rows)
        for call in (plan.execute, plan.explain):
            raises_unchanged(call, rows, hook)
        assert plan.stats() == stats
        assert refcounts(rows, hook, *rows) == before
        # No instance, half filled or whole, outlives the call.
        gc.collect()
        assert not [o for o in gc.get_objects() if type(o) in (Model, Guarded)]

    @pytest.mark.parametrize("exc", [KeyboardInterrupt("^C"), SystemExit(3), GeneratorExit("closing"),
                                     Halt("own"), LookupError("declined")])
    @pytest.mark.parametrize("case", ROW_CASES)
    def test_as_the_model(self, case, exc):
        hook, args, plan, rows, path, reason = row_case(case, exc)
        got, want = caught(plan.execute, rows), caught(m.hydrate, *args, rows)
        if isinstance(exc, Exception) and reason is None:
            assert got[0] == want[0] == "ok" and m.same_instances(got[1], want[1])
            assert vars(got[1][0])["k"] is rows[0]["k"]
        elif isinstance(exc, Exception):
            assert got == want == ("ok", None)
            why = caught(plan.explain, rows)[1]
            assert (why.path, why.reason, why.exception) == (path, reason, exc)
            assert m.same_decline(why, live(m.explain_rows, *args, rows))
            del why
        else:
            assert got == want == ("raise", type(exc), str(exc))
            assert caught(plan.explain, rows) == caught(m.explain_rows, *args, rows) == got
        hook.exc.__traceback__ = None


class TestConvert:
    @pytest.mark.parametrize("stop", STOPS)
    @pytest.mark.parametrize("code, value", [(T.BOOL, lambda h: h), (T.STR, lambda h: h), (T.JSON, Loads)])
    def test_raises_it(self, code, value, stop):
        hook = Hook(stop("stop"))
        raises_unchanged(lambda v: _plancore.convert(code, v), value(hook), hook)
        assert caught(m.convert, code, value(hook)) == ("raise", stop, "stop")
