"""Native sentence sentiment classification against the eager PyTorch reference of the tests,
in one process, on the same random bundle and sentences, with the same intra-op thread count.

The model has the sizes of a trained English classifier: a pretrained embedding of 50,000
words x 100, forward and backward character language models of hidden size 1024 (embedding
100, 100 characters), a two-layer BiLSTM of hidden size 300, full-width filters of heights 3, 4
and 5 with 1,000 channels each (max pooling width 1), and fully connected layers of 400 and 100.
The sentences (10,000 by default) have 3 to 40 tokens (mean about 20), mostly vocabulary words
with some unknown ones, and are classified with the token budget 5,000: native
SentimentProcessor.classify_many against reference.sentiment.SentimentReference.classify_many,
which batches alike and runs the character language models through the reference's batched
encoding.

Each side runs once on a few sentences to warm up. Then the batches are timed in turn, native
then eager on the same batch (a batch classified alone forms the same single batch), so that a
change in the machine's load reaches both sides alike. The classes are compared as well, so the
timing never rewards a wrong result.

    python3 bench/python/sentiment.py [--threads N] [--sentences 10000] [--only native|eager]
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
from fixtures.sentiment_bundles import sentiment_model
from reference.sentiment import SentimentReference, batches
from timing import timed

# 96 characters, so that with its four special units the character vocabulary holds 100 units.
CHARS = "".join(chr(c) for c in range(ord("!"), ord("!") + 80)) + "äöüßñéèêáàóòúçøå"
LETTERS = "abcdefghijklmnopqrstuvwxyz"
BUDGET = 5000


def bench_model(rng: np.random.Generator):
    vocabulary = sorted(set(random_words(rng, 60_000, chars=LETTERS, min_length=2, max_length=9)))
    vocabulary = vocabulary[:50_000]
    content = sentiment_model(
        rng, words=vocabulary, emb=100, charlm_forward=True, charlm_backward=True,
        charlm_hidden=1024, charlm_options=dict(emb=100, chars=CHARS, scale=0.05), bilstm=True,
        bilstm_hidden=300, filters=(3, 4, 5), channels=1000, maxpool_width=1,
        fc_shapes=(400, 100), scale=0.05)
    return content, vocabulary


def bench_sentences(rng: np.random.Generator, vocabulary: list[str], count: int) -> list[list[str]]:
    lengths = rng.integers(3, 41, size=count)
    unknown = random_words(rng, 2000, chars=LETTERS, min_length=4, max_length=12)
    sentences = []
    for n in lengths:
        words = [vocabulary[i] for i in rng.integers(0, len(vocabulary), size=int(n))]
        for j in np.nonzero(rng.random(int(n)) < 0.1)[0]:
            words[j] = unknown[int(rng.integers(0, len(unknown)))]
        sentences.append(words)
    return sentences


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=torch.get_num_threads())
    parser.add_argument("--sentences", type=int, default=10_000)
    parser.add_argument("--only", choices=["native", "eager"])
    args = parser.parse_args()
    torch.set_num_threads(args.threads)  # one libtorch, one pool: both sides use this count
    print(f"threads: {torch.get_num_threads()}, torch {torch.__version__}, "
          f"load {os.getloadavg()[0]:.1f}")
    rng = np.random.default_rng(21)
    content, vocabulary = bench_model(rng)
    sentences = bench_sentences(rng, vocabulary, args.sentences)
    tokens = sum(len(s) for s in sentences)
    characters = sum(len(w) + 1 for s in sentences for w in s)
    print(f"{len(sentences)} sentences, {tokens} tokens, {characters} characters")
    groups = batches([len(s) for s in sentences], BUDGET)
    with tempfile.TemporaryDirectory() as directory:
        path = content.write(Path(directory) / "sentiment")
        native = _corvane.SentimentProcessor(path)
        reference = SentimentReference(content)
        native.classify_many(sentences[:50])
        reference.classify_many(sentences[:50])
        seconds = {"native": 0.0, "eager": 0.0}
        classes = {"native": [None] * len(sentences), "eager": [None] * len(sentences)}
        sides = {
            "native": lambda batch: native.classify_many(batch, BUDGET),
            "eager": lambda batch: [c.label for c in reference.classify_many(batch, BUDGET)],
        }
        for group in groups:
            batch = [sentences[i] for i in group]
            for side, run in sides.items():
                if args.only not in (None, side):
                    continue
                elapsed, got = timed(lambda: run(batch))
                seconds[side] += elapsed
                for i, label in zip(group, got):
                    classes[side][i] = label
    print(f"{len(groups)} batches")
    for side in sides:
        if args.only in (None, side):
            print(f"{side}: {seconds[side]:.2f} s, {len(sentences) / seconds[side]:.0f} sentences/s")
    if args.only is None:
        same = sum(a == b for a, b in zip(classes["native"], classes["eager"]))
        print(f"ratio {seconds['eager'] / seconds['native']:.2f}x, identical classes "
              f"{same}/{len(sentences)}, load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
