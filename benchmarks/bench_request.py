"""The request path: a 12-field JSON body is decoded, validated and its result
encoded again, with dates, a datetime, a Decimal, a UUID and an Enum member to
write. 500 different bodies; time per request. Then validation alone, on the
same bodies and on bodies of nested records (64 KiB, 256 KiB and 1 MiB) to
show how each contender grows with the body, and on wide plans (12 to 1,024
fields) with bodies of 1,000 and 100,000 members that no field reads, to show
that what a body's unread keys cost does not grow with the plan.

- tessaro: FieldPlan.execute_json, dumps with `default=native_default`; a
  second row passes the equivalent Python hook instead (its definition is the
  one the README gives). The column "loads + execute" is the two-step route
  that execute_json replaces.
- With one type of the user's own (a Money) next to the record: tessaro's
  dumps with `native_default_then(money_hook)` (and, as a second row, the
  Python composition the README gives), msgspec's encoder with
  `enc_hook=money_hook`; pydantic-core has no such hook for a typed dict.
- msgspec: msgspec.json.decode into a Struct with the same rules (the
  decimal's digit limits in __post_init__), msgspec.json.encode. For the
  orders, a second row decodes into a TypedDict, which yields dicts as the
  plan does.
- pydantic-core: SchemaValidator.validate_json with a typed-dict schema of
  the same rules, SchemaSerializer.to_json with that schema.

The cases marked "native rules" drop the decimal's digit limits for every
contender, so that each rule left is one that msgspec checks natively; the
orders' rules are all of that kind already.

Every contender's output must equal, byte for byte, the standard library's
compact encoding of the expected result with the Python hook; validated
records must equal the expected dicts.

    python benchmarks/bench_request.py [--quick] [--rounds N] [--json FILE]
"""

import json
import random
import sys
from typing import Annotated, NotRequired, TypedDict

from bench_field_plan import FIELDS, Field, compile_plan, make_payloads, msgspec_struct, pydantic_schema
from bench_field_plan import expected as expected_result
from common import Results, arguments, installed, interleaved_best, model, optional, outcome

from tessaro._json import dumps, loads, native_default
from tessaro._plancore import ContainerKind as C
from tessaro._plancore import FieldFlags as F
from tessaro._plancore import TypeCode as T

pydantic_core, msgspec = optional("pydantic_core"), optional("msgspec")


# The Python hook: its definition is the one the README gives.
python_default = model.native_default


# The 12 fields without the decimal's digit limits.
NATIVE_RULES = [Field("price", T.DECIMAL) if f.name == "price" else f for f in FIELDS]


def tessaro_path(hook, fields=FIELDS):
    plan = compile_plan(fields)

    def request(body):
        # None would send the body to loads and the framework's Python
        # validator; every body here is valid.
        return dumps(plan.execute_json(body), hook)

    return request


class Money:
    __slots__ = ("cents",)

    def __init__(self, cents):
        self.cents = cents


def money_hook(obj):
    if type(obj) is Money:
        return {"cents": obj.cents, "currency": "EUR"}
    raise TypeError(f"Object of type {type(obj).__name__} is not JSON serializable")


TOTAL = Money(12_345)


def tessaro_money_path(hook):
    plan = compile_plan(FIELDS)
    return lambda body: dumps([plan.execute_json(body), TOTAL], hook)


def msgspec_money_path():
    user = msgspec_struct()
    decoder, encoder = msgspec.json.Decoder(user), msgspec.json.Encoder(enc_hook=money_hook)
    return lambda body: encoder.encode([decoder.decode(body), TOTAL])


def two_step_path(hook, fields=FIELDS):
    plan = compile_plan(fields)
    return lambda body: dumps(plan.execute(loads(body)), hook)


def pydantic_path(digits=True):
    schema = pydantic_schema(digits)
    validate = pydantic_core.SchemaValidator(schema).validate_json
    serialize = pydantic_core.SchemaSerializer(schema).to_json
    return lambda body: serialize(validate(body))


