"""Words per second of TransformerEncoder.encode on 1,000 sentences of 25 words, against the same
AOTInductor package run from Python (torch._inductor.aoti_load_package) on the same windows, in
one run.

The package is a 2-layer encoder of hidden size 256 (tests/python/fixtures/aoti_models.py),
compiled on the first run; set CORVANE_AOTI_CACHE to a directory to keep it between runs. The
Python side is given the subword ids and word rows ready-made (it does no tokenization) and,
like encode, returns each sentence's word rows as lists of floats; its time without that
conversion is printed as well.

    python3 bench/python/transformer_encode.py [intra-op threads, default: torch's default]
"""

from __future__ import annotations

import string
import sys
import tempfile
from pathlib import Path

import numpy as np
import torch

import bench_support  # noqa: F401  (first: puts the build and tests/python on the import path)
import _corvane
from fixtures.aoti_models import BENCH_ENCODER, cached_package
from timing import best_times

SENTENCES = 1000
WORDS_PER_SENTENCE = 25
ROUNDS = 5


def vocabulary_and_sentences(rng: np.random.Generator) -> tuple[list[str], list[list[str]]]:
    """A WordPiece vocabulary of BENCH_ENCODER.vocabulary entries and sentences whose words are
    whole entries, or an entry followed by one to two continuation pieces."""
    letters = np.array(list(string.ascii_lowercase))

    def random_strings(count: int, low: int, high: int) -> list[str]:
        found: set[str] = set()
        while len(found) < count:
            found.add("".join(rng.choice(letters, size=rng.integers(low, high + 1))))
        return sorted(found)

    pieces = random_strings(1000, 2, 4)
    words = random_strings(BENCH_ENCODER.vocabulary - 5 - len(pieces), 3, 9)
    vocabulary = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "-", *words, *(f"##{piece}" for piece in pieces)]
    sentences = []
    for _ in range(SENTENCES):
        sentence = []
        for _ in range(WORDS_PER_SENTENCE):
            word = words[rng.integers(len(words))]
            if rng.random() < 0.25:
                word += "".join(pieces[rng.integers(len(pieces))] for _ in range(rng.integers(1, 3)))
            sentence.append(word)
        sentences.append(sentence)
    return vocabulary, sentences


def main() -> int:
    if len(sys.argv) > 1:
        torch.set_num_threads(int(sys.argv[1]))
    rng = np.random.default_rng(0)
    vocabulary, sentences = vocabulary_and_sentences(rng)
    with tempfile.TemporaryDirectory() as scratch:
        package = cached_package("bench-encoder", BENCH_ENCODER, Path(scratch))
        encoder = _corvane.TransformerEncoder(package, vocabulary, model_max_length=512)
        runner = torch._inductor.aoti_load_package(str(package))

        # The same windows for Python: each sentence fits one model call.
        windows = []
        for sentence in sentences:
            encoding = encoder.tokenize(sentence)
            last = {word: i for i, word in enumerate(encoding.word_ids) if word >= 0}
            ids = torch.tensor([encoding.input_ids])
            windows.append((ids, torch.ones_like(ids), torch.tensor([last[w] for w in range(len(sentence))])))
        subwords = sum(window[0].shape[1] for window in windows)

        def native():
            return [encoder.encode(sentence) for sentence in sentences]

        def python(as_lists: bool):
            results = []
            with torch.inference_mode():
                for ids, mask, rows in windows:
                    selected = runner(ids, mask)[0].index_select(0, rows)
                    results.append(selected.tolist() if as_lists else selected)
            return results

        native_result = native()
        python_result = python(True)
        difference = max(float(np.max(np.abs(np.array(a) - np.array(b)))) for a, b in zip(native_result, python_result))

        # The sides take turns, so that a busy machine slows them alike; the runs above were
        # the first of two of them.
        (native_time, _), (python_time, _), (python_tensor_time, _) = best_times(
            [native, lambda: python(True), lambda: python(False)], ROUNDS, warm_up=False)

    words = SENTENCES * WORDS_PER_SENTENCE
    print(f"{SENTENCES} sentences of {WORDS_PER_SENTENCE} words, {subwords} subwords with CLS and SEP; "
          f"encoder: {BENCH_ENCODER.layers} layers, hidden {BENCH_ENCODER.hidden}; "
          f"{torch.get_num_threads()} intra-op threads; best of {ROUNDS}")
    print(f"largest difference between native and Python rows: {difference:.2e}")
    print(f"native TransformerEncoder.encode:      {words / native_time:10.0f} words/s ({native_time:.3f} s)")
    print(f"Python aoti_load_package, as lists:    {words / python_time:10.0f} words/s ({python_time:.3f} s)")
    print(f"Python aoti_load_package, as tensors:  {words / python_tensor_time:10.0f} words/s "
          f"({python_tensor_time:.3f} s)")
    print(f"ratio native / Python (lists):   {python_time / native_time:.3f}")
    print(f"ratio native / Python (tensors): {python_tensor_time / native_time:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
