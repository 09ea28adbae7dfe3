"""Field plans declared the way Python declares a type: ``field_plan(cls)``
builds the ``FieldPlan`` of a dataclass or a ``TypedDict`` class, through the
same ``add`` calls that a plan written by hand makes.

Constraints come from ``typing.Annotated``: the markers of annotated-types
(``Ge``, ``Gt``, ``Le``, ``Lt``, ``Interval``, ``MultipleOf``, ``MinLen``,
``MaxLen``, ``Len``), a compiled ``re.Pattern``, and this module's own for
what annotated-types has no marker for. Whatever the plan cannot state
exactly is refused with ``TypeError`` naming the field, so that no result of
a plan built here breaks a rule that its class declares.
"""

import dataclasses
import datetime
import decimal
import enum
import math
import re
import types
import typing
import uuid
import warnings
from typing import Any, Literal, NewType, Union, get_args, get_origin

from tessaro._plancore import ContainerKind, FieldFlags, FieldPlan, PlanWarning, TypeCode

try:
    import annotated_types as _at
except ImportError:  # the plans extra: only a class that uses its markers needs it
    _at = None  # type: ignore[assignment]

__all__ = ["ALLOW_BLANK", "DECIMAL_FROM_FLOAT", "TRIM", "DecimalPlaces", "Flag", "MaxDigits", "MaxKeys", "field_plan"]


# === The module's own markers ===============================================

@dataclasses.dataclass(frozen=True)
class MaxDigits:
    """At most this many digits in a ``Decimal`` (``add``'s ``max_digits``)."""

    max_digits: int


@dataclasses.dataclass(frozen=True)
class DecimalPlaces:
    """At most this many digits after the point in a ``Decimal``
    (``add``'s ``decimal_places``)."""

    decimal_places: int


@dataclasses.dataclass(frozen=True)
class MaxKeys:
    """At most this many keys in a ``dict[str, X]`` (``add``'s ``max_keys``)."""

    max_keys: int


# Set by the shape of the class, never by a marker.
_STRUCTURAL_FLAGS = ("REQUIRED", "ALLOW_NULL", "HAS_DEFAULT")


@dataclasses.dataclass(frozen=True)
class Flag:
    """A ``FieldFlags`` bit, named as the package names it: ``TRIM``,
    ``ALLOW_BLANK``."""

    name: str

    def __post_init__(self) -> None:
        if self.name in _STRUCTURAL_FLAGS or not isinstance(getattr(FieldFlags, self.name, None), int):
            raise ValueError(f"{self.name!r} is not a FieldFlags bit that a marker sets")

    @property
    def bit(self) -> int:
        value: int = getattr(FieldFlags, self.name)
        return value


TRIM = Flag("TRIM")
ALLOW_BLANK = Flag("ALLOW_BLANK")
DECIMAL_FROM_FLOAT = Flag("DECIMAL_FROM_FLOAT")


# === Annotations to type codes ==============================================

# Looked up by identity: a subclass (a str subclass, datetime for date) is
# another type, which the code's rule would not give back.
_SCALARS: dict[object, int] = {
    str: TypeCode.STR,
    int: TypeCode.INT,
    float: TypeCode.FLOAT,
    bool: TypeCode.BOOL,
    bytes: TypeCode.BYTES,
    datetime.date: TypeCode.DATE,
    datetime.datetime: TypeCode.DATETIME,
    datetime.time: TypeCode.TIME,
    datetime.timedelta: TypeCode.DURATION,
    decimal.Decimal: TypeCode.DECIMAL,
    uuid.UUID: TypeCode.UUID,
    Any: TypeCode.PASSTHROUGH,
}

_CONTAINERS: dict[object, int] = {
    list: ContainerKind.LIST,
    set: ContainerKind.SET,
    tuple: ContainerKind.TUPLE,
    dict: ContainerKind.DICT,
}

# Defaults that every result may share: values of these exact types cannot
# change (an Enum member is shared by every use of it anyway).
_IMMUTABLE = (type(None), bool, int, float, complex, str, bytes, decimal.Decimal, datetime.date,
              datetime.datetime, datetime.time, datetime.timedelta, uuid.UUID)

