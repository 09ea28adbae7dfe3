"""uuid_from_string against uuid.UUID on canonical text, as a ratio in one run."""

import timeit
import uuid

from tessaro._plancore import uuid_from_string

TEXTS = [str(uuid.uuid4()) for _ in range(1000)]


def native():
    for t in TEXTS:
        uuid_from_string(t)


def stdlib():
    for t in TEXTS:
        uuid.UUID(t)


def best(fn, number=50, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / (number * len(TEXTS))


correct = all(uuid_from_string(t) == uuid.UUID(t) for t in TEXTS)
t_native, t_stdlib = best(native), best(stdlib)
print(f"{'contender':<18}{'ns/call':>10}{'correct':>9}")
print(f"{'uuid_from_string':<18}{t_native * 1e9:>10.0f}{str(correct):>9}")
print(f"{'uuid.UUID':<18}{t_stdlib * 1e9:>10.0f}{'True':>9}")
print(f"speed-up: {t_stdlib / t_native:.1f}x")
