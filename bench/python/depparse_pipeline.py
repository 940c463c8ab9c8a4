"""Words per second of the default pipeline "tokenize,mwt,pos,lemma,depparse" end to end over
1,000 generated documents, against the eager PyTorch references of the tests on the same text,
in one process and with the same intra-op thread count; and the parser alone on one sentence of
2,000 words (peak resident memory).

Bundles (realistic sizes): the tagger as in pos_tagger.py with character language models of
hidden 1024; the parser with the same word and pretrained tables, lemma embedding 75, tag
embedding 50, forward and backward character language models of hidden 1024 (embedding 100),
a HighwayLSTM of three layers of hidden 400, deep biaffine scorers of hidden 400 and 40
relations; the lemmatizer's sequence-to-sequence model of embedding 50 and hidden 200 behind a
dictionary of half the words; the tests' rule tokenizer (tokens ending in "q" are multi-word
tokens) and dictionary expander.

The eager side runs the references of the tagger (tests/python/reference/pos_tagger.py), the
lemmatizer (reference/lemma.py) and the parser (reference/depparse.py) in their own batches over
the words that the native tokenizer and expander produced (their eager references are not
included: they are a small share of the work, and the native time includes them). The parses
are compared (whole sentences; a few differ where decisions sit inside float noise).

    python3 bench/python/depparse_pipeline.py [--documents 1000] [--threads 1] [--repeat 1]
        [--native-only] [--long-sentence 2000]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402

# bench_support first: it puts the build and tests/python on the import path.
from bench_support import BUILD  # noqa: E402
import _corvane  # noqa: E402
from fixtures.bundle_writer import write_index  # noqa: E402
from fixtures.depparse_bundles import depparse_model  # noqa: E402
from fixtures.lemma_bundles import lemma_model  # noqa: E402
from fixtures.model_fixtures import random_words  # noqa: E402
from fixtures.mwt_bundles import write_pipeline_expander  # noqa: E402
from fixtures.pos_bundles import pos_model  # noqa: E402
from reference.depparse import DepparseReference  # noqa: E402
from reference.lemma import LemmaReference  # noqa: E402
from reference.pos_tagger import POSTaggerReference  # noqa: E402
from fixtures.tokenizer_bundles import write_rule_tokenizer_bundle  # noqa: E402
from timing import best_time  # noqa: E402

LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPRSTUVWXYZäöüéè"
CHARS = LETTERS + ".,;:!?'-()0123456789"
UPOS = [f"U{i}" for i in range(17)]
XPOS = [f"X{i}" for i in range(50)]
DEPRELS = ["root", "nsubj", "obj", "iobj", "csubj", "ccomp", "xcomp", "obl", "vocative", "expl",
           "dislocated", "advcl", "advmod", "discourse", "aux", "cop", "mark", "nmod", "appos",
           "nummod", "acl", "amod", "det", "clf", "case", "conj", "cc", "fixed", "flat",
           "compound", "list", "parataxis", "orphan", "goeswith", "reparandum", "punct",
           "dep", "nsubj:pass", "obl:tmod", "nmod:poss"]


def features(rng: np.random.Generator) -> dict[str, list[str]]:
    return {f"Feat{j:02d}": [f"v{k}" for k in range(int(rng.integers(2, 7)))] for j in range(20)}


def pretrained_words(rng: np.random.Generator) -> list[str]:
    """The pretrained table's words (50,000 with the four special rows)."""
    return sorted(set(w.lower() for w in random_words(rng, 60_000, chars=LETTERS,
                                                      max_length=12)))[:50_000 - 4]


def parser_model(rng: np.random.Generator, vocabulary: list[str], pretrained: list[str],
                 tagger=None, chars: str = CHARS, upos=UPOS, xpos=XPOS):
    """The parser of realistic size (HighwayLSTM of three layers of hidden 400, deep biaffine
    scorers of hidden 400, 40 relations, character language models of hidden 1024). With a
    tagger (that has character language models of the same sizes), the parser reads the
    tagger's language models, as the released models of a language do; without one it has its
    own."""
    parser = depparse_model(
        rng, charlm=True, charlm_hidden=1024, charlm_emb=100, words=vocabulary,
        lemmas=sorted({w.lower() for w in vocabulary}), pretrained=pretrained,
        pretrained_width=100, chars=chars, features=features(rng), upos=upos, xpos=xpos,
        deprels=DEPRELS, word_emb_dim=75, tag_emb_dim=50, transformed_dim=125,
        char_emb_dim=100, char_hidden_dim=400, hidden_dim=400, num_layers=3,
        deep_biaff_hidden_dim=400, scale=0.1, scorer_scale=2.0)
    if tagger is not None:
        parser.assets["charlm"] = tagger.assets["charlm"]
        parser.tensors.update({name: value for name, value in tagger.tensors.items()
                               if name.startswith(("charmodel_forward.", "charmodel_backward."))})
    return parser


