"""inspect.signature() answers for every public callable of both modules, with
the parameters of the shipped stubs, and the forwarders that carry the
signatures call exactly what they wrap."""

import ast
import inspect
import pathlib

import pytest

import tessaro
from tessaro import _json, _plancore

STUBS = {_json: "_json.pyi", _plancore: "_plancore/__init__.pyi"}
INSTALLED = pathlib.Path(tessaro.__file__).parent
# Sanitizer and fuzzing builds ship no stubs: their signatures are still made.
SHIPPED = (INSTALLED / STUBS[_json]).exists()
NO_STUBS = "this build ships no stubs (sanitizer and fuzzing builds)"
KINDS = {"posonly": inspect.Parameter.POSITIONAL_ONLY, "arg": inspect.Parameter.POSITIONAL_OR_KEYWORD,
         "kwonly": inspect.Parameter.KEYWORD_ONLY}


def stub_defs(module):
    """{qualified name: ast.FunctionDef} for the module's stub."""
    tree = ast.parse((INSTALLED / STUBS[module]).read_text())
    defs = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            defs[node.name] = node
        elif isinstance(node, ast.ClassDef):
            defs.update({f"{node.name}.{f.name}": f for f in node.body if isinstance(f, ast.FunctionDef)})
    return defs


def stub_parameters(fn):
    """(name, kind, default) per parameter; a default is its literal value."""
    a = fn.args
    out = []
    positional = [("posonly", p) for p in a.posonlyargs] + [("arg", p) for p in a.args]
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for (kind, p), d in zip(positional, defaults):
        out.append((p.arg, KINDS[kind], inspect.Parameter.empty if d is None else ast.literal_eval(d)))
    assert not a.vararg and not a.kwarg, "no binding takes *args or **kwargs"
    for p, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((p.arg, KINDS["kwonly"], inspect.Parameter.empty if d is None else ast.literal_eval(d)))
    return out


def public_callables():
    """(module, qualified name, object) for every public function, class and
    method, the constructors included."""
    found = []
    for module in STUBS:
        for name, value in vars(module).items():
            # A warning class and a record type are the interpreter's own kinds,
            # with their constructors.
            if name.startswith("_") or not callable(value) or \
                    (isinstance(value, type) and issubclass(value, (BaseException, tuple))):
                continue
            found.append((module, name, value))
            if isinstance(value, type):
                found += [(module, f"{name}.{m}", v) for m, v in vars(value).items()
                          if callable(v) and (not m.startswith("_") or m in ("__init__", "__len__", "__repr__"))]
    return found


CALLABLES = public_callables()


@pytest.mark.skipif(not SHIPPED, reason=NO_STUBS)
def test_every_stub_def_is_covered():
    for module in STUBS:
        assert set(stub_defs(module)) <= {name for m, name, _ in CALLABLES if m is module}


@pytest.mark.parametrize("module, name, obj", [pytest.param(*c, id=f"{c[0].__name__}.{c[1]}") for c in CALLABLES])
def test_signature_matches_stub(module, name, obj):
    sig = inspect.signature(obj)
    if not SHIPPED:
        pytest.skip(NO_STUBS)
    defs = stub_defs(module)
    if isinstance(obj, type):
        # A class is called as its constructor, without self.
        expected = stub_parameters(defs[f"{name}.__init__"])[1:]
    else:
        expected = stub_parameters(defs[name])
    assert [(p.name, p.kind, p.default) for p in sig.parameters.values()] == expected


@pytest.mark.parametrize("cls", [_plancore.FieldPlan, _plancore.RowPlan])
def test_class_answers_its_own_signature(cls):
    # Read before inspect's own class walk, which some 3.11 releases get wrong.
    assert cls.__signature__ == inspect.signature(cls.__init__).replace(
        parameters=list(inspect.signature(cls.__init__).parameters.values())[1:])
    assert not hasattr(cls(), "__signature__")


def test_bound_methods_drop_self():
    plan = _plancore.FieldPlan()
    unbound = inspect.signature(_plancore.FieldPlan.add)
    bound = inspect.signature(plan.add)
    assert list(unbound.parameters)[0] == "self"
    assert list(bound.parameters) == list(unbound.parameters)[1:]
    assert bound.bind("n", 1, 0, 0, None, None, None, -1, -1, max_keys=3).arguments["max_keys"] == 3


def test_bind_refuses_what_the_binding_refuses():
    sig = inspect.signature(_json.dumps)
    assert sig.bind({}, default=None).arguments == {"obj": {}, "default": None}
    with pytest.raises(TypeError):
        sig.bind()
    with pytest.raises(TypeError):
        _json.dumps()


class TestForwarders:
    def test_calls_reach_the_binding(self):
        plan = _plancore.FieldPlan()
        plan.add("n", _plancore.TypeCode.INT, 0, _plancore.FieldFlags.REQUIRED, None, None, None, -1, -1)
        assert _plancore.FieldPlan.add.__wrapped__ is not None
        assert plan.execute({"n": "7"}) == {"n": 7}
        assert _plancore.FieldPlan.execute(plan, {"n": 8}) == {"n": 8}
        assert len(plan) == 1 and _plancore.FieldPlan.__len__(plan) == 1
        assert _json.dumps(obj=[1]) == b"[1]"

    def test_names_and_docs_are_the_bindings(self):
        assert _json.dumps.__name__ == "dumps" and _json.dumps.__module__ == "tessaro._json"
        assert _plancore.FieldPlan.add.__qualname__ == "FieldPlan.add"
        # The docstring without nanobind's signature line, which inspect reports.
        assert _json.dumps.__doc__ == "Serialise an object to JSON bytes."
        assert _json.dumps.__wrapped__.__doc__.startswith("dumps(obj: typing.Any, default:")
        assert _json.dumps.__wrapped__.__doc__.endswith("\n\nSerialise an object to JSON bytes.")
        assert _json.dumps.__nb_signature__ == _json.dumps.__wrapped__.__nb_signature__

    def test_method_on_wrong_instance_is_refused(self):
        with pytest.raises(TypeError):
            _plancore.FieldPlan.execute(_plancore.RowPlan(), {})

    def test_cannot_be_made_or_changed_from_python(self):
        with pytest.raises(TypeError):
            type(_json.dumps)()
        with pytest.raises((AttributeError, TypeError)):
            _json.dumps.__signature__ = None
