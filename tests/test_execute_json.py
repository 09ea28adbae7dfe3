"""FieldPlan.execute_json: what execute(loads(data)) answers, from the text."""

import array
import gc
import re
import sys

import pytest

from tessaro import _json
from tessaro._plancore import FieldPlan

import reference_model as m
from generators import StrSub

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
        "[]", "1", '"x"', "null", '[{"id": 1}]',
    ])
    def test_top_level_other_than_an_object_declines(self, body):
        assert outcomes(user(), body) == (("ok", None), ("ok", None))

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

    def test_bound_that_raises(self):
        got, want = outcomes([F("id", m.INT, min_value="a")], '{"id": 3}')
        assert got[0] == "raise" and m.same_outcome(got, want), (got, want)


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
