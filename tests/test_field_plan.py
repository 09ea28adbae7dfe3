import datetime as dt
import enum
import gc
import json
import math
import pathlib
import re
import subprocess
import sys
import textwrap
import threading
import warnings
import uuid
import weakref
from collections import OrderedDict
from decimal import Decimal

import pytest

from tessaro._plancore import ContainerKind as C
from tessaro._plancore import FieldFlags as F
from tessaro import _json, _plancore
from tessaro._plancore import FieldPlan, PlanWarning
from tessaro._plancore import TypeCode as T

import reference_model as m
from generators import FloatSub, StrSub, claims_b_ahead_of_b, rebuild_with_key_ahead

NO = m.FALLBACK  # expected outcome: execute returns None
U = "12345678-9abc-def0-1234-56789abcdef0"


def field(plan, name, code, container=0, flags=0, default=None, min_value=None, max_value=None,
          min_length=-1, max_length=-1, **kw):
    plan.add(name, code, container, flags, default, min_value, max_value, min_length, max_length, **kw)
    return plan


def single(code, container=0, flags=0, **kw):
    return field(FieldPlan(), "v", code, container, flags, **kw)


def run(plan, value):
    """The validated value of field "v", or NO when the plan falls back."""
    out = plan.execute({"v": value})
    if out is None:
        return NO
    assert list(out) == ["v"]
    return out["v"]


class Color(enum.Enum):
    RED = "r"
    BLUE = 2


def enum_plan():
    return single(T.ENUM, enum_cls=Color, enum_by_value={m.value: m for m in Color},
                  enum_by_name={m.name: m for m in Color})


class TestAdd:
    def test_len_counts_every_add(self):
        p = FieldPlan()
        assert len(p) == 0
        field(p, "a", T.INT)
        field(p, "a", T.STR)
        field(p, "b", T.BOOL)
        assert len(p) == 3

    def test_docstrings(self):
        assert FieldPlan.add.__doc__.endswith(
            "Append one compiled field. Called once per field at plan-build time.")
        assert FieldPlan.execute.__doc__.endswith(
            "Validate a payload. Returns the validated dict, or None to fall back to Python.")

    def test_keywords_and_defaults(self):
        p = FieldPlan()
        p.add(name="v", code=T.INT, container=0, flags=0, default_value=None, min_value=None,
              max_value=5, min_length=-1, max_length=-1, multiple_of=None, choices=None,
              enum_cls=None, enum_by_value=None, enum_by_name=None, min_items=-1, max_items=-1,
              max_digits=-1, decimal_places=-1, pattern=None, nested_plan=None, max_keys=-1)
        assert p.execute({"v": 5}) == {"v": 5}
        assert p.execute({"v": 6}) is None

    @pytest.mark.parametrize(
        "args, kw",
        [
            ((None, T.INT, 0, 0, None, None, None, -1, -1), {}),
            (("v", 2**40, 0, 0, None, None, None, -1, -1), {}),
            (("v", 1.0, 0, 0, None, None, None, -1, -1), {}),
            (("v", "1", 0, 0, None, None, None, -1, -1), {}),
            (("v", T.INT, 0, 0, None, None, None, 2**63, -1), {}),
            (("v", T.INT, 0, 0, None, None, None, -1, -1), {"nested_plan": 5}),
            (("v", T.INT, 0, 0, None, None, None, -1, -1), {"max_keys": None}),
            (("v", T.INT, 0, 0, None, None, None), {}),
        ],
    )
    def test_argument_mismatch_leaves_plan_unchanged(self, args, kw):
        p = field(FieldPlan(), "a", T.INT)
        with pytest.raises(TypeError):
            p.add(*args, **kw)
        assert len(p) == 1

    def test_codes_keep_low_byte(self):
        p = FieldPlan()
        # 258 -> INT, 257 -> LIST, 256 | REQUIRED -> REQUIRED, -254 -> INT
        field(p, "a", 258, 257, 256 | F.REQUIRED)
        field(p, "b", -254)
        assert p.execute({"a": (1, "2"), "b": "3"}) == {"a": [1, 2], "b": 3}
        assert p.execute({"b": 1}) is None
        assert single(300).execute({"v": 1}) is None  # 44 names no rule

    def test_holds_strong_references(self):
        default, bound = object(), 10**30
        before = sys.getrefcount(default), sys.getrefcount(bound)
        p = field(FieldPlan(), "v", T.INT, flags=F.HAS_DEFAULT, default=default, max_value=bound)
        assert (sys.getrefcount(default), sys.getrefcount(bound)) == (before[0] + 1, before[1] + 1)
        del p
        assert (sys.getrefcount(default), sys.getrefcount(bound)) == before

    def test_nested_plan_kept_alive(self):
        inner = field(FieldPlan(), "x", T.INT)
        outer = single(T.NESTED, nested_plan=inner)
        del inner
        gc.collect()
        assert outer.execute({"v": {"x": "1"}}) == {"v": {"x": 1}}

    def test_subclass_accepted_as_nested_plan(self):
        class Sub(FieldPlan):
            pass

        inner = field(Sub(), "x", T.INT)
        assert single(T.NESTED, nested_plan=inner).execute({"v": {"x": 2}}) == {"v": {"x": 2}}

    def test_add_after_execute_extends_plan(self):
        p = field(FieldPlan(), "a", T.INT)
        assert p.execute({"a": 1, "b": True}) == {"a": 1}
        field(p, "b", T.BOOL)
        assert p.execute({"a": 1, "b": True}) == {"a": 1, "b": True}

    def test_self_referencing_plan_is_collected(self):
        class Marker:
            pass

        marker = Marker()
        ref = weakref.ref(marker)
        p = FieldPlan()
        field(p, "v", T.NESTED, default=marker, nested_plan=p)
        del p, marker
        gc.collect()
        assert ref() is None

    @pytest.mark.parametrize("member", ["name", "default", "min_value", "max_value", "multiple_of", "choices",
                                        "enum_cls", "enum_by_value", "enum_by_name", "pattern"])
    def test_cycle_through_each_reference_is_collected(self, member):
        # The collector must see every reference a record holds, or the cycle leaks.
        class Holder:
            pass

        holder = Holder()
        ref = weakref.ref(holder)
        p = field(FieldPlan(), code=T.PASSTHROUGH, **{"name": "v", member: holder})
        holder.plan = p
        del p, holder
        gc.collect()
        assert ref() is None


class TestMissingAndNone:
    @pytest.mark.parametrize(
        "flags, missing, none",
        [
            (0, {}, NO),
            (F.REQUIRED, NO, NO),
            (F.ALLOW_NULL, {"v": None}, {"v": None}),
            (F.HAS_DEFAULT, {"v": "dflt"}, NO),
            (F.REQUIRED | F.HAS_DEFAULT, {"v": "dflt"}, NO),
            (F.REQUIRED | F.ALLOW_NULL, NO, {"v": None}),
            (F.HAS_DEFAULT | F.ALLOW_NULL, {"v": "dflt"}, {"v": None}),
            (F.READ_ONLY, {}, NO),
        ],
    )
    def test_rules(self, flags, missing, none):
        p = single(T.INT, flags=flags, default="dflt")
        for payload, want in (({}, missing), ({"v": None}, none)):
            got = p.execute(payload)
            assert got is None if want is NO else got == want

    def test_default_is_stored_object_without_checks(self):
        default = ["shared"]
        p = single(T.INT, flags=F.HAS_DEFAULT, default=default, min_value=100)
        a, b = p.execute({}), p.execute({})
        assert a["v"] is default and b["v"] is default

    def test_none_default_used(self):
        assert single(T.INT, flags=F.HAS_DEFAULT | F.REQUIRED).execute({}) == {"v": None}

    def test_read_only_is_validated(self):
        p = single(T.INT, flags=F.READ_ONLY)
        assert p.execute({"v": "5"}) == {"v": 5}
        assert p.execute({"v": "x"}) is None


class TestResult:
    def test_payload_type(self):
        p = single(T.INT)
        assert p.execute([("v", 1)]) is None
        assert p.execute(OrderedDict(v=1)) is None
        assert p.execute(type("D", (dict,), {})(v=1)) is None
        assert FieldPlan().execute({}) == {}
        with pytest.raises(TypeError):
            p.execute(None)
        with pytest.raises(TypeError):
            p.execute()

    def test_order_identity_and_extra_keys(self):
        name_b, name_a = "".join(["b", "b"]), "".join(["a", "a"])
        p = FieldPlan()
        field(p, name_b, T.STR)
        field(p, "skip", T.INT)
        field(p, name_a, T.FLOAT)
        field(p, "d", T.PASSTHROUGH, flags=F.HAS_DEFAULT, default=7)
        s, f = "text", 1.5
        payload = {"aa": f, "extra": 1, "bb": s}
        out = p.execute(payload)
        assert list(out.items()) == [("bb", s), ("aa", f), ("d", 7)]
        keys = list(out)
        assert keys[0] is name_b and keys[1] is name_a
        assert out["bb"] is s and out["aa"] is f
        assert payload == {"aa": f, "extra": 1, "bb": s}
        assert out is not payload

    def test_duplicate_names(self):
        p = FieldPlan()
        field(p, "v", T.INT)
        field(p, "w", T.BOOL)
        field(p, "v", T.FLOAT)
        out = p.execute({"v": "2", "w": True})
        assert list(out.items()) == [("v", 2.0), ("w", True)] and type(out["v"]) is float
        assert p.execute({"v": "2.5", "w": True}) is None  # the INT field refuses it

    @pytest.mark.parametrize("last", ["c", 3, ("c",), type("S", (str,), {})("c")])
    def test_missing_fields_keep_order(self, last):
        p = FieldPlan()
        field(p, "a", T.INT)
        field(p, "b", T.INT)
        field(p, last, T.INT, flags=F.ALLOW_NULL)
        assert list(p.execute({"a": 1, last: 2}).items()) == [("a", 1), (last, 2)]
        assert list(p.execute({"b": 1}).items()) == [("b", 1), (last, None)]
        assert p.execute({"a": 1, "b": None}) is None
        assert list(p.execute({"c": 1})) == [last]

    @pytest.mark.parametrize("payload", [{1: "2", "a": True}, {"a": True}, {1: "2"}, {}])
    def test_equal_names_that_are_no_str(self, payload):
        # One entry per group of equal names: first inserted key, last value.
        fields = [m.Field(1, T.INT), m.Field("a", T.BOOL), m.Field(1.0, T.FLOAT, flags=F.ALLOW_NULL),
                  m.Field(True, T.STR)]
        got = m.build_field_plan(FieldPlan, fields).execute(payload)
        want = m.validate(fields, payload)
        assert m.same(got, want)  # key types included

    def test_any_hashable_name(self):
        p = field(FieldPlan(), 3, T.INT)
        assert p.execute({3: 1}) == {3: 1}