_MISSING = object()


class _Refused(Exception):
    """Why an annotation cannot become a field; field_plan names the field."""


@dataclasses.dataclass
class _Rules:
    """add()'s keyword arguments for one field, as the markers set them."""

    lower: list[Any] = dataclasses.field(default_factory=list)
    upper: list[Any] = dataclasses.field(default_factory=list)
    limits: dict[str, list[int]] = dataclasses.field(default_factory=dict)
    once: dict[str, object] = dataclasses.field(default_factory=dict)
    flags: int = 0

    def limit(self, name: str, n: object, smallest: bool) -> None:
        if type(n) is not int or not 0 <= n < 2**63:
            raise _Refused(f"{name} must be an int from 0 to 2**63 - 1, not {n!r}")
        self.limits.setdefault(name, []).append(n)
        if smallest:  # several limits of one kind: the strictest holds
            self.limits[name] = [min(self.limits[name])]
        else:
            self.limits[name] = [max(self.limits[name])]

    def set_once(self, name: str, value: object) -> None:
        if name in self.once:
            raise _Refused(f"{name} is given twice")
        self.once[name] = value

    def arguments(self) -> dict[str, Any]:
        out: dict[str, Any] = {name: v[0] for name, v in self.limits.items()}
        out.update(self.once)
        if self.lower:
            out["min_value"] = max(self.lower)
        if self.upper:
            out["max_value"] = min(self.upper)
        return out


def _number(marker: object, bound: object) -> int | float | decimal.Decimal:
    if type(bound) not in (int, float, decimal.Decimal):
        raise _Refused(f"{marker!r}: a bound must be an int, float or Decimal")
    assert isinstance(bound, (int, float, decimal.Decimal))
    if isinstance(bound, decimal.Decimal) and not bound.is_finite() or \
            isinstance(bound, float) and not math.isfinite(bound):
        raise _Refused(f"{marker!r}: a bound must be finite")
    return bound


def _above(code: int, marker: object, bound: int | float | decimal.Decimal) -> int | float:
    """The least value of the code's type above bound: the plan's bounds are
    inclusive, and `value > bound` is `value >= _above(bound)` for it."""
    if code == TypeCode.INT:
        return bound + 1 if type(bound) is int else math.floor(bound) + 1
    if code == TypeCode.FLOAT:
        f = _float(marker, bound)
        out = f if f > bound else math.nextafter(f, math.inf)
        if math.isinf(out):
            raise _Refused(f"{marker!r}: no finite float is above it")
        return out
    raise _Refused(f"{marker!r}: an exclusive bound is exact for int and float fields only; write Ge")


def _below(code: int, marker: object, bound: int | float | decimal.Decimal) -> int | float:
    if code == TypeCode.INT:
        return bound - 1 if type(bound) is int else math.ceil(bound) - 1
    if code == TypeCode.FLOAT:
        f = _float(marker, bound)
        out = f if f < bound else math.nextafter(f, -math.inf)
        if math.isinf(out):
            raise _Refused(f"{marker!r}: no finite float is below it")
        return out
    raise _Refused(f"{marker!r}: an exclusive bound is exact for int and float fields only; write Le")


def _float(marker: object, bound: int | float | decimal.Decimal) -> float:
    try:
        return float(bound)
    except OverflowError:
        raise _Refused(f"{marker!r}: the bound is beyond every float") from None


def _apply_markers(markers: list[object], code: int, container: bool, rules: _Rules) -> None:
    """Adds what the markers say to rules: of the container's size when
    `container` (code is then the container kind), else of the value (or of
    each element: the plan applies no value rule to elements, and add() says
    so)."""
    for marker in markers:
        if getattr(marker, "__is_annotated_types_grouped_metadata__", False):
            _apply_markers(list(typing.cast(typing.Iterable[object], marker)), code, container, rules)
        elif isinstance(marker, Flag):
            rules.flags |= marker.bit
        elif isinstance(marker, MaxKeys):
            rules.limit("max_keys", marker.max_keys, smallest=True)
        elif container:
            _container_marker(marker, code, rules)
        else:
            _value_marker(marker, code, rules)


