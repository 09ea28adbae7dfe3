"""RowPlan.execute against plain Python hydration loops doing the same work.

Rows are built from the posts of the generated feed (or, with --data DIR, of
the first document there that holds a "statuses" list), shaped like rows that
SQLite returns (dates, decimals and UUIDs as text, booleans as 0/1). Two Python
loops: "Python" resolves each column's converter once; "Python dispatch" calls
one convert function that switches on the type code for every value. Each
contender's instances are compared with the expected ones. Time per call of
--rows rows; freeing the result is not timed.

    python benchmarks/bench_row_plan.py [--rows 10000] [--data DIR] [--quick] [--rounds N] [--json FILE]
"""

import json
import sys
import uuid
from datetime import date, datetime, timedelta
from decimal import Decimal

from common import Results, arguments, documents, interleaved_best, outcome
from tessaro._plancore import ColumnFlags, RowPlan, TypeCode


def feed_statuses(folder):
    for name, data in documents(folder):
        doc = json.loads(data)
        if type(doc) is dict and type(doc.get("statuses")) is list:
            return doc["statuses"]
    sys.exit("no document with a \"statuses\" list to build rows from")


def build_rows(statuses, n):
    rows = []
    for i in range(n):
        s = statuses[i % len(statuses)]
        u = s["user"]
        created = datetime.strptime(s["created_at"], "%a %b %d %H:%M:%S %z %Y").replace(tzinfo=None)
        joined = datetime.strptime(u["created_at"], "%a %b %d %H:%M:%S %z %Y").date()
        rows.append({
            "id": s["id"] + i,
            "text": s["text"],
            "screen_name": u["screen_name"],
            "score": s["retweet_count"] + i / 7,
            "verified": int(u["verified"]),
            "created_at": (created + timedelta(seconds=i)).isoformat(sep=" "),
            "joined": (joined + timedelta(days=i % 365)).isoformat(),
            "balance": f"{u['followers_count'] + i}.{i % 100:02d}",
            "uid": str(uuid.uuid5(uuid.NAMESPACE_URL, f"{s['id_str']}/{i}")),
            "reply_to": s["in_reply_to_status_id"],
            "meta": json.dumps({"lang": s["lang"], "n": i}),
            "user_id": u["id"],
        })
    return rows


# (row key, attribute, type code, flags)
BASE_COLUMNS = [
    ("id", "id", TypeCode.INT, 0),
    ("text", "text", TypeCode.STR, 0),
    ("screen_name", "screen_name", TypeCode.STR, 0),
    ("score", "score", TypeCode.FLOAT, 0),
    ("verified", "verified", TypeCode.BOOL, 0),
    ("created_at", "created_at", TypeCode.DATETIME, 0),
    ("joined", "joined", TypeCode.DATE, 0),
    ("balance", "balance", TypeCode.DECIMAL, 0),
    ("uid", "uid", TypeCode.UUID, 0),
    ("reply_to", "reply_to", TypeCode.INT, ColumnFlags.NULLABLE),
]
# The same ten keys taken as they are: the cost of the hydration itself.
RAW_COLUMNS = [(key, attr, TypeCode.STR, 0) for key, attr, _, _ in BASE_COLUMNS]
# The same ten columns with a JSON column and a wrapped foreign key in place
# of two plain ones.
FK_JSON_COLUMNS = BASE_COLUMNS[:2] + BASE_COLUMNS[3:9] + [
    ("meta", "meta", TypeCode.JSON, 0),
    ("user_id", "user", TypeCode.INT, ColumnFlags.FK_WRAP),
]


class Model:
    def __init__(self):
        raise AssertionError("hydration must not run __init__")


class Related:
    __slots__ = ("value", "field_name", "owner_model_name")

    def __init__(self, value, *, field_name, owner_model_name):
        self.value = value
        self.field_name = field_name
        self.owner_model_name = owner_model_name

    def __eq__(self, other):
        return type(other) is Related and (self.value, self.field_name, self.owner_model_name) == (
            other.value, other.field_name, other.owner_model_name)


# Python versions of the row conversions, for the same codes.
_BLANK = " \t\n\x0b\x0c\r"


def _iso(cls):
    parse = cls.fromisoformat

    def conv(v):
        if isinstance(v, cls) or type(v) is not str:
            return v
        if not v.isascii():
            raise ValueError("not handled")
        if not v.strip(_BLANK):
            return None
        return parse(v)

    return conv


def _decimal(v):
    if type(v) is str:
        if not v.isascii():
            raise ValueError("not handled")
        if not v.strip(_BLANK):
            return None
        return Decimal(v)
    return Decimal(str(v))


def _uuid(v):
    if type(v) is uuid.UUID:
        return v
    if type(v) is not str or not v.isascii():
        raise ValueError("not handled")
    if not v.strip(_BLANK):
        return None
    return uuid.UUID(v)


def _json(v):
    if isinstance(v, (str, bytes)):
        try:
            return json.loads(v)
        except ValueError:
            return v
    return v