class Text(str):
    pass


class Rehashed(str):
    def __hash__(self):
        return 12345


def runtime(text):
    return "".join(list(text))


class TestKeyWalk:
    """Keys found by walking the payload in plan order, or by a lookup."""

    FIELDS = [m.Field("a", T.INT), m.Field("b", T.STR, flags=F.ALLOW_NULL),
              m.Field("c", T.INT, flags=F.HAS_DEFAULT, default_value=7)]

    @pytest.mark.parametrize(
        "payload",
        [
            pytest.param(lambda: {"a": 1, "b": "x", "c": 3}, id="plan order"),
            pytest.param(lambda: {"c": 3, "b": "x", "a": 1}, id="reversed"),
            pytest.param(lambda: {"b": "x", "a": 1}, id="other order, one missing"),
            pytest.param(lambda: {"a": 1, "c": 3}, id="middle missing"),
            pytest.param(lambda: {}, id="empty"),
            pytest.param(lambda: {"z": 0, "a": 1, "b": "x", "c": 3}, id="extra first"),
            pytest.param(lambda: {"a": 1, "z": 0, "b": "x", "c": 3}, id="extra between"),
            pytest.param(lambda: {"a": 1, "b": "x", "c": 3, "z": 0, 5: 1}, id="extras last"),
            pytest.param(lambda: {runtime("a"): 1, runtime("b"): "x", runtime("c"): 3},
                         id="equal keys, not identical"),
            pytest.param(lambda: {"a": 1, runtime("bb")[:1]: "x", "\u00e9": 0}, id="other kinds"),
            pytest.param(lambda: {"a": 1, Text("b"): "x", "c": 3}, id="str subclass key"),
            pytest.param(lambda: {Text("a"): 1, "b": "x", "c": 3}, id="str subclass key first"),
            pytest.param(lambda: {"a": 1, Rehashed("b"): "x", "c": 3}, id="subclass key, other hash"),
            pytest.param(lambda: {"a": 1, 1: "x", ("b",): 2, None: 3, b"b": 4, Text("z"): 5},
                         id="other key types last"),
            pytest.param(lambda: {1: 1, "a": 1, "b": "x"}, id="other key type first"),
        ],
    )
    def test_same_answer_as_a_lookup(self, payload):
        got = m.build_field_plan(FieldPlan, self.FIELDS).execute(payload())
        want = m.validate(self.FIELDS, payload())
        assert m.same(got, None if want is m.FALLBACK else want)

    def test_key_with_python_equality_after_the_walk(self):
        # A lookup of "b" gets "evil" from Claims; the walk would have found
        # "x". Such a payload goes back to Python.
        d = claims_b_ahead_of_b()
        assert d["b"] == "evil" and list(d)[:2] == ["a", "b"]
        got = m.build_field_plan(FieldPlan, self.FIELDS).execute(d)
        assert got is None or m.same(got, m.validate(self.FIELDS, d)), got

    def test_payload_rebuilt_by_a_rule(self, require_answer=False):
        # The pattern of "a" refills the payload behind the walk: the walk's
        # next place holds the str "b", a lookup meets Key("b") first.
        class Rebuild:
            def __init__(self, payload):
                self.payload = payload

            def search(self, text):
                rebuild_with_key_ahead(self.payload)
                return True

        def fields(payload):
            return [m.Field("a", T.STR, pattern=Rebuild(payload)), m.Field("c", T.STR),
                    m.Field("b", T.INT)]

        native_payload, model_payload = {"a": "x", "b": 0}, {"a": "x", "b": 0}
        got = m.build_field_plan(FieldPlan, fields(native_payload)).execute(native_payload)
        want = m.validate(fields(model_payload), model_payload)
        assert want == {"a": "x", "b": 1}
        assert (got is None and not require_answer) or m.same(got, want), got

    @pytest.mark.skipif(sys.version_info < (3, 12), reason="3.11 tells changes by a version tag")
    def test_without_a_dict_watcher_every_key_is_looked_up(self):
        # Every watcher taken before the import: changes cannot be told, so
        # the plan looks each key up and answers as Python does.
        testcapi = pytest.importorskip("_testcapi")
        if not hasattr(testcapi, "add_dict_watcher"):
            pytest.skip("no _testcapi.add_dict_watcher")
        code = textwrap.dedent("""
            import _testcapi
            try:
                while True:
                    _testcapi.add_dict_watcher(0)
            except RuntimeError:
                pass
            import test_field_plan as t
            t.TestKeyWalk().test_payload_rebuilt_by_a_rule(require_answer=True)
            print("answered")
        """)
        run = subprocess.run([sys.executable, "-c", code], cwd=pathlib.Path(__file__).parent,
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0 and run.stdout == "answered\n", run.stderr

    def test_names_that_are_no_exact_str(self):
        fields = [m.Field(Text("a"), T.INT), m.Field(1, T.INT), m.Field("b", T.STR)]
        for payload in ({"a": 1, 1: 2, "b": "x"}, {Text("a"): 1, 1: 2, "b": "x"}):
            got = m.build_field_plan(FieldPlan, fields).execute(payload)
            assert m.same(got, m.validate(fields, payload))


class TestCoercion:
    TOP = [
        # STR
        (T.STR, 0, "abc", "abc"),
        (T.STR, 0, " abc ", " abc "),
        (T.STR, 0, "   ", "   "),
        (T.STR, 0, "", NO),
        (T.STR, F.ALLOW_BLANK, "", ""),
        (T.STR, F.TRIM, "abc", "abc"),
        (T.STR, F.TRIM, "a b", "a b"),
        (T.STR, F.TRIM, " abc", NO),
        (T.STR, F.TRIM, "abc\n", NO),
        (T.STR, F.TRIM, "\tabc", NO),
        (T.STR, F.TRIM, "\x0babc\x0c", NO),
        (T.STR, F.TRIM, "abc\r", NO),
        # The separators that str.strip() removes too.
        (T.STR, F.TRIM, "\x1fAda", NO),
        (T.STR, F.TRIM, "Ada\x1c", NO),
        (T.STR, F.TRIM, "A\x1dda", "A\x1dda"),
        (T.STR, F.TRIM, "caf\u00e9", NO),
        (T.STR, F.TRIM, "\u00e9", NO),
        (T.STR, F.TRIM, "", NO),
        (T.STR, F.TRIM | F.ALLOW_BLANK, "", ""),
        (T.STR, 0, 5, NO),
        (T.STR, 0, b"abc", NO),
        # INT
        (T.INT, 0, 5, 5),
        (T.INT, 0, -(2**100), -(2**100)),
        (T.INT, 0, True, NO),
        (T.INT, 0, 3.0, 3),
        (T.INT, 0, -0.0, 0),
        (T.INT, 0, 1e20, 10**20),
        (T.INT, 0, 3.5, NO),
        (T.INT, 0, math.nan, NO),
        (T.INT, 0, math.inf, NO),
        (T.INT, 0, " 42 ", 42),
        (T.INT, 0, "-1_000", -1000),
        (T.INT, 0, "4.2", NO),
        (T.INT, 0, "", NO),
        (T.INT, 0, "1" * 5000, NO),
        (T.INT, 0, [1], NO),
        (T.INT, 0, Decimal(1), NO),
        # FLOAT
        (T.FLOAT, 0, 1.5, 1.5),
        (T.FLOAT, 0, 2, 2.0),
        (T.FLOAT, 0, "2.5", 2.5),
        (T.FLOAT, 0, " 1e3 ", 1000.0),
        (T.FLOAT, 0, "nan", NO),
        (T.FLOAT, 0, "inf", NO),
        (T.FLOAT, 0, "1e999", NO),
        (T.FLOAT, 0, "x", NO),
        (T.FLOAT, 0, 10**400, NO),
        (T.FLOAT, 0, math.inf, NO),
        (T.FLOAT, 0, False, NO),
        (T.FLOAT, 0, Decimal("1.5"), NO),
        # BOOL
        (T.BOOL, 0, True, True),
        (T.BOOL, 0, False, False),
        (T.BOOL, 0, 0, NO),
        (T.BOOL, 0, "true", NO),
        # temporal
        (T.DATE, 0, "2024-02-29", dt.date(2024, 2, 29)),
        (T.DATE, 0, "2024-02-30", NO),
        (T.DATE, 0, dt.datetime(2024, 1, 1), NO),
        (T.DATE, 0, 20240101, NO),
        (T.DATETIME, 0, "2024-01-02T03:04:05", dt.datetime(2024, 1, 2, 3, 4, 5)),
        (T.DATETIME, 0, "2024-01-02T03:04:05+01:00",
         dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=dt.timezone(dt.timedelta(hours=1)))),
        (T.DATETIME, 0, dt.date(2024, 1, 1), NO),
        (T.DATETIME, 0, "yesterday", NO),
        (T.TIME, 0, "12:30", dt.time(12, 30)),
        (T.TIME, 0, "25:00", NO),
        # DECIMAL
        (T.DECIMAL, 0, "1.50", Decimal("1.50")),
        (T.DECIMAL, 0, 2, Decimal(2)),
        (T.DECIMAL, 0, 1.5, NO),
        (T.DECIMAL, 0, True, NO),
        (T.DECIMAL, 0, "NaN", NO),
        (T.DECIMAL, 0, "-Infinity", NO),
        (T.DECIMAL, 0, "sNaN", NO),
        (T.DECIMAL, 0, "abc", NO),
        # DECIMAL_FROM_FLOAT: a finite float as the decimal of its shortest text
        (T.DECIMAL, F.DECIMAL_FROM_FLOAT, 12.5, Decimal("12.5")),
        (T.DECIMAL, F.DECIMAL_FROM_FLOAT, 0.1, Decimal("0.1")),
        (T.DECIMAL, F.DECIMAL_FROM_FLOAT, 0.1 + 0.2, Decimal("0.30000000000000004")),
        (T.DECIMAL, F.DECIMAL_FROM_FLOAT, 1e-7, Decimal("1E-7")),
        (T.DECIMAL, F.DECIMAL_FROM_FLOAT, 1e22, Decimal("1E+22")),
        (T.DECIMAL, F.DECIMAL_FROM_FLOAT, -0.0, Decimal("-0.0")),
        (T.DECIMAL, F.DECIMAL_FROM_FLOAT, math.inf, NO),
        (T.DECIMAL, F.DECIMAL_FROM_FLOAT, -math.inf, NO),
        (T.DECIMAL, F.DECIMAL_FROM_FLOAT, math.nan, NO),
        (T.DECIMAL, F.DECIMAL_FROM_FLOAT, FloatSub(1.5), NO),
        (T.DECIMAL, F.DECIMAL_FROM_FLOAT, True, NO),
        (T.DECIMAL, F.DECIMAL_FROM_FLOAT, "1.50", Decimal("1.50")),
        (T.DECIMAL, F.DECIMAL_FROM_FLOAT, 7, Decimal(7)),
        # UUID
        (T.UUID, 0, U, uuid.UUID(U)),
        (T.UUID, 0, U.upper().replace("-", ""), uuid.UUID(U)),
        (T.UUID, 0, "not-a-uuid", NO),
        (T.UUID, 0, " " + U, NO),
        (T.UUID, 0, "\ud800" * 32, NO),
        (T.UUID, 0, uuid.UUID(U).int, NO),
        # BYTES
        (T.BYTES, 0, b"ab", b"ab"),
        (T.BYTES, 0, bytearray(b"ab"), b"ab"),
        (T.BYTES, 0, "ab", NO),
        (T.BYTES, 0, memoryview(b"ab"), NO),
        # DURATION
        (T.DURATION, 0, 90, dt.timedelta(seconds=90)),
        (T.DURATION, 0, 1.5, dt.timedelta(seconds=1.5)),
        (T.DURATION, 0, -2, dt.timedelta(seconds=-2)),
        (T.DURATION, 0, True, NO),
        (T.DURATION, 0, "90", NO),
        (T.DURATION, 0, 10**20, NO),
        (T.DURATION, 0, math.nan, NO),
        (T.DURATION, 0, math.inf, NO),
        # codes that always decline a single value
        (T.PASSTHROUGH, 0, 1, NO),
        (T.JSON, 0, "{}", NO),
        (T.UNSUPPORTED, 0, 1, NO),
        (12, 0, 1, NO),
        (13, 0, "x", NO),
        (16, 0, "x", NO),
        (19, 0, "x", NO),
    ]

    @pytest.mark.parametrize("code, flags, value, want", TOP)
    def test_top_level(self, code, flags, value, want):
        got = run(single(code, flags=flags), value)
        assert m.same(got, want), (got, want)

    @pytest.mark.parametrize(
        "code, value",
        [(T.STR, "x"), (T.INT, 2**70), (T.FLOAT, 0.25), (T.BOOL, True), (T.DATE, dt.date(2020, 1, 1)),
         (T.DATETIME, dt.datetime(2020, 1, 1, 1)), (T.TIME, dt.time(1)), (T.DECIMAL, Decimal("1.0")),
         (T.UUID, uuid.UUID(U)), (T.BYTES, b"xy"), (T.DURATION, dt.timedelta(3)),
         (T.CHOICE, ("any", "hashable"))],
    )
    def test_accepted_objects_keep_identity(self, code, value):
        kw = {"choices": {value}} if code == T.CHOICE else {}
        assert run(single(code, **kw), value) is value

    def test_new_objects(self):
        ba = bytearray(b"xy")
        got = run(single(T.BYTES), ba)
        assert type(got) is bytes and got == ba
        assert run(single(T.UUID), U).is_safe is uuid.SafeUUID.unknown

    @pytest.mark.parametrize("kw, value, reason", [
        (dict(max_digits=3), 12.25, "max_digits"),
        (dict(decimal_places=2), 0.1 + 0.2, "decimal_places"),
        (dict(min_value=Decimal("0.5")), 0.25, "min_value"),
        (dict(max_value=1), 1.5, "max_value"),
        ({}, math.inf, "convert"),
    ])
    def test_decimal_from_float_meets_the_decimal_rules(self, kw, value, reason):
        fields = [m.Field("v", T.DECIMAL, flags=F.DECIMAL_FROM_FLOAT, **kw)]
        plan = m.build_field_plan(FieldPlan, fields)
        assert plan.execute({"v": value}) is None and plan.explain({"v": value}).reason == reason
        assert m.validate(fields, {"v": value}) is m.FALLBACK
        assert run(single(T.DECIMAL, **kw), value) is NO and single(T.DECIMAL).explain({"v": value}).reason == "type"

    def test_decimal_special_object_passes(self):
        nan = Decimal("NaN")
        assert run(single(T.DECIMAL), nan) is nan

    @pytest.mark.parametrize("cls", [type("S", (str,), {}), type("I", (int,), {})])
    def test_subclasses_decline(self, cls):
        code = T.STR if issubclass(cls, str) else T.INT
        assert run(single(code), cls("1")) is NO

    @pytest.mark.parametrize(
        "value, want", [(Color.RED, Color.RED), ("r", Color.RED), (2, Color.BLUE), ("BLUE", Color.BLUE),
                        ("RED", Color.RED), ("x", NO), (3, NO), ([1], NO), (2.5, NO)])
    def test_enum(self, value, want):
        got = run(enum_plan(), value)
        assert got is want

    def test_enum_membership_follows_instancecheck(self, monkeypatch):
        # The native test of a plain value skips the metaclass's call only
        # while that call is type's own; a changed one is asked again.
        class Claims(enum.EnumMeta):
            def __instancecheck__(cls, inst):
                return inst == "any"

        class Open(enum.Enum, metaclass=Claims):
            A = "a"

        p = single(T.ENUM, enum_cls=Open, enum_by_value={"a": Open.A}, enum_by_name={})
        assert run(p, "any") == "any" and run(p, "a") is Open.A and run(p, "b") is NO
        plan = enum_plan()
        assert run(plan, "x") is NO
        monkeypatch.setattr(enum.EnumMeta, "__instancecheck__", lambda cls, inst: inst == "x", raising=False)
        assert run(plan, "x") == "x" and run(plan, "r") is Color.RED
        monkeypatch.undo()
        assert run(plan, "x") is NO

    def test_enum_tables_not_dicts_decline(self):
        p = single(T.ENUM, enum_cls=Color, enum_by_value=[("r", Color.RED)], enum_by_name={"RED": Color.RED})
        assert run(p, "r") is NO