def _container_marker(marker: object, kind: int, rules: _Rules) -> None:
    if _at is not None and isinstance(marker, _at.MinLen):
        rules.limit("min_items", marker.min_length, smallest=False)
    elif _at is not None and isinstance(marker, _at.MaxLen):
        # A dict's length is its number of keys.
        name = "max_keys" if kind == ContainerKind.DICT else "max_items"
        rules.limit(name, marker.max_length, smallest=True)
    else:
        raise _Refused(f"{marker!r} on a container: it takes MinLen, MaxLen, Len and MaxKeys, "
                       "and its elements take no rules of their own")


def _value_marker(marker: object, code: int, rules: _Rules) -> None:
    if isinstance(marker, re.Pattern):
        if not isinstance(marker.pattern, str):
            raise _Refused(f"{marker!r}: a pattern for text must be compiled from a str")
        rules.set_once("pattern", marker)
    elif isinstance(marker, MaxDigits):
        rules.limit("max_digits", marker.max_digits, smallest=True)
    elif isinstance(marker, DecimalPlaces):
        rules.limit("decimal_places", marker.decimal_places, smallest=True)
    elif _at is None or not isinstance(marker, _at.BaseMetadata):
        raise _Refused(f"{marker!r} is not a marker that a plan knows")
    elif isinstance(marker, _at.Ge):
        rules.lower.append(_number(marker, marker.ge))
    elif isinstance(marker, _at.Le):
        rules.upper.append(_number(marker, marker.le))
    elif isinstance(marker, _at.Gt):
        rules.lower.append(_above(code, marker, _number(marker, marker.gt)))
    elif isinstance(marker, _at.Lt):
        rules.upper.append(_below(code, marker, _number(marker, marker.lt)))
    elif isinstance(marker, _at.MultipleOf):
        m = marker.multiple_of
        if type(m) not in (int, float):
            raise _Refused(f"{marker!r}: multiple_of must be an int or a float")
        rules.set_once("multiple_of", m)
    elif isinstance(marker, _at.MinLen):
        rules.limit("min_length", marker.min_length, smallest=False)
    elif isinstance(marker, _at.MaxLen):
        rules.limit("max_length", marker.max_length, smallest=True)
    else:
        raise _Refused(f"{marker!r} is not a marker that a plan knows")


def _unwrap(tp: object, markers: list[object]) -> tuple[object, bool]:
    """tp without its Annotated layers (their markers added to markers), its
    None member and NewType layers: (the type, whether None is allowed)."""
    nullable = False
    while True:
        origin = get_origin(tp)
        if origin is typing.Annotated:
            markers.extend(tp.__metadata__)  # type: ignore[attr-defined]
            tp = tp.__origin__  # type: ignore[attr-defined]
        elif origin is Union or origin is types.UnionType:
            members = [a for a in get_args(tp) if a is not type(None)]
            if len(members) != 1:
                raise _Refused(f"{tp!r}: a field holds one type, or one type and None")
            nullable, tp = True, members[0]
        elif isinstance(tp, NewType):
            tp = tp.__supertype__
        else:
            return tp, nullable


