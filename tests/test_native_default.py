"""native_default, alone and as the hook of dumps, against its Python
definition in the reference model: the same text, value or exception for
every input, including hostile tzinfos, enumerations and patched classes."""

import datetime as dt
import decimal
import enum
import functools
import gc
import os
import subprocess
import sys
import textwrap
import types
import uuid
import zoneinfo

import pytest

import generators as gen
import reference_model as m
from tessaro import _json
from tessaro._json import dumps, native_default, native_default_then

D = decimal.Decimal
UTC = dt.timezone.utc


def tz(**offset):
    return dt.timezone(dt.timedelta(**offset))


outcome = m.outcome  # type and message


def assert_like_definition(obj):
    got, want = outcome(native_default, obj), outcome(m.native_default, obj)
    if want[0] == "ok":
        assert got[0] == "ok" and m.same(got[1], want[1]), (obj, got, want)
    else:
        assert got == want, obj
    # dumps writes exact dates, times and UUIDs itself, without the hook's
    # call: same text, or the same error, as the hook gives.
    doc = [obj, {"k": obj}]
    assert outcome(dumps, doc, native_default) == outcome(dumps, doc, m.native_default), obj


# Offsets with seconds and microseconds, both signs, up to a day less 1 µs.
OFFSETS = [
    UTC, tz(hours=5, minutes=30), tz(hours=-5), tz(seconds=1), tz(seconds=-1), tz(microseconds=1),
    tz(microseconds=-1), tz(minutes=-30, seconds=-15), tz(hours=23, minutes=59, seconds=59, microseconds=999999),
    tz(hours=-23, minutes=-59, seconds=-59, microseconds=-999999),
    tz(seconds=59, microseconds=1), dt.timezone(dt.timedelta(hours=1), "CET"), dt.timezone(dt.timedelta(0)),
    gen.Offset(None), gen.Offset(gen.TimedeltaSub(hours=-2, microseconds=5)),
]
# Answers isoformat refuses: it reports them in its own words.
REFUSED = [gen.Offset(a) for a in (5, "+01:00", 1.5, dt.timedelta(hours=24), -dt.timedelta(hours=24),
                                   dt.timedelta(days=-2), dt.timedelta(days=3), gen.TimedeltaSub(days=1))]
ZONES = [zoneinfo.ZoneInfo(k) for k in ("Europe/Amsterdam", "America/New_York", "Australia/Lord_Howe")
         if k in zoneinfo.available_timezones()]

STAMP = dict(year=2024, month=11, day=3, hour=1, minute=30, second=45)


class Kind(enum.Enum):
    DAY = dt.date(2024, 1, 2)
    STAMP = dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=tz(hours=2, seconds=3))
    CLOCK = dt.time(1, 2, 3, 4)
    ID = uuid.UUID(int=7)
    PRICE = D("9.99")
    SUB = gen.DateSub(2020, 1, 1)
    NAME = "name"
    PAIR = (1, "two")
    NOTHING = None
    INNER = gen.Bare.ONLY
    DAYS = [dt.date(2000, 1, 1)]  # the value's items are not converted
    # Scalars dumps writes straight from a member of a known class.
    RATIO = 1.5
    NAN = float("nan")
    YES = True
    BIG = 2**70
    INT_SUB = gen.IntSub(3)


class Flags(enum.Flag):
    A = 1
    B = 2


class Level(enum.IntEnum):
    LOW = 1


class OwnValue(enum.Enum):
    X = 1

    @property
    def value(self):
        return dt.date(1999, 12, 31)


class ValueMember(enum.Enum):
    value = dt.date(2020, 1, 1)  # a member named value
    other = 2


class RedirectedValue(enum.Enum):
    A = 5

    def __getattribute__(self, name):
        return 99 if name == "_value_" else object.__getattribute__(self, name)


class FailingValue(enum.Enum):
    A = 1

    @property
    def value(self):
        raise LookupError("no value")


class LyingMember(enum.Enum):
    """A member that claims to be a date, and is asked as one first."""

    A = 1

    @property
    def __class__(self):
        return dt.date

    def isoformat(self):
        return "lying member"


class DayMember(dt.date, enum.Enum):
    NEW_YEAR = (2024, 1, 1)


class OddDate(dt.date):
    def isoformat(self):
        return ["not", "text"]


class Liar:
    """Claims to be a date through __class__, as proxies do."""

    @property
    def __class__(self):
        return dt.date

    def isoformat(self):
        return "liar"