def msgspec_path(digits=True):
    user = msgspec_struct(digits)
    decoder, encoder = msgspec.json.Decoder(user), msgspec.json.Encoder()
    return lambda body: encoder.encode(decoder.decode(body))


# ---- validation alone, and bodies of nested records ----

ITEM = [
    Field("id", T.INT, flags=F.REQUIRED, min_value=0),
    Field("sku", T.STR, flags=F.REQUIRED, min_length=1, max_length=20),
    Field("qty", T.INT, flags=F.HAS_DEFAULT, default=1, min_value=1),
    Field("price", T.FLOAT, flags=F.REQUIRED),
    Field("tags", T.STR, C.LIST, flags=F.HAS_DEFAULT, default=[]),
]
ORDER = [Field("order", T.INT, flags=F.REQUIRED), Field("items", T.NESTED, C.LIST, flags=F.REQUIRED, nested=ITEM)]


def order_body(kib, seed=3):
    """An order whose items fill about `kib` KiB, each with a member no field reads."""
    rnd = random.Random(seed)
    items, size = [], 0
    while size < kib * 1024:
        item = {"id": rnd.randrange(10**6), "sku": f"SKU-{rnd.randrange(10**5):05d}", "qty": rnd.randint(1, 9),
                "price": round(rnd.uniform(1, 500), 2), "tags": rnd.sample(["new", "sale", "eco", "gift"], 2),
                "note": "handle with care" if rnd.random() < 0.3 else ""}
        items.append(item)
        size += len(json.dumps(item, separators=(",", ":"))) + 1
    return {"order": rnd.randrange(10**9), "items": items}


def expected_order(order):
    keep = ("id", "sku", "qty", "price", "tags")
    return {"order": order["order"], "items": [{k: it[k] for k in keep} for it in order["items"]]}


def validators():
    """Each contender's validation of a body, to a dict: {"user", "native rules", "order": callable},
    each that the contender has."""
    user_plan, plain_plan, order_plan = compile_plan(FIELDS), compile_plan(NATIVE_RULES), compile_plan(ORDER)
    ours = {
        "tessaro": {"user": user_plan.execute_json, "native rules": plain_plan.execute_json,
                    "order": order_plan.execute_json},
        "loads + execute": {"user": lambda b: user_plan.execute(loads(b)),
                            "native rules": lambda b: plain_plan.execute(loads(b)),
                            "order": lambda b: order_plan.execute(loads(b))},
    }
    peers = {}
    if pydantic_core is not None:
        cs = pydantic_core.core_schema
        req = lambda schema: cs.typed_dict_field(schema, required=True)  # noqa: E731
        item = cs.typed_dict_schema({
            "id": req(cs.int_schema(ge=0)), "sku": req(cs.str_schema(min_length=1, max_length=20)),
            "qty": cs.typed_dict_field(cs.with_default_schema(cs.int_schema(ge=1), default=1), required=False),
            "price": req(cs.float_schema()),
            "tags": cs.typed_dict_field(cs.with_default_schema(cs.list_schema(cs.str_schema()), default=[]),
                                        required=False),
        })
        order = cs.typed_dict_schema({"order": req(cs.int_schema()), "items": req(cs.list_schema(item))})
        peers["pydantic-core"] = {"user": pydantic_core.SchemaValidator(pydantic_schema()).validate_json,
                                  "native rules": pydantic_core.SchemaValidator(pydantic_schema(False)).validate_json,
                                  "order": pydantic_core.SchemaValidator(order).validate_json}
    if msgspec is not None:
        Meta = msgspec.Meta

        class Item(msgspec.Struct):
            id: Annotated[int, Meta(ge=0)]
            sku: Annotated[str, Meta(min_length=1, max_length=20)]
            price: float
            qty: Annotated[int, Meta(ge=1)] = 1
            tags: list[str] = []

        class Order(msgspec.Struct):
            order: int
            items: list[Item]

        # No defaults in a TypedDict: a member left out stays out. Every item
        # here has them all.
        class TypedItem(TypedDict):
            id: Annotated[int, Meta(ge=0)]
            sku: Annotated[str, Meta(min_length=1, max_length=20)]
            qty: NotRequired[Annotated[int, Meta(ge=1)]]
            price: float
            tags: NotRequired[list[str]]

        class TypedOrder(TypedDict):
            order: int
            items: list[TypedItem]

        peers["msgspec"] = {"user": msgspec.json.Decoder(msgspec_struct()).decode,
                            "native rules": msgspec.json.Decoder(msgspec_struct(False)).decode,
                            "order": msgspec.json.Decoder(Order).decode}
        peers["msgspec TypedDict"] = {"order": msgspec.json.Decoder(TypedOrder).decode}
    return ours | peers


