"""FieldPlan.execute against pydantic-core, msgspec and a plain Python validator
on one realistic 12-field plan (nested address, list of ints, enum, choice,
decimal with digit limits, pattern) with 500 valid, JSON-shaped payloads.

Each contender has the same rules: pydantic-core a typed-dict schema,
msgspec.convert an equivalent Struct (Meta constraints; the decimal's digit
limits, which Meta cannot state, in __post_init__), the Python validator the
plan's own rules. A contender is correct when every result holds the expected
values with the expected types. Time per payload.

    python benchmarks/bench_field_plan.py [--quick] [--rounds N] [--json FILE]
"""

import datetime as dt
import enum
import math
import random
import re
import sys
import uuid
from decimal import Decimal, InvalidOperation
from typing import Annotated, Literal

from common import Results, arguments, installed, interleaved_best, optional, outcome

from tessaro._plancore import ContainerKind as C
from tessaro._plancore import FieldFlags as F
from tessaro._plancore import FieldPlan
from tessaro._plancore import TypeCode as T

pydantic_core, msgspec = optional("pydantic_core"), optional("msgspec")


class Color(enum.Enum):
    RED = "red"
    GREEN = "green"
    BLUE = "blue"


NAME_RE = re.compile(r"^[A-Za-z][A-Za-z0-9_ ]*$")
ZIP_RE = re.compile(r"^\d{5}$")
STATUSES = frozenset({"active", "inactive", "banned"})
REQ = F.REQUIRED


# ---- payloads: what loads() hands over for a typical create request ----

def make_payloads(n, seed=7):
    rnd = random.Random(seed)
    out = []
    for i in range(n):
        out.append({
            "name": f"User_{rnd.randrange(10**6)} {i}",
            "age": rnd.randrange(0, 120),
            "score": rnd.random() * 100,
            "active": rnd.random() < 0.5,
            "birthday": dt.date(1950 + rnd.randrange(60), 1 + rnd.randrange(12), 1 + rnd.randrange(28)).isoformat(),
            "created": dt.datetime(2024, 1 + rnd.randrange(12), 1 + rnd.randrange(28), rnd.randrange(24),
                                   rnd.randrange(60), rnd.randrange(60)).isoformat(),
            "price": f"{rnd.randrange(100000)}.{rnd.randrange(100):02d}",
            "id": str(uuid.UUID(int=rnd.getrandbits(128))),
            "color": rnd.choice(["red", "green", "blue"]),
            "status": rnd.choice(sorted(STATUSES)),
            "tags": [rnd.randrange(1000) for _ in range(rnd.randrange(1, 6))],
            "address": {"street": f"{rnd.randrange(1, 999)} Main St", "city": "Springfield",
                        "zip": f"{rnd.randrange(10**5):05d}"},
            "unused": "ignored",
        })
    return out


# ---- one field list, compiled natively and interpreted in Python ----

class Field:
    def __init__(self, name, code, container=C.NONE, flags=REQ, default=None, min_value=None,
                 max_value=None, min_length=-1, max_length=-1, multiple_of=None, choices=None,
                 enum_cls=None, enum_by_value=None, enum_by_name=None, min_items=-1, max_items=-1,
                 max_digits=-1, decimal_places=-1, pattern=None, nested=None, max_keys=-1):
        self.__dict__.update(locals())
        del self.__dict__["self"]


def color_field(name):
    return Field(name, T.ENUM, enum_cls=Color, enum_by_value={m.value: m for m in Color},
                 enum_by_name={m.name: m for m in Color})


ADDRESS = [
    Field("street", T.STR, min_length=1, max_length=100),
    Field("city", T.STR, min_length=1, max_length=60),
    Field("zip", T.STR, pattern=ZIP_RE),
]
FIELDS = [
    Field("name", T.STR, min_length=1, max_length=50, pattern=NAME_RE),
    Field("age", T.INT, min_value=0, max_value=150),
    Field("score", T.FLOAT),
    Field("active", T.BOOL),
    Field("birthday", T.DATE),
    Field("created", T.DATETIME),
    Field("price", T.DECIMAL, max_digits=10, decimal_places=2),
    Field("id", T.UUID),
    color_field("color"),
    Field("status", T.CHOICE, choices=STATUSES),
    Field("tags", T.INT, C.LIST, max_items=20),
    Field("address", T.NESTED, nested=ADDRESS),
]


def compile_plan(fields):
    plan = FieldPlan()
    for f in fields:
        nested = compile_plan(f.nested) if f.nested is not None else None
        plan.add(f.name, f.code, f.container, f.flags, f.default, f.min_value, f.max_value,
                 f.min_length, f.max_length, f.multiple_of, f.choices, f.enum_cls, f.enum_by_value,
                 f.enum_by_name, f.min_items, f.max_items, f.max_digits, f.decimal_places,
                 f.pattern, nested, f.max_keys)
    return plan


