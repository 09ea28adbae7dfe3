"""Input generators shared by the property tests and the fuzz harnesses.

Each generator draws its choices from a `source` with a tiny interface, so the
same code runs under hypothesis (tests) and under atheris (fuzz/):
    src.int(lo, hi), src.bool(), src.pick(seq), src.char(), src.float(),
    src.bulk() (a source for the many items of a long input)
"""

import collections
import contextlib
import copy
import datetime
import decimal
import enum
import gc
import math
import re
import struct
import sys
import uuid
import zoneinfo

import reference_model as m


# === Sources ===============================================================

class FuzzSource:
    """Choices from atheris's FuzzedDataProvider."""

    def bulk(self):
        return self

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

    def bulk(self):
        return RandomSource(self.int(0, 2**32 - 1))


class RandomSource:
    """Choices from a seeded generator, for the bulk of long inputs (the items
    of a 300-float list): one draw instead of hundreds keeps the property
    tests fast, while shapes, lengths and positions stay the test's own draws."""

    def __init__(self, seed):
        import random

        self.random = random.Random(seed)

    def int(self, lo, hi):
        return self.random.randint(lo, hi)

    def bool(self):
        return self.random.random() < 0.5

    def pick(self, seq):
        return seq[self.random.randrange(len(seq))]

    def char(self):
        return chr(self.random.randint(0, 0x10FFFF))

    def float(self):
        return struct.unpack("<d", self.random.getrandbits(64).to_bytes(8, "little"))[0]

    def bulk(self):
        return self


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


# === Fast-path shapes ======================================================
# The native writers and validators take shortcuts by size: strings by their
# UTF-8 length (1-3, 4-7, 8-15, 16 and more bytes), runs of floats from 32
# items (written 64 at a time), nesting up to a fixed depth. These generators
# reach both sides of each boundary, with the odd item at any position.

LENGTHS = (0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 47, 48, 63, 64, 65, 127,
           128, 129, 255, 256, 257)
RUN_LENGTHS = (30, 31, 32, 33, 34, 63, 64, 65, 66, 96, 127, 128, 129, 200, 300)


def length(src, classes=LENGTHS, most=300):
    return src.pick(classes) if src.int(0, 3) else src.int(0, most)


def position(src, n):
    """An index below n, biased toward both ends and the block boundaries."""
    if n <= 0:
        return 0
    k = src.int(0, 5)
    if k == 0:
        return src.int(0, n - 1)
    at = src.pick((0, 1, 2, 3, 4, 7, 8, 15, 16, 31, 32, 33, 63, 64, 65))
    return (n - 1 - at if k <= 2 else at) % n


ESCAPED = ('"', "\\", "\n", "\r", "\t", "\b", "\x0c", "\x00", "\x01", "\x1f")
PLAIN_ODD = ("\x7f", " ", "!", "#", "/", "[", "]", "~", "é", "€", "\U0001f600", "\u2028")
FILLS = ("a", "Z", "0", " ", "~", "é", "€", "\U0001f600")


def escaped_text(src, most=300, surrogates=False):
    """A string of one length class with escapes at chosen positions."""
    n = length(src, most=most)
    fill, bulk = src.pick(FILLS + (None,)), src.bulk()
    chars = [fill or bulk.pick(FILLS) for _ in range(n)]
    mode = src.int(0, 4)
    if mode and n:
        if mode == 4:
            step = src.int(1, 9)
            spots = range(src.int(0, step - 1), n, step)
        else:
            spots = [position(src, n) for _ in range(mode)]
        for i in spots:
            chars[i] = src.pick(ESCAPED if src.int(0, 3) else PLAIN_ODD)
    if surrogates and n and src.int(0, 7) == 0:
        chars[position(src, n)] = src.pick(("\ud800", "\udfff"))
    return "".join(chars)


def finite_float(src):
    k = src.int(0, 4)
    if k == 0:
        return float(src.int(-2**53, 2**53))
    if k == 1:
        return src.int(-10**6, 10**6) / src.pick((10, 100, 1000, 3, 7))
    x = real(src)
    return x if math.isfinite(x) else -0.0


def odd_item(src):
    """What ends a run of floats."""
    return src.pick((None, True, 0, 7, 2**70, "x", "", float("nan"), float("inf"), [], [1.5],
                     {}, FloatSub(2.5), IntSub(3), 9007199254740993.0, -0.0, 1e300))


# Items removed from a list stay in its storage past the end until it
# reallocates; kept alive here, a read past the end finds a real float there
# instead of garbage that only a sanitizer would notice.
_KEPT = collections.deque(maxlen=64)


def shortened_list(items, extra):
    out = list(items) + list(extra)
    _KEPT.append(out[len(items):])
    del out[len(items):]
    return out


def float_items(src, most=300):
    n = length(src, RUN_LENGTHS, most) if src.int(0, 3) else length(src, most=most)
    bulk = src.bulk()
    items = [finite_float(bulk) for _ in range(n)]
    for _ in range(src.pick((0, 0, 1, 1, 2, 3))):
        if items:
            items[position(src, n)] = odd_item(src)
    return items


def float_sequence(src, most=300):
    """A long list or tuple of floats, maybe with odd items, in one of the shapes
    the encoder walks: list, tuple, a shortened list, a subclass."""
    items = float_items(src, most)
    kind = src.int(0, 5)
    if kind <= 1:
        return items
    if kind == 2:
        return tuple(items)
    if kind == 3:
        return shortened_list(items, [finite_float(src.bulk()) for _ in range(src.int(1, 3))])
    if kind == 4:
        return TupleSub(items) if src.bool() else ListSub(items)
    return items + [finite_float(src.bulk())] * src.int(0, 70)


def mixed_run(src, most=300):
    """Runs of floats of lengths around the run threshold, between other values."""
    out, bulk = [], src.bulk()
    while len(out) < most and src.int(0, 3):
        out += [finite_float(bulk) for _ in range(src.pick((1, 2, 31, 32, 33, 64, 65)))]
        out.append(src.pick((odd_item(src), integer(src), escaped_text(src, 20))))
    return out if src.bool() else tuple(out)


