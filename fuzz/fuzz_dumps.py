"""dumps against the model (and the stdlib for plain data), hostile hooks included."""

import functools
import gc
import json
import sys
import threading

from common import REGRESSION_GENERATORS, Mismatch, atheris, check_allowed, check_same, gen, m, main, outcome

from tessaro import _json
from tessaro._json import dumps

ALLOWED = (TypeError, ValueError, RecursionError, RuntimeError, UnicodeEncodeError)


def containers(obj, out, depth=0):
    if depth < 6 and isinstance(obj, (dict, list)):
        out.append(obj)
        for v in list(obj.values() if isinstance(obj, dict) else obj):
            containers(v, out, depth + 1)
    return out


class Meddler:
    """Unsupported by dumps; the hook that meets it changes the graph being written."""

    def __init__(self, target, action, arg):
        self.target, self.action, self.arg = target, action, arg

    def act(self):
        t, a = self.target, self.action
        if isinstance(t, dict):
            if a == 0:
                t.clear()
            elif a == 1:
                for i in range(self.arg):
                    t[f"new{i}"] = [i] * i
            elif a == 2 and t:
                t.pop(next(iter(t)))
            else:
                for k in list(t):
                    t[k] = Meddler({}, 0, 0)
        else:
            if a == 0:
                t.clear()
            elif a == 1:
                t.extend(range(self.arg))
            elif a == 2 and t:
                del t[:self.arg]
            else:
                t[:] = [[[]] * self.arg]
        gc.collect(0)
        return self.arg


def meddling_hook(obj):
    if isinstance(obj, Meddler):
        return obj.act()
    return gen.unwrap_hook(obj)


def nested_dumps_hook(obj):
    # A hook that calls dumps again, on the unsupported object's payload.
    if isinstance(obj, gen.Opaque):
        return dumps(obj.payload, nested_dumps_hook).decode("utf-8", "surrogatepass")
    return gen.unwrap_hook(obj)


def endless_hooks(stack_size, use_partial):
    """Nested dumps from a hook without end, in a thread with a small stack."""
    result = []

    def run():
        if use_partial:
            h = functools.partial(dumps)
            h.__setstate__((dumps, (h,), None, None))
            result.append(outcome(dumps, h, h))
        else:
            def hook(o):
                return dumps(o, hook)
            result.append(outcome(dumps, gen.Opaque(1), hook))

    old_limit, old_size = sys.getrecursionlimit(), threading.stack_size()
    sys.setrecursionlimit(100_000)
    threading.stack_size(stack_size)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old_size)
        sys.setrecursionlimit(old_limit)
    if [r[:2] for r in result] != [("raise", RecursionError)]:
        raise Mismatch(f"endless nested dumps gave {result}")


def test_one_input(data):
    src = gen.FuzzSource(atheris.FuzzedDataProvider(data))
    mode = src.int(0, 13)
    if mode == 10:
        # native_default alone, and as the hook that dumps calls without Python.
        value = gen.native_default_value(src)
        # Not described by repr: some values' repr raises (a UUID with no int).
        check_same(outcome(_json.native_default, value), outcome(m.native_default, value),
                   f"native_default(<{type(value).__name__}>)")
        doc = gen.native_default_doc(src)
        check_same(outcome(dumps, doc, _json.native_default), outcome(m.dumps, doc, m.native_default),
                   "dumps(doc, native_default)")
        # native_default_then against the Python composition: called, and as
        # dumps's hook (byte for byte what dumps writes with the composition).
        hook, doc = gen.then_hook(src), gen.then_doc(src)
        ours, theirs = _json.native_default_then(hook), m.native_default_then(hook)
        for v in (doc if isinstance(doc, list) else doc.values()):
            check_same(outcome(ours, v), outcome(theirs, v), f"native_default_then(hook)(<{type(v).__name__}>)")
        got = outcome(dumps, doc, ours)
        check_same(got, outcome(dumps, doc, theirs), "dumps(doc, native_default_then(hook))")
        check_same(got, outcome(m.dumps, doc, theirs), "dumps(doc, native_default_then(hook)) vs model")
        return
    if mode >= 11:
        # Long runs of floats, escapes at every position, many keys, deep nesting.
        obj = gen.fast_data(src)
        check_same(outcome(dumps, obj), outcome(m.dumps, obj), f"dumps({obj!r:.300})")
    elif mode == 0:
        obj = gen.plain(src, 4, floats=False)
        got = outcome(dumps, obj)
        check_same(got, outcome(m.dumps_via_stdlib, obj), "dumps(plain) vs stdlib")
        check_same(got, outcome(m.dumps, obj), "dumps(plain) vs model")
    elif mode <= 5:
        obj = gen.graph(src, 4)
        hook = src.pick((None, gen.unwrap_hook, nested_dumps_hook, 5))
        check_same(outcome(dumps, obj, hook), outcome(m.dumps, obj, hook), f"dumps({obj!r:.300})")
    elif mode <= 8:
        obj = {"root": gen.plain(src, 4, finite=True)}
        targets = containers(obj, [])
        for _ in range(src.int(1, 3)):
            parent = src.pick(targets)
            med = Meddler(src.pick(targets), src.int(0, 3), src.int(0, 5))
            if isinstance(parent, dict):
                parent[gen.text(src, 3, False)] = med
            else:
                parent.insert(src.int(0, len(parent)), med)
        got = outcome(dumps, obj, meddling_hook)
        check_allowed(got, ALLOWED, "dumps with a meddling hook")
        if got[0] == "ok":
            json.loads(got[1])  # whatever was written must still be JSON
    elif REGRESSION_GENERATORS:
        endless_hooks(src.pick((256 << 10, 1 << 20)), src.bool())


if __name__ == "__main__":
    main(test_one_input)
