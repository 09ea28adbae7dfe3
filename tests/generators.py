"""Input generators shared by the property tests and the fuzz harnesses.

Each generator draws its choices from a `source` with a tiny interface, so the
same code runs under hypothesis (tests) and under atheris (fuzz/):
    src.int(lo, hi), src.bool(), src.pick(seq), src.char(), src.float()
"""

import collections
import datetime
import decimal
import enum
import gc
import math
import re
import uuid
import zoneinfo

import reference_model as m


# === Sources ===============================================================

class FuzzSource:
    """Choices from atheris's FuzzedDataProvider."""

    def __init__(self, fdp):
        self.fdp = fdp

    def int(self, lo, hi):
        return self.fdp.ConsumeIntInRange(lo, hi)

    def bool(self):
        return self.fdp.ConsumeBool()

    def pick(self, seq):
        return seq[self.fdp.ConsumeIntInRange(0, len(seq) - 1)]

    def char(self):
        return chr(self.fdp.ConsumeIntInRange(0, 0x10FFFF))

    def float(self):
        return self.fdp.ConsumeFloat()

    def raw_bytes(self, n):
        return self.fdp.ConsumeBytes(n)


class DrawSource:
    """Choices from hypothesis's `data` object."""

    def __init__(self, data):
        import hypothesis.strategies as st

        self.st, self.data = st, data

    def int(self, lo, hi):
        return self.data.draw(self.st.integers(lo, hi))

    def bool(self):
        return self.data.draw(self.st.booleans())

    def pick(self, seq):
        return self.data.draw(self.st.sampled_from(seq))

    def char(self):
        return chr(self.int(0, 0x10FFFF))

    def float(self):
        return self.data.draw(self.st.floats())

    def raw_bytes(self, n):
        return self.data.draw(self.st.binary(max_size=n))


# === Scalars ===============================================================

# Pieces that matter to one rule or another: whitespace of both kinds,
# escapes, UUID and date punctuation, digits of other scripts.
FRAGMENTS = (
    "", " ", "\t", "\n", "\x0b", "\x00", "\x1f", "\x7f", '"', "\\", "/", "-", "_", "+", ".",
    "e", "E", "0", "1", "9", "a", "F", "x", "{", "}", "[", "]", ":", ",", "urn:uuid:", "T",
    "Z", "é", "€", "\u2028", "\u3000", "\U0001f600", "\u0661", "\uff11", "\ud800", "\udc00",
    "nan", "inf", "Infinity", "NaN", "null", "true", "1_000", "2024-02-29", "12:30:00",
    "2024-01-01T00:00:00+01:00", "12345678-1234-5678-1234-567812345678", "1.50", "1e999",
)


def text(src, max_len=12, surrogates=True):
    parts = []
    for _ in range(src.int(0, max_len)):
        piece = src.pick(FRAGMENTS) if src.bool() else src.char()
        if not surrogates:
            piece = "".join(c for c in piece if not "\ud800" <= c <= "\udfff")
        parts.append(piece)
    return "".join(parts)


INT_EDGES = (
    0, 1, -1, 7, 255, 2**31 - 1, -2**31, 2**53, 2**63 - 1, -2**63, 2**63, 2**64 - 1, 2**64,
    -2**63 - 1, 10**30, -10**30, 10**400,
)


def integer(src):
    kind = src.int(0, 3)
    if kind == 0:
        return src.pick(INT_EDGES)
    if kind == 1:
        return src.int(-1000, 1000)
    if kind == 2:
        return src.int(-2**64, 2**64)
    return src.int(-2**70, 2**70) * src.pick((1, 10**20, 10**50))


FLOAT_EDGES = (
    0.0, -0.0, 1.0, -2.5, 0.1, 1e15, 1e16, 1e20, 1e21, 1e22, 1e-5, 1e-6, 1e-7, 5e-324,
    1.7976931348623157e308, 9007199254740992.0, 9007199254740994.0, 2.0**63, -2.0**63,
    float("nan"), float("inf"), float("-inf"), 0.3, 1 / 3,
)


def real(src, finite=False):
    x = src.pick(FLOAT_EDGES) if src.bool() else src.float()
    if finite and not math.isfinite(x):
        return 0.5
    return x