def recorded(build):
    """The PlanWarnings that build() gives, as (text, file name)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        build()
    assert all(w.category is PlanWarning for w in caught)
    return [(str(w.message), pathlib.Path(w.filename).name) for w in caught]


def warned(f):
    """The texts that adding m.Field f warns with, checked against the model's."""
    texts = [t for t, where in recorded(lambda: m.build_field_plan(FieldPlan, [f]))]
    assert texts == m.add_warnings(f)
    return texts


class TestAddRefusals:
    @pytest.mark.parametrize("kw, message", [
        (dict(code=T.CHOICE), "field v: code CHOICE needs choices"),
        (dict(code=T.CHOICE, container=C.LIST), "field v: code CHOICE needs choices"),
        (dict(code=T.ENUM, enum_cls=Color), "field v: code ENUM needs enum_by_value, enum_by_name"),
        (dict(code=T.ENUM, enum_by_value={}, enum_by_name={}), "field v: code ENUM needs enum_cls"),
        (dict(code=T.NESTED, container=C.DICT), "field v: code NESTED needs nested_plan"),
        (dict(code=256 + T.NESTED, name="first name"), "field 'first name': code NESTED needs nested_plan"),
    ], ids=["choice", "choice-list", "enum-tables", "enum-class", "nested", "low-byte"])
    def test_missing_companion_is_refused_and_plan_unchanged(self, kw, message):
        kw = {"name": "v", **kw}
        p = FieldPlan()
        field(p, "a", T.INT)
        held = Color  # a companion given must not stay referenced
        before = sys.getrefcount(held)
        with pytest.raises(TypeError) as e:
            p.add(**m.Field(**kw).add_args(FieldPlan))
        assert str(e.value) == message
        with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
            m.add_warnings(m.Field(**kw))
        del e
        assert sys.getrefcount(held) == before
        assert len(p) == 1 and p.execute({"a": 1}) == {"a": 1}

    def test_companions_present_are_accepted_quietly(self):
        inner = FieldPlan()
        assert recorded(lambda: (single(T.CHOICE, choices={"x"}), enum_plan(),
                                 single(T.NESTED, C.LIST, nested_plan=inner))) == []


