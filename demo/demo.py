"""A walk along the framework's data path with the native layer doing the work:
a JSON request body is parsed, validated by a compiled field plan, stored in
SQLite, hydrated back into model instances by a row plan and written out again.

Wherever a plan answers None the framework's Python path takes over; the demo
says why each refused input fell back (the plan itself only says None) and
lets a small Python validator finish the job. It ends with a timing table.

Needs only the package; pydantic-core, when installed, joins the timings.
"""

from __future__ import annotations

import dataclasses
import datetime as dt
import decimal
import importlib
import importlib.util
import json
import re
import sqlite3
import time
import uuid
from collections.abc import Callable
from typing import Any

from tessaro import _json, _plancore
from tessaro._plancore import ColumnFlags, ContainerKind, FieldFlags, FieldPlan, RowPlan, TypeCode

CODE_NAMES = {v: k for k, v in vars(TypeCode).items() if k.isupper()}
FIELD_FLAG_NAMES = {v: k for k, v in vars(FieldFlags).items() if k.isupper()}
COLUMN_FLAG_NAMES = {v: k for k, v in vars(ColumnFlags).items() if k.isupper()}


def heading(text: str) -> None:
    print(f"\n=== {text}")


def flag_names(flags: int, names: dict[int, str]) -> str:
    return "|".join(name for bit, name in sorted(names.items()) if flags & bit) or "-"


def pretty(obj: Any) -> str:
    """Indented JSON of anything dumps can write with the demo's hook."""
    return json.dumps(json.loads(_json.dumps(obj, default=to_json)), indent=2, ensure_ascii=False)


# ---------------------------------------------------------------------------
# 1. The request body

BODY = (b'{"name": "Ada Lovelace", "email": "ada@example.org", "age": 36,'
        b' "born": "1815-12-10", "balance": "1234.50", "tags": [3, 1, 2],'
        b' "account": "6f1c2d3e-4b5a-4c6d-8e9f-0a1b2c3d4e5f", "nickname": null,'
        b' "referrer": 123456789012345678901234567890}')


def show_loads() -> dict[str, Any]:
    heading("loads: the request body")
    payload: dict[str, Any] = _json.loads(BODY)
    assert payload == json.loads(BODY)
    print(pretty(payload))
    print("a 30-digit integer comes back exact:", payload["referrer"])
    for bad in (b'{"a": 1,}', b"[1, 2", '{"café": x}', b""):
        try:
            _json.loads(bad)
        except ValueError as exc:
            print(f"  loads({bad!r}) -> ValueError: {exc}")
    print('  (offsets count bytes of the UTF-8 text: the x of {"café": x} is character 9 but byte 10)')
    return payload


# ---------------------------------------------------------------------------
# 2. The field plan

@dataclasses.dataclass(frozen=True)
class Field:
    name: str
    code: int
    flags: int = FieldFlags.REQUIRED
    container: int = ContainerKind.NONE
    default: Any = None
    min_value: Any = None
    max_value: Any = None
    min_length: int = -1
    max_length: int = -1
    choices: frozenset[str] | None = None
    max_items: int = -1
    max_digits: int = -1
    decimal_places: int = -1
    pattern: re.Pattern[str] | None = None

    def rules(self) -> str:
        def span(low: Any, high: Any) -> str:
            if low is None or low == -1:
                return f"at most {high}"
            return f"at least {low}" if high is None or high == -1 else f"{low} to {high}"

        parts = [flag_names(self.flags, FIELD_FLAG_NAMES)]
        if self.container != ContainerKind.NONE:
            parts.append("list of " + CODE_NAMES[self.code])
        if self.flags & FieldFlags.HAS_DEFAULT:
            parts.append(f"default {self.default!r}")
        if self.min_value is not None or self.max_value is not None:
            parts.append(f"value {span(self.min_value, self.max_value)}")
        if self.min_length >= 0 or self.max_length >= 0:
            parts.append(f"length {span(self.min_length, self.max_length)}")
        if self.pattern is not None:
            parts.append(f"pattern {self.pattern.pattern}")
        if self.max_digits >= 0:
            parts.append(f"at most {self.max_digits} digits, {self.decimal_places} places")
        if self.max_items >= 0:
            parts.append(f"at most {self.max_items} items")
        if self.choices is not None:
            parts.append("one of " + ", ".join(sorted(self.choices)))
        return "; ".join(parts)


