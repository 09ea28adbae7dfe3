"""tessaro._json.loads against json.loads, orjson.loads and msgspec.json.decode.

Each document is read once as bytes and decoded by every contender in one
process, in interleaved rounds. A contender's result is correct when it equals
json.loads of the same bytes, with the same types all the way down. Unless
--quick, the growth of the peak RSS over one decode in a fresh interpreter is
measured as well.

    python benchmarks/bench_loads.py [--data DIR] [--quick] [--rounds N] [--json FILE]
"""

import json
import subprocess
import sys
import tempfile

from common import Results, arguments, documents, installed, interleaved_best, optional, outcome, same
from tessaro._json import loads

orjson, msgspec = optional("orjson"), optional("msgspec")


def contenders():
    return installed({"tessaro": loads, "json": json.loads},
                     {"orjson": (orjson, lambda: orjson.loads),
                      "msgspec": (msgspec, lambda: msgspec.json.Decoder().decode)})


PEAK_PROBE = """
import json, sys
from pathlib import Path


def peak_kib():
    # VmHWM belongs to this process image; ru_maxrss would carry the parent's peak over exec.
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


name = sys.argv[1]
if name == "tessaro":
    from tessaro._json import loads
elif name == "orjson":
    from orjson import loads
elif name == "msgspec":
    from msgspec.json import decode as loads
else:
    loads = json.loads
data = Path(sys.argv[2]).read_bytes()
loads(b'{"warm": [1, 2.5, "x"]}')
before = peak_kib()
result = loads(data)
print(peak_kib() - before)
"""


def peak_rss_growth_kib(name, data):
    """Growth of the peak RSS over one decode, in a fresh interpreter (result kept alive)."""
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        f.write(data)
        f.flush()
        proc = subprocess.run([sys.executable, "-c", PEAK_PROBE, name, f.name], capture_output=True, text=True)
    return int(proc.stdout) if proc.returncode == 0 else None


def main():
    args = arguments(__doc__)
    funcs = contenders()
    results = Results("loads", "loads: JSON bytes to Python objects", args)
    memory = []
    for name, data in documents(args.data):
        expected = json.loads(data)
        status = {c: outcome(lambda fn=fn: same(fn(data), expected)) for c, fn in funcs.items()}
        ok = {c: (lambda fn=fn: fn(data)) for c, fn in funcs.items() if status[c] == "ok"}
        best = interleaved_best(ok, args.rounds, args.batch_seconds)
        for cname in funcs:
            results.add(name, cname, best.get(cname), status[cname])
        if not args.quick:
            memory.append((name, len(data), {c: peak_rss_growth_kib(c, data) for c in funcs}))
    if memory:
        print("\npeak RSS growth over one decode in a fresh interpreter, KiB (result kept alive)")
        print(f"{'document':<22}{'KiB':>7}" + "".join(f"{n:>10}" for n in funcs))
        for name, size, kib in memory:
            print(f"{name:<22}{size // 1024:>7}" + "".join(f"{kib[n] if kib[n] is not None else '-':>10}" for n in funcs))
    return results.report()


if __name__ == "__main__":
    sys.exit(main())
