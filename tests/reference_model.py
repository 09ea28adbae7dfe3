"""Pure-Python model of what the native modules must answer.

Written from the behaviour rules, not from the C++ code: the one oracle that
the tests, the property tests, the fuzz harnesses and the benchmarks' checks
share. Every function here answers what the native path has to return; where
the native path may hand back to Python, the model says so with FALLBACK or
NOT_HANDLED.
"""

import ctypes
import datetime
import decimal
import enum
import functools
import json
import json.decoder
import math
import re
import uuid

# Type codes and flags, repeated here so that the model does not take them
# from the module under test.
PASSTHROUGH, STR, INT, FLOAT, BOOL, DATE, DATETIME, TIME = range(8)
DECIMAL, UUID, JSON, BYTES = 8, 9, 10, 11
DURATION, CHOICE, ENUM, NESTED, UNSUPPORTED = 14, 15, 17, 18, 255
C_NONE, C_LIST, C_SET, C_TUPLE, C_DICT = range(5)
REQUIRED, ALLOW_NULL, HAS_DEFAULT, READ_ONLY, TRIM, ALLOW_BLANK = 1, 2, 4, 8, 16, 32
DECIMAL_FROM_FLOAT = 64
FK_WRAP, NULLABLE = 1, 2

MAX_DEPTH = 1024
ASCII_SPACE = " \t\n\x0b\x0c\r"


class _Marker:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


FALLBACK = _Marker("FALLBACK")
NOT_HANDLED = _Marker("NOT_HANDLED")

UNSUPPORTED_CODE = "tessaro._plancore: unsupported type code executed"


# === Comparing answers =====================================================

def same(a, b):
    """Equal values of identical types, all the way down, order included.

    Iterative, since decoded documents nest deeper than a test's frame budget.
    """
    stack = [(a, b)]
    while stack:
        a, b = stack.pop()
        if type(a) is not type(b):
            return False
        if isinstance(a, dict):
            if len(a) != len(b):
                return False
            for (ka, va), (kb, vb) in zip(a.items(), b.items()):
                stack += [(ka, kb), (va, vb)]
        elif isinstance(a, (list, tuple)):
            if len(a) != len(b):
                return False
            stack += zip(a, b)
        elif isinstance(a, functools.partial):
            stack += [(a.func, b.func), (a.args, b.args), (a.keywords, b.keywords)]
        elif isinstance(a, float):
            if repr(a) != repr(b):
                return False
        elif isinstance(a, decimal.Decimal):
            if str(a) != str(b):
                return False
        elif a != b:
            return False
    return True


def unfixed(exc):
    """exc, marked as an error whose message the behaviour leaves open (the
    JSON reader's own words): only its type is compared."""
    exc.message_unfixed = True
    return exc


def outcome(fn, *args):
    """('ok', value), or ('raise', exception type, message), the message None
    where the model marks it unfixed. An exception that is no Exception
    (KeyboardInterrupt, SystemExit, ...) is an outcome too when a generated
    hook raised it (marked `from_hook`); any other, a real one, goes on."""
    try:
        return "ok", fn(*args)
    except BaseException as exc:  # noqa: BLE001 - what was raised is the answer compared
        if not isinstance(exc, Exception) and not getattr(exc, "from_hook", False):
            raise
        return "raise", type(exc), None if getattr(exc, "message_unfixed", False) else str(exc)


def same_outcome(got, want):
    """Both returned the same value, or both raised the same exception type
    with the same message (where the model fixes it)."""
    if got[0] != want[0]:
        return False
    if got[0] == "raise":
        return got[1] is want[1] and (None in (got[2], want[2]) or got[2] == want[2])
    return same(got[1], want[1])


_IMMUTABLE_TYPE = 1 << 8  # Py_TPFLAGS_IMMUTABLETYPE


def type_name(t):
    """The name the interpreter keeps for a type (tp_name), as native messages
    print it: a class statement's bare name, a native type's module and name
    ("decimal.Decimal", but "set" for a built-in)."""
    if t.__flags__ & _IMMUTABLE_TYPE and t.__module__ != "builtins":
        return f"{t.__module__}.{t.__name__}"
    return t.__name__


# === JSON text out =========================================================

def format_float(x):
    """The float text that dumps writes: shortest digits, fixed layout."""
    if math.isnan(x) or math.isinf(x):
        raise ValueError("Out of range float values are not JSON compliant")
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    if x == 0:
        return sign + "0.0"
    mantissa, _, exp = repr(abs(x)).partition("e")
    whole, _, frac = mantissa.partition(".")
    exp = int(exp) if exp else 0
    if whole != "0":
        point = len(whole) + exp  # value = 0.digits * 10**point
        digits = whole + frac
    else:
        point = exp - (len(frac) - len(frac.lstrip("0")))
        digits = frac
    digits = digits.strip("0")
    k = len(digits)
    if -5 <= point <= 0:
        return sign + "0." + "0" * -point + digits
    if 1 <= point <= 21:
        if k <= point:
            return sign + digits + "0" * (point - k) + ".0"
        return sign + digits[:point] + "." + digits[point:]
    head = digits[0] + ("." + digits[1:] if k > 1 else "")
    return sign + head + "e" + str(point - 1)


def _string(s):
    # The UTF-8 form first: a lone surrogate fails at its place in s, not in
    # the escaped text. The stdlib's escapes for ensure_ascii=False are the
    # ones dumps writes.
    s.encode("utf-8")
    return json.dumps(s, ensure_ascii=False).encode("utf-8")


