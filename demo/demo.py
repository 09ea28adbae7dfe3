"""A tour of Tessaro's native layer along the framework's data path:
a JSON body is parsed, validated by a compiled field plan, stored in SQLite,
hydrated back into model instances by a row plan and serialised again.
Each step is checked against the framework's pure-Python equivalent."""

import datetime as dt
import decimal
import json
import re
import sqlite3
import timeit
import uuid

from tessaro import _json, _plancore
from tessaro._plancore import ColumnFlags, ContainerKind, FieldFlags, FieldPlan, RowPlan, TypeCode


def heading(text):
    print(f"\n== {text}")


def speedup(native, python, number=20_000):
    t_native = min(timeit.repeat(native, number=number, repeat=3))
    t_python = min(timeit.repeat(python, number=number, repeat=3))
    return t_python / t_native


print(_json.__doc__)
print(_plancore.__doc__)

# 1. Parse a request body.
heading("loads: a request body")
body = (
    b'{"name": "Ada Lovelace", "age": 36, "email": "ada@example.org",'
    b' "born": "1815-12-10", "balance": "1234.50", "tags": [3, 1, 2],'
    b' "account": "6f1c2d3e-4b5a-4c6d-8e9f-0a1b2c3d4e5f", "big": 123456789012345678901234567890}'
)
payload = _json.loads(body)
assert payload == json.loads(body)
print(payload)
print("big integers stay exact:", payload["big"])
for bad in (b'{"a": 1,}', b"[1, 2", b""):
    try:
        _json.loads(bad)
    except ValueError as exc:
        print(f"loads({bad!r}) -> ValueError: {exc}")

# 2. Validate it with a compiled plan.
heading("FieldPlan: validating the payload")
R = FieldFlags.REQUIRED
plan = FieldPlan()
#        name       code              container           flags default min max minlen maxlen
plan.add("name", TypeCode.STR, ContainerKind.NONE, R | FieldFlags.TRIM, None, None, None, 1, 100)
plan.add("age", TypeCode.INT, ContainerKind.NONE, R, None, 0, 150, -1, -1)
plan.add("email", TypeCode.STR, ContainerKind.NONE, R, None, None, None, 3, 254,
         pattern=re.compile(r"^[^@\s]+@[^@\s]+\.[a-z]+$"))
plan.add("born", TypeCode.DATE, ContainerKind.NONE, R, None, None, None, -1, -1)
plan.add("balance", TypeCode.DECIMAL, ContainerKind.NONE, R, None, None, None, -1, -1,
         max_digits=10, decimal_places=2)
plan.add("tags", TypeCode.INT, ContainerKind.LIST, 0, None, None, None, -1, -1, max_items=10)
plan.add("account", TypeCode.UUID, ContainerKind.NONE, R, None, None, None, -1, -1)
plan.add("role", TypeCode.STR, ContainerKind.NONE, FieldFlags.HAS_DEFAULT, "member", None, None, -1, -1)
print(f"plan of {len(plan)} fields")
clean = plan.execute(payload)
print("validated:", clean)
assert clean["born"] == dt.date(1815, 12, 10) and clean["balance"] == decimal.Decimal("1234.50")
assert clean["account"] == uuid.UUID(payload["account"]) and clean["role"] == "member"
# What the plan cannot accept with certainty goes back to the Python validator.
for change in ({"age": 200}, {"email": "not an address"}, {"balance": "1234.567"}):
    print(f"with {change}: execute -> {plan.execute({**payload, **change})}")

# 3. Store rows, read them back and hydrate model instances.
heading("RowPlan: hydrating rows read from SQLite")
db = sqlite3.connect(":memory:")
db.row_factory = lambda cur, row: {d[0]: v for d, v in zip(cur.description, row)}
db.execute("create table person (id integer, name text, born text, balance text, account text,"
           " prefs text, team_id integer)")
db.execute("insert into person values (1, ?, ?, ?, ?, ?, 7)",
           (clean["name"], clean["born"].isoformat(), str(clean["balance"]), str(clean["account"]),
            _json.dumps({"theme": "dark", "tags": clean["tags"]}).decode()))
db.execute("insert into person values (2, 'Charles Babbage', '1791-12-26', '  ', null, null, null)")
rows = db.execute("select * from person order by id").fetchall()


class Person:
    def __init__(self):
        raise AssertionError("hydration never runs __init__")


class NotLoaded:
    def __init__(self, value, *, field_name, owner_model_name):
        self.value, self.field_name, self.owner = value, field_name, owner_model_name

    def __repr__(self):
        return f"<{self.owner}.{self.field_name} #{self.value} not loaded>"


rplan = RowPlan()
rplan.set_model(Person, NotLoaded, "Person")
NULLABLE = ColumnFlags.NULLABLE
for key, attr, code, flags in [
    ("id", "id", TypeCode.INT, 0), ("name", "name", TypeCode.STR, 0),
    ("born", "born", TypeCode.DATE, NULLABLE), ("balance", "balance", TypeCode.DECIMAL, NULLABLE),
    ("account", "account", TypeCode.UUID, NULLABLE), ("prefs", "prefs", TypeCode.JSON, NULLABLE),
    ("team_id", "team", TypeCode.INT, ColumnFlags.FK_WRAP | NULLABLE),
]:
    rplan.add(key, attr, code, flags)
people = rplan.execute(rows)
for person in people:
    print({k: v for k, v in vars(person).items() if k != "_original_values"})
    assert person._original_values == {k: v for k, v in vars(person).items() if k != "_original_values"}
assert people[0].account == clean["account"] and people[1].balance is None

# 4. Serialise a response.
heading("dumps: the response")


def hook(obj):
    # A hook's result is written without the hook, so it must be plain JSON data.
    if isinstance(obj, (dt.date, uuid.UUID, decimal.Decimal)):
        return str(obj)
    if isinstance(obj, (Person, NotLoaded)):
        fields = {k: v for k, v in vars(obj).items() if k != "_original_values"}
        return _json.loads(_json.dumps(fields, default=hook))
    raise TypeError(f"cannot encode {type(obj).__name__}")


out = _json.dumps({"people": people, "ratio": 1 / 3, "unicode": "héllo ✓", "big": 2**100}, default=hook)
print(out.decode())
assert json.loads(out)["big"] == 2**100
try:
    _json.dumps(float("nan"))
except ValueError as exc:
    print("dumps(nan) -> ValueError:", exc)

# 5. How much the native paths save, measured here and now.
heading("speed-ups over the Python equivalents on this machine")
doc = {"users": [{"id": i, "name": f"user {i}", "score": i / 7, "tags": ["a", "b"], "ok": i % 2 == 0}
                 for i in range(50)]}
text = json.dumps(doc).encode()
print(f"dumps            {speedup(lambda: _json.dumps(doc), lambda: json.dumps(doc, separators=(',', ':')).encode(), 2000):5.1f}x json.dumps")
print(f"loads            {speedup(lambda: _json.loads(text), lambda: json.loads(text), 2000):5.1f}x json.loads")
canon = str(clean["account"])
print(f"uuid_from_string {speedup(lambda: _plancore.uuid_from_string(canon), lambda: uuid.UUID(canon)):5.1f}x uuid.UUID")
