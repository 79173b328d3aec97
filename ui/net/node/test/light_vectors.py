#!/usr/bin/python3
# Known answers for the light client, computed here independently of the JS code:
# compact targets both ways, the expected bits of the next block after a window of headers,
# and merkle roots with branches. Writes light_vectors.json beside this file.
import hashlib, json, os, random

LIMIT_RELEASE = 0x1E00FFFF
LIMIT_TEST = 0x207FFFFF


def target(bits):
    e, m = bits >> 24, bits & 0xFFFFFF
    if e == 0 or m == 0 or m & 0x800000 or e > 32:
        return 0
    t = m >> (8 * (3 - e)) if e <= 3 else m << (8 * (e - 3))
    return 0 if t == 0 or t >= 1 << 256 else t


def compact(t):
    n = (t.bit_length() + 7) // 8
    m = t << (8 * (3 - n)) if n <= 3 else t >> (8 * (n - 3))
    if m & 0x800000:
        m >>= 8
        n += 1
    return (n << 24) | m


def acceptable(bits, limit):
    t = target(bits)
    return t != 0 and t <= target(limit)


def expected(height, before, limit):
    if height == 0:
        return limit
    if not before or not acceptable(before[-1]["bits"], limit):
        return "BAD_CHAIN: parent bits"
    if height == 1:
        return before[-1]["bits"]
    n = min(45, height)
    if len(before) < n:
        return "BAD_CHAIN: short difficulty window"
    w = before[-n:]
    num = den = 0
    for i in range(1, n):
        d = w[i]["time"] - w[i - 1]["time"]
        d = min(max(d if d > 0 else 0, 1), 1440)
        num += d * i
        den += i
    mean = num // den
    ts = [target(h["bits"]) for h in w]
    if 0 in ts:
        return "BAD_CHAIN: window bits"
    new = sum(ts) // n * mean // 120
    if new > target(limit):
        new = target(limit)
    if new == 0 or new >= 1 << 256:
        return limit
    c = compact(new)
    return c if acceptable(c, limit) else limit


def dsha(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def merkle(ids, index):
    branch, level = [], list(ids)
    while len(level) > 1:
        sib = index ^ 1
        branch.append(level[sib] if sib < len(level) else level[index])
        level = [dsha(level[i] + (level[i + 1] if i + 1 < len(level) else level[i])) for i in range(0, len(level), 2)]
        index //= 2
    return level[0], branch


rng = random.Random(20261217)
out = {"compact": [], "expected": [], "merkle": []}

for bits in [LIMIT_RELEASE, LIMIT_TEST, 0x1D00FFFF, 0x1B0404CB, 0x03123456, 0x02008000, 0x01003456,
             0x04923456, 0x00123456, 0x05000000, 0x21010000, 0x20800000, 0x2100FFFF, 0x01000001, 0x207FFFFF]:
    out["compact"].append({"bits": bits, "target": hex(target(bits))})
for t in [1, 0x7F, 0x80, 0xFFFF, 0x123456, 0x800000, target(LIMIT_RELEASE), target(LIMIT_TEST),
          (1 << 255), (1 << 256) - 1, rng.getrandbits(200), rng.getrandbits(77)]:
    out["compact"].append({"target": hex(t), "bits": compact(t)})


def window(n, start_bits, spacing, t0=1_700_000_000):
    return [{"time": t0 + spacing(i), "bits": start_bits(i)} for i in range(n)]


cases = [
    ("constant 120 s keeps the limit", 500, window(45, lambda i: LIMIT_RELEASE, lambda i: 120 * i), LIMIT_RELEASE),
    ("solve times of 0 count as 1", 500, window(45, lambda i: LIMIT_RELEASE, lambda i: 0), LIMIT_RELEASE),
    ("solve times of 2,000 s count as 1,440", 500, window(45, lambda i: 0x1D00FFFF, lambda i: 2000 * i), LIMIT_RELEASE),
    ("backwards times count as 1", 500, window(45, lambda i: 0x1D00FFFF, lambda i: -60 * i), LIMIT_RELEASE),
    ("fast blocks raise the difficulty", 500, window(45, lambda i: 0x1D00FFFF, lambda i: 60 * i), LIMIT_RELEASE),
    ("height 0", 0, [], LIMIT_RELEASE),
    ("height 1 takes the parent's bits", 1, window(1, lambda i: 0x1D00FFFF, lambda i: 0), LIMIT_RELEASE),
    ("height 2 weighs one gap", 2, window(2, lambda i: 0x1D00FFFF, lambda i: 30 * i), LIMIT_RELEASE),
    ("parent above the limit", 500, window(45, lambda i: LIMIT_TEST, lambda i: 120 * i), LIMIT_RELEASE),
    ("parent invalid", 500, window(45, lambda i: 0x1D800000 if i == 44 else 0x1D00FFFF, lambda i: 120 * i), LIMIT_RELEASE),
    ("short window", 50, window(44, lambda i: 0x1D00FFFF, lambda i: 120 * i), LIMIT_RELEASE),
    ("invalid bits in the window", 500, window(45, lambda i: 0 if i == 3 else 0x1D00FFFF, lambda i: 120 * i), LIMIT_RELEASE),
    ("test limit, slow blocks stay at the limit", 500, window(45, lambda i: LIMIT_TEST, lambda i: 300 * i), LIMIT_TEST),
    ("test limit, fast blocks", 30, window(30, lambda i: LIMIT_TEST, lambda i: 40 * i), LIMIT_TEST),
]
for i in range(40):
    limit = LIMIT_RELEASE if i % 2 else LIMIT_TEST
    n = rng.choice([45, 45, 45, 10, 2])
    height = n if n < 45 else rng.randint(45, 200000)
    tl = target(limit)
    bits = [compact(rng.randint(tl // 1000, tl)) for _ in range(n)]
    times, t = [], 1_700_000_000
    for _ in range(n):
        t += rng.choice([0, 1, 60, 119, 120, 121, 240, 1439, 1441, 3000, -50])
        times.append(t)
    cases.append((f"random {i}", height, [{"time": a, "bits": b} for a, b in zip(times, bits)], limit))
for what, height, before, limit in cases:
    exp = expected(height, before, limit)
    out["expected"].append({"what": what, "height": height, "limit": limit, "before": before,
                            "error" if isinstance(exp, str) else "bits": exp})

for n in [1, 2, 3, 5, 7, 8, 13]:
    ids = [dsha(bytes([n, k])) for k in range(n)]
    for index in sorted({0, n - 1, n // 2, 1 % n}):
        root, branch = merkle(ids, index)
        out["merkle"].append({"txid": ids[index].hex(), "index": index, "branch": [b.hex() for b in branch], "root": root.hex()})

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "light_vectors.json"), "w") as f:
    json.dump(out, f, indent=1)
    f.write("\n")
