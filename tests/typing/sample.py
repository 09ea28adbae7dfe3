"""Typed use of the whole public API, checked by `mypy --strict` against the
installed stubs and also run, so that every call in it is one that works.

`assert_type` pins what a type checker infers. The calls in `rejected` must
be refused by the stubs: each carries a `type: ignore` with its error code,
and since strict mode reports unused ignores, a stub that grows too loose
(for example `loads` accepting None again) fails the check.
"""

import dataclasses
import datetime as dt
import decimal
import enum
import re
import uuid
from collections.abc import Callable
from typing import Annotated, Any, assert_type

from annotated_types import Ge, MaxLen

import tessaro
from tessaro import _json, _plancore, plans
from tessaro._plancore import ColumnFlags, ContainerKind, FieldFlags, FieldPlan, RowPlan, TypeCode

assert_type(tessaro.__version__, str)

# --- JSON codec ---
assert_type(_json.dumps({"a": [1, 2.5, None, True]}), bytes)
assert_type(_json.dumps(dt.date(2024, 5, 1), default=lambda o: o.isoformat()), bytes)
assert_type(_json.dumps(uuid.UUID(int=1), str), bytes)
assert_type(_json.dumps([dt.date(2024, 5, 1), decimal.Decimal("1.5")], default=_json.native_default), bytes)
assert _json.native_default(obj=uuid.UUID(int=1)) == "00000000-0000-0000-0000-000000000001"
composed = _json.native_default_then(hook=lambda o: sorted(o))
assert_type(composed, Callable[[Any], Any])
assert _json.dumps([{2, 1}, decimal.Decimal("1.5")], default=composed) == b'[[1,2],"1.5"]'
for text in ("[1]", b"[1]", bytearray(b"[1]"), memoryview(b"[1]")):
    assert _json.loads(text) == [1]
assert_type(_json.loads(b"{}"), Any)
assert_type(_json.noop(), None)

# --- Constant groups: plain ints that combine with | ---
assert_type(TypeCode.STR, int)
assert_type(ContainerKind.LIST, int)
flags: int = FieldFlags.REQUIRED | FieldFlags.TRIM
fk: int = ColumnFlags.FK_WRAP | ColumnFlags.NULLABLE

# --- Single values ---
assert_type(_plancore.uuid_from_string("12345678-1234-5678-1234-567812345678"), uuid.UUID | None)
assert_type(_plancore.convert(TypeCode.DATE, "2024-05-01"), Any)
assert_type(_plancore.convert(TypeCode.PASSTHROUGH, None), Any)


# --- FieldPlan ---
class Size(enum.Enum):
    S = "s"
    M = "m"


point = FieldPlan()
point.add("x", TypeCode.INT, ContainerKind.NONE, FieldFlags.REQUIRED, None, 0, 100, -1, -1, multiple_of=2)

plan = FieldPlan()
plan.add("name", TypeCode.STR, ContainerKind.NONE, flags, None, None, None, 1, 50, pattern=re.compile(r"^\w+$"))
plan.add("price", TypeCode.DECIMAL, ContainerKind.NONE, 0, None, decimal.Decimal(0), None, -1, -1,
         max_digits=8, decimal_places=2)
plan.add("ratio", TypeCode.FLOAT, ContainerKind.NONE, 0, None, 0.0, 1.0, -1, -1, multiple_of=0.25)
plan.add("size", TypeCode.ENUM, ContainerKind.NONE, 0, None, None, None, -1, -1, enum_cls=Size,
         enum_by_value={s.value: s for s in Size}, enum_by_name={s.name: s for s in Size})
plan.add("grade", TypeCode.CHOICE, ContainerKind.NONE, 0, None, None, None, -1, -1, choices=frozenset("abc"))
plan.add("point", TypeCode.NESTED, ContainerKind.NONE, 0, None, None, None, -1, -1, nested_plan=point)
plan.add("tags", TypeCode.STR, ContainerKind.LIST, FieldFlags.HAS_DEFAULT, [], None, None, -1, -1, max_items=5)
assert_type(len(plan), int)

clean = plan.execute(
    {"name": "ada", "price": "9.50", "ratio": 0.5, "size": "m", "grade": "b", "point": {"x": 4}}
)
assert_type(clean, dict[str, Any] | None)
assert clean is not None
assert clean["price"] == decimal.Decimal("9.50") and clean["size"] is Size.M and clean["point"] == {"x": 4}
assert plan.execute({"name": " ada "}) is None  # left to the Python validator
why = plan.explain({"name": " ada "})
assert_type(why, _plancore.Decline | None)
assert why is not None
assert_type(why.path, tuple[Any, ...])
assert_type(why.reason, str)
assert_type(why.exception, Exception | None)
assert (why.path, why.reason, why.exception) == (("name",), "trim", None)
counts = plan.stats()
assert_type(counts, dict[str, Any])
assert counts["executes"] == 2 and counts["declines"] == [{"path": ["name"], "reason": "trim", "count": 1}]
plan.reset_stats()
assert issubclass(_plancore.PlanWarning, UserWarning)
body_why = plan.explain_json(b'{"name": " ada "}')
assert_type(body_why, _plancore.Decline | None)
assert body_why is not None and body_why.reason == "trim"
assert plan.explain_json(data=memoryview(b'{"name": "ada"}')) is None
assert_type(FieldFlags.DECIMAL_FROM_FLOAT, int)
amount = FieldPlan()
amount.add("amount", TypeCode.DECIMAL, ContainerKind.NONE, FieldFlags.DECIMAL_FROM_FLOAT, None, None, None, -1, -1)
assert amount.execute_json(b'{"amount": 12.50}') == {"amount": decimal.Decimal("12.5")}
from_body = plan.execute_json(b'{"name": "ada", "price": "9.50", "point": {"x": 4, "y": 5}}')
assert_type(from_body, dict[str, Any] | None)
assert from_body is not None and from_body["point"] == {"x": 4}
assert plan.execute_json(memoryview(b'{"name": " ada "}')) is None


