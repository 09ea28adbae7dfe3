"""Both modules load only in the main interpreter.

Each case runs in a fresh process, because which interpreter imports a module
first is decided once per process.
"""

import subprocess
import sys
import textwrap

import pytest

# isolated-unchecked: an isolated interpreter that turns off the interpreter's own
# extension check, so that the modules' check is what refuses.
LAYOUTS = ["legacy", "isolated", "isolated-unchecked"]
ORDERS = [
    "main-first",  # main imports and uses the module, then a sub-interpreter tries
    "sub-first",  # the first attempt of the process is in a sub-interpreter, destroyed before main imports
    "sub-first-alive",  # main imports while the refused sub-interpreter still exists
]

MAIN_CHECKS = {
    "_plancore": """
        import datetime, decimal, uuid
        text = "6f1c2d3e-4b5a-4c6d-8e9f-0a1b2c3d4e5f"
        u = m.uuid_from_string(text)
        assert type(u) is uuid.UUID and u == uuid.UUID(text), u
        try:
            m.convert(m.TypeCode.UUID, "not a uuid")
        except ValueError as e:
            assert str(e) == "badly formed hexadecimal UUID string", e
        else:
            raise AssertionError("no ValueError")
        assert m.convert(m.TypeCode.DATE, "2024-02-29") == datetime.date(2024, 2, 29)
        assert m.convert(m.TypeCode.DECIMAL, "1.25") == decimal.Decimal("1.25")
        assert m.convert(m.TypeCode.JSON, '{"a": [1]}') == {"a": [1]}
        plan = m.FieldPlan()
        plan.add("d", m.TypeCode.DATETIME, 0, 0, None, None, None, -1, -1)
        assert plan.execute({"d": "2024-01-02T03:04:05"}) == {"d": datetime.datetime(2024, 1, 2, 3, 4, 5)}
    """,
    "_json": """
        assert m.dumps({"a": [1, 2.5, None, "é"]}) == '{"a":[1,2.5,null,"é"]}'.encode()
        assert m.loads(b'{"k": [1, 1e400, "x"]}') == {"k": [1, float("inf"), "x"]}
    """,
}

# Both scripts: the module used in the main interpreter, with its checks.
USE_IN_MAIN = '''def use_in_main():
    import importlib
    m = importlib.import_module("tessaro." + MOD)
    CHECKS
    print("main: ok", flush=True)

if ORDER == "main-first":
    use_in_main()'''

def script(text, mod):
    """text with the shared main-interpreter part and mod's checks filled in."""
    checks = textwrap.indent(textwrap.dedent(MAIN_CHECKS[mod]).strip(), " " * 4).lstrip()
    return text.replace("USE_IN_MAIN", USE_IN_MAIN).replace("CHECKS", checks)


SCRIPT = """
import sys
MOD, LAYOUT, ORDER = sys.argv[1:4]
if sys.version_info >= (3, 13):
    import _interpreters as I
    sub = I.create("legacy" if LAYOUT == "legacy" else "isolated")
elif sys.version_info >= (3, 12):
    import _xxsubinterpreters as I
    sub = I.create(isolated=LAYOUT != "legacy")
else:
    import _xxsubinterpreters as I
    sub = I.create()

ATTEMPT = '''
import sys
import tessaro
if "UNCHECKED":
    import _imp
    _imp._override_multi_interp_extensions_check(-1)
for attempt in range(2):
    try:
        import tessaro.MOD
    except ImportError as e:
        print("sub:", type(e).__name__, e.name, str(e), flush=True)
    else:
        print("sub: loaded", flush=True)
print("sub: left in sys.modules:", "tessaro.MOD" in sys.modules, flush=True)
'''.replace("MOD", MOD).replace('"UNCHECKED"', str(LAYOUT == "isolated-unchecked"))

USE_IN_MAIN
failure = I.run_string(sub, ATTEMPT)
assert failure is None, failure
if ORDER == "sub-first-alive":
    use_in_main()
I.destroy(sub)
use_in_main()
"""


def run_case(mod, layout, order):
    code = script(SCRIPT, mod)
    return subprocess.run(
        [sys.executable, "-c", code, mod, layout, order], capture_output=True, text=True, timeout=120
    )


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("mod", ["_plancore", "_json"])
def test_refused_outside_the_main_interpreter(mod, layout, order):
    if layout != "legacy" and sys.version_info < (3, 12):
        pytest.skip("3.11 has one sub-interpreter layout")
    proc = run_case(mod, layout, order)
    assert proc.returncode == 0, proc.stderr[-3000:]
    if layout == "isolated":  # refused by the interpreter, before the module's own check
        refusal = f"sub: ImportError None module tessaro.{mod} does not support loading in subinterpreters"
    else:
        refusal = (
            f"sub: ImportError tessaro.{mod} tessaro.{mod} cannot be loaded in a sub-interpreter: "
            "it supports only the main interpreter"
        )
    main_uses = {"main-first": 2, "sub-first": 1, "sub-first-alive": 2}[order]
    expected = [refusal, refusal, "sub: left in sys.modules: False"] + ["main: ok"] * main_uses
    if order == "main-first":
        expected = ["main: ok"] + expected[:-1]
    assert proc.stdout.splitlines() == expected
    assert proc.stderr == ""


# 3.14's public sub-interpreters (concurrent.interpreters) are isolated ones,
# which the interpreter itself refuses to load the modules into.
PUBLIC_SCRIPT = """
import sys
from concurrent import interpreters
MOD, ORDER = sys.argv[1:3]

USE_IN_MAIN
sub = interpreters.create()
for attempt in range(2):
    try:
        sub.exec("import tessaro." + MOD)
    except interpreters.ExecutionFailed as e:
        print("sub:", e.excinfo.type.__name__, e.excinfo.msg, flush=True)
    else:
        print("sub: loaded", flush=True)
sub.exec("import sys; print('sub: left in sys.modules:', 'tessaro." + MOD + "' in sys.modules, flush=True)")
if ORDER == "sub-first-alive":
    use_in_main()
sub.close()
use_in_main()
"""


@pytest.mark.skipif(sys.version_info < (3, 14), reason="concurrent.interpreters is new in 3.14")
@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("mod", ["_plancore", "_json"])
def test_refused_by_public_sub_interpreters(mod, order):
    proc = subprocess.run([sys.executable, "-c", script(PUBLIC_SCRIPT, mod), mod, order],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    refusal = f"sub: ImportError module tessaro.{mod} does not support loading in subinterpreters"
    main_uses = {"main-first": 2, "sub-first": 1, "sub-first-alive": 2}[order]
    expected = [refusal, refusal, "sub: left in sys.modules: False"] + ["main: ok"] * main_uses
    if order == "main-first":
        expected = ["main: ok"] + expected[:-1]
    assert proc.stdout.splitlines() == expected
    assert proc.stderr == ""
