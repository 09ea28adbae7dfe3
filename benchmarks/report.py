"""Turns the records that run.py collected into results.md and results.png.

    python benchmarks/report.py [DIR]     # DIR holds raw/*.json; default build/bench
"""

import json
import math
import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
ORDER = ["dumps", "loads", "field_plan", "request", "row_plan", "uuid"]


def load(folder):
    raw = folder / "raw"
    records = {}
    for path in raw.glob("bench_*.json"):
        rec = json.loads(path.read_text(encoding="utf-8"))
        records[rec["bench"]] = rec
    if not records:
        sys.exit(f"no records in {raw}; run benchmarks/run.py first")
    machine = json.loads((raw / "machine.json").read_text(encoding="utf-8")) if (raw / "machine.json").exists() else {}
    return [records[b] for b in ORDER if b in records], machine


def fmt_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def table(rec):
    rows = rec["rows"]
    cases = list(dict.fromkeys(r["case"] for r in rows))
    names = list(dict.fromkeys(r["contender"] for r in rows))
    ours = rec["ours"]
    peers = [n for n in names if n != ours]
    cell = {(r["case"], r["contender"]): r for r in rows}
    ratios = {p: [] for p in peers}
    lines = [f"### {rec['title']}", "",
             "| case | " + " | ".join(names) + " |", "|---|" + "--:|" * len(names)]
    for case in cases:
        mine = cell[(case, ours)]
        out = [case, fmt_time(mine["seconds"]) if mine["status"] == "ok" else mine["status"]]
        for p in peers:
            r = cell.get((case, p))
            if r is None:
                out.append("–")
            elif r["status"] != "ok":
                out.append(r["status"])
            elif mine["status"] == "ok":
                ratio = r["seconds"] / mine["seconds"]
                ratios[p].append(ratio)
                out.append(f"{fmt_time(r['seconds'])} ({ratio:.2f}×)")
            else:
                out.append(fmt_time(r["seconds"]))
        lines.append("| " + " | ".join(out) + " |")
    if len(cases) > 1:
        means = [f"**{gmean(ratios[p]):.2f}×**" if ratios[p] else "–" for p in peers]
        lines.append("| geometric mean | | " + " | ".join(means) + " |")
    return lines, ratios


def gmean(values):
    return math.exp(sum(map(math.log, values)) / len(values))


def python_of(folder):
    """The CPython version that the run in folder was measured on, or None."""
    path = next((folder / "raw").glob("bench_*.json"), None)
    return json.loads(path.read_text(encoding="utf-8"))["versions"].get("python") if path else None


def other_runs(folder):
    """Links to the runs published beside this one: 3.11's folder and its subfolders, one per interpreter."""
    def has_run(d):
        return (d / "raw" / "machine.json").exists()
    top = folder.parent if has_run(folder.parent) else folder
    folders = [top] + sorted(d for d in top.iterdir() if d.is_dir() and has_run(d))
    return [f"[CPython {python_of(d)}]({pathlib.Path(os.path.relpath(d, folder)) / 'results.md'})"
            for d in folders if d != folder]


def markdown(records, machine, others=()):
    first = records[0]
    versions = ", ".join(f"{k} {v}" for k, v in first["versions"].items())
    out = [
        f"# Benchmark results: CPython {first['versions'].get('python', '?')}", "",
        "Written by `make bench` (benchmarks/run.py, then benchmarks/report.py) into build/bench/X.Y/; "
        "`make bench-publish` copies a run here."
        + (f" The same benchmarks on another interpreter: {', '.join(others)}." if others else ""), "",
        f"- Machine: {machine.get('cpu', '?')}, {machine.get('cores', '?')} logical cores, "
        f"{machine.get('system', '?')}; {load_text(machine)} (other jobs shared the machine).",
        f"- Software: {versions}. Inputs: {first['data']}. Date: {machine.get('date', '?')}.",
        f"- Method: contenders run in one process, interleaved round by round; each round times a "
        f"batch of calls in CPU time of the process; the best of {first['rounds']} rounds counts"
        f"{' (quick settings)' if first['quick'] else ''}. Every contender's "
        "output is checked before it is timed; a cell that shows an error or WRONG was not timed.",
        "- Cells: time per call, and in brackets the ratio peer time / tessaro time: above 1× tessaro "
        "is faster, below 1× the peer is.", "",
    ]
    for rec in records:
        lines, _ = table(rec)
        out += lines + [""]
    return "\n".join(out)


