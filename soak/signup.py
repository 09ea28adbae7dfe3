"""The soak's request: a signup with its first order, as a plan and as the
framework's Python validator, each written from the README's rules on its own.

`validate(payload)` is what the framework runs when the plan declines; it
never calls the plan, so that the soak can compare the two.
"""

import datetime
import decimal
import enum
import re
import uuid

from tessaro._plancore import ContainerKind as C
from tessaro._plancore import FieldFlags as F
from tessaro._plancore import FieldPlan
from tessaro._plancore import TypeCode as T


class Plan(enum.Enum):
    FREE = "free"
    PRO = "pro"
    TEAM = "team"


EMAIL = re.compile(r"\A[^@\s]+@[^@\s]+\.[A-Za-z]{2,}\Z")
USERNAME = re.compile(r"\A[a-z][a-z0-9_]*\Z")
ZIP = re.compile(r"\A[0-9]{5}\Z")
COUNTRY = re.compile(r"\A[A-Z]{2}\Z")
SKU = re.compile(r"\A[A-Z]{3}-[0-9]{4}\Z")
COUPON = re.compile(r"\A[A-Z0-9]+\Z")
CURRENCIES = frozenset({"EUR", "USD", "GBP"})
REQ, NONE = F.REQUIRED, C.NONE


def build_plan():
    """The plan, built once per worker."""
    address = FieldPlan()
    address.add("street", T.STR, NONE, REQ | F.TRIM, None, None, None, 1, 100)
    address.add("city", T.STR, NONE, REQ, None, None, None, 1, 60)
    address.add("zip", T.STR, NONE, REQ, None, None, None, -1, -1, pattern=ZIP)
    address.add("country", T.STR, NONE, REQ, None, None, None, -1, -1, pattern=COUNTRY)
    item = FieldPlan()
    item.add("sku", T.STR, NONE, REQ, None, None, None, -1, -1, pattern=SKU)
    item.add("qty", T.INT, NONE, F.HAS_DEFAULT, 1, 1, 99, -1, -1)

    plan = FieldPlan()
    plan.add("email", T.STR, NONE, REQ, None, None, None, 3, 254, pattern=EMAIL)
    plan.add("name", T.STR, NONE, REQ | F.TRIM, None, None, None, 1, 60)
    plan.add("username", T.STR, NONE, REQ, None, None, None, 3, 20, pattern=USERNAME)
    plan.add("age", T.INT, NONE, REQ, None, 13, 130, -1, -1)
    plan.add("seats", T.INT, NONE, F.HAS_DEFAULT, 1, 1, 500, -1, -1)
    plan.add("deposit", T.DECIMAL, NONE, REQ, None, decimal.Decimal(0), None, -1, -1,
             max_digits=8, decimal_places=2)
    plan.add("birthday", T.DATE, NONE, REQ, None, None, None, -1, -1)
    plan.add("account_id", T.UUID, NONE, REQ, None, None, None, -1, -1)
    plan.add("plan", T.ENUM, NONE, REQ, None, None, None, -1, -1, enum_cls=Plan,
             enum_by_value={m.value: m for m in Plan}, enum_by_name=dict(Plan.__members__))
    plan.add("currency", T.CHOICE, NONE, REQ, None, None, None, -1, -1, choices=set(CURRENCIES))
    plan.add("address", T.NESTED, NONE, REQ, None, None, None, -1, -1, nested_plan=address)
    plan.add("items", T.NESTED, C.LIST, REQ, None, None, None, -1, -1, nested_plan=item,
             min_items=1, max_items=20)
    plan.add("tags", T.STR, C.LIST, F.HAS_DEFAULT, (), None, None, -1, -1, max_items=10)
    plan.add("newsletter", T.BOOL, NONE, F.HAS_DEFAULT, False, None, None, -1, -1)
    plan.add("coupon", T.STR, NONE, F.HAS_DEFAULT | F.ALLOW_NULL, None, None, None, -1, 16, pattern=COUPON)
    return plan


# ---- The Python validator ---------------------------------------------------
# Each rule returns the converted value or raises Invalid; the messages are
# the framework's own.

class Invalid(Exception):
    pass


MISSING = object()


def text(value, min_length=-1, max_length=-1, pattern=None, trim=False):
    if type(value) is not str:
        raise Invalid("must be a string")
    if trim:
        value = value.strip()
    if value == "":
        raise Invalid("must not be blank")
    if 0 <= min_length and len(value) < min_length:
        raise Invalid(f"must have at least {min_length} characters")
    if 0 <= max_length < len(value):
        raise Invalid(f"must have at most {max_length} characters")
    if pattern is not None and pattern.search(value) is None:
        raise Invalid("has the wrong format")
    return value


