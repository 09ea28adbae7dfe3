"""RowPlan: hydration of row dicts into model instances."""

import dataclasses
import functools
import gc
import json
import sqlite3
import sys
import uuid
import warnings
import weakref
from datetime import date, datetime, time
from decimal import Decimal

import pytest

from tessaro._plancore import ColumnFlags, PlanWarning, RowPlan, TypeCode

import reference_model as m
from generators import claims_b_ahead_of_b, rebuild_with_key_ahead

FK = ColumnFlags.FK_WRAP
NULLABLE = ColumnFlags.NULLABLE


class Lazy:
    """Stands for a related object that has not been loaded."""

    def __init__(self, value, *, field_name, owner_model_name):
        self.value = value
        self.field_name = field_name
        self.owner_model_name = owner_model_name


class Model:
    init_calls = 0

    def __init__(self):
        type(self).init_calls += 1
        self.from_init = True


def make_plan(columns, model=Model, wrap=Lazy, name="Model"):
    plan = RowPlan()
    plan.set_model(model, wrap, name)
    for col in columns:
        plan.add(*col)
    return plan


def attrs(inst):
    return {k: v for k, v in vars(inst).items() if k != "_original_values"}


def assert_snapshot_mirrors(inst):
    snap = inst._original_values
    assert type(snap) is dict
    assert list(snap) == list(attrs(inst))
    assert all(snap[k] is v for k, v in attrs(inst).items())


class Tracked:
    """Model whose instances are all reachable through weak references."""

    made = []

    def __new__(cls):
        inst = super().__new__(cls)
        Tracked.made.append(weakref.ref(inst))
        return inst


@pytest.fixture
def tracked():
    Tracked.made = []
    yield Tracked
    Tracked.made = []


def all_released(refs):
    return refs and all(r() is None for r in refs)


class TestInterface:
    def test_execute_docstring_and_len(self):
        assert RowPlan.execute.__doc__.endswith(
            "Hydrate a list of row dicts. Returns None to fall back to Python.")
        plan = RowPlan()
        assert len(plan) == 0
        plan.add("a", "a", TypeCode.INT, 0)
        plan.add(key="b", attr="b", code=TypeCode.STR, flags=NULLABLE)
        assert len(plan) == 2

    @pytest.mark.parametrize(
        "call",
        [
            lambda p: p.set_model(None, Lazy, "M"),
            lambda p: p.set_model(Model, None, "M"),
            lambda p: p.set_model(Model, Lazy, None),
            lambda p: p.set_model(Model, Lazy),
            lambda p: p.add(None, "a", 1, 0),
            lambda p: p.add("a", None, 1, 0),
            lambda p: p.add("a", "a", None, 0),
            lambda p: p.add("a", "a", 1, 2**31),
            lambda p: p.add("a", "a", 1.0, 0),
            lambda p: p.add("a", "a", 1, "0"),
            lambda p: p.execute(None),
            lambda p: p.execute(),
        ],
    )
    def test_binding_refusals_leave_plan_unchanged(self, call):
        plan = make_plan([("a", "a", TypeCode.INT, 0)])
        with pytest.raises(TypeError):
            call(plan)
        assert len(plan) == 1
        [inst] = plan.execute([{"a": 3}])
        assert type(inst) is Model and inst.a == 3

    def test_keywords(self):
        plan = RowPlan()
        plan.set_model(model_cls=Model, related_not_loaded=Lazy, model_name="M")
        plan.add("a", "a", TypeCode.INT, 0)
        assert plan.execute(rows=[{"a": 1}])[0].a == 1

    def test_code_and_flags_keep_low_byte(self):
        plan = make_plan([("a", "a", 256 + TypeCode.INT, 256 + FK)])
        [inst] = plan.execute([{"a": 5}])
        assert type(inst.a) is Lazy and inst.a.value == 5


def recorded(build):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        build()
    assert all(w.category is PlanWarning for w in caught)
    return [str(w.message) for w in caught]


class Slotted:
    __slots__ = ("a",)


class SlottedWithNew:
    __slots__ = ("a",)

    def __new__(cls):
        return Model()


