"""nanobind's stub generator, for modules whose bound functions are forwarders
(src/common/signatures.hpp).

The generator renders nanobind's own function objects from their signature
text; each forwarder is handed to it as the object it wraps, and a class's
``__signature__`` is left out. Takes the
options of ``python -m nanobind.stubgen``."""

from nanobind import stubgen


def is_forwarder(value):
    tp = type(value)
    return tp.__module__.startswith("tessaro.") and tp.__name__ in ("function", "method") \
        and hasattr(value, "__wrapped__")


_put = stubgen.StubGen.put


def put(self, value, name=None, parent=None):
    if name == "__signature__" and isinstance(parent, type):
        return None  # for inspect, not part of the class's interface
    return _put(self, value.__wrapped__ if is_forwarder(value) else value, name, parent)


stubgen.StubGen.put = put

if __name__ == "__main__":
    stubgen.main()
