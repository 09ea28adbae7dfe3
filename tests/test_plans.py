"""tessaro.plans: the plan of a class is the plan that the equivalent add
calls build, and whatever a plan cannot state exactly is refused."""

import dataclasses
import enum
import math
import re
import subprocess
import sys
import textwrap
import types
import warnings
from dataclasses import InitVar, dataclass
from datetime import date, datetime, time, timedelta
from decimal import Decimal
from typing import Annotated, Any, ClassVar, Generic, List, Literal, NewType, NotRequired, Optional
from typing import Required, TypedDict, TypeVar
from uuid import UUID

import pytest

hypothesis = pytest.importorskip("hypothesis")
annotated_types = pytest.importorskip("annotated_types")
from annotated_types import Ge, Gt, Interval, Le, Len, Lt, MaxLen, MinLen, MultipleOf  # noqa: E402
from hypothesis import given  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import generators as gen  # noqa: E402
import plans_future  # noqa: E402
import reference_model as m  # noqa: E402
from tessaro._plancore import ContainerKind as C  # noqa: E402
from tessaro._plancore import FieldFlags as F  # noqa: E402
from tessaro._plancore import FieldPlan, PlanWarning  # noqa: E402
from tessaro._plancore import TypeCode as T  # noqa: E402
from tessaro.plans import ALLOW_BLANK, DECIMAL_FROM_FLOAT, TRIM, DecimalPlaces, Flag, MaxDigits, MaxKeys, field_plan  # noqa: E402

R, N, D = F.REQUIRED, F.ALLOW_NULL, F.HAS_DEFAULT


def f(name, code, container=C.NONE, flags=R, default=None, **rules):
    """A hand-built field, as the reference model's plans take it."""
    return m.Field(name, code, container, flags, default, **rules)


# === The table: classes and their hand-built plans ==========================

class Color(enum.Enum):
    RED = "red"
    GREEN = "green"


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


COLOR = dict(enum_cls=Color, enum_by_value={"red": Color.RED, "green": Color.GREEN}, enum_by_name={})
EMAIL = re.compile(r"\A[^@\s]+@[^@\s]+\Z")
UserId = NewType("UserId", int)


@dataclass
class Scalars:
    s: str
    i: int
    x: float
    b: bool
    raw: bytes
    day: date
    stamp: datetime
    clock: time
    span: timedelta
    price: Decimal
    id: UUID


@dataclass
class Defaults:
    a: int | None
    b: Optional[str] = None
    c: int = 5
    d: Annotated[str, ALLOW_BLANK] = ""
    e: Color = Color.RED
    g: tuple[str, ...] = ("x",)
    h: Decimal = Decimal("1.5")


@dataclass
class Choices:
    kind: Literal["a", "b", 1]
    colour: Color
    level: Level
    maybe: Literal["x"] | None = None


@dataclass
class Containers:
    ints: list[int]
    names: set[str]
    ids: tuple[UUID, ...]
    extra: dict[str, Any]
    anything: List[Any]
    counts: Annotated[dict[str, int], MaxLen(4)]
    floats: Annotated[dict[str, float], MaxKeys(2)]
    nullable_items: list[Any | None]
    days: dict[str, date] | None = None
    some: Annotated[list[str], Len(1, 3)] | None = None


@dataclass
class Bounds:
    small: Annotated[int, Ge(0), Lt(10)]
    odd: Annotated[int, Gt(-1.5), Le(Decimal("9.5"))]
    unit: Annotated[float, Gt(0), Lt(1)]
    half: Annotated[float, Interval(ge=-1, le=1), MultipleOf(0.5)]
    third: Annotated[int, MultipleOf(3), Ge(0), Ge(5)]
    big: Annotated[float, Gt(2**60)]
    tenth: Annotated[float, Gt(Decimal("0.1")), Lt(Decimal("0.3"))]
    code: Annotated[str, TRIM, MinLen(2), MaxLen(5), MaxLen(7), re.compile("[a-z]")]
    email: Annotated[str, EMAIL]
    raw: Annotated[bytes, MaxLen(4)]
    price: Annotated[Decimal, Ge(0), Le(100), MaxDigits(5), DecimalPlaces(2)]
    sent: Annotated[Decimal, DECIMAL_FROM_FLOAT, Ge(0)]
    low: Annotated[Optional[int], Ge(0)]
    high: Optional[Annotated[int, Le(10)]]


@dataclass
class Address:
    city: Annotated[str, MinLen(1)]
    zip: str | None = None