class TestWarnings:
    @pytest.mark.parametrize("code, flags, raw_code, raw_flags", [
        (TypeCode.ENUM, 0, TypeCode.ENUM, 0),
        (TypeCode.DURATION, FK, TypeCode.DURATION, FK),
        (TypeCode.PASSTHROUGH, 0, TypeCode.PASSTHROUGH, 0),
        (12, 0, 12, 0),
        (TypeCode.INT, FK, 256 + TypeCode.INT, 256 + FK),
        (TypeCode.DATE, NULLABLE, TypeCode.DATE, NULLABLE),
    ])
    def test_add(self, code, flags, raw_code, raw_flags):
        plan = RowPlan()
        texts = recorded(lambda: plan.add("col", "a", raw_code, raw_flags))
        assert texts == m.column_warnings(m.Column("col", "a", code, flags), raw_code, raw_flags)
        assert (texts != []) == (code not in m.ROW_CODES or raw_code != code)
        assert len(plan) == 1

    def test_texts(self):
        assert recorded(lambda: RowPlan().add("k", "a", TypeCode.ENUM, 0)) == [
            "column k: code ENUM is never converted by a RowPlan: a row with a value in this column is handed back"]
        assert recorded(lambda: RowPlan().add("k", "a", 258, 0)) == ["column k: code 258 is kept as 2 (its low 8 bits)"]

    @pytest.mark.parametrize("model, warns", [(Slotted, True), (SlottedWithNew, False), (Model, False),
                                              (int, False)])
    def test_set_model(self, model, warns):
        plan = RowPlan()
        texts = recorded(lambda: plan.set_model(model, Lazy, "M"))
        assert texts == m.model_warnings(model) and bool(texts) == warns
        if warns:
            assert texts == ["model_cls Slotted: its instances have no attribute dict, "
                             "so execute raises AttributeError"]
            plan.add("a", "a", TypeCode.INT, 0)
            with pytest.raises(AttributeError):
                plan.execute([{"a": 1}])

    def test_as_error_leaves_the_plan_unchanged(self):
        plan = make_plan([("a", "a", TypeCode.INT, 0)])
        key = "k" + str(id(plan))
        before = sys.getrefcount(key)
        with warnings.catch_warnings():
            warnings.simplefilter("error", PlanWarning)
            with pytest.raises(PlanWarning):
                plan.add(key, "b", TypeCode.ENUM, 0)
            with pytest.raises(PlanWarning):
                plan.set_model(Slotted, Lazy, "S")
        assert len(plan) == 1 and sys.getrefcount(key) == before
        [inst] = plan.execute([{"a": 3}])
        assert type(inst) is Model and inst.a == 3


def wrong_keywords(value, *, field, owner):
    return value


def buggy_wrapper(value, **kw):
    return value.not_there


@dataclasses.dataclass(frozen=True)
class Frozen:
    id: int = 0


def sqlite_rows():
    con = sqlite3.connect(":memory:")
    try:
        con.row_factory = sqlite3.Row
        return con.execute("select 1 as id").fetchall()
    finally:
        con.close()


# What the ORM met: each batch goes back to Python, and explain says why.
EXPLAIN_CASES = [
    (Model, wrong_keywords, [("id", "id", TypeCode.INT, FK)], [{"id": 1}], (0, "id"), "related_not_loaded",
     TypeError),
    (Model, buggy_wrapper, [("id", "id", TypeCode.INT, FK)], [{"id": 1}], (0, "id"), "related_not_loaded",
     AttributeError),
    (Frozen, Lazy, [("id", "id", TypeCode.INT, 0)], [{"id": 1}], (0,), "original_values",
     dataclasses.FrozenInstanceError),
    (Model, Lazy, [("id", "id", TypeCode.INT, 0)], sqlite_rows(), (0,), "type", None),
    (Model, Lazy, [("id", "id", TypeCode.INT, 0)], [(1,)], (0,), "type", None),
    (Model, Lazy, [("id", "id", TypeCode.ENUM, 0)], [{"id": 1}], (0, "id"), "unsupported", None),
    (Model, Lazy, [("id", "id", TypeCode.INT, 0)], [{"id": 1}, {"x": 1}], (1, "id"), "missing", None),
    (Model, Lazy, [("d", "d", TypeCode.DATE, 0)], [{"d": "2024-02-30"}], (0, "d"), "convert", ValueError),
    (Model, Lazy, [("d", "d", TypeCode.DATE, 0)], [{"d": "２０２４-05-01"}], (0, "d"), "convert", None),
    (Model, Lazy, [("k", ["unhashable"], TypeCode.INT, 0)], [{"k": 1}], (0, "k"), "attribute", TypeError),
    (Model, Lazy, [("id", "id", TypeCode.INT, 0)], ({"id": 1},), (), "type", None),
]