class TestAddWarnings:
    @pytest.mark.parametrize("kw, texts", [
        (dict(code=T.STR, container=C.LIST, min_length=1, max_length=20),
         ["min_length is never applied to the elements of a LIST field",
          "max_length is never applied to the elements of a LIST field"]),
        (dict(code=T.DATE, min_value=dt.date(2024, 1, 1)), ["min_value is never applied to a field of code DATE"]),
        (dict(code=T.INT, max_keys=3, min_items=0), ["min_items is never applied to a field without a container",
                                                     "max_keys is never applied to a field without a container"]),
        (dict(code=T.INT, container=C.DICT, max_items=1), ["max_items is never applied to a DICT field"]),
        (dict(code=T.INT, container=C.TUPLE, max_keys=1), ["max_keys is never applied to a TUPLE field"]),
        (dict(code=T.INT, flags=F.TRIM | F.ALLOW_BLANK), ["TRIM is never applied to a field of code INT",
                                                           "ALLOW_BLANK is never applied to a field of code INT"]),
        (dict(code=T.STR, container=C.SET, flags=F.TRIM), ["TRIM is never applied to the elements of a SET field"]),
        (dict(code=258), ["code 258 is kept as 2 (its low 8 bits)"]),
        (dict(code=T.INT, container=257, flags=F.REQUIRED | 512),
         ["container 257 is kept as 1 (its low 8 bits)", "flags 513 is kept as 1 (its low 8 bits)"]),
        (dict(code=12, min_length=3), ["code 12 is unknown and declines every value"]),
        (dict(code=T.INT, container=7), ["container 7 is unknown and declines every value"]),
        (dict(code=T.JSON, min_length=1), ["code JSON declines every value"]),
        (dict(code=T.PASSTHROUGH), ["code PASSTHROUGH declines every value"]),
        (dict(code=T.DECIMAL, container=C.LIST), ["code DECIMAL declines every element of a LIST field"]),
        (dict(code=T.CHOICE, choices=["a", "b"]), ["choices is not a set or frozenset: every value is declined"]),
        (dict(code=T.STR, pattern=r"\A\d+\Z"), ["pattern is a str, not a compiled pattern: every value is declined"]),
        (dict(code=T.STR, pattern=b"x"), ["pattern is a bytes, not a compiled pattern: every value is declined"]),
        (dict(code=T.STR, min_length=5, max_length=3), ["min_length 5 is above max_length 3: every value is declined"]),
        (dict(code=T.INT, container=C.LIST, min_items=2, max_items=1),
         ["min_items 2 is above max_items 1: every value is declined"]),
        (dict(code=T.INT, min_value=10, max_value=2.5), ["min_value is above max_value: every value is declined"]),
        (dict(code=T.DECIMAL, min_value=Decimal("1.5"), max_value=1),
         ["min_value is above max_value: every value is declined"]),
        (dict(code=T.INT, multiple_of=0), ["multiple_of is 0: every value is declined"]),
        (dict(code=T.FLOAT, multiple_of=-0.0), ["multiple_of is 0: every value is declined"]),
        (dict(code=T.INT, min_value="10", max_value=[1]),
         ["min_value is a str, which a value of code INT cannot be compared with: every value raises TypeError",
          "max_value is a list, which a value of code INT cannot be compared with: every value raises TypeError"]),
        (dict(code=T.DECIMAL, min_value=b"1", max_value=dt.date(2024, 1, 1)),
         ["min_value is a bytes, which a value of code DECIMAL cannot be compared with: every value raises TypeError",
          "max_value is a datetime.date, which a value of code DECIMAL cannot be compared with: "
          "every value raises TypeError"]),
        (dict(code=T.FLOAT, min_value=math.nan),
         ["min_value is NaN: every comparison with it is false, so it is never applied"]),
        (dict(code=T.INT, max_value=Decimal("sNaN")),
         ["max_value is NaN: comparing a value with it raises decimal.InvalidOperation "
          "(with that trap off, it is never applied)"]),
        (dict(code=T.DECIMAL, min_value=math.nan),
         ["min_value is NaN: comparing a value with it raises decimal.InvalidOperation "
          "(with that trap off, it is never applied)"]),
        (dict(code=T.FLOAT, multiple_of=math.nan), ["multiple_of is NaN: every value is declined"]),
        (dict(code=T.INT, multiple_of="2"), ["multiple_of is a str, not a number: every value is declined"]),
        (dict(code=T.STR, pattern=re.compile(rb"\d")),
         ["pattern is a bytes pattern, which never matches a str: every value is declined"]),
        (dict(code=T.CHOICE, choices=frozenset()), ["choices is empty: every value is declined"]),
        (dict(code=T.CHOICE, choices=set()), ["choices is empty: every value is declined"]),
        (dict(code=T.FLOAT, flags=F.DECIMAL_FROM_FLOAT), ["DECIMAL_FROM_FLOAT is never applied to a field of code FLOAT"]),
        (dict(code=T.DECIMAL, container=C.TUPLE, flags=F.DECIMAL_FROM_FLOAT),
         ["code DECIMAL declines every element of a TUPLE field"]),
        # Applied, or not certain to decline: quiet.
        (dict(code=T.STR, flags=F.TRIM | F.ALLOW_BLANK | F.READ_ONLY, min_length=0, max_length=0,
              pattern=re.compile("")), []),
        (dict(code=T.INT, container=C.LIST, min_items=1, max_items=1), []),
        (dict(code=T.INT, min_value=Decimal("-Infinity"), max_value=1, multiple_of=False), []),
        (dict(code=T.DECIMAL, flags=F.DECIMAL_FROM_FLOAT, min_value=0.5, max_value=Decimal("1E+3")), []),
        (dict(code=T.INT, min_value=StrSub("z"), max_value=True), []),  # a subclass may compare
        (dict(code=T.CHOICE, choices=frozenset({None})), []),
        (dict(code=T.STR, pattern=re.compile(r"\d")), []),
        (dict(code=T.DECIMAL, min_value=1, max_value=1, max_digits=0, decimal_places=0), []),
    ])
    def test_texts(self, kw, texts):
        assert warned(m.Field("v", **kw)) == [f"field v: {t}" for t in texts]

    def test_points_at_the_callers_line_and_each_record_warns_again(self):
        got = recorded(lambda: (single(T.DATE, max_value=1), single(T.DATE, max_value=1)))
        assert got == [("field v: max_value is never applied to a field of code DATE", "test_field_plan.py")] * 2

    def test_as_error_refuses_the_record(self):
        p = FieldPlan()
        bound = object()
        before = sys.getrefcount(bound)
        with warnings.catch_warnings():
            warnings.simplefilter("error", PlanWarning)
            with pytest.raises(PlanWarning, match="never applied"):
                field(p, "d", T.DATE, min_value=bound)
        assert len(p) == 0 and sys.getrefcount(bound) == before
        assert issubclass(PlanWarning, UserWarning)

    def test_names_are_shown_as_in_repr(self):
        assert warned(m.Field(7, T.JSON)) == ["field <int>: code JSON declines every value"]
        assert warned(m.Field("a b", T.JSON)) == ["field 'a b': code JSON declines every value"]


class Raising:
    """A pattern whose search raises."""

    def search(self, s):
        raise RuntimeError("broken pattern")


INNER = [m.Field("c", T.STR, flags=F.REQUIRED)]
SELF = [m.Field("child", T.NESTED, flags=F.ALLOW_NULL)]
SELF[0].nested = SELF


def chain(depth):
    payload = {"child": None}
    for _ in range(depth):
        payload = {"child": payload}
    return payload


EXPLAIN_CASES = [
    ([m.Field("a", T.INT, flags=F.REQUIRED)], {}, ("a",), "missing", None),
    ([m.Field("a", T.INT)], {"a": None}, ("a",), "null", None),
    ([m.Field("a", T.INT)], {"a": True}, ("a",), "type", None),
    ([m.Field("a", T.INT)], {"a": "4.2"}, ("a",), "convert", ValueError),
    ([m.Field("a", T.DATE)], {"a": "2024-02-30"}, ("a",), "convert", ValueError),
    ([m.Field("a", T.INT, max_value=10)], {"a": 11}, ("a",), "max_value", None),
    ([m.Field("a", T.INT, multiple_of=0)], {"a": 4}, ("a",), "multiple_of", ZeroDivisionError),
    ([m.Field("s", T.STR, max_length=2)], {"s": "abc"}, ("s",), "max_length", None),
    ([m.Field("s", T.STR, flags=F.TRIM)], {"s": " a"}, ("s",), "trim", None),
    ([m.Field("s", T.STR)], {"s": ""}, ("s",), "blank", None),
    ([m.Field("s", T.STR, pattern=Raising())], {"s": "x"}, ("s",), "pattern", RuntimeError),
    ([m.Field("s", T.STR, pattern="x")], {"s": "x"}, ("s",), "pattern", AttributeError),
    ([m.Field("p", T.DECIMAL, decimal_places=1)], {"p": "1.25"}, ("p",), "decimal_places", None),
    ([m.Field("c", T.CHOICE, choices=["x"])], {"c": "x"}, ("c",), "choice", None),
    # A set is unhashable, though `in` would look it up as a frozenset.
    ([m.Field("c", T.CHOICE, choices={frozenset()})], {"c": set()}, ("c",), "choice", TypeError),
    ([m.Field("e", T.ENUM, enum_cls=Color, enum_by_value={}, enum_by_name={})], {"e": "RED"},
     ("e",), "enum", None),
    ([m.Field("j", T.JSON)], {"j": "{}"}, ("j",), "unsupported", None),
    ([m.Field("l", T.INT, C.LIST)], {"l": [1, "x"]}, ("l", 1), "convert", ValueError),
    ([m.Field("l", T.DECIMAL, C.LIST)], {"l": ["1"]}, ("l", 0), "unsupported", None),
    ([m.Field("l", T.INT, 7)], {"l": [1]}, ("l",), "unsupported", None),
    ([m.Field("l", T.INT, C.LIST, min_items=2)], {"l": [1]}, ("l",), "min_items", None),
    ([m.Field("s", T.PASSTHROUGH, C.SET)], {"s": [1, [2]]}, ("s", 1), "unhashable", TypeError),
    ([m.Field("d", T.INT, C.DICT)], {"d": {"k": 1, 2: 3}}, ("d", 2), "type", None),
    ([m.Field("d", T.INT, C.DICT, max_keys=1)], {"d": {"k": 1, "j": 2}}, ("d",), "max_keys", None),
    ([m.Field("d", T.INT, C.DICT)], {"d": {"k": 1, "j": "x"}}, ("d", "j"), "convert", ValueError),
    ([m.Field("n", T.NESTED, C.LIST, nested=INNER)], {"n": [{"c": "x"}, {}]}, ("n", 1, "c"), "missing", None),
    ([m.Field("n", T.NESTED, nested=INNER)], {"n": [{"c": "x"}]}, ("n",), "type", None),
    ([m.Field("a", T.INT)], [("a", 1)], (), "type", None),
]