PY_CONVERTERS = {
    TypeCode.STR: None, TypeCode.INT: None, TypeCode.FLOAT: None, TypeCode.BYTES: None,
    TypeCode.BOOL: bool, TypeCode.DATE: _iso(date), TypeCode.DATETIME: _iso(datetime),
    TypeCode.DECIMAL: _decimal, TypeCode.UUID: _uuid, TypeCode.JSON: _json,
}


_ISO_CONVERTERS = {TypeCode.DATE: _iso(date), TypeCode.DATETIME: _iso(datetime)}
_PASS = frozenset((TypeCode.STR, TypeCode.INT, TypeCode.FLOAT, TypeCode.BYTES))


def py_convert_row(code, v):
    """The row conversion as one Python function switching on the code."""
    if code in _PASS:
        return v
    if code == TypeCode.BOOL:
        return bool(v)
    if code in _ISO_CONVERTERS:
        return _ISO_CONVERTERS[code](v)
    if code == TypeCode.DECIMAL:
        return _decimal(v)
    if code == TypeCode.UUID:
        return _uuid(v)
    if code == TypeCode.JSON:
        return _json(v)
    raise ValueError("not handled")


def python_hydrate_dispatch(rows, cls, columns, related, model_name):
    """Straightforward loop: conversion dispatched by type code per value."""
    out = []
    for row in rows:
        inst = cls.__new__(cls)
        d = inst.__dict__
        snap = {}
        for key, attr, code, flags in columns:
            v = row[key]
            if v is not None:
                v = py_convert_row(code, v)
                if flags & ColumnFlags.FK_WRAP:
                    v = related(v, field_name=attr, owner_model_name=model_name)
            d[attr] = v
            snap[attr] = v
        inst._original_values = snap
        out.append(inst)
    return out


def python_hydrate(rows, cls, columns, related, model_name):
    """Tuned loop: converters resolved once per column, pass-through skipped."""
    cols = [(key, attr, PY_CONVERTERS[code], flags & ColumnFlags.FK_WRAP) for key, attr, code, flags in columns]
    new = cls.__new__
    out = []
    for row in rows:
        inst = new(cls)
        d = inst.__dict__
        snap = {}
        for key, attr, conv, fk in cols:
            v = row[key]
            if v is not None:
                if conv is not None:
                    v = conv(v)
                if fk:
                    v = related(v, field_name=attr, owner_model_name=model_name)
            d[attr] = v
            snap[attr] = v
        inst._original_values = snap
        out.append(inst)
    return out


def native_plan(cls, columns, related, model_name):
    plan = RowPlan()
    plan.set_model(cls, related, model_name)
    for col in columns:
        plan.add(*col)
    return plan


def expected_attrs(rows, columns, model_name):
    """Written out independently of the contenders."""
    if columns is RAW_COLUMNS:
        return [{attr: r[key] for key, attr, _, _ in columns} for r in rows]
    out = []
    for r in rows:
        full = {
            "id": r["id"], "text": r["text"], "screen_name": r["screen_name"], "score": r["score"],
            "verified": bool(r["verified"]), "created_at": datetime.fromisoformat(r["created_at"]),
            "joined": date.fromisoformat(r["joined"]), "balance": Decimal(r["balance"]),
            "uid": uuid.UUID(r["uid"]), "reply_to": r["reply_to"], "meta": json.loads(r["meta"]),
            "user": Related(r["user_id"], field_name="user", owner_model_name=model_name),
        }
        out.append({attr: full[attr] for _, attr, _, _ in columns})
    return out


def correct(result, expected, cls):
    if not isinstance(result, list) or len(result) != len(expected):
        return False
    for inst, want in zip(result, expected):
        got = dict(vars(inst))
        snap = got.pop("_original_values", None)
        if type(inst) is not cls or got != want or snap != want:
            return False
        if any(type(got[k]) is not type(want[k]) or snap[k] is not got[k] for k in want):
            return False
    return True


SCENARIOS = {
    "10 columns, mixed codes": BASE_COLUMNS,
    "same with JSON + FK wrap": FK_JSON_COLUMNS,
    "no conversion (all STR)": RAW_COLUMNS,
}


def main():
    args = arguments(__doc__, lambda ap: ap.add_argument("--rows", type=int, default=10_000))
    rows = build_rows(feed_statuses(args.data), args.rows)
    results = Results("row_plan", f"RowPlan.execute: {args.rows:,} rows to model instances", args)
    for case, columns in SCENARIOS.items():
        plan = native_plan(Model, columns, Related, "Tweet")
        expected = expected_attrs(rows, columns, "Tweet")
        contenders = {
            "tessaro": lambda: plan.execute(rows),
            "Python": lambda: python_hydrate(rows, Model, columns, Related, "Tweet"),
            "Python dispatch": lambda: python_hydrate_dispatch(rows, Model, columns, Related, "Tweet"),
        }
        status = {k: outcome(lambda fn=fn: correct(fn(), expected, Model)) for k, fn in contenders.items()}
        best = interleaved_best(contenders, args.rounds, args.batch_seconds, keep_results=True)
        for k in contenders:
            results.add(case, k, best[k], status[k])
    return results.report()


if __name__ == "__main__":
    sys.exit(main())
