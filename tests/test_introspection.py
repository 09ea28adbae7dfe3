"""What help() and pydoc show of both modules: functions as functions with
their signatures and docstrings, classes with their docstrings."""

import inspect
import io
import os
import pydoc
import re
import subprocess
import sys

import pytest

from tessaro import _json, _plancore
from tessaro._plancore import FieldPlan, RowPlan

FUNCTIONS = {
    _json: {
        "dumps": "Serialise an object to JSON bytes.",
        "loads": "Parse JSON from bytes or str.",
        "native_default": "A default hook for dumps: ISO 8601 text for date, datetime and time, str() for UUID",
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
            assert f"{name}{inspect.signature(fn)} {doc}" in listed

    def test_signature_lines_as_annotated(self, page):
        module, found = page
        lines = flat(found["FUNCTIONS"])
        if module is _json:
            assert "loads(data: 'str | bytes | bytearray | memoryview') -> 'typing.Any'" in lines
            assert "dumps(obj: 'typing.Any', default: 'collections.abc.Callable[[typing.Any], " \
                   "typing.Any] | None' = None) -> 'bytes'" in lines
        else:
            assert "uuid_from_string(s: 'str') -> 'uuid.UUID | None'" in lines
            assert "convert(code: 'int', raw: 'typing.Any') -> 'typing.Any'" in lines

    def test_classes_with_docstrings_and_methods(self):
        found = sections(pydoc.render_doc(_plancore, renderer=pydoc.plaintext))
        classes = flat(found["CLASSES"])
        assert "class FieldPlan(builtins.object) | FieldPlan() -> 'None' | | A compiled plan that " \
               "validates request payloads" in classes
        assert "| execute(self, payload: 'dict[str, typing.Any]') -> 'dict[str, typing.Any] | None' " \
               "| Validate a payload." in classes
        assert "| set_model(self, model_cls: 'type'," in classes


class TestHelp:
    @pytest.mark.parametrize("module, name, doc", FUNCTION_CASES)
    def test_function(self, module, name, doc):
        text = help_text(getattr(module, name))
        head, signature, body = text.split("\n", 2)
        assert head == f"Help on function in module {module.__name__}:"
        assert flat(body).startswith(f"{name}{inspect.signature(getattr(module, name))} {doc}")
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
        assert shown in flat(help_text(method()))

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