class TestExplain:
    @pytest.mark.parametrize("model, wrap, columns, rows, path, reason, raised", EXPLAIN_CASES)
    def test_where_and_why(self, model, wrap, columns, rows, path, reason, raised):
        plan = make_plan(columns, model, wrap)
        assert plan.execute(rows) is None
        why = plan.explain(rows)
        assert (why.path, why.reason, type(why.exception) if raised else why.exception) == (path, reason, raised)
        cols = [m.Column(*c) for c in columns]
        assert m.same_decline(why, m.explain_rows(model, wrap, "Model", cols, rows))

    @pytest.mark.parametrize("model, wrap, columns, rows", [c[:4] for c in EXPLAIN_CASES if c[6]])
    def test_a_kept_record_lets_its_frame_go(self, model, wrap, columns, rows, kept_records_freed):
        plan = make_plan(columns, model, wrap)
        kept_records_freed(lambda: plan.explain(rows))

    def test_none_when_execute_answers_and_raises_where_it_raises(self):
        plan = make_plan([("id", "id", TypeCode.INT, 0)])
        assert plan.explain([{"id": 1}]) is None and plan.explain([]) is None
        plan.set_model(SlotsModel, Lazy, "S")
        for call in (plan.execute, plan.explain):
            with pytest.raises(AttributeError):
                call([{"id": 1}])

    def test_stats(self):
        plan = make_plan([("id", "id", TypeCode.INT, 0), ("d", "d", TypeCode.DATE, 0)])
        for rows in ([{"id": 1, "d": None}], [{"id": 1}], [{"d": None}], [{"id": 2, "d": "x"}], [], None):
            if rows is not None:
                plan.execute(rows)
        plan.explain([{"d": None}])  # not counted
        assert plan.stats() == {"executes": 5, "answers": 2, "declines": {
            ("d", "missing"): 1, ("id", "missing"): 1, ("d", "convert"): 1}}
        plan.reset_stats()
        assert plan.stats() == {"executes": 0, "answers": 0, "declines": {}}


class SlotsModel:
    __slots__ = ("id",)


class TestHydration:
    def test_empty_list_needs_no_model(self):
        rows = []
        res = RowPlan().execute(rows)
        assert res == [] and res is not rows

    @pytest.mark.parametrize("rows", [(), ({"a": 1},), type("L", (list,), {})([{"a": 1}]), {}, "ab"])
    def test_not_exactly_a_list_falls_back(self, rows):
        assert make_plan([("a", "a", TypeCode.INT, 0)]).execute(rows) is None

    def test_no_columns(self):
        [inst] = make_plan([]).execute([{}])
        assert vars(inst) == {"_original_values": {}}

    def test_init_never_runs_and_new_gets_only_the_class(self):
        seen = []

        class M(Model):
            def __new__(cls, *args, **kwargs):
                seen.append((cls, args, kwargs))
                return super().__new__(cls)

        before = Model.init_calls
        res = make_plan([("a", "a", TypeCode.STR, 0)], model=M).execute([{"a": "x"}, {"a": "y"}])
        assert [i.a for i in res] == ["x", "y"]
        assert all(type(i) is M and "from_init" not in vars(i) for i in res)
        assert seen == [(M, (), {})] * 2
        assert Model.init_calls == before

    def test_stores_bypass_setattr_and_descriptors_but_snapshot_does_not(self):
        set_calls = []

        class M:
            @property
            def b(self):
                return "property"

            def __setattr__(self, name, value):
                set_calls.append(name)
                object.__setattr__(self, name, value)

        [inst] = make_plan([("a", "a", TypeCode.INT, 0), ("b", "b", TypeCode.STR, 0)], model=M).execute(
            [{"a": 1, "b": "stored"}])
        assert vars(inst)["b"] == "stored" and inst.b == "property"
        assert set_calls == ["_original_values"]
        assert_snapshot_mirrors(inst)

    def test_none_is_stored_without_conversion_or_wrapping(self):
        calls = []

        def wrap(v, **kw):
            calls.append(v)
            return v

        plan = make_plan(
            [("a", "a", TypeCode.UUID, FK), ("b", "b", TypeCode.DURATION, NULLABLE),
             ("c", "c", TypeCode.PASSTHROUGH, FK | NULLABLE)],
            wrap=wrap)
        [inst] = plan.execute([{"a": None, "b": None, "c": None}])
        assert attrs(inst) == {"a": None, "b": None, "c": None}
        assert inst._original_values == {"a": None, "b": None, "c": None}
        assert calls == []

    def test_fk_wrap(self):
        plan = make_plan([("owner_id", "owner", TypeCode.INT, FK), ("x", "x", TypeCode.UUID, FK | NULLABLE)],
                         name="Invoice")
        text = "12345678-9abc-def0-1234-56789abcdef0"
        [inst] = plan.execute([{"owner_id": 5, "x": text}])
        assert (inst.owner.value, inst.owner.field_name, inst.owner.owner_model_name) == (5, "owner", "Invoice")
        assert inst.x.value == uuid.UUID(text) and inst.x.field_name == "x"
        assert inst._original_values["owner"] is inst.owner
        assert_snapshot_mirrors(inst)

    def test_each_wrapper_keeps_the_keywords_of_its_column(self):
        # functools.partial keeps the keyword dict it is given.
        plan = make_plan([(k, k, TypeCode.STR, FK) for k in "abc"], wrap=functools.partial)
        res = plan.execute([{"a": print, "b": len, "c": repr}] * 2)
        for inst in res:
            assert [getattr(inst, k).keywords for k in "abc"] == [
                {"field_name": k, "owner_model_name": "Model"} for k in "abc"]
            assert [getattr(inst, k).func for k in "abc"] == [print, len, repr]

    def test_wrapper_that_changes_and_keeps_its_keywords(self):
        kept = []

        def wrap(v, **kw):
            kw["seen"] = v
            kept.append(kw)
            return v

        plan = make_plan([(k, k, TypeCode.STR, FK) for k in "ab"], wrap=wrap)
        plan.execute([{"a": "1", "b": "2"}, {"a": "3", "b": "4"}])
        assert kept == [{"field_name": k, "owner_model_name": "Model", "seen": v}
                        for k, v in zip("abab", "1234")]
        assert len({id(kw) for kw in kept}) == 4

    def test_same_attr_twice_later_column_wins(self):
        plan = make_plan([("a", "v", TypeCode.INT, 0), ("b", "v", TypeCode.STR, 0), ("c", "w", TypeCode.INT, 0)])
        [inst] = plan.execute([{"a": 1, "b": "two", "c": 3}])
        assert attrs(inst) == {"v": "two", "w": 3}
        assert inst._original_values == {"v": "two", "w": 3}

    def test_snapshot_of_attr_with_unstable_hash(self):
        class Attr:
            hashes = iter(range(10**6))

            def __hash__(self):
                return next(Attr.hashes)

        attr = Attr()
        [inst] = make_plan([("a", attr, TypeCode.INT, 0)]).execute([{"a": 5}])
        assert list(inst._original_values.items()) == [(attr, 5)]

    def test_dict_subclass_row_is_read_as_a_dict(self):
        class Row(dict):
            def __getitem__(self, key):
                return "from getitem"

            def __missing__(self, key):
                return "from missing"

        plan = make_plan([("a", "a", TypeCode.STR, 0)])
        assert plan.execute([Row(a="stored")])[0].a == "stored"
        assert plan.execute([Row(b="stored")]) is None

    def test_set_model_replaces_model_and_keeps_columns(self):
        class Other:
            pass

        plan = make_plan([("a", "a", TypeCode.INT, FK)])
        plan.set_model(Other, lambda v, **kw: ("wrapped", v, kw["owner_model_name"]), "Other")
        [inst] = plan.execute([{"a": 1}])
        assert type(inst) is Other and inst.a == ("wrapped", 1, "Other")

    def test_columns_added_after_execute_take_part(self):
        plan = make_plan([("a", "a", TypeCode.INT, 0)])
        assert plan.execute([{"a": 1}])[0]._original_values == {"a": 1}
        plan.add("b", "b", TypeCode.STR, 0)
        [inst] = plan.execute([{"a": 1, "b": "x"}])
        assert attrs(inst) == inst._original_values == {"a": 1, "b": "x"}

    def test_plans_are_reentrant(self):
        inner = make_plan([("id", "id", TypeCode.INT, 0)])
        outer_rows = []

        def wrap(v, **kw):
            return inner.execute([{"id": v}])[0]

        plan = make_plan([("id", "id", TypeCode.INT, 0), ("fk", "fk", TypeCode.INT, FK)], wrap=wrap)
        outer_rows = [{"id": i, "fk": i * 10} for i in range(3)]
        res = plan.execute(outer_rows)
        assert [(i.id, i.fk.id) for i in res] == [(0, 0), (1, 10), (2, 20)]


