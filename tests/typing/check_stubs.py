"""Compares the shipped stubs with the bindings that they describe.

For every function and method that nanobind binds, the signature it reports at
run time (``__nb_signature__``: parameter names and kinds, annotations,
defaults, result, docstring) must equal the stub's, so must each class's
docstring, and the stubs must name exactly the functions, classes, methods and
constants the modules have.
Annotations are compared as fully qualified names, so ``Any`` under
``from typing import Any`` equals the runtime's ``typing.Any``.

    python check_stubs.py [STUB_DIR]

STUB_DIR is a folder laid out like the installed package (``_json.pyi``,
``_plancore/__init__.pyi``, ...); it defaults to the installed package. Exits
with 1 and one line per difference.
"""

import ast
import importlib
import inspect
import pathlib
import sys
import types

MODULES = {"tessaro._json": "_json.pyi", "tessaro._plancore": "_plancore/__init__.pyi"}


class Qualify(ast.NodeTransformer):
    """Rewrites names bound by the stub's imports to their dotted origin."""

    def __init__(self, aliases):
        self.aliases = aliases

    def visit_Name(self, node):
        target = self.aliases.get(node.id)
        return ast.parse(target, mode="eval").body if target else node


def imported_names(tree):
    aliases = {}
    for node in tree.body:
        if isinstance(node, ast.Import):
            for a in node.names:
                aliases[a.asname or a.name.split(".")[0]] = a.name if a.asname else a.name.split(".")[0]
        elif isinstance(node, ast.ImportFrom):
            for a in node.names:
                aliases[a.asname or a.name] = f"{node.module}.{a.name}"
    return aliases


def shape(fn, aliases):
    """A comparable rendering of one def: parameters, result, docstring."""

    def text(node):
        return None if node is None else ast.unparse(Qualify(aliases).visit(node))

    a = fn.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    params = [("positional-only" if i < len(a.posonlyargs) else "positional", p.arg, text(p.annotation), text(d))
              for i, (p, d) in enumerate(zip(positional, defaults))]
    if a.vararg:
        params.append(("*", a.vararg.arg, text(a.vararg.annotation), None))
    params += [("keyword-only", p.arg, text(p.annotation), text(d)) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        params.append(("**", a.kwarg.arg, text(a.kwarg.annotation), None))
    doc = ast.get_docstring(fn)
    return {"parameters": params, "result": text(fn.returns), "docstring": doc.strip() if doc else None}


def runtime_shapes(obj):
    """One shape per overload, from the signature text that nanobind reports."""
    shapes = []
    for sig, doc, defaults in obj.__nb_signature__:
        for i, value in enumerate(defaults or ()):
            override = f"\\={i}"
            sig = sig.replace(override, value, 1) if isinstance(value, str) and override in sig \
                else sig.replace(f"\\{i}", repr(value), 1)
        fn = ast.parse(sig + ":\n    pass").body[0]
        got = shape(fn, {})
        got["docstring"] = doc.strip() if doc else None
        shapes.append(got)
    return shapes


def stub_shapes(defs, aliases):
    return [shape(fn, aliases) for fn in defs]


def compare(where, runtime, stub, problems):
    for name in sorted(runtime.keys() | stub.keys()):
        if name not in stub:
            problems.append(f"{where}.{name}: bound at run time, missing from the stub")
        elif name not in runtime:
            problems.append(f"{where}.{name}: in the stub, not bound at run time")
        elif runtime[name] != stub[name]:
            problems.append(f"{where}.{name}: runtime {runtime[name]} != stub {stub[name]}")


def defs_by_name(body):
    out = {}
    for node in body:
        if isinstance(node, ast.FunctionDef):
            out.setdefault(node.name, []).append(node)
    return out


def check_module(name, stub_path, problems):
    module = importlib.import_module(name)
    tree = ast.parse(stub_path.read_text(), filename=str(stub_path))
    aliases = imported_names(tree)
    nb_func = type(module.noop)

    doc = ast.get_docstring(tree)
    if (doc or "").strip() != (module.__doc__ or "").strip():
        problems.append(f"{name}: module docstring differs")

    # The coverage build's injector is private, so the generator leaves it out.
    funcs = {k: runtime_shapes(v) for k, v in vars(module).items()
             if type(v) is nb_func and k != "_native_alloc_faults"}
    stub_funcs = {k: stub_shapes(v, aliases) for k, v in defs_by_name(tree.body).items()}
    compare(name, funcs, stub_funcs, problems)

    classes = {k: v for k, v in vars(module).items() if isinstance(v, type)}
    stub_classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    compare(name, {k: "class" for k in classes}, {k: "class" for k in stub_classes}, problems)
    for cname in classes.keys() & stub_classes.keys():
        if (ast.get_docstring(stub_classes[cname]) or "") != inspect.cleandoc(classes[cname].__doc__ or ""):
            problems.append(f"{name}.{cname}: class docstring differs")
        methods = {k: runtime_shapes(v) for k, v in vars(classes[cname]).items() if hasattr(v, "__nb_signature__")}
        stub_methods = {k: stub_shapes(v, aliases) for k, v in defs_by_name(stub_classes[cname].body).items()}
        compare(f"{name}.{cname}", methods, stub_methods, problems)

    groups = {k: v for k, v in vars(module).items() if isinstance(v, types.ModuleType)}
    for gname, group in groups.items():
        constants = {k: ("int", v) for k, v in vars(group).items() if not k.startswith("__")}
        gpath = stub_path.parent / f"{gname}.pyi"
        if not gpath.exists():
            problems.append(f"{name}.{gname}: no stub {gpath.name}")
            continue
        gtree = ast.parse(gpath.read_text(), filename=str(gpath))
        stub_constants = {n.target.id: (ast.unparse(n.annotation), ast.literal_eval(n.value))
                          for n in gtree.body if isinstance(n, ast.AnnAssign)}
        compare(f"{name}.{gname}", constants, stub_constants, problems)
        if (ast.get_docstring(gtree) or "").strip() != (group.__doc__ or "").strip():
            problems.append(f"{name}.{gname}: docstring differs")


def main(argv):
    import tessaro

    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(tessaro.__file__).parent
    problems = []
    for name, rel in MODULES.items():
        path = root / rel
        if not path.exists():
            problems.append(f"{name}: no stub at {path}")
            continue
        check_module(name, path, problems)
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"stubs in {root} match the bindings")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