def _key(key):
    t = type(key)
    if issubclass(t, str):
        return _string(str.__str__(key))
    if key is True:
        return b'"true"'
    if key is False:
        return b'"false"'
    if key is None:
        return b'"null"'
    if issubclass(t, int):
        return b'"' + int.__repr__(key).encode() + b'"'
    if issubclass(t, float):
        return b'"' + format_float(float.__float__(key)).encode() + b'"'
    raise TypeError(f"keys must be str, int, float, bool or None, not {type_name(t)}")


def dumps(obj, default=None):
    """Bytes that dumps(obj, default) returns, or the exception it raises."""
    out = []
    _encode(obj, default, out, 0)
    return b"".join(out)


def _encode(obj, hook, out, depth):
    t = type(obj)
    if obj is None:
        out.append(b"null")
    elif obj is True:
        out.append(b"true")
    elif obj is False:
        out.append(b"false")
    elif issubclass(t, str):
        out.append(_string(str.__str__(obj)))
    elif issubclass(t, int):
        out.append(int.__repr__(obj).encode())
    elif issubclass(t, float):
        out.append(format_float(float.__float__(obj)).encode())
    elif issubclass(t, dict):
        if depth >= MAX_DEPTH:
            raise ValueError("Maximum JSON nesting depth exceeded")
        out.append(b"{")
        # dict.items on the base reads the stored entries, not an override.
        for i, (k, v) in enumerate(dict.items(obj)):
            if i:
                out.append(b",")
            out.append(_key(k))
            out.append(b":")
            _encode(v, hook, out, depth + 1)
        out.append(b"}")
    elif issubclass(t, (list, tuple)):
        if depth >= MAX_DEPTH:
            raise ValueError("Maximum JSON nesting depth exceeded")
        base = list if issubclass(t, list) else tuple
        out.append(b"[")
        for i in range(base.__len__(obj)):
            if i:
                out.append(b",")
            _encode(base.__getitem__(obj, i), hook, out, depth + 1)
        out.append(b"]")
    elif hook is not None:
        # The hook's result is a pass of its own: no hook, fresh depth.
        _encode(hook(obj), None, out, 0)
    else:
        raise TypeError(f"Object of type {type_name(t)} is not JSON serializable")


def dumps_via_stdlib(obj, default=None):
    """The stdlib's compact text, as bytes: what dumps writes for data made only
    of exact str/int/bool/None/list/dict (floats are laid out differently)."""
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False, default=default).encode()


def native_default(obj):
    """What tessaro._json.native_default(obj) returns or raises. The module
    attributes are read at each check, so rebinding one (or patching the
    classes' methods) changes the answer from then on, natively too. They are
    read with getattr: from 3.14 a warm `uuid.UUID` in code skips a module
    subclass's descriptor, which the language's own lookup finds."""
    return _native_default_or(obj, _unsupported)


def native_default_then(hook):
    """What tessaro._json.native_default_then(hook) returns: native_default's
    checks, and hook(obj) in place of its TypeError."""
    def default(obj):
        return _native_default_or(obj, hook)
    return default


def _unsupported(obj):
    raise TypeError(f"Object of type {type(obj).__name__} is not JSON serializable")


def _native_default_or(obj, otherwise):
    if isinstance(obj, (getattr(datetime, "date"), getattr(datetime, "time"))):
        return obj.isoformat()
    if isinstance(obj, (getattr(uuid, "UUID"), getattr(decimal, "Decimal"))):
        return str(obj)
    if isinstance(obj, getattr(enum, "Enum")):
        value = obj.value
        if isinstance(value, (getattr(datetime, "date"), getattr(datetime, "time"))):
            return value.isoformat()
        if isinstance(value, (getattr(uuid, "UUID"), getattr(decimal, "Decimal"))):
            return str(value)
        return value
    return otherwise(obj)


# === JSON text in ==========================================================

DEPTH_EXCEEDED = "Maximum JSON nesting depth exceeded"
_WHITESPACE = re.compile(r"[ \t\n\r]*")
_NUMBER = re.compile(r"-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?")
_SURROGATE = re.compile("[\ud800-\udfff]")
_LITERALS = (("true", True), ("false", False), ("null", None))


def _special(t, name):
    """A special method as the interpreter finds it: on the type, not the object."""
    for klass in t.__mro__:
        if name in vars(klass):
            return vars(klass)[name]
    return None


def _input_bytes(data):
    """The bytes loads reads: the stored text of bytes, str and bytearray (an
    override is never asked), else a simple buffer view."""
    t = type(data)
    if issubclass(t, bytes):
        return bytes.__bytes__(data)
    if issubclass(t, str):
        return str.encode(data, "utf-8")  # UnicodeEncodeError for a lone surrogate
    if issubclass(t, bytearray):
        return bytes(bytearray.copy(data))
    getbuffer = _special(t, "__buffer__")
    if getbuffer is not None:  # 3.12 and later: the request with flags 0
        with getbuffer(data, 0) as view:
            return bytes(view)
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError("the JSON object must be str, bytes or bytearray, "
                        f"not {type_name(t)}") from None
    with view:
        if not view.c_contiguous:
            raise BufferError("memoryview: underlying buffer is not C-contiguous")
        return view.tobytes()


def _raw_number(text):
    """A number the reader hands over as text: an int, or a float. A whole
    number past the interpreter's digit limit raises its ValueError: a float
    would have lost the digits."""
    if len(text) > 1023:
        raise ValueError("number too long to decode")
    if text.lstrip("-").isdigit():
        return int(text)
    return float(text)


def _number(match):
    text, fraction, exponent = match.group(0), match.group(1), match.group(2)
    if fraction is None and exponent is None:
        if len(text) <= 20:
            value = int(text)
            if -2**63 <= value < 2**64:
                return value
        return _raw_number(text)
    value = float(text)
    return _raw_number(text) if math.isinf(value) else value


