"""Time of the tokenizer's five patterns over 1 MB paragraphs that make backtracking engines
slow (quadratic) or deep (recursive): one letter repeated, a URL with a 1 MB tail, a 1 MB
capitalised run before a colon, and 1 MB of mixed generated text.

    python3 bench/python/tokenizer_patterns.py
"""

from __future__ import annotations

import random

import bench_support  # noqa: F401  (first: puts the build on the import path)
import _corvane_testing
from timing import timed

PATTERNS = ["labeled_field", "phone_id", "date_pattern", "currency", "email_url"]
SIZE = 1 << 20


def mixed(size: int) -> bytes:
    rng = random.Random(0)
    pieces = [b"Name: ", b"a@b.org ", b"www.ex.com ", b"(555) 123-4567 ", b"12/3/2024 ",
              b"$1,200.50 ", b"word ", b"Word ", b"x1234 ", b"http://a.b.cd/e "]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(pieces)
    return bytes(out[:size])


def main() -> None:
    inputs = {
        "one letter": b"a" * SIZE,
        "www.ab. + letters": b"www.ab." + b"a" * SIZE,
        "capitals + colon": b"A" * SIZE + b":",
        "alphanumerics + .com": b"a1" * (SIZE // 2) + b".com",
        "mixed text": mixed(SIZE),
    }
    for label, text in inputs.items():
        timings = []
        for name in PATTERNS:
            seconds, matches = timed(lambda: _corvane_testing.tokenizer_pattern_matches(name, text))
            timings.append(f"{name} {1e3 * seconds:7.1f} ms ({len(matches)})")
        print(f"{label:22} " + "  ".join(timings))


if __name__ == "__main__":
    main()