class Weird:
    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        raise ArithmeticError("no comparing")


class TestKeyWalk:
    """Row keys found by walking the row in column order, or by a lookup."""

    COLUMNS = [m.Column("a", "a", TypeCode.INT), m.Column("b", "b", TypeCode.STR)]

    @pytest.mark.parametrize(
        "row",
        [
            pytest.param(lambda: {"a": 1, "b": "x"}, id="column order"),
            pytest.param(lambda: {"b": "x", "a": 1}, id="reversed"),
            pytest.param(lambda: {"a": 1}, id="missing"),
            pytest.param(lambda: {"z": 0, "a": 1, "y": 2, "b": "x", 5: 0}, id="extra keys"),
            pytest.param(lambda: {"".join("a"): 1, "".join(["b"]): "x"}, id="equal keys, not identical"),
            pytest.param(lambda: {"a": 1, Name("b"): "x"}, id="str subclass key"),
            pytest.param(lambda: {"a": 1, "b": "x", None: 0, ("b",): 1, Name("z"): 2}, id="other key types"),
            pytest.param(claims_b_ahead_of_b, id="key with Python equality"),
        ],
    )
    def test_same_answer_as_a_lookup(self, row):
        got = m.build_row_plan(RowPlan, Model, Lazy, "Model", self.COLUMNS).execute([row()])
        want = m.hydrate(Model, Lazy, "Model", self.COLUMNS, [row()])
        if got is None:
            assert want is None or row is claims_b_ahead_of_b
        else:
            assert m.same_instances(got, want)


    def test_row_rebuilt_by_the_wrapper(self):
        # Wrapping "a" refills the row behind the walk: the walk's next place
        # holds the str "b", a lookup meets Key("b") first.
        columns = [m.Column("a", "a", TypeCode.INT, FK), m.Column("b", "b", TypeCode.INT)]

        def run(hydrate):
            row = {"a": 5, "b": 0}

            def wrap(value, **kw):
                rebuild_with_key_ahead(row)
                return ("wrapped", value)
            return hydrate(wrap, [row])

        got = run(lambda wrap, rows: m.build_row_plan(RowPlan, Model, wrap, "Model", columns).execute(rows))
        want = run(lambda wrap, rows: m.hydrate(Model, wrap, "Model", columns, rows))
        assert attrs(want[0]) == {"a": ("wrapped", 5), "b": 1}
        assert got is None or m.same_instances(got, want), attrs(got[0])


