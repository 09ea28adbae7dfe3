import sys
import uuid

import pytest

from tessaro._plancore import uuid_from_string

CANON = "12345678-9abc-def0-1234-56789abcdef0"


@pytest.mark.parametrize(
    "text",
    [
        CANON,
        CANON.upper(),
        "12345678-9AbC-dEf0-1234-56789abcDEF0",
        CANON.replace("-", ""),
        "{" + CANON + "}",
        "{" + CANON.replace("-", "") + "}",
        "urn:uuid:" + CANON,
        "urn:uuid:" + CANON.replace("-", ""),
        "urn:uuid:{" + CANON + "}",
        "00000000-0000-0000-0000-000000000000",
        "ffffffffffffffffffffffffffffffff",
    ],
)
def test_accepted_forms_match_uuid_class(text):
    got = uuid_from_string(text)
    want = uuid.UUID(text)
    assert type(got) is uuid.UUID
    assert got == want
    assert got.int == want.int
    assert hash(got) == hash(want)
    assert got.is_safe is uuid.SafeUUID.unknown
    assert str(got) == str(want)


def test_all_zero_int():
    assert uuid_from_string("0" * 32).int == 0
    assert uuid_from_string("00000000-0000-0000-0000-000000000000").int == 0


@pytest.mark.parametrize(
    "text",
    [
        "",
        "{{" + CANON + "}}",
        "{" + CANON,
        CANON + "}",
        "{urn:uuid:" + CANON + "}",
        "URN:UUID:" + CANON,
        " " + CANON,
        CANON + " ",
        "123456789-abc-def0-1234-56789abcdef0",
        "12345678-9abcd-ef0-1234-56789abcdef0",
        "1" * 31,
        "1" * 33,
        "1234567g-9abc-def0-1234-56789abcdef0",
        "12345678+9abc-def0-1234-56789abcdef0",
        "１２３４５６７８-9abc-def0-1234-56789abcdef0",
        "1234567\u00e9" + "0" * 24,
        "urn:uuid:",
        "{}",
    ],
)
def test_declined_forms(text):
    assert uuid_from_string(text) is None


class TestDigitDecoding:
    """The value is read from the digits eight at a time: every lane and every
    byte value must decode or decline on its own."""

    @pytest.mark.parametrize("seed", range(4))
    def test_random_values_in_every_form(self, seed):
        import random

        rnd = random.Random(seed)
        for _ in range(500):
            value = rnd.getrandbits(128)
            want = uuid.UUID(int=value)
            for body in (str(want), want.hex):
                body = "".join(c.upper() if rnd.random() < 0.5 else c for c in body)
                for text in (body, "{%s}" % body, "urn:uuid:" + body):
                    assert uuid_from_string(text).int == value, text

    @pytest.mark.parametrize("value", [1, 1 << 127, (1 << 128) - 1, 0x0123456789ABCDEF << 64])
    def test_extreme_values(self, value):
        want = uuid.UUID(int=value)
        for text in (str(want), want.hex.upper()):
            assert uuid_from_string(text).int == value

    @pytest.mark.parametrize("form", ["hyphens", "plain"])
    def test_every_byte_at_every_position(self, form):
        base = CANON if form == "hyphens" else CANON.replace("-", "")
        hex_digits = set("0123456789abcdefABCDEF")
        others = [chr(c) for c in range(128)] + ["\u00e9", "\u0660", "\uff10", "\U0001f600"]
        for pos, old in enumerate(base):
            for ch in others:
                text = base[:pos] + ch + base[pos + 1 :]
                got = uuid_from_string(text)
                if ch == old or (old != "-" and ch in hex_digits):
                    assert got == uuid.UUID(text), text
                else:
                    assert got is None, text


def test_str_subclass_accepted():
    class S(str):
        pass

    got = uuid_from_string(S(CANON))
    assert type(got) is uuid.UUID and got == uuid.UUID(CANON)


@pytest.mark.parametrize("bad, exc", [(123, TypeError), (b"x" * 32, TypeError), ("\ud800" * 32, UnicodeEncodeError)])
def test_bad_arguments_raise(bad, exc):
    with pytest.raises(exc):
        uuid_from_string(bad)


def test_none_rejected_by_binding():
    with pytest.raises(TypeError):
        uuid_from_string(None)


def test_keyword_argument():
    assert uuid_from_string(s=CANON) == uuid.UUID(CANON)


def test_reference_counts_flat():
    text = CANON + ""
    bad = "".join(["x"] * 36)  # a literal would be immortal on 3.12
    before = sys.getrefcount(text), sys.getrefcount(bad)
    results = [uuid_from_string(text) for _ in range(1000)]
    # Held by the list and the call's argument only.
    held = sys.getrefcount(results[0])
    assert held == 2
    for _ in range(1000):
        assert uuid_from_string(bad) is None
        with pytest.raises(TypeError):
            uuid_from_string(5)
    del results
    assert (sys.getrefcount(text), sys.getrefcount(bad)) == before


def test_result_attributes_are_immutable():
    got = uuid_from_string(CANON)
    with pytest.raises(TypeError):
        got.int = 5
    assert not hasattr(got, "__dict__")