def coordinates(src, most=200):
    """Pairs and rings of floats, as geometry formats nest them."""
    n = length(src, (1, 2, 3, 4, 31, 32, 33, 64, 65, 100), most)
    dims, bulk = src.pick((2, 2, 3, 32, 33)), src.bulk()
    pair = (lambda: [finite_float(bulk) for _ in range(dims)]) if src.bool() else (
        lambda: tuple(finite_float(bulk) for _ in range(dims)))
    points = [pair() for _ in range(n)]
    kind = src.int(0, 3)
    if kind == 0:
        return points
    if kind == 1 and points:
        return points + [points[0]]  # a closed ring repeats its first point
    if kind == 2:
        return [x for p in points for x in p] + list(points[0] if points else ())  # a flat ring
    return [points, points[::-1]]  # a polygon with a hole


def many_keys(src, value, most=300):
    """A dict of many keys, some with escapes, values from `value(src)`."""
    n = length(src, most=most)
    keys, bulk = src.int(0, 2), src.bulk()
    out = {}
    for i in range(n):
        key = f"k{i}" if keys == 0 else escaped_text(bulk, 40) if keys == 1 else str(i)
        out[key] = value(bulk)
    return out


def deep(src, depth, leaf):
    """`leaf` inside `depth` containers of mixed kinds."""
    kinds = src.int(0, 3)
    for i in range(depth):
        k = kinds if kinds < 3 else i % 3
        leaf = [leaf] if k == 0 else {"k": leaf} if k == 1 else (leaf,)
    return leaf


def fast_scalar(src):
    k = src.int(0, 4)
    if k == 0:
        return finite_float(src)
    if k == 1:
        return escaped_text(src, 80)
    return plain(src, 0)


def fast_data(src, depth=2, limit=1024):
    """Data for dumps and loads that reaches the writers' fast paths."""
    kind = src.int(0, 9 if depth > 0 else 6)
    if kind == 0:
        return escaped_text(src)
    if kind == 1:
        return float_sequence(src)
    if kind == 2:
        return mixed_run(src)
    if kind == 3:
        return coordinates(src)
    if kind == 4:
        return many_keys(src, fast_scalar)
    if kind == 5:
        bulk = src.bulk()
        return [escaped_text(bulk, 40) for _ in range(length(src, most=100))]
    if kind == 6:
        return deep(src, limit + src.int(-3, 1), src.pick(([], {}, 1.5, "x", [0.5] * 40)))
    if kind == 7:
        return {escaped_text(src, 20): fast_data(src, depth - 1, limit)
                for _ in range(src.int(0, 4))}
    return [fast_data(src, depth - 1, limit) for _ in range(src.int(0, 4))]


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


class Money:
    """A user's own type, which only the hook of a composition writes."""

    def __init__(self, cents):
        self.cents = cents


def then_hook(src):
    """A hook for native_default_then: it writes Money, or raises, or answers
    something that is not hooked again (unsupported, native_default's, a
    Money), or calls dumps again with a composition of its own."""
    kind = src.int(0, 5)
    if kind == 0:
        def hook(obj):
            if isinstance(obj, Money):
                return {"cents": obj.cents}
            raise TypeError(f"cannot write {type(obj).__name__}")
    elif kind == 1:
        def hook(obj):
            raise LookupError(type(obj).__name__)
    elif kind == 2:
        answer = src.pick(({1}, datetime.date(2024, 1, 2), Money(1), Held.ID, [Money(2)]))

        def hook(obj):
            return answer
    elif kind == 3:
        def hook(obj):
            from tessaro._json import dumps, native_default_then

            inner = [obj.cents, datetime.date(2000, 1, 1), Opaque(0)] if isinstance(obj, Money) else None
            return dumps(inner, native_default_then(hook)).decode()
    elif kind == 4:
        def hook(obj):
            return obj.payload if isinstance(obj, Opaque) else str(type(obj).__name__)
    else:
        hook = 5
    return hook


def then_doc(src):
    """native_default's values, plain data and the user's own objects."""
    items = [Money(src.int(0, 9)) if src.int(0, 3) == 0 else native_default_value(src) for _ in range(src.int(1, 6))]
    return items if src.bool() else {f"k{i}": v for i, v in enumerate(items)}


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


# The interpreter's limit on the digits of an int read from text: as it is
# (4,300 by default), the lowest allowed, one between and none. Whole numbers
# of 641 to 1,023 digits reach the reader's exact path and go over the lower
# ones.
DIGIT_LIMITS = (None, 640, 900, 0)
LONG_INTEGERS = ("7" * 700, "-" + "3" * 1000, "1" * 1023)


@contextlib.contextmanager
def digit_limit(limit):
    """sys.set_int_max_str_digits(limit) inside the block (None: as it is),
    restored after it whatever the block raised."""
    old = sys.get_int_max_str_digits()
    if limit is not None:
        sys.set_int_max_str_digits(limit)
    try:
        yield
    finally:
        sys.set_int_max_str_digits(old)


def json_input(src, body):
    """The same text as one of the accepted input kinds, or as a view with a
    stride (not contiguous: the simple buffer request refuses it)."""
    kind = src.int(0, 5)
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
    if kind == 4:
        return StrSub(body)
    return memoryview(bytes(b for c in raw for b in (c, 0)))[::2]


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


class Halt(BaseException):
    """A BaseException of the program's own, as a framework may define for
    its shutdown."""


# Exceptions that ask the program to stop: no plan may discard them.
STOPS = (KeyboardInterrupt, SystemExit, GeneratorExit, Halt)


class Stopping:
    """A hook whose every use stops the program: as a pattern (search), a
    multiple_of (%), a related_not_loaded (a call), a value (hash, truth,
    str()). Each raise is a new exception marked as the hook's own, so that
    the oracles tell it from a real Ctrl-C."""

    def __init__(self, cls):
        self.cls = cls

    def fire(self, *args, **kwargs):
        exc = self.cls(f"{self.cls.__name__} from a hook")
        exc.from_hook = True
        raise exc

    search = __call__ = __rmod__ = __hash__ = __bool__ = __str__ = fire

    def __repr__(self):
        return f"Stopping({self.cls.__name__})"