def cases():
    yield from [dt.date.min, dt.date.max, dt.date(2024, 2, 29), dt.date(10, 1, 1), dt.date(999, 12, 31)]
    yield from [dt.datetime.min, dt.datetime.max, dt.datetime(2024, 2, 29, 12), dt.datetime(1, 1, 1, 0, 0, 0, 1),
                dt.datetime(2024, 1, 1, fold=1), dt.datetime.min.replace(tzinfo=UTC),
                dt.datetime.max.replace(tzinfo=tz(hours=-23, minutes=-59))]
    for zone in OFFSETS + ZONES + REFUSED:
        yield dt.datetime(**STAMP, microsecond=123456, tzinfo=zone)
        yield dt.datetime(**STAMP, tzinfo=zone, fold=1)
        yield dt.time(23, 59, 59, 999999, tzinfo=zone)
    # Zones whose offsets had seconds (Amsterdam, 1900), gaps and repeated hours.
    for zone in ZONES:
        yield from [dt.datetime(1900, 1, 1, tzinfo=zone), dt.datetime(2024, 3, 10, 2, 30, tzinfo=zone),
                    dt.datetime(2024, 3, 10, 2, 30, tzinfo=zone, fold=1)]
    yield from [dt.time.min, dt.time.max, dt.time(12, 0, 0, 1), dt.time(1, fold=1)]
    yield from [uuid.UUID(int=0), uuid.UUID(int=2**128 - 1), uuid.UUID(int=2**64), uuid.UUID(int=2**64 - 1),
                uuid.UUID("12345678-1234-5678-1234-567812345678"), uuid.NAMESPACE_DNS,
                uuid.UUID(int=2**127, is_safe=uuid.SafeUUID.safe), gen.UUIDSub(int=2**100)]
    for slot in (-1, 2**128, 2**200, True, gen.IntSub(7), 1.5, "x", None):
        u = uuid.UUID.__new__(uuid.UUID)  # no __init__: the slot holds anything, or nothing
        if slot is not None:
            object.__setattr__(u, "int", slot)
        yield u
    yield from [D(t) for t in gen.DECIMAL_TEXTS] + [gen.DecimalSub("1.5"), D("-1E-1000000")]
    yield from list(Kind) + [Flags.A | Flags.B, Level.LOW, gen.Mood.HAPPY, OwnValue.X, ValueMember.value,
                             ValueMember.other, RedirectedValue.A, FailingValue.A, DayMember.NEW_YEAR,
                             LyingMember.A]
    yield from [gen.DateSub(2024, 5, 1), gen.StampSub(2024, 5, 1, tzinfo=UTC), OddDate(2024, 5, 1), Liar()]
    yield from [object(), b"bytes", {1}, 1j, dt.timedelta(1), gen.Opaque(1), None, "text", 1, 1.5, [1], {}]


CASES = list(cases())


@pytest.mark.parametrize("obj", CASES, ids=[f"{type(v).__name__}-{i}" for i, v in enumerate(CASES)])
def test_same_as_definition(obj):
    assert_like_definition(obj)


@pytest.mark.parametrize("obj, text", [
    (dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tz(hours=-23, minutes=-59, seconds=-59, microseconds=-999999)),
     "9999-12-31T23:59:59.999999-23:59:59.999999"),
    (dt.datetime(1, 1, 1, tzinfo=tz(seconds=-1)), "0001-01-01T00:00:00-00:00:01"),
    (dt.time(0, 0, 0, 10, tzinfo=UTC), "00:00:00.000010+00:00"),
    (uuid.UUID(int=0x0123456789ABCDEF0011223344556677), "01234567-89ab-cdef-0011-223344556677"),
    (Kind.CLOCK, "01:02:03.000004"),
])
def test_text(obj, text):
    assert native_default(obj) == text
    assert dumps([obj], native_default) == f'["{text}"]'.encode()


def test_decimal_text_follows_the_context():
    with decimal.localcontext() as ctx:
        ctx.capitals = 0
        assert native_default(D("1E+3")) == "1e+3"
        assert_like_definition(D("-1.5E-9"))


def test_unsupported_names_the_type():
    with pytest.raises(TypeError, match="^Object of type timedelta is not JSON serializable$"):
        native_default(dt.timedelta(1))
    # The value of a member is not converted twice; dumps names what is left.
    with pytest.raises(TypeError, match="^Object of type Bare is not JSON serializable$"):
        dumps(Kind.INNER, native_default)


