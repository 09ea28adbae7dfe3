"""Shows that the fuzzers and the property tests find injected faults.

Each fault is applied to a scratch copy of the native sources, which is built
like the fuzzing build (clang, libFuzzer counters, ASan/UBSan) in
build/fuzz-check/ and put first on the import path; only the faulted file is
recompiled. The harnesses meant to find the fault then run on a fresh corpus
for at most --seconds each, and the property tests meant to find it run once
under the same build. The table gives the time each took to find it and what
it reported. A harness or a test process that dies of a signal once it has
started found the fault, as one that reports it does. Exits non-zero when
some fault was found by neither, and at once when a harness or the property
tests could not run at all (an import error or a death before the first
input, no test collected, a test skipped or in error): that searches nothing.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

import run

ROOT = run.ROOT
WORK = os.path.join(ROOT, "build", "fuzz-check")


class Fault:
    """A change to one file; `edits` are (old, new) pairs, of which the first
    whose old text the file holds exactly once is applied (the code a fault
    lives in may have more than one shape)."""

    def __init__(self, name, path, edits, harnesses, tests):
        self.name, self.path, self.edits = name, path, edits
        self.harnesses, self.tests = harnesses, tests

    def apply(self, text):
        for old, new in self.edits:
            if text.count(old) == 1:
                return text.replace(old, new)
        return None


FAULTS = [
    # The check for bytes to escape skips the last byte of strings under 4 bytes.
    Fault("short-escape", "src/json/writers.hpp", [
        ("        if (kEscapeClass[c] != kPlain)\n            return i;\n",
         "        if (i + 1 < n && kEscapeClass[c] != kPlain)\n            return i;\n"),
        ("        if (kEscapeClass[c] != kPlain)\n            return false;\n"
         "        out[i] = char(c);",
         "        if (i + 1 < n && kEscapeClass[c] != kPlain)\n            return false;\n"
         "        out[i] = char(c);")],
        ("dumps",), "TestDumps"),
    # A float run that reaches the end of its list reads one item past it.
    Fault("float-run-end", "src/json/writers.cpp", [(
        "while (run < n && run_member(items[run]))",
        "while (run <= n && run_member(items[run]))")],
        ("dumps",), "TestDumps"),
    # The DICT walk keeps the entries' values without owning them.
    Fault("dict-walk-reference", "src/plancore/field_plan.cpp", [
        ("Entry{Ref::borrow(k), Ref::borrow(v), at}", "Entry{Ref::borrow(k), Ref(v), at}"),
        ("refs_.push_back(Ref::borrow(v));", "refs_.push_back(Ref(v));")],
        ("field_plan",), "field_plan"),
    # The DICT walk misses an entry replaced while it runs (and put back).
    Fault("dict-walk-replaced", "src/plancore/field_plan.cpp", [
        ("        if (i > 0 && !entries.in_place(value, i))\n"
         "            return decline(Reason::Changed);\n", ""),
        ("        if (i > 0 && !entries.in_place(value, i))\n"
         "            return CheckResult::Fallback;\n", ""),
        ("    if (!entries.unchanged(value))\n        return CheckResult::Fallback;\n", "")],
        ("field_plan",), "hostile_pattern"),
    # The keyword dict for related_not_loaded is reused though its callee
    # kept it. (A changed dict can no longer be reached from Python: it is
    # kept from the collector.)
    Fault("keyword-dict-reuse", "src/plancore/row_plan.cpp", [
        ("Py_REFCNT(fk_kwargs.get()) != 1 || !holds_fk_keywords", "!holds_fk_keywords")],
        ("row_plan",), "hostile_wrapper"),
    # The body's first member of a name wins, not its last as in loads's dict.
    Fault("json-first-member", "src/plancore/json_payload.cpp", [(
        "        slots_[names[hit].slot].value = key + 1;\n",
        "        if (!slots_[names[hit].slot].value)\n"
        "            slots_[names[hit].slot].value = key + 1;\n")],
        ("execute_json",), "json_body"),
    # An array validated from the body skips the field's item bounds.
    Fault("json-array-items", "src/plancore/json_payload.cpp", [(
        "    return checked_items(finish_sequence(items.release(), f, out, hidden), f, out);\n",
        "    return finish_sequence(items.release(), f, out, hidden);\n")],
        ("execute_json",), "json_body"),
    # KeyboardInterrupt, SystemExit and every other BaseException that a
    # plan's hooks raise are discarded as if they were errors to decline on.
    Fault("stop-swallowed", "src/common/errors.hpp", [(
        "PyErr_GivenExceptionMatches(type, PyExc_Exception)",
        "PyErr_GivenExceptionMatches(type, PyExc_BaseException)")],
        ("field_plan", "row_plan", "execute_json"), "hooks_that_stop"),
    # native_default_then's hook is also asked for a member's value that
    # native_default returns as it is.
    Fault("then-hooks-member-value", "src/json/native_default.cpp", [(
        "    if (second_round)\n        return Py_NewRef(obj);\n",
        "    if (second_round)\n        return then ? call_then(then, obj) : Py_NewRef(obj);\n")],
        ("dumps",), "TestNativeDefault"),
    # A big number in a member no field reads no longer sends the body the
    # long way, so loads's error for it is lost.
    Fault("json-unread-raw", "src/common/compat.hpp", [(
        "        if (type == YYJSON_TYPE_RAW) [[unlikely]]\n            return false;\n", "")],
        ("execute_json",), "json_body"),
]


def tool(name):
    return os.path.join(os.path.dirname(sys.executable), name)


def configure(tree, build):
    import nanobind

    clang = os.environ.get("FUZZ_CLANG", "clang-14")
    subprocess.run(
        [tool("cmake"), "-S", tree, "-B", build, "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DTESSARO_FUZZ=ON", f"-DCMAKE_CXX_COMPILER={clang.replace('clang', 'clang++')}",
         f"-DPython_EXECUTABLE={sys.executable}", f"-Dnanobind_ROOT={nanobind.cmake_dir()}"],
        check=True, stdout=subprocess.DEVNULL)


def write_if_changed(path, text):
    # Unchanged files keep their time stamps, so only the faulted file rebuilds.
    if not os.path.exists(path) or open(path).read() != text:
        with open(path, "w") as f:
            f.write(text)


def sync_tree(tree, build):
    """The scratch tree as the work tree has it, without faults, and the
    package's Python modules next to the built extensions."""
    for folder, _, files in os.walk(os.path.join(ROOT, "src")):
        for name in files:
            if name.endswith(".pyc"):
                continue
            src = os.path.join(folder, name)
            dst = os.path.join(tree, os.path.relpath(src, ROOT))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            write_if_changed(dst, open(src).read())
    write_if_changed(os.path.join(tree, "CMakeLists.txt"),
                     open(os.path.join(ROOT, "CMakeLists.txt")).read())
    package = os.path.join(ROOT, "src", "tessaro")
    os.makedirs(os.path.join(build, "tessaro"), exist_ok=True)
    for name in os.listdir(package):
        if name.endswith(".py"):
            write_if_changed(os.path.join(build, "tessaro", name),
                             open(os.path.join(package, name)).read())


