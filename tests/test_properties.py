"""Generated inputs, native answers compared with the pure-Python model.

The fuzz harnesses in fuzz/ run the same generators for much longer; these
keep a quick, deterministic share of that search in every test run.
"""

import datetime as dt
import os
import sys

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import generators as gen  # noqa: E402
import reference_model as m  # noqa: E402
from tessaro import _json, _plancore  # noqa: E402

settings.register_profile(
    "suite", max_examples=40, deadline=None, derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile("long", max_examples=5000, deadline=None)
settings.load_profile(os.environ.get("TESSARO_HYPOTHESIS_PROFILE", "suite"))
# The stdlib parser recurses per level; it must reach past the 1024 limit.
sys.setrecursionlimit(max(sys.getrecursionlimit(), 5000))


def outcome(fn, *args):
    """('ok', value) or ('raise', exception type)."""
    try:
        return "ok", fn(*args)
    except Exception as exc:  # noqa: BLE001 - the type is what is compared
        return "raise", type(exc)


def assert_same_outcome(got, want):
    assert got[0] == want[0], (got, want)
    if got[0] == "raise":
        assert issubclass(got[1], want[1]) or issubclass(want[1], got[1]), (got, want)
    else:
        assert m.same(got[1], want[1]), (got, want)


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
        assert_same_outcome(outcome(_json.dumps, obj, hook), outcome(m.dumps, obj, hook))

    @given(st.floats())
    def test_float_text(self, x):
        got = outcome(_json.dumps, x)
        assert_same_outcome(got, outcome(m.dumps, x))
        if got[0] == "ok":
            assert m.same(m.json.loads(got[1]), x)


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
        assert_same_outcome(outcome(_json.native_default, value), outcome(m.native_default, value))
        got = outcome(_json.dumps, [value], _json.native_default)
        assert got == outcome(_json.dumps, [value], m.native_default)
        assert_same_outcome(got, outcome(m.dumps, [value], m.native_default))

    @given(st.data())
    def test_documents(self, data):
        doc = gen.native_default_doc(gen.DrawSource(data))
        got = outcome(_json.dumps, doc, _json.native_default)
        assert_same_outcome(got, outcome(m.dumps, doc, m.native_default))


class TestLoads:
    @given(st.data())
    def test_text_matches_stdlib_with_known_differences(self, data):
        src = gen.DrawSource(data)
        doc = gen.json_input(src, gen.json_text(src))
        assert_same_outcome(outcome(_json.loads, doc), outcome(lambda d: _loads_model(d), doc))


def _loads_model(doc):
    ok, value = m.loads(doc)
    if not ok:
        raise value("model")
    return value


class TestPlanCore:
    @given(st.data())
    def test_uuid_from_string(self, data):
        s = gen.uuid_text(gen.DrawSource(data))
        got = outcome(_plancore.uuid_from_string, s)
        assert_same_outcome(got, outcome(m.uuid_from_string, s))
        if got[0] == "ok" and got[1] is not None:
            assert got[1].is_safe is m.uuid.SafeUUID.unknown

    @given(st.data())
    def test_convert(self, data):
        src = gen.DrawSource(data)
        code = src.pick(gen.CODES + (257, -255))
        value = gen.value_for(src, code)
        assert_same_outcome(outcome(_plancore.convert, code, value), outcome(m.convert, code, value))

    @given(st.data())
    def test_field_plan(self, data):
        src = gen.DrawSource(data)
        fields = gen.field_plan(src)
        payload = gen.payload_for(src, fields)
        plan = m.build_field_plan(_plancore.FieldPlan, fields)
        got = outcome(plan.execute, payload)
        want = outcome(m.validate, fields, payload)
        if want == ("ok", m.FALLBACK):
            want = ("ok", None)
        assert_same_outcome(got, want)

    @given(st.data())
    def test_row_plan(self, data):
        src = gen.DrawSource(data)
        model, wrap, name, columns = gen.row_plan(src)
        rows = gen.rows_for(src, columns)
        plan = m.build_row_plan(_plancore.RowPlan, model, wrap, name, columns)
        got = outcome(plan.execute, rows)
        want = outcome(m.hydrate, model, wrap, name, columns, rows)
        assert got[0] == want[0], (got, want)
        if got[0] == "ok" and want[1] is not None:
            assert m.same_instances(got[1], want[1]), (got, want)
        else:
            assert got == want

