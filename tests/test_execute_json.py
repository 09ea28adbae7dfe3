"""FieldPlan.execute_json: what execute(loads(data)) answers, from the text."""

import array
import decimal
import gc
import random
import re
import sys

import pytest

from tessaro import _json
from tessaro._plancore import FieldPlan, PlanWarning

import reference_model as m
from generators import StrSub, digit_limit

F = m.Field
DEEP = "[" * 1023 + "]" * 1023  # inside an object: the last depth allowed


def outcomes(fields, data):
    plan = m.build_field_plan(FieldPlan, fields)
    got = m.outcome(plan.execute_json, data)
    want = m.outcome(m.validate_json, fields, data)
    if want == ("ok", m.FALLBACK):
        want = ("ok", None)
    return got, want


def user():
    return [F("id", m.INT, flags=m.REQUIRED), F("name", m.STR, flags=m.HAS_DEFAULT, default_value="?"),
            F("é", m.STR)]


ITEM = [F("sku", m.STR, flags=m.REQUIRED), F("qty", m.INT, flags=m.HAS_DEFAULT, default_value=1)]


@pytest.fixture
def lowest_digit_limit():
    """The interpreter's int digit limit at its lowest, 640, for the test only."""
    with digit_limit(640):
        yield


class TestAnswers:
    @pytest.mark.parametrize("fields, body", [
        # The last of repeated members wins, as in loads's dict.
        (user(), '{"id": 1, "name": "a", "id": 2, "name": "b"}'),
        (user(), '{"name": "a", "id": "x", "id": 3}'),
        # Keys written with escapes, non-ASCII, or one byte or character off.
        (user(), '{"\\u0069d": 5, "\\u00e9": "x", "n\\u0061me": "y"}'),
        (user(), '{"id": 5, "\u00e9": "raw", "e\u0301": "decomposed"}'),
        (user(), '{"id": 1, "i": 2, "idx": 3, "ie": 4, "nam": "a", "namf": "b", "names": "c"}'),
        # Members no field reads, of every kind, nesting to the bound.
        (user(), '{"x": {"y": [1, 2.5, null, true]}, "id": 7, "z": "' + "w" * 40 + '"}'),
        (user(), '{"id": 7, "deep": ' + DEEP + "}"),
        (user(), '{"id": 7, "many": [' + "{}," * 1500 + '{"k": [[1]]}], "deep": ' + DEEP + "}"),
        # Nested plans from the sub-objects, repeated members there too.
        ([F("u", m.NESTED, nested=user())], '{"u": {"id": 1, "extra": [1], "id": 9}}'),
        ([F("items", m.NESTED, m.C_LIST, nested=ITEM)],
         '{"items": [{"sku": "a", "qty": 2, "junk": {}}, {"sku": "b"}, {"qty": 3}]}'),
        ([F("items", m.NESTED, m.C_TUPLE, nested=ITEM)], '{"items": [{"sku": "a"}, 5]}'),
        ([F("by", m.NESTED, m.C_DICT, nested=ITEM)], '{"by": {"k": {"sku": "a", "x": 1}, "k": {"sku": "b"}}}'),
        ([F("u", m.NESTED, nested=user())], '{"u": [{"id": 1}]}'),
        # One name read by two fields with different nested plans.
        ([F("u", m.NESTED, nested=[F("a", m.INT)]), F("u", m.NESTED, nested=[F("b", m.INT)])],
         '{"u": {"a": 1, "b": 2}}'),
        # Names that match no key by their text alone: the whole body is converted.
        ([F(StrSub("id"), m.INT), F("name", m.STR)], '{"id": 1, "name": "a"}'),
        ([F("\ud800", m.INT), F("id", m.INT)], '{"\\ud800": 1, "id": 2}'),
        # A name with no UTF-8 text, in a body that parses: no key can be it.
        ([F("\ud800", m.INT), F("id", m.INT)], '{"id": "2", "x": 1}'),
        ([F("\ud800", m.INT, flags=m.REQUIRED | m.HAS_DEFAULT, default_value=7), F("id", m.INT)], '{"id": 2}'),
        ([F("\ud800", m.INT, flags=m.REQUIRED), F("id", m.INT)], '{"id": 2}'),
        ([F("v", m.JSON), F("s", m.STR, m.C_SET)], '{"v": "[1, {\\"a\\": 2}]", "s": ["a", "b", "a"]}'),
        ([], '{"a": 1}'),
        # Arrays for each shape, their item bounds, and members that decline.
        *[([F("t", m.INT, shape, min_items=2, max_items=3)], '{"t": %s}' % items)
          for shape in (m.C_LIST, m.C_SET, m.C_TUPLE, 7)
          for items in ("[1]", "[1, 2]", "[3, 1, 3]", "[1, 2, 3, 4]", "[]", '[1, "x"]', "{}")],
        ([F("t", m.STR, m.C_TUPLE)], '{"t": []}'),
        ([F("s", m.NESTED, m.C_SET, nested=ITEM)], '{"s": [{"sku": "a"}]}'),
        ([F("items", m.NESTED, m.C_LIST, nested=ITEM, max_items=1)], '{"items": [{"sku": "a"}, {"sku": "b"}]}'),
        # One member read as a list and as a tuple.
        ([F("u", m.INT, m.C_LIST), F("u", m.INT, m.C_TUPLE)], '{"u": [1, 2]}'),
        # A nested plan whose names only a dict can match.
        ([F("u", m.NESTED, nested=[F(StrSub("a"), m.INT), F("b", m.INT)])], '{"u": {"a": 1, "b": 2}}'),
        ([F("u", m.NESTED, m.C_LIST, nested=[F(StrSub("a"), m.INT)])], '{"u": [{"a": 1}, {"a": "x"}]}'),
    ])
    def test_as_the_two_steps(self, fields, body):
        got, want = outcomes(fields, body)
        assert m.same_outcome(got, want), (got, want)

    @pytest.mark.parametrize("body", [
        "null", "true", "false", "0", "-7", "2.5", "-0.0", "1e400", "123456789012345678901234567890",
        '""', '"x"', '"{\\"id\\": 1}"', "[]", "[1, 2]", '[{"id": 1}]', "[null]",
    ])
    def test_top_level_other_than_an_object_declines(self, body):
        # As execute declines a payload that is no dict, and counts it so;
        # null too, where execute(None) is refused by the binding: the body
        # is the client's, and a well-formed one must not raise.
        assert outcomes(user(), body) == (("ok", None), ("ok", None))
        by_text, by_dict = (m.build_field_plan(FieldPlan, user()) for _ in range(2))
        payload = _json.loads(body)
        for _ in range(2):
            assert by_text.execute_json(body) is None
            if payload is None:
                with pytest.raises(TypeError, match="incompatible function arguments"):
                    by_dict.execute(payload)
            else:
                assert by_dict.execute(payload) is None
        assert by_text.stats() == {"executes": 2, "answers": 0,
                                   "declines": [{"path": [], "reason": "type", "count": 2}]}
        assert by_dict.stats() == (by_text.stats() if payload is not None else
                                   {"executes": 0, "answers": 0, "declines": []})

    @pytest.mark.parametrize("body, message", [
        # Members no field reads still fail as loads fails on them.
        ('{"id": 1, "x": ' + "1" * 1024 + "}", "number too long to decode"),
        ('{"id": 1, "x": [' + DEEP + "]}", m.DEPTH_EXCEEDED),
        ('{"id": 1, "x": [' + "[]," * 1500 + DEEP + "]}", m.DEPTH_EXCEEDED),
        ("", "Expecting value: empty input"),
    ])
    def test_conversion_errors_of_loads(self, body, message):
        got, want = outcomes(user(), body)
        assert got == want == ("raise", ValueError, message)

    @pytest.mark.parametrize("body", [
        # Read, unread, in an array, and last after a member that declines.
        '{"id": ' + "7" * 700 + "}",
        '{"id": 1, "x": -' + "3" * 700 + "}",
        '{"x": [1, ' + "7" * 1000 + '], "id": 1}',
        '{"id": "no", "x": ' + "1" * 1023 + "}",
    ])
    def test_integer_past_the_digit_limit_raises_as_loads(self, body, lowest_digit_limit):
        # A float would lose the digits: the interpreter's own error, unread
        # member or not.
        got, want = outcomes(user(), body)
        assert got == want and got[:2] == ("raise", ValueError), (got, want)
        assert got[2].startswith("Exceeds the limit (640 digits) for integer string conversion")

    @pytest.mark.parametrize("body", ['{"id": 1', '{"id": 01}', '{"id": 1} x', "\ufeff{}", '{"\\ud800": 1}'])
    def test_malformed_text_raises_loads_message(self, body):
        with pytest.raises(ValueError) as by_loads:
            _json.loads(body)
        with pytest.raises(ValueError) as by_plan:
            m.build_field_plan(FieldPlan, user()).execute_json(body)
        assert str(by_plan.value) == str(by_loads.value)

    @pytest.mark.parametrize("depth", [1, 30, 70])
    def test_plan_nested_in_itself(self, depth):
        node = [F("id", m.INT, flags=m.REQUIRED), F("child", m.NESTED, flags=m.ALLOW_NULL)]
        node[1].nested = node
        body = "null"
        for i in range(depth):
            body = f'{{"id": {i}, "skip": [{i}], "child": {body}}}'
        got, want = outcomes(node, body)
        if depth > 48:  # past the plans' nesting bound the body goes back to Python
            want = ("ok", None)
        assert m.same_outcome(got, want), (got, want)

    @pytest.mark.parametrize("body", [
        '{"id": 1, "items": [{"sku": "a"}, {"qty": 2}]}', '{"id": "x"}', '{"items": []}',
        '{"id": 1, "items": [{"sku": "a"}, 3]}', '{"id": 1, "u": {"id": null}}', '[1]',
    ])
    def test_stats_as_execute_counts_them(self, body):
        fields = [F("id", m.INT, flags=m.REQUIRED), F("items", m.NESTED, m.C_LIST, nested=ITEM),
                  F("u", m.NESTED, nested=user())]
        by_text, by_dict = (m.build_field_plan(FieldPlan, fields) for _ in range(2))
        for _ in range(2):
            by_text.execute_json(body)
            by_dict.execute(_json.loads(body))
        assert by_text.stats() == by_dict.stats()
        assert by_text.stats()["executes"] == 2

    def test_rule_that_changes_the_payload_through_the_collector(self):
        # The one answer that may differ, as the README says: the two steps
        # hand loads's dict to the collector's lists, the short route makes
        # none.
        class Meddler:
            def search(self, s):
                for o in gc.get_objects():
                    if type(o) is dict and o.get("tag") == "victim":
                        o["name"] = "changed"
                return True

        fields = [F("name", m.STR, pattern=Meddler()), F("tags", m.STR, m.C_LIST)]
        plan = m.build_field_plan(FieldPlan, fields)
        body = '{"name": "ann", "tag": "victim", "tags": ["a"]}'
        assert plan.execute_json(body) == {"name": "ann", "tags": ["a"]}
        assert plan.execute(_json.loads(body)) is None
        assert plan.explain(_json.loads(body)).reason == "changed"

    def test_bound_that_raises(self):
        got, want = outcomes([F("id", m.INT, min_value="a")], '{"id": 3}')
        assert got[0] == "raise" and m.same_outcome(got, want), (got, want)