class Line(TypedDict):
    sku: str
    qty: Annotated[int, Ge(1)]


@dataclass
class Order:
    ship_to: Address
    lines: list[Line]
    by_name: dict[str, Address]
    bill_to: Address | None = None


class Base(TypedDict):
    id: int


class Profile(Base, total=False):
    nick: str
    age: Required[int]
    bio: NotRequired[Annotated[str, MaxLen(10)]]


@dataclass
class Misc:
    owner: UserId
    counter: ClassVar[int] = 0
    computed: str = dataclasses.field(default="x", init=False)


ADDRESS = [f("city", T.STR, min_length=1), f("zip", T.STR, flags=N | D)]
TREE = [f("label", T.STR)]
TREE += [f("children", T.NESTED, C.TUPLE, D, (), nested=TREE), f("parent", T.NESTED, flags=N | D, nested=TREE)]

TABLE = {
    "scalars": (Scalars, [
        f("s", T.STR), f("i", T.INT), f("x", T.FLOAT), f("b", T.BOOL), f("raw", T.BYTES), f("day", T.DATE),
        f("stamp", T.DATETIME), f("clock", T.TIME), f("span", T.DURATION), f("price", T.DECIMAL),
        f("id", T.UUID)]),
    "defaults": (Defaults, [
        f("a", T.INT, flags=R | N), f("b", T.STR, flags=N | D), f("c", T.INT, flags=D, default=5),
        f("d", T.STR, flags=F.ALLOW_BLANK | D, default=""), f("e", T.ENUM, flags=D, default=Color.RED, **COLOR),
        f("g", T.STR, C.TUPLE, D, ("x",)), f("h", T.DECIMAL, flags=D, default=Decimal("1.5"))]),
    "choices": (Choices, [
        f("kind", T.CHOICE, choices=frozenset({"a", "b", 1})), f("colour", T.ENUM, **COLOR),
        f("level", T.ENUM, enum_cls=Level, enum_by_value={1: Level.LOW, 2: Level.HIGH}, enum_by_name={}),
        f("maybe", T.CHOICE, flags=N | D, choices=frozenset({"x"}))]),
    "containers": (Containers, [
        f("ints", T.INT, C.LIST), f("names", T.STR, C.SET), f("ids", T.UUID, C.TUPLE),
        f("extra", T.PASSTHROUGH, C.DICT), f("anything", T.PASSTHROUGH, C.LIST),
        f("counts", T.INT, C.DICT, max_keys=4), f("floats", T.FLOAT, C.DICT, max_keys=2),
        f("nullable_items", T.PASSTHROUGH, C.LIST), f("days", T.DATE, C.DICT, N | D),
        f("some", T.STR, C.LIST, N | D, min_items=1, max_items=3)]),
    "bounds": (Bounds, [
        f("small", T.INT, min_value=0, max_value=9), f("odd", T.INT, min_value=-1, max_value=Decimal("9.5")),
        f("unit", T.FLOAT, min_value=5e-324, max_value=0.9999999999999999),
        f("half", T.FLOAT, min_value=-1, max_value=1, multiple_of=0.5),
        f("third", T.INT, min_value=5, multiple_of=3),
        f("big", T.FLOAT, min_value=math.nextafter(2.0**60, math.inf)),
        # float("0.1") is above Decimal("0.1"), float("0.3") below Decimal("0.3").
        f("tenth", T.FLOAT, min_value=0.1, max_value=0.3),
        f("code", T.STR, flags=R | F.TRIM, min_length=2, max_length=5, pattern=re.compile("[a-z]")),
        f("email", T.STR, pattern=EMAIL), f("raw", T.BYTES, max_length=4),
        f("price", T.DECIMAL, min_value=0, max_value=100, max_digits=5, decimal_places=2),
        f("sent", T.DECIMAL, flags=R | F.DECIMAL_FROM_FLOAT, min_value=0),
        f("low", T.INT, flags=R | N, min_value=0), f("high", T.INT, flags=R | N, max_value=10)]),
    "nested": (Order, [
        f("ship_to", T.NESTED, nested=ADDRESS),
        f("lines", T.NESTED, C.LIST, nested=[f("sku", T.STR), f("qty", T.INT, min_value=1)]),
        f("by_name", T.NESTED, C.DICT, nested=ADDRESS), f("bill_to", T.NESTED, flags=N | D, nested=ADDRESS)]),
    "nested in itself": (plans_future.Tree, TREE),
    "typeddict": (Profile, [f("id", T.INT), f("nick", T.STR, flags=0), f("age", T.INT),
                            f("bio", T.STR, flags=0, max_length=10)]),
    "string annotations": (plans_future.Totals, [f("count", T.INT, min_value=0), f("note", T.STR, flags=0)]),
    "string annotations, total=False": (plans_future.Partial, [f("id", T.INT), f("tag", T.STR, flags=0)]),
    "newtype, classvar, init=False": (Misc, [f("owner", T.INT)]),
}
CASES = [pytest.param(cls, fields, id=name) for name, (cls, fields) in TABLE.items()]


