"""Generated inputs, native answers compared with the pure-Python model.

The fuzz harnesses in fuzz/ run the same generators for much longer; these
keep a quick, deterministic share of that search in every test run.
"""

import datetime as dt
import sys
import warnings

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import generators as gen  # noqa: E402
import reference_model as m  # noqa: E402
from tessaro import _json, _plancore  # noqa: E402


def examples(n):
    """At least n examples: the shapes behind the fast paths need more than
    the profile's share to reach every length class; a longer profile still wins."""
    return settings(max_examples=max(n, settings().max_examples))


# The model's encoder recurses per level; it must reach past the 1024 limit.
sys.setrecursionlimit(max(sys.getrecursionlimit(), 5000))


def assert_same_outcome(got, want):
    assert m.same_outcome(got, want), (got, want)


def fallback_as_none(out):
    return ("ok", None) if out == ("ok", m.FALLBACK) else out


def stopped(out):
    """A generated hook stopped the program (an exception that is no Exception)."""
    return out[0] == "raise" and not issubclass(out[1], Exception)


def assert_explained(plan, data, got, model_explain):
    """explain(data) is None exactly when execute answered, raises where it
    raised, and names the model's place and reason."""
    why = m.outcome(plan.explain, data)
    if got[0] == "raise":
        assert why[0] == "raise" and why[1] is got[1], (why, got)
        return
    assert why[0] == "ok" and (why[1] is None) == (got[1] is not None), (why, got)
    assert m.same_decline(why[1], model_explain()), (why[1], model_explain())


class TestDumps:
    @given(st.data())
    def test_plain_data_matches_stdlib(self, data):
        # Floats are left out here: the stdlib writes them in repr's layout.
        obj = gen.plain(gen.DrawSource(data), 4, floats=False)
        assert _json.dumps(obj) == m.dumps_via_stdlib(obj) == m.dumps(obj)

    @given(st.data())
    def test_graphs_with_subclasses_keys_and_hook(self, data):
        src = gen.DrawSource(data)
        obj = gen.graph(src, 3)
        hook = src.pick((None, gen.unwrap_hook))
        assert_same_outcome(m.outcome(_json.dumps, obj, hook), m.outcome(m.dumps, obj, hook))

    @given(st.floats())
    def test_float_text(self, x):
        got = m.outcome(_json.dumps, x)
        assert_same_outcome(got, m.outcome(m.dumps, x))
        if got[0] == "ok":
            assert m.same(m.json.loads(got[1]), x)

    @examples(300)
    @given(st.data())
    def test_strings_with_escapes_at_every_length_and_position(self, data):
        src = gen.DrawSource(data)
        s = gen.escaped_text(src, surrogates=True)
        # Alone, as a member (comma after it) and as a key (colon after it).
        for obj in (s, [s, s], {s: s, "k": 1}, gen.StrSub(s)):
            assert_same_outcome(m.outcome(_json.dumps, obj), m.outcome(m.dumps, obj))

    @examples(300)
    @given(st.data())
    def test_runs_of_floats(self, data):
        src = gen.DrawSource(data)
        obj = src.pick((gen.float_sequence, gen.mixed_run, gen.coordinates))(src)
        assert_same_outcome(m.outcome(_json.dumps, obj), m.outcome(m.dumps, obj))

    @examples(150)
    @given(st.data())
    def test_many_keys_deep_nesting_and_mixtures(self, data):
        obj = gen.fast_data(gen.DrawSource(data))
        assert_same_outcome(m.outcome(_json.dumps, obj), m.outcome(m.dumps, obj))


DAY = dt.timedelta(hours=24)
OFFSETS = st.timedeltas(min_value=-DAY + dt.timedelta.resolution, max_value=DAY - dt.timedelta.resolution)
TIMEZONES = st.one_of(
    st.none(), st.just(dt.timezone.utc), st.timezones(), st.builds(dt.timezone, OFFSETS),
    st.builds(gen.Offset, st.none() | OFFSETS),
)
NATIVE_DEFAULT_VALUES = st.one_of(
    st.dates(),
    st.builds(lambda d, fold: d.replace(fold=fold), st.datetimes(timezones=TIMEZONES), st.integers(0, 1)),
    st.times(timezones=TIMEZONES),
    st.uuids(),
    st.decimals(),
    st.sampled_from(gen.DECIMAL_TEXTS).map(m.decimal.Decimal),
)