class TestTzinfoCallbacks:
    @pytest.mark.parametrize("make", [lambda z: dt.datetime(2024, 1, 1, tzinfo=z), lambda z: dt.time(tzinfo=z)])
    def test_exception_passes_through(self, make):
        err = KeyError("boom")
        value = make(gen.Offset(err))
        for call in (lambda: native_default(value), lambda: dumps({"a": [value]}, native_default)):
            with pytest.raises(KeyError) as info:
                call()
            assert info.value is err

    def test_accepted_offset_is_asked_once(self):
        seen = []

        class Counting(dt.tzinfo):
            def utcoffset(self, arg):
                seen.append(arg)
                return dt.timedelta(hours=-3, microseconds=7)

        stamp, clock = dt.datetime(2024, 1, 1, tzinfo=Counting()), dt.time(tzinfo=Counting())
        assert dumps([stamp, clock], native_default) == b'["2024-01-01T00:00:00-02:59:59.999993","00:00:00-02:59:59.999993"]'
        assert len(seen) == 2 and seen[0] is stamp and seen[1] is None

    def test_utcoffset_calling_dumps(self):
        class Nesting(dt.tzinfo):
            def utcoffset(self, arg):
                inner = dumps([dt.datetime(2000, 1, 1, tzinfo=UTC), uuid.UUID(int=1)], native_default)
                assert inner == b'["2000-01-01T00:00:00+00:00","00000000-0000-0000-0000-000000000001"]'
                return dt.timedelta(minutes=90)

        doc = {"at": dt.datetime(2024, 1, 1, tzinfo=Nesting()), "id": uuid.UUID(int=2)}
        assert dumps(doc, native_default) == b'{"at":"2024-01-01T00:00:00+01:30","id":"00000000-0000-0000-0000-000000000002"}'

    @pytest.mark.parametrize("hook", [native_default, m.native_default], ids=["native", "definition"])
    def test_utcoffset_emptying_the_document(self, hook):
        class Emptying(dt.tzinfo):
            def utcoffset(self, arg):
                doc.clear()
                inner.clear()
                gc.collect()
                return None

        inner = [uuid.UUID(int=3), "x" * 100]
        doc = [dt.datetime(2024, 1, 1, tzinfo=Emptying()), inner, dt.date(2024, 1, 2)]
        assert dumps(doc, hook) == b'["2024-01-01T00:00:00"]'


class TestPatchedClasses:
    """Native text is written only while the classes, functions and module
    attributes it stands for are as uuid, enum, datetime and decimal defined
    them; any patch after first use sends the value through the definition's
    own route."""

    def test_str_patched_after_use(self, monkeypatch):
        u = uuid.UUID(int=9)
        assert native_default(u) == str(u)
        monkeypatch.setattr(uuid.UUID, "__str__", lambda self: "patched")
        assert native_default(u) == "patched"
        assert dumps([u], native_default) == b'["patched"]'

    def test_int_patched_after_use(self, monkeypatch):
        u = uuid.UUID(int=9)
        assert native_default(u) == str(u)
        monkeypatch.setattr(uuid.UUID, "int", property(lambda self: 255))
        assert native_default(u) == str(u) == "00000000-0000-0000-0000-0000000000ff"

    @pytest.mark.parametrize("patch", [
        lambda mp: mp.setattr(uuid.UUID.__str__, "__code__", (lambda self: "patched").__code__),
        lambda mp: mp.setattr(uuid.UUID, "__getattribute__",
                              lambda self, name: "patched" if name == "int" else object.__getattribute__(self, name)),
    ], ids=["str-code", "getattribute"])
    def test_uuid_patched_in_place(self, monkeypatch, patch):
        u = uuid.UUID(int=9)
        assert native_default(u) == str(u)
        patch(monkeypatch)
        assert_like_definition(u)
        assert_like_definition(Kind.ID)
        assert outcome(native_default, u) != ("ok", "00000000-0000-0000-0000-000000000009")

    @pytest.mark.parametrize("patch", [
        lambda mp, p: mp.setattr(p, "fget", lambda self: "patched"),
        lambda mp, p: mp.setattr(p.fget, "__code__", (lambda self: "patched").__code__),
        lambda mp, p: mp.setattr(p, "__dict__", {**vars(p), "fget": lambda self: "patched"}),
        lambda mp, p: mp.setattr(enum.property, "__get__", lambda self, member, owner=None: "patched"),
        lambda mp, p: mp.setattr(enum.property.__get__, "__code__",
                                 (lambda self, member, owner=None: "patched").__code__),
        lambda mp, p: mp.setattr(types.DynamicClassAttribute, "fget",
                                 property(lambda self: lambda member: "patched"), raising=False),
    ], ids=["fget", "fget-code", "property-dict", "get", "get-code", "fget-in-base"])
    def test_enum_value_patched_in_place(self, monkeypatch, patch):
        for member in (Kind.NAME, Kind.DAY, Kind.ID):
            assert native_default(member) == m.native_default(member)
        patch(monkeypatch, enum.Enum.__dict__["value"])
        for member in (Kind.NAME, Kind.DAY, Kind.ID):
            assert native_default(member) == "patched"
            assert_like_definition(member)


    # Each property that one interpreter's UUID.__str__ reads (3.14's reads
    # hex, which reads bytes; 3.11's reads neither), replaced or re-made.
    @pytest.mark.parametrize("patch", [
        lambda mp: mp.setattr(uuid.UUID, "hex", property(lambda self: "f" * 32)),
        lambda mp: mp.setattr(uuid.UUID, "bytes", property(lambda self: b"\xee" * 16)),
        lambda mp: mp.setattr(uuid.UUID.__dict__["hex"].fget, "__code__", (lambda self: "e" * 32).__code__),
        lambda mp: mp.setattr(uuid.UUID.__dict__["bytes"].fget, "__code__", (lambda self: b"\xdd" * 16).__code__),
        "hex-init", "bytes-init",
    ], ids=["hex", "bytes", "hex-code", "bytes-code", "hex-init", "bytes-init"])
    def test_uuid_properties_patched(self, monkeypatch, patch):
        u = uuid.UUID(int=9)
        assert native_default(u) == str(u)
        if isinstance(patch, str):
            # property.__init__ sets the getter of a property already in use.
            prop = uuid.UUID.__dict__[patch.split("-")[0]]
            saved = prop.fget, prop.fset, prop.fdel, prop.__doc__
            prop.__init__(lambda self: "c" * 32 if prop is uuid.UUID.__dict__["hex"] else b"\xcc" * 16)
            monkeypatch.callback = lambda: prop.__init__(*saved)
        else:
            patch(monkeypatch)
        try:
            assert_like_definition(u)
            assert_like_definition(Kind.ID)
        finally:
            getattr(monkeypatch, "callback", lambda: None)()