R = FieldFlags.REQUIRED
EMAIL = re.compile(r"^[^@\s]+@[^@\s]+\.[a-z]+$")
FIELDS = [
    Field("name", TypeCode.STR, R | FieldFlags.TRIM, min_length=1, max_length=100),
    Field("email", TypeCode.STR, min_length=3, max_length=254, pattern=EMAIL),
    Field("age", TypeCode.INT, min_value=0, max_value=150),
    Field("born", TypeCode.DATE),
    Field("balance", TypeCode.DECIMAL, max_digits=10, decimal_places=2),
    Field("tags", TypeCode.INT, 0, ContainerKind.LIST, max_items=10),
    Field("account", TypeCode.UUID),
    Field("tier", TypeCode.CHOICE, FieldFlags.HAS_DEFAULT, default="free", choices=frozenset({"free", "pro"})),
    Field("nickname", TypeCode.STR, FieldFlags.ALLOW_NULL, max_length=30),
]


def compile_fields(fields: list[Field]) -> FieldPlan:
    plan = FieldPlan()
    for f in fields:
        plan.add(f.name, f.code, f.container, f.flags, f.default, f.min_value, f.max_value,
                 f.min_length, f.max_length, choices=f.choices, max_items=f.max_items,
                 max_digits=f.max_digits, decimal_places=f.decimal_places, pattern=f.pattern)
    return plan


def python_value(f: Field, v: Any) -> Any:
    """The Python path for one value: the same rules, with trimming and messages."""
    if f.code == TypeCode.STR:
        if type(v) is not str:
            raise ValueError(f"{f.name}: expected text")
        v = v.strip() if f.flags & FieldFlags.TRIM else v
        if not v or f.max_length >= 0 and len(v) > f.max_length or len(v) < f.min_length:
            raise ValueError(f"{f.name}: length must be {max(f.min_length, 1)}..{f.max_length}")
        if f.pattern is not None and not f.pattern.search(v):
            raise ValueError(f"{f.name}: does not match {f.pattern.pattern}")
        return v
    if f.code == TypeCode.INT:
        if type(v) is not int:
            raise ValueError(f"{f.name}: expected an integer")
        if f.min_value is not None and v < f.min_value or f.max_value is not None and v > f.max_value:
            raise ValueError(f"{f.name}: must be {f.min_value}..{f.max_value}")
        return v
    if f.code == TypeCode.DATE:
        try:
            return dt.date.fromisoformat(v)
        except (TypeError, ValueError):
            raise ValueError(f"{f.name}: not an ISO date") from None
    if f.code == TypeCode.DECIMAL:
        d = decimal.Decimal(v)
        digits, exponent = d.as_tuple()[1:]
        if not isinstance(exponent, int) or len(digits) > f.max_digits or -exponent > f.decimal_places:
            raise ValueError(f"{f.name}: at most {f.max_digits} digits, {f.decimal_places} after the point")
        return d
    if f.code == TypeCode.UUID:
        return uuid.UUID(v)
    if f.code == TypeCode.CHOICE:
        if f.choices is None or v not in f.choices:
            raise ValueError(f"{f.name}: not one of the choices")
        return v
    raise ValueError(f"{f.name}: unsupported")


def python_validate(fields: list[Field], payload: dict[str, Any]) -> dict[str, Any]:
    """What the framework runs when a plan answers None: a plain Python loop."""
    out: dict[str, Any] = {}
    for f in fields:
        if f.name not in payload:
            if f.flags & FieldFlags.HAS_DEFAULT:
                out[f.name] = f.default
            elif f.flags & FieldFlags.REQUIRED:
                raise ValueError(f"{f.name}: required")
            elif f.flags & FieldFlags.ALLOW_NULL:
                out[f.name] = None
            continue
        v = payload[f.name]
        if v is None:
            if not f.flags & FieldFlags.ALLOW_NULL:
                raise ValueError(f"{f.name}: may not be null")
            out[f.name] = None
        elif f.container == ContainerKind.LIST:
            if type(v) not in (list, tuple) or 0 <= f.max_items < len(v):
                raise ValueError(f"{f.name}: expected a list of at most {f.max_items} items")
            out[f.name] = [python_value(f, x) for x in v]
        else:
            out[f.name] = python_value(f, v)
    return out


