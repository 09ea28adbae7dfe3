"""The README's Python examples run and print what the README shows. The
blocks form one session, as a reader would type them: each sees the names
that the blocks before it defined."""

import doctest
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def blocks():
    text = README.read_text(encoding="utf-8")
    return [(m.group(1), text.count("\n", 0, m.start()) + 1) for m in BLOCK.finditer(text)]


def run(source, line, globs):
    test = doctest.DocTestParser().get_doctest(source, globs, f"README.md:{line}", str(README), line)
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, out=report.append, clear_globs=False)
    globs.update(test.globs)  # the test ran on its own copy
    return test, runner, "".join(report)


@pytest.mark.parametrize("index", [pytest.param(i, id=f"README.md:{line}") for i, (_, line) in enumerate(blocks())])
def test_readme_example(index):
    found = blocks()
    globs = {}
    for source, line in found[:index]:
        run(source, line, globs)
    test, runner, report = run(*found[index], globs)
    # A python block without prompts would check nothing.
    assert test.examples, f"the python block at {test.name} has no >>> examples"
    assert runner.failures == 0, report


# === The type-code tables ==================================================
# Each row of the two tables is read back: every example in backticks is run
# through a one-field plan of the module and through the reference model, and
# both must answer what the row says.

import datetime as dt
import enum
import itertools
import warnings
from decimal import Decimal
from uuid import UUID

import reference_model as m
from tessaro._plancore import ContainerKind, FieldFlags, FieldPlan, PlanWarning, RowPlan, TypeCode

TICKED = re.compile(r"`([^`]+)`")
PAIR = re.compile(r"`([^`]+)` → `([^`]+)`")


class Color(enum.Enum):
    RED = "red"
    GREEN = "green"


class Name(str):
    pass


class Huge:
    """Above every value: `x < Huge()` holds for any x that does not know it."""

    def __gt__(self, other):
        return True

    def __lt__(self, other):
        return False


class Tiny:
    def __lt__(self, other):
        return True

    def __gt__(self, other):
        return False


class Odd:
    """A divisor that leaves a remainder of everything."""

    def __rmod__(self, other):
        return 1


NAMES = dict(date=dt.date, datetime=dt.datetime, time=dt.time, timedelta=dt.timedelta, timezone=dt.timezone,
             Decimal=Decimal, UUID=UUID, Color=Color, Name=Name, memoryview=memoryview, bytearray=bytearray)
CHOICES = {"red", "green", 1}
NESTED = [m.Field("id", TypeCode.INT, flags=FieldFlags.REQUIRED)]
# Each rule set so that every value breaks it, when the code applies it, and
# none so that add() can tell (an empty choices would be warned of).
STRICT = dict(min_value=Huge(), max_value=Tiny(), multiple_of=Odd(), min_length=10**6, max_length=0,
              pattern=re.compile(r"(?!)"), max_digits=0, decimal_places=0, choices=frozenset({object()}))


def table(heading):
    text = README.read_text(encoding="utf-8")
    lines = itertools.dropwhile(lambda s: not s.startswith("|"), text[text.index(heading):].splitlines())
    rows = list(itertools.takewhile(lambda s: s.startswith("|"), lines))
    header = [c.strip() for c in rows[0].strip("|").split("|")]
    return header, [[c.strip() for c in r.strip("|").split("|")] for r in rows[2:]]


def examples(cell):
    return [eval(e, NAMES) for e in TICKED.findall(cell)]


def pairs(cell):
    return [(eval(a, NAMES), eval(b, NAMES)) for a, b in PAIR.findall(cell)]


def row_id(row):
    return row[0].replace("`", "")


FIELD_HEADER, FIELD_ROWS = table("#### Type codes in a `FieldPlan`")
ROW_HEADER, ROW_ROWS = table("#### Type codes in a `RowPlan`")


def test_tables_have_the_expected_columns():
    assert FIELD_HEADER == ["code", "taken as it is", "converted", "`None` (left to Python)", "rules applied",
                            "as an element"]
    assert ROW_HEADER == ["code", "kept as it is", "converted", "stored as `None`", "batch handed back"]
    named = {c for r in FIELD_ROWS for c in TICKED.findall(r[0]) if hasattr(TypeCode, c)}
    assert named == {n for n in vars(TypeCode) if n.isupper()}
    named = {c for r in ROW_ROWS for c in TICKED.findall(r[0])}
    assert named == {n for n in vars(TypeCode) if n.isupper()}


def field(code, flags, container=ContainerKind.NONE, **rules):
    companions = dict(choices=CHOICES, enum_cls=Color, enum_by_value={c.value: c for c in Color},
                      enum_by_name={c.name: c for c in Color}, nested=NESTED)
    return m.Field("v", code, container, FieldFlags.REQUIRED | flags, **{**companions, **rules})


def sole(code, flags, container=ContainerKind.NONE, **rules):
    """A field with only the companions that its code cannot do without."""
    companions = dict(choices=CHOICES, enum_cls=Color, enum_by_value={}, enum_by_name={}, nested=NESTED)
    needed = {k: v for k, v in companions.items()
              if (k if k != "nested" else "nested_plan") in m.CODE_NEEDS.get(code, ())}
    return m.Field("v", code, container, FieldFlags.REQUIRED | flags, **{**needed, **rules})