def stopping(src):
    return Stopping(src.pick(STOPS))


class Weird:
    """Survives str() but nothing else."""


class WithStr:
    def __str__(self):
        return "12.5"


def iso_text(src):
    """Dates, times and datetimes in the ISO forms and just outside them:
    fields at and past their bounds, fractions of every length, offsets with
    and without minutes or seconds, other separators, one character changed."""
    def two(lo, hi):
        return "%02d" % src.int(lo, hi)

    def clock():
        out = two(0, 24) + src.pick((":", ":", ""))
        out += two(0, 60)
        if src.bool():
            out += ":" + two(0, 60)
            if src.bool():
                out += src.pick((".", ".", ",")) + "".join(str(src.int(0, 9)) for _ in range(src.int(0, 8)))
        kind = src.int(0, 5)
        if kind == 1:
            out += src.pick(("Z", "z"))
        elif kind >= 2:
            out += src.pick(("+", "-")) + two(0, 24) + src.pick((":", ":", ""))
            out += two(0, 60) + (":" + two(0, 60) if src.int(0, 4) == 0 else "")
        return out

    year = src.pick(("%04d" % src.int(0, 9999), "2024", "2023", "1900", "2000", "0001", "9999"))
    day = "%s-%s-%s" % (year, two(0, 13), two(0, 32) if src.bool() else src.pick(("28", "29", "30", "31")))
    kind = src.int(0, 3)
    out = day if kind == 0 else clock() if kind == 1 else day + src.pick(("T", " ", "t", "x")) + clock()
    if out and src.int(0, 7) == 0:
        i = src.int(0, len(out) - 1)
        out = out[:i] + src.pick(("", "0", "9", ":", "-", "\u0661", " ")) + out[i + 1:]
    return out


def text_for(src, code):
    """Text that a code's parser may or may not accept."""
    if code in (m.DATE, m.DATETIME, m.TIME) and src.bool():
        return iso_text(src)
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
                         Colour.RED, Mood.HAPPY, Stopping(KeyboardInterrupt), Stopping(Halt)))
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
    f = m.Field(name, code, container, src.int(0, 127), value_for(src, code, 0))
    if src.int(0, 3) == 0:
        f.min_value = src.pick((0, 1, -1.5, decimal.Decimal("0.5"), 10))
    if src.int(0, 3) == 0:
        f.max_value = src.pick((10, 1000, 2.5, decimal.Decimal("100"), 10**30))
    if src.int(0, 5) == 0:
        f.min_value = src.pick(("a", None, b"x"))  # bounds that cannot compare
    if src.int(0, 3) == 0:
        f.multiple_of = src.pick((2, 3, 0, 0.5, 0.1, "x", Stopping(SystemExit)))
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
        f.pattern = src.pick(PATTERNS) if src.int(0, 5) else stopping(src)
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


# === Hooks that stop the program ===========================================
# Generated plans, payloads and rows with Stopping hooks planted where the
# plans call Python code, often enough that every run meets some.

def plant_stops(src, fields, seen=None):
    """fields (nested ones too) with a Stopping pattern or multiple_of on
    some of them; returns fields."""
    seen = set() if seen is None else seen
    seen.add(id(fields))
    for f in fields:
        kind = src.int(0, 2)
        if kind == 0 and f.code == m.STR:
            f.pattern = stopping(src)
        elif kind == 1 and f.code in (m.INT, m.FLOAT):
            f.multiple_of = stopping(src)
        if f.nested and id(f.nested) not in seen:
            plant_stops(src, f.nested, seen)
    return fields


def plant_stop_value(src, v, depth=3):
    """v, maybe with one value in its dicts, lists and tuples replaced by a
    Stopping hook (hashed by CHOICE, ENUM and SET, truth and str() by the row
    converter)."""
    t = type(v)
    if depth > 0 and t in (dict, list, tuple) and len(v) and src.int(0, 3):
        keys = list(v) if t is dict else list(range(len(v)))
        at = src.pick(keys)
        if t is dict:
            out = dict(v)
            out[at] = plant_stop_value(src, v[at], depth - 1)
            return out
        out = list(v)
        out[at] = plant_stop_value(src, v[at], depth - 1)
        return out if t is list else tuple(out)
    return stopping(src) if src.bool() else v


def stopping_target(src, depth=2):
    """A field that reaches a Stopping hook for the value drawn with it, maybe
    inside a nested plan's dict, list or own value: (field, value)."""
    hook = stopping(src)
    kind = src.int(0, 5 if depth > 0 else 4)
    if kind == 0:
        return m.Field("t", m.STR, pattern=hook), src.pick(("x", "ab", " a "))
    if kind == 1:
        return m.Field("t", src.pick((m.INT, m.FLOAT)), multiple_of=hook), src.pick((4, 2.5, "6"))
    if kind == 2:
        return m.Field("t", m.CHOICE, choices=src.pick(({"x", 1}, frozenset({2}), set()))), hook
    if kind == 3:
        return m.Field("t", m.ENUM, enum_cls=Shade, enum_by_value={"light": Shade.LIGHT},
                       enum_by_name={"DARK": Shade.DARK}), hook
    if kind == 4:
        items = [src.pick((1, "a", None)) for _ in range(src.int(0, 2))]
        items.insert(src.int(0, len(items)), hook)
        return m.Field("t", m.PASSTHROUGH, m.C_SET), items if src.bool() else tuple(items)
    inner, value = stopping_target(src, depth - 1)
    container = src.pick((m.C_NONE, m.C_LIST, m.C_DICT))
    others = field_plan(src, 0)
    at = src.int(0, len(others))
    fields = others[:at] + [inner] + others[at:]
    payload = payload_for(src, others, 0)
    payload[inner.name] = value
    if container == m.C_LIST:
        payload = [payload_for(src, fields, 0) for _ in range(src.int(0, 2))] + [payload]
    elif container == m.C_DICT:
        payload = {"k": payload}
    return m.Field("t", m.NESTED, container, nested=fields), payload


