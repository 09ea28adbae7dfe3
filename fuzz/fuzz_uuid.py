"""uuid_from_string against the model, over UUID-like text."""

from common import atheris, check_same, gen, m, main, outcome

from tessaro import _plancore


def test_one_input(data):
    src = gen.FuzzSource(atheris.FuzzedDataProvider(data))
    s = gen.uuid_text(src) if src.int(0, 3) else gen.text(src, 40)
    got = outcome(_plancore.uuid_from_string, s)
    check_same(got, outcome(m.uuid_from_string, s), f"uuid_from_string({s!r})")
    if got[0] == "ok" and got[1] is not None and got[1].is_safe is not m.uuid.SafeUUID.unknown:
        raise AssertionError(f"is_safe of {s!r} is {got[1].is_safe}")


if __name__ == "__main__":
    main(test_one_input)
