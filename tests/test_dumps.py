import collections
import enum
import functools
import gc
import json
import math
import os
import subprocess
import random
import struct
import sys
import textwrap
import threading
import time

import pytest

import generators as gen
import reference_model as m
from tessaro import _json
from tessaro._json import dumps


def nested_list(depth, leaf=None):
    obj = [] if leaf is None else [leaf]
    for _ in range(depth - 1):
        obj = [obj]
    return obj


class Opaque:
    pass


class TestBinding:
    def test_call_forms_agree(self):
        doc = {"a": [1, 2.5, None, True]}
        want = b'{"a":[1,2.5,null,true]}'
        assert dumps(doc) == dumps(doc, None) == dumps(doc, default=None) == dumps(obj=doc) == want

    @pytest.mark.parametrize("obj, text", [(None, b"null"), ("x", b'"x"'), (7, b"7"), (1.5, b"1.5")])
    def test_always_bytes(self, obj, text):
        out = dumps(obj)
        assert type(out) is bytes and out == text

    def test_hook_is_called_only_when_needed(self):
        assert dumps([1, "a"], default=5) == b'[1,"a"]'
        with pytest.raises(TypeError, match="'int' object is not callable"):
            dumps([1, Opaque()], default=5)

    @pytest.mark.parametrize(
        "args, kwargs", [((), {}), ((1, None, 2), {}), ((1,), {"indent": 2}), ((), {"default": None})]
    )
    def test_bad_arguments(self, args, kwargs):
        with pytest.raises(TypeError):
            dumps(*args, **kwargs)

    def test_docstring_and_order(self):
        assert dumps.__doc__.rstrip().endswith("Serialise an object to JSON bytes.")
        names = [n for n in vars(_json) if n in ("dumps", "loads", "noop")]
        assert names[0] == "dumps" and names[-1] == "noop"


STRING_CASES = [
    ("", b'""'),
    ('say "hi" \\ bye', b'"say \\"hi\\" \\\\ bye"'),
    ("a/b", b'"a/b"'),
    ("\x00\x0b\x1f\x7f", b'"\\u0000\\u000b\\u001f\x7f"'),
    ("\t\n\r\b\f", b'"\\t\\n\\r\\b\\f"'),
    ("\u00e9\u20ac\U0001f600", '"\u00e9\u20ac\U0001f600"'.encode()),
    ("\u2028", b'"\xe2\x80\xa8"'),
    # Escapes on both sides of 8- and 16-byte block edges.
    ("abcdefg\n" * 3 + "abcdefghijklmno\"", b'"' + b"abcdefg\\n" * 3 + b'abcdefghijklmno\\""'),
    ("x" * 31 + "\x01", b'"' + b"x" * 31 + b'\\u0001"'),
]


class TestStrings:
    @pytest.mark.parametrize("text, out", STRING_CASES)
    def test_escapes(self, text, out):
        assert dumps(text) == out
        assert dumps({text: text}) == b"{" + out + b":" + out + b"}"

    def test_random_strings_match_stdlib(self):
        rng = random.Random(1)
        alphabet = "abcdefghijklmnopqrstuvwxyz /\"\\\x00\x01\x1f\x7f\n\t\u00e9\u20ac\U0001f600\u2028"
        for _ in range(3000):
            n = rng.choice([rng.randrange(20), rng.randrange(200)])
            # Mostly plain text, so long runs alternate with escapes.
            s = "".join(rng.choice(alphabet) if rng.random() < 0.15 else "q" for _ in range(n))
            assert dumps(s) == m.dumps_via_stdlib(s), s

    # One of each escape form; the copy that stops at the first escape hands
    # over to the escaping writer at exactly that byte.
    @pytest.mark.parametrize("esc", ['"', "\\", "\n", "\x00", "\x1f"])
    @pytest.mark.parametrize("filler", ["a", "\u00e9", "\u20ac\x7f"])
    def test_escape_at_every_position(self, esc, filler):
        for n in range(1, 50):
            for p in range(n):
                s = (filler * n)[:p] + esc + "z" * (n - p - 1)
                want = m.dumps_via_stdlib(s)
                assert dumps(s) == want, (n, p)
                assert dumps([s, s]) == b"[" + want + b"," + want + b"]", (n, p)
                assert dumps({s: 1}) == b"{" + want + b":1}", (n, p)

    def test_two_escapes_at_every_pair_of_positions(self):
        for n in (7, 8, 15, 16, 17, 33):
            for p in range(n):
                for q in range(p + 1, n):
                    s = "".join("\t" if i in (p, q) else "k" for i in range(n))
                    assert dumps(s) == m.dumps_via_stdlib(s), (n, p, q)

    @pytest.mark.parametrize("obj", ["a\ud800b", ["x", "\udfff"], {"\ud800": 1}])
    def test_lone_surrogate(self, obj):
        with pytest.raises(UnicodeEncodeError):
            dumps(obj)

    def test_str_subclass_uses_its_data(self):
        class Loud(str):
            def __str__(self):
                return "LOUD"

        class Color(str, enum.Enum):
            RED = "red"

        assert dumps([Loud("quiet\n"), Color.RED, {Loud("k"): 1}]) == b'["quiet\\n","red",{"k":1}]'