def stopping_field_plan(src):
    """Generated fields and payload with one field among them that reaches a
    Stopping hook, maybe after the others declined."""
    fields = field_plan(src)
    payload = payload_for(src, fields)
    target, value = stopping_target(src)
    target.name = src.pick(("t", "a", "b"))
    at = src.int(0, len(fields))
    fields.insert(at, target)
    payload[target.name] = value
    return fields, payload


def stopping_json_plan(src):
    """A plan for JSON bodies with Stopping patterns and multiple_of planted,
    and one more field that has one (json_body fills it in most bodies)."""
    fields = plant_stops(src, json_plan(src))
    code = src.pick((m.STR, m.INT, m.FLOAT))
    extra = m.Field(src.pick(JSON_NAMES), code, flags=src.pick((0, m.REQUIRED)))
    if code == m.STR:
        extra.pattern = stopping(src)
    else:
        extra.multiple_of = stopping(src)
    fields.insert(src.int(0, len(fields)), extra)
    return fields


def stopping_row_plan(src):
    """(model, wrap, name, columns, rows) with Stopping hooks planted: the
    wrapper, the model's snapshot store or a row value."""
    model, wrap, name, columns = row_plan(src)
    rows = rows_for(src, columns)
    kind = src.int(0, 2)
    if kind == 0:
        wrap = stopping(src)
        for c in columns:
            c.flags |= src.pick((0, m.FK_WRAP))
    elif kind == 1:
        model = StoppingModel
        for c in columns:
            c.attr = src.pick(("name", c.attr))
    else:
        rows = plant_stop_value(src, rows)
    return model, wrap, name, columns, rows


# === JSON request bodies for a field plan ==================================

# Names whose keys a body may spell differently: escaped, non-ASCII, or
# shorter, longer or different in the last byte.
JSON_NAMES = ("a", "id", "name", "names", "nam", "namf", "é", "éa", "ключ", "\U0001f600",
              'q"', "t\t", "\x00", "k" * 17)
BIG_NUMBERS = ("1" * 30, "-" + "9" * 25, "1e400", "-1e400", "1" * 1023, "1" * 1024, "2.5e-400")


PLAIN_CODES = (m.STR, m.INT, m.FLOAT, m.BOOL, m.PASSTHROUGH, m.UUID, m.DATE, m.DECIMAL, m.NESTED)


def plain_field(src, name, depth=2):
    """A field with few rules, so that most bodies pass it."""
    code = src.pick(PLAIN_CODES if depth > 0 else PLAIN_CODES[:-1])
    container = src.pick((m.C_NONE, m.C_NONE, m.C_NONE, m.C_LIST, m.C_TUPLE, m.C_SET, m.C_DICT))
    if code in (m.PASSTHROUGH, m.FLOAT) and container == m.C_SET:
        container = m.C_LIST  # unhashable or NaN members
    flags = src.pick((0, 0, m.REQUIRED, m.ALLOW_NULL, m.HAS_DEFAULT))
    if code == m.DECIMAL:
        container = m.C_NONE
        flags |= src.pick((0, m.DECIMAL_FROM_FLOAT, m.DECIMAL_FROM_FLOAT))
    f = m.Field(name, code, container, flags, src.pick((None, 0, "d")))
    if code == m.DECIMAL:
        f.max_digits, f.decimal_places = src.pick(((-1, -1), (-1, -1), (6, 2), (3, -1)))
    if code == m.NESTED:
        f.nested = [plain_field(src, src.pick(JSON_NAMES), depth - 1) for _ in range(src.int(0, 3))]
    return f


def json_plan(src):
    """Fields named from JSON_NAMES, repeats included, nested plans inside:
    mostly with few rules, else with any."""
    make = plain_field if src.int(0, 2) else field
    return [make(src, src.pick(JSON_NAMES), 2) for _ in range(src.int(0, 5))]


def fitting_json(src, code):
    """JSON text of a scalar that a code's rule accepts, mostly."""
    import json

    if code == m.INT:
        return str(src.int(-2**70, 2**70))
    if code == m.FLOAT:
        return json.dumps(real(src, finite=True)) if src.bool() else str(src.int(-99, 99))
    if code == m.BOOL:
        return src.pick(("true", "false"))
    if code == m.UUID:
        return json.dumps(str(uuid.UUID(int=src.int(0, 2**128 - 1))))
    if code == m.DATE:
        return json.dumps(datetime.date(2024, 1, 1).replace(day=src.int(1, 28)).isoformat())
    if code == m.DECIMAL:
        # Numbers as clients write prices, and text.
        number = src.pick(("12.50", "0.1", "-0.0", "1e-7", "1E2", "99.999", "0.30000000000000004", "7"))
        if src.int(0, 3) == 0:
            number = json.dumps(real(src, finite=True))
        return number if src.int(0, 3) else json.dumps(number)
    return json_string(src, text(src, 6, False))


def near_key(src, name):
    """A key that is the name but for its length or its last character."""
    edit = src.int(0, 3)
    if edit == 0:
        return name[:-1]
    if edit == 1:
        return name + src.pick(("x", "é", "\x00"))
    if edit == 2:
        return name[:-1] + chr(ord(name[-1]) ^ 1)
    return name.upper()


def json_string(src, s):
    """s as JSON text, some characters written as escapes."""
    import json

    if src.int(0, 9):
        s = "".join(c for c in s if not "\ud800" <= c <= "\udfff")
    if src.int(0, 3) == 0:
        return '"' + "".join(f"\\u{ord(c):04x}" if ord(c) < 0x10000 and src.bool()
                             else json.dumps(c)[1:-1] for c in s) + '"'
    return json.dumps(s, ensure_ascii=src.bool())


