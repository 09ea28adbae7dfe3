"""Speed of tessaro._json.dumps against json.dumps and orjson.dumps.

Every document in bench-data is loaded once with the stdlib and encoded by
each contender in this one process; the table gives the best time per call
and the speed ratios. Each contender's output is checked: it must read back
(stdlib json) to an object equal to the document, and tessaro's must equal
the stdlib's compact text byte for byte wherever no float is written (float
layouts differ between libraries by design).

Usage: python benchmarks/bench_dumps.py [--repeat N] [--min-time SECONDS] [NAME ...]
"""

import argparse
import json
import sys
import time

from tessaro._json import dumps
from common import data_dir

try:
    import orjson
except ImportError:  # the bench extra is not installed
    orjson = None




def stdlib_dumps(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def best_time(fn, obj, repeat, min_time):
    loops = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(loops):
            fn(obj)
        elapsed = time.perf_counter() - t0
        if elapsed >= min_time / 4:
            break
        loops *= 2
    best = elapsed / loops
    for _ in range(repeat - 1):
        t0 = time.perf_counter()
        for _ in range(loops):
            fn(obj)
        best = min(best, (time.perf_counter() - t0) / loops)
    return best


def has_float(obj):
    stack = [obj]
    while stack:
        o = stack.pop()
        if isinstance(o, float):
            return True
        if isinstance(o, dict):
            stack.extend(o.values())
        elif isinstance(o, list):
            stack.extend(o)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--min-time", type=float, default=0.2)
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()

    contenders = {"tessaro": dumps, "json": stdlib_dumps}
    if orjson is not None:
        contenders["orjson"] = orjson.dumps
    else:
        print("orjson not installed: pip install '.[bench]'", file=sys.stderr)

    files = sorted(data_dir().glob("*.json"))
    if args.names:
        files = [f for f in files if f.stem in args.names]
    docs = [(f.stem, json.loads(f.read_text(encoding="utf-8"))) for f in files]

    head = f"{'document':<22}" + "".join(f"{name + ' us':>12}" for name in contenders)
    head += f"{'x json':>9}{'x orjson':>10}  correct"
    print(head)
    failed = False
    for name, doc in docs:
        times, marks = {}, []
        for cname, fn in contenders.items():
            out = fn(doc)
            raw = out.encode() if isinstance(out, str) else out
            ok = json.loads(raw) == doc
            if cname == "tessaro" and not has_float(doc):
                ok = ok and raw == stdlib_dumps(doc).encode()
            marks.append(f"{cname}={'ok' if ok else 'WRONG'}")
            failed |= cname == "tessaro" and not ok
        for cname, fn in contenders.items():
            times[cname] = best_time(fn, doc, args.repeat, args.min_time)
        row = f"{name:<22}" + "".join(f"{times[c] * 1e6:>12.1f}" for c in contenders)
        row += f"{times['json'] / times['tessaro']:>9.2f}"
        row += f"{times['orjson'] / times['tessaro']:>10.2f}" if orjson else f"{'-':>10}"
        print(row + "  " + " ".join(marks), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
