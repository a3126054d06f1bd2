#!/usr/bin/env python3
"""Python's json module as the oracle for the service's JSON text.

  json_oracle.py generate SEED COUNT OUT   documents as Python prints them
  json_oracle.py check IN OURS             ours (formatted, compact) read back
  json_oracle.py loads                     json.loads of each text on stdin

Files hold texts separated by NUL bytes (JSON text never holds a raw NUL).
Documents stay inside the engine's range: 32-bit integers, doubles that the
printer's formats carry ("%f" with six decimals below 1e9, seven significant
digits in "%e" form down to 1e-15, integral values below 1e22), strings without NUL or lone
surrogates, nesting of at most 64 levels, and unique member names.
"""
import json
import random
import sys

NESTING_MAX = 64
INT_MIN, INT_MAX = -2**31, 2**31 - 1

# Code points a string is drawn from: ASCII with the characters that need
# escapes, control bytes, Latin-1, the rest of the BMP and astral planes.
ALPHABET = (
    [chr(c) for c in range(0x20, 0x7F)] * 4
    + ['"', "\\", "/"] * 8
    + [chr(c) for c in range(0x01, 0x20)] + ["\x7f"]
    + [chr(c) for c in range(0xA0, 0x100)]
    + ["\u0100", "\u07ff", "\u0800", "\u4e2d", "\ufffd", "\uffff",
       "\U00010000", "\U0001F600", "\U0010FFFF"]
)


def gen_int(rng):
    return rng.choice([
        0, 1, -1, INT_MAX, INT_MIN, 200, -103,
        rng.randint(-1000, 1000), rng.randint(INT_MIN, INT_MAX)])


def gen_double(rng):
    while True:
        kind = rng.randrange(3)
        sign = rng.choice([1, -1])
        if kind == 0:  # fixed six decimals carry any multiple of 1/64 below 1e9
            d = sign * rng.randint(0, 64 * 10**9 - 1) / 64
        else:  # seven significant digits in exponent form
            k = rng.randint(10**5, 10**7 - 1)
            e = rng.randint(3, 15) if kind == 1 else rng.randint(-20, -13)
            d = sign * float(f"{k}e{e}")
            if abs(d) >= 1e22 or (kind == 2 and abs(d) >= 1e-6):
                continue
        if "." in repr(d):  # without a point the engine reads an integer
            return d


def gen_string(rng, longest=24):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, longest)))


def gen_value(rng, depth, budget):
    """A value at nesting depth `depth` (containers above it)."""
    r = rng.random()
    if depth == 0 and r < 0.45:  # most documents are containers
        r += 0.5
    if depth >= NESTING_MAX or budget[0] <= 0 or r < 0.55:
        return rng.choice([gen_int, gen_double, gen_string, gen_literal])(rng)
    budget[0] -= 1
    width = rng.choice([0, 1, 2, 3, 5, 8]) if rng.random() < 0.95 else rng.randint(17, 120)
    if r < 0.78:
        return [gen_value(rng, depth + 1, budget) for _ in range(width)]
    obj = {}
    for _ in range(width):
        obj[gen_key(rng, obj)] = gen_value(rng, depth + 1, budget)
    return obj


def gen_literal(rng):
    return rng.choice([True, False, None])


def gen_key(rng, taken):
    while True:
        key = gen_string(rng, 12) if rng.random() < 0.5 else rng.choice(
            ["Header", "Data", "Code", "Uri", "Method", "MacInfo", "a", "A", ""])
        if key not in taken:
            return key


def gen_deep(rng, levels):
    """A chain of `levels` nested containers, alternating arrays and objects."""
    value = gen_value(rng, NESTING_MAX, [0])
    for i in range(levels):
        value = [value, gen_int(rng)] if i % 2 else {gen_key(rng, {}): value}
    return value