def json_value(src, f, depth):
    """JSON text of a member for field f: what its rules may accept, or not."""
    import json

    if f is not None and f.code == m.NESTED and f.nested is not None and depth > 0 and src.int(0, 3):
        inner = lambda: json_object(src, f.nested, depth - 1)  # noqa: E731
        if f.container == m.C_NONE:
            return inner()
        if f.container == m.C_DICT:
            return "{" + ",".join(f"{json_string(src, text(src, 2, False))}:{inner()}"
                                  for _ in range(src.int(0, 3))) + "}"
        return "[" + ",".join(inner() if src.int(0, 5) else "1" for _ in range(src.int(0, 3))) + "]"
    kind = src.int(0, 19)
    code = f.code if f is not None else m.STR
    if kind >= 10:
        if f is None or f.container == m.C_NONE:
            return fitting_json(src, code)
        if f.container == m.C_DICT:
            return "{" + ",".join(f"{json_string(src, text(src, 2, False))}:{fitting_json(src, code)}"
                                  for _ in range(src.int(0, 3))) + "}"
        return "[" + ",".join(fitting_json(src, code) for _ in range(src.int(0, 3))) + "]"
    if kind <= 3:
        return json_string(src, text_for(src, code) if src.bool() else text(src, 6, False))
    if kind == 4:
        return str(integer(src)) if src.int(0, 3) else src.pick(BIG_NUMBERS)
    if kind == 5:
        return json.dumps(real(src, finite=True))
    if kind == 6:
        return src.pick(("true", "false", "null"))
    if kind == 7 and depth > 0:
        return "[" + ",".join(json_value(src, f, depth - 1) for _ in range(src.int(0, 4))) + "]"
    if kind == 8 and depth > 0:
        return "{" + ",".join(f"{json_string(src, text(src, 2, False))}:{json_value(src, f, depth - 1)}"
                              for _ in range(src.int(0, 3))) + "}"
    return src.pick(("0", "-0", "1.5", '""', "[]", "{}"))


def json_object(src, fields, depth=2):
    """A JSON object for the fields: members missing, repeated, shuffled, and
    keys that nearly match a name."""
    members = []
    for f in fields:
        if src.int(0, 5) == 0:
            continue
        members.append((f.name, json_value(src, f, depth)))
        if src.int(0, 3) == 0:
            members.append((f.name, json_value(src, f, depth)))
        if f.name and src.int(0, 5) == 0:
            members.append((near_key(src, f.name), json_value(src, f, depth)))
    if src.int(0, 5) == 0:
        members.append(("extra", json_value(src, None, depth)))
    if src.int(0, 3) == 0:
        members = [members[i] for i in sorted(range(len(members)), key=lambda _: src.int(0, 9))]
    return "{" + ",".join(f"{json_string(src, k)}:{v}" for k, v in members) + "}"


def json_body(src, fields):
    """A request body for the plan in any input kind: mostly an object for it,
    at times with a member nested to the depth bound or just past it, a
    top-level value that is no object, or text broken by a few edits."""
    kind = src.int(0, 9)
    if kind == 0:
        body = json_text(src)
    elif kind == 1:
        levels = src.pick((1022, 1023, 1024))  # inside the object: 1023 is the last allowed
        deep = "[" * levels + "]" * levels
        obj = json_object(src, fields)
        body = obj[:-1] + ("," if obj != "{}" else "") + f'"deep":{deep}}}'
    elif kind == 2:
        body = src.pick(("[{}]", "1", '"x"', "null", "[]")).format(json_object(src, fields))
    else:
        body = json_object(src, fields)
    if src.int(0, 9) == 0:
        at = src.int(0, len(body))
        body = body[:at] + src.pick(JSON_PIECES) + body[at + src.int(0, 2):]
    if src.int(0, 2):
        return body.encode("utf-8", "surrogatepass") if src.bool() else body
    return json_input(src, body)


def long_integer_body(src, fields):
    """An object for the plan holding one of LONG_INTEGERS: in a member that
    no field reads, in one that a field reads, or in an array, first or last."""
    number = src.pick(LONG_INTEGERS)
    where = src.int(0, 2)
    key = src.pick(fields).name if where == 1 and fields else "big"
    member = json_string(src, key) + ":" + (number if where != 2 else f"[1, {number}]")
    obj = json_object(src, fields)
    if obj == "{}":
        return "{" + member + "}"
    return "{" + member + "," + obj[1:] if src.bool() else obj[:-1] + "," + member + "}"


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


class Namespace:
    x = "class value"


class ClassFromNew:
    """__new__ hands back a class, whose namespace must stay untouched."""

    def __new__(cls):
        return Namespace


class DictSubFromNew:
    """__new__ hands back an instance whose attribute dict is a dict subclass."""

    def __new__(cls):
        obj = object.__new__(cls)
        obj.__dict__ = DictSub()
        return obj


class SlotsFromNew:
    __slots__ = ("x",)


class IntFromNew:
    def __new__(cls):
        return 7


class StoppingModel:
    """Stops the program when a snapshot with "name" is stored."""

    def __setattr__(self, name, value):
        if name == "_original_values" and "name" in value:
            Stopping(GeneratorExit).fire()
        object.__setattr__(self, name, value)


MODELS = (RowModel, RowModel, GuardedModel, ClassFromNew, DictSubFromNew, SlotsFromNew, IntFromNew,
          StoppingModel)


def row_plan(src):
    model = src.pick(MODELS)
    wrap = src.pick((related, related_refusing, related, related_refusing, Stopping(SystemExit)))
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


# === Field plans that reach the fast paths =================================

def _numbers(src, code):
    if code == m.INT:
        bulk = src.bulk()
        items = [bulk.int(-2**40, 2**40) for _ in range(length(src, RUN_LENGTHS))]
        if items and src.bool():
            items[position(src, len(items))] = odd_item(src)
        return items if src.bool() else tuple(items)
    return float_sequence(src)