class TestNativeDefault:
    @given(NATIVE_DEFAULT_VALUES)
    def test_values(self, value):
        assert_same_outcome(m.outcome(_json.native_default, value), m.outcome(m.native_default, value))
        got = m.outcome(_json.dumps, [value], _json.native_default)
        assert got == m.outcome(_json.dumps, [value], m.native_default)
        assert_same_outcome(got, m.outcome(m.dumps, [value], m.native_default))

    @given(st.data())
    def test_documents(self, data):
        doc = gen.native_default_doc(gen.DrawSource(data))
        got = m.outcome(_json.dumps, doc, _json.native_default)
        assert_same_outcome(got, m.outcome(m.dumps, doc, m.native_default))

    @given(st.data())
    def test_composed_with_a_hook(self, data):
        src = gen.DrawSource(data)
        hook, doc = gen.then_hook(src), gen.then_doc(src)
        ours, theirs = _json.native_default_then(hook), m.native_default_then(hook)
        for value in (doc if isinstance(doc, list) else doc.values()):
            assert_same_outcome(m.outcome(ours, value), m.outcome(theirs, value))
        # Byte for byte what dumps writes with the Python composition, and the model's dumps.
        got = m.outcome(_json.dumps, doc, ours)
        assert got == m.outcome(_json.dumps, doc, theirs)
        assert_same_outcome(got, m.outcome(m.dumps, doc, theirs))


class TestLoads:
    @given(st.data())
    def test_text_matches_stdlib_with_known_differences(self, data):
        src = gen.DrawSource(data)
        doc = gen.json_input(src, gen.json_text(src))
        assert_same_outcome(m.outcome(_json.loads, doc), m.outcome(m.loads, doc))

    @examples(150)
    @given(st.data())
    def test_text_of_fast_path_data(self, data):
        src = gen.DrawSource(data)
        text = m.json.dumps(gen.fast_data(src), ensure_ascii=src.bool())
        doc = gen.json_input(src, text)
        assert_same_outcome(m.outcome(_json.loads, doc), m.outcome(m.loads, doc))


