"""The soak's bodies, from a fixed seed: valid signups, valid ones that the
plan leaves to Python, every kind of invalid one, malformed JSON, repeated
keys, deep nesting, huge numbers, text that is not UTF-8 and large bodies.

`cases()` returns (kind, body, weight) triples; the weight is how many slots
the body gets in the schedule that the load generator walks.
"""

import json
import random

SEED = 30


def _dumps(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


def valid(rnd, i):
    body = {
        "email": f"user{i}.{rnd.randrange(10**6)}@example.org",
        "name": rnd.choice(["Ada Lovelace", "Alan Turing", "Grace Hopper", "Edsger Dijkstra"]) + f" {i}",
        "username": f"user_{i}_{rnd.randrange(1000)}",
        "age": rnd.randrange(13, 131),
        "deposit": f"{rnd.randrange(10**6)}.{rnd.randrange(100):02d}",
        "birthday": f"{rnd.randrange(1930, 2012)}-{rnd.randrange(1, 13):02d}-{rnd.randrange(1, 29):02d}",
        "account_id": "%08x-%04x-4%03x-8%03x-%012x" % (rnd.getrandbits(32), rnd.getrandbits(16),
                                                      rnd.getrandbits(12), rnd.getrandbits(12),
                                                      rnd.getrandbits(48)),
        "plan": rnd.choice(["free", "pro", "team"]),
        "currency": rnd.choice(["EUR", "USD", "GBP"]),
        "address": {"street": f"{rnd.randrange(1, 300)} Rue de la Paix", "city": "Lyon",
                    "zip": f"{rnd.randrange(10**5):05d}", "country": rnd.choice(["FR", "DE", "GB"])},
        "items": [{"sku": f"ABC-{rnd.randrange(10**4):04d}", "qty": rnd.randrange(1, 100)}
                  for _ in range(rnd.randrange(1, 6))],
    }
    if rnd.random() < 0.7:
        body["seats"] = rnd.randrange(1, 501)
    if rnd.random() < 0.7:
        body["tags"] = rnd.sample(["beta", "early", "referral", "student", "vip"], rnd.randrange(0, 4))
    if rnd.random() < 0.5:
        body["newsletter"] = rnd.random() < 0.5
    if rnd.random() < 0.5:
        body["coupon"] = rnd.choice([None, "WELCOME10", "SPRING2027"])
    if rnd.random() < 0.3:
        body["referrer"] = {"source": "ad", "campaign": rnd.randrange(100)}  # read by no field
    return body


def _with(base, **changes):
    body = dict(base)
    for key, value in changes.items():
        if value is _DROP:
            body.pop(key, None)
        else:
            body[key] = value
    return body


_DROP = object()


def _nest(depth, leaf="[]"):
    return "[" * depth + leaf + "]" * depth


def cases():
    rnd = random.Random(SEED)
    out = []
    add = lambda kind, body, weight=1: out.append((kind, body if type(body) is bytes else _dumps(body), weight))  # noqa: E731

    bases = [valid(rnd, i) for i in range(400)]
    for b in bases:
        add("valid", b, 6)
    base = bases[0]

    # Valid, with values that the plan converts.
    for changes in [dict(age="36"), dict(age=" 36 "), dict(age=36.0), dict(seats="1_0"), dict(deposit=12),
                    dict(deposit="1e3"), dict(deposit="-0"), dict(birthday="20240501"),
                    dict(birthday="2024-W18-3"), dict(account_id=base["account_id"].upper()),
                    dict(account_id="{" + base["account_id"] + "}"),
                    dict(account_id="urn:uuid:" + base["account_id"]),
                    dict(account_id=base["account_id"].replace("-", "")), dict(plan="PRO"),
                    dict(tags=[]), dict(coupon=None), dict(name="\x1fAda"), dict(name="   x")]:
        add("valid, converted", _with(base, **changes), 3)

    # Valid for the framework, left to Python by the plan.
    for changes in [dict(name=" Ada "), dict(name="Zoë Ünal"), dict(name="Ada\n"),
                    dict(address={**base["address"], "street": "\t1 Main St"}),
                    dict(account_id=base["account_id"][:8] + base["account_id"][9:13] + "-"
                         + base["account_id"][14:]),
                    dict(age="٣٦", name="\u00a0Ada")]:
        add("valid, declined", _with(base, **changes), 3)

    # Invalid: every rule of every field, missing fields, wrong types, nulls.
    invalid = [
        dict(email="ada"), dict(email="a@b"), dict(email="ada@example.org\n"), dict(email="x" * 250 + "@b.org"),
        dict(name=""), dict(name="  "), dict(name="x" * 61), dict(name=5),
        dict(username="Ada"), dict(username="ab"), dict(username="a" * 21), dict(username="_ada"),
        dict(age=12), dict(age=131), dict(age=True), dict(age=36.5), dict(age="4.2"), dict(age="0x24"),
        dict(age=-(10**30)), dict(age=[36]),
        dict(seats=0), dict(seats=501), dict(seats="many"),
        dict(deposit="-0.01"), dict(deposit="1234567.89"), dict(deposit="1.001"), dict(deposit=1.5),
        dict(deposit="NaN"), dict(deposit="Infinity"), dict(deposit="abc"), dict(deposit=True),
        dict(deposit="1e-3"),
        dict(birthday="2024-02-30"), dict(birthday=" 2024-05-01"), dict(birthday=20240501),
        dict(birthday="yesterday"),
        dict(account_id="not-a-uuid"), dict(account_id=" " + base["account_id"]), dict(account_id=1),
        dict(plan="enterprise"), dict(plan=["pro"]), dict(plan="Pro"), dict(plan=1),
        dict(currency="JPY"), dict(currency=["EUR"]), dict(currency={"EUR": 1}), dict(currency="eur"),
        dict(address="Lyon"), dict(address=[]), dict(address={}),
        dict(address={**base["address"], "zip": "6900"}), dict(address={**base["address"], "country": "fr"}),
        dict(address={**base["address"], "city": ""}), dict(address={**base["address"], "street": "  "}),
        dict(items=[]), dict(items=[{"sku": "ABC-0001"}] * 21), dict(items={"sku": "ABC-0001"}),
        dict(items=[{"sku": "abc-0001"}]), dict(items=[{"sku": "ABC-0001", "qty": 0}]),
        dict(items=[{"sku": "ABC-0001", "qty": True}]), dict(items=["ABC-0001"]), dict(items=[None]),
        dict(items=[{"sku": "ABC-0001", "qty": None}]),
        dict(tags=["a"] * 11), dict(tags=[""]), dict(tags=[1]), dict(tags="vip"), dict(tags=None),
        dict(newsletter="yes"), dict(newsletter=1), dict(newsletter=None),
        dict(coupon="welcome"), dict(coupon="X" * 17), dict(coupon=10),
        dict(email=None), dict(address=None), dict(items=None),
        dict(age=12, plan="gold", deposit="-1"),
    ]
    for changes in invalid:
        add("invalid", _with(base, **changes), 2)
    for field in base:
        add("missing field", _with(base, **{field: _DROP}), 1)
    for body in [b"[]", b'"signup"', b"42", b"null", b"true", b"{}", b'[{"email": "a@b.org"}]']:
        add("invalid, not an object", body, 2)

    raw = _dumps(base)
    # Malformed JSON.
    for body in [raw[:-1], raw[: len(raw) // 2], raw + b",", raw + b" x", b"", b"   ", b"{", b"{'a': 1}",
                 raw.replace(b'"age":', b'"age":NaN,"x":', 1), raw.replace(b",", b",,", 1),
                 b'{"email": "a@b.org",}', b'{"a": 1} /* c */', b'{"name": "\\ud800"}', b'{"name": "\\x41"}',
                 b'{"name": "tab\there"}', b"\xef\xbb\xbf" + raw, b'{"age": 01}', b'{"age": 1.}',
                 b'{"age": -}', b'{"age": Infinity}']:
        add("malformed", body, 2)

    # Repeated keys: the last occurrence counts.
    first = raw[1:raw.index(b',"name"')]
    for body in [b'{"age": 5,' + raw[1:], b'{"age": 40,' + raw[1:].replace(b'"age":', b'"age":"old","x":', 1),
                 raw[:-1] + b',"age": 200}', raw[:-1] + b',"age": 40}',
                 raw[:-1] + b',"address": {"city": "Lyon", "city": ""}}',
                 raw[:-1] + b',"address": {"street": "1 A", "city": "Lyon", "zip": "69001", "zip": "1",'
                 b' "country": "FR"}}',
                 raw[:-1] + b',' + first + b'}',
                 raw[:-1] + b',"items": [{"sku": "ABC-0001", "sku": "bad"}], "items": [{"sku": "ABC-0002"}]}']:
        add("duplicate keys", body, 2)

    # Deep nesting, read and unread.
    for depth in (100, 1000, 1023, 1024, 1025, 5000):
        add("deep nesting", raw[:-1] + b',"meta":' + _nest(depth).encode() + b"}", 1)
    for depth in (47, 48, 49, 200):
        add("deep nesting", _with(base, address=json.loads(_nest(depth, "{}"))), 1)
        add("deep nesting", raw[:-1] + b',"meta":' + (b'{"a":' * depth) + b"1" + b"}" * depth + b"}", 1)

    # Huge numbers.
    for digits in (30, 400, 1023, 1024, 5000):
        add("huge numbers", raw[:-1] + b',"meta":' + b"9" * digits + b"}", 1)
        add("huge numbers", raw.replace(b'"age":', b'"age":' + b"9" * digits + b',"x":', 1), 1)
    for number in (b"1e400", b"-1e400", b"1e-400", b"123456789012345678901234567890.5",
                   b"0." + b"0" * 500 + b"1"):
        add("huge numbers", raw.replace(b'"age":', b'"age":' + number + b',"x":', 1), 1)
        add("huge numbers", raw.replace(b'"deposit":', b'"deposit":' + number + b',"x":', 1), 1)
    add("huge numbers", _with(base, deposit="9" * 5000), 1)
    add("huge numbers", _with(base, age="9" * 5000), 1)

    # Not UTF-8.
    for body in [raw.replace(b"Lyon", b"Ly\xffn"), raw.replace(b"Lyon", b"Ly\xc3"),
                 raw.replace(b"Lyon", b"Ly\xc0\xafn"), raw.replace(b"Lyon", b"Ly\xed\xa0\x80n"),
                 _dumps(_with(base, name="Zoë")).decode().encode("latin-1"),
                 _dumps(base).decode().encode("utf-16"), b"\x00" * 64, bytes(range(256))]:
        add("not UTF-8", body, 1)

    # Large bodies: unread members, many unread keys, a list past its bound,
    # and one past the server's limit.
    add("large", _with(base, notes="lorem ipsum " * 45000), 1)
    add("large", _with(base, history=[{"order": i, "sku": f"ABC-{i % 10**4:04d}", "qty": i % 7}
                                      for i in range(25000)]), 1)
    add("large", raw[:-1] + b"," + b",".join(b'"k%06d":%d' % (i, i) for i in range(60000)) + b"}", 1)
    add("large", _with(base, tags=["vip"] * 100000), 1)
    add("large", _with(base, items=[{"sku": "ABC-0001", "qty": 1}] * 40000), 1)
    add("large", _with(base, notes="x" * (5 << 20)), 1)
    return out


def schedule(cases, kinds=None, seed=SEED):
    """Case indices, each repeated by its weight, shuffled; `kinds` keeps
    only those kinds."""
    slots = [i for i, (kind, _, weight) in enumerate(cases) if kinds is None or kind in kinds
             for _ in range(weight)]
    random.Random(seed).shuffle(slots)
    return slots