class TestFallBack:
    @pytest.mark.parametrize(
        "columns, row",
        [
            ([("a", "a", TypeCode.INT, 0), ("b", "b", TypeCode.INT, 0)], {"a": 1}),
            ([("a", "a", TypeCode.INT, 0)], {Weird(): 3}),
            ([(Weird(), "a", TypeCode.INT, 0)], {"a": 1}),
            ([(["unhashable"], "a", TypeCode.INT, 0)], {"a": 1}),
            ([("a", ["unhashable"], TypeCode.INT, 0)], {"a": 1}),
            ([("a", "a", TypeCode.PASSTHROUGH, 0)], {"a": 1}),
            ([("a", "a", TypeCode.DATE, 0)], {"a": "2024-13-01"}),
            ([("a", "a", TypeCode.UUID, 0)], {"a": b"\x00" * 16}),
            ([("a", "a", TypeCode.BOOL, 0)], {"a": type("B", (), {"__bool__": lambda s: 1 / 0})()}),
            ([("a", "a", TypeCode.INT, FK)], {"a": 1}),
        ],
        ids=["missing-key", "lookup-raises", "key-eq-raises", "unhashable-key", "unhashable-attr",
             "not-handled", "bad-date", "uuid-bytes", "bool-raises", "wrapper-raises"],
    )
    def test_row_failure_returns_none_and_releases_earlier_rows(self, tracked, columns, row):
        def wrap(v, **kw):
            raise LookupError("wrapper failed")

        plan = make_plan(columns, model=tracked, wrap=wrap)
        good = {"a": None, "b": None}
        keys_ok = all(type(c[0]) is str and type(c[1]) is str for c in columns)
        if keys_ok:
            assert plan.execute([dict(good)]) is not None
            tracked.made = []
        assert plan.execute([dict(good), dict(good), row, dict(good)]) is None
        # A bad column key or attribute fails the first row already.
        assert len(tracked.made) == (3 if keys_ok else 1)
        assert all_released(tracked.made)

    def test_non_dict_row_after_good_rows(self, tracked):
        plan = make_plan([("a", "a", TypeCode.INT, 0)], model=tracked)
        assert plan.execute([{"a": 1}, {"a": 2}, [("a", 3)]]) is None
        assert len(tracked.made) == 2 and all_released(tracked.made)

    def test_original_values_assignment_failing(self):
        class M:
            def __setattr__(self, name, value):
                raise PermissionError("read only")

        assert make_plan([("a", "a", TypeCode.INT, 0)], model=M).execute([{"a": 1}]) is None

    def test_row_values_not_leaked(self):
        value, bad = "2024-01-15", "not a date"
        before = sys.getrefcount(value), sys.getrefcount(bad)
        plan = make_plan([("a", "a", TypeCode.STR, 0), ("b", "b", TypeCode.DATE, 0)])
        for _ in range(100):
            assert plan.execute([{"a": value, "b": value}, {"a": value, "b": bad}]) is None
        assert (sys.getrefcount(value), sys.getrefcount(bad)) == before


class TestRaises:
    def test_new_raising_propagates(self, tracked):
        count = [0]

        class M(tracked):
            def __new__(cls):
                count[0] += 1
                if count[0] == 3:
                    raise KeyError("third")
                return super().__new__(cls)

        with pytest.raises(KeyError, match="third"):
            make_plan([("a", "a", TypeCode.INT, 0)], model=M).execute([{"a": i} for i in range(5)])
        assert len(tracked.made) == 2 and all_released(tracked.made)

    def test_slots_without_dict(self):
        class M:
            __slots__ = ("a",)

        with pytest.raises(AttributeError):
            make_plan([("a", "a", TypeCode.INT, 0)], model=M).execute([{"a": 1}])

    @pytest.mark.parametrize("made", ["the class", "dict subclass"])
    def test_attribute_dict_that_is_no_instance_dict(self, made):
        # Stores into a class namespace would bypass the type attribute cache.
        class Target:
            x = "class value"

        obj = Target
        if made == "dict subclass":
            obj = Target()
            obj.__dict__ = type("D", (dict,), {})()

        class M:
            def __new__(cls):
                return obj

        before = dict(vars(obj))
        plan = make_plan([("x", "x", TypeCode.STR, 0), ("y", "y", 255, 0)], model=M)
        with pytest.raises(AttributeError, match="__dict__"):
            plan.execute([{"x": "new value", "y": 1}])
        assert dict(vars(obj)) == before
        assert Target.x == "class value"

    def test_execute_before_set_model(self):
        plan = RowPlan()
        plan.add("a", "a", TypeCode.INT, 0)
        with pytest.raises(RuntimeError, match="set_model"):
            plan.execute([{"a": 1}])
        assert plan.execute([7]) is None

    def test_failed_new_lookup_keeps_previous_model(self):
        class Meta(type):
            def __getattribute__(cls, name):
                if name == "__new__":
                    raise LookupError("no __new__")
                return super().__getattribute__(name)

        plan = make_plan([("a", "a", TypeCode.INT, 0)])
        with pytest.raises(LookupError):
            plan.set_model(Meta("M", (), {}), Lazy, "M")
        assert type(plan.execute([{"a": 1}])[0]) is Model


