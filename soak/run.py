"""The soak: soak/app.py under uvicorn with several worker processes on
127.0.0.1, driven by wrk (soak/soak.lua) with the bodies of soak/corpus.py,
every answer compared with what the Python route alone answers for the same
body, the workers' RSS sampled while it runs. The last line is

    soak: N requests, W wrong, E server errors, rss growth X MiB, p99 Y ms

and the exit status is 1 when W or E is not 0 or the RSS still grows in the
second half of the run (see rss_growth). `--bench ROUNDS` instead measures
requests per second per worker on the valid bodies, tessaro against the
Python route alone, msgspec and pydantic, interleaved round by round.

    python soak/run.py [--seconds S] [--workers W] [--connections C] [--result FILE]
    python soak/run.py --bench ROUNDS [--seconds S]
"""

import argparse
import ctypes
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import app  # noqa: E402
import corpus  # noqa: E402

MiB = 1024 * 1024


def die_with_parent():
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_cases(cases, slots, out):
    out.mkdir(parents=True)
    for i in sorted(set(slots)):
        status, answer = app.expected_answer(cases[i][1])
        (out / f"{i}.body").write_bytes(cases[i][1])
        (out / f"{i}.expect").write_bytes(b"%d\n" % status + answer)
    (out / "schedule.txt").write_text(" ".join(map(str, slots)))


def rss_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None


class Server:
    """uvicorn in a session of its own, so that every process it starts can
    be ended at once; stop() is safe to call at any time, more than once."""

    def __init__(self, impl, workers, state, env_extra):
        self.port, self.state, self.workers = free_port(), state, workers
        env = dict(os.environ, SOAK_STATE=str(state), SOAK_IMPL=impl, **env_extra)
        self.log = open(state / "server.log", "wb")
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "uvicorn", "app:app", "--app-dir", str(HERE), "--host", "127.0.0.1",
             "--port", str(self.port), "--workers", str(workers), "--loop", "uvloop", "--http", "httptools",
             "--no-access-log", "--log-level", "warning", "--timeout-graceful-shutdown", "5"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True, preexec_fn=die_with_parent)

    def worker_pids(self):
        return sorted(int(p.stem.split("-")[1]) for p in self.state.glob("worker-*.json"))

    def wait_ready(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise SystemExit(f"soak: the server exited with {self.proc.returncode}:\n{self.log_tail()}")
            if len(self.worker_pids()) >= self.workers:
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                        if s.recv(64).startswith(b"HTTP/1.1 200"):
                            return
                except OSError:
                    pass
            time.sleep(0.1)
        raise SystemExit(f"soak: the server was not ready within {timeout} s:\n{self.log_tail()}")

    def counts(self):
        out = {}
        for p in self.state.glob("worker-*.json"):
            try:
                out[p.stem] = json.loads(p.read_text())
            except (OSError, ValueError):
                pass
        return out

    def log_tail(self):
        if not self.log.closed:
            self.log.flush()
        return (self.state / "server.log").read_text(errors="replace")[-3000:]

    def stop(self):
        """SIGTERM to the whole session, SIGKILL after 10 s; True when no
        process of it is left."""
        pgid = self.proc.pid
        for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 5)):
            try:
                os.killpg(pgid, sig)
            except ProcessLookupError:
                break
            deadline = time.monotonic() + wait
            while time.monotonic() < deadline:
                self.proc.poll()
                try:
                    os.killpg(pgid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.05)
            else:
                continue
            break
        self.proc.poll()
        self.log.close()
        try:
            os.killpg(pgid, 0)
            return False
        except ProcessLookupError:
            return True


class Sampler(threading.Thread):
    """Each worker's RSS every `period` seconds: {pid: [(t, kib)]}."""

    def __init__(self, server, period=0.5):
        super().__init__(daemon=True)
        self.server, self.period, self.samples = server, period, {}
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            now = time.monotonic()
            for pid in self.server.worker_pids():
                kib = rss_kib(pid)
                if kib is not None:
                    self.samples.setdefault(pid, []).append((now, kib))
            self.halt.wait(self.period)


def cpu_seconds(pids):
    """User and system time of the processes, in seconds."""
    total = 0
    for pid in pids:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