INT_CASES = [0, -1, 2**63 - 1, -(2**63), 2**63, 2**64 - 1, 2**64, -(2**63) - 1, 10**100, -(10**100),
             2**30 - 1, 2**30, 2**60 - 1, 2**60, -(2**60)]


class TestIntegers:
    @pytest.mark.parametrize("value", INT_CASES)
    def test_plain_decimal(self, value):
        assert dumps(value) == str(value).encode()
        assert dumps({value: value}) == f'{{"{value}":{value}}}'.encode()

    def test_bool_and_int_enum(self):
        class Level(enum.IntEnum):
            HIGH = 3

        assert dumps([True, False, Level.HIGH, {Level.HIGH: 0, True: 1}]) == b'[true,false,3,{"3":0,"true":1}]'

    @pytest.mark.parametrize("value", [5, 2**64 + 5, -(2**70)])
    def test_int_subclass_str_never_reaches_output(self, value):
        class Weird(int):
            def __str__(self):
                return "not a number"

            __repr__ = __str__

        assert dumps([Weird(value)]) == f"[{value}]".encode()
        assert dumps({Weird(value): 1}) == f'{{"{value}":1}}'.encode()

    def test_digit_limit(self):
        with pytest.raises(ValueError, match="Exceeds the limit"):
            dumps(10**5000)

    def test_random_integers(self):
        rng = random.Random(2)
        values = [rng.randrange(-(2**bits), 2**bits) for bits in range(1, 140) for _ in range(20)]
        assert dumps(values) == m.dumps_via_stdlib(values)


FLOAT_CASES = [
    (1.0, "1.0"), (-2.5, "-2.5"), (0.1, "0.1"), (100.25, "100.25"), (1e15, "1000000000000000.0"),
    (9007199254740992.0, "9007199254740992.0"), (9007199254740994.0, "9007199254740994.0"),
    (1e16, "10000000000000000.0"), (1e20, "100000000000000000000.0"), (1e21, "1e21"),
    (1.5e300, "1.5e300"), (0.00001, "0.00001"), (0.000001, "0.000001"), (1e-7, "1e-7"),
    (1.5e-7, "1.5e-7"), (5e-324, "5e-324"), (1.7976931348623157e308, "1.7976931348623157e308"),
    (-0.0, "-0.0"), (0.0, "0.0"), (-9007199254740992.0, "-9007199254740992.0"),
    (123456789012345680000.0, "123456789012345680000.0"), (-1.25e-5, "-0.0000125"),
]


class TestFloats:
    @pytest.mark.parametrize("value, text", FLOAT_CASES)
    def test_layout_table(self, value, text):
        assert m.format_float(value) == text
        assert dumps(value) == text.encode()
        assert dumps({value: 0}) == f'{{"{text}":0}}'.encode()

    def test_random_doubles_round_trip_with_repr_digits(self):
        rng = random.Random(3)
        values = [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(60000)]
        values += [rng.uniform(-1e6, 1e6) for _ in range(20000)]
        values += [float(rng.randrange(-(2**60), 2**60)) for _ in range(5000)]
        values = [v for v in values if math.isfinite(v)]
        texts = dumps(values)[1:-1].split(b",")
        for value, text in zip(values, texts, strict=True):
            assert float(text) == value and math.copysign(1, float(text)) == math.copysign(1, value)
            assert text.decode() == m.format_float(value), value

    @pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
    @pytest.mark.parametrize("wrap", [lambda v: v, lambda v: [1, v], lambda v: {v: 1}])
    def test_non_finite(self, value, wrap):
        with pytest.raises(ValueError, match="^Out of range float values are not JSON compliant$"):
            dumps(wrap(value))

    def test_float_subclass_uses_stored_double(self):
        class Money(float):
            def __repr__(self):
                return "EUR"

            __str__ = __repr__

        assert dumps([Money(2.5), {Money(3.0): 1}]) == b'[2.5,{"3.0":1}]'


