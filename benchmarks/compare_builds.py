"""Two builds of tessaro on the same benchmark cases: every case of
bench_dumps, bench_loads, bench_field_plan, bench_row_plan, bench_uuid and
bench_request, two of its orders and three of its wide plans, tessaro's side
only, each build in an interpreter of its own (e.g. a virtualenv with the
release wheel against one with the development build).

    python benchmarks/compare_builds.py PYTHON_A PYTHON_B [--rounds N] [--batch-ms MS] [--data DIR]
    python benchmarks/compare_builds.py PYTHON_A PYTHON_B --callgrind [--passes N] [--data DIR]

Timing: both interpreters stay up as workers and time one batch in turn,
rounds interleaved and the order within a round alternating, so that load
from other processes hits both alike; a batch is the same number of calls in
both. Each round gives a ratio, B time / A time (above 1: A faster); the
table shows the median of those ratios and the spread between the quartiles.

--callgrind: each worker runs under callgrind instead, and counts the
instructions of --passes calls of each case, after one warm-up call; those
counts do not depend on the machine's load. The per-case profiles stay in
--out for callgrind_annotate.

--data DIR: the dumps and loads cases are the *.json documents of DIR
instead of the generated corpus.
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent


# ---- worker side: runs in the interpreter whose tessaro is measured ----

def cases(data):
    """Case name -> (zero-argument callable, keep results alive while timed)."""
    sys.argv = sys.argv[:1]  # the benchmark modules parse nothing at import, but be safe
    import bench_field_plan as fp
    import bench_request as rq
    import bench_row_plan as rp
    import bench_uuid as bu
    import json as std_json

    from common import documents
    from tessaro._json import dumps, loads, native_default

    found = {}
    for name, text in documents(data):
        doc = std_json.loads(text)
        found[f"dumps {name}"] = ((lambda doc=doc: dumps(doc)), False)
        found[f"loads {name}"] = ((lambda text=text: loads(text)), False)

    payloads = fp.make_payloads(500)
    plan = fp.compile_plan(fp.FIELDS)

    def field_plan(execute=plan.execute):
        for p in payloads:
            execute(p)
    found["field_plan 12-field payload x500"] = (field_plan, False)

    rows = rp.build_rows(rp.feed_statuses(None), 10_000)
    for case, columns in rp.SCENARIOS.items():
        rplan = rp.native_plan(rp.Model, columns, rp.Related, "Tweet")
        found[f"row_plan {case}"] = ((lambda rplan=rplan: rplan.execute(rows)), True)

    import uuid as std_uuid
    from tessaro._plancore import uuid_from_string
    for case, spell in bu.SPELLINGS.items():
        texts = [spell(u) for u in bu.IDS]
        assert all(uuid_from_string(t) == std_uuid.UUID(t) for t in texts)
        found[f"uuid {case} x1000"] = (bu.batch(uuid_from_string, texts), False)

    bodies = [std_json.dumps(p, separators=(",", ":")).encode() for p in payloads]
    for case, hook in (("native_default", native_default), ("Python hook", rq.python_default)):
        request = rq.tessaro_path(hook)

        def run(request=request):
            for b in bodies:
                request(b)
        found[f"request {case} x500"] = (run, False)

    order_plan = fp.compile_plan(rq.ORDER).execute_json
    for kib in (64, 1024):
        body = std_json.dumps(rq.order_body(kib)).encode()
        found[f"order of {kib} KiB"] = ((lambda body=body: order_plan(body)), False)

    for fields, unread in ((12, 100_000), (1024, 1_000), (1024, 100_000)):
        wide = fp.compile_plan(rq.wide_fields(fields)).execute_json
        body = std_json.dumps(rq.wide_body(fields, unread), separators=(",", ":")).encode()
        found[f"wide {fields} fields, {unread} unread"] = ((lambda wide=wide, body=body: wide(body)), False)
    return found


def batch(fn, number, keep):
    import gc
    gc.collect()
    kept = [] if keep else None
    start = time.process_time()
    if keep:
        for _ in range(number):
            kept.append(fn())
    else:
        for _ in range(number):
            fn()
    elapsed = time.process_time() - start
    del kept
    return elapsed


def worker(data):
    """Line protocol on stdin/stdout: "names", or "time NAME NUMBER" -> seconds."""
    import tessaro._json
    found = cases(data)
    out = sys.stdout
    out.write(json.dumps({"module": tessaro._json.__file__}) + "\n")
    out.flush()
    for line in sys.stdin:
        cmd = json.loads(line)
        if cmd[0] == "names":
            reply = list(found)
        else:
            fn, keep = found[cmd[1]]
            reply = batch(fn, cmd[2], keep)
        out.write(json.dumps(reply) + "\n")
        out.flush()


def callgrind_worker(passes, data):
    """Under callgrind with --dump-before=getpgrp: os.getpgrp() closes one profile part."""
    import gc
    found = cases(data)
    labels = []
    for name, (fn, keep) in found.items():
        fn()  # warm-up: caches, interned strings, first-call set-up
        # Each case from an empty young generation, so that the collections
        # it pays for do not depend on what the cases before it left.
        gc.collect()
        os.getpgrp()
        kept = []
        for _ in range(passes):
            r = fn()
            if keep:
                kept.append(r)
        os.getpgrp()
        del kept
        labels.append(name)
    print(json.dumps(labels))


# ---- driver side ----

class Worker:
    def __init__(self, python, data):
        env = dict(os.environ, PYTHONPATH=str(HERE))
        self.proc = subprocess.Popen([python, "-u", str(pathlib.Path(__file__).resolve()), "--worker", *data],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
                                     cwd="/")
        self.module = json.loads(self.proc.stdout.readline())["module"]

    def ask(self, *cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def timed(args):
    a, b = Worker(args.python_a, args.data), Worker(args.python_b, args.data)
    print(f"A: {a.module}\nB: {b.module}\nload average before: {os.getloadavg()[0]:.2f}", flush=True)
    names = a.ask("names")
    assert names == b.ask("names")
    numbers = {}
    for name in names:
        once = min(a.ask("time", name, 1), b.ask("time", name, 1))
        numbers[name] = max(1, int(args.batch_ms / 1000 / max(once, 1e-7)))
    ratios = {n: [] for n in names}
    best = {n: [float("inf"), float("inf")] for n in names}
    for r in range(args.rounds):
        for name in names:
            order = (a, b) if r % 2 == 0 else (b, a)
            got = {id(w): w.ask("time", name, numbers[name]) for w in order}
            ta, tb = got[id(a)], got[id(b)]
            best[name] = [min(best[name][0], ta), min(best[name][1], tb)]
            if ta > 0 and tb > 0:
                ratios[name].append(tb / ta)
    a.close()
    b.close()
    print(f"load average after: {os.getloadavg()[0]:.2f}; {args.rounds} rounds, batches of about "
          f"{args.batch_ms} ms; ratio = B time / A time (above 1: A faster)\n")
    print(f"{'case':<40}{'A per call':>12}{'median':>9}{'quartiles':>15}{'best/best':>11}")
    meds = []
    for name in names:
        rs = sorted(ratios[name])
        q = statistics.quantiles(rs, n=4)
        per_call = statistics.median([best[name][0]]) / numbers[name]
        meds.append(statistics.median(rs))
        print(f"{name:<40}{per_call * 1e6:>10.1f}µs{meds[-1]:>9.3f}{f'{q[0]:.3f}-{q[2]:.3f}':>15}"
              f"{best[name][1] / best[name][0]:>11.3f}")
    gmean = statistics.geometric_mean(meds)
    print(f"\ngeometric mean of the medians: {gmean:.3f} over {len(meds)} cases, "
          f"range {min(meds):.3f} to {max(meds):.3f}")


def part_total(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise ValueError(f"no totals in {path}")


def counted(args):
    out = args.out
    if out.exists():
        shutil.rmtree(out)
    totals = {}
    for tag, python in (("A", args.python_a), ("B", args.python_b)):
        d = out / tag
        d.mkdir(parents=True)
        env = dict(os.environ, PYTHONPATH=str(HERE))
        proc = subprocess.run(["valgrind", "--tool=callgrind", "--dump-before=getpgrp",
                               f"--callgrind-out-file={d}/cg.out", python, "-u",
                               str(pathlib.Path(__file__).resolve()), "--callgrind-worker", str(args.passes),
                               *args.data],
                              capture_output=True, text=True, env=env, cwd="/", check=True)
        labels = json.loads(proc.stdout.strip().splitlines()[-1])
        parts = sorted(d.glob("cg.out.*"), key=lambda p: int(p.name.rsplit(".", 1)[1]))
        # Part 1 is start-up to the first marker; then (passes, gap to the next case's marker) pairs.
        timed_parts = parts[1::2][:len(labels)]
        totals[tag] = {}
        for label, part in zip(labels, timed_parts):
            slug = "".join(c if c.isalnum() else "_" for c in label)
            final = d / f"{slug}.callgrind"
            part.rename(final)
            totals[tag][label] = part_total(final) / args.passes
    print(f"instructions per call (callgrind, {args.passes} calls after one warm-up); ratio = B / A\n")
    print(f"{'case':<40}{'A':>14}{'B':>14}{'B / A':>8}")
    ratios = []
    for label in totals["A"]:
        ia, ib = totals["A"][label], totals["B"][label]
        ratios.append(ib / ia)
        print(f"{label:<40}{ia:>14,.0f}{ib:>14,.0f}{ratios[-1]:>8.3f}")
    print(f"\ngeometric mean: {statistics.geometric_mean(ratios):.3f} over {len(ratios)} cases, "
          f"range {min(ratios):.3f} to {max(ratios):.3f}; profiles in {out}")


def main():
    # A worker's last argument, when there is one, is the --data folder.
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        return worker(sys.argv[2] if len(sys.argv) > 2 else None)
    if len(sys.argv) > 2 and sys.argv[1] == "--callgrind-worker":
        return callgrind_worker(int(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else None)
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("python_a", metavar="PYTHON_A")
    ap.add_argument("python_b", metavar="PYTHON_B")
    ap.add_argument("--rounds", type=int, default=41)
    ap.add_argument("--batch-ms", type=float, default=20)
    ap.add_argument("--callgrind", action="store_true")
    ap.add_argument("--passes", type=int, default=3)
    ap.add_argument("--out", type=pathlib.Path, default=pathlib.Path("build/compare-callgrind"))
    ap.add_argument("--data", type=pathlib.Path, help="dumps and loads the *.json documents of DIR")
    args = ap.parse_args()
    args.out = args.out.resolve()
    # Passed on to the workers, which run from /.
    args.data = [str(args.data.resolve())] if args.data else []
    # The workers run from / so that no source tree shadows the installed package.
    for attr in ("python_a", "python_b"):
        exe = shutil.which(getattr(args, attr))
        if exe is None:
            ap.error(f"no interpreter {getattr(args, attr)}")
        setattr(args, attr, os.path.abspath(exe))
    return counted(args) if args.callgrind else timed(args)


if __name__ == "__main__":
    sys.exit(main())
