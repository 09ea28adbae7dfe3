"""What help(), pydoc and repr() show of both modules: functions as functions
with their signatures and docstrings, classes with their docstrings, plans
with one line per field or column."""

import decimal
import enum
import inspect
import io
import os
import pydoc
import re
import subprocess
import sys

import pytest

from tessaro import _json, _plancore
from tessaro._plancore import ColumnFlags, ContainerKind, FieldFlags, FieldPlan, RowPlan, TypeCode

FUNCTIONS = {
    _json: {
        "dumps": "Serialise an object to JSON bytes.",
        "loads": "Parse JSON from bytes or str.",
        "native_default": "A default hook for dumps: ISO 8601 text for date, datetime and time, str() for UUID",
        "native_default_then": "A default hook for dumps that answers as native_default for every object of a type",
        "noop": "Do nothing. Used to measure the Python<->native call cost.",
    },
    _plancore: {
        "convert": "Convert one value by TypeCode. Parity-test entry point.",
        "noop": "Do nothing. Used to measure the Python<->native call cost.",
        "uuid_from_string": "Parse a canonical UUID string. None means 'not handled -- use uuid.UUID'.",
    },
}
FUNCTION_CASES = [pytest.param(m, name, doc, id=f"{m.__name__}.{name}")
                  for m, table in FUNCTIONS.items() for name, doc in table.items()]


def sections(text):
    """{heading: body} of a pydoc page; headings are the unindented lines."""
    out, heading = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace():
            heading = line
            out[heading] = []
        elif heading:
            out[heading].append(line)
    return {h: "\n".join(body) for h, body in out.items()}


def flat(text):
    """Whitespace collapsed, so that a signature that pydoc wraps over several
    lines (3.13 and later) reads as one."""
    return re.sub(r"\(\s+", "(", re.sub(r",?\s+\)", ")", " ".join(text.split())))


# 3.14's pydoc shows string annotations bare and names a function that is
# not a Python one by its descriptor kind.
QUOTED = sys.version_info < (3, 14)


def annotated(text):
    """`text`, written with quoted annotations, as this version's pydoc shows it."""
    return text if QUOTED else text.replace("'", "")


def shown_signature(fn):
    sig = inspect.signature(fn)
    return str(sig) if QUOTED else sig.format(quote_annotation_strings=False)


def help_head(module, name):
    if QUOTED:
        return f"Help on function in module {module.__name__}:"
    return f"Help on method descriptor {name} in module {module.__name__}:"


def help_text(obj):
    out = io.StringIO()
    pydoc.Helper(output=out)(obj)
    return out.getvalue()


@pytest.fixture(scope="module", params=list(FUNCTIONS), ids=lambda m: m.__name__)
def page(request):
    """(module, sections) of `python -m pydoc MODULE`, the command a user runs."""
    run = subprocess.run([sys.executable, "-m", "pydoc", request.param.__name__],
                         capture_output=True, text=True, check=True, env={**os.environ, "PAGER": "cat"})
    return request.param, sections(run.stdout)


class TestPydoc:
    def test_functions_listed_as_functions(self, page):
        module, found = page
        assert "FUNCTIONS" in found
        assert all(name not in found.get("DATA", "") for name in FUNCTIONS[module])
        listed = flat(found["FUNCTIONS"])
        for name, doc in FUNCTIONS[module].items():
            fn = getattr(module, name)
            assert f"{name}{shown_signature(fn)} {doc}" in listed

    def test_signature_lines_as_annotated(self, page):
        module, found = page
        lines = flat(found["FUNCTIONS"])
        if module is _json:
            assert annotated("loads(data: 'str | bytes | bytearray | memoryview') -> 'typing.Any'") in lines
            assert annotated("dumps(obj: 'typing.Any', default: 'collections.abc.Callable[[typing.Any], "
                             "typing.Any] | None' = None) -> 'bytes'") in lines
        else:
            assert annotated("uuid_from_string(s: 'str') -> 'uuid.UUID | None'") in lines
            assert annotated("convert(code: 'int', raw: 'typing.Any') -> 'typing.Any'") in lines

    def test_classes_with_docstrings_and_methods(self):
        found = sections(pydoc.render_doc(_plancore, renderer=pydoc.plaintext))
        classes = flat(re.sub(r"(?m)^\s*\|", "", found["CLASSES"]))  # a class's lines start with |
        assert annotated("class FieldPlan(builtins.object) FieldPlan() -> 'None' A compiled plan that "
                         "validates request payloads") in classes
        assert annotated("execute(self, payload: 'dict[str, typing.Any]') -> 'dict[str, typing.Any] | None' "
                         "Validate a payload.") in classes
        assert annotated("set_model(self, model_cls: 'type', related_not_loaded: 'collections.abc.Callable[..., "
                         "typing.Any]', model_name: 'str') -> 'None'") in classes