class _NotJson(Exception):
    pass


def _read_string(text, pos):
    """The string whose opening quote is at pos, and the position after it."""
    if not text.startswith('"', pos):
        raise _NotJson
    try:
        value, end = json.decoder.scanstring(text, pos + 1, True)
    except ValueError:
        raise _NotJson from None
    if _SURROGATE.search(value):  # an escaped lone surrogate
        raise _NotJson
    return value, end


def _document(text):
    """Reads the whole text as the reader does, then converts in document
    order: the value, or the first conversion failure; _NotJson anywhere
    first. Iterative, as deep as the text nests."""
    failure = None
    stack = []  # open containers: [container, key of the next member]
    skip = _WHITESPACE.match

    def value_at(pos):
        nonlocal failure
        pos = skip(text, pos).end()
        c = text[pos:pos + 1]
        if c in ("[", "{"):
            if len(stack) >= MAX_DEPTH and failure is None:
                failure = ValueError(DEPTH_EXCEEDED)
            stack.append([[] if c == "[" else {}, None])
            return None, pos + 1, True
        if c == '"':
            value, pos = _read_string(text, pos)
            return value, pos, False
        for word, value in _LITERALS:
            if text.startswith(word, pos):
                return value, pos + len(word), False
        match = _NUMBER.match(text, pos)
        if not match:
            raise _NotJson
        try:
            value = _number(match)
        except ValueError as exc:
            value = None
            failure = failure or exc
        return value, match.end(), False

    def key_at(pos):
        key, pos = _read_string(text, skip(text, pos).end())
        pos = skip(text, pos).end()
        if not text.startswith(":", pos):
            raise _NotJson
        stack[-1][1] = key
        return pos + 1

    value, pos, opened = value_at(0)
    while True:
        if opened:
            container = stack[-1][0]
            pos = skip(text, pos).end()
            close = "]" if type(container) is list else "}"
            if text.startswith(close, pos):
                value, pos, opened = stack.pop()[0], pos + 1, False
                continue
            if close == "}":
                pos = key_at(pos)
            value, pos, opened = value_at(pos)
            continue
        if not stack:
            if skip(text, pos).end() != len(text):
                raise _NotJson
            if failure is not None:
                raise failure
            return value
        container, key = stack[-1]
        if type(container) is list:
            container.append(value)
        else:
            container[key] = value
        pos = skip(text, pos).end()
        if text.startswith(",", pos):
            pos += 1
            if type(container) is dict:
                pos = key_at(pos)
            value, pos, opened = value_at(pos)
        elif text.startswith("]" if type(container) is list else "}", pos):
            value, pos = stack.pop()[0], pos + 1
        else:
            raise _NotJson


def loads(data):
    """What loads(data) returns, or raises what it raises. Text that the
    reader refuses raises ValueError with the message unfixed: the reader's
    words and offsets are its own."""
    if data is None:
        raise unfixed(TypeError("refused by the binding"))
    raw = _input_bytes(data)
    if not raw:
        raise ValueError("Expecting value: empty input")
    try:
        return _document(raw.decode("utf-8"))
    except (UnicodeDecodeError, _NotJson):
        raise unfixed(ValueError("refused by the reader")) from None


# === UUID text =============================================================

_HEX = frozenset(b"0123456789abcdefABCDEF")


def uuid_from_string(s):
    """A uuid.UUID, or None when the text is not one of the fast forms."""
    b = s.encode("utf-8")  # TypeError / UnicodeEncodeError, as the native path
    if b.startswith(b"urn:uuid:"):
        b = b[9:]
    if len(b) >= 2 and b[:1] == b"{" and b[-1:] == b"}":
        b = b[1:-1]
    if len(b) == 36:
        if any(b[i] != ord("-") for i in (8, 13, 18, 23)):
            return None
        b = b[0:8] + b[9:13] + b[14:18] + b[19:23] + b[24:36]
    elif len(b) != 32:
        return None
    if not all(c in _HEX for c in b):
        return None
    return uuid.UUID(int=int(b, 16))


# === Conversion by type code ===============================================

_TEMPORAL = {DATE: datetime.date, DATETIME: datetime.datetime, TIME: datetime.time}


def _blank_ascii(s):
    """-1 when not ASCII, 1 when only ASCII whitespace (or empty), else 0."""
    if not s.isascii():
        return -1
    return 1 if all(c in ASCII_SPACE for c in s) else 0


def convert(code, raw):
    """The strict converter behind convert(code, raw); raises as it must."""
    code &= 0xFF
    if code == PASSTHROUGH:
        return raw
    if code == STR:
        return raw if type(raw) is str else str(raw)
    if code == INT:
        return raw if type(raw) is int else int(raw)
    if code == FLOAT:
        return raw if type(raw) is float else float(raw)
    if code == BOOL:
        return bool(raw)
    if code in _TEMPORAL:
        return _TEMPORAL[code].fromisoformat(raw) if isinstance(raw, str) else raw
    if code == DECIMAL:
        return decimal.Decimal(raw)
    if code == UUID:
        if not isinstance(raw, str):
            return raw
        built = uuid_from_string(raw)
        return built if built is not None else uuid.UUID(raw)
    if code == JSON:
        return json.loads(raw) if isinstance(raw, (str, bytes)) else raw
    if code == BYTES:
        return raw.encode("utf-8") if isinstance(raw, str) else raw
    raise SystemError(UNSUPPORTED_CODE)


