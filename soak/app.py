"""The soak's ASGI application: POST /signup validates the body and answers
with the validated record (200), the validator's errors (422), the reader's
message for a malformed body (400) or 413 for a body over the limit.

SOAK_IMPL picks the validation: `tessaro` (the plan's `execute_json`, the
Python validator on a decline, which `explain` logs), or for the README's
figures `python` (the standard library's json around the Python validator)
and the peers `msgspec` and `pydantic` (soak/peers.py). Each worker writes
its counters to SOAK_STATE/worker-PID.json while it runs and logs declines to
SOAK_STATE/declines-PID.log. Faults for the soak's own check: SOAK_CORRUPT=N
alters the Nth answer that the plan gave in each worker, SOAK_RAISE=N makes
the Nth request of each worker fail in the handler, SOAK_LEAK=BYTES keeps that
much memory per request.
"""

import asyncio
import json
import logging
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import signup  # noqa: E402

from tessaro._json import dumps, loads, native_default  # noqa: E402

BODY_LIMIT = 4 << 20
JSON_HEADERS = [(b"content-type", b"application/json")]


# ---- The Python route, which the runner also uses for the expected answers ----

def python_default(obj):
    """The README's Python definition of native_default."""
    import datetime
    import decimal
    import enum
    import uuid
    if isinstance(obj, (datetime.date, datetime.time)):
        return obj.isoformat()
    if isinstance(obj, (uuid.UUID, decimal.Decimal)):
        return str(obj)
    if isinstance(obj, enum.Enum):
        value = obj.value
        if isinstance(value, (datetime.date, datetime.time)):
            return value.isoformat()
        if isinstance(value, (uuid.UUID, decimal.Decimal)):
            return str(value)
        return value
    raise TypeError(f"Object of type {type(obj).__name__} is not JSON serializable")


def stdlib_dumps(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False, default=python_default).encode()


def malformed(exc):
    return {"error": "malformed JSON", "detail": str(exc)}


def python_answer(payload, encode):
    result, errors = signup.validate(payload)
    if errors:
        return 422, encode({"errors": [{"loc": list(loc), "msg": msg} for loc, msg in errors]})
    return 200, encode({"ok": True, "signup": result})


def expected_answer(body):
    """What the framework answers without the plan: loads, the Python
    validator, the standard library's encoder with the Python hook."""
    if len(body) > BODY_LIMIT:
        return 413, stdlib_dumps({"error": "body too large"})
    try:
        payload = loads(body)
    except ValueError as exc:
        return 400, stdlib_dumps(malformed(exc))
    return python_answer(payload, stdlib_dumps)


# ---- Per-worker state ---------------------------------------------------------

STATE = os.environ.get("SOAK_STATE")
COUNTS = {"requests": 0, "native": 0, "declined": 0, "malformed": 0, "errors": 0, "corrupted": 0}
CORRUPT_AT = int(os.environ.get("SOAK_CORRUPT", "0"))
RAISE_AT = int(os.environ.get("SOAK_RAISE", "0"))
LEAK = int(os.environ.get("SOAK_LEAK", "0"))
_leaked = []
log = logging.getLogger("soak.declines")


def encode(obj):
    return dumps(obj, default=native_default)


def tessaro_handler():
    plan = signup.build_plan()

    def handle(body):
        try:
            validated = plan.execute_json(body)
        except ValueError as exc:
            COUNTS["malformed"] += 1
            return 400, encode(malformed(exc))
        except TypeError:
            # A body of `null` is refused as an argument on one route: the
            # Python validator answers for it.
            validated = None
        if validated is not None:
            COUNTS["native"] += 1
            if COUNTS["native"] == CORRUPT_AT:
                COUNTS["corrupted"] += 1
                validated["age"] += 1
            return 200, encode({"ok": True, "signup": validated})
        COUNTS["declined"] += 1
        payload = loads(body)
        if type(payload) is dict:
            decline = plan.explain(payload)
            log.info("decline path=%s reason=%s exception=%r", decline.path, decline.reason, decline.exception)
        return python_answer(payload, encode)

    return handle


def python_handler():
    """The framework without the native layer: the standard library's
    decoder and encoder around the Python validator."""
    def handle(body):
        try:
            payload = json.loads(body)
        except ValueError as exc:
            COUNTS["malformed"] += 1
            return 400, stdlib_dumps(malformed(exc))
        COUNTS["declined"] += 1
        return python_answer(payload, stdlib_dumps)

    return handle


def make_handler(impl):
    if impl == "tessaro":
        return tessaro_handler()
    if impl == "python":
        return python_handler()
    import peers
    return peers.handler(impl, BODY_LIMIT, COUNTS)


def flush():
    if STATE is None:
        return
    path = Path(STATE, f"worker-{os.getpid()}.json")
    tmp = path.with_suffix(".tmp")
    tmp.write_text(json.dumps({"pid": os.getpid(), **COUNTS}))
    tmp.replace(path)


async def flusher():
    last = None
    while True:
        if COUNTS != last:
            flush()
            last = dict(COUNTS)
        await asyncio.sleep(0.2)


def setup_worker():
    if STATE is None:
        return
    # The worker dies with the server's supervisor, however that ends.
    try:
        import ctypes
        import signal
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    handler = logging.FileHandler(Path(STATE, f"declines-{os.getpid()}.log"))
    handler.setFormatter(logging.Formatter("%(message)s"))
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    log.propagate = False


handle = make_handler(os.environ.get("SOAK_IMPL", "tessaro"))


async def read_body(receive):
    chunks, size = [], 0
    while True:
        message = await receive()
        if message["type"] != "http.request":
            return None
        chunk = message.get("body", b"")
        size += len(chunk)
        if size <= BODY_LIMIT:
            chunks.append(chunk)
        if not message.get("more_body", False):
            return b"".join(chunks) if size <= BODY_LIMIT else size


async def respond(send, status, body, extra=()):
    await send({"type": "http.response.start", "status": status, "headers": JSON_HEADERS + list(extra)})
    await send({"type": "http.response.body", "body": body})


async def lifespan(receive, send):
    task = None
    while True:
        message = await receive()
        if message["type"] == "lifespan.startup":
            setup_worker()
            flush()
            task = asyncio.get_running_loop().create_task(flusher())
            await send({"type": "lifespan.startup.complete"})
        elif message["type"] == "lifespan.shutdown":
            if task is not None:
                task.cancel()
            flush()
            await send({"type": "lifespan.shutdown.complete"})
            return


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        return await lifespan(receive, send)
    if scope["type"] != "http":
        return
    if scope["path"] == "/health":
        return await respond(send, 200, b'{"ok":true}')
    if scope["path"] != "/signup" or scope["method"] != "POST":
        return await respond(send, 404, b'{"error":"not found"}')
    case = [v for k, v in scope["headers"] if k == b"x-soak-case"][:1]
    body = await read_body(receive)
    if body is None:
        return
    COUNTS["requests"] += 1
    if LEAK:
        _leaked.append(bytearray(LEAK))
    try:
        if COUNTS["requests"] == RAISE_AT:
            raise RuntimeError("SOAK_RAISE")
        if type(body) is int:
            status, out = 413, encode({"error": "body too large"})
        else:
            status, out = handle(body)
    except Exception:
        COUNTS["errors"] += 1
        logging.getLogger("soak").exception("request failed")
        status, out = 500, b'{"error":"internal"}'
    await respond(send, status, out, [(b"x-soak-case", case[0])] if case else ())
