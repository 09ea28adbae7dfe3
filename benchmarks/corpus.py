"""The default benchmark corpus, generated from a fixed seed with the standard
library only, so that every machine measures the same bytes.

    python benchmarks/corpus.py DIR     # write the documents as DIR/*.json
"""

import datetime as dt
import json
import pathlib
import random
import sys

SEED = 20240611

WORDS = ("data plan row field value cache query model index batch stream token render route "
         "session signal commit deploy review merge branch feature patch release metric latency").split()
# Mixed scripts, emoji and typographic punctuation: what user text looks like.
PHRASES = (
    "café au lait", "naïve résumé", "Grüße aus Köln", "¿Qué tal?", "Ελληνικά γράμματα",
    "Привет, мир", "日本語のテキスト", "中文字符", "한국어 문장", "עברית", "العربية",
    "emoji 😀🎉🚀", "flags 🇫🇷🇯🇵", "math ∑∫√∞", "quotes “curly” ‘single’", "dash — and – ellipsis…",
)
# Characters that must be escaped in JSON text.
ESCAPES = ('say "hi"', "back\\slash", "tab\there", "line\nbreak", "cr\r", "bell\x07", "nul\x00end",
           "form\x0cfeed", "unit\x1fsep")
LANGS = ("en", "ja", "es", "fr", "de", "ru", "ko", "ar")
STAMP = "%a %b %d %H:%M:%S +0000 %Y"
EPOCH = dt.datetime(2014, 8, 31)


def _sentence(rnd, n):
    return " ".join(rnd.choice(WORDS) for _ in range(n))


def _text(rnd):
    parts = [_sentence(rnd, 1 + int(rnd.random() * 8))]
    if rnd.random() < 0.6:
        parts.append(rnd.choice(PHRASES))
    if rnd.random() < 0.2:
        parts.append(rnd.choice(ESCAPES))
    return " ".join(parts)


def feed(rnd, n=400):
    """Social-feed records: nested users, entities, big ids, nulls and booleans."""
    users = []
    for i in range(60):
        uid = 10_000_000 + int(rnd.random() * 2**40)
        users.append({
            "id": uid, "id_str": str(uid),
            "name": rnd.choice(PHRASES).split()[0].title() + f" {i}",
            "screen_name": f"{rnd.choice(WORDS)}_{i}",
            "location": rnd.choice(("", "Paris", "東京", "São Paulo", "Berlin")),
            "description": _text(rnd),
            "url": None if rnd.random() < 0.5 else f"https://example.org/u/{i}",
            "protected": False,
            "followers_count": int(rnd.random() * 50_000),
            "friends_count": int(rnd.random() * 2_000),
            "created_at": (EPOCH - dt.timedelta(days=int(rnd.random() * 2_000))).strftime(STAMP),
            "verified": rnd.random() < 0.1,
            "lang": rnd.choice(LANGS),
            "profile_image_url": f"https://img.example.org/{uid}/normal.png",
        })
    statuses = []
    for i in range(n):
        sid = 505_874_924_095_815_681 + i * 7_919 + int(rnd.random() * 1_000)
        user = rnd.choice(users)
        reply = None if rnd.random() < 0.7 else sid - int(rnd.random() * 10**6)
        tags = [rnd.choice(WORDS) for _ in range(int(rnd.random() * 3))]
        statuses.append({
            "metadata": {"result_type": "recent", "iso_language_code": user["lang"]},
            "created_at": (EPOCH + dt.timedelta(seconds=i * 37)).strftime(STAMP),
            "id": sid, "id_str": str(sid),
            "text": _text(rnd),
            "source": '<a href="https://example.org/app" rel="nofollow">Example App</a>',
            "truncated": False,
            "in_reply_to_status_id": reply,
            "in_reply_to_status_id_str": None if reply is None else str(reply),
            "user": user,
            "geo": None, "coordinates": None, "place": None,
            "retweet_count": int(rnd.random() ** 4 * 5_000),
            "favorite_count": int(rnd.random() ** 3 * 500),
            "entities": {
                "hashtags": [{"text": t, "indices": [j * 10, j * 10 + len(t) + 1]} for j, t in enumerate(tags)],
                "urls": [], "user_mentions": [],
            },
            "favorited": False, "retweeted": rnd.random() < 0.05,
            "lang": user["lang"],
        })
    return {"statuses": statuses,
            "search_metadata": {"completed_in": 0.087, "max_id": statuses[-1]["id"], "count": n}}


def catalog(rnd, n=6_000):
    """Many small objects: short keys, small ints, short strings, a few prices."""
    items = []
    for i in range(n):
        items.append({
            "sku": f"SKU-{i:06d}",
            "name": _sentence(rnd, 2),
            "price": int(rnd.random() * 100_000) / 100,
            "qty": int(rnd.random() * 50),
            "active": rnd.random() < 0.9,
            "tags": [rnd.choice(WORDS) for _ in range(int(rnd.random() * 4))],
            "parent": None if i % 5 else i // 5,
        })
    return {"items": items, "total": n}


def geo(rnd, rings=40, points=600):
    """Coordinate-heavy floats: polygons of longitude/latitude pairs with full precision."""
    features = []
    for r in range(rings):
        lon0, lat0 = -140 + rnd.random() * 80, 42 + rnd.random() * 20
        ring = [[lon0 + rnd.uniform(-3, 3), lat0 + rnd.uniform(-2, 2)] for _ in range(points)]
        ring.append(ring[0])
        features.append({"type": "Feature", "properties": {"name": f"region {r}"},
                         "geometry": {"type": "Polygon", "coordinates": [ring]}})
    return {"type": "FeatureCollection", "features": features}


def numbers(rnd, n=10_000):
    """One flat array of doubles."""
    return [rnd.random() * 10 ** int(rnd.random() * 6) for _ in range(n)]


def text(rnd, n=1_500):
    """Long strings of mixed scripts and characters that need escapes."""
    return [" ".join(_text(rnd) for _ in range(4)) for _ in range(n)]


def generate():
    """Document name -> JSON bytes. Same seed, same bytes."""
    rnd = random.Random(SEED)
    docs = {
        "feed.json": json.dumps(feed(rnd), ensure_ascii=False),
        "catalog.json": json.dumps(catalog(rnd), ensure_ascii=False, separators=(",", ":")),
        "geo.json": json.dumps(geo(rnd), separators=(",", ":")),
        "numbers.json": json.dumps(numbers(rnd)),
    }
    # Half the text raw UTF-8, half as \u escapes, as other encoders write it.
    lines = text(rnd)
    half = len(lines) // 2
    docs["text.json"] = ('{"raw":' + json.dumps(lines[:half], ensure_ascii=False)
                         + ',"escaped":' + json.dumps(lines[half:], ensure_ascii=True) + "}")
    return {name: body.encode() for name, body in docs.items()}


def main(argv):
    if len(argv) != 1:
        sys.exit(__doc__)
    out = pathlib.Path(argv[0])
    out.mkdir(parents=True, exist_ok=True)
    for name, body in generate().items():
        (out / name).write_bytes(body)
        print(f"{out / name}: {len(body) // 1024} KiB")


if __name__ == "__main__":
    main(sys.argv[1:])
