"""Uses an installed wheel the way an application would and checks that the
libyyjson it runs on is the copy inside the wheel.

Run by check-wheel.sh with the paths of the hidden system libraries as
arguments; exits non-zero with a message on the first failed check.
"""

import ctypes
import importlib.metadata
import pathlib
import sys
import uuid


def check(cond: object, what: str) -> None:
    if not cond:
        sys.exit(f"wheel check failed: {what}")


hidden = [pathlib.Path(p) for p in sys.argv[1:]]
for path in hidden:
    check(path.stat().st_size == 0, f"{path} is still visible")
if hidden:
    try:
        ctypes.CDLL("libyyjson.so.0")
    except OSError:
        pass
    else:
        check(False, "the system libyyjson.so.0 can still be loaded")

import tessaro  # noqa: E402
from tessaro import _json, _plancore  # noqa: E402

site = pathlib.Path(tessaro.__file__).resolve().parent.parent
check(site.is_relative_to(pathlib.Path(sys.prefix).resolve()), f"tessaro imported from {site}")
for mod in (_json, _plancore):
    check(pathlib.Path(mod.__file__).resolve().parent == site / "tessaro", f"{mod.__name__} from {mod.__file__}")
check(tessaro.__version__ == importlib.metadata.version("tessaro-native"), "__version__ differs from metadata")
for stub in ("py.typed", "_json.pyi", "_plancore/__init__.pyi", "_plancore/TypeCode.pyi"):
    check((site / "tessaro" / stub).is_file(), f"{stub} missing from the wheel")

# Both modules at work, including the paths that go through yyjson.
doc = {"id": 2**70, "name": "Zoë", "tags": [1, 2.5, None, True]}
check(_json.loads(_json.dumps(doc)) == doc, "dumps/loads round trip")
try:
    _json.loads(b'{"a": 1,}')
except ValueError as exc:
    check("column" in str(exc), f"reader error message {exc}")
else:
    check(False, "loads accepted a trailing comma")

text = "12345678-1234-5678-1234-567812345678"
check(_plancore.uuid_from_string(text) == uuid.UUID(text), "uuid_from_string")
check(_plancore.convert(_plancore.TypeCode.INT, "42") == 42, "convert")

plan = _plancore.FieldPlan()
plan.add("n", _plancore.TypeCode.INT, _plancore.ContainerKind.NONE, _plancore.FieldFlags.REQUIRED,
         None, 0, 10, -1, -1)
check(plan.execute({"n": 3}) == {"n": 3}, "FieldPlan accepts")
check(plan.execute({"n": 11}) is None, "FieldPlan falls back")

# The wheel is installed without dependencies: tessaro.plans must work
# without annotated-types for a class that uses none of its markers.
import dataclasses  # noqa: E402

from tessaro import plans  # noqa: E402


@dataclasses.dataclass
class Point:
    x: int
    y: int = 0


check(repr(plans.field_plan(Point)) == "<FieldPlan: 2 fields\n  x: INT, REQUIRED\n  y: INT, HAS_DEFAULT>",
      "field_plan of a dataclass")


class Row:
    pass


rows = _plancore.RowPlan()
rows.set_model(Row, lambda *a, **k: None, "Row")
rows.add("id", "id", _plancore.TypeCode.INT, 0)
(inst,) = rows.execute([{"id": 7}])
check(inst.id == 7 and inst._original_values == {"id": 7}, "RowPlan hydrates")

# The loader must have mapped exactly the bundled copy.
with open("/proc/self/maps") as maps:
    mapped = {line.split()[-1] for line in maps if "libyyjson" in line}
bundled = (site / "tessaro_native.libs").resolve()
check(mapped, "no libyyjson mapped at all")
for path in mapped:
    check(pathlib.Path(path).parent == bundled, f"{path} is not the bundled copy")

print(f"wheel check passed: {len(hidden)} system copies hidden; libyyjson mapped from {', '.join(sorted(mapped))}")
