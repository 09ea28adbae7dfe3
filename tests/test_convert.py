"""convert(code, raw) and the row converter, checked against the reference model's rules."""

import json
import sys
import uuid
from datetime import date, datetime, time
from decimal import Decimal

import pytest

import reference_model as m
from tessaro._plancore import RowPlan, TypeCode, convert

UUID_TEXT = "12345678-9abc-def0-1234-56789abcdef0"


class S(str):
    pass


class U(uuid.UUID):
    pass


class B(bytes):
    pass


class I(int):
    pass


class Boom:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


VALUES = [
    "42", "4.2", "-7", "2024-01-15", "2024-01-15T10:20:30", "2024-01-15 10:20:30+02:00", "10:20:30",
    "12.50", "1e3", UUID_TEXT, UUID_TEXT.upper().replace("-", ""), "{" + UUID_TEXT + "}",
    '{"a": [1, 2.5, null]}', "[1,", "", " \t\n\x0b\x0c\r", "\x1c", "\xa0", "\u3000", "abc",
    "été", "\ud800",
    S("42"), S("2024-01-15"), S(UUID_TEXT), S('{"x": 1}'), S("  "),
    0, 5, -3, 2**70, I(7), True, False, 1.5, 0.1, -0.0,
    Decimal("1.25"), Decimal("-0.000"),
    date(2024, 1, 15), datetime(2024, 1, 15, 10, 20, 30), time(10, 20, 30),
    uuid.UUID(UUID_TEXT), U(UUID_TEXT),
    b"42", b'{"a": 1}', b"\xff", B(b'{"k": 2}'), bytearray(b"42"), memoryview(b"42"),
    None, [1, 2], {"a": 1}, (), Boom(),
]

CODES = list(range(256))
OUT_OF_BYTE = [256, 257, 265, -1, -255, -247, 2**31 - 1, -(2**31)]


def assert_same(got, want, raw, what):
    """Outcomes of m.outcome: the same exception and message, or the same value, and
    the very argument where the model hands the argument back."""
    if want[0] == "raise":
        assert m.same_outcome(got, want), f"{what}: {got!r} != {want!r}"
        return
    assert got[0] == "ok", f"{what}: raised {got[1].__name__}"
    if want[1] is raw:
        assert got[1] is raw, what
    else:
        assert m.same(got[1], want[1]), f"{what}: {got[1]!r} != {want[1]!r}"


class TestStrict:
    @pytest.mark.parametrize("code", CODES + OUT_OF_BYTE)
    def test_every_code_against_model(self, code):
        for raw in VALUES:
            want = m.outcome(m.convert, code, raw)
            got = m.outcome(convert, code, raw)
            assert_same(got, want, raw, f"convert({code}, {raw!r})")

    @pytest.mark.parametrize(
        "code, raw, want",
        [
            (TypeCode.INT, True, 1),
            (TypeCode.FLOAT, 1, 1.0),
            (TypeCode.STR, 5, "5"),
            (TypeCode.STR, None, "None"),
            (TypeCode.STR, S("abc"), "abc"),
            (TypeCode.DECIMAL, 0.1, Decimal(0.1)),
            (TypeCode.BYTES, "é", b"\xc3\xa9"),
            (TypeCode.UUID, UUID_TEXT, uuid.UUID(UUID_TEXT)),
            (TypeCode.DATE, "2024-01-15", date(2024, 1, 15)),
            (TypeCode.JSON, b"[1]", [1]),
        ],
    )
    def test_known_results(self, code, raw, want):
        got = convert(code, raw)
        assert type(got) is type(want) and got == want

    def test_decimal_of_float_is_exact_binary_value(self):
        assert convert(TypeCode.DECIMAL, 0.1) != Decimal("0.1")

    @pytest.mark.parametrize(
        "code, raw, exc",
        [
            (TypeCode.INT, "4.2", ValueError),
            (TypeCode.DATE, "", ValueError),
            (TypeCode.UUID, "not a uuid", ValueError),
            (TypeCode.BOOL, Boom(), ZeroDivisionError),
            (TypeCode.BYTES, "\ud800", UnicodeEncodeError),
            (TypeCode.UUID, "\ud800", UnicodeEncodeError),
            (TypeCode.JSON, "[1,", json.JSONDecodeError),
        ],
    )
    def test_interpreter_errors_pass_through(self, code, raw, exc):
        with pytest.raises(exc):
            convert(code, raw)

    @pytest.mark.parametrize("code", [TypeCode.DURATION, 12, 13, 16, TypeCode.CHOICE, TypeCode.ENUM,
                                      TypeCode.NESTED, 254, TypeCode.UNSUPPORTED, -1, 2**31 - 1])
    def test_unsupported_codes(self, code):
        with pytest.raises(SystemError) as info:
            convert(code, "x")
        assert str(info.value) == m.UNSUPPORTED_CODE

    @pytest.mark.parametrize("raw", [None, 5, bytearray(b"x"), [1], {"a": 1}, date(2024, 1, 1)])
    def test_unchanged_is_the_same_object(self, raw):
        code = TypeCode.JSON if not isinstance(raw, date) else TypeCode.DATE
        assert convert(TypeCode.PASSTHROUGH, raw) is raw
        assert convert(code, raw) is raw

    @pytest.mark.parametrize("code", [2**31, -(2**31) - 1, 1.0, "1", None])
    def test_code_outside_int32_refused_by_binding(self, code):
        with pytest.raises(TypeError):
            convert(code, "5")

    def test_keywords(self):
        assert convert(code=TypeCode.INT, raw="12") == 12
        with pytest.raises(TypeError):
            convert(TypeCode.INT)

    def test_no_references_leak(self):
        # Built at run time: a literal word is immortal on 3.12. Reference
        # counts are exact, so two passes over every code show a leak on any
        # path: each leaking call adds one.
        raws = ["2024-01-15", "".join(["no", "pe"]), "12.5", UUID_TEXT, "[1,", "\ud800", 10**30, [1]]
        before = [sys.getrefcount(r) for r in raws]
        for _ in range(2):
            for code in CODES:
                for raw in raws:
                    m.outcome(convert, code, raw)
        del raw
        assert [sys.getrefcount(r) for r in raws] == before


