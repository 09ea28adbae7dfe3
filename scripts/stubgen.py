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


def is_record(value):
    """A struct sequence type of these modules (a tuple with named fields)."""
    return isinstance(value, type) and issubclass(value, tuple) and hasattr(value, "n_fields") \
        and value.__module__.startswith("tessaro.")


def put_record(self, tp):
    """A struct sequence as a tuple class with its fields' types, which the
    type keeps in __annotations__."""
    self.write_ln(f"class {tp.__name__}({self.simplify_types('tuple[typing.Any, ...]')}):")
    self.depth += 1
    if tp.__doc__ and self.include_docstrings:
        self.put_docstr(tp.__doc__)
        self.write("\n")
    for field, annotation in tp.__annotations__.items():
        self.write_ln(f"{field}: {self.simplify_types(annotation)}")
    self.depth -= 1
    self.write("\n")


def put(self, value, name=None, parent=None):
    if name == "__signature__" and isinstance(parent, type):
        return None  # for inspect, not part of the class's interface
    if is_record(value) and name == value.__name__:
        return put_record(self, value)
    return _put(self, value.__wrapped__ if is_forwarder(value) else value, name, parent)


stubgen.StubGen.put = put

if __name__ == "__main__":
    stubgen.main()
