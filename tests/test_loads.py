import array
import ctypes
import functools
import gc
import json
import math
import os
import random
import subprocess
import sys
import textwrap
import tracemalloc

import pytest

from reference_model import same
from tessaro._json import loads


def error_of(data):
    with pytest.raises(ValueError) as info:
        loads(data)
    assert type(info.value) is ValueError
    return str(info.value)


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_in_use():
    """Bytes that the C heap has handed out and not taken back (glibc), or None
    under AddressSanitizer, whose allocator keeps freed blocks in quarantine."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return None
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


class BytesSub(bytes):
    pass


class StrSub(str):
    pass


class ByteArraySub(bytearray):
    pass


class TestInput:
    @pytest.mark.parametrize(
        "make",
        [bytes, BytesSub, lambda b: b.decode(), lambda b: StrSub(b.decode()), bytearray, ByteArraySub,
         memoryview, lambda b: array.array("b", b)],
        ids=["bytes", "bytes-sub", "str", "str-sub", "bytearray", "bytearray-sub", "memoryview", "array"],
    )
    def test_accepted_types(self, make):
        text = '{"k":[1,{"x":null}],"é":"\u4e16"}'.encode()
        assert loads(make(text)) == {"k": [1, {"x": None}], "é": "\u4e16"}

    def test_keyword_argument(self):
        assert loads(data="[1]") == [1]

    @pytest.mark.parametrize("obj, name", [(1, "int"), ({}, "dict"), ([], "list"), (1.5, "float"), (object(), "object")])
    def test_unsupported_type(self, obj, name):
        with pytest.raises(TypeError) as info:
            loads(obj)
        assert str(info.value) == f"the JSON object must be str, bytes or bytearray, not {name}"

    def test_none_is_refused_by_the_binding(self):
        with pytest.raises(TypeError) as info:
            loads(None)
        assert "incompatible function arguments" in str(info.value)

    def test_str_with_lone_surrogate(self):
        with pytest.raises(UnicodeEncodeError):
            loads('["\ud800"]')

    def test_non_contiguous_buffer(self):
        view = memoryview(b"[1, 2, 3, 4]")[::2]
        with pytest.raises(BufferError):
            loads(view)

    @pytest.mark.parametrize("empty", [b"", "", bytearray(), memoryview(b""), BytesSub(), StrSub()])
    def test_empty_input(self, empty):
        assert error_of(empty) == "Expecting value: empty input"

    def test_str_offsets_count_utf8_bytes(self):
        assert error_of('"é" x') == "unexpected content after document: line 1 column 6 (char 5)"

    @pytest.mark.parametrize("text", [b'{"a": [1, "x"]}', b'{"a": [1, "x"', b'"\xff"'])
    def test_bytearray_is_never_changed(self, text):
        data = bytearray(text)
        for _ in range(3):
            try:
                loads(data)
            except ValueError:
                pass
        assert data == bytearray(text)

    @pytest.mark.parametrize("text", [b"[1, 2]", b"[1, 2", b""])
    def test_buffer_released_on_every_path(self, text):
        arr = array.array("b", text)
        view = memoryview(bytearray(text))
        for obj in (arr, view):
            try:
                loads(obj)
            except ValueError:
                pass
        arr.append(0)  # BufferError while an export is outstanding
        view.release()

    def test_argument_reference_counts(self):
        objs = [b"[1, 2]", "[1, 2]", bytearray(b"[1, 2]"), b"[1,", "[1,", memoryview(b"[1,")]
        before = [sys.getrefcount(o) for o in objs]
        for i in range(len(objs)):
            for _ in range(100):
                try:
                    loads(objs[i])
                except ValueError:
                    pass
        assert [sys.getrefcount(o) for o in objs] == before


# (input, reader message, char offset); the column is always offset + 1.
READER_ERRORS = [
    ("   ", "input data is empty", 0),
    ("[1,2", "unexpected end of data", 4),
    ("tru", "unexpected end of data", 3),
    ('["abc', "unexpected end of data", 5),
    ("[1,]", "trailing comma is not allowed", 2),
    ('{"a":1,}', "trailing comma is not allowed", 6),
    ("[\n1,\n]", "trailing comma is not allowed", 3),
    ("[1] x", "unexpected content after document", 4),
    ("1 2", "unexpected content after document", 2),
    ("[1]\x00", "unexpected content after document", 3),
    (b"\xef\xbb\xbf{}", "byte order mark (BOM) is not supported", 0),
    ("\ufeff[]", "byte order mark (BOM) is not supported", 0),
    (b"\xff\xfe[\x001\x00]\x00", "UTF-16 encoding is not supported", 0),
    (b"\xfe\xff\x00[\x00]", "UTF-16 encoding is not supported", 0),
    (b"\x00\x00\xfe\xff\x00\x00\x00[", "UTF-32 encoding is not supported", 0),
    (b"\xff\xfe\x00\x00[\x00\x00\x00", "UTF-32 encoding is not supported", 0),
    ("NaN", "unexpected character, expected a valid root value", 0),
    ("[x]", "unexpected character, expected a valid JSON value", 1),
    ("[1, /*c*/ 2]", "unexpected character, expected a valid JSON value", 4),
    ("[1 2]", "unexpected character, expected a comma or a closing bracket", 3),
    ("{1:2}", "unexpected character, expected a string for object key", 1),
    ('{"a" 1}', "unexpected character, expected a colon after object key", 5),
    ('{"a":1 "b":2}', "unexpected character, expected a comma or a closing brace", 7),
    ("[truth]", "invalid literal, expected a valid literal such as 'true'", 1),
    ("[fals]", "invalid literal, expected a valid literal such as 'false'", 1),
    ("[nul]", "invalid literal, expected a valid literal such as 'null'", 1),
    ("[-]", "no digit after minus sign", 2),
    ("[01]", "number with leading zero is not allowed", 1),
    ("[1.]", "no digit after decimal point", 3),
    ("[1e+]", "no digit after exponent sign", 4),
    (b'["\xff"]', "invalid UTF-8 encoding in string", 2),
    (b'["\xed\xa0\x80"]', "invalid UTF-8 encoding in string", 2),
    ('["\\u12"]', "invalid escaped sequence in string", 2),
    ('["\\udc00"]', "invalid high surrogate in string", 2),
    ('["\\ud800"]', "no low surrogate in string", 8),
    ('["\\ud800\\u0041"]', "invalid low surrogate in string", 8),
    ('["\\x"]', "invalid escaped character in string", 3),
    ('["a\x01"]', "unexpected control character in string", 3),
]


class TestReaderErrors:
    @pytest.mark.parametrize("data, message, pos", READER_ERRORS)
    def test_message_and_position(self, data, message, pos):
        assert error_of(data) == f"{message}: line 1 column {pos + 1} (char {pos})"


# Documents every JSON parser must accept: the result equals Python's json.loads.
MUST_ACCEPT = [
    "[]", "{}", "null", "true", "false", '"x"', "0", "-0", "-0.0", "1.0", "1E2", "-1e-2", "0e+1", "[1e+2]",
    " [1] ", "\t\r\n[\t\r\n1\t\r\n,\t\r\n2\t\r\n]\t\r\n", "[[] ]", '[""]', "[null, 1, \"1\", {}]",
    "[123e65]", "[20e1]", "[1E22]", "[123.456e78]", "[-0.000000000000000000000000000000000000000001]",
    "[0.1]", "[2.2250738585072014e-308]", "[4.9e-324]", "[1.7976931348623157e308]",
    "[17976931348623157e292]", "[0.30000000000000004]", "[9007199254740993]", "[123456789.123456789123]",
    "[-9223372036854775808]", "[9223372036854775807]", "[18446744073709551615]",
    '{"asd":"sdf", "dfg":"fgh"}', '{"a":"b","a":"c"}', '{"":0}', '{"foo\\u0000bar": 42}',
    '{ "min": -1.0e+28, "max": 1.0e+28 }', '{"a":[{"b":[[{}]]}], "c":{"d":{"e":[]}}}',
    '["\\u0060\\u012a\\u12AB"]', '["\\uD801\\udc37"]', '["\\ud83d\\ude39\\ud83d\\udc8d"]',
    '["\\"\\\\\\/\\b\\f\\n\\r\\t"]', '["\\\\u0000"]', '["a/*b*/c/*d//e"]', '["\\u0012"]', '["\\uFFFF"]',
    '["\\uDBFF\\uDFFF"]', '["\\u0000"]', '["\\u002c"]', '["\\u00e9\\u0100\\u0800\\uffff"]',
    '["\U0010ffff"]', '["\uffff"]', '["π"]', '["\U0001bfff"]', '["\u2028\u2029"]', '["\x7f"]',
    '["€𝄞"]', '["⍂㈴⍂"]', '["\\uFDD0\\uFFFE"]', '["new\\u00A0line"]', '"é"', '"\xff"', '"Ā"',
    '"\u4e16\u754c"', '"\U0001f600"', '"a\u00e9b\u4e16c\U0001f600d"', '{"\u00e9":{"\u4e16":"\U0001f600"}}',
    '"' + "abcdefgh" * 5 + "\u00e9" + "abcdefgh" * 5 + '"', '"' + "\u4e16" * 40 + "ascii tail xxxxxxxx" + '"',
]

# Documents every JSON parser must reject.
MUST_REJECT = [
    "[1 true]", '["": 1]', '[""],', "[,1]", "[1,,2]", '["x",,]', '["x"]]', '["x"', "[x", "[3[4]]", "[1:2]",
    "[*]", "[{}", '["a"\x00]', "[-1x]", "[1.2a-3]", "[.123]", "[012]", "[-012]", "[-01]", "[1ea]",
    "[0.3e]", "[0.e1]", "[0E]", "[-1.0.]", "[0.1.2]", "[2.e+3]", "[1eE2]", "[- 1]", "[-foo]", "[-NaN]",
    "[+Inf]", "[++1234]", "[+1]", "[0x42]", "[1+2]", "[Inf]", "[NaN]", "[inf]", "[nan]", "[Infinity]",
    "[-Infinity]", "infinity", "[1_000]", "[1.5e]", "2.", "1.0e", '["\\uD800\\"]', '["\\uD800\\u"]',
    '["\\uD800\\u1x"]', '["\\a"]', '["\\uqqqq"]', '["\\\x00"]', "[\\u0020\"asd\"]", "[\\n]", '"', '["\\"]',
    '["a\x00a"]', '["new\nline"]', '["\t"]', '["\\UA66D"]', b'["\xe0\xff"]', b'["\xfc\x80\x80\x80\x80\x80"]',
    b'["\xc0\xaf"]', b'["\xe6\x97"]', b'["\x81"]', b'["\xf4\x90\x80\x80"]', b'["\xed\xbf\xbf"]',
    '{"x", null}', '{"x"::"b"}', '{"a":"a" 123}', "{key: 'value'}", '{"a" b}', '{:"b"}', '{"a" "b"}',
    '{"a":', '{"a"', "{1:1}", "{9999E9999:1}", "{null:null}", '{"id":0,,,,,}', "{'a':0}", '{"id":0,}',
    '{"a":"b"}/**/', '{"a":"b"}//', '{"a":"b"}#', '{"a":"b",,"c":"d"}', '{a: "b"}', '{ "foo" : "bar", "a" }',
    "[1]x", "[]]", "<.>", "[<null>]", "nul", "truee", "True", "NULL", "[\f]", '["a"\f]', "\xa0[]", "é",
    '{"a":true} "x"', '["\\u00A"]', '["\\uD834\\uDd"]', "[" * 100_000, '[{"":' * 50_000, "\ufeff", "[1]\ufeff",
    "'single'", "/* c */ 1", "1 // c", "Infinity", "-Infinity", "NAN", "-nan",
]

# Documents that other parsers may treat differently. An overflowing number of
# at most 1,023 bytes is an infinity, big integers are exact, nesting within
# the limit is kept.
FIXED_VALUES = [
    ("[1e400]", [math.inf]), ("[-1e+9999]", [-math.inf]), ("[1.5e+9999]", [math.inf]),
    ("[-123123e100000]", [-math.inf]), ("[123123e100000]", [math.inf]), ("[123e-10000000]", [0.0]),
    ("[0.4e" + "9" * 300 + "]", [math.inf]),
    ("[-123123123123123123123123123123]", [-123123123123123123123123123123]),
    ("[100000000000000000000]", [100000000000000000000]),
    ("[-237462374673276894279832749832423479823246327846]", [-237462374673276894279832749832423479823246327846]),
    ("[" * 500 + "]" * 500, functools.reduce(lambda inner, _: [inner], range(499), [])),
]

# ... and documents that this parser refuses: lone or misordered surrogate
# escapes, text that is not UTF-8, byte order marks. Python's json accepts
# some of them.
FIXED_ERRORS = [
    ('{"\\uDFAA":0}', "invalid high surrogate in string: line 1 column 3 (char 2)"),
    ('["\\uDADA"]', "no low surrogate in string: line 1 column 9 (char 8)"),
    ('["\\uD888\\u1234"]', "invalid low surrogate in string: line 1 column 9 (char 8)"),
    ('["\\uDd1ea"]', "invalid high surrogate in string: line 1 column 3 (char 2)"),
    ('["\\uD800\\uD800\\n"]', "invalid low surrogate in string: line 1 column 9 (char 8)"),
    (b'\xff\xfe["\x00\xe9\x00"\x00]\x00', "UTF-16 encoding is not supported: line 1 column 1 (char 0)"),
    (b'["\xe6\x97\xa5\xd1\x88\xfa"]', "invalid UTF-8 encoding in string: line 1 column 8 (char 7)"),
    (b'["\xff"]', "invalid UTF-8 encoding in string: line 1 column 3 (char 2)"),
    (b'["\xf4\xbf\xbf\xbf"]', "invalid UTF-8 encoding in string: line 1 column 3 (char 2)"),
    (b'["\xc0\xaf"]', "invalid UTF-8 encoding in string: line 1 column 3 (char 2)"),
    (b'["\xe0\xff"]', "invalid UTF-8 encoding in string: line 1 column 3 (char 2)"),
    (b"\xef\xbb\xbf{}", "byte order mark (BOM) is not supported: line 1 column 1 (char 0)"),
]


def as_inputs(doc):
    if isinstance(doc, bytes):
        return [doc]
    return [doc, doc.encode("utf-8", "surrogatepass")]


# Each UTF-8 length at the edges of the str kinds: one byte per character up
# to U+00FF, two up to U+FFFF, four beyond.
CODE_POINTS = ["\x7f", "\x80", "\xe9", "\xff", "\u0100", "\u07ff", "\u0800", "\u20ac", "\ud7ff",
               "\ue000", "\uffff", "\U00010000", "\U0001f600", "\U0010ffff"]

# Each rejected with the offset of its first byte.
INVALID_UTF8 = [b"\x80", b"\xbf", b"\xc0\x80", b"\xc1\xbf", b"\xc2", b"\xdf\xc0", b"\xe0\x80\x80",
                b"\xe0\x9f\xbf", b"\xe2\x82", b"\xe2\x28\xa1", b"\xed\xa0\x80", b"\xed\xbf\xbf",
                b"\xf0\x8f\xbf\xbf", b"\xf0\x9f\x98", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80",
                b"\xfe", b"\xff"]


class TestNonAsciiStrings:
    """Non-ASCII text is decoded natively; str equality also compares the
    kind, so the narrowest kind is checked with the characters."""

    @pytest.mark.parametrize("cp", CODE_POINTS)
    def test_every_length_at_every_alignment(self, cp):
        for n in range(40):
            for p in range(n + 1):
                s = "a" * p + cp + "b" * (n - p)
                assert loads(json.dumps([s, {s: s}], ensure_ascii=False).encode()) == [s, {s: s}], (n, p)
                assert loads(json.dumps(s)) == s, (n, p)  # from escapes

    def test_random_mixtures(self):
        rng = random.Random(21)
        alphabet = CODE_POINTS + ["q"] * 10 + ["\\", "\n"]
        for _ in range(3000):
            n = rng.choice([rng.randrange(8), rng.randrange(80)])
            runs = [rng.choice(alphabet) * rng.choice([1, 1, 2, 17]) for _ in range(n)]
            s = "".join(runs)
            assert loads(json.dumps(s, ensure_ascii=False).encode()) == s
            assert loads(json.dumps({s: [s]}, ensure_ascii=False)) == {s: [s]}

    @pytest.mark.parametrize("cp", CODE_POINTS)
    def test_long_text_past_the_byte_counters_bound(self, cp):
        # The bytes are counted 16 at a time in 8-bit counters, summed every
        # 255 blocks (4,080 bytes) before they can wrap: lengths on both sides
        # of one and several sums, with every character a continuation-heavy one.
        width = len(cp.encode())
        for total in (4079, 4080, 4081, 4096, 8160, 8161, 70001):
            n = total // width
            s = cp * n + "z" * (total - n * width)
            assert loads(json.dumps(s, ensure_ascii=False).encode()) == s, total

    @pytest.mark.parametrize("bad", INVALID_UTF8)
    def test_invalid_utf8_at_every_position(self, bad):
        for unit in (b"a", "\xe9".encode(), "\u20ac".encode(), "\U0001f600".encode()):
            for k in range(20):
                pos = 2 + len(unit) * k
                data = b'["' + unit * k + bad + b'xyz"]'
                assert error_of(data) == f"invalid UTF-8 encoding in string: line 1 column {pos + 1} (char {pos})"


class TestConformance:
    @pytest.mark.parametrize("doc", MUST_ACCEPT)
    def test_accept(self, doc):
        for data in as_inputs(doc):
            assert same(loads(data), json.loads(doc))

    @pytest.mark.parametrize("doc", MUST_REJECT, ids=lambda d: repr(d)[:40])
    def test_reject(self, doc):
        for data in as_inputs(doc):
            error_of(data)

    @pytest.mark.parametrize("doc, expected", FIXED_VALUES, ids=lambda d: repr(d)[:40])
    def test_fixed_value(self, doc, expected):
        for data in as_inputs(doc):
            assert same(loads(data), expected)

    @pytest.mark.parametrize("doc, message", FIXED_ERRORS, ids=lambda d: repr(d)[:40])
    def test_fixed_error(self, doc, message):
        for data in as_inputs(doc):
            assert error_of(data) == message


class TestValues:
    @pytest.mark.parametrize(
        "text, expected",
        [
            ("null", None), ("true", True), ("false", False), ('"x"', "x"), ("[]", []), ("{}", {}),
            ("-0", 0), ("-0.0", -0.0), ("0e5", 0.0), ("-0e3", -0.0), ("1.0", 1.0), ("1E2", 100.0),
            ("18446744073709551615", 18446744073709551615), ("18446744073709551616", 18446744073709551616),
            ("-9223372036854775808", -9223372036854775808), ("-9223372036854775809", -9223372036854775809),
            ("1e400", math.inf), ("-1e400", -math.inf), ("1e-400", 0.0), ("-1e-400", -0.0),
            ("5e-324", 5e-324), ('"\\u0000"', "\x00"), ('"\\ud83d\\ude00"', "\U0001f600"),
        ],
    )
    def test_scalars(self, text, expected):
        assert same(loads(text), expected)

    @pytest.mark.parametrize("sign", ["", "-"])
    def test_big_integer_up_to_1023_bytes(self, sign):
        digits = "7" * (1023 - len(sign))
        assert loads(f"[{sign}{digits}]") == [int(sign + digits)]
        assert error_of(f"[{sign}{digits}7]") == "number too long to decode"

    def test_overflowing_real_text_limit(self):
        text = "9" * 1000 + ".5e400"
        assert len(text) <= 1023 and loads(text) == math.inf
        assert error_of("9" * 1020 + ".5e400") == "number too long to decode"

    def test_long_finite_real_has_no_limit(self):
        text = "0." + "1234567890" * 300
        assert same(loads(text), float(text))

    def test_big_integer_beyond_interpreter_digit_limit(self):
        # Falling back to a float would silently drop digits; the interpreter's
        # own error is raised instead, as json.loads does.
        old = sys.get_int_max_str_digits()
        sys.set_int_max_str_digits(640)
        try:
            text = "[" + "1" * 700 + "]"
            with pytest.raises(ValueError, match="Exceeds the limit") as ours:
                loads(text)
            with pytest.raises(ValueError) as theirs:
                json.loads(text)
            assert str(ours.value) == str(theirs.value)
            assert loads("[" + "1" * 600 + "]") == [int("1" * 600)]
        finally:
            sys.set_int_max_str_digits(old)

    @pytest.mark.parametrize(
        "text",
        ["", "a", "é", "ÿ", "Ā", "\u4e16", "\uffff", "\U0001f600", "\U0010ffff", "abcdefgh" * 3 + "é",
         "é" + "abcdefgh" * 3, "\u4e16abcdefghijklmnop\u754c", "a\x00b", "x" * 1000 + "\U0001f600"],
    )
    def test_strings_match_interpreter_strings(self, text):
        for ensure_ascii in (False, True):
            got = loads(json.dumps([text, {text: text}], ensure_ascii=ensure_ascii))
            # Equality also proves the narrowest storage kind: str compares kinds first.
            assert got == [text, {text: text}]
            assert hash(got[0]) == hash(text)


class TestStructure:
    def test_key_and_element_order(self):
        got = loads('{"k":[1,{"x":null}],"z":0,"a":[[],{}]}')
        assert list(got) == ["k", "z", "a"]
        assert got == {"k": [1, {"x": None}], "z": 0, "a": [[], {}]}

    def test_duplicate_keys_last_value_first_position(self):
        got = loads('{"a":1,"b":2,"a":3}')
        assert list(got.items()) == [("a", 3), ("b", 2)]
        assert loads('{"a":[1],"a":{"b":1},"c":0,"a":2}') == {"a": 2, "c": 0}

    @pytest.mark.parametrize("opener, empty, closer", [("[", "[]", "]"), ('{"k":', "{}", "}")])
    def test_nesting_limit(self, opener, empty, closer):
        got = loads(opener * 1023 + empty + closer * 1023)
        for _ in range(1023):
            (got,) = got.values() if isinstance(got, dict) else got
        assert got == json.loads(empty)
        assert error_of(opener * 1024 + empty + closer * 1024) == "Maximum JSON nesting depth exceeded"

    def test_nesting_limit_mixed_and_with_scalar_inside(self):
        doc = '[{"a":' * 512 + "1" + "}]" * 512
        got = loads(doc)
        for _ in range(512):
            got = got[0]["a"]
        assert got == 1
        assert error_of("[" + doc + "]") == "Maximum JSON nesting depth exceeded"

    def test_lists_are_tracked_by_the_collector(self):
        got = loads('[[1, [], {"a": [2]}], []]')
        assert all(gc.is_tracked(x) for x in (got, got[0], got[0][1], got[0][2]["a"], got[1]))

    def test_dicts_are_tracked_as_the_interpreter_tracks_them(self):
        # Every dict from 3.14; before, one that holds a container.
        text = '[{"a": 1}, {"a": {"b": "x"}}, {"a": [1]}, {}]'
        got, want = loads(text), json.loads(text)
        pairs = [(got[0], want[0]), (got[1], want[1]), (got[1]["a"], want[1]["a"]),
                 (got[2], want[2]), (got[3], want[3])]
        assert [gc.is_tracked(g) for g, _ in pairs] == [gc.is_tracked(w) for _, w in pairs]

    def test_collection_during_decode_sees_no_partial_list(self):
        # A collection triggered by an allocation may run Python code that walks
        # every tracked object; a list still being filled must not be among them.
        code = """
            import gc
            from tessaro._json import loads
            seen = 0
            def walk(phase, info):
                global seen
                for o in gc.get_objects(0):
                    if type(o) is list:
                        seen += sum(1 for _ in o)
            gc.callbacks.append(walk)
            gc.set_threshold(5)
            doc = "[" + ",".join('[1, "x", [2.5, {"k": [null]}], []]' for _ in range(300)) + "]"
            for _ in range(5):
                assert len(loads(doc)) == 300
            print("ok", seen > 0)
        """
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split() == ["ok", "True"]


    def test_collection_during_decode_changes_no_partial_dict(self):
        # The same for a dict whose first member is in and whose last is not
        # yet: Python code run by a collection must not find it to change it.
        # (Only 3.11 collects inside an allocation; later versions wait for
        # the interpreter loop.)
        code = """
            import gc, json
            from tessaro._json import loads
            changed = 0
            def walk(phase, info):
                global changed
                for o in gc.get_objects(0):
                    if type(o) is dict and "k" in o and "m" not in o:
                        o["evil"] = changed = changed + 1
            doc = "[" + ",".join('{"k": [null], "j": {"x": 1}, "m": [1, 2]}' for _ in range(300)) + "]"
            want = json.loads(doc)
            gc.callbacks.append(walk)
            gc.set_threshold(5)
            for _ in range(5):
                assert loads(doc) == want
            gc.callbacks.remove(walk)
            print("ok")
        """
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split() == ["ok"]

def big_doc(tail):
    members = ",".join(f'"key{i}":[{i},"v{i}",{{"x":[true,null,1.5,"\u00e9\u4e16"]}}]' for i in range(2000))
    return "{" + members + ',"tail":' + tail + "}"


FAILING_DOCS = [
    big_doc("[" * 1025 + "]" * 1025),
    big_doc("[1, 2, " + "9" * 1100 + "]"),
    big_doc('{"a": [1, 2'),
    big_doc("[tru]"),
    '{"a": [1, {"b": "' + "x" * 100 + '", "c": [' + "1," * 1000 + "]}]}",
]


# A leak of one block or one reference per call shows as this many; the
# block count's own noise is one.
LEAK_CALLS = 10


def blocks_left_by(fn, calls):
    """Blocks of the interpreter's allocator that `calls` calls of fn leave
    held. pymalloc counts its blocks at no cost; where it is off (the sanitizer
    run) tracemalloc counts the blocks allocated during the calls and still
    held, at a far higher cost per call."""
    gc.collect()
    if sys.getallocatedblocks():
        before = sys.getallocatedblocks()
        for _ in range(calls):
            fn()
        gc.collect()
        return sys.getallocatedblocks() - before
    tracemalloc.start()
    try:
        for _ in range(calls):
            fn()
        gc.collect()
        return len(tracemalloc.take_snapshot().traces)
    finally:
        tracemalloc.stop()


class TestNoLeaks:
    @pytest.mark.parametrize("doc", FAILING_DOCS, ids=["depth", "long-number", "truncated", "literal", "trailing-comma"])
    def test_failing_calls_leave_nothing(self, doc):
        data = doc.encode()
        gc.collect()
        gc.disable()  # a collection of older garbage would move the counts
        try:
            refs = [sys.getrefcount(x) for x in (None, True, data)]
            for _ in range(LEAK_CALLS):
                try:
                    loads(data)
                except ValueError:
                    pass
            assert [sys.getrefcount(x) for x in (None, True, data)] == refs
        finally:
            gc.enable()
        heap = heap_in_use()
        assert blocks_left_by(lambda: error_of(data), LEAK_CALLS) < LEAK_CALLS // 2
        # A leaked reader document would cost more than the input size per call.
        if heap is not None:
            assert heap_in_use() - heap < 2 * len(data)

    def test_successful_calls_leave_nothing(self):
        data = big_doc("[1]").encode()
        for _ in range(3):
            loads(data)
        heap = heap_in_use()
        assert blocks_left_by(lambda: loads(data), LEAK_CALLS) < LEAK_CALLS // 2
        if heap is not None:
            assert heap_in_use() - heap < 2 * len(data)


def random_tree(rng, depth=0):
    kind = rng.randrange(10 if depth < 6 else 7)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.randint(-(2**70), 2**70) if rng.random() < 0.5 else rng.randint(-1000, 1000)
    if kind == 2:
        return int("9" * rng.randint(1, 400)) * rng.choice([1, -1])
    if kind == 3:
        return rng.choice([rng.uniform(-1e6, 1e6), rng.random() * 10 ** rng.randint(-300, 300), -0.0, 0.0,
                           rng.choice([5e-324, 2.2250738585072014e-308, 1.7976931348623157e308])])
    if kind in (4, 5, 6):
        alphabet = "abcxyz \"\\/\b\f\n\r\t\x00\x1f\x7f\u00e9\u00ff\u0100\u4e16\uffff\U0001f600\U0010ffff"
        return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 20)))
    if kind in (7, 8):
        return [random_tree(rng, depth + 1) for _ in range(rng.randint(0, 6))]
    keys = ["", "k", "é", "\u4e16\U0001f600", 'a"b', "\x00"]
    return {rng.choice(keys) + str(rng.randint(0, 30)): random_tree(rng, depth + 1) for _ in range(rng.randint(0, 6))}


class TestRoundTrip:
    @pytest.mark.parametrize("seed", range(40))
    def test_random_trees(self, seed):
        rng = random.Random(seed)
        tree = [random_tree(rng) for _ in range(20)]
        for ensure_ascii in (True, False):
            text = json.dumps(tree, ensure_ascii=ensure_ascii)
            assert same(loads(text), tree)
            assert same(loads(text.encode()), tree)

    def test_random_number_texts_match_json(self):
        rng = random.Random(7)
        for _ in range(5000):
            digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 25))).lstrip("0") or "0"
            text = rng.choice(["", "-"]) + digits
            if rng.random() < 0.6:
                text += "." + "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 20)))
            if rng.random() < 0.5:
                text += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 330))
            assert same(loads(text), json.loads(text)), text