class Model:
    pass


def row_plan(code):
    plan = RowPlan()
    plan.set_model(Model, lambda v, **kw: v, "Model")
    plan.add("v", "v", code, 0)
    return plan


def row_outcome(plan, value):
    res = plan.execute([{"v": value}])
    return m.NOT_HANDLED if res is None else res[0].v


class TestRowConverter:
    @pytest.mark.parametrize("code", CODES)
    def test_every_code_against_model(self, code):
        plan = row_plan(code)
        for raw in VALUES:
            if raw is None:
                continue
            want = m.convert_row(code, raw)
            got = row_outcome(plan, raw)
            what = f"row({code}, {raw!r})"
            if want is m.NOT_HANDLED or want is raw:
                assert got is want, what
            else:
                assert m.same(got, want), f"{what}: {got!r} != {want!r}"

    def test_decimal_of_float_uses_shortest_text(self):
        got = row_outcome(row_plan(TypeCode.DECIMAL), 0.1)
        assert got == Decimal("0.1") and type(got) is Decimal

    @pytest.mark.parametrize("code", [TypeCode.DATE, TypeCode.DATETIME, TypeCode.TIME,
                                      TypeCode.DECIMAL, TypeCode.UUID])
    @pytest.mark.parametrize("text", ["", " ", "\t\r\n\x0b\x0c "])
    def test_blank_text_becomes_none(self, code, text):
        res = row_plan(code).execute([{"v": text}])
        assert res is not None and res[0].v is None

    @pytest.mark.parametrize("code", [TypeCode.DATE, TypeCode.DECIMAL, TypeCode.UUID])
    @pytest.mark.parametrize("text", ["\xa0", "\u3000", " 1\u00b2"])
    def test_non_ascii_text_not_handled(self, code, text):
        assert row_plan(code).execute([{"v": text}]) is None

    def test_invalid_json_text_kept(self):
        text = "{not json"
        assert row_outcome(row_plan(TypeCode.JSON), text) is text

    def test_uuid_text_forms(self):
        plan = row_plan(TypeCode.UUID)
        for text in (UUID_TEXT, "urn:uuid:" + UUID_TEXT, UUID_TEXT.replace("-", "")):
            got = row_outcome(plan, text)
            assert type(got) is uuid.UUID and got == uuid.UUID(UUID_TEXT)
        # Forms the fast path declines still reach uuid.UUID.
        assert row_outcome(plan, "{" + UUID_TEXT.replace("-", "") + "}") == uuid.UUID(UUID_TEXT)
