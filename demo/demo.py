"""A tour of what a framework does per request with the native layer doing the
work: plans built once at start-up; then for each request the JSON body is
validated straight from its text by a compiled field plan (execute_json),
stored in SQLite, hydrated back into model instances by a row plan and
written out again.

Wherever a plan answers None the framework's Python path takes over on the
same body; the plan says where and why (explain_json), which a service logs,
and its counts (stats) are plain JSON data for the same log. It ends with a
timing table.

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
        b' "born": "1815-12-10", "balance": "1234.50", "deposit": 250.75, "tags": [3, 1, 2],'
        b' "address": {"city": "London", "postcode": "W1J 7NT"},'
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
    nested: tuple[Field, ...] = ()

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
        if self.nested:
            parts.append("an object of " + ", ".join(f.name for f in self.nested))
        return "; ".join(parts)


R = FieldFlags.REQUIRED
# \A and \Z, not ^ and $: the plan applies a pattern with search(), and $
# also matches before a final newline.
EMAIL = re.compile(r"\A[^@\s]+@[^@\s]+\.[a-z]+\Z")
ADDRESS = (
    Field("city", TypeCode.STR, min_length=1, max_length=60),
    Field("postcode", TypeCode.STR, FieldFlags.ALLOW_NULL, max_length=10),
)
FIELDS = [
    Field("name", TypeCode.STR, R | FieldFlags.TRIM, min_length=1, max_length=100),
    Field("email", TypeCode.STR, min_length=3, max_length=254, pattern=EMAIL),
    Field("age", TypeCode.INT, min_value=0, max_value=150),
    Field("born", TypeCode.DATE),
    Field("balance", TypeCode.DECIMAL, max_digits=10, decimal_places=2),
    # Clients send it as a JSON number: the decimal of the float loads makes.
    Field("deposit", TypeCode.DECIMAL, R | FieldFlags.DECIMAL_FROM_FLOAT, max_digits=8, decimal_places=2),
    Field("address", TypeCode.NESTED, nested=ADDRESS),
    Field("tags", TypeCode.INT, 0, ContainerKind.LIST, max_items=10),
    Field("account", TypeCode.UUID),
    Field("tier", TypeCode.CHOICE, FieldFlags.HAS_DEFAULT, default="free", choices=frozenset({"free", "pro"})),
    Field("nickname", TypeCode.STR, FieldFlags.ALLOW_NULL, max_length=30),
]


def compile_fields(fields: list[Field] | tuple[Field, ...]) -> FieldPlan:
    plan = FieldPlan()
    for f in fields:
        nested = compile_fields(f.nested) if f.nested else None
        plan.add(f.name, f.code, f.container, f.flags, f.default, f.min_value, f.max_value,
                 f.min_length, f.max_length, choices=f.choices, max_items=f.max_items,
                 max_digits=f.max_digits, decimal_places=f.decimal_places, pattern=f.pattern,
                 nested_plan=nested)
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
        if type(v) is float and not f.flags & FieldFlags.DECIMAL_FROM_FLOAT:
            raise ValueError(f"{f.name}: send a decimal as text")
        d = decimal.Decimal(str(v) if type(v) is float else v)
        if not d.is_finite():
            raise ValueError(f"{f.name}: not a finite number")
        digits, exponent = d.as_tuple()[1:]
        if not isinstance(exponent, int) or 0 <= f.max_digits < len(digits) or 0 <= f.decimal_places < -exponent:
            raise ValueError(f"{f.name}: at most {f.max_digits} digits, {f.decimal_places} after the point")
        return d
    if f.code == TypeCode.UUID:
        return uuid.UUID(v)
    if f.code == TypeCode.CHOICE:
        if f.choices is None or v not in f.choices:
            raise ValueError(f"{f.name}: not one of the choices")
        return v
    if f.code == TypeCode.NESTED:
        if type(v) is not dict:
            raise ValueError(f"{f.name}: expected an object")
        try:
            return python_validate(f.nested, v)
        except ValueError as exc:
            raise ValueError(f"{f.name}.{exc}") from None
    raise ValueError(f"{f.name}: unsupported")


def python_validate(fields: list[Field] | tuple[Field, ...], payload: dict[str, Any]) -> dict[str, Any]:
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


def show_field_plan() -> FieldPlan:
    heading("FieldPlan: built once at start-up")
    plan = compile_fields(FIELDS)
    print(f"{len(plan)} fields, validated in this order:")
    for f in FIELDS:
        print(f"  {f.name:<9} {CODE_NAMES[f.code]:<9} {f.rules()}")
    return plan


def handle(plan: FieldPlan, body: bytes) -> tuple[int, Any]:
    """What the framework's request handler does with a body: the plan first,
    straight from the text; on None the Python path, on the same body."""
    try:
        validated = plan.execute_json(body)
    except ValueError as exc:  # loads' own error: the body is no JSON
        return 400, f"malformed JSON: {exc}"
    if validated is not None:
        return 200, validated
    payload = _json.loads(body)
    if type(payload) is not dict:
        return 422, "the body must be a JSON object"
    try:
        return 200, python_validate(FIELDS, payload)
    except ValueError as exc:
        return 422, str(exc)


def variant(payload: dict[str, Any], change: dict[str, Any]) -> bytes:
    return _json.dumps({**payload, **change})


# Bodies as clients send them, mostly the signup body with one change, and
# what each shows. The plan itself only says None; explain_json says why.
def requests(payload: dict[str, Any]) -> list[tuple[bytes, str]]:
    return [
        (BODY, "the signup body as the client sent it"),
        (variant(payload, {"deposit": "250.75"}), "deposit sent as text: taken as well"),
        (variant(payload, {"age": 200}), "age above max_value"),
        (variant(payload, {"age": True}), "a bool is never taken for an int"),
        (variant(payload, {"email": "ada@example.org\n"}), "a final newline: \\Z does not match before it"),
        (variant(payload, {"balance": "1234.567"}), "three decimal places, two allowed"),
        (variant(payload, {"born": "1815-02-30"}), "a date that does not exist"),
        (variant(payload, {"tags": [1, "two"]}), "an element that is no integer"),
        (variant(payload, {"address": {"city": ""}}), "a blank city inside the nested address"),
        (variant(payload, {"name": "  Ada Lovelace "}), "TRIM is set: trimming is left to Python"),
        (variant(payload, {"account": None}), "account may not be null"),
        (b'{"name": "Ada", "age": 36,', "a body cut short"),
        (b"null", "a body that is no object"),
    ]


def show_requests(plan: FieldPlan, payload: dict[str, Any]) -> dict[str, Any]:
    heading("per request: execute_json(body), the Python path on None")
    clean = plan.execute_json(BODY)
    assert clean is not None and clean == plan.execute(payload) == python_validate(FIELDS, payload)
    print("execute_json(body) ->")
    print(pretty(clean))
    assert clean["tier"] == "free" and "referrer" not in clean
    assert clean["deposit"] == decimal.Decimal("250.75")  # a JSON number, as the decimal of its text
    print("\nEach request, what the plan answered, and the line a service logs when it is None:")
    plan.reset_stats()
    for body, what in requests(payload):
        native = plan_answer(plan, body)
        status, answer = handle(plan, body)
        print(f"  {what}")
        if native == "answered":
            print(f"      plan answered -> {status}")
            continue
        if native == "raised":
            print(f"      execute_json raised -> {status} {answer}")
            continue
        why = plan.explain_json(body)
        assert why is not None
        where = ".".join(str(step) for step in why.path) or "(the body)"
        print(f"      None: {where}: {why.reason}  ->  Python path: {status}"
              + (f" {answer}" if status != 200 else ""))

    heading("stats(): what the plan counted for these requests, as JSON for the log")
    stats = plan.stats()
    print(_json.dumps(stats).decode())
    assert json.loads(json.dumps(stats)) == stats
    declined = sum(d["count"] for d in stats["declines"])
    print(f"executes {stats['executes']} = answers {stats['answers']} + declines {declined}"
          f" + raised {stats['executes'] - stats['answers'] - declined} (the body cut short)")
    return clean


def plan_answer(plan: FieldPlan, body: bytes) -> str:
    """Whether execute_json answers, declines or raises; explain_json never counts."""
    try:
        return "answered" if plan.explain_json(body) is None else "declined"
    except ValueError:
        return "raised"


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


def pydantic_validator() -> tuple[Callable[[dict[str, Any]], Any], Callable[[bytes], Any]] | None:
    """A pydantic-core schema with the plan's rules, when pydantic-core is
    installed: its validate_python and validate_json."""
    if importlib.util.find_spec("pydantic_core") is None:
        return None
    pc = importlib.import_module("pydantic_core")
    cs = pc.core_schema

    def req(schema: Any) -> Any:
        return cs.typed_dict_field(schema, required=True)

    schema = cs.typed_dict_schema({
        "name": req(cs.str_schema(min_length=1, max_length=100, strip_whitespace=True)),
        # A compiled pattern: pydantic-core then uses Python's re, which knows \Z.
        "email": req(cs.str_schema(min_length=3, max_length=254, pattern=EMAIL)),
        "age": req(cs.int_schema(ge=0, le=150, strict=True)),
        "born": req(cs.date_schema()),
        "balance": req(cs.decimal_schema(max_digits=10, decimal_places=2)),
        "deposit": req(cs.decimal_schema(max_digits=8, decimal_places=2)),
        "address": req(cs.typed_dict_schema({
            "city": req(cs.str_schema(min_length=1, max_length=60)),
            "postcode": cs.typed_dict_field(cs.with_default_schema(cs.nullable_schema(cs.str_schema(max_length=10)),
                                                                   default=None), required=False),
        })),
        "tags": cs.typed_dict_field(cs.list_schema(cs.int_schema(), max_length=10), required=False),
        "account": req(cs.uuid_schema()),
        "tier": cs.typed_dict_field(cs.with_default_schema(cs.literal_schema(["free", "pro"]), default="free"),
                                    required=False),
        "nickname": cs.typed_dict_field(cs.with_default_schema(cs.nullable_schema(cs.str_schema(max_length=30)),
                                                               default=None), required=False),
    })
    validator = pc.SchemaValidator(schema)
    validate: Callable[[dict[str, Any]], Any] = validator.validate_python
    validate_json: Callable[[bytes], Any] = validator.validate_json
    return validate, validate_json


def show_timings(payload: dict[str, Any], field_plan: FieldPlan, row_plan: RowPlan,
                 rows: list[dict[str, Any]], response: dict[str, Any]) -> None:
    heading("timings on this machine: best of 7 interleaved rounds, CPU time per call")
    many_rows = [{**rows[i % 2], "id": i} for i in range(1_000)]
    account = payload["account"]
    validators = pydantic_validator()
    validator, validator_json = validators if validators is not None else (None, None)
    if validator is not None and validator_json is not None:
        assert validator(payload) == field_plan.execute(payload) == validator_json(BODY)
    # (operation, tessaro, plain Python, pydantic-core or None, calls per round)
    cases: list[tuple[str, Callable[[], object], Callable[[], object], Callable[[], object] | None, int]] = [
        ("loads(request body)", lambda: _json.loads(BODY), lambda: json.loads(BODY), None, 2_000),
        ("dumps(response, default=hook)", lambda: _json.dumps(response, default=to_json),
         lambda: json.dumps(response, default=to_json, separators=(",", ":")).encode(), None, 500),
        ("uuid_from_string(text)", lambda: _plancore.uuid_from_string(account), lambda: uuid.UUID(account),
         None, 20_000),
        ("FieldPlan.execute_json(body)", lambda: field_plan.execute_json(BODY),
         lambda: python_validate(FIELDS, json.loads(BODY)),
         (lambda: validator_json(BODY)) if validator_json is not None else None, 2_000),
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
    print("plain Python for execute_json is json.loads and then the Python validator; pydantic-core's\n"
          "is validate_json, from the text as well.")
    print("ratio = other time / tessaro time; above 1 means tessaro is faster. "
          "The machine may be shared: benchmarks/ measures properly.")


def fmt(seconds: float) -> str:
    return f"{seconds * 1e6:.2f} µs" if seconds < 1e-3 else f"{seconds * 1e3:.2f} ms"


def main() -> None:
    print(_json.__doc__)
    print(_plancore.__doc__)
    payload = show_loads()
    field_plan = show_field_plan()
    clean = show_requests(field_plan, payload)
    row_plan, rows, people = show_row_plan(clean)
    response = show_dumps(people)
    show_timings(payload, field_plan, row_plan, rows, response)


if __name__ == "__main__":
    main()