# A straightforward Python validator with the same rules: dispatch on the
# type code, the same coercions and the same constraint checks.

INVALID = object()
ISO = {T.DATE: dt.date, T.DATETIME: dt.datetime, T.TIME: dt.time}


def coerce(f, v, element=False):
    code = f.code
    if code == T.STR:
        if type(v) is not str:
            return INVALID
        flags = 0 if element else f.flags
        if flags & F.TRIM and (not v.isascii() or v and (v[0] in " \t\n\v\f\r" or v[-1] in " \t\n\v\f\r")):
            return INVALID
        if not v and not flags & F.ALLOW_BLANK:
            return INVALID
        return v
    if code == T.INT:
        if type(v) is int:
            return v
        if type(v) is float:
            return int(v) if math.isfinite(v) and v.is_integer() else INVALID
        if type(v) is str:
            try:
                return int(v)
            except ValueError:
                return INVALID
        return INVALID
    if code == T.FLOAT:
        if type(v) not in (float, int, str):
            return INVALID
        try:
            v = float(v)
        except (ValueError, OverflowError):
            return INVALID
        return v if math.isfinite(v) else INVALID
    if code == T.BOOL:
        return v if type(v) is bool else INVALID
    if code in ISO:
        cls = ISO[code]
        if type(v) is cls:
            return v
        if type(v) is not str:
            return INVALID
        try:
            v = cls.fromisoformat(v)
        except ValueError:
            return INVALID
        return v if type(v) is cls else INVALID
    if code == T.DECIMAL and not element:
        if type(v) is Decimal:
            return v
        if type(v) not in (str, int):
            return INVALID
        try:
            v = Decimal(v)
        except (InvalidOperation, ValueError):
            return INVALID
        return v if v.is_finite() else INVALID
    if code == T.UUID:
        if type(v) is uuid.UUID:
            return v
        if type(v) is not str:
            return INVALID
        try:
            return uuid.UUID(v)
        except ValueError:
            return INVALID
    if code == T.ENUM and not element:
        if isinstance(v, f.enum_cls):
            return v
        try:
            return f.enum_by_value[v]
        except (KeyError, TypeError):
            pass
        return f.enum_by_name.get(v, INVALID) if type(v) is str else INVALID
    if code == T.CHOICE and not element:
        return v
    if code == T.NESTED:
        r = py_execute(f.nested, v)
        return INVALID if r is None else r
    return INVALID


def check(f, v):
    code = f.code
    if code == T.STR:
        if f.min_length >= 0 and len(v) < f.min_length or f.max_length >= 0 and len(v) > f.max_length:
            return False
        return f.pattern is None or f.pattern.search(v) is not None
    if code in (T.INT, T.FLOAT, T.DECIMAL):
        if f.min_value is not None and v < f.min_value or f.max_value is not None and v > f.max_value:
            return False
        if code != T.DECIMAL:
            return f.multiple_of is None or not v % f.multiple_of
        if f.max_digits >= 0 or f.decimal_places >= 0:
            t = v.as_tuple()
            if f.max_digits >= 0 and len(t.digits) > f.max_digits:
                return False
            if f.decimal_places >= 0 and max(-t.exponent, 0) > f.decimal_places:
                return False
        return True
    if code == T.CHOICE:
        return v in f.choices
    return True


def py_execute(fields, payload):
    if type(payload) is not dict:
        return None
    out = {}
    for f in fields:
        if f.name not in payload:
            if f.flags & F.HAS_DEFAULT:
                out[f.name] = f.default
            elif f.flags & F.REQUIRED:
                return None
            elif f.flags & F.ALLOW_NULL:
                out[f.name] = None
            continue
        v = payload[f.name]
        if v is None:
            if not f.flags & F.ALLOW_NULL:
                return None
            out[f.name] = None
            continue
        if f.container == C.NONE:
            v = coerce(f, v)
            if v is INVALID or not check(f, v):
                return None
        elif f.container == C.LIST:
            if type(v) not in (list, tuple):
                return None
            items = []
            for x in v:
                x = coerce(f, x, element=True)
                if x is INVALID:
                    return None
                items.append(x)
            if f.min_items >= 0 and len(items) < f.min_items or f.max_items >= 0 and len(items) > f.max_items:
                return None
            v = items
        else:
            return None  # other shapes are not used by this plan
        out[f.name] = v
    return out


# ---- pydantic-core on the equivalent schema ----