# Names a lookup by text could confuse: one byte or one character apart,
# prefixes of each other, empty, non-ASCII, an inner NUL, and near misses
# that are no name.
NEAR_NAMES = ["", "a", "ab", "abc", "abd", "bbc", "abcd", "a\x00", "a\x00b", "\u00e9", "e\u0301",
              "\u00e9\u00e9", "\u65e5\u672c", "\U0001f600", "\U0001f601", "A", "id", "Id", "id "]
NEAR_MISSES = ["b", "abce", "a\x00c", "\u00e8", "e", "\u65e5", "\U0001f602", "ID", " id", "x" * 40]


def wide_fields(names):
    # Each name's text kept as it is, a default where its member is missing.
    return [F(n, m.STR, flags=m.HAS_DEFAULT, default_value=-1) for n in names]


def wide_body(names, keys, rnd):
    """Every other name's member and every key's, in random order; each value
    says which member it came from."""
    members = [(n, f"name {i}") for i, n in enumerate(names) if i % 2 == 0]
    members += [(k, f"key {i}") for i, k in enumerate(keys)]
    rnd.shuffle(members)
    return "{" + ", ".join(f"{_json.dumps(k).decode()}: {_json.dumps(v).decode()}" for k, v in members) + "}"


class TestNameLookup:
    """Each member finds its field by the key's text, whatever the plan's width
    and order: the hash of the names may put any of them side by side."""

    @pytest.mark.parametrize("width", [1, 3, 17, 600])
    def test_near_names_in_wide_plans(self, width):
        rnd = random.Random(width)
        names = (NEAR_NAMES + [f"n{i:03d}" for i in range(width)])[:max(width, len(NEAR_NAMES))]
        # Keys one byte off the generated names, and a name read twice.
        keys = NEAR_MISSES + [f"n{i:03d}x" for i in range(width)] + [f"m{i:03d}" for i in range(width)]
        for fields in (wide_fields(names), wide_fields(names + names[:1])):
            rnd.shuffle(fields)
            for _ in range(3):
                body = wide_body([f.name for f in fields], keys, rnd)
                got, want = outcomes(fields, body)
                assert m.same_outcome(got, want), (got, want)
                assert got[1] == {f.name: _json.loads(body).get(f.name, -1) for f in fields}

    def test_names_added_after_executes(self):
        # Each add comes after the plan has matched bodies: the new name is
        # found, a name added again is read by both of its fields, and no
        # earlier name is lost.
        rnd = random.Random(5)
        fields, plan = [], FieldPlan()
        for name in ["id", "i", "idx", "\u00e9", "", "id", "n0", *(f"n{i}" for i in range(1, 40)), "\u00e9"]:
            f = wide_fields([name])[0]
            fields.append(f)
            plan.add(**f.add_args(FieldPlan))
            body = wide_body(list(dict.fromkeys([*(f.name for f in fields), "idy", "n", "late"])), ["late"], rnd)
            assert m.same(plan.execute_json(body), m.validate_json(fields, body))

    def test_keys_decoded_from_escapes(self):
        names = ["\u00e9", "\U0001f600", "a\x00b", "\"q\"", "\\"]
        body = '{"\\u00e9": "1", "\\ud83d\\ude00": "2", "a\\u0000b": "3", "\\"q\\"": "4", "\\\\": "5", "\\u0000": "6"}'
        plan = m.build_field_plan(FieldPlan, wide_fields(names))
        assert plan.execute_json(body) == dict(zip(names, "12345"))


    def test_native_table_driver(self, native_driver):
        # The table itself, with hashes that put every name in one chain
        # (tests/native/name_table_check.cpp), and the hash's vectors.
        native_driver("name_table_check")


