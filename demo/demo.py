"""A short tour of the native layer: both modules import, and the UUID fast path
agrees with uuid.UUID."""

import timeit
import uuid

from tessaro import _json, _plancore

print(_json.__doc__)
print(_plancore.__doc__)

text = "12345678-1234-5678-1234-567812345678"
for form in (text, text.upper(), text.replace("-", ""), "{" + text + "}", "urn:uuid:" + text, "not-a-uuid"):
    fast = _plancore.uuid_from_string(form)
    print(f"{form!r:48} -> {fast!r}")
    if fast is not None:
        assert fast == uuid.UUID(form) and fast.is_safe is uuid.SafeUUID.unknown

n = 200_000
t_fast = min(timeit.repeat(lambda: _plancore.uuid_from_string(text), number=n, repeat=3))
t_slow = min(timeit.repeat(lambda: uuid.UUID(text), number=n, repeat=3))
print(f"uuid_from_string is {t_slow / t_fast:.1f}x faster than uuid.UUID on canonical text")