class TestExplain:
    @pytest.mark.parametrize("fields, payload, path, reason, raised", EXPLAIN_CASES)
    def test_where_and_why(self, fields, payload, path, reason, raised):
        plan = m.build_field_plan(FieldPlan, fields)
        assert plan.execute(payload) is None
        why = plan.explain(payload)
        assert type(why) is _plancore.Decline and why == (why.path, why.reason, why.exception)
        assert (why.path, why.reason, type(why.exception) if raised else why.exception) == (path, reason, raised)
        assert m.same_decline(why, m.explain(fields, payload)), (why, m.explain(fields, payload))

    @pytest.mark.parametrize("fields, payload", [c[:2] for c in EXPLAIN_CASES if c[4]])
    def test_a_kept_record_lets_its_frame_go(self, fields, payload, kept_records_freed):
        plan = m.build_field_plan(FieldPlan, fields)
        kept_records_freed(lambda: plan.explain(payload))

    def test_none_when_execute_answers(self):
        fields = [m.Field("a", T.INT), m.Field("n", T.NESTED, C.LIST, nested=INNER)]
        plan = m.build_field_plan(FieldPlan, fields)
        payload = {"a": "3", "n": [{"c": "x"}]}
        assert plan.execute(payload) == {"a": 3, "n": [{"c": "x"}]}
        assert plan.explain(payload) is None and m.explain(fields, payload) is None

    def test_depth(self):
        plan = m.build_field_plan(FieldPlan, SELF)
        assert plan.explain(chain(46)) is None
        why = plan.explain(chain(60))
        assert why.reason == "depth" and why.path[:2] == ("child", "child") and why.exception is None

    def test_raises_where_execute_raises(self):
        class Bad:
            def __gt__(self, other):
                raise LookupError("no order")
            __lt__ = __gt__
        plan = single(T.INT, min_value=Bad())
        for call in (plan.execute, plan.explain):
            with pytest.raises(LookupError):
                call({"v": 1})

    def test_holds_only_what_it_names(self):
        class Keeps:
            error = RuntimeError("kept")

            def search(self, s):
                raise self.error

        plan = single(T.STR, pattern=Keeps())
        payload = {"v": "x" * 3}
        def counts():
            Keeps.error.__traceback__ = None  # its frames hold the value searched
            gc.collect()
            return sys.getrefcount(payload), sys.getrefcount(payload["v"]), sys.getrefcount(Keeps.error)

        before = counts()
        why = plan.explain(payload)
        assert why.exception is Keeps.error and why.path == ("v",)
        del why
        assert counts() == before

    def test_an_execute_run_by_the_walk_keeps_its_own_reason(self):
        other = single(T.INT)

        class Meddling:
            def search(self, s):
                assert other.execute({"v": "x"}) is None  # declines, reason "convert"
                return None

        plan = field(single(T.STR, pattern=Meddling()), "w", T.INT)
        why = plan.explain({"v": "x", "w": 1})
        assert (why.path, why.reason) == (("v",), "pattern")
        assert other.stats()["declines"] == [{"path": ["v"], "reason": "convert", "count": 1}]


def declines(plan):
    return [(tuple(d["path"]), d["reason"], d["count"]) for d in plan.stats()["declines"]]


class TestStats:
    def test_counts_by_field_and_reason(self):
        plan = field(field(FieldPlan(), "a", T.INT, flags=F.REQUIRED), "b", T.STR, max_length=1)
        for payload in ({"a": 1}, {}, {}, {"a": "x"}, {"a": 1, "b": "xy"}, [], {"a": 1, "b": "x"}):
            plan.execute(payload)
        plan.explain({})  # not counted
        plan.explain_json(b"{}")
        assert plan.stats() == {"executes": 7, "answers": 2, "declines": [
            {"path": ["a"], "reason": "missing", "count": 2}, {"path": ["a"], "reason": "convert", "count": 1},
            {"path": ["b"], "reason": "max_length", "count": 1}, {"path": [], "reason": "type", "count": 1}]}
        plan.reset_stats()
        assert plan.stats() == {"executes": 0, "answers": 0, "declines": []}

    def test_ready_for_json(self):
        plan = field(single(T.INT, flags=F.REQUIRED), "n", T.NESTED, C.DICT, nested_plan=single(T.DATE))
        for payload in ({}, {"v": 1, "n": {"k": {"v": "x"}}}, {"v": 1}):
            plan.execute(payload)
        stats = plan.stats()
        assert json.loads(json.dumps(stats)) == stats == _json.loads(_json.dumps(stats))
        assert stats["declines"] == [{"path": ["v"], "reason": "missing", "count": 1},
                                     {"path": ["n", "v"], "reason": "convert", "count": 1}]

    def test_a_nested_decline_is_counted_under_its_whole_path(self):
        city = field(FieldPlan(), "city", T.STR, flags=F.REQUIRED)
        address = field(FieldPlan(), "address", T.NESTED, flags=F.REQUIRED, nested_plan=city)
        order = field(FieldPlan(), "ship_to", T.NESTED, flags=F.ALLOW_NULL, nested_plan=address)
        field(order, "stops", T.NESTED, C.LIST, nested_plan=address)
        field(order, "by_day", T.NESTED, C.DICT, nested_plan=city)
        for payload in ({"ship_to": {"address": {}}}, {"ship_to": {"address": {"city": ""}}},
                        {"ship_to": {}}, {"ship_to": "x"}, {"stops": [{"address": {"city": "a"}}, {"address": {}}]},
                        {"stops": [{}]}, {"by_day": {"mon": {"city": 1}}}, {"ship_to": {"address": {}}}):
            assert order.execute(payload) is None
        # List indices and dict keys are the payload's, not the plan's: not in the path.
        assert declines(order) == [
            (("ship_to", "address", "city"), "missing", 2), (("ship_to", "address", "city"), "blank", 1),
            (("ship_to", "address"), "missing", 1), (("ship_to",), "type", 1),
            (("stops", "address", "city"), "missing", 1), (("stops", "address"), "missing", 1),
            (("by_day", "city"), "type", 1)]
        assert order.explain({"stops": [{"address": {}}]}).path == ("stops", 0, "address", "city")

    def test_a_plan_nested_in_itself(self):
        tree = m.build_field_plan(FieldPlan, SELF)
        payload = {"child": {"child": {"child": 1}}}
        tree.execute(payload)
        tree.execute(chain(60))  # past the nesting bound
        (deep, reason, count), = declines(tree)[1:]
        assert declines(tree)[0] == (("child",) * 3, "type", 1)
        assert reason == "depth" and deep == ("child",) * len(deep) and 40 < len(deep) <= 48 and count == 1

    def test_json_bodies_that_loads_refuses_count_as_executes(self):
        plan = single(T.INT)
        for body in (b'{"v": 1', "[1,]", b"", 5, b'{"v": ' + b"1" * 1100 + b"}", b'{"v": [[' + b"[" * 1100 + b"}"):
            with pytest.raises((ValueError, TypeError)):
                plan.execute_json(body)
        with pytest.raises(ValueError):
            plan.explain_json(b"{")  # explain is never counted
        plan.execute_json(b'{"v": "x"}')
        assert plan.stats() == {"executes": 7, "answers": 0,
                                "declines": [{"path": ["v"], "reason": "convert", "count": 1}]}

    def test_raised_executes_count_as_neither(self):
        class Bad:
            def __gt__(self, other):
                raise LookupError
            __lt__ = __gt__
        plan = single(T.INT, min_value=Bad())
        with pytest.raises(LookupError):
            plan.execute({"v": 1})
        with pytest.raises(LookupError):
            plan.execute_json(b'{"v": 1}')
        assert plan.stats() == {"executes": 2, "answers": 0, "declines": []}

    def test_equal_names_add_up(self):
        plan = field(field(FieldPlan(), "a", T.INT, max_value=10), "a", T.INT, flags=F.REQUIRED, max_value=5)
        for payload in ({"a": 20}, {"a": 7}, {}, {"a": "x"}):
            plan.execute(payload)
        assert declines(plan) == [(("a",), "max_value", 2), (("a",), "missing", 1), (("a",), "convert", 1)]


class TestElements:
    @pytest.mark.parametrize(
        "code, flags, items, want",
        [
            (T.PASSTHROUGH, 0, [None, 1, "x"], [None, 1, "x"]),
            (T.STR, 0, ["a", " b "], ["a", " b "]),
            (T.STR, F.ALLOW_BLANK, ["a", ""], NO),
            (T.STR, F.TRIM, [" a "], [" a "]),
            (T.INT, 0, ["1", 2.0, 3], [1, 2, 3]),
            (T.INT, 0, [1, None], NO),
            (T.INT, 0, [True], NO),
            (T.FLOAT, 0, [1, "2"], [1.0, 2.0]),
            (T.BOOL, 0, [True, 1], NO),
            (T.DATE, 0, ["2024-01-01"], [dt.date(2024, 1, 1)]),
            (T.TIME, 0, ["01:02"], [dt.time(1, 2)]),
            (T.UUID, 0, [U], [uuid.UUID(U)]),
            (T.DECIMAL, 0, ["1"], NO),
            (T.DECIMAL, 0, [Decimal(1)], NO),
            (T.BYTES, 0, [b"x"], NO),
            (T.DURATION, 0, [1], NO),
            (T.JSON, 0, ["{}"], NO),
            (T.UNSUPPORTED, 0, [1], NO),
            (T.STR, 0, [], []),
        ],
    )
    def test_element_rule(self, code, flags, items, want):
        got = run(single(code, C.LIST, flags), items)
        assert got == want if want is not NO else got is NO

    def test_element_rule_codes_without_companions(self):
        assert run(single(T.CHOICE, C.LIST, choices={"x"}), ["x"]) is NO
        assert run(enum_plan_list(), ["r"]) is NO

    def test_passthrough_elements_keep_identity(self):
        obj = object()
        got = run(single(T.PASSTHROUGH, C.LIST), [obj])
        assert got[0] is obj


def enum_plan_list():
    return single(T.ENUM, C.LIST, enum_cls=Color, enum_by_value={"r": Color.RED}, enum_by_name={})