class TestInput:
    TEXT = '{"id": 4, "name": "Zo\u00eb"}'

    @pytest.mark.parametrize("data", [
        TEXT, TEXT.encode(), bytearray(TEXT.encode()), memoryview(TEXT.encode()),
        array.array("B", TEXT.encode()), StrSub(TEXT), memoryview(TEXT.encode() * 2)[::2],
        "\ud800", 12, None,
    ], ids=lambda d: type(d).__name__)
    def test_what_loads_takes(self, data):
        got, want = outcomes(user(), data)
        assert m.same_outcome(got, want), (got, want)


def run_all(plan, bodies):
    for body in bodies:
        try:
            plan.execute_json(body)
        except ValueError:
            pass


class TestReferences:
    def test_every_path_releases_what_it_made(self):
        # Exact counts on what the plan holds and on the body, over answers,
        # declines and errors of every stage, twice each.
        default, bound = object(), 10**30
        fields = [F("id", m.INT, flags=m.REQUIRED, max_value=bound), F("name", m.STR, flags=m.HAS_DEFAULT,
                  default_value=default, pattern=re.compile("^[a-z]+$")),
                  F("items", m.NESTED, m.C_LIST, nested=ITEM), F("u", m.NESTED, nested=ITEM),
                  F("s", m.PASSTHROUGH, m.C_SET), F("u", m.PASSTHROUGH)]
        plan = m.build_field_plan(FieldPlan, fields)
        bodies = [b'{"id": 1000, "items": [{"sku": "ab"}]}', b'{"id": 1000, "name": "A1"}', b'{"id": "xy"}',
                  b'{"id": 1000, "x": ' + b"1" * 1024 + b"}", b'{"id": 1000, "items": [{"sku": 1}, 2]}',
                  b'{"id": 1', b"[1, 2]", b'{"id": 1000, "d": [' + DEEP.encode() + b"]}",
                  b'{"id": 1000, "u": {"sku": "bc"}, "s": ["ab", "ab"]}', b'{"id": 1000, "u": {"qty": 1}}',
                  b'{"id": 1000, "s": [[1]]}', b'{"id": 1000, "items": [{"sku": "ab", "qty": "xy"}]}']
        held = [default, bound, *bodies]
        run_all(plan, bodies[:1])  # the names' texts are made once
        before = [sys.getrefcount(x) for x in held]
        run_all(plan, bodies * 2)
        assert [sys.getrefcount(x) for x in held] == before
        # Nor does any object the walk made outlive it: one left per call
        # would leave hundreds of blocks. (Without pymalloc, as under the
        # sanitizers, there are no blocks to count.)
        if not sys.getallocatedblocks():
            return
        blocks = []
        for _ in range(3):
            run_all(plan, bodies * 50)
            gc.collect()
            blocks.append(sys.getallocatedblocks())
        assert blocks[2] - blocks[1] < 10, blocks

    @pytest.mark.skipif(sys.version_info >= (3, 12), reason="from 3.12 collections wait for the eval loop")
    def test_plan_cannot_change_while_its_payload_is_made(self):
        # A collection run by an allocation of the walk runs Python code that
        # tries to add a field to the plan being walked.
        fields = [F("id", m.INT), F("items", m.NESTED, m.C_LIST, nested=ITEM)]
        plan = m.build_field_plan(FieldPlan, fields)
        refused, returned = [], []

        def add_field(phase, info):
            if returned:
                return
            try:
                plan.add("late", m.INT, 0, 0, None, None, None, -1, -1)
            except RuntimeError:
                refused.append(phase)

        body = '{"id": 1, "items": [' + ", ".join(['{"sku": "a", "qty": 2}'] * 50) + "]}"
        threshold = gc.get_threshold()
        gc.collect()
        gc.callbacks.append(add_field)
        gc.set_threshold(1)
        try:
            got = plan.execute_json(body)
            returned.append(True)
        finally:
            gc.set_threshold(*threshold)
            gc.callbacks.remove(add_field)
        assert refused and len(plan) == 2
        assert m.same(got, m.validate_json(fields, body))


