"""tessaro._json.dumps against json.dumps, orjson.dumps and msgspec.json.encode.

Each document is decoded once with the standard library and encoded by every
contender in one process, in interleaved rounds. A contender's output is
correct when it reads back (standard json) to the same values of the same
types; tessaro's must also equal the standard library's compact text byte for
byte wherever the document holds no float (float layouts differ by design).

    python benchmarks/bench_dumps.py [--data DIR] [--quick] [--rounds N] [--json FILE]
"""

import json
import sys

from common import OK, Results, arguments, documents, installed, interleaved_best, model, optional, outcome, same
from tessaro._json import dumps

orjson, msgspec = optional("orjson"), optional("msgspec")


def contenders():
    # The stdlib's compact text, encoded to bytes like every other contender's result.
    return installed({"tessaro": dumps, "json": model.dumps_via_stdlib},
                     {"orjson": (orjson, lambda: orjson.dumps),
                      "msgspec": (msgspec, lambda: msgspec.json.Encoder().encode)})


def has_float(obj):
    stack = [obj]
    while stack:
        o = stack.pop()
        if type(o) is float:
            return True
        if type(o) is dict:
            stack.extend(o.values())
        elif type(o) is list:
            stack.extend(o)
    return False


def main():
    args = arguments(__doc__)
    funcs = contenders()
    results = Results("dumps", "dumps: Python objects to JSON bytes", args)
    for name, data in documents(args.data):
        doc = json.loads(data)
        exact = None if has_float(doc) else model.dumps_via_stdlib(doc)
        status = {}
        for cname, fn in funcs.items():
            def check(fn=fn, cname=cname):
                out = fn(doc)
                if cname == "tessaro" and exact is not None and out != exact:
                    return False
                return type(out) is bytes and same(json.loads(out), doc)
            status[cname] = outcome(check)
        ok = {c: (lambda fn=fn: fn(doc)) for c, fn in funcs.items() if status[c] == OK}
        best = interleaved_best(ok, args.rounds, args.batch_seconds)
        for cname in funcs:
            results.add(name, cname, best.get(cname), status[cname])
    return results.report()


if __name__ == "__main__":
    sys.exit(main())