SANITIZER_REPORT = re.compile(r"ERROR: AddressSanitizer|runtime error:")


def what_was_found(text):
    for pattern in (r"Mismatch: (.*)", r"AddressSanitizer: ([\w-]+)",
                    r"runtime error: (.*)", r"(Segmentation fault|AddressSanitizer:DEADLYSIGNAL)",
                    r"^E\s+(.*)$", r"FAILED (\S+)", r"(\w+Error: .*)"):
        found = re.search(pattern, text, re.M)
        if found:
            return found.group(1)[:90]
    return "?"


def search_fuzz(fault, name, seconds, env):
    work = os.path.join(WORK, "runs", fault.name)
    logs = os.path.join(work, "logs")
    shutil.rmtree(os.path.join(work, "fuzz-corpus", name), ignore_errors=True)
    shutil.rmtree(os.path.join(work, "crashes"), ignore_errors=True)
    os.makedirs(logs, exist_ok=True)
    rc, took, summary = run.run_one(name, seconds, env, logs, work=work)
    log = open(os.path.join(logs, f"{name}.log"), errors="replace").read()
    if rc == 0:
        return False, took, ""
    # A finding is an input kept by libFuzzer, or a death of an input: a
    # signal or a sanitizer's report after the harness was set up (a fault
    # that corrupts the interpreter can bring down libFuzzer's own handler
    # before it keeps the input). Anything else (an import error, a death
    # before the first input) means the harness never searched.
    signal_name = run.died_of(rc)
    if summary["found"]:
        return True, took, what_was_found(log)
    if summary["ready"] and (signal_name or SANITIZER_REPORT.search(log)):
        report = what_was_found(log)
        return True, took, (f"died of {signal_name}, no input kept" if signal_name else "no input kept") + \
            ("" if report == "?" else f": {report}")
    if not summary["ready"]:
        sys.exit(f"fuzz harness {name} could not run ({rc}):\n{log[-2000:]}")
    sys.exit(f"fuzz harness {name} stopped ({rc}) with no input kept and no report:\n{log[-2000:]}")