def fast_plan(src, deep_limit=260):
    """Fields and a payload: long sequences, dicts of many keys, escaped text,
    nesting near the plans' depth bound."""
    fields, payload = [], {}
    for name in ("a", "b", "c", "d")[:src.int(1, 4)]:
        kind = src.int(0, 4)
        flags = src.pick((0, m.REQUIRED, m.ALLOW_BLANK))
        if kind == 0:
            code = src.pick((m.FLOAT, m.FLOAT, m.INT, m.PASSTHROUGH))
            f = m.Field(name, code, src.pick((m.C_LIST, m.C_TUPLE, m.C_SET)), flags)
            payload[name] = _numbers(src, code)
        elif kind == 1:
            code = src.pick((m.FLOAT, m.INT, m.STR, m.PASSTHROUGH))
            f = m.Field(name, code, m.C_DICT, flags, max_keys=src.pick((-1, -1, 32, 64, 300)))
            payload[name] = many_keys(src, lambda s: s.pick(
                (finite_float, fast_scalar, lambda s: s.int(-9, 9)))(s))
        elif kind == 2:
            inner = [m.Field("s", m.STR, flags=src.pick((0, m.REQUIRED)),
                             pattern=src.pick((None,) + PATTERNS))]
            f = m.Field(name, m.NESTED, src.pick((m.C_DICT, m.C_LIST)), flags, nested=inner)
            entries = many_keys(src, lambda s: {"s": escaped_text(s, 40)}, 200)
            payload[name] = entries if f.container == m.C_DICT else list(entries.values())
        elif kind == 3:
            f = m.Field(name, m.STR, m.C_NONE, flags | src.pick((0, m.TRIM)),
                        pattern=src.pick((None,) + PATTERNS))
            payload[name] = escaped_text(src, surrogates=True)
            f.min_length, f.max_length = src.int(-1, 40), src.pick((-1, 8, 16, 300))
        else:
            # A plan nested in itself, with a payload chain about as deep as it allows.
            f = m.Field(name, m.NESTED, m.C_NONE, flags)
            f.nested = [m.Field("id", m.INT), m.Field("child", m.NESTED, m.C_NONE, m.ALLOW_NULL)]
            f.nested[1].nested = f.nested
            chain = None
            for i in range(deep_limit - src.int(0, 12)):
                chain = {"id": i, "child": chain}
            payload[name] = chain
        fields.append(f)
    return fields, payload


# Payloads up to this depth must be validated natively; deeper ones may be
# handed back to Python (the native nesting bound is 48 levels per thread).
DEEP_PLAN = 44


def plan_depth(payload):
    """How deep a payload's dicts nest (iteratively: chains run hundreds deep)."""
    deepest, stack = 0, [(payload, 1)]
    while stack:
        v, d = stack.pop()
        if type(v) is dict:
            deepest = max(deepest, d)
            stack += [(x, d + 1) for x in v.values()]
        elif type(v) in (list, tuple):
            stack += [(x, d) for x in v]
    return deepest


# === Hostile callbacks with an oracle ======================================
# A callback that changes things at chosen calls. Its answer depends only on
# its arguments, so the model can run with it passive (the input untouched) or
# replaying the same changes to the input on its own copy, which is what a
# validator that reads the input live sees. Changes aimed at the native
# side's own objects (the half-built result, the keyword dict) run in the
# native run only.

class Script:
    def __init__(self, actions):
        self.actions = actions  # (call index, action) pairs
        self.reset(None, "passive")

    def reset(self, root, mode, protect=()):
        self.root, self.mode, self.calls, self.memo = root, mode, 0, {}
        self.changed_input = self.changed_other = False
        self.protect = {id(o) for o in protect}

    def fire(self, **context):
        if self.mode != "passive":
            for at, action in self.actions:
                if at != self.calls or not (self.mode == "native" or action.on_input):
                    continue
                if action.apply(self, **context):
                    if action.on_input:
                        self.changed_input = True
                    else:
                        self.changed_other = True
        self.calls += 1


class ScriptedPattern(Script):
    def __init__(self, actions, base):
        super().__init__(actions)
        self.base = base

    def search(self, s):
        self.fire()
        return self.base.search(s)

    def __repr__(self):
        return f"ScriptedPattern({self.actions!r}, {self.base.pattern!r})"


class ScriptedWrap(Script):
    """A related_not_loaded whose answer shows every keyword it received."""

    def __call__(self, value, **kw):
        self.fire(kw=kw)
        return ("related", value, tuple(sorted(kw.items(), key=lambda kv: kv[0])))

    def __repr__(self):
        return f"ScriptedWrap({self.actions!r})"


def _resolve(root, path):
    for step in path:
        try:
            root = root[step]
        except (KeyError, IndexError, TypeError):
            return None
    return root


class Edit:
    """One change to the input, at a path from its root. True when it changed something."""

    on_input = True

    def __init__(self, path, op, key=None, arg=None):
        self.path, self.op, self.key, self.arg = path, op, key, arg

    def __repr__(self):
        return f"Edit({self.path!r}, {self.op!r}, {self.key!r}, {self.arg!r})"

    def apply(self, script, **context):
        c = _resolve(script.root, self.path)
        op, key = self.op, self.key
        if isinstance(c, dict):
            if op == "clear" and c:
                c.clear()
            elif op == "insert":
                for i in range(self.arg):
                    c[f"x{i}"] = {"s": "v"}
            elif op in ("replace", "delete", "to_end") and key in c:
                script.memo.setdefault((self.path, key), c[key])
                if op == "replace":
                    c[key] = copy.deepcopy(self.arg)
                elif op == "delete":
                    del c[key]
                else:
                    c[key] = c.pop(key)
            elif op == "restore" and (self.path, key) in script.memo:
                c[key] = script.memo[(self.path, key)]
            else:
                return False
            return True
        if isinstance(c, list):
            if op == "clear" and c:
                c.clear()
            elif op == "insert":
                c.extend({"s": "v"} for _ in range(self.arg))
            elif op == "delete" and c:
                del c[:self.arg or 1]
            elif op == "replace" and isinstance(key, int) and 0 <= key < len(c):
                script.memo.setdefault((self.path, key), c[key])
                c[key] = copy.deepcopy(self.arg)
            elif op == "restore" and (self.path, key) in script.memo and key < len(c):
                c[key] = script.memo[(self.path, key)]
            else:
                return False
            return True
        return False