def recorded(build):
    """The texts of the PlanWarnings that build() gives."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        build()
    return [str(w.message) for w in caught if w.category is PlanWarning]


def add_warnings(f):
    texts = recorded(lambda: m.build_field_plan(FieldPlan, [f]))
    assert texts == m.add_warnings(f)
    return texts


def outcomes(f, value):
    """(native answer, model answer) for one value; None/FALLBACK for "left to Python"."""
    native = m.build_field_plan(FieldPlan, [f]).execute({"v": value})
    model = m.validate([f], {"v": value})
    return (None if native is None else native["v"]), (None if model is m.FALLBACK else model["v"])


@pytest.mark.parametrize("row", [pytest.param(r, id=row_id(r)) for r in FIELD_ROWS])
def test_field_plan_table(row):
    codes, flag_names = [], []
    for name in TICKED.findall(row[0]):
        (codes if hasattr(TypeCode, name) else flag_names).append(name)
    (code,) = codes
    code = getattr(TypeCode, code)
    flags = 0
    for name in flag_names:
        flags |= getattr(FieldFlags, name)
    taken, converted, declined = examples(row[1]), pairs(row[2]), examples(row[3])
    rules = set(TICKED.findall(row[4]))
    assert rules <= set(STRICT), rules - set(STRICT)
    f = field(code, flags)

    for value in taken:
        native, model = outcomes(f, value)
        assert native is value and model is value, (value, native, model)
    for value, want in converted:
        native, model = outcomes(f, value)
        assert m.same(native, want) and m.same(model, want), (value, want, native, model)
        assert native is not value
    for value in declined:
        assert outcomes(f, value) == (None, None), value

    accepted = taken + [v for v, _ in converted]
    for rule, setting in STRICT.items():
        strict = field(code, flags, **{rule: setting})
        answers = [outcomes(strict, v) for v in accepted]
        broken = any(n is None for n, _ in answers)
        assert broken == (rule in rules), (rule, answers)
        assert all((n is None) == (w is None) for n, w in answers), (rule, answers)

    element = (accepted or declined)[0]
    native, model = outcomes(field(code, flags, ContainerKind.LIST), [element])
    if row[5].startswith("yes"):
        assert native is not None and m.same(native, model), (element, native, model)
    else:
        assert row[5].startswith("no")
        assert native is None and model is None, element
    for value in accepted + declined:
        native, model = outcomes(field(code, flags, ContainerKind.LIST), [value])
        assert m.same(native, model), (value, native, model)

    # add() warns of exactly what the row says the code never applies or takes.
    name = codes_named(row)[0]
    everything = [f"field v: code {name} declines every value"]
    for rule, setting in STRICT.items():
        texts = add_warnings(sole(code, flags, **{rule: setting}))
        if not accepted:
            assert texts == everything
        else:
            never = f"field v: {rule} is never applied to a field of code {name}"
            assert texts == ([] if rule in rules else [never]), (rule, texts)
    texts = add_warnings(sole(code, 0, ContainerKind.LIST))
    declines_elements = [f"field v: code {name} declines every element of a LIST field"]
    assert texts == ([] if row[5].startswith("yes") else declines_elements)


def codes_named(row):
    return [c for c in TICKED.findall(row[0]) if hasattr(TypeCode, c)]


class Model:
    pass


def hydrated(code, value):
    """(native, model) stored value; m.NOT_HANDLED where the batch is handed back."""
    def related(value, *, field_name, owner_model_name):
        return value

    plan = m.build_row_plan(RowPlan, Model, related, "Model", [m.Column("k", "v", code)])
    native = plan.execute([{"k": value}])
    return (m.NOT_HANDLED if native is None else native[0].v), m.convert_row(code, value)


@pytest.mark.parametrize("row", [pytest.param(r, id=row_id(r)) for r in ROW_ROWS])
def test_row_plan_table(row):
    for code in TICKED.findall(row[0]):
        code = getattr(TypeCode, code)
        for value in examples(row[1]):
            native, model = hydrated(code, value)
            assert native is value and model is value, (value, native, model)
        for value, want in pairs(row[2]):
            native, model = hydrated(code, value)
            assert m.same(native, want) and m.same(model, want), (value, want, native, model)
            assert native is not value
        for value in examples(row[3]):
            assert hydrated(code, value) == (None, None), value
        for value in examples(row[4]):
            assert hydrated(code, value) == (m.NOT_HANDLED, m.NOT_HANDLED), value
        # add() warns of a code that hands back every batch with a value in it.
        column = m.Column("k", "v", code)
        texts = recorded(lambda: RowPlan().add("k", "v", code, 0))
        assert texts == m.column_warnings(column)
        never = f"column k: code {m.CODE_NAMES[code]} is never converted by a RowPlan: " \
                "a row with a value in this column is handed back"
        assert texts == ([never] if row[4].startswith("every value") else [])
