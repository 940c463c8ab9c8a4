"""Characters per second of Pipeline(processors="tokenize") over generated multi-paragraph text,
against an eager-PyTorch run of the same network on the same paragraphs, in one run.

A bundle of realistic size (embedding 32, hidden 64, all nine features), without and with the
dictionary features. The native side runs the whole processor (paragraphs, features, network,
documents): one document holding all the text, and bulk_process over 1,000 documents. The eager
side runs only the network, on ids and features prepared beforehand: one unpadded pass per
paragraph for the one-document road, packed batches of batch_size paragraphs for the bulk road.

    python3 bench/python/tokenizer.py [--megabytes 10] [--eager-threads 1]
"""

from __future__ import annotations

import argparse
import os
import random
import tempfile
from pathlib import Path

# numpy's BLAS threads spin idle between calls and would steal the cores both sides run on.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402

import bench_support  # noqa: E402,F401  (first: puts the build and tests/python on the import path)
import _corvane  # noqa: E402
import _corvane_testing  # noqa: E402
from fixtures.bundle_writer import write_index  # noqa: E402
from fixtures.tokenizer_bundles import (  # noqa: E402
    BASIC_FEATURES, STRUCTURAL_FEATURES, tokenizer_config, tokenizer_tensors, vocabulary,
    write_tokenizer_bundle)
from reference.tokenizer import ReferenceTokenizer  # noqa: E402
from timing import timed  # noqa: E402

WORDS = ("the of and to in is was for on that with as by at from his her it an were are which "
         "this be or has had not but have one their its also after new first two who they "
         "been more other time into year when some only over than most city many school "
         "Monday London Corvane December January Mr. Dr. U.S. e.g. etc.").split()
EXTRAS = ["12/03/2024", "(555) 123-4567", "$1,200.50", "Name:", "x1234", "user@example.org",
          "www.example.com", "https://a.example.org/x", "3.14", "1999", "—", "é", "中文"]


def generate_text(megabytes: float, seed: int = 0) -> list[str]:
    """Paragraphs of 40 to 1200 characters, sentences of 4 to 25 words."""
    rng = random.Random(seed)
    target = int(megabytes * 1_000_000)
    paragraphs, size = [], 0
    while size < target:
        sentences = []
        length = rng.randint(40, 1200)
        while sum(map(len, sentences)) < length:
            words = [rng.choice(EXTRAS) if rng.random() < 0.04 else rng.choice(WORDS)
                     for _ in range(rng.randint(4, 25))]
            words[0] = words[0].capitalize()
            sentences.append(" ".join(words) + rng.choice([".", ".", ".", "?", "!", ","]))
        paragraph = " ".join(sentences)[:1000]
        paragraphs.append(paragraph)
        size += len(paragraph.encode()) + 2
    return paragraphs


def write_model(directory: Path, dictionary: bool):
    """Writes the model directory; returns the bundle path, its configuration and tensors."""
    feat_funcs = list(BASIC_FEATURES) + ["end_of_para", "start_of_para"] + list(STRUCTURAL_FEATURES)
    config = tokenizer_config(emb_dim=32, hidden_dim=64, feat_funcs=feat_funcs,
                              use_dictionary=dictionary, num_dict_feat=4 if dictionary else 0)
    vocab = vocabulary()
    tensors = tokenizer_tensors(config, len(vocab), seed=1, scale=0.3)
    lexicon = sorted({w.lower() for w in WORDS if len(w) > 1}) if dictionary else None
    language_dir = directory / "1.14.0" / "en"
    write_tokenizer_bundle(language_dir / "tokenize", config=config, vocab=vocab,
                           tensors=tensors, lexicon=lexicon)
    write_index(directory, language="en", bundles=[("tokenize", "default", "tokenize")])
    return language_dir / "tokenize", config, tensors


def run(megabytes: float, dictionary: bool, eager_threads: int) -> None:
    paragraphs = generate_text(megabytes)
    text = "\n\n".join(paragraphs)
    characters = len(text)
    per_document = max(1, len(paragraphs) // 1000)
    documents = ["\n\n".join(paragraphs[i:i + per_document])
                 for i in range(0, len(paragraphs), per_document)]
    with tempfile.TemporaryDirectory() as scratch:
        bundle, config, tensors = write_model(Path(scratch), dictionary)
        pipeline = _corvane.Pipeline("en", processors="tokenize", model_dir=scratch)
        one_seconds, document = timed(lambda: pipeline(text))
        bulk_seconds, _ = timed(lambda: pipeline.bulk_process(documents))
        tokens = sum(len(s.tokens) for s in document.sentences)

        probe = _corvane_testing.TokenizerProbe(str(bundle))
        inputs = []
        for paragraph in paragraphs:
            ids, features = probe.paragraph_inputs(paragraph)
            inputs.append((ids, np.asarray(features, np.float32).reshape(len(ids), -1)))
    reference = ReferenceTokenizer(tensors, config)
    threads = torch.get_num_threads()
    torch.set_num_threads(eager_threads)
    try:
        eager_one, _ = timed(lambda: [reference.paragraph_scores(i, f) for i, f in inputs])
        eager_bulk, _ = timed(lambda: [reference.batch_scores(inputs[s:s + 32])
                                       for s in range(0, len(inputs), 32)])
    finally:
        torch.set_num_threads(threads)

    label = "dictionary on " if dictionary else "dictionary off"
    print(f"{label}: {characters / 1e6:.1f} M characters, {len(paragraphs)} paragraphs, "
          f"{tokens} tokens")
    for road, native, eager in (("one document", one_seconds, eager_one),
                                ("bulk, 1000 docs", bulk_seconds, eager_bulk)):
        print(f"  {road:16} native {characters / native / 1e3:8.1f} k chars/s ({native:6.1f} s)"
              f"   eager network {characters / eager / 1e3:8.1f} k chars/s ({eager:6.1f} s)"
              f"   ratio {eager / native:4.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=float, default=10.0)
    parser.add_argument("--eager-threads", type=int, default=1)
    args = parser.parse_args()
    print(f"torch {torch.__version__}, eager on {args.eager_threads} intra-op thread(s); "
          "the native network runs on the calling thread")
    for dictionary in (False, True):
        run(args.megabytes, dictionary, args.eager_threads)


if __name__ == "__main__":
    main()