# Each refused variant, and why the plan refuses it. The plan itself only says None.
REFUSED: list[tuple[dict[str, Any], str]] = [
    ({"age": 200}, "age 200 is above max_value 150"),
    ({"age": True}, "a bool is never taken for an int"),
    ({"email": "not an address"}, "email does not match its pattern"),
    ({"balance": "1234.567"}, "balance has 3 decimal places, 2 allowed"),
    ({"born": "1815-02-30"}, "born is not a date that exists"),
    ({"tags": [1, "two"]}, "tags[1] is not an integer"),
    ({"tier": "gold"}, "tier is not one of the choices"),
    ({"name": "  Ada Lovelace "}, "name has surrounding spaces and TRIM is set: trimming is left to Python"),
    ({"account": None}, "account is None and the field does not allow null"),
]


def show_field_plan(payload: dict[str, Any]) -> tuple[FieldPlan, dict[str, Any]]:
    heading("FieldPlan: the compiled rules")
    plan = compile_fields(FIELDS)
    print(f"{len(plan)} fields, validated in this order:")
    for f in FIELDS:
        print(f"  {f.name:<9} {CODE_NAMES[f.code]:<9} {f.rules()}")
    clean = plan.execute(payload)
    assert clean is not None and clean == python_validate(FIELDS, payload)
    print("\nexecute(payload) ->")
    print(pretty(clean))
    assert clean["tier"] == "free" and "referrer" not in clean

    heading("FieldPlan: payloads the plan hands back to Python")
    for change, why in REFUSED:
        variant = {**payload, **change}
        assert plan.execute(variant) is None
        try:
            python_validate(FIELDS, variant)
            verdict = "accepted by the Python path"
        except ValueError as exc:
            verdict = f"Python path rejects it: {exc}"
        print(f"  {change!s:<34} None: {why}\n  {'':<34} -> {verdict}")
    return plan, clean


# ---------------------------------------------------------------------------
# 3. The row plan

class Person:
    _original_values: dict[str, Any]

    def __init__(self) -> None:
        raise AssertionError("hydration never runs __init__")


class NotLoaded:
    """Stands for a related row that has not been fetched."""

    def __init__(self, value: Any, *, field_name: str, owner_model_name: str) -> None:
        self.value, self.field_name, self.owner = value, field_name, owner_model_name

    def __repr__(self) -> str:
        return f"<{self.owner}.{self.field_name} #{self.value} not loaded>"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, NotLoaded) and vars(self) == vars(other)


@dataclasses.dataclass(frozen=True)
class Column:
    key: str
    attr: str
    code: int
    flags: int = 0


COLUMNS = [
    Column("id", "id", TypeCode.INT),
    Column("name", "name", TypeCode.STR),
    Column("born", "born", TypeCode.DATE, ColumnFlags.NULLABLE),
    Column("balance", "balance", TypeCode.DECIMAL, ColumnFlags.NULLABLE),
    Column("account", "account", TypeCode.UUID, ColumnFlags.NULLABLE),
    Column("prefs", "prefs", TypeCode.JSON, ColumnFlags.NULLABLE),
    Column("active", "active", TypeCode.BOOL),
    Column("team_id", "team", TypeCode.INT, ColumnFlags.FK_WRAP | ColumnFlags.NULLABLE),
]


def compile_columns(columns: list[Column]) -> RowPlan:
    plan = RowPlan()
    plan.set_model(Person, NotLoaded, "Person")
    for c in columns:
        plan.add(c.key, c.attr, c.code, c.flags)
    return plan


def python_hydrate(rows: list[dict[str, Any]]) -> list[Person]:
    """The plain Python loop that the row plan replaces."""
    parse: dict[int, Callable[[Any], Any]] = {
        TypeCode.INT: lambda v: v, TypeCode.STR: lambda v: v, TypeCode.BOOL: bool,
        TypeCode.DATE: lambda v: dt.date.fromisoformat(v) if v.strip() else None,
        TypeCode.DECIMAL: lambda v: decimal.Decimal(v) if v.strip() else None,
        TypeCode.UUID: lambda v: uuid.UUID(v) if v.strip() else None,
        TypeCode.JSON: json.loads,
    }
    out = []
    for row in rows:
        person = Person.__new__(Person)
        values: dict[str, Any] = {}
        for c in COLUMNS:
            v = row[c.key]
            if v is not None:
                v = parse[c.code](v)
                if c.flags & ColumnFlags.FK_WRAP:
                    v = NotLoaded(v, field_name=c.attr, owner_model_name="Person")
            values[c.attr] = v
        vars(person).update(values)
        person._original_values = values
        out.append(person)
    return out