# The values of every kind that native_default writes itself, as a response
# holds them, and members holding them: none may take the definition's own
# route on any interpreter, or a new release's definitions made it slow.
NATIVE_VALUES = [
    dt.date(2024, 1, 2), dt.datetime(2024, 1, 2, 3, 4, 5, 6), dt.datetime(2024, 1, 2, 3, tzinfo=UTC),
    dt.datetime(2024, 1, 2, 3, tzinfo=tz(hours=-5, minutes=-30)), dt.time(1, 2, 3, 4), dt.time(1, tzinfo=UTC),
    uuid.UUID(int=0x0123456789ABCDEF0011223344556677), uuid.uuid4(), D("9.99"),
    Kind.NAME, Kind.DAY, Kind.STAMP, Kind.CLOCK, Kind.ID, Kind.PRICE, Kind.NOTHING, Level.LOW, Flags.A,
]


def python_calls(calls):
    """The Python functions, other than the model's outcome, that ran during the calls
    (pairs of a function and its argument), and how many values took the
    definition's own route."""
    seen = []
    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename != m.__file__:
            seen.append(frame.f_code.co_qualname)

    before = _json._definition_routes()
    sys.setprofile(profile)
    try:
        for fn, arg in calls:
            outcome(fn, arg)
    finally:
        sys.setprofile(None)
    return seen, _json._definition_routes() - before


def str_via_int(u):
    return "%08x-%04x-%04x-%04x-%012x" % (u.int >> 96, u.int >> 80 & 0xFFFF, u.int >> 64 & 0xFFFF,
                                           u.int >> 48 & 0xFFFF, u.int & (1 << 48) - 1)


def native_calls(v):
    return [(native_default, v), (functools.partial(dumps, default=native_default), [v, {"k": v}])]


class TestNativeRoutes:
    @pytest.mark.parametrize("value", NATIVE_VALUES, ids=[f"{type(v).__name__}-{v}" for v in NATIVE_VALUES])
    def test_taken(self, value):
        assert_like_definition(value)  # and the first use fills the record
        calls = native_calls(value)
        assert python_calls(calls) == ([], 0)

    # Each patch closes a route; the count and the profile see the long way.
    @pytest.mark.parametrize("patch, values, ran", [
        (lambda mp: mp.setattr(decimal, "Decimal", gen.DecimalSub), NATIVE_VALUES, None),
            (lambda mp: mp.setattr(uuid.UUID, "__str__", functools.wraps(uuid.UUID.__str__)(str_via_int)),
         [uuid.UUID(int=1), Kind.ID], "str_via_int"),
        (lambda mp: mp.setattr(enum.Enum.__dict__["value"], "fget", functools.wraps(
            enum.Enum.__dict__["value"].fget)(lambda self: self._value_)), [Kind.NAME, Kind.DAY], "property.__get__"),
    ], ids=["rebound", "uuid-str", "enum-value"])
    def test_closed_routes_are_seen(self, monkeypatch, patch, values, ran):
        for v in values:
            native_default(v)
        patch(monkeypatch)
        for v in values:
            seen, count = python_calls(native_calls(v))
            assert count >= 2, v
            if ran:
                assert ran in seen, (v, seen)
            assert_like_definition(v)


class Root:
    pass


class ValueRoot:
    value = property(lambda self: "patched")


class Base(Root):
    pass


class Patchable(Base, enum.Enum):
    A = dt.date(2024, 1, 2)
    B = "b"