def one_by_one(items):
    """A list's text built from each member's own top-level text."""
    return b"[" + b",".join(dumps(x) for x in items) + b"]"


def special_doubles():
    return [
        -0.0, 0.0, 1e16, -1e16, 5e-324, -5e-324, 2.225073858507201e-308, 2.2250738585072014e-308,
        1.7976931348623157e308, 9007199254740992.0, 9007199254740993.0, 1e21, 1e22, 1e-5, 1e-7,
        0.1, 1.0, -1.25e-5, 123456789012345680000.0,
    ]


class TestFloatRuns:
    """Long runs of floats are written in bulk; the bytes must be those of the
    one-at-a-time writer."""

    @pytest.mark.parametrize("n", [31, 32, 33, 63, 64, 65, 128, 129, 1000])
    @pytest.mark.parametrize("container", [list, tuple])
    def test_random_doubles_match_one_by_one(self, n, container):
        rng = random.Random(n)
        values = []
        while len(values) < n:
            pick = rng.random()
            if pick < 0.5:
                v = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
            elif pick < 0.7:
                v = rng.random() * 10.0 ** rng.randint(-325, 308)
            elif pick < 0.8:
                v = float(rng.randrange(-(2**60), 2**60))
            else:
                v = rng.choice(special_doubles())
            if math.isfinite(v):
                values.append(v)
        assert dumps(container(values)) == one_by_one(values)

    def test_specials_and_subnormals_in_one_run(self):
        values = special_doubles() * 8 + [math.ldexp(1.0, -1074 + k) for k in range(60)]
        assert dumps(values) == one_by_one(values)
        assert dumps({"a": values, "b": [values, tuple(values)]}) == (
            b'{"a":' + one_by_one(values) + b',"b":[' + one_by_one(values) + b","
            + one_by_one(values) + b"]}"
        )

    def test_runs_broken_by_other_members(self):
        class Sub(float):
            pass

        rng = random.Random(7)
        breakers = [1, "x", None, True, Sub(0.5), [2.5], {"k": 1.5}, (3.5,)]
        items = []
        for length in [40, 5, 31, 32, 70, 1, 64, 0, 100]:
            items += [rng.uniform(-1e3, 1e3) for _ in range(length)]
            items.append(rng.choice(breakers))
        assert dumps(items) == one_by_one(items)

    @pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
    @pytest.mark.parametrize("where", [0, 1, 40, 99, 100])
    def test_non_finite_in_or_after_a_run(self, bad, where):
        values = [0.5 * k for k in range(100)]
        values.insert(where, bad)
        with pytest.raises(ValueError, match="^Out of range float values are not JSON compliant$"):
            dumps(values)


def random_rows(rng, count, width):
    """`count` rows of `width` doubles, specials mixed in, some of them tuples."""
    rows = []
    for _ in range(count):
        row = [rng.choice(special_doubles()) if rng.random() < 0.2 else rng.uniform(-180, 180)
               for _ in range(width)]
        rows.append(tuple(row) if rng.random() < 0.25 else row)
    return rows


