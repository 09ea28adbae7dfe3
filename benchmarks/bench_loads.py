"""Decoding speed of tessaro._json.loads against json.loads and orjson.loads.

Every *.json document of the shared bench-data folder is read once as bytes and
decoded by each contender in the same process, in interleaved rounds; the best
round counts. Each contender's result is compared with json.loads before timing.
Peak memory is the growth of the peak RSS over one decode in a fresh interpreter.

    python benchmarks/bench_loads.py [--rounds N] [--target-seconds S] [FILE ...]
"""

import argparse
import gc
import json
import subprocess
import sys
import time

from tessaro import _json
from common import data_dir

try:
    import orjson
except ImportError:  # the bench extra is not installed
    orjson = None




def contenders():
    found = {"tessaro": _json.loads, "json": json.loads}
    if orjson is not None:
        found["orjson"] = orjson.loads
    return found


def check(fn, data, expected):
    try:
        return "ok" if fn(data) == expected else "WRONG"
    except Exception as e:  # a contender that cannot decode the document
        return f"error: {type(e).__name__}"


def time_per_call(fn, data, number):
    gc.collect()
    start = time.perf_counter()
    for _ in range(number):
        fn(data)
    return (time.perf_counter() - start) / number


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
else:
    loads = json.loads
data = Path(sys.argv[2]).read_bytes()
loads(b'{"warm": [1, 2.5, "x"]}')
before = peak_kib()
result = loads(data)
print(peak_kib() - before)
"""


def peak_rss_growth_kib(name, path):
    """Growth of the peak RSS over one decode, in a fresh interpreter."""
    proc = subprocess.run([sys.executable, "-c", PEAK_PROBE, name, str(path)], capture_output=True, text=True)
    return int(proc.stdout) if proc.returncode == 0 else -1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--target-seconds", type=float, default=0.08, help="length of one timed batch")
    ap.add_argument("files", nargs="*", help="file names inside the bench-data folder")
    args = ap.parse_args()

    folder = data_dir()
    paths = [folder / name for name in args.files] if args.files else sorted(folder.glob("*.json"))
    funcs = contenders()
    names = list(funcs)

    rows = []
    for path in paths:
        data = path.read_bytes()
        expected = json.loads(data)
        status = {name: check(fn, data, expected) for name, fn in funcs.items()}
        # Batch size from json.loads, the slowest contender.
        once = time_per_call(json.loads, data, 1)
        number = max(1, int(args.target_seconds / max(once, 1e-7)))
        best = {name: float("inf") for name in names}
        for _ in range(args.rounds):
            for name in names:
                if status[name] == "ok":
                    best[name] = min(best[name], time_per_call(funcs[name], data, number))
        memory = {name: peak_rss_growth_kib(name, path) for name in names}
        rows.append((path.name, len(data), best, status, memory))

    print(f"python {sys.version.split()[0]}, orjson {orjson.__version__ if orjson else 'missing'}; "
          f"best of {args.rounds} rounds, times in ms per call")
    head = f"{'document':<22}{'KiB':>7}" + "".join(f"{n:>10}" for n in names)
    head += f"{'vs json':>9}{'vs orjson':>11}"
    print(head)
    for name, size, best, status, _ in rows:
        line = f"{name:<22}{size // 1024:>7}"
        line += "".join(f"{best[n] * 1e3:>10.3f}" if status[n] == "ok" else f"{status[n][:10]:>10}" for n in names)
        ours = best["tessaro"]
        line += f"{best['json'] / ours:>8.2f}x"
        line += f"{best['orjson'] / ours:>10.2f}x" if "orjson" in best and status["orjson"] == "ok" else f"{'-':>11}"
        print(line)

    print("\npeak RSS growth over one decode in a fresh interpreter, KiB (result kept alive)")
    print(f"{'document':<22}{'KiB':>7}" + "".join(f"{n:>10}" for n in names))
    for name, size, _, _, memory in rows:
        print(f"{name:<22}{size // 1024:>7}" + "".join(f"{memory[n]:>10}" for n in names))

    print("\noutput equal to json.loads:")
    for name, _, _, status, _ in rows:
        print(f"  {name:<22}" + ", ".join(f"{n}: {status[n]}" for n in names))


if __name__ == "__main__":
    main()