def decimal_of_text(value):
    """The row converter's DECIMAL rule, also a DECIMAL field's for a float
    under DECIMAL_FROM_FLOAT: the decimal of str(value), a float's shortest
    round-trip text."""
    return decimal.Decimal(str(value))


def convert_row(code, value):
    """The row converter: a value, or NOT_HANDLED. `value` is never None."""
    return _row_value(code, value)[0]


def _row_value(code, value):
    """(the converted value or NOT_HANDLED, the exception that the converter raised)."""
    try:
        return _convert_row(code, value), None
    except Exception as exc:
        return NOT_HANDLED, exc


def _convert_row(code, value):
    if code in (STR, INT, FLOAT, BYTES):
        return value
    if code == BOOL:
        return bool(value)
    if code in _TEMPORAL:
        cls = _TEMPORAL[code]
        if isinstance(value, cls) or type(value) is not str:
            return value
        blank = _blank_ascii(value)
        if blank:
            return NOT_HANDLED if blank < 0 else None
        return cls.fromisoformat(value)
    if code == DECIMAL:
        if type(value) is str:
            blank = _blank_ascii(value)
            if blank:
                return NOT_HANDLED if blank < 0 else None
        return decimal_of_text(value)
    if code == UUID:
        if type(value) is uuid.UUID:
            return value
        if type(value) is not str:
            return NOT_HANDLED
        blank = _blank_ascii(value)
        if blank:
            return NOT_HANDLED if blank < 0 else None
        built = uuid_from_string(value)
        return built if built is not None else uuid.UUID(value)
    if code == JSON:
        if isinstance(value, (str, bytes)):
            try:
                return json.loads(value)
            except MemoryError:
                return NOT_HANDLED
            except Exception:
                return value
        return value
    return NOT_HANDLED


# === Field plans ===========================================================

class Field:
    """One field as given to FieldPlan.add; `nested` is a list of Fields."""

    PARAMS = (
        "name", "code", "container", "flags", "default_value", "min_value", "max_value",
        "min_length", "max_length", "multiple_of", "choices", "enum_cls", "enum_by_value",
        "enum_by_name", "min_items", "max_items", "max_digits", "decimal_places", "pattern",
        "nested_plan", "max_keys",
    )

    def __init__(self, name, code, container=C_NONE, flags=0, default_value=None, *,
                 min_value=None, max_value=None, min_length=-1, max_length=-1,
                 multiple_of=None, choices=None, enum_cls=None, enum_by_value=None,
                 enum_by_name=None, min_items=-1, max_items=-1, max_digits=-1,
                 decimal_places=-1, pattern=None, nested=None, max_keys=-1):
        self.__dict__.update(locals())
        del self.__dict__["self"]
        self.raw = (code, container, flags)
        self.code &= 0xFF
        self.container &= 0xFF
        self.flags &= 0xFF

    def add_args(self, plan_cls, built=None):
        kw = {p: getattr(self, p, None) for p in self.PARAMS if p != "nested_plan"}
        kw["code"], kw["container"], kw["flags"] = self.raw
        kw["nested_plan"] = (
            build_field_plan(plan_cls, self.nested, built) if self.nested is not None else None
        )
        return kw


def build_field_plan(plan_cls, fields, built=None):
    """A plan for the fields; a list of fields reached again (a plan nested in
    itself) gets the plan already made for it."""
    built = {} if built is None else built
    if id(fields) in built:
        return built[id(fields)]
    plan = built[id(fields)] = plan_cls()
    for f in fields:
        plan.add(**f.add_args(plan_cls, built))
    return plan


# === What add() refuses and warns about ===================================
# Per code: the rules applied to a field's own value, or None when the code
# declines every such value; the same for a container's elements. As the
# README's table of type codes states.

CODE_NAMES = {PASSTHROUGH: "PASSTHROUGH", STR: "STR", INT: "INT", FLOAT: "FLOAT", BOOL: "BOOL",
              DATE: "DATE", DATETIME: "DATETIME", TIME: "TIME", DECIMAL: "DECIMAL", UUID: "UUID",
              JSON: "JSON", BYTES: "BYTES", DURATION: "DURATION", CHOICE: "CHOICE", ENUM: "ENUM",
              NESTED: "NESTED", UNSUPPORTED: "UNSUPPORTED"}
CONTAINER_NAMES = {C_NONE: "NONE", C_LIST: "LIST", C_SET: "SET", C_TUPLE: "TUPLE", C_DICT: "DICT"}
_NUMBER_RULES = ("min_value", "max_value", "multiple_of")
_LENGTHS = ("min_length", "max_length")
_ENUM_TABLES = ("enum_cls", "enum_by_value", "enum_by_name")
CODE_RULES = {
    PASSTHROUGH: (None, ()), STR: (_LENGTHS + ("pattern",), ()), INT: (_NUMBER_RULES, ()),
    FLOAT: (_NUMBER_RULES, ()), BOOL: ((), ()), DATE: ((), ()), DATETIME: ((), ()), TIME: ((), ()),
    DECIMAL: (("min_value", "max_value", "max_digits", "decimal_places"), None), UUID: ((), ()),
    JSON: (None, None), BYTES: (_LENGTHS, None), DURATION: ((), None), CHOICE: (("choices",), None),
    ENUM: (_ENUM_TABLES, None), NESTED: (("nested_plan",), ("nested_plan",)),
    UNSUPPORTED: (None, None),
}
CODE_NEEDS = {CHOICE: ("choices",), ENUM: _ENUM_TABLES, NESTED: ("nested_plan",)}
_CONTAINER_RULES = ("min_items", "max_items", "max_keys")
_BOUNDS = ("min_length", "max_length", "min_items", "max_items", "max_digits", "decimal_places",
           "max_keys")
