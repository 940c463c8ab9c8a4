"""Texts per second of LangIDProcessor.identify_many over generated sentences, against the
eager-PyTorch reference of the tests on the same sentences, in one run and at the same intra-op
thread count.

The bundle has realistic sizes: embedding 150, hidden 150, two bidirectional layers, 3,000
characters and 68 languages, with random weights. The sentences (10,000 by default) are words
of one to twelve characters from a per-sentence handful of scripts, 10 to 300 characters long.

    python3 bench/python/langid.py [--sentences 10000] [--threads 1] [--repeat 3]
"""

from __future__ import annotations

import argparse
import os
import random
import tempfile
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import torch  # noqa: E402

import bench_support  # noqa: E402,F401  (first: puts the build and tests/python on the import path)
import _corvane  # noqa: E402
from fixtures.langid_bundles import (char_table, langid_config, langid_tensors,  # noqa: E402
                                     write_langid_bundle)
from reference.langid import ReferenceLangID  # noqa: E402
from timing import best_times  # noqa: E402

# 3,000 characters: Latin with accents, Greek, Cyrillic, Arabic, Devanagari, CJK and more.
SCRIPTS = [range(0x20, 0x7F), range(0xC0, 0x250), range(0x370, 0x400), range(0x400, 0x530),
           range(0x600, 0x6FF), range(0x900, 0x97F), range(0x4E00, 0x5000)]
ALPHABET = [chr(c) for script in SCRIPTS for c in script][:2998]
LANGUAGES = [f"l{i:02d}" for i in range(68)]


def generate_sentences(count: int, seed: int = 0) -> list[str]:
    rng = random.Random(seed)
    blocks = [ALPHABET[i:i + 60] for i in range(0, len(ALPHABET), 60)]
    sentences = []
    for _ in range(count):
        letters = [c for block in rng.sample(blocks, 2) for c in block]
        length = rng.randint(10, 300)
        words = []
        while sum(len(w) + 1 for w in words) < length:
            words.append("".join(rng.choice(letters) for _ in range(rng.randint(1, 12))))
        sentences.append(" ".join(words)[:length].strip() or "a")
    return sentences


def realistic_model():
    """Configuration, character table, tag table and random tensors of a trained model's sizes:
    embedding 150, hidden 150, two bidirectional layers, 3,000 characters, 68 languages."""
    config = langid_config(num_layers=2, embedding_dim=150, hidden_dim=150)
    chars = char_table(ALPHABET)
    tags = {tag: i for i, tag in enumerate(LANGUAGES)}
    tensors = langid_tensors(config, len(chars), len(tags), seed=1, scale=0.3)
    return config, chars, tags, tensors


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sentences", type=int, default=10_000)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)

    sentences = generate_sentences(args.sentences)
    characters = sum(map(len, sentences))
    config, chars, tags, tensors = realistic_model()
    reference = ReferenceLangID({"config": config, "char_to_idx": chars, "tag_to_idx": tags},
                                {name: torch.from_numpy(value) for name, value in tensors.items()})
    with tempfile.TemporaryDirectory() as scratch:
        bundle = write_langid_bundle(Path(scratch) / "langid", config=config, chars=chars,
                                     tags=tags, tensors=tensors)
        processor = _corvane.LangIDProcessor(str(bundle))
        sides = [lambda: processor.identify_many(sentences),
                 lambda: reference.identify_many(sentences)]
        # The runs that give the results come first: both sides share libtorch's LSTM kernels,
        # which the first run of each shape compiles. Then the sides take turns, so that a
        # change in the machine's load favours neither.
        native, decisions = (side() for side in sides)
        (native_seconds, _), (eager_seconds, _) = best_times(sides, args.repeat, warm_up=False)

    clear = [d.margin > 1e-3 for d in decisions]
    agree = sum(n == d.language for n, d, c in zip(native, decisions, clear) if c)
    print(f"torch {torch.__version__}, {args.threads} intra-op thread(s), best of {args.repeat}; "
          f"load {os.getloadavg()[0]:.1f}")
    print(f"{len(sentences)} sentences, {characters / 1e6:.2f} M characters, "
          f"{len(set(map(len, sentences)))} distinct lengths; {len(set(native))} languages chosen; "
          f"{agree} of {sum(clear)} clear decisions agree")
    print(f"  native {len(sentences) / native_seconds:9.0f} texts/s ({native_seconds:6.2f} s)"
          f"   eager {len(sentences) / eager_seconds:9.0f} texts/s ({eager_seconds:6.2f} s)"
          f"   ratio {eager_seconds / native_seconds:4.2f}")


if __name__ == "__main__":
    main()