class TestFloatRows:
    """Short float lists (coordinates, positions) and lists of them are written
    in blocks; the bytes must be those of the model, which writes every member
    on its own."""

    # A block holds 160 values: 53 pairs, 39 triples, 9 rows of 16.
    @pytest.mark.parametrize("count", [1, 2, 3, 38, 39, 40, 52, 53, 54, 106, 107, 500])
    @pytest.mark.parametrize("width", [1, 2, 3, 16, 17])
    @pytest.mark.parametrize("container", [list, tuple])
    def test_block_boundaries(self, count, width, container):
        rows = random_rows(random.Random(count * 100 + width), count, width)
        doc = container(rows)
        assert dumps(doc) == m.dumps(doc)
        assert dumps({"coordinates": [doc, doc]}) == m.dumps({"coordinates": [doc, doc]})

    def test_ragged_rows_and_geojson_shapes(self):
        rng = random.Random(11)
        rings = [random_rows(rng, rng.randrange(1, 120), 2) for _ in range(30)]
        ragged = [random_rows(rng, 1, rng.randrange(1, 20))[0] for _ in range(400)]
        doc = {"type": "MultiPolygon", "coordinates": [rings[:10], rings[10:]], "ragged": ragged}
        assert dumps(doc) == m.dumps(doc)

    def test_rows_broken_by_other_members(self):
        class Sub(float):
            def __repr__(self):
                return "overridden"

        class Rows(list):
            pass

        rng = random.Random(12)
        breakers = [[], [1.5, 2], [Sub(0.5), 1.5], [1.5, Sub(0.5)], Rows([1.5, 2.5]), [[1.5, 2.5]],
                    [1.5] * 17, "x", 2.5, None, [1.5, None], (True, 1.5), {"k": [1.5, 2.5]}]
        items = []
        for length in [0, 1, 2, 53, 52, 54, 3, 120]:
            items += random_rows(rng, length, 2)
            items.append(rng.choice(breakers))
        items += [b for b in breakers]
        assert dumps(items) == m.dumps(items)

    @pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
    @pytest.mark.parametrize("row, col", [(0, 0), (1, 1), (52, 0), (53, 1), (99, 1)])
    def test_non_finite_in_a_row(self, bad, row, col):
        rows = random_rows(random.Random(row), 100, 2)
        rows[row] = list(rows[row])
        rows[row][col] = bad
        with pytest.raises(ValueError, match="^Out of range float values are not JSON compliant$"):
            dumps(rows)

    def test_rows_as_object_members(self):
        rng = random.Random(13)
        keys = [{"pos": random_rows(rng, 1, 3)[0], "rot": tuple(random_rows(rng, 1, 4)[0]), "one": [2.5],
                 "scl": [1, 1, 1], "mix": [1.5, 2], "sixteen": [0.5] * 16, "long": [0.5] * 17, "empty": []}
                for _ in range(50)]
        doc = {"keys": keys, "bones": [{"rotq": [0.0, -0.0, 1e-7, 1e22]}]}
        assert dumps(doc) == m.dumps(doc)

    @pytest.mark.parametrize("container", [gen.ListSub, gen.TupleSub])
    def test_inside_subclass_containers(self, container):
        # Written from the stored items, in blocks as well; a subclass row is
        # no row, and goes the pass's own way.
        rng = random.Random(14)
        rows = random_rows(rng, 60, 2)
        doc = container([rng.uniform(-1e3, 1e3) for _ in range(100)] + rows + [container(rows[0])])
        assert dumps(doc) == m.dumps(doc)
        assert dumps({"rows": doc}) == m.dumps({"rows": doc})

    @pytest.mark.parametrize("wraps", [1022, 1023])
    @pytest.mark.parametrize("inner, text", [([[1.5, 2.5], (3.5, 4.5)], b"[[1.5,2.5],[3.5,4.5]]"),
                                             ({"r": [1.5, 2.5]}, b'{"r":[1.5,2.5]}')])
    def test_rows_at_the_depth_limit(self, wraps, inner, text):
        doc = inner
        for _ in range(wraps):
            doc = [doc]
        if wraps + 2 <= 1024:  # the rows are the deepest containers
            assert dumps(doc) == b"[" * wraps + text + b"]" * wraps
        else:
            with pytest.raises(ValueError, match="^Maximum JSON nesting depth exceeded$"):
                dumps(doc)