class Name(str):
    pass


class TestPythonCodeDuringExecute:
    """Callbacks that change the rows or the plan while execute runs."""

    def test_private_dicts_not_reachable_through_the_collector(self):
        plan = make_plan([("a", "a", TypeCode.STR, 0)])
        plan.execute([{"a": "x"}])
        for o in gc.get_referents(plan):
            if type(o) is dict:
                o["evil"] = None
        (inst,) = plan.execute([{"a": "y"}])
        assert inst._original_values == {"a": "y"} and attrs(inst) == {"a": "y"}

    @pytest.mark.parametrize(
        "change",
        [
            pytest.param(lambda kw: kw.update(sneaky=kw.pop("field_name")), id="key swapped"),
            pytest.param(lambda kw: kw.update(field_name=kw.pop("field_name")), id="keys reordered"),
            pytest.param(lambda kw: kw.update({Name("field_name"): kw.pop("field_name"),
                                               "owner_model_name": kw.pop("owner_model_name")}),
                         id="key replaced by an equal one"),
        ],
    )
    def test_keyword_dict_changed_at_same_size(self, change):
        # A list for a model name: the collector tracks every dict holding it,
        # so the wrapper can find the keyword dict it was called with.
        name = ["Model"]
        spare = []

        def wrap(v, **kw):
            got = [(type(k), k, v) for k, v in kw.items()]
            for o in gc.get_referrers(name):
                if type(o) is dict and len(o) == 2 and not any(o is x for x in spare + [kw]):
                    change(o)
            return got

        columns = [m.Column(k, k, TypeCode.STR, FK) for k in "abc"]
        rows = [{"a": "1", "b": "2", "c": "3"}] * 2
        spare.append(m.hydrate(Model, wrap, name, columns, rows))
        got = m.build_row_plan(RowPlan, Model, wrap, name, columns).execute(rows)
        assert [attrs(i) for i in got] == [attrs(i) for i in spare[0]]

    @pytest.mark.parametrize(
        "rows, find, change",
        [
            pytest.param(1, lambda o: list(o) == ["a", "b"] and o["a"] is not None and o["b"] is None,
                         lambda o: o.update(a="changed"), id="snapshot half filled"),
            pytest.param(2, lambda o: list(o) == ["a", "b"] and o["a"] is None and o["b"] is None,
                         lambda o: o.update(zzz=None), id="snapshot template"),
        ],
    )
    def test_snapshot_out_of_reach_while_filled(self, rows, find, change):
        # The model fills its snapshot one key at a time, so it never holds
        # both keys before it is complete; the plan's snapshot and the
        # template it is copied from must not be found either.
        armed, spare = [], []

        def wrap(v, **kw):
            if armed:
                for o in gc.get_objects():
                    if type(o) is dict and find(o) and not any(o is x for x in spare):
                        change(o)
            return v, sorted(kw)

        columns = [m.Column(k, k, TypeCode.STR, FK) for k in "ab"]
        data = [{"a": "1", "b": "2"} for _ in range(rows)]
        spare += data
        want = m.hydrate(Model, wrap, "Model", columns, data)
        plan = m.build_row_plan(RowPlan, Model, wrap, "Model", columns)
        armed.append(True)
        got = plan.execute(data)
        armed.clear()
        assert got is not None and [vars(i) for i in got] == [vars(i) for i in want]

    def test_keyword_dict_out_of_reach_between_calls(self):
        # __new__ runs between two wrapper calls; the model builds its
        # keywords anew for each call.
        armed = []

        class Sneaky(Model):
            def __new__(cls):
                if armed:
                    for o in gc.get_objects():
                        if type(o) is dict and "field_name" in o:
                            o["sneaky"] = 1
                return super().__new__(cls)

        def wrap(v, **kw):
            return v, sorted(kw)

        columns = [m.Column("a", "a", TypeCode.STR, FK)]
        data = [{"a": "1"}, {"a": "2"}]
        want = m.hydrate(Sneaky, wrap, "Model", columns, data)
        plan = m.build_row_plan(RowPlan, Sneaky, wrap, "Model", columns)
        armed.append(True)
        got = plan.execute(data)
        armed.clear()
        assert got is not None and [attrs(i) for i in got] == [attrs(i) for i in want]

    def test_rows_cleared_while_a_row_is_in_use(self):
        rows = None

        def wrap(v, **kw):
            rows.clear()
            return v

        plan = make_plan([("a", "a", TypeCode.INT, FK), ("b", "b", TypeCode.STR, 0)], wrap=wrap)
        rows = [{"a": i, "b": "x" * 50 + str(i)} for i in range(4)]
        assert plan.execute(rows) is None

    @pytest.mark.parametrize(
        "mutate",
        [
            lambda rows: rows.append({"a": 9}),
            lambda rows: rows.pop(),
            lambda rows: rows.insert(0, {"a": 9}),
        ],
    )
    def test_rows_resized_falls_back(self, tracked, mutate):
        rows = []

        class M(tracked):
            def __new__(cls):
                mutate(rows)
                return super().__new__(cls)

        rows[:] = [{"a": i} for i in range(3)]
        assert make_plan([("a", "a", TypeCode.INT, 0)], model=M).execute(rows) is None
        assert all_released(tracked.made)

    def test_row_replaced_in_place(self):
        rows = []

        class M:
            def __new__(cls):
                if len(rows) > 1:
                    rows[1] = "not a dict"
                return object.__new__(cls)

        rows[:] = [{"a": 1}, {"a": 2}]
        assert make_plan([("a", "a", TypeCode.INT, 0)], model=M).execute(rows) is None

    @pytest.mark.parametrize("before", [{}, {"x": 0}], ids=["walked", "looked up"])
    def test_value_dropped_from_row_during_conversion(self, before):
        row = None

        class Text(str):
            def startswith(self, *args):
                row.clear()
                return False

        plan = make_plan([("j", "j", TypeCode.JSON, 0)])
        row = {**before, "j": Text("{broken" + "x" * 40)}
        out = plan.execute([row])
        assert row == {}
        if not before:
            assert out is None  # a walked row that changed is not confirmed
            return
        [inst] = out
        assert inst.j == "{broken" + "x" * 40 and type(inst.j) is Text

    @pytest.mark.parametrize(
        "change",
        [
            lambda p: p.add("b", "b", TypeCode.INT, 0),
            lambda p: p.set_model(Model, Lazy, "Other"),
        ],
    )
    def test_plan_changes_refused_while_executing(self, change):
        plan = None
        refused = []

        def wrap(v, **kw):
            try:
                change(plan)
            except RuntimeError as exc:
                refused.append(str(exc))
            return v

        plan = make_plan([("a", "a", TypeCode.INT, FK)], wrap=wrap)
        res = plan.execute([{"a": 1}, {"a": 2}])
        assert [i.a for i in res] == [1, 2]
        assert len(refused) == 2 and "execute" in refused[0]
        assert len(plan) == 1
        # Allowed again once execute is over, also after a raising execute.
        change(plan)

    def test_last_reference_to_plan_dropped_during_execute(self):
        holder = {}

        def wrap(v, **kw):
            holder.clear()
            gc.collect()
            return v

        class M:
            pass

        holder["plan"] = make_plan([("a", "a", TypeCode.INT, FK), ("b", "b", TypeCode.STR, 0)], model=M, wrap=wrap)
        M.plan = holder["plan"]  # a cycle through the model class
        model_ref = weakref.ref(M)
        res = holder["plan"].execute([{"a": i, "b": str(i)} for i in range(3)])
        assert [(i.a, i.b) for i in res] == [(0, "0"), (1, "1"), (2, "2")]
        del M, res
        gc.collect()
        assert model_ref() is None

    def test_change_from_new_raises_out_of_execute(self):
        plan = None

        class M:
            def __new__(cls):
                plan.add("b", "b", TypeCode.INT, 0)

        plan = make_plan([("a", "a", TypeCode.INT, 0)], model=M)
        with pytest.raises(RuntimeError):
            plan.execute([{"a": 1}])
        plan.add("b", "b", TypeCode.INT, 0)
        assert len(plan) == 2