class ResultEdit:
    """Finds dicts holding exactly `keys`, in order, that are not the input,
    and changes them: the kind of change that reached half-built results."""

    on_input = False

    def __init__(self, keys, op):
        self.keys, self.op = keys, op

    def __repr__(self):
        return f"ResultEdit({self.keys!r}, {self.op!r})"

    def apply(self, script, **context):
        changed = False
        for d in gc.get_objects():
            if type(d) is not dict or id(d) in script.protect or list(d) != self.keys:
                continue
            first = self.keys[0]
            if self.op == "clear":
                d.clear()
            elif self.op == "to_end":
                d[first] = d.pop(first)
            elif self.op == "foreign":
                d["zzz"] = d.pop(first)
            else:
                d[first] = "not a list"
            changed = True
        return changed


class KeywordEdit:
    """Finds the keyword dicts that hold the owner's name (not the one this
    call received) and swaps field_name for another keyword."""

    on_input = False

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "KeywordEdit()"

    def apply(self, script, kw=None, **context):
        changed = False
        for d in gc.get_referrers(self.name):
            if type(d) is dict and d is not kw and "field_name" in d:
                del d["field_name"]
                d["sneaky"] = 1
                changed = True
        return changed


def _protected(*roots):
    """Every dict and list inside the given roots."""
    out, stack = [], list(roots)
    while stack:
        v = stack.pop()
        if type(v) in (dict, list):
            out.append(v)
            stack += list(v.values()) if type(v) is dict else list(v)
    return out


def no_raising_bounds(fields):
    """Drops the settings whose checks may raise, so any exception is a finding."""
    for f in fields:
        f.min_value = f.max_value = f.multiple_of = None
        f.enum_cls = Shade
        if isinstance(f.pattern, Stopping):
            f.pattern = None
        if isinstance(f.default_value, Stopping):
            f.default_value = None
        if f.nested:
            no_raising_bounds(f.nested)
    return fields


def hostile_field_plan(src):
    """A plan whose pattern edits the payload, or the half-built result, at
    chosen calls; returns (fields, payload, script)."""
    n = src.int(0, 8) if src.int(0, 3) else length(src, most=70)
    walked = {f"k{i}": {"s": "v"} for i in range(n)}
    container = src.pick((m.C_DICT, m.C_DICT, m.C_LIST))
    w = walked if container == m.C_DICT else list(walked.values())
    keys = list(walked) if container == m.C_DICT else list(range(n))
    base = src.pick((re.compile(""), re.compile("^[a-z]+$"), re.compile("v")))
    actions = []
    # Call 0 checks "s"; call 1 + i is made for entry i of the walk, once it is read.
    for _ in range(src.int(1, 3)):
        at = src.int(0, n + 2)
        kind = src.int(0, 5)
        j = src.int(0, n - 1) if n else 0
        key = keys[j] if keys and src.int(0, 4) else "zz"
        new = src.pick(({"s": "EVIL"}, {"s": "other"}, {"s": 12345}, 12345, {}))
        if kind == 0:
            actions.append((at, Edit(("w",), "replace", key, new)))
        elif kind == 1:
            # Replaced before the walk reaches it and put back after: the
            # answer must follow the value that was live when it was reached.
            at = src.int(1, j) if j else at
            actions.append((at, Edit(("w",), "replace", key, new)))
            actions.append((src.int(j + 1, n + 1), Edit(("w",), "restore", key)))
        elif kind == 2:
            op = src.pick(("clear", "insert", "delete", "to_end"))
            actions.append((at, Edit(src.pick((("w",), ())), op, key, src.int(0, 3))))
        elif kind == 3:
            actions.append((at, Edit(("w", key), src.pick(("replace", "delete")), "s", "x")))
        else:
            actions.append((at, None))  # filled once the field names are known
    pattern = ScriptedPattern(actions, base)
    max_keys = src.pick((-1, -1, n, n - 1, 64))
    inner = [m.Field("s", m.STR, m.C_NONE, m.REQUIRED, pattern=pattern)]
    fields = [m.Field("l", m.INT, m.C_LIST), m.Field("s", m.STR, pattern=pattern),
              m.Field("m", m.INT),
              m.Field("w", m.NESTED, container, 0, max_keys=max_keys, nested=inner)]
    if src.int(0, 2) == 0:
        fields += no_raising_bounds(field_plan(src, 1))
    names = list(dict.fromkeys(f.name for f in fields))
    for i, (at, action) in enumerate(actions):
        if action is None:
            prefix = names[:src.pick((3, 4, len(names)))]
            actions[i] = (at, ResultEdit(prefix, src.pick(("clear", "to_end", "foreign", "value"))))
    payload = {"l": [1], "s": src.pick(("x", "v", "")), "m": 2, "w": w}
    payload.update(without_stops(payload_for(src, fields[4:], 1)))
    return fields, payload, pattern


def without_stops(v):
    """v with every Stopping value in its dicts, lists and tuples made None:
    where any exception is a finding."""
    if isinstance(v, Stopping):
        return None
    if type(v) is dict:
        return {k: without_stops(x) for k, x in v.items()}
    if type(v) in (list, tuple):
        return type(v)(without_stops(x) for x in v)
    return v


class OwnerName:
    """A model name the collector tracks, as a class object or instance would be."""

    def __repr__(self):
        return "OwnerName()"