class TestDecimalFromFloat:
    """A JSON number for a DECIMAL field is the float that loads makes of it:
    with the flag, the decimal of that float's shortest text."""

    @pytest.mark.parametrize("number", ["12.50", "0.1", "1.10", "-0.0", "0.30000000000000004", "1e-7", "12",
                                        "123456789.123456789", "1" * 30, "1e400", "-1e400", "2.5e-400", "1E2"])
    def test_as_the_two_steps(self, number):
        body = '{"price": %s, "other": [%s]}' % (number, number)
        for flags in (m.DECIMAL_FROM_FLOAT, 0):
            fields = [F("price", m.DECIMAL, flags=m.REQUIRED | flags)]
            got, want = outcomes(fields, body)
            assert m.same_outcome(got, want), (number, flags, got, want)
            plan = m.build_field_plan(FieldPlan, fields)
            assert m.same_outcome(got, m.outcome(plan.execute, _json.loads(body)))
            value = _json.loads(body)["price"]
            if type(value) is float and flags:
                assert got == ("ok", ({"price": decimal.Decimal(str(value))}
                                      if m.math.isfinite(value) else None)), (number, got)

    def test_trailing_zeros_of_the_text_are_not_kept(self):
        # loads gives 12.5 for 12.50: the field sees the float, not the text.
        plan = m.build_field_plan(FieldPlan, [F("p", m.DECIMAL, flags=m.DECIMAL_FROM_FLOAT, max_digits=3)])
        assert plan.execute_json(b'{"p": 12.50}') == {"p": decimal.Decimal("12.5")}
        assert plan.execute_json(b'{"p": "12.50"}') is None  # the text keeps its 4 digits
        assert plan.explain_json(b'{"p": "12.50"}').reason == "max_digits"