class TestOwnership:
    def test_plan_releases_what_it_holds(self):
        class M:
            pass

        def wrap(v, **kw):
            return v

        # Built at run time: literals like these are immortal on 3.12.
        name, key, attr = ("".join([c] * 30) for c in "Mka")
        objs = (M, wrap, name, key, attr)

        def build():
            plan = RowPlan()
            plan.set_model(M, wrap, name)
            plan.add(key, attr, TypeCode.INT, 0)
            return plan

        # The class's shared instance-dict keys keep one reference to attr.
        build().execute([{key: 1}])
        before = [sys.getrefcount(o) for o in objs]
        plan = RowPlan()
        plan.set_model(M, wrap, name)
        plan.set_model(M, wrap, name)
        plan.add(key, attr, TypeCode.INT, 0)
        assert plan.execute([{key: 1}])[0].__dict__[attr] == 1
        assert [sys.getrefcount(o) for o in objs] != before
        del plan
        gc.collect()
        assert [sys.getrefcount(o) for o in objs] == before

    def test_set_model_releases_previous_model(self):
        class Old:
            pass

        ref = weakref.ref(Old)
        plan = make_plan([], model=Old)
        del Old
        plan.set_model(Model, Lazy, "Model")
        gc.collect()
        assert ref() is None

    def test_model_holding_its_plan_is_collected(self):
        class M:
            pass

        M.plan = make_plan([("a", "a", TypeCode.INT, 0)], model=M)
        ref = weakref.ref(M)
        del M
        gc.collect()
        assert ref() is None

    @pytest.mark.parametrize("member", ["model", "wrap", "name", "key", "attr"])
    def test_cycle_through_each_reference_is_collected(self, member):
        # The collector must see every reference the plan holds, or the cycle
        # leaks; as the model, Holder also reaches the plan through the
        # __new__ that set_model keeps apart.
        def cycle():
            back = []

            class Holder:
                def __new__(cls):
                    return back and object.__new__(cls)

            given = {"model": Model, "wrap": Lazy, "name": "Model", "key": "k", "attr": "a", member: Holder}
            back.append(make_plan([(given["key"], given["attr"], TypeCode.INT, 0)],
                                  model=given["model"], wrap=given["wrap"], name=given["name"]))
            return weakref.ref(Holder)

        ref = cycle()
        gc.collect()
        assert ref() is None


