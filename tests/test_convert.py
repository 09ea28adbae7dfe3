"""convert(code, raw) and the row converter, checked against small Python models of their rules."""

import json
import sys
import uuid
from datetime import date, datetime, time
from decimal import Decimal

import pytest

from tessaro._plancore import RowPlan, TypeCode, convert

UNSUPPORTED_MSG = "tessaro._plancore: unsupported type code executed"
UUID_TEXT = "12345678-9abc-def0-1234-56789abcdef0"
ISO = {TypeCode.DATE: date, TypeCode.DATETIME: datetime, TypeCode.TIME: time}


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


class Raised:
    def __init__(self, exc):
        self.type = type(exc)


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as exc:  # the outcome under test, whatever it is
        return Raised(exc)


def strict_model(code, raw):
    if code == TypeCode.PASSTHROUGH:
        return raw
    if code == TypeCode.STR:
        return raw if type(raw) is str else str(raw)
    if code == TypeCode.INT:
        return raw if type(raw) is int else int(raw)
    if code == TypeCode.FLOAT:
        return raw if type(raw) is float else float(raw)
    if code == TypeCode.BOOL:
        return bool(raw)
    if code in ISO:
        return ISO[code].fromisoformat(raw) if isinstance(raw, str) else raw
    if code == TypeCode.DECIMAL:
        return Decimal(raw)
    if code == TypeCode.UUID:
        if not isinstance(raw, str):
            return raw
        str.encode(raw, "utf-8")  # the fast path reads UTF-8 and raises what encoding raises
        return uuid.UUID(raw)
    if code == TypeCode.JSON:
        return json.loads(raw) if isinstance(raw, (str, bytes)) else raw
    if code == TypeCode.BYTES:
        return str.encode(raw, "utf-8") if isinstance(raw, str) else raw
    raise SystemError(UNSUPPORTED_MSG)


NOT_HANDLED = object()


def blank_state(s):
    if not s.isascii():
        return -1
    return 1 if all(c in " \t\n\x0b\x0c\r" for c in s) else 0


def row_model(code, v):
    if code in (TypeCode.STR, TypeCode.INT, TypeCode.FLOAT, TypeCode.BYTES):
        return v
    try:
        if code == TypeCode.BOOL:
            return bool(v)
        if code in ISO:
            if isinstance(v, ISO[code]) or type(v) is not str:
                return v
            state = blank_state(v)
            if state:
                return None if state > 0 else NOT_HANDLED
            return ISO[code].fromisoformat(v)
        if code == TypeCode.DECIMAL:
            if type(v) is str:
                state = blank_state(v)
                if state:
                    return None if state > 0 else NOT_HANDLED
            return Decimal(str(v))
        if code == TypeCode.UUID:
            if type(v) is uuid.UUID:
                return v
            if type(v) is not str:
                return NOT_HANDLED
            state = blank_state(v)
            if state:
                return None if state > 0 else NOT_HANDLED
            return uuid.UUID(v)
        if code == TypeCode.JSON:
            if isinstance(v, (str, bytes)):
                try:
                    return json.loads(v)
                except Exception:
                    return v
            return v
    except Exception:
        return NOT_HANDLED
    return NOT_HANDLED


def assert_same(got, want, raw, what):
    if isinstance(want, Raised):
        assert isinstance(got, Raised) and got.type is want.type, what
        return
    assert not isinstance(got, Raised), f"{what}: raised {got.type.__name__}"
    if want is raw:
        assert got is raw, what
    else:
        assert type(got) is type(want) and got == want, f"{what}: {got!r} != {want!r}"


class TestStrict:
    @pytest.mark.parametrize("code", CODES + OUT_OF_BYTE)
    def test_every_code_against_model(self, code):
        for raw in VALUES:
            want = outcome(strict_model, code & 0xFF, raw)
            got = outcome(convert, code, raw)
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
        assert str(info.value) == UNSUPPORTED_MSG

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
        # Built at run time: a literal word is immortal on 3.12.
        raws = ["2024-01-15", "".join(["no", "pe"]), "12.5", UUID_TEXT, "[1,", "\ud800", 10**30, [1]]
        before = [sys.getrefcount(r) for r in raws]
        for _ in range(200):
            for code in CODES:
                for raw in raws:
                    outcome(convert, code, raw)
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
    return NOT_HANDLED if res is None else res[0].v


class TestRowConverter:
    @pytest.mark.parametrize("code", CODES)
    def test_every_code_against_model(self, code):
        plan = row_plan(code)
        for raw in VALUES:
            if raw is None:
                continue
            want = row_model(code, raw)
            got = row_outcome(plan, raw)
            what = f"row({code}, {raw!r})"
            if want is NOT_HANDLED or want is raw:
                assert got is want, what
            else:
                assert type(got) is type(want) and got == want, f"{what}: {got!r} != {want!r}"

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