class TestContainers:
    @pytest.mark.parametrize(
        "kind, kw, value, want",
        [
            (C.LIST, {"max_items": 2}, [1, 2], [1, 2]),
            (C.LIST, {"max_items": 2}, [1, 2, 3], NO),
            (C.LIST, {"max_items": 2}, (1, 2), [1, 2]),
            (C.LIST, {}, {1, 2}, NO),
            (C.LIST, {}, frozenset({1}), NO),
            (C.LIST, {}, type("L", (list,), {})([1]), NO),
            (C.LIST, {}, "12", NO),
            (C.LIST, {"min_items": 0}, [], []),
            (C.LIST, {"min_items": 1}, [], NO),
            (C.SET, {"min_items": 2}, [1, 1], NO),
            (C.SET, {"min_items": 2}, [1, 2, 2], {1, 2}),
            (C.SET, {"max_items": 1}, ["1", 1], {1}),
            (C.SET, {}, {1, 2}, NO),
            (C.TUPLE, {}, [1, 2], (1, 2)),
            (C.TUPLE, {"max_items": 1}, (1, 2), NO),
            (C.DICT, {"max_keys": 1}, {"a": 1}, {"a": 1}),
            (C.DICT, {"max_keys": 1}, {"a": 1, "b": 2}, NO),
            (C.DICT, {"max_keys": 0}, {}, {}),
            (C.DICT, {}, {1: 1}, NO),
            (C.DICT, {}, {type("S", (str,), {})("a"): 1}, NO),
            (C.DICT, {}, {"a": "2", "b": 3.0}, {"a": 2, "b": 3}),
            (C.DICT, {}, {"a": "x"}, NO),
            (C.DICT, {}, OrderedDict(a=1), NO),
            (C.DICT, {}, [("a", 1)], NO),
            (C.DICT, {"min_items": 5, "max_items": 0}, {"a": 1}, {"a": 1}),
            (5, {}, [1, 2], NO),
            (5, {}, {"a": 1}, NO),
        ],
    )
    def test_shapes(self, kind, kw, value, want):
        got = run(single(T.INT, kind, **kw), value)
        if want is NO:
            assert got is NO
        else:
            assert type(got) is type(want) and got == want
            assert got is not value

    def test_dict_keeps_key_objects_and_order(self):
        k1, k2 = "".join(["z", "z"]), "".join(["a", "a"])
        got = run(single(T.INT, C.DICT), {k1: 1, k2: 2})
        assert list(got) == ["zz", "aa"] and list(got)[0] is k1

    def test_unhashable_set_element_declines(self):
        assert run(single(T.PASSTHROUGH, C.SET), [[1]]) is NO

    def test_unknown_shape_still_raises_element_errors(self):
        inner = field(FieldPlan(), "x", T.INT, min_value="a")
        with pytest.raises(TypeError):
            single(T.NESTED, 7, nested_plan=inner).execute({"v": [{"x": 1}]})


class TestNested:
    def test_nested_values(self):
        inner = FieldPlan()
        field(inner, "x", T.INT, flags=F.REQUIRED)
        field(inner, "d", T.STR, flags=F.HAS_DEFAULT, default="dd")
        p = FieldPlan()
        field(p, "one", T.NESTED, nested_plan=inner)
        field(p, "many", T.NESTED, C.LIST, nested_plan=inner)
        field(p, "by", T.NESTED, C.DICT, nested_plan=inner)
        src = {"one": {"x": "1", "junk": 0}, "many": [{"x": 2}], "by": {"k": {"x": 3.0}}}
        out = p.execute(src)
        assert out == {"one": {"x": 1, "d": "dd"}, "many": [{"x": 2, "d": "dd"}],
                       "by": {"k": {"x": 3, "d": "dd"}}}
        assert out["one"] is not src["one"]

    @pytest.mark.parametrize("value", [{"x": "no"}, {}, OrderedDict(x=1), [("x", 1)], "x"])
    def test_inner_fallback_falls_back(self, value):
        inner = field(FieldPlan(), "x", T.INT, flags=F.REQUIRED)
        assert run(single(T.NESTED, nested_plan=inner), value) is NO
        assert run(single(T.NESTED, C.LIST, nested_plan=inner), [{"x": 1}, value]) is NO


class TestConstraints:
    @pytest.mark.parametrize("value, want", [(1, 1), (10, 10), (0, NO), (11, NO), ("10", 10), (5.0, 5)])
    def test_int_bounds(self, value, want):
        assert m.same(run(single(T.INT, min_value=1, max_value=10), value), want)

    # Around zero, the digit sizes of each version's small ints and beyond
    # 64 bits; a bound of another class compares as int does.
    EDGES = [0, 1, -1, 2**30 - 1, 2**30, -(2**30), 2**60, -(2**60) - 1, 2**63, -(2**64), 2**100]

    @pytest.mark.parametrize("bound", EDGES + [True, 1.5, -0.5])
    def test_int_bounds_across_sizes(self, bound):
        low, high = single(T.INT, min_value=bound), single(T.INT, max_value=bound)
        for value in self.EDGES + [bound + 1, bound - 1]:
            value = int(value)
            assert run(low, value) == (NO if value < bound else value), (value, bound)
            assert run(high, value) == (NO if value > bound else value), (value, bound)

    @pytest.mark.parametrize(
        "code, kw, value, want",
        [
            (T.INT, {"multiple_of": 3}, 9, 9),
            (T.INT, {"multiple_of": 3}, 10, NO),
            (T.INT, {"multiple_of": 0}, 0, NO),
            (T.INT, {"multiple_of": "x"}, 3, NO),
            (T.INT, {"multiple_of": 3, "max_value": 5}, 6, NO),
            (T.FLOAT, {"multiple_of": 0.1}, 0.3, NO),
            (T.FLOAT, {"multiple_of": 0.25}, "0.75", 0.75),
            (T.FLOAT, {"min_value": 0.5}, 0.25, NO),
            (T.FLOAT, {"max_value": 2}, 2, 2.0),
            (T.DECIMAL, {"min_value": Decimal("1")}, "0.5", NO),
            (T.DECIMAL, {"max_value": 10}, 10, Decimal(10)),
            (T.DATE, {"min_value": "z", "max_value": 0}, "2024-01-01", dt.date(2024, 1, 1)),
            (T.DURATION, {"max_value": 0}, 5, dt.timedelta(seconds=5)),
            (T.BOOL, {"max_value": 0, "multiple_of": 0}, True, True),
        ],
    )
    def test_bounds_and_multiples(self, code, kw, value, want):
        assert m.same(run(single(code, **kw), value), want)

    @pytest.mark.parametrize(
        "text, want",
        [("12.34", True), ("123.45", False), ("1.234", False), ("1.00", True), ("0.001", False),
         ("1E+5", True), ("99", True), ("12345", False), ("-0.01", True)],
    )
    def test_decimal_digits(self, text, want):
        got = run(single(T.DECIMAL, max_digits=4, decimal_places=2), text)
        assert (got == Decimal(text)) if want else got is NO

    @staticmethod
    def decimal_model(text, max_digits, places):
        try:
            d = Decimal(text)
        except ArithmeticError:
            return NO
        if not d.is_finite():
            return NO
        t = d.as_tuple()
        if max_digits >= 0 and len(t.digits) > max_digits:
            return NO
        if places >= 0:
            if not -(2**31) <= t.exponent < 2**31 or max(-t.exponent, 0) > places:
                return NO
        return d

    @pytest.mark.parametrize(
        "text",
        ["0", "0.00", "-0", "000123.4500", "1.", ".5", "-.5e-3", "1E+5", "+0", "-0.0e10", "1e-0",
         "12_3.4", " 1.5 ", "1e999999999", "5e-999999999", "1e-1234567890", "Infinity", "-inf",
         "nan", "sNaN", "١٢.5", "1e", "e5", ".", "-", "1.2.3", "1e+", "99999999999.99",
         "5e-2", "0.000000001", "1" * 40, "0" * 30 + "1.5"],
    )
    def test_decimal_digits_match_as_tuple(self, text):
        for max_digits, places in [(4, 2), (1, 0), (0, -1), (-1, 0), (12, 9), (-1, -1)]:
            got = run(single(T.DECIMAL, max_digits=max_digits, decimal_places=places), text)
            want = self.decimal_model(text, max_digits, places)
            assert got is NO if want is NO else (type(got) is Decimal and str(got) == str(want)), (
                text, max_digits, places)

    @pytest.mark.parametrize(
        "kw, value, want",
        [
            ({"max_digits": 1}, Decimal("1E+5"), True),
            ({"max_digits": 0}, Decimal("0"), False),
            ({"decimal_places": 0}, Decimal("5"), True),
            ({"decimal_places": 0}, Decimal("NaN"), False),
            ({"decimal_places": 5}, Decimal("Infinity"), False),
            ({"max_digits": 3}, Decimal("NaN"), True),  # NaN has no digits
            ({"decimal_places": 3}, Decimal("1E-999999999999"), False),
        ],
    )
    def test_decimal_digit_edges(self, kw, value, want):
        got = run(single(T.DECIMAL, **kw), value)
        assert (got is value) if want else got is NO

    @pytest.mark.parametrize(
        "kw, value, want",
        [
            ({"min_length": 2}, "a", NO),
            ({"min_length": 2}, "ab", "ab"),
            ({"max_length": 2}, "abc", NO),
            ({"max_length": 2}, "\u00e9\U0001f600", "\u00e9\U0001f600"),
            ({"min_length": 0}, " ", " "),
            ({"max_length": 0, "flags": F.ALLOW_BLANK}, "", ""),
            ({"pattern": re.compile(r"^\d+$")}, "123", "123"),
            ({"pattern": re.compile(r"^\d+$")}, "12a", NO),
            ({"pattern": re.compile(r"\d"), "max_length": 3}, "abcd1", NO),
        ],
    )
    def test_str_length_and_pattern(self, kw, value, want):
        assert m.same(run(single(T.STR, **kw), value), want)

    def test_pattern_protocol(self):
        class Raising:
            def search(self, text):
                raise ValueError("boom")

        class Zero:
            def search(self, text):
                return 0

        assert run(single(T.STR, pattern=Raising()), "x") is NO
        assert run(single(T.STR, pattern=object()), "x") is NO
        assert run(single(T.STR, pattern=Zero()), "x") == "x"

    @pytest.mark.parametrize("value, want", [(b"ab", b"ab"), (b"a", NO), (b"abcd", NO), (bytearray(b"abc"), b"abc")])
    def test_bytes_lengths(self, value, want):
        assert m.same(run(single(T.BYTES, min_length=2, max_length=3), value), want)

    @pytest.mark.parametrize(
        "choices, value, want",
        [({"x", "y"}, "x", "x"), ({"x", "y"}, "z", NO), ({"x", "y"}, ["x"], NO),
         (frozenset({1, 2}), 1, 1), (frozenset({1, 2}), True, True), (["x"], "x", NO), ({None}, 0, NO)],
    )
    def test_choice(self, choices, value, want):
        assert m.same(run(single(T.CHOICE, choices=choices), value), want)

    def test_container_elements_get_no_value_checks(self):
        p = single(T.STR, C.LIST, min_length=5, pattern=re.compile("^z"))
        assert run(p, ["a"]) == ["a"]
        assert run(single(T.INT, C.LIST, max_value=0), [5]) == [5]


