"""The native lemmatizer against the eager reference, in one process, on the same random bundle
and the same words, with the same intra-op thread count.

The bundle has the usual lemmatizer shape: character embedding 50, hidden 200, the
part-of-speech row (embedding 50 over 17 tags), copy and edit heads, greedy decoding in
batches of 50 up to 50 characters, and a dictionary consulted before the model. Its random
weights are scaled so that the model's outputs are about as long as the words (a mean near 10
characters, a few running to the limit), as a trained model's lemmas are. The words (100,000 by default) are
tagged sentences of 20 words in documents of 50 sentences:

- dictionary-heavy: nine words in ten are in the dictionary (under their tag or the wildcard);
- model-heavy: no word is in the dictionary, every word goes to the model.

Words are drawn from a vocabulary (``--vocabulary`` distinct words, default: as many as there
are words, so that nearly every word is a different one; a smaller vocabulary repeats words
with a Zipf distribution, as running text does).

Native: ``LemmaProcessor.bulk_process`` over the documents (one batch for all of them).
Reference: ``LemmaReference.lemmatize_many`` over the same words and tags
(tests/python/reference/lemma.py, eager PyTorch). Each side runs once on a tenth of the words
to warm up, then once on all of them; the lemmas are compared as well, so the timing never
rewards a wrong result.

    python3 bench/python/lemmatizer.py [--threads N] [--words 100000] [--vocabulary N]
"""

from __future__ import annotations

import argparse
import os
import tempfile
from pathlib import Path

import numpy as np
import torch

import bench_support  # noqa: F401  (first: puts the build and tests/python on the import path)
import _corvane
from fixtures.lemma_bundles import lemma_model
from fixtures.model_fixtures import random_words
from reference.lemma import LemmaReference
from timing import timed

CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZäöüßñéèêáàóòúç'-.0123456789"
TAGS = ["ADJ", "ADP", "ADV", "AUX", "CCONJ", "DET", "INTJ", "NOUN", "NUM", "PART", "PRON",
        "PROPN", "PUNCT", "SCONJ", "SYM", "VERB", "X"]
SENTENCE = 20
DOCUMENT = 50  # sentences


def make_words(rng, count: int, vocabulary: int) -> tuple[list[str], list[str]]:
    """Words and tags: a vocabulary of distinct (word, tag) pairs, sampled with Zipf
    frequencies when it is smaller than the count, else taken in order."""
    types = sorted(set(random_words(rng, vocabulary * 2, chars=CHARS, min_length=2,
                                    max_length=14)))
    rng.shuffle(types)
    types = types[:vocabulary]
    type_tags = [TAGS[int(i)] for i in rng.integers(0, len(TAGS), size=len(types))]
    if vocabulary >= count:
        picks = np.arange(count) % len(types)
    else:
        weights = 1.0 / np.arange(1, len(types) + 1)
        picks = rng.choice(len(types), size=count, p=weights / weights.sum())
    return [types[i] for i in picks], [type_tags[i] for i in picks]


def dictionary_for(words, tags, share: float, rng) -> dict:
    """Entries for about ``share`` of the distinct words: three in four under their own tag,
    the others under the wildcard."""
    pos_dict: dict[str, dict[str, str]] = {}
    for word, tag in sorted(set(zip(words, tags))):
        if rng.random() < share:
            key = tag if rng.random() < 0.75 else "*"
            pos_dict.setdefault(key, {})[word] = word[::-1]
    return pos_dict


def documents_of(words, tags):
    documents, step = [], SENTENCE * DOCUMENT
    for start in range(0, len(words), step):
        sentences = []
        for s in range(start, min(start + step, len(words)), SENTENCE):
            sentences.append([{"id": k + 1, "text": words[s + k], "upos": tags[s + k]}
                              for k in range(min(SENTENCE, len(words) - s))])
        documents.append(_corvane.Document.from_dict(sentences))
    return documents


def realistic_model(pos_dict: dict):
    """A lemmatizer of a trained model's sizes (embedding 50, hidden 200, part-of-speech row of
    50, copy and edit heads) behind the dictionary ``pos_dict``."""
    return lemma_model(np.random.default_rng(0), chars=CHARS, hidden=200, emb=50,
                       pos_tags=TAGS, pos_dim=50, copy=True, edit_classes=3, max_dec_len=50,
                       batch_size=50, scale=0.3, eos_bias=2.0, ensemble_dict=True,
                       pos_dict=pos_dict)


def run(name: str, directory: Path, words, tags, share: float, rng) -> float:
    content = realistic_model(dictionary_for(words, tags, share, rng))
    processor = _corvane.LemmaProcessor(content.write(directory / name))
    reference = LemmaReference(content, track_margins=False)

    def native(part):
        documents = documents_of(words[:part], tags[:part])
        elapsed, _ = timed(lambda: processor.bulk_process(documents))
        return elapsed, [w.lemma for d in documents for w in d.iter_words()]

    def eager(part):
        elapsed, lemmas = timed(lambda: reference.lemmatize_many(words[:part], tags[:part]))
        return elapsed, [lemma.text for lemma in lemmas]

    warm = max(1, len(words) // 10)
    native(warm)
    eager(warm)
    native_time, native_lemmas = native(len(words))
    eager_time, eager_lemmas = eager(len(words))
    hits = sum(reference.lookup(w, t) is not None for w, t in zip(words, tags))
    same = sum(a == b for a, b in zip(native_lemmas, eager_lemmas))
    n = len(words)
    length = np.mean([len(lemma) for lemma in eager_lemmas])
    print(f"{name}: {n} words, {len(set(zip(words, tags)))} distinct, {hits / n:.0%} in the "
          f"dictionary: native {n / native_time:,.0f} words/s ({native_time:.2f} s), eager "
          f"{n / eager_time:,.0f} words/s ({eager_time:.2f} s), ratio "
          f"{eager_time / native_time:.2f}x (identical lemmas {same}/{n}, mean lemma length "
          f"{length:.1f})")
    return eager_time / native_time


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=torch.get_num_threads())
    parser.add_argument("--words", type=int, default=100_000)
    parser.add_argument("--vocabulary", type=int, default=None)
    parser.add_argument("--only", choices=["dictionary", "model"])
    args = parser.parse_args()
    torch.set_num_threads(args.threads)  # one libtorch, one pool: both sides use this count
    print(f"threads: {torch.get_num_threads()}, torch {torch.__version__}, "
          f"load {os.getloadavg()[0]:.1f}")
    rng = np.random.default_rng(1)
    words, tags = make_words(rng, args.words, args.vocabulary or args.words)
    with tempfile.TemporaryDirectory() as directory:
        if args.only in (None, "dictionary"):
            run("dictionary-heavy", Path(directory), words, tags, 0.9, rng)
        if args.only in (None, "model"):
            run("model-heavy", Path(directory), words, tags, 0.0, rng)


if __name__ == "__main__":
    main()
