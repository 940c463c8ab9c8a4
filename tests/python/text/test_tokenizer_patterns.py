"""The tokenizer's five patterns against Python's own engine on byte strings.

The native matcher must find exactly the matches a backtracking engine finds for the patterns as
written; the patterns in that form come from the Python spelling of the tokenizer's rules.
"""

import random
import re

import pytest

from reference.tokenizer_rules import COMPILED, PATTERNS

# Pieces that meet every branch of the patterns, and pieces that nearly do.
PIECES = [
    "Name", "Date", "Total", "A", "Ab", "x", "x1234", "x12", "x123456", "ab", "w", "ww", "www",
    "www.", "WWW.", "http://", "https://", "http:/", "://", ".", "..", ",", ":", ";", "-", "/",
    "(555)", "555", "12", "1", "2024", "1234", "0.5", "$", "$ ", "@", "a@b.co", "user.name",
    "[192.168.0.1]", "[1.2.3.4", "\"quo ted\"", "\"q\\\"x\"", "\\", "gov", ".org", ".com", "co",
    "example", "January", "March", "Dec", "May", "12/3/2024", "1/1/99", "31/12/19999",
    "January 5, 2024", "May  1 1999", "June 31,2020", "3/4/", "é", "中", "€", "_", "!", "#", "~", " ", " ", " ",
    "\"", "]", "[", "e-mail", "x-y", "a1b2", "Z:",
]


def paragraph(rng: random.Random, pieces: int) -> bytes:
    text = ""
    while not text:
        text = "".join(rng.choice(PIECES) for _ in range(pieces))
        # Paragraphs hold single spaces and end on a character that is no space.
        text = re.sub(" +", " ", text).rstrip()
    return text.encode("utf-8")


def python_spans(name: str, text: bytes) -> list[tuple[int, int]]:
    return [match.span() for match in COMPILED[name].finditer(text)]


def python_unit_mask(name: str, text: bytes) -> list[float]:
    units = text.decode("utf-8")
    unit_of_byte = []
    for index, char in enumerate(units):
        unit_of_byte.extend([index] * len(char.encode("utf-8")))
    unit_of_byte.append(len(units))
    mask = [0.0] * len(units)
    for begin, end in python_spans(name, text):
        for unit in range(unit_of_byte[begin], unit_of_byte[end]):
            mask[unit] = 1.0
    return mask


@pytest.mark.parametrize("name", sorted(PATTERNS))
def test_matches_equal_python_re_on_generated_paragraphs(corvane_testing, name):
    rng = random.Random(sum(map(ord, name)))
    found = 0
    for _ in range(4000):
        text = paragraph(rng, rng.randint(1, 24))
        expected = python_spans(name, text)
        found += len(expected)
        assert corvane_testing.tokenizer_pattern_matches(name, text) == expected, text
    assert found > 50  # the generator reaches the pattern


@pytest.mark.parametrize("name", sorted(PATTERNS))
def test_unit_masks_equal_python_re(corvane_testing, name):
    rng = random.Random(7 + len(name))
    for _ in range(500):
        text = paragraph(rng, rng.randint(1, 24))
        assert corvane_testing.tokenizer_unit_mask(name, text.decode("utf-8")) == python_unit_mask(
            name, text
        ), text


# Long runs where a backtracking engine does quadratic work (kept short enough for the
# reference to finish quickly) or where a recursive one runs deep.
N = 4000
ADVERSARIAL = [
    b"www.ab." + b"a" * N,
    b"a" * N + b"@",
    b"a" * N + b".com",
    b"a." * (N // 2) + b"com.xx",
    b"http://" + b"w" * N + b".xx",
    b"https://ww" + b"a-" * (N // 2) + b"b.cd",
    b"A" * N + b":",
    b"Ab " * (N // 4) + b":",
    b"Ab" + b" " * 10 + b":",
    b"1" * N + b"-",
    b"$" + b"1," * (N // 2) + b".5",
    b"a@" + b"b." * (N // 2) + b"c",
    b"\"" + b"a" * N,
    b"[1.2.3." + b"9" * N + b"]",
    b"x" + b"9" * N,
    b"\xc3\xa9" * (N // 2) + b"www.a.bc",
]


@pytest.mark.parametrize("text", ADVERSARIAL, ids=range(len(ADVERSARIAL)))
def test_adversarial_paragraphs_equal_python_re(corvane_testing, text):
    for name in PATTERNS:
        assert corvane_testing.tokenizer_pattern_matches(name, text) == python_spans(name, text), name


def test_one_megabyte_runs_are_matched_whole(corvane_testing):
    # Far beyond what a recursive matcher survives; the results are known without a reference.
    run = 1 << 20
    assert corvane_testing.tokenizer_pattern_matches("email_url", b"www.ab." + b"a" * run) == [
        (0, run + 7)
    ]
    assert corvane_testing.tokenizer_pattern_matches("labeled_field", b"A" * run + b":") == [
        (0, run + 1)
    ]
    assert corvane_testing.tokenizer_pattern_matches("email_url", b"a" * run) == []


@pytest.mark.parametrize(
    "text, labels, expected",
    [
        # An address becomes one token whatever its labels; the full stop after it stays out.
        ("mail a.b@c.org.", [0, 1, 0, 0, 1, 0, 2, 0, 1, 0, 0, 1, 0, 1, 2],
         [0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2]),
        # A URL at the end takes the final full stop and keeps its sentence end.
        ("see www.ab.com.", [0, 0, 1, 0, 0, 0, 1, 0, 1, 2, 0, 0, 0, 1, 2],
         [0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2]),
        # An upper-case domain is no address: nothing changes.
        ("x@Ab.com", [1, 1, 1, 1, 1, 1, 1, 2], [1, 1, 1, 1, 1, 1, 1, 2]),
        # A multi-word-token end on the last character survives.
        ("a@b.co", [1, 1, 1, 1, 1, 3], [0, 0, 0, 0, 0, 3]),
    ],
)
def test_email_url_pass(corvane_testing, text, labels, expected):
    assert corvane_testing.tokenizer_email_url_labels(text, labels) == expected
