"""loads against the model's reading of the same bytes."""

import json

from common import atheris, check_same, gen, m, main, outcome

from tessaro import _json


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    src = gen.FuzzSource(fdp)
    limit = src.pick(gen.DIGIT_LIMITS)
    if src.int(0, 2) == 0:
        # Raw bytes, so that libFuzzer's own mutations reach the reader directly.
        kind = src.pick((bytes, bytearray, memoryview, str))
        raw = fdp.ConsumeBytes(fdp.remaining_bytes())
        try:
            doc = raw.decode("utf-8") if kind is str else kind(raw)
        except UnicodeDecodeError:
            doc = raw
    elif src.int(0, 2) == 0:
        text = json.dumps(gen.fast_data(src), ensure_ascii=src.bool())
        doc = gen.json_input(src, text)
    elif src.int(0, 3) == 0:
        # A whole number past a lowered digit limit, in an object's member.
        doc = gen.json_input(src, gen.long_integer_body(src, gen.json_plan(src)))
    else:
        doc = gen.json_input(src, gen.json_text(src))
    with gen.digit_limit(limit):
        got, want = outcome(_json.loads, doc), outcome(m.loads, doc)
    check_same(got, want, f"loads({doc!r:.300}) with the digit limit at {limit}")


if __name__ == "__main__":
    main(test_one_input)
