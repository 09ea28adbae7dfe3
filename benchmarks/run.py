"""Runs every benchmark, then writes the Markdown table and the PNG chart.

    python benchmarks/run.py [--full] [--data DIR] [--out DIR]

Quick settings by default (a few minutes on a 2-core machine); --full uses
more and longer rounds and measures decoding memory as well. The records, the
table and the chart go to build/bench/ unless --out says otherwise (`make
bench` gives build/bench/X.Y/); the committed ones in benchmarks/results/ (and
benchmarks/results/X.Y/ for interpreters other than 3.11) change only through
`make bench-publish`.
"""

import argparse
import json
import os
import pathlib
import platform
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
SCRIPTS = ["bench_dumps.py", "bench_loads.py", "bench_field_plan.py", "bench_request.py", "bench_row_plan.py",
           "bench_uuid.py"]


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            return next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        return platform.processor() or "unknown"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--data", type=pathlib.Path, metavar="DIR")
    ap.add_argument("--out", type=pathlib.Path, default=HERE.parent / "build" / "bench")
    args = ap.parse_args()

    raw = args.out / "raw"
    raw.mkdir(parents=True, exist_ok=True)
    machine = {"cpu": cpu_model(), "cores": os.cpu_count(), "load_before": os.getloadavg()[0],
               "system": f"{platform.system()} {platform.release()}", "date": time.strftime("%Y-%m-%d")}
    # The 1-minute load average after each script: what the other jobs on the
    # machine took while the benchmarks ran.
    machine["load_during"] = []
    failed = []
    for script in SCRIPTS:
        print(f"== {script}", flush=True)
        cmd = [sys.executable, str(HERE / script), "--json", str(raw / script.replace(".py", ".json"))]
        cmd += [] if args.full else ["--quick"]
        if args.data and script in ("bench_dumps.py", "bench_loads.py", "bench_row_plan.py"):
            cmd += ["--data", str(args.data)]
        if subprocess.call(cmd) != 0:
            failed.append(script)
        machine["load_during"].append(round(os.getloadavg()[0], 2))
    machine["load_after"] = os.getloadavg()[0]
    (raw / "machine.json").write_text(json.dumps(machine, indent=1) + "\n", encoding="utf-8")
    status = subprocess.call([sys.executable, str(HERE / "report.py"), str(args.out)])
    if failed:
        print(f"failed (tessaro output wrong or script error): {', '.join(failed)}", file=sys.stderr)
    return 1 if failed or status else 0


if __name__ == "__main__":
    sys.exit(main())
