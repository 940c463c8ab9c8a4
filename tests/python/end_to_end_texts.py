"""Texts for the whole-pipeline tests: a fixed, seeded mix of what users feed a pipeline.

``mixed_texts`` gives 100 texts: blank and whitespace-only texts, single words, long paragraphs
of several sentences, texts in each language of the test language identifier (German and French
told by their accented letters, English otherwise), texts full of contractions that the test
tokenizer marks as multi-word tokens, and texts with digits, punctuation runs, emoji and CJK.
"""

from __future__ import annotations

import numpy as np

ENGLISH = ["the", "city", "of", "paris", "bank", "john", "smith", "visited", "london", "in",
           "march", "and", "was", "new", "york", "mice", "ran", "geese", "here", "zebra",
           "nothing", "else", "people", "walked", "home", "after", "dinner", "quietly"]
GERMAN = ["straße", "ärger", "über", "größe", "schön", "müde", "fuß", "hören", "öl", "grüße"]
FRENCH = ["élève", "très", "garçon", "à", "père", "déjà", "français", "où", "café", "leçon"]
CONTRACTIONS = ["cannot", "gonna", "wanna"]
ODD = ["3.14", "2026", "U.S.A.", "e-mail", "!!!", "...", "(x)", "😀", "中文", "ж", "C'est", "don't"]
PUNCTUATION = [".", ".", ".", "!", "?"]

# Texts with a known answer of the test language identifier.
LANGUAGE_TEXTS = [
    ("Die Straße ist schön und der Fuß tut weh.", "de"),
    ("Grüße aus Köln, sagte er müde.", "de"),
    ("Le garçon était très à l'aise au café.", "fr"),
    ("Où est le père de l'élève?", "fr"),
    ("John Smith visited London in March.", "en"),
    ("Nothing else was here.", "en"),
]


def _sentence(rng: np.random.Generator, words: list[str], length: int) -> str:
    picked = [words[int(rng.integers(len(words)))] for _ in range(length)]
    picked[0] = picked[0][:1].upper() + picked[0][1:]
    return " ".join(picked) + PUNCTUATION[int(rng.integers(len(PUNCTUATION)))]


def _paragraph(rng: np.random.Generator, words: list[str], sentences: int) -> str:
    return " ".join(_sentence(rng, words, int(rng.integers(3, 25))) for _ in range(sentences))


def mixed_texts(count: int = 100, seed: int = 25) -> list[str]:
    """``count`` texts of every kind, the empty text among them, in a shuffled but fixed order."""
    rng = np.random.default_rng(seed)
    fixed = ["", " ", "\n\n", " \t \n", "Hello", "cannot", "Zebra.", "ß", "😀", "..."]
    fixed += [text for text, _ in LANGUAGE_TEXTS]
    fixed += ["I cannot go, we gonna stay and they wanna eat.",
              "Cannot.\n\nGonna wanna cannot!"]
    kinds = [
        lambda: _paragraph(rng, ENGLISH, int(rng.integers(4, 10))),  # long paragraph
        lambda: "\n\n".join(_paragraph(rng, ENGLISH + CONTRACTIONS, int(rng.integers(1, 4)))
                            for _ in range(int(rng.integers(2, 4)))),  # several paragraphs
        lambda: _paragraph(rng, GERMAN + ENGLISH[:6], int(rng.integers(1, 4))),
        lambda: _paragraph(rng, FRENCH + ENGLISH[:6], int(rng.integers(1, 4))),
        lambda: _paragraph(rng, ENGLISH + CONTRACTIONS + ODD, int(rng.integers(1, 5))),
        lambda: ENGLISH[int(rng.integers(len(ENGLISH)))],  # one word
    ]
    texts = list(fixed)
    while len(texts) < count:
        texts.append(kinds[int(rng.integers(len(kinds)))]())
    order = rng.permutation(len(texts))
    return [texts[i] for i in order[:count]]