def load_text(machine):
    """The load average as the records give it: before, during (highest), after."""
    parts = [f"{machine['load_before']:.2f} before"] if "load_before" in machine else []
    if machine.get("load_during"):
        parts.append(f"up to {max(machine['load_during']):.2f} during")
    if "load_after" in machine:
        parts.append(f"{machine['load_after']:.2f} after")
    return "1-minute load average " + ", ".join(parts) if parts else "load average not recorded"


# One colour per peer, the same in every panel.
PALETTE = ["#4c72b0", "#dd8452", "#55a868", "#c44e52", "#8172b3", "#937860", "#da8bc3", "#8c8c8c", "#ccb974"]


def peer_colours(records):
    peers = dict.fromkeys(r["contender"] for rec in records for r in rec["rows"] if r["contender"] != rec["ours"])
    return {p: PALETTE[i % len(PALETTE)] for i, p in enumerate(peers)}


def chart(records, machine, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = []
    for rec in records:
        _, ratios = table(rec)
        cases = list(dict.fromkeys(r["case"] for r in rec["rows"]))
        panels.append((rec, cases, ratios))
    colours = peer_colours(records)
    heights = [max(1.6, 0.32 * len(cases) * max(1, len(ratios)) + 0.8) for _, cases, ratios in panels]
    header = 0.6  # inches for the machine and load lines
    fig, axes = plt.subplots(len(panels), 1, figsize=(9, sum(heights) + header),
                             gridspec_kw={"height_ratios": heights})
    axes = [axes] if len(panels) == 1 else list(axes)
    seen = [v for _, _, ratios in panels for vs in ratios.values() for v in vs] or [1.0]
    limits = (min(min(seen), 1.0) / 1.5, max(max(seen), 1.0) * 1.7)
    for ax, (rec, cases, ratios) in zip(axes, panels):
        peers = list(ratios)
        rows = {r["case"]: r for r in rec["rows"] if r["contender"] == rec["ours"]}
        bar = 0.8 / max(1, len(peers))
        for i, peer in enumerate(peers):
            values = []
            for case in cases:
                mine = rows.get(case)
                theirs = next((r for r in rec["rows"] if r["case"] == case and r["contender"] == peer), None)
                ok = mine and theirs and mine["status"] == "ok" and theirs["status"] == "ok"
                values.append(theirs["seconds"] / mine["seconds"] if ok else float("nan"))
            ys = [c + (i - (len(peers) - 1) / 2) * bar for c in range(len(cases))]
            # Each bar runs from 1x to its ratio: right of 1x tessaro is
            # faster, left of it (0.48x reaches down from 1) the peer is.
            ax.barh(ys, [v - 1 for v in values], left=1.0, height=bar, color=colours[peer], label=f"vs {peer}")
            for y, v in zip(ys, values):
                if v == v:
                    ax.text(v * 1.03 if v >= 1 else v / 1.03, y, f"{v:.2f}×", va="center",
                            ha="left" if v >= 1 else "right", fontsize=7)
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.set_xscale("log", base=2)
        ax.set_xlim(*limits)
        ax.set_yticks(range(len(cases)), cases, fontsize=8)
        ax.invert_yaxis()
        ax.set_title(rec["title"], fontsize=9, loc="left")
        ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.0, 1.0), frameon=False)
        ax.tick_params(axis="x", labelsize=7)
        ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda x, _: f"{x:g}×"))
    axes[-1].set_xlabel("peer time / tessaro time (right of 1×: tessaro faster; left: the peer)", fontsize=8)
    versions = records[0].get("versions", {})
    fig.text(0.01, 1 - 0.12 / fig.get_figheight(),
             f"{machine.get('cpu', 'CPU not recorded')}, {machine.get('cores', '?')} logical cores, "
             f"{machine.get('system', '?')}; CPython {versions.get('python', '?')}; {machine.get('date', '?')}\n"
             f"{load_text(machine)} (other jobs shared the machine)", fontsize=8, va="top")
    fig.tight_layout(rect=(0, 0, 1, 1 - header / fig.get_figheight()))
    fig.savefig(path, dpi=110)


def main(argv):
    folder = pathlib.Path(argv[0]) if argv else HERE.parent / "build" / "bench"
    records, machine = load(folder)
    (folder / "results.md").write_text(markdown(records, machine, other_runs(folder)) + "\n", encoding="utf-8")
    print(f"wrote {folder / 'results.md'}")
    try:
        chart(records, machine, folder / "results.png")
    except ImportError:
        print("matplotlib not installed (pip install '.[bench]'): no chart", file=sys.stderr)
        return 1
    print(f"wrote {folder / 'results.png'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
