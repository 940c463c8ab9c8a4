"""Documents per second of coreference resolution: the native CorefProcessor against the eager
reference of the tests (tests/python/reference/coref.py) on the same bundle and the same
documents, in one process, at the same intra-op thread count.

The bundle has a trained model's sizes: a 2-layer transformer of hidden size 256 over 8,192
WordPiece ids (tests/python/fixtures/aoti_models.py BENCH_ENCODER, compiled on the first run; set
CORVANE_AOTI_CACHE to a directory to keep it), word vectors of 256, distance and speaker
embeddings of 20, one pair-scorer hidden layer of 256, 50 candidates per word, scoring batches
of 512 words, windows of 512 subwords, a span predictor of 64-wide position embeddings
(layers 256, 256, 64, convolutions to 4 and 2 channels), zero anaphora and singletons. Its
random weights are scaled so that about half of the words join clusters (one-word clusters
included) and a zero mention stands before about one clustered word in fifteen.

The documents (200 of 300 words by default) are sentences of 10 to 30 words drawn from the
words of the transformer benchmark (transformer_encode.py), a quarter of which split into two
or three pieces.

Native: ``CorefProcessor.bulk_process`` over the documents (gathering words, the model, and
storing chains and empty words). Reference: ``CorefReference.predict`` over each document's
words and ``document_chains`` for the chains, with the transformer windows run by the same
compiled package from Python (``aoti_load_package``); the reference is also timed with the
transformer run eagerly (the same weights as an eager module), the way a Python model would
run it. Each side runs once to warm up; the times are the best of ``--rounds``, the sides
taking turns. The chains of the native run are compared with the reference's (the margin rule
of the tests finds hardly a document of this size whose every decision is clear, so all are
counted).

    python3 bench/python/coref.py [--threads N] [--documents 200] [--words 300] [--rounds 3]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

import numpy as np
import torch

import bench_support  # noqa: F401  (first: puts the build and tests/python on the import path)
import _corvane
from fixtures.aoti_models import BENCH_ENCODER, build_encoder, cached_package
from fixtures.coref_bundles import coref_model
from reference.coref import CorefReference, document_chains
from timing import best_times
from transformer_encode import vocabulary_and_sentences


def make_documents(rng, pool: list[str], documents: int, words: int) -> list[list[list[str]]]:
    result = []
    for _ in range(documents):
        sentences, left = [], words
        while left > 0:
            length = min(left, int(rng.integers(10, 31)))
            sentences.append([pool[int(i)] for i in rng.integers(len(pool), size=length)])
            left -= length
        result.append(sentences)
    return result


def dict_form(sentences):
    return [[{"id": i + 1, "text": word} for i, word in enumerate(sentence)] for sentence in sentences]


def stored_chains(doc):
    return [(c.index, c.representative_text, c.representative_index,
             [(m.sentence, m.start_word, m.end_word) for m in c.mentions]) for c in doc.coref]


def realistic_model(vocabulary: list[str], scratch: Path):
    """The compiled encoder package (kept in ``scratch`` or ``CORVANE_AOTI_CACHE``) and a
    resolver of a trained model's sizes over it."""
    package = cached_package("bench-encoder", BENCH_ENCODER, scratch)
    hidden = BENCH_ENCODER.hidden
    content = coref_model(
        np.random.default_rng(1), package, hidden=hidden, vocabulary=vocabulary, model_max_length=512,
        bert_window_size=512, embedding_size=20, sp_embedding_size=64, a_scoring_batch_size=512,
        rough_k=50, hidden_layers=1, span_widths=(hidden, 256, 64), conv_channels=4, zeros_width=hidden,
        singletons=True, use_zeros=True, full_pairwise=True, scale=0.1, link_bias=-3.5)
    # Word vectors are about 16 long (layer-normalised, 256 wide): smaller bilinear weights
    # keep the rough scores near the pair scores.
    content.tensors["rough_scorer.bilinear.weight"] = content.tensors["rough_scorer.bilinear.weight"] * 0.05
    # A zero mention before one clustered word in ten or so.
    content.tensors["zeros_predictor.2.bias"] = content.tensors["zeros_predictor.2.bias"] - 0.7
    return package, content