def search_tests(fault, env, limit):
    start = time.monotonic()
    try:
        proc = subprocess.run(
            # Sanitizer reports go to file descriptor 2, which must stay uncaptured.
            [sys.executable, "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider",
             "--capture=sys", os.path.join(ROOT, "tests", "test_properties.py"),
             "-k", fault.tests],
            env=env, cwd=WORK, capture_output=True, text=True, timeout=limit)
        os.makedirs(os.path.join(WORK, "runs", fault.name), exist_ok=True)
    except subprocess.TimeoutExpired:
        return False, time.monotonic() - start, "timed out"
    took = time.monotonic() - start
    text = proc.stdout + proc.stderr
    with open(os.path.join(WORK, "runs", fault.name, "tests.log"), "w") as log:
        log.write(text)
    rc = proc.returncode
    # A sanitizer report ends the process with status 1 and no summary of
    # counts; negative or over 128: the process died of a signal.
    if rc < 0 or rc > 128 or SANITIZER_REPORT.search(text):
        return True, took, what_was_found(text)
    counts = dict((word, int(n)) for n, word in re.findall(r"(\d+) (\w+)", summary_line(text)))
    # A test that failed is a finding; one that errored or was skipped never searched.
    ran = counts.get("passed", 0) + counts.get("failed", 0)
    if rc not in (0, 1) or not ran or counts.get("error", 0) or counts.get("errors", 0) \
            or counts.get("skipped", 0):
        sys.exit(f"property tests could not run ({rc}):\n{text[-2000:]}")
    found = counts.get("failed", 0) > 0
    return found, took, what_was_found(text) if found else ""


def summary_line(text):
    """pytest's last line of counts ("1 failed, 3 passed in 2.1s"), or ""."""
    lines = [line for line in text.splitlines() if re.search(r"\d+ (passed|failed|error|skipped)", line)]
    return lines[-1] if lines else ""


def build_and_check(build, env):
    subprocess.run([tool("cmake"), "--build", build], check=True, stdout=subprocess.DEVNULL)
    proc = subprocess.run(
        [sys.executable, "-c", "import tessaro._json as j, tessaro._plancore as p\n"
         "print(j.__file__); print(p.__file__)"],
        env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"the scratch build cannot be imported:\n{proc.stderr[-2000:]}")
    for where in proc.stdout.split():
        if not where.startswith(build):
            sys.exit(f"the scratch build is not the one imported: {where}")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--seconds", type=int, default=120, help="time per harness and fault")
    ap.add_argument("--test-seconds", type=int,
                    help="time for the property tests per fault (default: 10 times --seconds)")
    ap.add_argument("--control", action="store_true",
                    help="first run the harnesses on the build without faults, "
                    "where they must find nothing")
    ap.add_argument("fault", nargs="*", default=[f.name for f in FAULTS])
    args = ap.parse_args()
    tree, build = os.path.join(WORK, "tree"), os.path.join(WORK, "build")
    os.makedirs(tree, exist_ok=True)
    sync_tree(tree, build)
    if not os.path.exists(os.path.join(build, "build.ninja")):
        configure(tree, build)
    env = run.sanitizer_env()
    env["PYTHONPATH"] = os.pathsep.join([build, env["PYTHONPATH"]])
    missed = []
    print(f"{'fault':<22} {'searched by':<24} {'found':>5} {'seconds':>7}  report", flush=True)
    if args.control:
        build_and_check(build, env)
        control = Fault("none", "", [], sorted({h for f in FAULTS if f.name in args.fault
                                                for h in f.harnesses}), "")
        for h in control.harnesses:
            found, took, report = search_fuzz(control, h, args.seconds, env)
            print(f"{'none':<22} {'fuzz ' + h:<24} {'yes' if found else 'no':>5} {took:7.1f}  "
                  f"{report}", flush=True)
            if found:
                missed.append(f"a finding without faults ({h})")
    for fault in FAULTS:
        if fault.name not in args.fault:
            continue
        sync_tree(tree, build)
        path = os.path.join(tree, fault.path)
        faulty = fault.apply(open(path).read())
        if faulty is None:
            sys.exit(f"{fault.name}: none of the code to change is in {fault.path} exactly once")
        write_if_changed(path, faulty)
        build_and_check(build, env)
        results = [(f"fuzz {h}", *search_fuzz(fault, h, args.seconds, env))
                   for h in fault.harnesses]
        results.append((f"tests -k {fault.tests}", *search_tests(fault, env, args.test_seconds or 10 * args.seconds)))
        for by, found, took, report in results:
            print(f"{fault.name:<22} {by:<24} {'yes' if found else 'no':>5} {took:7.1f}  {report}",
                  flush=True)
        if not any(found for _, found, _, _ in results):
            missed.append(fault.name)
    sync_tree(tree, build)
    if missed:
        sys.exit(f"not found, or found without a fault: {', '.join(missed)}")


if __name__ == "__main__":
    main()