def built(cls):
    """field_plan(cls), which must warn of nothing."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return field_plan(cls)


@pytest.mark.parametrize("cls, fields", CASES)
def test_plan_is_the_hand_built_one(cls, fields):
    assert repr(built(cls)) == repr(m.build_field_plan(FieldPlan, fields))


# === Equivalence on generated payloads ======================================

def near(src, f):
    """Values at the edges of a field's own rules: its members, names,
    default, bounds and their neighbours, lengths just inside and outside."""
    pool = [f.default_value]
    pool += list(f.choices or ()) + list(f.enum_by_value or {}) + [c.name for c in f.enum_cls or ()]
    for b in (f.min_value, f.max_value):
        if isinstance(b, float):
            pool += [b, math.nextafter(b, math.inf), math.nextafter(b, -math.inf), repr(b)]
        elif isinstance(b, int):
            pool += [b - 1, b, b + 1, float(b), str(b)]
        elif isinstance(b, Decimal):
            pool += [b, b + Decimal("0.01"), b - Decimal("0.01"), str(b), float(b)]
    for n in (f.min_length, f.max_length):
        if n >= 0:
            pool += ["a" * n, "ab" * n, " " + "a" * n, b"a" * n, b"a" * (n + 1)]
    if f.multiple_of is not None:
        pool += [f.multiple_of * k for k in (-1, 0, 1, 3)] + [f.multiple_of / 3]
    return src.pick(pool + TYPICAL.get(f.code, []))


# Values that each code takes, some converted, and a few that it declines.
TYPICAL = {
    T.STR: ["ada@example.org", "ada@example.org\n", "", "abc", " abc", "Zoë"],
    T.INT: [36, "36", 3.0, True], T.FLOAT: [2.5, 2, "2.5", "1e3"], T.BOOL: [True, False, 1],
    T.BYTES: [b"abc", bytearray(b"xy"), "abc"], T.DATE: ["2024-05-01", date(2024, 5, 1), datetime(2024, 5, 1)],
    T.DATETIME: ["2024-05-01T09:30Z", datetime(2024, 5, 1, 9, 30)], T.TIME: ["09:30", time(9, 30)],
    T.DURATION: [90, 1.5, timedelta(seconds=5), "90"], T.UUID: [str(UUID(int=7)), UUID(int=1)],
    T.DECIMAL: ["1.005", "123.45", "999.99", "99.99", "-0.01", Decimal("9.50"), 2, 1.5],
    T.PASSTHROUGH: [None, 1, "a", [1]],
}


def candidate(src, f, depth):
    """A value for field f: near its rules' edges, or any value of its code,
    in its container; a payload of the nested plan for a nested one."""
    def one():
        if f.nested is not None:
            return payload(src, f.nested, depth - 1) if depth > 0 else {}
        return near(src, f) if src.bool() else gen.value_for(src, f.code, 0)

    if f.container == C.NONE:
        return one()
    if f.container == C.DICT:
        return {gen.text(src, 2, False): one() for _ in range(src.int(0, 4))}
    items = [one() for _ in range(src.int(0, 4))]
    return tuple(items) if src.int(0, 3) == 0 else items


def payload(src, fields, depth=2):
    """A payload for the fields, half the time one that the model accepts
    member by member but for one member at most (whole payloads must pass,
    and each rule must meet the values at its edge in one that otherwise
    passes), else with members missing and values that it declines."""
    fit = src.bool()
    free = src.int(-1, len(fields) - 1)  # the member that need not fit: mostly one that does not
    out = {}
    for i, f in enumerate(fields):
        if (src.int(0, 15) == 0 and not fit) if f.flags & R else src.int(0, 2) == 0:
            continue
        values = [candidate(src, f, depth) for _ in range(12)]
        fits = [m.outcome(m.validate, [f], {f.name: v})[1] not in (m.FALLBACK, None) for v in values]
        fitting = [v for v, ok in zip(values, fits) if ok]
        if fit and i == free:
            declined = [v for v, ok in zip(values, fits) if not ok]
            out[f.name] = src.pick(declined) if declined and src.int(0, 3) else values[0]
        else:
            out[f.name] = src.pick(fitting) if fitting and (fit or src.bool()) else values[0]
    if src.int(0, 5) == 0:
        out["extra"] = 1
    return out


PLANS = {name: (built(cls), m.build_field_plan(FieldPlan, fields), fields) for name, (cls, fields) in TABLE.items()}


@pytest.mark.parametrize("name", TABLE)
@given(data=st.data())
def test_plan_answers_as_the_hand_built_one(name, data):
    ours, theirs, fields = PLANS[name]
    src = gen.DrawSource(data)
    value = payload(src.bulk(), fields)
    got = m.outcome(ours.execute, value)
    assert m.same_outcome(got, m.outcome(theirs.execute, value)), (value, got)
    why = m.outcome(ours.explain, value)
    want = m.outcome(theirs.explain, value)
    if got[0] == "raise":  # explain raises what execute raises
        assert m.same_outcome(why, got) and m.same_outcome(want, got), (why, want)
    else:
        assert why[0] == want[0] == "ok" and (why[1] is None) == (want[1] is None), (why, want)
        assert why[1] is None or m.same_decline(why[1], want[1]), (why, want)
    body = gen.json_body(src, fields)
    assert m.same_outcome(m.outcome(ours.execute_json, body), m.outcome(theirs.execute_json, body)), body


# === Exclusive bounds ======================================================
# The plan's bounds are inclusive: Gt and Lt become the nearest value of the
# field's type on the right side, which must accept exactly what the marker does.

BOUNDS = st.one_of(st.integers(-10**400, 10**400), st.floats(allow_nan=False, allow_infinity=False),
                   st.decimals(min_value=Decimal("-1e400"), max_value=Decimal("1e400"), allow_nan=False))


def one(tp):
    return dataclasses.make_dataclass("One", [("v", tp)])


def accepts(plan, value):
    return plan.execute({"v": value}) is not None


@given(BOUNDS, st.lists(st.floats(allow_nan=False, allow_infinity=False), max_size=5))
def test_exclusive_bounds_on_float_take_exactly_what_the_marker_takes(x, extra):
    for marker, holds in ((Gt(x), lambda v: v > x), (Lt(x), lambda v: v < x)):
        try:
            plan = field_plan(one(Annotated[float, marker]))
        except TypeError:
            # No finite float on that side of it, or none that it can be read as.
            assert abs(x) >= sys.float_info.max, x
            continue
        try:
            near_x = float(x)
        except OverflowError:
            near_x = math.copysign(sys.float_info.max, x)
        if math.isinf(near_x):
            near_x = math.copysign(sys.float_info.max, near_x)
        values = [near_x, math.nextafter(near_x, math.inf), math.nextafter(near_x, -math.inf), *extra]
        for v in values:
            assert accepts(plan, v) == holds(v), (marker, v)


@given(BOUNDS, st.lists(st.integers(-2**71, 2**71), max_size=5))
def test_exclusive_bounds_on_int_take_exactly_what_the_marker_takes(x, extra):
    for marker, holds in ((Gt(x), lambda v: v > x), (Lt(x), lambda v: v < x)):
        plan = field_plan(one(Annotated[int, marker]))
        for v in [math.floor(x) + d for d in (-1, 0, 1, 2)] + extra:
            assert accepts(plan, v) == holds(v), (marker, v)


# === Refusals ==============================================================

class Name(str):
    pass


class Empty(enum.Enum):
    pass


class Listed(enum.Enum):
    A = [1]


class Holder:
    """A default that could be changed in place."""

    __hash__ = object.__hash__


X = TypeVar("X")


@dataclass
class Box(Generic[X]):
    item: X


@dataclass
class Bad:
    x: list[Decimal]


@dataclass(frozen=True)
class Point:
    x: int


@dataclass
class HoldsBad:
    inner: Bad


REFUSED_TYPES = [
    (Any, r"Any as the elements of a container only"),
    (int | str, r"one type, or one type and None"),
    (Optional[int | str], r"one type, or one type and None"),
    (frozenset[int], r"a SET field gives a set; write set\[X\]"),
    (tuple[int, str], r"tuple\[X, \.\.\.\]"),
    (dict[int, str], r"str keys"),
    (list, r"say what it holds"),
    (list[list[int]], r"cannot be containers"),
    (list[int | None], r"cannot be None"),
    (list[Decimal], r"code DECIMAL declines every element of a LIST field"),
    (set[Color], r"code ENUM declines every element of a SET field"),
    (list[Literal["a"]], r"code CHOICE declines every element"),
    (list[Annotated[int, Ge(0)]], r"min_value is never applied to the elements of a LIST field"),
    (list[Annotated[str, TRIM]], r"TRIM is never applied to the elements of a LIST field"),
    (Annotated[list[int], Ge(0)], r"Ge\(ge=0\) on a container"),
    (Annotated[dict[str, int], MinLen(1)], r"min_items is never applied to a DICT field"),
    (Annotated[list[int], MaxKeys(1)], r"max_keys is never applied to a LIST field"),
    (Annotated[Decimal, Gt(0)], r"exclusive bound is exact for int and float fields only; write Ge"),
    (Annotated[Decimal, Lt(0)], r"write Le"),
    (Annotated[Decimal, MultipleOf(2)], r"multiple_of is never applied to a field of code DECIMAL"),
    (Annotated[date, Ge(date(2020, 1, 1))], r"a bound must be an int, float or Decimal"),
    (Annotated[int, Ge("10")], r"a bound must be an int, float or Decimal"),
    (Annotated[float, Le(float("nan"))], r"a bound must be finite"),
    (Annotated[float, Ge(Decimal("-Infinity"))], r"a bound must be finite"),
    (Annotated[float, Gt(sys.float_info.max)], r"no finite float is above it"),
    (Annotated[float, Lt(-(10**400))], r"beyond every float"),
    (Annotated[int, MultipleOf(0)], r"multiple_of is 0: every value is declined"),
    (Annotated[int, MultipleOf(Decimal(2))], r"multiple_of must be an int or a float"),
    (Annotated[int, MultipleOf(2), MultipleOf(3)], r"multiple_of is given twice"),
    (Annotated[int, Ge(10), Le(1)], r"min_value is above max_value"),
    (Annotated[str, MinLen(5), MaxLen(2)], r"min_length 5 is above max_length 2"),
    (Annotated[str, MaxLen(-1)], r"max_length must be an int from 0"),
    (Annotated[Decimal, MaxDigits(1.5)], r"max_digits must be an int from 0"),
    (Annotated[str, MaxKeys(3)], r"max_keys is never applied to a field without a container"),
    (Annotated[str, re.compile(b"x")], r"compiled from a str"),
    (Annotated[str, re.compile("a"), re.compile("b")], r"pattern is given twice"),
    (Annotated[int, re.compile("a")], r"pattern is never applied to a field of code INT"),
    (Annotated[int, TRIM], r"TRIM is never applied to a field of code INT"),
    (Annotated[date, ALLOW_BLANK], r"ALLOW_BLANK is never applied to a field of code DATE"),
    (Annotated[str, "a docstring"], r"'a docstring' is not a marker that a plan knows"),
    (Annotated[str, annotated_types.Predicate(str.islower)], r"is not a marker that a plan knows"),
    (Annotated[int, annotated_types.Not(annotated_types.Gt(0))], r"is not a marker that a plan knows"),
    (Literal["a", None], r"write Literal\[\.\.\.\] \| None"),
    (Name, r"is not a type that a plan handles"),
    (Box[int], r"is not a type that a plan handles"),
    (X, r"is not a type that a plan handles"),
    (Empty, r"Empty has no members"),
    (Listed, r"a member's value cannot be hashed"),
]


@pytest.mark.parametrize("tp, message", REFUSED_TYPES, ids=[str(i) for i in range(len(REFUSED_TYPES))])
def test_annotation_refused(tp, message):
    with pytest.raises(TypeError, match=r"^One\.v: .*" + message):
        field_plan(one(tp))


class MaybeNote(TypedDict):
    note: NotRequired[str | None]


@dataclass
class Factory:
    tags: list[str] = dataclasses.field(default_factory=list)


@dataclass
class WithInitVar:
    secret: InitVar[str]


@dataclass
class Unresolved:
    x: "Missing"  # noqa: F821


REFUSED_CLASSES = [
    (MaybeNote, r"^MaybeNote\.note: a plan gives None for a missing key that may be null"),
    (Factory, r"^Factory\.tags: a default_factory makes a new object .* give an immutable default"),
    (dataclasses.make_dataclass("Shared", [("v", list[Any], dataclasses.field(default=Holder()))]),
     r"^Shared\.v: the default Holder object would be shared by every result"),
    (dataclasses.make_dataclass("Shared", [("v", tuple[Any, ...], dataclasses.field(default=(1, Holder())))]),
     r"^Shared\.v: the default tuple object would be shared"),
    (dataclasses.make_dataclass("Nested", [("v", Point, dataclasses.field(default=Point(1)))]),
     r"^Nested\.v: a nested value comes out as a dict"),
    (WithInitVar, r"^WithInitVar\.secret: an InitVar"),
    (Unresolved, r"^Unresolved: an annotation names what cannot be found"),
    (HoldsBad, r"^Bad\.x: code DECIMAL declines every element"),
    (int, r"takes a dataclass or a TypedDict class, not <class 'int'>"),
    (Address("x"), r"takes a dataclass or a TypedDict class"),
]


@pytest.mark.parametrize("cls, message", REFUSED_CLASSES, ids=[str(i) for i in range(len(REFUSED_CLASSES))])
def test_class_refused(cls, message):
    with pytest.raises(TypeError, match=message):
        field_plan(cls)


def test_refusal_under_warnings_as_errors_is_still_a_type_error():
    with warnings.catch_warnings():
        warnings.simplefilter("error", PlanWarning)
        with pytest.raises(TypeError, match="min_value is never applied"):
            field_plan(one(list[Annotated[int, Ge(0)]]))


def test_flag_markers_name_package_flags():
    assert (TRIM.bit, ALLOW_BLANK.bit, DECIMAL_FROM_FLOAT.bit) == (F.TRIM, F.ALLOW_BLANK, F.DECIMAL_FROM_FLOAT)
    for name in ("REQUIRED", "ALLOW_NULL", "HAS_DEFAULT", "NOPE"):
        with pytest.raises(ValueError, match="is not a FieldFlags bit that a marker sets"):
            Flag(name)


# === What the class says beyond the repr ===================================

def test_results_follow_the_class():
    order = built(Order)
    out = order.execute({"ship_to": {"city": "Lyon", "x": 1}, "lines": [{"sku": "a", "qty": "2"}], "by_name": {}})
    assert out == {"ship_to": {"city": "Lyon", "zip": None}, "lines": [{"sku": "a", "qty": 2}], "by_name": {},
                   "bill_to": None}
    # A TypedDict leaves a missing NotRequired key out; an enum is looked up by value, not by name.
    assert built(Profile).execute({"id": 1, "age": 3}) == {"id": 1, "age": 3}
    choices = built(Choices)
    assert choices.execute({"kind": 1, "colour": "red", "level": 2})["colour"] is Color.RED
    assert choices.explain({"kind": 1, "colour": "RED", "level": 2}).reason == "enum"


@pytest.mark.skipif(sys.version_info < (3, 14), reason="annotations are evaluated lazily from 3.14 on")
def test_unquoted_forward_reference():
    module = types.ModuleType("plans_lazy")
    sys.modules[module.__name__] = module
    try:
        exec("import dataclasses\n"
             "@dataclasses.dataclass\nclass Outer:\n    inner: Inner\n"
             "@dataclasses.dataclass\nclass Inner:\n    n: int\n", module.__dict__)
        assert repr(field_plan(module.Outer)) == "<FieldPlan: 1 field\n  inner: NESTED, REQUIRED, nested_plan (1 field)>"
    finally:
        del sys.modules[module.__name__]


def test_without_annotated_types():
    """The plans extra is optional: a class without its markers needs none."""
    script = textwrap.dedent("""
        import dataclasses, sys
        sys.modules["annotated_types"] = None  # its import raises ImportError
        from typing import Annotated
        from tessaro.plans import MaxKeys, field_plan

        @dataclasses.dataclass
        class Point:
            x: int
            tags: Annotated[dict[str, int], MaxKeys(2)]

        print(repr(field_plan(Point)))
        try:
            field_plan(dataclasses.make_dataclass("One", [("v", Annotated[int, "doc"])]))
        except TypeError as exc:
            print(exc)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == ["<FieldPlan: 2 fields", "  x: INT, REQUIRED", "  tags: DICT of INT, REQUIRED, max_keys=2>",
                                "One.v: 'doc' is not a marker that a plan knows"]