def pydantic_schema(digits=True):
    """digits=False: no digit limits on the decimal (every rule then one that
    msgspec checks natively too)."""
    cs = pydantic_core.core_schema

    def req(schema):
        return cs.typed_dict_field(schema, required=True)

    address = cs.typed_dict_schema({
        "street": req(cs.str_schema(min_length=1, max_length=100)),
        "city": req(cs.str_schema(min_length=1, max_length=60)),
        "zip": req(cs.str_schema(pattern=ZIP_RE.pattern)),
    })
    schema = cs.typed_dict_schema({
        "name": req(cs.str_schema(min_length=1, max_length=50, pattern=NAME_RE.pattern)),
        "age": req(cs.int_schema(ge=0, le=150)),
        "score": req(cs.float_schema(allow_inf_nan=False)),
        "active": req(cs.bool_schema(strict=True)),
        "birthday": req(cs.date_schema()),
        "created": req(cs.datetime_schema()),
        "price": req(cs.decimal_schema(max_digits=10, decimal_places=2) if digits else cs.decimal_schema()),
        "id": req(cs.uuid_schema()),
        "color": req(cs.enum_schema(Color, list(Color), sub_type="str")),
        "status": req(cs.literal_schema(sorted(STATUSES))),
        "tags": req(cs.list_schema(cs.int_schema(), max_length=20)),
        "address": req(address),
    })
    return schema


def build_pydantic():
    return pydantic_core.SchemaValidator(pydantic_schema())


# ---- msgspec.convert to an equivalent Struct ----

def msgspec_struct(digits=True):
    """The User Struct with the plan's rules; digits=False leaves out the
    decimal's digit limits, the one rule that msgspec does not check natively."""
    Meta = msgspec.Meta

    class Address(msgspec.Struct):
        street: Annotated[str, Meta(min_length=1, max_length=100)]
        city: Annotated[str, Meta(min_length=1, max_length=60)]
        zip: Annotated[str, Meta(pattern=ZIP_RE.pattern)]

    class User(msgspec.Struct):
        name: Annotated[str, Meta(min_length=1, max_length=50, pattern=NAME_RE.pattern)]
        age: Annotated[int, Meta(ge=0, le=150)]
        # Finite bounds are how msgspec refuses NaN and the infinities.
        score: Annotated[float, Meta(ge=-sys.float_info.max, le=sys.float_info.max)]
        active: bool
        birthday: dt.date
        created: dt.datetime
        price: Decimal
        id: uuid.UUID
        color: Color
        status: Literal["active", "banned", "inactive"]
        tags: Annotated[list[int], Meta(max_length=20)]
        address: Address

        if digits:
            def __post_init__(self):
                t = self.price.as_tuple()
                if not self.price.is_finite() or len(t.digits) > 10 or -t.exponent > 2:
                    raise ValueError("price: more than 10 digits or 2 decimal places")

    return User


def build_msgspec():
    User = msgspec_struct()

    def to_dict(s):
        return {f: (to_dict(v) if isinstance(v, msgspec.Struct) else v)
                for f in s.__struct_fields__ for v in (getattr(s, f),)}

    return (lambda p: msgspec.convert(p, User)), to_dict


# ---- run ----

def expected(p):
    return {
        "name": p["name"], "age": p["age"], "score": p["score"], "active": p["active"],
        "birthday": dt.date.fromisoformat(p["birthday"]), "created": dt.datetime.fromisoformat(p["created"]),
        "price": Decimal(p["price"]), "id": uuid.UUID(p["id"]), "color": Color(p["color"]),
        "status": p["status"], "tags": list(p["tags"]), "address": dict(p["address"]),
    }


def typed(d):
    return {k: (type(v), typed(v) if type(v) is dict else v) for k, v in d.items()}


def main():
    args = arguments(__doc__)
    payloads = make_payloads(500)
    want = [typed(expected(p)) for p in payloads]
    plan = compile_plan(FIELDS)
    contenders = installed(
        {"tessaro": (plan.execute, dict), "Python": (lambda p: py_execute(FIELDS, p), dict)},
        {"pydantic-core": (pydantic_core, lambda: (build_pydantic().validate_python, dict)),
         "msgspec": (msgspec, build_msgspec)})

    def run(fn):
        def loop():
            for p in payloads:
                fn(p)
        return loop

    results = Results("field_plan", "FieldPlan.execute: 12-field payload validation", args)
    case = "12-field payload"
    status = {c: outcome(lambda fn=fn, out=out: all(typed(out(fn(p))) == w for p, w in zip(payloads, want)))
              for c, (fn, out) in contenders.items()}
    best = interleaved_best({c: run(fn) for c, (fn, _) in contenders.items()}, args.rounds, args.batch_seconds)
    for c in contenders:
        results.add(case, c, best[c] / len(payloads), status[c])
    return results.report()


if __name__ == "__main__":
    sys.exit(main())
