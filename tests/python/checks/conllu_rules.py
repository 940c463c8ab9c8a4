"""A checker of the CoNLL-U rules that the documents' writer must keep, after the published format
description of Universal Dependencies (its level 1 and the level-2 rules of the lines this engine
writes): line and column structure, word ids, multi-word ranges and empty nodes, the sent_id and
text comments and the agreement of the text with the forms and SpaceAfter=No, MISC entries and
FEATS.

``violations(text)`` lists every rule broken, each message naming the sentence and the line;
an empty list means the text passes. The tests use it on everything the writer produces; its own
table of broken texts (test_conllu_rules.py) shows that each rule is caught.
"""

from __future__ import annotations

import re

WORD_ID = re.compile(r"[1-9][0-9]*")
RANGE_ID = re.compile(r"([1-9][0-9]*)-([1-9][0-9]*)")
EMPTY_ID = re.compile(r"(0|[1-9][0-9]*)\.([1-9][0-9]*)")
SENT_ID = re.compile(r"# sent_id = (\S+)")
TEXT = re.compile(r"# text = (.*)")
FEATURE = re.compile(r"([A-Z][A-Za-z0-9]*(?:\[[a-z0-9]+\])?)=([A-Z0-9][A-Za-z0-9]*(?:,[A-Z0-9][A-Za-z0-9]*)*)")
# Columns that hold no white space at all.
NO_SPACE_COLUMNS = {0: "ID", 5: "FEATS", 6: "HEAD"}
SPACING_KEYS = ("SpaceAfter", "SpacesAfter", "SpacesBefore")


def violations(text: str, check_feats: bool = True) -> list[str]:
    """Every rule the CoNLL-U ``text`` (sentences separated by one empty line) breaks; with
    ``check_feats`` False, FEATS are not looked at (features of untrained test models hold
    vocabulary units that are no feature values)."""
    found = []
    lines = text.split("\n")
    if lines != text.splitlines() and text:
        broken = [line for line in lines if len(line.splitlines()) > 1]
        found.append(f"a line holds a character that breaks lines: {broken[:1]!r}")
    blocks, block = [], []
    for number, line in enumerate(lines, 1):
        if line:
            block.append((number, line))
        elif block:
            blocks.append(block)
            block = []
        else:
            found.append(f"line {number}: more than one empty line between sentences")
    if block:
        blocks.append(block)
    sent_ids = set()
    for index, block in enumerate(blocks):
        found += [f"sentence {index}, {message}"
                  for message in sentence_violations(block, sent_ids, check_feats)]
    return found


def sentence_violations(block, sent_ids: set, check_feats: bool) -> list[str]:
    found = []
    comments = [(n, line) for n, line in block if line.startswith("#")]
    rows = [(n, line.split("\t")) for n, line in block if not line.startswith("#")]
    first_row = next((i for i, (_, line) in enumerate(block) if not line.startswith("#")), len(block))
    if any(line.startswith("#") for _, line in block[first_row:]):
        found.append("comments must come before the word lines")
    for n, columns in rows:
        found += [f"line {n}: {m}" for m in line_violations(columns, check_feats)]
    rows = [(n, columns) for n, columns in rows if len(columns) == 10]
    found += id_violations(rows)
    found += comment_violations(comments, rows, sent_ids)
    return found


def line_violations(columns: list[str], check_feats: bool) -> list[str]:
    if len(columns) != 10:
        return [f"{len(columns)} columns instead of 10"]
    found = []
    for i, cell in enumerate(columns):
        if not cell:
            found.append(f"column {i + 1} is empty")
        elif cell[0].isspace() or cell[-1].isspace():
            found.append(f"column {i + 1} begins or ends with white space: {cell!r}")
        elif i in NO_SPACE_COLUMNS and any(c.isspace() for c in cell):
            found.append(f"{NO_SPACE_COLUMNS[i]} holds white space: {cell!r}")
    if check_feats:
        found += feats_violations(columns[5])
    found += misc_violations(columns[9])
    return found


def feats_violations(feats: str) -> list[str]:
    if feats == "_":
        return []
    found = []
    names = []
    for pair in feats.split("|"):
        match = FEATURE.fullmatch(pair)
        if not match:
            found.append(f"FEATS pair is malformed: {pair!r}")
            continue
        names.append(match.group(1))
        values = match.group(2).split(",")
        if values != sorted(values, key=str.lower) or len(set(values)) != len(values):
            found.append(f"FEATS values are not sorted and unique: {pair!r}")
    if names != sorted(names, key=str.lower):
        found.append(f"FEATS are not in alphabetical order: {feats!r}")
    if len({name.lower() for name in names}) != len(names):
        found.append(f"a feature is repeated: {feats!r}")
    return found