def word_pieces(vocabulary: list[str]):
    """The subword ids of one word, as the resolver's tokenizer gives them."""
    tokenizer = _corvane.WordPieceTokenizer(vocabulary)
    return lambda word: tokenizer.encode([word], False).input_ids


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--documents", type=int, default=200)
    parser.add_argument("--words", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    rng = np.random.default_rng(0)
    # The transformer benchmark's vocabulary; its sentences' words are the pool to draw from.
    vocabulary, sentences = vocabulary_and_sentences(rng)
    pool = [word for sentence in sentences for word in sentence]
    docs = make_documents(rng, pool, args.documents, args.words)

    with tempfile.TemporaryDirectory() as scratch:
        package, content = realistic_model(vocabulary, Path(scratch))
        bundle = content.write(Path(scratch) / "coref")
        processor = _corvane.CorefProcessor(bundle)

        pieces = word_pieces(vocabulary)
        runner = torch._inductor.aoti_load_package(str(package))
        eager = build_encoder(BENCH_ENCODER)

        def compiled_window(ids):
            ids = torch.tensor([ids])
            return runner(ids, torch.ones_like(ids))[0]

        def eager_window(ids):
            ids = torch.tensor([ids])
            return eager(ids, torch.ones_like(ids))[0]

        references = {name: CorefReference(content.assets, content.tensors, window, pieces)
                      for name, window in [("compiled", compiled_window), ("eager", eager_window)]}
        inputs = []
        for sentences in docs:
            words = [w for s in sentences for w in s]
            ids = [i for i, s in enumerate(sentences) for _ in s]
            inputs.append((words, ids, [[(w, None) for w in s] for s in sentences]))

        def native():
            return processor.bulk_process([_corvane.Document.from_dict(dict_form(s)) for s in docs])

        def reference(name):
            model = references[name]
            results = []
            with torch.inference_mode():
                for words, ids, tagged in inputs:
                    prediction = model.predict(words, ids)
                    results.append((prediction, document_chains(tagged, [[] for _ in tagged], prediction)))
            return results

        native_docs = native()
        expected = reference("compiled")
        clear = [i for i, (prediction, _) in enumerate(expected) if prediction.margin > 1e-4]
        equal = sum(stored_chains(native_docs[i]) == expected[i][1] for i in range(len(docs)))
        mismatched_clear = [i for i in clear if stored_chains(native_docs[i]) != expected[i][1]]
        clustered = sum(len(c) for prediction, _ in expected for c in prediction.word_clusters)
        zeros = sum(len(z) for prediction, _ in expected for z in prediction.zero_words)

        # The runs above were the first of native and the compiled package: no other warm-up.
        sides = {"native": native, "compiled": lambda: reference("compiled"),
                 "eager": lambda: reference("eager")}
        times = best_times(list(sides.values()), args.rounds, warm_up=False)
        best = {name: wall for name, (wall, _) in zip(sides, times)}

    n = len(docs)
    print(f"{n} documents of {args.words} words; encoder {BENCH_ENCODER.layers} layers, hidden {BENCH_ENCODER.hidden}; "
          f"{torch.get_num_threads()} intra-op threads; best of {args.rounds}; load {os.getloadavg()[0]:.1f}")
    print(f"clustered words {clustered / (n * args.words):.0%}, zero words {zeros}; chains equal to the "
          f"reference in {equal}/{n} documents ({len(clear)} with clear margins, {len(mismatched_clear)} "
          f"of those differ)")
    print(f"native CorefProcessor.bulk_process:        {n / best['native']:8.2f} docs/s ({best['native']:.2f} s)")
    print(f"reference, package run from Python:        {n / best['compiled']:8.2f} docs/s ({best['compiled']:.2f} s)")
    print(f"reference, eager transformer:              {n / best['eager']:8.2f} docs/s ({best['eager']:.2f} s)")
    print(f"ratio native / reference (compiled package): {best['compiled'] / best['native']:.2f}")
    print(f"ratio native / reference (eager transformer): {best['eager'] / best['native']:.2f}")
    return 0 if not mismatched_clear else 1


if __name__ == "__main__":
    sys.exit(main())