class TestFloatRowsMutation:
    """A hook runs between blocks and may change the rows still to come."""

    @staticmethod
    def written(snapshot, result, rest):
        return b"[" + b",".join([m.dumps(x) for x in snapshot] + [m.dumps(result)]
                                + [m.dumps(x) for x in rest]) + b"]"

    @pytest.mark.parametrize("action", ["edit_later", "clear_later", "shrink_list", "clear_list",
                                        "extend_list", "edit_written", "swap_row_type", "subclass"])
    @pytest.mark.parametrize("at", [0, 1, 53, 60])
    def test_mutation_between_blocks(self, action, at):
        rng = random.Random(at)
        ring = random_rows(rng, 120, 2)
        ring.insert(at, Opaque())
        snapshot = json.loads(json.dumps(ring[:at]))  # before any change

        def hook(o):
            later = ring[at + 1:]
            if action == "edit_later":
                ring[at + 1] = list(later[0])
                ring[at + 1][0] = 99.5
                if type(later[1]) is list:
                    later[1][:] = [8.5, -8.5, 0.5]  # the same list, other contents
                else:
                    ring[at + 2] = [8.5, -8.5, 0.5]
                ring[at + 5] = [7.25, -7.25]
            elif action == "clear_later":
                ring[at + 1] = []
                ring[at + 2] = [1.5] * 16
            elif action == "shrink_list":
                del ring[at + 3:]
            elif action == "clear_list":
                ring.clear()
            elif action == "extend_list":
                ring.extend(random_rows(rng, 70, 3))
            elif action == "edit_written":
                for row in ring[:at]:
                    if type(row) is list:
                        row[:] = [float("nan")]
            elif action == "swap_row_type":
                ring[at + 1:] = [tuple(r) for r in ring[at + 1:]]
            else:
                ring[at + 2] = [1.5, FloatSubRepr(2.5)]
            gc.collect()
            return "h"

        got = dumps(ring, hook)
        assert got == self.written(snapshot, "h", ring[at + 1:])

    @pytest.mark.parametrize("bad", [False, True])
    def test_hook_edits_a_later_member_row(self, bad):
        row = [1.5, 2.5]
        doc = {"a": Opaque(), "b": row, "c": (0.5,)}

        def hook(o):
            row[0] = 9.5
            row.append(math.inf if bad else 3.5)
            return None

        if bad:
            with pytest.raises(ValueError, match="^Out of range float values are not JSON compliant$"):
                dumps(doc, hook)
        else:
            assert dumps(doc, hook) == b'{"a":null,"b":[9.5,2.5,3.5],"c":[0.5]}'

    def test_hook_inside_a_row_edits_its_own_row(self):
        ring = random_rows(random.Random(5), 60, 2)
        ring[30] = [1.5, Opaque(), 2.5]

        def hook(o):
            ring[30].append(3.5)
            ring[31][:] = [4.5, 5.5, 6.5]
            return 0.25

        expected_rest = [[1.5, 0.25, 2.5, 3.5], [4.5, 5.5, 6.5]]
        head = m.dumps(ring[:30])[:-1]
        got = dumps(ring, hook)
        tail = m.dumps(ring[32:])[1:]
        assert got == head + b"," + m.dumps(expected_rest)[1:-1] + b"," + tail


class FloatSubRepr(float):
    def __repr__(self):
        return "overridden"


class TestKeys:
    @pytest.mark.parametrize(
        "key, text",
        [(1, '"1"'), (1.5, '"1.5"'), (1.0, '"1.0"'), (True, '"true"'), (False, '"false"'), (None, '"null"'),
         (-(2**70), f'"{-(2**70)}"'), ("é", '"é"')],
    )
    def test_key_forms(self, key, text):
        assert dumps({key: 0}) == f"{{{text}:0}}".encode()

    @pytest.mark.parametrize("key, name", [((1, 2), "tuple"), (b"k", "bytes"), (Opaque(), "Opaque")])
    def test_bad_key(self, key, name):
        with pytest.raises(TypeError, match=f"^keys must be str, int, float, bool or None, not {name}$"):
            dumps({"ok": 1, key: 2})

    def test_duplicate_key_text(self):
        assert dumps({1: "a", "1": "b"}) == b'{"1":"a","1":"b"}'


class TestContainers:
    def test_shapes(self):
        assert dumps([[], (), {}]) == b"[[],[],{}]"
        assert dumps({"b": [1, 2, 3], "a": None, "c": {"d": ()}}) == b'{"b":[1,2,3],"a":null,"c":{"d":[]}}'

    def test_subclasses_use_stored_items(self):
        # The generators' subclasses override items() and iteration.
        Point = collections.namedtuple("Point", "x y")
        doc = [Point(1, 2), gen.DictSub(a=1, b=[2]), gen.ListSub([1, 2, 3]), collections.OrderedDict(z=1)]
        assert dumps(doc) == b'[[1,2],{"a":1,"b":[2]},[1,2,3],{"z":1}]'

    @pytest.mark.parametrize("obj, name", [(b"x", "bytes"), ({1}, "set"), (Opaque(), "Opaque"),
                                           (1j, "complex"), ([1, [frozenset()]], "frozenset")])
    def test_unsupported(self, obj, name):
        with pytest.raises(TypeError, match=f"^Object of type {name} is not JSON serializable$"):
            dumps(obj)

    def test_random_trees_match_stdlib(self):
        rng = random.Random(4)
        scalars = [lambda: None, lambda: True, lambda: False,
                   lambda: rng.randrange(-(2**70), 2**70) >> rng.randrange(70),
                   lambda: "".join(rng.choice("ab\"\\\n\x01é€😀 /") for _ in range(rng.randrange(12)))]

        def tree(depth):
            r = rng.random()
            if depth > 5 or r < 0.4:
                return rng.choice(scalars)()
            if r < 0.7:
                return [tree(depth + 1) for _ in range(rng.randrange(6))]
            return {rng.choice(scalars[4:])(): tree(depth + 1) for _ in range(rng.randrange(6))}

        for _ in range(400):
            doc = tree(0)
            assert dumps(doc) == m.dumps_via_stdlib(doc)