# Patches to a member's class, or to a class before Enum in its lookup
# order, after its members were written: each must be followed at once.
CLASS_PATCHES = [
    ("value", lambda mp: mp.setattr(Patchable, "value", property(lambda self: "patched"), raising=False)),
    ("base-value", lambda mp: mp.setattr(Base, "value", property(lambda self: "patched"), raising=False)),
    ("value_", lambda mp: mp.setattr(Patchable, "_value_", property(lambda self: "patched"), raising=False)),
    ("getattribute", lambda mp: mp.setattr(Patchable, "__getattribute__",
                                           lambda self, n: "patched" if n == "_value_" else object.__getattribute__(self, n))),
    ("bases", lambda mp: (setattr(Base, "__bases__", (ValueRoot,)),
                          mp.setattr(Base, "_undo", lambda: setattr(Base, "__bases__", (Root,)), raising=False))),
    ("instancecheck", lambda mp: mp.setattr(type(enum.Enum), "__instancecheck__", lambda cls, obj: False,
                                            raising=False)),
]


@pytest.mark.parametrize("patch", [p for _, p in CLASS_PATCHES], ids=[n for n, _ in CLASS_PATCHES])
def test_member_class_patched_after_use(monkeypatch, patch):
    for member in Patchable:
        assert_like_definition(member)
        assert dumps([member], native_default) == dumps([member], m.native_default)
    patch(monkeypatch)
    undo = getattr(Base, "_undo", None)
    try:
        for member in Patchable:
            assert_like_definition(member)
    finally:
        if undo:
            undo()
        monkeypatch.undo()
    assert dumps(list(Patchable), native_default) == b'["2024-01-02","b"]'


class ClaimsAll(type):
    def __instancecheck__(cls, obj):
        return True


class Anything(metaclass=ClaimsAll):
    pass


# Each module attribute the definition reads, replaced after first use by a
# class that takes fewer instances or all of them.
REBINDINGS = [
    (dt, "date", gen.DateSub), (dt, "time", gen.DateSub), (uuid, "UUID", gen.UUIDSub),
    (uuid, "UUID", Anything), (decimal, "Decimal", gen.DecimalSub), (decimal, "Decimal", Anything),
    (enum, "Enum", enum.IntEnum), (enum, "Enum", Anything),
]
PLAIN_VALUES = [dt.date(2024, 1, 2), dt.datetime(2024, 1, 2, 3, tzinfo=UTC), dt.time(1, 2), uuid.UUID(int=3),
                D("1.5"), Kind.NAME, Kind.DAY, Kind.ID, Kind.PRICE, gen.Opaque(1)]


class TestRebound:
    @pytest.mark.parametrize("module, name, cls", REBINDINGS,
                             ids=[f"{mod.__name__}.{name}-{cls.__name__}" for mod, name, cls in REBINDINGS])
    def test_module_attribute(self, monkeypatch, module, name, cls):
        for v in PLAIN_VALUES:
            outcome(native_default, v)  # the first use records the classes
        monkeypatch.setattr(module, name, cls)
        for v in PLAIN_VALUES:
            assert_like_definition(v)
        # The definition's own route releases what it takes.
        before = [sys.getrefcount(v) for v in PLAIN_VALUES], sys.getrefcount(cls)
        for _ in range(50):
            for v in PLAIN_VALUES:
                outcome(native_default, v)
                outcome(dumps, [v], native_default)
        assert ([sys.getrefcount(v) for v in PLAIN_VALUES], sys.getrefcount(cls)) == before
        monkeypatch.undo()
        assert native_default(uuid.UUID(int=3)) == "00000000-0000-0000-0000-000000000003"

    def test_module_class(self, monkeypatch):
        class Module(types.ModuleType):
            UUID = property(lambda self: gen.UUIDSub)  # found before the module's dict

        outcome(native_default, uuid.UUID(int=3))
        monkeypatch.setattr(uuid, "__class__", Module)
        assert uuid.UUID is gen.UUIDSub
        for v in PLAIN_VALUES:
            assert_like_definition(v)

    def test_during_the_call(self, monkeypatch):
        monkeypatch.setattr(decimal, "Decimal", decimal.Decimal)  # restored afterwards

        class Rebinding:
            """Makes itself decimal.Decimal while isinstance asks it for its class."""

            @property
            def __class__(self):
                decimal.Decimal = Rebinding
                return Rebinding

            def __str__(self):
                return "rebinding"

        for hook in (native_default, m.native_default):
            decimal.Decimal = D
            assert hook(Rebinding()) == "rebinding"
            decimal.Decimal = D
            assert dumps([Rebinding()], hook) == b'["rebinding"]'