def float_rows(src, finite=True, tuples=False):
    """A list of short float lists, as coordinates come; 17 is one past the
    longest row that dumps writes in blocks."""
    width = src.pick((2, 2, 2, 3, 1, 4, 16, 17))
    rows = []
    for _ in range(src.int(0, 60)):
        row = [real(src, finite) for _ in range(width if src.int(0, 7) else src.int(0, 17))]
        rows.append(tuple(row) if tuples and src.int(0, 5) == 0 else row)
    return rows


# === JSON-shaped data ======================================================

def plain(src, depth=3, finite=True, str_keys=True, floats=True):
    """Data the stdlib json handles the same way: exact built-in types."""
    kind = src.int(0, 8 if depth > 0 else 5)
    if kind == 3 and not floats:
        kind = 2
    if kind == 0:
        return None
    if kind == 1:
        return src.bool()
    if kind == 2:
        return integer(src)
    if kind == 3:
        return real(src, finite)
    if kind in (4, 5):
        return text(src, surrogates=False)
    if kind == 6:
        if floats and src.int(0, 7) == 0:
            return float_rows(src, finite)
        return [plain(src, depth - 1, finite, str_keys, floats) for _ in range(src.int(0, 4))]
    out = {}
    for _ in range(src.int(0, 4)):
        key = text(src, 6, surrogates=False) if str_keys or src.bool() else scalar_key(src)
        out[key] = plain(src, depth - 1, finite, str_keys, floats)
    return out


def scalar_key(src):
    return src.pick((None, True, False, 0, -1, 2**64, 1.5, 1.0, -0.0, 1e21, 2**100))


# === Object graphs for dumps ===============================================

class StrSub(str):
    def __str__(self):
        return "overridden"


class IntSub(int):
    pass


class FloatSub(float):
    def __repr__(self):
        return "overridden"


class DictSub(dict):
    def items(self):
        return [("overridden", 1)]

    def __iter__(self):
        return iter(["overridden"])


class ListSub(list):
    def __iter__(self):
        return iter(["overridden"])


class TupleSub(tuple):
    pass


Point = collections.namedtuple("Point", "x y")


class Colour(enum.IntEnum):
    RED = 1
    BIG = 2**70


class Mood(str, enum.Enum):
    HAPPY = "happy"


class Opaque:
    """Unsupported by dumps; the harness hooks turn it into its payload."""

    def __init__(self, payload):
        self.payload = payload


def graph(src, depth=3):
    """Object graph with subclasses, odd keys and objects only a hook can write."""
    kind = src.int(0, 14 if depth > 0 else 8)
    if kind <= 2:
        return plain(src, 0, finite=src.int(0, 7) > 0)
    if kind == 3:
        return StrSub(text(src, 6, surrogates=src.int(0, 15) == 0))
    if kind == 4:
        return IntSub(integer(src))
    if kind == 5:
        return FloatSub(real(src, finite=True))
    if kind == 6:
        return src.pick((Colour.RED, Colour.BIG, Mood.HAPPY, True, False))
    if kind == 7:
        return src.pick((b"bytes", {1, 2}, decimal.Decimal("1.5"), uuid.UUID(int=5)))
    if kind == 8:
        return text(src, 8, surrogates=True)
    if kind == 9:
        return Opaque(graph(src, depth - 1))
    if kind == 10:
        return DictSub((text(src, 4, False), graph(src, depth - 1)) for _ in range(src.int(0, 3)))
    if kind == 11:
        items = [graph(src, depth - 1) for _ in range(src.int(0, 3))]
        return src.pick((ListSub, TupleSub, tuple))(items)
    if kind == 12:
        return Point(graph(src, depth - 1), graph(src, depth - 1))
    if kind == 13:
        if src.int(0, 5) == 0:
            # Rows with an odd member among them.
            rows = float_rows(src, finite=src.int(0, 7) > 0, tuples=True)
            rows.insert(src.int(0, len(rows)), graph(src, depth - 1))
            return rows
        return [graph(src, depth - 1) for _ in range(src.int(0, 4))]
    out = {}
    for _ in range(src.int(0, 4)):
        key = text(src, 5, False) if src.bool() else src.pick(
            (None, True, 1, IntSub(2), 2**70, 1.5, FloatSub(2.5), float("nan"), StrSub("k"),
             Colour.RED, (1, 2)))
        out[key] = graph(src, depth - 1)
    return out


def unwrap_hook(obj):
    """The well-behaved hook: an Opaque becomes its payload."""
    if isinstance(obj, Opaque):
        return obj.payload
    raise TypeError(f"cannot write {type(obj).__name__}")


# === Values for native_default =============================================

