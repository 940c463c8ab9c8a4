"""The native morphological segmenter against the eager reference, in one process, on the same
random bundle and the same words, with the same intra-op thread count.

The bundle has a trained segmenter's shape (sizes can be changed on the command line):
character embedding 64, hidden size 128 per direction, two BiLSTM layers, 120 characters and
200 actions, batches of 64 words. The words (100,000 by default) have 2 to 14 characters
(about 8 on average) over letters with and without accents, capitals, digits and punctuation;
they are drawn from a vocabulary (``--vocabulary`` distinct words, default: as many as there
are words, so that nearly every word is a different one; a smaller vocabulary repeats words
with Zipf frequencies, as running text does: the native segmenter runs each distinct
normalised word once, the reference every word).

Native: ``MorphSegPlan.segment_many`` over the word list, and ``MorphSegProcessor.bulk_process``
over the same words as documents of 50 sentences of 20 words (built before the clock starts).
Reference: ``MorphSegReference.segment_many`` (tests/python/reference/morphseg.py, eager
PyTorch). Each side runs once on a tenth of the words to warm up, then once on all of them; the
morphemes are compared as well, so the timing never rewards a wrong result.

    python3 bench/python/morphseg.py [--threads N] [--words 100000] [--vocabulary N]
        [--embedding 64] [--hidden 128] [--batch-size 64]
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
from fixtures.model_fixtures import random_words
from fixtures.morphseg_bundles import morphseg_model
from reference.morphseg import MorphSegReference
from timing import timed

LETTERS = "abcdefghijklmnopqrstuvwxyzäöüßñéèêëáàâóòôúùûçíìîïœæøå"
CHARS = LETTERS + "0123456789'-.,:;!?()/&%$€@#*+=\"" + "ýÿğışžčřďťňľĺŕőű"
WORD_CHARS = LETTERS + LETTERS.upper()[:26] + "0123456789'-"
ACTIONS = (["COPY"] * 4 + ["DELETE", "COPY+ @@", " @@+COPY", "COPY+COPY", " @@"]
           + [f"{c}+ @@" for c in LETTERS[:26]] + [f"COPY+{c}" for c in LETTERS]
           + [c for c in LETTERS] + [f" @@+{c}" for c in LETTERS[:26]])
SENTENCE = 20
DOCUMENT = 50  # sentences


def make_words(rng, count: int, vocabulary: int) -> list[str]:
    types = sorted(set(random_words(rng, vocabulary * 2, chars=WORD_CHARS, min_length=2,
                                    max_length=14)))
    rng.shuffle(types)
    types = types[:vocabulary]
    if vocabulary >= count:
        picks = np.arange(count) % len(types)
    else:
        weights = 1.0 / np.arange(1, len(types) + 1)
        picks = rng.choice(len(types), size=count, p=weights / weights.sum())
    return [types[i] for i in picks]


def documents_of(words):
    documents, step = [], SENTENCE * DOCUMENT
    for start in range(0, len(words), step):
        sentences = []
        for s in range(start, min(start + step, len(words)), SENTENCE):
            sentences.append([{"id": k + 1, "text": words[s + k]}
                              for k in range(min(SENTENCE, len(words) - s))])
        documents.append(_corvane.Document.from_dict(sentences))
    return documents


def realistic_model(embedding: int = 64, hidden: int = 128, batch_size: int = 64):
    """A segmenter of 102 characters and 169 actions, by default of a trained model's sizes."""
    return morphseg_model(np.random.default_rng(0), chars=CHARS, actions=ACTIONS,
                          embedding=embedding, hidden=hidden, batch_size=batch_size, scale=0.2,
                          embedding_scale=1.0, classifier_scale=1.0)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--words", type=int, default=100_000)
    parser.add_argument("--vocabulary", type=int, default=None)
    parser.add_argument("--embedding", type=int, default=64)
    parser.add_argument("--hidden", type=int, default=128)
    parser.add_argument("--batch-size", type=int, default=64)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)  # one libtorch, one pool: both sides use this count
    print(f"threads: {torch.get_num_threads()}, torch {torch.__version__}, "
          f"load {os.getloadavg()[0]:.1f}")
    words = make_words(np.random.default_rng(1), args.words, args.vocabulary or args.words)
    content = realistic_model(args.embedding, args.hidden, args.batch_size)
    directory = tempfile.TemporaryDirectory()
    path = content.write(Path(directory.name) / "morphseg")
    plan = _corvane.MorphSegPlan(path)
    processor = _corvane.MorphSegProcessor(path)
    reference = MorphSegReference(content, track_margins=False)

    warm = words[:max(1, len(words) // 10)]
    plan.segment_many(warm)
    processor.bulk_process(documents_of(warm))
    reference.segment_many(warm)
    documents = documents_of(words)
    native_time, native = timed(lambda: plan.segment_many(words))
    documents_time, _ = timed(lambda: processor.bulk_process(documents))
    eager_time, eager = timed(lambda: reference.segment_many(words))
    from_documents = [w.morphemes for d in documents for w in d.iter_words()]

    n = len(words)
    same = sum(a == b.morphemes for a, b in zip(native, eager))
    same_documents = sum(a == b for a, b in zip(from_documents, native))
    mean_length = np.mean([len(w) for w in words])
    cut = np.mean([len(m) for m in native])
    print(f"{n} words ({len(set(words))} distinct, {mean_length:.1f} characters on average, "
          f"{cut:.1f} morphemes per word); bundle: embedding {args.embedding}, hidden "
          f"{args.hidden}, {len(CHARS) + 2} characters, {len(ACTIONS) + 2} actions, batch "
          f"{args.batch_size}")
    print(f"native segment_many: {n / native_time:,.0f} words/s ({native_time:.2f} s)")
    print(f"native bulk_process: {n / documents_time:,.0f} words/s ({documents_time:.2f} s)")
    print(f"eager reference:     {n / eager_time:,.0f} words/s ({eager_time:.2f} s)")
    print(f"ratio (segment_many): {eager_time / native_time:.2f}x; identical morphemes "
          f"{same}/{n}, documents equal to the list {same_documents}/{n}; load "
          f"{os.getloadavg()[0]:.1f}")
    del plan, processor
    directory.cleanup()


if __name__ == "__main__":
    main()