class TestExplainJson:
    @pytest.mark.parametrize("body", [
        '{"id": 1, "items": [{"sku": "a"}, {"qty": 2}]}', '{"id": "x"}', '{"items": []}', '{"id": 1}',
        '{"id": 1, "u": {"id": null}}', '[1]', '"x"', '{"id": 1, "id": "y"}', '{"id": 1, "deep": %s}' % DEEP,
    ])
    def test_as_explain_of_loads(self, body):
        fields = [F("id", m.INT, flags=m.REQUIRED), F("items", m.NESTED, m.C_LIST, nested=ITEM),
                  F("u", m.NESTED, nested=user())]
        plan = m.build_field_plan(FieldPlan, fields)
        for data in (body, body.encode(), memoryview(body.encode())):
            why = plan.explain_json(data)
            assert m.same_decline(why, m.explain(fields, _json.loads(body)))
            assert (why is None) == (plan.explain(_json.loads(body)) is None) == \
                (plan.execute_json(data) is not None)
            del why  # its exception's traceback holds this frame
        assert plan.stats()["executes"] == 3  # explain is not counted

    @pytest.mark.parametrize("data, error", [(b'{"id": 1,', ValueError), (b"", ValueError), (None, TypeError),
                                             (1, TypeError), (b"[" + b"1" * 1100 + b"]", ValueError)])
    def test_raises_what_loads_raises(self, data, error):
        plan = m.build_field_plan(FieldPlan, [F("id", m.INT)])
        with pytest.raises(error) as raised:
            plan.explain_json(data)
        if data is not None:
            with pytest.raises(error) as loads_raised:
                _json.loads(data)
            assert str(raised.value) == str(loads_raised.value)

    def test_an_exception_discarded_is_kept(self):
        plan = m.build_field_plan(FieldPlan, [F("d", m.DATE)])
        why = plan.explain_json('{"d": "2024-02-30"}')
        assert (why.path, why.reason, type(why.exception)) == (("d",), "convert", ValueError)
        del why
