"""uuid_from_string against uuid.UUID(text) on 1,000 random UUIDs in each
accepted spelling; time per call. A result is correct when it equals, has the
same class and the same is_safe as what uuid.UUID makes from the same text.

    python benchmarks/bench_uuid.py [--quick] [--rounds N] [--json FILE]
"""

import random
import sys
import uuid

from common import Results, arguments, interleaved_best, outcome
from tessaro._plancore import uuid_from_string

rnd = random.Random(5)
IDS = [uuid.UUID(int=rnd.getrandbits(128), version=4) for _ in range(1000)]
SPELLINGS = {
    "canonical": str,
    "upper case": lambda u: str(u).upper(),
    "32 hex digits": lambda u: u.hex,
    "braces": lambda u: "{" + str(u) + "}",
    "urn:uuid:": lambda u: u.urn,
}


def batch(fn, texts):
    def run():
        for t in texts:
            fn(t)
    return run


def correct(fn, texts):
    for t in texts:
        got, want = fn(t), uuid.UUID(t)
        if type(got) is not uuid.UUID or got != want or got.is_safe is not want.is_safe:
            return False
    return True


def main():
    args = arguments(__doc__)
    results = Results("uuid", "uuid_from_string: text to uuid.UUID", args)
    funcs = {"tessaro": uuid_from_string, "uuid.UUID": uuid.UUID}
    for case, spell in SPELLINGS.items():
        texts = [spell(u) for u in IDS]
        status = {c: outcome(lambda fn=fn: correct(fn, texts)) for c, fn in funcs.items()}
        best = interleaved_best({c: batch(fn, texts) for c, fn in funcs.items()}, args.rounds, args.batch_seconds)
        for c in funcs:
            results.add(case, c, best[c] / len(texts), status[c])
    return results.report()


if __name__ == "__main__":
    sys.exit(main())
