"""The request path: a 12-field JSON body is decoded, validated and its result
encoded again, with dates, a datetime, a Decimal, a UUID and an Enum member to
write. 500 different bodies; time per request.

- tessaro: loads, FieldPlan.execute, dumps with `default=native_default`;
  a second row passes the equivalent Python hook instead (its definition is
  the one the README gives).
- msgspec: msgspec.json.decode into a Struct with the same rules (the
  decimal's digit limits in __post_init__), msgspec.json.encode.
- pydantic-core: SchemaValidator.validate_json with a typed-dict schema of
  the same rules, SchemaSerializer.to_json with that schema.

Every contender's output must equal, byte for byte, the standard library's
compact encoding of the expected result with the Python hook.

    python benchmarks/bench_request.py [--quick] [--rounds N] [--json FILE]
"""

import json
import sys

from bench_field_plan import FIELDS, compile_plan, make_payloads, msgspec_struct, pydantic_schema
from bench_field_plan import expected as expected_result
from common import Results, arguments, installed, interleaved_best, model, optional, outcome

from tessaro._json import dumps, loads, native_default

pydantic_core, msgspec = optional("pydantic_core"), optional("msgspec")


# The Python hook: its definition is the one the README gives.
python_default = model.native_default


def tessaro_path(hook):
    plan = compile_plan(FIELDS)

    def request(body):
        # None would send the body to the framework's Python validator; every body here is valid.
        return dumps(plan.execute(loads(body)), hook)

    return request


def pydantic_path():
    schema = pydantic_schema()
    validate = pydantic_core.SchemaValidator(schema).validate_json
    serialize = pydantic_core.SchemaSerializer(schema).to_json
    return lambda body: serialize(validate(body))


def msgspec_path():
    user = msgspec_struct()
    decoder, encoder = msgspec.json.Decoder(user), msgspec.json.Encoder()
    return lambda body: encoder.encode(decoder.decode(body))


def main():
    args = arguments(__doc__)
    payloads = make_payloads(500)
    bodies = [json.dumps(p, separators=(",", ":")).encode() for p in payloads]
    want = [model.dumps_via_stdlib(expected_result(p), default=python_default) for p in payloads]
    contenders = installed(
        {"tessaro": tessaro_path(native_default), "tessaro, Python hook": tessaro_path(python_default)},
        {"pydantic-core": (pydantic_core, pydantic_path), "msgspec": (msgspec, msgspec_path)})

    def run(fn):
        def loop():
            for b in bodies:
                fn(b)
        return loop

    status = {c: outcome(lambda fn=fn: all(fn(b) == w for b, w in zip(bodies, want)))
              for c, fn in contenders.items()}
    best = interleaved_best({c: run(fn) for c, fn in contenders.items()}, args.rounds, args.batch_seconds)
    per_request = {c: best[c] / len(bodies) for c in contenders}

    results = Results("request", "Request path: JSON body → validation → JSON", args)
    peers = [c for c in contenders if not c.startswith("tessaro")]
    for case, ours in (("12 fields, native_default", "tessaro"), ("12 fields, Python hook", "tessaro, Python hook")):
        results.add(case, "tessaro", per_request[ours], status[ours])
        for peer in peers:
            results.add(case, peer, per_request[peer], status[peer])
    return results.report()


if __name__ == "__main__":
    sys.exit(main())