class TestNesting:
    def test_limit(self):
        assert dumps(nested_list(1024, 1)) == b"[" * 1024 + b"1" + b"]" * 1024
        deep_dict = {}
        for _ in range(1023):
            deep_dict = {"k": deep_dict}
        assert dumps(deep_dict).count(b"{") == 1024
        for too_deep in (nested_list(1025), {"k": nested_list(1024)}):
            with pytest.raises(ValueError, match="^Maximum JSON nesting depth exceeded$"):
                dumps(too_deep)

    def test_self_containing(self):
        loop = [1]
        loop.append(loop)
        cyc = {}
        cyc["me"] = [cyc]
        for obj in (loop, cyc):
            before = sys.getrefcount(obj)
            with pytest.raises(ValueError, match="^Maximum JSON nesting depth exceeded$"):
                dumps(obj)
            assert sys.getrefcount(obj) == before

    def test_hook_result_has_own_depth(self):
        doc = nested_list(1000, Opaque())
        out = dumps(doc, default=lambda o: nested_list(1024, 7))
        assert out == b"[" * 2024 + b"7" + b"]" * 2024
        with pytest.raises(ValueError, match="^Maximum JSON nesting depth exceeded$"):
            dumps(doc, default=lambda o: nested_list(1025))


class TestHook:
    def test_replacement_in_place(self):
        doc = {"a": [1, {2, 3}, 4], "b": Opaque()}
        hook = lambda o: sorted(o) if isinstance(o, set) else {"opaque": True}
        assert dumps(doc, hook) == b'{"a":[1,[2,3],4],"b":{"opaque":true}}'

    @pytest.mark.parametrize("result, name", [(Opaque(), "Opaque"), ([1, b"raw"], "bytes")])
    def test_result_is_not_hooked_again(self, result, name):
        calls = []

        def hook(o):
            calls.append(o)
            return result

        with pytest.raises(TypeError, match=f"^Object of type {name} is not JSON serializable$"):
            dumps([{1}], hook)
        assert len(calls) == 1

    def test_hook_exception_passes_through(self):
        err = KeyError("boom")

        def hook(o):
            raise err

        with pytest.raises(KeyError) as info:
            dumps({"x": Opaque()}, hook)
        assert info.value is err

    def test_nested_dumps_five_levels(self):
        class Node:
            def __init__(self, level):
                self.level = level

        def hook(node):
            if node.level == 5:
                return {"leaf": "é" * 3}
            inner = dumps([node.level, Node(node.level + 1)], hook)
            return {"level": node.level, "inner": inner.decode(), "big": "x" * 3000}

        got = json.loads(dumps(Node(1), hook))
        for level in range(1, 5):
            assert got["level"] == level and got["big"] == "x" * 3000
            lvl, got = json.loads(got["inner"])
            assert lvl == level
        assert got == {"leaf": "ééé"}

    def test_native_hook_recursion_is_stopped(self):
        # Only native calls between one dumps and the next: no Python frame
        # would ever hit the recursion limit.
        hook = functools.partial(dumps)
        hook.__setstate__((dumps, (hook,), None, None))
        for _ in range(3):
            with pytest.raises(RecursionError, match="^maximum recursion depth exceeded while calling the default hook$"):
                dumps(hook, hook)
        # Every level given back: nesting stays available afterwards.
        inner = functools.partial(dumps, default=lambda o: 1)
        assert dumps(Opaque(), lambda o: [json.loads(inner(Opaque()))]) == b"[1]"

    def test_threads_with_hooks_that_release_the_lock(self):
        class Item:
            def __init__(self, tag):
                self.tag = tag

        def hook(item):
            time.sleep(0)
            return {"tag": item.tag, "pad": item.tag * 50}

        errors = []

        def work(tid):
            doc = [{"t": tid, "items": [Item(f"{tid}-{i}") for i in range(20)]}]
            want = m.dumps_via_stdlib([{"t": tid, "items": [hook(Item(f"{tid}-{i}")) for i in range(20)]}])
            for _ in range(100):
                if dumps(doc, hook) != want:
                    errors.append(tid)
                    return

        threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []


class Level:
    def __init__(self, n):
        self.n = n


# Hooks that start passes without end: one made only of native callables,
# one in Python.
NATIVE_SELF_HOOK = """
hook = functools.partial(dumps)
hook.__setstate__((dumps, (hook,), None, None))
endless = lambda: dumps(hook, hook)
"""
PYTHON_SELF_HOOK = """
def hook(o):
    return dumps(o, hook)
endless = lambda: dumps(object(), hook)
"""


