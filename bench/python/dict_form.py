"""Converts a 100,000-word annotated document to and from the dict form and writes it as CoNLL-U
with the engine, and, in the same run, parses and serializes the same CoNLL-U text with the
conllu package as the peer. Prints words per second for each (best of several rounds).

Run after scripts/setup.sh: python3 bench/python/dict_form.py
"""

from __future__ import annotations

import random
import sys

import conllu

import bench_support  # noqa: F401  (first: puts the build on the import path)
import _corvane
from timing import best_time

WORDS = 100_000
SENTENCE_LENGTH = 20
ROUNDS = 5

UPOS = ["NOUN", "VERB", "ADJ", "ADP", "DET", "PROPN", "PRON", "ADV", "PUNCT", "CCONJ"]
DEPRELS = ["nsubj", "obj", "obl", "amod", "det", "case", "advmod", "punct", "conj", "nmod"]
FEATS = ["Number=Sing", "Number=Plur", "Gender=Fem|Number=Sing", "Mood=Ind|Tense=Pres", None]
NER = ["O", "O", "O", "O", "S-PER", "S-LOC"]


def sentences(rng: random.Random) -> list[list[dict]]:
    """Sentences of 20 words: mostly one-word tokens, a multi-word token now and then, a
    word without a following space, and every column filled."""
    document = []
    words = 0
    while words < WORDS:
        entries = []
        word_id = 1
        while word_id <= SENTENCE_LENGTH and words < WORDS:
            if word_id < SENTENCE_LENGTH - 1 and rng.random() < 0.05:
                entries.append({"id": (word_id, word_id + 1), "text": f"mw{word_id}"})
                for part in range(2):
                    entries.append(word(rng, word_id + part, f"w{rng.randrange(5000)}", None))
                word_id += 2
                words += 2
                continue
            entry = word(rng, word_id, f"w{rng.randrange(5000)}", rng.choice(NER))
            if rng.random() < 0.1:
                entry["misc"] = "SpaceAfter=No"
            entries.append(entry)
            word_id += 1
            words += 1
        document.append(entries)
    return document


def word(rng: random.Random, word_id: int, text: str, ner: str | None) -> dict:
    entry = {"id": word_id, "text": text, "lemma": text.lower(), "upos": rng.choice(UPOS),
             "xpos": f"X{rng.randrange(30)}", "head": rng.randrange(0, word_id),
             "deprel": rng.choice(DEPRELS)}
    feats = rng.choice(FEATS)
    if feats:
        entry["feats"] = feats
    if ner:
        entry["ner"] = ner
    return entry


def best_seconds(function) -> float:
    return best_time(function, ROUNDS, warm_up=False)[0]


def main() -> int:
    source = sentences(random.Random(0))
    doc = _corvane.Document.from_dict(source)
    words = doc.num_words
    form = doc.to_dict()
    text = doc.to_conll()
    assert len(conllu.parse(text)) == len(doc.sentences)

    def conllu_round():
        for sentence in conllu.parse(text):
            sentence.serialize()

    timings = [
        ("Document.to_dict", best_seconds(doc.to_dict)),
        # Without text= the text is rebuilt from the tokens; given, it is taken as it is.
        ("Document.from_dict", best_seconds(lambda: _corvane.Document.from_dict(form))),
        ("Document.from_dict, text=", best_seconds(
            lambda: _corvane.Document.from_dict(form, text=doc.text))),
        ("Document.to_conll", best_seconds(doc.to_conll)),
        ("conllu parse + serialize", best_seconds(conllu_round)),
    ]
    print(f"{words} words, {len(doc.sentences)} sentences, {len(text) / 1e6:.1f} MB of CoNLL-U; "
          f"best of {ROUNDS} rounds")
    for name, seconds in timings:
        print(f"{name:26s} {seconds * 1e3:9.1f} ms  {words / seconds / 1e6:8.3f} M words/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