# --- RowPlan ---
class User:
    id: int
    owner: object


class NotLoaded:
    def __init__(self, value: object, *, field_name: str, owner_model_name: str) -> None:
        self.value = value


rows = RowPlan()
rows.set_model(User, NotLoaded, "User")
rows.add("id", "id", TypeCode.INT, 0)
rows.add("owner_id", "owner", TypeCode.INT, fk)
users = rows.execute([{"id": 1, "owner_id": 7}])
assert_type(users, list[Any] | None)
assert users is not None and users[0].id == 1 and users[0].owner.value == 7
assert_type(len(rows), int)
assert rows.explain([{"id": 1, "owner_id": 7}]) is None
assert_type(rows.explain([]), _plancore.Decline | None)
assert rows.stats()["answers"] == 1

# Every parameter by keyword once: mypy checks the names against the stubs,
# running the sample checks them against the bindings.
by_name = FieldPlan()
by_name.add(name="n", code=TypeCode.INT, container=ContainerKind.NONE, flags=0, default_value=None,
            min_value=None, max_value=None, min_length=-1, max_length=-1, multiple_of=None, choices=None,
            enum_cls=None, enum_by_value=None, enum_by_name=None, min_items=-1, max_items=-1,
            max_digits=-1, decimal_places=-1, pattern=None, nested_plan=None, max_keys=-1)
assert by_name.execute(payload={"n": 1}) == {"n": 1}
assert _json.loads(data=_json.dumps(obj=[1], default=None)) == [1]
assert _plancore.uuid_from_string(s="not a uuid") is None
assert _plancore.convert(code=TypeCode.PASSTHROUGH, raw=None) is None
rows_by_name = RowPlan()
rows_by_name.set_model(model_cls=User, related_not_loaded=NotLoaded, model_name="User")
rows_by_name.add(key="id", attr="id", code=TypeCode.INT, flags=0)
assert rows_by_name.execute(rows=[]) == []

# --- Plans from classes ---
@dataclasses.dataclass
class Signup:
    name: Annotated[str, plans.TRIM, MaxLen(50)]
    price: Annotated[decimal.Decimal, Ge(0), plans.MaxDigits(8), plans.DecimalPlaces(2)]
    tags: Annotated[dict[str, int], plans.MaxKeys(5)] | None = None


signup = assert_type(plans.field_plan(Signup), FieldPlan)
assert signup.execute({"name": "Ada", "price": "9.50"}) == {"name": "Ada", "price": decimal.Decimal("9.50"), "tags": None}
assert_type(plans.ALLOW_BLANK.bit, int)


def rejected(plan: FieldPlan, rows: RowPlan) -> None:
    _json.loads(None)  # type: ignore[arg-type]
    _json.dumps(1, default=5)  # type: ignore[arg-type]
    _json.native_default_then(5)  # type: ignore[arg-type]
    _plancore.uuid_from_string(None)  # type: ignore[arg-type]
    _plancore.convert("2", 1)  # type: ignore[arg-type]
    plan.execute(None)  # type: ignore[arg-type]
    plan.execute([("x", 1)])  # type: ignore[arg-type]
    plan.execute({})["x"]  # type: ignore[index]
    plan.execute_json({"name": "ada"})  # type: ignore[arg-type]
    plan.add(None, 1, 0, 0, None, None, None, -1, -1)  # type: ignore[arg-type]
    plan.add("n", "1", 0, 0, None, None, None, -1, -1)  # type: ignore[arg-type]
    plan.add("n", 18, 0, 0, None, None, None, -1, -1, nested_plan=5)  # type: ignore[arg-type]
    plan.add("n", 15, 0, 0, None, None, None, -1, -1, choices=["a"])  # type: ignore[arg-type]
    rows.execute(None)  # type: ignore[arg-type]
    rows.execute(({},))  # type: ignore[arg-type]
    rows.execute([{}])[0]  # type: ignore[index]
    rows.set_model(User, None, "User")  # type: ignore[arg-type]
    rows.add("id", "id", None, 0)  # type: ignore[arg-type]
    text: str = _json.dumps(1)  # type: ignore[assignment]
    plans.MaxDigits("8")  # type: ignore[arg-type]
    plans.field_plan(Signup(name="Ada", price=decimal.Decimal(1)))  # type: ignore[arg-type]