def as_dict(v):
    """A Struct as the dict a plan returns (field order is the plan's)."""
    if msgspec is not None and isinstance(v, msgspec.Struct):
        return {f: as_dict(getattr(v, f)) for f in ("order", "items", "id", "sku", "qty", "price", "tags",
                                                      *v.__struct_fields__) if hasattr(v, f)}
    if isinstance(v, list):
        return [as_dict(x) for x in v]
    return v


def same_record(got, want):
    """Equal values of equal types; key order is not compared across contenders."""
    got = as_dict(got)
    if type(want) is dict:
        return type(got) is dict and got.keys() == want.keys() and all(same_record(got[k], want[k]) for k in want)
    if type(want) is list:
        return type(got) is list and len(got) == len(want) and all(map(same_record, got, want))
    return type(got) is type(want) and got == want


# ---- wide plans: many fields, and bodies of keys that no field reads ----

WIDE = [(12, 1_000), (12, 100_000), (64, 1_000), (64, 100_000), (1024, 1_000), (1024, 100_000)]


def wide_fields(n):
    return [Field(f"f{i:07d}", T.INT, flags=F.HAS_DEFAULT, default=0) for i in range(n)]


def wide_body(fields, unread):
    """Every other field's member, in the plan's order, then `unread` members of
    keys as long as the names: what a body aimed at the key lookup looks like."""
    doc = {f"f{i:07d}": i for i in range(0, fields, 2)}
    doc.update((f"u{i:07d}", i) for i in range(unread))
    return doc


def expected_wide(fields, doc):
    return {f"f{i:07d}": doc.get(f"f{i:07d}", 0) for i in range(fields)}


def wide_validators(fields):
    """Each contender's validation of a wide body, to a dict."""
    plan = compile_plan(wide_fields(fields))
    found = {"tessaro": plan.execute_json, "loads + execute": lambda b: plan.execute(loads(b))}
    names = [f"f{i:07d}" for i in range(fields)]
    if pydantic_core is not None:
        cs = pydantic_core.core_schema
        schema = cs.typed_dict_schema({n: cs.typed_dict_field(cs.with_default_schema(cs.int_schema(), default=0),
                                                              required=False) for n in names})
        found["pydantic-core"] = pydantic_core.SchemaValidator(schema).validate_json
    if msgspec is not None:
        wide = msgspec.defstruct("Wide", [(n, int, 0) for n in names])
        decode = msgspec.json.Decoder(wide).decode
        found["msgspec"] = lambda b: msgspec.structs.asdict(decode(b))
    return found


def wide_cases(args, results):
    for fields, unread in WIDE:
        doc = wide_body(fields, unread)
        body, want = json.dumps(doc, separators=(",", ":")).encode(), expected_wide(fields, doc)
        fns = wide_validators(fields)
        status = {c: outcome(lambda fn=fn: same_record(fn(body), want)) for c, fn in fns.items()}
        best = interleaved_best({c: (lambda fn=fn: fn(body)) for c, fn in fns.items()}, args.rounds,
                                args.batch_seconds)
        case = f"{fields:,} fields, {unread:,} unread keys, validation only"
        for c in fns:
            results.add(case, c, best[c], status[c])


