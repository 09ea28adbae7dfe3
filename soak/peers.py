"""The soak's signup in msgspec and in pydantic, each in its own way, for the
README's requests-per-second figures: the same rules as soak/signup.py, the
same answer for a valid body (the record, in the same order and spelling),
each library's own errors otherwise.
"""

import datetime
import decimal
import uuid
from typing import Annotated, Literal, Optional

import signup
from signup import COUNTRY, COUPON, EMAIL, SKU, USERNAME, ZIP, Plan

Currency = Literal["EUR", "GBP", "USD"]


def digits_ok(d):
    t = d.as_tuple()
    return d.is_finite() and d >= 0 and len(t.digits) <= 8 and -t.exponent <= 2


def msgspec_handler(limit, counts):
    import msgspec
    Meta = msgspec.Meta

    def trimmed(s, low, high):
        s = s.strip()
        if not low <= len(s) <= high:
            raise ValueError(f"must have {low} to {high} characters")
        return s

    class Address(msgspec.Struct, kw_only=True):
        street: str
        city: Annotated[str, Meta(min_length=1, max_length=60)]
        zip: Annotated[str, Meta(pattern=ZIP.pattern)]
        country: Annotated[str, Meta(pattern=COUNTRY.pattern)]

        def __post_init__(self):
            self.street = trimmed(self.street, 1, 100)

    class Item(msgspec.Struct, kw_only=True):
        sku: Annotated[str, Meta(pattern=SKU.pattern)]
        qty: Annotated[int, Meta(ge=1, le=99)] = 1

    class Signup(msgspec.Struct, kw_only=True):
        email: Annotated[str, Meta(min_length=3, max_length=254, pattern=EMAIL.pattern)]
        name: str
        username: Annotated[str, Meta(min_length=3, max_length=20, pattern=USERNAME.pattern)]
        age: Annotated[int, Meta(ge=13, le=130)]
        seats: Annotated[int, Meta(ge=1, le=500)] = 1
        deposit: decimal.Decimal
        birthday: datetime.date
        account_id: uuid.UUID
        plan: Plan
        currency: Currency
        address: Address
        items: Annotated[list[Item], Meta(min_length=1, max_length=20)]
        tags: Annotated[list[Annotated[str, Meta(min_length=1)]], Meta(max_length=10)] = []
        newsletter: bool = False
        coupon: Optional[Annotated[str, Meta(max_length=16, pattern=COUPON.pattern)]] = None

        def __post_init__(self):
            self.name = trimmed(self.name, 1, 60)
            # Meta cannot state the decimal's digit limits.
            if not digits_ok(self.deposit):
                raise ValueError("deposit: at least 0, at most 8 digits and 2 decimal places")

    decoder, encoder = msgspec.json.Decoder(Signup), msgspec.json.Encoder()

    def handle(body):
        try:
            record = decoder.decode(body)
        except msgspec.ValidationError as exc:
            counts["declined"] += 1
            return 422, encoder.encode({"errors": [{"msg": str(exc)}]})
        except msgspec.DecodeError as exc:
            counts["malformed"] += 1
            return 400, encoder.encode({"error": "malformed JSON", "detail": str(exc)})
        counts["native"] += 1
        return 200, encoder.encode({"ok": True, "signup": record})

    return handle


def pydantic_handler(limit, counts):
    import pydantic
    from pydantic import AfterValidator, BaseModel, ConfigDict, Field, StringConstraints

    def trimmed(low, high):
        return Annotated[str, AfterValidator(lambda s: s.strip()),
                         AfterValidator(lambda s: _length(s, low, high))]

    def _length(s, low, high):
        if not low <= len(s) <= high:
            raise ValueError(f"must have {low} to {high} characters")
        return s

    # pydantic's patterns are Rust regular expressions: ^ and $ match only
    # at the ends there.
    def pattern(p, **kw):
        return Annotated[str, StringConstraints(pattern="^" + p.pattern[2:-2] + "$", **kw)]

    class Model(BaseModel):
        model_config = ConfigDict(extra="ignore")

    class Address(Model):
        street: trimmed(1, 100)
        city: Annotated[str, StringConstraints(min_length=1, max_length=60)]
        zip: pattern(ZIP)
        country: pattern(COUNTRY)

    class Item(Model):
        sku: pattern(SKU)
        qty: Annotated[int, Field(ge=1, le=99)] = 1

    class Signup(Model):
        email: pattern(EMAIL, min_length=3, max_length=254)
        name: trimmed(1, 60)
        username: pattern(USERNAME, min_length=3, max_length=20)
        age: Annotated[int, Field(ge=13, le=130)]
        seats: Annotated[int, Field(ge=1, le=500)] = 1
        deposit: Annotated[decimal.Decimal, AfterValidator(
            lambda d: d if digits_ok(d) else _raise("at least 0, at most 8 digits and 2 decimal places"))]
        birthday: datetime.date
        account_id: uuid.UUID
        plan: Plan
        currency: Currency
        address: Address
        items: Annotated[list[Item], Field(min_length=1, max_length=20)]
        tags: Annotated[list[Annotated[str, StringConstraints(min_length=1)]], Field(max_length=10)] = []
        newsletter: bool = False
        coupon: Optional[pattern(COUPON, max_length=16)] = None

    class Answer(BaseModel):
        ok: bool
        signup: Signup

    def handle(body):
        try:
            record = Signup.model_validate_json(body)
        except pydantic.ValidationError as exc:
            if any(e["type"] == "json_invalid" for e in exc.errors()):
                counts["malformed"] += 1
                return 400, b'{"error":"malformed JSON"}'
            counts["declined"] += 1
            return 422, exc.json(include_url=False).encode()
        counts["native"] += 1
        return 200, Answer(ok=True, signup=record).model_dump_json().encode()

    return handle


def _raise(message):
    raise ValueError(message)


def handler(impl, limit, counts):
    return {"msgspec": msgspec_handler, "pydantic": pydantic_handler}[impl](limit, counts)