class _Builder:
    """One field_plan() call: each class reached gets one plan, so that a
    class nested in itself gets the plan being built."""

    def __init__(self) -> None:
        self.built: dict[type, FieldPlan] = {}

    def plan(self, cls: type) -> FieldPlan:
        if cls in self.built:
            return self.built[cls]
        plan = self.built[cls] = FieldPlan()
        try:
            hints = typing.get_type_hints(cls, include_extras=True)
        except NameError as exc:
            raise TypeError(f"{cls.__qualname__}: an annotation names what cannot be found: {exc}") from None
        for name, tp, default, required in _fields(cls, hints):
            where = f"{cls.__qualname__}.{name}"
            try:
                self.add(plan, name, tp, default, required)
            except _Refused as exc:
                raise TypeError(f"{where}: {exc}") from None
        return plan

    def add(self, plan: FieldPlan, name: str, tp: object, default: object, required: bool) -> None:
        field_markers: list[object] = []
        tp, nullable = _unwrap(tp, field_markers)
        container, element, element_markers = _container_of(tp)
        code, companions = self.code_of(element)
        if code == TypeCode.PASSTHROUGH and container == ContainerKind.NONE:
            raise _Refused("a plan takes Any as the elements of a container only (list[Any], dict[str, Any])")
        rules = _Rules()
        if container == ContainerKind.NONE:
            _apply_markers(field_markers, code, False, rules)
        else:
            _apply_markers(field_markers, container, True, rules)
            _apply_markers(element_markers, code, False, rules)
        flags = rules.flags
        if nullable:
            flags |= FieldFlags.ALLOW_NULL
        if default is not _MISSING:
            _check_default(default, code, container)
            flags |= FieldFlags.HAS_DEFAULT
        elif required:
            flags |= FieldFlags.REQUIRED
        elif nullable:
            # A missing key that may be null comes out as None.
            raise _Refused("a plan gives None for a missing key that may be null, where a TypedDict "
                           "leaves it out; drop None from its type, or declare the class as a dataclass "
                           "with the default None")
        arguments = {**companions, **rules.arguments()}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", PlanWarning)
            plan.add(name, code, container, flags, None if default is _MISSING else default,
                     arguments.pop("min_value", None), arguments.pop("max_value", None),
                     arguments.pop("min_length", -1), arguments.pop("max_length", -1), **arguments)
        for w in caught:
            if issubclass(w.category, PlanWarning):
                # "field NAME: TEXT": a rule the plan would store and never
                # apply, or with which it would decline every value.
                text = str(w.message)
                raise _Refused(text.partition(": ")[2] if text.startswith("field ") else text)

    def code_of(self, tp: object) -> tuple[int, dict[str, Any]]:
        """The type code of a value (or element) type, and the add()
        arguments that the code cannot do without."""
        code = _SCALARS.get(tp) if _hashable(tp) else None
        if code is not None:
            return code, {}
        if get_origin(tp) is Literal:
            values = get_args(tp)
            if None in values:
                raise _Refused(f"{tp!r}: write Literal[...] | None for a field that may be null")
            try:
                return TypeCode.CHOICE, {"choices": frozenset(values)}
            except TypeError:
                raise _Refused(f"{tp!r}: a value cannot be hashed") from None
        if isinstance(tp, type) and issubclass(tp, enum.Enum):
            return TypeCode.ENUM, _enum_tables(tp)
        if isinstance(tp, type) and (dataclasses.is_dataclass(tp) or typing.is_typeddict(tp)):
            return TypeCode.NESTED, {"nested_plan": self.plan(tp)}
        raise _Refused(f"{tp!r} is not a type that a plan handles")


def _hashable(tp: object) -> bool:
    try:
        hash(tp)
    except TypeError:
        return False
    return True


def _container_of(tp: object) -> tuple[int, object, list[object]]:
    """(container kind, element type, the element's markers) of a field type;
    the type itself as the element of no container."""
    origin, args = get_origin(tp), get_args(tp)
    if origin is frozenset:
        raise _Refused(f"{tp!r}: a SET field gives a set; write set[X]")
    kind = _CONTAINERS.get(origin) if origin is not None else None
    if kind is None:
        if tp in _CONTAINERS or tp is frozenset:
            raise _Refused(f"{tp!r}: say what it holds, as in list[int] or dict[str, Any]")
        return ContainerKind.NONE, tp, []
    if kind == ContainerKind.TUPLE:
        if len(args) != 2 or args[1] is not Ellipsis:
            raise _Refused(f"{tp!r}: a TUPLE field is a tuple of any length, tuple[X, ...]")
        args = args[:1]
    elif kind == ContainerKind.DICT:
        if not args or args[0] is not str:
            raise _Refused(f"{tp!r}: a DICT field has str keys, dict[str, X]")
        args = args[1:]
    if len(args) != 1:
        raise _Refused(f"{tp!r}: say what it holds")
    markers: list[object] = []
    element, nullable = _unwrap(args[0], markers)
    if nullable and element is not Any:
        raise _Refused(f"{tp!r}: the elements of a container cannot be None")
    if get_origin(element) in _CONTAINERS or element in _CONTAINERS:
        raise _Refused(f"{tp!r}: the elements of a container cannot be containers")
    return kind, element, markers


