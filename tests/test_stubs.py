"""The stub check (tests/typing/check_stubs.py) passes on the shipped stubs and
reports each kind of drift."""

import importlib.util
import pathlib
import shutil

import pytest

import tessaro

HERE = pathlib.Path(__file__).parent
module_spec = importlib.util.spec_from_file_location("check_stubs", HERE / "typing" / "check_stubs.py")
check_stubs = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(check_stubs)

INSTALLED = pathlib.Path(tessaro.__file__).parent
pytestmark = pytest.mark.skipif(
    not (INSTALLED / "_json.pyi").exists(), reason="this build ships no stubs (sanitizer and fuzzing builds)"
)


def run(root, capsys):
    code = check_stubs.main(["check_stubs.py", str(root)])
    return code, capsys.readouterr().out.splitlines()


def test_shipped_stubs_match(capsys):
    code, out = run(INSTALLED, capsys)
    assert (code, out) == (0, [f"stubs in {INSTALLED} match the bindings"])


BREAKS = [
    ("_json.pyi", "def loads(data: str | bytes | bytearray | memoryview) -> Any:",
     "def loads(data: int, strict: bool) -> int:", "tessaro._json.loads: runtime"),
    ("_json.pyi", "default: Callable[[Any], Any] | None = None", "default: Callable[[Any], Any] | None = 0",
     "tessaro._json.dumps: runtime"),
    ("_json.pyi", "def dumps(obj: Any,", "def dumps(value: Any,", "tessaro._json.dumps: runtime"),
    ("_json.pyi", "def dumps(obj: Any, default:", "def dumps(obj: Any, *, default:", "tessaro._json.dumps: runtime"),
    ("_json.pyi", '"""Parse JSON from bytes or str."""', '"""Parse JSON."""', "tessaro._json.loads: runtime"),
    ("_json.pyi", "def noop() -> None:", "def nop() -> None:", "tessaro._json.nop: in the stub, not bound"),
    ("_json.pyi", "from typing import Any", "from typing import Optional as Any", "tessaro._json.dumps: runtime"),
    ("_plancore/__init__.pyi", "def uuid_from_string(s: str) -> uuid.UUID | None:",
     "def uuid_from_string(s: str) -> uuid.UUID:", "tessaro._plancore.uuid_from_string: runtime"),
    ("_plancore/__init__.pyi", "pattern: re.Pattern[str] | None = None", "pattern: re.Pattern[bytes] | None = None",
     "tessaro._plancore.FieldPlan.add: runtime"),
    ("_plancore/__init__.pyi", "    def __len__(self) -> int: ...\n\n    def __repr__(self) -> str: ...\n\nclass RowPlan:",
     "    def __repr__(self) -> str: ...\n\nclass RowPlan:",
     "tessaro._plancore.FieldPlan.__len__: bound at run time, missing"),
    ("_plancore/__init__.pyi", "    the instances, or None to leave the batch", "    the instances, or raises",
     "tessaro._plancore.RowPlan: class docstring differs"),
    ("_plancore/__init__.pyi", "model_name: str) -> None", "model_name: str = '') -> None",
     "tessaro._plancore.RowPlan.set_model: runtime"),
    ("_plancore/__init__.pyi", "class RowPlan:", "class RowsPlan:", "tessaro._plancore.RowPlan: bound at run time"),
    ("_plancore/TypeCode.pyi", "UUID: int = 9", "UUID: int = 10", "tessaro._plancore.TypeCode.UUID: runtime"),
    ("_plancore/ColumnFlags.pyi", "NULLABLE: int = 2\n", "", "tessaro._plancore.ColumnFlags.NULLABLE: bound"),
]


@pytest.mark.parametrize("path, old, new, reported", BREAKS, ids=lambda v: v if len(v) < 30 else None)
def test_each_drift_is_reported(tmp_path, capsys, path, old, new, reported):
    root = tmp_path / "tessaro"
    shutil.copytree(INSTALLED, root, ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    stub = root / path
    text = stub.read_text()
    assert text.count(old) == 1
    stub.write_text(text.replace(old, new))
    code, out = run(root, capsys)
    assert code == 1
    assert any(line.startswith(reported) for line in out), out