def fetch_rows(clean: dict[str, Any]) -> list[dict[str, Any]]:
    db = sqlite3.connect(":memory:")
    db.row_factory = lambda cur, row: {d[0]: v for d, v in zip(cur.description, row)}
    db.execute("create table person (id integer, name text, born text, balance text, account text,"
               " prefs text, active integer, team_id integer)")
    db.execute("insert into person values (1, ?, ?, ?, ?, ?, 1, 7)",
               (clean["name"], clean["born"].isoformat(), str(clean["balance"]), str(clean["account"]),
                _json.dumps({"theme": "dark", "tags": clean["tags"]}).decode()))
    db.execute("insert into person values (2, 'Charles Babbage', '1791-12-26', '  ', null, null, 0, null)")
    rows: list[dict[str, Any]] = db.execute("select * from person order by id").fetchall()
    db.close()
    return rows


def public(obj: object) -> dict[str, Any]:
    return {k: v for k, v in vars(obj).items() if k != "_original_values"}


def show_row_plan(clean: dict[str, Any]) -> tuple[RowPlan, list[dict[str, Any]], list[Any]]:
    heading("RowPlan: the compiled columns")
    plan = compile_columns(COLUMNS)
    print(f"{len(plan)} columns into Person (never through __init__):")
    for c in COLUMNS:
        source = f"row[{c.key!r}]"
        print(f"  {source:<16} -> .{c.attr:<8} {CODE_NAMES[c.code]:<8} {flag_names(c.flags, COLUMN_FLAG_NAMES)}")
    rows = fetch_rows(clean)
    people = plan.execute(rows)
    assert people is not None
    for person in people:
        print(" ", public(person))
        assert person._original_values == public(person)
    print("  a blank balance became None; FK_WRAP wrapped team_id; _original_values mirrors each instance")
    assert [public(p) for p in people] == [public(p) for p in python_hydrate(rows)]

    heading("RowPlan: batches the plan hands back to Python")
    refused: list[tuple[Any, str]] = [
        (rows + [{**rows[0], "born": "１８１５-12-10"}], "a date written with full-width digits is not ASCII"),
        ([{k: v for k, v in rows[0].items() if k != "prefs"}], "the row lacks the prefs column"),
        (tuple(rows), "rows must be a list, and this is a tuple"),
        ([rows[0], ["not", "a", "dict"]], "the second row is not a dict"),
    ]
    for batch, why in refused:
        assert plan.execute(batch) is None
        print(f"  None: {why}; the ORM hydrates the whole batch in Python")
    return plan, rows, people


# ---------------------------------------------------------------------------
# 4. The response

def to_json(obj: Any) -> Any:
    """dumps' hook: what it returns is written without calling the hook again."""
    if isinstance(obj, (dt.date, uuid.UUID, decimal.Decimal)):
        return str(obj)
    if isinstance(obj, (Person, NotLoaded)):
        return _json.loads(_json.dumps(public(obj), default=to_json))
    raise TypeError(f"cannot encode {type(obj).__name__}")


def show_dumps(people: list[Any]) -> dict[str, Any]:
    heading("dumps: the response")
    response = {"people": people, "ratio": 1 / 3, "greeting": "héllo ✓", "big": 2**100}
    out = _json.dumps(response, default=to_json)
    print(f"{len(out)} bytes of compact JSON; pretty-printed:")
    print(pretty(response))
    assert json.loads(out)["big"] == 2**100
    for bad in (float("nan"), {(1, 2): "tuple key"}, {1, 2}):
        try:
            _json.dumps(bad)
        except (TypeError, ValueError) as exc:
            print(f"  dumps({bad!r}) -> {type(exc).__name__}: {exc}")
    return response


# ---------------------------------------------------------------------------
# 5. Timings

def best_times(contenders: dict[str, Callable[[], object]], number: int, rounds: int = 7) -> dict[str, float]:
    """Best CPU seconds per call (waiting for a busy core does not count); the
    contenders take turns in every round."""
    best = dict.fromkeys(contenders, float("inf"))
    for _ in range(rounds):
        for name, fn in contenders.items():
            start = time.process_time()
            for _ in range(number):
                fn()
            best[name] = min(best[name], (time.process_time() - start) / number)
    return best


