"""Native character models against the eager PyTorch reference, in one process, on the same
random bundles and with the same intra-op thread count.

1. Character language model (vocabulary 100, embedding 100, hidden 1024, one layer): batched
   encoding of 1,000 sentences of 20 words, native CharLMPlan.encode_batch (through the
   test-only module) against the reference's chunked, packed eager encoding.
2. Sequence-to-sequence model (hidden 200, the lemmatizer's usual shape: embedding 50, POS,
   copy and edit heads, batches of 50): greedy batch decoding of 10,000 words.

Each side runs once to warm up, then --repeat times; the best time counts. The outputs are
compared as well, so the timing never rewards a wrong result.

    python3 bench/python/char_models.py [--threads N] [--repeat 3]
"""

from __future__ import annotations

import argparse
import tempfile
from pathlib import Path

import numpy as np
import torch

import bench_support  # noqa: F401  (first: puts the build and tests/python on the import path)
import _corvane  # noqa: F401  (registers the exception types first)
import _corvane_testing
from fixtures.model_fixtures import charlm_model, random_words, seq2seq_model
from reference.char_models import CharLMReference, Seq2SeqReference
from timing import best_time

# 96 characters, so that with its four special units the vocabulary holds 100 units.
CHARS = "".join(chr(c) for c in range(ord("!"), ord("!") + 80)) + "äöüßñéèêáàóòúçøå"
TAGS = ["NOUN", "VERB", "ADJ", "ADV", "PROPN", "DET", "ADP", "PRON", "AUX", "NUM"]


def bench_charlm(directory: Path, repeat: int) -> float:
    content = charlm_model(np.random.default_rng(0), hidden=1024, emb=100, chars=CHARS,
                           scale=0.05)
    assert len(content.assets["vocab"]["_unit2id"]) == 100
    path = content.write(directory / "charlm")
    rng = np.random.default_rng(1)
    sentences = [random_words(rng, 20, chars=CHARS[:70], max_length=8) for _ in range(1000)]

    native = _corvane_testing.CharLMBatchEncoder(path)
    reference = CharLMReference(content)
    native_time, native_rows = best_time(lambda: native.encode_batch(sentences), repeat)
    eager_time, eager_rows = best_time(lambda: reference.encode_batch(sentences), repeat)
    difference = max(float(np.abs(a - b.numpy()).max()) for a, b in zip(native_rows, eager_rows))
    print(f"charlm encode_batch, 1000 x 20 words, hidden 1024: native {native_time:.3f} s, "
          f"eager {eager_time:.3f} s, ratio {eager_time / native_time:.2f}x "
          f"(largest difference {difference:.1e})")
    return eager_time / native_time


def bench_seq2seq(directory: Path, repeat: int) -> float:
    content = seq2seq_model(np.random.default_rng(0), chars=CHARS, hidden=200, emb=50,
                            pos_tags=TAGS, copy=True, edit_classes=20, max_dec_len=50,
                            batch_size=50, scale=0.2, eos_bias=3.0)
    path = content.write(directory / "lemma")
    rng = np.random.default_rng(2)
    words = random_words(rng, 10_000, chars=CHARS[:70] + "東京", max_length=12)
    tags = [TAGS[i % len(TAGS)] for i in range(len(words))]

    native = _corvane_testing.Seq2SeqModel(path)
    reference = Seq2SeqReference(content, track_margins=False)
    native_time, native_out = best_time(lambda: native.predict_many(words, tags), repeat)
    eager_time, eager_out = best_time(lambda: reference.predict_many(words, tags), repeat)
    same = sum(n == (e.text, e.edit_class) for n, e in zip(native_out, eager_out))
    lengths = [len(e.ids) for e in eager_out]
    print(f"seq2seq greedy predict_many, 10000 words, hidden 200: native {native_time:.3f} s, "
          f"eager {eager_time:.3f} s, ratio {eager_time / native_time:.2f}x "
          f"(identical predictions {same}/{len(words)}, mean output length "
          f"{np.mean(lengths):.1f}, longest {max(lengths)})")
    return eager_time / native_time


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=torch.get_num_threads())
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", choices=["charlm", "seq2seq"])
    args = parser.parse_args()
    torch.set_num_threads(args.threads)  # one libtorch, one pool: both sides use this count
    print(f"threads: {torch.get_num_threads()}, torch {torch.__version__}")
    with tempfile.TemporaryDirectory() as directory:
        if args.only in (None, "charlm"):
            bench_charlm(Path(directory), args.repeat)
        if args.only in (None, "seq2seq"):
            bench_seq2seq(Path(directory), args.repeat)


if __name__ == "__main__":
    main()
