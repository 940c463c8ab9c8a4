"""A second, independent spelling of the tokenizer's text rules in plain Python, for differential
tests against the native code: paragraphs, unit features, the e-mail and URL pass, windowed
labelling over any score function, and documents built from labels.

Written from the rules' prose, not from the native sources; nothing here is shared with them.
Characters are Python code points, so Python's own case and category functions stand in for the
native tables (their Unicode versions differ only in characters the tests do not use).
"""

from __future__ import annotations

import re
import unicodedata
from typing import Callable, Sequence

WHITESPACE = (
    set(range(9, 14)) | set(range(28, 33)) | set(range(0x2000, 0x200B))
    | {0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}
)
WINDOW = 1000

PATTERNS = {
    "labeled_field": rb"\b[A-Z][a-zA-Z]*(?:\s[A-Z][a-zA-Z]*){0,2}\s*:",
    "phone_id": rb"(?:\([0-9]{3}\)\s?[0-9]{3}-[0-9]{4})|(?:\b[0-9]{3}-[0-9]{3}-[0-9]{4}\b)|(?:\bx[0-9]{3,5}\b)",
    "date_pattern": rb"(?:\b[0-9]{1,2}/[0-9]{1,2}/[0-9]{2,4}\b)|(?:\b(?:January|February|March|April|May|June|July|August|September|October|November|December)\s+[0-9]{1,2},?\s+[0-9]{4}\b)",
    "currency": rb"\$\s?[0-9][0-9,]*(?:\.[0-9]+)?",
    "email_url": rb"""(?:(?:[a-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[a-z0-9!#$%&'*+/=?^_`{|}~-]+)*|"(?:[\x01-\x08\x0b\x0c\x0e-\x1f\x21\x23-\x5b\x5d-\x7f]|\\[\x01-\x09\x0b\x0c\x0e-\x7f])*")@(?:(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?|\[(?:(?:(?:2(?:5[0-5]|[0-4][0-9])|1[0-9][0-9]|[1-9]?[0-9]))\.){3}(?:(?:2(?:5[0-5]|[0-4][0-9])|1[0-9][0-9]|[1-9]?[0-9])|[a-z0-9-]*[a-z0-9]:(?:[\x01-\x08\x0b\x0c\x0e-\x1f\x21-\x5a\x53-\x7f]|\\[\x01-\x09\x0b\x0c\x0e-\x7f])+)\]))|(?:(?:https?:\/\/(?:www\.|(?!www))[a-zA-Z0-9][a-zA-Z0-9-]+[a-zA-Z0-9]\.[^\s"]{2,}|www\.[a-zA-Z0-9][a-zA-Z0-9-]+[a-zA-Z0-9]\.[^\s"]{2,}|https?:\/\/(?:www\.|(?!www))[a-zA-Z0-9]+\.[^\s"]{2,}|www\.[a-zA-Z0-9]+\.[^\s"]{2,})|[a-zA-Z0-9]+\.(?:gov|org|edu|net|com|co)(?:\.[^\s"]{2,}))""",
}
COMPILED = {name: re.compile(pattern) for name, pattern in PATTERNS.items()}
STRUCTURAL = ("labeled_field", "phone_id", "date_pattern", "currency")


def folds(cp: int) -> bool:
    return cp in WHITESPACE or 0x80 <= cp <= 0x9F


def paragraphs(text: str, skip_newline: bool) -> list[list[tuple[int, int]]]:
    """Paragraphs as lists of (code point, index in the text); folded units are (32, index)."""
    cps = [ord(c) for c in text]
    n = len(cps)
    ranges = []
    start = i = 0
    while i < n:
        if cps[i] == 10 and i + 1 < n:
            j, blank, last = i + 1, False, i
            while j < n and folds(cps[j]):
                if cps[j] == 10:
                    blank, last = True, j
                j += 1
            if blank:
                ranges.append((start, i))
                start = i = last + 1
                continue
        i += 1
    ranges.append((start, n))
    result = []
    for a, b in ranges:
        while b > a and cps[b - 1] in WHITESPACE:
            b -= 1
        units: list[tuple[int, int]] = []
        for k in range(a, b):
            if skip_newline and cps[k] == 10:
                continue
            if folds(cps[k]):
                if not (units and units[-1][0] == 32):
                    units.append((32, k))
            else:
                units.append((cps[k], k))
        if units:
            result.append(units)
    return result


def unit_mask(name: str, chars: Sequence[str]) -> list[float]:
    text = "".join(chars).encode("utf-8")
    unit_of_byte = [u for u, c in enumerate(chars) for _ in c.encode("utf-8")] + [len(chars)]
    mask = [0.0] * len(chars)
    for match in COMPILED[name].finditer(text):
        for u in range(unit_of_byte[match.start()], unit_of_byte[match.end()]):
            mask[u] = 1.0
    return mask