class TestErrors:
    def test_bound_comparison_raises(self):
        with pytest.raises(TypeError):
            single(T.INT, min_value="a").execute({"v": 1})
        with pytest.raises(TypeError):
            single(T.FLOAT, max_value="a").execute({"v": 1.0})

    def test_exception_passes_unchanged(self):
        err = KeyError("mine")

        class Bound:
            def __gt__(self, other):
                raise err

            __lt__ = __gt__

        with pytest.raises(KeyError) as info:
            single(T.INT, min_value=Bound()).execute({"v": 1})
        assert info.value is err

    def test_unhashable_name_raises(self):
        p = field(FieldPlan(), ["v"], T.INT)
        with pytest.raises(TypeError):
            p.execute({"v": 1})

    def test_remainder_truth_raises(self):
        class Bad:
            def __bool__(self):
                raise ZeroDivisionError("truth")

        class Div:
            def __rmod__(self, other):
                return Bad()

        with pytest.raises(ZeroDivisionError):
            single(T.INT, multiple_of=Div()).execute({"v": 4})

    def test_enum_instance_test_raises(self):
        p = single(T.ENUM, enum_cls=5, enum_by_value={}, enum_by_name={})
        with pytest.raises(TypeError):
            p.execute({"v": "x"})

    def test_nested_error_propagates(self):
        inner = field(FieldPlan(), "x", T.INT, min_value="a")
        outer = FieldPlan()
        field(outer, "a", T.STR)
        field(outer, "n", T.NESTED, C.DICT, nested_plan=inner)
        with pytest.raises(TypeError):
            outer.execute({"a": "s", "n": {"k": {"x": 1}}})

    def test_fallbacks_leave_no_exception(self):
        # A fallback after a cleared exception must not leak it into later code.
        p = FieldPlan()
        field(p, "a", T.UUID)
        assert p.execute({"a": "\ud800" * 32}) is None
        assert sys.exc_info() == (None, None, None)


class TestReferences:
    def test_counts_flat_over_failing_and_passing_calls(self):
        inner = FieldPlan()
        field(inner, "i", T.INT, max_value=5)
        default = object()
        s, big = "some text", 10**40
        items = [big, big]
        p = FieldPlan()
        field(p, "s", T.STR)
        field(p, "l", T.PASSTHROUGH, C.LIST)
        field(p, "t", T.PASSTHROUGH, C.TUPLE)
        field(p, "d", T.PASSTHROUGH, C.DICT)
        field(p, "x", T.INT, flags=F.HAS_DEFAULT, default=default)
        field(p, "n", T.NESTED, C.LIST, nested_plan=inner)
        field(p, "last", T.INT, max_value=1)
        good = {"s": s, "l": items, "t": items, "d": {"k": big}, "n": [{"i": 1}], "last": 1}
        bad_last = dict(good, last=2)
        bad_nested = dict(good, n=[{"i": 1}, {"i": 9}])
        bad_raise = dict(good, n=[{"i": "x"}])
        watched = (s, big, default, items, inner)
        before = [sys.getrefcount(o) for o in watched]
        for _ in range(2000):
            assert p.execute(bad_last) is None
            assert p.execute(bad_nested) is None
            assert p.execute(bad_raise) is None
            assert p.execute({"s": s, "l": [big, "x"], "t": "no"}) is None
        out = p.execute(good)
        assert out["l"] == items and out["l"] is not items and out["x"] is default
        del out
        assert [sys.getrefcount(o) for o in watched] == before

    def test_raising_calls_release_partial_results(self):
        s = "".join(["he", "ld"])  # a literal would be immortal on 3.12
        p = FieldPlan()
        field(p, "s", T.STR)
        field(p, "l", T.STR, C.LIST)
        field(p, "v", T.INT, min_value="a")
        before = sys.getrefcount(s)
        for _ in range(2000):
            with pytest.raises(TypeError):
                p.execute({"s": s, "l": [s, s], "v": 1})
        assert sys.getrefcount(s) == before


class TestRecursion:
    def test_self_referencing_plan_and_payload(self):
        p = FieldPlan()
        field(p, "self", T.NESTED, flags=F.REQUIRED, nested_plan=p)
        payload = {}
        payload["self"] = payload
        assert p.execute(payload) is None
        q = FieldPlan()
        field(q, "kids", T.NESTED, C.LIST, nested_plan=q)
        loop = {"kids": []}
        loop["kids"].append(loop)
        assert q.execute(loop) is None

    def test_finite_recursive_payload_validates(self):
        p = FieldPlan()
        field(p, "id", T.INT)
        field(p, "child", T.NESTED, flags=F.ALLOW_NULL, nested_plan=p)
        payload = {"id": "0", "child": None}
        for i in range(1, 40):
            payload = {"id": str(i), "child": payload}
        out = p.execute(payload)
        depth = 0
        while out["child"] is not None:
            assert out["id"] == 39 - depth
            out, depth = out["child"], depth + 1
        assert depth == 39

    def test_very_deep_payload_falls_back(self):
        p = FieldPlan()
        field(p, "child", T.NESTED, flags=F.ALLOW_NULL, nested_plan=p)
        payload = {"child": None}
        for _ in range(100_000):
            payload = {"child": payload}
        assert p.execute(payload) is None


class Collides:
    """Hashes like the str `key`; each comparison runs on_compare() and
    answers unequal: Python code inside the plan's own dict lookups."""

    def __init__(self, key, on_compare):
        self.key, self.on_compare = key, on_compare

    def __hash__(self):
        return hash(self.key)

    def __eq__(self, other):
        self.on_compare()
        return False