class TestHelp:
    @pytest.mark.parametrize("module, name, doc", FUNCTION_CASES)
    def test_function(self, module, name, doc):
        text = help_text(getattr(module, name))
        head, signature, body = text.split("\n", 2)
        assert head == help_head(module, name)
        assert flat(body).startswith(f"{name}{shown_signature(getattr(module, name))} {doc}")
        # The signature is shown once, by pydoc, not again in the docstring.
        assert flat(body).count(f"{name}(") == 1

    # Each method is made by the test: a plan alive at exit is reported as a leak.
    @pytest.mark.parametrize("method, shown", [
        (lambda: FieldPlan.execute, "execute(self, payload: 'dict[str, typing.Any]') -> "
                                    "'dict[str, typing.Any] | None' Validate a payload."),
        (lambda: FieldPlan().execute, "execute(payload: 'dict[str, typing.Any]') -> 'dict[str, typing.Any] | None' "
                                      "method of tessaro._plancore.FieldPlan instance Validate a payload."),
        (lambda: RowPlan.add, "add(self, key: 'str', attr: 'str', code: 'int', flags: 'int') -> 'None'"),
    ], ids=["unbound", "bound", "row-plan"])
    def test_method(self, method, shown):
        assert annotated(shown) in flat(help_text(method()))

    def test_class_docstrings(self):
        assert FieldPlan.__doc__.startswith("A compiled plan that validates request payloads: one add() per field,")
        assert RowPlan.__doc__.startswith("A compiled plan that hydrates model instances from database rows:")
        assert inspect.getdoc(FieldPlan) == FieldPlan.__doc__


class TestDocAttribute:
    def test_docstring_alone_for_one_overload(self):
        assert _json.loads.__doc__ == "Parse JSON from bytes or str."
        assert _plancore.FieldPlan.add.__doc__ == "Append one compiled field. Called once per field at plan-build time."
        # nanobind's own text starts with the signature line that inspect now reports.
        assert _json.loads.__wrapped__.__doc__.startswith("loads(data: str | bytes | bytearray | memoryview)")

    def test_none_without_docstring(self):
        assert FieldPlan.__len__.__doc__ is None and RowPlan.__len__.__doc__ is None
        assert RowPlan.__repr__.__doc__ is None

    def test_doc_is_read_only(self):
        with pytest.raises(AttributeError):
            _json.loads.__doc__ = "other"
        assert _json.loads.__doc__ == "Parse JSON from bytes or str."

    def test_functions_are_routines(self):
        for module, table in FUNCTIONS.items():
            for name in table:
                fn = getattr(module, name)
                assert inspect.isroutine(fn) and not inspect.isdatadescriptor(fn)
        class Holder:
            dumps = _json.dumps
        # Like a built-in function, it does not bind.
        assert Holder().dumps is _json.dumps and Holder().dumps([1]) == b"[1]"


REQUIRED, NONE = FieldFlags.REQUIRED, ContainerKind.NONE


class Color(enum.Enum):
    RED = "red"


class LoudName(str):
    def __repr__(self):
        raise RuntimeError("a name's own repr is never asked")


class Price(decimal.Decimal):
    pass


def one_field(name="f", code=TypeCode.STR, container=NONE, flags=0, default=None, lo=None, hi=None, **rules):
    plan = FieldPlan()
    plan.add(name, code, container, flags, default, lo, hi, rules.pop("min_length", -1),
             rules.pop("max_length", -1), **rules)
    return plan


