import subprocess
import sys
import textwrap

import pytest

from tessaro import _json, _plancore


class TestDocstrings:
    def test_module_docs(self):
        assert _plancore.__doc__ == "Tessaro native data engine: batch hydration and validation plans."
        assert _json.__doc__ == "Tessaro native JSON engine: yyjson-backed decoding, direct-emit encoding."

    @pytest.mark.parametrize("mod", [_json, _plancore])
    def test_noop(self, mod):
        assert mod.noop() is None
        assert mod.noop.__doc__.endswith("Do nothing. Used to measure the Python<->native call cost.")
        with pytest.raises(TypeError):
            mod.noop(1)


GROUPS = {
    "TypeCode": (
        "Type codes shared by both plans.",
        dict(PASSTHROUGH=0, STR=1, INT=2, FLOAT=3, BOOL=4, DATE=5, DATETIME=6, TIME=7, DECIMAL=8,
             UUID=9, JSON=10, BYTES=11, DURATION=14, CHOICE=15, ENUM=17, NESTED=18, UNSUPPORTED=255),
    ),
    "ContainerKind": ("Container shapes for FieldPlan fields.", dict(NONE=0, LIST=1, SET=2, TUPLE=3, DICT=4)),
    "FieldFlags": (
        "Per-field flag bits for FieldPlan.",
        dict(REQUIRED=1, ALLOW_NULL=2, HAS_DEFAULT=4, READ_ONLY=8, TRIM=16, ALLOW_BLANK=32, DECIMAL_FROM_FLOAT=64),
    ),
    "ColumnFlags": ("Per-column flag bits for RowPlan.", dict(FK_WRAP=1, NULLABLE=2)),
}


@pytest.mark.parametrize("name", list(GROUPS))
def test_constant_groups(name):
    doc, members = GROUPS[name]
    group = getattr(_plancore, name)
    assert type(group) is type(sys)
    assert group.__doc__ == doc
    assert sys.modules[f"{_plancore.__name__}.{name}"] is group
    got = {k: v for k, v in vars(group).items() if not k.startswith("__")}
    assert got == members
    assert all(type(v) is int for v in got.values())


def run_isolated(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


@pytest.mark.parametrize(
    "patch, cause",
    [
        ("uuid.UUID = 42", "TypeError('uuid.UUID is not a type')"),
        ("import datetime; datetime.timedelta = 'x'", "TypeError('datetime.timedelta is not a type')"),
        ("del uuid.SafeUUID", "AttributeError"),
        ("import json; del json.loads", "AttributeError"),
    ],
)
def test_import_failure_is_chained(patch, cause):
    proc = run_isolated(
        f"""
        import uuid
        {patch}
        try:
            import tessaro._plancore
        except ImportError as e:
            print(str(e))
            print(repr(e.__cause__))
        """
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "Encountered an error while initializing the extension."
    assert lines[1].startswith(cause)


def test_retried_import_after_failure():
    proc = run_isolated(
        """
        import sys, uuid
        real = uuid.UUID
        uuid.UUID = 42
        try:
            import tessaro._plancore
        except ImportError:
            pass
        uuid.UUID = real
        sys.modules.pop("tessaro._plancore", None)
        import tessaro._plancore as p
        u = p.uuid_from_string("12345678123456781234567812345678")
        print(type(u) is real, u == real(int=0x12345678123456781234567812345678))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "True"]


def test_second_module_object_has_the_same_classes():
    proc = run_isolated(
        """
        import importlib.util
        import tessaro._plancore as first
        module_spec = importlib.util.find_spec("tessaro._plancore")
        second = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(second)
        print(second is not first, second.FieldPlan is first.FieldPlan, second.RowPlan is first.RowPlan)
        plan = second.FieldPlan()
        plan.add("v", second.TypeCode.INT, 0, 0, None, None, None, -1, -1)
        print(plan.execute({"v": "5"}), len(second.RowPlan()))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout.splitlines() == ["True True True", "{'v': 5} 0"]