class TestPlanCore:
    @given(st.data())
    def test_uuid_from_string(self, data):
        s = gen.uuid_text(gen.DrawSource(data))
        got = m.outcome(_plancore.uuid_from_string, s)
        assert_same_outcome(got, m.outcome(m.uuid_from_string, s))
        if got[0] == "ok" and got[1] is not None:
            assert got[1].is_safe is m.uuid.SafeUUID.unknown

    @given(st.data())
    def test_convert(self, data):
        src = gen.DrawSource(data)
        code = src.pick(gen.CODES + (257, -255))
        value = gen.value_for(src, code)
        assert_same_outcome(m.outcome(_plancore.convert, code, value), m.outcome(m.convert, code, value))

    @examples(400)
    @given(st.data())
    def test_iso_text_reads_as_fromisoformat(self, data):
        # The native reader must give exactly the class's own answer: class,
        # fields, the kind of tzinfo and the shared UTC object, or its error.
        s = gen.iso_text(gen.DrawSource(data))
        T = _plancore.TypeCode
        for code, cls in ((T.DATE, dt.date), (T.DATETIME, dt.datetime), (T.TIME, dt.time)):
            got, want = m.outcome(_plancore.convert, code, s), m.outcome(cls.fromisoformat, s)
            assert_same_outcome(got, want)
            if got[0] == "ok":
                assert type(got[1]) is type(want[1]) and got[1] == want[1], (s, got, want)
                tz, want_tz = getattr(got[1], "tzinfo", None), getattr(want[1], "tzinfo", None)
                assert type(tz) is type(want_tz) and tz == want_tz, (s, tz, want_tz)
                assert (tz is dt.timezone.utc) == (want_tz is dt.timezone.utc), s

    @given(st.data())
    def test_field_plan(self, data):
        src = gen.DrawSource(data)
        fields = gen.field_plan(src)
        payload = gen.payload_for(src, fields)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            plan = m.build_field_plan(_plancore.FieldPlan, fields)
        assert [str(w.message) for w in caught] == m.build_warnings(fields)
        got = m.outcome(plan.execute, payload)
        want = m.outcome(m.validate, fields, payload)
        if want == ("ok", m.FALLBACK):
            want = ("ok", None)
        assert_same_outcome(got, want)
        assert_explained(plan, payload, got, lambda: m.explain(fields, payload))

    @given(st.data())
    def test_field_plan_stats_count_what_explain_names(self, data):
        src = gen.DrawSource(data)
        fields = gen.field_plan(src)
        plan = m.build_field_plan(_plancore.FieldPlan, fields)
        payloads = [gen.payload_for(src, fields) for _ in range(src.int(0, 6))]
        want, answers, stops = [], 0, 0
        for payload in payloads:
            got = m.outcome(plan.execute, payload)
            if got == ("ok", None):
                path, reason = m.decline_key(fields, payload)
                assert reason == plan.explain(payload).reason
                same = [d for d in want if d["path"] == path and d["reason"] == reason]
                if same:
                    same[0]["count"] += 1
                else:
                    want.append({"path": path, "reason": reason, "count": 1})
            elif stopped(got):
                stops += 1  # a hook stopped the program: counted nowhere
            else:
                answers += 1
        stats = plan.stats()
        assert stats["executes"] == len(payloads) - stops and stats["declines"] == want
        assert stats["answers"] <= answers  # the others raised
        plan.reset_stats()
        assert plan.stats() == {"executes": 0, "answers": 0, "declines": []}

    @given(st.data())
    def test_row_plan(self, data):
        src = gen.DrawSource(data)
        model, wrap, name, columns = gen.row_plan(src)
        rows = gen.rows_for(src, columns)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            plan = m.build_row_plan(_plancore.RowPlan, model, wrap, name, columns)
        assert [str(w.message) for w in caught] == \
            m.model_warnings(model) + [t for c in columns for t in m.column_warnings(c)]
        got = m.outcome(plan.execute, rows)
        want = m.outcome(m.hydrate, model, wrap, name, columns, rows)
        if got[0] == want[0] == "ok" and want[1] is not None:
            assert m.same_instances(got[1], want[1]), (got, want)
        else:
            assert_same_outcome(got, want)
        assert_explained(plan, rows, got, lambda: m.explain_rows(model, wrap, name, columns, rows))
        if got[0] == "ok":
            path = () if got[1] is not None else plan.explain(rows).path
            stats = plan.stats()
            assert stats["executes"] == 1 and stats["answers"] == (got[1] is not None)
            assert stats["declines"] == ([] if got[1] is not None else [
                {"path": list(path[1:2]), "reason": plan.explain(rows).reason, "count": 1}])

    @examples(200)
    @given(st.data())
    def test_field_plan_from_json_body(self, data):
        src = gen.DrawSource(data)
        fields = gen.json_plan(src)
        body = gen.json_body(src, fields)
        plan = m.build_field_plan(_plancore.FieldPlan, fields)
        got = m.outcome(plan.execute_json, body)
        want = m.outcome(m.validate_json, fields, body)
        if want == ("ok", m.FALLBACK):
            want = ("ok", None)
        assert_same_outcome(got, want)
        why = m.outcome(plan.explain_json, body)
        if got[0] == "raise":
            assert why[0] == "raise" and type(why[1]) is type(got[1]), (why, got)
        else:
            assert why[0] == "ok" and (why[1] is None) == (got[1] is not None), (why, got)
            assert m.same_decline(why[1], m.explain(fields, m.loads(body))), (why, body)
        assert plan.stats()["executes"] == 1

    @examples(150)
    @given(st.data())
    def test_field_plan_with_hooks_that_stop(self, data):
        src = gen.DrawSource(data)
        fields, payload = gen.stopping_field_plan(src)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            plan = m.build_field_plan(_plancore.FieldPlan, fields)
        got = m.outcome(plan.execute, payload)
        assert_same_outcome(got, fallback_as_none(m.outcome(m.validate, fields, payload)))
        assert_explained(plan, payload, got, lambda: m.explain(fields, payload))
        assert plan.stats()["executes"] == (0 if stopped(got) else 1)

    @examples(150)
    @given(st.data())
    def test_field_plan_from_json_body_with_hooks_that_stop(self, data):
        src = gen.DrawSource(data)
        fields = gen.stopping_json_plan(src)
        body = gen.json_body(src, fields)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            plan = m.build_field_plan(_plancore.FieldPlan, fields)
        got = m.outcome(plan.execute_json, body)
        assert_same_outcome(got, fallback_as_none(m.outcome(m.validate_json, fields, body)))
        if got[0] == "ok" or stopped(got):  # text that loads refuses is no execute either
            assert plan.stats()["executes"] == (0 if stopped(got) else 1)

    @examples(150)
    @given(st.data())
    def test_row_plan_with_hooks_that_stop(self, data):
        src = gen.DrawSource(data)
        case = gen.stopping_row_plan(src)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            plan = m.build_row_plan(_plancore.RowPlan, *case[:4])
        rows = case[4]
        got, want = m.outcome(plan.execute, rows), m.outcome(m.hydrate, *case)
        if got[0] == want[0] == "ok" and want[1] is not None:
            assert m.same_instances(got[1], want[1]), (got, want)
        else:
            assert_same_outcome(got, want)
        assert_explained(plan, rows, got, lambda: m.explain_rows(*case))
        assert plan.stats()["executes"] == (0 if stopped(got) else 1)

    @given(st.data())
    def test_json_body_past_the_digit_limit(self, data):
        # Above the interpreter's limit a whole number fails as int() fails,
        # wherever it is: loads raises, so execute_json raises too.
        src = gen.DrawSource(data)
        fields = gen.json_plan(src)
        body = gen.json_input(src, gen.long_integer_body(src, fields))
        plan = m.build_field_plan(_plancore.FieldPlan, fields)
        with gen.digit_limit(src.pick(gen.DIGIT_LIMITS)):
            loaded = m.outcome(_json.loads, body), m.outcome(m.loads, body)
            got = m.outcome(plan.execute_json, body)
            want = m.outcome(m.validate_json, fields, body)
        assert_same_outcome(*loaded)
        assert_same_outcome(got, ("ok", None) if want == ("ok", m.FALLBACK) else want)

    @examples(150)
    @given(st.data())
    def test_field_plan_fast_paths(self, data):
        fields, payload = gen.fast_plan(gen.DrawSource(data))
        plan = m.build_field_plan(_plancore.FieldPlan, fields)
        got = m.outcome(plan.execute, payload)
        want = m.outcome(m.validate, fields, payload)
        if want == ("ok", m.FALLBACK):
            want = ("ok", None)
        if got == ("ok", None) and gen.plan_depth(payload) > gen.DEEP_PLAN:
            # Near the nesting bound a plan may hand back to Python, and says so.
            assert want == got or plan.explain(payload).reason == "depth"
            return
        assert_same_outcome(got, want)
        assert_explained(plan, payload, got, lambda: m.explain(fields, payload))

    @examples(300)
    @given(st.data())
    def test_field_plan_under_a_hostile_pattern(self, data):
        fields, payload, script = gen.hostile_field_plan(gen.DrawSource(data))
        assert gen.check_hostile_field_plan(_plancore.FieldPlan, fields, payload, script) is None

    @examples(300)
    @given(st.data())
    def test_row_plan_under_a_hostile_wrapper(self, data):
        case = gen.hostile_row_plan(gen.DrawSource(data))
        assert gen.check_hostile_row_plan(_plancore.RowPlan, *case) is None