# Patched before the first use: the functions are recognised by their code,
# not by their names or modules, which functools.wraps copies.
BEFORE_FIRST_USE = """
import enum, functools, uuid
from tessaro._json import dumps, native_default
u = uuid.UUID(int=1)

class Color(enum.Enum):
    RED = "red"

uuid.UUID.__str__ = functools.wraps(uuid.UUID.__str__)(lambda self: "patched uuid")
prop = enum.Enum.__dict__["value"]
prop.fget = functools.wraps(prop.fget)(lambda self: "patched value")
print(native_default(u), native_default(Color.RED), dumps([u, Color.RED], native_default).decode())
"""


# 3.12+: every dict watcher taken before the first use, so that nothing can
# be watched; each value then takes the definition's own route.
NO_FREE_WATCHER = """
import datetime as dt, decimal, enum, uuid
import _testcapi
import reference_model as m
from tessaro._json import dumps, native_default
try:
    while True:
        _testcapi.add_dict_watcher(0)
except RuntimeError:
    pass

class Color(enum.Enum):
    RED = uuid.UUID(int=5)

values = [dt.date(2024, 1, 2), dt.datetime(2024, 1, 2, 3, tzinfo=dt.timezone.utc), dt.time(1),
          uuid.UUID(int=3), decimal.Decimal("1.5"), Color.RED]
print(all(native_default(v) == m.native_default(v) for v in values),
      dumps(values, native_default) == dumps(values, m.native_default))
uuid.UUID.__str__.__code__ = (lambda self: "patched").__code__
print(native_default(uuid.UUID(int=3)), dumps([Color.RED], native_default).decode())
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers are 3.12+")
def test_no_free_dict_watcher():
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "add_dict_watcher"):
        pytest.skip("this build's _testcapi has no dict watchers")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.run([sys.executable, "-c", NO_FREE_WATCHER], capture_output=True, text=True, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.splitlines() == ["True True", 'patched ["patched"]']


def test_patched_before_first_use():
    proc = subprocess.run([sys.executable, "-c", BEFORE_FIRST_USE], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split("\n")[0] == 'patched uuid patched value ["patched uuid","patched value"]'


@pytest.mark.parametrize("answer", [True, False])
def test_enum_metaclass_with_its_own_instance_check(monkeypatch, answer):
    monkeypatch.setattr(enum.EnumType, "__instancecheck__", lambda cls, obj: answer, raising=False)
    for obj in (Kind.DAY, Kind.NAME, gen.Opaque(1), 5):
        assert_like_definition(obj)


# Calls that never end: utcoffset is native_default itself, or dumps with it,
# so that no Python frame ever stops them.
ENDLESS = {
    "native_default": "functools.partial(native_default)",
    "dumps": "functools.partial(dumps, default=native_default)",
}


class TestEndlessCallbacks:
    @pytest.mark.parametrize("limit, stack_size", [(10_000, None), (1_000_000, 256 * 1024)],
                             ids=["main-thread", "thread-256k"])
    @pytest.mark.parametrize("which", list(ENDLESS))
    def test_recursion_error(self, which, limit, stack_size):
        code = textwrap.dedent(f"""
            import datetime as dt, functools, sys, threading
            from tessaro._json import dumps, native_default

            class Zone(dt.tzinfo):
                pass

            def main():
                zone = Zone()
                zone.utcoffset = {ENDLESS[which]}
                for call in (native_default, functools.partial(dumps, default=native_default)):
                    try:
                        call(dt.datetime(2024, 1, 1, tzinfo=zone))
                    except RecursionError as e:
                        print("RecursionError")
                # The levels were given back.
                print(dumps([dt.time(1, tzinfo=dt.timezone.utc)], native_default).decode())
            sys.setrecursionlimit({limit})
            if {stack_size!r}:
                threading.stack_size({stack_size!r})
            t = threading.Thread(target=main)
            t.start()
            t.join()
        """)
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert proc.stdout.splitlines() == ["RecursionError", "RecursionError", '["01:00:00+00:00"]']


def test_no_references_kept():
    values = [v for v in CASES if not isinstance(v, (int, str, type(None)))]
    for v in values:  # first use fills what the function keeps for the process
        outcome(native_default, v)
    before = [sys.getrefcount(v) for v in values]
    for _ in range(200):
        for v in values:
            outcome(native_default, v)
            outcome(dumps, [v], native_default)
    assert [sys.getrefcount(v) for v in values] == before


LEGACY_SUBINTERPRETER = """
import sys
if sys.version_info >= (3, 13):
    import _interpreters as I; sub = I.create("legacy")
elif sys.version_info >= (3, 12):
    import _xxsubinterpreters as I; sub = I.create(isolated=False)
else:
    import _xxsubinterpreters as I; sub = I.create()
"""
# Each interpreter has its own uuid.UUID, Decimal and Enum classes.
IN_EACH = """
import datetime as dt, decimal, enum, uuid
try:
    from tessaro._json import dumps, native_default
