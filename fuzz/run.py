"""Runs each fuzz harness for a fixed time against the fuzzing build.

Crash inputs are kept as fuzz/crashes/<harness>-crash-<sha1>; the working
corpus grows in build/fuzz-corpus/<harness>, seeded from fuzz/corpus/<harness>.
Exits non-zero when any harness found something.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HARNESSES = ("loads", "dumps", "convert", "uuid", "field_plan", "row_plan", "execute_json")
# A harness prints this when it is set up, just before its first input: one
# that dies after it died of an input it ran, one that dies before never ran.
READY = "harness ready: inputs follow"


def sanitizer_env():
    import atheris

    runtime = os.path.join(atheris.path(), "asan_with_fuzzer.so")
    if not os.path.exists(runtime):
        sys.exit(f"{runtime} is missing: atheris must be built from source with clang")
    env = dict(os.environ)
    env.update(
        LD_PRELOAD=runtime,
        # pymalloc off, so that ASan sees every object allocation: a native
        # read of a freed object is then a heap-use-after-free report with
        # both stacks, not a later SEGV. Each input takes 2.2 to 2.6 times as
        # long (fuzz/README.md).
        PYTHONMALLOC="malloc",
        # The frame-pointer unwinder for the fatal report: the default one
        # could crash on a SEGV at a wild pc (a freed object's type called),
        # killing the process before libFuzzer kept the input.
        ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:handle_segv=1:fast_unwind_on_fatal=1",
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1",
        PYTHONPATH=os.pathsep.join([HERE, env.get("PYTHONPATH", "")]),
    )
    return env


def run_one(name, seconds, env, log_dir, work=None):
    """Runs one harness; `work`, when given, holds a fresh corpus and the crash inputs."""
    corpus = os.path.join(work or os.path.join(ROOT, "build"), "fuzz-corpus", name)
    seeds = os.path.join(HERE, "corpus", name)
    crashes = os.path.join(work, "crashes") if work else os.path.join(HERE, "crashes")
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(crashes, exist_ok=True)
    cmd = [sys.executable, os.path.join(HERE, f"fuzz_{name}.py"),
           f"-max_total_time={seconds}", f"-artifact_prefix={crashes}/{name}-",
           "-print_final_stats=1", "-rss_limit_mb=4096", "-timeout=60", corpus]
    if os.path.isdir(seeds):
        cmd.append(seeds)
    if name == "loads":
        cmd.append(f"-dict={os.path.join(HERE, 'json.dict')}")
    log = os.path.join(log_dir, f"{name}.log")
    start = time.monotonic()
    with open(log, "w") as out:
        rc = subprocess.call(cmd, env=env, stdout=out, stderr=subprocess.STDOUT, cwd=ROOT)
    return rc, time.monotonic() - start, summary(log)


def summary(log):
    text = open(log, errors="replace").read()
    runs = re.findall(r"stat::number_of_executed_units: (\d+)", text)
    cov = re.findall(r"cov: (\d+) ft: (\d+)", text)
    modules = re.findall(r"INFO: Loaded (\d+) modules\s+\((\d+) inline 8-bit counters\)", text)
    found = re.findall(r"Test unit written to (\S+)", text)
    statuses = re.findall(r"^#(\d+)\s", text, re.M)
    return {
        "runs": int(runs[-1]) if runs else 0,
        "cov": cov[-1][0] if cov else "?",
        "ft": cov[-1][1] if cov else "?",
        "counters": "+".join(c for _, c in modules) or "?",
        "found": found,
        "ready": READY in text,
        "last_status": int(statuses[-1]) if statuses else 0,  # libFuzzer's count of inputs run
    }


def died_of(rc):
    """The signal's name when the harness died of one (a negative status, or
    over 128 through a shell), else None."""
    number = -rc if rc < 0 else rc - 128 if rc > 128 else 0
    if not number:
        return None
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--seconds", type=int, default=60, help="time per harness")
    ap.add_argument("--replay", metavar="FILE", help="run one kept input again, e.g. "
                    "fuzz/crashes/loads-crash-<sha1>; the harness comes from the name")
    ap.add_argument("harness", nargs="*", default=list(HARNESSES))
    args = ap.parse_args()
    env = sanitizer_env()
    if args.replay:
        name = next(h for h in sorted(HARNESSES, key=len, reverse=True)
                    if os.path.basename(args.replay).startswith(h + "-"))
        sys.exit(subprocess.call(
            [sys.executable, os.path.join(HERE, f"fuzz_{name}.py"), args.replay], env=env))
    log_dir = os.path.join(ROOT, "build", "fuzz-logs")
    os.makedirs(log_dir, exist_ok=True)
    failed = []
    print(f"{'harness':<11} {'seconds':>7} {'runs':>9} {'cov':>6} {'ft':>6}  counters  result")
    for name in args.harness:
        rc, took, s = run_one(name, args.seconds, env, log_dir)
        if rc == 0:
            result = "ok"
        elif s["found"]:
            result = "found " + " ".join(s["found"])
        elif died_of(rc) and s["ready"]:
            result = f"died of {died_of(rc)} after {s['last_status']} inputs, none kept"
        else:
            result = f"exit {rc}" + ("" if s["ready"] else " before its first input")
        print(f"{name:<11} {took:7.0f} {s['runs']:9d} {s['cov']:>6} {s['ft']:>6}  "
              f"{s['counters']:<8}  {result}", flush=True)
        if rc != 0:
            failed.append(name)
    if failed:
        print(f"findings in: {', '.join(failed)} (logs in {log_dir})")
        sys.exit(1)


if __name__ == "__main__":
    main()