class TestChangesDuringExecute:
    def test_add_from_pattern_is_refused(self):
        p = FieldPlan()
        seen = []

        class Adder:
            def search(self, text):
                try:
                    field(p, "late", T.INT)
                except RuntimeError as e:
                    seen.append(e)
                    raise
                return True

        field(p, "s", T.STR, pattern=Adder())
        assert p.execute({"s": "x"}) is None
        assert len(seen) == 1 and len(p) == 1
        assert "executing" in str(seen[0]) or "validating" in str(seen[0])

    def test_add_from_another_thread_is_refused(self):
        p = FieldPlan()
        errors = []

        def add_late():
            try:
                field(p, "late", T.INT)
            except RuntimeError as e:
                errors.append(e)

        class Waiter:
            def search(self, text):
                t = threading.Thread(target=add_late)
                t.start()
                t.join()
                return True

        field(p, "s", T.STR, pattern=Waiter())
        assert p.execute({"s": "x"}) == {"s": "x"}
        assert len(errors) == 1 and len(p) == 1
        add_late()
        assert len(p) == 2

    def test_add_from_name_hash_raises(self):
        p = FieldPlan()

        class Name(str):
            def __hash__(self):
                field(p, "late", T.INT)
                return str.__hash__(self)

        field(p, "a", T.INT)
        field(p, Name("b"), T.INT)
        with pytest.raises(RuntimeError):
            p.execute({"a": 1, "b": 2})
        assert len(p) == 2

    def test_add_to_nested_plan_while_it_runs(self):
        inner = FieldPlan()
        outer = FieldPlan()

        class Adder:
            def search(self, text):
                field(inner, "late", T.INT)
                return True

        field(inner, "s", T.STR, pattern=Adder())
        field(outer, "n", T.NESTED, C.LIST, nested_plan=inner)
        for _ in range(100):
            assert outer.execute({"n": [{"s": "a"}, {"s": "b"}]}) is None
        assert len(inner) == 1

    def test_half_built_list_out_of_reach(self):
        # Python code run for an element must not find the container whose
        # later slots are still empty: touching one would crash.
        seen = []

        class Spy:
            def search(self, text):
                for o in gc.get_objects():
                    if type(o) is list and len(o) == 3:
                        try:
                            seen.append(repr(o))
                        except Exception:  # some unrelated object's repr
                            pass
                return True

        inner = field(FieldPlan(), "s", T.STR, pattern=Spy())
        p = single(T.NESTED, C.TUPLE, nested_plan=inner)
        items = [{"s": "a"}, {"s": "b"}, {"s": "c"}]
        assert p.execute({"v": items}) == {"v": tuple(items)}
        assert seen and not any("<NULL>" in r for r in seen)

    def test_payload_mutated_by_key_comparison(self):
        outer = {}

        def empty_payload():
            if "items" in outer:
                outer["items"].clear()
                outer.pop("other", None)

        inner = field(FieldPlan(), "x", T.INT)
        p = FieldPlan()
        field(p, "items", T.NESTED, C.LIST, nested_plan=inner)
        field(p, "other", T.STR)
        outer["items"] = [{Collides("x", empty_payload): 1, "x": 1}, {"x": 2}, {"x": 3}]
        outer["other"] = "o" * 3
        assert p.execute(outer) is None
        assert outer == {"items": []}

    def test_dict_container_mutated_during_walk(self):
        box = {}

        def empty_container():
            if "d" in box:
                box["d"].clear()

        inner = field(FieldPlan(), "x", T.INT)
        p = single(T.NESTED, C.DICT, nested_plan=inner)
        box["d"] = {"a": {Collides("x", empty_container): 0, "x": 1}, "b": {"x": 2}}
        assert p.execute({"v": box["d"]}) is None
        assert box["d"] == {}

    @pytest.mark.parametrize(
        "change",
        [
            pytest.param(lambda d: d.update({"new": d.pop("k0")}), id="visited key swapped"),
            pytest.param(lambda d: d.update({"new": d.pop("k2")}), id="later key swapped"),
            pytest.param(lambda d: d.update(k0={"s": "other"}), id="visited value replaced"),
            pytest.param(lambda d: d.update(k2={"s": "other"}), id="later value replaced"),
        ],
    )
    def test_dict_container_changed_at_same_size(self, change):
        d = {f"k{i}": {"s": "v"} for i in range(3)}
        fired = []

        class ChangeOnce:
            def search(self, text):
                if not fired:
                    fired.append(change(d))
                return True

        inner = field(FieldPlan(), "s", T.STR, pattern=ChangeOnce())
        p = single(T.NESTED, C.DICT, nested_plan=inner, max_keys=3)
        assert p.execute({"v": d}) is None
        assert fired and len(d) == 3

    @pytest.mark.parametrize("at", [0, 2], ids=["first", "last"])
    @pytest.mark.parametrize("shape", [C.LIST, C.TUPLE], ids=["list", "tuple"])
    def test_list_shortened_during_walk(self, at, shape):
        # A nested plan's pattern, run on one element, empties the list being
        # walked: the walk must not read past the list's new end, nor answer
        # with elements the list no longer holds.
        class Shorten:
            def search(self, text):
                if text == f"x{at}":
                    items.clear()
                return True

        inner = field(FieldPlan(), "s", T.STR, pattern=Shorten())
        p = single(T.NESTED, shape, nested_plan=inner)
        for explain in (False, True):
            items = [{"s": f"x{i}"} for i in range(3)]
            got = p.explain({"v": items}) if explain else p.execute({"v": items})
            assert items == []
            if explain:
                assert (got.path, got.reason, got.exception) == (("v",), "changed", None)
            else:
                assert got is None

    @staticmethod
    def native_and_model(fields, payload, spare=None):
        """Both answers, each from a fresh payload and fresh callbacks; the
        model's answer goes into spare, for callbacks to leave alone."""
        want = m.validate(fields(), payload())
        want = None if want is m.FALLBACK else want
        if spare is not None:
            spare.append(want)
        got = m.build_field_plan(FieldPlan, fields()).execute(payload())
        return got, want

    @pytest.mark.parametrize("evil", [{"s": "EVIL"}, {"s": 12345}], ids=["valid", "invalid"])
    def test_dict_entry_replaced_and_put_back(self, evil):
        # The entry in place when it is reached is the one that counts, even
        # if the snapshot's value is back by the end of the walk.
        box = {}

        def fields():
            calls = []

            class Swap:
                def search(self, text):
                    calls.append(text)
                    if len(calls) == 1:
                        box["d"]["k2"] = dict(evil)
                    elif len(calls) == 3:
                        box["d"]["k2"] = box["orig"]
                    return True

            return [m.Field("v", T.NESTED, C.DICT, nested=[m.Field("s", T.STR, pattern=Swap())])]

        def payload():
            box["orig"] = {"s": "v"}
            box["d"] = {"k0": {"s": "v"}, "k1": {"s": "v"}, "k2": box["orig"]}
            return {"v": box["d"]}

        got, want = self.native_and_model(fields, payload)
        assert got is None or m.same(got, want), (got, want)

    @pytest.mark.parametrize(
        "change",
        [
            pytest.param(lambda o: o.update(s=o.pop("s")), id="key moved to the end"),
            pytest.param(lambda o: o.update(zzz=o.pop("l")), id="key replaced"),
            pytest.param(lambda o: o.update(l="not a list"), id="value replaced"),
            pytest.param(lambda o: o.clear(), id="cleared"),
        ],
    )
    @pytest.mark.parametrize("m_present", [True, False])
    def test_result_out_of_reach_until_complete(self, change, m_present):
        # Every dict that the callback can find, other than the payloads and
        # the model's answer, is changed; the plan's result is not among them.
        found = []

        def fields():
            class Change:
                def search(self, text):
                    for o in gc.get_objects():
                        if type(o) is dict and "l" in o and "s" in o and not any(o is x for x in spare):
                            found.append(o)
                            change(o)
                    return True

            return [m.Field("l", T.INT, C.LIST), m.Field("s", T.STR, pattern=Change()),
                    m.Field("m", T.INT)]

        spare = []

        def payload():
            spare.append({"l": [1], "s": "x", "m": 2} if m_present else {"s": "x", "l": [1]})
            return spare[-1]

        got, want = self.native_and_model(fields, payload, spare)
        assert got is None or m.same(got, want), (got, want)
        assert not any(o is got for o in found)

    @pytest.mark.parametrize(
        "fields, payload, find, change",
        [
            pytest.param(
                lambda later: [m.Field("l", T.INT, C.LIST), later],
                lambda: {"l": [7], "s": "x"},
                lambda o: type(o) is list and o == [7], lambda o: o.append(99),
                id="finished list"),
            pytest.param(
                lambda later: [m.Field("n", T.NESTED, nested=[m.Field("a", T.INT)]), later],
                lambda: {"n": {"a": 1}, "s": "x"},
                lambda o: type(o) is dict and list(o) == ["a"], lambda o: o.update(a="changed"),
                id="nested result"),
            pytest.param(
                lambda later: [m.Field("t", T.NESTED, C.TUPLE, nested=[m.Field("a", T.INT)]),
                               later],
                lambda: {"t": [{"a": 1}], "s": "x"},
                lambda o: type(o) is dict and list(o) == ["a"], lambda o: o.update(a="changed"),
                id="nested result in a tuple"),
            pytest.param(
                lambda later: [m.Field("d", T.INT, C.DICT), later],
                lambda: {"d": {"k": 1}, "s": "x"},
                lambda o: type(o) is dict and list(o) == ["k"], lambda o: o.update(k="changed"),
                id="finished dict field"),
            pytest.param(
                lambda later: [m.Field("d", T.NESTED, C.DICT, nested=[later])],
                lambda: {"d": {"k0": {"s": "a"}, "k1": {"s": "b"}}},
                lambda o: type(o) is dict and list(o) == ["k0"], lambda o: o.update(evil="x"),
                id="half-built dict field"),
        ],
    )
    def test_built_values_out_of_reach_until_execute_returns(self, fields, payload, find, change):
        # A later rule's pattern changes every container it can find that
        # came into being during execute; what the plan built, finished or
        # not, is not among them. The model runs with the pattern passive.
        armed, data = [], payload()

        class Change:
            def search(self, text):
                if armed:
                    older = {id(o) for o in armed[0]}
                    for o in gc.get_objects():
                        if id(o) not in older and find(o):
                            change(o)
                return True

        plan_fields = fields(m.Field("s", T.STR, pattern=Change()))
        want = m.validate(plan_fields, payload())
        plan = m.build_field_plan(FieldPlan, plan_fields)
        armed.append(gc.get_objects())  # held, so that no id is reused
        got = plan.execute(data)
        armed.clear()
        assert got is not None and m.same(got, want), (got, want)
        assert m.same(data, payload())

    def test_empty_tuple_left_to_the_interpreter(self):
        # The empty tuple is shared and immortal: a plan that kept it from the
        # collector and handed it back would put it in the collector's lists.
        plan = m.build_field_plan(FieldPlan, [m.Field("t", T.INT, C.TUPLE)])
        assert not gc.is_tracked(())
        assert plan.execute({"t": []}) == {"t": ()}
        assert not gc.is_tracked(())
        gc.collect()

    def test_set_out_of_reach_while_it_is_filled(self):
        # Hashing an element runs Python code while the set fills; the model
        # builds its set the same way, so the answer is checked by hand.
        armed = []

        class Key:
            def __init__(self, n):
                self.n = n

            def __eq__(self, other):
                return type(other) is Key and other.n == self.n

            def __hash__(self):
                if armed:
                    for o in gc.get_objects():
                        if type(o) is set and o and all(type(k) is Key for k in o):
                            o.add("evil")
                return self.n

        keys = [Key(1), Key(2)]
        p = single(T.PASSTHROUGH, C.SET)
        armed.append(True)
        got = p.execute({"v": keys})
        armed.clear()
        assert got is not None and got["v"] == set(keys), got

    @pytest.mark.parametrize(
        "change",
        [
            pytest.param(lambda o: o.update(zzz=o.pop("l")), id="key replaced"),
            pytest.param(lambda o: o.update(l="not a list"), id="value replaced"),
            pytest.param(lambda o: o.clear(), id="cleared"),
        ],
    )
    def test_result_changed_by_a_name_hash(self, change):
        # A name that is no exact str hashes by Python code, also while the
        # result is filled.
        payload = {"l": [1], "s": "x", "m": 2}
        armed = []

        class Name(str):
            def __hash__(self):
                for o in gc.get_objects() if armed else ():
                    if type(o) is dict and "l" in o and o is not payload:
                        change(o)
                return str.__hash__(self)

        name = Name("s")
        p = FieldPlan()
        field(p, "l", T.INT, C.LIST)
        field(p, name, T.STR)
        field(p, "m", T.INT)
        armed.append(True)
        got = p.execute(payload)
        armed.clear()  # the check below hashes the name too
        assert got is None or m.same(got, {"l": [1], name: "x", "m": 2}), got

    def test_private_dicts_not_reachable_through_the_collector(self):
        p = FieldPlan()
        field(p, "a", T.INT)
        field(p, "b", T.INT)
        assert p.execute({"a": 1, "b": 2}) == {"a": 1, "b": 2}
        for o in gc.get_referents(p):
            if type(o) is dict:
                o["evil"] = 1
        assert p.execute({"a": 1, "b": 2}) == {"a": 1, "b": 2}