class Offset(datetime.tzinfo):
    """A tzinfo in Python whose utcoffset answers `answer` (raises it when it
    is an exception), whatever that is."""

    def __init__(self, answer):
        self.answer = answer

    def utcoffset(self, d):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer

    def __repr__(self):
        return f"Offset({self.answer!r})"


class TimedeltaSub(datetime.timedelta):
    pass


class DateSub(datetime.date):
    pass


class StampSub(datetime.datetime):
    def isoformat(self, sep="T", timespec="auto"):
        return ["stamp", super().isoformat(sep, timespec)]


class UUIDSub(uuid.UUID):
    def __str__(self):
        return self.hex


class DecimalSub(decimal.Decimal):
    def __str__(self):
        return "D" + super().__str__()


class Bare(enum.Enum):
    ONLY = 1


class Held(enum.Enum):
    """Members whose values native_default converts once more, or not."""

    DAY = datetime.date(2024, 2, 29)
    STAMP = datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, datetime.timezone(-datetime.timedelta(seconds=1)))
    CLOCK = datetime.time(0, 0, tzinfo=datetime.timezone.utc)
    ID = uuid.UUID(int=2**127)
    PRICE = decimal.Decimal("-0.00")
    SUB = DateSub(1, 1, 1)
    NAME = "name"
    PAIR = (1, [datetime.date(2000, 1, 1)])
    INNER = Bare.ONLY
    INT_INNER = Colour.RED
    NOTHING = None


ZONES = tuple(zoneinfo.ZoneInfo(k) for k in ("Europe/Amsterdam", "America/New_York", "Australia/Lord_Howe")
              if k in zoneinfo.available_timezones())
OFFSET_US_EDGES = (0, 1, -1, 10**6, -10**6, 59_999_999, 86_399_999_999, -86_399_999_999, 19 * 60 * 10**6 + 32 * 10**6)
DAY_US = 86_400 * 10**6


def tzinfo(src):
    kind = src.int(0, 7)
    if kind == 0:
        return None
    if kind == 1:
        return datetime.timezone.utc
    us = src.pick(OFFSET_US_EDGES) if src.bool() else src.int(-DAY_US + 1, DAY_US - 1)
    offset = datetime.timedelta(microseconds=us)
    if kind <= 3:
        return datetime.timezone(offset)
    if kind == 4:
        return Offset(src.pick((None, offset, TimedeltaSub(microseconds=us))))
    if kind == 5:
        # Answers isoformat refuses, and one that raises.
        return Offset(src.pick((5, "+01:00", datetime.timedelta(hours=24), -datetime.timedelta(hours=24),
                                datetime.timedelta(days=-2), TimedeltaSub(days=1), ValueError("tz"))))
    return src.pick(ZONES) if ZONES else None


def clock_fields(src):
    us = src.pick((0, 0, 1, 999_999)) if src.bool() else src.int(0, 999_999)
    return src.int(0, 23), src.int(0, 59), src.int(0, 59), us


def temporal(src):
    kind = src.int(0, 5)
    if kind == 0:
        return src.pick((datetime.date.min, datetime.date.max, datetime.datetime.min, datetime.datetime.max,
                         datetime.time.min, datetime.time.max))
    year = src.pick((1, 9999, 1970, 2024)) if src.bool() else src.int(1, 9999)
    date = (year, src.int(1, 12), src.int(1, 28))
    if kind == 1:
        return datetime.date(*date)
    fold = src.int(0, 1)
    if kind <= 3:
        cls = datetime.datetime if kind == 2 else StampSub
        return cls(*date, *clock_fields(src), tzinfo=tzinfo(src), fold=fold)
    if kind == 4:
        return datetime.time(*clock_fields(src), tzinfo=tzinfo(src), fold=fold)
    return DateSub(*date)


DECIMAL_TEXTS = ("0", "-0", "0E-7", "1.50", "-1.5E+3", "1E+999999", "0.000001", "1e-7", "NaN", "-NaN5",
                 "sNaN", "Infinity", "-Infinity", "123456789012345678901234567890.0001")


def weird_uuid(src):
    """A UUID whose `int` slot holds what its constructor would refuse, or nothing."""
    u = uuid.UUID.__new__(uuid.UUID)
    slot = src.pick((-1, 2**128, 2**200, True, IntSub(7), 1.5, "x", None))
    if slot is not None:
        object.__setattr__(u, "int", slot)
    return u