def bundles(directory: Path, rng: np.random.Generator):
    vocabulary = sorted(set(random_words(rng, 20_000, chars=LETTERS, max_length=12)))
    pretrained = pretrained_words(rng)
    language_dir = directory / "1.14.0" / "en"
    write_rule_tokenizer_bundle(language_dir / "tokenize", mwt_endings="q", language="en")
    write_pipeline_expander(language_dir / "mwt", language="en")
    tagger = pos_model(
        rng, charlm=True, charlm_hidden=1024, charlm_emb=100, words=vocabulary,
        pretrained=pretrained, pretrained_width=100, chars=CHARS, features=features(rng),
        upos=UPOS, xpos=XPOS, word_emb_dim=75, transformed_dim=125, char_emb_dim=100,
        char_hidden_dim=400, hidden_dim=200, num_layers=2, tag_emb_dim=50,
        head_hidden=(400, 400, 100), scale=0.1, head_scale=0.2)
    tagger.write(language_dir / "pos", language="en")
    lemma_dictionary = {tag: {w: w.lower() for w in vocabulary[i::34]}
                        for i, tag in enumerate(UPOS)}
    lemmatizer = lemma_model(np.random.default_rng(1), chars=CHARS, hidden=200, emb=50,
                             pos_tags=UPOS, pos_dim=50, copy=True, edit_classes=3,
                             max_dec_len=30, batch_size=50, scale=0.3, eos_bias=2.0,
                             ensemble_dict=True, pos_dict=lemma_dictionary)
    lemmatizer.write(language_dir / "lemma", language="en")
    parser = parser_model(rng, vocabulary, pretrained, tagger)
    parser.write(language_dir / "depparse", language="en")
    write_index(directory, language="en", bundles=[
        ("tokenize", "default", "tokenize"), ("mwt", "default", "mwt"), ("pos", "default", "pos"),
        ("lemma", "default", "lemma"), ("depparse", "default", "depparse")])
    return vocabulary, tagger, lemmatizer, parser


def own_language_models(parser):
    """The parser with a backward language model that computes the same rows under another
    identity: one more vocabulary unit (no text holds it) and its embedding row."""
    copy = parser.copy()
    node = copy.assets["charlm"]["backward"]
    node["vocab"] = dict(node["vocab"])
    units = list(node["vocab"]["_id2unit"]) + ["<unused unit>"]
    node["vocab"] = {"_id2unit": units, "_unit2id": {u: i for i, u in enumerate(units)}}
    name = "charmodel_backward.char_emb.weight"
    copy.tensors[name] = np.concatenate([copy.tensors[name], copy.tensors[name][:1]], 0)
    return copy


def texts_of(rng: np.random.Generator, vocabulary: list[str], documents: int) -> list[str]:
    """Documents of 2 to 8 sentences of 6 to 30 words; about one word in 60 ends in "q" (a
    multi-word token) and one in 15 is unseen."""
    unseen = random_words(rng, 5_000, chars=LETTERS, max_length=12)
    texts = []
    for _ in range(documents):
        sentences = []
        for _ in range(int(rng.integers(2, 9))):
            words = []
            for _ in range(int(rng.integers(6, 31))):
                word = (vocabulary[int(rng.integers(len(vocabulary)))] if rng.random() < 0.93
                        else unseen[int(rng.integers(len(unseen)))])
                words.append(word + "q" if rng.random() < 1 / 60 else word)
            sentences.append(" ".join(words) + ".")
        texts.append(" ".join(sentences))
    return texts


def eager_pipeline(tagger, lemmatizer, parser, sentences):
    """Tags, lemmas and parses of the words of the native tokenization, eagerly."""
    tagged = tagger.tag(sentences)
    flat_words = [w for s in sentences for w in s]
    flat_tags = [t.upos for s in tagged for t in s]
    lemmas = iter(lemmatizer.lemmatize_many(flat_words, flat_tags))
    inputs = [[(w, next(lemmas).text, t.upos, t.xpos if t.xpos != "_" else None)
               for w, t in zip(words, tags)] for words, tags in zip(sentences, tagged)]
    return parser.parse(inputs)


def long_sentence(directory: Path, words: int, threads: int) -> None:
    """One sentence through the parser alone, in a fresh process so that the peak is its own."""
    code = f"""
import sys, time
sys.path.insert(0, {str(BUILD / 'python')!r})
import torch
torch.set_num_threads({threads})
import _corvane
def peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
processor = _corvane.DepparseProcessor({str(directory / '1.14.0' / 'en' / 'depparse')!r})
loaded = peak()
document = _corvane.Document.from_dict([[{{"id": i + 1, "text": "word" + str(i % 97),
    "upos": "U" + str(i % 17), "xpos": "X" + str(i % 50)}} for i in range({words})]])
start = time.perf_counter()
processor.process(document)
elapsed = time.perf_counter() - start
roots = sum(1 for w in document.sentences[0].words if w.head == 0)
print(f"one sentence of {words} words: {{elapsed:.1f}} s, {{roots}} root; peak RSS after loading "
      f"{{loaded:,.0f}} MB, after parsing {{peak():,.0f}} MB")
"""
    subprocess.run([sys.executable, "-c", code], check=True)