ROW_CODES = (STR, INT, FLOAT, BYTES, BOOL, DATE, DATETIME, TIME, DECIMAL, UUID, JSON)


def _is_identifier(s):
    return bool(s) and s.isascii() and not s[0].isdigit() and all(c.isalnum() or c == "_" for c in s)


def name_text(name):
    """A field or column name as repr() and the warnings show it."""
    if not isinstance(name, str):
        return f"<{type_name(type(name))}>"
    quoted = str.__repr__(name)
    inner = quoted[1:-1]
    return inner if quoted[0] == "'" and _is_identifier(inner) else quoted


def _code_text(code):
    return f"code {CODE_NAMES.get(code, code)}"


def _given(f):
    out = []
    for p in Field.PARAMS[5:]:
        v = f.nested if p == "nested_plan" else getattr(f, p)
        if (v >= 0) if p in _BOUNDS else (v is not None):
            out.append(p)
    return out


def _narrowed(what, raw):
    return [f"{what} {raw} is kept as {raw & 0xFF} (its low 8 bits)"] if raw != raw & 0xFF else []


def _bounds_cross(f):
    plain = (int, float, decimal.Decimal)
    if type(f.min_value) not in plain or type(f.max_value) not in plain:
        return False
    try:
        return f.min_value > f.max_value
    except Exception:
        return False


def _rule_notes(f):
    single = f.container == C_NONE
    value_rules, element_rules = CODE_RULES[f.code]
    code, shape = _code_text(f.code), CONTAINER_NAMES[f.container]
    rules = value_rules if single else element_rules
    if rules is None:
        return [f"{code} declines every value" if single
                else f"{code} declines every element of a {shape} field"]
    items = () if single else ("max_keys",) if f.container == C_DICT else ("min_items", "max_items")
    applied = set(rules) | set(items)
    place = f"a field of {code}" if single else f"the elements of a {shape} field"
    notes = []
    for p in _given(f):
        if p in applied:
            continue
        where = place
        if p in _CONTAINER_RULES:
            where = "a field without a container" if single else f"a {shape} field"
        notes.append(f"{p} is never applied to {where}")
    for flag, word, owner in _CODE_FLAGS:
        if f.flags & flag and not (single and f.code == owner):
            notes.append(f"{word} is never applied to {place}")
    if "choices" in applied and f.choices is not None:
        if not isinstance(f.choices, (set, frozenset)):
            notes.append("choices is not a set or frozenset: every value is declined")
        elif not f.choices:
            notes.append("choices is empty: every value is declined")
    if "pattern" in applied and type(f.pattern) in (str, bytes):
        notes.append(f"pattern is a {type(f.pattern).__name__}, not a compiled pattern: "
                     "every value is declined")
    elif "pattern" in applied and type(f.pattern) is re.Pattern and type(f.pattern.pattern) is bytes:
        notes.append("pattern is a bytes pattern, which never matches a str: every value is declined")
    for lo, hi in (("min_length", "max_length"), ("min_items", "max_items")):
        a, b = getattr(f, lo), getattr(f, hi)
        if lo in applied and hi in applied and 0 <= b < a:
            notes.append(f"{lo} {a} is above {hi} {b}: every value is declined")
    if "min_value" in applied and _bounds_cross(f):
        notes.append("min_value is above max_value: every value is declined")
    for p in ("min_value", "max_value"):
        bound = getattr(f, p)
        if p not in applied or bound is None:
            continue
        if type(bound) in _NEVER_NUMERIC:
            notes.append(f"{p} is a {type_name(type(bound))}, which a value of {code} cannot be compared "
                         "with: every value raises TypeError")
        elif type(bound) is decimal.Decimal and bound.is_nan() or f.code == DECIMAL and _is_nan(bound):
            notes.append(f"{p} is NaN: comparing a value with it raises decimal.InvalidOperation "
                         "(with that trap off, it is never applied)")
        elif _is_nan(bound):
            notes.append(f"{p} is NaN: every comparison with it is false, so it is never applied")
    if "multiple_of" in applied and f.multiple_of is not None:
        if type(f.multiple_of) in (int, float) and f.multiple_of == 0:
            notes.append("multiple_of is 0: every value is declined")
        elif _is_nan(f.multiple_of):
            notes.append("multiple_of is NaN: every value is declined")
        elif type(f.multiple_of) in _NEVER_NUMERIC:
            notes.append(f"multiple_of is a {type_name(type(f.multiple_of))}, not a number: "
                         "every value is declined")
    return notes


# Flags that only one code's own values follow.
_CODE_FLAGS = ((TRIM, "TRIM", STR), (ALLOW_BLANK, "ALLOW_BLANK", STR),
               (DECIMAL_FROM_FLOAT, "DECIMAL_FROM_FLOAT", DECIMAL))
# Kinds that no int, float or Decimal orders against or divides by.
_NEVER_NUMERIC = (str, bytes, bytearray, list, tuple, dict, set, frozenset, complex, datetime.date,
                  datetime.datetime, datetime.time, datetime.timedelta, uuid.UUID)


def _is_nan(v):
    return type(v) is float and math.isnan(v)