def native_default_value(src):
    """Something for native_default: what it converts, subclasses, members, and the rest."""
    kind = src.int(0, 7)
    if kind <= 2:
        return temporal(src)
    if kind == 3:
        n = src.pick((0, 1, 2**64 - 1, 2**64, 2**127, 2**128 - 1)) if src.bool() else \
            src.int(0, 2**64 - 1) << 64 | src.int(0, 2**64 - 1)
        return src.pick((uuid.UUID, UUIDSub))(int=n)
    if kind == 4:
        text = src.pick(DECIMAL_TEXTS) if src.bool() else f"{integer(src)}E{src.int(-30, 30)}"
        return src.pick((decimal.Decimal, DecimalSub))(text)
    if kind == 5:
        return src.pick(list(Held) + [Bare.ONLY, Colour.BIG, Mood.HAPPY])
    if kind == 6:
        return weird_uuid(src)
    return src.pick((b"bytes", {1}, object(), datetime.timedelta(1), 1j, Opaque(1), None, "text", 1))


def native_default_doc(src):
    """A list or dict of such values among plain data."""
    items = [native_default_value(src) if src.bool() else plain(src, 1) for _ in range(src.int(1, 6))]
    if src.bool():
        return items
    return {f"k{i}": v for i, v in enumerate(items)}


# === JSON text for loads ===================================================

JSON_PIECES = (
    "[", "]", "{", "}", ",", ":", '"', "\\", "\\u", "\\ud800", "\\udc00", "\\ud83d\\ude00",
    "\\u0000", "0", "-", "-0", "1.", ".5", "1e", "1E+2", "01", "NaN", "Infinity", "-Infinity",
    "true", "tru", "null", " ", "\t", "\n", "\r", "\x0c", "\x00", "\ufeff", "é", "\U0001f600",
    "1" * 30, "9" * 1024, "1e400", "-1e400", "1e-400", "18446744073709551616",
    "-9223372036854775809",
)


def json_text(src):
    """Mostly valid JSON, then a few edits that may break it."""
    import json

    kind = src.int(0, 3)
    if kind == 0:
        value = plain(src, 4, finite=True)
        body = json.dumps(value, ensure_ascii=src.bool(), indent=src.pick((None, 0, 2)))
    elif kind == 1:
        n = src.int(1, 1100)
        body = "[" * n + src.pick(("", "1", "{}")) + "]" * n
    elif kind == 2:
        body = "".join(src.pick(JSON_PIECES) for _ in range(src.int(0, 12)))
    else:
        body = src.pick(("0", "-0", "-0.0", "1.0", "1E2", "")) + src.pick(JSON_PIECES)
    for _ in range(src.int(0, 3)):
        at = src.int(0, len(body))
        cut = src.int(0, 2)
        body = body[:at] + src.pick(JSON_PIECES) + body[at + cut:]
    return body


def json_input(src, body):
    """The same text as one of the accepted input kinds."""
    kind = src.int(0, 4)
    if kind == 0:
        return body
    raw = body.encode("utf-8", "surrogatepass")
    if src.int(0, 7) == 0:
        at = src.int(0, len(raw))
        raw = raw[:at] + src.pick((b"\xff", b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
                                   b"\xef\xbb\xbf", b"\xe2\x82")) + raw[at:]
    if kind == 1:
        return raw
    if kind == 2:
        return bytearray(raw)
    if kind == 3:
        return memoryview(raw)
    return StrSub(body)


# === UUID text =============================================================

def uuid_text(src):
    u = uuid.UUID(int=src.pick((0, 2**128 - 1, src.int(0, 2**128 - 1))))
    s = src.pick((str(u), u.hex, str(u).upper(), "".join(
        c.upper() if src.bool() else c for c in str(u))))
    for _ in range(src.int(0, 2)):
        edit = src.int(0, 6)
        if edit == 0:
            s = "{" + s + "}"
        elif edit == 1:
            s = src.pick(("urn:uuid:", "URN:UUID:", "urn:", "uuid:")) + s
        elif edit in (2, 3):
            at = src.int(0, len(s))
            s = s[:at] + src.pick(("-", "0", "g", "é", "\uff11", " ", "{", "}", "\ud800", "_")) + s[at:]
        elif edit == 4 and s:
            at = src.int(0, len(s) - 1)
            s = s[:at] + s[at + 1:]
        elif edit == 5:
            s = s.replace("-", "", 1)
        else:
            s = text(src, 6)
    return StrSub(s) if src.int(0, 7) == 0 else s