def unit_features(chars: Sequence[str], feat_funcs: Sequence[str], num_dict_feat: int = 0,
                  lexicon: Sequence[str] = ()) -> list[list[float]]:
    """One row per unit; the dictionary columns only when num_dict_feat > 0."""
    words, prefixes, suffixes = set(), set(), set()
    for entry in lexicon:
        if len(entry) > 1:
            words.add(entry)
            prefixes.update(entry[:i] for i in range(1, len(entry)))
            suffixes.update(entry[-i:] for i in range(1, len(entry)))
    n = len(chars)
    masks = [unit_mask(name, chars) for name in STRUCTURAL if name in feat_funcs]
    rows = []
    for g, char in enumerate(chars):
        row = []
        for name in feat_funcs:
            if name == "space_before":
                row.append(float(char == " "))
            elif name == "capitalized":
                row.append(float(char.isupper()))
            elif name == "numeric":
                row.append(float(unicodedata.category(char) == "Nd"))
        if "end_of_para" in feat_funcs:
            row.append(float(g == n - 1))
        if "start_of_para" in feat_funcs:
            row.append(float(g == 0))
        row.extend(mask[g] for mask in masks)
        if num_dict_feat:
            ahead, behind = [0.0] * num_dict_feat, [0.0] * num_dict_feat
            forward = backward = char
            forward_open = backward_open = True
            for c in range(1, num_dict_feat + 1):
                if g + c < n and forward_open:
                    forward += chars[g + c].lower()
                    ahead[c - 1] = float(forward in words)
                    forward_open = forward in prefixes
                if c <= g and backward_open:
                    backward = chars[g - c].lower() + backward
                    behind[c - 1] = float(backward in words)
                    backward_open = backward in suffixes
                if not (forward_open or backward_open):
                    break
            row += ahead + behind
        rows.append(row)
    return rows


def email_url_pass(chars: Sequence[str], labels: list[int]) -> list[int]:
    labels = list(labels)
    if "@" not in chars and "." not in chars:
        return labels
    mask = unit_mask("email_url", chars)
    a = 0
    while a < len(chars):
        if not mask[a]:
            a += 1
            continue
        b = a
        while b < len(chars) and mask[b]:
            b += 1
        labels[a:b - 1] = [0] * (b - 1 - a)
        if labels[b - 1] == 0:
            labels[b - 1] = 1
        a = b
    return labels


def paragraph_labels(chars: Sequence[str], window_labels: Callable[[int, int], list[int]],
                     cuts: list[tuple[int, int]] | None = None) -> list[int]:
    """Windowed labels of a paragraph; window_labels(start, length) gives the network's labels of
    one window. A window that leaves units behind is kept up to its last sentence end, or, with
    none, up to its last token end, or, when it has neither, up to its last unit but one (that
    unit is labelled again at the start of the next window); the next window starts after what
    was kept. Every such window adds (retained length, network label of its last retained unit)
    to `cuts`."""
    n, start, labels = len(chars), 0, []
    while start < n:
        width = min(WINDOW, n - start)
        window = window_labels(start, width)
        keep = width
        if n - start > WINDOW:
            sentence_ends = [i for i, label in enumerate(window) if label in (2, 4)]
            token_ends = [i for i, label in enumerate(window) if label in (1, 3)]
            if sentence_ends:
                keep = sentence_ends[-1] + 1
            elif token_ends:
                keep = token_ends[-1] + 1
            else:
                keep = width - 1
            if cuts is not None:
                cuts.append((keep, window[keep - 1]))
        labels += window[:keep]
        start += keep
    labels[-1] = {0: 2, 1: 2, 3: 4}.get(labels[-1], labels[-1])
    return email_url_pass(chars, labels)


def build(text: str, units_of: list[list[tuple[int, int]]], labels: list[list[int]],
          la_ittb: bool = False, no_spaces: bool = False):
    """Sentences of (text, start, end, token misc, word misc, spaces before, spaces after). A
    token ended on a space unit drops the trailing space from its text."""
    sentences = []
    for units, paragraph_labels_ in zip(units_of, labels):
        sentence, buffer = [], []
        for j, (cp, _) in enumerate(units):
            buffer.append(j)
            label = 2 if la_ittb and cp in (0x3A, 0x3B) else paragraph_labels_[j]
            if label == 0:
                continue
            solid = [u for u in buffer if units[u][0] != 32]
            buffer = []
            if not solid:
                continue
            k, e = solid[0], solid[-1]
            token = "".join(chr(units[u][0]) for u in range(k, e + 1))
            if no_spaces:
                token = token.replace(" ", "")
            if j - k + 1 > WINDOW:
                token = "<UNK>"
            misc = "MWT=Yes" if label in (3, 4) else None
            sentence.append([token, units[k][1], units[e][1] + 1, misc, misc, "", ""])
            if label in (2, 4):
                sentences.append(sentence)
                sentence = []
        assert not buffer, "unfinished token"
        if sentence:
            sentences.append(sentence)
    tokens = [token for sentence in sentences for token in sentence]
    for before, after in zip(tokens, tokens[1:]):
        before[6] = text[before[2]:after[1]]
    if tokens:
        tokens[0][5] = text[:tokens[0][1]]
        tokens[-1][6] = text[tokens[-1][2]:]
    return [[tuple(token) for token in sentence] for sentence in sentences]
