"""The native constituency parser against the eager PyTorch reference of the tests, in one
process, on the same random bundle and sentences, with the same intra-op thread count.

The model has a realistic size: word embedding 100, delta embedding 100, tag embedding 20,
hidden 512, two layers in each of the three LSTMs, three output layers (two of 512, then one
score per transition), a transition table of 42 rows (shift, close, 40 opens of 33 labels and 7
unary chains), forward and backward character language models of embedding 100 and hidden 1024. Sentences have
10 to 40 words (25 on average).

The native side is ConstituencyProcessor.parse_many; the reference parses one sentence at a
time and encodes the character models' rows for all sentences with their batched eager path
(the faster of its two ways; --unbatched-charlm uses the one-sentence path instead), and steps
its stack LSTMs with torch.nn.LSTM, or with torch.lstm_cell layer by layer under --stack-cells
(nn.LSTM's CPU path costs far more per single step, so that reference is much faster). Each side
runs once (the native side after a short warm-up); the trees are compared as well, so the
timing never rewards a wrong result.

    python3 bench/python/constituency.py [--sentences 1000] [--threads 1]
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
from fixtures.constituency_bundles import constituency_model, transition_rows
from reference.constituency import ConstituencyReference
from timing import timed

LABELS = ["ROOT", "S", "SBAR", "SBARQ", "SINV", "SQ", "ADJP", "ADVP", "CONJP", "FRAG", "INTJ",
          "LST", "NAC", "NP", "NX", "PP", "PRN", "PRT", "QP", "RRC", "UCP", "VP", "WHADJP",
          "WHADVP", "WHNP", "WHPP", "X", "NML", "META", "EDITED", "EMBED", "TOP", "S1"]
CHAINS = [[label] for label in LABELS] + [["S", "VP"], ["NP", "NML"], ["ROOT", "S"], ["ROOT", "NP"],
                                          ["ADJP", "QP"], ["SBAR", "S"], ["PP", "NP"]]
TAGS = ["CC", "CD", "DT", "EX", "FW", "IN", "JJ", "JJR", "JJS", "LS", "MD", "NN", "NNS", "NNP",
        "NNPS", "PDT", "POS", "PRP", "PRP$", "RB", "RBR", "RBS", "RP", "SYM", "TO", "UH", "VB",
        "VBD", "VBG", "VBN", "VBP", "VBZ", "WDT", "WP", "WP$", "WRB", ".", ",", ":", "``", "''"]
LETTERS = "abcdefghijklmnopqrstuvwxyz"


def words_of(rng, count):
    lengths = rng.integers(1, 10, count)
    return ["".join(LETTERS[i] for i in rng.integers(0, 26, n)) for n in lengths]


def realistic_model(rng, vocabulary: list[str], **options):
    """A parser of a trained model's sizes (word embedding 100, hidden 512, two layers in each
    LSTM, three output layers, 42 transitions, character language models of hidden 1024) over
    ``vocabulary``; ``options`` go to the model generator (``tag_source``, for one)."""
    content = constituency_model(
        rng, hidden=512, transition_hidden=20, word_dim=100, delta_dim=100, tag_dim=20,
        transition_dim=20, layers=2, output_layers=3, output_width=512,
        chains=CHAINS, root_labels=("ROOT",), unary_limit=3, pretrain_words=vocabulary[:10000],
        delta_words=vocabulary[:500], tags=TAGS, charlm_hidden=(1024, 1024), charlm_emb=100,
        charlm_scale=0.05, scale=0.05, **options)
    assert len(content.assets["transitions"]) == 42
    return content


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sentences", type=int, default=1000)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--unbatched-charlm", action="store_true")
    parser.add_argument("--stack-cells", action="store_true")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)

    rng = np.random.default_rng(0)
    vocabulary = sorted(set(words_of(rng, 20000)))
    content = realistic_model(rng, vocabulary)
    sentences, tags = [], []
    for _ in range(args.sentences):
        n = int(rng.integers(10, 41))
        sentences.append([vocabulary[i] for i in rng.integers(0, len(vocabulary), n)])
        tags.append([TAGS[i] for i in rng.integers(0, len(TAGS), n)])
    words = sum(len(s) for s in sentences)

    with tempfile.TemporaryDirectory() as scratch:
        processor = _corvane.ConstituencyProcessor(str(content.write(Path(scratch) / "constituency")))
        reference = ConstituencyReference(content, batch_charlm=not args.unbatched_charlm,
                                          stack_cells=args.stack_cells)
        processor.parse_many(sentences[:8], tags[:8])  # warm-up
        native_time, native = timed(
            lambda: [str(tree) for tree in processor.parse_many(sentences, tags)])
        eager_time, expected = timed(lambda: reference.parse_many(sentences, tags))

    same = sum(got == want for got, (want, _) in zip(native, expected))
    unclear = sum(margin < 1e-4 for _, margin in expected)
    kind = "lstm_cell" if args.stack_cells else "nn.LSTM"
    print(f"constituency parse_many, {args.sentences} sentences ({words} words), "
          f"{args.threads} thread(s), load {os.getloadavg()[0]:.1f}: "
          f"native {native_time:.2f} s ({args.sentences / native_time:.1f} sentences/s), "
          f"eager ({kind} stack steps) {eager_time:.2f} s ({args.sentences / eager_time:.1f} sentences/s), "
          f"ratio {eager_time / native_time:.2f}x; trees equal {same}/{len(native)} "
          f"(reference margins below 1e-4: {unclear})")


if __name__ == "__main__":
    main()