class TestNestedPassBound:
    """Passes nested through hooks are bounded per thread, so that no
    recursion limit and no thread stack of 256 KiB or more lets them
    overflow the native stack."""

    # A crash must fail the test, not end pytest: each case runs in its own
    # interpreter.
    @pytest.mark.parametrize(
        "hook, recursion_limit, stack_size",
        [
            (NATIVE_SELF_HOOK, 10_000, None),
            (NATIVE_SELF_HOOK, 1_000_000, 256 * 1024),
            (NATIVE_SELF_HOOK, None, 1 << 20),
            (PYTHON_SELF_HOOK, None, 256 * 1024),
            (PYTHON_SELF_HOOK, None, 1 << 20),
            (PYTHON_SELF_HOOK, 1_000_000, 256 * 1024),
        ],
        ids=["native-limit-10k", "native-limit-1M-256k", "native-1M", "python-256k",
             "python-1M", "python-limit-1M-256k"],
    )
    def test_endless_hook_raises_recursion_error(self, hook, recursion_limit, stack_size):
        code = textwrap.dedent(
            """
            import functools, sys, threading
            from tessaro._json import dumps

            class Level:
                def __init__(self, n):
                    self.n = n

            def count_levels(level):
                if level.n == 0:
                    return 0
                return 1 + int(dumps(Level(level.n - 1), count_levels))
            """
        ) + hook + textwrap.dedent(
            f"""
            def main():
                try:
                    endless()
                except RecursionError as e:
                    print("RecursionError:", e)
                # The bound is released on the way out, and leaves room for
                # deep but finite nesting on the same small stack.
                print(dumps(Level(40), count_levels).decode())
            if {recursion_limit!r}:
                sys.setrecursionlimit({recursion_limit!r})
            if {stack_size!r}:
                threading.stack_size({stack_size!r})
                t = threading.Thread(target=main)
                t.start()
                t.join()
            else:
                main()
            """
        )
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr[-3000:]
        out = proc.stdout.splitlines()
        assert out[0].startswith("RecursionError: maximum recursion depth exceeded")
        assert out[1:] == ["40"]

    def test_bound_is_per_thread(self):
        # Each thread alone stays well inside the bound; together they would not.
        both_deep = threading.Barrier(2, timeout=30)

        def hook(level):
            if level.n == 0:
                both_deep.wait()
                return 0
            return 1 + int(dumps(Level(level.n - 1), hook))

        results = []
        threads = [threading.Thread(target=lambda: results.append(dumps(Level(30), hook))) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == [b"30", b"30"]


class TestHookMutation:
    """A hook may change or drop containers that are open around it."""

    def test_dropping_the_open_container(self):
        holder = {"inner": [Opaque(), "x" * 100, [1, 2]]}

        def hook(o):
            holder.pop("inner", None)  # last reference to the open list goes
            gc.collect()
            return "replaced"

        assert dumps(holder, hook) == b'{"inner":["replaced","' + b"x" * 100 + b'",[1,2]]}'

    def test_clearing_the_list_being_written(self):
        items = [Opaque(), {"k": "v" * 50}, [3]]
        assert dumps(items, lambda o: items.clear()) == b"[null]"

    def test_growing_the_list_being_written(self):
        items = [Opaque()]
        assert dumps(items, lambda o: items.append(len(items))) == b"[null,1]"

    @pytest.mark.parametrize("mutate", ["clear", "pop", "add", "replace"])
    def test_dict_mutated_during_iteration(self, mutate):
        doc = {f"k{i}": [i, Opaque()] if i == 1 else i for i in range(6)}
        inner = doc["k1"]

        def hook(o):
            if mutate == "clear":
                doc.clear()
            elif mutate == "pop":
                doc.pop("k1")
                inner.clear()
            elif mutate == "add":
                doc.update({f"n{i}": "x" * i for i in range(40)})
            else:
                doc["k3"] = {"new": list(range(5))}
            gc.collect()
            return "h"

        got = json.loads(dumps(doc, hook))  # valid JSON text whatever the dict ended as
        assert got["k0"] == 0 and "h" in json.dumps(got)


class TestNoLeaks:
    def test_refcounts_flat_over_failing_calls(self):
        result = ["hooked", {"k": [1.5, "v"]}]
        # Built at run time: a literal string is immortal on 3.12, and its count never moves.
        inputs = [Opaque(), {"a": [1, 2]}, "".join(["s"] * 40), 10**30]

        def hook(o):
            return result

        for doc in ([inputs, result, math.nan], {"x": inputs, "y": {"z": Opaque(), "w": [1j]}}):
            before = [sys.getrefcount(x) for x in (result, doc, *inputs)]
            for _ in range(2000):
                with pytest.raises((ValueError, TypeError)):
                    dumps(doc, lambda o: hook(o) if isinstance(o, Opaque) else o)
            assert [sys.getrefcount(x) for x in (result, doc, *inputs)] == before

    @pytest.mark.parametrize("fail", [False, True])
    def test_hook_results_released_after_pass(self, fail):
        made = []

        def hook(o):
            made.append([len(made)])
            return made[-1]

        doc = [Opaque(), Opaque(), math.inf if fail else 0]
        if fail:
            with pytest.raises(ValueError):
                dumps(doc, hook)
        else:
            assert dumps(doc, hook) == b"[[0],[1],0]"
        made.append(["control: never seen by dumps"])
        counts = [sys.getrefcount(r) for r in made]
        assert len(counts) == 3 and counts[0] == counts[1] == counts[2]

    def test_memory_flat(self):
        import tracemalloc

        big = ["x" * 1000] * 1500  # more than 1 MiB of output: not pooled
        bad = {"a": ["é" * 10] * 10, "b": Opaque()}
        for _ in range(50):
            dumps(big)
        tracemalloc.start()
        try:
            snap = tracemalloc.take_snapshot()
            rss0 = rss_kib()
            for _ in range(300):
                dumps(big)
                with pytest.raises(TypeError):
                    dumps(bad, lambda o: [o])
            grown = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(snap, "filename"))
        finally:
            tracemalloc.stop()
        assert grown < 64 * 1024
        assert rss_kib() - rss0 < 16 * 1024

    def test_pools_freed_when_threads_end(self):
        doc = ["y" * 1000] * 900  # about 0.9 MB of output, kept in each thread's pool

        def work():
            dumps(doc)
            dumps([doc, Opaque()], lambda o: dumps(doc).decode()[:5])

        def spawn(n, target):
            for _ in range(n):
                t = threading.Thread(target=target)
                t.start()
                t.join()

        def growth(target):
            spawn(20, target)
            rss0 = rss_kib()
            spawn(200, target)
            return rss_kib() - rss0

        # Threads that do nothing are the control: natively they cost no
        # RSS, but under qemu-user each one that ends leaves about 280 KiB of
        # the emulator's own memory behind (the guest's malloc stays flat).
        # Memory handed back meanwhile (RSS shrinking) is no credit.
        idle = max(growth(lambda: None), 0)
        # Unfreed pools would keep two 1 MiB buffers per thread.
        assert growth(work) - idle < 40 * 1024