def hostile_row_plan(src):
    """A plan whose wrapper edits the rows, or the keyword dict it was called
    with, at chosen calls; returns (model, wrap, name, columns, rows)."""
    name = OwnerName()
    n_cols = src.int(1, 4)
    columns = [m.Column(f"k{i}", f"a{i}", src.pick((m.STR, m.INT, m.STR, 255)),
                        src.pick((m.FK_WRAP, m.FK_WRAP, 0))) for i in range(n_cols)]
    rows = [{c.key: src.pick(("x", 1, None, "y")) for c in columns} for _ in range(src.int(1, 3))]
    calls = len(rows) * n_cols
    actions = []
    for _ in range(src.int(1, 3)):
        at, kind = src.int(0, calls), src.int(0, 4)
        row = src.int(0, len(rows) - 1)
        key = src.pick([c.key for c in columns])
        if kind <= 1:
            actions.append((at, KeywordEdit(name)))
        elif kind == 2:
            actions.append((at, Edit((row,), src.pick(("clear", "delete")), key)))
        elif kind == 3:
            actions.append((at, Edit((row,), "replace", key, src.pick(("z", 5, None)))))
            actions.append((src.int(at, calls), Edit((row,), "restore", key)))
        else:
            actions.append((at, Edit((), src.pick(("clear", "insert", "delete")), None, 1)))
    return RowModel, ScriptedWrap(actions), name, columns, rows


def judge(got, plain, live, script, same):
    """None when the native outcome is allowed, else why not.

    got, plain and live are outcomes (('ok', value) or ('raise', type)) of the
    native run, the model with the callback passive, and the model replaying
    the input changes. Nothing changed: the model's answer. Only native-side
    objects changed: that or None. The input changed: None, or what the live
    model answered.
    """
    def agree(a, b):
        if a[0] != b[0]:
            return False
        if a[0] == "raise":
            return issubclass(a[1], b[1]) or issubclass(b[1], a[1])
        return same(a[1], b[1])

    declined = got == ("ok", None)
    if script.changed_input:
        if declined or (live[0] == "ok" and live[1] is not None and agree(got, live)):
            return None
        return f"input changed: native {got!r:.300}, live model {live!r:.300}"
    if agree(got, plain) or (script.changed_other and declined):
        return None
    what = "native objects changed" if script.changed_other else "nothing changed"
    return f"{what}: native {got!r:.300}, model {plain!r:.300}"


def _outcome(fn, *args):
    out = m.outcome(fn, *args)
    return out[:2]  # the type is what is compared


def _none_for_fallback(out):
    return ("ok", None) if out == ("ok", m.FALLBACK) else out


def copy_data(v, memo=None):
    """A copy of the dicts, lists and tuples in v (sharing kept); anything else,
    which no edit changes, is shared with the original."""
    memo = {} if memo is None else memo
    t = type(v)
    if t not in (dict, list, tuple):
        return v
    if id(v) in memo:
        return memo[id(v)]
    if t is tuple:
        out = memo[id(v)] = tuple(copy_data(x, memo) for x in v)
        return out
    out = memo[id(v)] = t()
    if t is dict:
        for k, x in v.items():
            out[k] = copy_data(x, memo)
    else:
        out.extend(copy_data(x, memo) for x in v)
    return out


def _three_runs(script, native, model, data):
    """Runs native on data, then the model passive on a copy and replaying on
    another; returns the three outcomes with the script's findings of the
    native run."""
    original, replay = copy_data(data), copy_data(data)
    script.reset(data, "native", protect=_protected(data, original, replay))
    got = _outcome(native, data)
    changed = (script.changed_input, script.changed_other)
    script.reset(None, "passive")
    plain = _outcome(model, copy_data(original))
    script.reset(replay, "model")
    live = _outcome(model, replay)
    script.reset(None, "passive")
    script.changed_input, script.changed_other = changed
    return got, plain, live


def check_hostile_field_plan(plan_cls, fields, payload, script):
    """None when FieldPlan.execute answered as allowed under the script, else why not."""
    plan = m.build_field_plan(plan_cls, fields)
    got, plain, live = _three_runs(script, plan.execute,
                                   lambda p: m.validate(fields, p), payload)
    verdict = judge(got, _none_for_fallback(plain), _none_for_fallback(live), script, m.same)
    return verdict and f"{verdict}; actions {script.actions!r:.600}"


def check_hostile_row_plan(plan_cls, model_cls, wrap, name, columns, rows):
    """None when RowPlan.execute answered as allowed under the wrapper's script, else why not."""
    plan = m.build_row_plan(plan_cls, model_cls, wrap, name, columns)
    got, plain, live = _three_runs(
        wrap, plan.execute, lambda r: m.hydrate(model_cls, wrap, name, columns, r), rows)

    def attrs(out):
        # Every instance is a RowModel: its attribute dict is what differs.
        return (out[0], [vars(o) for o in out[1]]) if out[0] == "ok" and out[1] else out

    verdict = judge(attrs(got), attrs(plain), attrs(live), wrap, m.same)
    return verdict and f"{verdict}; actions {wrap.actions!r:.600}"


class Claims:
    """Hashes like the key "b"; claims to equal it once `armed`."""

    armed = False

    def __hash__(self):
        return hash("b")

    def __eq__(self, other):
        return self.armed and other == "b"


def claims_b_ahead_of_b():
    """A dict (payload or row) whose lookup of "b" answers "evil" though its
    entry for the str "b" holds "x"."""
    # Claims takes the slot that a deleted key left ahead of "b" in the
    # probe order, so a lookup of "b" asks it first and gets "evil".
    first, claims = Claims(), Claims()
    d = {first: 0, "a": 1, "b": "x"}
    del d[first]
    d[claims] = "evil"
    claims.armed = True
    return d


class Key(str):
    """Hashes like its text; claims to equal it once `armed`."""

    armed = False
    __hash__ = str.__hash__

    def __eq__(self, other):
        return self.armed and str.__eq__(self, other)


def rebuild_with_key_ahead(d):
    """Refills d as {Key("b"): 1, "b": 2}: the walk's saved place now holds
    the str "b", while a lookup of "b" meets Key("b") first and answers 1."""
    d.clear()
    key = Key("b")
    d[key] = 1
    d["b"] = 2
    key.armed = True
    assert d["b"] == 1 and list(d.values()) == [1, 2]