def misc_violations(misc: str) -> list[str]:
    if misc == "_":
        return []
    found = []
    keys = []
    for entry in misc.split("|"):
        if not entry:
            found.append(f"MISC has an empty entry: {misc!r}")
            continue
        if entry != entry.strip():
            found.append(f"MISC entry begins or ends with white space: {entry!r}")
        key, equals, value = entry.partition("=")
        if equals and not key:
            found.append(f"MISC entry has an empty name: {entry!r}")
        keys.append(key)
        if key == "SpaceAfter" and value != "No":
            found.append(f"SpaceAfter has a value other than No: {entry!r}")
    for key in SPACING_KEYS:
        if keys.count(key) > 1:
            found.append(f"MISC repeats {key}: {misc!r}")
    return found


def id_violations(rows) -> list[str]:
    """Words numbered 1, 2, ... in order; a range a-b (a < b) stands right before word a and
    covers words that exist, ranges do not overlap; empty node i.k follows word i (before word
    i + 1), numbered k = 1, 2, ... for each i; HEAD is "_" or a word id of the sentence."""
    found = []
    words = 0
    range_end = 0
    pending_range = None
    empty_after = {}
    heads = []
    for n, columns in rows:
        ident = columns[0]
        if match := RANGE_ID.fullmatch(ident):
            a, b = int(match.group(1)), int(match.group(2))
            if not a < b:
                found.append(f"line {n}: range {ident} does not cover two words or more")
            if a != words + 1 or a <= range_end:
                found.append(f"line {n}: range {ident} is not right before its first word")
            pending_range, range_end = (n, a, b), max(range_end, b)
        elif match := EMPTY_ID.fullmatch(ident):
            after, k = int(match.group(1)), int(match.group(2))
            if after != words:
                found.append(f"line {n}: empty node {ident} does not follow word {after}")
            if k != empty_after.get(after, 0) + 1:
                found.append(f"line {n}: empty node {ident} is not numbered in sequence")
            empty_after[after] = k
            if pending_range:
                found.append(f"line {n}: empty node {ident} between a range and its words")
        elif WORD_ID.fullmatch(ident):
            if int(ident) != words + 1:
                found.append(f"line {n}: word {ident} where word {words + 1} is due")
            words = int(ident)
            pending_range = None
            heads.append((n, columns[6]))
        else:
            found.append(f"line {n}: ID is malformed: {ident!r}")
    if range_end > words:
        found.append(f"range up to {range_end} runs past the last word {words}")
    for n, head in heads:
        if head != "_" and not (head.isdigit() and int(head) <= words and head == str(int(head))):
            found.append(f"line {n}: HEAD {head!r} names no word of the sentence")
    return found


def comment_violations(comments, rows, sent_ids: set) -> list[str]:
    found = []
    ids = [line for _, line in comments if line.startswith("# sent_id")]
    texts = [line for _, line in comments if re.match(r"#\s*text\s*=", line)]
    if len(ids) != 1 or not SENT_ID.fullmatch(ids[0]):
        found.append(f"needs one well-formed sent_id comment, has {ids!r}")
    else:
        sent_id = SENT_ID.fullmatch(ids[0]).group(1)
        if sent_id in sent_ids:
            found.append(f"sent_id {sent_id!r} is not unique")
        if "/" in sent_id:
            found.append(f"sent_id {sent_id!r} holds a slash")
        sent_ids.add(sent_id)
    if len(texts) != 1 or not TEXT.fullmatch(texts[0]):
        found.append(f"needs one text comment, has {texts!r}")
        return found
    text = TEXT.fullmatch(texts[0]).group(1)
    if not text or text != text.strip():
        found.append(f"the text is empty or begins or ends with white space: {text!r}")
        return found
    return found + text_agreement(text, rows)


def text_agreement(text: str, rows) -> list[str]:
    """The text is the forms of the tokens (ranges and words outside them) in order, with white
    space after a token exactly where its MISC has no SpaceAfter=No."""
    found = []
    rest = text
    covered = 0
    for n, columns in rows:
        ident, form, misc = columns[0], columns[1], columns[9].split("|")
        if EMPTY_ID.fullmatch(ident):
            if "SpaceAfter=No" in misc:
                found.append(f"line {n}: SpaceAfter=No on an empty node")
            continue
        if match := RANGE_ID.fullmatch(ident):
            covered = int(match.group(2))
        elif WORD_ID.fullmatch(ident) and int(ident) <= covered:
            if "SpaceAfter=No" in misc:
                found.append(f"line {n}: SpaceAfter=No on a word of a range")
            continue
        if not rest.startswith(form):
            found.append(f"line {n}: the text does not go on with the form {form!r}: {rest[:20]!r}")
            return found
        rest = rest[len(form):]
        if "SpaceAfter=No" not in misc:
            if rest and not rest[0].isspace():
                found.append(f"line {n}: SpaceAfter=No is missing before {rest[:10]!r}")
            rest = rest.lstrip()
    if rest:
        found.append(f"the text holds more than the forms: {rest!r}")
    return found