def add_warnings(f):
    """The PlanWarning texts of FieldPlan.add for f, in order; raises the
    TypeError of a refused record."""
    who = f"field {name_text(f.name)}: "
    missing = [p for p in CODE_NEEDS.get(f.code, ()) if p not in _given(f)]
    if missing:
        raise TypeError(f"{who}{_code_text(f.code)} needs {', '.join(missing)}")
    code, container, flags = f.raw
    notes = _narrowed("code", code) + _narrowed("container", container) + _narrowed("flags", flags)
    if f.code not in CODE_NAMES:
        notes.append(f"{_code_text(f.code)} is unknown and declines every value")
    elif f.container not in CONTAINER_NAMES:
        notes.append(f"container {f.container} is unknown and declines every value")
    else:
        notes += _rule_notes(f)
    return [who + n for n in notes]


def build_warnings(fields, built=None):
    """The PlanWarning texts of build_field_plan(fields), in the order of its adds."""
    built = set() if built is None else built
    if id(fields) in built:
        return []
    built.add(id(fields))
    out = []
    for f in fields:
        if f.nested is not None:
            out += build_warnings(f.nested, built)
        out += add_warnings(f)
    return out


def column_warnings(c, raw_code=None, raw_flags=None):
    """The PlanWarning texts of RowPlan.add for column c."""
    raw_code = c.code if raw_code is None else raw_code
    raw_flags = c.flags if raw_flags is None else raw_flags
    notes = _narrowed("code", raw_code) + _narrowed("flags", raw_flags)
    tail = "a row with a value in this column is handed back"
    if c.code not in CODE_NAMES:
        notes.append(f"{_code_text(c.code)} is unknown: {tail}")
    elif c.code not in ROW_CODES:
        notes.append(f"{_code_text(c.code)} is never converted by a RowPlan: {tail}")
    return [f"column {name_text(c.key)}: {n}" for n in notes]


def model_warnings(model_cls):
    """The PlanWarning texts of RowPlan.set_model: certain only for a class
    that keeps object's __new__ and whose instances have no __dict__."""
    if isinstance(model_cls, type) and model_cls.__new__ is object.__new__ \
            and model_cls.__dictoffset__ == 0:
        return [f"model_cls {type_name(model_cls)}: its instances have no attribute dict, "
                "so execute raises AttributeError"]
    return []


# === Why a plan declines ====================================================
# While explain() runs, the first reason noted is the one: every decline ends
# the walk, and the place is collected on the way out, innermost first.

class _Trace:
    def __init__(self):
        self.reason, self.exception, self.path, self.fields = None, None, [], []


_trace = None


def _no(reason, exc=None):
    """FALLBACK, noted with its reason (and the exception discarded) for explain."""
    t = _trace
    if t is not None and t.reason is None:
        t.reason, t.exception = reason, exc
    return FALLBACK


def _at(step):
    if _trace is not None:
        _trace.path.append(step)


def _at_field(name):
    """A plan's field as the walk leaves it: a step of the path, and of the
    field path that stats() counts by."""
    if _trace is not None:
        _trace.path.append(name)
        _trace.fields.append(name)


def _traced(run):
    """(run's answer, the trace of its decline)."""
    global _trace
    outer, _trace = _trace, _Trace()
    try:
        answer = run()
        t = _trace
    finally:
        _trace = outer
    return answer, t


def _explained(run):
    """None when run() answers, else (path, reason, exception) of its decline."""
    answer, t = _traced(run)
    if answer is not FALLBACK and answer is not None:
        return None
    return tuple(reversed(t.path)), t.reason, t.exception


def decline_key(fields, payload):
    """What stats() counts a declined execute(payload) under: (the names of
    the fields it declined in, from the outer plan down through the nested
    ones, the reason); None when execute answers."""
    answer, t = _traced(lambda: validate(fields, payload))
    if answer is not FALLBACK:
        return None
    return list(reversed(t.fields)), t.reason


def explain(fields, payload):
    """What FieldPlan.explain(payload) returns, as a plain tuple."""
    return _explained(lambda: validate(fields, payload))


def explain_rows(model_cls, related_not_loaded, model_name, columns, rows):
    """What RowPlan.explain(rows) returns, as a plain tuple."""
    return _explained(lambda: hydrate(model_cls, related_not_loaded, model_name, columns, rows))


def same_decline(got, want):
    """A native Decline (or None) against the model's tuple: the same path and
    reason, and an exception of the same type and text."""
    if got is None or want is None:
        return got is None and want is None
    (path, reason, exc), (wpath, wreason, wexc) = tuple(got), want
    if not same(path, wpath) or reason != wreason:
        return False
    if exc is None or wexc is None:
        return exc is None and wexc is None
    return type(exc) is type(wexc) and str(exc) == str(wexc)


def validate(fields, payload):
    """The validated dict, FALLBACK, or the exception that execute raises."""
    if type(payload) is not dict:
        return _no("type")
    result = {}
    for f in fields:
        try:
            value = payload[f.name]
        except KeyError:
            if f.flags & HAS_DEFAULT:
                result[f.name] = f.default_value
            elif f.flags & REQUIRED:
                _at_field(f.name)
                return _no("missing")
            elif f.flags & ALLOW_NULL:
                result[f.name] = None
            continue
        if value is None:
            if not f.flags & ALLOW_NULL:
                _at_field(f.name)
                return _no("null")
            result[f.name] = None
            continue
        if f.container != C_NONE:
            produced = _container(f, value)
        else:
            produced = _top_level(f, value)
        if produced is FALLBACK or _constraints(f, produced) is FALLBACK:
            _at_field(f.name)
            return FALLBACK
        result[f.name] = produced
    return result


def validate_json(fields, data):
    """What FieldPlan.execute_json(data) answers: the validation of what
    loads(data) returns, or what loads raises. A null body declines, as any
    top level that is no object does (execute's binding refuses None)."""
    return validate(fields, loads(data))


def _nested(f, value):
    if f.nested is None:
        return _no("unsupported")
    if type(value) is not dict:
        return _no("type")
    return validate(f.nested, value)