def validation_cases(args, results, payloads, bodies):
    found = validators()
    want_users = [expected_result(p) for p in payloads]
    cases = [("12 fields, validation only", "user", bodies, want_users),
             ("12 fields, native rules, validation only", "native rules", bodies, want_users)]
    for kib in (64, 256, 1024):
        order = order_body(kib)
        cases.append((f"order of {kib} KiB, validation only", "order", [json.dumps(order).encode()],
                      [expected_order(order)]))
    for case, which, docs, wants in cases:
        fns = {c: by[which] for c, by in found.items() if which in by}
        status = {c: outcome(lambda fn=fn: all(same_record(fn(b), w) for b, w in zip(docs, wants)))
                  for c, fn in fns.items()}
        loops = {c: (lambda fn=fn: [fn(b) for b in docs]) for c, fn in fns.items()}
        best = interleaved_best(loops, args.rounds, args.batch_seconds)
        for c in fns:
            results.add(case, c, best[c] / len(docs), status[c])


def main():
    args = arguments(__doc__)
    payloads = make_payloads(500)
    bodies = [json.dumps(p, separators=(",", ":")).encode() for p in payloads]
    want = [model.dumps_via_stdlib(expected_result(p), default=python_default) for p in payloads]
    contenders = installed(
        {"tessaro": tessaro_path(native_default), "tessaro, Python hook": tessaro_path(python_default),
         "loads + execute": two_step_path(native_default),
         "loads + execute, Python hook": two_step_path(python_default),
         "tessaro, native rules": tessaro_path(native_default, NATIVE_RULES),
         "loads + execute, native rules": two_step_path(native_default, NATIVE_RULES)},
        {"pydantic-core": (pydantic_core, pydantic_path), "msgspec": (msgspec, msgspec_path),
         "pydantic-core, native rules": (pydantic_core, lambda: pydantic_path(False)),
         "msgspec, native rules": (msgspec, lambda: msgspec_path(False))})

    def run(fn):
        def loop():
            for b in bodies:
                fn(b)
        return loop

    status = {c: outcome(lambda fn=fn: all(fn(b) == w for b, w in zip(bodies, want)))
              for c, fn in contenders.items()}
    best = interleaved_best({c: run(fn) for c, fn in contenders.items()}, args.rounds, args.batch_seconds)
    per_request = {c: best[c] / len(bodies) for c in contenders}

    # The same with a Money beside the record: native_default_then against enc_hook.
    # Imported here, so that compare_builds can load this module into builds older than it.
    from tessaro._json import native_default_then

    composition = model.native_default_then(money_hook)
    want_money = [model.dumps_via_stdlib([expected_result(p), TOTAL], default=composition) for p in payloads]
    money = installed(
        {"tessaro": tessaro_money_path(native_default_then(money_hook)),
         "composition": tessaro_money_path(composition)},
        {"msgspec": (msgspec, msgspec_money_path)})
    money_status = {c: outcome(lambda fn=fn: all(fn(b) == w for b, w in zip(bodies, want_money)))
                    for c, fn in money.items()}
    money_best = interleaved_best({c: run(fn) for c, fn in money.items()}, args.rounds, args.batch_seconds)

    results = Results("request", "Request path: JSON body → validation → JSON", args)
    for case, variant in (("12 fields, native_default", ""), ("12 fields, Python hook", ", Python hook"),
                          ("12 fields, native rules, native_default", ", native rules")):
        rule_peers = ", native rules" if variant == ", native rules" else ""
        for row, name in (("tessaro", "tessaro" + variant), ("loads + execute", "loads + execute" + variant),
                          ("pydantic-core", "pydantic-core" + rule_peers), ("msgspec", "msgspec" + rule_peers)):
            if name in contenders:
                results.add(case, row, per_request[name], status[name])
    case = "12 fields and a Money, native_default_then"
    results.add(case, "tessaro", money_best["tessaro"] / len(bodies), money_status["tessaro"])
    results.add(case, "composition", money_best["composition"] / len(bodies),
                money_status["composition"])
    if "msgspec" in money:
        results.add(case, "msgspec", money_best["msgspec"] / len(bodies), money_status["msgspec"])
    validation_cases(args, results, payloads, bodies)
    wide_cases(args, results)
    return results.report()


if __name__ == "__main__":
    sys.exit(main())
