"""Decoding speed of tessaro._json.loads against json.loads and orjson.loads.

Every *.json document of the shared bench-data folder is read once as bytes and
decoded by each contender in the same process, in interleaved rounds; the best
round counts. Each contender's result is compared with json.loads before timing.
Peak memory of one decode is measured in a forked child (growth of the peak RSS)
and with tracemalloc (peak of the interpreter's own allocations).

    python benchmarks/bench_loads.py [--rounds N] [--target-seconds S] [FILE ...]
"""

import argparse
import gc
import json
import os
import resource
import sys
import time
import tracemalloc
from pathlib import Path

from tessaro import _json

try:
    import orjson
except ImportError:  # the bench extra is not installed
    orjson = None


def data_dir():
    repo = Path(__file__).resolve().parent.parent
    for candidate in (repo.parent / "shared" / "bench-data", Path("/work/shared/bench-data")):
        if candidate.is_dir():
            return candidate
    sys.exit("bench-data folder not found")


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


def peak_rss_growth_kib(fn, data):
    """Growth of the peak RSS while one decode runs, measured in a forked child."""
    read_fd, write_fd = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_fd)
        gc.collect()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        result = fn(data)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        del result
        os.write(write_fd, str(after - before).encode())
        os._exit(0)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        text = f.read()
    os.waitpid(pid, 0)
    return int(text)


def traced_peak_kib(fn, data):
    gc.collect()
    tracemalloc.start()
    result = fn(data)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    del result
    return peak // 1024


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
        memory = {name: (peak_rss_growth_kib(fn, data), traced_peak_kib(fn, data)) for name, fn in funcs.items()}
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

    print("\npeak memory of one decode, KiB: RSS growth in a fresh fork / tracemalloc peak")
    print(f"{'document':<22}" + "".join(f"{n:>20}" for n in names))
    for name, _, _, _, memory in rows:
        print(f"{name:<22}" + "".join(f"{memory[n][0]:>11} / {memory[n][1]:>6}" for n in names))

    print("\noutput equal to json.loads:")
    for name, _, _, status, _ in rows:
        print(f"  {name:<22}" + ", ".join(f"{n}: {status[n]}" for n in names))


if __name__ == "__main__":
    main()