# === Values for convert and the plans ======================================

class Falsy:
    def __bool__(self):
        raise ValueError("no truth")


class Weird:
    """Survives str() but nothing else."""


class WithStr:
    def __str__(self):
        return "12.5"


def text_for(src, code):
    """Text that a code's parser may or may not accept."""
    if code in (m.DATE, m.DATETIME, m.TIME):
        base = src.pick(("2024-02-29", "2024-02-30", "2023-12-31T23:59:59", "12:30", "12:30:00.5",
                         "2024-01-01T00:00:00+01:00", "2024-01-01 10:00", "20240101", "  ", ""))
    elif code == m.UUID:
        return uuid_text(src)
    elif code in (m.INT, m.FLOAT, m.DECIMAL, m.DURATION):
        base = src.pick(("42", " 42 ", "-7", "1_000", "4.2", "1e3", "nan", "inf", "1e999",
                         "\u0661\u0662", "0x10", "1.50", "123.45", "0.001", "sNaN", ""))
    elif code == m.JSON:
        base = src.pick(('{"a": [1, 2]}', "[1,", "null", "1e400", '"x"', "NaN"))
    else:
        base = ""
    if src.int(0, 3) == 0:
        base += text(src, 3)
    return base


def value_for(src, code, depth=1):
    """A payload or row value, biased toward what `code` accepts."""
    kind = src.int(0, 20)
    if kind <= 5:
        return text_for(src, code)
    if kind == 6:
        return text(src, 8)
    if kind == 7:
        return integer(src)
    if kind == 8:
        return real(src)
    if kind == 9:
        return src.bool()
    if kind == 10:
        return src.pick((datetime.date(2024, 2, 29), datetime.datetime(2024, 1, 1, 12),
                         datetime.time(1, 2, 3), datetime.timedelta(seconds=5)))
    if kind == 11:
        return decimal.Decimal(src.pick(("1.50", "123.45", "1E+5", "NaN", "-Infinity", "0.001", "7")))
    if kind == 12:
        return uuid.UUID(int=src.int(0, 2**128 - 1))
    if kind == 13:
        return src.pick((b"abc", bytearray(b"xy"), b"", memoryview(b"m")))
    if kind == 14:
        return src.pick((Falsy(), Weird(), WithStr(), StrSub("42"), IntSub(3), FloatSub(1.5),
                         Colour.RED, Mood.HAPPY))
    if kind == 15 and depth > 0:
        return [value_for(src, code, depth - 1) for _ in range(src.int(0, 3))]
    if kind == 16 and depth > 0:
        return tuple(value_for(src, code, depth - 1) for _ in range(src.int(0, 3)))
    if kind == 17 and depth > 0:
        return {text(src, 3, False) if src.int(0, 5) else src.pick((1, None)):
                value_for(src, code, depth - 1) for _ in range(src.int(0, 3))}
    if kind == 18:
        return None
    if kind == 19:
        return src.pick((set(), frozenset({1}), collections.OrderedDict(a=1)))
    return src.pick((0, 1, -1, 0.0, 2.5, "", " ", "a"))


CODES = (m.PASSTHROUGH, m.STR, m.INT, m.FLOAT, m.BOOL, m.DATE, m.DATETIME, m.TIME, m.DECIMAL,
         m.UUID, m.JSON, m.BYTES, m.DURATION, m.CHOICE, m.ENUM, m.NESTED, 12, 19, m.UNSUPPORTED)


# === Field plans ===========================================================

class Shade(enum.Enum):
    LIGHT = "light"
    DARK = 2


PATTERNS = (re.compile("^[a-z]+$"), re.compile(r"\d"), re.compile("x"))