def integer(value, low=None, high=None):
    if type(value) is float and value.is_integer():
        value = int(value)
    elif type(value) is str:
        try:
            value = int(value)
        except ValueError:
            raise Invalid("must be a whole number") from None
    elif type(value) is not int:
        raise Invalid("must be a whole number")
    if low is not None and value < low:
        raise Invalid(f"must be at least {low}")
    if high is not None and value > high:
        raise Invalid(f"must be at most {high}")
    return value


def money(value):
    if type(value) not in (str, int):
        raise Invalid("must be a decimal number, given as text")
    try:
        d = decimal.Decimal(value)
    except (ArithmeticError, ValueError):
        raise Invalid("must be a decimal number") from None
    if not d.is_finite():
        raise Invalid("must be a decimal number")
    if d < 0:
        raise Invalid("must be at least 0")
    _, digits, exponent = d.as_tuple()
    if len(digits) > 8:
        raise Invalid("must have at most 8 digits")
    if -exponent > 2:
        raise Invalid("must have at most 2 decimal places")
    return d


def date(value):
    if type(value) is not str:
        raise Invalid("must be a date")
    try:
        return datetime.date.fromisoformat(value)
    except ValueError:
        raise Invalid("must be a date") from None


def identifier(value):
    if type(value) is not str:
        raise Invalid("must be a UUID")
    try:
        return uuid.UUID(value)
    except ValueError:
        raise Invalid("must be a UUID") from None


def plan_member(value):
    for lookup in (Plan, Plan.__getitem__):
        try:
            return lookup(value)
        except (ValueError, KeyError, TypeError):
            pass
    raise Invalid("must be one of free, pro, team")


def currency(value):
    try:
        if value in CURRENCIES:
            return value
    except TypeError:
        pass
    raise Invalid("must be one of EUR, GBP, USD")


def record(value, rules, loc, errors):
    """The fields of an object by their rules: (rule, default, nullable),
    the default MISSING for a required field."""
    if type(value) is not dict:
        errors.append((loc, "must be an object"))
        return None
    out = {}
    for name, (rule, default, nullable) in rules.items():
        v = value.get(name, MISSING)
        if v is MISSING:
            if default is MISSING:
                errors.append((loc + (name,), "is required"))
            else:
                out[name] = default
            continue
        if v is None:
            if nullable:
                out[name] = None
            else:
                errors.append((loc + (name,), "must not be null"))
            continue
        try:
            out[name] = rule(v, loc + (name,), errors)
        except Invalid as exc:
            errors.append((loc + (name,), str(exc)))
    return out


def many(rule, low, high):
    def check(value, loc, errors):
        if type(value) is not list:
            raise Invalid("must be a list")
        if len(value) < low:
            raise Invalid(f"must have at least {low} items")
        if len(value) > high:
            raise Invalid(f"must have at most {high} items")
        out = []
        for i, v in enumerate(value):
            try:
                out.append(rule(v, loc + (i,), errors))
            except Invalid as exc:
                errors.append((loc + (i,), str(exc)))
        return out
    return check


def simple(fn, *args, **kw):
    return lambda v, loc, errors: fn(v, *args, **kw)


def nested(rules):
    def check(value, loc, errors):
        if type(value) is not dict:
            raise Invalid("must be an object")
        return record(value, rules, loc, errors)
    return check


def flag(value):
    if type(value) is not bool:
        raise Invalid("must be true or false")
    return value


ADDRESS = {
    "street": (simple(text, 1, 100, trim=True), MISSING, False),
    "city": (simple(text, 1, 60), MISSING, False),
    "zip": (simple(text, pattern=ZIP), MISSING, False),
    "country": (simple(text, pattern=COUNTRY), MISSING, False),
}
ITEM = {
    "sku": (simple(text, pattern=SKU), MISSING, False),
    "qty": (simple(integer, 1, 99), 1, False),
}
SIGNUP = {
    "email": (simple(text, 3, 254, EMAIL), MISSING, False),
    "name": (simple(text, 1, 60, trim=True), MISSING, False),
    "username": (simple(text, 3, 20, USERNAME), MISSING, False),
    "age": (simple(integer, 13, 130), MISSING, False),
    "seats": (simple(integer, 1, 500), 1, False),
    "deposit": (simple(money), MISSING, False),
    "birthday": (simple(date), MISSING, False),
    "account_id": (simple(identifier), MISSING, False),
    "plan": (simple(plan_member), MISSING, False),
    "currency": (simple(currency), MISSING, False),
    "address": (nested(ADDRESS), MISSING, False),
    "items": (many(nested(ITEM), 1, 20), MISSING, False),
    "tags": (many(simple(text), 0, 10), (), False),
    "newsletter": (simple(flag), False, False),
    "coupon": (simple(text, -1, 16, COUPON), None, True),
}


def validate(payload):
    """(result, None) for a valid payload, (None, errors) otherwise; errors
    are (location, message) pairs."""
    errors = []
    out = record(payload, SIGNUP, (), errors)
    return (None, errors) if errors else (out, None)
