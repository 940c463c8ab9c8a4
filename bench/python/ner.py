"""Named-entity tagging: the native recognizer against the eager PyTorch reference of the
tests (tests/python/reference/ner.py), in one process, on the same random bundle and the same
sentences, at the same intra-op thread count.

The bundle has a realistic size: word embedding 100 over a 50,000-word vocabulary, forward and
backward character language models of embedding 100 and hidden 1024, a one-layer tagger of
hidden 256, one tag column of the four-type BIOES tags (21 tags). A second bundle uses the
character BiLSTM instead (embedding 100, hidden 100).

Sentences of 6 to 40 words (--sentences, default 2,000) are tagged
  native:    NERProcessor.bulk_process over documents of 20 sentences each;
  reference: the reference's tag on each sentence in turn (its language models run one
             sentence at a time, as the recognizer is described), and, for the language-model
             bundle, also tag_many (the language models' rows of all sentences from their
             batched, chunked encoding first).
Each side runs once; tags are compared, so the timing never rewards a wrong result. For the
language-model bundle the native language models' batched encoding of the same sentences is
also timed alone (through the test-only module), to show the share of the whole they take.

    python3 bench/python/ner.py [--threads N] [--sentences 2000] [--skip-per-sentence]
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
import _corvane_testing
from fixtures.model_fixtures import ModelContent
from fixtures.ner_bundles import SPECIAL_TAGS, ner_model
from reference.ner import NERReference
from timing import timed

TYPES = ["PER", "LOC", "ORG", "MISC"]
TAGS = SPECIAL_TAGS + ["O"] + [f"{p}-{t}" for t in TYPES for p in "BIES"]
LETTERS = "abcdefghijklmnopqrstuvwxyz"


def vocabulary(rng: np.random.Generator, size: int) -> list[str]:
    words = set()
    while len(words) < size:
        words.add("".join(rng.choice(list(LETTERS), size=int(rng.integers(2, 11)))))
    return sorted(words)


def sentences(rng: np.random.Generator, words: list[str], count: int) -> list[list[str]]:
    result = []
    for length in rng.integers(6, 41, size=count):
        sentence = []
        for _ in range(int(length)):
            word = words[int(rng.integers(len(words)))] if rng.random() < 0.9 else \
                "".join(rng.choice(list(LETTERS + ".,;-"), size=int(rng.integers(1, 6))))
            sentence.append(word.capitalize() if rng.random() < 0.2 else word)
        result.append(sentence)
    return result


def documents(batch: list[list[str]]) -> list[_corvane.Document]:
    docs = []
    for first in range(0, len(batch), 20):
        docs.append(_corvane.Document.from_dict(
            [[{"id": i + 1, "text": token} for i, token in enumerate(sentence)]
             for sentence in batch[first:first + 20]]))
    return docs


def run(name: str, content, text: list[list[str]], directory: Path, per_sentence: bool) -> None:
    path = content.write(directory / name)
    processor = _corvane.NERProcessor(str(path))
    reference = NERReference(content)
    tokens = sum(len(s) for s in text)

    processor.tag(text[0])  # warm-up
    docs = documents(text)
    native_time, tagged = timed(lambda: processor.bulk_process(docs))
    native = [[token.ner for token in sentence.tokens] for doc in tagged for sentence in doc.sentences]
    print(f"{name}: {len(text)} sentences, {tokens} tokens")
    print(f"  native bulk_process    {native_time:8.2f} s  {tokens / native_time:9.0f} tokens/s")

    def report(label, seconds, expected):
        clear = [(got, want.tags) for got, want in zip(native, expected) if want.margin > 1e-4]
        agree = sum(got == want for got, want in clear)
        print(f"  reference {label:13s}{seconds:8.2f} s  {tokens / seconds:9.0f} tokens/s  "
              f"ratio {seconds / native_time:5.2f}x  (tags equal on {agree}/{len(clear)} clear "
              f"of {len(expected)} sentences)")

    if reference.charlm:
        seconds = 0.0
        for direction in ("forward", "backward"):
            prefix = f"charmodel_{direction}."
            alone = ModelContent(f"{direction}_charlm", content.assets["charlm"][direction],
                                 {name[len(prefix):]: value for name, value in content.tensors.items()
                                  if name.startswith(prefix)})
            encoder = _corvane_testing.CharLMBatchEncoder(alone.write(directory / f"{name}-{direction}"))
            seconds += timed(lambda: encoder.encode_batch(text))[0]
        print(f"  native language models {seconds:7.2f} s  (both directions alone, "
              f"{100 * seconds / native_time:.0f}% of bulk_process)")
    if per_sentence:
        seconds, expected = timed(lambda: [reference.tag(s) for s in text])
        report("tag", seconds, expected)
    if reference.charlm:
        seconds, expected = timed(lambda: reference.tag_many(text))
        report("tag_many", seconds, expected)


def realistic_model(words: list[str], charlm: bool) -> ModelContent:
    """A recognizer of a trained model's sizes over ``words``: word embedding 100, a one-layer
    tagger of hidden 256, 21 tags, and forward and backward character language models of
    embedding 100 and hidden 1024 (``charlm``) or a character BiLSTM of embedding and hidden
    100."""
    common = dict(word_emb=100, hidden=256, layers=1, columns=[TAGS], extra_words=words, scale=0.1)
    if charlm:
        return ner_model(np.random.default_rng(1), charlm=True, charlm_hidden=1024,
                         charlm_emb=100, charlm_scale=0.05, **common)
    return ner_model(np.random.default_rng(2), char_emb=100, char_hidden=100, **common)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--sentences", type=int, default=2000)
    parser.add_argument("--skip-per-sentence", action="store_true",
                        help="time only the reference's batched language models")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    print(f"intra-op threads {torch.get_num_threads()}, load {os.getloadavg()[0]:.1f}")

    rng = np.random.default_rng(0)
    words = vocabulary(rng, 50_000)
    text = sentences(rng, words, args.sentences)
    with tempfile.TemporaryDirectory() as scratch:
        directory = Path(scratch)
        run("charlm", realistic_model(words, charlm=True), text, directory,
            not args.skip_per_sentence)
        run("char-bilstm", realistic_model(words, charlm=False), text, directory,
            not args.skip_per_sentence)


if __name__ == "__main__":
    main()
