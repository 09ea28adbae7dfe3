"""loads and dumps called again from finalisers that the cyclic collector runs
in the middle of a large loads, and of a dumps whose hook makes garbage, with
the thread's pool of output buffers full and empty. Every answer, inner and
outer, is the model's."""

import gc
import sys
import threading

import pytest

import reference_model as m
from tessaro._json import dumps, loads

INNER_DOCS = [{"k": [1, 2.5, "é", None, True]}, [[], {}, "x" * 40], '"q"\n', 12345678901234567890123, -0.0,
              {"deep": [[[{"a": [0.1, 1e300]}]]]}]
INNER_TEXTS = [m.dumps(doc) for doc in INNER_DOCS]
INNER_VALUES = [m.loads(text) for text in INNER_TEXTS]

BIG_TEXT = "[" + ",".join('{"a":[%d,"x",[2.5,{"k":[null,true]}]],"b":"v%d"}' % (i, i) for i in range(3000)) + "]"

# Collections as often as the collector allows, so that many fall inside one call.
THRESHOLD = 5
FINALISERS = 1000


class Reentry:
    """What the finalisers did: calls made, calls made while the outer call
    ran, wrong answers. Each finaliser leaves one new cycle behind for the next
    collection, while the budget lasts."""

    def __init__(self):
        self.budget, self.calls, self.inside, self.wrong = FINALISERS, 0, 0, []
        self.outer_running = False

    def make_garbage(self):
        if self.budget > 0:
            self.budget -= 1
            Cycle(self)


class Cycle:
    def __init__(self, reentry):
        self.me, self.reentry = self, reentry

    def __del__(self):
        r = self.reentry
        try:
            for doc, text, value in zip(INNER_DOCS, INNER_TEXTS, INNER_VALUES):
                got_text = dumps(doc)
                got_value = loads(got_text)
                if got_text != text or not m.same(got_value, value):
                    r.wrong.append((doc, got_text, got_value))
            r.calls += 2 * len(INNER_DOCS)
            r.inside += 2 * len(INNER_DOCS) if r.outer_running else 0
        except Exception as exc:  # noqa: BLE001 - a finaliser's error would be lost
            r.wrong.append(exc)
        r.make_garbage()


class Item:
    def __init__(self, n):
        self.n = n


def replacement(item):
    return {"item": item.n, "text": "é" * (item.n % 7)}


ITEMS_DOC = {"items": [[Item(i), i, "s" * (i % 50)] for i in range(1500)]}


def outer_loads(r):
    r.make_garbage()
    r.outer_running = True
    try:
        got = loads(BIG_TEXT)
    finally:
        r.outer_running = False
    return got, m.loads(BIG_TEXT)


def outer_dumps(r):
    def hook(item):
        r.make_garbage()
        return replacement(item)

    r.outer_running = True
    try:
        got = dumps(ITEMS_DOC, hook)
    finally:
        r.outer_running = False
    return got, m.dumps(ITEMS_DOC, replacement)


class Level:
    def __init__(self, n):
        self.n = n


def fill_buffer_pool():
    """Five nested passes, each holding a buffer until the inner ones end:
    this thread's pool (four buffers) is full afterwards."""
    def hook(level):
        return 0 if level.n == 0 else [dumps(Level(level.n - 1), hook).decode()]

    dumps(Level(4), hook)


@pytest.mark.parametrize("pool", ["full", "empty"])
@pytest.mark.parametrize("outer", [outer_loads, outer_dumps], ids=["loads", "dumps"])
def test_finalisers_reenter(outer, pool):
    r = Reentry()
    answers = []

    def run():
        if pool == "full":
            fill_buffer_pool()
        answers.append(outer(r))  # an exception leaves answers empty

    # A fresh thread: its pool starts empty.
    thread = threading.Thread(target=run)
    old = gc.get_threshold()
    gc.collect()
    gc.set_threshold(THRESHOLD)
    try:
        thread.start()
        thread.join(timeout=240)
    finally:
        gc.set_threshold(*old)
        gc.collect()
    assert not thread.is_alive(), "a call waits on itself"
    [(got, want)] = answers
    assert m.same(got, want)
    assert r.wrong == []
    # Before 3.12 an allocation starts a collection at once, inside loads; from
    # 3.12 on collections wait for the eval loop, which dumps reaches in its hook.
    if outer is outer_dumps or sys.version_info < (3, 12):
        assert r.inside > 1000, (r.calls, r.inside)
    else:
        assert r.calls > 0