def generate(seed, count, out_path):
    rng = random.Random(seed)
    texts = []
    for i in range(count):
        if i % 50 == 0:
            doc = gen_deep(rng, rng.choice([NESTING_MAX, NESTING_MAX - 1, 40]))
        elif i % 50 == 1:
            doc = [gen_value(rng, 1, [3]) for _ in range(rng.randint(100, 300))]
        elif i % 50 == 2:
            doc = rng.choice([{}, [], [[]], {"a": {}}, [{}, []], ""])
        else:
            doc = gen_value(rng, 0, [rng.randint(1, 16)])
        style = rng.randrange(5)
        ascii_only = rng.random() < 0.5
        if style == 0:
            text = json.dumps(doc, ensure_ascii=ascii_only)
        elif style == 1:
            text = json.dumps(doc, ensure_ascii=ascii_only, separators=(",", ":"))
        elif style == 2:
            text = json.dumps(doc, ensure_ascii=ascii_only, indent=4)
        elif style == 3:
            text = json.dumps(doc, ensure_ascii=ascii_only, indent="\t")
        else:
            text = json.dumps(doc, ensure_ascii=ascii_only, indent=1, separators=(" , ", " : "))
        texts.append(text)
    with open(out_path, "wb") as f:
        f.write(b"\0".join(t.encode("utf-8") for t in texts))


class Obj(list):
    """An object as its ordered list of members, so order and kind are compared."""


def load(text):
    return json.loads(text, object_pairs_hook=Obj)


def same(a, b):
    """Equal values; an integral double may come back as an integer."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    if isinstance(a, Obj):
        return (isinstance(b, Obj) and len(a) == len(b)
                and all(ka == kb and same(va, vb) for (ka, va), (kb, vb) in zip(a, b)))
    if isinstance(a, list):
        return (isinstance(b, list) and not isinstance(b, Obj) and len(a) == len(b)
                and all(same(x, y) for x, y in zip(a, b)))
    return type(a) is type(b) and a == b


def check(in_path, ours_path):
    with open(in_path, "rb") as f:
        originals = f.read().split(b"\0")
    with open(ours_path, "rb") as f:
        ours = f.read().split(b"\0")
    if len(ours) != 2 * len(originals):
        print(f"oracle: {len(originals)} documents but {len(ours)} printed texts")
        return 1
    bad = 0
    for i, original in enumerate(originals):
        expected = load(original.decode("utf-8"))
        for form, text in (("formatted", ours[2 * i]), ("compact", ours[2 * i + 1])):
            try:
                got = load(text.decode("utf-8"))
                agreed = same(expected, got)
                if form == "compact" and agreed and not compact(text):
                    agreed, got = False, "whitespace outside strings"
            except (ValueError, UnicodeDecodeError) as e:
                agreed, got = False, e
            if not agreed:
                bad += 1
                if bad <= 5:
                    print(f"oracle: document {i} ({form}) differs:\n  python: {original[:300]!r}\n"
                          f"  ours:   {text[:300]!r}")
    print(f"oracle: {len(originals)} documents, {2 * len(originals) - bad} of "
          f"{2 * len(originals)} printed texts read back by Python to the same value")
    return 1 if bad else 0


def compact(text):
    """No whitespace outside strings."""
    in_string = escaped = False
    for c in text:
        if in_string:
            in_string = escaped or c != ord('"')
            escaped = not escaped and c == ord("\\")
        elif c == ord('"'):
            in_string = True
        elif c in b" \t\n\r":
            return False
    return True


def loads():
    for text in sys.stdin.buffer.read().split(b"\0"):
        try:
            print(json.dumps(json.loads(text.decode("utf-8")), separators=(",", ":")))
        except ValueError:
            print("error")
    return 0


def main(argv):
    if len(argv) == 5 and argv[1] == "generate":
        generate(int(argv[2]), int(argv[3]), argv[4])
        return 0
    if len(argv) == 4 and argv[1] == "check":
        return check(argv[2], argv[3])
    if len(argv) == 2 and argv[1] == "loads":
        return loads()
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