def _str_rule(value, flags):
    if type(value) is not str:
        return _no("type")
    if flags & TRIM:
        if not value.isascii():
            return _no("trim")
        if value:
            # Text that str.strip() would change (its ASCII white space
            # includes the separators 28 to 31).
            return _no("trim") if value != value.strip() else value
    if not value:
        return value if flags & ALLOW_BLANK else _no("blank")
    return value


def _int_rule(value):
    t = type(value)
    if t is int:
        return value
    if t is float:
        if not math.isfinite(value) or value != int(value):
            return _no("convert")
        return int(value)
    if t is str:
        try:
            return int(value)
        except ValueError as exc:
            return _no("convert", exc)
    return _no("type")


def _float_rule(value):
    t = type(value)
    if t is float:
        return value if math.isfinite(value) else _no("convert")
    if t is int or t is str:
        try:
            out = float(value)
        except (ValueError, OverflowError) as exc:
            return _no("convert", exc)
        return out if math.isfinite(out) else _no("convert")
    return _no("type")


def _temporal_rule(code, value):
    cls = _TEMPORAL[code]
    if type(value) is cls:
        return value
    if type(value) is not str:
        return _no("type")
    try:
        out = cls.fromisoformat(value)
    except Exception as exc:
        return _no("convert", exc)
    return out if type(out) is cls else _no("convert")


def _uuid_rule(value):
    if type(value) is uuid.UUID:
        return value
    if type(value) is not str:
        return _no("type")
    try:
        built = uuid_from_string(value)
    except Exception as exc:
        return _no("convert", exc)
    return _no("convert") if built is None else built


def _decimal_rule(value, flags):
    t = type(value)
    if t is decimal.Decimal:
        return value
    if t is float and flags & DECIMAL_FROM_FLOAT:
        return decimal_of_text(value) if math.isfinite(value) else _no("convert")
    if t is not str and t is not int:
        return _no("type")
    try:
        out = decimal.Decimal(value)
    except Exception as exc:
        return _no("convert", exc)
    return out if out.is_finite() else _no("convert")


def _duration_rule(value):
    t = type(value)
    if t is datetime.timedelta:
        return value
    if t is float and not math.isfinite(value):
        return _no("convert")
    if t is not int and t is not float:
        return _no("type")
    try:
        return datetime.timedelta(seconds=value)
    except Exception as exc:
        return _no("convert", exc)


def _enum_rule(f, value):
    if isinstance(value, f.enum_cls):  # an error here is the caller's
        return value
    for i, table in enumerate((f.enum_by_value, f.enum_by_name)):
        if i == 1 and type(value) is not str:
            return _no("enum")
        if not isinstance(table, dict):
            return _no("enum")
        try:
            return _dict_get(table, value)
        except KeyError:
            continue
        except Exception as exc:
            return _no("enum", exc)
    return _no("enum")


def _common_rule(code, value, flags):
    """The rules shared by the top-level and element positions."""
    if code == STR:
        return _str_rule(value, flags)
    if code == INT:
        return _no("type") if type(value) is bool else _int_rule(value)
    if code == FLOAT:
        return _no("type") if type(value) is bool else _float_rule(value)
    if code == BOOL:
        return value if type(value) is bool else _no("type")
    if code in _TEMPORAL:
        return _temporal_rule(code, value)
    if code == UUID:
        return _uuid_rule(value)
    return _no("unsupported")


def _top_level(f, value):
    code = f.code
    if code == NESTED:
        return _nested(f, value)
    if code == DECIMAL:
        return _decimal_rule(value, f.flags)
    if code == BYTES:
        t = type(value)
        return value if t is bytes else bytes(value) if t is bytearray else _no("type")
    if code == DURATION:
        return _duration_rule(value)
    if code == CHOICE:
        return value if f.choices is not None else _no("choice")
    if code == ENUM:
        if f.enum_cls is None or f.enum_by_value is None or f.enum_by_name is None:
            return _no("enum")
        return _enum_rule(f, value)
    return _common_rule(code, value, f.flags)


def _element(f, value):
    if f.code == PASSTHROUGH:
        return value
    if f.code == NESTED:
        return _nested(f, value)
    return _common_rule(f.code, value, 0)


def _container(f, value):
    if f.container == C_DICT:
        if type(value) is not dict:
            return _no("type")
        if f.max_keys >= 0 and len(value) > f.max_keys:
            return _no("max_keys")
        out = {}
        for k, v in value.items():
            if type(k) is not str:
                _at(k)
                return _no("type")
            produced = _element(f, v)
            if produced is FALLBACK:
                _at(k)
                return FALLBACK
            out[k] = produced
        return out
    if type(value) is not list and type(value) is not tuple:
        return _no("type")
    items = []
    for i, v in enumerate(value):
        produced = _element(f, v)
        if produced is FALLBACK:
            _at(i)
            return FALLBACK
        items.append(produced)
    if f.container == C_LIST:
        return items
    if f.container == C_SET:
        out = set()
        for i, v in enumerate(items):
            try:
                out.add(v)
            except Exception as exc:
                _at(i)
                return _no("unhashable", exc)
        return out
    if f.container == C_TUPLE:
        return tuple(items)
    return _no("unsupported")


def _outside(n, low, high):
    return (low >= 0 and n < low) or (high >= 0 and n > high)


def _length(n, f):
    if not _outside(n, f.min_length, f.max_length):
        return None
    return _no("min_length" if n < f.min_length else "max_length")