def _enum_tables(cls: type[enum.Enum]) -> dict[str, Any]:
    """The tables of an ENUM field: a member is looked up by its value, as
    cls(value) looks it up, never by its name."""
    members = list(cls)
    if not members:
        raise _Refused(f"{cls.__qualname__} has no members")
    try:
        by_value = {m.value: m for m in members}
    except TypeError:
        raise _Refused(f"{cls.__qualname__}: a member's value cannot be hashed") from None
    return {"enum_cls": cls, "enum_by_value": by_value, "enum_by_name": {}}


def _check_default(default: object, code: int, container: int) -> None:
    if code == TypeCode.NESTED and container == ContainerKind.NONE and default is not None:
        raise _Refused("a nested value comes out as a dict, and a default object would stand in its "
                       "place; give it the default None, or none")
    if not _immutable(default):
        raise _Refused(f"the default {type(default).__name__} object would be shared by every result; "
                       "give an immutable default (a tuple for a list, a frozenset for a set, None)")


def _immutable(value: object) -> bool:
    t = type(value)
    if t in _IMMUTABLE or isinstance(value, enum.Enum):
        return True
    if t is tuple or t is frozenset:
        return all(_immutable(v) for v in typing.cast(typing.Iterable[object], value))
    return False


def _fields(cls: type, hints: dict[str, Any]) -> list[tuple[str, object, object, bool]]:
    """(name, type, default or _MISSING, required) of each field that the
    class's constructor takes, in order."""
    if typing.is_typeddict(cls):
        out: list[tuple[str, object, object, bool]] = []
        required_keys: frozenset[str] = getattr(cls, "__required_keys__")
        for name, tp in hints.items():
            required = name in required_keys
            # Read from the resolved type too: 3.11 misses a qualifier
            # inside a string annotation.
            while get_origin(tp) in (typing.Required, typing.NotRequired):
                required = get_origin(tp) is typing.Required
                tp = get_args(tp)[0]
            out.append((name, tp, _MISSING, required))
        return out
    if not dataclasses.is_dataclass(cls):
        raise TypeError(f"field_plan() takes a dataclass or a TypedDict class, not {cls!r}")
    for name, tp in hints.items():
        if isinstance(tp, dataclasses.InitVar):
            raise TypeError(f"{cls.__qualname__}.{name}: an InitVar is taken by the constructor "
                            "but is no field of the result")
    out = []
    for f in dataclasses.fields(cls):
        if not f.init:
            continue  # not taken by the constructor, so not read from a payload
        if f.default_factory is not dataclasses.MISSING:
            raise TypeError(f"{cls.__qualname__}.{f.name}: a default_factory makes a new object for "
                            "each instance, and a plan has one default for every result; give an "
                            "immutable default instead (a tuple for a list, a frozenset for a set, None)")
        default = _MISSING if f.default is dataclasses.MISSING else f.default
        out.append((f.name, hints[f.name], default, default is _MISSING))
    return out


def field_plan(cls: type) -> FieldPlan:
    """The ``FieldPlan`` of a dataclass or ``TypedDict`` class: one field
    per field of the class, in order, as the equivalent ``add`` calls make
    it. Raises ``TypeError`` naming the field for what a plan cannot state
    exactly."""
    if not isinstance(cls, type):
        raise TypeError(f"field_plan() takes a dataclass or a TypedDict class, not {cls!r}")
    return _Builder().plan(cls)
