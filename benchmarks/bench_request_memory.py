"""Peak memory of validating one large request body (an order of nested
records, benchmarks/bench_request.py's), each contender in a fresh
interpreter: FieldPlan.execute_json, loads + FieldPlan.execute, msgspec's
typed decode and pydantic-core's validate_json. Reported in MiB: the growth
of the process's peak RSS (VmHWM) over the call, result kept.

    python benchmarks/bench_request_memory.py [--sizes KIB ...]
"""

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile

from bench_request import order_body

HERE = pathlib.Path(__file__).resolve().parent

PROBE = """
import gc, sys
from pathlib import Path
sys.path.insert(0, sys.argv[3])
import bench_request as b


def status_kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


name, path = sys.argv[1:3]
fn = {c: pair[1] for c, pair in b.validators().items()}[name]
data = Path(path).read_bytes()
fn(b'{"order": 1, "items": []}')
gc.collect()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets VmHWM to the current RSS, so reading the input does not count
rss0 = status_kib("VmRSS")
result = fn(data)
print(status_kib("VmHWM") - rss0)
"""

CONTENDERS = ("tessaro", "loads + execute", "msgspec", "pydantic-core")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=[1024, 4096], metavar="KIB")
    args = ap.parse_args()
    print(f"{'body':<10}" + "".join(f"{c:>18}" for c in CONTENDERS) + "   (peak growth, MiB)")
    with tempfile.TemporaryDirectory() as tmp:
        for kib in args.sizes:
            path = pathlib.Path(tmp) / f"order-{kib}.json"
            path.write_bytes(json.dumps(order_body(kib)).encode())
            cells = []
            for contender in CONTENDERS:
                proc = subprocess.run([sys.executable, "-c", PROBE, contender, str(path), str(HERE)],
                                      capture_output=True, text=True)
                cells.append(f"{int(proc.stdout) / 1024:.1f}" if proc.returncode == 0 else "not run")
            print(f"{str(kib) + ' KiB':<10}" + "".join(f"{c:>18}" for c in cells), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