def field(src, name, depth=2):
    code = src.pick(CODES if depth > 0 else CODES[:-4])
    if code == m.NESTED and depth <= 0:
        code = m.STR
    container = src.pick((m.C_NONE, m.C_NONE, m.C_NONE, m.C_LIST, m.C_SET, m.C_TUPLE, m.C_DICT, 7))
    f = m.Field(name, code, container, src.int(0, 63), value_for(src, code, 0))
    if src.int(0, 3) == 0:
        f.min_value = src.pick((0, 1, -1.5, decimal.Decimal("0.5"), 10))
    if src.int(0, 3) == 0:
        f.max_value = src.pick((10, 1000, 2.5, decimal.Decimal("100"), 10**30))
    if src.int(0, 5) == 0:
        f.min_value = src.pick(("a", None, b"x"))  # bounds that cannot compare
    if src.int(0, 3) == 0:
        f.multiple_of = src.pick((2, 3, 0, 0.5, 0.1, "x"))
    for attr in ("min_length", "max_length", "min_items", "max_items", "max_keys"):
        if src.int(0, 3) == 0:
            setattr(f, attr, src.int(-1, 5))
    if src.int(0, 3) == 0:
        f.max_digits, f.decimal_places = src.int(-1, 6), src.int(-1, 3)
    if code == m.CHOICE or src.int(0, 7) == 0:
        f.choices = src.pick(({"x", "y", 1}, frozenset({2, 2.5, None}), ["x"], {"light"}))
    if code == m.ENUM or src.int(0, 7) == 0:
        f.enum_cls = Shade if src.int(0, 7) else 5
        f.enum_by_value = {"light": Shade.LIGHT, 2: Shade.DARK}
        f.enum_by_name = {"LIGHT": Shade.LIGHT, "DARK": Shade.DARK}
    if code == m.STR and src.bool():
        f.pattern = src.pick(PATTERNS)
    if code == m.NESTED:
        f.nested = [field(src, f"n{i}", depth - 1) for i in range(src.int(0, 3))]
    return f


def field_plan(src, depth=2):
    names = ("a", "b", "c", "d")
    return [field(src, src.pick(names), depth) for _ in range(src.int(0, 4))]


def payload_for(src, fields, depth=2):
    out = {}
    for f in fields:
        if src.int(0, 5) == 0:
            continue
        if f.code == m.NESTED and f.nested is not None and depth > 0 and src.int(0, 3):
            inner = lambda: payload_for(src, f.nested, depth - 1)  # noqa: E731
            if f.container == m.C_DICT:
                out[f.name] = {text(src, 2, False): inner() for _ in range(src.int(0, 3))}
            elif f.container != m.C_NONE:
                out[f.name] = [inner() for _ in range(src.int(0, 3))]
            else:
                out[f.name] = inner()
        elif f.container != m.C_NONE and src.int(0, 3):
            items = [value_for(src, f.code, 0) for _ in range(src.int(0, 4))]
            if f.container == m.C_DICT:
                out[f.name] = {text(src, 2, False): v for v in items}
            else:
                out[f.name] = tuple(items) if src.bool() else items
        else:
            out[f.name] = value_for(src, f.code)
    if src.int(0, 5) == 0:
        out["extra"] = 1
    return out


# === Row plans =============================================================

class RowModel:
    def __init__(self):
        raise AssertionError("__init__ must not run")


class GuardedModel:
    """Refuses one snapshot, so `_original_values` assignment can fail."""

    def __setattr__(self, name, value):
        if name == "_original_values" and "refuse" in value:
            raise ValueError("refused")
        object.__setattr__(self, name, value)


def related(value, *, field_name, owner_model_name):
    return ("related", value, field_name, owner_model_name)


def related_refusing(value, **kw):
    if value == 0:
        raise LookupError("refused")
    return ("related", value, kw["field_name"])


def row_plan(src):
    model = src.pick((RowModel, GuardedModel))
    wrap = src.pick((related, related_refusing))
    attrs = ("id", "name", "refuse", "x")
    columns = [m.Column(src.pick(("k1", "k2", "k3", 7)), src.pick(attrs), src.pick(CODES),
                        src.int(0, 3)) for _ in range(src.int(0, 4))]
    return model, wrap, src.pick(("Model", 7)), columns


def rows_for(src, columns):
    rows = []
    for _ in range(src.int(0, 3)):
        row = {c.key: value_for(src, c.code) for c in columns if src.int(0, 9)}
        rows.append(row if src.int(0, 15) else src.pick(([1], None, collections.OrderedDict(row))))
    return rows


# === Hostile callbacks (the kinds that found real faults) ==================

class KeySwapper:
    """A pattern whose search replaces one key of a dict being walked."""

    def __init__(self, target):
        self.target = target

    def search(self, s):
        d = self.target
        if d:
            k = next(iter(d))
            d.pop(k)
            d["zz" + str(k)] = {"s": "new"}
        return True


class ResultClearer:
    """A pattern whose search empties any dict shaped like the half-built result."""

    def __init__(self, keys):
        self.keys = keys

    def search(self, s):
        for obj in gc.get_objects():
            if type(obj) is dict and list(obj) == self.keys:
                obj.clear()
        return True

