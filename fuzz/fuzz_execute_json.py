"""FieldPlan.execute_json over generated plans and request bodies (repeated,
escaped and nearly matching keys, big numbers, nesting at the bound, broken
text, every input kind, the interpreter's digit limit lowered), against the
model's validation of what loads reads."""

from common import by_mode, check_same, gen, m, main, outcome

from tessaro import _plancore


def check_body(src, fields, body):
    plan = m.build_field_plan(_plancore.FieldPlan, fields)
    limit = src.pick(gen.DIGIT_LIMITS)
    with gen.digit_limit(limit):
        got = outcome(plan.execute_json, body)
        want = outcome(m.validate_json, fields, body)
    if want == ("ok", m.FALLBACK):
        want = ("ok", None)
    check_same(got, want, f"execute_json({body!r:.400}) with the digit limit at {limit}")


def compare(src):
    fields = gen.json_plan(src)
    check_body(src, fields, gen.json_body(src, fields))


def compare_long_integer(src):
    """A whole number past a lowered digit limit, read or unread."""
    fields = gen.json_plan(src)
    check_body(src, fields, gen.json_input(src, gen.long_integer_body(src, fields)))


def stopping(src):
    """Patterns and multiple_of that raise KeyboardInterrupt, SystemExit,
    GeneratorExit or a program's own BaseException."""
    fields = gen.stopping_json_plan(src)
    check_body(src, fields, gen.json_body(src, fields))


def compare_loads_text(src):
    """Text made for loads, against a plan of the keys such text holds."""
    fields = [gen.plain_field(src, src.pick(("k", "k0", "a"))) for _ in range(src.int(0, 3))]
    check_body(src, fields, gen.json_input(src, gen.json_text(src)))


test_one_input = by_mode(compare, compare, compare, compare_loads_text, stopping, compare_long_integer)


if __name__ == "__main__":
    main(test_one_input)