def _bounds(f, value):
    if f.min_value is not None and value < f.min_value:
        return _no("min_value")
    if f.max_value is not None and value > f.max_value:
        return _no("max_value")
    return None


def _digits(f, value):
    if f.max_digits < 0 and f.decimal_places < 0:
        return None
    t = value.as_tuple()
    if not isinstance(t, tuple) or len(t) != 3:
        return _no("max_digits" if f.max_digits >= 0 else "decimal_places")
    digits, exponent = t[1], t[2]
    if f.max_digits >= 0:
        if not isinstance(digits, tuple) or len(digits) > f.max_digits:
            return _no("max_digits")
    if f.decimal_places >= 0:
        if type(exponent) is not int or not -2**31 <= exponent < 2**31:
            return _no("decimal_places")
        if (-exponent if exponent < 0 else 0) > f.decimal_places:
            return _no("decimal_places")
    return None


def _constraints(f, value):
    if f.container == C_DICT:
        return None
    if f.container != C_NONE:
        n = len(value)
        if _outside(n, f.min_items, f.max_items):
            return _no("min_items" if n < f.min_items else "max_items")
        return None
    code = f.code
    if code == STR:
        if _length(len(value), f) is FALLBACK:
            return FALLBACK
        if f.pattern is not None:
            try:
                if f.pattern.search(value) is None:
                    return _no("pattern")
            except Exception as exc:
                return _no("pattern", exc)
        return None
    if code in (INT, FLOAT):
        if _bounds(f, value) is FALLBACK:
            return FALLBACK
        if f.multiple_of is not None:
            try:
                rest = value % f.multiple_of
            except Exception as exc:
                return _no("multiple_of", exc)
            if rest:
                return _no("multiple_of")
        return None
    if code == DECIMAL:
        return _bounds(f, value) or _digits(f, value)
    if code == BYTES:
        return _length(len(value), f)
    if code == CHOICE:
        if not isinstance(f.choices, (set, frozenset)):
            return _no("choice")
        try:
            # Looked up as itself, which raises as putting it in a set does:
            # `in` would look a set up as a frozenset.
            if isinstance(value, set):
                {value}
            return None if value in f.choices else _no("choice")
        except Exception as exc:
            return _no("choice", exc)
    return None

def _dict_get(d, key):
    """Plain dict lookup; KeyError when missing, other errors as they come."""
    if not isinstance(d, dict):
        raise SystemError("not a dict")
    marker = object()
    out = dict.get(d, key, marker)
    if out is marker:
        raise KeyError(key)
    return out


# === Row plans =============================================================

class Column:
    def __init__(self, key, attr, code, flags=0):
        self.key, self.attr, self.code, self.flags = key, attr, code & 0xFF, flags & 0xFF


NO_DICT = "This object has no __dict__"

# The interpreter's generic attribute-dict access, which creates the dict
# when the instance has none yet; no Python spelling reaches it exactly (a
# class may replace its __dict__ descriptor).
_generic_get_dict = ctypes.pythonapi.PyObject_GenericGetDict
_generic_get_dict.argtypes = (ctypes.py_object, ctypes.c_void_p)
_generic_get_dict.restype = ctypes.py_object


def _attribute_dict(obj):
    """The dict that row values are stored in. A class (whose namespace the
    type attribute cache mirrors) or an instance whose dict is not exactly a
    dict has none."""
    if not isinstance(obj, type):
        attrs = _generic_get_dict(obj, None)
        if type(attrs) is dict:
            return attrs
    raise AttributeError(NO_DICT)


def build_row_plan(plan_cls, model_cls, related_not_loaded, model_name, columns):
    plan = plan_cls()
    plan.set_model(model_cls, related_not_loaded, model_name)
    for c in columns:
        plan.add(c.key, c.attr, c.code, c.flags)
    return plan


def hydrate(model_cls, related_not_loaded, model_name, columns, rows):
    """The list of instances, None (fall back), or the exception raised."""
    if type(rows) is not list:
        _no("type")
        return None
    out = []
    for i, row in enumerate(list(rows)):
        if not isinstance(row, dict):
            _at(i)
            _no("type")
            return None
        obj = model_cls.__new__(model_cls)
        attrs = _attribute_dict(obj)
        snapshot = {}
        for c in columns:
            reason = _fill_column(c, row, attrs, snapshot, related_not_loaded, model_name)
            if reason is not None:
                _at(c.key)
                _at(i)
                _no(*reason)
                return None
        try:
            obj._original_values = snapshot
        except Exception as exc:
            _at(i)
            _no("original_values", exc)
            return None
        out.append(obj)
    return out


def _fill_column(c, row, attrs, snapshot, related_not_loaded, model_name):
    """Stores one column's value; (reason, exception) where the row declines."""
    try:
        value = _dict_get(row, c.key)
    except KeyError:
        return "missing", None
    except Exception as exc:
        return "missing", exc
    if value is not None:
        value, exc = _row_value(c.code, value)
        if value is NOT_HANDLED:
            return ("convert" if c.code in ROW_CODES else "unsupported"), exc
        if c.flags & FK_WRAP:
            try:
                value = related_not_loaded(value, field_name=c.attr, owner_model_name=model_name)
            except Exception as exc:
                return "related_not_loaded", exc
    try:
        attrs[c.attr] = value
        snapshot[c.attr] = value
    except Exception as exc:
        return "attribute", exc
    return None


def same_instances(got, want):
    """Instances hydrated alike: same class, same attribute dict and snapshot."""
    if not isinstance(got, list) or not isinstance(want, list) or len(got) != len(want):
        return False
    for g, w in zip(got, want):
        if type(g) is not type(w) or not same(vars(g), vars(w)):
            return False
    return True