SCHEMA = """
create table person (
    id integer primary key, name text not null, born text, seen_at text, wakes text,
    balance text, token text, prefs text, team_id integer, active integer, photo blob, score real
)
"""


class TestSqlite:
    def test_rows_from_sqlite(self):
        db = sqlite3.connect(":memory:")
        db.row_factory = lambda cur, row: {d[0]: v for d, v in zip(cur.description, row)}
        db.execute(SCHEMA)
        token = uuid.UUID("6f1c2d3e-4b5a-4c6d-8e9f-0a1b2c3d4e5f")
        db.execute(
            "insert into person values (1, 'Ada', '1815-12-10', '2024-05-06 07:08:09.123456', '06:30:00',"
            " '12.50', ?, '{\"theme\": \"dark\", \"tags\": [1, 2]}', 7, 1, x'00ff', 2.5)",
            (str(token),))
        db.execute(
            "insert into person values (2, 'Bob', null, '2024-05-06T07:08:09+02:00', null, '  ', ?, null,"
            " null, 0, null, null)",
            (token.hex,))
        db.execute("insert into person (id, name, prefs) values (3, 'Cy', 'not json')")
        rows = db.execute("select * from person order by id").fetchall()
        db.close()

        class Person:
            pass

        plan = make_plan(
            [("id", "id", TypeCode.INT, 0), ("name", "name", TypeCode.STR, 0),
             ("born", "born", TypeCode.DATE, NULLABLE), ("seen_at", "seen_at", TypeCode.DATETIME, NULLABLE),
             ("wakes", "wakes", TypeCode.TIME, NULLABLE), ("balance", "balance", TypeCode.DECIMAL, NULLABLE),
             ("token", "token", TypeCode.UUID, NULLABLE), ("prefs", "prefs", TypeCode.JSON, NULLABLE),
             ("team_id", "team", TypeCode.INT, FK | NULLABLE), ("active", "active", TypeCode.BOOL, 0),
             ("photo", "photo", TypeCode.BYTES, NULLABLE), ("score", "score", TypeCode.FLOAT, NULLABLE)],
            model=Person, name="Person")
        ada, bob, cy = plan.execute(rows)

        assert type(ada) is Person
        team = ada.team
        assert type(team) is Lazy and (team.value, team.field_name, team.owner_model_name) == (7, "team", "Person")
        assert {k: v for k, v in attrs(ada).items() if k != "team"} == dict(
            id=1, name="Ada", born=date(1815, 12, 10), seen_at=datetime(2024, 5, 6, 7, 8, 9, 123456),
            wakes=time(6, 30), balance=Decimal("12.50"), token=token,
            prefs={"theme": "dark", "tags": [1, 2]}, active=True, photo=b"\x00\xff", score=2.5)
        assert str(ada.balance) == "12.50"
        assert type(ada.token) is uuid.UUID and type(ada.active) is bool

        assert bob.seen_at == datetime.fromisoformat("2024-05-06T07:08:09+02:00")
        assert bob.balance is None and bob.born is None and bob.team is None and bob.prefs is None
        assert bob.token == token and bob.active is False

        assert cy.prefs == "not json" and cy.seen_at is None and cy.active is None
        for inst in (ada, bob, cy):
            assert_snapshot_mirrors(inst)
            assert list(inst._original_values) == [
                "id", "name", "born", "seen_at", "wakes", "balance", "token", "prefs", "team", "active",
                "photo", "score"]

        assert json.loads(json.dumps(ada.prefs)) == ada.prefs