def rss_growth(samples, start, end):
    """Per worker, the median RSS over the last quarter of the run less the
    median over the third quarter, in MiB.

    The first half is warm-up: the interpreter's caches and free lists fill,
    the allocator's arenas reach the size that the largest bodies need and
    glibc raises its mmap threshold once a large block is freed, and all of
    that is done once. A leak instead grows with the number of requests, so
    it raises the last quarter above the third by what a quarter of the
    requests leaked. Medians, not maxima: a 5 MiB body lifts a worker's RSS
    for the moment it is held, which a single sample would take for growth.
    """
    half, three = start + (end - start) / 2, start + 3 * (end - start) / 4
    out = {}
    for pid, points in samples.items():
        early = [k for t, k in points if half <= t < three]
        late = [k for t, k in points if three <= t <= end]
        if len(early) >= 3 and len(late) >= 3:
            out[pid] = (statistics.median(late) - statistics.median(early)) / 1024
    return out


def tenths(points, start, end):
    step = (end - start) / 10
    out = []
    for i in range(10):
        ks = [k for t, k in points if start + i * step <= t < start + (i + 1) * step]
        if ks:
            out.append(statistics.median(ks) / 1024)
    return out


def run_wrk(port, cases_dir, seconds, threads, connections, max_requests, report):
    env = dict(os.environ, SOAK_CASES=str(cases_dir), SOAK_REPORT=str(report),
               SOAK_MAX_PER_THREAD=str(max(1, max_requests // threads)))
    cmd = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--timeout", "10s",
           "-s", str(HERE / "soak.lua"), f"http://127.0.0.1:{port}/signup"]
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True, preexec_fn=die_with_parent)
    try:
        out, _ = proc.communicate(timeout=seconds + 60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    if proc.returncode != 0 or not report.exists():
        raise SystemExit(f"soak: wrk failed ({proc.returncode}):\n{out.decode(errors='replace')}")
    values = {}
    for line in report.read_text().splitlines():
        key, _, value = line.partition(" ")
        values[key] = value if key == "examples" else int(float(value))
    return values


def decline_reasons(state, top=8):
    counts = {}
    for p in state.glob("declines-*.log"):
        with open(p, errors="replace") as f:
            for line in f:
                reason = line.split(" reason=", 1)[-1].split(" ", 1)[0]
                counts[reason] = counts.get(reason, 0) + 1
    return sorted(counts.items(), key=lambda kv: -kv[1])[:top]


def soak(args, scratch):
    cases = corpus.cases()
    slots = corpus.schedule(cases)
    write_cases(cases, slots, scratch / "cases")
    state = scratch / "state"
    state.mkdir()
    env = {k: os.environ[k] for k in ("SOAK_CORRUPT", "SOAK_RAISE", "SOAK_LEAK") if k in os.environ}
    server = Server("tessaro", args.workers, state, env)
    sampler, stopped = None, False
    try:
        server.wait_ready()
        pids = server.worker_pids()
        sampler = Sampler(server)
        sampler.start()
        start = time.monotonic()
        w = run_wrk(server.port, scratch / "cases", args.seconds, args.threads, args.connections,
                    args.max_requests, scratch / "wrk.txt")
        end = time.monotonic()
        time.sleep(0.5)  # the workers' last counts
        sampler.halt.set()
        sampler.join()
        counts = server.counts()
        restarted = len(server.worker_pids()) - len(pids)
    finally:
        if sampler is not None:
            sampler.halt.set()
        stopped = server.stop()

    growth = rss_growth(sampler.samples, start, end)
    served = sum(c["requests"] for c in counts.values())
    errors = w["server_errors"] + w["socket_errors"] + restarted
    p99 = w["p99_us"] / 1000
    by_route = {k: sum(c[k] for c in counts.values()) for k in ("native", "declined", "malformed", "errors")}
    print(f"soak: {args.workers} workers, {w['answers'] / (w['duration_us'] / 1e6):.0f} requests/s"
          f" over {w['duration_us'] / 1e6:.1f} s, {len(cases)} bodies in {len(slots)} slots")
    print(f"soak: answered by the plan {by_route['native']}, by Python after a decline {by_route['declined']},"
          f" malformed {by_route['malformed']}, handler errors {by_route['errors']}; served {served}")
    print("soak: most frequent declines by reason: " + ", ".join(f"{r} {n}" for r, n in decline_reasons(state)))
    for pid, points in sorted(sampler.samples.items()):
        mib = [k / 1024 for _, k in points]
        print(f"soak: worker {pid}: rss first {mib[0]:.1f}, max {max(mib):.1f}, last {mib[-1]:.1f} MiB,"
              f" second-half growth {growth.get(pid, float('nan')):+.2f} MiB ({len(points)} samples);"
              f" median by tenth: {' '.join(f'{m:.1f}' for m in tenths(points, start, end))}")
    print(f"soak: socket errors {w['socket_errors']} (timeouts {w['timeouts']}), 5xx {w['server_errors']},"
          f" workers restarted {restarted}, p50 {w['p50_us'] / 1000:.2f} ms, max {w['max_us'] / 1000:.1f} ms")
    failures = []
    if w["wrong"]:
        failures.append(f"wrong answers (case:status) {w['examples'].strip()}")
    if errors:
        failures.append("server errors:\n" + server.log_tail())
    if len(growth) < len(pids):
        failures.append("too few RSS samples in the second half")
    grown = {pid: g for pid, g in growth.items() if g > args.rss_limit_mib}
    if grown:
        failures.append(f"RSS still grows after warm-up (limit {args.rss_limit_mib} MiB): {grown}")
    if not stopped:
        failures.append("the server's processes did not stop")
    for f in failures:
        print(f"soak: FAILED: {f}")
    total_growth = sum(growth.values())
    result = {"requests": w["answers"], "wrong": w["wrong"], "server_errors": errors,
              "rss_growth_mib": total_growth, "p99_ms": p99, "failures": failures}
    if args.result:
        Path(args.result).write_text(json.dumps(result))
    print(f"soak: {w['answers']} requests, {w['wrong']} wrong, {errors} server errors,"
          f" rss growth {total_growth:.1f} MiB, p99 {p99:.1f} ms")
    return 1 if failures else 0


def bench(args, scratch):
    """Requests per second per worker on the valid bodies, the contenders
    interleaved: each round runs each once, the order rotated."""
    cases = corpus.cases()
    slots = corpus.schedule(cases, kinds={"valid"})
    write_cases(cases, slots, scratch / "cases")
    impls = args.impls.split(",")
    rates = {impl: [] for impl in impls}
    per_cpu = {impl: [] for impl in impls}
    for r in range(args.bench):
        for impl in impls[r % len(impls):] + impls[:r % len(impls)]:
            state = scratch / f"state-{r}-{impl}"
            state.mkdir()
            server = Server(impl, args.workers, state, {})
            try:
                server.wait_ready()
                run_wrk(server.port, scratch / "cases", 2, args.threads, args.connections, 10**9,
                        state / "warm.txt")
                pids = server.worker_pids()
                cpu = cpu_seconds(pids)
                # Far above what a worker serves: time bounds these runs.
                w = run_wrk(server.port, scratch / "cases", args.seconds, args.threads, args.connections,
                            200000 * args.seconds, state / "wrk.txt")
                cpu = cpu_seconds(pids) - cpu
            finally:
                if not server.stop():
                    raise SystemExit("soak: the server's processes did not stop")
            if w["wrong"] or w["server_errors"] or w["socket_errors"]:
                raise SystemExit(f"soak: {impl} answered wrongly: {w}")
            rate = w["answers"] / (w["duration_us"] / 1e6) / args.workers
            rates[impl].append(rate)
            per_cpu[impl].append(w["answers"] / cpu)
            print(f"soak bench: round {r + 1} {impl}: {rate:.0f} requests/s per worker,"
                  f" {w['answers'] / cpu:.0f} per CPU second of the workers, p99 {w['p99_us'] / 1000:.1f} ms",
                  flush=True)
    base, base_cpu = statistics.median(rates[impls[0]]), statistics.median(per_cpu[impls[0]])
    print(f"\n| server ({args.workers} workers, median of {args.bench} rounds) | requests/s per worker |"
          f" requests per worker CPU second | {impls[0]} / peer (CPU) |")
    print("|---|--:|--:|--:|")
    for impl in impls:
        med, med_cpu = statistics.median(rates[impl]), statistics.median(per_cpu[impl])
        print(f"| {impl} | {med:.0f} | {med_cpu:.0f} | {med_cpu and base_cpu / med_cpu:.2f}× |")
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=int, default=60)
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--threads", type=int, default=2, help="wrk threads")
    p.add_argument("--connections", type=int, default=32, help="connections kept open")
    p.add_argument("--max-requests", type=int, default=0, help="bound on requests (default 50,000 a second)")
    p.add_argument("--rss-limit-mib", type=float, default=8.0)
    p.add_argument("--result", help="write the result as JSON to this file")
    p.add_argument("--bench", type=int, default=0, metavar="ROUNDS")
    p.add_argument("--impls", default="tessaro,python,msgspec,pydantic", help="the bench's contenders")
    args = p.parse_args()
    if args.workers < 2:
        p.error("--workers must be 2 or more")
    args.max_requests = args.max_requests or 50000 * args.seconds

    # A signal ends the run through the finally clauses, which stop the server.
    def interrupted(signum, frame):
        raise SystemExit(f"soak: stopped by signal {signum}")
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, interrupted)
    with tempfile.TemporaryDirectory(prefix="soak-") as scratch:
        return (bench if args.bench else soak)(args, Path(scratch))


if __name__ == "__main__":
    sys.exit(main())
