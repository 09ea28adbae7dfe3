#!/usr/bin/env python3
"""Print gcovr's summary of the native code as one table: lines and branches
covered per file, the totals last.

    coverage-table.py SUMMARY.json [--missing DETAIL.json]

SUMMARY.json is gcovr's --json-summary; with --missing and gcovr's --json
detail, each file's uncovered lines and the lines holding an untaken branch
(in any template instance) follow the table.
"""

import argparse
import json


def percent(covered: int, total: int) -> str:
    return f"{100.0 * covered / total:6.1f} %" if total else "     - "


def ranges(numbers: list[int]) -> str:
    out: list[str] = []
    for n in sorted(set(numbers)):
        if out and out[-1][1] == n - 1:
            out[-1][1] = n
        else:
            out.append([n, n])
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in out)


def table(summary: dict) -> None:
    files = sorted(summary["files"], key=lambda f: f["filename"])
    width = max([len(f["filename"]) for f in files] + [len("TOTAL")])
    print(f"{'file':<{width}}  {'lines':>13} {'':>8}  {'branches':>13} {'':>8}")
    rows = [(f["filename"], f) for f in files] + [("TOTAL", summary)]
    for i, (name, f) in enumerate(rows):
        if i == len(rows) - 1:
            print("-" * (width + 50))
        lc, lt, bc, bt = f["line_covered"], f["line_total"], f["branch_covered"], f["branch_total"]
        print(f"{name:<{width}}  {lc:>6}/{lt:<6} {percent(lc, lt)}  {bc:>6}/{bt:<6} {percent(bc, bt)}")


def missing(detail: dict) -> None:
    for f in sorted(detail["files"], key=lambda f: f["file"]):
        # The detail keeps each template instance's lines apart: a line is
        # run when any instance ran it.
        runs: dict[int, int] = {}
        for ln in f["lines"]:
            if not ln.get("gcovr/noncode"):
                runs[ln["line_number"]] = max(runs.get(ln["line_number"], 0), ln["count"])
        lines = [n for n, count in runs.items() if count == 0]
        partial = [ln["line_number"] for ln in f["lines"] if ln["count"] and
                   any(not b["count"] for b in ln.get("branches", []))]
        if lines or partial:
            print(f"\n{f['file']}")
            if lines:
                print(f"  not run:         {ranges(lines)}")
            if partial:
                print(f"  branch not taken: {ranges(partial)}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("summary")
    parser.add_argument("--missing", metavar="DETAIL")
    args = parser.parse_args()
    with open(args.summary) as f:
        table(json.load(f))
    if args.missing:
        with open(args.missing) as f:
            missing(json.load(f))


if __name__ == "__main__":
    main()
