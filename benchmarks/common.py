"""What the benchmark scripts share: the documents, interleaved best-of-N
timing, the one ratio convention, correctness marks, the closing summary and
the JSON record that report.py turns into the table and the chart.

Ratio convention, everywhere: peer time / tessaro time. Above 1 means tessaro
is faster by that factor; below 1 means the peer is faster.
"""

import argparse
import gc
import importlib
import json
import math
import pathlib
import platform
import sys
import time

# Outputs are judged by the test suite's reference model.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import reference_model as model  # noqa: E402

OK = "ok"
same = model.same  # equal values of identical types, all the way down, order included


def arguments(doc, extra=None):
    """The options every script takes; `extra` adds the script's own."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", type=pathlib.Path, metavar="DIR",
                    help="use the *.json documents of DIR instead of the generated corpus")
    ap.add_argument("--quick", action="store_true", help="fewer, shorter rounds (what `make bench` uses)")
    ap.add_argument("--rounds", type=int, help="timed rounds per contender; the best one counts")
    ap.add_argument("--json", type=pathlib.Path, dest="json_out", metavar="FILE",
                    help="also write the measurements to FILE")
    if extra:
        extra(ap)
    args = ap.parse_args()
    if args.rounds is None:
        args.rounds = 15 if args.quick else 25
    # Short batches, many rounds: on a shared machine a short batch is more likely to run unpreempted.
    args.batch_seconds = 0.003 if args.quick else 0.02
    return args


def optional(name):
    """A peer's module, or None when the bench extra is not installed."""
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def installed(contenders, peers):
    """contenders, then each of peers (name: (module or None, maker of the
    contender)) whose module is installed; the others are reported as skipped."""
    missing = sorted(name for name, (module, _) in peers.items() if module is None)
    if missing:
        print(f"not installed, skipped: {', '.join(missing)} (pip install '.[bench]')", file=sys.stderr)
    contenders.update((name, make()) for name, (module, make) in peers.items() if module is not None)
    return contenders


def documents(folder):
    """(name, JSON bytes) pairs: the generated corpus, or every *.json of `folder`."""
    if folder is None:
        from corpus import generate
        return sorted(generate().items())
    files = sorted(pathlib.Path(folder).glob("*.json"))
    if not files:
        sys.exit(f"no *.json documents in {folder}")
    return [(f.name, f.read_bytes()) for f in files]


def outcome(check):
    """Runs a correctness check: "ok", "WRONG", or the error a contender raised."""
    try:
        return OK if check() else "WRONG"
    except Exception as exc:  # a contender that cannot handle the input at all
        return f"error: {type(exc).__name__}"


# CPU time of this process: on a shared machine, time spent waiting for a core
# would otherwise land on whichever contender happened to be running.
clock = time.process_time


def _batch(fn, number, keep):
    gc.collect()
    if not keep:
        start = clock()
        for _ in range(number):
            fn()
        return (clock() - start) / number
    kept = []
    start = clock()
    for _ in range(number):
        kept.append(fn())
    elapsed = clock() - start
    del kept  # freeing the results stays outside the timed region
    return elapsed / number


def interleaved_best(contenders, rounds, batch_seconds, keep_results=False):
    """Best time per call of each zero-argument callable. Every round times each
    contender once, in turn, so that load from other processes hits all alike.
    With keep_results, results are freed only after the clock has stopped."""
    numbers = {}
    for name, fn in contenders.items():
        once = _batch(fn, 1, keep_results)
        numbers[name] = max(1, int(batch_seconds / max(once, 1e-9)))
    best = dict.fromkeys(contenders, math.inf)
    for _ in range(rounds):
        for name, fn in contenders.items():
            best[name] = min(best[name], _batch(fn, numbers[name], keep_results))
    return best


def fmt_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def versions():
    found = {"python": platform.python_version()}
    for name in ("orjson", "msgspec", "pydantic_core"):
        try:
            found[name] = __import__(name).__version__
        except ImportError:
            pass
    return found


class Results:
    """Times and correctness of every contender for each case of one benchmark."""

    def __init__(self, bench, title, args, ours="tessaro"):
        self.bench, self.title, self.args, self.ours = bench, title, args, ours
        self.rows = []  # (case, contender, seconds or None, status)

    def add(self, case, contender, seconds, status):
        self.rows.append((case, contender, None if status != OK else seconds, status))

    def contenders(self):
        return list(dict.fromkeys(c for _, c, _, _ in self.rows))

    def cases(self):
        return list(dict.fromkeys(case for case, _, _, _ in self.rows))

    def get(self, case, contender):
        return next(((t, s) for c, n, t, s in self.rows if c == case and n == contender), (None, None))

    def ratio(self, case, peer):
        ours, _ = self.get(case, self.ours)
        theirs, _ = self.get(case, peer)
        return theirs / ours if ours and theirs else None

    def report(self):
        """Prints the table and the summary, writes the JSON record; returns the exit status."""
        names = self.contenders()
        peers = [n for n in names if n != self.ours]
        width = max(len(c) for c in self.cases()) + 2
        col = max(12, max(len(p) for p in peers) + 3) if peers else 12
        print(f"\n{self.title}\nbest of {self.args.rounds} interleaved rounds; ratio = peer time / "
              f"{self.ours} time (above 1: {self.ours} faster)")
        print(f"{'case':<{width}}" + "".join(f"{n:>16}" for n in names) + "".join(f"{'/' + p:>{col}}" for p in peers))
        for case in self.cases():
            line = f"{case:<{width}}"
            for n in names:
                t, s = self.get(case, n)
                line += f"{fmt_time(t) if s == OK else (s or '-')[:15]:>16}"
            for p in peers:
                r = self.ratio(case, p)
                line += f"{f'{r:.2f}x' if r else '-':>{col}}"
            print(line)
        print(f"summary ({self.bench}):")
        for p in peers:
            ratios = [r for r in (self.ratio(c, p) for c in self.cases()) if r]
            if ratios:
                gmean = math.exp(sum(map(math.log, ratios)) / len(ratios))
                print(f"  against {p}: geometric mean {gmean:.2f}x over {len(ratios)} case(s), "
                      f"range {min(ratios):.2f}x to {max(ratios):.2f}x")
        bad = [(c, n, s) for c, n, _, s in self.rows if s != OK]
        for case, name, status in bad:
            print(f"  {name} on {case}: {status}")
        if not bad:
            print("  every contender's output was correct")
        if self.args.json_out:
            self.save(self.args.json_out)
        return 1 if any(n == self.ours for _, n, _ in bad) else 0

    def save(self, path):
        record = {
            "bench": self.bench, "title": self.title, "ours": self.ours, "rounds": self.args.rounds,
            "quick": self.args.quick, "data": str(self.args.data) if self.args.data else "generated corpus",
            "versions": versions(),
            "rows": [{"case": c, "contender": n, "seconds": t, "status": s} for c, n, t, s in self.rows],
        }
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(record, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")
