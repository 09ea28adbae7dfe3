"""Memory of tessaro._json.loads against json.loads on large documents.

Each document is generated from a fixed seed, written to a temporary file and
decoded once in a fresh interpreter per contender and input type (bytes, or
str read as text). Reported, in MiB:

- peak: growth of the process's peak RSS (VmHWM) over the call, result kept;
- kept: growth of the RSS from before the call to after it, result kept;
- utf8: for str input, what the input string itself grew by (its cached
  UTF-8 form, kept as long as the string lives).

    python benchmarks/bench_loads_memory.py [--scale N]
"""

import argparse
import json
import pathlib
import random
import subprocess
import sys
import tempfile

PROBE = """
import gc, json, sys
from pathlib import Path


def status_kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


name, path, kind = sys.argv[1:4]
if name == "tessaro":
    from tessaro._json import loads
else:
    loads = json.loads
data = Path(path).read_bytes()
if kind == "str":
    data = data.decode("utf-8")
loads('{"warm": [1, 2.5, "x"]}')
gc.collect()
size0 = sys.getsizeof(data)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets VmHWM to the current RSS, so reading the input does not count
rss0 = status_kib("VmRSS")
result = loads(data)
print(status_kib("VmHWM") - rss0, status_kib("VmRSS") - rss0, sys.getsizeof(data) - size0)
"""

NAMES = ["Ada", "Grace", "Linus", "Guido", "Barbara", "Ken", "Margaret", "Dennis"]
TEXT = ["café au lait", "Grüße aus Köln", "Привет, мир", "日本語のテキスト", "emoji 😀🎉", "plain ascii words"]


def records(rnd, n):
    """Many small objects that repeat the same eight keys."""
    return [{"id": i, "name": rnd.choice(NAMES), "email": f"user{i}@example.org", "active": rnd.random() < 0.5,
             "score": round(rnd.random() * 100, 3), "tags": [rnd.choice(NAMES).lower() for _ in range(3)],
             "created": f"2024-{1 + i % 12:02d}-{1 + i % 28:02d}T12:00:00Z", "note": None} for i in range(n)]


def floats(rnd, n):
    return [rnd.uniform(-1e6, 1e6) for _ in range(n)]


def text(rnd, n):
    """Long strings in several scripts: the str input has a UTF-8 form distinct from its text."""
    return [" ".join(rnd.choice(TEXT) for _ in range(12)) for _ in range(n)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scale", type=int, default=1, help="multiply document sizes")
    args = ap.parse_args()
    rnd = random.Random(20240611)
    docs = {"records": records(rnd, 200_000 * args.scale), "floats": floats(rnd, 2_000_000 * args.scale),
            "text": text(rnd, 150_000 * args.scale)}
    print(f"{'document':<10}{'MiB':>6}  {'input':<6}" + "".join(f"{c + ' ' + m:>15}" for c in ("json", "tessaro")
                                                              for m in ("peak", "kept", "utf8")))
    with tempfile.TemporaryDirectory() as tmp:
        for name, value in docs.items():
            path = pathlib.Path(tmp) / f"{name}.json"
            path.write_text(json.dumps(value, ensure_ascii=False), encoding="utf-8")
            size = path.stat().st_size / 2**20
            for kind in ("bytes", "str"):
                cells = []
                for contender in ("json", "tessaro"):
                    proc = subprocess.run([sys.executable, "-c", PROBE, contender, str(path), kind],
                                          capture_output=True, text=True, check=True)
                    peak, kept, utf8 = (int(v) for v in proc.stdout.split())
                    cells += [f"{peak / 1024:.1f}", f"{kept / 1024:.1f}", f"{utf8 / 2**20:.1f}"]
                print(f"{name:<10}{size:>6.1f}  {kind:<6}" + "".join(f"{c:>15}" for c in cells), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