except ImportError:
    print("refused", flush=True)
else:
    class E(enum.Enum):
        A = uuid.UUID(int=2)
    values = [dt.datetime(2024, 1, 2, 3, 4, 5, 6, dt.timezone(dt.timedelta(hours=-1, seconds=-2))),
              dt.time(1, 2), uuid.UUID(int=5), decimal.Decimal("1.5"), E.A]
    print([native_default(v) for v in values], dumps(values, native_default).decode(), flush=True)
"""


@pytest.mark.parametrize("first", ["sub", "main"])
def test_legacy_subinterpreter(first):
    code = LEGACY_SUBINTERPRETER + f"""
IN_EACH = {IN_EACH!r}
if {first!r} == "main":
    exec(IN_EACH, {{}})
I.run_string(sub, IN_EACH)
I.destroy(sub)
exec(IN_EACH, {{}})
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    want = ("['2024-01-02T03:04:05.000006-01:00:02', '01:02:00', '00000000-0000-0000-0000-000000000005', '1.5', "
            "'00000000-0000-0000-0000-000000000002'] "
            '["2024-01-02T03:04:05.000006-01:00:02","01:02:00","00000000-0000-0000-0000-000000000005","1.5",'
            '"00000000-0000-0000-0000-000000000002"]')
    # The sub-interpreter may refuse the module; where it loads, its answers are right.
    sub_line = 1 if first == "main" else 0
    assert lines.pop(sub_line) in (want, "refused")
    assert lines == [want] * (2 if first == "main" else 1)


# Each hook raises once, as a real Ctrl-C arrives once: a native_default
# that discarded it would then answer from the lookup made again.
STOPPED_ONCE = """
import datetime, sys, types, uuid
from tessaro._json import dumps, native_default

class Stop(BaseException):
    pass

class Once:
    def __init__(self):
        self.armed = True
    def fire(self):
        if self.armed:
            self.armed = False
            raise Stop("once")

def attempt(call, *args):
    try:
        return call(*args)
    except Stop as e:
        return "stopped"

u = uuid.UUID(int=1)
if sys.argv[1] == "module attribute":
    # Read when native_default is first used.
    once, plain = Once(), uuid.__class__
    class Module(types.ModuleType):
        def __getattribute__(self, name):
            if name == "__file__":
                once.fire()
            return super().__getattribute__(name)
    uuid.__class__ = Module
    print(attempt(native_default, u), attempt(native_default, u))
    uuid.__class__ = plain
else:
    # A key of datetime's dict that hashes like "date" and is compared first.
    print(attempt(native_default, u))
    once = Once()
    class Key:
        def __hash__(self):
            return hash("date")
        def __eq__(self, other):
            once.fire()
            return NotImplemented
    names = vars(datetime)
    date = names.pop("date")
    names[Key()] = None
    once.armed = False
    names["date"] = date
    once.armed = True
    print(attempt(native_default, u), attempt(dumps, [u], native_default))
"""


