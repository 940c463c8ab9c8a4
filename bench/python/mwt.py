"""Tokens per second of multi-word-token expansion: Pipeline(processors="tokenize,mwt") over
1,000 generated documents, and the expansion step alone against the eager reference of the
tests (tests/python/reference/mwt.py) on the same tokenized documents, in one run.

The tokenizer is the tests' rule tokenizer (tokens that end in "u" are multi-word tokens); the
documents hold about one marked token in seven, drawn from a few hundred contractions. Three
expanders: the dictionary (dict_only), the sequence-to-sequence model (embedding 50, hidden
100, greedy, no dictionary) and the exact-pieces classifier (embedding 50, hidden 100). The
native step is MWTProcessor.bulk_process over the tokenized documents (extraction, expansion,
renumbering and the rebuild of every document); the reference step expands the marked tokens of
the same sentences and renumbers them, once token by token (as the expander is specified) and
once with each document's distinct tokens expanded together (the sequence-to-sequence model in
its batches, like the native step). Both sides run with the same intra-op thread count. Each
run is repeated and the best time counts; the expansions are compared as well.

    python3 bench/python/mwt.py [--documents 1000] [--threads 1] [--repeat 3]
"""

from __future__ import annotations

import argparse
import os
import random
import tempfile
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402

import bench_support  # noqa: E402,F401  (first: puts the build and tests/python on the import path)
import _corvane  # noqa: E402
from fixtures.bundle_writer import write_index  # noqa: E402
from fixtures.mwt_bundles import (classifier_expander, dictionary_expander,  # noqa: E402
                                  seq2seq_expander)
from reference.mwt import MWTReference, expand_many, rewrite_sentences  # noqa: E402
from fixtures.tokenizer_bundles import write_rule_tokenizer_bundle  # noqa: E402
from timing import best_time, timed  # noqa: E402

LETTERS = "abcdefghijklmnopqrstvwxyzéñ"  # no "u": only the contractions end in it
CHARS = LETTERS + "u.,"


def word(rng: random.Random, low: int = 2, high: int = 9) -> str:
    return "".join(rng.choice(LETTERS) for _ in range(rng.randint(low, high)))


def generate(documents: int, seed: int = 0):
    """The texts and the dictionary of their contractions."""
    rng = random.Random(seed)
    contractions = sorted({word(rng, 1, 4) + "u" for _ in range(300)})
    expansions = {c: f"{word(rng, 1, 4)} {word(rng, 1, 5)}" for c in contractions}
    vocabulary = [word(rng) for _ in range(5000)]
    texts = []
    for _ in range(documents):
        paragraphs = []
        for _ in range(rng.randint(1, 3)):
            sentences = []
            for _ in range(rng.randint(1, 4)):
                words = [rng.choice(contractions) if rng.random() < 0.15 else rng.choice(vocabulary)
                         for _ in range(rng.randint(6, 20))]
                words[0] = words[0].capitalize()
                sentences.append(" ".join(words) + rng.choice([".", ".", ","]))
            paragraphs.append(" ".join(sentences))
        texts.append("\n\n".join(paragraphs))
    return texts, expansions


def expanders(expansions):
    rng = np.random.default_rng(16)
    return {
        "dictionary": dictionary_expander(expansions, chars=CHARS),
        "seq2seq": seq2seq_expander(rng, ensemble_dict=False, chars=CHARS + " ", emb=50,
                                    hidden=100, max_dec_len=20, eos_bias=2.0, space_bias=1.0,
                                    batch_size=50, scale=0.3),
        "classifier": classifier_expander(rng, chars=CHARS, emb=50, hidden=100, head=100),
    }


def sentences_of(document):
    return [[(t.text, t.misc) for t in s.tokens] for s in document.sentences]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--documents", type=int, default=1000)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", choices=["dictionary", "seq2seq", "classifier"])
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    texts, expansions = generate(args.documents)

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        language_dir = root / "1.14.0" / "xx"
        write_rule_tokenizer_bundle(language_dir / "tokenize", language="xx", mwt_endings="u")
        write_index(root, language="xx", bundles=[("tokenize", "default", "tokenize")])
        tokenize = _corvane.Pipeline("xx", processors="tokenize", model_dir=str(root))
        tokenized = lambda: tokenize.bulk_process(texts)  # noqa: E731
        sample = tokenized()
        tokens = sum(d.num_tokens for d in sample)
        marked = sum("MWT=Yes" in (t.misc or "") for d in sample for t in d.iter_tokens())
        sentences = [sentences_of(d) for d in sample]
        print(f"{len(texts)} documents, {tokens} tokens, {marked} marked; "
              f"threads {args.threads}; load {os.getloadavg()[0]:.1f}")

        for name, content in expanders(expansions).items():
            if args.only and name != args.only:
                continue
            directory = root / name
            write_index(directory, language="xx",
                        bundles=[("tokenize", "default", "tokenize"), ("mwt", "default", "mwt")])
            write_rule_tokenizer_bundle(directory / "1.14.0" / "xx" / "tokenize", language="xx",
                                        mwt_endings="u")
            content.write(directory / "1.14.0" / "xx" / "mwt")
            pipeline = _corvane.Pipeline("xx", processors="tokenize,mwt", model_dir=str(directory))
            mwt = pipeline.processors[1]
            reference = MWTReference(content, track_margins=False)

            whole, _ = best_time(lambda: pipeline.bulk_process(texts), args.repeat, warm_up=False)
            step_times = []
            for _ in range(args.repeat):
                documents = tokenized()
                seconds, native = timed(lambda: mwt.bulk_process(documents))
                step_times.append(seconds)
            step = min(step_times)

            def per_token():
                return [rewrite_sentences(s, lambda t: reference.expand(t).text)
                        for s in sentences]

            def per_document():
                out = []
                for s in sentences:
                    marked_texts = sorted({t for sentence in s for t, m in sentence
                                           if m and "MWT=Yes" in m.split("|")})
                    found = dict(zip(marked_texts, expand_many(reference, marked_texts)))
                    out.append(rewrite_sentences(s, found.__getitem__))
                return out

            eager_token, _ = best_time(per_token, 1 if name != "dictionary" else args.repeat,
                                       warm_up=False)
            eager_document, _ = best_time(per_document, args.repeat, warm_up=False)
            expected = per_document()
            got = [[[(t.id[0], t.id[-1], t.text, t.misc, [w.text for w in t.words])
                     for t in s.tokens] for s in d.sentences] for d in native]
            differing = sum(g != e for gd, ed in zip(got, expected) for g, e in zip(gd, ed))
            print(f"{name:10s} tokenize+mwt {tokens / whole:12,.0f} tokens/s | expansion step: "
                  f"native {tokens / step:12,.0f}, reference per token {tokens / eager_token:10,.0f}"
                  f" ({eager_token / step:6.1f}x), per document {tokens / eager_document:10,.0f}"
                  f" ({eager_document / step:6.1f}x) | sentences differing: {differing}")


if __name__ == "__main__":
    main()