class TestOutputBuffer:
    """Growth and pool rules, checked by a small native driver (not reachable from Python)."""

    def test_native_driver(self, native_driver):
        # LeakSanitizer also catches a thread whose pool outlives it.
        native_driver("buffer_check")


class TestOutOfMemory:
    """An output buffer that cannot grow is MemoryError, from whichever writer
    needed the room, and the interpreter carries on."""

    # Each value is small but its text is some hundreds of MB: one shared
    # member repeated, for the string, integer, float-run, row and key writers.
    CASES = {
        "strings": '["x" * 1_000_000] * 1000',
        "integers": "[[123456789] * 100_000] * 1000",
        "float runs": "[[0.123456789] * 100_000] * 1000",
        "float rows": "[[[0.5, 0.25]] * 100_000] * 1000",
        "keys": "[{f'key{i}': None for i in range(100_000)}] * 1000",
    }

    @pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                        reason="ASan reserves more address space than the limit leaves")
    @pytest.mark.parametrize("value", CASES.values(), ids=CASES.keys())
    def test_memory_error(self, value):
        code = textwrap.dedent(f"""
            import resource
            from tessaro._json import dumps
            value = {value}
            with open("/proc/self/statm") as f:
                in_use = int(f.read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (in_use + (256 << 20), resource.RLIM_INFINITY))
            try:
                bytearray(512 << 20)
                print("limit not enforced")  # qemu-user keeps it from the guest
                raise SystemExit
            except MemoryError:
                pass
            try:
                dumps(value)
            except BaseException as exc:
                print(type(exc).__name__, exc)
            print(dumps({{"after": [1.5, "ok"]}}).decode())
        """)
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
        if proc.stdout == "limit not enforced\n":
            pytest.skip("this machine does not enforce an address-space limit")
        assert proc.stdout.splitlines() == ["MemoryError ", '{"after":[1.5,"ok"]}']


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