class TestFieldPlanRepr:
    def test_empty(self):
        assert repr(FieldPlan()) == "<FieldPlan: 0 fields>"

    def test_one_line_per_field(self):
        plan = FieldPlan()
        plan.add("name", TypeCode.STR, NONE, REQUIRED | FieldFlags.TRIM, None, None, None, 1, 50)
        plan.add("age", TypeCode.INT, NONE, REQUIRED, None, 0, 150, -1, -1)
        plan.add("email", TypeCode.STR, NONE, REQUIRED, None, None, None, 3, 254, pattern=re.compile(r"\A\S+\Z"))
        plan.add("price", TypeCode.DECIMAL, NONE, REQUIRED, None, decimal.Decimal("0.01"), None, -1, -1,
                 max_digits=8, decimal_places=2)
        plan.add("tags", TypeCode.STR, ContainerKind.LIST, FieldFlags.HAS_DEFAULT, [], None, None, -1, -1,
                 min_items=0, max_items=5)
        assert repr(plan) == (
            "<FieldPlan: 5 fields\n"
            "  name: STR, REQUIRED|TRIM, min_length=1, max_length=50\n"
            "  age: INT, REQUIRED, min_value=0, max_value=150\n"
            "  email: STR, REQUIRED, min_length=3, max_length=254, pattern\n"
            "  price: DECIMAL, REQUIRED, min_value=Decimal('0.01'), max_digits=8, decimal_places=2\n"
            "  tags: LIST of STR, HAS_DEFAULT, min_items=0, max_items=5>")

    @pytest.mark.parametrize("field, line", [
        (dict(name=7), "<int>: STR"),
        (dict(name=LoudName("city")), "city: STR"),
        (dict(name=LoudName("two words")), "'two words': STR"),
        (dict(name="line\nbreak"), "'line\\nbreak': STR"),
        (dict(name="it's"), '"it\'s": STR'),
        (dict(name="prénom"), "'prénom': STR"),
        (dict(name="bad\udc80"), "'bad\\udc80': STR"),
        (dict(name=""), "'': STR"),
        (dict(code=12, container=9, flags=0x81), "f: container 9 of code 12, REQUIRED|0x80"),
        (dict(code=TypeCode.UNSUPPORTED, container=ContainerKind.DICT, max_keys=3),
         "f: DICT of UNSUPPORTED, max_keys=3"),
        (dict(code=TypeCode.INT, lo=True, hi=10 ** 5000, multiple_of=0.5),
         "f: INT, min_value=<bool>, max_value=<int>, multiple_of=0.5"),
        (dict(code=TypeCode.DECIMAL, lo=Price("1"), hi=decimal.Decimal("NaN")),
         "f: DECIMAL, min_value=<Price>, max_value=Decimal('NaN')"),
        (dict(code=TypeCode.CHOICE, choices=frozenset({"red", 1})), "f: CHOICE, choices (2 values)"),
        (dict(code=TypeCode.CHOICE, choices={"red"}), "f: CHOICE, choices (1 value)"),
        (dict(code=TypeCode.ENUM, enum_cls=Color, enum_by_value={"red": Color.RED},
              enum_by_name={"RED": Color.RED}), "f: ENUM, enum_cls=Color"),
        (dict(code=TypeCode.ENUM, enum_cls="Color", enum_by_value={}, enum_by_name={}), "f: ENUM, enum_cls=<str>"),
    ], ids=["int-name", "str-subclass", "subclass-spaces", "newline", "quote", "non-ascii", "surrogate", "empty",
            "unknown-codes", "dict", "odd-numbers", "decimals", "choices", "one-choice", "enum", "enum-not-a-class"])
    def test_odd_content(self, field, line):
        # Built here, not in the table: a plan alive at exit is reported as a leak.
        assert repr(one_field(**field)) == f"<FieldPlan: 1 field\n  {line}>"

    def test_default_value_is_not_shown(self):
        plan = one_field("token", flags=FieldFlags.HAS_DEFAULT, default="s3cr3t-default")
        assert repr(plan) == "<FieldPlan: 1 field\n  token: STR, HAS_DEFAULT>"

    def test_nested_plans_by_their_size(self):
        assert repr(one_field(code=TypeCode.NESTED, nested_plan=one_field())) == \
            "<FieldPlan: 1 field\n  f: NESTED, nested_plan (1 field)>"
        plan = one_field("a")
        plan.add("self", TypeCode.NESTED, ContainerKind.LIST, 0, None, None, None, -1, -1, nested_plan=plan)
        assert repr(plan).endswith("\n  self: LIST of NESTED, nested_plan (2 fields)>")


class TestRowPlanRepr:
    def test_empty(self):
        assert repr(RowPlan()) == "<RowPlan: 0 columns>"

    def test_one_line_per_column(self):
        plan = RowPlan()
        plan.set_model(object, print, "User")
        plan.add("id", "id", TypeCode.INT, 0)
        plan.add("joined", "joined", TypeCode.DATE, ColumnFlags.NULLABLE)
        plan.add("team_id", "team", TypeCode.INT, ColumnFlags.FK_WRAP | ColumnFlags.NULLABLE)
        plan.add(LoudName("x"), "y z", 200, 0x84)
        assert repr(plan) == (
            "<RowPlan for User: 4 columns\n"
            "  id: INT\n"
            "  joined: DATE, NULLABLE\n"
            "  team_id -> team: INT, FK_WRAP|NULLABLE\n"
            "  x -> 'y z': code 200, 0x84>")

    def test_model_name_as_text(self):
        plan = RowPlan()
        plan.set_model(object, print, "app.User model")
        assert repr(plan) == "<RowPlan for 'app.User model': 0 columns>"
