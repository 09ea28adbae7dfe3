"""convert(code, raw) against the model's strict converter."""

from common import atheris, check_same, gen, m, main, outcome

from tessaro import _plancore


def test_one_input(data):
    src = gen.FuzzSource(atheris.FuzzedDataProvider(data))
    code = src.pick(gen.CODES) if src.int(0, 7) else src.int(-2**31, 2**31 - 1)
    value = gen.value_for(src, code & 0xFF, 2)
    check_same(outcome(_plancore.convert, code, value), outcome(m.convert, code, value),
               f"convert({code}, {value!r})")


if __name__ == "__main__":
    main(test_one_input)