@pytest.mark.parametrize("where, want", [
    ("module attribute", "stopped 00000000-0000-0000-0000-000000000001"),
    ("module dict key", "00000000-0000-0000-0000-000000000001\nstopped "
                        "b'[\"00000000-0000-0000-0000-000000000001\"]'"),
])
def test_an_exception_that_is_no_exception_is_never_discarded(where, want):
    proc = subprocess.run([sys.executable, "-c", STOPPED_ONCE, where], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == want


# === native_default_then ====================================================

class Money:
    def __init__(self, cents):
        self.cents = cents


def money_hook(obj):
    if isinstance(obj, Money):
        return {"cents": obj.cents}
    raise TypeError(f"cannot write {type(obj).__name__}")


OPAQUE = gen.Opaque(1)
# Hooks by what they do with what native_default leaves them.
THEN_HOOKS = {
    "money": money_hook,
    "raises": lambda obj: (_ for _ in ()).throw(KeyError(f"no {type(obj).__name__}")),
    "unsupported": lambda obj: {1, 2},          # a result dumps cannot write: not hooked again
    "date": lambda obj: dt.date(2024, 1, 2),    # one native_default would take: not hooked again
    "opaque": lambda obj: OPAQUE,               # one the hook would take: not hooked again
    "nested-dumps": lambda obj: dumps([dt.date(2000, 1, 1), Money(1)], native_default_then(money_hook)).decode(),
    "not-callable": 5,
}
THEN_VALUES = CASES + [Money(5), gen.Opaque(1), [Money(1)], Kind.INNER]


def compositions(hook):
    return native_default_then(hook), m.native_default_then(hook)


class TestNativeDefaultThen:
    @pytest.mark.parametrize("hook", list(THEN_HOOKS.values()), ids=list(THEN_HOOKS))
    def test_same_as_composition(self, hook):
        ours, theirs = compositions(hook)
        for obj in THEN_VALUES:
            got, want = outcome(ours, obj), outcome(theirs, obj)
            if want[0] == "ok":
                assert got[0] == "ok" and m.same(got[1], want[1]), (obj, got, want)
            else:
                assert got == want, obj
            doc = [obj, {"k": obj}]
            assert outcome(dumps, doc, ours) == outcome(dumps, doc, theirs), obj

    def test_hook_called_only_for_the_rest(self):
        seen = []

        def hook(obj):
            seen.append(obj)
            return money_hook(obj)

        doc = {"id": uuid.UUID(int=1), "at": dt.datetime(2024, 1, 2, tzinfo=UTC), "price": D("9.99"),
               "kind": Kind.DAY, "total": Money(250), "items": [Money(1), dt.time(1)]}
        out = dumps(doc, native_default_then(hook))
        assert out == (b'{"id":"00000000-0000-0000-0000-000000000001","at":"2024-01-02T00:00:00+00:00",'
                       b'"price":"9.99","kind":"2024-01-02","total":{"cents":250},"items":[{"cents":1},"01:00:00"]}')
        assert [type(o) for o in seen] == [Money, Money]
        # A member's value that native_default leaves as it is, is not the hook's either.
        assert outcome(dumps, [Kind.INNER], native_default_then(hook))[:2] == ("raise", TypeError)
        assert len(seen) == 2

    def test_native_routes_taken(self):
        composed = native_default_then(money_hook)
        for v in NATIVE_VALUES:
            composed(v)
        seen, count = python_calls([(composed, v) for v in NATIVE_VALUES] +
                                   [(functools.partial(dumps, default=composed), NATIVE_VALUES)])
        assert (seen, count) == ([], 0)

    def test_patches_are_followed(self, monkeypatch):
        composed = native_default_then(money_hook)
        u = uuid.UUID(int=9)
        assert composed(u) == str(u)
        monkeypatch.setattr(uuid.UUID, "__str__", lambda self: "patched")
        monkeypatch.setattr(decimal, "Decimal", Anything)  # takes every object: the hook is never asked
        assert composed(u) == "patched"
        doc = [u, Money(1), Kind.ID]
        got = outcome(dumps, doc, composed)
        assert got == outcome(dumps, doc, m.native_default_then(money_hook))
        assert got[1].startswith(b'["patched","<test_native_default.Money object at ')

    def test_endless_composition(self):
        # dumps -> composition -> partial(dumps, default=composition) -> ..., with no Python frame.
        code = textwrap.dedent("""
            import functools, sys, threading
            from tessaro._json import dumps, native_default_then

            def main():
                p = functools.partial(dumps)
                composed = native_default_then(p)
                p.__setstate__((dumps, (), {"default": composed}, None))
                for call in (composed, p):
                    try:
                        call(object())
                    except RecursionError:
                        print("RecursionError")
                print(dumps([1], composed).decode())
            sys.setrecursionlimit(1_000_000)
            threading.stack_size(256 * 1024)
            t = threading.Thread(target=main)
            t.start()
            t.join()
        """)
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert proc.stdout.splitlines() == ["RecursionError", "RecursionError", "[1]"]

    def test_references_and_cycles(self):
        values = [Money(3), uuid.UUID(int=2), Kind.NAME, dt.date(2024, 1, 1), object()]
        composed = native_default_then(money_hook)
        for v in values:
            outcome(composed, v)
        before = [sys.getrefcount(v) for v in values], sys.getrefcount(money_hook)
        for _ in range(100):
            for v in values:
                outcome(composed, v)
                outcome(dumps, [v], composed)
        assert ([sys.getrefcount(v) for v in values], sys.getrefcount(money_hook)) == before

        # A hook that holds its own composition is collected with it.
        class Holder:
            def __call__(self, obj):
                return None
        freed = []
        holder = Holder()
        holder.composed = native_default_then(holder)
        weakref_finalize = __import__("weakref").finalize(holder, freed.append, True)
        del holder
        gc.collect()
        assert freed == [True] and not weakref_finalize.alive

    def test_call_and_repr(self):
        composed = native_default_then(money_hook)
        assert repr(composed) == f"native_default_then({money_hook!r})"
        with pytest.raises(TypeError, match=r"takes exactly one positional argument \(2 given\)"):
            composed(1, 2)
        with pytest.raises(TypeError, match=r"\(1 given\)"):
            composed(obj=1)
        with pytest.raises(TypeError):
            type(composed)(money_hook)
        # Any object is taken as the hook, as the composition takes it; calling it is what fails.
        assert outcome(native_default_then(None), Money(1)) == outcome(m.native_default_then(None), Money(1))