def pydantic_validator() -> Callable[[dict[str, Any]], Any] | None:
    """A pydantic-core schema with the plan's rules, when pydantic-core is installed."""
    if importlib.util.find_spec("pydantic_core") is None:
        return None
    pc = importlib.import_module("pydantic_core")
    cs = pc.core_schema

    def req(schema: Any) -> Any:
        return cs.typed_dict_field(schema, required=True)

    schema = cs.typed_dict_schema({
        "name": req(cs.str_schema(min_length=1, max_length=100, strip_whitespace=True)),
        "email": req(cs.str_schema(min_length=3, max_length=254, pattern=EMAIL.pattern)),
        "age": req(cs.int_schema(ge=0, le=150, strict=True)),
        "born": req(cs.date_schema()),
        "balance": req(cs.decimal_schema(max_digits=10, decimal_places=2)),
        "tags": cs.typed_dict_field(cs.list_schema(cs.int_schema(), max_length=10), required=False),
        "account": req(cs.uuid_schema()),
        "tier": cs.typed_dict_field(cs.with_default_schema(cs.literal_schema(["free", "pro"]), default="free"),
                                    required=False),
        "nickname": cs.typed_dict_field(cs.with_default_schema(cs.nullable_schema(cs.str_schema(max_length=30)),
                                                               default=None), required=False),
    })
    validate: Callable[[dict[str, Any]], Any] = pc.SchemaValidator(schema).validate_python
    return validate


def show_timings(payload: dict[str, Any], field_plan: FieldPlan, row_plan: RowPlan,
                 rows: list[dict[str, Any]], response: dict[str, Any]) -> None:
    heading("timings on this machine: best of 7 interleaved rounds, CPU time per call")
    many_rows = [{**rows[i % 2], "id": i} for i in range(1_000)]
    account = payload["account"]
    validator = pydantic_validator()
    if validator is not None:
        assert validator(payload) == field_plan.execute(payload)
    # (operation, tessaro, plain Python, pydantic-core or None, calls per round)
    cases: list[tuple[str, Callable[[], object], Callable[[], object], Callable[[], object] | None, int]] = [
        ("loads(request body)", lambda: _json.loads(BODY), lambda: json.loads(BODY), None, 2_000),
        ("dumps(response, default=hook)", lambda: _json.dumps(response, default=to_json),
         lambda: json.dumps(response, default=to_json, separators=(",", ":")).encode(), None, 500),
        ("uuid_from_string(text)", lambda: _plancore.uuid_from_string(account), lambda: uuid.UUID(account),
         None, 20_000),
        ("FieldPlan.execute(payload)", lambda: field_plan.execute(payload),
         lambda: python_validate(FIELDS, payload),
         (lambda: validator(payload)) if validator is not None else None, 2_000),
        ("RowPlan.execute(1,000 rows)", lambda: row_plan.execute(many_rows), lambda: python_hydrate(many_rows),
         None, 5),
    ]
    print(f"{'operation':<31}{'tessaro':>11}{'plain Python':>14}{'ratio':>8}{'pydantic-core':>15}{'ratio':>8}")
    for name, ours, plain, peer, number in cases:
        contenders = {"ours": ours, "plain": plain}
        if peer is not None:
            contenders["peer"] = peer
        t = best_times(contenders, number)
        line = f"{name:<31}{fmt(t['ours']):>11}{fmt(t['plain']):>14}{t['plain'] / t['ours']:>7.1f}x"
        if "peer" in t:
            line += f"{fmt(t['peer']):>15}{t['peer'] / t['ours']:>7.1f}x"
        print(line)
    if validator is None:
        print("(pydantic-core is not installed: pip install pydantic-core to add it)")
    print("ratio = other time / tessaro time; above 1 means tessaro is faster. "
          "The machine may be shared: benchmarks/ measures properly.")


def fmt(seconds: float) -> str:
    return f"{seconds * 1e6:.2f} µs" if seconds < 1e-3 else f"{seconds * 1e3:.2f} ms"


def main() -> None:
    print(_json.__doc__)
    print(_plancore.__doc__)
    payload = show_loads()
    field_plan, clean = show_field_plan(payload)
    row_plan, rows, people = show_row_plan(clean)
    response = show_dumps(people)
    show_timings(payload, field_plan, row_plan, rows, response)


if __name__ == "__main__":
    main()