def loading_rss(directory: Path, bundle_mb: float) -> None:
    code = f"""
import sys
sys.path.insert(0, {str(BUILD / 'python')!r})
import _corvane
def peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
before = peak()
pipeline = _corvane.Pipeline("en", model_dir={str(directory)!r})
after = peak()
print(f"loading the five bundles: peak RSS {{before:,.0f}} MB after the import, {{after:,.0f}} MB "
      f"after loading ({bundle_mb:,.0f} MB of bundles on disk)")
"""
    subprocess.run([sys.executable, "-c", code], check=True)


def best_after_warm_up(run, warm_up, repeat: int):
    """Warms up on a small input, then the best of `repeat` runs and the last result."""
    warm_up()
    return best_time(run, repeat, warm_up=False)


def main() -> None:
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--documents", type=int, default=1000)
    options.add_argument("--threads", type=int, default=1)
    options.add_argument("--repeat", type=int, default=1)
    options.add_argument("--native-only", action="store_true")
    options.add_argument("--long-sentence", type=int, default=2000)
    args = options.parse_args()
    torch.set_num_threads(args.threads)  # one libtorch, one pool: both sides use this count
    print(f"threads: {torch.get_num_threads()}, torch {torch.__version__}, load "
          f"{os.getloadavg()[0]:.1f}", flush=True)
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as name:
        directory = Path(name)
        vocabulary, tagger, lemmatizer, parser = bundles(directory, rng)
        bundle_mb = sum(f.stat().st_size for f in directory.rglob("*") if f.is_file()) / 2**20
        print(f"bundles: {bundle_mb:,.0f} MB on disk", flush=True)
        loading_rss(directory, bundle_mb)
        texts = texts_of(rng, vocabulary, args.documents)
        warm_up = texts_of(np.random.default_rng(1), vocabulary, 5)
        unshared = directory / "1.14.0" / "en" / "depparse_unshared"
        own_language_models(parser).write(unshared, language="en")
        pipelines = {True: _corvane.Pipeline("en", model_dir=str(directory))}
        write_index(directory, language="en", bundles=[
            (name, "default", bundle) for name, bundle in
            (("tokenize", "tokenize"), ("mwt", "mwt"), ("pos", "pos"), ("lemma", "lemma"),
             ("depparse", "depparse_unshared"))])
        pipelines[False] = _corvane.Pipeline("en", model_dir=str(directory))

        # The parser takes the tagger's backward language-model rows. Without that, as a parser
        # whose language models differ only by a vocabulary unit that no text holds: the same
        # results, but its rows are its own.
        conll = None
        for shared in (False, True):
            pipeline = pipelines[shared]
            native_time, documents = best_after_warm_up(lambda: pipeline.bulk_process(texts),
                                                        lambda: pipeline.bulk_process(warm_up),
                                                        args.repeat)
            sentences = [[w.text for w in s.words] for d in documents for s in d.sentences]
            words = sum(map(len, sentences))
            same = conll is None or conll == [d.to_conll() for d in documents]
            conll = [d.to_conll() for d in documents]
            print(f"native pipeline, {'with' if shared else 'without'} the tagger's rows: "
                  f"{len(texts)} documents, {len(sentences)} sentences, {words} words: "
                  f"{native_time:.1f} s, {words / native_time:,.0f} words/s "
                  f"({'identical' if same else 'DIFFERENT'} CoNLL-U)", flush=True)
        if not args.native_only:
            references = (POSTaggerReference(tagger), LemmaReference(lemmatizer, track_margins=False),
                          DepparseReference(parser))
            eager_time, eager = best_after_warm_up(
                lambda: eager_pipeline(*references, sentences),
                lambda: eager_pipeline(*references, sentences[:20]), args.repeat)
            native_parses = [[(w.head, w.deprel) for w in s.words]
                             for d in documents for s in d.sentences]
            same = sum(a == b for a, b in zip(native_parses, eager))
            print(f"eager references (pos, lemma, depparse): {eager_time:.1f} s, "
                  f"{words / eager_time:,.0f} words/s; ratio {eager_time / native_time:.2f}x; "
                  f"identical parses {same}/{len(sentences)} sentences", flush=True)
        if args.long_sentence:
            long_sentence(directory, args.long_sentence, args.threads)
        print(f"load {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
